/*
 * Implements the panel's host interface, mostly by forwarding each call to the application
 * controller. Questions about the current sender fall back to fixed defaults when the controller
 * has no sender. Desktop actions use Qt's desktop services and the freedesktop file manager over
 * D-Bus: a URL that cannot be opened is logged and shown in a warning alert, and a file that
 * cannot be revealed opens its folder. The bundle info given to setBundleInfo feeds the About
 * window and the status item's tool tip. The device lister feeds devices() and the tool tip's
 * check for known receivers. A shared flag owned by the host lets late D-Bus replies see that the
 * host is gone.
 */
#include "ui/AppDelegatePanelHost.h"

#include "base/Localizer.h"
#include "base/MVUserDefaults.h"
#include "core/AnalyticsInterface.h"
#include "core/AppDelegate.h"
#include "core/MVDeviceSender.h"
#include "core/MVTrackMenus.h"
#include "core/PopoverInterface.h"
#include "core/SystemHooks.h"
#include "media/MVAudioManager.h"
#include "media/ZRHLSMedia.h"
#include "ui/AudioDriverStatus.h"
#include "ui/HelpLinks.h"
#include "ui/MVAboutWindowController.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>

#include <cstdio>

namespace mv {

AppDelegatePanelHost::AppDelegatePanelHost(AppDelegate& controller, AnalyticsInterface* analytics)
    : m_controller(controller), m_analytics(analytics)
{}

AppDelegatePanelHost::~AppDelegatePanelHost()
{
    // The About window is created with no parent passed, so the host deletes it. If the window was
    // already destroyed, the guarded pointer reads null and the delete does nothing.
    delete m_about;
}

void AppDelegatePanelHost::setBundleInfo(const QString& name, const QString& shortVersion,
                                         const QString& build)
{
    m_name = name;
    m_shortVersion = shortVersion;
    m_build = build;
}

PlaylistItemPtr AppDelegatePanelHost::playingItem() const
{
    return m_controller.playingItem();
}

bool AppDelegatePanelHost::isStreamingActive() const
{
    return m_controller.isStreamingActive();
}

bool AppDelegatePanelHost::isMirroring() const
{
    return m_controller.isMirroring();
}

float AppDelegatePanelHost::currentPosition() const
{
    return m_controller.currentPosition();
}

bool AppDelegatePanelHost::isVolumeMuted() const
{
    return m_controller.isVolumeMuted();
}

void AppDelegatePanelHost::setVolumeMuted(bool muted)
{
    m_controller.setVolumeMuted(muted);
}

float AppDelegatePanelHost::volumeBeforeMute() const
{
    return m_controller.volumeBeforeMute();
}

void AppDelegatePanelHost::setVolumeBeforeMute(float volume)
{
    m_controller.setVolumeBeforeMute(volume);
}

MVDeviceType AppDelegatePanelHost::senderDeviceType() const
{
    const auto sender = m_controller.deviceSender();
    // Without a sender the type is MVDeviceTypeNone.
    return sender ? sender->deviceType() : MVDeviceTypeNone;
}

bool AppDelegatePanelHost::senderAllowsVolumeControl() const
{
    const auto sender = m_controller.deviceSender();
    // Without a sender this answers true, so only an existing sender can forbid volume control.
    return !sender || sender->allowsVolumeControl();
}

bool AppDelegatePanelHost::isMirroringWithoutAudio() const
{
    const auto sender = m_controller.deviceSender();
    // Like volume control, this answers true when there is no sender.
    return !sender || sender->isMirroringWithoutAudio();
}

double AppDelegatePanelHost::streamingMediaDuration() const
{
    const auto sender = m_controller.deviceSender();
    const auto media = sender ? sender->streamingMedia() : nullptr;
    // Answers 0 seconds when there is no sender or the sender streams no media.
    return media ? media->duration() : 0;
}

void AppDelegatePanelHost::togglePlayPause()
{
    m_controller.togglePlayPause();
}

void AppDelegatePanelHost::playPreviousItem()
{
    m_controller.playPreviousItem();
}

void AppDelegatePanelHost::playNextItem()
{
    m_controller.playNextItem();
}

void AppDelegatePanelHost::seek(float seconds)
{
    m_controller.seek(seconds);
}

void AppDelegatePanelHost::setVolume(float volume)
{
    m_controller.setVolume(volume);
}

void AppDelegatePanelHost::setMute(bool mute)
{
    m_controller.setMute(mute);
}

void AppDelegatePanelHost::stopPlayback()
{
    m_controller.stopPlayback();
}

void AppDelegatePanelHost::restartMirroring()
{
    const auto sender = m_controller.deviceSender();
    // Restarts only when the sender still holds a captured screen, and mirrors that same screen
    // again; otherwise nothing happens.
    if (sender && sender->captureScreen())
        m_controller.startMirroringScreen(sender->captureScreen());
}

void AppDelegatePanelHost::closePopover()
{
    m_controller.closePopover();
}

AlertResponse AppDelegatePanelHost::runModal(const AlertRequest& request)
{
    return m_controller.runModal(request);
}

void AppDelegatePanelHost::runAlertWithTitle(const QString& title, const QString& infoText)
{
    // The host always uses the warning style, whatever the caller shows.
    m_controller.runAlertWithTitle(title, infoText, AlertStyle::Warning);
}

const MVTrackMenu* AppDelegatePanelHost::subtitleTracksMenu()
{
    // Returns addresses into the controller's track menus, so the pointers stay valid only as long
    // as those menus do. The media info menu below is returned by value instead.
    return &m_controller.trackMenus().subtitleTracksMenu();
}

const MVTrackMenu* AppDelegatePanelHost::audioTracksMenu()
{
    return &m_controller.trackMenus().audioTracksMenu();
}

MVTrackMenu AppDelegatePanelHost::mediaInfoMenu()
{
    return m_controller.trackMenus().mediaInfoMenu();
}

bool AppDelegatePanelHost::isAudioDriverInstalled()
{
    // The sound server is asked off this thread; until it answers, the device counts as there.
    return AudioDriverStatus::shared().installedRefreshing(true);
}

MicrophoneAuthorization AppDelegatePanelHost::microphoneAuthorizationStatus()
{
    // Linux desktops let every native program record: access is always granted.
    return MicrophoneAuthorization::Authorized;
}

void AppDelegatePanelHost::requestMicrophoneAccess(std::function<void(bool granted)> done)
{
    // Calls back at once with true, matching the authorized status above; an empty function is
    // skipped.
    if (done)
        done(true);
}

bool AppDelegatePanelHost::openAudioDriverInstaller()
{
    // The result is whatever the audio manager reports for the install.
    return MVAudioManager::sharedAudioManager().installAudioDriver();
}

void AppDelegatePanelHost::openUrl(const QUrl& url)
{
    // Returns at once when the desktop accepted the URL. Only a refusal reaches the log line and
    // the alert.
    if (QDesktopServices::openUrl(url))
        return;
    std::printf("[UI] Could not open %s.\n", url.toString().toUtf8().constData());
    // No browser or file manager answered: the user gets the address to open it elsewhere.
    AlertRequest request;
    request.style = AlertStyle::Warning;
    request.message = Localizer::localizedStringForKey(QStringLiteral("alert.couldNotOpen.title"));
    request.informativeText = Localizer::format(QStringLiteral("alert.couldNotOpen.info"),
                                                {url.toDisplayString(QUrl::PreferLocalFile)});
    request.buttons = {Localizer::okButtonTitle()};
    // The response is ignored, since the alert offers only OK.
    m_controller.runModal(request);
}

void AppDelegatePanelHost::revealFile(const QString& path)
{
    // The file manager's D-Bus interface selects the file; without one, the folder opens.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // Asked without waiting: the answer (or the time-out) comes back on this thread later.
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    // A bus given through setSessionBus wins; otherwise the session bus is used.
    QDBusConnection bus = m_sessionBus.value_or(QDBusConnection::sessionBus());
    // With no bus connection the folder opens at once, synchronously, instead of after a failed
    // call.
    if (!bus.isConnected()) {
        openUrl(folder);
        return;
    }
    // If the file manager does not reply within kRevealTimeoutMs (3000 ms), the pending call
    // finishes with an error, which leads to the folder fallback below.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kRevealTimeoutMs));
    // The watcher is the context object, so the slot goes away with the watcher, not with the
    // host. Because `this` is captured raw, the weak pointer to m_alive is what keeps a late reply
    // from calling into a destroyed host.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [this, alive = std::weak_ptr<bool>(m_alive), folder](QDBusPendingCallWatcher* finished) {
                         // Uses deleteLater because the watcher is still emitting finished when
                         // this runs.
                         finished->deleteLater();
                         // Only an error reply falls back to the folder; a successful ShowItems
                         // needs nothing more.
                         if (finished->isError() && !alive.expired())
                             openUrl(folder);
                     });
}

