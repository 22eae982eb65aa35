#include "core/MVDeviceSender.h"

#include "base/Localizer.h"
#include "base/MVExtensionLists.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVFileUtils.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/AnalyticsInterface.h"
#include "core/MVTrackMenus.h"
#include "core/SenderHost.h"
#include "media/HLSCapturedStreamServer.h"
#include "media/MVAutoFileMatcher.h"
#include "media/MVCaptureEngine.h"
#include "media/ZRAllSubtitlesAtOnceExtractionOperation.h"
#include "media/ZRAudioStream.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "media/ZRMediaGetInfoOperation.h"
#include "media/ZRSubtitleConversionOperation.h"
#include "media/ZRSubtitleStream.h"
#include "platform/MainQueue.h"
#include "platform/OperationQueue.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QScreen>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

namespace {

const QString kApplicationName = QStringLiteral("Mirvane");
const QString kUnknown = QStringLiteral("Unknown");

// Whole seconds of a time in seconds, truncated; 0 for a negative or non-finite time.
qint64 wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return 0;
    if (seconds >= double(std::numeric_limits<qint64>::max()))
        return std::numeric_limits<qint64>::max();
    return qint64(seconds);
}

// A share of done / total in [0, 1]; no value when there is nothing to count.
std::optional<double> shareDone(qint64 done, qint64 total)
{
    if (total <= 0)
        return std::nullopt;
    return std::clamp(double(done) / double(total), 0.0, 1.0);
}

// An address as the servers or the senders write it: IPv6 possibly in brackets.
QHostAddress parseAddress(QString text)
{
    text = text.trimmed();
    if (text.startsWith(u'[') && text.endsWith(u']'))
        text = text.mid(1, text.size() - 2);
    return QHostAddress(text);
}

bool isSameHost(const QString& a, const QString& b)
{
    const QHostAddress first = parseAddress(a);
    const QHostAddress second = parseAddress(b);
    if (first.isNull() || second.isNull())
        return false;
    // An IPv4 peer of a dual-stack server arrives as "::ffff:a.b.c.d".
    return first.isEqual(second, QHostAddress::TolerantConversion);
}

void cancelAll(const std::shared_ptr<mv::OperationQueue>& queue)
{
    if (queue)
        queue->cancelAllOperations();
}

} // namespace

MVDeviceSender::MVDeviceSender()
{
    m_activeSessionCheckTimer.setSingleShot(true);
    m_activeSessionCheckTimer.setInterval(kDefaultActiveSessionCheckIntervalMs);
    connect(&m_activeSessionCheckTimer, &QTimer::timeout, this, [this] { reportInactiveSessionState(); });
}

MVDeviceSender::~MVDeviceSender()
{
    m_activeSessionCheckTimer.stop();
    m_localServerRequestObserver.reset();
    mv::MainQueue::cancelPending(&m_cachingFallbackOwner);
}

// ---- Device operations

void MVDeviceSender::play(const QUrl& url, float startPosition)
{
    Q_UNUSED(url);
    Q_UNUSED(startPosition);
}

void MVDeviceSender::togglePlayPause() {}

void MVDeviceSender::setVolume(float volume)
{
    Q_UNUSED(volume);
}

void MVDeviceSender::setMute(bool mute)
{
    Q_UNUSED(mute);
}

void MVDeviceSender::stopPlayback() {}

void MVDeviceSender::seek(float seconds)
{
    Q_UNUSED(seconds);
}

void MVDeviceSender::startMirroring() {}

void MVDeviceSender::stopMirroring() {}

// ---- Device description

QString MVDeviceSender::deviceFriendlyName() const
{
    return kUnknown;
}

QString MVDeviceSender::deviceModel() const
{
    return kUnknown;
}

QString MVDeviceSender::protocolName() const
{
    switch (deviceType()) {
    case MVDeviceTypeAirPlay:
        return QStringLiteral("airplay");
    case MVDeviceTypeChromecast:
        return QStringLiteral("chromecast");
    case MVDeviceTypeDlna:
        return QStringLiteral("dlna");
    default:
        return QStringLiteral("roku_ecp");
    }
}

// ---- Notes to the rest of the application

void MVDeviceSender::notePlayingItemStateChanged(MVPlaylistItemState state)
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (!item || item->state() == state)
        return;
    item->setState(state);
    mv::NotificationCenter::defaultCenter().post(MVNotificationPlayingItemStateDidChange, this,
                                                 {{MVUserInfoKeyItem, QVariant::fromValue(item)}});
}

void MVDeviceSender::updatePlayingItemDurationIfNeeded()
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (!item || !m_streamingMedia)
        return;
    if (item->URL().toLocalFile() != m_streamingMedia->path())
        return;
    item->setLength(
        int(std::min<qint64>(wholeSeconds(m_streamingMedia->duration()), std::numeric_limits<int>::max())));
    mv::NotificationCenter::defaultCenter().post(MVNotificationMediaDurationDidChange, this);
}

void MVDeviceSender::saveStoppedPositionInPlayingItem()
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (!item)
        return;
    qint64 seconds = wholeSeconds(m_currentPosition);
    if (item->length() > 0)
        seconds = std::min<qint64>(seconds, item->length());
    item->setLastStoppedTime(int(std::min<qint64>(seconds, std::numeric_limits<int>::max())));
}

void MVDeviceSender::noteMirroringStateChanged()
{
    mv::NotificationCenter::defaultCenter().post(MVNotificationScreenMirroringStateDidChange,
                                                 m_captureScreen.data());
}

// ---- Button actions and cancellation

void MVDeviceSender::skipExtractingSubtitles()
{
    cancelAll(m_subtitleExtractionQueue);
    if (m_streamingMedia)
        m_streamingMedia->removeAllEmbeddedTextBasedSubtitles();
    tryToFindAndConvertExternalSubtitles();
}

void MVDeviceSender::skipConvertingSubtitles()
{
    cancelAll(m_subtitleConversionQueue);
    tryToFindExternalAudioTracksAndStartPlayback();
}

void MVDeviceSender::cancelParsingMedia()
{
    cancelAll(m_getInfoQueue);
    cancelStreaming();
}

void MVDeviceSender::cancelExtractingSubtitles()
{
    cancelAll(m_subtitleExtractionQueue);
    cancelStreaming();
}

