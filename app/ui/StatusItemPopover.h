#pragma once

#include "core/PopoverInterface.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

class AppDelegate;
class QMenu;
class QSystemTrayIcon;

namespace mv {

class PopoverWindow;

// The status item as a system-tray icon and the popover as a frameless tool window placed under
// it. A click on the icon toggles the popover; the icon's menu shows the popover or quits. When
// the application loses the activation (the user works in another program), the controller is
// told, so it can close the popover. Without a system tray the popover is an ordinary window.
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

    // The icon resource for a status-item image name (":/images/<name>.svg").
    static QString imagePath(const QString& name);

private:
    void placeUnderStatusItem();
    void applicationStateChanged(Qt::ApplicationState state);

    AppDelegate* m_controller = nullptr;
    QPointer<PopoverWindow> m_window;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_trayMenu = nullptr;
    QElapsedTimer m_closedByDeactivation;
};

} // namespace mv