void AppDelegatePanelHost::sendAnalyticsEvent(const QString& action, const QString& label, qint64 value)
{
    // Without an analytics sink, events are dropped.
    if (m_analytics)
        m_analytics->sendEvent(action, label, value);
}

std::vector<PlaylistItemPtr> AppDelegatePanelHost::playlist() const
{
    return m_controller.playlist();
}

bool AppDelegatePanelHost::isLookingForDevices() const
{
    return m_controller.isLookingForDevices();
}

DeviceSelection AppDelegatePanelHost::selectedDevice() const
{
    // Assembled from four separate controller properties, in the same order that setSelectedDevice
    // writes them back.
    return {m_controller.deviceType(), m_controller.deviceAddress(), m_controller.devicePort(),
            m_controller.udn()};
}

void AppDelegatePanelHost::setSelectedDevice(const DeviceSelection& selection)
{
    m_controller.setDeviceType(selection.type);
    m_controller.setDeviceAddress(selection.address);
    m_controller.setDevicePort(selection.port);
    m_controller.setUdn(selection.udn);
}

QList<DeviceListEntry> AppDelegatePanelHost::devices(MVDeviceType type) const
{
    // With no lister set, every type yields an empty list.
    return m_devices ? m_devices(type) : QList<DeviceListEntry>();
}

