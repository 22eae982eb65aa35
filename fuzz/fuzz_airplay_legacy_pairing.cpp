// The legacy pairing steps given a receiver's arbitrary replies, as the connection hands them on:
// the first byte picks the road, the rest is cut into the replies' values.
//   even: PIN pairing, the replies "pk" and "salt", then "proof", then "epk" and "authTag", each
//         step taken whatever the one before it gave (a receiver may answer out of turn);
//   odd:  verification with a stored secret and a receiver key from the input, the reply to
//         "/pair-verify" step 1 as it comes.
#include "airplay/AirPlayLegacyPairing.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

namespace {

QByteArray take(FuzzedDataProvider& input, std::size_t limit)
{
    const std::string bytes = input.ConsumeRandomLengthString(limit);
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QByteArray rest(FuzzedDataProvider& input)
{
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Replies past a few kilobytes only repeat the big-number work.
    if (size == 0 || size > 4096)
        return 0;
    FuzzedDataProvider input(data, size);
    AirPlayLegacyPairing pairing(QStringLiteral("0A:0B:0C:0D:0E:0F"));
    QString error;
    if (input.ConsumeIntegral<std::uint8_t>() % 2 == 0) {
        pairing.pinStart(QStringLiteral("1234"));
        const QByteArray serverKey = take(input, 1024);
        const QByteArray salt = take(input, 256);
        pairing.pinProof(serverKey, salt, &error);
        pairing.pinKey(take(input, 256), &error);
        const QByteArray encryptedKey = take(input, 256);
        if (pairing.pinFinish(encryptedKey, rest(input), &error))
            pairing.verifyStart(&error);
        return 0;
    }
    pairing.setSecret(QByteArray(32, 'a'));
    pairing.setReceiverKey(take(input, 64));
    pairing.setVerifyKeyForTesting(QByteArray(32, '\x11'));
    if (pairing.verifyStart(&error))
        pairing.verifyFinish(rest(input), &error);
    return 0;
}
