#include "renderers/ChromecastSender.h"

#include "base/Localizer.h"
#include "base/MVNetworkUtils.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderHost.h"
#include "media/HLSCapturedStreamServer.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSServer.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "renderers/CastFoundAgainCheck.h"
#include "renderers/ChromecastMediaRules.h"
#include "renderers/OCCastProtocol.h"
#include "renderers/OCDefaultMediaReceiverController.h"
#include "renderers/OCDeviceManager.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

void logLine(const QString& text)
{
    std::printf("[Chromecast] %s\n", qPrintable(text));
    std::fflush(stdout);
}

void logCall(const char* method)
{
    std::printf("%s\n", method);
    std::fflush(stdout);
}

} // namespace

ChromecastSender::ChromecastSender(OCDevicePtr device) : m_device(std::move(device))
{
    makeDeviceManager();
    m_positionUpdateTimer.setSingleShot(true);
    m_statusPollTimer.setInterval(kStatusPollIntervalMs);
    connect(&m_statusPollTimer, &QTimer::timeout, this, [this] { pollStatus(); });
    connect(&m_positionUpdateTimer, &QTimer::timeout, this, [this] {
        if (state() == MVDeviceSenderStateStopped || state() == MVDeviceSenderStateRestarting ||
            isMirroring())
            return;
        m_lastPositionUpdate.start();
        m_positionReportedTowardsTarget = seekPosition() != -1.0 && isCachingInProgress();
        updateShownLength();
        postPosition();
    });
}

ChromecastSender::~ChromecastSender()
{
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    // The last owner may let go of the sender inside a callback of the session (an alert shown
    // while the device closes it): the session's objects go from the event loop.
    retireSession();
    if (const auto server = hlsServer(); server && server->segmenter())
        server->segmenter()->setDelegate(nullptr);
    if (const auto live = capturedStreamHLSServer())
        live->streamSegmenter().setDelegate(nullptr);
}

std::weak_ptr<ChromecastSender> ChromecastSender::weakSelf()
{
    return std::static_pointer_cast<ChromecastSender>(shared_from_this());
}

void ChromecastSender::setSessionTimings(const SessionTimings& timings)
{
    m_timings = timings;
    if (m_deviceManager) {
        if (timings.connectMs > 0)
            m_deviceManager->setConnectTimeout(timings.connectMs);
        if (timings.launchMs > 0)
            m_deviceManager->setLaunchTimeout(timings.launchMs);
        if (timings.heartbeatMs > 0)
            m_deviceManager->setHeartbeatInterval(timings.heartbeatMs);
    }
}

void ChromecastSender::makeDeviceManager()
{
    retireSession();
    m_deviceManager = std::make_unique<OCDeviceManager>(m_device, QLatin1String(kClientPackageName));
    setSessionTimings(m_timings);
}

// The old session goes quietly: no callbacks, its frames still leave, the objects go from the
// event loop (a callback of theirs may be on the stack). A connection kept open for the answer to
// an unanswered LAUNCH or LOAD stays until then, so that the application or the media it starts
// is stopped.
void ChromecastSender::retireSession()
{
    if (m_receiverApp) {
        m_receiverApp->setDelegate(nullptr);
        // A stop waiting for the answer to our LOAD goes with the connection kept open for it.
        if (m_deviceManager && m_receiverApp->stopsWhenLoaded())
            m_receiverApp.release()->setParent(m_deviceManager.get());
        else
            m_receiverApp.release()->deleteLater();
    }
    if (m_deviceManager)
        m_deviceManager.release()->retire();
}

// ---- Device description

QString ChromecastSender::deviceFriendlyName() const
{
    return m_device ? m_device->friendlyName() : MVDeviceSender::deviceFriendlyName();
}

QString ChromecastSender::deviceModel() const
{
    return m_device ? m_device->modelName() : MVDeviceSender::deviceModel();
}

QString ChromecastSender::deviceIPAddress() const
{
    return m_device ? m_device->ipAddress() : QString();
}

int ChromecastSender::maxSupportedQuality() const
{
    return deviceModel() == QLatin1String(ChromecastMediaRules::kUltraModelName)
               ? 2160
               : MVDeviceSender::maxSupportedQuality();
}

QString ChromecastSender::localAddress() const
{
    return MVNetworkUtils::localHostIPAddressFromSameNetworkAsDevice(deviceIPAddress());
}

void ChromecastSender::setCaching(bool caching)
{
    setCachingInProgress(caching);
}

// ---- Alerts

