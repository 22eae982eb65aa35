/*
 * Runs one control or event connection to a receiver, over either protocol generation. setup()
 * resets its state and connects the transport, falling back once from the host name to the
 * address. Requests are built with the headers each protocol needs, written plainly or through the
 * channel cipher once pair-verify has given a key, and counted as awaited replies under a single
 * reply deadline. Incoming bytes are decrypted when needed and parsed into messages. Each message
 * then goes, by its status, to the delegate, to the pairing steps or to the digest-password
 * exchange. Every deferred callback holds a weak copy of m_alive and a session number, so it does
 * nothing once the connection is gone or has been reset.
 */
#include "airplay/AirPlaySenderConnection.h"

#include "airplay/AirPlayPairingRecord.h"

#include "airplay/AirPlayCrypto.h"
#include "airplay/AirPlayPlist.h"
#include "base/MVUserDefaults.h"
#include "platform/MainQueue.h"

#include <QUrl>

#include <cstdio>

// Gives a state its log name by using the state's value as an index into the table, so the table
// must follow the state numbering.
const char* airPlayConnectionStateName(qint64 state)
{
    static const char* const names[] = {
        "idle",           "pairing started", "pair-setup 1", "pair-setup 3", "pair-setup 5",
        "pair-verify 1",  "pair-verify 2",   "setup 1",      "setup 2",      "record",
        "info",           "play queue item", "playing",      "working",      "pairing cancelled",
        "pairing failed",
    };
    // Only 0 to 15 have names: a state of 16, or a negative one, logs as "unknown" instead of
    // reading past the table.
    return state >= 0 && state < 16 ? names[state] : "unknown";
}

// Without a transport given, a TCP transport is made. The legacy pairing is keyed by the
// receiver's device ID, and m_homeKitPairing by this machine's own device ID from the user
// defaults.
AirPlaySenderConnection::AirPlaySenderConnection(const QString& hostAddress, const QString& hostName,
                                                 qint32 port, const QString& deviceID,
                                                 std::unique_ptr<AirPlayTransport> transport)
    : m_appleDeviceID(deviceID), m_hostAddress(hostAddress), m_hostName(hostName), m_port(port),
      m_clientName(QStringLiteral("Mirvane")), m_legacyPairing(deviceID),
      m_homeKitPairing(MVUserDefaults::deviceID().toUtf8()),
      m_transport(transport ? std::move(transport) : std::make_unique<AirPlayTcpTransport>())
{
    // One single-shot timer covers both the connecting phase and the wait for awaited replies;
    // each start() restarts it in full.
    m_deadline.setSingleShot(true);
    QObject::connect(&m_deadline, &QTimer::timeout, [this] { deadlinePassed(); });
}

// The callbacks keep only weak copies of m_alive, which expire with this object, so a late
// transport event, prompt or retry finds nothing and returns.
AirPlaySenderConnection::~AirPlaySenderConnection()
{
    *m_alive = false;
    // With the flag cleared, the close() below does not call connectionDidCloseWhenAnswered on the
    // delegate from inside the destructor.
    m_closingWhenAnswered = false; // nobody hears of it from here
    close();
    // The shared key from pair-verify is wiped so that it is not left in freed memory.
    AirPlayCrypto::wipe(m_accessorySharedKey);
}

void AirPlaySenderConnection::logLine(const QString& text) const
{
    // Each line is flushed at once, so the log keeps pace with the connection even when the
    // process stops abruptly.
    std::printf("[AirPlay] %s\n", qPrintable(text));
    std::fflush(stdout);
}

void AirPlaySenderConnection::setState(qint64 state)
{
    // Setting the same state again is a no-op, so only real transitions reach the log.
    if (state == m_state)
        return;
    logLine(QStringLiteral("Switching from %1 to %2 (%3 connection)")
                .arg(QString::fromLatin1(airPlayConnectionStateName(m_state)),
                     QString::fromLatin1(airPlayConnectionStateName(state)), connectionName()));
    m_state = state;
}

// Resets everything one connection attempt needs, so the same object can connect again for a new
// hand-over. Call it before any request is written.
void AirPlaySenderConnection::setup()
{
    // A close that waited for answers ends here: what follows is a new connection.
    if (m_closingWhenAnswered)
        close();
    m_setuped = false;
    m_previouslyUsedPasswords.clear();
    m_state = AirPlayConnectionStateIdle;
    m_encrypted = false;
    // Empty keys turn the cipher off. The channel stays plain until a pair-verify sets fresh keys.
    m_cipher.setKeysForTesting({}, {});
    m_inputBuffer.clear();
    m_plaintext.clear();
    m_triedAddressFallback = false;
    m_awaitedReplies = 0;
    m_serverErrorRetries = 0;
    // A server-error retry still queued from the last attempt would otherwise resend its request
    // on the new connection.
    mv::MainQueue::cancelPending(&m_retryOwner);
    // Prompts queued or already on screen belong to the old attempt: the session bump makes their
    // answers be dropped.
    dropCredentialRequests();
    // Host names need mDNS name resolution, which this system may lack: the address is the
    // fallback when the name cannot be reached.
    const bool useAddress = m_hostName.isEmpty() || MVUserDefaults::isIPAddressPreferredOverHostName();
    // The address goes through a URL so that only its host part reaches the transport.
    connectTransport(useAddress ? QUrl(QStringLiteral("http://%1").arg(m_hostAddress)).host() : m_hostName);
}