void MVDeviceSender::cancelConvertingExternalSubtitles()
{
    cancelAll(m_subtitleConversionQueue);
    cancelStreaming();
}

void MVDeviceSender::cancelPresegmenting()
{
    stopPresegmenting();
    cancelStreaming();
}

void MVDeviceSender::cancelPreparingToPlayIfNeeded()
{
    for (const auto& queue : {m_getInfoQueue, m_subtitleExtractionQueue, m_subtitleConversionQueue}) {
        if (queue && queue->operationCount() > 0)
            queue->cancelAllOperations();
    }
    m_extractionOperation.reset();
}

void MVDeviceSender::cancelStreaming()
{
    // Keeps the sender alive while the controller releases it.
    const auto keepAlive = weak_from_this().lock();
    if (m_host && m_host->isCurrentSender(this))
        m_host->stopPlayback();
}

void MVDeviceSender::stopThroughController()
{
    const auto keepAlive = weak_from_this().lock();
    if (m_host) {
        if (m_host->isCurrentSender(this))
            m_host->stopPlayback();
    } else {
        stopPlayback();
    }
}

void MVDeviceSender::alertAndStop(const QString& title, const QString& info, mv::AlertStyle style)
{
    const auto keepAlive = weak_from_this().lock();
    mv::SenderHost* controller = m_host;
    stopThroughController();
    if (controller)
        controller->runAlertWithTitle(title, info, style);
    else
        runAlertWithTitle(title, info, style);
}

void MVDeviceSender::chooseAudioTrackForHLS()
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (!m_streamingMedia || !item)
        return;
    const QString external = item->selectedExternalAudioTrack();
    if (!external.isEmpty() && QFileInfo::exists(external)) {
        for (const auto& audio : m_streamingMedia->streamsOfType<ZRAudioStream>()) {
            if (audio->externalAudioPath() == external)
                m_streamingMedia->setCurrentAudioID(audio->subindex());
        }
    } else if (item->selectedAudioID() != -1) {
        m_streamingMedia->setCurrentAudioID(item->selectedAudioID());
    }
}

mv::ButtonAction MVDeviceSender::buttonAction(Action action)
{
    if (!action)
        return {};
    std::weak_ptr<MVDeviceSender> weak = weak_from_this();
    return {[weak, action] {
        if (const auto sender = weak.lock())
            (sender.get()->*action)();
    }};
}

// ---- User-interface hooks

mv::MainViewInterface* MVDeviceSender::mainView() const
{
    return m_host ? m_host->mainView() : nullptr;
}

void MVDeviceSender::willStartPhaseWithTitle(const QString& title, double maxProgressValue,
                                             Action cancelAction, Action skipAction)
{
    if (auto* view = mainView())
        view->setPhaseTitle(title, maxProgressValue, buttonAction(cancelAction), buttonAction(skipAction));
}

void MVDeviceSender::willStartActionWithTitle(const QString& title, double maxProgressValue,
                                              Action cancelAction, Action skipAction)
{
    if (auto* view = mainView())
        view->setActionTitle(title, maxProgressValue, buttonAction(cancelAction), buttonAction(skipAction));
}

void MVDeviceSender::updateCurrentActionProgress(double progress)
{
    if (auto* view = mainView())
        view->updateProgress(progress);
}

void MVDeviceSender::willStartCaching()
{
    if (auto* view = mainView())
        view->willStartCaching();
}

void MVDeviceSender::updateCachingProgress(double progress)
{
    if (auto* view = mainView())
        view->updateCachingProgress(progress);
}

void MVDeviceSender::noteCachingProgressChanged()
{
    // Nothing to pre-cache (a media of unknown duration): no share to report.
    const auto progress = shareDone(precachedSegmentCount, segmentCountToPrecache);
    if (!progress)
        return;
    if (m_cachingInProgress)
        updateCachingProgress(*progress);
    else
        updateCurrentActionProgress(*progress);
}

void MVDeviceSender::didFinishCaching()
{
    if (auto* view = mainView())
        view->didFinishCaching();
}

void MVDeviceSender::updateStatusText(const QString& text)
{
    updateStatusText(text, true);
}

void MVDeviceSender::updateStatusText(const QString& text, bool hideAfterDelay)
{
    if (auto* view = mainView())
        view->updateStatusMessage(text, hideAfterDelay);
}

void MVDeviceSender::updateStatusTextAndFallbackToCaching(const QString& text, bool fallbackToCaching)
{
    mv::MainQueue::cancelPending(&m_cachingFallbackOwner);
    updateStatusText(text);
    if (!fallbackToCaching)
        return;
    QPointer<MVDeviceSender> self(this);
    mv::MainQueue::postAfter(&m_cachingFallbackOwner, m_cachingFallbackDelayMs, [self] {
        if (self)
            self->updateStatusTextToCachingIfNeeded();
    });
}

int MVDeviceSender::pendingCachingFallbackCount() const
{
    return mv::MainQueue::pendingCount(&m_cachingFallbackOwner);
}

void MVDeviceSender::updateStatusTextToCachingIfNeeded()
{
    if (!m_cachingInProgress)
        return;
    QString text = Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.caching"));
    if (const auto share = shareDone(precachedSegmentCount, segmentCountToPrecache)) {
        const double percent = std::ceil(*share * 100.0);
        text += u' ' + Localizer::format(QStringLiteral("streaming.statusText.percentDone"), {percent});
    }
    updateStatusText(text, false);
}

void MVDeviceSender::didStartPlayback()
{
    if (auto* view = mainView())
        view->setupUIForStreamingMediaWithStartTime(m_currentPosition);
}

void MVDeviceSender::didStartMirroring()
{
    if (auto* view = mainView())
        view->setupUIForMirroring();
}

void MVDeviceSender::noteSubtitlesConversionProgressChanged()
{
    if (subtitleToConvertCount == 0)
        return;
    updateCurrentActionProgress(
        std::clamp(double(convertedSubtitleCount) / double(subtitleToConvertCount), 0.0, 1.0));
}

// ---- Alerts

void MVDeviceSender::runAlertWithTitle(const QString& title, const QString& info, mv::AlertStyle style)
{
    if (m_host)
        m_host->runAlertWithTitle(title, info, style);
    else
        std::printf("Alert without a controller: %s %s\n", qPrintable(title), qPrintable(info));
}

