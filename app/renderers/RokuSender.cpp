#include "renderers/RokuSender.h"

#include "base/Localizer.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVNetworkUtils.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderHost.h"
#include "media/HLSCapturedStreamServer.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "media/ZRTimeFormatter.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "renderers/RokuSenderLog.h"
#include "renderers/UPPRokuDevice.h"

#include <QDir>
#include <QGuiApplication>

#include <cmath>
#include <cstdlib>
#include <utility>

using roku::logLine;

RokuSender::RokuSender(std::shared_ptr<UPPRokuDevice> device) : m_device(std::move(device))
{
    m_pollingTimer.setInterval(kPollIntervalMs);
    connect(&m_pollingTimer, &QTimer::timeout, this, [this] { getCurrentPlaybackPosition(); });
    m_startCheckTimer.setSingleShot(true);
    connect(&m_startCheckTimer, &QTimer::timeout, this, [this] { playbackStartTimeoutOccurred(); });
    m_clock.start();
}

RokuSender::~RokuSender()
{
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    m_pollingTimer.stop();
    m_startCheckTimer.stop();
    if (const auto server = hlsServer();
        server && server->segmenter() && server->segmenter()->delegate() == this)
        server->segmenter()->setDelegate(nullptr);
    if (const auto live = capturedStreamHLSServer(); live && live->streamSegmenter().delegate() == this)
        live->streamSegmenter().setDelegate(nullptr);
}

std::weak_ptr<RokuSender> RokuSender::weakSelf()
{
    return std::static_pointer_cast<RokuSender>(shared_from_this());
}

// ---- Device description

QString RokuSender::deviceFriendlyName() const
{
    return m_device ? m_device->displayName() : MVDeviceSender::deviceFriendlyName();
}

QString RokuSender::deviceModel() const
{
    return m_device ? m_device->modelName() + u' ' + m_device->modelNumber() : MVDeviceSender::deviceModel();
}

QString RokuSender::deviceIPAddress() const
{
    return m_device ? m_device->ipAddress() : QString();
}

QString RokuSender::localAddress() const
{
    return MVNetworkUtils::localHostIPv4AddressFromSameNetworkAsDevice(deviceIPAddress());
}

// ---- Launches

void RokuSender::launch(const QString& title, const QString& format,
                        const std::optional<QVariantMap>& audioMetadata)
{
    if (!m_device)
        return;
    const quint64 launch = ++m_launch;
    m_endReported = false;
    m_playingPositionAskedAtMs = -1;
    m_lastLoggedPlayerInfo.clear();
    // The Home key below leaves whatever the player plays, as the user asked by choosing it.
    m_playerOnOurStream = false;
    std::weak_ptr<RokuSender> weak = weakSelf();
    const auto launched = [weak, launch](bool, const UPPError& error) {
        const auto self = weak.lock();
        if (!self || self->m_launch != launch)
            return;
        if (error) {
            // Refused or unanswered: nothing of ours is known to be there.
            self->m_playerOnOurStream = false;
            self->playbackDidFailWithError(error);
            return;
        }
        if (self->isMirroring()) {
            self->didStartMirroring();
            self->startUpdatingTimeline();
            return;
        }
        self->didStartPlayback();
        self->startUpdatingTimeline();
        self->schedulePlaybackStartCheck();
    };
    const QString link = this->link();
    m_device->stopPlaybackWithCompletionHandler(
        [weak, launch, link, title, format, audioMetadata, launched](bool, const UPPError& error) {
            const auto self = weak.lock();
            if (!self || self->m_launch != launch)
                return;
            if (error) {
                // Left alone, the stream would wait in "connecting" for ever.
                logLine(QStringLiteral("The Home key before the launch failed."));
                self->playbackDidFailWithError(error);
                return;
            }
            // The hand-over: from here on the player launches our stream.
            self->m_playerOnOurStream = true;
            if (audioMetadata)
                self->m_device->playAudioWithURL(link, *audioMetadata, format, launched);
            else
                self->m_device->playVideoWithURL(link, title, format, launched);
        });
}

