#pragma once

#include "airplay/AirPlaySenderConnection.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

// The connection over which the sender makes a receiver play a URL, pauses, seeks, stops and asks
// for the playback state.
//
// Legacy receivers get HTTP requests on fixed paths ("/play", "/rate", "/scrub", "/stop",
// "/playback-info", "/server-info"), after pairing when they need device verification. AirPlay 2
// receivers are always paired first, then get RTSP requests over the encrypted channel:
// SETUP (session) → the event port, for which the delegate opens the event connection → RECORD →
// GET /info → SETUP (stream) → the play queue item → rate 1 → established. Replies become delegate
// calls (established, state, position, duration).
class AirPlaySenderPlayConnection : public AirPlaySenderConnection
{
public:
    // Times on the AirPlay 2 command channel are counted in these ticks per second.
    static constexpr qint64 kTimescale = 10000000;
    // A first SETUP answered without an event port is sent again (with a new session) at most
    // this many times in all; then the connection fails.
    static constexpr int kMaxSetupAttempts = 3;
    // AirPlay 2 protocol constants of the play queue item and of the stream.
    static constexpr const char* kClientBundleID = "com.apple.WebKit.WebContent";
    static constexpr const char* kClientTypeUUID = "A6B27562-B43A-4F2D-B75F-82391E250194";

    AirPlaySenderPlayConnection(const QString& hostAddress, const QString& hostName, qint32 port,
                                const QString& deviceID,
                                std::unique_ptr<AirPlayTransport> transport = nullptr);
    ~AirPlaySenderPlayConnection() override;

    // Starts playback of `link` at `position` seconds of `duration` seconds. `immediately`: the
    // receiver needs no device verification (legacy only; AirPlay 2 always pairs first).
    void play(const QString& link, double position, double duration, bool immediately);
    // True pauses, false resumes.
    void pause(bool paused);
    // Stops the item. The requests are written at once; close() afterwards sends them before the
    // socket closes (see stopAndClose()).
    void stop();
    // stop(), then close: the stop commands reach the receiver before the connection ends.
    void stopAndClose();
    // stop(), then closeWhenAnswered(): the delegate hears once the receiver answered the stop
    // (or the connection ended before that).
    void stopAndCloseWhenAnswered();
    void seek(double seconds);
    void getPlaybackInfo();
    // Legacy: GET /scrub. AirPlay 2: nothing.
    void getCurrentPlaybackPosition();
    // AirPlay 2: the GET /info step; legacy: GET /server-info.
    void getServerInfo();

    QString link() const { return m_link; }
    double startPositionInSeconds() const { return m_startPositionInSeconds; }
    double duration() const { return m_duration; }
    double relativeStartPosition() const { return m_relativeStartPosition; }
    bool wasReadyToPlay() const { return m_wasReadyToPlay; }
    QString sessionID() const { return m_sessionID; }
    QString sessionUUID() const { return m_sessionUUID; }
    qint32 streamID() const { return m_streamID; }
    QString currentURI() const { return m_currentURI; }
    QString itemUUID() const { return m_itemUUID; }
    // Whether the play request of the current hand-over (legacy POST /play, the AirPlay 2 play
    // queue item) was written: a stop on this connection follows it and names our item.
    bool hasRequestedPlay() const { return m_playRequested; }

    // Legacy progress: "position: 12.5\nduration: 100" (text/parameters) → delegate reports, the
    // duration before the position (it tells whose item the position is of).
    void parseData(const QByteArray& body);
    // Legacy progress as an XML property list.
    void parsePropertyList(const QByteArray& body);

    // Seconds as ticks of kTimescale, truncated (computed in double precision).
    static qint64 ticksFromSeconds(double seconds);
    // {"epoch":0,"flags":1,"timescale":10000000,"value":ticks}
    static QVariantMap rationalTime(double seconds);
    // The clientUUID of the stream SETUP: this computer's Ethernet address as six lower-case hex
    // pairs, or, when it cannot be read, a locally generated value of the same form kept in the
    // settings.
    static QString clientUUID();

protected:
    void handleMessage(const AirPlayMessage& message) override;
    void resumeWithCredentials(const QByteArray& authorization) override;
    void pairingDidFinish() override;
    QByteArray method() const override;
    QByteArray uri() const override;
    QString connectionName() const override { return QStringLiteral("control"); }
    QString stepName() const override;

private:
    void playWithCredentials(const QByteArray& authorization);
    void doSetup1WithCredentials(const QByteArray& authorization);
    void doSetup2();
    void doRecord();
    void playQueueItem();
    void removePlayQueueItem();
    void setRate(qint32 rate);
    void postCommandWithDictionary(const QVariantMap& command);
    void sendRtsp(const QByteArray& head, const QByteArray& body, const QVariantMap& logged);
    void handleBinaryPropertyList(const AirPlayMessage& message, bool* sentNext);

    QString m_link;
    double m_startPositionInSeconds = 0;
    double m_duration = 0;
    double m_relativeStartPosition = 0;
    bool m_wasReadyToPlay = false;
    // The last reply to a request sent before our last seek (see repliesArrived()): such a reply
    // tells where the receiver was before the seek.
    qint64 m_lastReplyBeforeSeek = 0;
    QString m_sessionID;
    QString m_sessionUUID;
    qint32 m_streamID = 0;
    QString m_currentURI;
    QString m_itemUUID;
    int m_setupAttempts = 0;
    bool m_playRequested = false;
};
