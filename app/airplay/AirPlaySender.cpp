#include "airplay/AirPlaySender.h"

#include "airplay/AirPlayCredentials.h"
#include "airplay/AirPlayPairingRecord.h"
#include "airplay/AirPlaySenderPlayConnection.h"
#include "airplay/AirPlaySenderReverseConnection.h"
#include "airplay/AirPlayStoppingConnection.h"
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
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <cstdio>
#include <utility>

namespace {

void logLine(const QString& text)
{
    std::printf("[AirPlay] %s\n", qPrintable(text));
    std::fflush(stdout);
}

AirPlayCredentials::Receiver receiverOf(const AirPlayService& service)
{
    AirPlayCredentials::Receiver receiver;
    receiver.name = service.name();
    receiver.address = service.primaryIPv4Address();
    receiver.port = service.port();
    receiver.passwordProtected = service.isPasswordProtected();
    receiver.passcodeProtected = service.isPasscodeProtected();
    receiver.deviceVerification = service.isDeviceVerificationEnabled();
    return receiver;
}

} // namespace

std::shared_ptr<AirPlaySender> AirPlaySender::create(std::shared_ptr<const AirPlayService> service)
{
    if (!service)
        return nullptr;
    if (service->primaryIPv4Address().isEmpty() && service->hostName().isEmpty()) {
        logLine(QStringLiteral("%1 has neither an address nor a host name.").arg(service->name()));
        return nullptr;
    }
    return std::shared_ptr<AirPlaySender>(new AirPlaySender(std::move(service)));
}

std::shared_ptr<AirPlaySender> AirPlaySender::create(const AirPlayService& service)
{
    return create(std::make_shared<const AirPlayService>(service));
}

AirPlaySender::AirPlaySender(std::shared_ptr<const AirPlayService> service) : m_service(std::move(service))
{
    logLine(QStringLiteral("AirPlay service:\n%1").arg(m_service->description()));
    m_deviceID = MVNetworkUtils::macAddress(true);
    if (m_deviceID.isEmpty())
        m_deviceID = MVUserDefaults::deviceID();
    m_airPlay2 = usesAirPlay2(*m_service);
    m_pollingTimer.setInterval(kPollIntervalMs);
    connect(&m_pollingTimer, &QTimer::timeout, this, [this] { getCurrentPlaybackPosition(); });
    makeConnections();
}

AirPlaySender::~AirPlaySender()
{
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    m_pollingTimer.stop();
    // A stop on its way outlives this sender: its connection waits for the answers by itself.
    if (m_playConnection && m_playConnection->isClosingWhenAnswered())
        AirPlayStoppingConnection::adopt(std::move(m_playConnection), deviceFriendlyName(),
                                         std::exchange(m_stopAnswered, {}));
    for (AirPlaySenderConnection* connection :
         {static_cast<AirPlaySenderConnection*>(m_playConnection.get()),
          static_cast<AirPlaySenderConnection*>(m_reverseConnection.get())}) {
        if (connection) {
            connection->setDelegate(nullptr);
            connection->close();
        }
    }
    for (const auto& connection : m_retired)
        connection->setDelegate(nullptr);
    if (const auto server = hlsServer();
        server && server->segmenter() && server->segmenter()->delegate() == this)
        server->segmenter()->setDelegate(nullptr);
    if (const auto live = capturedStreamHLSServer(); live && live->streamSegmenter().delegate() == this)
        live->streamSegmenter().setDelegate(nullptr);
}

std::weak_ptr<AirPlaySender> AirPlaySender::weakSelf()
{
    return std::static_pointer_cast<AirPlaySender>(shared_from_this());
}

void AirPlaySender::logMessage(const QString& text) const
{
    logLine(text);
}