// Installs fresh handlers, replacing any earlier ones, and starts connecting. Each handler returns
// at once when the connection was destroyed meanwhile.
void AirPlaySenderConnection::connectTransport(const QString& host)
{
    m_connectedHost = host;
    const std::weak_ptr<bool> alive = m_alive;
    AirPlayTransport::Handlers handlers;
    handlers.connected = [this, alive] {
        if (!alive.lock())
            return;
        logLine(QStringLiteral("The open has completed successfully."));
        // Requests written before the connection completed are counted in m_awaitedReplies
        // already, so the deadline switches from connecting to waiting for them, or stops when
        // none are pending.
        m_connected = true;
        // The requests written meanwhile leave now: their replies are waited for from here.
        if (m_awaitedReplies > 0)
            m_deadline.start(m_replyTimeoutMs);
        else
            m_deadline.stop();
    };
    handlers.received = [this, alive](const QByteArray& bytes) {
        if (alive.lock())
            received(bytes);
    };
    handlers.failed = [this, alive](const QString& error) {
        if (!alive.lock())
            return;
        logLine(QStringLiteral("An error has occurred on the stream: %1.").arg(error));
        // Once connected, the error is what the receiver did (a flood, a reset): said as it is.
        if (m_connected) {
            fail(error);
            return;
        }
        // Only a failure before connecting, and only once: a host name that cannot be reached is
        // tried again by its address. A second failure, or a failure of the address itself, ends
        // in fail().
        if (!m_triedAddressFallback && m_connectedHost != m_hostAddress && !m_hostAddress.isEmpty()) {
            m_triedAddressFallback = true;
            logLine(QStringLiteral("Connecting to the address instead of the host name."));
            connectTransport(QUrl(QStringLiteral("http://%1").arg(m_hostAddress)).host());
            return;
        }
        fail(QStringLiteral("Could not connect to %1: %2").arg(m_connectedHost, error));
    };
    handlers.closed = [this, alive] {
        if (!alive.lock())
            return;
        logLine(QStringLiteral("The end of the stream (%1) has been reached.").arg(connectionName()));
        // Closing anyway: the receiver's close ends the wait for its answers.
        if (m_closingWhenAnswered) {
            close();
            return;
        }
        // Closed before the channel was set up (in pairing, say): the set-up failed, which the
        // user hears about; a channel at work that ends is the end of playback.
        if (!m_setuped && m_open) {
            fail(QStringLiteral("The receiver closed the %1 connection at %2")
                     .arg(connectionName(), stepName()));
            return;
        }
        // The delegate hears "stopped" with no details, the same as a receiver reporting the end
        // of playback.
        m_open = false;
        if (m_delegate)
            m_delegate->playbackStateDidChange(QStringLiteral("stopped"), {});
    };
    m_transport->setHandlers(handlers);
    logLine(QStringLiteral("Connecting to %1 (%2) at port %3...").arg(m_hostName, m_hostAddress).arg(m_port));
    // The connection counts as open from here, and the deadline now limits how long the connect
    // may take.
    m_open = true;
    m_connected = false;
    m_deadline.start(m_replyTimeoutMs);
    // A port outside 1 to 65535 fails before the transport sees it, so the cast to quint16 below
    // never truncates.
    if (m_port < 1 || m_port > 65535) {
        fail(QStringLiteral("The port %1 of the %2 connection is no TCP port")
                 .arg(m_port)
                 .arg(connectionName()));
        return;
    }
    m_transport->connectToHost(host, static_cast<quint16>(m_port));
}

// Safe to call more than once: it stops the transport, the deadline, pending retries and prompts,
// and forgets the awaited replies.
void AirPlaySenderConnection::close()
{
    if (m_transport)
        m_transport->close();
    m_open = false;
    m_deadline.stop();
    m_awaitedReplies = 0;
    mv::MainQueue::cancelPending(&m_retryOwner);
    dropCredentialRequests();
    // Last: the delegate may let this connection go.
    if (std::exchange(m_closingWhenAnswered, false) && m_delegate)
        m_delegate->connectionDidCloseWhenAnswered(this);
}

// Marks the connection to close after its pending replies. Nothing pending (or already closed)
// closes at once and reports at once. Otherwise the last awaited reply, the receiver's own close,
// or the deadline ends it; in the last case fail() reports the close and then the failure.
void AirPlaySenderConnection::closeWhenAnswered()
{
    m_closingWhenAnswered = true;
    if (!m_open || m_awaitedReplies == 0) {
        close();
        return;
    }
    logLine(QStringLiteral("Closing the %1 connection once the receiver has answered %2 requests.")
                .arg(connectionName())
                .arg(m_awaitedReplies));
    // No question for a password waits meanwhile, and the reply deadline runs.
    dropCredentialRequests();
    // The deadline may have been stopped for a prompt that was just dropped. Without this start, a
    // silent receiver would keep the connection open with nothing to end it.
    if (!m_deadline.isActive())
        m_deadline.start(m_replyTimeoutMs);
}

// Bumping m_session invalidates both a prompt still queued and one already showing: when it
// returns, its session no longer matches.
void AirPlaySenderConnection::dropCredentialRequests()
{
    mv::MainQueue::cancelPending(&m_promptOwner);
    m_credentialRequests = 0;
    ++m_session;
}

