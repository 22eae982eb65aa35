#pragma once

#include "airplay/ChaChaPolyContext.h"

#include <QByteArray>

// The encrypted framing of an AirPlay channel after HomeKit-style pair-verify. Each frame:
//
//   +----------------+-------------------------------+-----------------+
//   | length (2, LE) | ciphertext (length <= 1024)   | Poly1305 tag 16 |
//   +----------------+-------------------------------+-----------------+
//
// The length bytes are the additional data; the nonce is 4 zero bytes and the direction's frame
// counter (8 bytes, little-endian), counting up from 0. No I/O: bytes in, bytes out.
class AirPlayChannelCipher
{
public:
    static constexpr int kMaxFrameBytes = 1024;
    static constexpr int kTagBytes = 16;

    enum class Channel
    {
        Control, // "Control-Salt": write "Control-Write-Encryption-Key", read "Control-Read-Encryption-Key"
        Events,  // "Events-Salt": write "Events-Read-Encryption-Key", read "Events-Write-Encryption-Key"
    };

    // Derives both keys from the 32-byte shared secret of the last pair-verify; false (and no
    // keys) when that fails.
    bool setKeys(const QByteArray& sharedSecret, Channel channel);
    // Takes the keys as they are (tests).
    bool setKeysForTesting(const QByteArray& outgoingKey, const QByteArray& incomingKey);
    bool hasKeys() const { return m_out.hasKey() && m_in.hasKey(); }

    // The message as consecutive frames of at most 1024 plaintext bytes; empty on failure.
    QByteArray encrypt(const QByteArray& message);

    enum class Result
    {
        NeedMore, // no complete frame at the start of the buffer
        Frame,    // one frame taken from the buffer, its plaintext appended to *plaintext
        Failed,   // a frame failed its tag (or a length is out of range): the channel is broken
    };
    // Decrypts the frame at the start of `buffer`.
    Result decryptFrame(QByteArray& buffer, QByteArray* plaintext);

    quint64 outgoingCount() const { return m_outCount; }
    quint64 incomingCount() const { return m_inCount; }
    void resetCounters() { m_outCount = m_inCount = 0; }

private:
    ChaChaPolyContext m_out;
    ChaChaPolyContext m_in;
    quint64 m_outCount = 0;
    quint64 m_inCount = 0;
};
