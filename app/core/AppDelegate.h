#pragma once

#include "base/MVExtensionLists.h"
#include "base/PlaylistItem.h"
#include "core/AlertPresenter.h"
#include "core/SenderFactory.h"
#include "platform/ObserverToken.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class MVDeviceSender;
class MVFileServer;
class MVTrackMenus;
class QScreen;

namespace mv {
class DiscoveryInterface;
class MainViewInterface;
class PopoverInterface;
class PreferencesInterface;
class StreamingInterface;
class SystemHooks;
} // namespace mv

// The application's one controller: it owns the playlist, the playing item, the selected
// receiver and the current sender, runs launch and quit, shows and closes the popover, and
// reaches the user interface, the senders, discovery and the desktop through the interfaces in
// Services, which the program fills (tests fill them with fakes). Everything runs on the main
// thread.
class AppDelegate
{
public:
    // Where the controller reaches the rest of the program. Every entry may be null: that part
    // is then missing and its calls do nothing.
    struct Services
    {
        mv::MainViewInterface* mainView = nullptr;
        mv::PopoverInterface* popover = nullptr;
        mv::AlertPresenter* alerts = nullptr;
        mv::SenderFactory* senderFactory = nullptr;
        mv::DiscoveryInterface* discovery = nullptr;
        mv::StreamingInterface* streaming = nullptr;
        mv::SystemHooks* systemHooks = nullptr;
        mv::PreferencesInterface* preferences = nullptr;
    };

    static constexpr qsizetype kNotFound = -1;

    AppDelegate();
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The one controller of the run, or null before it is made and after it is gone.
    static AppDelegate* sharedDelegate();

    void setServices(const Services& services);
    const Services& services() const { return m_services; }

    // --- Launch, quit, reopen ---
    // The launch sequence, run once the event loop has started. "auto" among the arguments marks
    // a start at login: the popover is then not shown.
    void applicationDidFinishLaunching(const QStringList& arguments);
    // The quit sequence, run while the event loop still runs. It tells the receiver to stop and
    // waits for the answer up to kQuitStopTimeoutMs, running the event loop without user input;
    // no alert shows from its start on.
    void applicationWillTerminate();
    static constexpr int kQuitStopTimeoutMs = 2000;
    // The user or the system asks the program to end (the Quit items, an exit signal): no alert or
    // panel opens from here on, and the event loop is left; the quit sequence then runs on
    // aboutToQuit. Asked again before that sequence or while it waits for the receiver to stop, it
    // waits no longer for the receiver's answer, only until the stop requests are sent.
    void requestQuit();
    // From the quit request on (or from the quit sequence, when it came without one).
    bool isQuitting() const { return m_quitRequested || m_didTerminate; }
    // How requestQuit leaves the event loop; QCoreApplication::exit(0) when not set (tests record it).
    void setEventLoopExit(std::function<void()> exit) { m_exitEventLoop = std::move(exit); }
    // Another launch of the program: shows the popover when it is not shown.
    bool applicationShouldHandleReopen();

    // --- Extension lists and file classes ---
    // The lists (lower case, without the dot); "webm" is both audio and video.
    static const QStringList& supportedAudioExtensions();
    static const QStringList& supportedVideoExtensions();
    static const QStringList& supportedSubtitleExtensions();
    // The extensions of a file class; class 0 is the video list followed by the audio list; any
    // other class gives an empty list.
    static QStringList getExtensionsForType(int fileClass);
    // Whether the extension (any case) belongs to the class.
    static bool isExtension(const QString& extension, int fileClass);

    // --- Menus, popover, files ---
    struct MenuItemState
    {
        bool enabled = true;
        std::optional<bool> checked; // set only for items with a check mark
    };
    // Every item is enabled; "toggleAutoLaunchAtLogin" is checked after its setting.
    MenuItemState validateMenuItem(const QString& action) const;

