#include "renderers/DlnaSender.h"

#include "base/Localizer.h"
#include "base/MVExtensionLists.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVNetworkUtils.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/MVTrackMenus.h"
#include "core/SenderHost.h"
#include "media/MVCaptureEngine.h"
#include "media/MVFileServer.h"
#include "media/MVMIMETypeAdditions.h"
#include "media/ZRAllSubtitlesAtOnceExtractionOperation.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSServer.h"
#include "media/ZRSubtitleConversionOperation.h"
#include "media/ZRWebVTTParser.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"
#include "renderers/DlnaMetadataBuilder.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPBasicDeviceAdditions.h"
#include "renderers/UPPConnectionManagerService.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRenderingControlService.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>

#include <cmath>
#include <cstdio>

namespace {

void logLine(const QString& text)
{
    std::printf("[DLNA] %s\n", qPrintable(text));
    std::fflush(stdout);
}

// "key = value" lines, nested maps indented.
QString describe(const QVariantMap& map, const QString& indent = QStringLiteral("    "))
{
    QString text;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.value().typeId() == QMetaType::QVariantMap)
            text +=
                indent + it.key() + QStringLiteral(" =\n") + describe(it.value().toMap(), indent + indent);
        else
            text += indent + it.key() + QStringLiteral(" = ") + it.value().toString() + u'\n';
    }
    return text;
}

QString errorText(const UPPError& error)
{
    return error.description.isEmpty() ? QStringLiteral("Unknown error") : error.description;
}

// "<command> succeeded." or "<command> failed with error: <text>."
void logCommandResult(const QString& command, const UPPError& error)
{
    if (error)
        logLine(QStringLiteral("%1 failed with error: %2.").arg(command, errorText(error)));
    else
        logLine(QStringLiteral("%1 succeeded.").arg(command));
}

} // namespace

DlnaSender::DlnaSender(std::shared_ptr<UPPMediaRendererDevice> renderer) : m_renderer(std::move(renderer))
{
    m_pollingTimer.setInterval(kPollIntervalMs);
    connect(&m_pollingTimer, &QTimer::timeout, this, [this] { getPositionAndTrackInfo(); });
    m_startCheckTimer.setSingleShot(true);
    connect(&m_startCheckTimer, &QTimer::timeout, this, [this] { playbackStartTimeoutOccurred(); });
}

DlnaSender::~DlnaSender()
{
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    m_pollingTimer.stop();
    m_startCheckTimer.stop();
    if (m_subscribed && m_renderer) {
        if (const auto service = m_renderer->avTransportService()) {
            UPPEventSubscriptionManager& manager =
                m_subscriptionManager ? *m_subscriptionManager : UPPEventSubscriptionManager::sharedManager();
            manager.removeObserver(this, *service, nullptr);
        }
    }
}

void DlnaSender::setPollInterval(int milliseconds)
{
    m_pollingTimer.setInterval(milliseconds);
}

std::function<void(bool, const UPPError&)>
DlnaSender::commandCompletion(const QString& command,
                              std::function<QString(const QString& errorText)> failureStatusText,
                              std::function<void(DlnaSender& self)> onSuccess)
{
    std::weak_ptr<DlnaSender> weak = weakSelf();
    return [weak, command, failureStatusText = std::move(failureStatusText),
            onSuccess = std::move(onSuccess)](bool, const UPPError& error) {
        const auto self = weak.lock();
        if (!self)
            return;
        logCommandResult(command, error);
        if (error) {
            self->updateStatusTextAndFallbackToCaching(failureStatusText(errorText(error)),
                                                       self->isCachingInProgress());
            return;
        }
        if (onSuccess)
            onSuccess(*self);
    };
}

std::weak_ptr<DlnaSender> DlnaSender::weakSelf()
{
    return std::static_pointer_cast<DlnaSender>(shared_from_this());
}

std::shared_ptr<UPPAVTransportService> DlnaSender::avTransport() const
{
    return m_renderer ? m_renderer->avTransportService() : nullptr;
}

// ---- Device description

bool DlnaSender::isMirroringWithoutAudio() const
{
    return MVCaptureEngine::sharedCaptureEngine().isGeneratingSilentAudio();
}

QString DlnaSender::deviceFriendlyName() const
{
    return m_renderer ? m_renderer->friendlyName() : MVDeviceSender::deviceFriendlyName();
}

QString DlnaSender::deviceModel() const
{
    if (!m_renderer)
        return MVDeviceSender::deviceModel();
    return m_renderer->modelDescription().isNull() ? m_renderer->manufacturer()
                                                   : m_renderer->modelDescription();
}

QString DlnaSender::deviceIPAddress() const
{
    return m_renderer ? m_renderer->ipAddress() : QString();
}

QString DlnaSender::localAddress() const
{
    return MVNetworkUtils::localHostIPv4AddressFromSameNetworkAsDevice(deviceIPAddress());
}

QString DlnaSender::nativePlaybackTip() const
{
    return Localizer::format(
        QStringLiteral("streaming.tip"),
        {Localizer::localizedStringForKey(QStringLiteral("prefs.streaming.enableNativePlayback")),
         Localizer::localizedStringForKey(QStringLiteral("prefs.streaming"))});
}

// ---- Hand-over

void DlnaSender::setAVTransportURI()
{
    if (isMirroring())
        didStartMirroring();
    else
        didStartPlayback();
    setState(MVDeviceSenderStatePlaying);

    const auto transport = avTransport();
    if (!transport) {
        alertAndStop(
            Localizer::format(QStringLiteral("upnpError.unableToStreamToDevice"), {deviceFriendlyName()}),
            Localizer::localizedStringForKey(QStringLiteral("upnpErrorInfo.noAVTServiceProvided")));
        return;
    }

    // A new link: what the renderer did with the previous one counts no more.
    ++m_handOver;
    m_playingSeen = false;
    m_progressSeen = false;
    m_playingSince.invalidate();
    m_zeroReportsSincePlaying = 0;
    m_otherReportSincePlaying = false;
    m_pollsFailingSince.invalidate();
    m_resumeTarget = -1;
    m_resumeAttempts = 0;
    m_resumeSeekOutstanding = false;
    m_resumeAcceptedAt.invalidate();
    // The renderer's time 0 is the start of the stream's first segment.
    const auto media = streamingMedia();
    m_clockRunning = false;
    m_lastPolledPosition = 0;
    anchorClock(hlsServer() && media ? double(media->startingSegmentNumber()) * segmentLength() : 0.0);

    if (MVUserDefaults::sendsStopBeforePlayingViaDLNA()) {
        m_waitingForStopResponseBeforePlaying = true;
        const quint64 handOver = m_handOver;
        std::weak_ptr<DlnaSender> weak = weakSelf();
        transport->stop(kInstanceID, [weak, handOver](bool, const UPPError& error) {
            const auto self = weak.lock();
            if (!self || self->m_handOver != handOver || self->state() != MVDeviceSenderStatePlaying)
                return;
            logCommandResult(QStringLiteral("Stop command"), error);
            self->doSetAVTransportURI();
        });
    } else {
        doSetAVTransportURI();
    }
}

