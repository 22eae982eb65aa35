#pragma once

#include "airplay/AirPlayChannelCipher.h"
#include "airplay/AirPlayHomeKitPairing.h"
#include "airplay/AirPlayLegacyPairing.h"
#include "airplay/AirPlayMessage.h"
#include "airplay/AirPlayTransport.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class AirPlaySenderConnection;

// What a connection tells its sender. Every method has an empty default.
class ZRAirPlaySenderConnectionDelegate
{
public:
    virtual ~ZRAirPlaySenderConnectionDelegate() = default;
    virtual void handleNotEnoughBandwidthResponse() {}
    virtual void handleForbiddenResponse() {}
    virtual void handleBackOffErrorWithRetryInterval(qint32 seconds) { Q_UNUSED(seconds); }
    virtual void handleBadRequestResponse() {}
    // The password or on-screen code to try next; an empty optional means the user cancelled.
    virtual std::optional<QString> passwordDistinctFromPrevious(const QStringList& previous)
    {
        Q_UNUSED(previous);
        return std::nullopt;
    }
    virtual void playbackStateDidChange(const QString& state, const QVariantMap& userInfo)
    {
        Q_UNUSED(state);
        Q_UNUSED(userInfo);
    }
    virtual void playbackPositionDidChange(double seconds) { Q_UNUSED(seconds); }
    virtual void playbackDurationDidChange(double seconds) { Q_UNUSED(seconds); }
    virtual AirPlaySenderConnection* establishEventConnectionAtPort(qint32 port)
    {
        Q_UNUSED(port);
        return nullptr;
    }
    virtual void reverseConnectionEstablished() {}
    virtual void playConnectionEstablished() {}
    virtual void saveAuthenticationData(const QByteArray& secret) { Q_UNUSED(secret); }
    virtual void handleItemRemoved(const QString& uuid) { Q_UNUSED(uuid); }
    // The connection or its pairing failed and the connection was closed; `error` names the step.
    // The sender shows an alert and stops.
    virtual void connectionDidFail(AirPlaySenderConnection* connection, const QString& error)
    {
        Q_UNUSED(connection);
        Q_UNUSED(error);
    }
    // The connection that was to close once its requests were answered (closeWhenAnswered) has
    // closed: answered, or ended before that.
    virtual void connectionDidCloseWhenAnswered(AirPlaySenderConnection* connection) { Q_UNUSED(connection); }
};

// States of an AirPlay connection.
enum AirPlayConnectionState : qint64
{
    AirPlayConnectionStateIdle = 0,
    AirPlayConnectionStatePairingStarted = 1,    // "/pair-pin-start" sent
    AirPlayConnectionStatePairSetup1 = 2,        // pair-setup step 1 sent
    AirPlayConnectionStatePairSetup3 = 3,        // pair-setup step 3 sent
    AirPlayConnectionStatePairSetup5 = 4,        // pair-setup step 5 sent
    AirPlayConnectionStatePairVerify1 = 5,       // pair-verify step 1 sent
    AirPlayConnectionStatePairVerify2 = 6,       // pair-verify step 2 sent
    AirPlayConnectionStateSetup1 = 7,            // AirPlay 2: first SETUP sent
    AirPlayConnectionStateSetup2 = 8,            // AirPlay 2: second SETUP sent
    AirPlayConnectionStateRecord = 9,            // AirPlay 2: RECORD sent
    AirPlayConnectionStateInfo = 10,             // AirPlay 2: GET /info sent
    AirPlayConnectionStatePlayQueueItem = 11,    // AirPlay 2: play queue item sent
    AirPlayConnectionStatePlaying = 12,          // AirPlay 2: rate 1 sent after the queue item
    AirPlayConnectionStateWorking = 13,          // legacy: working phase
    AirPlayConnectionStatePairingCancelled = 14, // the delegate gave no code
    AirPlayConnectionStatePairingFailed = 15,
};
const char* airPlayConnectionStateName(qint64 state);

