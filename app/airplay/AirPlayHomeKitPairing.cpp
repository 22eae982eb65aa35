/*
 * Runs the controller side of HomeKit pair-setup and pair-verify as a state machine that does no
 * I/O itself. Each call returns a Step: either a TLV8 body to send to a path, with the connection
 * state to record, or a terminal kind. The caller maps the recorded state to the expected reply
 * with awaitedIn and passes the reply body to handleReply, which checks it and dispatches to
 * setupM3, setupM5, setupM6Done or verifyM3. Setup keeps the SRP client in m_srp from setupStart
 * through M6, then stores the receiver's identifier and long-term key. Verify makes a fresh X25519
 * pair and trusts the receiver only when its signature matches that stored identity.
 */
#include "airplay/AirPlayHomeKitPairing.h"

#include "airplay/AirPlayCrypto.h"
#include "airplay/AirPlayLegacyPairing.h"
#include "airplay/AirPlaySenderConnection.h"
#include "airplay/ChaChaPolyContext.h"

#include <algorithm>
#include <optional>

namespace {

// Byte 0 is least significant, and only the first 8 bytes count: {0x2C, 0x01} gives 300, and an
// empty value gives 0.
quint64 littleEndian(const QByteArray& value)
{
    quint64 number = 0;
    for (qsizetype i = std::min<qsizetype>(value.size(), 8) - 1; i >= 0; --i)
        number = (number << 8) | static_cast<quint8>(value[i]);
    return number;
}

// A missing item and an empty one both give an empty array, which callers treat as missing.
QByteArray valueOf(const QList<TLV8Item>& items, quint64 tag)
{
    const TLV8Item* item = TLV8::itemWithTag(items, tag);
    return item ? item->value : QByteArray();
}

AirPlayHomeKitPairing::Step failed(const QString& error)
{
    AirPlayHomeKitPairing::Step step;
    step.kind = AirPlayHomeKitPairing::Step::Failed;
    step.error = error;
    return step;
}

// state is the connection state to record after sending; awaitedIn later turns it into the reply
// expected.
AirPlayHomeKitPairing::Step send(const QByteArray& path, const QList<TLV8Item>& items, qint64 state)
{
    AirPlayHomeKitPairing::Step step;
    step.kind = AirPlayHomeKitPairing::Step::Send;
    step.path = path;
    step.body = TLV8::encode(items);
    step.state = state;
    return step;
}

// Opens an EncryptedData value (ciphertext and 16-byte tag) under the label's nonce.
std::optional<QByteArray> open(const QByteArray& key, const char* label, const QByteArray& value)
{
    // Shorter values, including the empty array of a missing item, cannot hold a tag. The last 16
    // bytes are the tag, the rest is ciphertext, and there is no additional data.
    if (value.size() < ChaChaPolyContext::kTagSize)
        return std::nullopt;
    ChaChaPolyContext context;
    QByteArray plaintext;
    if (!context.setKey(key) || !context.open(ChaChaPolyContext::labelNonce(label), QByteArray(),
                                              value.chopped(ChaChaPolyContext::kTagSize),
                                              value.right(ChaChaPolyContext::kTagSize), &plaintext))
        return std::nullopt;
    return plaintext;
}

QByteArray seal(const QByteArray& key, const char* label, const QByteArray& plaintext)
{
    ChaChaPolyContext context;
    QByteArray ciphertext;
    QByteArray tag;
    if (!context.setKey(key) ||
        !context.seal(ChaChaPolyContext::labelNonce(label), QByteArray(), plaintext, &ciphertext, &tag))
        return {};
    // The tag is appended after the ciphertext, the layout open expects.
    return ciphertext + tag;
}

QByteArray byte(int value)
{
    return QByteArray(1, static_cast<char>(value));
}

} // namespace

AirPlayHomeKitPairing::AirPlayHomeKitPairing(const QByteArray& pairingIdentifier)
    : m_identifier(pairingIdentifier)
{}

AirPlayHomeKitPairing::~AirPlayHomeKitPairing()
{
    // Only private material is wiped; public keys and identifiers are left as they are.
    AirPlayCrypto::wipe(m_secret);
    AirPlayCrypto::wipe(m_verifyPrivate);
    AirPlayCrypto::wipe(m_sharedKey);
}

