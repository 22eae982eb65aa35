#include "core/StreamingControl.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/AppDelegate.h"
#include "core/MVDeviceSender.h"
#include "core/MVTrackMenus.h"
#include "core/MainViewInterface.h"
#include "core/SenderFactory.h"
#include "core/SystemHooks.h"
#include "media/MVFileServer.h"
#include "media/MirroringSupport.h"
#include "net/SendsInFlight.h"
#include "net/StreamReceiver.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

namespace {

const QString kStoppedItemsKey = QStringLiteral("StoppedItems");
const QString kPathKey = QStringLiteral("Path");
const QString kLastStoppedTimeKey = QStringLiteral("LastStoppedTime");

mv::NotificationCenter& center()
{
    return mv::NotificationCenter::defaultCenter();
}

// The item's "Path" as its stored dictionary has it: the file path, or a remote URL's text.
QString storedPath(const PlaylistItemPtr& item)
{
    return item->dictionaryRepresentation().value(kPathKey).toString();
}

// The index of the first stored entry whose "Path" is the path (entries of another shape never
// match); -1 when none.
qsizetype indexOfPath(const QVariantList& entries, const QString& path)
{
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries[i].typeId() != QMetaType::QVariantMap)
            continue;
        const QVariant stored = entries[i].toMap().value(kPathKey);
        if (stored.typeId() == QMetaType::QString && stored.toString() == path)
            return i;
    }
    return -1;
}

// Whether the item's file (or folder) is missing. Remote URLs are never missing here: the
// receiver fetches them itself.
bool isMissing(const QUrl& url)
{
    if (url.isEmpty())
        return true;
    return url.isLocalFile() && !QFileInfo::exists(url.toLocalFile());
}

float finiteNonNegative(float seconds)
{
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0.0f;
}

} // namespace

