#pragma once

#include <QWidget>

class QLabel;

// The tip that explains screen mirroring: one wrapped line of text in a small pop-up beside a
// screen row's info button. It says when it has closed.
class ScreenMirroringInfoViewController : public QWidget
{
    Q_OBJECT
public:
    explicit ScreenMirroringInfoViewController(QWidget* parent = nullptr);

    QLabel* lblTip() const { return m_tip; }
    // Opens the tip beside the widget (its right edge), or closes it when it is shown.
    void showRelativeTo(QWidget* anchor);
    // Opens the tip with its left edge at the point (global coordinates), vertically centred on it.
    void showAt(const QPoint& point);

signals:
    void closed();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    QLabel* m_tip = nullptr;
};