void DlnaSender::doSetAVTransportURI()
{
    const auto transport = avTransport();
    if (!transport)
        return;
    const QString escapedLink = DlnaMetadataBuilder::xmlSafeStringFromString(link());
    logLine(QStringLiteral("Setting transport URI %1").arg(escapedLink));
    const quint64 handOver = m_handOver;
    std::weak_ptr<DlnaSender> weak = weakSelf();
    transport->setAVTransportURI(
        kInstanceID, escapedLink, m_metadata, [weak, handOver](bool, const UPPError& error) {
            const auto self = weak.lock();
            if (!self || self->m_handOver != handOver || self->state() != MVDeviceSenderStatePlaying)
                return;
            if (error) {
                logLine(QStringLiteral("Setting transport URI failed: %1").arg(errorText(error)));
                self->handOverFailed(error);
                return;
            }
            logLine(QStringLiteral("Setting transport URI succeeded."));
            self->setState(MVDeviceSenderStatePlaying);
            const auto transport = self->avTransport();
            if (!transport)
                return;
            transport->play(kInstanceID, QStringLiteral("1"), [weak, handOver](bool, const UPPError& error) {
                const auto self = weak.lock();
                if (!self || self->m_handOver != handOver || self->state() != MVDeviceSenderStatePlaying)
                    return;
                if (error) {
                    logLine(QStringLiteral("Play command failed with error: %1.").arg(errorText(error)));
                    self->handOverFailed(error);
                    return;
                }
                logLine(QStringLiteral("Play command succeeded."));
                // Mirroring too: a renderer that refuses the live stream must not leave it hanging.
                self->schedulePlaybackStartCheck();
                self->startUpdatingTimeline();
                const auto transport = self->avTransport();
                if (!transport)
                    return;
                const QString interface =
                    MVNetworkUtils::localHostNetworkInterfaceFromSameNetworkAsDevice(self->deviceIPAddress());
                UPPEventSubscriptionManager& manager = self->m_subscriptionManager
                                                           ? *self->m_subscriptionManager
                                                           : UPPEventSubscriptionManager::sharedManager();
                self->m_subscribed = true;
                manager.subscribeObserver(
                    self.get(), *transport, interface,
                    [](const std::shared_ptr<UPPEventSubscription>&, const UPPError& error) {
                        if (error)
                            logLine(QStringLiteral("Failed to subscribe."));
                        else
                            logLine(QStringLiteral("Subscribed."));
                    });
            });
        });
}

void DlnaSender::handOverFailed(const UPPError& error)
{
    const QString title = Localizer::localizedStringForKey(QStringLiteral("upnpError.failedToPlayOnDevice"));
    QString info;
    if (error.kind == UPPError::UPnP && error.code == 714) {
        // The renderer checks the type against its own list (UPnP AV allows it).
        info = Localizer::format(QStringLiteral("upnpErrorInfo.illegalMimeType"),
                                 {deviceFriendlyName(), m_transferMimeType});
    } else if (error.kind == UPPError::Transport || error.kind == UPPError::Timeout ||
               error.kind == UPPError::NetworkUnreachable) {
        // Nothing was reported by the device: say what happened on the way to it.
        info = Localizer::format(QStringLiteral("upnpErrorInfo.unreachable"),
                                 {deviceFriendlyName(), errorText(error)});
    } else {
        info = Localizer::format(QStringLiteral("upnpErrorInfo.general"), {errorText(error)});
    }
    alertAndStop(title, info);
}

// ---- Play, pause, toggle, stop

void DlnaSender::play()
{
    const auto transport = avTransport();
    if (!transport)
        return;
    transport->play(kInstanceID, QStringLiteral("1"),
                    commandCompletion(QStringLiteral("Play command"), [](const QString& error) {
                        return Localizer::format(QStringLiteral("upnpError.playFailed"), {error});
                    }));
}

void DlnaSender::pause()
{
    if (state() != MVDeviceSenderStatePlaying) {
        logLine(QStringLiteral("Not ready."));
        return;
    }
    const auto transport = avTransport();
    if (!transport)
        return;
    transport->pause(kInstanceID,
                     commandCompletion(QStringLiteral("Pause command"), [](const QString& error) {
                         return Localizer::format(QStringLiteral("upnpError.pauseFailed"), {error});
                     }));
}

