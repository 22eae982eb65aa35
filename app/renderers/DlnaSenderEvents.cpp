// DlnaSender: transport events, position polling, the start check and the ends of a stream.

#include "renderers/DlnaSender.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderHost.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSServer.h"
#include "net/SendsInFlight.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "renderers/DlnaMetadataBuilder.h"
#include "renderers/DlnaSenderLog.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRenderingControlService.h"

#include <cmath>
#include <utility>

using dlna::describe;
using dlna::errorText;
using dlna::logLine;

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
    // Another sender's link replaced ours: what the renderer says from here is of their stream.
    if (noteReportedLink(QStringLiteral("transport"),
                         variables.value(QStringLiteral("AVTransportURI")).toString()) ||
        noteReportedLink(QStringLiteral("track"),
                         variables.value(QStringLiteral("CurrentTrackURI")).toString()))
        return;
    // Events tell the state from here: the poll no longer asks for it.
    if (variables.contains(QStringLiteral("TransportState")))
        m_transportEventSeen = true;
    if (variables.contains(QStringLiteral("Volume")))
        rendererVolumeDidChange(variables.value(QStringLiteral("Volume")).toString());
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
        confirmClock();
        startClock();
        if (!isMirroring()) {
            sendResumeSeekIfPending();
            notePlayingItemStateChanged(MVPlaylistItemStatePlaying);
        }
        startUpdatingTimeline();
    } else if (transportState == QLatin1String("STOPPED") ||
               (transportState == QLatin1String("NO_MEDIA_PRESENT") && m_playingSeen)) {
        // A renderer that drops the media it played out says NO_MEDIA_PRESENT (before it played,
        // that is only where it starts from).
        confirmClock(); // it played until it stopped
        handleStopped(variables);
    } else if (transportState == QLatin1String("PAUSED_PLAYBACK")) {
        confirmClock();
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
        // Stopped by itself: it holds nothing of ours that plays.
        m_ourLink = OurLink::None;
        errorDidOccur();
        return;
    }
    if (m_waitingForStopResponseBeforePlaying) {
        // The answer to the Stop sent before the hand-over.
        m_waitingForStopResponseBeforePlaying = false;
        return;
    }
    // How long it played on since its last position (the clock runs from the last answer): its
    // answers may have come late, or not at all, as it ended.
    const double runOn = m_clockRunning ? double(qMin(m_anchorTimer.elapsed(), m_confirmedMs)) / 1000.0 : 0.0;
    stopClock();
    const auto media = streamingMedia();
    // The item's length: the renderer's own for our track once it reported one, else the probe's.
    const double d =
        knownLength() > 0 ? double(knownLength()) : std::ceil(media ? double(media->duration()) : 0.0);
    // Where it stopped: the last answer plus the time played since (a poll that failed or came
    // late is no position), or the playing time alone for a renderer that reports none.
    const double estimate = std::ceil(qMin(estimatedPosition(), d > 0 ? d : estimatedPosition()));
    // Played to the end when the positions reached came near it; for a renderer that reports no
    // progress, the time played stands for them. A RelTime of 0 as it stops says nothing.
    const bool playedToTheEnd = !isMirroring() && m_playingSeen && d > 0 &&
                                (m_progressSeen ? hasPlayedToTheEnd(runOn) : isNearTheEnd(estimate));
    if (!playedToTheEnd &&
        (!m_playingSeen || (!m_progressSeen && m_playingSince.elapsed() < kRefusalWindowMs))) {
        // It took the stream up and dropped it before playing any of it: it refused the media.
        logLine(QStringLiteral("The renderer stopped before playing anything."));
        m_ourLink = OurLink::None;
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
    const quint64 poll = ++m_pollsSent;
    std::weak_ptr<DlnaSender> weak = weakSelf();
    transport->getPositionInfo(
        kInstanceID, [weak, handOver, poll](const QVariantMap& response, const UPPError& error) {
            const auto self = weak.lock();
            if (!self)
                return;
            self->m_pollOutstanding = false;
            if (self->m_handOver != handOver || self->state() != MVDeviceSenderStatePlaying ||
                !self->m_pollingTimer.isActive())
                return;
            self->m_answeredPoll = poll;
            if (error) {
                self->handlePollFailure(error);
                return;
            }
            self->handlePositionInfo(response);
            // The state, where no event tells it: the second question of the same poll.
            if (self->m_handOver == handOver && self->state() == MVDeviceSenderStatePlaying &&
                self->m_pollingTimer.isActive() && self->pollsTransportState())
                self->getTransportState(handOver);
        });
    if (isMirroring() ||
        (host() && host()->playingItem() && host()->playingItem()->state() == MVPlaylistItemStatePlaying))
        setSessionDuration(sessionDuration() + 1);
}

bool DlnaSender::pollsTransportState() const
{
    return !m_transportEventSeen && !m_transportInfoUnanswered && (m_subscriptionFailed || m_playingSeen);
}

