/*
 * Wraps OpenSSL's ChaCha20-Poly1305 AEAD behind a key holder with seal, open and two nonce
 * builders. Seal and open both go through one helper, run, which builds a fresh cipher context per
 * call, feeds optional additional data and the input, and writes or checks the 16-byte tag.
 * Without a 32-byte key from setKey, every seal and open returns false, and results reach the
 * caller only after a whole run succeeds.
 */
#include "airplay/ChaChaPolyContext.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace {

unsigned char* bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

// One AEAD run; `tag` is read when opening and written when sealing.
bool run(bool seal, const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
         const QByteArray& input, QByteArray& output, QByteArray& tag)
{
    // This also rejects a context with no key, since setKey leaves m_key empty on a wrong length.
    if (key.size() != ChaChaPolyContext::kKeySize || nonce.size() != ChaChaPolyContext::kNonceSize)
        return false;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context)
        return false;
    // A stream cipher: the output is exactly as long as the input.
    output = QByteArray(input.size(), '\0');
    int length = 0;
    int finalLength = 0;
    // The cipher is chosen first, then the nonce length is fixed, and only then are key and nonce
    // given; the direction is repeated in both init calls.
    bool ok =
        EVP_CipherInit_ex(context, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_IVLEN, ChaChaPolyContext::kNonceSize, nullptr) == 1 &&
        EVP_CipherInit_ex(context, nullptr, nullptr, bytes(key), bytes(nonce), seal ? 1 : 0) == 1;
    // When opening, the expected tag must be set before any data passes, so the final call can
    // check it.
    if (ok && !seal)
        ok =
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, ChaChaPolyContext::kTagSize, tag.data()) == 1;
    // A null output buffer marks these bytes as additional data: authenticated, not encrypted.
    if (ok && !aad.isEmpty())
        ok = EVP_CipherUpdate(context, nullptr, &length, bytes(aad), static_cast<int>(aad.size())) == 1;
    if (ok && !input.isEmpty())
        ok = EVP_CipherUpdate(context, bytes(output), &length, bytes(input),
                              static_cast<int>(input.size())) == 1;
    // When opening, this is the call that fails on a tag mismatch.
    ok = ok && EVP_CipherFinal_ex(context, bytes(output) + (input.isEmpty() ? 0 : length), &finalLength) == 1;
    if (ok && seal) {
        tag = QByteArray(ChaChaPolyContext::kTagSize, '\0');
        ok =
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, ChaChaPolyContext::kTagSize, tag.data()) == 1;
    }
    EVP_CIPHER_CTX_free(context);
    return ok;
}

} // namespace

bool ChaChaPolyContext::setKey(const QByteArray& key)
{
    if (key.size() != kKeySize) {
        m_key.clear();
        return false;
    }
    m_key = key;
    return true;
}

bool ChaChaPolyContext::seal(const QByteArray& nonce, const QByteArray& aad, const QByteArray& input,
                             QByteArray* output, QByteArray* tag) const
{
    QByteArray ciphertext;
    QByteArray computed;
    if (!output || !tag || !run(true, m_key, nonce, aad, input, ciphertext, computed))
        return false;
    *output = ciphertext;
    *tag = computed;
    return true;
}

bool ChaChaPolyContext::open(const QByteArray& nonce, const QByteArray& aad, const QByteArray& input,
                             const QByteArray& tag, QByteArray* output) const
{
    if (!output || tag.size() != kTagSize)
        return false;
    // OpenSSL writes the plaintext before it checks the tag: decrypt into a scratch buffer.
    QByteArray scratch;
    // The tag is copied because run hands it to OpenSSL through a writable pointer.
    QByteArray tagCopy = tag;
    if (!run(false, m_key, nonce, aad, input, scratch, tagCopy))
        return false;
    *output = scratch;
    return true;
}

QByteArray ChaChaPolyContext::counterNonce(quint64 counter)
{
    QByteArray nonce(kNonceSize, '\0');
    // Example: counter 0x0102 gives bytes 4 and 5 as 02 and 01, with all others zero.
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<char>((counter >> (8 * i)) & 0xFF);
    return nonce;
}

QByteArray ChaChaPolyContext::labelNonce(const char* label)
{
    QByteArray nonce(kNonceSize, '\0');
    // A label shorter than 8 characters leaves zero bytes at the end; a longer one is cut to 8.
    const size_t length = std::min<size_t>(std::strlen(label), 8);
    std::memcpy(nonce.data() + 4, label, length);
    return nonce;
}