// Asks the delegate for a password or code on a later turn of the main queue, after the current
// reply has been handled, and passes the answer to `then` when the same session is still open.
void AirPlaySenderConnection::requestCredentials(std::function<void(const std::optional<QString>&)> then)
{
    // The receiver waits for the answer as long as the user types: no deadline runs meanwhile.
    ++m_credentialRequests;
    m_deadline.stop();
    const std::weak_ptr<bool> alive = m_alive;
    const quint64 session = m_session;
    mv::MainQueue::postAfter(&m_promptOwner, 0, [this, alive, session, then = std::move(then)] {
        if (!alive.lock() || session != m_session)
            return;
        // The window's event loop may free this connection: the delegate gets a list of its own.
        const QStringList previous = m_previouslyUsedPasswords;
        // With no delegate, the answer is none, the same as a cancelled prompt.
        const std::optional<QString> answer =
            m_delegate ? m_delegate->passwordDistinctFromPrevious(previous) : std::nullopt;
        // The window's event loop may have closed the connection, or the sender let it go.
        if (!alive.lock())
            return;
        if (session != m_session || !m_open) {
            logLine(QStringLiteral("The %1 connection ended while the credentials were asked for.")
                        .arg(connectionName()));
            return;
        }
        // Only the last outstanding prompt restarts the deadline, and only while the connection is
        // still connecting or replies are awaited. With two prompts open, the first answer brings
        // the count to 1 and the deadline stays stopped.
        if (m_credentialRequests > 0 && --m_credentialRequests == 0 && (!m_connected || m_awaitedReplies > 0))
            m_deadline.start(m_replyTimeoutMs);
        then(answer);
    });
}

void AirPlaySenderConnection::awaitReply()
{
    // Each write made while isResponseReceived() holds adds one reply to wait for; replyArrived()
    // takes them off one at a time.
    ++m_awaitedReplies;
    // Already running: for the connection, or for an earlier reply that this one queues behind.
    if (!m_deadline.isActive())
        m_deadline.start(m_replyTimeoutMs);
}

void AirPlaySenderConnection::replyArrived()
{
    // m_repliesArrived only grows; unlike m_awaitedReplies, setup() and close() do not reset it.
    ++m_repliesArrived;
    // A reply nobody waited for does not take the count below zero.
    if (m_awaitedReplies > 0)
        --m_awaitedReplies;
    // Bytes of a reply do not move the deadline, a whole reply does: a receiver that trickles
    // its answer is no better than one that stays silent.
    if (m_awaitedReplies > 0)
        m_deadline.start(m_replyTimeoutMs);
    else
        m_deadline.stop();
}

// Ends the connection when the connect or an awaited reply took longer than m_replyTimeoutMs. It
// does nothing while closed or while a prompt is open.
void AirPlaySenderConnection::deadlinePassed()
{
    if (!m_open || m_credentialRequests > 0)
        return;
    // The timeout in seconds for the message: 5000 ms reads as 5 s.
    const double seconds = m_replyTimeoutMs / 1000.0;
    if (!m_connected)
        fail(QStringLiteral("Could not connect to %1 within %2 s").arg(m_connectedHost).arg(seconds));
    else
        fail(QStringLiteral("The receiver did not answer within %1 s (%2 requests unanswered)")
                 .arg(seconds)
                 .arg(m_awaitedReplies));
}

// Answers an internal error (500) by resending after m_serverErrorRetryDelayMs. route() resets the
// count on any other status, so only an unbroken run counts: after kMaxServerErrorRetries retries,
// the next 500 fails, with that number plus one in the message.
void AirPlaySenderConnection::retryAfterServerError()
{
    if (m_serverErrorRetries >= kMaxServerErrorRetries) {
        fail(QStringLiteral("The receiver answered %1 times in a row with an internal error")
                 .arg(m_serverErrorRetries + 1));
        return;
    }
    ++m_serverErrorRetries;
    logLine(QStringLiteral("The receiver answered with an internal error; trying again (%1 of %2).")
                .arg(m_serverErrorRetries)
                .arg(kMaxServerErrorRetries));
    const std::weak_ptr<bool> alive = m_alive;
    // The retry resumes through resumeWithCredentials with no credentials, and only if the
    // connection is still open when the delay ends.
    mv::MainQueue::postAfter(&m_retryOwner, m_serverErrorRetryDelayMs, [this, alive] {
        if (alive.lock() && m_open)
            resumeWithCredentials(QByteArray());
    });
}

// The connection is closed before the delegate hears of the failure, so the delegate may let it go
// within the call.
void AirPlaySenderConnection::fail(const QString& error)
{
    logLine(QStringLiteral("Connection failed: %1").arg(error));
    close();
    if (m_delegate)
        m_delegate->connectionDidFail(this, error);
}

void AirPlaySenderConnection::sendData(const QByteArray& data)
{
    // Writes after a close are dropped, not queued. Writes before the connect completes go to the
    // transport and count as awaited.
    if (!m_open)
        return;
    if (m_encrypted) {
        const QByteArray frames = m_cipher.encrypt(data);
        // An empty result for a non-empty message means the cipher refused it: the connection ends
        // rather than sending plain text on an encrypted channel.
        if (frames.isEmpty() && !data.isEmpty()) {
            fail(QStringLiteral("Could not encrypt a message"));
            return;
        }
        m_transport->write(frames);
    } else {
        m_transport->write(data);
    }
    if (isResponseReceived())
        awaitReply();
}

void AirPlaySenderConnection::post(const QByteArray& path)
{
    // A POST without a body still states a length of 0, so the receiver does not wait for one.
    prepareRequest("POST", path, QByteArray(), {{"Content-Length", "0"}});
}

void AirPlaySenderConnection::post(const QByteArray& path, const QByteArray& body,
                                   const QList<QPair<QByteArray, QByteArray>>& headers)
{
    prepareRequest("POST", path, body, headers);
}

