#include "core/MVDeviceSender.h"

#include "base/Localizer.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/AnalyticsInterface.h"
#include "core/SenderHost.h"
#include "media/ZRAudioStream.h"
#include "media/ZRHLSMedia.h"
#include "platform/MainQueue.h"
#include "platform/OperationQueue.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QScreen>

#include <algorithm>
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

void MVDeviceSender::stopPlaybackAndNotify(std::function<void()> answered)
{
    stopPlayback();
    if (answered)
        answered();
}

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
    m_probedLength = wholeSeconds(m_streamingMedia->duration());
    // The receiver's own length for our item, once it counts, stands over the probe's.
    if (m_lengthFromReceiver)
        return;
    // Where the receiver played our item is in it, whatever the probe said.
    qint64 length = m_probedLength;
    if (m_tracksResumePoint && m_furthestPosition)
        length = std::max(length, wholeSeconds(*m_furthestPosition));
    item->setLength(int(std::min<qint64>(length, std::numeric_limits<int>::max())));
    mv::NotificationCenter::defaultCenter().post(MVNotificationMediaDurationDidChange, this);
}

void MVDeviceSender::saveStoppedPositionInPlayingItem()
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (!item)
        return;
    qint64 seconds = wholeSeconds(m_tracksResumePoint ? m_resumePoint : m_currentPosition);
    if (item->length() > 0)
        seconds = std::min<qint64>(seconds, item->length());
    item->setLastStoppedTime(int(std::min<qint64>(seconds, std::numeric_limits<int>::max())));
}

void MVDeviceSender::setCurrentPosition(double seconds)
{
    m_currentPosition = seconds;
    if (!m_tracksResumePoint || m_state == MVDeviceSenderStateStopped || !std::isfinite(seconds) ||
        seconds < kPlaybackBeganMargin)
        return;
    if (m_awaitingPlayback) {
        // From the start, playback moves forward; after the user's seek a receiver that did not
        // take it (not ready, or the user declined the restart it needs) plays on elsewhere.
        const double moved = seconds - m_streamStartPoint;
        if ((m_awaitingSoughtPosition ? std::abs(moved) : moved) < kPlaybackBeganMargin)
            return;
        m_awaitingPlayback = false;
    }
    const qint64 whole = wholeSeconds(seconds);
    // A receiver's length that has not yet counted is a guess that this position may refute.
    if (m_receiverLength > 0 && whole > wholeSeconds(m_receiverLength) && !m_lengthFromReceiver)
        m_receiverLength = 0;
    if (const qint64 length = knownLength(); length > 0 && whole > length) {
        if (m_lengthFromReceiver) {
            // The receiver plays our item past the length it gave: that length was wrong, and
            // the item is at least as long as the probe said and as where it plays.
            m_lengthFromReceiver = false;
            m_receiverLength = 0;
            setPlayingItemLength(std::max(m_probedLength, whole));
        } else if (m_receiverLength <= 0 || whole > wholeSeconds(m_receiverLength)) {
            // Past the probed length, with no word of the receiver's for more: no place in the
            // item (a receiver's glitch, or a report of something else); it moves nothing.
            return;
        }
        // Within a longer length that the receiver gave: the probe was short, and this position
        // makes that length count (below).
    }
    m_resumePoint = seconds;
    m_earliestPosition = std::min(m_earliestPosition.value_or(seconds), seconds);
    m_furthestPosition = std::max(m_furthestPosition.value_or(seconds), seconds);
    takeReceiverLengthIfConsistent();
}

void MVDeviceSender::beginResumePoint(double startPosition)
{
    m_currentPosition = startPosition;
    m_tracksResumePoint = true;
    m_streamStartPoint = startPosition;
    m_awaitingPlayback = true;
    m_awaitingSoughtPosition = false;
    m_lengthFromReceiver = false;
    m_receiverLength = 0;
    m_earliestPosition.reset();
    m_furthestPosition.reset();
    m_probedLength = knownLength();
    // The item's stored point, not where this kind of receiver has to start (a Roku player at 0).
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    m_resumePoint = item && item->lastStoppedTime() > 0 ? double(item->lastStoppedTime()) : startPosition;
}

