#pragma once

#include "airplay/SrpClient.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// The steps of legacy PIN pairing ("/pair-setup-pin": SRP-6a with SHA-1, then this computer's
// Ed25519 key sent under AES-128-GCM) and of legacy verification ("/pair-verify": X25519 and an
// Ed25519 signature under AES-128 in counter mode). No I/O: each step takes the receiver's reply
// and answers the next request; a failure names its step.
class AirPlayLegacyPairing
{
public:
    struct Request
    {
        QByteArray path;
        QByteArray contentType;
        QByteArray body;
    };

    explicit AirPlayLegacyPairing(const QString& deviceID);
    ~AirPlayLegacyPairing();

    // The 32-byte pairing secret (the seed of this computer's Ed25519 key); empty when none.
    QByteArray secret() const { return m_secret; }
    void setSecret(const QByteArray& secret);
    // A fresh secret: 32 characters of "abcdef0123456789".
    static QByteArray newSecret();
    QByteArray publicKey() const { return m_publicKey; }
    // The receiver's Ed25519 key, learnt at pairing; verification checks its signature with it.
    QByteArray receiverKey() const { return m_receiverKey; }
    void setReceiverKey(const QByteArray& key) { m_receiverKey = key.size() == 32 ? key : QByteArray(); }

    // Pair-setup step 1: {"method": "pin", "user": device id}.
    Request pinStart(const QString& pin);
    // Step 2, with the receiver's "pk" and "salt": {"pk": A, "proof": M1}.
    std::optional<Request> pinProof(const QByteArray& serverPublicKey, const QByteArray& salt,
                                    QString* error);
    // Step 3, with the receiver's "proof": a new secret, its public key as {"epk", "authTag"}.
    std::optional<Request> pinKey(const QByteArray& serverProof, QString* error);

    // The receiver's last reply {"epk", "authTag"}: its Ed25519 key under the same AES-GCM key and
    // IV; kept as receiverKey().
    bool pinFinish(const QByteArray& encryptedKey, const QByteArray& tag, QString* error);

    // Verify step 1: 01 00 00 00, a fresh X25519 public key, the Ed25519 public key (68 bytes).
    std::optional<Request> verifyStart(QString* error);
    // Verify step 2, with the receiver's reply (its X25519 key and encrypted signature, 96 bytes):
    // the receiver's signature over both X25519 keys (its own first) is checked with
    // receiverKey(), then 4 zero bytes and our encrypted signature.
    std::optional<Request> verifyFinish(const QByteArray& reply, QString* error);

    // The AES-GCM key and IV of step 3 for a session key K (the IV's last byte plus one, no carry).
    static QByteArray setupAesKey(const QByteArray& sessionKey);
    static QByteArray setupAesIv(const QByteArray& sessionKey);

    // Tests: a fixed X25519 private key for the next verification.
    void setVerifyKeyForTesting(const QByteArray& privateKey) { m_fixedVerifyKey = privateKey; }

private:
    QString m_deviceID;
    QByteArray m_pin;
    std::unique_ptr<SrpClient> m_srp;
    QByteArray m_secret;
    QByteArray m_publicKey;
    QByteArray m_receiverKey;
    QByteArray m_sessionKey;
    QByteArray m_verifyPrivate;
    QByteArray m_verifyPublic;
    QByteArray m_fixedVerifyKey;
};
