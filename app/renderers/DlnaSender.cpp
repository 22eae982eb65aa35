// DlnaSender: construction, the device, hand-over of a link, transport commands, seeking and the
// playing clock.

#include "renderers/DlnaSender.h"

#include "base/Localizer.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVNetworkUtils.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderHost.h"
#include "media/MVCaptureEngine.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSServer.h"
#include "net/StreamLinkNames.h"
#include "platform/HeldUntilAnswered.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "renderers/DlnaMetadataBuilder.h"
#include "renderers/DlnaSenderLog.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPBasicDeviceAdditions.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRenderingControlService.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <cmath>

using dlna::errorText;
using dlna::logCommandResult;
using dlna::logLine;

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
    // The Stop decided while the hand-over was unanswered outlives this sender.
    if (m_stopHeld && m_stopAfterHandOver) {
        m_stopAfterHandOver->held = true;
        m_stopAfterHandOver->answered = std::exchange(m_heldStopAnswered, {});
    }
    m_pollingTimer.stop();
    m_startCheckTimer.stop();
    UPPEventSubscriptionManager& manager =
        m_subscriptionManager ? *m_subscriptionManager : UPPEventSubscriptionManager::sharedManager();
    if (m_subscribed && m_renderer) {
        if (const auto service = m_renderer->avTransportService())
            manager.removeObserver(this, *service, nullptr);
    }
    if (m_subscribedToVolume && m_renderer) {
        if (const auto service = m_renderer->renderingControlService())
            manager.removeObserver(this, *service, nullptr);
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
    return m_stopDecided ? nullptr : rendererTransport();
}

