/*
 * Packs a pairing record into one byte value and reads it back by length alone. 32 bytes is a bare
 * secret; 64 to 128 bytes is secret, receiver key and identifier.
 */
#include "airplay/AirPlayPairingRecord.h"

namespace {

constexpr qsizetype kKeySize = 32;
constexpr qsizetype kMaxIdentifierSize = 64;

} // namespace

QByteArray AirPlayPairingRecord::toBytes() const
{
    if (secret.size() != kKeySize)
        return {};
    // Without a 32-byte receiver key only the secret is written, so the identifier is dropped too.
    if (receiverKey.size() != kKeySize)
        return secret;
    return secret + receiverKey + receiverIdentifier.left(kMaxIdentifierSize);
}

AirPlayPairingRecord AirPlayPairingRecord::fromBytes(const QByteArray& bytes)
{
    AirPlayPairingRecord record;
    if (bytes.size() == kKeySize) {
        record.secret = bytes;
    } else if (bytes.size() >= 2 * kKeySize && bytes.size() <= 2 * kKeySize + kMaxIdentifierSize) {
        record.secret = bytes.left(kKeySize);
        record.receiverKey = bytes.mid(kKeySize, kKeySize);
        // The identifier is whatever follows the two keys, at most 64 bytes; toBytes cut any
        // longer one.
        record.receiverIdentifier = bytes.mid(2 * kKeySize);
    }
    return record;
}
