/*
 * The application controller: it runs launch and quit, the status-bar popover, open panels and
 * alerts, owns the playlist and its storage, re-probes rows whose length is unknown, and forwards
 * playback controls to the streaming service. It assumes setServices ran before
 * applicationDidFinishLaunching, and it reads the services only when each call is made. Delayed
 * work goes through MainQueue under separate owner tokens, so saves, sleep checks, queued alerts,
 * end-of-item handling and probe retries can each be cancelled on their own. Every modal dialog
 * runs the event loop, so methods that show one look their items up again by identity afterwards.
 */
#include "core/AppDelegate.h"

#include "base/Localizer.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/DiscoveryInterface.h"
#include "core/MVTrackMenus.h"
#include "core/MainViewInterface.h"
#include "core/PopoverInterface.h"
#include "core/PreferencesInterface.h"
#include "core/StreamingInterface.h"
#include "core/SystemHooks.h"
#include "media/MVFileServer.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <set>

namespace {

// The key under which the playlist is stored, as a list of item dictionaries.
const QString kPlaylistKey = QStringLiteral("Playlist");
constexpr int kSaveDelayMs = 1000;
constexpr int kSleepCheckDelayMs = 500;
constexpr int kPopoverAtLaunchDelayMs = 500;

// The first controller made; sharedDelegate answers it until that controller is destroyed.
AppDelegate* g_sharedDelegate = nullptr;
// The controller that hears the ends of the preflight's probes (there is one handler).
AppDelegate* g_probeEndObserver = nullptr;

mv::NotificationCenter& center()
{
    return mv::NotificationCenter::defaultCenter();
}

// An alert with a title, a text and one OK button.
mv::AlertRequest okAlert(const QString& title, const QString& infoText, mv::AlertStyle style)
{
    mv::AlertRequest request;
    request.style = style;
    request.message = title;
    request.informativeText = infoText;
    request.buttons = {Localizer::okButtonTitle()};
    return request;
}

} // namespace

AppDelegate::AppDelegate()
{
    // A later controller never replaces the first as the shared one.
    if (g_sharedDelegate)
        std::printf("[Controller] A second controller was made; the first one stays the shared one.\n");
    else
        g_sharedDelegate = this;

    // The hooks capture this, so the track menus read the current sender, playing item and
    // streaming flag at each call. Their dialogs also go through this controller's runModal and
    // runOpenPanel, with the same quitting checks.
    MVTrackMenus::Hooks hooks;
    hooks.deviceSender = [this] { return m_deviceSender; };
    hooks.playingItem = [this] { return m_playingItem; };
    hooks.isStreamingActive = [this] { return m_streamingActive; };
    hooks.runModal = [this](const mv::AlertRequest& request) { return runModal(request); };
    hooks.runOpenPanel = [this](const mv::OpenPanelRequest& request) { return runOpenPanel(request); };
    m_trackMenus = std::make_unique<MVTrackMenus>(std::move(hooks));
}

AppDelegate::~AppDelegate()
{
    // Every owner token is cancelled, so no posted lambda that captured this can run after
    // destruction.
    mv::MainQueue::cancelPending(this);
    mv::MainQueue::cancelPending(&m_saveOwner);
    mv::MainQueue::cancelPending(&m_sleepCheckOwner);
    mv::MainQueue::cancelPending(&m_queuedAlertOwner);
    mv::MainQueue::cancelPending(&m_endOfItemOwner);
    mv::MainQueue::cancelPending(&m_probeRetryOwner);
    // The end handler is removed only if this controller is the one that set it.
    setObservesProbeEnds(false);
    m_observers.clear();
    m_endOfItemObservers.clear();
    if (g_sharedDelegate == this)
        g_sharedDelegate = nullptr;
}

AppDelegate* AppDelegate::sharedDelegate()
{
    return g_sharedDelegate;
}

void AppDelegate::setServices(const Services& services)
{
    m_services = services;
}

// ---------------------------------------------------------------------------------------------
// Launch, quit, reopen