void AirPlaySenderConnection::get(const QByteArray& path)
{
    prepareRequest("GET", path, QByteArray(), {});
}

// The path passes through QUrl so that characters which need it are percent-encoded. An empty
// version uses the connection's m_requestVersion.
void AirPlaySenderConnection::prepareRequest(const QByteArray& method, const QByteArray& path,
                                             const QByteArray& body,
                                             const QList<QPair<QByteArray, QByteArray>>& headers,
                                             const QByteArray& version)
{
    AirPlayMessage message = AirPlayMessage::request(method, QUrl(QString::fromUtf8(path)).toEncoded(),
                                                     version.isEmpty() ? m_requestVersion : version);
    message.body = body;
    sendRequest(message, headers);
}

void AirPlaySenderConnection::sendRequest(AirPlayMessage message,
                                          const QList<QPair<QByteArray, QByteArray>>& headers)
{
    // Each protocol generation identifies itself differently: the newer one with its pairing
    // header, the legacy one with the device ID the receiver knows.
    if (m_isAirPlay2) {
        message.setHeader("User-Agent", "AirPlay/381.13");
        message.setHeader("X-Apple-HKP", "3");
    } else {
        message.setHeader("User-Agent", "AirPlay/320.20");
        message.setHeader("X-Apple-Device-ID", m_appleDeviceID.toUtf8());
    }
    message.setHeader("X-Apple-Client-Name",
                      m_clientName.isEmpty() ? QByteArray("Mirvane") : m_clientName.toUtf8());
    // The caller's headers are applied after the default ones.
    for (const auto& [name, value] : headers)
        message.setHeader(name, value);
    // willSendRequest runs before the message is logged and serialized.
    willSendRequest(message);
    printHTTPMessage(message);
    sendData(message.serialize());
}

// Asks the receiver to begin pairing. Its 200 reply, routed in routePairingReply, leads to the
// prompt for the code.
void AirPlaySenderConnection::startPairing()
{
    setState(AirPlayConnectionStatePairingStarted);
    post("/pair-pin-start");
}

void AirPlaySenderConnection::pairingDidFailWithError(const QString& error)
{
    // The failed state is set before fail(), so the state change shows in the log ahead of the
    // failure.
    setState(AirPlayConnectionStatePairingFailed);
    logLine(QStringLiteral("Pairing failed with error: %1").arg(error));
    fail(QStringLiteral("Pairing failed: %1").arg(error));
}

void AirPlaySenderConnection::doPairing(const QString& pin)
{
    // An empty code counts as a cancel: the state says so and no pairing request is sent.
    if (pin.isEmpty()) {
        logLine(QStringLiteral("Pairing cancelled by user (pin is nil)."));
        setState(AirPlayConnectionStatePairingCancelled);
        return;
    }
    setState(AirPlayConnectionStatePairSetup1);
    // Legacy pair-setup step 1: the request is built from the code and the reply is expected to
    // carry pk and salt.
    const AirPlayLegacyPairing::Request request = m_legacyPairing.pinStart(pin);
    post(request.path, request.body, {{"Content-Type", request.contentType}});
}

// Feeds one stored record to both pairing objects, so the protocol chosen later finds its keys. An
// empty record clears them both, and the local copy of the secret is wiped after use.
void AirPlaySenderConnection::setAuthSecretData(const QByteArray& record)
{
    AirPlayPairingRecord stored = AirPlayPairingRecord::fromBytes(record);
    m_legacyPairing.setSecret(stored.secret);
    m_legacyPairing.setReceiverKey(stored.receiverKey);
    m_homeKitPairing.setSecret(stored.secret);
    m_homeKitPairing.setReceiver(stored.receiverKey, stored.receiverIdentifier);
    AirPlayCrypto::wipe(stored.secret);
}

// Builds the record from the pairing object of the current protocol. Legacy records carry no
// receiver identifier.
QByteArray AirPlaySenderConnection::authSecretData() const
{
    AirPlayPairingRecord record;
    if (m_isAirPlay2) {
        record = {m_homeKitPairing.secret(), m_homeKitPairing.receiverKey(),
                  m_homeKitPairing.receiverIdentifier()};
    } else {
        record = {m_legacyPairing.secret(), m_legacyPairing.receiverKey(), QByteArray()};
    }
    const QByteArray bytes = record.toBytes();
    AirPlayCrypto::wipe(record.secret);
    return bytes;
}

bool AirPlaySenderConnection::hasAuthSecret() const
{
    // Tells whether the current protocol's pairing object holds a secret; an empty secret means
    // unpaired.
    return !(m_isAirPlay2 ? m_homeKitPairing.secret() : m_legacyPairing.secret()).isEmpty();
}

void AirPlaySenderConnection::pairSetupWithPin(const QString& pin)
{
    // An empty code is a cancel, as in doPairing(), and sends nothing.
    if (pin.isEmpty()) {
        logLine(QStringLiteral("Pairing cancelled by user (pin is nil)."));
        setState(AirPlayConnectionStatePairingCancelled);
        return;
    }
    followHomeKitStep(m_homeKitPairing.setupStart(pin));
}

void AirPlaySenderConnection::pairVerifyM1()
{
    // Starts pair-verify with the secret already held; each reply comes back through
    // continuePairingWithData().
    followHomeKitStep(m_homeKitPairing.verifyStart());
}