void MVDeviceSender::runAlertNotEnoughDiskSpaceToPresegmentMedia()
{
    runAlertWithTitle(Localizer::localizedStringForKey(QStringLiteral("alertHLSNotEnoughDiskSpaceTitle")),
                      Localizer::localizedStringForKey(QStringLiteral("alertHLSNotEnoughDiskSpaceInfo")));
}

void MVDeviceSender::runAlertFailedToMirrorScreen()
{
    const QString title =
        Localizer::format(QStringLiteral("alert.failedToMirrorScreen.title"), {deviceFriendlyName()});
    QString info;
    if (MVUserDefaults::mirroringQuality() == 720) {
        info = Localizer::localizedStringForKey(QStringLiteral("alert.failedToMirrorScreen.info2"));
    } else {
        info = Localizer::format(QStringLiteral("alert.failedToMirrorScreen.info"),
                                 {Localizer::localizedStringForKey(QStringLiteral("prefs.mirroring"))});
    }
    runAlertWithTitle(title, info);
}

// ---- Analytics

void MVDeviceSender::sendAnalyticsEvent(const QString& action, const QString& label, qint64 value) const
{
    if (action.isEmpty())
        return;
    if (auto* analytics = m_host ? m_host->analytics() : nullptr)
        analytics->sendEvent(action, label, value);
}

void MVDeviceSender::sendGAEventOnStartStreaming()
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    const QString itemPath = item ? item->URL().toLocalFile() : QString();
    QString fileType;
    if (!itemPath.isEmpty() && QFileInfo(itemPath).isDir())
        fileType = QStringLiteral("bdmv"); // a Blu-ray folder
    else if (m_streamingMedia)
        fileType = QFileInfo(m_streamingMedia->path()).suffix().toLower();
    const qint64 duration = m_streamingMedia ? wholeSeconds(m_streamingMedia->duration()) : 0;

    sendAnalyticsEvent(QStringLiteral("StreamFileToDeviceType"), protocolName(), 1);

    QString fileTypeEvent;
    QString modelEvent;
    switch (deviceType()) {
    case MVDeviceTypeAirPlay:
        fileTypeEvent = QStringLiteral("StreamToAirPlayFileType");
        modelEvent = QStringLiteral("StreamFileToAirPlayModel");
        break;
    case MVDeviceTypeChromecast:
        fileTypeEvent = QStringLiteral("StreamToChromecastFileType");
        modelEvent = QStringLiteral("StreamFileToChromecastModel");
        break;
    case MVDeviceTypeDlna:
        fileTypeEvent = QStringLiteral("StreamToDlnaFileType");
        modelEvent = QStringLiteral("StreamFileToDlnaModel");
        break;
    case MVDeviceTypeRoku:
        fileTypeEvent = QStringLiteral("StreamToRokuFileType");
        modelEvent = QStringLiteral("StreamFileToRokuModel");
        break;
    default:
        break; // no names: the events are dropped
    }
    sendAnalyticsEvent(fileTypeEvent, fileType, duration);
    sendAnalyticsEvent(modelEvent, deviceModel(), 1);
}

void MVDeviceSender::sendGAEventOnStartMirroring()
{
    const qint64 width = m_captureScreen ? m_captureScreen->geometry().width() : 0;
    sendAnalyticsEvent(QStringLiteral("StreamDesktopToDeviceType"), protocolName(), width);
}

void MVDeviceSender::sendGAEventOnStopMirroring()
{
    const qint64 duration = wholeSeconds(m_sessionDuration);
    sendAnalyticsEvent(QStringLiteral("StreamDesktopDuration"), protocolName(), duration);

    QString bucket;
    if (duration < 300)
        bucket = QStringLiteral("lessThan5Min");
    else if (duration < 900)
        bucket = QStringLiteral("from5To15Min");
    else if (duration < 2400)
        bucket = QStringLiteral("from15To40Min");
    else if (duration < 3600)
        bucket = QStringLiteral("from40MinTo1Hour");
    else if (duration < 7200)
        bucket = QStringLiteral("from1To2Hours");
    else
        bucket = QStringLiteral("greaterThan2Hours");

    QString event;
    switch (deviceType()) {
    case MVDeviceTypeAirPlay:
        event = QStringLiteral("MirrorToAirPlayDuration");
        break;
    case MVDeviceTypeChromecast:
        event = QStringLiteral("MirrorToChromecastDuration");
        break;
    case MVDeviceTypeDlna:
        event = QStringLiteral("MirrorToDlnaDuration");
        break;
    default:
        event = QStringLiteral("MirrorToRokuDuration");
        break;
    }
    sendAnalyticsEvent(event, bucket, 1);
}

void MVDeviceSender::cleanUp()
{
    // The recursive delete refuses anything outside the application's own folders.
    MVFileManagerAdditions::removeItemAtPath(MVFileManagerAdditions::hlsTemporaryDirectory());
    MVFileManagerAdditions::clearSubsWorkingDir();
}

QScreen* MVDeviceSender::captureScreen() const
{
    return m_captureScreen.data();
}

void MVDeviceSender::setCaptureScreen(QScreen* screen)
{
    m_captureScreen = screen;
}

// ---- Firewall check

void MVDeviceSender::setActiveSessionCheckInterval(int milliseconds)
{
    m_activeSessionCheckTimer.setInterval(milliseconds);
}

void MVDeviceSender::scheduleActiveSessionCheckTimerIfNeeded()
{
    if (!MVUserDefaults::isFirewallCheckEnabled())
        return;
    m_activeSessionCheckTimer.start(); // a pending check starts again
}

void MVDeviceSender::invalidateActiveSessionCheckTimer()
{
    m_activeSessionCheckTimer.stop();
}

void MVDeviceSender::localServerDidReceiveRequest(const mv::Notification& notification)
{
    if (!m_activeSessionCheckTimer.isActive())
        return;
    const QString receiver = deviceIPAddress();
    if (!receiver.isEmpty()) {
        // Only the receiver's own requests prove that it can reach us: another device (or the
        // previous stream's receiver) fetching something proves nothing.
        const QString peer = notification.userInfo.value(MVUserInfoKeyPeerAddress).toString();
        if (!isSameHost(peer, receiver))
            return;
    }
    invalidateActiveSessionCheckTimer();
}

