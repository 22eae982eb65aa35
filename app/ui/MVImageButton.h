#pragma once

#include <QString>
#include <QToolButton>

#include <functional>

// A flat button that shows one named image (see MVImages) and runs one action when clicked.
// Setting a new action replaces the old one (actions never stack), and the image is tinted again
// when the palette changes (light and dark desktop themes).
class MVImageButton : public QToolButton
{
    Q_OBJECT
public:
    explicit MVImageButton(const QString& objectName, QWidget* parent = nullptr);

    void setImageName(const QString& name);
    QString imageName() const { return m_imageName; }
    void setAction(std::function<void()> action) { m_action = std::move(action); }

protected:
    void changeEvent(QEvent* event) override;

private:
    QString m_imageName;
    std::function<void()> m_action;
};
