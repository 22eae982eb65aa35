#pragma once

#include <QPushButton>

// The small rounded button of the service windows: corner radius 4, the primary (blue) or the
// secondary background, drawn whether or not the button is enabled, with the standard title and
// image inside. Primary unless told otherwise.
class MVServiceButton : public QPushButton
{
    Q_OBJECT
public:
    static constexpr int kCornerRadius = 4;

    explicit MVServiceButton(const QString& objectName, QWidget* parent = nullptr);

    bool isPrimaryButton() const { return m_primary; }
    void setPrimaryButton(bool primary);
    QColor backgroundColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_primary = true;
};
