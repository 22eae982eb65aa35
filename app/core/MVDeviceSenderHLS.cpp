// MVDeviceSender: the HLS steps shared by the senders: the segmenter's settings, presegmenting,
// the HLS server, restarts and pre-caching.

#include "core/MVDeviceSender.h"

#include "base/Localizer.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderHost.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "media/ZRSubtitleStream.h"
#include "media/ZRTimeFormatter.h"
#include "platform/MainQueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <cmath>

// ---- Presegmenting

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
    // The run from further in starts a segment early (below): the wait is for the segments it
    // makes first, which are all it makes before the segmenter may suspend it.
    awaitSegments(plan.startSegment > 0 ? qint64(plan.startSegment) - 1 : 0, plan.segmentCount);
    willStartActionWithTitle(Localizer::localizedStringForKey(QStringLiteral("hlsStatusMsg4")),
                             segmentCountToPrecache, &MVDeviceSender::cancelPresegmenting, nullptr);
    // The share ready shows from the start: the first segment may take a while to transcode.
    noteCachingProgressChanged();
    segmenter->setDelegate(dynamic_cast<ZRHLSSegmenterDelegate*>(this));
    segmenter->setEarlyEndHandler([weak = weak_from_this()](int lastSegment) {
        if (const auto self = weak.lock())
            self->segmenterEndedEarly(lastSegment);
    });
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
    // The receiver steers the segmenter: the device's own addresses, and whoever asks for the
    // session's own link; any other host gets finished segments only.
    m_hlsServer->streamReceiver().setDeviceAddresses(mv::StreamReceiver::fromTexts(deviceIPAddresses()));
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
    // Not waited for: on a busy disk deleting the segments can take seconds, and the main thread
    // has the receiver's stop to send.
    MVFileManagerAdditions::removeItemAtPathInBackground(
        QDir(hlsDirectory()).filePath(QStringLiteral("stream/0")));
}

void MVDeviceSender::willRestartHLS()
{
    if (m_streamingMedia)
        m_streamingMedia->setStartingSegmentNumber(0);
    willStartPhaseWithTitle(
        Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.restarting")), 0,
        &MVDeviceSender::cancelStreaming, nullptr);
}

void MVDeviceSender::scheduleDoRestartHLS(const void* owner, int delayMs)
{
    std::weak_ptr<MVDeviceSender> weak = weak_from_this();
    mv::MainQueue::postAfter(owner, delayMs, [weak] {
        if (const auto self = weak.lock())
            self->doRestartHLS();
    });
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
    const double total = std::max(1.0, std::ceil(double(m_streamingMedia->duration()) / length));
    // No segment comes after the last one: from at or past its start, the wait is for it alone
    // (a wait for none would never end).
    const qint64 first = std::clamp<qint64>(segmentNumber, 0, qint64(total) - 1);
    const double buffer = std::ceil(double(m_hlsServer->segmenter()->bufferDuration()) / length);
    awaitSegments(first, int(std::clamp(std::min(buffer, total - double(first)), 1.0, double(INT_MAX))));
    willStartCaching();
    if (precachedSegmentCount > 0)
        noteCachingProgressChanged();
    std::weak_ptr<MVDeviceSender> weak = weak_from_this();
    mv::MainQueue::post([weak, pass = m_precachePass] {
        if (const auto self = weak.lock())
            self->continuePrecaching(pass);
    });
    return true;
}

void MVDeviceSender::awaitSegments(qint64 first, int count)
{
    ++m_precachePass;
    m_awaitedFirstSegment = first;
    m_awaitedSegments.clear();
    segmentCountToPrecache = count;
    for (qint64 n = first; n < first + count; ++n) {
        if (isSegmentMade(n))
            m_awaitedSegments.insert(n);
    }
    precachedSegmentCount = int(m_awaitedSegments.size());
    if (precachedSegmentCount > 0)
        logMessage(QStringLiteral("Precached %1/%2 segments (made before).")
                       .arg(precachedSegmentCount)
                       .arg(segmentCountToPrecache));
}