void AppDelegate::applicationDidFinishLaunching(const QStringList& arguments)
{
    // A second call does nothing.
    if (m_didFinishLaunching)
        return;
    m_didFinishLaunching = true;
    mv::SystemHooks* hooks = m_services.systemHooks;
    if (hooks)
        hooks->setupAutoLaunchAtLogin();

    // Sound counts as muted only when the stored volume is exactly 0. The volume to restore on
    // unmute starts at 10.
    m_volumeMuted = MVUserDefaults::volume() == 0.0f;
    m_volumeBeforeMute = 10.0f;

    if (m_services.popover) {
        m_services.popover->setStatusItemImage(QStringLiteral("menuBarIconNormal"));
        m_services.popover->showStatusItem();
    }

    // Items are added before m_observingSelf is set, so loading posts no change for each row. The
    // single post at launch comes below.
    loadPlaylistFromUserDefaults();
    // Each probe that ends without a length schedules the row's next one: an idle program, or one
    // whose rows all have their length, schedules nothing.
    setObservesProbeEnds(true);
    // The end handler is already installed, so the first probes' ends are heard. This queues every
    // media row whose length is below 1.
    probeRowsOfUnknownLength();
    if (m_services.discovery)
        m_services.discovery->startBrowsingForExternalDevices();
    if (hooks)
        hooks->registerAudioDevicesListener();

    // From here on every announced playlist change is posted; once now for the initial value.
    m_observingSelf = true;
    postPlaylistDidChange();

    m_observers.push_back(center().addObserver(MVNotificationAirPlayDeviceDidRequestSubtitles, nullptr,
                                               [this](const mv::Notification& notification) {
                                                   m_trackMenus->airPlayDeviceDidRequestSubtitles(
                                                       notification.userInfo);
                                               }));
    setObservesEndOfItem(true);

    // The "auto" argument marks a launch at login, and showPopoverAtLaunchIfNeeded then keeps the
    // popover closed.
    m_wasLaunchedAutomatically = arguments.contains(QStringLiteral("auto"));

    if (hooks)
        hooks->initializeAnalytics();
    // Called between initialising and starting analytics.
    showPopoverAtLaunchIfNeeded();
    if (hooks) {
        hooks->startAnalytics();
        hooks->cleanSubtitleCache();
        hooks->reportIfCrash();
    }
    // What a quit cut short of the last run's removals goes, off this thread.
    MVFileManagerAdditions::removeLeftoversOfBackgroundRemovals();
}

void AppDelegate::applicationWillTerminate()
{
    // A quit that comes before launching finished (a signal at start-up) must not overwrite the
    // stored playlist with the empty one in memory.
    if (!m_didFinishLaunching || m_didTerminate)
        return;
    // Set first, so a second call returns at once.
    m_didTerminate = true;
    // Nothing the controller scheduled runs any more, and no alert shows from here on: the stop
    // below runs the event loop while the receiver is told.
    mv::MainQueue::cancelPending(this);
    mv::MainQueue::cancelPending(&m_saveOwner);
    mv::MainQueue::cancelPending(&m_sleepCheckOwner);
    mv::MainQueue::cancelPending(&m_queuedAlertOwner);
    mv::MainQueue::cancelPending(&m_endOfItemOwner);
    mv::MainQueue::cancelPending(&m_probeRetryOwner);
    setObservesProbeEnds(false);
    // Pending retry counts are forgotten along with their cancelled timers.
    m_lengthRetries.clear();
    m_queuedAlerts.clear();
    m_observers.clear();
    setObservesEndOfItem(false);
    m_observingSelf = false;
    if (m_services.discovery)
        m_services.discovery->stopBrowsingForExternalDevices();
    // The receiver is told to stop, and quitting waits for its answer a short while: the request
    // leaves only while the event loop runs, and a receiver left playing would play on.
    if (m_services.streaming)
        m_services.streaming->stopPlaybackBeforeQuit(kQuitStopTimeoutMs);
    // Saving comes after the receiver stop, and synchronize writes the store to disk before the
    // program exits.
    savePlaylistInUserDefaults();
    MVUserDefaults::store().synchronize();
    if (m_services.systemHooks)
        m_services.systemHooks->unregisterAudioDevicesListener();
}

void AppDelegate::requestQuit()
{
    if (m_didTerminate || m_quitRequested) {
        // Asked again, before the quit sequence or while it waits for the receiver: a request for
        // haste. The stop is still sent; only the wait for its answer is cut short.
        if (m_services.streaming)
            m_services.streaming->stopWaitingBeforeQuit();
        if (m_didTerminate)
            return;
    }
    // From here no alert opens, also none of those still queued behind one on screen.
    m_quitRequested = true;
    // The first request only leaves the event loop, through the installed exit function if there
    // is one, otherwise through QCoreApplication::exit. A repeated request while quitting also
    // cuts short the wait for the receiver.
    if (m_exitEventLoop)
        m_exitEventLoop();
    else
        QCoreApplication::exit(0);
}

