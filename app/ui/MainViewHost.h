#pragma once

#include "core/SenderFactory.h"
#include "ui/PanelHost.h"

#include <QList>
#include <QStringList>

#include <optional>
#include <vector>

class QScreen;

namespace mv {

// One receiver as the device menu lists it: its identity (the selection it becomes), its name,
// whether it is on one of this computer's networks and whether it asks for a password or code.
struct DeviceListEntry
{
    DeviceSelection selection;
    QString name;
    bool onSameNetwork = true;
    bool passwordProtected = false;
};

// What the popover's main view asks of the application controller, beyond what its panels ask:
// the playlist, the selected receiver and the found ones, the streams it starts, the status item,
// and the commands of the settings menu. The program fills it from the controller
// (AppDelegatePanelHost); tests use a fake. Main thread only.
class MainViewHost : public PanelHost
{
public:
    // ---- Controller state
    virtual std::vector<PlaylistItemPtr> playlist() const = 0;
    virtual bool isLookingForDevices() const = 0;
    virtual DeviceSelection selectedDevice() const = 0;
    virtual void setSelectedDevice(const DeviceSelection& selection) = 0;
    // The receivers of one kind in the order discovery found them.
    virtual QList<DeviceListEntry> devices(MVDeviceType type) const = 0;
    // The current sender's receiver name ("Unknown" without a name) and state; without a sender:
    // empty and idle.
    virtual QString deviceFriendlyName() const = 0;
    virtual int senderState() const = 0;
    // The screen being mirrored; null when none.
    virtual QScreen* mirroredScreen() const = 0;

    // ---- Streams and playlist
    virtual void playByForceItem(const PlaylistItemPtr& item, std::optional<float> startTime) = 0;
    virtual void playByForceOrShowLocateDialogIfNotFoundItem(const PlaylistItemPtr& item) = 0;
    virtual void startMirroringScreen(QScreen* screen) = 0;
    virtual void openFile() = 0;
    virtual void openFiles(const QStringList& paths) = 0;
    virtual void removePlaylistItemsAtIndexes(const QList<qsizetype>& indexes) = 0;
    // Removes one item after the confirmation; whether it was removed.
    virtual bool removePlaylistItem(const PlaylistItemPtr& item) = 0;
    // Empties the playlist after the confirmation.
    virtual void clearPlaylist() = 0;
    // Moves the items at the (valid, unique) indexes so that they land before `target`, an index of
    // the playlist before the move (its size: the end), keeping their order.
    virtual void movePlaylistItems(const QList<qsizetype>& indexes, qsizetype target) = 0;
    virtual void restartDiscovery() = 0;

    // ---- Status item
    virtual void setStatusItemImage(const QString& name) = 0;
    // The status item's tool tip for a text (empty while the popover is shown).
    virtual void setMenuBarItemToolTip(const QString& text) = 0;
    // The tool tip for the present state.
    virtual void updateMenuBarItemToolTip() = 0;

    // ---- Settings menu
    virtual void showAboutWindow() = 0;
    virtual void showPreferences() = 0;
    virtual void checkForUpdates() = 0;
    virtual bool autoLaunchAtLogin() const = 0;
    virtual void toggleAutoLaunchAtLogin() = 0;
    virtual void openHomePage() = 0;
    virtual void showHelp() = 0;
    virtual void sendFeedback() = 0;
    // Quits through the controller's quit sequence.
    virtual void quit() = 0;
};

} // namespace mv