void MVDeviceSender::continuePrecaching(quint64 pass)
{
    if (pass != m_precachePass || segmentCountToPrecache <= 0 || !isCachingInProgress() || !m_hlsServer)
        return;
    // Only the segmenter's delegate hears of segments; a stopped stream has none.
    auto* delegate = dynamic_cast<ZRHLSSegmenterDelegate*>(this);
    const auto segmenter = m_hlsServer->segmenter();
    if (!delegate || segmenter->delegate() != delegate)
        return;
    if (const qint64 missing = firstSegmentNotPrecached(); missing >= 0) {
        // Nothing is done when a run is about to make it; a run that passed it or is far from it
        // is restarted there.
        segmenter->startAccurateSegmentingAtOffset(double(missing) * segmentLength());
        return;
    }
    // All of them are there already: the pass ends as with the last segment made.
    delegate->segmenterDidExtractSegment(int(m_awaitedFirstSegment));
}

void MVDeviceSender::segmenterEndedEarly(int lastSegment)
{
    if (!m_hlsServer)
        return;
    auto* delegate = dynamic_cast<ZRHLSSegmenterDelegate*>(this);
    const auto segmenter = m_hlsServer->segmenter();
    if (!delegate || segmenter->delegate() != delegate)
        return; // not this sender's stream any more
    // A run that made segments found where the data ends: the item's length follows at once, so
    // that a stop there counts as the end.
    if (lastSegment >= 0)
        updatePlayingItemDurationIfNeeded();
    if (segmentCountToPrecache <= 0)
        return;
    const qint64 reachable = qint64(lastSegment) - m_awaitedFirstSegment + 1;
    if (reachable <= 0) {
        logMessage(QStringLiteral("None of the %1 segments from #%2 can be made: the file's data ends before "
                                  "them, or it cannot be converted.")
                       .arg(segmentCountToPrecache)
                       .arg(m_awaitedFirstSegment));
        segmentCountToPrecache = 0;
        ++m_precachePass;
        // The data ends before that point: where the stream stands is no place to resume from.
        if (m_currentPosition >= double(m_awaitedFirstSegment) * segmentLength())
            dropResumePoint();
        const QString path = m_streamingMedia ? m_streamingMedia->path() : QString();
        if (const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr)
            item->setFailedToPlay(true);
        alertAndStop(
            Localizer::localizedStringForKey(QStringLiteral("alert.streamCannotBePrepared.title")),
            Localizer::format(QStringLiteral("alert.streamCannotBePrepared.info"),
                              {QFileInfo(path).fileName(),
                               ZRTimeFormatter::stringForIntValue(int(std::min(
                                   double(m_awaitedFirstSegment) * segmentLength(), double(INT_MAX))))}));
        return;
    }
    if (reachable < segmentCountToPrecache) {
        logMessage(QStringLiteral("The file's data ends after segment #%1: waiting for %2 segments, not %3.")
                       .arg(lastSegment)
                       .arg(reachable)
                       .arg(segmentCountToPrecache));
        segmentCountToPrecache = int(reachable);
        noteCachingProgressChanged();
    }
    if (const qint64 missing = firstSegmentNotPrecached(); missing >= 0) {
        // One made before and deleted since: a run from it makes it again (and ends as this one).
        segmenter->startAccurateSegmentingAtOffset(double(missing) * segmentLength());
        return;
    }
    // The stream starts with what was made: the pass ends as with the last segment made.
    delegate->segmenterDidExtractSegment(lastSegment);
}

bool MVDeviceSender::countPrecachedSegment(int segment)
{
    logMessage(QStringLiteral("Segmenter extracted segment #%1.").arg(segment));
    if (segmentCountToPrecache <= 0)
        return false;
    const bool awaited =
        segment >= m_awaitedFirstSegment && segment < m_awaitedFirstSegment + segmentCountToPrecache;
    if (awaited && m_awaitedSegments.insert(segment).second) {
        precachedSegmentCount = int(m_awaitedSegments.size());
        logMessage(QStringLiteral("Precached %1/%2 segments.")
                       .arg(precachedSegmentCount)
                       .arg(segmentCountToPrecache));
        noteCachingProgressChanged();
    }
    if (precachedSegmentCount < segmentCountToPrecache)
        return false;
    segmentCountToPrecache = 0;
    ++m_precachePass;
    return true;
}