void MVDeviceSender::startObservingLocalServerRequests()
{
    if (m_localServerRequestObserver)
        return;
    QPointer<MVDeviceSender> self(this);
    m_localServerRequestObserver = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationLocalServerDidReceiveRequest, nullptr, [self](const mv::Notification& notification) {
            if (self)
                self->localServerDidReceiveRequest(notification);
        });
}

void MVDeviceSender::stopObservingLocalServerRequests()
{
    m_localServerRequestObserver.reset();
}

void MVDeviceSender::reportInactiveSessionState()
{
    const auto keepAlive = weak_from_this().lock();
    std::printf("Firewall check timer fired\n");
    const QString title = Localizer::format(QStringLiteral("alert.checkFirewall.title"),
                                            {kApplicationName, deviceFriendlyName()});
    runAlertWithTitle(title, Localizer::localizedStringForKey(QStringLiteral("alert.checkFirewall.info")));
    // The alert ran modally: when the stream was stopped or replaced meanwhile, this sender no
    // longer speaks for the running stream.
    cancelStreaming();
}

// ---- Media preparation

float MVDeviceSender::bufferDurationForFile(float setting, const QUrl& url, double mediaDuration)
{
    float buffer = setting;
    if (url.isLocalFile()) {
        const QString extension = QFileInfo(url.toLocalFile()).suffix().toLower();
        if (extension != QLatin1String("webm") && MVExtensionLists::isExtension(extension, MVFileClassAudio))
            buffer = std::max(buffer, float(std::min(375.0, mediaDuration)));
    }
    return buffer;
}

float MVDeviceSender::streamingBufferDuration() const
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    const double duration = m_streamingMedia ? m_streamingMedia->duration() : 0.0;
    return bufferDurationForFile(MVUserDefaults::streamingBufferDuration(), item ? item->URL() : QUrl(),
                                 duration);
}

bool MVDeviceSender::isPlayingFile(const QString& playingPath, const QString& mediaPath, bool isBDMV)
{
    if (playingPath.isEmpty() || mediaPath.isEmpty())
        return false;
    if (mediaPath == playingPath)
        return true;
    if (!isBDMV)
        return false;
    const QString folder = playingPath.endsWith(u'/') ? playingPath : playingPath + u'/';
    return mediaPath.startsWith(folder);
}

bool MVDeviceSender::isAnotherItemPlaying() const
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (!item || !m_streamingMedia)
        return true;
    const QUrl url = item->URL();
    const QString playingPath = url.isLocalFile() ? url.toLocalFile() : url.toString();
    return !isPlayingFile(playingPath, m_streamingMedia->path(), m_streamingMedia->isBDMV());
}

QStringList MVDeviceSender::getAllExternalSubtitleFiles()
{
    MVFileManagerAdditions::clearSubsWorkingDir();
    const QString target = MVFileManagerAdditions::hlsExternalSubtitlesDirectory();
    QStringList result;
    const std::shared_ptr<ZRHLSMedia> media = m_streamingMedia;
    if (!media)
        return result;
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    const bool convert = MVUserDefaults::shouldConvertSubsToUTF8() || !isDLNA();

    // Text files get UTF-8 copies, one file at a time, read in their charset or else in the
    // fallback encoding. A file the user chose that reads in neither is left out, and the user
    // is told which; receivers never get text that is not UTF-8. Without conversion (a DLNA
    // renderer that takes the files as they are) the files are copied unchanged.
    const auto takeTextFiles = [&](const QMap<QString, QString>& encodings, const QStringList& paths,
                                   bool chosenByUser) {
        QStringList unconverted;
        for (const QString& path : paths) {
            if (!convert) {
                unconverted << path;
                continue;
            }
            if (!chosenByUser && !encodings.contains(path))
                continue;
            const QString copy = MVFileUtils::convertToUTF8SubtitleFile(path, encodings.value(path), target);
            if (!copy.isEmpty()) {
                result << copy;
                continue;
            }
            std::printf("[Sender] The subtitles %s cannot be read; they are left out.\n", qPrintable(path));
            if (chosenByUser && m_host)
                m_host->runAlertCouldNotAddSubtitles(path);
        }
        if (unconverted.isEmpty())
            return;
        if (const auto copies = MVFileManagerAdditions::copySubtitlesAtPaths(unconverted, target))
            result += *copies;
    };

    QStringList textFiles;
    for (const QString& path : item ? item->loadedSubs() : QStringList()) {
        const QString extension = QFileInfo(path).suffix().toLower();
        if (extension == QLatin1String("idx")) {
            media->addExternalDvdSubtitlesWithPath(path, item);
        } else if (extension == QLatin1String("sub")) {
            if (MVAutoFileMatcher::isTextBasedSubtitleFile(path))
                textFiles << path;
            else
                media->addExternalDvdSubtitlesWithPath(path, item);
        } else {
            textFiles << path;
        }
    }
    if (!textFiles.isEmpty())
        takeTextFiles(convert ? MVFileUtils::encodingInfoOfSubtitleFilesAtPaths(textFiles)
                              : QMap<QString, QString>(),
                      textFiles, true);

    const MVAutoFileMatcher::SubtitleMatches matches =
        MVAutoFileMatcher::subtitlesMatchedToMovie(media->path(), MVUserDefaults::subFileNameRule(), convert);
    if (!matches.text.isEmpty()) {
        QMap<QString, QString> encodings;
        for (auto it = matches.text.begin(); it != matches.text.end(); ++it) {
            if (!it.value().isEmpty())
                encodings.insert(it.key(), it.value());
        }
        takeTextFiles(encodings, matches.text.keys(), false);
    }
    for (const QString& path : matches.bitmap)
        media->addExternalDvdSubtitlesWithPath(path, item);
    return result;
}