void AirPlaySenderConnection::continuePairingWithData(const QByteArray& body)
{
    // The current state tells which reply of pairing is due. A reply in any other state ends
    // pairing instead of being guessed at.
    const std::optional<AirPlayHomeKitPairing::Awaited> awaited = AirPlayHomeKitPairing::awaitedIn(m_state);
    if (!awaited) {
        pairingDidFailWithError(QStringLiteral("%1: a pairing reply came when none was awaited")
                                    .arg(QString::fromLatin1(airPlayConnectionStateName(m_state))));
        return;
    }
    followHomeKitStep(m_homeKitPairing.handleReply(body, *awaited));
}

// Acts on what m_homeKitPairing decided about the last step: send the next request, fail, wait,
// restart, drop the stored record, save it, or turn encryption on.
void AirPlaySenderConnection::followHomeKitStep(const AirPlayHomeKitPairing::Step& step)
{
    for (const QString& note : step.notes)
        logLine(note);
    switch (step.kind) {
    case AirPlayHomeKitPairing::Step::Send:
        setState(step.state);
        post(step.path, step.body, {{"Content-Type", "application/octet-stream"}});
        break;
    case AirPlayHomeKitPairing::Step::Failed:
        pairingDidFailWithError(step.error);
        break;
    case AirPlayHomeKitPairing::Step::BackOff:
        logLine(step.error);
        // The delegate decides what to do after the receiver's retry interval; the connection
        // itself stays in its current state.
        if (m_delegate)
            m_delegate->handleBackOffErrorWithRetryInterval(step.retryDelay);
        break;
    case AirPlayHomeKitPairing::Step::Restart:
        logLine(step.error);
        // A password-protected receiver has no on-screen code: its password is asked for again
        // and is the code of a new pair-setup. Others show a new code after "/pair-pin-start".
        if (m_passwordProtected) {
            requestCredentials([this](const std::optional<QString>& password) {
                if (!password) {
                    setState(AirPlayConnectionStatePairingCancelled);
                    return;
                }
                m_previouslyUsedPasswords.append(*password);
                pairSetupWithPin(*password);
            });
        } else {
            startPairing();
        }
        break;
    case AirPlayHomeKitPairing::Step::Untrusted:
        // Not the receiver that paired: the stored record is not used again; a fresh pairing
        // asks the user for the code.
        logLine(QStringLiteral("Pair-verify refused the receiver: %1").arg(step.error));
        // Clearing the record empties both pairing objects, so the pairing that follows starts
        // from nothing.
        setAuthSecretData(QByteArray());
        startPairing();
        break;
    case AirPlayHomeKitPairing::Step::SetupComplete:
        logLine(QStringLiteral("Signature is valid!"));
        // The record is saved before verification, so the new pairing is kept even if pair-verify
        // then fails.
        if (m_delegate)
            m_delegate->saveAuthenticationData(authSecretData());
        pairVerifyM1();
        break;
    case AirPlayHomeKitPairing::Step::Verified:
        logLine(QStringLiteral("Verification complete!"));
        // setCiphers() reads m_accessorySharedKey, so the key must be copied here first.
        m_accessorySharedKey = m_homeKitPairing.sharedKey();
        if (!setCiphers()) {
            pairingDidFailWithError(QStringLiteral("pair-verify M4: the channel keys could not be derived"));
            return;
        }
        pairingDidFinish();
        break;
    }
}

void AirPlaySenderConnection::handleLegacyPairingReply(const AirPlayMessage& message)
{
    // Each request has one reply that moves pairing on: step 1 gets {pk, salt}, step 3 {proof},
    // step 5 {epk, authTag} and verification step 1 the receiver's key as bytes. Anything else
    // (an earlier reply replayed, another shape) ends pairing rather than sending a request again.
    const QString step = QString::fromLatin1(airPlayConnectionStateName(m_state));
    // A reply's Content-Type decides how it is read: raw bytes only at pair-verify 1, a binary
    // property list for the pair-setup steps.
    const QByteArray type = message.header("Content-Type");
    QString error;
    std::optional<AirPlayLegacyPairing::Request> next;
    if (type == "application/octet-stream") {
        logLine(QStringLiteral("application/octet-stream received."));
        if (m_state != AirPlayConnectionStatePairVerify1) {
            pairingDidFailWithError(
                QStringLiteral("%1: the receiver sent bytes of pair-verify instead").arg(step));
            return;
        }
        doPairVerify2WithData(message.body);
        return;
    }
    if (type != "application/x-apple-binary-plist") {
        pairingDidFailWithError(QStringLiteral("%1: the receiver sent a reply of type \"%2\"")
                                    .arg(step, QString::fromLatin1(type.left(64))));
        return;
    }
    const QVariant parsed = AirPlayPlist::parse(message.body);
    if (parsed.typeId() != QMetaType::QVariantMap) {
        pairingDidFailWithError(
            QStringLiteral("%1: the receiver's property list could not be read").arg(step));
        return;
    }
    const QVariantMap reply = parsed.toMap();
    // Up to eight keys of the reply, cut to 200 characters, name its shape in the error message.
    const QString shape = QStringList(reply.keys().mid(0, 8)).join(QStringLiteral(", ")).left(200);
    const auto unexpected = [&] {
        pairingDidFailWithError(QStringLiteral("%1: the receiver sent {%2} instead").arg(step, shape));
    };
    if (reply.contains("pk") && reply.contains("salt")) {
        if (m_state != AirPlayConnectionStatePairSetup1)
            return unexpected();
        logLine(QStringLiteral("pk and salt received!"));
        // The state moves on before the request is built, so a failure below is logged as
        // pair-setup 3.
        setState(AirPlayConnectionStatePairSetup3);
        next = m_legacyPairing.pinProof(reply.value("pk").toByteArray(), reply.value("salt").toByteArray(),
                                        &error);
    } else if (reply.contains("proof")) {
        if (m_state != AirPlayConnectionStatePairSetup3)
            return unexpected();
        logLine(QStringLiteral("proof received!"));
        setState(AirPlayConnectionStatePairSetup5);
        next = m_legacyPairing.pinKey(reply.value("proof").toByteArray(), &error);
    } else if (reply.contains("epk") && reply.contains("authTag")) {
        if (m_state != AirPlayConnectionStatePairSetup5)
            return unexpected();
        logLine(QStringLiteral("epk and authTag received! Pairing complete."));
        if (!m_legacyPairing.pinFinish(reply.value("epk").toByteArray(), reply.value("authTag").toByteArray(),
                                       &error)) {
            pairingDidFailWithError(error);
            return;
        }
        // Saved before pair-verify, as with the newer protocol.
        if (m_delegate)
            m_delegate->saveAuthenticationData(authSecretData());
        doPairVerify1();
        return;
    } else {
        return unexpected();
    }
    // pinProof or pinKey returned nothing: `error` holds their reason.
    if (!next) {
        pairingDidFailWithError(error);
        return;
    }
    post(next->path, next->body, {{"Content-Type", next->contentType}});
}