QString RokuSender::failureInfo(const UPPError& error) const
{
    if (UPPRokuDevice::isLimitedModeError(error))
        return Localizer::format(QStringLiteral("roku.errorInfo.limitedMode"), {deviceFriendlyName()});
    const QString text = error.description.isEmpty() ? QStringLiteral("Unknown error") : error.description;
    return Localizer::format(QStringLiteral("upnpErrorInfo.general"), {text});
}

void RokuSender::playbackDidFailWithError(const UPPError& error)
{
    logLine(QStringLiteral("Error: %1 (kind %2, status %3)")
                .arg(error.description)
                .arg(int(error.kind))
                .arg(error.httpStatus));
    alertAndStop(Localizer::localizedStringForKey(QStringLiteral("upnpError.failedToPlayOnDevice")),
                 failureInfo(error));
}

// ---- Play and pause

void RokuSender::togglePlayPause()
{
    if (state() != MVDeviceSenderStatePlaying) {
        logLine(QStringLiteral("Not ready."));
        return;
    }
    if (isMirroring() || !m_device)
        return;
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    if ((!item || item->state() != MVPlaylistItemStatePlaying) && isCachingInProgress()) {
        updateStatusTextAndFallbackToCaching(
            Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.cantUnpause")), true);
        return;
    }
    m_device->togglePlayPauseWithCompletionHandler([](bool, const UPPError& error) {
        if (error)
            logLine(QStringLiteral("Error: %1").arg(error.description));
    });
}

void RokuSender::pauseForShortage()
{
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    if ((item && item->state() == MVPlaylistItemStatePaused) || !m_device)
        return;
    // The Play key toggles, and the item's state follows only from the next reply: a second key
    // before the player shows "pause" would set it playing again.
    if (isPauseForShortagePending()) {
        logLine(QStringLiteral("A pause is already on its way."));
        return;
    }
    m_pauseForShortageSent.start();
    m_device->pauseWithCompletionHandler([](bool, const UPPError& error) {
        if (error)
            logLine(QStringLiteral("Error: %1").arg(error.description));
    });
}

bool RokuSender::isPauseForShortagePending() const
{
    return m_pauseForShortageSent.isValid() && !m_pauseForShortageSent.hasExpired(kPauseConfirmationMs);
}

// ---- Seek

void RokuSender::seek(float seconds)
{
    if (isMirroring())
        return;
    if (state() != MVDeviceSenderStatePlaying || !m_device) {
        logLine(QStringLiteral("Not ready."));
        return;
    }
    const double target = std::isfinite(seconds) ? qMax(0.0, double(seconds)) : 0.0;
    logLine(QStringLiteral("Seeking to %1...").arg(target, 0, 'f', 1));
    const auto keepAlive = shared_from_this();
    const quint64 before = m_launch;
    if (!MVUserDefaults::dontAskAgainSeekOnRoku()) {
        const bool confirmed = confirmRestartToSeekToTime(float(target)) == 1000;
        // The alert ran the event loop: the stream may have ended or moved on meanwhile.
        if (state() != MVDeviceSenderStatePlaying || m_launch != before)
            return;
        if (!confirmed) {
            updateStatusText(Localizer::format(QStringLiteral("upnpError.seekFailed"),
                                               {QStringLiteral("-1: command not supported")}));
            return;
        }
    }
    // A pre-caching still under way for an earlier seek is dropped: its segments, made while the
    // Home key is answered, would launch the player at its position and leave this seek unsent.
    dropPrecachingForEarlierSeek();
    stopUpdatingTimeline();
    invalidatePlaybackStartCheckTimer();
    const quint64 launch = ++m_launch;
    m_playingPositionAskedAtMs = -1;
    std::weak_ptr<RokuSender> weak = weakSelf();
    // The player leaves our stream until it is launched again at the target.
    m_playerOnOurStream = false;
    m_device->stopPlaybackWithCompletionHandler([weak, launch, target](bool, const UPPError& error) {
        const auto self = weak.lock();
        if (!self || self->m_launch != launch || self->state() != MVDeviceSenderStatePlaying)
            return;
        if (error) {
            logLine(QStringLiteral("The Home key before the seek failed."));
            self->playbackDidFailWithError(error);
            return;
        }
        if (!self->hlsServer()) {
            // Native playback was running: the file goes on as HLS from the target.
            self->setNativePlaybackActive(false);
            if (!self->configureHLS())
                return;
            const auto segmenter = self->hlsServer()->segmenter();
            segmenter->setBufferDuration(self->streamingBufferDuration());
            segmenter->setDelegate(self.get());
            self->configureSegmenterWithLastPlayedSegmentNumber(0);
        }
        const double length = self->segmentLength();
        const int segment = length > 0 ? int(std::floor(target / length)) : 0;
        // Unlike a Samsung renderer's, the player's shown position moves to the target at once.
        if (self->restartHLSForSeekToPosition(target, segment))
            self->setCurrentPosition(target);
    });
}

int RokuSender::confirmRestartToSeekToTime(float seconds)
{
    mv::AlertRequest request;
    request.message = Localizer::localizedStringForKey(QStringLiteral("alert.seekOnRoku.title"));
    QString application = QGuiApplication::applicationDisplayName();
    if (application.isEmpty())
        application = QStringLiteral("Mirvane");
    request.informativeText = Localizer::format(
        QStringLiteral("alert.seekOnRoku.info"),
        {deviceFriendlyName(), application, ZRTimeFormatter::stringForIntValue(int(seconds))});
    request.buttons = {Localizer::okButtonTitle(), Localizer::cancelButtonTitle()};
    return runSeekConfirmation(request, &MVUserDefaults::setDontAskAgainSeekOnRoku);
}

void RokuSender::resumePlaybackAfterPrecaching()
{
    logLine(QStringLiteral("Resuming playback after pre-caching..."));
    if (seekPosition() != -1) {
        if (hlsServer() && segmentLength() > 0) {
            // The player is launched again on the stream that now begins at that segment.
            beginStreamAtSeekSegment();
            startHLS();
            return;
        }
        logLine(QStringLiteral("Seeking to %1...").arg(seekPosition(), 0, 'f', 3));
        setSeekPosition(-1);
    }
    if (!m_device)
        return;
    m_pauseForShortageSent.invalidate();
    m_device->playWithCompletionHandler([](bool, const UPPError& error) {
        if (error)
            logLine(QStringLiteral("Error: %1").arg(error.description));
    });
}

// ---- Stop

void RokuSender::stopPlayback()
{
    stopPlaybackAndNotify({});
}

void RokuSender::stopPlaybackAndNotify(std::function<void()> answered)
{
    const auto keepAlive = shared_from_this();
    invalidatePlaybackStartCheckTimer();
    stopUpdatingTimeline();
    // Completions of launches and seeks under way are ignored from now on.
    ++m_launch;
    if (state() != MVDeviceSenderStateStopped) {
        setState(MVDeviceSenderStateStopped);
        if (sendHomeIfOnOurStream(answered))
            answered = {};
    }
    stopHLS();
    if (isMirroring()) {
        stopMirroring();
    } else {
        saveStoppedPositionInPlayingItem();
        cleanUp();
    }
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    // Nothing was sent: the player had stopped already, or plays what is not ours.
    if (answered)
        answered();
}

bool RokuSender::sendHomeIfOnOurStream(std::function<void()> answered)
{
    if (!m_device)
        return false;
    if (!m_playerOnOurStream) {
        logLine(QStringLiteral("The player does not play our stream: no Home key."));
        return false;
    }
    m_playerOnOurStream = false;
    UPPRokuDevice::CommandCompletion stopped;
    if (answered)
        stopped = [answered = std::move(answered)](bool, const UPPError&) { answered(); };
    // Decided: the key reaches the player also when this sender goes right after (the user's Stop
    // lets it go at the next turn of the event loop).
    m_device->stopPlaybackOnItsOwn(std::move(stopped));
    return true;
}

// ---- Segmenter

void RokuSender::segmenterDidExtractSegment(int segment)
{
    if (!countPrecachedSegment(segment))
        return;
    if (!isCachingInProgress()) {
        startHLS();
        return;
    }
    didFinishCaching();
    setCachingInProgress(false);
    resumePlaybackAfterPrecaching();
}

bool RokuSender::shouldSuspendSegmenting()
{
    return !isCachingInProgress();
}

void RokuSender::handleNotEnoughSegmentsReadyForDeployment()
{
    // Unlike the other receivers, the player is asked again to pause while caching runs.
    if (isCachingInProgress()) {
        pauseForShortage();
        return;
    }
    startPrecachingForShortage([this] { pauseForShortage(); });
}

// ---- Following the player

void RokuSender::startUpdatingTimeline()
{
    if (m_pollingTimer.isActive())
        return;
    m_pollOutstanding = false;
    m_pollingTimer.start();
}

void RokuSender::stopUpdatingTimeline()
{
    m_pollingTimer.stop();
}

void RokuSender::getCurrentPlaybackPosition()
{
    if (!m_device)
        return;
    // One question at a time: a player slow to answer is not asked again meanwhile (each
    // question has its own time limit).
    if (!m_pollOutstanding) {
        m_pollOutstanding = true;
        std::weak_ptr<RokuSender> weak = weakSelf();
        m_device->getPlaybackInfoWithCompletionHandler(
            [weak, launch = m_launch, asked = m_clock.elapsed()](const std::optional<QVariantMap>& reply,
                                                                 const UPPError& error) {
                const auto self = weak.lock();
                if (!self)
                    return;
                self->m_pollOutstanding = false;
                // An answer that left before our last launch, seek or Home key tells what the
                // player did before it.
                if (self->m_launch != launch) {
                    if (reply)
                        logLine(QStringLiteral("A state answer from before our last command; dropped."));
                    return;
                }
                if (!reply) {
                    if (error)
                        logLine(QStringLiteral("Media player info failed: %1").arg(error.description));
                    return;
                }
                self->handlePlaybackInfo(*reply, asked);
            });
    }
    // Unlike the AirPlay sender, seconds count only in the playing state.
    if (state() == MVDeviceSenderStatePlaying)
        countSessionSecond();
}

qint64 RokuSender::leadingInteger(const QString& text)
{
    const QString trimmed = text.trimmed();
    qsizetype end = 0;
    if (end < trimmed.size() && trimmed.at(end) == u'-')
        ++end;
    while (end < trimmed.size() && trimmed.at(end).isDigit() && end < 18)
        ++end;
    return trimmed.left(end).toLongLong();
}

bool RokuSender::isNearEndOfPlayback(qint64 positionMs, qint64 durationMs)
{
    return positionMs < durationMs && durationMs - positionMs <= 999;
}

void RokuSender::postEndOfPlayback(const QString& line)
{
    m_endReported = true;
    invalidatePlaybackStartCheckTimer();
    logLine(line);
    mv::NotificationCenter::defaultCenter().post(MVNotificationExternalPlaybackDidFinish, nullptr);
}

void RokuSender::logUnknownState(const QString& state)
{
    if (m_loggedUnknownStates.contains(state) || m_loggedUnknownStates.size() >= 16)
        return;
    m_loggedUnknownStates.insert(state);
    logLine(QStringLiteral("Unknown player state \"%1\"; ignored.").arg(state.left(64)));
}

QString RokuSender::pluginID(const QVariantMap& reply)
{
    return reply.value(QStringLiteral("plugin")).toMap().value(QStringLiteral("id")).toString().trimmed();
}

void RokuSender::anotherChannelPlays(const QString& plugin)
{
    if (!m_ourChannelSeen) {
        // Our launch may not have reached the player yet; the start check ends a launch that never
        // does, and nothing is sent to the other channel meanwhile. A stop still sends the Home
        // key once our launch command has gone: the player may be on its way to our channel.
        if (plugin != m_loggedOtherChannel) {
            m_loggedOtherChannel = plugin;
            logLine(QStringLiteral("The player still plays channel %1, not ours.").arg(plugin.left(64)));
        }
        return;
    }
    m_playerOnOurStream = false;
    logLine(
        QStringLiteral("The player plays channel %1 now: our stream has ended there.").arg(plugin.left(64)));
    stopThroughController();
}

void RokuSender::handlePlaybackInfo(const QVariantMap& reply, qint64 askedAtMs)
{
    if (askedAtMs < 0)
        askedAtMs = m_clock.elapsed();
    // A stopped stream, or one whose end was reported, takes no more replies: the controller may
    // already play the next item.
    if (state() == MVDeviceSenderStateStopped || m_endReported)
        return;
    const auto keepAlive = shared_from_this();
    // A line when the player's state changes, not at every poll; the position alone moving is
    // no change.
    QStringList parts;
    QStringList stateParts;
    for (auto it = reply.begin(); it != reply.end(); ++it) {
        const QString part =
            it.key().left(64) + u'=' +
            (it.value().typeId() == QMetaType::QVariantMap ? QStringLiteral("{...}")
                                                           : it.value().toString().left(256));
        parts << part;
        if (it.key() != QLatin1String("position"))
            stateParts << part;
    }
    const QString playerInfo = stateParts.join(QStringLiteral(", "));
    if (playerInfo != m_lastLoggedPlayerInfo) {
        m_lastLoggedPlayerInfo = playerInfo;
        logLine(QStringLiteral("Media player info: {%1}").arg(parts.join(QStringLiteral(", "))));
    }

    // What the player reports counts only for our channel; a reply that names none counts only
    // as "close" or "finished" (nothing plays).
    const QString plugin = pluginID(reply);
    if (!plugin.isEmpty() && plugin != QLatin1String(UPPRokuDevice::kChannelID)) {
        anotherChannelPlays(plugin);
        return;
    }
    const bool ourChannel = !plugin.isEmpty();
    if (!ourChannel && reply.value(QStringLiteral("state")).toString() != QLatin1String("close") &&
        reply.value(QStringLiteral("state")).toString() != QLatin1String("finished"))
        return;
    if (ourChannel) {
        m_ourChannelSeen = true;
        m_playerOnOurStream = true;
    }

    if (ourChannel && reply.contains(QStringLiteral("position")) &&
        reply.contains(QStringLiteral("duration"))) {
        invalidatePlaybackStartCheckTimer();
        const qint64 p = leadingInteger(reply.value(QStringLiteral("position")).toString());
        const qint64 d = leadingInteger(reply.value(QStringLiteral("duration")).toString());
        setCurrentPosition(double(p) / 1000.0);
        if (!isMirroring()) {
            qint64 durationSeconds = d / 1000;
            const auto media = streamingMedia();
            double offset = 0;
            if (hlsServer() && media && media->startingSegmentNumber() != 0) {
                // The player counts from the first segment of the stream it was given.
                offset = double(media->startingSegmentNumber()) * segmentLength();
                setCurrentPosition(currentPosition() + offset);
                durationSeconds = qint64(double(durationSeconds) + offset);
            }
            // The player's own length of our item is the item's: the probe's is a first guess, far
            // off for some files. One shorter than where it plays is no length of the whole.
            if (const double own = double(d) / 1000.0 + offset; d > 0 && own + 1 >= currentPosition())
                correctPlayingItemLength(own);
            updatePlayingItemDurationIfNeeded();
            double reported = currentPosition();
            if (seekPosition() != -1 && isCachingInProgress()) {
                setCurrentPosition(seekPosition());
                reported = seekPosition();
            }
            mv::NotificationCenter::defaultCenter().post(
                MVNotificationExternalPlaybackPositionDidChange, this,
                {{MVUserInfoKeyPosition, reported}, {MVUserInfoKeyDuration, durationSeconds}});
            // The player at the end of what it was given is the moment to ask whether the item
            // has finished; whether it has is the item's rule, not the player's own length.
            if (isNearEndOfPlayback(p, d) && hasPlayedToTheReceiversEnd()) {
                // Nothing else in this reply acts: the controller has moved on to the next item.
                postEndOfPlayback(
                    QStringLiteral("Playback ended: position %1 ms, duration: %2 ms").arg(p).arg(d));
                return;
            }
        }
    }

    if (!reply.contains(QStringLiteral("state")))
        return;
    const QString playerState = reply.value(QStringLiteral("state")).toString();
    // "finished": a player's word for its end of the media, as "close".
    const bool closed = playerState == QLatin1String("close") || playerState == QLatin1String("finished");
    const bool known = playerState == QLatin1String("play") || playerState == QLatin1String("buffer") ||
                       playerState == QLatin1String("pause") || closed;
    if (!known) {
        logUnknownState(playerState);
        return;
    }
    if (isMirroring()) {
        if (playerState == QLatin1String("play")) {
            setState(MVDeviceSenderStatePlaying);
        } else if (closed && state() == MVDeviceSenderStatePlaying) {
            m_playerOnOurStream = false;
            logLine(QStringLiteral("The player closed the stream."));
            stopThroughController();
        }
        return;
    }
    // Known to play from the moment this reply was asked for, at its position; not while it
    // buffers or pauses.
    const qint64 playingPositionAskedAtMs =
        std::exchange(m_playingPositionAskedAtMs, playerState == QLatin1String("play") && ourChannel &&
                                                          reply.contains(QStringLiteral("position"))
                                                      ? askedAtMs
                                                      : -1);
    if (playerState == QLatin1String("buffer")) {
        invalidatePlaybackStartCheckTimer();
    } else if (playerState == QLatin1String("pause")) {
        // The pause sent for a shortage (if any) has arrived.
        m_pauseForShortageSent.invalidate();
        notePlayingItemStateChanged(MVPlaylistItemStatePaused);
    } else if (playerState == QLatin1String("play")) {
        setState(MVDeviceSenderStatePlaying);
        invalidatePlaybackStartCheckTimer();
        notePlayingItemStateChanged(MVPlaylistItemStatePlaying);
    } else if (state() == MVDeviceSenderStatePlaying) { // "close" or "finished"
        // Our channel has closed: nothing of ours is left there to stop.
        m_playerOnOurStream = false;
        const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
        if (!item) {
            stopThroughController();
            return;
        }
        // Where it ended: the last position plus the time it played on until the question that
        // found it closed was asked (answers that came late, or not at all, showed no more).
        const double runOn =
            playingPositionAskedAtMs >= 0 ? double(askedAtMs - playingPositionAskedAtMs) / 1000.0 : 0.0;
        const QString line = QStringLiteral("Playback ended: position %1, duration %2")
                                 .arg(currentPosition(), 0, 'f', 0)
                                 .arg(item->length());
        if (hasPlayedToTheReceiversEnd(runOn, kEndRunOnLimit)) {
            postEndOfPlayback(line);
        } else {
            logLine(line);
            stopThroughController();
        }
    }
}

void RokuSender::schedulePlaybackStartCheck()
{
    invalidatePlaybackStartCheckTimer();
    m_startCheckTimer.start(m_startCheckInterval);
}

void RokuSender::invalidatePlaybackStartCheckTimer()
{
    m_startCheckTimer.stop();
}

void RokuSender::playbackStartTimeoutOccurred()
{
    QString info = Localizer::format(QStringLiteral("alert.playbackStartTimeout.info"),
                                     {qint64(kPlaybackStartTimeoutSeconds)});
    if (!isMirroring() && isNativePlaybackActive())
        info += QStringLiteral("\n\n") +
                Localizer::format(
                    QStringLiteral("streaming.tip"),
                    {Localizer::localizedStringForKey(QStringLiteral("prefs.streaming.enableNativePlayback")),
                     Localizer::localizedStringForKey(QStringLiteral("prefs.streaming"))});
    alertAndStop(Localizer::localizedStringForKey(QStringLiteral("alert.playbackStartTimeout.title")), info);
}