void MVDeviceSender::startParsingMedia(const QUrl& url, float startPosition)
{
    setLink(QString());
    m_currentPosition = startPosition;
    if (QFileInfo::exists(hlsDirectory()))
        MVFileManagerAdditions::removeItemAtPath(hlsDirectory());
    m_streamingMedia = std::make_shared<ZRHLSMedia>(url.toLocalFile());
    setState(MVDeviceSenderStatePlayRequested);
    willStartActionWithTitle(Localizer::localizedStringForKey(QStringLiteral("hlsStatusMsg1")), 0,
                             &MVDeviceSender::cancelParsingMedia, nullptr);
    m_getInfoQueue = std::make_shared<mv::OperationQueue>(QStringLiteral("Media information"));
    std::weak_ptr<MVDeviceSender> weak = weak_from_this();
    m_getInfoQueue->add(
        std::make_shared<ZRMediaGetInfoOperation>(m_streamingMedia, [weak](const QVariantMap& result) {
            if (const auto self = weak.lock())
                self->mediaInfoParsed(result);
        }));
}

void MVDeviceSender::mediaInfoParsed(const QVariantMap& result)
{
    Q_UNUSED(result);
    if (state() != MVDeviceSenderStatePlayRequested)
        return;
    if (isAnotherItemPlaying()) {
        logMessage(QStringLiteral("mediaInfoParsed: another item is being played."));
        return;
    }
    if (!m_streamingMedia || m_streamingMedia->duration() < 1) {
        if (m_host)
            m_host->playNextItemFromPlaylist();
        else
            stopThroughController();
        return;
    }
    sendGAEventOnStartStreaming();
    mv::NotificationCenter::defaultCenter().post(MVNotificationHLSMediaDidFinishParsing);
    updatePlayingItemDurationIfNeeded();
    mediaDidFinishParsing();
}

void MVDeviceSender::prepareToPlay()
{
    const std::shared_ptr<ZRHLSMedia> media = m_streamingMedia;
    if (!media)
        return;
    const bool enabled = MVUserDefaults::areSubtitlesEnabledWhenStreaming();
    if (media->textBasedEmbeddedSubtitleCount() > 0) {
        if (enabled && MVUserDefaults::isSubtitlesExtractionEnabled()) {
            m_subtitleExtractionQueue =
                std::make_shared<mv::OperationQueue>(QStringLiteral("Subtitle extraction"));
            setState(MVDeviceSenderStatePreparing);
            willStartActionWithTitle(Localizer::localizedStringForKey(QStringLiteral("hlsStatusMsg2")), 1.0,
                                     &MVDeviceSender::cancelExtractingSubtitles,
                                     &MVDeviceSender::skipExtractingSubtitles);
            std::weak_ptr<MVDeviceSender> weak = weak_from_this();
            auto operation = std::make_shared<ZRAllSubtitlesAtOnceExtractionOperation>(
                media,
                QDir(MVFileManagerAdditions::hlsTemporaryDirectory()).filePath(QStringLiteral("subtitles")),
                [weak](const QVariantMap& result) {
                    if (const auto self = weak.lock())
                        self->allSubtitlesExtracted(result);
                },
                [weak](const QVariantMap& progress) {
                    if (const auto self = weak.lock())
                        self->updateProgress(progress);
                });
            operation->setShouldSplitIntoSegments(splitsSubtitlesIntoSegments());
            configureSubtitleExtraction(*operation);
            m_extractionOperation = operation;
            m_subtitleExtractionQueue->add(operation);
            return;
        }
        media->removeAllEmbeddedTextBasedSubtitles();
    }
    if (enabled)
        tryToFindAndConvertExternalSubtitles();
    else
        tryToFindExternalAudioTracksAndStartPlayback();
}

void MVDeviceSender::allSubtitlesExtracted(const QVariantMap& result)
{
    m_extractionOperation.reset();
    const std::shared_ptr<ZRHLSMedia> media = m_streamingMedia;
    if (!media || state() != MVDeviceSenderStatePreparing)
        return;
    if (result.value(QStringLiteral("status")).toInt() != 0) {
        media->removeAllEmbeddedTextBasedSubtitles();
    } else {
        for (const auto& stream : media->streamsOfType<ZRSubtitleStream>()) {
            if (!stream->isImageBased() && QFileInfo::exists(stream->convertedSubtitlePath()))
                logMessage(QStringLiteral("Subtitles #%1 were extracted to: %2.")
                               .arg(stream->subindex())
                               .arg(stream->convertedSubtitlePath()));
        }
    }
    tryToFindAndConvertExternalSubtitles();
}

void MVDeviceSender::handleExternalSubtitleFiles(const QStringList& paths)
{
    m_subtitleConversionQueue = std::make_shared<mv::OperationQueue>(QStringLiteral("Subtitle conversion"));
    subtitleToConvertCount = quint64(paths.size());
    convertedSubtitleCount = 0;
    willStartActionWithTitle(Localizer::localizedStringForKey(QStringLiteral("hlsStatusMsg3")),
                             double(paths.size()), &MVDeviceSender::cancelConvertingExternalSubtitles,
                             &MVDeviceSender::skipConvertingSubtitles);
    if (paths.isEmpty()) {
        tryToFindExternalAudioTracksAndStartPlayback();
        return;
    }
    std::weak_ptr<MVDeviceSender> weak = weak_from_this();
    for (const QString& path : paths) {
        auto operation =
            std::make_shared<ZRSubtitleConversionOperation>(path, [weak](const QVariantMap& result) {
                if (const auto self = weak.lock())
                    self->externalSubtitleConverted(result);
            });
        configureSubtitleConversion(*operation);
        m_subtitleConversionQueue->add(operation);
    }
}

void MVDeviceSender::externalSubtitleConverted(const QVariantMap& result)
{
    ++convertedSubtitleCount;
    const QString input = result.value(QStringLiteral("input")).toString();
    const QString output = result.value(QStringLiteral("output")).toString();
    if (m_streamingMedia && result.value(QStringLiteral("status")).toInt() == 0) {
        if (!output.isEmpty()) {
            m_streamingMedia->addExternalSubtitleFileWithPath(input, output, splitsSubtitlesIntoSegments());
            logMessage(QStringLiteral("Subtitles %1 converted to %2.").arg(input, output));
        } else {
            logMessage(QStringLiteral("Failed to convert subtitles: %1.").arg(input));
        }
    }
    noteSubtitlesConversionProgressChanged();
    if (convertedSubtitleCount == subtitleToConvertCount)
        tryToFindExternalAudioTracksAndStartPlayback();
}

