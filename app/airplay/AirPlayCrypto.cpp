/*
 * Wraps OpenSSL 3 EVP calls so that data goes in and out as QByteArray. Local helpers cast Qt
 * buffers to the unsigned pointers OpenSSL takes and build EVP_PKEY objects from raw 32-byte keys.
 * Each public function chains its steps with &&, so the first failing step ends the chain. It then
 * frees the OpenSSL objects it made and returns an empty array or no value. AirPlayAesCtr keeps
 * one cipher context alive across process calls, so its key stream continues between them.
 */
#include "airplay/AirPlayCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace {

// This const overload serves input buffers; the non-const one below gives writable output
// pointers.
const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

unsigned char* bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

QByteArray digest(const EVP_MD* md, const QByteArray& data)
{
    // The buffer is sized to the digest's full output (20 bytes for SHA-1, 64 for SHA-512, 16 for
    // MD5), then trimmed to the length EVP_Digest reports.
    QByteArray out(EVP_MD_get_size(md), '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()), bytes(out), &length, md, nullptr) != 1)
        return {};
    out.resize(length);
    return out;
}

QByteArray hkdf(const char* digestName, const QByteArray& inputKey, const QByteArray& salt,
                const QByteArray& info, int length)
{
    // 255 × 64 is the HKDF output limit for a 64-byte hash. A SHA-256 request above 255 × 32
    // passes this check but fails inside EVP_KDF_derive, which also gives an empty result.
    if (length <= 0 || length > 255 * 64)
        return {};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf)
        return {};
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the fetched KDF, so the fetch handle can be released
    // at once.
    EVP_KDF_free(kdf);
    if (!context)
        return {};
    // OSSL_PARAM takes non-const pointers, so the inputs are copied; the key copy is wiped after
    // the derive.
    QByteArray key = inputKey;
    QByteArray saltCopy = salt;
    QByteArray infoCopy = info;
    // No mode parameter is set, so HKDF runs its default extract-then-expand.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), static_cast<size_t>(key.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltCopy.data(),
                                          static_cast<size_t>(saltCopy.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoCopy.data(),
                                          static_cast<size_t>(infoCopy.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(length, '\0');
    // The result is taken before the context is freed, so the context is released on both paths.
    const bool ok = EVP_KDF_derive(context, bytes(out), static_cast<size_t>(length), params) == 1;
    EVP_KDF_CTX_free(context);
    AirPlayCrypto::wipe(key);
    return ok ? out : QByteArray();
}

QByteArray rawPublicKey(EVP_PKEY* key)
{
    if (!key)
        return {};
    // The length goes in as the buffer size and comes back as the bytes written; anything but 32
    // is rejected.
    size_t length = 32;
    QByteArray out(32, '\0');
    const bool ok = EVP_PKEY_get_raw_public_key(key, bytes(out), &length) == 1 && length == 32;
    // This takes ownership: the key is freed whether or not the extraction worked. A null key from
    // privateKey gives an empty result.
    EVP_PKEY_free(key);
    return ok ? out : QByteArray();
}

EVP_PKEY* privateKey(int type, const QByteArray& raw)
{
    // Raw keys for both curves are 32 bytes. Any other size gives null, which rawPublicKey and the
    // callers below turn into a failure.
    if (raw.size() != 32)
        return nullptr;
    return EVP_PKEY_new_raw_private_key(type, nullptr, bytes(raw), 32);
}

} // namespace

QByteArray AirPlayCrypto::sha1(const QByteArray& data)
{
    return digest(EVP_sha1(), data);
}

QByteArray AirPlayCrypto::sha512(const QByteArray& data)
{
    return digest(EVP_sha512(), data);
}

QByteArray AirPlayCrypto::md5(const QByteArray& data)
{
    return digest(EVP_md5(), data);
}

QByteArray AirPlayCrypto::md5Hex(const QByteArray& data)
{
    return md5(data).toHex();
}

QByteArray AirPlayCrypto::hkdfSha512(const QByteArray& inputKey, const QByteArray& salt,
                                     const QByteArray& info, int length)
{
    return hkdf("SHA512", inputKey, salt, info, length);
}

QByteArray AirPlayCrypto::hkdfSha256(const QByteArray& inputKey, const QByteArray& salt,
                                     const QByteArray& info, int length)
{
    return hkdf("SHA256", inputKey, salt, info, length);
}

QByteArray AirPlayCrypto::ed25519PublicKey(const QByteArray& seed)
{
    return rawPublicKey(privateKey(EVP_PKEY_ED25519, seed));
}

QByteArray AirPlayCrypto::ed25519Sign(const QByteArray& seed, const QByteArray& message)
{
    EVP_PKEY* key = privateKey(EVP_PKEY_ED25519, seed);
    if (!key)
        return {};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    QByteArray signature(64, '\0');
    size_t length = 64;
    // Ed25519 needs a null digest and the one-shot EVP_DigestSign, with no update or final step.
    const bool ok = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestSign(context, bytes(signature), &length, bytes(message),
                                   static_cast<size_t>(message.size())) == 1 &&
                    length == 64;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok ? signature : QByteArray();
}

bool AirPlayCrypto::ed25519Verify(const QByteArray& publicKey, const QByteArray& message,
                                  const QByteArray& signature)
{
    // Wrong sizes are rejected before any OpenSSL object is made.
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), 32);
    if (!key)
        return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(context, bytes(signature), 64, bytes(message),
                                     static_cast<size_t>(message.size())) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

QByteArray AirPlayCrypto::x25519PublicKey(const QByteArray& privateKeyBytes)
{
    return rawPublicKey(privateKey(EVP_PKEY_X25519, privateKeyBytes));
}

