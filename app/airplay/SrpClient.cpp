/*
 * Computes the client side of an SRP-6a exchange on OpenSSL big numbers, hashing with the digest
 * chosen at creation. create parses N and g (built-in or the caller's hex), start picks the
 * private a and yields A, processChallenge derives u, x, k, the shared secret S, the session key
 * and the proof M, and verifyServerProof checks the receiver's answer against the H_AMK kept from
 * that challenge. Each computation takes its temporaries from a Scratch, which clears and frees
 * them on any return. Every step reports failure as an empty result.
 */
#include "airplay/SrpClient.h"

#include "airplay/AirPlayCrypto.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <QList>

namespace {

const char* const kGroup1024Hex =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0"
    "E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
    "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3";
const char* const kGroup2048Hex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13D"
    "D52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
    "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73";

// Minimal big-endian bytes (none for zero).
QByteArray toBytes(const BIGNUM* number)
{
    QByteArray out(BN_num_bytes(number), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// Big-endian bytes left-padded with zeros to `length`; empty when the number is longer.
QByteArray toPaddedBytes(const BIGNUM* number, int length)
{
    QByteArray out(length, '\0');
    // BN_bn2binpad returns -1 when the number needs more than `length` bytes, and that becomes the
    // empty result.
    if (BN_bn2binpad(number, reinterpret_cast<unsigned char*>(out.data()), length) != length)
        return {};
    return out;
}

BIGNUM* fromBytes(const QByteArray& bytes)
{
    // The caller owns the returned number; an empty input yields zero, and null comes back only
    // when allocation fails.
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.constData()),
                     static_cast<int>(bytes.size()), nullptr);
}

// Owns the temporaries of one computation.
struct Scratch
{
    BN_CTX* context = BN_CTX_new();
    QList<BIGNUM*> owned;
    ~Scratch()
    {
        for (BIGNUM* number : owned)
            BN_clear_free(number);
        BN_CTX_free(context);
    }
    BIGNUM* keep(BIGNUM* number)
    {
        // Null is not recorded, so a failed allocation shows up as a null return that the caller's
        // checks catch.
        if (number)
            owned.append(number);
        return number;
    }
    BIGNUM* fresh() { return keep(BN_new()); }
};

} // namespace

const char* const SrpClient::kGroup3072Hex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";

std::unique_ptr<SrpClient> SrpClient::create(HashAlgorithm hash, Group group, const QByteArray& identity,
                                             const QByteArray& password, const QByteArray& nHex,
                                             const QByteArray& gHex, Mode mode)
{
    // Enum values outside the defined hashes are rejected here, before the digest switch in hash
    // ever sees them.
    if (hash < Sha1 || hash > Ripemd160)
        return nullptr;
    QByteArray n;
    QByteArray g;
    switch (group) {
    case Group1024:
        n = kGroup1024Hex;
        g = "2";
        break;
    case Group2048:
        n = kGroup2048Hex;
        g = "2";
        break;
    case GroupCustom:
        n = nHex;
        g = gHex;
        break;
    default:
        return nullptr;
    }
    std::unique_ptr<SrpClient> client(new SrpClient);
    client->m_hash = hash;
    // Any mode value other than Legacy is treated as HomeKit.
    client->m_mode = mode == Legacy ? Legacy : HomeKit;
    client->m_identity = identity;
    client->m_password = password;
    // BN_hex2bn allocates into the null members, and the unique_ptr frees them if a later check
    // fails. An N below 512 bits or a g of zero is refused.
    if (n.isEmpty() || g.isEmpty() || !BN_hex2bn(&client->m_n, n.constData()) ||
        !BN_hex2bn(&client->m_g, g.constData()) || BN_num_bits(client->m_n) < 512 || BN_is_zero(client->m_g))
        return nullptr;
    // Hashing an empty input shows that the chosen digest works before any exchange starts.
    if (client->hash(QByteArray()).isEmpty())
        return nullptr;
    return client;
}

