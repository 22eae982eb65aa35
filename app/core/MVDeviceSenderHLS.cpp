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

void MVDeviceSender::startPrecachingForShortage(const std::function<void()>& pauseReceiver)
{
    const double length = segmentLength();
    if (!m_hlsServer || !m_streamingMedia || length <= 0)
        return;
    logMessage(
        QStringLiteral("Not enough segments ready for deployment. Pausing and starting pre-caching..."));
    pauseReceiver();
    setSeekPosition(-1);
    startCachingFromSegment(qint64(std::floor(currentPosition() / length)));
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
