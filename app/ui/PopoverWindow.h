#pragma once

#include <QWidget>

namespace mv {

// The window of the popover: a frameless tool window under the status item, or, without a system
// tray, an ordinary window. It holds the popover's content and tells when it appears or goes
// away, whoever showed or closed it.
class PopoverWindow : public QWidget
{
    Q_OBJECT
public:
    // `framed`: an ordinary window with a title bar (used when there is no system tray).
    explicit PopoverWindow(bool framed, QWidget* parent = nullptr);

    void setContent(QWidget* content);
    bool isFramed() const { return m_framed; }
    // Keeps the window above others (raised) or lets alerts and panels cover it (lowered).
    void setRaised(bool raised);
    bool isRaised() const { return m_raised; }

signals:
    void didShow();
    void didClose();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool m_framed = false;
    bool m_raised = true;
    bool m_changingFlags = false; // hide/show while the window flags change are not reported
};

} // namespace mv