void MVDeviceSender::noteUserSeek(double seconds)
{
    if (!m_tracksResumePoint || !std::isfinite(seconds))
        return;
    m_resumePoint = std::max(seconds, 0.0);
    m_streamStartPoint = m_resumePoint;
    m_awaitingPlayback = true;
    m_awaitingSoughtPosition = true;
}

bool MVDeviceSender::hasPlayedToTheEnd(double runOn, double runOnLimit) const
{
    runOnLimit = std::isfinite(runOnLimit) ? std::clamp(runOnLimit, 0.0, kMaxRunOnLimit) : kRunOnLimit;
    return reachedTheEnd(runOn, runOnLimit, ItemLength);
}

bool MVDeviceSender::hasPlayedToTheReceiversEnd(double runOn, double runOnLimit) const
{
    runOnLimit = std::isfinite(runOnLimit) ? std::clamp(runOnLimit, 0.0, kMaxRunOnLimit) : kRunOnLimit;
    return reachedTheEnd(runOn, runOnLimit, ItemLength | ReceiversLength);
}

bool MVDeviceSender::hasPlayedOutAsTheReceiverSaid(double runOn) const
{
    // The receiver's own end: it played on since the last position, at most for what was left.
    double from = m_currentPosition;
    if (m_tracksResumePoint && !m_awaitingPlayback)
        from = m_resumePoint;
    const double left = std::max(0.0, double(knownLength()) - (std::isfinite(from) ? from : 0.0));
    return reachedTheEnd(runOn, left, ItemLength | ReceiversLength | ProbedLength);
}

bool MVDeviceSender::reachedTheEnd(double runOn, double runOnLimit, int ends) const
{
    runOn = std::isfinite(runOn) ? std::clamp(runOn, 0.0, runOnLimit) : 0.0;
    // Where playback is as it ends: the last place the positions showed, not one they passed
    // before going back, plus the time it is known to have played on since. A user's seek that
    // the receiver has not yet been seen to take shows nothing.
    if (m_tracksResumePoint) {
        // The user's seek into the end, which the receiver then played out: what was left may end
        // before any position could show the seek taken.
        if (m_awaitingPlayback && m_awaitingSoughtPosition)
            return isNearAnEnd(m_resumePoint, ends);
        // No position may yet have shown playback moving on from its start; the last one and the
        // time played since may: a film shorter than the receiver's reports are apart.
        const double reached = m_awaitingPlayback
                                   ? (std::isfinite(m_currentPosition) ? m_currentPosition : 0.0) + runOn
                                   : m_resumePoint + runOn;
        if ((m_awaitingPlayback && (runOn <= 0 || reached - m_streamStartPoint < kPlaybackBeganMargin)) ||
            !isNearAnEnd(reached, ends))
            return false;
        // Where it ended is the point now: the item is done, and no point before its end is kept.
        m_resumePoint = reached;
        return true;
    }
    return isNearAnEnd(m_currentPosition + runOn, ends);
}

bool MVDeviceSender::isNearAnEnd(double seconds, int ends) const
{
    if ((ends & ItemLength) && isNearTheEnd(seconds))
        return true;
    const auto near = [seconds](qint64 length) {
        return length > 0 && std::isfinite(seconds) &&
               double(length - wholeSeconds(seconds)) < endMarginForLength(length);
    };
    // The receiver's own length that no position has refuted, not yet counted.
    if ((ends & ReceiversLength) && m_receiverLength > 0 && !m_lengthFromReceiver &&
        near(wholeSeconds(m_receiverLength)))
        return true;
    // The probe's end, unless the receiver has played our item past it.
    return (ends & ProbedLength) &&
           !(m_furthestPosition && wholeSeconds(*m_furthestPosition) > m_probedLength) &&
           near(m_probedLength);
}

bool MVDeviceSender::correctPlayingItemLength(double receiverSeconds)
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (!item || !std::isfinite(receiverSeconds) || receiverSeconds < 1 ||
        receiverSeconds > kMaxReportedLength)
        return false;
    // Shorter than where the receiver has played our item: no length of the whole.
    if (m_tracksResumePoint && m_furthestPosition &&
        wholeSeconds(receiverSeconds) < wholeSeconds(*m_furthestPosition))
        return false;
    m_receiverLength = receiverSeconds;
    if (!m_tracksResumePoint) {
        m_lengthFromReceiver = true;
        return setPlayingItemLength(wholeSeconds(receiverSeconds));
    }
    return takeReceiverLengthIfConsistent();
}