void AirPlaySender::makeConnections()
{
    const QString address = m_service->primaryIPv4Address();
    m_playConnection = std::make_unique<AirPlaySenderPlayConnection>(address, m_service->hostName(),
                                                                     m_service->port(), m_deviceID);
    m_playConnection->setDelegate(this);
    m_playConnection->setIsAirPlay2(m_airPlay2);
    m_playConnection->setSendsProgressAsPropertyList(m_service->supportsAirPlay2());
    m_playConnection->setProtocolVersion(m_service->protocolVersion());
    m_playConnection->setPasswordProtected(m_service->isPasswordProtected());
    if (!m_airPlay2) {
        m_reverseConnection = std::make_unique<AirPlaySenderReverseConnection>(address, m_service->hostName(),
                                                                               m_service->port(), m_deviceID);
        m_reverseConnection->setDelegate(this);
        m_reverseConnection->setProtocolVersion(m_service->protocolVersion());
        m_reverseConnection->setPasswordProtected(m_service->isPasswordProtected());
    }
    const QByteArray record =
        m_service->macAddress().isEmpty()
            ? QByteArray()
            : usablePairingRecord(AirPlayCredentials::storedPairing(m_service->macAddress()));
    if (!record.isEmpty()) {
        m_playConnection->setAuthSecretData(record);
        if (m_reverseConnection)
            m_reverseConnection->setAuthSecretData(record);
    }
}

void AirPlaySender::setReplyTimeout(int milliseconds)
{
    m_replyTimeoutMs = milliseconds;
    for (AirPlaySenderConnection* connection :
         {static_cast<AirPlaySenderConnection*>(m_playConnection.get()),
          static_cast<AirPlaySenderConnection*>(m_reverseConnection.get())}) {
        if (connection)
            connection->setReplyTimeout(milliseconds);
    }
}

QByteArray AirPlaySender::usablePairingRecord(const QByteArray& stored)
{
    // A record holds the 32-byte secret (see AirPlayPairingRecord); anything else pairs afresh.
    const AirPlayPairingRecord record = AirPlayPairingRecord::fromBytes(stored);
    return record.secret.size() == 32 ? stored : QByteArray();
}

bool AirPlaySender::usesAirPlay2(const AirPlayService& service)
{
    return service.supportsAirPlayVideoV2() || MVUserDefaults::isAirPlay2Forced() ||
           service.isMacBuiltInAirPlayReceiver();
}

// ---- Device description

QString AirPlaySender::deviceFriendlyName() const
{
    return m_service->name();
}

QString AirPlaySender::deviceModel() const
{
    if (!m_service->manufacturer().isEmpty() && !m_service->model().isEmpty())
        return m_service->manufacturer() + u' ' + m_service->model();
    return m_service->model();
}

bool AirPlaySender::isDevicePasswordProtected() const
{
    return m_service->isPasswordProtected() || m_service->isPasscodeProtected();
}

int AirPlaySender::maxSupportedQuality() const
{
    return m_service->maximumSupportedResolution();
}

int AirPlaySender::supportedAudioCodecType() const
{
    return audioCodecFor(*m_service);
}

int AirPlaySender::audioCodecFor(const AirPlayService& service)
{
    if (MVUserDefaults::shouldConvertAudioToMP3WhenAirPlay())
        return ZRAudioCodecTypeMP3;
    if (MVUserDefaults::shouldConvertAudioToAC3WhenAirPlay())
        return ZRAudioCodecTypeAC3;
    if (MVUserDefaults::shouldConvertAudioToAACWhenAirPlay())
        return ZRAudioCodecTypeAAC;
    const QString model = service.model();
    if (model.startsWith(QLatin1String("AppleTV")))
        return model == QLatin1String("AppleTV6,2") || model == QLatin1String("AppleTV5,3")
                   ? ZRAudioCodecTypeAC3
                   : ZRAudioCodecTypeMP3;
    if (service.manufacturer() == QLatin1String("Roku") || service.isMacBuiltInAirPlayReceiver())
        return ZRAudioCodecTypeAC3;
    return ZRAudioCodecTypeAAC;
}

QString AirPlaySender::deviceIPAddress() const
{
    return m_service->primaryIPv4Address();
}

QStringList AirPlaySender::deviceIPAddresses() const
{
    QStringList addresses = MVDeviceSender::deviceIPAddresses();
    for (const AirPlayAddress& record : m_service->ipAddresses()) {
        if (!record.address.isEmpty() && !addresses.contains(record.address))
            addresses.append(record.address);
    }
    return addresses;
}

QString AirPlaySender::localAddress() const
{
    return MVNetworkUtils::localHostIPAddressFromSameNetworkAsDevice(m_service->primaryIPv4Address());
}