    void showPopoverAtLaunchIfNeeded();
    void showPopover();
    void closePopover();
    void togglePopover();
    void popoverDidShow();
    void popoverDidClose();
    // The popover's window lost the activation (the user clicked elsewhere): closes the popover
    // unless one of the controller's open panels runs.
    void popoverWindowLostActivation();
    // Closes the popover and shows the preferences window (its audio status refreshed when the
    // window was shown before).
    void showPreferences();
    // Lower the popover before a modal alert or panel and raise it after.
    void ensurePopoverWindowLevelTornOffMenu();
    void ensurePopoverWindowLevelStatusWindow();

    // Runs an open panel with the popover lowered and kept open; nothing while another panel
    // of the controller runs or without a presenter. The chosen paths, empty when cancelled.
    QStringList runOpenPanel(const mv::OpenPanelRequest& request);
    // Runs the open panel for media files and folders and adds what the user chose.
    void openFile();
    // Adds files and folders: one Blu-ray folder becomes one item, folders are searched for
    // playable files; when nothing is playable an alert says so and nothing changes.
    void openFiles(const QStringList& paths);

    // Modal alerts (the popover is lowered while they run).
    mv::AlertResponse runModal(const mv::AlertRequest& request);
    void runAlertWithTitle(const QString& title, const QString& infoText,
                           mv::AlertStyle style = mv::AlertStyle::Warning);
    void runAlertNoPlayableFile();
    // An alert that a socket's, a reply's or a network object's timer handler raises: shown from
    // the main queue once the caller has returned, so that the alert's event loop never runs
    // with that handler on the stack (it may delete the object whose signal is being emitted).
    // Queued alerts show one after the other, in order; one equal to an alert still waiting is
    // dropped. Nothing shows after the controller is gone.
    void queueAlertWithTitle(const QString& title, const QString& infoText,
                             mv::AlertStyle style = mv::AlertStyle::Warning);
    // The queued alerts not shown yet (the one on screen excluded).
    int queuedAlertCount() const { return int(m_queuedAlerts.size()); }

    // --- Playlist ---
    const std::vector<PlaylistItemPtr>& playlist() const { return m_playlist; }
    // Appends the item (null: nothing), announced as a playlist change.
    void addInPlaylistItem(const PlaylistItemPtr& item);
    // Adds the URL unless an item has it already; answers the index of that item or the new one.
    qsizetype addInPlaylistItemWithURL(const QUrl& url);
    bool playlistContainsItemWithURL(const QUrl& url) const;
    qsizetype indexOfObjectInPlaylistWithURL(const QUrl& url) const; // kNotFound when absent
    qsizetype indexOfItem(const PlaylistItemPtr& item) const;        // by identity

    // Each asks first unless the user chose not to be asked; false when declined (or nothing
    // to do). "No" never removes anything.
    bool clearPlaylist();
    void doClearPlaylist();
    bool removePlaylistItem(const PlaylistItemPtr& item);
    bool removePlaylistItemAtIndex(qsizetype index);
    bool removePlaylistItemsAtIndexes(const QList<qsizetype>& indexes);
    // Moves the items at the indexes (in their order) so that they land before `target`, an index
    // of the playlist before the move (its size: the end). Out-of-range or repeated indexes, or an
    // out-of-range target, move nothing (false). The playlist is edited in place, unannounced; the
    // next save stores the order.
    bool movePlaylistItems(const QList<qsizetype>& indexes, qsizetype target);
    mv::AlertResponse runRemoveItemFromPlaylistConfirmationDlg();
    mv::AlertResponse runClearPlaylistConfirmationDlg();

    void savePlaylistInUserDefaults();
    void loadPlaylistFromUserDefaults();

    // Rows whose length is still unknown (a probe that timed out on a busy machine, a file that
    // was away) are probed again. Rows of unknown length are probed at launch, rows added later
    // when they are added; whenever a row's probe ends without a length, wherever it came from,
    // the row is probed again after the next of these waits, counted from that end. After the
    // last, the row is left for the rest of the run. A row removed or of known length by the time
    // is not probed. Tests shorten the waits.
    static const std::vector<int>& unknownLengthRetryDelaysMs();
    static void setUnknownLengthRetryDelaysMs(std::vector<int> delays);