void DlnaSender::getTransportState(quint64 handOver)
{
    const auto transport = avTransport();
    if (!transport)
        return;
    m_pollOutstanding = true;
    std::weak_ptr<DlnaSender> weak = weakSelf();
    transport->getTransportInfo(
        kInstanceID, [weak, handOver](const QVariantMap& response, const UPPError& error) {
            const auto self = weak.lock();
            if (!self)
                return;
            self->m_pollOutstanding = false;
            if (self->m_handOver != handOver || self->state() != MVDeviceSenderStatePlaying ||
                !self->m_pollingTimer.isActive())
                return;
            if (!error) {
                self->handleTransportInfo(response);
            } else if (error.kind != UPPError::Transport && error.kind != UPPError::Timeout) {
                // It answered without the state (it may not know the action): not asked again.
                logLine(QStringLiteral("Error: %1").arg(errorText(error)));
                self->m_transportInfoUnanswered = true;
            }
        });
}

void DlnaSender::handleTransportInfo(const QVariantMap& response)
{
    // An event came meanwhile: it told the state first.
    if (m_transportEventSeen)
        return;
    const QString transportState =
        response.value(QStringLiteral("CurrentTransportState")).toString().left(64);
    if (transportState != m_lastPolledTransportState) {
        m_lastPolledTransportState = transportState;
        logLine(QStringLiteral("Transport Info:\n%1").arg(describe(response)));
    }
    if (transportState == QLatin1String("PLAYING") || transportState == QLatin1String("PAUSED_PLAYBACK")) {
        m_transportPlayingPolled = true;
        return;
    }
    // Only after it played our link: before, STOPPED or NO_MEDIA_PRESENT is where it starts from
    // (or what a Stop of ours left, answered after our hand-over).
    if (!m_playingSeen || !m_transportPlayingPolled ||
        (transportState != QLatin1String("STOPPED") && transportState != QLatin1String("NO_MEDIA_PRESENT")))
        return;
    // As its event would: it played until it stopped. A Stop sent before the hand-over was
    // answered long ago (it played since).
    m_waitingForStopResponseBeforePlaying = false;
    confirmClock();
    handleStopped(
        {{QStringLiteral("TransportState"), transportState},
         {QStringLiteral("TransportStatus"), response.value(QStringLiteral("CurrentTransportStatus"))}});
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

void DlnaSender::rendererPlaysAnotherLink(const QString& uri)
{
    const auto keepAlive = shared_from_this();
    logLine(QStringLiteral("The renderer plays another link (%1): this stream has ended there; nothing is "
                           "sent to the renderer.")
                .arg(uri.left(200)));
    m_ourLink = OurLink::None;
    endedOnTheRenderer();
    stopThroughController();
}

void DlnaSender::endedOnTheRenderer()
{
    if (isMirroring()) {
        mirroringDidFinish();
        return;
    }
    // Up to the renderer's last report of our stream.
    stopClock();
    if (!m_progressSeen && m_playingSeen)
        setCurrentPosition(estimatedPosition());
    playbackDidFinish();
}

void DlnaSender::targetLost()
{
    const auto keepAlive = shared_from_this();
    logLine(QStringLiteral("Lost %1.").arg(deviceFriendlyName()));
    // A renderer that only stalled may answer again within the Stop's deadline, and play on
    // otherwise: the Stop goes as the user's would.
    stop({});
    endedOnTheRenderer();
    if (mv::SenderHost* controller = host()) {
        controller->restartDlnaDevicesDiscovery();
        controller->handleTargetDeviceDisappeared();
    }
    // Stops the stream where the controller did not (no host, or it kept the sender).
    stopThroughController();
}

void DlnaSender::handlePositionInfo(const QVariantMap& response)
{
    // Another sender's link replaced ours: neither its position nor its end is ours.
    if (noteReportedLink(QStringLiteral("track"), response.value(QStringLiteral("TrackURI")).toString()))
        return;
    m_pollsFailingSince.invalidate();
    confirmClock(); // it answers, and said nothing of a pause
    logPositionInfoIfChanged(response);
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
        anchorClock(currentPosition());
        if (relSeconds > 0)
            noteProgress();
    } else if (m_playingSeen && !isMirroring()) {
        setCurrentPosition(estimatedPosition());
    }
    if (isMirroring())
        return;
    m_noPositionReported = relTime.count(u':') != 2;
    checkResumePosition(currentPosition(), reported);
    // The renderer's duration, else (none, or 0) the media's.
    if (duration > 0)
        duration = std::floor(duration + offset);
    else if (media)
        duration = std::floor(double(media->duration()));
    if (!reported && !m_playingSeen)
        return; // nothing to show yet
    // The renderer's own length of our track (this report names it, or names no link while the
    // renderer holds ours) is the item's: the probe's is a first guess, far off for some files.
    // One shorter than where it plays is no length of the whole (a segment's, say).
    if (const double own = DlnaMetadataBuilder::timeInSecondsFromString(trackDuration) + offset;
        own > offset && own + 1 >= currentPosition() &&
        reportsOurTrack(response.value(QStringLiteral("TrackURI")).toString().trimmed()))
        correctPlayingItemLength(own);
    updatePlayingItemDurationIfNeeded();
    mv::NotificationCenter::defaultCenter().post(
        MVNotificationExternalPlaybackPositionDidChange, this,
        {{MVUserInfoKeyPosition, currentPosition()}, {MVUserInfoKeyDuration, qint64(duration)}});
}

