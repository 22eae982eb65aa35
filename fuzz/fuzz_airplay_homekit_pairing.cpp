// The HomeKit-style pairing steps given a receiver's arbitrary replies: the first byte picks the
// road, the rest is cut into reply bodies, each handed to the step the reply would reach.
//   0: pair-setup from M1, every reply as it comes, awaited as M2, M4 or M6 (a byte before it
//      says which);
//   1: pair-verify with a stored secret and receiver, every reply as it comes, awaited as M2 or M4;
//   2: pair-verify whose M2 is built here around the input: a real X25519 key and the input as
//      the plaintext of its EncryptedData, sealed with the key both sides derive, so that the
//      reply opens and its inner items reach the identity checks.
#include "airplay/AirPlayCrypto.h"
#include "airplay/AirPlayHomeKitPairing.h"
#include "airplay/ChaChaPolyContext.h"
#include "airplay/TLV8.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

namespace {

const QByteArray kReceiverIdentifier = "AA:BB:CC:DD:EE:FF";

QByteArray take(FuzzedDataProvider& input, std::size_t limit)
{
    const std::string bytes = input.ConsumeRandomLengthString(limit);
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// M2 as a receiver holding `curvePrivate` would answer M1 (`m1`), with `inner` as its plaintext.
QByteArray sealedM2(const QByteArray& m1, const QByteArray& curvePrivate, const QByteArray& inner)
{
    const QList<TLV8Item> items = TLV8::decode(m1);
    const TLV8Item* ours = TLV8::itemWithTag(items, TLV8Item::PublicKey);
    if (!ours)
        return {};
    const QByteArray shared = AirPlayCrypto::x25519SharedSecret(curvePrivate, ours->value);
    ChaChaPolyContext context;
    QByteArray ciphertext;
    QByteArray tag;
    if (!context.setKey(
            AirPlayCrypto::hkdfSha512(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info")) ||
        !context.seal(ChaChaPolyContext::labelNonce("PV-Msg02"), QByteArray(), inner, &ciphertext, &tag))
        return {};
    return TLV8::encode({{TLV8Item::State, QByteArray(1, '\x02')},
                         {TLV8Item::PublicKey, AirPlayCrypto::x25519PublicKey(curvePrivate)},
                         {TLV8Item::EncryptedData, ciphertext + tag}});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Replies past a few kilobytes only repeat the big-number work.
    if (size == 0 || size > 4096)
        return 0;
    FuzzedDataProvider input(data, size);
    const int road = input.ConsumeIntegral<std::uint8_t>() % 3;
    AirPlayHomeKitPairing pairing("0A0B0C0D-0E0F-1011-1213-141516171819");
    const QByteArray receiverSeed(32, '\x22');
    if (road == 0) {
        pairing.setupStart(QStringLiteral("1234"));
    } else {
        pairing.setSecret(QByteArray(32, 'a'));
        pairing.setReceiver(AirPlayCrypto::ed25519PublicKey(receiverSeed), kReceiverIdentifier);
    }
    const AirPlayHomeKitPairing::Step first =
        road == 0 ? AirPlayHomeKitPairing::Step() : pairing.verifyStart();
    if (road == 2) {
        const QByteArray m2 = sealedM2(first.body, QByteArray(32, '\x33'), take(input, 2048));
        pairing.handleReply(m2, {true, 2});
    }
    for (int reply = 0; reply < 6 && input.remaining_bytes() > 0; ++reply) {
        const int awaited = 2 + 2 * (input.ConsumeIntegral<std::uint8_t>() % (road == 0 ? 3 : 2));
        pairing.handleReply(take(input, 2048), {road != 0, awaited});
    }
    return 0;
}
