/*
 * Turns messages into length-prefixed ChaCha20-Poly1305 frames and back, with one context and one
 * frame counter per direction. setKeys or setKeysForTesting must come first, and each resets both
 * counters, so every key pair starts at nonce 0. encrypt advances the outgoing counter once per
 * frame it seals, and decryptFrame advances the incoming one once per frame it takes. Both ends
 * must therefore handle the frames in the same order.
 */
#include "airplay/AirPlayChannelCipher.h"

#include "airplay/AirPlayCrypto.h"

#include <algorithm>

bool AirPlayChannelCipher::setKeys(const QByteArray& sharedSecret, Channel channel)
{
    const bool control = channel == Channel::Control;
    // The Events channel's outgoing key uses the "Read" info and its incoming key the "Write"
    // info, the reverse of the Control channel.
    const QByteArray salt = control ? "Control-Salt" : "Events-Salt";
    const QByteArray outInfo = control ? "Control-Write-Encryption-Key" : "Events-Read-Encryption-Key";
    const QByteArray inInfo = control ? "Control-Read-Encryption-Key" : "Events-Write-Encryption-Key";
    // Any other size skips derivation, but empty keys still go through setKeysForTesting, which
    // resets the counters.
    if (sharedSecret.size() != 32)
        return setKeysForTesting({}, {});
    return setKeysForTesting(AirPlayCrypto::hkdfSha512(sharedSecret, salt, outInfo, 32),
                             AirPlayCrypto::hkdfSha512(sharedSecret, salt, inInfo, 32));
}

bool AirPlayChannelCipher::setKeysForTesting(const QByteArray& outgoingKey, const QByteArray& incomingKey)
{
    resetCounters();
    // This short-circuits: when the outgoing key is refused, the incoming one is not tried.
    const bool ok = m_out.setKey(outgoingKey) && m_in.setKey(incomingKey);
    // After a failure, both directions are handed empty keys, not just the one that failed, so
    // neither keeps a key the other lacks.
    if (!ok) {
        m_out.setKey({});
        m_in.setKey({});
    }
    return ok;
}

QByteArray AirPlayChannelCipher::encrypt(const QByteArray& message)
{
    QByteArray frames;
    // Example: 2500 bytes give frames of 1024, 1024 and 452 bytes, 2554 bytes once each has its 2
    // length bytes and 16 tag bytes. An empty message gives no frames and an empty result.
    for (qsizetype offset = 0; offset < message.size(); offset += kMaxFrameBytes) {
        const QByteArray piece = message.mid(offset, kMaxFrameBytes);
        QByteArray length(2, '\0');
        // The length is little-endian: a full piece of 1024 gives the bytes 0x00, 0x04.
        length[0] = static_cast<char>(piece.size() & 0xFF);
        length[1] = static_cast<char>((piece.size() >> 8) & 0xFF);
        QByteArray ciphertext;
        QByteArray tag;
        // Frames sealed before a failure have already advanced m_outCount, but their output is
        // dropped.
        if (!m_out.seal(ChaChaPolyContext::counterNonce(m_outCount), length, piece, &ciphertext, &tag))
            return {};
        ++m_outCount;
        frames += length + ciphertext + tag;
    }
    return frames;
}

AirPlayChannelCipher::Result AirPlayChannelCipher::decryptFrame(QByteArray& buffer, QByteArray* plaintext)
{
    if (buffer.size() < 2)
        return Result::NeedMore;
    const int length = static_cast<quint8>(buffer[0]) | (static_cast<quint8>(buffer[1]) << 8);
    // This is checked before the body has arrived, so a length over 1024 fails at once instead of
    // waiting for up to 65535 bytes.
    if (length > kMaxFrameBytes)
        return Result::Failed;
    // Example: length bytes 0x10 0x00 give 16, so 2 + 16 + 16 = 34 bytes must be buffered.
    if (buffer.size() < 2 + length + kTagBytes)
        return Result::NeedMore;
    QByteArray opened;
    // On a failed tag, neither the buffer nor the counter changes.
    if (!m_in.open(ChaChaPolyContext::counterNonce(m_inCount), buffer.left(2), buffer.mid(2, length),
                   buffer.mid(2 + length, kTagBytes), &opened))
        return Result::Failed;
    ++m_inCount;
    // Only a frame that opened is removed, so any bytes after it stay for the next call.
    buffer.remove(0, 2 + length + kTagBytes);
    plaintext->append(opened);
    return Result::Frame;
}