void DlnaSender::logPositionInfoIfChanged(const QVariantMap& response)
{
    static const QStringList kRunningTimes = {QStringLiteral("RelTime"), QStringLiteral("AbsTime"),
                                              QStringLiteral("RelCount"), QStringLiteral("AbsCount")};
    QVariantMap reply = response;
    for (const QString& key : kRunningTimes)
        reply.remove(key);
    const double relTime =
        DlnaMetadataBuilder::timeInSecondsFromString(response.value(QStringLiteral("RelTime")).toString());
    bool changed = reply != m_lastPollReply || m_lastPollRelTime < 0;
    if (!changed) {
        const double played =
            m_clockRunning && m_lastPollAt.isValid() ? m_lastPollAt.elapsed() / 1000.0 : 0.0;
        changed = std::abs(relTime - (m_lastPollRelTime + played)) > kEndTolerance;
    }
    m_lastPollReply = reply;
    m_lastPollRelTime = relTime;
    m_lastPollAt.start();
    if (changed)
        logLine(QStringLiteral("Position Info:\n%1").arg(describe(response)));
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
    UPPEventSubscriptionManager& manager =
        m_subscriptionManager ? *m_subscriptionManager : UPPEventSubscriptionManager::sharedManager();
    if (m_subscribedToVolume) {
        m_subscribedToVolume = false;
        if (const auto rendering = m_renderer ? m_renderer->renderingControlService() : nullptr)
            manager.removeObserver(this, *rendering, nullptr);
    }
    if (!m_subscribed)
        return;
    m_subscribed = false;
    if (const auto transport = rendererTransport())
        manager.removeObserver(this, *transport, nullptr);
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
            // It took our link and says it plays: that is what the alert tells, not a cause that
            // was not seen (a slow network or a slow start looks the same).
            const qint64 seconds = qint64(MVUserDefaults::playbackStartTimeout());
            logLine(QStringLiteral("The renderer reports playing but shows neither a position nor a duration "
                                   "within %1 s.")
                        .arg(seconds));
            stopOnTheRendererAndAlert(
                Localizer::localizedStringForKey(QStringLiteral("upnpError.failedToPlayOnDevice")),
                Localizer::format(QStringLiteral("alert.playingWithoutPosition.info"), {seconds}));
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
    stopPlaybackAndNotify({});
}

void DlnaSender::stopPlaybackAndNotify(std::function<void()> answered)
{
    const auto keepAlive = shared_from_this();
    // From here only the Stop goes to the renderer.
    m_stopDecided = true;
    bool tearDownOnceSent = false;
    if (state() != MVDeviceSenderStateStopped) {
        // The resume point of a renderer that reports no position: the time it played.
        if (!isMirroring() && m_playingSeen && !m_progressSeen)
            setCurrentPosition(estimatedPosition());
        setState(MVDeviceSenderStateStopped);
        stopRequestingPositionInfoAndUnsubscribeFromEvents();
        // Whoever waits for the answer is on the way out: the stop leaves first, and only then is
        // the stream torn down (its ffmpeg runs told to end, its files removed).
        // Only while the renderer holds our link, or may (our hand-over unanswered): before our
        // hand-over the stop ends our own preparation and sends nothing.
        tearDownOnceSent = answered && !isMirroring() && m_ourLink != OurLink::None;
        stop(std::exchange(answered, {}));
        if (tearDownOnceSent) {
            mv::SendsInFlight::instance().afterAllSent([this, keepAlive] {
                stopHLS();
                cleanUp();
            });
        } else {
            stopHLS();
        }
        if (isMirroring())
            stopMirroring();
    }
    if (!isMirroring()) {
        saveStoppedPositionInPlayingItem();
        if (!tearDownOnceSent)
            cleanUp();
    }
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    invalidatePlaybackStartCheckTimer();
    // Nothing was sent: the renderer had stopped already.
    if (answered)
        answered();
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
        stop({});
        mirroringDidFinish();
        runAlertFailedToMirrorScreen();
        stopThroughController();
        return;
    }
    QString info = Localizer::localizedStringForKey(QStringLiteral("streaming.errorInfo.unsupportedFormat"));
    if (isNativePlaybackActive())
        info += QStringLiteral("\n\n") + nativePlaybackTip();
    stopOnTheRendererAndAlert(
        Localizer::localizedStringForKey(QStringLiteral("upnpError.failedToPlayOnDevice")), info);
}

void DlnaSender::stopOnTheRendererAndAlert(const QString& title, const QString& info)
{
    const auto keepAlive = shared_from_this();
    // A stop decided here reaches the renderer as the user's does, unless it stopped by itself.
    stop({});
    playbackDidFinish();
    alertAndStop(title, info);
}
