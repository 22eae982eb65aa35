#pragma once

#include <QByteArray>

#include <memory>

struct bignum_st;

// The client side of SRP-6a, in the two variants AirPlay receivers expect:
//
//                 Legacy (PIN pairing)                HomeKit (pair-setup)
//   hash          SHA-1                               SHA-512
//   group         RFC 5054 2048-bit, g = 2             caller's group (RFC 5054 3072-bit, g = 5)
//   u             H(A | B), both at minimal length    H(PAD(A) | PAD(B)), both padded to N's length
//   K             H(S | 00000000) | H(S | 00000001)   H(PAD(S))
//
// k = H(N | PAD(g)); x = H(s | H(I ":" P)); M = H(H(N) xor H(g) | H(I) | s | A | B | K), with s
// and B as the server sent them;
// H_AMK = H(A | M | K). Call order: create, start (send A), processChallenge (with s and B; send
// M), verifyServerProof (with the server's proof), then sessionKey(). The password, a and K are
// wiped when the client goes.
class SrpClient
{
public:
    enum HashAlgorithm
    {
        Sha1 = 0,
        Sha224 = 1,
        Sha256 = 2,
        Sha384 = 3,
        Sha512 = 4,
        Ripemd160 = 5,
    };
    enum Group
    {
        Group1024 = 0,   // RFC 5054, g = 2
        Group2048 = 1,   // RFC 5054, g = 2
        GroupCustom = 4, // N and g given as hexadecimal texts
    };
    enum Mode
    {
        Legacy = 0,
        HomeKit = 1,
    };

    // The RFC 5054 3072-bit group of HomeKit-style pairing.
    static const char* const kGroup3072Hex;

    // Null when the group or hash is unknown or the numbers do not parse.
    static std::unique_ptr<SrpClient> create(HashAlgorithm hash, Group group, const QByteArray& identity,
                                             const QByteArray& password, const QByteArray& nHex = {},
                                             const QByteArray& gHex = {}, Mode mode = Legacy);
    ~SrpClient();
    SrpClient(const SrpClient&) = delete;
    SrpClient& operator=(const SrpClient&) = delete;

    QByteArray identity() const { return m_identity; }
    // Picks a and answers A (minimal big-endian bytes); empty on failure.
    QByteArray start();
    // Answers the proof M; empty when B is invalid (zero modulo N, longer than N), u is zero, or a
    // step fails.
    QByteArray processChallenge(const QByteArray& salt, const QByteArray& serverPublicKey);
    // Compares the server's proof with H_AMK (in constant time); a match authenticates.
    bool verifyServerProof(const QByteArray& proof);
    bool isAuthenticated() const { return m_authenticated; }
    // K: 40 bytes in the legacy mode with SHA-1, 64 in the HomeKit mode with SHA-512.
    QByteArray sessionKey() const { return m_sessionKey; }

    // Tests: a fixed private value (before start), and the numbers of the last challenge as
    // minimal big-endian bytes.
    void setPrivateValueForTesting(const QByteArray& a) { m_fixedPrivate = a; }
    struct Numbers
    {
        QByteArray k, x, u, S;
    };
    Numbers numbersForTesting() const { return m_numbers; }

private:
    SrpClient() = default;
    QByteArray hash(const QByteArray& data) const;

    HashAlgorithm m_hash = Sha1;
    Mode m_mode = Legacy;
    bignum_st* m_n = nullptr;
    bignum_st* m_g = nullptr;
    bignum_st* m_a = nullptr;
    QByteArray m_identity;
    QByteArray m_password;
    QByteArray m_fixedPrivate;
    QByteArray m_publicKey; // A
    QByteArray m_expectedServerProof;
    QByteArray m_sessionKey;
    bool m_authenticated = false;
    Numbers m_numbers;
};