namespace mv {

StreamingControl::StreamingControl(AppDelegate& controller) : m_controller(controller) {}

StreamingControl::~StreamingControl()
{
    MainQueue::cancelPending(&m_advanceOwner);
    // A sender still current must not call back into a control that is gone.
    if (const auto sender = m_controller.deviceSender())
        sender->setHost(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Receiver choice and sender creation

std::shared_ptr<MVDeviceSender> StreamingControl::chooseFallbackDevice()
{
    SenderFactory* factory = m_controller.services().senderFactory;
    if (!factory)
        return nullptr;
    // A receiver becomes the selection only together with a sender for it: one that no sender
    // can serve would otherwise stay selected, and every later play would fail on it although
    // another receiver is there.
    auto trySelect = [this, factory](MVDeviceType type, const DeviceSelection& found) {
        DeviceSelection selection;
        selection.type = type;
        const bool byAddress = type == MVDeviceTypeAirPlay || type == MVDeviceTypeChromecast;
        selection.address = byAddress ? found.address : QString();
        selection.port = byAddress ? found.port : 0;
        selection.udn = byAddress ? QString() : found.udn;
        std::shared_ptr<MVDeviceSender> sender = factory->makeSender(selection);
        if (!sender) {
            std::printf("[Controller] No sender can serve the receiver found (type %lld); trying the next.\n",
                        static_cast<long long>(type));
            return sender;
        }
        m_controller.setDeviceType(type);
        m_controller.setDeviceAddress(selection.address);
        m_controller.setDevicePort(selection.port);
        m_controller.setUdn(selection.udn);
        return sender;
    };
    // AirPlay and Chromecast only on this computer's network; DLNA and Roku as found.
    for (MVDeviceType type : {MVDeviceTypeAirPlay, MVDeviceTypeChromecast}) {
        for (const FoundDevice& device : factory->foundDevices(type)) {
            if (!device.onSameNetwork)
                continue;
            if (auto sender = trySelect(type, device.selection))
                return sender;
        }
    }
    for (MVDeviceType type : {MVDeviceTypeDlna, MVDeviceTypeRoku}) {
        for (const FoundDevice& device : factory->foundDevices(type)) {
            if (auto sender = trySelect(type, device.selection))
                return sender;
        }
    }
    return nullptr;
}

bool StreamingControl::prepareToStream()
{
    // Every caller has stopped a current sender before.
    releaseSender();

    std::shared_ptr<MVDeviceSender> sender;
    const MVDeviceType type = m_controller.deviceType();
    SenderFactory* factory = m_controller.services().senderFactory;
    if (type == MVDeviceTypeNone) {
        sender = chooseFallbackDevice();
    } else if (factory && type >= MVDeviceTypeAirPlay && type <= MVDeviceTypeRoku) {
        DeviceSelection selection;
        selection.type = type;
        selection.address = m_controller.deviceAddress();
        selection.port = m_controller.devicePort();
        selection.udn = m_controller.udn();
        sender = factory->makeSender(selection);
    }
    if (sender)
        sender->setHost(this);
    m_controller.setDeviceSender(sender);
    m_controller.setStreamingActive(sender != nullptr);
    return sender != nullptr;
}

void StreamingControl::releaseSender()
{
    std::shared_ptr<MVDeviceSender> sender = m_controller.deviceSender();
    if (!sender)
        return;
    m_controller.setDeviceSender(nullptr);
    dropSender(sender);
}

void StreamingControl::dropSender(std::shared_ptr<MVDeviceSender> sender)
{
    sender->setHost(nullptr);
    // Dropped from the event loop: this may run inside one of the sender's own calls.
    MainQueue::post([released = std::move(sender)]() mutable { released.reset(); });
}

// ---------------------------------------------------------------------------------------------
// Starting a file

void StreamingControl::playByForceOrShowLocateDialogIfNotFoundItem(const PlaylistItemPtr& item)
{
    if (!item || item->URL().isEmpty())
        return;
    if (!isMissing(item->URL())) {
        playByForceItem(item);
        return;
    }

    stopPlayback();
    const QString missingPath = item->URL().toLocalFile();
    AlertRequest alert;
    alert.style = AlertStyle::Warning;
    alert.message = Localizer::localizedStringForKey(QStringLiteral("alertCannotFindFileTitle"));
    alert.informativeText = Localizer::format(QStringLiteral("alertCannotFindFileMsgFormat"), {missingPath});
    alert.buttons = {Localizer::localizedStringForKey(QStringLiteral("alertCannotFindFileBtnFindTitle")),
                     Localizer::cancelButtonTitle()};
    QStringList chosen;
    if (m_controller.runModal(alert).button == 0) {
        OpenPanelRequest panel;
        panel.canChooseFiles = true;
        panel.canChooseDirectories = false;
        panel.allowsMultipleSelection = false;
        chosen = m_controller.runOpenPanel(panel);
    }

    // The dialogs ran the event loop: an item removed meanwhile is left alone.
    if (m_controller.indexOfItem(item) == AppDelegate::kNotFound) {
        std::printf("[Controller] The item to locate left the playlist while its dialog was open.\n");
        return;
    }
    if (!chosen.isEmpty()) {
        const QUrl located = QUrl::fromLocalFile(chosen.first());
        item->setURL(located);
        item->setTitle(QFileInfo(chosen.first()).fileName());
        // The new place is kept at once, not only at the next save.
        m_controller.savePlaylistInUserDefaults();
        playByForceItem(item);
        return;
    }
    item->setFailedToPlay(true);
    postPlayingItemStateChanged(item, nullptr);
}

void StreamingControl::playByForceItem(const PlaylistItemPtr& item)
{
    playItem(item, std::nullopt);
}

void StreamingControl::playByForceItemAtTime(const PlaylistItemPtr& item, std::optional<float> startTime)
{
    playItem(item, startTime);
}

void StreamingControl::playItem(const PlaylistItemPtr& item)
{
    playItem(item, std::nullopt);
}

void StreamingControl::playItem(const PlaylistItemPtr& item, std::optional<float> startTime)
{
    if (!item)
        return;
    item->setNewItem(false);
    leaveRunningStream();

    item->setState(MVPlaylistItemStatePlaying);
    item->setFailedToPlay(false);
    m_controller.setPlayingItem(item);

    const QUrl url = item->URL();
    if (isMissing(url)) {
        const QString shown = url.isEmpty()       ? item->title()
                              : url.isLocalFile() ? url.toLocalFile()
                                                  : url.toDisplayString();
        std::printf("[Controller] %s cannot be played: the file is missing.\n", qPrintable(shown));
        item->setFailedToPlay(true);
        item->setState(MVPlaylistItemStateNotPlaying);
        center().post(MVNotificationFileCouldNotBePlayed, &m_controller,
                      {{MVUserInfoKeyItem, QVariant::fromValue(item)}});
        // The next item is tried from the event loop, so that a long run of missing files does
        // not nest one start inside the other; unless something else started meanwhile.
        std::weak_ptr<PlaylistItem> failed = item;
        MainQueue::postAfter(&m_advanceOwner, 0, [this, failed] {
            const PlaylistItemPtr still = failed.lock();
            if (still && m_controller.playingItem() == still)
                m_controller.playNextItemFromPlaylist();
        });
        return;
    }

    if (!prepareToStream()) {
        stopPlayback();
        runAlertNoDevicesFound();
        return;
    }
    const std::shared_ptr<MVDeviceSender> sender = m_controller.deviceSender();
    const float start = startPositionForItem(item, startTime, sender->deviceType());
    // The resume question may have run the event loop.
    if (m_controller.deviceSender() != sender || m_controller.playingItem() != item) {
        std::printf(
            "[Controller] The stream changed while its start was being decided; it is not started.\n");
        return;
    }

    if (MainViewInterface* view = mainView()) {
        view->prepareToStream();
        view->showControls();
    }
    // What the stream may keep when it stops short: the stored point, whatever the start.
    item->setLastStoppedTime(storedPointOfItem(item));
    sender->play(url, start);

    if (const PlaylistItemPtr playing = m_controller.playingItem()) {
        try {
            postPlayingItemStateChanged(playing, &m_controller);
        } catch (const std::exception& exception) {
            std::printf("An exception was thrown: %s.\n", exception.what());
        }
    }
    if (SystemHooks* hooks = m_controller.services().systemHooks)
        hooks->noteNewRecentDocumentURL(url);
}

// ---------------------------------------------------------------------------------------------
// Starting mirroring

void StreamingControl::startMirroringScreen(QScreen* screen)
{
    // The running stream stops before the capture engine gets the new screen.
    leaveRunningStream();
    m_controller.setPlayingItem(nullptr);

    if (m_mirroring) {
        m_mirroring->setCaptureScreen(screen);
        if (!m_mirroring->isScreenRecordingAllowed()) {
            stopPlayback();
            m_controller.trackMenus().runAlertScreenRecordingNotAllowed();
            return;
        }
        if (!m_mirroring->checkInstalledLatestAudioDriverVersion()) {
            stopPlayback();
            return;
        }
        // The driver check may have asked the user: a stream started meanwhile wins.
        if (m_controller.deviceSender() || m_controller.playingItem()) {
            std::printf("[Controller] Another stream started while mirroring was being prepared.\n");
            return;
        }
    }

    if (!prepareToStream()) {
        stopPlayback();
        runAlertNoDevicesFound();
        return;
    }
    const std::shared_ptr<MVDeviceSender> sender = m_controller.deviceSender();
    sender->setMirroring(true);
    sender->setCaptureScreen(screen);
    if (MainViewInterface* view = mainView()) {
        view->prepareToStream();
        view->showControls();
    }
    sender->startMirroring();
}

// ---------------------------------------------------------------------------------------------
// Forwarders

void StreamingControl::togglePlayPause()
{
    if (const auto sender = m_controller.deviceSender())
        sender->togglePlayPause();
}

void StreamingControl::setVolume(float volume)
{
    if (const auto sender = m_controller.deviceSender())
        sender->setVolume(volume);
}

void StreamingControl::setMute(bool mute)
{
    if (const auto sender = m_controller.deviceSender())
        sender->setMute(mute);
}

void StreamingControl::seek(float seconds)
{
    if (const auto sender = m_controller.deviceSender()) {
        sender->noteUserSeek(seconds);
        sender->seek(seconds);
    }
}

bool StreamingControl::isMirroring() const
{
    const auto sender = m_controller.deviceSender();
    return sender && sender->isMirroring();
}

float StreamingControl::currentPosition() const
{
    const auto sender = m_controller.deviceSender();
    return sender ? float(sender->currentPosition()) : 0.0f;
}

// ---------------------------------------------------------------------------------------------
// Stopping

void StreamingControl::withEndOfItemPaused(const std::function<void()>& stop)
{
    if (m_stopping) {
        stop();
        return;
    }
    m_stopping = true;
    const bool observed = m_controller.observesEndOfItem();
    m_controller.setObservesEndOfItem(false);
    stop();
    if (observed)
        m_controller.setObservesEndOfItem(true);
    m_stopping = false;
}

void StreamingControl::stopStreaming()
{
    stopStreaming({});
}

void StreamingControl::stopStreaming(std::function<void()> answered)
{
    if (!m_controller.isStreamingActive()) {
        if (answered)
            answered();
        return;
    }
    // The sender is no longer the current one while it stops: a stop it asks for itself, or an
    // end of playback it reports while stopping, changes nothing.
    withEndOfItemPaused([this, &answered] {
        const std::shared_ptr<MVDeviceSender> sender = m_controller.deviceSender();
        m_controller.setDeviceSender(nullptr);
        m_controller.setStreamingActive(false);
        if (!sender) {
            if (answered)
                answered();
            return;
        }
        if (answered)
            sender->stopPlaybackAndNotify(std::move(answered));
        else
            sender->stopPlayback();
        dropSender(sender);
    });
}

void StreamingControl::doStopPlayback()
{
    doStopPlayback({});
}

void StreamingControl::doStopPlayback(std::function<void()> answered)
{
    stopStreaming(std::move(answered));
    if (const PlaylistItemPtr item = m_controller.playingItem()) {
        saveLastPlayedPositionOfItem(item);
        resetPlayingItem(item);
        if (m_controller.playingItem() == item)
            m_controller.setPlayingItem(nullptr);
    }
    if (MainViewInterface* view = mainView())
        view->updateUIAfterPlaybackFinish();
}

void StreamingControl::stopPlayback()
{
    withEndOfItemPaused([this] { doStopPlayback(); });
}

// What the receiver's answer finds: it may come after the wait, when the loop is gone.
struct StreamingControl::QuitWait
{
    bool answered = false;
    bool timedOut = false;
    bool cut = false; // asked again to quit: the wait ends once the stop requests are sent
    QEventLoop* loop = nullptr;
};

void StreamingControl::stopPlaybackBeforeQuit(int timeoutMs)
{
    const auto wait = std::make_shared<QuitWait>();
    wait->cut = m_quitInHaste;
    // The stop requests written from here on are followed until the system has taken them.
    mv::SendsInFlight& sends = mv::SendsInFlight::instance();
    sends.startCounting();
    // The answer comes to the sender's own connections: the sender stays until the wait is over.
    const std::shared_ptr<MVDeviceSender> sender = m_controller.deviceSender();
    // What waited for the stop to leave (the stream's teardown) is done before the quit goes on,
    // sent or not.
    const auto runWaitingActions = qScopeGuard([&sends] { sends.runWaitingActions(); });
    withEndOfItemPaused([this, wait] {
        doStopPlayback([wait] {
            wait->answered = true;
            if (wait->loop)
                wait->loop->quit();
        });
    });
    if (wait->answered)
        return;
    if (wait->cut && sends.count() == 0) {
        std::printf("[Controller] Asked again to quit: the stop is sent; quitting without the receiver's "
                    "answer.\n");
        return;
    }
    std::printf("[Controller] Waiting up to %d ms for %s to stop before quitting.\n", timeoutMs,
                qPrintable(sender ? sender->deviceFriendlyName() : QStringLiteral("the receiver")));
    QElapsedTimer waited;
    waited.start();
    QEventLoop loop;
    wait->loop = &loop;
    m_quitWait = wait;
    sends.setAllSentHandler([wait] {
        if (wait->cut && wait->loop)
            wait->loop->quit();
    });
    QTimer::singleShot(timeoutMs, &loop, [wait] {
        wait->timedOut = true;
        if (wait->loop)
            wait->loop->quit();
    });
    // The requests leave and the answers come in; the user's clicks and keys wait.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    sends.setAllSentHandler({});
    wait->loop = nullptr;
    m_quitWait.reset();
    const auto elapsed = static_cast<long long>(waited.elapsed());
    if (wait->answered)
        std::printf("[Controller] The receiver stopped in %lld ms.\n", elapsed);
    else if (wait->timedOut && sends.count() > 0)
        std::printf("[Controller] The stop had not left for the receiver within %d ms; quitting "
                    "without it.\n",
                    timeoutMs);
    else if (wait->timedOut)
        std::printf("[Controller] The receiver did not answer the stop within %d ms; quitting without it.\n",
                    timeoutMs);
    else if (wait->cut)
        std::printf("[Controller] Asked again to quit: quitting after %lld ms, once the stop was sent, "
                    "without the receiver's answer to it.\n",
                    elapsed);
    else
        std::printf("[Controller] The wait for the receiver's answer to the stop was ended after %lld ms; "
                    "quitting without it.\n",
                    elapsed);
}

void StreamingControl::stopWaitingBeforeQuit()
{
    if (!m_quitWait || !m_quitWait->loop) {
        m_quitInHaste = true;
        return;
    }
    m_quitWait->cut = true;
    if (mv::SendsInFlight::instance().count() == 0) {
        m_quitWait->loop->quit();
        return;
    }
    std::printf("[Controller] Asked again to quit: waiting only until the stop is sent.\n");
}

void StreamingControl::leaveRunningStream()
{
    stopStreaming();
    saveLastPlayedPositionOfItem(m_controller.playingItem());
    emptyTrackMenus();
    if (const PlaylistItemPtr previous = m_controller.playingItem())
        resetPlayingItem(previous);
}

void StreamingControl::resetPlayingItem(const PlaylistItemPtr& item)
{
    item->setState(MVPlaylistItemStateNotPlaying);
    postPlayingItemStateChanged(item, &m_controller);
}

void StreamingControl::postPlayingItemStateChanged(const PlaylistItemPtr& item, const void* object)
{
    center().post(MVNotificationPlayingItemStateDidChange, object,
                  {{MVUserInfoKeyItem, QVariant::fromValue(item)}});
}

void StreamingControl::emptyTrackMenus()
{
    m_controller.trackMenus().clearMenus();
}

void StreamingControl::runAlertNoDevicesFound()
{
    m_controller.runAlertWithTitle(
        Localizer::localizedStringForKey(QStringLiteral("alert.noDevicesFound.title")),
        Localizer::localizedStringForKey(QStringLiteral("alert.noDevicesFound.info")), AlertStyle::Warning);
}

// ---------------------------------------------------------------------------------------------
// Resume points

void StreamingControl::saveLastPlayedPositionOfItem(const PlaylistItemPtr& item)
{
    if (!item)
        return;
    const qint64 length = item->length();
    // With the length unknown nothing can be checked; a stop where the item was stored (a start
    // that never played: its length could not be read, or was not read yet) changes nothing.
    if (length <= 0 && item->lastStoppedTime() > 0 && item->lastStoppedTime() == storedPointOfItem(item))
        return;
    // Kept within [0, length]: a negative position, or one past the end, is no resume point.
    const qint64 position = std::clamp<qint64>(item->lastStoppedTime(), 0, std::max<qint64>(length, 0));
    if (position == 0 || position == length || length - position <= 4) {
        removeFromStoppedItemsItem(item);
        return;
    }
    QVariantMap dictionary = item->dictionaryRepresentation();
    const QString path = dictionary.value(kPathKey).toString();
    if (path.isEmpty())
        return;
    dictionary.insert(kLastStoppedTimeKey, int(position));

    UserDefaults& store = MVUserDefaults::store();
    QVariantList entries = store.arrayForKey(kStoppedItemsKey);
    const qsizetype index = indexOfPath(entries, path);
    if (index >= 0) {
        entries[index] = dictionary;
    } else {
        while (entries.size() >= kMaxStoppedItems)
            entries.removeFirst();
        entries.append(dictionary);
    }
    store.setObject(kStoppedItemsKey, entries);
}

void StreamingControl::removeFromStoppedItemsItem(const PlaylistItemPtr& item)
{
    UserDefaults& store = MVUserDefaults::store();
    if (!item || !store.objectForKey(kStoppedItemsKey).isValid())
        return;
    QVariantList entries = store.arrayForKey(kStoppedItemsKey);
    const qsizetype index = indexOfPath(entries, storedPath(item));
    if (index >= 0)
        entries.removeAt(index);
    if (entries.isEmpty())
        store.removeObjectForKey(kStoppedItemsKey);
    else
        store.setObject(kStoppedItemsKey, entries);
}

int StreamingControl::storedPointOfItem(const PlaylistItemPtr& item)
{
    const QVariantList entries = MVUserDefaults::store().arrayForKey(kStoppedItemsKey);
    const qsizetype index = item ? indexOfPath(entries, storedPath(item)) : -1;
    if (index < 0)
        return 0;
    bool ok = false;
    const double position = entries[index].toMap().value(kLastStoppedTimeKey).toDouble(&ok);
    if (!ok || !std::isfinite(position) || position <= 0)
        return 0;
    return int(std::min<double>(position, std::numeric_limits<int>::max()));
}

float StreamingControl::startPositionForItem(const PlaylistItemPtr& item, std::optional<float> startTime,
                                             MVDeviceType type)
{
    // A Roku player restarts the stream to seek, which the user has not agreed to yet.
    const bool rokuStartsAtZero = type == MVDeviceTypeRoku && !MVUserDefaults::dontAskAgainSeekOnRoku();
    if (startTime)
        return rokuStartsAtZero ? 0.0f : finiteNonNegative(*startTime);
    if (!MVUserDefaults::isPlaybackResumeEnabled() || rokuStartsAtZero || !item)
        return 0.0f;

    const QVariantList entries = MVUserDefaults::store().arrayForKey(kStoppedItemsKey);
    const qsizetype index = indexOfPath(entries, storedPath(item));
    if (index < 0)
        return 0.0f;
    bool ok = false;
    double position = entries[index].toMap().value(kLastStoppedTimeKey).toDouble(&ok);
    if (!ok || !std::isfinite(position) || position <= 0)
        return 0.0f;
    // A point at or past the end (the file was replaced by a shorter one) would end the stream as
    // it starts: no resume point, as when it is stored.
    if (item->length() > 0 && position >= item->length())
        return 0.0f;

    if (MVUserDefaults::optionDontAskMeAgainResumePlayback())
        return float(position);
    return runAlertResumePlayingFromTime(int(position)) ? float(position) : 0.0f;
}

QString StreamingControl::resumeTimeText(int seconds)
{
    seconds = std::max(seconds, 0);
    const int hours = seconds / 3600;
    const int minutes = seconds / 60 % 60;
    const int rest = seconds % 60;
    if (seconds > 3599)
        return QString::asprintf("%01d:%02d:%02d", hours, minutes, rest);
    return QString::asprintf("%02d:%02d", minutes, rest);
}

QString StreamingControl::restartButtonTitle(int seconds) const
{
    return Localizer::localizedStringForKey(QStringLiteral("btnRestartPlaybackTitle")) +
           QStringLiteral(" (%1)").arg(seconds);
}

bool StreamingControl::runAlertResumePlayingFromTime(int seconds)
{
    m_controller.setSecondsLeftToRestartPlayback(kResumeCountdownSeconds);
    const PlaylistItemPtr item = m_controller.playingItem();
    AlertRequest alert;
    alert.style = AlertStyle::Informational;
    alert.message = Localizer::localizedStringForKey(QStringLiteral("alertContinuePlaybackTitle"));
    alert.informativeText = Localizer::format(QStringLiteral("alertContinuePlaybackInfo"),
                                              {item ? item->title() : QString(), resumeTimeText(seconds)});
    alert.buttons = {Localizer::localizedStringForKey(QStringLiteral("btnContinueTitle")),
                     Localizer::localizedStringForKey(QStringLiteral("btnAlwaysContinueTitle")),
                     restartButtonTitle(m_controller.secondsLeftToRestartPlayback())};
    alert.tickButton = 2;
    alert.tickIntervalMs = m_countdownIntervalMs;
    alert.tick = [this] { return timerRestartPlaybackFireMethod(); };

    switch (m_controller.runModal(alert).button) {
    case 0:
        return true;
    case 1:
        MVUserDefaults::setOptionDontAskMeAgainResumePlayback(true);
        return true;
    default: // "Restart", the countdown, or closed without an answer
        return false;
    }
}

QString StreamingControl::timerRestartPlaybackFireMethod()
{
    const int left = m_controller.secondsLeftToRestartPlayback() - 1;
    m_controller.setSecondsLeftToRestartPlayback(std::max(left, 0));
    return left > 0 ? restartButtonTitle(left) : QString();
}

void StreamingControl::airPlayDeviceDidRequestSubtitles(const QVariantMap& userInfo)
{
    // The subtitle choice of a receiver belongs to the track menus.
    Q_UNUSED(userInfo);
}

// ---------------------------------------------------------------------------------------------
// Sender host

MainViewInterface* StreamingControl::mainView() const
{
    return m_controller.services().mainView;
}

PlaylistItemPtr StreamingControl::playingItem() const
{
    return m_controller.playingItem();
}

bool StreamingControl::isCurrentSender(const MVDeviceSender* sender) const
{
    return sender && m_controller.deviceSender().get() == sender;
}

void StreamingControl::runAlertWithTitle(const QString& title, const QString& infoText, AlertStyle style)
{
    // A sender raises these from its sockets' and timers' handlers: shown after they returned.
    m_controller.queueAlertWithTitle(title, infoText, style);
}

AlertResponse StreamingControl::runModalAlert(const AlertRequest& request)
{
    AlertPresenter* alerts = m_controller.services().alerts;
    if (m_controller.isQuitting()) {
        std::printf("[Controller] Quitting; the alert is not shown: %s\n",
                    request.message.toUtf8().constData());
        return AlertResponse{};
    }
    if (!alerts)
        return AlertResponse{0, false};
    m_controller.ensurePopoverWindowLevelTornOffMenu();
    const AlertResponse response = alerts->runModal(request);
    m_controller.ensurePopoverWindowLevelStatusWindow();
    return response;
}

void StreamingControl::runAlertCouldNotAddSubtitles(const QString& path)
{
    m_controller.trackMenus().runAlertCouldNotAddSubtitles(path);
}

void StreamingControl::handleTargetDeviceDisappeared()
{
    m_controller.handleTargetDeviceDisappeared();
}

void StreamingControl::restartDlnaDevicesDiscovery()
{
    m_controller.restartDlnaDevicesDiscovery();
}

void StreamingControl::playNextItemFromPlaylist()
{
    m_controller.playNextItemFromPlaylist();
}

void StreamingControl::fillSubtitleTracksMenu()
{
    m_controller.trackMenus().fillSubtitleTracksMenu();
}

void StreamingControl::fillAudioTracksMenu()
{
    m_controller.trackMenus().fillAudioTracksMenu();
}

QString StreamingControl::serveFileAtPath(const QString& path, const QString& mimeType,
                                          const QString& forcedSubtitleURL)
{
    if (!m_controller.startFileServerIfNeeded() || !m_controller.fileServer())
        return {};
    noteFileServerReceiver();
    const QString name = m_controller.fileServer()->serveFileAtPath(path, mimeType, forcedSubtitleURL);
    m_servedNames.append(name);
    return name;
}

quint16 StreamingControl::fileServerPort()
{
    if (!m_controller.startFileServerIfNeeded() || !m_controller.fileServer())
        return 0;
    return m_controller.fileServer()->listeningPort();
}

void StreamingControl::setCaptureStreamContentType(const QString& type)
{
    if (m_controller.startFileServerIfNeeded() && m_controller.fileServer())
        m_controller.fileServer()->setCaptureContentType(type.toUtf8());
}

QString StreamingControl::serveCaptureStream()
{
    if (!m_controller.startFileServerIfNeeded() || !m_controller.fileServer())
        return {};
    noteFileServerReceiver();
    return m_controller.fileServer()->serveCaptureStream();
}

void StreamingControl::noteFileServerReceiver()
{
    // The device streamed to is served whatever other hosts do, from its first request on.
    const auto sender = m_controller.deviceSender();
    if (sender.get() != m_servingSender) {
        if (m_servingSender) // a session whose end was not told (never left undone for long)
            senderSessionDidEnd(m_servingSender);
        m_servingSender = sender.get();
    }
    if (sender)
        m_controller.fileServer()->streamReceiver().setDeviceAddresses(
            StreamReceiver::fromTexts(sender->deviceIPAddresses()));
}

void StreamingControl::senderSessionDidEnd(const MVDeviceSender* sender)
{
    if (!sender || sender != m_servingSender)
        return;
    // The stream ended: its names are no longer served, and the hosts that held its link are no
    // longer receivers.
    if (MVFileServer* server = m_controller.fileServer())
        server->endSession(m_servedNames);
    m_servedNames.clear();
    m_servingSender = nullptr;
}

void StreamingControl::stopServingCaptureStream()
{
    if (m_controller.fileServer())
        m_controller.fileServer()->stopServingCaptureStream();
}

void StreamingControl::setVolumeMuted(bool muted)
{
    m_controller.setVolumeMuted(muted);
}

void StreamingControl::setVolumeBeforeMute(float volume)
{
    m_controller.setVolumeBeforeMute(volume);
}

} // namespace mv
