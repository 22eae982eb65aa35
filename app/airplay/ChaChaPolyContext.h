#pragma once

#include <QByteArray>

// The ChaCha20-Poly1305 authenticated encryption of RFC 8439 section 2.8 (256-bit key, 96-bit
// nonce, 16-byte tag), as the encrypted AirPlay channel and HomeKit-style pairing use it. Opening
// decrypts into a scratch buffer: on a tag mismatch the caller's output is left as it was.
class ChaChaPolyContext
{
public:
    static constexpr int kKeySize = 32;
    static constexpr int kNonceSize = 12;
    static constexpr int kTagSize = 16;

    // Takes a 32-byte key; false (and no key) for any other length.
    bool setKey(const QByteArray& key);
    bool hasKey() const { return !m_key.isEmpty(); }

    // Encrypts `input` under the nonce, with `aad` as additional data; the tag goes to *tag.
    bool seal(const QByteArray& nonce, const QByteArray& aad, const QByteArray& input, QByteArray* output,
              QByteArray* tag) const;
    // Checks the tag and decrypts; false, with *output untouched, when it does not match.
    bool open(const QByteArray& nonce, const QByteArray& aad, const QByteArray& input, const QByteArray& tag,
              QByteArray* output) const;

    // The channel's nonce: 4 zero bytes and the counter as 8 bytes little-endian.
    static QByteArray counterNonce(quint64 counter);
    // The pairing messages' nonce: 4 zero bytes and an 8-character label ("PS-Msg05").
    static QByteArray labelNonce(const char* label);

private:
    QByteArray m_key;
};
