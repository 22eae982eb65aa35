/*
 * Extends FakePanelHostOf with the MainViewHost interface, so main view tests set answers through
 * public fields and read back what the view asked for. Queries return their fields unchanged.
 * Commands append a name, often with arguments, to the inherited calls list. Some commands also
 * record their arguments in plays or mirrors, or change items. Two helpers build device menu
 * entries: one from an address and port for Bonjour, one from a UDN for UPnP.
 */
#pragma once

#include "ui/MainViewHost.h"

#include "FakePanelHost.h"

#include <map>

// A controller stand-in for the main view: FakePanelHost's state and records, plus the playlist,
// the receivers found, the selection, the sender and the status item.
struct FakeMainViewHost : FakePanelHostOf<mv::MainViewHost>
{
    std::vector<PlaylistItemPtr> items;
    bool looking = false;
    mv::DeviceSelection selection;
    // Receivers per device type; a type with no key answers an empty list.
    std::map<MVDeviceType, QList<mv::DeviceListEntry>> found;
    QString friendlyName = QStringLiteral("Living Room TV");
    // Sender state as a bare number, whatever the test sets for the view to read.
    int state = 0;
    QScreen* mirrored = nullptr;
    bool autoLaunch = false;
    QString statusImage;
    QString toolTip;
    // Every play request with its start time; nullopt where the call takes no time.
    std::vector<std::pair<PlaylistItemPtr, std::optional<float>>> plays;
    std::vector<QScreen*> mirrors;

    std::vector<PlaylistItemPtr> playlist() const override { return items; }
    bool isLookingForDevices() const override { return looking; }
    mv::DeviceSelection selectedDevice() const override { return selection; }
    void setSelectedDevice(const mv::DeviceSelection& value) override { selection = value; }
    QList<mv::DeviceListEntry> devices(MVDeviceType type) const override
    {
        const auto it = found.find(type);
        return it == found.end() ? QList<mv::DeviceListEntry>() : it->second;
    }
    QString deviceFriendlyName() const override { return friendlyName; }
    int senderState() const override { return state; }
    QScreen* mirroredScreen() const override { return mirrored; }
    void playByForceItem(const PlaylistItemPtr& item, std::optional<float> startTime) override
    {
        plays.emplace_back(item, startTime);
        calls << QStringLiteral("playByForceItem");
    }
    void playByForceOrShowLocateDialogIfNotFoundItem(const PlaylistItemPtr& item) override
    {
        plays.emplace_back(item, std::nullopt);
        calls << QStringLiteral("playByForceOrShowLocateDialogIfNotFoundItem");
    }
    void startMirroringScreen(QScreen* screen) override
    {
        mirrors.push_back(screen);
        calls << QStringLiteral("startMirroringScreen");
    }
    void openFile() override { calls << QStringLiteral("openFile"); }
    void openFiles(const QStringList& paths) override
    {
        calls << QStringLiteral("openFiles ") + paths.join(u',');
    }
    void removePlaylistItemsAtIndexes(const QList<qsizetype>& indexes) override
    {
        QStringList rows;
        for (const qsizetype i : indexes)
            rows << QString::number(i);
        calls << QStringLiteral("remove ") + rows.join(u',');
    }
    bool removeAnswer = true;
    bool removePlaylistItem(const PlaylistItemPtr& item) override
    {
        // A null item is logged with an empty title instead of being dereferenced.
        calls << QStringLiteral("removePlaylistItem ") + (item ? item->title() : QString());
        // With removeAnswer false nothing is erased and the call reports failure, so a test can
        // stage a refused removal.
        if (removeAnswer)
            std::erase(items, item);
        return removeAnswer;
    }
    void clearPlaylist() override { calls << QStringLiteral("clearPlaylist"); }
    void movePlaylistItems(const QList<qsizetype>& indexes, qsizetype target) override
    {
        // Mimics a drag. Picked rows keep their order, and the target, an index in the list before
        // the move, shifts down by the picked rows above it. Example: five items, indexes {0,1},
        // target 3. rest holds items 2,3,4 and below is 2, so the pair goes in at 1, giving
        // 2,0,1,3,4.
        std::vector<PlaylistItemPtr> moved, rest;
        for (qsizetype i = 0; i < qsizetype(items.size()); ++i)
            (indexes.contains(i) ? moved : rest).push_back(items[size_t(i)]);
        const qsizetype below =
            std::count_if(indexes.begin(), indexes.end(), [&](qsizetype i) { return i < target; });
        rest.insert(rest.begin() + (target - below), moved.begin(), moved.end());
        items = rest;
        calls << QStringLiteral("movePlaylistItems");
    }
    void restartDiscovery() override { calls << QStringLiteral("restartDiscovery"); }
    void setStatusItemImage(const QString& name) override { statusImage = name; }
    void setMenuBarItemToolTip(const QString& text) override { toolTip = text; }
    // Writes a fixed marker instead of a real tip, so tests can see that an update was asked for.
    void updateMenuBarItemToolTip() override { toolTip = QStringLiteral("(present state)"); }
    void showAboutWindow() override { calls << QStringLiteral("showAboutWindow"); }
    void showPreferences() override { calls << QStringLiteral("showPreferences"); }
    void checkForUpdates() override { calls << QStringLiteral("checkForUpdates"); }
    bool autoLaunchAtLogin() const override { return autoLaunch; }
    void toggleAutoLaunchAtLogin() override { calls << QStringLiteral("toggleAutoLaunchAtLogin"); }
    void openHomePage() override { calls << QStringLiteral("openHomePage"); }
    void showHelp() override { calls << QStringLiteral("showHelp"); }
    void sendFeedback() override { calls << QStringLiteral("sendFeedback"); }
    void quit() override { calls << QStringLiteral("quit"); }
};

// A receiver of the device menu.
inline mv::DeviceListEntry bonjourDevice(MVDeviceType type, const QString& name, const QString& address,
                                         qint64 port, bool sameNetwork = true)
{
    mv::DeviceListEntry entry;
    // A Bonjour receiver is identified by address and port; the UDN part stays empty.
    entry.selection = {type, address, port, QString()};
    entry.name = name;
    entry.onSameNetwork = sameNetwork;
    return entry;
}

inline mv::DeviceListEntry upnpDevice(MVDeviceType type, const QString& name, const QString& udn)
{
    mv::DeviceListEntry entry;
    // A UPnP receiver is identified by UDN alone, with no address and port 0; onSameNetwork is not
    // set here.
    entry.selection = {type, QString(), 0, udn};
    entry.name = name;
    return entry;
}