    // End-of-item advance: the next item, or a stop after the last.
    void playNextItemFromPlaylist();
    void playNextItem();
    void playPreviousItem();
    void willRemovePlayingItem();

    // --- Streaming state (driven by the streaming control) ---
    PlaylistItemPtr playingItem() const { return m_playingItem; }
    void setPlayingItem(const PlaylistItemPtr& item) { m_playingItem = item; }
    std::shared_ptr<MVDeviceSender> deviceSender() const { return m_deviceSender; }
    void setDeviceSender(const std::shared_ptr<MVDeviceSender>& sender) { m_deviceSender = sender; }
    bool isStreamingActive() const { return m_streamingActive; }
    // A change schedules the display-sleep check 0.5 s later (once for a burst of changes).
    void setStreamingActive(bool active);

    // The streaming control (Services::streaming) does the work of these.
    void stopPlayback();
    void doStopPlayback();
    void playItem(const PlaylistItemPtr& item);
    void playByForceItem(const PlaylistItemPtr& item);
    // From the given second; none: from the item's resume point, after asking.
    void playByForceItem(const PlaylistItemPtr& item, std::optional<float> startTime);
    void playByForceOrShowLocateDialogIfNotFoundItem(const PlaylistItemPtr& item);
    void startMirroringScreen(QScreen* screen);
    void removeFromStoppedItemsItem(const PlaylistItemPtr& item);
    // Forwarded to the current sender; with none, nothing happens and the queries answer false
    // and 0.
    void togglePlayPause();
    void setVolume(float volume);
    void setMute(bool mute);
    void seek(float seconds);
    bool isMirroring() const;
    float currentPosition() const;

    // The end-of-item notifications of the senders advance the playlist while they are observed:
    // from launch to quit, except while the stop operation runs. The advance runs from the main
    // queue after the sender's handler has returned, while the item that ended still plays.
    void setObservesEndOfItem(bool observe);
    bool observesEndOfItem() const { return !m_endOfItemObservers.empty(); }

    // The selected receiver.
    MVDeviceType deviceType() const { return m_deviceType; }
    void setDeviceType(MVDeviceType type) { m_deviceType = type; }
    QString udn() const { return m_udn; }
    void setUdn(const QString& udn) { m_udn = udn; }
    QString deviceAddress() const { return m_deviceAddress; }
    void setDeviceAddress(const QString& address) { m_deviceAddress = address; }
    qint64 devicePort() const { return m_devicePort; }
    void setDevicePort(qint64 port) { m_devicePort = port; }

    // --- Discovery (through services().discovery) ---
    void restartDiscovery();
    void restartDlnaDevicesDiscovery();
    void handleTargetDeviceDisappeared();

    // The one file server for native playback and DLNA: made at the first demand and kept until
    // quit. Answers whether it runs; a failed start is logged and tried again at the next demand.
    bool startFileServerIfNeeded();
    MVFileServer* fileServer() const { return m_fileServer.get(); }

    // The track menus, the added subtitle and audio files, the media-information menu and the
    // subtitle alerts of the stream that plays.
    MVTrackMenus& trackMenus() { return *m_trackMenus; }

