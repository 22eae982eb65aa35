#pragma once

#include "airplay/AirPlaySenderConnection.h"
#include "airplay/AirPlayService.h"
#include "core/MVDeviceSender.h"
#include "media/HLSCapturedStreamSegmenter.h"
#include "media/ZRHLSSegmenter.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

class AirPlaySenderPlayConnection;
class AirPlaySenderReverseConnection;

// The sender for one AirPlay receiver, in either protocol generation: the legacy one (HTTP
// requests, and an event channel that the receiver turns round) or AirPlay 2 (pairing, then RTSP
// over an encrypted channel, and an encrypted event channel on the port the receiver names).
//
// It hands the receiver a URL through the play connection: the file itself from the file server
// ("native playback"), the HLS stream that the media pipeline makes from the file, or the live
// HLS stream of the mirrored screen. The receiver's reports (state, position, duration, an item
// removed) come back from either connection; the position is also asked for once a second. It
// answers the connections' questions for a password or on-screen code (through
// AirPlayCredentials: remembered passwords and pairing records live in the secret store), and
// turns a refusal or a failed connection or pairing into an alert and the end of the stream.
// No volume control.
//
// The roles live in three files: AirPlaySender.cpp (connections, control and reports),
// AirPlaySenderMedia.cpp (preparation, native playback, HLS, subtitles),
// AirPlaySenderMirroring.cpp.
//
// Main thread only. Always owned through std::shared_ptr (see create()). A password window runs
// a nested event loop inside a connection's callback: the sender keeps itself alive through the
// call and answers nothing when the stream was stopped meanwhile.
class AirPlaySender : public MVDeviceSender,
                      public ZRAirPlaySenderConnectionDelegate,
                      public ZRHLSSegmenterDelegate,
                      public HLSCapturedStreamSegmenterDelegate
{
public:
    static constexpr int kPollIntervalMs = 1000;
    static constexpr int kRestartDelayMs = 1000;
    // Mirroring is handed to the receiver at this live segment (of one second each).
    static constexpr int kMirroringStartSegment = 4;
    // Passwords or codes answered in a row without a connection getting through; the next
    // question ends the stream with an alert.
    static constexpr int kMaxPasswordAttempts = 5;
    // Once the receiver has shown our item, a duration it reports further than both of these
    // from the length it first reported for it, either way, is another item's: another sender
    // took the receiver over without a word to us. (A receiver's reports of one item differ by
    // the rounding of its last segment.) Our probed length is no reference: it can be far off.
    static constexpr double kOtherItemDurationMargin = 10.0; // seconds
    static constexpr double kOtherItemDurationShare = 0.1;   // of our item's length
    // A position this close to where our item was handed over (or to the user's seek since)
    // shows that the receiver plays our item: what it reports before may still describe the item
    // it played before ours.
    static constexpr double kOurItemShownMargin = 10.0; // seconds, either way
    // A position follows from our last one when it lies at most this far before it, or this far
    // after it plus the time since: our item plays on, whatever duration the report gives.
    static constexpr double kPositionFollowsMargin = 2.0; // seconds

    // Null when the service has neither an address nor a host name. Given the discovered record
    // itself, the sender follows its changes (a password turned on, say) at the next hand-over;
    // given a value, it keeps a copy.
    static std::shared_ptr<AirPlaySender> create(std::shared_ptr<const AirPlayService> service);
    static std::shared_ptr<AirPlaySender> create(const AirPlayService& service);
    ~AirPlaySender() override;

    const AirPlayService& service() const { return *m_service; }
    bool isAirPlay2() const { return m_airPlay2; }
    AirPlaySenderPlayConnection* playConnection() const { return m_playConnection.get(); }
    AirPlaySenderReverseConnection* reverseConnection() const { return m_reverseConnection.get(); }
    // The password or code last used; none at the start.
    std::optional<QString> password() const { return m_password; }
    // Tests shorten the timers.
    void setPollInterval(int milliseconds) { m_pollingTimer.setInterval(milliseconds); }
    void setRestartDelay(int milliseconds) { m_restartDelayMs = milliseconds; }
    void setReplyTimeout(int milliseconds);

    // ---- Device operations

    void play(const QUrl& url, float startPosition) override;
    using MVDeviceSender::play;
    void togglePlayPause() override;
    void stopPlayback() override;
    // `answered` hears once the receiver answered the stop on the control connection (or the
    // connection ended before that), at once when nothing was playing.
    void stopPlaybackAndNotify(std::function<void()> answered) override;
    void seek(float seconds) override;
    void startMirroring() override;
    void stopMirroring() override;

    // ---- Device description

    QString deviceFriendlyName() const override;
    QString deviceModel() const override;
    MVDeviceType deviceType() const override { return MVDeviceTypeAirPlay; }
    bool isDevicePasswordProtected() const override;
    bool allowsVolumeControl() const override { return false; }
    int maxSupportedQuality() const override;
    int supportedAudioCodecType() const override;
    QString deviceIPAddress() const override;
    // The primary IPv4 address first, then every other address the receiver announced (with
    // "ForceIPv6" it fetches the stream over IPv6).
    QStringList deviceIPAddresses() const override;

    // The audio codec (ZRAudioCodecType) of HLS and mirroring for the receiver, under the
    // audio settings.
    static int audioCodecFor(const AirPlayService& service);
    // AirPlay 2: the receiver says so, the setting forces it, or it is a Mac.
    static bool usesAirPlay2(const AirPlayService& service);
    // The stored pairing record of the receiver, when it holds a secret of the right size.
    static QByteArray usablePairingRecord(const QByteArray& stored);
    // Segments to cache before the receiver plays from `position` (seconds): a buffer's worth,
    // at most those left; 0 when nothing is left (at or past the end).
    static int segmentsToPrecache(double position, double segmentLength, double bufferDuration,
                                  double duration);

    // ---- Connection reports (ZRAirPlaySenderConnectionDelegate)

    void handleNotEnoughBandwidthResponse() override;
    void handleForbiddenResponse() override;
    void handleBackOffErrorWithRetryInterval(qint32 seconds) override;
    void handleBadRequestResponse() override;
    std::optional<QString> passwordDistinctFromPrevious(const QStringList& previous) override;
    void playbackStateDidChange(const QString& state, const QVariantMap& userInfo) override;
    void playbackPositionDidChange(double seconds) override;
    void playbackDurationDidChange(double seconds) override;
    AirPlaySenderConnection* establishEventConnectionAtPort(qint32 port) override;
    void reverseConnectionEstablished() override;
    void playConnectionEstablished() override;
    void saveAuthenticationData(const QByteArray& secret) override;
    void handleItemRemoved(const QString& uuid) override;
    void connectionDidFail(AirPlaySenderConnection* connection, const QString& error) override;
    void connectionDidCloseWhenAnswered(AirPlaySenderConnection* connection) override;

    // ---- Media road (AirPlaySenderMedia.cpp)

    // The extension, lower-cased, is one the receivers play as it is.
    static bool isAirPlayCompatibleType(const QString& extension);
    bool canPlayNatively() const;
    void startStreaming() override;
    void startNativePlayback();
    void startHLS();
    void restartHLS() override;
    void resumePlaybackAfterPrecaching();
    // Any subtitle change restarts the stream (the receiver gets subtitles only with HLS).
    void selectSubtitleID(int subtitleID) override;
    ZRHLSReceiverTraits hlsReceiverTraits() const override;

    // ---- Following the receiver

    void startUpdatingTimeline();
    void stopUpdatingTimeline();
    bool isPolling() const { return m_pollingTimer.isActive(); }
    void getCurrentPlaybackPosition();

    // ---- Segmenters

    void segmenterDidExtractSegment(int segment) override;
    bool shouldSuspendSegmenting() override;
    void handleNotEnoughSegmentsReadyForDeployment() override;
    void capturedStreamSegmenterDidExtractSegment(int segment) override;
    void doStartMirroring();
    // The live stream's URL for the receiver.
    // `pathPrefix`: the live server's (HLSCapturedStreamServer::pathPrefix).
    static QString mirroringURL(const QString& address, quint16 port, const QString& pathPrefix,
                                const QString& manufacturer);

protected:
    explicit AirPlaySender(std::shared_ptr<const AirPlayService> service);
    void logMessage(const QString& text) const override;

private:
    // The connections of one hand-over: a new play connection (and for the legacy protocol the
    // event connection), given the stored pairing record.
    void makeConnections();
    // setup, then play: the URL in link() from `position` of `duration` seconds.
    void handOver(double position, double duration);
    // An alert with the receiver's name in its title, then the end of the stream.
    void failWithAlert(const QString& titleKey, const QString& infoKey);
    // Polling, the firewall check, the receiver's stop (written before the connections close).
    // With `answered`, the control connection stays until the receiver answered the stop, and
    // then `answered` hears it (at once when nothing was sent).
    void stopReceiver(std::function<void()> answered = {});
    // Keeps a replaced connection until the current call has returned.
    void retire(std::unique_ptr<AirPlaySenderConnection> connection);
    void postFinished();
    // Whether the receiver holds our playback, so that a stop goes to it: our play request went
    // on the control connection, and the receiver has since reported it neither stopped nor
    // replaced by another item.
    bool receiverPlaysOurs() const;
    // Whether a duration the receiver reports, once it showed our item, is of another item than
    // the one whose length it first reported for ours.
    bool isAnotherItemsDuration(double seconds) const;
    // The receiver's duration once it showed our item: the first one is our item's own length (it
    // corrects the probed one); a later one far from it is another item's.
    void judgeDuration(double seconds);
    // A duration far from our item's length, by the position of the same report: one that follows
    // ours corrects the length taken before; one that does not is another item's.
    void judgeFarDuration(double duration, double position);
    // The receiver's length of our item becomes the item's.
    void takeReportedLength(double seconds);
    // Whether a duration agrees with the length of the item we handed over.
    bool isOurItemsLength(double seconds) const;
    // Whether a position follows from our last one (the time since counted), or lies near where
    // the user sought to.
    bool followsOurPosition(double seconds) const;
    // Whether a position lies near where our item was handed over, or where the user sought to.
    bool isNearOurStart(double seconds) const;
    // How long the receiver is known to have played since its last position: the time since
    // then while it last said it plays; 0 otherwise.
    double runOnSinceLastPosition() const;
    QString localAddress() const;
    std::weak_ptr<AirPlaySender> weakSelf();

    std::shared_ptr<const AirPlayService> m_service; // never null
    QString m_deviceID;
    bool m_airPlay2 = false;
    std::unique_ptr<AirPlaySenderPlayConnection> m_playConnection;
    std::unique_ptr<AirPlaySenderReverseConnection> m_reverseConnection;
    std::vector<std::unique_ptr<AirPlaySenderConnection>> m_retired;
    // Waits for the control connection to close once the receiver answered the stop.
    std::function<void()> m_stopAnswered;
    QTimer m_pollingTimer;
    std::optional<QString> m_password;
    // The values answered since a connection last got through.
    QStringList m_triedPasswords;
    // The end of the current item was announced (a receiver may report it twice).
    bool m_finishPosted = false;
    // Since the hand-over the receiver reported our item stopped or removed, or showed another
    // item: nothing of ours plays there, and no stop goes to it.
    bool m_receiverLetGo = false;
    // The receiver said that it plays the item handed over ("playing"), or reported a position at
    // least kPlaybackBeganMargin past the start point.
    bool m_playbackBegan = false;
    // The start point of the item handed over: the position until the receiver reports one (a
    // resume point, or where a restarted stream was); none before its first report.
    std::optional<double> m_startPoint;
    // Where the item was handed over, and where the user sought to since.
    double m_handOverPoint = 0;
    std::optional<double> m_soughtPoint;
    // The receiver has shown our item since the hand-over: after our play request it reported a
    // position near our start, or our item's length while it said it plays.
    // Durations before that may be the item it played before ours, and count for nothing.
    bool m_ourItemShown = false;
    // A duration reported before our item was shown: the position of the same report may show
    // it, and then the duration is our item's.
    std::optional<double> m_unshownDuration;
    // The length the receiver first reported for our item once it showed it.
    std::optional<double> m_reportedLength;
    // A duration far from that length, awaiting the position of its report.
    std::optional<double> m_farDuration;
    // The receiver's last position once it showed our item.
    std::optional<double> m_lastOurPosition;
    // The receiver last said it plays (not paused or loading), and when it last took a position.
    bool m_receiverPlaying = false;
    QElapsedTimer m_sinceLastPosition;
    int m_restartDelayMs = kRestartDelayMs;
    int m_replyTimeoutMs = AirPlaySenderConnection::kReplyTimeoutMs;
    char m_delayedCallOwner = 0; // owner of the delayed restart and the connection clean-up
    QString m_address;           // the local address in the URLs handed over
};
