#pragma once

#include <QByteArray>

#include <memory>
#include <optional>

// The primitives of AirPlay pairing and of the encrypted channel, on OpenSSL 3: digests, HKDF,
// Ed25519, X25519, AES-128 in GCM and counter mode, random bytes. Every function reports a failure
// (a wrong length, an OpenSSL error) as an empty result or no value; none of them throws.
class AirPlayCrypto
{
public:
    static QByteArray sha1(const QByteArray& data);
    static QByteArray sha512(const QByteArray& data);
    static QByteArray md5(const QByteArray& data);
    // 32 lower-case hexadecimal digits.
    static QByteArray md5Hex(const QByteArray& data);

    // HKDF with SHA-512 (extract, then expand to `length` bytes); empty on failure.
    static QByteArray hkdfSha512(const QByteArray& inputKey, const QByteArray& salt, const QByteArray& info,
                                 int length = 32);
    // Plain HKDF with SHA-256, for checking the construction against published vectors.
    static QByteArray hkdfSha256(const QByteArray& inputKey, const QByteArray& salt, const QByteArray& info,
                                 int length);

    // Ed25519: the 32-byte public key of a 32-byte seed, a 64-byte signature, and its check.
    static QByteArray ed25519PublicKey(const QByteArray& seed);
    static QByteArray ed25519Sign(const QByteArray& seed, const QByteArray& message);
    static bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message,
                              const QByteArray& signature);

    // X25519: the 32-byte public key of a 32-byte private key, and the shared secret. An all-zero
    // secret (a peer key of low order) is refused: empty.
    static QByteArray x25519PublicKey(const QByteArray& privateKey);
    static QByteArray x25519SharedSecret(const QByteArray& privateKey, const QByteArray& peerPublicKey);

    // AES-128-GCM with a 16-byte IV, no additional data, a 16-byte tag.
    static QByteArray aes128GcmSeal(const QByteArray& key, const QByteArray& iv, const QByteArray& plaintext,
                                    QByteArray* tag);
    // No value when the tag does not match.
    static std::optional<QByteArray> aes128GcmOpen(const QByteArray& key, const QByteArray& iv,
                                                   const QByteArray& ciphertext, const QByteArray& tag);

    static QByteArray randomBytes(int count);

    // Equal lengths and bytes, in time independent of where they differ.
    static bool constantTimeEqual(const QByteArray& a, const QByteArray& b);
    // Overwrites the bytes with zeros (the buffer is detached first, so no other copy is hit).
    static void wipe(QByteArray& bytes);
};

// AES-128 in counter mode (big-endian 128-bit counter) over one key stream: every call continues
// where the last ended.
class AirPlayAesCtr
{
public:
    AirPlayAesCtr(const QByteArray& key, const QByteArray& iv);
    ~AirPlayAesCtr();
    AirPlayAesCtr(const AirPlayAesCtr&) = delete;
    AirPlayAesCtr& operator=(const AirPlayAesCtr&) = delete;

    bool isValid() const { return m_context != nullptr; }
    // The data run through the key stream; empty on failure.
    QByteArray process(const QByteArray& data);

private:
    struct evp_cipher_ctx_st* m_context = nullptr;
};