void AirPlaySenderConnection::doPairVerify1()
{
    // A record kept without the receiver's key (from before keys were kept) can never verify it:
    // it is forgotten and the receiver paired again, whose key then comes with the new record.
    if (m_legacyPairing.receiverKey().isEmpty()) {
        logLine(QStringLiteral("The stored pairing lacks the receiver's key; pairing again."));
        setAuthSecretData(QByteArray());
        startPairing();
        return;
    }
    // Its reply, raw bytes, arrives at handleLegacyPairingReply while this state holds, and goes
    // on to doPairVerify2WithData.
    setState(AirPlayConnectionStatePairVerify1);
    QString error;
    const std::optional<AirPlayLegacyPairing::Request> request = m_legacyPairing.verifyStart(&error);
    if (!request) {
        pairingDidFailWithError(error);
        return;
    }
    post(request->path, request->body, {{"Content-Type", request->contentType}});
}

void AirPlaySenderConnection::doPairVerify2WithData(const QByteArray& reply)
{
    // A 200 reply to this request, with this state set, finishes pairing in routePairingReply.
    setState(AirPlayConnectionStatePairVerify2);
    QString error;
    const std::optional<AirPlayLegacyPairing::Request> request = m_legacyPairing.verifyFinish(reply, &error);
    if (!request) {
        pairingDidFailWithError(error);
        return;
    }
    post(request->path, request->body, {{"Content-Type", request->contentType}});
}

// Derives the control channel's keys from the pair-verify key. When it succeeds, every later write
// and read passes through the cipher.
bool AirPlaySenderConnection::setCiphers()
{
    m_encrypted = m_cipher.setKeys(m_accessorySharedKey, AirPlayChannelCipher::Channel::Control);
    if (!m_encrypted)
        logLine(QStringLiteral("Could not derive the control channel keys."));
    return m_encrypted;
}

// The event connection derives its keys from the same shared key, but for its own channel.
bool AirPlaySenderConnection::setEventsCiphers()
{
    m_encrypted = m_cipher.setKeys(m_accessorySharedKey, AirPlayChannelCipher::Channel::Events);
    if (!m_encrypted)
        logLine(QStringLiteral("Could not derive the event channel keys."));
    return m_encrypted;
}

// Returns the quoted value after `name="` in a header. With name realm and the header Digest
// realm="x", nonce="y" it returns x. A missing name or closing quote gives an empty value.
QByteArray AirPlaySenderConnection::quotedSubHeaderFieldValue(const QByteArray& name,
                                                              const QByteArray& headerValue)
{
    const QByteArray start = name + "=\"";
    const qsizetype begin = headerValue.indexOf(start);
    if (begin < 0)
        return {};
    const qsizetype valueStart = begin + start.size();
    const qsizetype end = headerValue.indexOf('"', valueStart);
    if (end < 0)
        return {};
    return headerValue.mid(valueStart, end - valueStart);
}

QString AirPlaySenderConnection::dateAsString(const QDateTime& date)
{
    // Fixed English names, so the date does not depend on the locale.
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime utc = date.toUTC();
    const QDate day = utc.date();
    const QTime time = utc.time();
    // QDate counts weekdays and months from 1, the tables from 0.
    return QString::asprintf("%s, %02d %s %d %02d:%02d:%02d GMT", days[day.dayOfWeek() - 1], day.day(),
                             months[day.month() - 1], day.year(), time.hour(), time.minute(), time.second());
}

// Builds a digest response without qop: the hash of user, realm and password, then of method and
// URI, then of the two around the nonce, each as lower-case hex, all joined by colons.
QByteArray AirPlaySenderConnection::digestAuthorization(const QByteArray& user, const QByteArray& realm,
                                                        const QByteArray& nonce, const QByteArray& password,
                                                        const QByteArray& method, const QByteArray& uri)
{
    const QByteArray ha1 = AirPlayCrypto::md5Hex(user + ':' + realm + ':' + password);
    const QByteArray ha2 = AirPlayCrypto::md5Hex(method + ':' + uri);
    const QByteArray response = AirPlayCrypto::md5Hex(ha1 + ':' + nonce + ':' + ha2);
    return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" +
           uri + "\", response=\"" + response + "\"";
}