QString AppDelegatePanelHost::deviceFriendlyName() const
{
    const auto sender = m_controller.deviceSender();
    return sender ? sender->deviceFriendlyName() : QString();
}

int AppDelegatePanelHost::senderState() const
{
    const auto sender = m_controller.deviceSender();
    // Answers 0 without a sender; otherwise the sender's state enum as an int.
    return sender ? int(sender->state()) : 0;
}

QScreen* AppDelegatePanelHost::mirroredScreen() const
{
    const auto sender = m_controller.deviceSender();
    // A sender that exists but is not mirroring reports null, even if it still holds a capture
    // screen.
    return sender && sender->isMirroring() ? sender->captureScreen() : nullptr;
}

void AppDelegatePanelHost::playByForceItem(const PlaylistItemPtr& item, std::optional<float> startTime)
{
    m_controller.playByForceItem(item, startTime);
}

void AppDelegatePanelHost::playByForceOrShowLocateDialogIfNotFoundItem(const PlaylistItemPtr& item)
{
    m_controller.playByForceOrShowLocateDialogIfNotFoundItem(item);
}

void AppDelegatePanelHost::startMirroringScreen(QScreen* screen)
{
    m_controller.startMirroringScreen(screen);
}

void AppDelegatePanelHost::openFile()
{
    m_controller.openFile();
}

void AppDelegatePanelHost::openFiles(const QStringList& paths)
{
    m_controller.openFiles(paths);
}

void AppDelegatePanelHost::removePlaylistItemsAtIndexes(const QList<qsizetype>& indexes)
{
    // A single index takes the controller's single-item removal; an empty list or several indexes
    // go to the batch call.
    if (indexes.size() == 1)
        m_controller.removePlaylistItemAtIndex(indexes.first());
    else
        m_controller.removePlaylistItemsAtIndexes(indexes);
}

bool AppDelegatePanelHost::removePlaylistItem(const PlaylistItemPtr& item)
{
    return m_controller.removePlaylistItem(item);
}

void AppDelegatePanelHost::clearPlaylist()
{
    m_controller.clearPlaylist();
}

void AppDelegatePanelHost::movePlaylistItems(const QList<qsizetype>& indexes, qsizetype target)
{
    m_controller.movePlaylistItems(indexes, target);
}

void AppDelegatePanelHost::restartDiscovery()
{
    m_controller.restartDiscovery();
}

void AppDelegatePanelHost::setStatusItemImage(const QString& name)
{
    // Does nothing when the controller has no popover service.
    if (PopoverInterface* popover = m_controller.services().popover)
        popover->setStatusItemImage(name);
}

void AppDelegatePanelHost::setMenuBarItemToolTip(const QString& text)
{
    PopoverInterface* popover = m_controller.services().popover;
    if (!popover)
        return;
    // No tool tip over the open popover.
    if (popover->isShown()) {
        popover->setStatusItemToolTip(QString());
        return;
    }
    // For short version 2.1 and build 305 this gives "2.1 (305)". The tip is then the name, that
    // string, a line break and the text.
    const QString version = QStringLiteral("%1 (%2)").arg(m_shortVersion, m_build);
    popover->setStatusItemToolTip(QStringLiteral("%1 %2\n%3").arg(m_name, version, text));
}