void AirPlayHomeKitPairing::setSecret(const QByteArray& secret)
{
    AirPlayCrypto::wipe(m_secret);
    // Any size other than 32 clears both the secret and the public key, so verifyStart then fails
    // with "no pairing secret".
    m_secret = secret.size() == 32 ? secret : QByteArray();
    m_publicKey = m_secret.isEmpty() ? QByteArray() : AirPlayCrypto::ed25519PublicKey(m_secret);
}

QString AirPlayHomeKitPairing::pairingErrorMessageFromCode(quint64 code)
{
    // Codes outside 2 to 7, including 0 and 1, get the generic message.
    switch (code) {
    case 2:
        return QStringLiteral("Device returned an authentication failure");
    case 3:
        return QStringLiteral("Device told us to back off pairing attempts");
    case 4:
        return QStringLiteral("Max peers trying to connect to device");
    case 5:
        return QStringLiteral("Max pairing attemps reached");
    case 6:
        return QStringLiteral("Device is unuavailble at this time");
    case 7:
        return QStringLiteral("Device is busy.");
    default:
        return QStringLiteral("Device returned unknown error.");
    }
}

AirPlayHomeKitPairing::Step AirPlayHomeKitPairing::setupStart(const QString& pin)
{
    // The PIN becomes the SRP password. If creation fails, the step fails before any request is
    // made.
    m_srp = SrpClient::create(SrpClient::Sha512, SrpClient::GroupCustom, "Pair-Setup", pin.toUtf8(),
                              SrpClient::kGroup3072Hex, "5", SrpClient::HomeKit);
    // These are cleared so an identity from an earlier setup does not survive a new one. verifyM3
    // then reports Untrusted until setup reaches M6.
    m_accessoryLtpk.clear();
    m_accessoryIdentifier.clear();
    if (!m_srp)
        return failed(QStringLiteral("pair-setup M1: could not start SRP"));
    // M1 carries only State 1 and Method 0; SRP work begins when M2 brings the salt and the
    // receiver's key.
    return send("/pair-setup", {{TLV8Item::State, byte(1)}, {TLV8Item::Method, byte(0)}},
                AirPlayConnectionStatePairSetup1);
}

AirPlayHomeKitPairing::Step AirPlayHomeKitPairing::verifyStart()
{
    if (m_publicKey.isEmpty())
        return failed(QStringLiteral("pair-verify M1: no pairing secret"));
    // Every verify gets a fresh key pair, and the earlier private key is wiped first.
    AirPlayCrypto::wipe(m_verifyPrivate);
    m_verifyPrivate = AirPlayCrypto::randomBytes(32);
    m_verifyPublic = AirPlayCrypto::x25519PublicKey(m_verifyPrivate);
    // A failed randomBytes gives an empty private key and so an empty public key, so this one
    // check catches both failures.
    if (m_verifyPublic.isEmpty())
        return failed(QStringLiteral("pair-verify M1: could not make a key pair"));
    return send("/pair-verify", {{TLV8Item::State, byte(1)}, {TLV8Item::PublicKey, m_verifyPublic}},
                AirPlayConnectionStatePairVerify1);
}

QString AirPlayHomeKitPairing::Awaited::name() const
{
    // Example: {true, 2} gives "pair-verify M2".
    return QStringLiteral("%1 M%2")
        .arg(verifying ? QStringLiteral("pair-verify") : QStringLiteral("pair-setup"))
        .arg(state);
}

std::optional<AirPlayHomeKitPairing::Awaited> AirPlayHomeKitPairing::awaitedIn(qint64 connectionState)
{
    // Each state names the request last sent, and the result is the State number its reply must
    // carry. After setup M1 that is M2; after verify M3 (recorded as PairVerify2) it is M4.
    switch (connectionState) {
    case AirPlayConnectionStatePairSetup1:
        return Awaited{false, 2};
    case AirPlayConnectionStatePairSetup3:
        return Awaited{false, 4};
    case AirPlayConnectionStatePairSetup5:
        return Awaited{false, 6};
    case AirPlayConnectionStatePairVerify1:
        return Awaited{true, 2};
    case AirPlayConnectionStatePairVerify2:
        return Awaited{true, 4};
    default:
        return std::nullopt;
    }
}