    // --- Other state ---
    bool openPanelShown() const { return m_openPanelShown; }
    void setOpenPanelShown(bool shown) { m_openPanelShown = shown; }
    bool wasLaunchedAutomatically() const { return m_wasLaunchedAutomatically; }
    bool isRunningUnderRosetta() const { return false; }
    bool isLookingForDevices() const { return m_lookingForDevices; }
    void setLookingForDevices(bool looking) { m_lookingForDevices = looking; }
    bool isSleepPrevented() const { return m_sleepPrevented; }
    void setSleepPrevented(bool prevented) { m_sleepPrevented = prevented; }
    float volumeBeforeMute() const { return m_volumeBeforeMute; }
    void setVolumeBeforeMute(float volume) { m_volumeBeforeMute = volume; }
    bool isVolumeMuted() const { return m_volumeMuted; }
    void setVolumeMuted(bool muted) { m_volumeMuted = muted; }
    int secondsLeftToRestartPlayback() const { return m_secondsLeftToRestartPlayback; }
    void setSecondsLeftToRestartPlayback(int seconds) { m_secondsLeftToRestartPlayback = seconds; }

private:
    // What a modal step started with; after the step the caller compares.
    struct ModalSnapshot
    {
        std::shared_ptr<MVDeviceSender> sender;
        PlaylistItemPtr playingItem;
    };
    ModalSnapshot snapshot() const { return {m_deviceSender, m_playingItem}; }
    bool stillCurrent(const ModalSnapshot& before, const char* operation) const;

    mv::AlertResponse runConfirmation(const QString& messageKey);
    // Shows the queued alerts, from the main queue.
    void showQueuedAlerts();
    void endOfItemReported();
    void playlistDidChange();
    void postPlaylistDidChange();
    void scheduleSave();
    void cancelScheduledSave();
    // Whether the item is probed for its length: a media file or a folder.
    static bool isProbedForLength(const QUrl& url);
    // Queues the rows of unknown length that are not queued already; answers how many.
    int probeRowsOfUnknownLength();
    // The end of a row's probe: schedules its next repeat probe while it stays unknown.
    void lengthProbeEnded(const PlaylistItemPtr& item);
    // The repeat probe `round` of a row came due (`key`: the row's address in m_lengthRetries).
    void probeLengthAgain(const PlaylistItem* key, const std::weak_ptr<PlaylistItem>& row, size_t round);
    // Hears (or stops hearing) the ends of the preflight's probes.
    void setObservesProbeEnds(bool observe);
    void stopPlayingItemForRemoval();

    Services m_services;

    std::vector<PlaylistItemPtr> m_playlist;
    PlaylistItemPtr m_playingItem;
    std::shared_ptr<MVDeviceSender> m_deviceSender;
    bool m_streamingActive = false;

    MVDeviceType m_deviceType = MVDeviceTypeNone;
    QString m_udn;
    QString m_deviceAddress;
    qint64 m_devicePort = 0;

    bool m_didFinishLaunching = false;
    bool m_didTerminate = false;
    bool m_quitRequested = false;
    std::function<void()> m_exitEventLoop;
    bool m_openPanelShown = false;
    bool m_outsideClickMonitor = false; // installed while the popover is shown
    bool m_observingSelf = false;       // "playlist" changes are announced (from launch to quit)
    bool m_wasLaunchedAutomatically = false;
    bool m_lookingForDevices = false;
    bool m_sleepPrevented = false;
    float m_volumeBeforeMute = 10.0f;
    bool m_volumeMuted = false;
    int m_secondsLeftToRestartPlayback = 10;

    std::vector<mv::ObserverToken> m_observers;
    std::unique_ptr<MVTrackMenus> m_trackMenus;
    std::unique_ptr<MVFileServer> m_fileServer;
    std::vector<mv::ObserverToken> m_endOfItemObservers;
    std::deque<mv::AlertRequest> m_queuedAlerts;
    bool m_showingQueuedAlerts = false;
    // Owners of the delayed calls (each cancels only its own kind).
    char m_saveOwner = 0;
    char m_sleepCheckOwner = 0;
    char m_queuedAlertOwner = 0;
    char m_endOfItemOwner = 0;
    char m_probeRetryOwner = 0;
    // Rows waiting for a repeat probe of their length, by address: the row, held weakly, and the
    // number of repeat probes scheduled for it so far. One delayed call per entry.
    struct LengthRetry
    {
        std::weak_ptr<PlaylistItem> item;
        size_t scheduled = 0;
    };
    std::map<const PlaylistItem*, LengthRetry> m_lengthRetries;
};
