#pragma once

#include "airplay/SrpClient.h"
#include "airplay/TLV8.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// The steps of HomeKit-style pairing: "/pair-setup" M1 to M6 (SRP-6a with SHA-512 over the
// 3072-bit group, then long-term Ed25519 keys exchanged under ChaCha20-Poly1305) and
// "/pair-verify" M1 to M4 (X25519, both identities signed). No I/O: each reply body goes in, the
// next request or the outcome comes out; a failure names its step.
class AirPlayHomeKitPairing
{
public:
    struct Step
    {
        enum Kind
        {
            Send,          // post `body` to `path`, then the connection is in `state`
            Failed,        // `error` says which step failed
            BackOff,       // the receiver wants no attempt for `retryDelay` seconds
            Restart,       // wrong code or password: ask the user again
            Untrusted,     // pair-verify: not the receiver that paired; offer a fresh pairing
            SetupComplete, // a new secret (secret()) is ready: store it, then verify
            Verified,      // sharedKey() holds the secret of the encrypted channel
        };
        Kind kind = Failed;
        QByteArray path;
        QByteArray body;
        qint64 state = 0;
        QString error;
        qint32 retryDelay = 0;
        QStringList notes; // lines for the log, written before the step is followed
    };

    // The reply the last request asks for: pair-setup M2, M4 or M6, or pair-verify M2 or M4.
    struct Awaited
    {
        bool verifying = false;
        int state = 0;
        QString name() const;
    };
    // The reply awaited in a connection state (AirPlayConnectionState); none outside pairing.
    static std::optional<Awaited> awaitedIn(qint64 connectionState);

    // pairingIdentifier: this computer's identifier towards the receiver.
    explicit AirPlayHomeKitPairing(const QByteArray& pairingIdentifier);
    ~AirPlayHomeKitPairing();
    QByteArray identifier() const { return m_identifier; }

    QByteArray secret() const { return m_secret; }
    void setSecret(const QByteArray& secret);
    QByteArray sharedKey() const { return m_sharedKey; }
    // The receiver's long-term Ed25519 key and identifier from pair-setup M6; pair-verify accepts
    // only a receiver that signs with them.
    QByteArray receiverKey() const { return m_accessoryLtpk; }
    QByteArray receiverIdentifier() const { return m_accessoryIdentifier; }
    void setReceiver(const QByteArray& key, const QByteArray& identifier)
    {
        m_accessoryLtpk = key.size() == 32 ? key : QByteArray();
        m_accessoryIdentifier = identifier;
    }

    // Pair-setup M1 with the code (or password).
    Step setupStart(const QString& pin);
    // Pair-verify M1.
    Step verifyStart();
    // A reply of "/pair-setup" or "/pair-verify". Only the awaited one moves pairing on: any other
    // State (a replayed earlier reply, say) fails the step.
    Step handleReply(const QByteArray& body, const Awaited& awaited);

    static QString pairingErrorMessageFromCode(quint64 code);
    // Seconds to wait when the receiver asks for a pause without saying how long.
    static constexpr qint32 kDefaultRetryDelay = 30;

private:
    Step setupM3(const QList<TLV8Item>& items);
    Step setupM5(const QList<TLV8Item>& items);
    Step setupM6Done(const QList<TLV8Item>& items);
    Step verifyM3(const QList<TLV8Item>& items);

    QByteArray m_identifier;
    std::unique_ptr<SrpClient> m_srp;
    QByteArray m_secret;
    QByteArray m_publicKey;
    QByteArray m_accessoryLtpk;
    QByteArray m_accessoryIdentifier;
    QByteArray m_verifyPrivate;
    QByteArray m_verifyPublic;
    QByteArray m_sharedKey;
};
