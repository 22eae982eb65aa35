#pragma once

#include <QAbstractButton>
#include <QStringList>

// The device button: a state image and the drop-down arrow beside it, centred together as one
// group, each centred vertically. Without a state image it draws "streamIcon-3". The state
// image's name is also the button's "mvImageName" property.
class MVDeviceButton : public QAbstractButton
{
    Q_OBJECT
public:
    explicit MVDeviceButton(const QString& objectName, QWidget* parent = nullptr);

    QString stateImage() const { return m_stateImage; }
    // An empty name: none (the default image is drawn).
    void setStateImage(const QString& name);
    // The images the last paint drew, in order.
    const QStringList& drawnImages() const { return m_drawn; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_stateImage;
    QStringList m_drawn;
};