AirPlayHomeKitPairing::Step AirPlayHomeKitPairing::handleReply(const QByteArray& body, const Awaited& awaited)
{
    if (body.isEmpty())
        return failed(QStringLiteral("%1: server response data is empty").arg(awaited.name()));
    const QList<TLV8Item> items = TLV8::decode(body);
    if (const TLV8Item* error = TLV8::itemWithTag(items, TLV8Item::Error)) {
        // Errors are checked before State, so an error reply needs no State item.
        const quint64 code = littleEndian(error->value);
        Step step;
        step.error = QStringLiteral("Error %1 occurred while pairing: %2")
                         .arg(code)
                         .arg(pairingErrorMessageFromCode(code));
        const TLV8Item* delay = TLV8::itemWithTag(items, TLV8Item::RetryDelay);
        if (code == 3) {
            // Without a delay the receiver still wants a pause: a default one.
            step.kind = Step::BackOff;
            // The delay is capped at 24 × 3600 = 86400 seconds. Delay bytes {0x10, 0x0E} give
            // 3600.
            step.retryDelay =
                delay ? static_cast<qint32>(std::min<quint64>(littleEndian(delay->value), 24 * 3600))
                      : kDefaultRetryDelay;
        } else if (code == 2) {
            // A wrong code or password: the user is asked again, nothing is re-sent by itself.
            step.kind = Step::Restart;
        } else {
            // Too many peers or attempts, unavailable, busy: trying again at once cannot help.
            step.kind = Step::Failed;
        }
        return step;
    }
    const TLV8Item* state = TLV8::itemWithTag(items, TLV8Item::State);
    if (!state || state->value.isEmpty())
        return failed(QStringLiteral("%1: the State item is missing").arg(awaited.name()));
    // A reply that is not the one the last request asks for (an earlier one replayed, one of
    // another exchange) ends pairing: taken for its own State it would send an earlier request
    // again, and again for every replay.
    const int number = static_cast<quint8>(state->value[0]);
    // Only the first byte of State is read. Example: awaiting verify M4 but getting State 2 fails
    // with "pair-verify M4: the receiver sent State 02 instead".
    if (number != awaited.state)
        return failed(QStringLiteral("%1: the receiver sent State %2 instead")
                          .arg(awaited.name(), QString::fromLatin1(state->value.left(1).toHex())));
    if (awaited.verifying) {
        if (number == 2)
            return verifyM3(items);
        // A verify M4 with the right State needs no further check, so it ends the exchange as
        // Verified.
        Step step;
        step.kind = Step::Verified;
        return step;
    }
    if (number == 2)
        return setupM3(items);
    if (number == 4)
        return setupM5(items);
    // Any other awaited setup state (6, from awaitedIn) finishes setup.
    return setupM6Done(items);
}

AirPlayHomeKitPairing::Step AirPlayHomeKitPairing::setupM3(const QList<TLV8Item>& items)
{
    const QByteArray salt = valueOf(items, TLV8Item::Salt);
    const QByteArray serverKey = valueOf(items, TLV8Item::PublicKey);
    if (salt.isEmpty() || serverKey.isEmpty())
        return failed(QStringLiteral("pair-setup M2: salt or pk is missing"));
    // SRP's public value A is made only now, once the salt and the receiver's key are at hand. A
    // null m_srp or a failed start leads to an empty proof.
    const QByteArray a = m_srp ? m_srp->start() : QByteArray();
    // processChallenge yields the client proof; an empty one means the salt or the receiver's key
    // could not be used.
    const QByteArray proof = a.isEmpty() ? QByteArray() : m_srp->processChallenge(salt, serverKey);
    if (proof.isEmpty())
        return failed(QStringLiteral("pair-setup M2: the receiver's public value or salt is unusable"));
    return send("/pair-setup",
                {{TLV8Item::State, byte(3)}, {TLV8Item::PublicKey, a}, {TLV8Item::Proof, proof}},
                AirPlayConnectionStatePairSetup3);
}