// One connection to an AirPlay receiver: HTTP (legacy) or RTSP (AirPlay 2) requests over a byte
// transport, replies (or, on an event channel, the receiver's requests) parsed as they arrive,
// digest authentication, and after HomeKit-style pair-verify the ChaCha20-Poly1305 framing.
// Subclasses (the play and event channels) override the hooks. Main thread only.
//
// Everything from the receiver is bounded: a message head and body (AirPlayMessageParser), the
// bytes waiting in the buffer, the frames. A malformed message or a frame that fails its tag
// ends the connection and reaches the delegate as connectionDidFail().
class AirPlaySenderConnection
{
public:
    static constexpr int kMaxBufferedBytes = AirPlayMessageParser::kMaxHeadBytes +
                                             AirPlayMessageParser::kMaxBodyBytes +
                                             4 * (AirPlayChannelCipher::kMaxFrameBytes + 18);
    // The connection, and then each whole reply (head and body) from its request on, must come
    // within this time; a receiver that stays silent longer is taken as gone.
    static constexpr int kReplyTimeoutMs = 10000;
    // A legacy receiver's internal errors (500) are retried this often, this far apart.
    static constexpr int kMaxServerErrorRetries = 3;
    static constexpr int kServerErrorRetryDelayMs = 1000;

    AirPlaySenderConnection(const QString& hostAddress, const QString& hostName, qint32 port,
                            const QString& deviceID, std::unique_ptr<AirPlayTransport> transport = nullptr);
    virtual ~AirPlaySenderConnection();
    AirPlaySenderConnection(const AirPlaySenderConnection&) = delete;
    AirPlaySenderConnection& operator=(const AirPlaySenderConnection&) = delete;

    void setDelegate(ZRAirPlaySenderConnectionDelegate* delegate) { m_delegate = delegate; }
    ZRAirPlaySenderConnectionDelegate* delegate() const { return m_delegate; }

    QString appleDeviceID() const { return m_appleDeviceID; }
    QString hostAddress() const { return m_hostAddress; }
    QString hostName() const { return m_hostName; }
    qint32 port() const { return m_port; }
    QString clientName() const { return m_clientName; }
    void setClientName(const QString& name) { m_clientName = name; }
    qint64 state() const { return m_state; }
    void setState(qint64 state);
    bool isAirPlay2() const { return m_isAirPlay2; }
    void setIsAirPlay2(bool value) { m_isAirPlay2 = value; }
    qint32 protocolVersion() const { return m_protocolVersion; }
    void setProtocolVersion(qint32 version) { m_protocolVersion = version; }
    bool isPasswordProtected() const { return m_passwordProtected; }
    void setPasswordProtected(bool value) { m_passwordProtected = value; }
    // The receiver reports legacy playback progress as a property list.
    bool sendsProgressAsPropertyList() const { return m_sendsProgressAsPropertyList; }
    void setSendsProgressAsPropertyList(bool value) { m_sendsProgressAsPropertyList = value; }
    bool isSetuped() const { return m_setuped; }
    void setSetuped(bool value) { m_setuped = value; }
    bool isEncrypted() const { return m_encrypted; }
    const QStringList& previouslyUsedPasswords() const { return m_previouslyUsedPasswords; }

    // (Re)opens the connection: clears the channel state (keys, counters, buffers, tried
    // passwords), keeps the pairing secret, and connects.
    virtual void setup();
    // Closes the transport; state and keys stay.
    void close();
    // Closes once the receiver has answered every request written so far (a stop, say), at once
    // when none awaits its answer; the delegate then hears connectionDidCloseWhenAnswered. So it
    // does when the connection ends before (the receiver closes it, it fails, the reply deadline
    // passes, it is closed or set up again), but not when it is destroyed. Meanwhile replies are
    // only counted: they take no further step, and requests from the receiver are dropped.
    void closeWhenAnswered();
    bool isClosingWhenAnswered() const { return m_closingWhenAnswered; }
    // Tests shorten the waits.
    void setReplyTimeout(int milliseconds) { m_replyTimeoutMs = milliseconds; }
    void setServerErrorRetryDelay(int milliseconds) { m_serverErrorRetryDelayMs = milliseconds; }