void AppDelegatePanelHost::updateMenuBarItemToolTip()
{
    const auto sender = m_controller.deviceSender();
    QString text;
    // Checks run in priority order: active streaming with a sender first, then discovery in
    // progress, then whether any receiver is known.
    if (m_controller.isStreamingActive() && sender) {
        const QString device = sender->deviceFriendlyName();
        // Any sender state other than playing reads as preparing, before mirroring or streaming is
        // considered.
        if (sender->state() != MVDeviceSenderStatePlaying)
            text = Localizer::format(QStringLiteral("streaming.statusText.preparingToStream"), {device});
        else if (sender->isMirroring())
            text = Localizer::format(QStringLiteral("streaming.statusText.mirroring"), {device});
        else
            text = Localizer::format(
                QStringLiteral("streaming.statusText.streaming"),
                {m_controller.playingItem() ? m_controller.playingItem()->title() : QString(), device});
    } else if (m_controller.isLookingForDevices()) {
        text = Localizer::localizedStringForKey(QStringLiteral("toolTip.lookingForDevices"));
    } else {
        // The || short-circuits, so once one kind has receivers the remaining kinds are not
        // listed.
        bool found = false;
        for (const MVDeviceType type :
             {MVDeviceTypeAirPlay, MVDeviceTypeChromecast, MVDeviceTypeDlna, MVDeviceTypeRoku})
            found = found || !devices(type).isEmpty();
        text = found ? Localizer::localizedStringForKey(QStringLiteral("toolTip.readyToStream"))
                     : Localizer::localizedStringForKey(QStringLiteral("toolTip.noDevicesFound"));
    }
    setMenuBarItemToolTip(text);
}

void AppDelegatePanelHost::showAboutWindow()
{
    // The window is created on first use from the bundle info set at that moment. Raising and
    // activating bring an already-open window to the front.
    if (!m_about)
        m_about = new MVAboutWindowController({m_name, m_shortVersion, m_build});
    m_about->show();
    m_about->raise();
    m_about->activateWindow();
}

void AppDelegatePanelHost::showPreferences()
{
    m_controller.showPreferences();
}

void AppDelegatePanelHost::checkForUpdates()
{
    // Nothing is downloaded or run: updates come with the system's packages.
    AlertRequest request;
    request.style = AlertStyle::Informational;
    request.message = Localizer::localizedStringForKey(QStringLiteral("alert.updates.title"));
    // The application name fills the message's placeholder.
    request.informativeText = Localizer::format(QStringLiteral("alert.updates.info"), {m_name});
    request.buttons = {Localizer::okButtonTitle()};
    m_controller.runModal(request);
}

bool AppDelegatePanelHost::autoLaunchAtLogin() const
{
    return MVUserDefaults::autoLaunchAtSystemLogin();
}

void AppDelegatePanelHost::toggleAutoLaunchAtLogin()
{
    // The stored preference is flipped first, then the system hooks, if any, apply it. Without
    // hooks, only the preference changes.
    MVUserDefaults::setAutoLaunchAtSystemLogin(!MVUserDefaults::autoLaunchAtSystemLogin());
    if (SystemHooks* hooks = m_controller.services().systemHooks)
        hooks->setupAutoLaunchAtLogin();
}

void AppDelegatePanelHost::openPage(const QUrl& url)
{
    // Closes the popover before opening the URL; a failed open still shows the alert from openUrl.
    m_controller.closePopover();
    openUrl(url);
}

void AppDelegatePanelHost::openHomePage()
{
    openPage(HelpLinks::homePage());
}

void AppDelegatePanelHost::showHelp()
{
    openPage(HelpLinks::help());
}

void AppDelegatePanelHost::sendFeedback()
{
    // A feedback handler, when set, takes the place of the web page entirely.
    if (m_feedback) {
        m_feedback();
        return;
    }
    openPage(HelpLinks::feedback());
}

void AppDelegatePanelHost::quit()
{
    // Leaves the event loop without asking the windows (the popover only hides when asked to
    // close); the quit sequence runs on aboutToQuit.
    m_controller.requestQuit();
}

} // namespace mv