AirPlayHomeKitPairing::Step AirPlayHomeKitPairing::setupM5(const QList<TLV8Item>& items)
{
    const QByteArray proof = valueOf(items, TLV8Item::Proof);
    if (proof.isEmpty())
        return failed(QStringLiteral("pair-setup M4: proof is missing"));
    const QByteArray sessionKey = m_srp ? m_srp->sessionKey() : QByteArray();
    // The session key must be 64 bytes, the SHA-512 output size. A null m_srp gives an empty key
    // and fails here, so m_srp is non-null from this point on.
    if (sessionKey.size() != 64)
        return failed(QStringLiteral("pair-setup M4: no valid session key"));
    // The same derived key encrypts M5 and opens M6.
    const QByteArray encryptKey =
        AirPlayCrypto::hkdfSha512(sessionKey, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
    // Some receivers add a signed certificate; it is only logged, nothing depends on it.
    QStringList notes;
    const QByteArray certified = valueOf(items, TLV8Item::EncryptedData);
    if (!certified.isEmpty()) {
        notes.append(QStringLiteral("Encrypted data is available (%1 bytes).").arg(certified.size()));
        if (const std::optional<QByteArray> plaintext = open(encryptKey, "PS-Msg04", certified)) {
            const QList<TLV8Item> inner = TLV8::decode(*plaintext);
            notes.append(QStringLiteral("Signature: %1 bytes, certificate: : %2 bytes")
                             .arg(valueOf(inner, TLV8Item::Signature).size())
                             .arg(valueOf(inner, TLV8Item::Certificate).size()));
        } else {
            notes.append(QStringLiteral("The encrypted data of pair-setup M4 failed its check."));
        }
    }
    // The notes are attached to every result from this point, whether a failure or the M5 send.
    const auto withNotes = [&notes](Step step) {
        step.notes = notes;
        return step;
    };
    // The server's proof is checked before any secret of ours is made or signed.
    if (!m_srp->verifyServerProof(proof))
        return withNotes(failed(QStringLiteral("pair-setup M4: server authentication failed")));
    const QByteArray deviceX = AirPlayCrypto::hkdfSha512(sessionKey, "Pair-Setup-Controller-Sign-Salt",
                                                         "Pair-Setup-Controller-Sign-Info");
    if (encryptKey.isEmpty() || deviceX.isEmpty())
        return withNotes(failed(QStringLiteral("pair-setup M4: key derivation failed")));
    // Each setup makes a new long-term secret, replacing any earlier one. If newSecret gives
    // anything but 32 bytes, m_secret is empty and the signature below fails.
    setSecret(AirPlayLegacyPairing::newSecret());
    // The signed data is the controller-derived bytes, then the own identifier, then the own
    // public key.
    const QByteArray signature = AirPlayCrypto::ed25519Sign(m_secret, deviceX + m_identifier + m_publicKey);
    const QByteArray encrypted = seal(encryptKey, "PS-Msg05",
                                      TLV8::encode({{TLV8Item::Identifier, m_identifier},
                                                    {TLV8Item::PublicKey, m_publicKey},
                                                    {TLV8Item::Signature, signature}}));
    if (signature.isEmpty() || encrypted.isEmpty())
        return withNotes(failed(QStringLiteral("pair-setup M5: could not sign or encrypt")));
    return withNotes(send("/pair-setup", {{TLV8Item::State, byte(5)}, {TLV8Item::EncryptedData, encrypted}},
                          AirPlayConnectionStatePairSetup5));
}

AirPlayHomeKitPairing::Step AirPlayHomeKitPairing::setupM6Done(const QList<TLV8Item>& items)
{
    // The session key is read again so M6 can be opened with the same derived key as M5.
    const QByteArray sessionKey = m_srp ? m_srp->sessionKey() : QByteArray();
    if (sessionKey.size() != 64)
        return failed(QStringLiteral("pair-setup M6: no valid session key"));
    // A missing EncryptedData item gives an empty value, which open rejects.
    const std::optional<QByteArray> plaintext =
        open(AirPlayCrypto::hkdfSha512(sessionKey, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info"),
             "PS-Msg06", valueOf(items, TLV8Item::EncryptedData));
    if (!plaintext)
        return failed(QStringLiteral("pair-setup M6: the encrypted data failed its check"));
    const QList<TLV8Item> inner = TLV8::decode(*plaintext);
    const QByteArray identifier = valueOf(inner, TLV8Item::Identifier);
    const QByteArray ltpk = valueOf(inner, TLV8Item::PublicKey);
    const QByteArray signature = valueOf(inner, TLV8Item::Signature);
    const QByteArray accessoryX = AirPlayCrypto::hkdfSha512(sessionKey, "Pair-Setup-Accessory-Sign-Salt",
                                                            "Pair-Setup-Accessory-Sign-Info");
    // Sizes are checked before verifying: the identifier must be 1 to 64 bytes, the key 32 and the
    // signature 64.
    if (identifier.isEmpty() || identifier.size() > 64 || ltpk.size() != 32 || signature.size() != 64)
        return failed(QStringLiteral("pair-setup M6: the identifier, key or signature is missing"));
    // The receiver signs with the very key it sends, tied to this SRP session through accessoryX.
    if (!AirPlayCrypto::ed25519Verify(ltpk, accessoryX + identifier + ltpk, signature))
        return failed(QStringLiteral("pair-setup M6: signature not verified!"));
    // These are stored only after the signature passes; verifyM3 checks later receivers against
    // them.
    m_accessoryLtpk = ltpk;
    m_accessoryIdentifier = identifier;
    Step step;
    step.kind = Step::SetupComplete;
    return step;
}

AirPlayHomeKitPairing::Step AirPlayHomeKitPairing::verifyM3(const QList<TLV8Item>& items)
{
    const QByteArray accessoryCurve = valueOf(items, TLV8Item::PublicKey);
    if (accessoryCurve.size() != 32)
        return failed(QStringLiteral("pair-verify M2: the receiver's key is missing"));
    // Any earlier shared key is wiped before it is replaced.
    AirPlayCrypto::wipe(m_sharedKey);
    // A refused all-zero result comes back empty and is caught below.
    m_sharedKey = AirPlayCrypto::x25519SharedSecret(m_verifyPrivate, accessoryCurve);
    if (m_sharedKey.isEmpty())
        return failed(QStringLiteral("pair-verify M2: the receiver's key gives no shared secret"));
    const QByteArray encryptKey =
        AirPlayCrypto::hkdfSha512(m_sharedKey, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
    const std::optional<QByteArray> plaintext =
        open(encryptKey, "PV-Msg02", valueOf(items, TLV8Item::EncryptedData));
    if (!plaintext)
        return failed(QStringLiteral("pair-verify M2: the encrypted data failed its check"));
    const QList<TLV8Item> inner = TLV8::decode(*plaintext);
    const QByteArray identifier = valueOf(inner, TLV8Item::Identifier);
    const QByteArray signature = valueOf(inner, TLV8Item::Signature);
    // Only the receiver that paired (its identifier and long-term key, stored with the secret)
    // passes.
    QString distrust;
    // The reasons are tried in order, and only the first one that applies is reported.
    if (m_accessoryLtpk.isEmpty())
        distrust = QStringLiteral("the receiver's long-term key is unknown");
    else if (identifier != m_accessoryIdentifier)
        distrust = QStringLiteral("the receiver's identifier differs from the paired one");
    else if (!AirPlayCrypto::ed25519Verify(m_accessoryLtpk, accessoryCurve + identifier + m_verifyPublic,
                                           signature))
        distrust = QStringLiteral("signature not verified!");
    // The shared key is wiped so nothing from an untrusted exchange remains. The kind becomes
    // Untrusted, while the error text from failed is kept.
    if (!distrust.isEmpty()) {
        AirPlayCrypto::wipe(m_sharedKey);
        Step step = failed(QStringLiteral("pair-verify M2: %1").arg(distrust));
        step.kind = Step::Untrusted;
        return step;
    }
    // Our signature covers the same three values in mirrored order: our ephemeral key, our
    // identifier, then the receiver's ephemeral key.
    const QByteArray ownSignature =
        AirPlayCrypto::ed25519Sign(m_secret, m_verifyPublic + m_identifier + accessoryCurve);
    const QByteArray encrypted =
        seal(encryptKey, "PV-Msg03",
             TLV8::encode({{TLV8Item::Identifier, m_identifier}, {TLV8Item::Signature, ownSignature}}));
    if (ownSignature.isEmpty() || encrypted.isEmpty())
        return failed(QStringLiteral("pair-verify M3: could not sign or encrypt"));
    // Recording PairVerify2 makes awaitedIn expect M4, which handleReply turns into Verified.
    // m_sharedKey stays held after this send.
    return send("/pair-verify", {{TLV8Item::State, byte(3)}, {TLV8Item::EncryptedData, encrypted}},
                AirPlayConnectionStatePairVerify2);
}