void DlnaSender::togglePlayPause()
{
    if (state() != MVDeviceSenderStatePlaying) {
        logLine(QStringLiteral("Not ready."));
        return;
    }
    if (isMirroring())
        return;
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    if (item && item->state() == MVPlaylistItemStatePlaying) {
        pause();
    } else if (!isCachingInProgress()) {
        play();
    } else {
        logLine(QStringLiteral("Can't unpause. Still pre-caching..."));
        updateStatusTextAndFallbackToCaching(
            Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.cantUnpause")), true);
    }
}

void DlnaSender::stop()
{
    const auto transport = avTransport();
    if (!transport)
        return;
    transport->stop(kInstanceID, [](bool, const UPPError& error) {
        logCommandResult(QStringLiteral("Stop command"), error);
    });
}

// ---- Volume and mute

void DlnaSender::setVolume(float volume)
{
    const auto service = m_renderer ? m_renderer->renderingControlService() : nullptr;
    if (!service)
        return;
    // 0 to 100, rounded up; anything outside (or not a number) is held to the range.
    const double rounded = std::isfinite(volume) ? std::ceil(double(volume)) : 0.0;
    const int desired = int(qBound(0.0, rounded, 100.0));
    service->setVolume(kInstanceID, kChannel, desired,
                       commandCompletion(QStringLiteral("Setting volume command"), [](const QString& error) {
                           return Localizer::format(QStringLiteral("upnpError.settingVolumeFailed"), {error});
                       }));
}

void DlnaSender::setMute(bool mute)
{
    const auto service = m_renderer ? m_renderer->renderingControlService() : nullptr;
    if (!service)
        return;
    service->setMute(kInstanceID, kChannel, mute,
                     commandCompletion(QStringLiteral("Setting mute command"), [](const QString& error) {
                         return Localizer::format(QStringLiteral("upnpError.setMuteFailed"), {error});
                     }));
}

// ---- Seek

void DlnaSender::seek(float seconds)
{
    if (state() != MVDeviceSenderStatePlaying) {
        logLine(QStringLiteral("Not ready."));
        return;
    }
    // The user's own seek replaces a resume still being checked.
    m_resumeTarget = -1;
    m_resumeAcceptedAt.invalidate();
    const bool samsung = m_renderer && UPPBasicDeviceAdditions::isSamsungTV(*m_renderer);
    const QString transitionNotAvailable = Localizer::format(
        QStringLiteral("upnpError.seekFailed"), {QStringLiteral("701: Transition not available.")});
    if (const auto server = hlsServer(); server && segmentLength() > 0) {
        const int segment = int(std::floor(double(qMax(0.0f, seconds)) / segmentLength()));
        if (samsung) {
            const auto keepAlive = shared_from_this();
            const bool confirmed =
                MVUserDefaults::dontAskAgainSeekWhenHLS() || confirmToSeekWhenHLSToTime(seconds) == 1000;
            // The alert ran the event loop: the stream may have ended meanwhile.
            if (state() != MVDeviceSenderStatePlaying || hlsServer() != server)
                return;
            if (!confirmed) {
                updateStatusText(transitionNotAvailable);
                return;
            }
            stopRequestingPositionInfoAndUnsubscribeFromEvents();
            stop();
            MVFileManagerAdditions::removeItemAtPath(
                QDir(hlsDirectory()).filePath(QStringLiteral("stream/0")));
            const auto media = streamingMedia();
            mv::NotificationCenter::defaultCenter().post(
                MVNotificationExternalPlaybackPositionDidChange, this,
                {{MVUserInfoKeyPosition, double(seconds)},
                 {MVUserInfoKeyDuration, media ? double(media->duration()) : 0.0}});
            startPrecachingBeforeSeekingToPosition(seconds, segment);
            return;
        }
        if (!QFileInfo::exists(segmentPath(segment))) {
            logLine(QStringLiteral("Pausing before seeking to %1...").arg(double(seconds), 0, 'f', 6));
            pause();
            startPrecachingBeforeSeekingToPosition(seconds, segment);
            return;
        }
    }
    if (samsung && streamingMedia() && streamingMedia()->hasPgsSubtitles()) {
        updateStatusText(transitionNotAvailable);
        return;
    }
    const auto transport = avTransport();
    if (!transport)
        return;
    const QString target = DlnaMetadataBuilder::secondsIntoTimeString(int(qMax(0.0f, seconds)));
    logLine(QStringLiteral("Seeking to %1...").arg(target));
    const double position = double(int(qMax(0.0f, seconds)));
    transport->seek(kInstanceID, QStringLiteral("REL_TIME"), target,
                    commandCompletion(
                        QStringLiteral("Seek request"),
                        [](const QString& error) {
                            return Localizer::format(QStringLiteral("upnpError.seekFailed"), {error});
                        },
                        [position](DlnaSender& self) { self.anchorClock(position); }));
}

void DlnaSender::sendResumeSeekIfPending()
{
    if (isMirroring() || state() != MVDeviceSenderStatePlaying)
        return;
    if (m_resumePosition > 0) {
        m_resumeTarget = m_resumePosition;
        m_resumeAttempts = 0;
        m_resumeAcceptedAt.invalidate();
    }
    m_resumePosition = -1;
    if (m_resumeTarget <= 0 || m_resumeSeekOutstanding || m_resumeAcceptedAt.isValid())
        return;
    if (m_resumeAttempts >= kMaxResumeAttempts) {
        logLine(
            QStringLiteral("The renderer did not move to the resume point; playing on from where it is."));
        m_resumeTarget = -1;
        return;
    }
    const float target = m_resumeTarget;
    if (hlsServer() && segmentLength() > 0 &&
        !QFileInfo::exists(segmentPath(int(std::floor(double(target) / segmentLength()))))) {
        // Not segmented yet: the ordinary seek pre-caches first, then seeks.
        m_resumeTarget = -1;
        seek(target);
        return;
    }
    const auto transport = avTransport();
    if (!transport)
        return;
    ++m_resumeAttempts;
    m_resumeSeekOutstanding = true;
    logLine(QStringLiteral("Resuming playback at %1 seconds...").arg(double(target), 0, 'f', 0));
    const QString timeString = DlnaMetadataBuilder::secondsIntoTimeString(int(target));
    logLine(QStringLiteral("Seeking to %1...").arg(timeString));
    const quint64 handOver = m_handOver;
    std::weak_ptr<DlnaSender> weak = weakSelf();
    transport->seek(kInstanceID, QStringLiteral("REL_TIME"), timeString,
                    [weak, handOver, target](bool, const UPPError& error) {
                        const auto self = weak.lock();
                        if (!self || self->m_handOver != handOver)
                            return;
                        self->m_resumeSeekOutstanding = false;
                        logCommandResult(QStringLiteral("Seek request"), error);
                        if (error || self->m_resumeTarget != target)
                            return; // tried again on the next position report
                        // Accepted is not done: renderers may acknowledge a seek they cannot
                        // make yet. The positions that follow tell.
                        self->m_resumeAcceptedAt.start();
                        self->anchorClock(double(int(target)));
                    });
}

void DlnaSender::checkResumePosition(double position, bool reported)
{
    if (m_resumeTarget <= 0 || m_resumeSeekOutstanding)
        return;
    if (!m_resumeAcceptedAt.isValid()) {
        // The last try was refused (the renderer was not ready): again once it makes progress.
        if (reported && position > 0)
            sendResumeSeekIfPending();
        return;
    }
    if (m_resumeAcceptedAt.elapsed() < m_resumeCheckDelayMs)
        return;
    m_resumeAcceptedAt.invalidate();
    if (!reported || position >= double(m_resumeTarget) - kEndTolerance) {
        // Where it plays now (a renderer that reports no position cannot be checked).
        m_resumeTarget = -1;
        return;
    }
    logLine(QStringLiteral("The renderer plays at %1 s, not at the resume point %2 s; seeking again.")
                .arg(position, 0, 'f', 0)
                .arg(double(m_resumeTarget), 0, 'f', 0));
    sendResumeSeekIfPending();
}

// ---- The playing clock

double DlnaSender::estimatedPosition() const
{
    return m_anchorPosition + (m_clockRunning ? double(m_anchorTimer.elapsed()) / 1000.0 : 0.0);
}

void DlnaSender::anchorClock(double position)
{
    m_anchorPosition = position;
    m_anchorTimer.start();
}

void DlnaSender::startClock()
{
    if (m_clockRunning)
        return;
    m_anchorTimer.start();
    m_clockRunning = true;
}

void DlnaSender::stopClock()
{
    m_anchorPosition = estimatedPosition();
    m_clockRunning = false;
}

// ---- Events

void DlnaSender::eventReceived(const QVariantMap& event)
{
    logLine(QStringLiteral("Event received:\n%1").arg(describe(event)));
    if (!event.contains(QStringLiteral("Event")))
        return;
    // Reports that belong to no running hand-over (a restart in progress, a finished stream, the
    // previous link's last words) change nothing.
    if (state() != MVDeviceSenderStatePlaying)
        return;
    const QVariantMap variables = event.value(QStringLiteral("Event")).toMap();
    const QString transportState = variables.value(QStringLiteral("TransportState")).toString();
    const bool errorOccurred =
        variables.value(QStringLiteral("TransportStatus")).toString() == QLatin1String("ERROR_OCCURRED");

    if (transportState == QLatin1String("PLAYING")) {
        if (!m_playingSeen) {
            m_playingSeen = true;
            m_playingSince.start();
        }
        m_waitingForStopResponseBeforePlaying = false;
        // For a file the start check goes on until a position report confirms PLAYING (see
        // handlePositionInfo); a live stream has neither a duration nor, on many renderers, a
        // position, so PLAYING alone ends it.
        if (isMirroring())
            invalidatePlaybackStartCheckTimer();
        startClock();
        if (!isMirroring()) {
            sendResumeSeekIfPending();
            notePlayingItemStateChanged(MVPlaylistItemStatePlaying);
        }
        startUpdatingTimeline();
    } else if (transportState == QLatin1String("STOPPED")) {
        handleStopped(variables);
    } else if (transportState == QLatin1String("PAUSED_PLAYBACK")) {
        stopClock();
        logLine(QStringLiteral("Paused."));
        if (!isMirroring())
            notePlayingItemStateChanged(MVPlaylistItemStatePaused);
    } else if (errorOccurred) {
        errorDidOccur();
    }
}

void DlnaSender::handleStopped(const QVariantMap& variables)
{
    if (variables.value(QStringLiteral("TransportStatus")).toString() == QLatin1String("ERROR_OCCURRED")) {
        errorDidOccur();
        return;
    }
    if (m_waitingForStopResponseBeforePlaying) {
        // The answer to the Stop sent before the hand-over.
        m_waitingForStopResponseBeforePlaying = false;
        return;
    }
    stopClock();
    const auto media = streamingMedia();
    const double d = std::ceil(media ? double(media->duration()) : 0.0);
    // Where it stopped: the last answer plus the time played since (a poll that failed or came
    // late is no position), or the playing time alone for a renderer that reports none.
    const double estimate = std::ceil(qMin(estimatedPosition(), d > 0 ? d : estimatedPosition()));
    const bool playedToTheEnd =
        !isMirroring() && m_playingSeen && d > 0 &&
        ((m_progressSeen && std::ceil(m_lastPolledPosition) == 0) || d - estimate <= kEndTolerance);
    if (!playedToTheEnd &&
        (!m_playingSeen || (!m_progressSeen && m_playingSince.elapsed() < kRefusalWindowMs))) {
        // It took the stream up and dropped it before playing any of it: it refused the media.
        logLine(QStringLiteral("The renderer stopped before playing anything."));
        errorDidOccur();
        return;
    }
    if (isMirroring()) {
        // Stopped on the device after it played: an ordinary stop.
        mirroringDidFinish();
        stopThroughController();
        return;
    }
    if (!m_progressSeen)
        setCurrentPosition(estimate);
    playbackDidFinish();
    const double p = m_progressSeen ? std::ceil(currentPosition()) : estimate;
    logLine(QStringLiteral("Playback stopped at %1/%2.").arg(p, 0, 'f', 0).arg(d, 0, 'f', 6));
    if (playedToTheEnd) {
        logLine(QStringLiteral("Playback has finished."));
        mv::NotificationCenter::defaultCenter().post(MVNotificationExternalPlaybackDidFinish, nullptr);
    } else {
        stopThroughController();
    }
}

// ---- Polling

void DlnaSender::startUpdatingTimeline()
{
    if (m_pollingTimer.isActive())
        return;
    m_pollOutstanding = false;
    m_pollingTimer.start();
}

void DlnaSender::getPositionAndTrackInfo()
{
    const auto transport = avTransport();
    if (!transport)
        return;
    // One question at a time: a renderer that is slow to answer is not asked again meanwhile.
    if (m_pollOutstanding)
        return;
    m_pollOutstanding = true;
    const quint64 handOver = m_handOver;
    std::weak_ptr<DlnaSender> weak = weakSelf();
    transport->getPositionInfo(
        kInstanceID, [weak, handOver](const QVariantMap& response, const UPPError& error) {
            const auto self = weak.lock();
            if (!self)
                return;
            self->m_pollOutstanding = false;
            if (self->m_handOver != handOver || self->state() != MVDeviceSenderStatePlaying ||
                !self->m_pollingTimer.isActive())
                return;
            if (error)
                self->handlePollFailure(error);
            else
                self->handlePositionInfo(response);
        });
    if (isMirroring() ||
        (host() && host()->playingItem() && host()->playingItem()->state() == MVPlaylistItemStatePlaying))
        setSessionDuration(sessionDuration() + 1);
}

void DlnaSender::handlePollFailure(const UPPError& error)
{
    logLine(QStringLiteral("Error: %1").arg(errorText(error)));
    if (error.isNetworkUnreachable()) {
        targetLost();
        return;
    }
    if (error.kind != UPPError::Transport && error.kind != UPPError::Timeout) {
        // The renderer answered (it may not know the action): it is there, and it tells nothing
        // about the position.
        m_pollsFailingSince.invalidate();
        if (m_playingSeen && !m_otherReportSincePlaying) {
            m_otherReportSincePlaying = true;
            invalidatePlaybackStartCheckTimer();
        }
        return;
    }
    // No answer at all: a renderer that went away without saying goodbye is not asked for ever.
    if (!m_pollsFailingSince.isValid())
        m_pollsFailingSince.start();
    else if (m_pollsFailingSince.elapsed() >= m_lostRendererAfterMs)
        targetLost();
}

void DlnaSender::targetLost()
{
    const auto keepAlive = shared_from_this();
    logLine(QStringLiteral("Lost %1.").arg(deviceFriendlyName()));
    if (isMirroring()) {
        mirroringDidFinish();
    } else {
        stopClock();
        if (!m_progressSeen && m_playingSeen)
            setCurrentPosition(estimatedPosition());
        playbackDidFinish();
    }
    if (mv::SenderHost* controller = host()) {
        controller->restartDlnaDevicesDiscovery();
        controller->handleTargetDeviceDisappeared();
    }
    // Stops the stream where the controller did not (no host, or it kept the sender).
    stopThroughController();
}

void DlnaSender::handlePositionInfo(const QVariantMap& response)
{
    m_pollsFailingSince.invalidate();
    logLine(QStringLiteral("Position Info:\n%1").arg(describe(response)));
    const QString relTime = response.value(QStringLiteral("RelTime")).toString();
    const QString trackDuration = response.value(QStringLiteral("TrackDuration")).toString();
    const double relSeconds = DlnaMetadataBuilder::timeInSecondsFromString(relTime);
    double duration = DlnaMetadataBuilder::timeInSecondsFromString(trackDuration);

    // After PLAYING, the start check ends with the first report that is not "0 of 0".
    if (m_playingSeen && !m_progressSeen && !m_otherReportSincePlaying) {
        const bool zeroOfZero =
            relTime.count(u':') == 2 && trackDuration.count(u':') == 2 && relSeconds == 0 && duration == 0;
        if (zeroOfZero) {
            ++m_zeroReportsSincePlaying;
        } else {
            m_otherReportSincePlaying = true;
            invalidatePlaybackStartCheckTimer();
        }
    }

    // A position once the renderer has shown one above 0; before, a 0 (or no RelTime, or
    // "NOT_IMPLEMENTED") tells nothing.
    const bool reported = response.contains(QStringLiteral("RelTime")) && (relSeconds > 0 || m_progressSeen);
    const auto media = streamingMedia();
    const double offset = !isMirroring() && hlsServer() && media && media->startingSegmentNumber() != 0
                              ? double(media->startingSegmentNumber()) * segmentLength()
                              : 0.0;
    if (reported) {
        // A stream started at a later segment counts its time from that segment.
        setCurrentPosition(relSeconds + offset);
        m_lastPolledPosition = currentPosition();
        anchorClock(currentPosition());
        if (relSeconds > 0)
            noteProgress();
    } else if (m_playingSeen && !isMirroring()) {
        setCurrentPosition(estimatedPosition());
    }
    if (isMirroring())
        return;
    checkResumePosition(currentPosition(), reported);
    // The renderer's duration, else (none, or 0) the media's.
    if (duration > 0)
        duration = std::floor(duration + offset);
    else if (media)
        duration = std::floor(double(media->duration()));
    if (!reported && !m_playingSeen)
        return; // nothing to show yet
    updatePlayingItemDurationIfNeeded();
    mv::NotificationCenter::defaultCenter().post(
        MVNotificationExternalPlaybackPositionDidChange, this,
        {{MVUserInfoKeyPosition, currentPosition()}, {MVUserInfoKeyDuration, qint64(duration)}});
}

void DlnaSender::noteProgress()
{
    invalidatePlaybackStartCheckTimer();
    m_progressSeen = true;
    // The PLAYING event may have been lost (it races with the subscription's answer).
    if (!m_playingSeen) {
        m_playingSeen = true;
        m_playingSince.start();
    }
    startClock();
    sendResumeSeekIfPending();
}

void DlnaSender::stopRequestingPositionInfoAndUnsubscribeFromEvents()
{
    m_pollingTimer.stop();
    m_pollOutstanding = false;
    if (!m_subscribed)
        return;
    m_subscribed = false;
    if (const auto transport = avTransport()) {
        UPPEventSubscriptionManager& manager =
            m_subscriptionManager ? *m_subscriptionManager : UPPEventSubscriptionManager::sharedManager();
        manager.removeObserver(this, *transport, nullptr);
    }
}

// ---- Start check

void DlnaSender::schedulePlaybackStartCheck()
{
    invalidatePlaybackStartCheckTimer();
    const qint64 seconds = qMax<qint64>(1, MVUserDefaults::playbackStartTimeout());
    m_startCheckTimer.start(int(qMin<qint64>(seconds, 24 * 3600) * 1000));
}

void DlnaSender::invalidatePlaybackStartCheckTimer()
{
    m_startCheckTimer.stop();
}

void DlnaSender::playbackStartTimeoutOccurred()
{
    if (m_playingSeen) {
        if (m_zeroReportsSincePlaying > 0 && !m_otherReportSincePlaying) {
            // PLAYING, yet every report since said 0 of 0: it took the media up and plays
            // nothing of it (a renderer that cannot read the file may say no more than that).
            logLine(
                QStringLiteral("The renderer reports playing but shows neither a position nor a duration."));
            errorDidOccur();
        }
        return; // PLAYING ended the check
    }
    QString info = Localizer::format(QStringLiteral("alert.playbackStartTimeout.info"),
                                     {qint64(MVUserDefaults::playbackStartTimeout())});
    if (!isMirroring() && isNativePlaybackActive())
        info += QStringLiteral("\n\n") + nativePlaybackTip();
    alertAndStop(Localizer::localizedStringForKey(QStringLiteral("alert.playbackStartTimeout.title")), info);
}

// ---- Ends of a stream

void DlnaSender::stopPlayback()
{
    const auto keepAlive = shared_from_this();
    if (state() != MVDeviceSenderStateStopped) {
        // The resume point of a renderer that reports no position: the time it played.
        if (!isMirroring() && m_playingSeen && !m_progressSeen)
            setCurrentPosition(estimatedPosition());
        setState(MVDeviceSenderStateStopped);
        stopRequestingPositionInfoAndUnsubscribeFromEvents();
        stop();
        stopHLS();
        if (isMirroring())
            stopMirroring();
    }
    if (!isMirroring()) {
        saveStoppedPositionInPlayingItem();
        cleanUp();
    }
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    invalidatePlaybackStartCheckTimer();
}

void DlnaSender::playbackDidFinish()
{
    setState(MVDeviceSenderStateStopped);
    stopHLS();
    stopRequestingPositionInfoAndUnsubscribeFromEvents();
    invalidatePlaybackStartCheckTimer();
}

void DlnaSender::mirroringDidFinish()
{
    setState(MVDeviceSenderStateStopped);
    stopMirroring();
    stopRequestingPositionInfoAndUnsubscribeFromEvents();
    invalidatePlaybackStartCheckTimer();
}

void DlnaSender::errorDidOccur()
{
    const auto keepAlive = shared_from_this();
    if (isMirroring()) {
        // The stream has ended (state 11), so nothing happens during the alert; the controller
        // stops afterwards, as it lets go of the sender.
        mirroringDidFinish();
        runAlertFailedToMirrorScreen();
        stopThroughController();
        return;
    }
    playbackDidFinish();
    QString info = Localizer::localizedStringForKey(QStringLiteral("streaming.errorInfo.unsupportedFormat"));
    if (isNativePlaybackActive())
        info += QStringLiteral("\n\n") + nativePlaybackTip();
    alertAndStop(Localizer::localizedStringForKey(QStringLiteral("upnpError.failedToPlayOnDevice")), info);
}

// ---- Mirroring

void DlnaSender::startMirroring()
{
    noteMirroringStarted();
    logLine(QStringLiteral("Mirror to %1").arg(m_renderer ? m_renderer->toString() : QString()));
    if (!avTransport()) {
        alertAndStop(
            Localizer::format(QStringLiteral("upnpError.unableToStreamToDevice"), {deviceFriendlyName()}),
            Localizer::localizedStringForKey(QStringLiteral("upnpErrorInfo.noAVTServiceProvided")));
        return;
    }
    setLink(QString());
    if (!MVCaptureEngine::sharedCaptureEngine().startRecording()) {
        stopThroughController();
        return;
    }
    const quint16 port = host() ? host()->fileServerPort() : 0;
    if (port == 0) {
        logLine(QStringLiteral("The file server is not running; cannot mirror."));
        stopThroughController();
        return;
    }
    m_address = localAddress();
    // The file server streams the capture under this path (on its own port, never an HLS server's).
    setLink(QStringLiteral("http://%1:%2/mirroring/dummy.ts").arg(m_address).arg(port));
    logLine(QStringLiteral("Requesting playback of %1").arg(link()));
    m_metadata = metadataForScreenCapture();
    setAVTransportURI();
}

void DlnaSender::stopMirroring()
{
    MVCaptureEngine::sharedCaptureEngine().stopRecording();
    sendGAEventOnStopMirroring();
    setMirroring(false);
    noteMirroringStateChanged();
}

// ---- Descriptions

QString DlnaSender::metadataForMediaItem(const QString& title, const QString& uri, bool isAudio,
                                         const QString& artist, const QString& albumName,
                                         const QString& artURI, const QStringList& subtitleURIs) const
{
    DlnaMetadataBuilder::MediaItem item;
    item.title = title;
    item.uri = uri;
    item.isAudio = isAudio;
    item.artist = artist;
    item.albumName = albumName;
    item.artURI = artURI;
    item.subtitleURIs = subtitleURIs;
    item.mimeType = m_transferMimeType;
    item.facts = DlnaMetadataBuilder::factsForMedia(streamingMedia().get());
    return DlnaMetadataBuilder::metadataForMediaItem(item);
}

QString DlnaSender::metadataForVideoItem(const QString& title, const QString& uri,
                                         const QStringList& subtitleURIs) const
{
    return metadataForMediaItem(title, uri, false, {}, {}, {}, subtitleURIs);
}

QString DlnaSender::metadataForAudioItem(const QString& uri, const QString& artURI) const
{
    const auto media = streamingMedia();
    const QMap<QString, QString> tags = media ? media->metadata() : QMap<QString, QString>();
    QString title = tags.value(QStringLiteral("title"));
    if (title.isEmpty() && media)
        title = QFileInfo(media->path()).completeBaseName();
    return metadataForMediaItem(title, uri, true, tags.value(QStringLiteral("artist")),
                                tags.value(QStringLiteral("album")), artURI, {});
}

QString DlnaSender::metadataForScreenCapture() const
{
    QString title = QGuiApplication::applicationDisplayName();
    if (title.isEmpty())
        title = QStringLiteral("Mirvane");
    return DlnaMetadataBuilder::metadataForScreenCapture(title, QDateTime::currentDateTime(), link());
}

// ---- Media road

QStringList DlnaSender::supportedMimeTypesFromSink(const QString& sink)
{
    QStringList types;
    for (const QString& entry : sink.split(u',')) {
        const QStringList parts = entry.trimmed().split(u':');
        if (parts.size() == 4)
            types.append(parts.at(2));
    }
    return types;
}

QString DlnaSender::chooseTransferMimeType(const QStringList& candidates, const QStringList& supported)
{
    if (candidates.isEmpty())
        return {};
    if (supported.contains(QStringLiteral("*")))
        return candidates.first();
    for (const QString& candidate : candidates) {
        if (supported.contains(candidate))
            return candidate;
    }
    return {};
}

QString DlnaSender::hlsMimeTypeForSink(const QStringList& supported)
{
    static const QStringList hlsTypes = {
        QStringLiteral("application/vnd.apple.mpegurl"), QStringLiteral("application/x-mpegURL"),
        QStringLiteral("audio/x-mpegurl"), QStringLiteral("video/x-mpegurl")};
    for (const QString& type : supported) {
        if (hlsTypes.contains(type, Qt::CaseInsensitive))
            return type;
    }
    return QStringLiteral("application/x-mpegURL");
}

void DlnaSender::noteSupportedMimeTypes(const QStringList& supported)
{
    m_protocolInfoAsked = true;
    m_supportedMimeTypes = supported;
}

// ---- Media road: start

void DlnaSender::play(const QUrl& url, float startPosition)
{
    if (!avTransport()) {
        alertAndStop(
            Localizer::format(QStringLiteral("upnpError.unableToStreamToDevice"), {deviceFriendlyName()}),
            Localizer::localizedStringForKey(QStringLiteral("upnpErrorInfo.noAVTServiceProvided")));
        return;
    }
    m_resumePosition = startPosition;
    logLine(QStringLiteral("Stream %1 to %2").arg(url.toLocalFile(), m_renderer->toString()));
    startParsingMedia(url, startPosition);
}

void DlnaSender::mediaDidFinishParsing()
{
    const auto media = streamingMedia();
    const QString extension = QFileInfo(media->path()).suffix().toLower();
    const bool audio = MVExtensionLists::isExtension(extension, MVFileClassAudio);
    const bool webm = extension == QLatin1String("webm");

    if (MVUserDefaults::usesNativePlaybackWhenStreaming() && canPlayNatively()) {
        const auto connectionManager = m_renderer->connectionManagerService();
        if (connectionManager) {
            std::weak_ptr<DlnaSender> weak = weakSelf();
            const bool isAudio = audio && !webm;
            connectionManager->getProtocolInfo(
                [weak, isAudio](const QVariantMap& response, const UPPError& error) {
                    if (const auto self = weak.lock())
                        self->protocolInfoReceived(response, error, isAudio);
                });
            return;
        }
        // Without a ConnectionManager the renderer cannot say what it takes: convert.
        logLine(QStringLiteral("The renderer has no ConnectionManager service; streaming through HLS."));
    }
    if (audio && !webm)
        presegmentMedia();
    else
        prepareToPlay();
}

void DlnaSender::protocolInfoReceived(const QVariantMap& response, const UPPError& error, bool isAudio)
{
    if (state() != MVDeviceSenderStatePlayRequested)
        return;
    m_transferMimeType.clear();
    m_protocolInfoAsked = true;
    if (error) {
        logLine(QStringLiteral("GetProtocolInfo failed: %1").arg(errorText(error)));
    } else {
        logLine(QStringLiteral("Protocol Info:\n%1").arg(describe(response)));
        if (response.contains(QStringLiteral("Sink"))) {
            const QStringList supported =
                supportedMimeTypesFromSink(response.value(QStringLiteral("Sink")).toString());
            logLine(QStringLiteral("Supported MIME types:\n%1").arg(supported.join(u'\n')));
            noteSupportedMimeTypes(supported);
            const auto media = streamingMedia();
            m_transferMimeType = chooseTransferMimeType(
                MVMIMETypeAdditions::zr_guessedMIMETypes(media ? media->path() : QString()), supported);
        }
    }
    if (!m_transferMimeType.isEmpty() && host() && host()->fileServerPort() != 0) {
        setNativePlaybackActive(true);
        if (isAudio) {
            logLine(QStringLiteral("Trying native playback..."));
            extractArtworkThen(
                [](DlnaSender& self, const QString& path) { self.startNativeAudioPlayback(path); });
            return;
        }
    }
    if (isAudio)
        presegmentMedia();
    else
        prepareToPlay();
}

bool DlnaSender::canPlayNatively() const
{
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    if (item && (!item->selectedExternalAudioTrack().isEmpty() ||
                 (item->selectedAudioID() != -1 && item->selectedAudioID() != 0)))
        return false;
    const auto media = streamingMedia();
    if (!media)
        return false;
    const auto videos = media->streamsOfType<ZRVideoStream>();
    for (const auto& video : videos) {
        const QString codec = video->codec();
        if (codec == QLatin1String("prores") || codec == QLatin1String("dnxhd"))
            return false;
    }
    if (QFileInfo(media->path()).suffix().toLower() == QLatin1String("webm"))
        return !videos.isEmpty();
    return true;
}

void DlnaSender::startStreaming()
{
    if (isNativePlaybackActive())
        startNativePlayback();
    else
        presegmentMedia();
}

// ---- HLS

QString DlnaSender::segmentPath(int segment) const
{
    return QDir(hlsDirectory()).filePath(QStringLiteral("stream/0/%1.ts").arg(segment));
}

void DlnaSender::setCaching(bool caching)
{
    setCachingInProgress(caching);
}

void DlnaSender::configureSegmenterWithLastPlayedSegmentNumber(quint64 segmentNumber)
{
    MVDeviceSender::configureSegmenterWithLastPlayedSegmentNumber(segmentNumber);
    if (m_renderer && UPPBasicDeviceAdditions::isSamsungTV(*m_renderer)) {
        // The stream itself begins at the resume point: Samsung renderers get no resume seek.
        m_resumePosition = -1;
        if (const auto media = streamingMedia())
            media->setStartingSegmentNumber(int(qMin<quint64>(segmentNumber, quint64(INT_MAX))));
    }
}

void DlnaSender::segmenterDidExtractSegment(int segment)
{
    if (!countPrecachedSegment(segment))
        return;
    if (isCachingInProgress()) {
        didFinishCaching();
        setCaching(false);
        resumePlaybackAfterPrecaching();
    } else {
        didStartPlayback();
        startHLS();
    }
}

bool DlnaSender::shouldSuspendSegmenting()
{
    return !isCachingInProgress();
}

void DlnaSender::handleNotEnoughSegmentsReadyForDeployment()
{
    if (isCachingInProgress())
        return;
    const double length = segmentLength();
    if (!hlsServer() || !streamingMedia() || length <= 0)
        return;
    logLine(QStringLiteral("Not enough segments ready for deployment. Pausing and starting pre-caching..."));
    pause();
    setSeekPosition(-1);
    startCachingFromSegment(qint64(std::floor(currentPosition() / length)));
}

void DlnaSender::startHLS()
{
    const auto server = hlsServer();
    if (!server)
        return;
    // The HLS type to announce comes from the renderer's Sink list: renderers that check the
    // type of SetAVTransportURI against it refuse any other spelling.
    const auto connectionManager = m_renderer ? m_renderer->connectionManagerService() : nullptr;
    if (!m_protocolInfoAsked && connectionManager) {
        m_protocolInfoAsked = true;
        std::weak_ptr<DlnaSender> weak = weakSelf();
        connectionManager->getProtocolInfo(
            [weak, server](const QVariantMap& response, const UPPError& error) {
                const auto self = weak.lock();
                if (!self || self->hlsServer() != server)
                    return;
                if (error) {
                    logLine(QStringLiteral("GetProtocolInfo failed: %1").arg(errorText(error)));
                } else if (response.contains(QStringLiteral("Sink"))) {
                    self->noteSupportedMimeTypes(
                        supportedMimeTypesFromSink(response.value(QStringLiteral("Sink")).toString()));
                }
                self->continueHLSHandOver();
            });
        return;
    }
    continueHLSHandOver();
}

void DlnaSender::continueHLSHandOver()
{
    const auto server = hlsServer();
    if (!server)
        return;
    m_address = localAddress();
    setLink(QStringLiteral("http://%1:%2").arg(m_address).arg(server->listeningPort()));
    logLine(QStringLiteral("Requesting playback of %1").arg(link()));
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    const QString title = item ? item->title() : QFileInfo(streamingMedia()->path()).completeBaseName();
    const auto media = streamingMedia();
    const QString mimeType = hlsMimeTypeForSink(m_supportedMimeTypes);
    if (media && media->isAudio()) {
        extractArtworkThen([mimeType](DlnaSender& self, const QString& path) {
            if (!self.hlsServer())
                return;
            const QString artURI = !path.isEmpty() && QFileInfo::exists(path)
                                       ? QStringLiteral("http://%1:%2/artwork.jpg")
                                             .arg(self.m_address)
                                             .arg(self.hlsServer()->listeningPort())
                                       : QString();
            self.m_transferMimeType = mimeType;
            self.m_metadata = self.metadataForAudioItem(self.link(), artURI);
            self.setAVTransportURI();
        });
        return;
    }
    m_transferMimeType = mimeType;
    m_metadata = metadataForVideoItem(title, link(), {});
    logLine(QStringLiteral("Metadata: %1.").arg(m_metadata));
    setAVTransportURI();
}

void DlnaSender::extractArtworkThen(std::function<void(DlnaSender& self, const QString& path)> next)
{
    const auto media = streamingMedia();
    const QString folder = QDir(hlsDirectory()).filePath(QStringLiteral("artwork"));
    QDir().mkpath(folder);
    // Both the answer and the time-out run on the main thread; the first one wins.
    auto answered = std::make_shared<bool>(false);
    std::weak_ptr<DlnaSender> weak = weakSelf();
    const auto finish = [weak, answered, next = std::move(next)](const QString& path) {
        if (*answered)
            return;
        *answered = true;
        if (const auto self = weak.lock())
            next(*self, path);
    };
    QTimer::singleShot(kArtworkWaitMs, this, [answered, finish] {
        if (*answered)
            return;
        logLine(QStringLiteral("The album artwork was not extracted in %1 s; going on without it.")
                    .arg(kArtworkWaitMs / 1000));
        finish(QString());
    });
    if (media)
        media->extractAlbumArtworkTo(folder, finish);
    else
        finish(QString());
}

void DlnaSender::restartHLS()
{
    // A newer restart replaces one still pending.
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    setState(MVDeviceSenderStateRestarting);
    const bool wasNative = isNativePlaybackActive();
    setNativePlaybackActive(false);
    setCaching(false);
    stopRequestingPositionInfoAndUnsubscribeFromEvents();
    invalidatePlaybackStartCheckTimer();
    stop();
    stopHLS();
    willRestartHLS();
    std::weak_ptr<DlnaSender> weak = weakSelf();
    const auto media = streamingMedia();
    QList<std::shared_ptr<ZRSubtitleStream>> textStreams;
    if (wasNative && media) {
        for (const auto& stream : media->streamsOfType<ZRSubtitleStream>()) {
            if (!stream->isImageBased() && !stream->convertedSubtitlePath().isEmpty())
                textStreams << stream;
        }
    }
    if (!textStreams.isEmpty()) {
        // The subtitles were made as SRT files for the renderer; HLS carries WebVTT.
        const auto queue = std::make_shared<mv::OperationQueue>(QStringLiteral("DLNA subtitle conversion"));
        setSubtitleConversionQueue(queue);
        willStartActionWithTitle(Localizer::localizedStringForKey(QStringLiteral("hlsStatusMsg3")),
                                 double(textStreams.size()),
                                 &MVDeviceSender::cancelConvertingExternalSubtitles, nullptr);
        subtitleToConvertCount = quint64(textStreams.size());
        convertedSubtitleCount = 0;
        for (const auto& stream : textStreams) {
            auto operation = std::make_shared<ZRSubtitleConversionOperation>(
                stream->convertedSubtitlePath(), [weak](const QVariantMap& result) {
                    if (const auto self = weak.lock())
                        self->subtitleReconverted(result);
                });
            operation->setShouldRename(false);
            operation->setOutputFormat(QStringLiteral("vtt"));
            queue->add(operation);
        }
        return;
    }
    mv::MainQueue::postAfter(&m_delayedCallOwner, 1000, [weak] {
        if (const auto self = weak.lock())
            self->doRestartHLS();
    });
}

int DlnaSender::confirmToSeekWhenHLSToTime(float seconds)
{
    mv::AlertRequest request;
    request.style = mv::AlertStyle::Warning;
    request.message = Localizer::localizedStringForKey(QStringLiteral("upnp.alert.seekWhenHLS.title"));
    request.informativeText =
        Localizer::format(QStringLiteral("upnp.alert.seekWhenHLS.info"),
                          {DlnaMetadataBuilder::secondsIntoTimeString(int(qMax(0.0f, seconds)))});
    request.buttons = {Localizer::yesButtonTitle(), Localizer::noButtonTitle()};
    request.suppressionTitle = Localizer::dontAskAgainButtonTitle();
    const mv::AlertResponse response = host() ? host()->runModalAlert(request) : mv::AlertResponse{0, false};
    if (response.suppressed)
        MVUserDefaults::setDontAskAgainSeekWhenHLS(true);
    return response.button == 0 ? 1000 : 1001;
}

void DlnaSender::startPrecachingBeforeSeekingToPosition(float seconds, int segmentNumber)
{
    if (!startCachingFromSegment(segmentNumber))
        return;
    logLine(QStringLiteral("Starting to pre-cache %1 segments...").arg(segmentCountToPrecache));
    setSeekPosition(seconds);
    hlsServer()->segmenter()->forceStartSegmentingAtOffset(double(segmentNumber) * segmentLength());
}

void DlnaSender::resumePlaybackAfterPrecaching()
{
    logLine(QStringLiteral("Resuming playback after pre-caching..."));
    if (seekPosition() == -1) {
        play();
        return;
    }
    if (hlsServer() && m_renderer && UPPBasicDeviceAdditions::isSamsungTV(*m_renderer)) {
        if (const auto media = streamingMedia())
            media->setStartingSegmentNumber(int(std::floor(seekPosition() / segmentLength())));
        segmentCountToPrecache = 0;
        setSeekPosition(-1);
        startHLS();
        return;
    }
    const auto transport = avTransport();
    if (!transport)
        return;
    const QString target = DlnaMetadataBuilder::secondsIntoTimeString(int(qMax(0.0, seekPosition())));
    logLine(QStringLiteral("Seeking to %1...").arg(target));
    transport->seek(kInstanceID, QStringLiteral("REL_TIME"), target,
                    commandCompletion(
                        QStringLiteral("Seek request"),
                        [](const QString& error) {
                            return Localizer::format(QStringLiteral("upnpError.seekFailed"), {error});
                        },
                        [](DlnaSender& self) {
                            self.setSeekPosition(-1);
                            self.pauseThenPlay();
                        }));
}

void DlnaSender::pauseThenPlay()
{
    const auto transport = avTransport();
    if (!transport)
        return;
    if (state() != MVDeviceSenderStatePlaying) {
        play();
        return;
    }
    // Play goes out once the renderer has answered the pause (whatever it answered): sent
    // together, the two may arrive the other way round and leave the renderer paused.
    std::weak_ptr<DlnaSender> weak = weakSelf();
    transport->pause(kInstanceID, [weak](bool, const UPPError& error) {
        const auto self = weak.lock();
        if (!self)
            return;
        logCommandResult(QStringLiteral("Pause command"), error);
        self->play();
    });
}

// ---- Subtitles

void DlnaSender::configureSubtitleExtraction(ZRAllSubtitlesAtOnceExtractionOperation& operation)
{
    const bool native = isNativePlaybackActive();
    operation.setFormat(native ? QStringLiteral("srt") : QStringLiteral("vtt"));
    operation.setAllowsASS(native);
}

void DlnaSender::configureSubtitleConversion(ZRSubtitleConversionOperation& operation)
{
    const bool native = isNativePlaybackActive();
    operation.setShouldRename(true);
    operation.setOutputFormat(native ? QStringLiteral("srt") : QStringLiteral("vtt"));
    operation.setAllowsASS(native);
}

ZRHLSReceiverTraits DlnaSender::hlsReceiverTraits() const
{
    ZRHLSReceiverTraits traits;
    traits.samsung = m_renderer && UPPBasicDeviceAdditions::isSamsungTV(*m_renderer);
    return traits;
}

void DlnaSender::logMessage(const QString& text) const
{
    logLine(text);
}

void DlnaSender::subtitleReconverted(const QVariantMap& result)
{
    ++convertedSubtitleCount;
    const auto media = streamingMedia();
    const QString output = result.value(QStringLiteral("output")).toString();
    if (media && result.value(QStringLiteral("status")).toInt() == 0) {
        if (!output.isEmpty()) {
            const QString input = result.value(QStringLiteral("input")).toString();
            for (const auto& stream : media->streamsOfType<ZRSubtitleStream>()) {
                if (stream->convertedSubtitlePath() == input) {
                    stream->setConvertedSubtitlePath(output);
                    ZRWebVTTParser parser(output);
                    if (const auto cues = parser.parse())
                        stream->setCues(*cues);
                }
            }
            logLine(QStringLiteral("Subtitles %1 re-converted to %2.").arg(input, output));
        } else {
            logLine(QStringLiteral("Failed to re-convert subtitles."));
        }
    }
    increaseCurrentActionProgressBy(1);
    if (convertedSubtitleCount == subtitleToConvertCount)
        doRestartHLS();
}

void DlnaSender::selectSubtitleID(int subtitleID)
{
    if (!streamingMedia())
        return;
    if (applySubtitleChoice(subtitleID))
        restartHLS();
    else if (isNativePlaybackActive())
        restartNativePlayback();
    else
        restartHLS();
}

// ---- Native playback

void DlnaSender::startNativePlayback()
{
    const auto media = streamingMedia();
    if (!media || !host())
        return;
    media->setCurrentSubtitleID(ZRSubtitleIDSelectedByDevice);
    media->setSubtitlesToBurnIntoVideo(nullptr);
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    const auto subtitles = media->streamsOfType<ZRSubtitleStream>();
    if (item) {
        const int chosen = item->selectedSubID();
        if (chosen == ZRSubtitleIDDisabled) {
            media->setCurrentSubtitleID(ZRSubtitleIDDisabled);
        } else if (chosen != ZRSubtitleIDSelectedByDevice && !subtitles.isEmpty()) {
            if (item->selectedSubType() == 2) {
                // Picture subtitles cannot be sent with the file.
                item->setSelectedSubID(ZRSubtitleIDSelectedByDevice);
            } else if (item->selectedSubType() == 1) {
                for (const auto& stream : subtitles) {
                    if (int(stream->type()) == 1 && QFileInfo(stream->path()).fileName() ==
                                                        QFileInfo(item->selectedExternalSub()).fileName()) {
                        media->setCurrentSubtitleID(stream->subindex());
                        break;
                    }
                }
            } else if (item->selectedSubType() == 0) {
                for (const auto& stream : subtitles) {
                    if (int(stream->type()) == 0 && stream->subindex() == chosen) {
                        if (stream->isImageBased())
                            item->setSelectedSubID(ZRSubtitleIDSelectedByDevice);
                        else
                            media->setCurrentSubtitleID(chosen);
                        break;
                    }
                }
            }
        }
    }
    if (host()) {
        host()->fillSubtitleTracksMenu();
        host()->fillAudioTracksMenu();
    }

    QString title = media->metadata().value(QStringLiteral("title"));
    if (title.isEmpty())
        title = QFileInfo(media->path()).completeBaseName();
    m_address = localAddress();

    QStringList subtitleURLs;
    QString forcedSubtitleURL;
    if (media->currentSubtitleID() != ZRSubtitleIDDisabled) {
        for (const auto& stream : subtitles) {
            if (stream->isImageBased() || !QFileInfo::exists(stream->convertedSubtitlePath()))
                continue;
            const QString name =
                host()->serveFileAtPath(stream->convertedSubtitlePath(), QStringLiteral("text/plain"), {});
            if (name.isEmpty())
                continue;
            const QString url =
                QStringLiteral("http://%1:%2/%3").arg(m_address).arg(host()->fileServerPort()).arg(name);
            subtitleURLs << url;
            if (forcedSubtitleURL.isEmpty() && stream->subindex() == media->currentSubtitleID())
                forcedSubtitleURL = url;
        }
    }
    const QString name = host()->serveFileAtPath(media->path(), m_transferMimeType, forcedSubtitleURL);
    if (name.isEmpty()) {
        logLine(QStringLiteral("The file server cannot serve %1.").arg(media->path()));
        stopThroughController();
        return;
    }
    setLink(QStringLiteral("http://%1:%2/%3").arg(m_address).arg(host()->fileServerPort()).arg(name));
    m_metadata = metadataForVideoItem(title, link(), subtitleURLs);
    setAVTransportURI();
}

void DlnaSender::startNativeAudioPlayback(const QString& artworkPath)
{
    const auto media = streamingMedia();
    if (!media || state() != MVDeviceSenderStatePlayRequested || !host())
        return;
    const QString name = host()->serveFileAtPath(media->path(), m_transferMimeType, {});
    if (name.isEmpty()) {
        logLine(QStringLiteral("The file server cannot serve %1.").arg(media->path()));
        stopThroughController();
        return;
    }
    m_address = localAddress();
    const quint16 port = host()->fileServerPort();
    QString artURI;
    if (!artworkPath.isEmpty() && QFileInfo::exists(artworkPath)) {
        const QString art = host()->serveFileAtPath(artworkPath, {}, {});
        if (!art.isEmpty())
            artURI = QStringLiteral("http://%1:%2/%3").arg(m_address).arg(port).arg(art);
    }
    setLink(QStringLiteral("http://%1:%2/%3").arg(m_address).arg(port).arg(name));
    m_metadata = metadataForAudioItem(link(), artURI);
    setAVTransportURI();
}

void DlnaSender::restartNativePlayback()
{
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    setState(MVDeviceSenderStateRestarting);
    m_resumePosition = float(currentPosition());
    stopRequestingPositionInfoAndUnsubscribeFromEvents();
    invalidatePlaybackStartCheckTimer();
    stop();
    std::weak_ptr<DlnaSender> weak = weakSelf();
    mv::MainQueue::postAfter(&m_delayedCallOwner, 1500, [weak] {
        const auto self = weak.lock();
        if (self && self->state() == MVDeviceSenderStateRestarting)
            self->startNativePlayback();
    });
}