qint64 MVDeviceSender::firstSegmentNotPrecached() const
{
    for (qint64 n = m_awaitedFirstSegment; n < m_awaitedFirstSegment + segmentCountToPrecache; ++n) {
        if (!m_awaitedSegments.count(n))
            return n;
    }
    return -1;
}

bool MVDeviceSender::isSegmentMade(qint64 segment) const
{
    if (!m_hlsServer || segment < 0 || segment > INT_MAX)
        return false;
    // Reported finished by ffmpeg and still there (a seek that restarts the stream removes them).
    return m_hlsServer->segmenter()->isSegmentReady(int(segment)) &&
           QFileInfo::exists(
               QDir(m_hlsServer->hlsDirectory()).filePath(QStringLiteral("stream/0/%1.ts").arg(segment)));
}

bool MVDeviceSender::startPrecachingBeforeSeekingToPosition(double seconds, int segmentNumber)
{
    if (!startCachingFromSegment(segmentNumber))
        return false;
    logMessage(QStringLiteral("Starting to pre-cache %1 segments...").arg(segmentCountToPrecache));
    setSeekPosition(seconds);
    m_hlsServer->segmenter()->forceStartSegmentingAtOffset(segmentLength() * segmentNumber);
    return true;
}

bool MVDeviceSender::restartHLSForSeekToPosition(double seconds, int segmentNumber)
{
    MVFileManagerAdditions::removeItemAtPath(QDir(hlsDirectory()).filePath(QStringLiteral("stream/0")));
    mv::NotificationCenter::defaultCenter().post(
        MVNotificationExternalPlaybackPositionDidChange, this,
        {{MVUserInfoKeyPosition, seconds},
         {MVUserInfoKeyDuration, m_streamingMedia ? double(m_streamingMedia->duration()) : 0.0}});
    return startPrecachingBeforeSeekingToPosition(seconds, segmentNumber);
}

void MVDeviceSender::beginStreamAtSeekSegment()
{
    const double length = segmentLength();
    if (m_streamingMedia && length > 0 && m_seekPosition >= 0) {
        const double total = std::max(1.0, std::ceil(double(m_streamingMedia->duration()) / length));
        const double segment = std::min(std::floor(m_seekPosition / length), total - 1);
        m_streamingMedia->setStartingSegmentNumber(int(std::min(segment, double(INT_MAX))));
    }
    segmentCountToPrecache = 0;
    setSeekPosition(-1);
}

bool MVDeviceSender::dropPrecachingForEarlierSeek()
{
    if (!isCachingInProgress() || m_seekPosition < 0)
        return false;
    logMessage(QStringLiteral("A later seek overtakes the pre-caching for the seek to %1 s: it is dropped.")
                   .arg(m_seekPosition, 0, 'f', 3));
    segmentCountToPrecache = 0;
    ++m_precachePass;
    setSeekPosition(-1);
    setCachingInProgress(false);
    didFinishCaching();
    return true;
}

void MVDeviceSender::startPrecachingForShortage(const std::function<void()>& pauseReceiver)
{
    const double length = segmentLength();
    if (!m_hlsServer || !m_streamingMedia || length <= 0)
        return;
    logMessage(
        QStringLiteral("Not enough segments ready for deployment. Pausing and starting pre-caching..."));
    pauseReceiver();
    setSeekPosition(-1);
    startCachingFromSegment(firstSegmentAfterShortage());
}

qint64 MVDeviceSender::firstSegmentAfterShortage() const
{
    // The receiver is running out of the segments made so far: the pass waits for new ones.
    // Counting those made already would end it at once (the position may still be that of before
    // a seek) and send pause and play back and forth for as long as the segmenter stays slow.
    const double length = segmentLength();
    const qint64 playing = length > 0 ? qint64(std::floor(currentPosition() / length)) : 0;
    const qint64 next = m_hlsServer ? qint64(m_hlsServer->segmenter()->lastExtractedSegment()) + 1 : 0;
    return std::max(playing, next);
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