SrpClient::~SrpClient()
{
    // a is secret, so it is cleared before it is freed; N and g are public and freed plainly.
    BN_clear_free(m_a);
    BN_free(m_n);
    BN_free(m_g);
    AirPlayCrypto::wipe(m_password);
    AirPlayCrypto::wipe(m_sessionKey);
    AirPlayCrypto::wipe(m_fixedPrivate);
    AirPlayCrypto::wipe(m_numbers.S);
}

QByteArray SrpClient::hash(const QByteArray& data) const
{
    const EVP_MD* md = nullptr;
    switch (m_hash) {
    case Sha1:
        md = EVP_sha1();
        break;
    case Sha224:
        md = EVP_sha224();
        break;
    case Sha256:
        md = EVP_sha256();
        break;
    case Sha384:
        md = EVP_sha384();
        break;
    case Sha512:
        md = EVP_sha512();
        break;
    case Ripemd160:
        md = EVP_ripemd160();
        break;
    }
    // The buffer is sized for the largest digest and trimmed to the real length: 20 bytes for
    // SHA-1, 64 for SHA-512.
    QByteArray out(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (!md || EVP_Digest(data.constData(), static_cast<size_t>(data.size()),
                          reinterpret_cast<unsigned char*>(out.data()), &length, md, nullptr) != 1)
        return {};
    out.resize(length);
    return out;
}

QByteArray SrpClient::start()
{
    Scratch numbers;
    // Calling start again replaces the previous a, so any earlier challenge result belongs to the
    // old A.
    BN_clear_free(m_a);
    m_a = m_fixedPrivate.isEmpty() ? BN_new() : fromBytes(m_fixedPrivate);
    BIGNUM* publicKey = numbers.fresh();
    if (!numbers.context || !m_a || !publicKey ||
        (m_fixedPrivate.isEmpty() && BN_rand(m_a, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) ||
        BN_mod_exp(publicKey, m_g, m_a, m_n, numbers.context) != 1) {
        m_publicKey.clear();
        return {};
    }
    m_publicKey = toBytes(publicKey);
    return m_publicKey;
}

QByteArray SrpClient::processChallenge(const QByteArray& salt, const QByteArray& serverPublicKey)
{
    // These are cleared first, so any early return leaves the client unauthenticated, and
    // verifyServerProof cannot match a proof from an earlier challenge.
    m_expectedServerProof.clear();
    m_authenticated = false;
    Scratch numbers;
    const int nLength = BN_num_bytes(m_n);
    if (!numbers.context || !m_a || m_publicKey.isEmpty() || serverPublicKey.isEmpty() ||
        serverPublicKey.size() > nLength)
        return {};
    // Here `a` holds the public A parsed back from m_publicKey; the private value stays in m_a.
    BIGNUM* b = numbers.keep(fromBytes(serverPublicKey));
    BIGNUM* s = numbers.keep(fromBytes(salt));
    BIGNUM* a = numbers.keep(fromBytes(m_publicKey));
    BIGNUM* bModN = numbers.fresh();
    // The SRP-6a check on B: a B that is zero modulo N is refused.
    if (!b || !s || !a || !bModN || BN_nnmod(bModN, b, m_n, numbers.context) != 1 || BN_is_zero(bModN))
        return {};
    const QByteArray aBytes = toBytes(a);
    const QByteArray bBytes = toBytes(b);
    // The salt is hashed as the receiver sent it: written back from a number, a salt that begins
    // with a zero byte would lose it, and one pairing in 256 would fail its proof.
    const QByteArray saltBytes = salt;

    // u: the HomeKit variant pads A and B to N's length, so that an A or B with a leading zero
    // byte hashes as the receiver hashes it.
    const QByteArray uDigest = m_mode == HomeKit ? hash(toPaddedBytes(a, nLength) + toPaddedBytes(b, nLength))
                                                 : hash(aBytes + bBytes);
    const QByteArray xDigest = hash(saltBytes + hash(m_identity + ':' + m_password));
    // Both modes compute k the same way, with N at minimal length and g padded to N's length: g =
    // 2 with a 256-byte N is hashed as 255 zero bytes followed by 02.
    const QByteArray kDigest = hash(toBytes(m_n) + toPaddedBytes(m_g, nLength));
    BIGNUM* u = numbers.keep(fromBytes(uDigest));
    BIGNUM* x = numbers.keep(fromBytes(xDigest));
    BIGNUM* k = numbers.keep(fromBytes(kDigest));
    // A zero u would drop x from the exponent below, leaving the secret independent of the
    // password.
    if (uDigest.isEmpty() || xDigest.isEmpty() || kDigest.isEmpty() || !u || !x || !k || BN_is_zero(u))
        return {};

    // S = (B - k * g^x) ^ (a + u * x) mod N
    BIGNUM* gx = numbers.fresh();
    BIGNUM* kgx = numbers.fresh();
    BIGNUM* base = numbers.fresh();
    BIGNUM* ux = numbers.fresh();
    BIGNUM* exponent = numbers.fresh();
    BIGNUM* secret = numbers.fresh();
    // BN_mod_sub keeps the base in 0..N-1 even when k*g^x exceeds B; the exponent a + u*x is used
    // unreduced.
    if (!gx || !kgx || !base || !ux || !exponent || !secret ||
        BN_mod_exp(gx, m_g, x, m_n, numbers.context) != 1 ||
        BN_mod_mul(kgx, k, gx, m_n, numbers.context) != 1 ||
        BN_mod_sub(base, b, kgx, m_n, numbers.context) != 1 || BN_mul(ux, u, x, numbers.context) != 1 ||
        BN_add(exponent, m_a, ux) != 1 || BN_mod_exp(secret, base, exponent, m_n, numbers.context) != 1)
        return {};
    // HomeKit accessories hash S padded to N's length, as they do A and B in u: at minimal
    // length one pair-setup in 256 (an S with a leading zero byte) would fail its proof.
    const QByteArray sBytes = m_mode == HomeKit ? toPaddedBytes(secret, nLength) : toBytes(secret);

    QByteArray sessionKey;
    // Legacy mode with SHA-1 joins two 20-byte digests of S followed by a 4-byte counter, giving
    // 40 bytes; HomeKit mode hashes the padded S once.
    if (m_mode == HomeKit) {
        sessionKey = hash(sBytes);
    } else {
        sessionKey = hash(sBytes + QByteArray("\x00\x00\x00\x00", 4)) +
                     hash(sBytes + QByteArray("\x00\x00\x00\x01", 4));
    }
    // H(N) and H(g) come from the same digest, so their lengths match for the XOR.
    const QByteArray hN = hash(toBytes(m_n));
    const QByteArray hG = hash(toBytes(m_g));
    QByteArray hNxorG(hN.size(), '\0');
    for (qsizetype i = 0; i < hN.size(); ++i)
        hNxorG[i] = static_cast<char>(hN[i] ^ hG[i]);
    // B enters M as the receiver sent it (padded or not), as the salt does.
    const QByteArray proof =
        hash(hNxorG + hash(m_identity) + saltBytes + aBytes + serverPublicKey + sessionKey);
    // Stored state changes only after every value exists, so a failed challenge does not overwrite
    // an earlier session key.
    if (sessionKey.isEmpty() || proof.isEmpty())
        return {};
    AirPlayCrypto::wipe(m_sessionKey);
    m_sessionKey = sessionKey;
    // H_AMK = H(A | M | K), the value the receiver's proof must equal.
    m_expectedServerProof = hash(aBytes + proof + sessionKey);
    // Kept only for numbersForTesting; S is cleared in the destructor.
    m_numbers = {toBytes(k), toBytes(x), toBytes(u), toBytes(secret)};
    return proof;
}

bool SrpClient::verifyServerProof(const QByteArray& proof)
{
    // Once set, authentication stays set: a later mismatching proof does not reset it, and only
    // the next processChallenge does. Without a successful challenge, the expected proof is empty
    // and nothing matches.
    if (!m_expectedServerProof.isEmpty() && AirPlayCrypto::constantTimeEqual(proof, m_expectedServerProof))
        m_authenticated = true;
    return m_authenticated;
}