bool AppDelegate::applicationShouldHandleReopen()
{
    // Always answers true, showing the popover first when it is hidden.
    if (!m_services.popover || !m_services.popover->isShown())
        showPopover();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Menus and popover

AppDelegate::MenuItemState AppDelegate::validateMenuItem(const QString& action) const
{
    MenuItemState state;
    // Only toggleAutoLaunchAtLogin gets a check mark; every other action gets the default state.
    if (action == QLatin1String("toggleAutoLaunchAtLogin"))
        state.checked = MVUserDefaults::autoLaunchAtSystemLogin();
    return state;
}

void AppDelegate::showPopoverAtLaunchIfNeeded()
{
    if (m_wasLaunchedAutomatically)
        return;
    // Half a second after launch; destroying or quitting cancels it through the this token.
    mv::MainQueue::postAfter(this, kPopoverAtLaunchDelayMs, [this] { showPopover(); });
}

void AppDelegate::showPopover()
{
    mv::PopoverInterface* popover = m_services.popover;
    if (!popover)
        return;
    popover->setStatusItemHighlighted(true);
    popover->show();
    // The flag is stored before the tip shows, so the tip appears once at most.
    if (!MVUserDefaults::wasScreenMirroringTipShown()) {
        MVUserDefaults::setScreenMirroringTipShown(true);
        if (m_services.mainView)
            m_services.mainView->showScreenMirroringTip();
    }
    // Marks that losing activation should close the popover; popoverWindowLostActivation reads it.
    m_outsideClickMonitor = true;
}

void AppDelegate::closePopover()
{
    mv::PopoverInterface* popover = m_services.popover;
    // A hidden popover is left alone, and the monitor flag is not touched.
    if (!popover || !popover->isShown())
        return;
    popover->setStatusItemHighlighted(false);
    popover->close();
    m_outsideClickMonitor = false;
}

void AppDelegate::togglePopover()
{
    if (m_services.popover && m_services.popover->isShown())
        closePopover();
    else
        showPopover();
}

void AppDelegate::popoverDidShow()
{
    if (m_services.systemHooks)
        m_services.systemHooks->updateMenuBarItemToolTip();
}

void AppDelegate::popoverDidClose()
{
    if (m_services.systemHooks)
        m_services.systemHooks->updateMenuBarItemToolTip();
    if (m_services.popover)
        m_services.popover->setStatusItemHighlighted(false);
    m_outsideClickMonitor = false;
}

void AppDelegate::popoverWindowLostActivation()
{
    // The popover is not closed while an open panel runs, since the panel takes activation from
    // it.
    if (m_outsideClickMonitor && m_services.popover && m_services.popover->isShown() && !m_openPanelShown)
        closePopover();
}

void AppDelegate::showPreferences()
{
    closePopover();
    mv::PreferencesInterface* preferences = m_services.preferences;
    if (!preferences)
        return;
    // The audio status is refreshed only in a window that has already loaded.
    if (preferences->isWindowLoaded())
        preferences->updateAudioStatus();
    preferences->showWindow();
}

void AppDelegate::ensurePopoverWindowLevelTornOffMenu()
{
    // The popover's level is lowered while a menu, alert or panel is in front. The raised level is
    // restored afterwards.
    if (m_services.popover && m_services.popover->isShown())
        m_services.popover->setRaisedLevel(false);
}

void AppDelegate::ensurePopoverWindowLevelStatusWindow()
{
    if (m_services.popover && m_services.popover->isShown())
        m_services.popover->setRaisedLevel(true);
}

// ---------------------------------------------------------------------------------------------
// Files and alerts

QStringList AppDelegate::runOpenPanel(const mv::OpenPanelRequest& request)
{
    // One panel at a time; the popover stays open while it runs. None opens once quitting.
    if (!m_services.alerts || m_openPanelShown || isQuitting())
        return {};
    // Set before the panel runs, so a second request made while it is open returns an empty list.
    m_openPanelShown = true;
    ensurePopoverWindowLevelTornOffMenu();
    const QStringList paths = m_services.alerts->runOpenPanel(request);
    ensurePopoverWindowLevelStatusWindow();
    m_openPanelShown = false;
    return paths;
}

void AppDelegate::openFile()
{
    mv::OpenPanelRequest request;
    // Only video and audio extensions are offered.
    request.allowedExtensions = getExtensionsForType(MVFileClassVideoAndAudio);
    const QStringList paths = runOpenPanel(request);
    if (!paths.isEmpty())
        openFiles(paths);
}

void AppDelegate::openFiles(const QStringList& paths)
{
    // A single Blu-ray folder becomes one item. Any other selection is expanded to the playable
    // files it holds.
    if (paths.size() == 1 && QFileInfo(paths.first()).isDir() &&
        MVFileManagerAdditions::isBluRayDiskFolderAtPath(paths.first())) {
        addInPlaylistItemWithURL(QUrl::fromLocalFile(paths.first()));
        return;
    }
    const QStringList playable = MVFileManagerAdditions::playableFilesInPaths(
        paths, [](const QString& extension) { return isExtension(extension, MVFileClassVideoAndAudio); });
    if (playable.isEmpty()) {
        std::printf("[Controller] Nothing playable among %lld dropped or chosen paths.\n",
                    static_cast<long long>(paths.size()));
        runAlertNoPlayableFile();
        return;
    }
    // A path already in the playlist is not added twice; addInPlaylistItemWithURL answers the
    // existing row.
    for (const QString& path : playable)
        addInPlaylistItemWithURL(QUrl::fromLocalFile(path));
}

bool AppDelegate::startFileServerIfNeeded()
{
    // The server is made on first need. If a start fails, a later call tries again with the same
    // server object.
    if (!m_fileServer)
        m_fileServer = std::make_unique<MVFileServer>();
    if (m_fileServer->isRunning())
        return true;
    if (!m_fileServer->start()) {
        std::printf("Failed to start file server. Error: %s\n",
                    m_fileServer->errorString().toUtf8().constData());
        return false;
    }
    std::printf("File server started at port %d.\n", int(m_fileServer->listeningPort()));
    return true;
}

mv::AlertResponse AppDelegate::runModal(const mv::AlertRequest& request)
{
    // While quitting, or without a presenter, the default response comes back: button -1, not
    // suppressed. Callers that require button 0 read it as a refusal.
    if (isQuitting()) {
        std::printf("[Controller] Quitting; the alert is not shown: %s\n",
                    request.message.toUtf8().constData());
        return {};
    }
    if (!m_services.alerts) {
        std::printf("[Controller] No alert can be shown: %s\n", request.message.toUtf8().constData());
        return {};
    }
    ensurePopoverWindowLevelTornOffMenu();
    const mv::AlertResponse response = m_services.alerts->runModal(request);
    ensurePopoverWindowLevelStatusWindow();
    return response;
}

void AppDelegate::runAlertWithTitle(const QString& title, const QString& infoText, mv::AlertStyle style)
{
    runModal(okAlert(title, infoText, style));
}

void AppDelegate::queueAlertWithTitle(const QString& title, const QString& infoText, mv::AlertStyle style)
{
    if (isQuitting()) {
        std::printf("[Controller] Quitting; the alert is not shown: %s\n", title.toUtf8().constData());
        return;
    }
    const mv::AlertRequest request = okAlert(title, infoText, style);
    // An identical alert already in the queue is dropped. The alert on screen has already left the
    // queue, so it is not compared.
    const bool waiting =
        std::any_of(m_queuedAlerts.begin(), m_queuedAlerts.end(), [&](const mv::AlertRequest& queued) {
            return queued.style == style && queued.message == title && queued.informativeText == infoText;
        });
    if (waiting) {
        std::printf("[Controller] The alert \"%s\" is already waiting to be shown.\n",
                    title.toUtf8().constData());
        return;
    }
    m_queuedAlerts.push_back(request);
    // While the queue is being shown, the running loop below picks the new alert up.
    if (m_showingQueuedAlerts || mv::MainQueue::pendingCount(&m_queuedAlertOwner) > 0)
        return;
    // Shown with delay 0, after the caller has returned. At most one such post is pending at a
    // time.
    mv::MainQueue::postAfter(&m_queuedAlertOwner, 0, [this] { showQueuedAlerts(); });
}

void AppDelegate::showQueuedAlerts()
{
    if (m_showingQueuedAlerts)
        return;
    m_showingQueuedAlerts = true;
    // Each runModal runs the event loop, so alerts queued meanwhile are shown by this same loop.
    // Once quitting, runModal returns at once and the rest of the queue drains without showing.
    while (!m_queuedAlerts.empty()) {
        const mv::AlertRequest request = m_queuedAlerts.front();
        m_queuedAlerts.pop_front();
        runModal(request);
    }
    m_showingQueuedAlerts = false;
}

void AppDelegate::runAlertNoPlayableFile()
{
    runAlertWithTitle(Localizer::localizedStringForKey(QStringLiteral("alert.noPlayableFile.title")),
                      Localizer::localizedStringForKey(QStringLiteral("alert.noPlayableFile.info")),
                      mv::AlertStyle::Warning);
}

// ---------------------------------------------------------------------------------------------
// Playlist

void AppDelegate::playlistDidChange()
{
    // Posts only between the end of launching and the start of termination.
    if (m_observingSelf)
        postPlaylistDidChange();
}

void AppDelegate::postPlaylistDidChange()
{
    center().post(MVNotificationPlaylistDidChange, this);
}

void AppDelegate::addInPlaylistItem(const PlaylistItemPtr& item)
{
    // A null item is ignored. Nothing here checks for duplicates; addInPlaylistItemWithURL does
    // that.
    if (!item)
        return;
    m_playlist.push_back(item);
    playlistDidChange();
}

qsizetype AppDelegate::addInPlaylistItemWithURL(const QUrl& url)
{
    // A URL already listed returns its row, and no second item is made.
    const qsizetype existing = indexOfObjectInPlaylistWithURL(url);
    if (existing != kNotFound)
        return existing;
    auto item = std::make_shared<PlaylistItem>(url);
    // In the playlist before its probe can end: the end of a failed probe looks the row up.
    addInPlaylistItem(item);
    // Only rows with media extensions, and folders, are queued for a length probe.
    if (isProbedForLength(url))
        PlaylistItem::preflight(item);
    scheduleSave();
    // The new item was appended, so its row is the last one.
    return static_cast<qsizetype>(m_playlist.size()) - 1;
}

bool AppDelegate::playlistContainsItemWithURL(const QUrl& url) const
{
    return indexOfObjectInPlaylistWithURL(url) != kNotFound;
}

qsizetype AppDelegate::indexOfObjectInPlaylistWithURL(const QUrl& url) const
{
    // A linear search by exact URL equality.
    const auto it = std::find_if(m_playlist.begin(), m_playlist.end(),
                                 [&](const PlaylistItemPtr& item) { return item->URL() == url; });
    return it == m_playlist.end() ? kNotFound : it - m_playlist.begin();
}

qsizetype AppDelegate::indexOfItem(const PlaylistItemPtr& item) const
{
    if (!item)
        return kNotFound;
    const auto it = std::find(m_playlist.begin(), m_playlist.end(), item);
    return it == m_playlist.end() ? kNotFound : it - m_playlist.begin();
}

bool AppDelegate::stillCurrent(const ModalSnapshot& before, const char* operation) const
{
    // Only logs a stale dialog; callers carry on either way.
    if (before.sender == m_deviceSender && before.playingItem == m_playingItem)
        return true;
    std::printf(
        "[Controller] The stream changed while the %s dialog was open; going on with the current one.\n",
        operation);
    return false;
}

mv::AlertResponse AppDelegate::runConfirmation(const QString& message)
{
    mv::AlertRequest request;
    request.style = mv::AlertStyle::Warning;
    request.message = message;
    request.informativeText = Localizer::localizedStringForKey(QStringLiteral("alertConfirmInformativeText"));
    // Yes is button 0; No comes last and acts as the escape button.
    request.buttons = {Localizer::yesButtonTitle(), Localizer::noButtonTitle()};
    request.suppressionTitle = Localizer::dontAskAgainButtonTitle();
    return runModal(request);
}

mv::AlertResponse AppDelegate::runRemoveItemFromPlaylistConfirmationDlg()
{
    const mv::AlertResponse response =
        runConfirmation(Localizer::localizedStringForKey(QStringLiteral("alertRemoveFromPlaylistMessage")));
    // The box is stored even when the answer is No, so later removals go ahead without asking.
    if (response.suppressed)
        MVUserDefaults::setOptionDontAskMeAgainRemoveItemFromPlaylist(true);
    return response;
}

mv::AlertResponse AppDelegate::runClearPlaylistConfirmationDlg()
{
    const mv::AlertResponse response =
        runConfirmation(Localizer::localizedStringForKey(QStringLiteral("alertClearPlaylistMessage")));
    if (response.suppressed)
        MVUserDefaults::setOptionDontAskMeAgainClearPlaylist(true);
    return response;
}

// Requires a playing item, which is dereferenced without a check. The local copy keeps that item
// alive through the stop.
void AppDelegate::stopPlayingItemForRemoval()
{
    // The state change is announced before the stream stops.
    const PlaylistItemPtr playing = m_playingItem;
    playing->setState(MVPlaylistItemStateNotPlaying);
    center().post(MVNotificationPlayingItemStateDidChange, this,
                  {{QStringLiteral("item"), QVariant::fromValue(playing)}});
    willRemovePlayingItem();
    m_playingItem.reset();
}

bool AppDelegate::removePlaylistItem(const PlaylistItemPtr& item)
{
    if (indexOfItem(item) == kNotFound)
        return false;
    if (!MVUserDefaults::optionDontAskMeAgainRemoveItemFromPlaylist()) {
        const ModalSnapshot before = snapshot();
        // Any answer but Yes, including closing the dialog (-1), leaves the playlist as it was.
        if (runRemoveItemFromPlaylistConfirmationDlg().button != 0)
            return false;
        stillCurrent(before, "remove");
    }
    // The dialog ran the event loop: look the item up again.
    const qsizetype index = indexOfItem(item);
    if (index == kNotFound)
        return false;
    // The playing item is stopped before its resume point is dropped and its row is removed.
    if (item == m_playingItem)
        stopPlayingItemForRemoval();
    removeFromStoppedItemsItem(item);
    const qsizetype current = indexOfItem(item); // the stop may have run the event loop too
    if (current != kNotFound)
        m_playlist.erase(m_playlist.begin() + current);
    // The pending delayed save is replaced by an immediate one.
    cancelScheduledSave();
    savePlaylistInUserDefaults();
    postPlaylistDidChange();
    return true;
}

bool AppDelegate::removePlaylistItemAtIndex(qsizetype index)
{
    if (index < 0 || index >= static_cast<qsizetype>(m_playlist.size()))
        return false;
    return removePlaylistItem(m_playlist[static_cast<size_t>(index)]);
}

bool AppDelegate::movePlaylistItems(const QList<qsizetype>& indexes, qsizetype target)
{
    const qsizetype count = static_cast<qsizetype>(m_playlist.size());
    const std::set<qsizetype> rows(indexes.begin(), indexes.end());
    // Rejects empty or duplicate index lists and any index or target out of range. The target may
    // equal count, meaning the end.
    if (rows.empty() || qsizetype(rows.size()) != indexes.size() || *rows.begin() < 0 ||
        *rows.rbegin() >= count || target < 0 || target > count)
        return false;
    std::vector<PlaylistItemPtr> moved, rest;
    for (qsizetype i = 0; i < count; ++i)
        (rows.count(i) ? moved : rest).push_back(m_playlist[static_cast<size_t>(i)]);
    // The target is a position in the list before the move. With [A,B,C,D,E], rows {1,3} and
    // target 4, moved is [B,D] and rest is [A,C,E]. Two moved rows lie below 4, so they go in at
    // 4-2=2, giving [A,C,B,D,E]. Nothing is posted or saved here.
    const auto below = std::distance(rows.begin(), rows.lower_bound(target));
    rest.insert(rest.begin() + (target - below), moved.begin(), moved.end());
    m_playlist = std::move(rest);
    return true;
}

bool AppDelegate::removePlaylistItemsAtIndexes(const QList<qsizetype>& indexes)
{
    // Ascending, without duplicates, out-of-range indexes ignored.
    std::set<qsizetype> rows;
    for (qsizetype index : indexes)
        if (index >= 0 && index < static_cast<qsizetype>(m_playlist.size()))
            rows.insert(index);
    if (rows.empty())
        return false;
    std::vector<PlaylistItemPtr> items;
    for (qsizetype row : rows)
        items.push_back(m_playlist[static_cast<size_t>(row)]);

    if (!MVUserDefaults::optionDontAskMeAgainRemoveItemFromPlaylist()) {
        const ModalSnapshot before = snapshot();
        if (runRemoveItemFromPlaylistConfirmationDlg().button != 0)
            return false;
        stillCurrent(before, "remove");
    }
    // The rows are found again by identity: the playlist may have changed while the dialog ran.
    std::erase_if(items, [this](const PlaylistItemPtr& item) { return indexOfItem(item) == kNotFound; });
    if (items.empty())
        return false;
    // After the first stop m_playingItem is null, so at most one item is stopped.
    for (const PlaylistItemPtr& item : items)
        if (item == m_playingItem)
            stopPlayingItemForRemoval();
    std::erase_if(m_playlist, [&](const PlaylistItemPtr& item) {
        return std::find(items.begin(), items.end(), item) != items.end();
    });
    postPlaylistDidChange();
    for (const PlaylistItemPtr& item : items)
        removeFromStoppedItemsItem(item);
    cancelScheduledSave();
    savePlaylistInUserDefaults();
    return true;
}

bool AppDelegate::clearPlaylist()
{
    // An empty playlist counts as cleared, without asking.
    if (m_playlist.empty())
        return true;
    if (!MVUserDefaults::optionDontAskMeAgainClearPlaylist()) {
        const ModalSnapshot before = snapshot();
        if (runClearPlaylistConfirmationDlg().button != 0)
            return false;
        stillCurrent(before, "clear");
    }
    doClearPlaylist();
    return true;
}

void AppDelegate::doClearPlaylist()
{
    // Playback stops first. Waiting probes and probe retries are then dropped, so no stale probe
    // or retry runs on the cleared list.
    stopPlayback();
    PlaylistItem::resetPreflight();
    mv::MainQueue::cancelPending(&m_probeRetryOwner);
    m_lengthRetries.clear();
    m_playlist.clear();
    // A save still pending from an addition would write the key again.
    cancelScheduledSave();
    // The stored key is removed rather than written as an empty list.
    MVUserDefaults::store().removeObjectForKey(kPlaylistKey);
    m_playingItem.reset();
    center().post(MVNotificationPlaylistHasBeenCleared, nullptr);
}

void AppDelegate::scheduleSave()
{
    // One pending save for a burst of additions.
    cancelScheduledSave();
    // Each call restarts the one-second wait. Adding twenty files in a burst therefore writes
    // once, a second after the last addition.
    mv::MainQueue::postAfter(&m_saveOwner, kSaveDelayMs, [this] { savePlaylistInUserDefaults(); });
}

void AppDelegate::cancelScheduledSave()
{
    mv::MainQueue::cancelPending(&m_saveOwner);
}

void AppDelegate::savePlaylistInUserDefaults()
{
    QVariantList dictionaries;
    dictionaries.reserve(static_cast<qsizetype>(m_playlist.size()));
    for (const PlaylistItemPtr& item : m_playlist)
        dictionaries.append(item->dictionaryRepresentation());
    // The whole list is rewritten each time; it reaches disk when the store synchronizes.
    MVUserDefaults::store().setObject(kPlaylistKey, dictionaries);
}

bool AppDelegate::isProbedForLength(const QUrl& url)
{
    const bool isFolder = url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir();
    const QString extension = QFileInfo(url.path()).suffix();
    return isExtension(extension, MVFileClassAudio) || isExtension(extension, MVFileClassVideo) || isFolder;
}

namespace {

std::vector<int>& retryDelays()
{
    // A minute, then five, then half an hour: a busy spell passes, and a file that cannot be read
    // is not probed for the rest of the run.
    static std::vector<int> delays{60'000, 300'000, 1'800'000};
    return delays;
}

} // namespace

const std::vector<int>& AppDelegate::unknownLengthRetryDelaysMs()
{
    return retryDelays();
}

void AppDelegate::setUnknownLengthRetryDelaysMs(std::vector<int> delays)
{
    // Replaces the delays for all later retries, but not for ones already scheduled.
    retryDelays() = std::move(delays);
}

int AppDelegate::probeRowsOfUnknownLength()
{
    int queued = 0;
    for (const PlaylistItemPtr& item : m_playlist) {
        // Skips rows that have a length, rows that are not media, and rows already waiting or
        // being probed.
        if (item->length() >= 1 || !isProbedForLength(item->URL()) || PlaylistItem::isPreflightPending(item))
            continue;
        PlaylistItem::preflight(item);
        ++queued;
    }
    if (queued > 0)
        std::printf("[Controller] Probing %d playlist row(s) of unknown length.\n", queued);
    return queued;
}

void AppDelegate::setObservesProbeEnds(bool observe)
{
    if (observe) {
        // Only one end handler exists, so the last controller to observe takes it over.
        g_probeEndObserver = this;
        PlaylistItem::setPreflightEndHandler([this](const PlaylistItemPtr& item) { lengthProbeEnded(item); });
    } else if (g_probeEndObserver == this) {
        g_probeEndObserver = nullptr;
        PlaylistItem::setPreflightEndHandler(nullptr);
    }
}

void AppDelegate::lengthProbeEnded(const PlaylistItemPtr& item)
{
    const auto retry = m_lengthRetries.find(item.get());
    // An entry left by a row that is gone, whose address this item took, is not this row's.
    const size_t scheduled =
        retry != m_lengthRetries.end() && retry->second.item.lock() == item ? retry->second.scheduled : 0;
    if (retry != m_lengthRetries.end())
        m_lengthRetries.erase(retry);
    // The entry was already removed, so a row that found its length or has left the playlist is
    // not tracked any more.
    if (item->length() >= 1 || indexOfItem(item) == kNotFound)
        return;
    const std::vector<int>& delays = unknownLengthRetryDelaysMs();
    // Trace with the default delays: the first end has 0 scheduled and retries after 60 s as round
    // 1. Later ends retry after 300 s, then 1800 s. The fourth end has 3 scheduled, so it logs
    // "after 4 probe(s)" and stops.
    if (scheduled >= delays.size()) {
        std::printf("[Controller] No length for \"%s\" after %zu probe(s); it is not probed again.\n",
                    qPrintable(item->title()), scheduled + 1);
        return;
    }
    const size_t round = scheduled + 1;
    m_lengthRetries[item.get()] = {item, round};
    // Posted under the retry token, so clearing the playlist or quitting cancels every retry.
    mv::MainQueue::postAfter(&m_probeRetryOwner, delays[scheduled],
                             [this, key = item.get(), row = std::weak_ptr<PlaylistItem>(item), round] {
                                 probeLengthAgain(key, row, round);
                             });
}

void AppDelegate::probeLengthAgain(const PlaylistItem* key, const std::weak_ptr<PlaylistItem>& row,
                                   size_t round)
{
    const auto retry = m_lengthRetries.find(key);
    const PlaylistItemPtr item = row.lock();
    // Only the entry's own call acts, not one left for an earlier row at the same address.
    if (retry == m_lengthRetries.end() || retry->second.scheduled != round ||
        retry->second.item.lock() != item)
        return;
    // A row that was removed, destroyed or given a length needs no probe, and its entry goes.
    if (!item || item->length() >= 1 || indexOfItem(item) == kNotFound) {
        m_lengthRetries.erase(retry);
        return;
    }
    // A probe under way ends in lengthProbeEnded, which schedules the next.
    if (PlaylistItem::isPreflightPending(item))
        return;
    std::printf("[Controller] Probing \"%s\" again for its length (%zu of %zu).\n", qPrintable(item->title()),
                retry->second.scheduled, unknownLengthRetryDelaysMs().size());
    // The entry stays, and the probe's end reads its round as the number of retries already made.
    PlaylistItem::preflight(item);
}

void AppDelegate::loadPlaylistFromUserDefaults()
{
    const QVariant stored = MVUserDefaults::store().objectForKey(kPlaylistKey);
    // A missing key leaves the playlist empty. A value that is not a list is ignored, and the
    // stored value is left as it was.
    if (!stored.isValid())
        return;
    if (stored.typeId() != QMetaType::QVariantList) {
        std::printf("[Controller] The stored playlist is not a list; it is ignored.\n");
        return;
    }
    int skipped = 0;
    // Items are added in stored order without probing or saving; entries that are not maps, or
    // have no string Path, are counted as skipped.
    for (const QVariant& entry : stored.toList()) {
        const PlaylistItemPtr item =
            entry.typeId() == QMetaType::QVariantMap
                ? PlaylistItem::playlistItemFromDictionaryRepresentation(entry.toMap())
                : nullptr;
        if (item)
            addInPlaylistItem(item);
        else
            ++skipped;
    }
    if (skipped)
        std::printf("[Controller] Skipped %d unreadable entries of the stored playlist.\n", skipped);
}

void AppDelegate::playNextItemFromPlaylist()
{
    const qsizetype index = indexOfItem(m_playingItem);
    // Does nothing when the playing item is not in the playlist.
    if (index == kNotFound)
        return;
    // After the last row playback stops rather than wrapping to the first.
    if (index + 1 >= static_cast<qsizetype>(m_playlist.size()))
        doStopPlayback();
    else
        playItem(m_playlist[static_cast<size_t>(index + 1)]);
}

void AppDelegate::playNextItem()
{
    const qsizetype index = indexOfItem(m_playingItem);
    // Manual next and previous do not wrap around, and they force playback of the neighbouring
    // row.
    if (index == kNotFound || index + 1 >= static_cast<qsizetype>(m_playlist.size()))
        return;
    playByForceItem(m_playlist[static_cast<size_t>(index + 1)]);
}

void AppDelegate::playPreviousItem()
{
    const qsizetype index = indexOfItem(m_playingItem);
    if (index == kNotFound || index == 0)
        return;
    playByForceItem(m_playlist[static_cast<size_t>(index - 1)]);
}

void AppDelegate::willRemovePlayingItem()
{
    stopPlayback();
}

// ---------------------------------------------------------------------------------------------
// Streaming state and the streaming control

void AppDelegate::setStreamingActive(bool active)
{
    // Setting the same value again does nothing. A change re-posts the sleep check after 500 ms,
    // so a quick on-off toggle is checked once.
    if (active == m_streamingActive)
        return;
    m_streamingActive = active;
    mv::MainQueue::cancelPending(&m_sleepCheckOwner);
    mv::MainQueue::postAfter(&m_sleepCheckOwner, kSleepCheckDelayMs, [this] {
        if (m_services.systemHooks)
            m_services.systemHooks->checkStatusForSleep();
    });
}

void AppDelegate::restartDiscovery()
{
    if (m_services.discovery)
        m_services.discovery->restartDiscovery();
}

void AppDelegate::restartDlnaDevicesDiscovery()
{
    if (m_services.discovery)
        m_services.discovery->restartDlnaDevicesDiscovery();
}

void AppDelegate::handleTargetDeviceDisappeared()
{
    if (m_services.discovery)
        m_services.discovery->handleTargetDeviceDisappeared();
}

void AppDelegate::stopPlayback()
{
    // Each forwarder below does nothing without a streaming service, and the item forwarders also
    // ignore a null item.
    if (m_services.streaming)
        m_services.streaming->stopPlayback();
}

void AppDelegate::doStopPlayback()
{
    if (m_services.streaming)
        m_services.streaming->doStopPlayback();
}

void AppDelegate::playItem(const PlaylistItemPtr& item)
{
    if (m_services.streaming && item)
        m_services.streaming->playItem(item);
}

void AppDelegate::playByForceItem(const PlaylistItemPtr& item)
{
    if (m_services.streaming && item)
        m_services.streaming->playByForceItem(item);
}

void AppDelegate::removeFromStoppedItemsItem(const PlaylistItemPtr& item)
{
    if (m_services.streaming && item)
        m_services.streaming->removeFromStoppedItemsItem(item);
}

void AppDelegate::playByForceItem(const PlaylistItemPtr& item, std::optional<float> startTime)
{
    if (m_services.streaming && item)
        m_services.streaming->playByForceItemAtTime(item, startTime);
}

void AppDelegate::playByForceOrShowLocateDialogIfNotFoundItem(const PlaylistItemPtr& item)
{
    if (m_services.streaming && item)
        m_services.streaming->playByForceOrShowLocateDialogIfNotFoundItem(item);
}

void AppDelegate::startMirroringScreen(QScreen* screen)
{
    if (m_services.streaming)
        m_services.streaming->startMirroringScreen(screen);
}

void AppDelegate::togglePlayPause()
{
    if (m_services.streaming)
        m_services.streaming->togglePlayPause();
}

void AppDelegate::setVolume(float volume)
{
    if (m_services.streaming)
        m_services.streaming->setVolume(volume);
}

void AppDelegate::setMute(bool mute)
{
    if (m_services.streaming)
        m_services.streaming->setMute(mute);
}

void AppDelegate::seek(float seconds)
{
    if (m_services.streaming)
        m_services.streaming->seek(seconds);
}

bool AppDelegate::isMirroring() const
{
    // Answers false without a streaming service; currentPosition answers 0 in that case.
    return m_services.streaming && m_services.streaming->isMirroring();
}

float AppDelegate::currentPosition() const
{
    return m_services.streaming ? m_services.streaming->currentPosition() : 0.0f;
}

void AppDelegate::setObservesEndOfItem(bool observe)
{
    // Earlier observers are dropped first, so calling with true twice does not report each end
    // twice.
    m_endOfItemObservers.clear();
    if (!observe)
        return;
    // Either a finished AirPlay playback or a finished external playback counts as the end of the
    // item.
    for (const QString& name :
         {MVNotificationAirPlayDeviceDidFinishPlaying, MVNotificationExternalPlaybackDidFinish})
        m_endOfItemObservers.push_back(
            center().addObserver(name, nullptr, [this](const mv::Notification&) { endOfItemReported(); }));
}

void AppDelegate::endOfItemReported()
{
    // A sender reports the end from a socket's, a reply's or a timer's handler. The next start
    // may ask about the item's resume point or say that no receiver is left: it runs once that
    // handler has returned, and only when the item that ended still plays (a stop, another
    // start or an earlier report of the same end came first otherwise).
    const std::weak_ptr<PlaylistItem> ended = m_playingItem;
    // Delay 0 under its own token, so termination and destruction can cancel it.
    mv::MainQueue::postAfter(&m_endOfItemOwner, 0, [this, ended] {
        const PlaylistItemPtr item = ended.lock();
        if (item && item == m_playingItem)
            playNextItemFromPlaylist();
    });
}

// ---------------------------------------------------------------------------------------------
// Extension lists

const QStringList& AppDelegate::supportedAudioExtensions()
{
    // These are pass-throughs to MVExtensionLists.
    return MVExtensionLists::supportedAudioExtensions();
}

const QStringList& AppDelegate::supportedVideoExtensions()
{
    return MVExtensionLists::supportedVideoExtensions();
}

const QStringList& AppDelegate::supportedSubtitleExtensions()
{
    return MVExtensionLists::supportedSubtitleExtensions();
}

QStringList AppDelegate::getExtensionsForType(int fileClass)
{
    return MVExtensionLists::getExtensionsForType(fileClass);
}

bool AppDelegate::isExtension(const QString& extension, int fileClass)
{
    return MVExtensionLists::isExtension(extension, fileClass);
}