void ChromecastSender::runAlertLaunchErrorWithReason(const OCError& error)
{
    alertAndStop(Localizer::format(QStringLiteral("chromecast.alert.launchError.title"), {error.description}),
                 Localizer::localizedStringForKey(QStringLiteral("chromecast.alert.launchError.info")),
                 mv::AlertStyle::Critical);
}

// ---- Control

void ChromecastSender::togglePlayPause()
{
    if (state() != MVDeviceSenderStatePlaying) {
        logLine(QStringLiteral("Not ready."));
        return;
    }
    if (isMirroring() || !m_receiverApp)
        return;
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    if (item && item->state() == MVPlaylistItemStatePlaying) {
        m_pauseAskedSinceStatus = true;
        m_receiverApp->pause();
    } else if (isCachingInProgress()) {
        logLine(QStringLiteral("Can't unpause. Still pre-caching..."));
        updateStatusTextAndFallbackToCaching(
            Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.cantUnpause")), true);
    } else {
        m_receiverApp->play();
    }
}

void ChromecastSender::setVolume(float volume)
{
    if (m_deviceManager && m_deviceManager->isConnected())
        m_deviceManager->setVolume(double(volume) / 100.0);
}

void ChromecastSender::setMute(bool mute)
{
    if (m_deviceManager && m_deviceManager->isConnected())
        m_deviceManager->setMuted(mute);
}

void ChromecastSender::seek(float seconds)
{
    if (!m_receiverApp || state() == MVDeviceSenderStateRestarting)
        return;
    // Where the receiver plays after this is for its next status to say.
    m_pauseAskedSinceStatus = true;
    const auto server = hlsServer();
    const double length = segmentLength();
    if (!server || length <= 0) {
        m_receiverApp->seekToPosition(double(seconds));
        return;
    }
    const double target = qMax(0.0, double(seconds));
    const int segment = int(std::floor(target / length));
    if (QFileInfo::exists(QDir(hlsDirectory()).filePath(QStringLiteral("stream/0/%1.ts").arg(segment)))) {
        // This seek replaces one still pre-caching: the receiver, paused for that one, plays on
        // from here.
        const bool resume = dropPrecachingForEarlierSeek();
        m_receiverApp->seekToPosition(target);
        if (resume)
            m_receiverApp->play();
        return;
    }
    // Pre-cache before seeking. Unlike startPrecachingBeforeSeekingToPosition, the segmenter is
    // not forced to restart: a run about to make the segment goes on.
    logLine(QStringLiteral("Pausing before seeking to %1...").arg(target, 0, 'f', 6));
    m_receiverApp->pause();
    const auto segmenter = server->segmenter();
    logLine(QStringLiteral("Estimated segment extraction time: %1s")
                .arg(segmenter->estimatedSegmentExtractionTime(), 0, 'f', 3));
    startCachingFromSegment(segment);
    setSeekPosition(target);
    segmenter->startSegmentingAtOffset(double(segment) * length);
}

// ---- Pre-caching (the segmenter's delegate)

bool ChromecastSender::shouldSuspendSegmenting()
{
    return !isCachingInProgress();
}

void ChromecastSender::handleNotEnoughSegmentsReadyForDeployment()
{
    if (isCachingInProgress())
        return;
    startPrecachingForShortage([this] {
        m_pauseAskedSinceStatus = true;
        if (m_receiverApp)
            m_receiverApp->pause();
    });
}

void ChromecastSender::segmenterDidExtractSegment(int segment)
{
    if (!countPrecachedSegment(segment))
        return;
    std::weak_ptr<ChromecastSender> weak = weakSelf();
    // A seek made before this runs has started or dropped a pass of its own: it decides.
    mv::MainQueue::post([weak, pass = precachePass()] {
        const auto self = weak.lock();
        if (!self || self->state() == MVDeviceSenderStateStopped || self->precachePass() != pass)
            return;
        if (self->isCachingInProgress()) {
            self->didFinishCaching();
            self->setCaching(false);
            self->resumePlaybackAfterPrecaching();
        } else {
            self->setState(MVDeviceSenderStatePlaying);
            self->didStartPlayback();
            self->startHLS();
        }
    });
}

void ChromecastSender::resumePlaybackAfterPrecaching()
{
    logLine(QStringLiteral("Resuming playback after pre-caching..."));
    if (!m_receiverApp)
        return;
    if (seekPosition() != -1.0) {
        logLine(QStringLiteral("Seeking to %1...").arg(seekPosition(), 0, 'f', 3));
        m_receiverApp->seekToPosition(seekPosition());
        setSeekPosition(-1.0);
    }
    m_receiverApp->play();
}

// ---- Session

void ChromecastSender::loadMedia()
{
    if (!m_mediaInformation || !m_receiverApp)
        return;
    m_playEndedOnReceiver = false;
    m_statusPosition = currentPosition();
    m_statusPlayerState = OCMediaStatus::PlayerStateUnknown;
    m_statusClock.invalidate();
    m_receiverReportedLength = false;
    m_furthestStatusPosition = 0;
    m_receiverLengthContradicted = false;
    m_lengthWhereItPlayed = 0;
    if (isMirroring()) {
        m_receiverApp->loadMedia(*m_mediaInformation, 0, std::nullopt);
    } else {
        const auto media = streamingMedia();
        const int trackId =
            media ? ChromecastMediaRules::trackIdForSubtitle(*media, media->currentSubtitleID()) : 0;
        if (trackId < 1)
            m_receiverApp->loadMedia(*m_mediaInformation, currentPosition(), std::nullopt);
        else
            m_receiverApp->loadMedia(*m_mediaInformation, currentPosition(), QList<int>{trackId});
    }
    scheduleActiveSessionCheckTimerIfNeeded();
}

void ChromecastSender::deviceManagerDidConnect(OCDeviceManager* manager)
{
    logCall("-[ChromecastSender deviceManagerDidConnect:]");
    if (manager != m_deviceManager.get())
        return;
    if (m_receiverApp) {
        m_receiverApp->setDelegate(nullptr);
        m_receiverApp.release()->deleteLater();
    }
    m_receiverApp =
        std::make_unique<OCDefaultMediaReceiverController>(QLatin1String(OpenCastNamespaceReceiver));
    if (m_timings.loadMs > 0)
        m_receiverApp->setLoadTimeout(m_timings.loadMs);
    m_receiverApp->setDelegate(this);
    manager->addChannel(m_receiverApp.get());
    manager->launchApplication(QLatin1String(kOCMediaDefaultReceiverApplicationID));
}

void ChromecastSender::deviceManagerDidFailToConnectWithError(OCDeviceManager*, const OCError& error)
{
    logCall("-[ChromecastSender deviceManager:didFailToConnectWithError:]");
    logLine(QStringLiteral("Error: %1.").arg(error.description));
    if (state() == MVDeviceSenderStateStopped || state() == MVDeviceSenderStateRestarting)
        return;
    alertAndStop(
        Localizer::format(QStringLiteral("chromecast.alert.connectError.title"), {deviceFriendlyName()}),
        Localizer::format(QStringLiteral("chromecast.alert.connectError.info"), {error.description}),
        mv::AlertStyle::Critical);
}

void ChromecastSender::deviceManagerDidDisconnectWithError(OCDeviceManager*, const OCError& error)
{
    logCall("-[ChromecastSender deviceManager:didDisconnectWithError:]");
    if (!error)
        return; // our own disconnect
    logLine(QStringLiteral("Error: %1.").arg(error.description));
    if (state() == MVDeviceSenderStateRestarting || state() == MVDeviceSenderStateStopped)
        return;
    if (error.code == OCError::Misbehaving) {
        alertAndStop(
            Localizer::format(QStringLiteral("chromecast.alert.misbehaving.title"), {deviceFriendlyName()}),
            Localizer::format(QStringLiteral("chromecast.alert.misbehaving.info"), {error.description}),
            mv::AlertStyle::Critical);
        return;
    }
    if (error.code == OCError::DeviceLost)
        watchForTheEndedLink();
    // The stop keeps the resume point.
    alertAndStop(
        Localizer::format(QStringLiteral("chromecast.alert.connectionLost.title"), {deviceFriendlyName()}),
        Localizer::format(QStringLiteral("chromecast.alert.connectionLost.info"), {error.description}),
        mv::AlertStyle::Critical);
}

void ChromecastSender::deviceManagerDidConnectToCastApplication(OCDeviceManager* manager, const QString&,
                                                                const QString&, bool)
{
    logCall("-[ChromecastSender deviceManager:didConnectToCastApplication:sessionID:launchedApplication:]");
    // The session has reached the device: what an earlier one left playing there is this one's
    // to replace. Not before: a play that cannot connect leaves the check of a lost session on.
    if (manager == m_deviceManager.get())
        CastFoundAgainCheck::sessionStarting(m_device);
}

void ChromecastSender::deviceManagerDidFailToConnectToApplicationWithError(OCDeviceManager*, const OCError&)
{
    logCall("-[ChromecastSender deviceManager:didFailToConnectToApplicationWithError:]");
}

void ChromecastSender::deviceManagerDidDisconnectFromApplicationWithError(OCDeviceManager*,
                                                                          const OCError& error)
{
    logCall("-[ChromecastSender deviceManager:didDisconnectFromApplicationWithError:]");
    logLine(QStringLiteral("Error: %1.").arg(error.description));
    if (state() == MVDeviceSenderStateRestarting || state() == MVDeviceSenderStateStopped)
        return;
    // Another sender took the receiver: ours no longer answers play, pause or seek. The stop
    // keeps the resume point.
    alertAndStop(
        Localizer::format(QStringLiteral("chromecast.alert.receiverTaken.title"), {deviceFriendlyName()}),
        Localizer::localizedStringForKey(QStringLiteral("chromecast.alert.receiverTaken.info")),
        mv::AlertStyle::Warning);
}

void ChromecastSender::deviceManagerDidFailToStopApplicationWithError(OCDeviceManager*, const OCError&)
{
    logCall("-[ChromecastSender deviceManager:didFailToStopApplicationWithError:]");
}

void ChromecastSender::deviceManagerDidReceiveStatusForApplication(OCDeviceManager*, const QString&)
{
    logCall("-[ChromecastSender deviceManager:didReceiveStatusForApplication:]");
}

void ChromecastSender::deviceManagerVolumeDidChangeToLevel(OCDeviceManager*, double, bool)
{
    logCall("-[ChromecastSender deviceManager:volumeDidChangeToLevel:isMuted:]");
}

void ChromecastSender::applicationDidLaunchSuccessfully()
{
    logCall("-[ChromecastSender applicationDidLaunchSuccessfully]");
    loadMedia();
}

void ChromecastSender::applicationFailedToLaunchWithError(const OCError& error)
{
    logCall("-[ChromecastSender applicationFailedToLaunchWithError:]");
    if (state() == MVDeviceSenderStateStopped)
        return;
    runAlertLaunchErrorWithReason(error);
}

void ChromecastSender::mediaDidLoadSuccessfully()
{
    logCall("-[ChromecastSender mediaDidLoadSuccessfully]");
    setState(MVDeviceSenderStatePlaying);
    if (m_deviceManager)
        m_deviceManager->setVolume(double(MVUserDefaults::volume()) / 100.0);
    if (!isMirroring())
        m_statusPollTimer.start();
}

void ChromecastSender::mediaDidFailToLoad(const OCError& error)
{
    logLine(QStringLiteral("Failed to load media: %1.")
                .arg(m_mediaInformation ? m_mediaInformation->contentID() : QString()));
    if (state() == MVDeviceSenderStateStopped || state() == MVDeviceSenderStateRestarting)
        return;
    alertAndStop(Localizer::localizedStringForKey(QStringLiteral("chromecast.alert.loadError.title")),
                 Localizer::format(QStringLiteral("chromecast.alert.loadError.info"), {error.description}),
                 mv::AlertStyle::Critical);
}

void ChromecastSender::mediaReceiverControllerStatusDidUpdate(OCDefaultMediaReceiverController*,
                                                              const OCReceiverStatus& status)
{
    logCall("-[ChromecastSender mediaReceiverController:statusDidUpdate:]");
    if (state() != MVDeviceSenderStatePlaying)
        return;
    const float level = float(status.volumeLevel * 100.0);
    if (host()) {
        host()->setVolumeMuted(status.volumeMuted);
        host()->setVolumeBeforeMute(level);
    }
    MVUserDefaults::setVolume(status.volumeMuted ? 0.0f : level);
    mv::NotificationCenter::defaultCenter().post(MVNotificationPlayerVolumeDidChange, this);
}

void ChromecastSender::postPosition()
{
    const double position =
        seekPosition() != -1.0 && isCachingInProgress() ? seekPosition() : currentPosition();
    mv::NotificationCenter::defaultCenter().post(
        MVNotificationExternalPlaybackPositionDidChange, this,
        {{MVUserInfoKeyPosition, position}, {MVUserInfoKeyDuration, m_mediaDuration}});
}

void ChromecastSender::schedulePositionUpdate()
{
    // The start of pre-caching for a seek reports its target at once.
    const bool towardsTarget = seekPosition() != -1.0 && isCachingInProgress();
    if (towardsTarget != m_positionReportedTowardsTarget) {
        m_positionUpdateTimer.stop();
        m_lastPositionUpdate.invalidate();
    }
    if (m_positionUpdateTimer.isActive())
        return; // the update due carries the latest values
    const qint64 since =
        m_lastPositionUpdate.isValid() ? m_lastPositionUpdate.elapsed() : kPositionUpdateIntervalMs;
    if (since < kPositionUpdateIntervalMs) {
        m_positionUpdateTimer.start(int(kPositionUpdateIntervalMs - since));
        return;
    }
    m_lastPositionUpdate.start();
    m_positionReportedTowardsTarget = towardsTarget;
    updateShownLength();
    postPosition();
}

void ChromecastSender::logMediaStatus(const OCMediaStatus& status, double expected)
{
    // A receiver may report many times a second, and is asked every second while it plays: a line
    // only when its state changes, or its position is not where playback was expected (a seek).
    const QString line =
        QStringLiteral("%1/%2").arg(ChromecastMediaRules::stringForIntegerValue(qint64(currentPosition())),
                                    ChromecastMediaRules::stringForIntegerValue(qint64(m_mediaDuration)));
    const QString said = QStringLiteral("%1 %2").arg(status.playerState).arg(status.idleReason);
    if (said == m_lastLoggedStatus && std::abs(currentPosition() - expected) < kLoggedPositionJump)
        return;
    m_lastLoggedStatus = said;
    std::printf("%s: %s\n", "-[ChromecastSender mediaReceiverController:mediaStatusDidUpdate:]",
                qPrintable(line));
    std::fflush(stdout);
}

double ChromecastSender::workedOutPosition() const
{
    if (m_statusPlayerState != OCMediaStatus::PlayerStatePlaying || !m_statusClock.isValid())
        return m_statusPosition;
    // A receiver that leaves our requests unanswered may have stalled: it is not taken to play on
    // for longer than a few missing answers.
    const double since = std::min(double(m_statusClock.elapsed()) / 1000.0, kRunOnLimit);
    const double position = m_statusPosition + since * m_statusRate;
    return m_mediaDuration > 0 ? std::min(position, m_mediaDuration) : position;
}

void ChromecastSender::takeReceiverLength(const OCMediaStatus& status)
{
    m_receiverReportedLength = true;
    // A place the receiver played our media at is in it, whatever length it reports.
    if (status.playerState != OCMediaStatus::PlayerStateIdle && std::isfinite(status.streamPosition))
        m_furthestStatusPosition = std::max(m_furthestStatusPosition, status.streamPosition);
    if (!m_receiverLengthContradicted && status.streamDuration + kLengthSlack < m_furthestStatusPosition) {
        m_receiverLengthContradicted = true;
        logLine(QStringLiteral("The receiver reports %1 s for the item, and played it at %2: its length no "
                               "longer counts for this stream.")
                    .arg(status.streamDuration, 0, 'f', 1)
                    .arg(m_furthestStatusPosition, 0, 'f', 1));
    }
    if (!m_receiverLengthContradicted) {
        correctPlayingItemLength(status.streamDuration);
        return;
    }
    // The probe's length stands, grown to where the receiver played.
    const auto media = streamingMedia();
    m_lengthWhereItPlayed = std::max(media ? double(media->duration()) : 0.0, m_furthestStatusPosition);
    correctPlayingItemLength(m_lengthWhereItPlayed);
}

bool ChromecastSender::playedOutToTheProbedLength(const std::function<bool()>& judgeEnd)
{
    // The receiver ended our item where the probe said it ends, never having played past it: its
    // own, far longer length is contradicted (an absurd estimate), and the probe's judges the end.
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    const auto media = streamingMedia();
    const double probed = media ? double(media->duration()) : 0.0;
    if (!item || isMirroring() || !m_receiverReportedLength || m_receiverLengthContradicted || probed < 1 ||
        item->length() <= probed + endMarginForLength(qint64(probed)) ||
        m_furthestStatusPosition > probed + kLengthSlack)
        return false;
    const int receiverLength = item->length();
    correctPlayingItemLength(probed);
    if (judgeEnd()) {
        logLine(QStringLiteral("The receiver ended the item at its probed length, %1 s, not its own %2 s.")
                    .arg(probed, 0, 'f', 0)
                    .arg(receiverLength));
        return true;
    }
    correctPlayingItemLength(receiverLength);
    return false;
}

bool ChromecastSender::playedOnUnpausedSinceStatus() const
{
    return m_statusPlayerState == OCMediaStatus::PlayerStatePlaying && m_statusClock.isValid() &&
           !m_pauseAskedSinceStatus && receiverHoldsOurPlay();
}

double ChromecastSender::positionRunOnSinceStatus() const
{
    if (!playedOnUnpausedSinceStatus())
        return workedOutPosition();
    return m_statusPosition + double(m_statusClock.elapsed()) / 1000.0 * std::max(0.0, m_statusRate);
}

void ChromecastSender::updateShownLength()
{
    // The receiver's own length for our item, once it reported one, is the item's.
    if (!m_receiverReportedLength)
        updatePlayingItemDurationIfNeeded();
}

void ChromecastSender::holdPositionAt(double seconds)
{
    m_statusPosition = seconds;
    m_statusPlayerState = OCMediaStatus::PlayerStateIdle;
    m_statusClock.invalidate();
    setCurrentPosition(seconds);
}

void ChromecastSender::pollStatus()
{
    // Asked while it plays or buffers (a buffering that ends is told, but an answer costs little).
    if (state() != MVDeviceSenderStatePlaying || isMirroring() || !m_receiverApp ||
        (m_statusPlayerState != OCMediaStatus::PlayerStatePlaying &&
         m_statusPlayerState != OCMediaStatus::PlayerStateBuffering))
        return;
    m_receiverApp->requestStatus();
    setCurrentPosition(workedOutPosition());
    schedulePositionUpdate();
}

bool ChromecastSender::receiverHoldsOurPlay() const
{
    return !m_playEndedOnReceiver && !(m_receiverApp && m_receiverApp->mediaWasReplaced());
}

void ChromecastSender::mediaReceiverControllerMediaWasReplaced(OCDefaultMediaReceiverController*)
{
    const auto keepAlive = shared_from_this();
    logLine(QStringLiteral("Another sender's media plays on the receiver now; ours has ended there."));
    if (state() == MVDeviceSenderStateRestarting || state() == MVDeviceSenderStateStopped)
        return;
    // Their positions are not ours: the point stays where our playback got to.
    holdPositionAt(workedOutPosition());
    m_playEndedOnReceiver = true;
    alertAndStop(
        Localizer::format(QStringLiteral("chromecast.alert.receiverTaken.title"), {deviceFriendlyName()}),
        Localizer::localizedStringForKey(QStringLiteral("chromecast.alert.receiverTaken.info")),
        mv::AlertStyle::Warning);
}

void ChromecastSender::mediaReceiverControllerMediaStatusDidUpdate(OCDefaultMediaReceiverController*,
                                                                   const OCMediaStatus& status)
{
    const auto keepAlive = shared_from_this();
    // Every status reported is of our media: the length it carries is the receiver's own for our
    // item (the probed one was only the first guess), while it agrees with where it plays.
    if (status.hasDuration && !isMirroring() && state() != MVDeviceSenderStateRestarting)
        takeReceiverLength(status);
    // Whether the item played to its end, judged before the position moves on: the last position
    // taken and how long the receiver is known to have played since (while it was PLAYING, a few
    // missing answers at most). The receiver's own word that it played to the end, after it was last
    // seen playing our media and not paused since, counts the whole time since that status, up to
    // what was left of the item: it may have left our questions unanswered meanwhile.
    const bool finished = status.playerState == OCMediaStatus::PlayerStateIdle &&
                          status.idleReason == OCMediaStatus::IdleReasonFinished && !isMirroring();
    const auto judgeEnd = [this] {
        return playedOnUnpausedSinceStatus()
                   ? hasPlayedOutAsTheReceiverSaid(
                         std::max(0.0, positionRunOnSinceStatus() - currentPosition()))
                   : hasPlayedToTheEnd(std::max(0.0, workedOutPosition() - currentPosition()));
    };
    bool playedOut = finished && judgeEnd();
    if (finished && !playedOut)
        playedOut = playedOutToTheProbedLength(judgeEnd);
    // Where an item that played out ended: the end the receiver played on to.
    double endedAt = workedOutPosition();
    if (playedOut && playedOnUnpausedSinceStatus())
        endedAt = std::max(endedAt, std::min(positionRunOnSinceStatus(), double(knownLength())));
    if (state() != MVDeviceSenderStateRestarting) {
        const double expected = workedOutPosition();
        m_mediaDuration = m_receiverLengthContradicted ? m_lengthWhereItPlayed : status.streamDuration;
        if (status.playerState == OCMediaStatus::PlayerStateIdle) {
            // An idle receiver's position is no place reached (it ends a media at 0).
            holdPositionAt(endedAt);
        } else {
            m_statusPosition = status.streamPosition;
            m_statusRate = status.playbackRate;
            m_statusPlayerState = status.playerState;
            m_statusClock.start();
            m_pauseAskedSinceStatus = false;
            setCurrentPosition(status.streamPosition);
        }
        logMediaStatus(status, expected);
        if (!isMirroring())
            schedulePositionUpdate();
    }
    switch (status.playerState) {
    case OCMediaStatus::PlayerStatePlaying:
    case OCMediaStatus::PlayerStateBuffering:
        if (!isMirroring())
            notePlayingItemStateChanged(MVPlaylistItemStatePlaying);
        return;
    case OCMediaStatus::PlayerStatePaused:
        if (!isMirroring())
            notePlayingItemStateChanged(MVPlaylistItemStatePaused);
        return;
    case OCMediaStatus::PlayerStateIdle:
        break;
    default:
        return;
    }
    switch (status.idleReason) {
    case OCMediaStatus::IdleReasonFinished:
        logLine(QStringLiteral("Playback has finished."));
        if (state() == MVDeviceSenderStateStopped)
            return;
        if (!playedOut) {
            // Short of the end the item has not finished, whatever the receiver calls it.
            if (!isMirroring())
                logLine(QStringLiteral("The receiver stopped at %1, short of the end: a stop.")
                            .arg(currentPosition(), 0, 'f', 0));
            setState(MVDeviceSenderStateStopped);
            stopThroughController();
            return;
        }
        setState(MVDeviceSenderStateStopped);
        mv::NotificationCenter::defaultCenter().post(MVNotificationExternalPlaybackDidFinish, nullptr);
        return;
    case OCMediaStatus::IdleReasonCancelled:
        logLine(QStringLiteral("Playback has been cancelled in response to a STOP command."));
        if (state() != MVDeviceSenderStateRestarting && state() != MVDeviceSenderStateStopped)
            stopThroughController();
        return;
    case OCMediaStatus::IdleReasonInterrupted:
        logLine(QStringLiteral("Playback has been interrupted by a LOAD command."));
        if (state() != MVDeviceSenderStateRestarting) {
            // Another sender's media plays now: nothing of ours is left there to stop.
            m_playEndedOnReceiver = true;
            stopThroughController();
        }
        return;
    case OCMediaStatus::IdleReasonError: {
        logLine(QStringLiteral("Playback error has occurred."));
        if (state() == MVDeviceSenderStateStopped)
            return;
        setState(MVDeviceSenderStateStopped);
        if (isMirroring()) {
            // The capture and the session end before the alert; the controller stops after it.
            stopAndDisconnect(true);
            runAlertFailedToMirrorScreen();
            stopThroughController();
            return;
        }
        if (!isNativePlaybackActive()) {
            stopThroughController();
            return;
        }
        const QString title =
            Localizer::localizedStringForKey(QStringLiteral("chromecast.alert.nativePlaybackFailed.title"));
        const QString info =
            Localizer::localizedStringForKey(QStringLiteral("streaming.errorInfo.unsupportedFormat")) +
            QStringLiteral("\n\n") +
            Localizer::format(
                QStringLiteral("streaming.tip"),
                {Localizer::localizedStringForKey(QStringLiteral("prefs.streaming.enableNativePlayback")),
                 Localizer::localizedStringForKey(QStringLiteral("prefs.streaming"))});
        alertAndStop(title, info, mv::AlertStyle::Critical);
        return;
    }
    default:
        return;
    }
}

// ---- Ends of a stream

void ChromecastSender::watchForTheEndedLink()
{
    const QString ended = m_mediaInformation ? m_mediaInformation->contentID() : link();
    CastFoundAgainCheck::Timings timings;
    if (m_timings.foundAgainRetryMs > 0)
        timings.retryIntervalMs = m_timings.foundAgainRetryMs;
    if (m_timings.foundAgainWatchMs > 0)
        timings.watchMs = m_timings.foundAgainWatchMs;
    if (m_timings.connectMs > 0)
        timings.connectTimeoutMs = m_timings.connectMs;
    timings.heartbeatMs = m_timings.heartbeatMs;
    CastFoundAgainCheck::watch(m_device, ended, timings);
}

void ChromecastSender::stopPlayback()
{
    stopPlaybackAndNotify({});
}

void ChromecastSender::stopPlaybackAndNotify(std::function<void()> answered)
{
    const auto keepAlive = shared_from_this();
    m_positionUpdateTimer.stop();
    m_statusPollTimer.stop();
    if (state() == MVDeviceSenderStatePlaying && !isMirroring())
        setCurrentPosition(workedOutPosition()); // where playback got to since the last status
    if (state() != MVDeviceSenderStateStopped)
        setState(MVDeviceSenderStateStopped);
    stopAndDisconnect(true, std::move(answered));
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
}

void ChromecastSender::stopAndDisconnect(bool disconnect, std::function<void()> closed)
{
    invalidateActiveSessionCheckTimer();
    // The receiver's stop is written first: tearing the stream down may wait on its ffmpeg run.
    // Nothing goes to stop another sender's media.
    const bool ours = receiverHoldsOurPlay();
    if (!ours)
        logLine(QStringLiteral("The receiver plays another sender's media; nothing is stopped there."));
    if (m_receiverApp && ours)
        m_receiverApp->stop();
    if (disconnect && m_deviceManager && m_deviceManager->isConnected()) {
        // STOP and CLOSE are queued on the connection, which closes once they have left: no
        // nested event loop, and no callbacks from this session any more.
        m_deviceManager->setDelegate(nullptr);
        if (m_receiverApp)
            m_receiverApp->setDelegate(nullptr);
        if (ours)
            m_deviceManager->stopApplication();
        // A caller waiting for the close (the quit) waits for our LOAD's answer no longer than
        // for a stop's; the user's stop and a track change wait up to the load time-out.
        const int loadAnswerWaitMs = closed ? OCDeviceManager::kLaunchAnswerAfterStopMs : -1;
        m_deviceManager->disconnect(std::exchange(closed, {}), loadAnswerWaitMs);
    }
    stopHLS();
    if (isMirroring()) {
        stopMirroring();
    } else {
        saveStoppedPositionInPlayingItem();
        if (state() != MVDeviceSenderStateRestarting)
            cleanUp();
    }
    // Nothing to tell: not connected.
    if (closed)
        closed();
}

// ---- Mirroring

OCMediaInformation ChromecastSender::mirroringMediaInformation(const QString& address, quint16 port,
                                                               const QString& pathPrefix)
{
    OCMediaMetadata metadata(OCMediaMetadata::kMovie);
    const QString name = QGuiApplication::applicationDisplayName().isEmpty()
                             ? QStringLiteral("Mirvane")
                             : QGuiApplication::applicationDisplayName();
    metadata.setString(name, QLatin1String(kOCMetadataKeyTitle));
    return OCMediaInformation(
        QStringLiteral("http://%1:%2%3/livestream.m3u8").arg(address).arg(port).arg(pathPrefix),
        OCMediaInformation::kStreamTypeLive, QStringLiteral("application/vnd.apple.mpegurl"), metadata, -1.0);
}

void ChromecastSender::startMirroring()
{
    startObservingLocalServerRequests();
    noteMirroringStarted();
    logLine(QStringLiteral("Mirror to %1").arg(deviceModel()));
    if (m_deviceManager)
        m_deviceManager->setDelegate(this);
    setState(MVDeviceSenderStatePresegmenting);
    willStartActionWithTitle(
        Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.preparing")),
        kLiveSegmentsBeforeCasting, &MVDeviceSender::cancelStreaming, nullptr);

    startCapturedStream(localAddress(), true);
}

void ChromecastSender::capturedStreamSegmenterDidExtractSegment(int segment)
{
    logLine(QStringLiteral("Segmenter extracted segment #%1.").arg(segment));
    if (state() != MVDeviceSenderStatePresegmenting)
        return;
    const auto live = capturedStreamHLSServer();
    if (!live)
        return;
    const int count = live->streamSegmenter().extractedSegmentCount();
    updateCurrentActionProgress(count * 0.25);
    if (count == kLiveSegmentsBeforeCasting)
        doStartMirroring();
}

void ChromecastSender::doStartMirroring()
{
    m_mirroringClock.start();
    setState(MVDeviceSenderStatePlaying);
    didStartMirroring();
    const auto live = capturedStreamHLSServer();
    m_mediaInformation = mirroringMediaInformation(localAddress(), live ? live->listeningPort() : 0,
                                                   live ? live->pathPrefix() : QString());
    if (m_deviceManager && m_deviceManager->isConnected())
        loadMedia();
    else if (m_deviceManager)
        m_deviceManager->connect();
}

void ChromecastSender::stopMirroring()
{
    if (!isMirroring())
        return;
    // The seconds the screen was cast, for the analytics event of the stop.
    if (m_mirroringClock.isValid())
        setSessionDuration(double(m_mirroringClock.elapsed()) / 1000.0);
    m_mirroringClock.invalidate();
    stopCapturedStream();
}
