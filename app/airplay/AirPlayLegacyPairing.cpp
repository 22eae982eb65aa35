/*
 * Runs legacy PIN pairing and verification as calls that share state. pinStart keeps the PIN and
 * builds an SRP client (SHA-1, 2048-bit group) keyed on the device ID. pinProof and pinKey drive
 * that client, and pinKey also keeps the session key and makes a fresh secret. pinFinish uses that
 * session key, then wipes it, to learn the receiver's key. verifyStart and verifyFinish share the
 * X25519 pair that verifyStart makes. A failing step writes *error, so callers pass a non-null
 * pointer.
 */
#include "airplay/AirPlayLegacyPairing.h"

#include "airplay/AirPlayCrypto.h"
#include "airplay/AirPlayPlist.h"

#include <QVariantMap>

namespace {

const QByteArray kPlistType = "application/x-apple-binary-plist";
const QByteArray kOctetType = "application/octet-stream";

} // namespace

AirPlayLegacyPairing::AirPlayLegacyPairing(const QString& deviceID) : m_deviceID(deviceID) {}

AirPlayLegacyPairing::~AirPlayLegacyPairing()
{
    // Overwrites every key, the PIN and the session key held, before the byte arrays are released.
    AirPlayCrypto::wipe(m_secret);
    AirPlayCrypto::wipe(m_pin);
    AirPlayCrypto::wipe(m_verifyPrivate);
    AirPlayCrypto::wipe(m_fixedVerifyKey);
    AirPlayCrypto::wipe(m_sessionKey);
}

void AirPlayLegacyPairing::setSecret(const QByteArray& secret)
{
    // The old secret is wiped before it is replaced. Any value not exactly 32 bytes leaves both
    // the secret and the public key empty, and verifyStart refuses that.
    AirPlayCrypto::wipe(m_secret);
    m_secret = secret.size() == 32 ? secret : QByteArray();
    m_publicKey = m_secret.isEmpty() ? QByteArray() : AirPlayCrypto::ed25519PublicKey(m_secret);
}

QByteArray AirPlayLegacyPairing::newSecret()
{
    static const char digits[] = "abcdef0123456789";
    QByteArray random = AirPlayCrypto::randomBytes(32);
    QByteArray secret(32, '0');
    // Each random byte picks one of the 16 characters by its value modulo 16: 0x1A is 26, 26 % 16
    // is 10, giving '4'.
    for (int i = 0; i < 32 && random.size() == 32; ++i)
        secret[i] = digits[static_cast<quint8>(random[i]) % 16];
    AirPlayCrypto::wipe(random);
    return secret;
}

AirPlayLegacyPairing::Request AirPlayLegacyPairing::pinStart(const QString& pin)
{
    AirPlayCrypto::wipe(m_pin);
    m_pin = pin.toUtf8();
    // The SRP user name is the device ID, the same value sent as "user", and the password is the
    // PIN's UTF-8 bytes. A new pinStart replaces any earlier client.
    m_srp = SrpClient::create(SrpClient::Sha1, SrpClient::Group2048, m_deviceID.toUtf8(), m_pin);
    const QVariantMap body = {{"method", QStringLiteral("pin")}, {"user", m_deviceID}};
    return {"/pair-setup-pin", kPlistType, AirPlayPlist::toBinary(body)};
}

std::optional<AirPlayLegacyPairing::Request>
AirPlayLegacyPairing::pinProof(const QByteArray& serverPublicKey, const QByteArray& salt, QString* error)
{
    // With no client (pinStart never ran) or an empty A, the challenge is skipped, so the single
    // empty-proof check covers both cases.
    const QByteArray a = m_srp ? m_srp->start() : QByteArray();
    const QByteArray proof = a.isEmpty() ? QByteArray() : m_srp->processChallenge(salt, serverPublicKey);
    if (proof.isEmpty()) {
        *error = QStringLiteral("pair-setup-pin step 2: the receiver's public value or salt is unusable");
        return std::nullopt;
    }
    const QVariantMap body = {{"pk", a}, {"proof", proof}};
    return Request{"/pair-setup-pin", kPlistType, AirPlayPlist::toBinary(body)};
}

QByteArray AirPlayLegacyPairing::setupAesKey(const QByteArray& sessionKey)
{
    return AirPlayCrypto::sha512("Pair-Setup-AES-Key" + sessionKey).left(16);
}

QByteArray AirPlayLegacyPairing::setupAesIv(const QByteArray& sessionKey)
{
    QByteArray iv = AirPlayCrypto::sha512("Pair-Setup-AES-IV" + sessionKey).left(16);
    // Only the last byte is incremented, wrapping on its own: 0xFF becomes 0x00 and byte 14 stays
    // as it was.
    iv[15] = static_cast<char>(static_cast<quint8>(iv[15]) + 1);
    return iv;
}