void MVDeviceSender::logMessage(const QString& text) const
{
    std::printf("[Sender] %s\n", qPrintable(text));
    std::fflush(stdout);
}

void MVDeviceSender::tryToFindAndConvertExternalSubtitles()
{
    const QStringList paths = getAllExternalSubtitleFiles();
    if (paths.isEmpty()) {
        tryToFindExternalAudioTracksAndStartPlayback();
        return;
    }
    mv::NotificationCenter::defaultCenter().post(MVNotificationHLSMediaDidFinishParsing);
    setState(MVDeviceSenderStateConvertingExternalSubtitles);
    handleExternalSubtitleFiles(paths);
}

void MVDeviceSender::tryToFindExternalAudioTracksAndStartPlayback()
{
    const std::shared_ptr<ZRHLSMedia> media = m_streamingMedia;
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (media && item) {
        int index = int(media->streams().size());
        int subindex = media->countOfStreamsOfType<ZRAudioStream>();
        const auto addTrack = [&](const QString& path) {
            const QFileInfo info(path);
            if (!info.exists() || info.isDir())
                return;
            auto stream = std::make_shared<ZRAudioStream>(index++, subindex++);
            stream->setExternalAudioPath(path);
            media->addStream(stream);
        };
        QStringList tracks = item->externalAudioTracks();
        for (const QString& path : tracks)
            addTrack(path);
        const QUrl url = item->URL();
        if (url.isLocalFile() && MVExtensionLists::isExtension(
                                     QFileInfo(url.toLocalFile()).suffix().toLower(), MVFileClassVideo)) {
            const QStringList matched = MVAutoFileMatcher::externalAudioTracksMatchedToMovie(
                media->path(), MVUserDefaults::externalAudioNameRule());
            for (const QString& path : matched) {
                if (tracks.contains(path))
                    continue;
                tracks << path;
                addTrack(path);
            }
            item->setExternalAudioTracks(tracks);
        }
    }
    mv::NotificationCenter::defaultCenter().post(MVNotificationHLSMediaDidFinishParsing);
    startStreaming();
}

int MVDeviceSender::maxResolutionForQuality(qint64 streamingQuality, int sessionQuality, int deviceMaximum)
{
    const int cap = streamingQuality == -1 ? deviceMaximum : 4320;
    if (sessionQuality > 0)
        return std::min(sessionQuality, cap);
    if (streamingQuality > 0)
        return int(std::min<qint64>(streamingQuality, cap));
    return cap;
}

void MVDeviceSender::configureSegmenterWithLastPlayedSegmentNumber(quint64 segmentNumber)
{
    Q_UNUSED(segmentNumber);
    if (!m_hlsServer)
        return;
    const auto segmenter = m_hlsServer->segmenter();
    segmenter->setMaxResolution(
        maxResolutionForQuality(MVUserDefaults::streamingQuality(), m_quality, maxSupportedQuality()));
    segmenter->setOutputAudioCodecType(supportedAudioCodecType());
}

MVDeviceSender::PresegmentPlan MVDeviceSender::presegmentPlan(double startPosition, float segmentLength,
                                                              float bufferDuration, double mediaDuration)
{
    PresegmentPlan plan;
    if (!(segmentLength > 0)) {
        plan.segmentCount = 1;
        return plan;
    }
    const long long total = std::max(0LL, (long long)std::ceil(mediaDuration / segmentLength));
    long long remaining = total;
    if (startPosition > kFirstSegmentsCacheDuration) {
        plan.startSegment = quint64(std::floor(startPosition / segmentLength));
        remaining = total - (long long)plan.startSegment;
    }
    long long count =
        std::min((long long)std::ceil(std::max(0.0f, bufferDuration) / segmentLength), remaining);
    // The sender waits for this many segments: never for none, never for more than exist.
    count = std::max(1LL, count);
    plan.segmentCount = int(std::min<long long>(count, INT_MAX));
    return plan;
}

void MVDeviceSender::doPresegmentMedia()
{
    setState(MVDeviceSenderStatePresegmenting);
    if (!m_hlsServer || !m_streamingMedia)
        return;
    const auto segmenter = m_hlsServer->segmenter();
    const float buffer = streamingBufferDuration();
    segmenter->setBufferDuration(buffer);
    const float length = segmenter->segmentLength();
    const PresegmentPlan plan =
        presegmentPlan(m_currentPosition, length, buffer, m_streamingMedia->duration());
    segmentCountToPrecache = plan.segmentCount;
    precachedSegmentCount = 0;
    willStartActionWithTitle(Localizer::localizedStringForKey(QStringLiteral("hlsStatusMsg4")),
                             segmentCountToPrecache, &MVDeviceSender::cancelPresegmenting, nullptr);
    segmenter->setDelegate(dynamic_cast<ZRHLSSegmenterDelegate*>(this));
    configureSegmenterWithLastPlayedSegmentNumber(plan.startSegment);
    if (plan.startSegment > 0) {
        segmenter->cacheFirstSegmentsForDuration(float(kFirstSegmentsCacheDuration));
        segmenter->startSegmentingAtOffset(double(length) * double(plan.startSegment));
    } else {
        segmenter->startSegmenting();
    }
}

void MVDeviceSender::stopPresegmenting()
{
    if (!m_hlsServer)
        return;
    const auto segmenter = m_hlsServer->segmenter();
    segmenter->setDelegate(nullptr);
    segmenter->stopSegmenting();
}

void MVDeviceSender::addVobSubsFromFileAtPath(const QString& path)
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (item)
        item->addExternalSubtitleFileAtPath(path, ZRSubtitleStreamTypeExternalVobSub);
    if (m_streamingMedia) {
        if (const auto stream = m_streamingMedia->addExternalDvdSubtitlesWithPath(path, item)) {
            m_streamingMedia->setCurrentSubtitleID(stream->subindex());
            m_streamingMedia->setSubtitlesToBurnIntoVideo(stream);
        }
    }
    if (m_host)
        m_host->fillSubtitleTracksMenu();
    mv::NotificationCenter::defaultCenter().post(MVNotificationHLSMediaDidFinishParsing);
    restartHLS();
}

void MVDeviceSender::willStartConnecting()
{
    setState(MVDeviceSenderStateConnecting);
    willStartPhaseWithTitle(
        Localizer::format(QStringLiteral("streaming.statusText.connecting"), {deviceFriendlyName()}), 0,
        &MVDeviceSender::cancelStreaming, nullptr);
}

