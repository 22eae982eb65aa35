#pragma once

#include <QByteArray>

// What a pairing leaves behind for the secret store: this computer's 32-byte secret (the seed of
// its Ed25519 key), the receiver's 32-byte Ed25519 key and, for HomeKit-style pairing, the
// receiver's identifier, kept as one value: secret, key, identifier. A value of the secret alone
// (from before receivers' keys were kept) reads with an empty key, which verification refuses.
struct AirPlayPairingRecord
{
    QByteArray secret;
    QByteArray receiverKey;
    QByteArray receiverIdentifier;

    QByteArray toBytes() const;
    // Empty fields when the value is not a record.
    static AirPlayPairingRecord fromBytes(const QByteArray& bytes);
};
