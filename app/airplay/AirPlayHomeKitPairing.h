#pragma once

#include "airplay/SrpClient.h"
#include "airplay/TLV8.h"

#include <QByteArray>
#include <QString>

#include <memory>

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
            Ignored,       // a reply of no known state
        };
        Kind kind = Ignored;
        QByteArray path;
        QByteArray body;
        qint64 state = 0;
        QString error;
        qint32 retryDelay = 0;
    };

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
    // A reply of "/pair-setup" or "/pair-verify" (verifying: pair-verify runs).
    Step handleReply(const QByteArray& body, bool verifying);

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