bool MVDeviceSender::startServingFileNatively(const QString& address)
{
    if (!m_streamingMedia)
        return false;
    willStartConnecting();
    setNativePlaybackActive(true);
    if (m_host) {
        m_host->fillSubtitleTracksMenu();
        m_host->fillAudioTracksMenu();
    }
    const QString path = m_streamingMedia->path();
    const QString name = m_host ? m_host->serveFileAtPath(path, {}, {}) : QString();
    const quint16 port = m_host ? m_host->fileServerPort() : 0;
    if (name.isEmpty() || port == 0) {
        logMessage(QStringLiteral("The file server cannot serve %1.").arg(path));
        stopThroughController();
        return false;
    }
    setLink(QStringLiteral("http://%1:%2/%3").arg(address).arg(port).arg(name));
    logMessage(QStringLiteral("Requesting the native playback of %1").arg(link()));
    return true;
}

// ---- Mirroring

void MVDeviceSender::noteMirroringStarted()
{
    setMirroring(true);
    noteMirroringStateChanged();
    sendGAEventOnStartMirroring();
}

bool MVDeviceSender::startCapturedStream(const QString& address, bool forChromecast,
                                         const QString& playlistPath)
{
    const auto server = std::make_shared<HLSCapturedStreamServer>(forChromecast);
    m_capturedStreamHLSServer = server;
    if (!server->start()) {
        const QString error = server->httpServer().errorString();
        logMessage(QStringLiteral("Error starting the live broadcast server: %1")
                       .arg(error.isEmpty() ? QStringLiteral("unknown error") : error));
        stopThroughController();
        return false;
    }
    logMessage(QStringLiteral("Live broadcast server started at http://%1:%2/")
                   .arg(address)
                   .arg(server->listeningPort()));
    HLSCapturedStreamSegmenter& segmenter = server->streamSegmenter();
    MVCaptureEngine& engine = MVCaptureEngine::sharedCaptureEngine();
    segmenter.setDisplayIndex(int(engine.captureScreenIndex()));
    const MVCaptureEngine::Screen screen = engine.captureScreen();
    segmenter.setScreenSize(screen.isNull() ? QSizeF() : QSizeF(screen.geometry.size()));
    segmenter.setMaxResolution(maxSupportedQuality());
    segmenter.setOutputAudioCodecType(supportedAudioCodecType());
    segmenter.setDelegate(dynamic_cast<HLSCapturedStreamSegmenterDelegate*>(this));
    segmenter.startSegmenting();
    setLink(QStringLiteral("http://%1:%2/%3").arg(address).arg(server->listeningPort()).arg(playlistPath));
    logMessage(QStringLiteral("Requesting playback of %1").arg(link()));
    return true;
}

void MVDeviceSender::stopCapturedStream()
{
    if (const auto server = m_capturedStreamHLSServer) {
        server->streamSegmenter().setDelegate(nullptr);
        server->streamSegmenter().stopSegmenting();
        server->stop();
    }
    sendGAEventOnStopMirroring();
    setMirroring(false);
    noteMirroringStateChanged();
    MVFileManagerAdditions::removeItemAtPath(MVFileManagerAdditions::liveStreamTemporaryDirectory());
}

// ---- Tracks

void MVDeviceSender::selectedSubtitlesDidChange(QAction* menuItem)
{
    if (menuItem)
        selectSubtitleID(menuItem->data().toInt());
}

bool MVDeviceSender::applySubtitleChoice(int subtitleID)
{
    const std::shared_ptr<ZRHLSMedia> media = m_streamingMedia;
    if (!media)
        return false;
    const int current = media->currentSubtitleID();
    const auto currentStream = media->subtitleStreamWithID(current);
    const bool wasPicture = current != ZRSubtitleIDSelectedByDevice && current != ZRSubtitleIDDisabled &&
                            currentStream && currentStream->isImageBased();
    media->setCurrentSubtitleID(subtitleID);
    if (m_host)
        m_host->fillSubtitleTracksMenu();
    media->synchronizeWithItem(m_host ? m_host->playingItem() : nullptr);
    const auto chosen = media->subtitleStreamWithID(subtitleID);
    const bool isPicture = chosen && chosen->isImageBased();
    media->setSubtitlesToBurnIntoVideo(isPicture ? chosen : nullptr);
    return wasPicture || isPicture;
}

void MVDeviceSender::addTextBasedSubtitlesFromFileAtPath(const QString& path)
{
    const QString folder = MVFileManagerAdditions::hlsExternalSubtitlesDirectory();
    QString copy;
    if (MVUserDefaults::shouldConvertSubsToUTF8() || !isDLNA()) {
        const QString encoding = MVFileUtils::encodingOfSubtitleFileAtPath(path);
        if (!encoding.isEmpty()) {
            if (const auto converted =
                    MVFileUtils::convertToUTF8SubtitlesWithEncodingInfo({{path, encoding}}, folder))
                copy = converted->value(0);
        }
    } else if (const auto copies = MVFileManagerAdditions::copySubtitlesAtPaths({path}, folder)) {
        copy = copies->value(0);
    }
    if (copy.isEmpty()) {
        if (m_host)
            m_host->runAlertCouldNotAddSubtitles(path);
        return;
    }
    if (const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr)
        item->addExternalSubtitleFileAtPath(path, ZRSubtitleStreamTypeExternalText);
    // The receiver's conversion settings, as for the files found at the start.
    ZRSubtitleConversionOperation settings(copy, {});
    configureSubtitleConversion(settings);
    const QString format =
        settings.outputFormat().isEmpty() ? QStringLiteral("vtt") : settings.outputFormat();
    std::weak_ptr<MVDeviceSender> weak = weak_from_this();
    ZRHLSMedia::convertSubtitlesAtPath(
        copy, format, settings.shouldRename(), settings.shouldSetVTTLinePosition(),
        [weak, path, copy](const QString& converted) {
            const auto self = weak.lock();
            if (converted.isEmpty() || !self || !self->m_streamingMedia) {
                if (self && converted.isEmpty())
                    self->logMessage(QStringLiteral("Failed to convert the subtitles %1.").arg(path));
                QFile::remove(copy);
                return;
            }
            const auto stream = self->m_streamingMedia->addExternalSubtitleFileWithPath(
                path, converted, self->splitsSubtitlesIntoSegments());
            self->m_streamingMedia->setCurrentSubtitleID(stream->subindex());
            if (self->m_host)
                self->m_host->fillSubtitleTracksMenu();
            mv::NotificationCenter::defaultCenter().post(MVNotificationHLSMediaDidFinishParsing);
            QFile::remove(copy);
            if (self->isNativePlaybackActive())
                self->restartNativePlayback();
            else
                self->restartHLS();
        });
}