// ---- Control

void AirPlaySender::togglePlayPause()
{
    if (state() != MVDeviceSenderStatePlaying) {
        logLine(QStringLiteral("Not ready."));
        return;
    }
    if (isMirroring() || !m_playConnection)
        return;
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    const bool playing = item && item->state() == MVPlaylistItemStatePlaying;
    if (!playing && isCachingInProgress()) {
        updateStatusTextAndFallbackToCaching(
            Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.cantUnpause")), true);
        return;
    }
    m_playConnection->pause(playing);
}

void AirPlaySender::seek(float seconds)
{
    if (isMirroring())
        return;
    if (state() != MVDeviceSenderStatePlaying) {
        logLine(QStringLiteral("Not ready."));
        return;
    }
    if (std::isfinite(seconds))
        m_soughtPoint = double(seconds);
    const auto server = hlsServer();
    const auto segmenter = server ? server->segmenter() : nullptr;
    const auto media = streamingMedia();
    if (!segmenter || !media) {
        m_playConnection->seek(seconds);
        return;
    }
    const double length = segmentLength();
    const int segment = length > 0 ? int(std::floor(seconds / length)) : 0;
    const QString file = QDir(server->hlsDirectory()).filePath(QStringLiteral("stream/0/%1.ts").arg(segment));
    const double extraction = segmenter->estimatedSegmentExtractionTime();
    logLine(QStringLiteral("Estimated segment extraction time: %1s").arg(extraction, 0, 'f', 3));
    const int count = segmentsToPrecache(seconds, length, segmenter->bufferDuration(), media->duration());
    // At or past the end nothing is left to cache: the receiver is sent there straight away.
    if (QFileInfo::exists(file) || extraction <= 1.0 || count < 1) {
        // This seek replaces one still pre-caching: the receiver, paused for that one, plays on
        // from here.
        const bool resume = dropPrecachingForEarlierSeek();
        m_playConnection->seek(seconds);
        if (resume)
            m_playConnection->pause(false);
        return;
    }
    logLine(QStringLiteral("Pausing before seeking to %1...").arg(double(seconds), 0, 'f', 6));
    m_playConnection->pause(true);
    setSeekPosition(seconds);
    startCachingFromSegment(segment);
    segmenter->startSegmentingAtOffset(segment * length);
}

int AirPlaySender::segmentsToPrecache(double position, double segmentLength, double bufferDuration,
                                      double duration)
{
    if (segmentLength <= 0)
        return 0;
    const double segment = std::floor(position / segmentLength);
    const double left = std::ceil(duration / segmentLength) - segment;
    const double count = std::min(std::ceil(bufferDuration / segmentLength), left);
    return count < 1 ? 0 : std::max(1, int(count));
}

void AirPlaySender::stopPlayback()
{
    stopPlaybackAndNotify({});
}

void AirPlaySender::stopPlaybackAndNotify(std::function<void()> answered)
{
    const auto keepAlive = shared_from_this();
    stopReceiver(std::move(answered));
    stopHLS();
    if (isMirroring()) {
        stopMirroring();
    } else {
        saveStoppedPositionInPlayingItem();
        cleanUp();
    }
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
}

void AirPlaySender::stopReceiver(std::function<void()> answered)
{
    invalidateActiveSessionCheckTimer();
    stopObservingLocalServerRequests();
    stopUpdatingTimeline();
    // The stop commands are written before the connections close, so they reach the receiver.
    if (state() != MVDeviceSenderStateStopped) {
        setState(MVDeviceSenderStateStopped);
        if (m_playConnection && !receiverPlaysOurs()) {
            // Before our play request, or after the receiver let go of our item: nothing is ours.
            logLine(QStringLiteral("Nothing of this stream plays on %1; no stop is sent.")
                        .arg(deviceFriendlyName()));
            m_playConnection->close();
        } else if (m_playConnection) {
            // Closed once the questions still on their way are answered: a connection closed with
            // answers unread is reset, and the receiver may drop the stop it has not read yet.
            if (answered)
                m_stopAnswered = std::exchange(answered, {});
            m_playConnection->stopAndCloseWhenAnswered();
        }
    } else if (m_playConnection) {
        m_playConnection->close();
    }
    if (m_reverseConnection)
        m_reverseConnection->close();
    // Nothing was sent: nothing was playing.
    if (answered)
        answered();
}

bool AirPlaySender::receiverPlaysOurs() const
{
    return m_playConnection && m_playConnection->hasRequestedPlay() && !m_receiverLetGo;
}

bool AirPlaySender::isAnotherItemsDuration(double seconds) const
{
    // Only the receiver's own length of our item tells: the probed one can be far off.
    if (!m_reportedLength || !std::isfinite(seconds) || seconds <= 0)
        return false;
    const double ours = *m_reportedLength;
    return std::abs(seconds - ours) > std::max(kOtherItemDurationMargin, ours * kOtherItemDurationShare);
}

bool AirPlaySender::isOurItemsLength(double seconds) const
{
    const double probed = m_playConnection ? m_playConnection->duration() : 0.0;
    if (!std::isfinite(seconds) || !std::isfinite(probed) || probed < 1)
        return false;
    return std::abs(seconds - probed) <= std::max(kOtherItemDurationMargin, probed * kOtherItemDurationShare);
}

bool AirPlaySender::followsOurPosition(double seconds) const
{
    if (!std::isfinite(seconds))
        return false;
    if (m_soughtPoint && std::abs(seconds - *m_soughtPoint) <= kOurItemShownMargin)
        return true;
    if (!m_lastOurPosition)
        return false;
    const double since = m_sinceLastPosition.isValid() ? double(m_sinceLastPosition.elapsed()) / 1000.0 : 0.0;
    return seconds >= *m_lastOurPosition - kPositionFollowsMargin &&
           seconds <= *m_lastOurPosition + since + kPositionFollowsMargin;
}

bool AirPlaySender::isNearOurStart(double seconds) const
{
    const auto near = [seconds](double point) { return std::abs(seconds - point) <= kOurItemShownMargin; };
    return std::isfinite(seconds) && (near(m_handOverPoint) || (m_soughtPoint && near(*m_soughtPoint)));
}

double AirPlaySender::runOnSinceLastPosition() const
{
    if (!m_receiverPlaying || !m_sinceLastPosition.isValid())
        return 0.0;
    return double(m_sinceLastPosition.elapsed()) / 1000.0;
}

void AirPlaySender::handOver(double position, double duration)
{
    m_finishPosted = false;
    m_receiverLetGo = false;
    m_playbackBegan = false;
    m_startPoint.reset();
    m_handOverPoint = position;
    m_soughtPoint.reset();
    m_ourItemShown = false;
    m_unshownDuration.reset();
    m_reportedLength.reset();
    m_farDuration.reset();
    m_lastOurPosition.reset();
    m_receiverPlaying = false;
    m_sinceLastPosition.invalidate();
    if (!m_playConnection)
        return;
    // The receiver's record as it is now: its TXT record may have changed since the last stream.
    m_playConnection->setSendsProgressAsPropertyList(m_service->supportsAirPlay2());
    m_playConnection->setProtocolVersion(m_service->protocolVersion());
    m_playConnection->setPasswordProtected(m_service->isPasswordProtected());
    if (m_reverseConnection && !m_airPlay2) {
        m_reverseConnection->setProtocolVersion(m_service->protocolVersion());
        m_reverseConnection->setPasswordProtected(m_service->isPasswordProtected());
    }
    m_playConnection->setup();
    m_playConnection->play(link(), position, duration, !m_service->isDeviceVerificationEnabled());
}

// ---- Following the receiver

void AirPlaySender::startUpdatingTimeline()
{
    if (!m_pollingTimer.isActive())
        m_pollingTimer.start();
}

void AirPlaySender::stopUpdatingTimeline()
{
    m_pollingTimer.stop();
}

void AirPlaySender::getCurrentPlaybackPosition()
{
    if (!m_playConnection)
        return;
    m_playConnection->getPlaybackInfo();
    m_playConnection->getCurrentPlaybackPosition();
    countSessionSecond();
}

// ---- Connection reports

void AirPlaySender::failWithAlert(const QString& titleKey, const QString& infoKey)
{
    if (state() == MVDeviceSenderStateStopped)
        return;
    alertAndStop(Localizer::format(titleKey, {deviceFriendlyName()}),
                 Localizer::localizedStringForKey(infoKey));
}

void AirPlaySender::handleNotEnoughBandwidthResponse()
{
    logLine(QStringLiteral("handleNotEnoughBandwidthResponse"));
    failWithAlert(QStringLiteral("alertAirPlayNotEnoughBandwidthTitle"),
                  QStringLiteral("alertAirPlayNotEnoughBandwidthMsg"));
}

void AirPlaySender::handleForbiddenResponse()
{
    logLine(QStringLiteral("handleForbiddenResponse"));
    failWithAlert(QStringLiteral("alert.airPlayForbidden.title"),
                  QStringLiteral("alert.airPlayForbidden.info"));
}

void AirPlaySender::handleBadRequestResponse()
{
    logLine(QStringLiteral("handleBadRequestResponse"));
    failWithAlert(QStringLiteral("alert.airPlayCouldNotConnect.title"),
                  QStringLiteral("alert.airPlayCouldNotConnect.info"));
}

void AirPlaySender::handleBackOffErrorWithRetryInterval(qint32 seconds)
{
    logLine(QStringLiteral("handleBackOffErrorWithRetryInterval:"));
    if (state() == MVDeviceSenderStateStopped)
        return;
    alertAndStop(
        QStringLiteral("\u201c%1\u201d throttled down the pairing attempt.").arg(deviceFriendlyName()),
        QStringLiteral("Please try again in %1 seconds.").arg(seconds));
}

void AirPlaySender::connectionDidFail(AirPlaySenderConnection* connection, const QString& error)
{
    Q_UNUSED(connection);
    logLine(QStringLiteral("The connection to %1 failed: %2").arg(deviceFriendlyName(), error));
    // A connection or pairing that fails would otherwise leave the stream waiting for ever; once
    // the receiver had taken the stream, it is a receiver lost on the way. The alert says what the
    // receiver did (went silent, flooded, sent garbage, refused a step): the error names it.
    if (state() == MVDeviceSenderStateStopped)
        return;
    const bool lost = state() == MVDeviceSenderStatePlaying;
    alertAndStop(Localizer::format(lost ? QStringLiteral("alert.airPlayLost.title")
                                        : QStringLiteral("alert.airPlayCouldNotConnect.title"),
                                   {deviceFriendlyName()}),
                 Localizer::format(QStringLiteral("alert.airPlayFailed.info"), {error}));
}

void AirPlaySender::connectionDidCloseWhenAnswered(AirPlaySenderConnection* connection)
{
    Q_UNUSED(connection);
    logLine(QStringLiteral("The control connection to %1 closed after the stop.").arg(deviceFriendlyName()));
    if (const auto answered = std::exchange(m_stopAnswered, {}))
        answered();
}

std::optional<QString> AirPlaySender::passwordDistinctFromPrevious(const QStringList& previous)
{
    // The window below runs an event loop: the stream may be stopped and let go meanwhile.
    const auto keepAlive = shared_from_this();
    if (state() == MVDeviceSenderStateStopped)
        return std::nullopt;
    if (m_triedPasswords.size() >= kMaxPasswordAttempts) {
        logLine(QStringLiteral("%1 refused %2 answers in a row.")
                    .arg(deviceFriendlyName())
                    .arg(kMaxPasswordAttempts));
        failWithAlert(QStringLiteral("alert.airPlayCouldNotConnect.title"),
                      QStringLiteral("alert.airPlayCouldNotConnect.info"));
        return std::nullopt;
    }
    const AirPlayCredentials::Receiver receiver = receiverOf(*m_service);
    // A value tried once is not offered again without asking, whether the connection counted it
    // or not.
    QStringList used = previous;
    for (const QString& tried : std::as_const(m_triedPasswords)) {
        if (!used.contains(tried))
            used.append(tried);
    }
    // After "/pair-pin-start" a receiver without a password shows a new code: only the user knows it.
    const auto pairingStarted = [](const AirPlaySenderConnection* connection) {
        return connection && connection->state() == AirPlayConnectionStatePairingStarted;
    };
    const bool newCode = !m_service->isPasswordProtected() && (pairingStarted(m_playConnection.get()) ||
                                                               pairingStarted(m_reverseConnection.get()));
    std::optional<QString> answer;
    if (!newCode) {
        if (m_password && !used.contains(*m_password) && receiver.wantsPassword()) {
            answer = m_password;
        } else if (!m_password && receiver.wantsPassword()) {
            if ((answer = AirPlayCredentials::storedPassword(receiver)))
                m_password = answer;
        } else if (used.isEmpty() && m_password && m_service->isPasscodeProtected()) {
            answer = m_password;
        }
    }
    if (!answer) {
        answer = AirPlayCredentials::promptUser(receiver, int(used.size()));
        if (state() == MVDeviceSenderStateStopped) {
            logLine(QStringLiteral("The stream ended while the credentials were asked for."));
            return std::nullopt;
        }
        if (!answer) {
            stopThroughController();
            return std::nullopt;
        }
        m_password = answer;
    }
    m_triedPasswords.append(*answer);
    return answer;
}

void AirPlaySender::playbackStateDidChange(const QString& state, const QVariantMap& userInfo)
{
    if (this->state() == MVDeviceSenderStateStopped)
        return;
    const auto keepAlive = shared_from_this();
    const bool hasInfo = !userInfo.isEmpty();
    const bool userExit = userInfo.value(QStringLiteral("userExit")).toBool();
    const QString reason = userInfo.value(QStringLiteral("reason")).toString();
    if (isMirroring()) {
        logLine(QStringLiteral("Mirroring state: %1").arg(state));
        if (state != QLatin1String("stopped"))
            return;
        m_receiverLetGo = true;
        if (userExit)
            logLine(QStringLiteral("User terminated playback."));
        else if (!reason.isEmpty())
            logLine(QStringLiteral("Playback ended. Reason: %1").arg(reason));
        stopThroughController();
        return;
    }
    // A pause says nothing of playback having begun: receivers report one while they load.
    if (state == QLatin1String("paused")) {
        m_receiverPlaying = false;
        notePlayingItemStateChanged(MVPlaylistItemStatePaused);
        return;
    }
    if (state == QLatin1String("playing")) {
        m_playbackBegan = true;
        m_receiverPlaying = true;
        // "Playing" alone names no item: the receiver may still play the one before ours. Its
        // reports show ours (a position near our start, or our item's length).
        notePlayingItemStateChanged(MVPlaylistItemStatePlaying);
        return;
    }
    if (state != QLatin1String("stopped"))
        return;
    // Where playback ended: the last position, and the time the receiver is known to have played
    // on since, when its answers came late or not at all as it ended.
    const double runOn = runOnSinceLastPosition();
    // Last seen playing our item, and not paused since: the receiver's own end counts the whole
    // time since the last position.
    const bool playedOurs = m_receiverPlaying && m_ourItemShown;
    m_receiverPlaying = false;
    // Whatever ended it (the user at the receiver, the end, an error, another sender that took
    // the receiver over): our item no longer plays there.
    m_receiverLetGo = true;
    if (hasInfo && userExit) {
        logLine(QStringLiteral("User terminated playback."));
        stopThroughController();
        return;
    }
    // A stop before playback began (a channel the receiver closed, an error, even an "ended" of
    // an item it never played) is a connection lost in the set-up, never the end of an item
    // however short it is. Only the user's own exit at the receiver, above, is a plain stop.
    // Playback began when the receiver said it plays, or once its position moved past the start
    // point: a receiver may report the start point back (or a first frame) while it loads.
    const bool began = this->state() == MVDeviceSenderStatePlaying && m_playbackBegan;
    if (!began) {
        if (reason.isEmpty())
            logLine(QStringLiteral("The receiver stopped before playback began."));
        else
            logLine(QStringLiteral("The receiver stopped before playback began. Reason: %1")
                        .arg(reason.left(64)));
        failWithAlert(QStringLiteral("alert.airPlayLost.title"),
                      QStringLiteral("alert.airPlayClosedEarly.info"));
        return;
    }
    // The item has finished only when its positions came near the end: a receiver may say
    // "ended" of an item it never played on from the start.
    if (hasInfo) {
        const bool ended = reason == QLatin1String("ended");
        if (ended && (playedOurs ? hasPlayedOutAsTheReceiverSaid(runOn) : hasPlayedToTheEnd(runOn))) {
            logLine(QStringLiteral("Playback via AirPlay ended."));
            postFinished();
        } else {
            if (reason == QLatin1String("ended"))
                logLine(QStringLiteral("The receiver says playback ended, at %1 short of the end: a stop.")
                            .arg(currentPosition(), 0, 'f', 0));
            stopThroughController();
        }
        return;
    }
    if (const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr) {
        logLine(QStringLiteral("Playback stopped: position %1, length %2")
                    .arg(currentPosition(), 0, 'f', 0)
                    .arg(qint64(item->length())));
    }
    if (hasPlayedToTheEnd(runOn)) {
        postFinished();
        return;
    }
    stopThroughController();
}

void AirPlaySender::postFinished()
{
    // The receiver may report the end twice (an event, then the closed channel): the controller
    // goes on to the next item once.
    if (m_finishPosted)
        return;
    m_finishPosted = true;
    mv::NotificationCenter::defaultCenter().post(MVNotificationAirPlayDeviceDidFinishPlaying);
}

void AirPlaySender::playbackPositionDidChange(double seconds)
{
    if (state() == MVDeviceSenderStateStopped)
        return;
    if (!isMirroring() && m_playConnection && m_playConnection->hasRequestedPlay()) {
        // A duration comes before the position of its report: the position tells whose it is.
        const std::optional<double> duration = std::exchange(m_unshownDuration, std::nullopt);
        const bool near = isNearOurStart(seconds);
        if (const std::optional<double> far = std::exchange(m_farDuration, std::nullopt);
            far && m_ourItemShown) {
            const auto keepAlive = shared_from_this();
            judgeFarDuration(*far, seconds);
            if (state() == MVDeviceSenderStateStopped)
                return;
        }
        if (!m_ourItemShown && near) {
            m_ourItemShown = true;
            if (duration) {
                const auto keepAlive = shared_from_this();
                judgeDuration(*duration);
                if (state() == MVDeviceSenderStateStopped)
                    return;
            }
        }
        // Until our item shows, the receiver may describe the one it played before: its
        // positions count for neither side.
        if (!m_ourItemShown)
            return;
        m_lastOurPosition = seconds;
    }
    m_sinceLastPosition.start();
    // Until the receiver's first report the position is the start point handed over.
    if (!m_startPoint)
        m_startPoint = currentPosition();
    if (seconds >= *m_startPoint + kPlaybackBeganMargin)
        m_playbackBegan = true;
    setCurrentPosition(seconds);
    if (isMirroring()) {
        logLine(QStringLiteral("Mirroring time (s): %1").arg(seconds, 0, 'f', 2));
        return;
    }
    // While caching before a seek the receiver sits paused: the target is what the user expects.
    const double shown = seekPosition() != -1.0 && isCachingInProgress() ? seekPosition() : seconds;
    mv::NotificationCenter::defaultCenter().post(MVNotificationAirPlayPositionDidChange, this,
                                                 {{MVUserInfoKeyPosition, shown}});
}

void AirPlaySender::playbackDurationDidChange(double seconds)
{
    if (state() == MVDeviceSenderStateStopped || isMirroring())
        return;
    if (!m_ourItemShown) {
        if (!m_playConnection || !m_playConnection->hasRequestedPlay())
            return;
        // Our item's length while the receiver plays after our play request shows our item,
        // also on a receiver that ignores our start point.
        if (m_receiverPlaying && isOurItemsLength(seconds)) {
            m_ourItemShown = true;
            judgeDuration(seconds);
            return;
        }
        // Perhaps the item the receiver played before ours: the position of the report tells.
        m_unshownDuration = seconds;
        return;
    }
    judgeDuration(seconds);
}

void AirPlaySender::judgeDuration(double seconds)
{
    // No length at all (loading, a live stream) or an absurd one: no evidence either way.
    if (!std::isfinite(seconds) || seconds < 1 || seconds > kMaxReportedLength)
        return;
    if (!m_reportedLength) {
        // A length short of where our item is shown is what a receiver says while it loads.
        if (seconds + kOurItemShownMargin < currentPosition())
            return;
        takeReportedLength(seconds);
        return;
    }
    // One report far from our length is no evidence: its position tells whether ours goes on.
    if (isAnotherItemsDuration(seconds))
        m_farDuration = seconds;
    else
        m_farDuration.reset();
}

void AirPlaySender::judgeFarDuration(double duration, double position)
{
    if (followsOurPosition(position)) {
        // Our positions go on: the length taken for our item was not its own.
        takeReportedLength(duration);
        return;
    }
    // Another sender's item, and its positions with it: our stream has ended there, and the
    // resume point stays where our positions left it.
    logLine(QStringLiteral("%1 plays another item (%2 s long): this stream has ended there.")
                .arg(deviceFriendlyName())
                .arg(duration, 0, 'f', 0));
    m_receiverLetGo = true;
    stopThroughController();
}

void AirPlaySender::takeReportedLength(double seconds)
{
    // The receiver's own length of our item: the probed one was only a first guess.
    m_reportedLength = seconds;
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    if (item && correctPlayingItemLength(seconds)) {
        logLine(QStringLiteral("%1 reports %2 s for the item: its length now.")
                    .arg(deviceFriendlyName())
                    .arg(seconds, 0, 'f', 1));
        mv::NotificationCenter::defaultCenter().post(MVNotificationAirPlayDurationDidChange, this,
                                                     {{MVUserInfoKeyDuration, qint64(item->length())}});
    }
}

AirPlaySenderConnection* AirPlaySender::establishEventConnectionAtPort(qint32 port)
{
    if (m_reverseConnection)
        retire(std::move(m_reverseConnection));
    m_reverseConnection = std::make_unique<AirPlaySenderReverseConnection>(
        m_service->primaryIPv4Address(), m_service->hostName(), port, QString());
    m_reverseConnection->setDelegate(this);
    m_reverseConnection->setIsAirPlay2(true);
    m_reverseConnection->setReplyTimeout(m_replyTimeoutMs);
    m_reverseConnection->setup();
    return m_reverseConnection.get();
}

void AirPlaySender::retire(std::unique_ptr<AirPlaySenderConnection> connection)
{
    connection->setDelegate(nullptr);
    connection->close();
    m_retired.push_back(std::move(connection));
    // Let go of it once the call that replaced it has returned.
    std::weak_ptr<AirPlaySender> weak = weakSelf();
    mv::MainQueue::post([weak] {
        if (const auto self = weak.lock())
            self->m_retired.clear();
    });
}

void AirPlaySender::reverseConnectionEstablished()
{
    if (state() == MVDeviceSenderStateStopped)
        return;
    m_triedPasswords.clear();
    if (m_playConnection && m_playConnection->isSetuped())
        startUpdatingTimeline();
}

void AirPlaySender::playConnectionEstablished()
{
    if (state() == MVDeviceSenderStateStopped)
        return;
    m_triedPasswords.clear();
    setState(MVDeviceSenderStatePlaying);
    if (isMirroring())
        didStartMirroring();
    else
        didStartPlayback();
    std::weak_ptr<AirPlaySender> weak = weakSelf();
    mv::MainQueue::post([weak] {
        if (const auto self = weak.lock(); self && self->state() == MVDeviceSenderStatePlaying)
            self->startUpdatingTimeline();
    });
    if (!m_airPlay2 && m_reverseConnection)
        m_reverseConnection->setupImmediately(!m_service->isDeviceVerificationEnabled());
    scheduleActiveSessionCheckTimerIfNeeded();
}

void AirPlaySender::saveAuthenticationData(const QByteArray& secret)
{
    if (secret.isEmpty())
        return;
    if (m_reverseConnection)
        m_reverseConnection->setAuthSecretData(secret);
    if (!m_service->macAddress().isEmpty())
        AirPlayCredentials::savePairing(m_service->macAddress(), secret);
}

void AirPlaySender::handleItemRemoved(const QString& uuid)
{
    if (state() == MVDeviceSenderStateStopped || !m_playConnection)
        return;
    const QString item = m_playConnection->itemUUID();
    if (!item.isEmpty() && item.compare(uuid, Qt::CaseInsensitive) == 0) {
        m_receiverLetGo = true;
        stopThroughController();
    }
}