void AirPlaySenderConnection::handleAuthenticationFailureResponse(const AirPlayMessage& message)
{
    const QByteArray challenge = message.header("WWW-Authenticate");
    const QByteArray realm = quotedSubHeaderFieldValue("realm", challenge);
    const QByteArray nonce = quotedSubHeaderFieldValue("nonce", challenge);
    // The user name sent depends only on the protocol generation; the receiver asks just for the
    // password.
    const QByteArray user = m_isAirPlay2 ? "iTunes" : "AirPlay";
    if (!m_delegate)
        return;
    // A cancel leaves the request unanswered. An answer joins the list of tried passwords, so the
    // next prompt can ask for a different one.
    requestCredentials([this, user, realm, nonce](const std::optional<QString>& password) {
        if (!password)
            return;
        m_previouslyUsedPasswords.append(*password);
        // Without a request URI to sign, nothing is resent.
        if (uri().isEmpty())
            return;
        resumeWithCredentials(digestAuthorization(user, realm, nonce, password->toUtf8(), method(), uri()));
    });
}

void AirPlaySenderConnection::printHTTPMessage(const AirPlayMessage& message) const
{
    // Replies, and everything on the reverse connection, are labelled as going from server to
    // client.
    const bool fromServer = !message.isRequest || connectionName() == QLatin1String("reverse");
    QString text = fromServer ? QStringLiteral("\n\nSERVER -> CLIENT:\n\n")
                              : QStringLiteral("\n\nCLIENT -> SERVER:\n\n");
    if (message.isRequest)
        text +=
            QStringLiteral("%1 %2\n").arg(QString::fromUtf8(message.method), QString::fromUtf8(message.uri));
    else
        text += QStringLiteral("%1 %2\n").arg(QString::fromUtf8(message.version)).arg(message.statusCode);
    for (const auto& [name, value] : message.headers) {
        // Credentials stay out of the log.
        const bool secret = name.compare("Authorization", Qt::CaseInsensitive) == 0;
        text +=
            QStringLiteral("%1: %2\n")
                .arg(QString::fromUtf8(name), secret ? QStringLiteral("(hidden)") : QString::fromUtf8(value));
    }
    std::printf("%s\n\n", qPrintable(text));
    std::fflush(stdout);
}

void AirPlaySenderConnection::received(const QByteArray& bytes)
{
    // The size is checked before the bytes are appended, so a receiver that never completes a
    // message cannot grow the buffer beyond kMaxBufferedBytes.
    if (m_inputBuffer.size() + bytes.size() > kMaxBufferedBytes) {
        fail(QStringLiteral("The receiver sent more than %1 bytes without a complete message")
                 .arg(kMaxBufferedBytes));
        return;
    }
    m_inputBuffer += bytes;
    const std::weak_ptr<bool> alive = m_alive;
    // Takes messages one at a time until none is complete. It stops as soon as a handler closes or
    // frees this connection.
    while (alive.lock() && m_open && processIncomingBytes()) {
    }
}

// Returns true when one message was taken and another may follow in the buffer.
bool AirPlaySenderConnection::processIncomingBytes()
{
    if (m_inputBuffer.isEmpty())
        return false;
    if (m_encrypted)
        return processEncryptedIncomingBytes();
    AirPlayMessage message;
    QByteArray error;
    switch (AirPlayMessageParser::take(m_inputBuffer, !isResponseReceived(), &message, &error)) {
    case AirPlayMessageParser::Result::NeedMore:
        return false;
    case AirPlayMessageParser::Result::Invalid:
        fail(QStringLiteral("The receiver sent a malformed message (%1)").arg(QString::fromLatin1(error)));
        return false;
    case AirPlayMessageParser::Result::Message:
        break;
    }
    printHTTPMessage(message);
    // Kept out of the count: the reply it precedes is still due.
    if (isInterimReply(message))
        return true;
    if (!message.isRequest)
        replyArrived();
    if (m_closingWhenAnswered) {
        // Counted, not followed; the last reply awaited closes.
        if (m_awaitedReplies > 0)
            return true;
        close();
        return false;
    }
    // Only messages that are followed are routed; replies counted during a close are dropped.
    route(message);
    return true;
}

// Example: 100 is skipped, while 101 and 200 are handled as replies.
bool AirPlaySenderConnection::isInterimReply(const AirPlayMessage& message) const
{
    // "100 Continue" and its kind announce a reply and are none: the request is still waiting
    // for its own, under the same deadline. (101 answers the event channel's upgrade.)
    if (message.isRequest || message.statusCode >= 200 || message.statusCode == 101)
        return false;
    logLine(QStringLiteral("Interim reply %1 skipped; the reply itself is still awaited.")
                .arg(message.statusCode));
    return true;
}

