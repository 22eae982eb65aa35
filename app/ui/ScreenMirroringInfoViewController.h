#pragma once

#include <QWidget>

class QLabel;

// The tip that explains screen mirroring: one wrapped line of text in a small window beside a
// screen row. It takes neither the focus nor the mouse: a click anywhere closes it and still does
// what it was meant for. It closes with its parent's window, and says when it has closed.
class ScreenMirroringInfoViewController : public QWidget
{
    Q_OBJECT
public:
    explicit ScreenMirroringInfoViewController(QWidget* parent = nullptr);

    QLabel* lblTip() const { return m_tip; }
    // Whether mirroring can send the sound (the loopback device is there); without it the tip
    // says that the screen goes without its sound.
    void setSoundAvailable(bool available);
    // Opens the tip beside the widget (its right edge), or closes it when it is shown.
    void showRelativeTo(QWidget* anchor);
    // Opens the tip with its left edge at the point (global coordinates), vertically centred on it.
    void showAt(const QPoint& point);
    // Opens the tip beside the window, level with the row (global coordinates): to its right,
    // else to its left, else under the row, so that the row stays in sight.
    void showBeside(const QRect& row, const QRect& window);

signals:
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* m_tip = nullptr;
};
