#pragma once

#include "core/PopoverInterface.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

class AppDelegate;
class QMenu;
class QSystemTrayIcon;

namespace mv {

class PopoverWindow;

// The status item as a system-tray icon and the popover as a frameless tool window placed under
// it. A click on the icon toggles the popover; the icon's menu shows the popover or quits. When
// the application loses the activation (the user works in another program), the controller is
// told, so it can close the popover. Without a system tray the popover is an ordinary window.
//
// Files dragged from a file manager: the press that starts the drag gives the file manager the
// activation, so while a mouse button is held after that loss the popover stays open (the drag
// may be on its way to the outline). When the button comes up the popover stays if the drag was
// dropped on it or ended over it, and takes the activation back so that a later click elsewhere
// closes it; otherwise it closes as for any click elsewhere. Where the tray icon is a window of
// ours (an XEmbed tray), a drag of something playable over the icon opens the popover, and files
// dropped on the icon join the playlist; a StatusNotifierItem host draws the icon itself and
// passes no drags on.
class StatusItemPopover : public QObject, public PopoverInterface
{
    Q_OBJECT
public:
    // `trayAvailable`: whether a system tray exists (QSystemTrayIcon::isSystemTrayAvailable()).
    StatusItemPopover(AppDelegate* controller, QWidget* content, bool trayAvailable,
                      QObject* parent = nullptr);
    ~StatusItemPopover() override;

    void showStatusItem() override;
    void setStatusItemImage(const QString& name) override;
    void setStatusItemToolTip(const QString& text) override;
    void setStatusItemHighlighted(bool highlighted) override;
    bool isShown() const override;
    void show() override;
    void close() override;
    void setRaisedLevel(bool raised) override;

    PopoverWindow* window() const { return m_window; }
    QSystemTrayIcon* trayIcon() const { return m_tray; }
    bool hasTray() const { return m_tray != nullptr; }
    // The popover is being kept open while a mouse button is held in another program.
    bool isHeldOpenForPointer() const { return m_pointerWatch.isActive(); }
    // The tray icon is a window of ours that takes drags (an XEmbed tray).
    bool trayIconTakesDrags() const { return m_trayWindow != nullptr; }

    // The icon resource for a status-item image name (":/images/<name>.svg").
    static QString imagePath(const QString& name);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeUnderStatusItem();
    void applicationStateChanged(Qt::ApplicationState state);
    void holdOpenWhilePointerHeld();
    void pointerWatchTick();
    void stopPointerWatch();
    // The tray icon's own window, when the tray embeds one (XEmbed): it is made to take drags.
    void adoptTrayWindow();
    bool trayWindowEvent(QEvent* event);

    AppDelegate* m_controller = nullptr;
    QPointer<PopoverWindow> m_window;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_trayMenu = nullptr;
    QElapsedTimer m_closedByDeactivation;
    QTimer m_pointerWatch;
    bool m_dropLanded = false;    // a drop reached the popover while the button was held
    bool m_dragInside = false;    // a drag is over the popover or the tray icon
    int m_ticksSinceRelease = 0;  // ticks since the button came up, while a drop may be on its way
    bool m_openedForDrag = false; // shown by a drag over the tray icon
    bool m_trayDragPlayable = false; // the drag over the tray icon holds something playable
    QPointer<QWidget> m_trayWindow;
};

} // namespace mv