// Decrypts whole frames into m_plaintext and parses every message they complete. A frame cut short
// waits in m_inputBuffer for more bytes.
bool AirPlaySenderConnection::processEncryptedIncomingBytes()
{
    bool completed = false;
    while (m_open) {
        const AirPlayChannelCipher::Result result = m_cipher.decryptFrame(m_inputBuffer, &m_plaintext);
        if (result == AirPlayChannelCipher::Result::NeedMore)
            break;
        if (result == AirPlayChannelCipher::Result::Failed) {
            logLine(QStringLiteral("Failed to decrypt the message."));
            fail(QStringLiteral("A message from the receiver failed its authentication"));
            return false;
        }
        // One frame may complete several messages (two events in one frame): each is taken.
        while (m_open) {
            AirPlayMessage message;
            QByteArray error;
            const AirPlayMessageParser::Result parsed =
                AirPlayMessageParser::take(m_plaintext, !isResponseReceived(), &message, &error);
            if (parsed == AirPlayMessageParser::Result::Invalid) {
                fail(QStringLiteral("The receiver sent a malformed message (%1)")
                         .arg(QString::fromLatin1(error)));
                return false;
            }
            if (parsed == AirPlayMessageParser::Result::NeedMore)
                break;
            printHTTPMessage(message);
            completed = true;
            if (isInterimReply(message))
                continue;
            if (!message.isRequest)
                replyArrived();
            if (m_closingWhenAnswered) {
                // Counted, not followed; the last reply awaited closes.
                if (m_awaitedReplies > 0)
                    continue;
                close();
                return false;
            }
            // handleMessage may lead the delegate to free this connection; the guard tells whether
            // to keep going.
            const std::weak_ptr<bool> alive = m_alive;
            handleMessage(message);
            if (!alive.lock())
                return false;
        }
    }
    // True only when a message was completed and encrypted bytes remain.
    return completed && !m_inputBuffer.isEmpty();
}

// Prompts for the legacy password. With thenPair, the answer becomes the code of a new pair-setup;
// without it, the answer is only remembered as tried.
void AirPlaySenderConnection::askForPassword(bool thenPair)
{
    if (!m_delegate)
        return;
    requestCredentials([this, thenPair](const std::optional<QString>& password) {
        if (!password) {
            setState(AirPlayConnectionStatePairingCancelled);
            return;
        }
        m_previouslyUsedPasswords.append(*password);
        if (thenPair)
            doPairing(*password);
    });
}

bool AirPlaySenderConnection::isPairingState() const
{
    // Covers the states from pair-setup 1 to pair-verify 2 in the numbering; "pairing started"
    // lies outside the range and route() checks it apart.
    return m_state >= AirPlayConnectionStatePairSetup1 && m_state <= AirPlayConnectionStatePairVerify2;
}

// Dispatches a message by its status, and the order of the tests matters. Bandwidth, password and
// bad-request replies are handled in any state. Then come pairing replies. After that, the newer
// protocol passes every status to handleMessage, while the legacy one sorts 403, 470 and 500
// first.
void AirPlaySenderConnection::route(const AirPlayMessage& message)
{
    if (message.isRequest) {
        handleMessage(message);
        return;
    }
    const int status = message.statusCode;
    // Any status other than 500 ends a run of server errors, so only 500s in a row count toward
    // the retry limit.
    if (status != 500)
        m_serverErrorRetries = 0;
    if (status == 453) {
        if (m_delegate)
            m_delegate->handleNotEnoughBandwidthResponse();
    } else if (status == 401) {
        handleAuthenticationFailureResponse(message);
    } else if (status == 400) {
        if (m_delegate)
            m_delegate->handleBadRequestResponse();
    } else if (isPairingState() || m_state == AirPlayConnectionStatePairingStarted) {
        routePairingReply(message);
    } else if (m_isAirPlay2 || status == 200) {
        handleMessage(message);
    } else if (status == 403) {
        if (m_delegate)
            m_delegate->handleForbiddenResponse();
    } else if (status == 470) {
        askForPassword(true);
    } else if (status == 500) {
        retryAfterServerError();
    } else {
        handleMessage(message);
    }
}

// Newer protocol: any status but 200 ends pairing. A 200 to the start brings the prompt for the
// code, and other 200s go on to the next step. Legacy: 470, or 500 at pair-setup 3, asks for the
// password again; 500 at pair-verify 1 pairs from the start.
void AirPlaySenderConnection::routePairingReply(const AirPlayMessage& message)
{
    const int status = message.statusCode;
    if (m_isAirPlay2) {
        if (status != 200) {
            failPairingStep(message);
        } else if (m_state == AirPlayConnectionStatePairingStarted) {
            requestCredentials([this](const std::optional<QString>& pin) {
                if (!pin)
                    setState(AirPlayConnectionStatePairingCancelled);
                else
                    pairSetupWithPin(*pin);
            });
        } else {
            continuePairingWithData(message.body);
        }
    } else if (status == 200) {
        if (m_state == AirPlayConnectionStatePairingStarted) {
            askForPassword(true);
        } else if (m_state == AirPlayConnectionStatePairVerify2) {
            logLine(QStringLiteral("Verification complete!"));
            setState(AirPlayConnectionStateWorking);
            pairingDidFinish();
        } else if (!message.body.isEmpty()) {
            handleLegacyPairingReply(message);
        } else {
            pairingDidFailWithError(QStringLiteral("%1: the receiver answered without a body")
                                        .arg(QString::fromLatin1(airPlayConnectionStateName(m_state))));
        }
    } else if (status == 403) {
        if (m_delegate)
            m_delegate->handleForbiddenResponse();
    } else if (status == 470 || (status == 500 && m_state == AirPlayConnectionStatePairSetup3)) {
        askForPassword(true);
    } else if (status == 500 && m_state == AirPlayConnectionStatePairVerify1) {
        startPairing();
    } else {
        failPairingStep(message);
    }
}

// The reason from the reply is cut to 64 characters for the message.
void AirPlaySenderConnection::failPairingStep(const AirPlayMessage& message)
{
    // No other status moves pairing on; waiting would leave the stream connecting for ever.
    pairingDidFailWithError(QStringLiteral("%1: the receiver answered \"%2 %3\"")
                                .arg(QString::fromLatin1(airPlayConnectionStateName(m_state)))
                                .arg(message.statusCode)
                                .arg(QString::fromLatin1(message.reason.left(64))));
}