// ---- Shared steps of the receivers' senders

void MVDeviceSender::chooseSubtitleForHLS()
{
    const auto media = m_streamingMedia;
    if (!media)
        return;
    media->setCurrentSubtitleID(ZRSubtitleIDSelectedByDevice);
    media->setSubtitlesToBurnIntoVideo(nullptr);
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (!item)
        return;
    const int chosen = item->selectedSubID();
    if (chosen == ZRSubtitleIDSelectedByDevice)
        return;
    if (chosen == ZRSubtitleIDDisabled) {
        media->setCurrentSubtitleID(subtitleIDWhenSubtitlesAreOff());
        return;
    }
    for (const auto& stream : media->streamsOfType<ZRSubtitleStream>()) {
        const int type = int(stream->type());
        if (item->selectedSubType() == 2 && type == 2) {
            media->setCurrentSubtitleID(stream->subindex());
            media->setSubtitlesToBurnIntoVideo(stream);
            return;
        }
        if (item->selectedSubType() == 1 && type == 1 &&
            QFileInfo(stream->path()).fileName() == QFileInfo(item->selectedExternalSub()).fileName()) {
            media->setCurrentSubtitleID(stream->subindex());
            return;
        }
        if (item->selectedSubType() == 0 && type == 0 && stream->subindex() == chosen) {
            media->setCurrentSubtitleID(chosen);
            if (stream->isImageBased())
                media->setSubtitlesToBurnIntoVideo(stream);
            return;
        }
    }
}

int MVDeviceSender::subtitleIDWhenSubtitlesAreOff() const
{
    return ZRSubtitleIDDisabled;
}

bool MVDeviceSender::configureHLS()
{
    if (!m_streamingMedia)
        return false;
    chooseAudioTrackForHLS();
    chooseSubtitleForHLS();
    if (m_host) {
        m_host->fillSubtitleTracksMenu();
        m_host->fillAudioTracksMenu();
    }
    if (!startHLSServer())
        return false;
    if (MVFileManagerAdditions::fileSystemFreeSize() < kMinimumFreeSpaceForHLS) {
        alertAndStop(Localizer::localizedStringForKey(QStringLiteral("alertHLSNotEnoughDiskSpaceTitle")),
                     Localizer::localizedStringForKey(QStringLiteral("alertHLSNotEnoughDiskSpaceInfo")));
        return false;
    }
    return true;
}

void MVDeviceSender::presegmentMedia()
{
    if (configureHLS())
        doPresegmentMedia();
}

bool MVDeviceSender::startHLSServer()
{
    m_hlsServer = std::make_shared<ZRHLSServer>(m_streamingMedia, hlsReceiverTraits());
    QString error;
    if (!m_hlsServer->start(&error)) {
        logMessage(QStringLiteral("Error starting the HLS server: %1.").arg(error));
        stopThroughController();
        return false;
    }
    logMessage(QStringLiteral("HLS server started at port: %1.").arg(m_hlsServer->listeningPort()));
    return true;
}

void MVDeviceSender::stopHLS()
{
    cancelPreparingToPlayIfNeeded();
    if (!m_hlsServer)
        return;
    m_hlsServer->stop();
    if (const auto segmenter = m_hlsServer->segmenter()) {
        segmenter->setDelegate(nullptr);
        segmenter->stopSegmenting();
    }
    MVFileManagerAdditions::removeItemAtPath(QDir(hlsDirectory()).filePath(QStringLiteral("stream/0")));
}

void MVDeviceSender::willRestartHLS()
{
    if (m_streamingMedia)
        m_streamingMedia->setStartingSegmentNumber(0);
    willStartPhaseWithTitle(
        Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.restarting")), 0,
        &MVDeviceSender::cancelStreaming, nullptr);
}

void MVDeviceSender::doRestartHLS()
{
    if (state() != MVDeviceSenderStateRestarting)
        return;
    setLink(QString());
    if (startHLSServer())
        doPresegmentMedia();
}

bool MVDeviceSender::startCachingFromSegment(qint64 segmentNumber)
{
    const double length = segmentLength();
    if (!m_streamingMedia || !m_hlsServer || !(length > 0))
        return false;
    setCachingInProgress(true);
    segmentCountToPrecache =
        int(std::min(std::ceil(double(m_hlsServer->segmenter()->bufferDuration()) / length),
                     std::ceil(double(m_streamingMedia->duration()) / length) - double(segmentNumber)));
    precachedSegmentCount = 0;
    willStartCaching();
    return true;
}

bool MVDeviceSender::countPrecachedSegment(int segment)
{
    logMessage(QStringLiteral("Segmenter extracted segment #%1.").arg(segment));
    if (segmentCountToPrecache <= 0)
        return false;
    ++precachedSegmentCount;
    logMessage(
        QStringLiteral("Precached %1/%2 segments.").arg(precachedSegmentCount).arg(segmentCountToPrecache));
    noteCachingProgressChanged();
    if (precachedSegmentCount < segmentCountToPrecache)
        return false;
    segmentCountToPrecache = 0;
    return true;
}

double MVDeviceSender::segmentLength() const
{
    return m_hlsServer && m_hlsServer->segmenter() ? double(m_hlsServer->segmenter()->segmentLength()) : 0.0;
}

QString MVDeviceSender::hlsDirectory()
{
    return MVFileManagerAdditions::hlsTemporaryDirectory();
}

void MVDeviceSender::updateProgress(const QVariantMap& progress)
{
    const double total = progress.value(QStringLiteral("total")).toDouble();
    const double current = progress.value(QStringLiteral("current")).toDouble();
    if (total > 0)
        updateCurrentActionProgress(qMin(1.0, current / total));
}