std::shared_ptr<UPPAVTransportService> DlnaSender::rendererTransport() const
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
    return m_renderer ? m_renderer->displayName() : MVDeviceSender::deviceFriendlyName();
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
    if (m_stopDecided) {
        // A late step of a preparation that the stop ended: nothing of it reaches the renderer.
        logLine(QStringLiteral("The stream was stopped while it was prepared; nothing is handed over."));
        return;
    }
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
    m_lastPollReply.clear();
    m_lastPollRelTime = -1;
    m_playingSeen = false;
    m_progressSeen = false;
    m_noPositionReported = false;
    m_playingSince.invalidate();
    m_subscriptionFailed = false;
    m_transportEventSeen = false;
    m_transportInfoUnanswered = false;
    m_lastPolledTransportState.clear();
    m_transportPlayingPolled = false;
    m_zeroReportsSincePlaying = 0;
    m_otherReportSincePlaying = false;
    m_pollsFailingSince.invalidate();
    m_resumeTarget = -1;
    m_resumeAttempts = 0;
    m_resumeSeekOutstanding = false;
    m_resumeAcceptedAt.invalidate();
    m_resumeChecksWithoutPosition = 0;
    m_ourLinkShownIn.clear();
    // A Stop still held for the link before (a restart's) is overtaken: this link replaces it.
    if (std::exchange(m_stopHeld, false)) {
        if (const auto answered = std::exchange(m_heldStopAnswered, {}))
            answered();
    }
    // The renderer's time 0 is the start of the stream's first segment.
    const auto media = streamingMedia();
    m_clockRunning = false;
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
    m_ourLink = OurLink::Asked;
    m_ourLinkHandOver = handOver;
    if (!m_ourLinks.contains(link())) {
        m_ourLinks.append(link());
        while (m_ourLinks.size() > 8)
            m_ourLinks.removeFirst();
        // Their unique names, looked for in every report.
        m_ourLinkNames.clear();
        for (const QString& ours : std::as_const(m_ourLinks))
            for (const QString& name : mv::StreamLinkNames::namesIn(ours))
                if (!m_ourLinkNames.contains(name))
                    m_ourLinkNames.append(name);
    }
    std::weak_ptr<DlnaSender> weak = weakSelf();
    m_stopAfterHandOver = std::make_shared<StopAfterHandOver>();
    // The request holds its service until it is answered or its deadline passes, so that a Stop
    // decided meanwhile can follow it once this sender is gone.
    transport->setAVTransportURI(
        kInstanceID, escapedLink, m_metadata,
        [weak, handOver, afterGone = m_stopAfterHandOver, held = mv::HeldUntilAnswered::hold(transport),
         service = std::weak_ptr<UPPAVTransportService>(transport)](bool, const UPPError& error) {
            const auto self = weak.lock();
            if (!self) {
                if (const auto transport = service.lock())
                    stopAfterHandOver(transport, *afterGone, !error);
                mv::HeldUntilAnswered::release(held);
                return;
            }
            mv::HeldUntilAnswered::release(held);
            self->handOverAnswered(handOver, !error);
            if (self->m_handOver != handOver || self->state() != MVDeviceSenderStatePlaying)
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
                    [weak, handOver](const std::shared_ptr<UPPEventSubscription>&, const UPPError& error) {
                        if (!error) {
                            logLine(QStringLiteral("Subscribed."));
                            return;
                        }
                        logLine(QStringLiteral("Failed to subscribe."));
                        // No event will tell the renderer's state: the poll asks for it.
                        if (const auto self = weak.lock(); self && self->m_handOver == handOver)
                            self->m_subscriptionFailed = true;
                    });
                // The volume slider shows the renderer's volume, and follows it.
                self->readVolume();
                if (const auto rendering = self->m_renderer->renderingControlService()) {
                    self->m_subscribedToVolume = true;
                    manager.subscribeObserver(
                        self.get(), *rendering, interface,
                        [](const std::shared_ptr<UPPEventSubscription>&, const UPPError& error) {
                            if (error)
                                logLine(QStringLiteral("Failed to subscribe to the volume's events."));
                        });
                }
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

void DlnaSender::stop(std::function<void()> answered)
{
    const auto transport = rendererTransport();
    if (transport && m_ourLink == OurLink::Asked) {
        // Whether the renderer takes our link, the answer to our SetAVTransportURI tells.
        logLine(QStringLiteral("The Stop waits for the renderer's answer to the hand-over."));
        m_stopHeld = true;
        if (answered) {
            m_heldStopAnswered = [earlier = std::move(m_heldStopAnswered), answered = std::move(answered)] {
                if (earlier)
                    earlier();
                answered();
            };
        }
        return;
    }
    if (!transport || m_ourLink != OurLink::Taken) {
        if (transport)
            logLine(QStringLiteral("Nothing of this stream is on the renderer; no Stop is sent."));
        if (answered)
            answered();
        return;
    }
    // From here the renderer holds nothing of ours that plays.
    m_ourLink = OurLink::None;
    sendStop(transport, std::move(answered));
}

void DlnaSender::sendStop(const std::shared_ptr<UPPAVTransportService>& transport,
                          std::function<void()> answered)
{
    // The request holds its service (and with it the connection) until it is answered or its
    // deadline passes: the controller lets this sender go as soon as the stop is decided, and the
    // renderer's device may go with it.
    transport->stop(kInstanceID,
                    [answered = std::move(answered),
                     held = mv::HeldUntilAnswered::hold(transport)](bool, const UPPError& error) {
                        logCommandResult(QStringLiteral("Stop command"), error);
                        if (answered)
                            answered();
                        mv::HeldUntilAnswered::release(held);
                    });
}

void DlnaSender::stopAfterHandOver(std::shared_ptr<UPPAVTransportService> transport, StopAfterHandOver& held,
                                   bool taken)
{
    std::function<void()> answered = std::exchange(held.answered, {});
    if (!held.held || !taken) {
        if (answered)
            answered();
        return;
    }
    held.held = false;
    logLine(QStringLiteral("The renderer took our link after the stream was stopped; sending the Stop."));
    sendStop(transport, std::move(answered));
}

void DlnaSender::handOverAnswered(quint64 handOver, bool taken)
{
    if (m_ourLink != OurLink::Asked || m_ourLinkHandOver != handOver)
        return;
    m_ourLink = taken ? OurLink::Taken : OurLink::None;
    if (!std::exchange(m_stopHeld, false))
        return;
    const auto keepAlive = shared_from_this();
    stop(std::exchange(m_heldStopAnswered, {}));
}

bool DlnaSender::isOurLink(const QString& uri) const
{
    // Our links carry the unique name of their stream, which survives any form a renderer writes
    // them in (or a link of its own holding ours).
    if (mv::StreamLinkNames::carriesAny(uri, m_ourLinkNames))
        return true;
    const QUrl reported(uri.trimmed());
    if (!reported.isValid())
        return false;
    for (const QString& link : m_ourLinks) {
        const QUrl ours(link);
        if (reported.scheme().compare(ours.scheme(), Qt::CaseInsensitive) != 0 ||
            reported.host().compare(ours.host(), Qt::CaseInsensitive) != 0 ||
            reported.port(80) != ours.port(80))
            continue;
        QString base = ours.path();
        if (base.endsWith(u'/'))
            base.chop(1);
        const QString path = reported.path();
        if (path == base || path == base + u'/' || (!base.isEmpty() && path.startsWith(base + u'/')))
            return true;
    }
    return false;
}

bool DlnaSender::reportsOurTrack(const QString& trackURI) const
{
    if (isOurLink(trackURI))
        return true;
    // No link ("", "NOT_IMPLEMENTED") is no sign of another track: while the renderer holds our
    // link (its transport URI, set by us, was not replaced), the track it plays is ours.
    const QString trimmed = trackURI.trimmed();
    return m_ourLink == OurLink::Taken && (trimmed.isEmpty() || QUrl(trimmed).scheme().isEmpty());
}

bool DlnaSender::noteReportedLink(const QString& source, const QString& uri)
{
    const QString trimmed = uri.trimmed();
    // No link ("", "NOT_IMPLEMENTED"): it tells nothing.
    if (trimmed.isEmpty() || QUrl(trimmed).scheme().isEmpty())
        return false;
    if (isOurLink(trimmed)) {
        m_ourLinkShownIn.insert(source);
        return false;
    }
    // Only a network link can show another sender's stream: a queue URI, a vendor's scheme or a
    // file tells nothing either way.
    if (!mv::StreamLinkNames::isNetworkLink(trimmed))
        return false;
    // A renderer may name the track before ours a little longer, or never name ours as we wrote
    // it: only a change from ours to another counts. Its transport URI is the one a sender sets,
    // and counts once the renderer has named ours anywhere. The track URI decides only for a
    // renderer that reports no transport URI: while that names ours, a track of a link of the
    // renderer's own (or another host's) is how it plays ours.
    if (source == QLatin1String("track")
            ? !m_ourLinkShownIn.contains(source) || m_ourLinkShownIn.contains(QStringLiteral("transport"))
            : m_ourLinkShownIn.isEmpty())
        return false;
    rendererPlaysAnotherLink(trimmed);
    return true;
}

// ---- Volume and mute

void DlnaSender::setVolume(float volume)
{
    const auto service = m_renderer && !m_stopDecided ? m_renderer->renderingControlService() : nullptr;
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

void DlnaSender::readVolume()
{
    const auto service = m_renderer ? m_renderer->renderingControlService() : nullptr;
    if (!service)
        return;
    std::weak_ptr<DlnaSender> weak = weakSelf();
    service->getVolume(kInstanceID, kChannel, [weak](const QVariantMap& response, const UPPError& error) {
        const auto self = weak.lock();
        if (!self || self->state() != MVDeviceSenderStatePlaying)
            return;
        if (error)
            logLine(QStringLiteral("Getting the volume failed: %1.").arg(errorText(error)));
        else
            self->rendererVolumeDidChange(response.value(QStringLiteral("CurrentVolume")).toString());
    });
}

void DlnaSender::rendererVolumeDidChange(const QString& volume)
{
    bool ok = false;
    const int value = volume.trimmed().toInt(&ok);
    if (!ok || value < 0)
        return;
    const float setting = float(qMin(value, 100));
    if (MVUserDefaults::volume() == setting)
        return;
    logLine(QStringLiteral("The renderer's volume is %1.").arg(value));
    MVUserDefaults::setVolume(setting);
    mv::NotificationCenter::defaultCenter().post(MVNotificationPlayerVolumeDidChange, this);
}

void DlnaSender::setMute(bool mute)
{
    const auto service = m_renderer && !m_stopDecided ? m_renderer->renderingControlService() : nullptr;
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
    if (const auto media = streamingMedia(); isNativePlaybackActive() && !isMirroring() && media &&
                                             media->duration() > 0 &&
                                             std::floor(seconds) >= std::floor(media->duration())) {
        // The file's very end: a renderer may take a seek there and hold, PLAYING, for as long
        // as the file lasts (gmediarender does). The item has ended, as when it played out.
        const auto keepAlive = shared_from_this();
        logLine(QStringLiteral("Seeking to the end (%1): playback has finished.")
                    .arg(DlnaMetadataBuilder::secondsIntoTimeString(int(media->duration()))));
        setCurrentPosition(std::floor(double(media->duration())));
        playbackDidFinish(); // the renderer's STOPPED that follows counts no more
        stop();
        mv::NotificationCenter::defaultCenter().post(MVNotificationExternalPlaybackDidFinish, nullptr);
        return;
    }
    if (const auto server = hlsServer(); server && segmentLength() > 0) {
        if (const auto media = streamingMedia();
            media && seconds >= media->duration() && media->duration() > 0) {
            // The end: the stream's last segment plays out and ends the item as an end does.
            const double last = std::ceil(double(media->duration()) / segmentLength()) - 1;
            seconds = float(std::max(0.0, last) * segmentLength());
        }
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
            restartHLSForSeekToPosition(seconds, segment);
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
    // Where the segments are made already, this seek replaces one still pre-caching: the
    // renderer, paused for that one, plays on from here.
    const bool resume = dropPrecachingForEarlierSeek();
    const quint64 pass = precachePass();
    const QString target = DlnaMetadataBuilder::secondsIntoTimeString(int(qMax(0.0f, seconds)));
    logLine(QStringLiteral("Seeking to %1...").arg(target));
    const double position = double(int(qMax(0.0f, seconds)));
    transport->seek(kInstanceID, QStringLiteral("REL_TIME"), target,
                    commandCompletion(
                        QStringLiteral("Seek request"),
                        [](const QString& error) {
                            return Localizer::format(QStringLiteral("upnpError.seekFailed"), {error});
                        },
                        [position, resume, pass](DlnaSender& self) {
                            self.anchorClock(position);
                            // A later seek that pre-caches by now resumes by itself.
                            if (resume && self.precachePass() == pass)
                                self.pauseThenPlay();
                        }));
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
    if (!readyForTheResumeSeek())
        return; // sent by the report that shows it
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
                        self->m_resumeAnsweredAfterPoll = self->m_pollsSent;
                        self->m_resumeChecksWithoutPosition = 0;
                        self->anchorClock(double(int(target)));
                    });
}

bool DlnaSender::readyForTheResumeSeek() const
{
    return m_progressSeen || m_noPositionReported ||
           (m_playingSince.isValid() && m_playingSince.elapsed() >= m_resumeReadyWaitMs);
}

void DlnaSender::sendFirstResumeSeekIfReady()
{
    if (m_resumeAttempts == 0 && m_playingSeen && !isMirroring() && readyForTheResumeSeek())
        sendResumeSeekIfPending();
}

void DlnaSender::checkResumePosition(double position, bool reported)
{
    if (m_resumeTarget <= 0 || m_resumeSeekOutstanding)
        return;
    if (!m_resumeAcceptedAt.isValid()) {
        // Not sent yet (the renderer has not shown the media), or the last try was refused (it
        // was not ready): again once it makes progress.
        if (reported && position > 0)
            sendResumeSeekIfPending();
        else
            sendFirstResumeSeekIfReady();
        return;
    }
    // A poll sent before the seek was answered may show where the renderer played before it.
    if (m_resumeAcceptedAt.elapsed() < m_resumeCheckDelayMs || m_answeredPoll <= m_resumeAnsweredAfterPoll)
        return;
    if (!reported) {
        // No position yet: a renderer still starting says 0:00:00, and one that ignored the
        // seek shows it only once it plays on from the start. Asked again at the next poll, a
        // bounded number of times (a renderer that reports no position cannot be checked).
        if (++m_resumeChecksWithoutPosition < kMaxResumeChecksWithoutPosition)
            return;
        logLine(QStringLiteral("The renderer reported no position in %1 polls; the resume point %2 s is not "
                               "confirmed.")
                    .arg(m_resumeChecksWithoutPosition)
                    .arg(double(m_resumeTarget), 0, 'f', 0));
        m_resumeAcceptedAt.invalidate();
        m_resumeTarget = -1;
        return;
    }
    // A renderer that dropped the seek plays on from the start, and one that lands it late shows
    // the same until it lands: a position that the time played since PLAYING explains is judged
    // only once the landing wait has passed. By then it is at the point, or the seek was dropped.
    const double playedSincePlaying =
        m_playingSince.isValid() ? double(m_playingSince.elapsed()) / 1000.0 : 0.0;
    const bool landed = position > playedSincePlaying + kResumeLandingMargin;
    if (!landed && m_resumeAcceptedAt.elapsed() < m_resumeLandingWaitMs)
        return;
    m_resumeAcceptedAt.invalidate();
    if (position >= double(m_resumeTarget) - kEndTolerance) {
        logLine(QStringLiteral("The renderer plays at the resume point (%1 s).").arg(position, 0, 'f', 0));
        m_resumeTarget = -1;
        return;
    }
    if (landed && position >= double(m_resumeTarget) - kResumeKeyFrameTolerance) {
        // Landed on the key frame before the point: another seek would land there again.
        logLine(QStringLiteral("The renderer plays at %1 s, from the key frame before the resume point %2 s.")
                    .arg(position, 0, 'f', 0)
                    .arg(double(m_resumeTarget), 0, 'f', 0));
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
    if (!m_clockRunning)
        return m_anchorPosition;
    return m_anchorPosition + double(qMin(m_anchorTimer.elapsed(), m_confirmedMs)) / 1000.0;
}

void DlnaSender::anchorClock(double position)
{
    m_anchorPosition = position;
    m_anchorTimer.start();
    m_confirmedMs = 0;
}

void DlnaSender::startClock()
{
    if (m_clockRunning)
        return;
    m_anchorTimer.start();
    m_confirmedMs = 0;
    m_clockRunning = true;
}

void DlnaSender::confirmClock()
{
    if (m_clockRunning)
        m_confirmedMs = m_anchorTimer.elapsed();
}

void DlnaSender::stopClock()
{
    m_anchorPosition = estimatedPosition();
    m_clockRunning = false;
}