std::optional<AirPlayLegacyPairing::Request> AirPlayLegacyPairing::pinKey(const QByteArray& serverProof,
                                                                          QString* error)
{
    if (!m_srp || !m_srp->verifyServerProof(serverProof)) {
        *error = QStringLiteral("pair-setup-pin step 3: server authentication failed");
        return std::nullopt;
    }
    // The session key is kept because pinFinish needs the same AES key and IV to open the
    // receiver's reply. An empty key is still stored, so a later pinFinish fails.
    const QByteArray sessionKey = m_srp->sessionKey();
    AirPlayCrypto::wipe(m_sessionKey);
    m_sessionKey = sessionKey;
    if (sessionKey.isEmpty()) {
        *error = QStringLiteral("pair-setup-pin step 3: no valid session key");
        return std::nullopt;
    }
    // Any earlier secret is replaced here, so verification after this pairing signs with the new
    // secret's key.
    setSecret(newSecret());
    QByteArray tag;
    const QByteArray encrypted =
        AirPlayCrypto::aes128GcmSeal(setupAesKey(sessionKey), setupAesIv(sessionKey), m_publicKey, &tag);
    if (encrypted.isEmpty() || m_publicKey.isEmpty()) {
        *error = QStringLiteral("pair-setup-pin step 3: could not encrypt the public key");
        return std::nullopt;
    }
    const QVariantMap body = {{"epk", encrypted}, {"authTag", tag}};
    return Request{"/pair-setup-pin", kPlistType, AirPlayPlist::toBinary(body)};
}

bool AirPlayLegacyPairing::pinFinish(const QByteArray& encryptedKey, const QByteArray& tag, QString* error)
{
    const std::optional<QByteArray> key =
        m_sessionKey.isEmpty() ? std::nullopt
                               : AirPlayCrypto::aes128GcmOpen(setupAesKey(m_sessionKey),
                                                              setupAesIv(m_sessionKey), encryptedKey, tag);
    // The session key is wiped whether or not the reply opens, so pinFinish can succeed at most
    // once after each pinKey.
    AirPlayCrypto::wipe(m_sessionKey);
    if (!key || key->size() != 32) {
        *error = QStringLiteral("pair-setup-pin step 4: the receiver's key failed its check");
        return false;
    }
    m_receiverKey = *key;
    return true;
}

std::optional<AirPlayLegacyPairing::Request> AirPlayLegacyPairing::verifyStart(QString* error)
{
    if (m_publicKey.isEmpty()) {
        *error = QStringLiteral("pair-verify step 1: no pairing secret");
        return std::nullopt;
    }
    AirPlayCrypto::wipe(m_verifyPrivate);
    // A key set by setVerifyKeyForTesting is reused on every verification while it is set;
    // otherwise each attempt gets fresh random bytes.
    m_verifyPrivate = m_fixedVerifyKey.isEmpty() ? AirPlayCrypto::randomBytes(32) : m_fixedVerifyKey;
    m_verifyPublic = AirPlayCrypto::x25519PublicKey(m_verifyPrivate);
    if (m_verifyPublic.isEmpty()) {
        *error = QStringLiteral("pair-verify step 1: could not make a key pair");
        return std::nullopt;
    }
    // The body is 4 + 32 + 32 = 68 bytes: the prefix, the X25519 public key, then the Ed25519
    // public key.
    return Request{"/pair-verify", kOctetType,
                   QByteArray("\x01\x00\x00\x00", 4) + m_verifyPublic + m_publicKey};
}

std::optional<AirPlayLegacyPairing::Request> AirPlayLegacyPairing::verifyFinish(const QByteArray& reply,
                                                                                QString* error)
{
    // The receiver key is set only by pinFinish or setReceiverKey; without it the receiver's
    // signature cannot be checked.
    if (m_receiverKey.isEmpty()) {
        *error = QStringLiteral("pair-verify step 2: the receiver's key is unknown (pair again)");
        return std::nullopt;
    }
    if (reply.size() != 32 + 64) {
        *error = QStringLiteral("pair-verify step 2: the receiver's reply has %1 bytes").arg(reply.size());
        return std::nullopt;
    }
    const QByteArray peerKey = reply.left(32);
    QByteArray shared = AirPlayCrypto::x25519SharedSecret(m_verifyPrivate, peerKey);
    if (shared.isEmpty()) {
        *error = QStringLiteral("pair-verify step 2: the receiver's key gives no shared secret");
        return std::nullopt;
    }
    // The key and the IV are each the first 16 bytes of SHA-512 over a label and the X25519 shared
    // secret. The secret is wiped as soon as the cipher holds them.
    AirPlayAesCtr cipher(AirPlayCrypto::sha512("Pair-Verify-AES-Key" + shared).left(16),
                         AirPlayCrypto::sha512("Pair-Verify-AES-IV" + shared).left(16));
    AirPlayCrypto::wipe(shared);
    // The receiver's signature comes first in the key stream; ours follows in it.
    const QByteArray receiverSignature = cipher.process(reply.mid(32));
    // The receiver signs its own X25519 key followed by ours; we sign the reverse order below.
    if (!AirPlayCrypto::ed25519Verify(m_receiverKey, peerKey + m_verifyPublic, receiverSignature)) {
        *error = QStringLiteral("pair-verify step 2: the receiver's signature is not valid");
        return std::nullopt;
    }
    const QByteArray signature = AirPlayCrypto::ed25519Sign(m_secret, m_verifyPublic + peerKey);
    const QByteArray encrypted = cipher.process(signature);
    if (signature.size() != 64 || encrypted.size() != 64) {
        *error = QStringLiteral("pair-verify step 2: could not sign or encrypt");
        return std::nullopt;
    }
    // Four zero bytes, then our 64-byte encrypted signature: 68 bytes in all.
    return Request{"/pair-verify", kOctetType, QByteArray(4, '\0') + encrypted};
}