    void sendData(const QByteArray& data);
    void post(const QByteArray& path);
    void post(const QByteArray& path, const QByteArray& body,
              const QList<QPair<QByteArray, QByteArray>>& headers);
    void get(const QByteArray& path);
    void prepareRequest(const QByteArray& method, const QByteArray& path, const QByteArray& body,
                        const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& version = {});
    void sendRequest(AirPlayMessage message, const QList<QPair<QByteArray, QByteArray>>& headers);
    void startPairing();
    void handleAuthenticationFailureResponse(const AirPlayMessage& message);
    void pairingDidFailWithError(const QString& error);

    // The stored pairing record (AirPlayPairingRecord: this computer's secret with the receiver's
    // key and identifier); legacy pairing and HomeKit-style pair-setup make a new one (handed to
    // saveAuthenticationData) and verification accepts only the receiver it names.
    void setAuthSecretData(const QByteArray& record);
    QByteArray authSecretData() const;
    // A pairing secret is stored (for legacy or HomeKit-style verification, as isAirPlay2 says).
    bool hasAuthSecret() const;
    // Legacy PIN pairing (with the code the receiver shows) and verification.
    void doPairing(const QString& pin);
    void doPairVerify1();
    void doPairVerify2WithData(const QByteArray& reply);
    // HomeKit-style pair-setup with the code or password, and pair-verify M1 (with the stored
    // secret).
    void pairSetupWithPin(const QString& pin);
    void pairVerifyM1();
    // This computer's identifier in HomeKit-style pairing: the one kept in the settings, so that
    // a receiver knows this computer whichever network interface it comes through.
    QByteArray pairingIdentifier() const { return m_homeKitPairing.identifier(); }
    // The protocol of request lines: "HTTP/1.1", or "RTSP/1.0" for a receiver that speaks only RTSP.
    void setRequestVersion(const QByteArray& version) { m_requestVersion = version; }

    // The channel keys from the shared secret of the last pair-verify; encryption starts with
    // the next message. False (and no encryption) when the keys cannot be derived.
    void setAccessorySharedKey(const QByteArray& key) { m_accessorySharedKey = key; }
    bool setCiphers();
    bool setEventsCiphers();

    static QByteArray quotedSubHeaderFieldValue(const QByteArray& name, const QByteArray& headerValue);
    // "Sat, 12 Dec 2026 23:05:09 GMT", in English whatever the user's locale.
    static QString dateAsString(const QDateTime& date);
    // The Authorization value of digest authentication (MD5, no qop).
    static QByteArray digestAuthorization(const QByteArray& user, const QByteArray& realm,
                                          const QByteArray& nonce, const QByteArray& password,
                                          const QByteArray& method, const QByteArray& uri);

protected:
    // Hooks of the play and event channels.
    virtual void handleMessage(const AirPlayMessage& message) { Q_UNUSED(message); }
    virtual void resumeWithCredentials(const QByteArray& authorization) { Q_UNUSED(authorization); }
    virtual bool isResponseReceived() const { return true; }
    virtual QByteArray method() const { return "POST"; }
    virtual QByteArray uri() const { return {}; }
    virtual QString connectionName() const { return QStringLiteral("general"); }
    // The step the connection is at, for failures: the request awaiting its reply ("GET /info")
    // or the state.
    virtual QString stepName() const { return QString::fromLatin1(airPlayConnectionStateName(m_state)); }
    virtual void pairingDidFinish() {}
    // The replies of the two pairing schemes.
    void continuePairingWithData(const QByteArray& body);
    void handleLegacyPairingReply(const AirPlayMessage& message);
    // Every request passes here last (a receiver may want a header of its own, say "CSeq").
    virtual void willSendRequest(AirPlayMessage& message) { Q_UNUSED(message); }