bool MVDeviceSender::takeReceiverLengthIfConsistent()
{
    if (m_receiverLength <= 0)
        return false;
    const qint64 length = wholeSeconds(m_receiverLength);
    const qint64 probed = m_probedLength;
    // Near the probe's or longer, the receiver's length counts at once (a longer one never cuts a
    // point short). Far shorter, it is a guess until what the receiver plays agrees: a position of
    // ours before its end; many times longer (a week for a film of minutes), until a position
    // lies past the probe's end.
    const double tolerance = std::max(2 * kEndMargin, double(probed) / 4.0);
    const bool farShorter = probed > 0 && double(probed - length) > tolerance;
    const bool farLonger =
        probed > 0 && length > kFarLongerFactor * probed && double(length - probed) > tolerance;
    if (farShorter &&
        !(m_earliestPosition && *m_earliestPosition < double(length) - endMarginForLength(length)))
        return false;
    if (farLonger && !(m_furthestPosition && wholeSeconds(*m_furthestPosition) > probed))
        return false;
    m_lengthFromReceiver = true;
    return setPlayingItemLength(length);
}

bool MVDeviceSender::setPlayingItemLength(qint64 length)
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    length = std::min<qint64>(length, std::numeric_limits<int>::max());
    if (!item || item->length() == length)
        return false;
    item->setLength(int(length));
    mv::NotificationCenter::defaultCenter().post(MVNotificationMediaDurationDidChange, this);
    return true;
}

void MVDeviceSender::dropResumePoint()
{
    m_resumePoint = 0;
    m_streamStartPoint = 0;
    setCurrentPosition(0);
}

qint64 MVDeviceSender::knownLength() const
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    qint64 length = item ? item->length() : 0;
    if (length <= 0 && m_streamingMedia)
        length = wholeSeconds(m_streamingMedia->duration());
    return std::max<qint64>(length, 0);
}

double MVDeviceSender::endMarginForLength(qint64 length)
{
    return std::min(kEndMargin, double(length) / 2.0);
}

bool MVDeviceSender::isNearTheEnd(double seconds) const
{
    const qint64 length = knownLength();
    // In whole seconds, as the stored list counts: a point 4 s before the end is dropped there.
    return length > 0 && std::isfinite(seconds) &&
           double(length - wholeSeconds(seconds)) < endMarginForLength(length);
}

void MVDeviceSender::countSessionSecond()
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (m_mirroring || (item && item->state() == MVPlaylistItemStatePlaying))
        m_sessionDuration += 1;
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

void MVDeviceSender::setHost(mv::SenderHost* host)
{
    mv::SenderHost* previous = m_host;
    m_host = host;
    if (previous && previous != host)
        previous->senderSessionDidEnd(this);
}

QStringList MVDeviceSender::deviceIPAddresses() const
{
    const QString address = deviceIPAddress();
    return address.isEmpty() ? QStringList() : QStringList{address};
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

int MVDeviceSender::runSeekConfirmation(mv::AlertRequest request, void (*dontAskAgain)(bool))
{
    request.style = mv::AlertStyle::Warning;
    request.suppressionTitle = Localizer::dontAskAgainButtonTitle();
    const mv::AlertResponse response = m_host ? m_host->runModalAlert(request) : mv::AlertResponse{0, false};
    if (response.suppressed)
        dontAskAgain(true);
    return response.button == 0 ? 1000 : 1001;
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
    // The recursive delete refuses anything outside the application's own folders; it runs in the
    // background, so that a stop never waits for the disk.
    MVFileManagerAdditions::removeItemAtPathInBackground(MVFileManagerAdditions::hlsTemporaryDirectory());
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
        // previous stream's receiver) fetching something proves nothing. The server tells by its
        // one test whether the request was the receiver's: a device may fetch from another
        // address than the one it is controlled at (a second interface, IPv6 URLs).
        const QVariant fromReceiver = notification.userInfo.value(MVUserInfoKeyFromReceiver);
        const QString peer = notification.userInfo.value(MVUserInfoKeyPeerAddress).toString();
        if (fromReceiver.isValid() ? !fromReceiver.toBool() : !isSameHost(peer, receiver))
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
    // The controller shows the alert once this timer's handler has returned; when the stream
    // was stopped or replaced meanwhile, this sender no longer speaks for the running stream.
    cancelStreaming();
}