QByteArray AirPlayCrypto::x25519SharedSecret(const QByteArray& privateKeyBytes,
                                             const QByteArray& peerPublicKey)
{
    if (peerPublicKey.size() != 32)
        return {};
    EVP_PKEY* key = privateKey(EVP_PKEY_X25519, privateKeyBytes);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublicKey), 32);
    // An invalid private key gives no context, so the chain below fails at its first test.
    EVP_PKEY_CTX* context = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    QByteArray secret(32, '\0');
    size_t length = 32;
    // OpenSSL refuses an all-zero result itself; the check below keeps that so whatever the build.
    bool ok = context && peer && EVP_PKEY_derive_init(context) == 1 &&
              EVP_PKEY_derive_set_peer(context, peer) == 1 &&
              EVP_PKEY_derive(context, bytes(secret), &length) == 1 && length == 32;
    ok = ok && secret != QByteArray(32, '\0');
    // Each free accepts null, so all three handles are released on every path.
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(key);
    return ok ? secret : QByteArray();
}

QByteArray AirPlayCrypto::aes128GcmSeal(const QByteArray& key, const QByteArray& iv,
                                        const QByteArray& plaintext, QByteArray* tag)
{
    if (key.size() != 16 || iv.isEmpty() || !tag)
        return {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    QByteArray out(plaintext.size(), '\0');
    QByteArray computed(16, '\0');
    int length = 0;
    int finalLength = 0;
    // The IV length is set before the key and IV are installed, because GCM defaults to a 12-byte
    // IV and a 16-byte IV would otherwise not be taken whole. The final step writes no bytes for
    // GCM but completes the tag.
    const bool ok =
        context && EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
        EVP_EncryptInit_ex(context, nullptr, nullptr, bytes(key), bytes(iv)) == 1 &&
        EVP_EncryptUpdate(context, bytes(out), &length, bytes(plaintext),
                          static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(context, bytes(out) + length, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, computed.data()) == 1;
    EVP_CIPHER_CTX_free(context);
    // *tag is written only on success. An empty plaintext gives an empty result alongside a valid
    // tag.
    if (!ok)
        return {};
    *tag = computed;
    return out;
}

std::optional<QByteArray> AirPlayCrypto::aes128GcmOpen(const QByteArray& key, const QByteArray& iv,
                                                       const QByteArray& ciphertext, const QByteArray& tag)
{
    if (key.size() != 16 || iv.isEmpty() || tag.size() != 16)
        return std::nullopt;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    QByteArray out(ciphertext.size(), '\0');
    // The tag is copied because the tag control takes a non-const pointer.
    QByteArray tagCopy = tag;
    int length = 0;
    int finalLength = 0;
    // The tag is set after the data and before EVP_DecryptFinal_ex, which compares it. A mismatch
    // fails there, and the decrypted bytes are dropped.
    const bool ok =
        context && EVP_DecryptInit_ex(context, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
        EVP_DecryptInit_ex(context, nullptr, nullptr, bytes(key), bytes(iv)) == 1 &&
        EVP_DecryptUpdate(context, bytes(out), &length, bytes(ciphertext),
                          static_cast<int>(ciphertext.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, 16, tagCopy.data()) == 1 &&
        EVP_DecryptFinal_ex(context, bytes(out) + length, &finalLength) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok)
        return std::nullopt;
    // Returning an optional lets an empty plaintext that passed its tag be told apart from a
    // failure.
    return out;
}

QByteArray AirPlayCrypto::randomBytes(int count)
{
    QByteArray out(count, '\0');
    // A count of zero or less returns empty without calling RAND_bytes.
    if (count <= 0 || RAND_bytes(bytes(out), count) != 1)
        return {};
    return out;
}

bool AirPlayCrypto::constantTimeEqual(const QByteArray& a, const QByteArray& b)
{
    // Lengths are compared first, so only the length can affect timing.
    return a.size() == b.size() &&
           CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

void AirPlayCrypto::wipe(QByteArray& data)
{
    if (data.isEmpty())
        return;
    // OPENSSL_cleanse is not removed by the optimiser, unlike a plain memset on a buffer that is
    // about to be cleared.
    OPENSSL_cleanse(data.data(), static_cast<size_t>(data.size()));
    data.clear();
}

AirPlayAesCtr::AirPlayAesCtr(const QByteArray& key, const QByteArray& iv)
{
    // Any other size leaves m_context null, so isValid is false and process returns empty.
    if (key.size() != 16 || iv.size() != 16)
        return;
    m_context = EVP_CIPHER_CTX_new();
    if (m_context && EVP_EncryptInit_ex(m_context, EVP_aes_128_ctr(), nullptr, bytes(key), bytes(iv)) != 1) {
        EVP_CIPHER_CTX_free(m_context);
        m_context = nullptr;
    }
}

AirPlayAesCtr::~AirPlayAesCtr()
{
    // Null is accepted, so an object that never got a context is destroyed without a check.
    EVP_CIPHER_CTX_free(m_context);
}

QByteArray AirPlayAesCtr::process(const QByteArray& data)
{
    if (!m_context)
        return {};
    QByteArray out(data.size(), '\0');
    int length = 0;
    // Counter mode encrypts and decrypts with the same XOR against the key stream, so process
    // serves both directions. The counter carries over between calls: calls of 10 and 6 bytes give
    // the same output as one call of 16.
    if (EVP_EncryptUpdate(m_context, bytes(out), &length, bytes(data), static_cast<int>(data.size())) != 1)
        return {};
    // Counter mode writes as many bytes as it reads; the resize keeps exactly what was reported.
    out.resize(length);
    return out;
}