    // Replies that arrived on this connection, all told, and those still awaited: the replies up to
    // repliesArrived() + awaitedReplies() answer the requests sent so far, in order.
    qint64 repliesArrived() const { return m_repliesArrived; }
    int awaitedReplies() const { return m_awaitedReplies; }

    // Ends the connection with a failure the delegate hears about.
    void fail(const QString& error);
    // The shared secret of the last pair-verify (the event channel's keys come from it too).
    QByteArray accessorySharedKey() const { return m_accessorySharedKey; }
    void addPreviouslyUsedPassword(const QString& password) { m_previouslyUsedPasswords.append(password); }
    // Asks the delegate for the password or code to try next. The delegate may open a window
    // whose event loop runs while the user types, so the question is asked from the main queue
    // once the handler that needs it has returned. Meanwhile no reply deadline ends the
    // connection; `then` gets the answer (empty: cancelled, or no delegate) only if the
    // connection is still the open one it was (not closed, failed, set up again or destroyed).
    void requestCredentials(std::function<void(const std::optional<QString>&)> then);
    // Expires when this connection is destroyed: checked after a delegate call, which may end it.
    std::weak_ptr<bool> aliveToken() const { return m_alive; }
    void printHTTPMessage(const AirPlayMessage& message) const;
    void logLine(const QString& text) const;

private:
    void connectTransport(const QString& host);
    void received(const QByteArray& bytes);
    bool processIncomingBytes();
    bool processEncryptedIncomingBytes();
    void route(const AirPlayMessage& message);
    void routePairingReply(const AirPlayMessage& message);
    // A reply whose status no pairing step can use: pairing fails, naming the step and status.
    void failPairingStep(const AirPlayMessage& message);
    bool isInterimReply(const AirPlayMessage& message) const;
    void askForPassword(bool thenPair);
    void followHomeKitStep(const AirPlayHomeKitPairing::Step& step);
    bool isPairingState() const;
    // The deadline of the connection or of the oldest reply awaited.
    void awaitReply();
    void replyArrived();
    void deadlinePassed();
    void retryAfterServerError();
    void dropCredentialRequests();

    QString m_appleDeviceID;
    QString m_hostAddress;
    QString m_hostName;
    qint32 m_port = 0;
    QString m_clientName;
    qint64 m_state = AirPlayConnectionStateIdle;
    ZRAirPlaySenderConnectionDelegate* m_delegate = nullptr;
    QStringList m_previouslyUsedPasswords;
    bool m_isAirPlay2 = false;
    qint32 m_protocolVersion = 1;
    bool m_passwordProtected = false;
    bool m_sendsProgressAsPropertyList = false;
    bool m_setuped = false;
    bool m_encrypted = false;
    QByteArray m_accessorySharedKey;
    AirPlayLegacyPairing m_legacyPairing;
    AirPlayHomeKitPairing m_homeKitPairing;
    QByteArray m_requestVersion = "HTTP/1.1";
    AirPlayChannelCipher m_cipher;
    std::unique_ptr<AirPlayTransport> m_transport;
    QString m_connectedHost;
    bool m_triedAddressFallback = false;
    bool m_open = false;
    bool m_closingWhenAnswered = false;
    bool m_connected = false;
    QByteArray m_inputBuffer;
    QByteArray m_plaintext; // decrypted bytes of the message being collected
    QTimer m_deadline;
    int m_replyTimeoutMs = kReplyTimeoutMs;
    int m_awaitedReplies = 0;
    qint64 m_repliesArrived = 0;
    int m_serverErrorRetries = 0;
    int m_serverErrorRetryDelayMs = kServerErrorRetryDelayMs;
    char m_retryOwner = 0;  // owner of the delayed retry after a server error
    char m_promptOwner = 0; // owner of the credential questions not yet asked
    int m_credentialRequests = 0;
    quint64 m_session = 0; // moves on with each close and set-up: questions of an older one are dropped
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
