// The crypto layer against published vectors, and the SRP client against independent servers
// (Debian's python3-srp, tests/fakes/srp_server.py; fast-srp-hap, tests/peers/srp_vectors.js).

#include "airplay/AirPlayCrypto.h"
#include "airplay/ChaChaPolyContext.h"
#include "airplay/SrpClient.h"
#include "airplay/TLV8.h"

#include "NodePeers.h"
#include "support/MdnsLab.h"
#include "support/PeerNetwork.h"
#include "support/TestUtils.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <QProcess>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <gtest/gtest.h>

namespace {

// Turns a hex literal into raw bytes. QByteArray::fromHex skips characters that are not hex
// digits, so a mistyped vector gives shorter bytes rather than an error.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// The 1024-bit group prime in hex. The first test passes it to SrpClient::create as a custom group
// with generator "2", and later reuses its decoded bytes as a B that equals N.
const char* const kRfc5054N1024 =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0"
    "E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
    "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3";

// RFC 5054 Appendix B, with the client's a injected.
TEST(SrpClient, Rfc5054AppendixB)
{
    // SHA-1, the custom group and the legacy variant, with the identity and password that the
    // published vector uses.
    auto client = SrpClient::create(SrpClient::Sha1, SrpClient::GroupCustom, "alice", "password123",
                                    kRfc5054N1024, "2", SrpClient::Legacy);
    ASSERT_TRUE(client);
    // Fixing the private value a makes A, and every number derived from it, deterministic, so each
    // can be compared with the published vector.
    client->setPrivateValueForTesting(
        hex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393"));
    // start() returns A = g^a mod N as bytes; the check compares it as uppercase hex.
    EXPECT_EQ(client->start().toHex().toUpper(), "61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC4435"
                                                 "2E8903211C04692272D8B2D1A5358A2CF1B6E0BFCF99"
                                                 "F921530EC8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1"
                                                 "327F44BE087EF06530E69F66615261EEF54073CA11CF5"
                                                 "858F0EDFDFE15EFEAB349EF5D76988A3672FAC47B0769447B");
    // The server's public value B from the same vector. It is reused below for the second client.
    const QByteArray b =
        hex("BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A98165223"
            "6F99D9B681CBF87837EC996C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C60"
            "59F388838E7A00030B331EB76840910440B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58");
    // The salt comes from the vector. The proof M1 is a SHA-1 digest, hence 20 bytes.
    const QByteArray proof = client->processChallenge(hex("BEB25379D1A8581EB5A727673A2441EE"), b);
    EXPECT_EQ(proof.size(), 20);
    // These are intermediate values exposed for the test. Checking k, x, u and S one by one shows
    // which step disagrees when the proof does.
    const SrpClient::Numbers numbers = client->numbersForTesting();
    EXPECT_EQ(numbers.k.toHex().toUpper(), "7556AA045AEF2CDD07ABAF0F665C3E818913186F");
    EXPECT_EQ(numbers.x.toHex().toUpper(), "94B7555AABE9127CC58CCF4993DB6CF84D16C124");
    EXPECT_EQ(numbers.u.toHex().toUpper(), "CE38B9593487DA98554ED47D70A7AE5F462EF019");
    EXPECT_EQ(numbers.S.toHex().toUpper(), "B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E35"
                                           "9B48220F7C4693C9AE12B0A6F67809F0876E2D"
                                           "013800D6C41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F"
                                           "3499B200210DCC1F10EB33943CD67FC88A2F39A4"
                                           "BE5BEC4EC0A3212DC346D7E474B29EDE8A469FFECA686E5A");
    // The legacy key: H(S | 00000000) | H(S | 00000001).
    EXPECT_EQ(client->sessionKey(), AirPlayCrypto::sha1(numbers.S + QByteArray(4, '\0')) +
                                        AirPlayCrypto::sha1(numbers.S + QByteArray("\0\0\0\1", 4)));
    // Twenty 'x' bytes are not the server's M2. Verification must fail and must leave the client
    // unauthenticated rather than flipping the flag.
    EXPECT_FALSE(client->verifyServerProof(QByteArray(20, 'x')));
    EXPECT_FALSE(client->isAuthenticated());

    // A salt with a leading zero byte enters x with it, as the receiver hashes it; B of zero (mod N)
    // gives no proof.
    auto other = SrpClient::create(SrpClient::Sha1, SrpClient::GroupCustom, "alice", "password123",
                                   kRfc5054N1024, "2", SrpClient::Legacy);
    // This uses the same private value as above, so only the salt and B differ in what follows.
    other->setPrivateValueForTesting(hex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393"));
    other->start();
    other->processChallenge(hex("00BEB25379D1A8581EB5A727673A2441EE"), b);
    // x is built as H(salt | H("alice:password123")) over all 17 salt bytes. Stripping the leading
    // zero would hash 16 bytes and give a different x from the receiver's.
    EXPECT_EQ(other->numbersForTesting().x, AirPlayCrypto::sha1(hex("00BEB25379D1A8581EB5A727673A2441EE") +
                                                                AirPlayCrypto::sha1("alice:password123")));
    EXPECT_TRUE(other->processChallenge(hex("01"), QByteArray(1, '\0')).isEmpty());
    // The prime is nonzero as bytes but zero mod N. Refusing it needs a reduction or a comparison
    // with N, not just a check for zero bytes.
    EXPECT_TRUE(other->processChallenge(hex("01"), hex(kRfc5054N1024)).isEmpty());
    EXPECT_TRUE(other->processChallenge(hex("01"), QByteArray(129, '\1')).isEmpty()) << "B longer than N";
}

// Both variants against python3-srp as the server: it accepts our proof, we accept its proof,
// and both hold the same key.
TEST(SrpClient, AgreesWithAnIndependentServer)
{
    // The test needs the python3-srp module at its Debian path. When that file is missing, the
    // reason is handed to MV_PEER_SKIP_OR_FAIL.
    if (QFileInfo("/usr/lib/python3/dist-packages/srp/_pysrp.py").exists() == false)
        MV_PEER_SKIP_OR_FAIL("python3-srp is not installed");
    // Each case describes one server variant. mode is srp_server.py's first argument, and n and g
    // are empty where a built-in group is used. keyLength is the expected session key size: 40 for
    // the legacy key (two SHA-1 digests), 64 for the HomeKit one (one SHA-512 digest).
    struct Case
    {
        const char* mode;
        SrpClient::HashAlgorithm hash;
        SrpClient::Group group;
        QByteArray n;
        QByteArray g;
        SrpClient::Mode variant;
        const char* identity;
        int keyLength;
    };
    const QList<Case> cases = {
        {"legacy", SrpClient::Sha1, SrpClient::Group2048, {}, {}, SrpClient::Legacy, "AA:BB:CC:DD:EE:FF", 40},
        {"homekit", SrpClient::Sha512, SrpClient::GroupCustom, SrpClient::kGroup3072Hex, "5",
         SrpClient::HomeKit, "Pair-Setup", 64},
    };
    for (const Case& c : cases) {
        // Three fresh clients per variant, so a single lucky run cannot pass the test.
        for (int attempt = 0; attempt < 3; ++attempt) {
            SCOPED_TRACE(QStringLiteral("%1 attempt %2").arg(c.mode).arg(attempt).toStdString());
            auto client = SrpClient::create(c.hash, c.group, c.identity, "1234", c.n, c.g, c.variant);
            ASSERT_TRUE(client);
            // One attempt with an A that has a leading zero byte: the padded variant must hold.
            if (attempt == 0 && c.variant == SrpClient::HomeKit) {
                // Candidates are the decimal i, left-padded with 0x7f to 32 bytes. The search
                // stops at the first one whose A is shorter than the 3072-bit group's 384 bytes,
                // meaning its top byte was zero. The loop has no bound, so it ends only when such
                // a candidate exists.
                for (int i = 1;; ++i) {
                    client->setPrivateValueForTesting(QByteArray::number(i).rightJustified(32, '\x7f'));
                    if (client->start().size() < 384)
                        break;
                }
            }
            // In the searched case this calls start() again with the value that was found. The
            // exchange then uses this A.
            const QByteArray a = client->start();
            ASSERT_FALSE(a.isEmpty());
            // The server script is given mode, identity, password and N as hex, which is empty for
            // the built-in group. It reads A as one hex line and answers with "salt B" on one
            // line.
            QProcess server;
            server.start("/usr/bin/python3", {mv::test::sourceDir() + "/tests/fakes/srp_server.py", c.mode,
                                              c.identity, "1234", QString::fromLatin1(c.n)});
            ASSERT_TRUE(server.waitForStarted(mv::test::scaledMs(5000)));
            server.write(a.toHex() + "\n");
            // Waits up to 30 seconds for a complete line. On failure the server's stderr is
            // printed to explain why.
            ASSERT_TRUE(mv::test::waitUntil([&] { return server.canReadLine(); }, std::chrono::seconds(30)))
                << server.readAllStandardError().toStdString();
            const QList<QByteArray> challenge = server.readLine().trimmed().split(' ');
            ASSERT_EQ(challenge.size(), 2);
            const QByteArray proof = client->processChallenge(QByteArray::fromHex(challenge[0]),
                                                              QByteArray::fromHex(challenge[1]));
            ASSERT_FALSE(proof.isEmpty());
            server.write(proof.toHex() + "\n");
            ASSERT_TRUE(mv::test::waitUntil([&] { return server.canReadLine(); }, std::chrono::seconds(30)));
            const QList<QByteArray> answer = server.readLine().trimmed().split(' ');
            // The second reply is "M2 K" when the server accepts M1. Anything other than two
            // fields means the proof was refused, and the process is reaped before that check.
            server.waitForFinished(mv::test::scaledMs(5000));
            ASSERT_EQ(answer.size(), 2) << "the server refused our proof";
            EXPECT_TRUE(client->verifyServerProof(QByteArray::fromHex(answer[0])));
            // Comparing the hex session key with the server's shows both sides derived the same K,
            // not just matching proofs.
            EXPECT_EQ(client->sessionKey().toHex(), answer[1]);
            EXPECT_EQ(client->sessionKey().size(), c.keyLength);
        }
    }
}

// Our client against fast-srp-hap's server values in both variants: the proofs and the session key
// agree, also for a salt that begins with a zero byte (it enters x as it is) and, in the HomeKit
// variant, for an A, B or S that begins with one (padded to N's length in u and K; B enters M as
// sent). The legacy variant hashes A, B and S at minimal length where fast-srp-hap pads: its
// vectors keep them full length.
TEST(SrpClient, AgreesWithFastSrpHap)
{
    // missingNodePeer returns a non-empty reason when the fast-srp-hap node peer cannot be used.
    if (const QString missing = mv::test::missingNodePeer(QStringLiteral("fast-srp-hap")); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());
    // Two fixed salts. The second begins with a zero byte, which must survive into x.
    const QByteArray salt = hex("5c1e3d9a7b2f4e6081a2b3c4d5e6f708");
    const QByteArray zeroSalt = hex("00a1b2c3d4e5f60718293a4b5c6d7e8f");
    struct Case
    {
        const char* name;
        SrpClient::Mode variant;
        QByteArray salt;
        char zero; // the value that begins with a zero byte: 'A', 'B', 'S' or none
    } cases[] = {
        {"legacy", SrpClient::Legacy, salt, 0},
        {"legacy, salt beginning with zero", SrpClient::Legacy, zeroSalt, 0},
        {"homekit", SrpClient::HomeKit, salt, 0},
        {"homekit, salt beginning with zero", SrpClient::HomeKit, zeroSalt, 0},
        {"homekit, A beginning with zero", SrpClient::HomeKit, salt, 'A'},
        {"homekit, B beginning with zero", SrpClient::HomeKit, salt, 'B'},
        {"homekit, S beginning with zero", SrpClient::HomeKit, salt, 'S'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Full widths are 384 bytes for the 3072-bit HomeKit group and 256 for the 2048-bit legacy
        // group. A value shorter than its width had leading zero bytes dropped.
        const bool homeKit = c.variant == SrpClient::HomeKit;
        const QByteArray identity = homeKit ? "Pair-Setup" : "AA:BB:CC:DD:EE:FF";
        const int width = homeKit ? 384 : 256;
        // fast-srp-hap's values for this case: B alone, or everything once A is given.
        const auto server = [&](const QByteArray& a) {
            QProcess node;
            // The server's secret: one whose B begins with a zero byte for that case, else not.
            QStringList arguments = {homeKit ? "homekit" : "legacy", QString::fromLatin1(identity), "1234",
                                     QString::fromLatin1(c.salt.toHex()), c.zero == 'B' ? "239" : "0"};
            if (!a.isEmpty())
                arguments << QString::fromLatin1(a.toHex());
            mv::test::startNodeScript(node, QStringLiteral("srp_vectors.js"), arguments);
            // Waits up to 60 seconds, then parses stdout as one JSON object. An empty object means
            // the script failed; its stderr is shown, but the empty object is still returned, so
            // later checks fail too.
            node.waitForFinished(60000);
            const QJsonObject values = QJsonDocument::fromJson(node.readAllStandardOutput()).object();
            EXPECT_FALSE(values.isEmpty()) << node.readAllStandardError().toStdString();
            return values;
        };
        // Reads a hex string member as bytes. A missing member yields empty bytes.
        const auto field = [](const QJsonObject& values, const char* name) {
            return QByteArray::fromHex(values.value(QLatin1String(name)).toString().toLatin1());
        };
        // B is fetched first, because choosing the private value below needs S, and S depends on
        // B.
        const QByteArray b = field(server({}), "B");
        ASSERT_EQ(b.size(), width);
        EXPECT_EQ(b.at(0) == 0, c.zero == 'B');
        // Builds a fresh client for the case. HomeKit uses SHA-512, the 3072-bit group with
        // generator "5" and the HomeKit mode; legacy uses SHA-1, the built-in 2048-bit group and
        // create's remaining defaults.
        auto make = [&] {
            return homeKit ? SrpClient::create(SrpClient::Sha512, SrpClient::GroupCustom, identity, "1234",
                                               SrpClient::kGroup3072Hex, "5", SrpClient::HomeKit)
                           : SrpClient::create(SrpClient::Sha1, SrpClient::Group2048, identity, "1234");
        };
        // Our private value: the first of a fixed sequence whose A (and S, with this B) begins with
        // a zero byte where the case asks for one, and not elsewhere.
        QByteArray a;
        QByteArray fixed;
        // Tries up to 4999 candidates, each the decimal i left-padded with 0x3c to 32 bytes, each
        // on a new client. The loop condition stops right after fixed is set, so a still holds
        // that candidate's A.
        for (int i = 1; i < 5000 && fixed.isEmpty(); ++i) {
            auto probe = make();
            const QByteArray candidate = QByteArray::number(i).rightJustified(32, '\x3c');
            probe->setPrivateValueForTesting(candidate);
            a = probe->start();
            // A candidate for which processChallenge returns no proof is skipped, since it yields
            // no S to examine.
            if (probe->processChallenge(c.salt, b).isEmpty())
                continue;
            const bool zeroA = a.size() < width;
            const bool zeroS = probe->numbersForTesting().S.size() < width;
            // A candidate is accepted only if A is short exactly when the case is 'A' and S is
            // short exactly when the case is 'S'. For the 'B' and no-zero cases, both A and S must
            // be full width.
            if (zeroA == (c.zero == 'A') && zeroS == (c.zero == 'S'))
                fixed = candidate;
        }
        ASSERT_FALSE(fixed.isEmpty());
        // A new client with the chosen value must reproduce the same A. The server is then asked
        // for its values with that A, and its B must match the first run.
        auto client = make();
        client->setPrivateValueForTesting(fixed);
        ASSERT_EQ(client->start(), a);
        const QJsonObject vector = server(a);
        ASSERT_EQ(field(vector, "B"), b);
        const QByteArray proof = client->processChallenge(c.salt, b);
        // M1 must equal the server's expected proof, the server's M2 must verify, and both sides
        // must hold the same K.
        EXPECT_EQ(proof.toHex(), field(vector, "M1").toHex());
        EXPECT_TRUE(client->verifyServerProof(field(vector, "M2")));
        EXPECT_EQ(client->sessionKey().toHex(), field(vector, "K").toHex());
    }
}

TEST(SrpClient, HomeKitGroupIsTheRfc3072BitPrime)
{
    // OpenSSL builds the RFC 3526 3072-bit prime as a new BIGNUM. BN_bn2hex renders it in
    // uppercase without leading zeros, so kGroup3072Hex must be spelled exactly that way. Both
    // allocations are released with OpenSSL's own free functions.
    BIGNUM* prime = BN_get_rfc3526_prime_3072(nullptr);
    char* text = BN_bn2hex(prime);
    EXPECT_STREQ(text, SrpClient::kGroup3072Hex);
    OPENSSL_free(text);
    BN_free(prime);
}

TEST(ChaChaPolyContext, Rfc8439Section282)
{
    // The RFC 8439 section 2.8.2 AEAD vector: a 32-byte key, a 12-byte nonce and additional data.
    // seal writes the ciphertext and the 16-byte tag to separate outputs.
    ChaChaPolyContext context;
    ASSERT_TRUE(context.setKey(hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f")));
    const QByteArray nonce = hex("070000004041424344454647");
    const QByteArray aad = hex("50515253c0c1c2c3c4c5c6c7");
    const QByteArray plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.";
    QByteArray ciphertext;
    QByteArray tag;
    ASSERT_TRUE(context.seal(nonce, aad, plaintext, &ciphertext, &tag));
    EXPECT_EQ(ciphertext.toHex(), "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8c"
                                  "a9671282fafb69da92728b1a71de0a"
                                  "9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759455"
                                  "85808b4831d7bc3ff4def08e4b7a9d"
                                  "e576d26586cec64b6116");
    EXPECT_EQ(tag.toHex(), "1ae10b594f09e26a7e902ecbd0600691");
    QByteArray opened;
    ASSERT_TRUE(context.open(nonce, aad, ciphertext, tag, &opened));
    EXPECT_EQ(opened, plaintext);

    // A flipped tag bit: refused, and the output keeps what it held.
    QByteArray badTag = tag;
    // Flips one bit of tag byte 5. Opening must fail, and the output argument must not be
    // overwritten with unauthenticated data.
    badTag[5] = static_cast<char>(badTag[5] ^ 0x10);
    QByteArray untouched = "sentinel";
    EXPECT_FALSE(context.open(nonce, aad, ciphertext, badTag, &untouched));
    EXPECT_EQ(untouched, "sentinel");

    // An empty message seals to an empty ciphertext with a tag over the additional data alone.
    ASSERT_TRUE(context.seal(nonce, hex("0200"), QByteArray(), &ciphertext, &tag));
    EXPECT_TRUE(ciphertext.isEmpty());
    EXPECT_EQ(tag.size(), 16);
    // With no plaintext, the tag still covers the additional data. The same tag therefore opens
    // under 0200 but not under 0300.
    EXPECT_TRUE(context.open(nonce, hex("0200"), QByteArray(), tag, &opened));
    EXPECT_FALSE(context.open(nonce, hex("0300"), QByteArray(), tag, &opened));

    // The counter is written little-endian at byte 4 of a 12-byte nonce after four zero bytes. For
    // example, 0x0102 gives 02 01 followed by zeros.
    EXPECT_EQ(ChaChaPolyContext::counterNonce(0x0102).toHex(), "000000000201000000000000");
    // The label nonce is four zero bytes followed by the 8-byte label, filling all 12 bytes.
    EXPECT_EQ(ChaChaPolyContext::labelNonce("PS-Msg05"), QByteArray("\0\0\0\0PS-Msg05", 12));
}

TEST(AirPlayCrypto, X25519Rfc7748Section61)
{
    // The RFC 7748 section 6.1 private keys. Both public keys and the shared secret Alice derives
    // from Bob's key are checked against the RFC.
    const QByteArray alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const QByteArray bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(AirPlayCrypto::x25519PublicKey(alice).toHex(),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const QByteArray bobPublic = AirPlayCrypto::x25519PublicKey(bob);
    EXPECT_EQ(bobPublic.toHex(), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    EXPECT_EQ(AirPlayCrypto::x25519SharedSecret(alice, bobPublic).toHex(),
              "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // A peer key of low order gives an all-zero secret: refused.
    EXPECT_TRUE(AirPlayCrypto::x25519SharedSecret(alice, QByteArray(32, '\0')).isEmpty());
    // A 31-byte peer key also gives an empty result instead of a secret.
    EXPECT_TRUE(AirPlayCrypto::x25519SharedSecret(alice, QByteArray(31, '\1')).isEmpty());
}

TEST(AirPlayCrypto, Ed25519Rfc8032Test1)
{
    // The RFC 8032 test 1 seed. The public key and the signature over the empty message must
    // match. The same signature must not verify for the message "x".
    const QByteArray seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const QByteArray publicKey = AirPlayCrypto::ed25519PublicKey(seed);
    EXPECT_EQ(publicKey.toHex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const QByteArray signature = AirPlayCrypto::ed25519Sign(seed, QByteArray());
    EXPECT_EQ(signature.toHex(),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
              "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(AirPlayCrypto::ed25519Verify(publicKey, QByteArray(), signature));
    EXPECT_FALSE(AirPlayCrypto::ed25519Verify(publicKey, "x", signature));
}

TEST(AirPlayCrypto, AesCtrRfc3686Vector1AndOneKeyStream)
{
    // The RFC 3686 vector 1 key and its full 16-byte initial counter block.
    AirPlayAesCtr ctr(hex("AE6852F8121067CC4BF7A5765577F39E"), hex("00000030000000000000000000000001"));
    ASSERT_TRUE(ctr.isValid());
    // "Single block msg" is exactly 16 bytes, so one keystream block covers it.
    EXPECT_EQ(ctr.process("Single block msg").toHex(), "e4095d4fb7a7b3792d6175a3261311b8");

    // Two calls continue one key stream: the same as one call over both parts.
    const QByteArray key(16, '\x11');
    // The split point of 64 bytes is a multiple of the 16-byte block. This case shows that state
    // carries across calls at a block boundary.
    const QByteArray iv(16, '\x22');
    const QByteArray data = QByteArray(64, 'a') + QByteArray(64, 'b');
    AirPlayAesCtr whole(key, iv);
    AirPlayAesCtr parts(key, iv);
    const QByteArray first = parts.process(data.left(64));
    EXPECT_EQ(first + parts.process(data.mid(64)), whole.process(data));
}

TEST(AirPlayCrypto, HkdfRfc5869)
{
    // RFC 5869 test case 1 inputs with a 42-byte output. The SHA-512 line reuses the same inputs.
    // The last two lines check the start of SHA-512("abc") and the MD5 of an empty string.
    const QByteArray ikm(22, '\x0b');
    const QByteArray salt = hex("000102030405060708090a0b0c");
    const QByteArray info = hex("f0f1f2f3f4f5f6f7f8f9");
    EXPECT_EQ(AirPlayCrypto::hkdfSha256(ikm, salt, info, 42).toHex(),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(AirPlayCrypto::hkdfSha512(ikm, salt, info, 42).toHex(),
              "832390086cda71fb47625bb5ceb168e4c8e26a1a16ed34d9fc7fe92c1481579338da362cb8d9f925d7cb");
    EXPECT_EQ(AirPlayCrypto::sha512("abc").toHex().left(16), "ddaf35a193617aba");
    EXPECT_EQ(AirPlayCrypto::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(AirPlayCrypto, AesGcmWithA16ByteIv)
{
    // The IV is 16 bytes, not the usual 12, so GCM derives its initial counter by GHASH over the
    // IV. Sealing then opening must round-trip the plaintext.
    const QByteArray key = hex("000102030405060708090a0b0c0d0e0f");
    const QByteArray iv = hex("101112131415161718191a1b1c1d1e1f");
    QByteArray tag;
    const QByteArray sealed =
        AirPlayCrypto::aes128GcmSeal(key, iv, "sixty-four bytes of pairing signature", &tag);
    ASSERT_EQ(tag.size(), 16);
    EXPECT_EQ(AirPlayCrypto::aes128GcmOpen(key, iv, sealed, tag).value_or(QByteArray()),
              "sixty-four bytes of pairing signature");
    // Flipping the low bit of the first tag byte makes open return no value at all, rather than an
    // empty or partial plaintext.
    tag[0] = static_cast<char>(tag[0] ^ 1);
    EXPECT_FALSE(AirPlayCrypto::aes128GcmOpen(key, iv, sealed, tag).has_value());
}

TEST(TLV8, EncodesFragmentsAndDecodesThemBack)
{
    // A value longer than 255 bytes is split into fragments, each with its own tag and length
    // byte. Here 384 bytes become 255 + 129, so 2 + 255 + 2 + 129 = 388 bytes.
    const QByteArray value384(384, 'v');
    const QByteArray encoded = TLV8::encode({{TLV8Item::PublicKey, value384}});
    ASSERT_EQ(encoded.size(), 2 + 255 + 2 + 129);
    EXPECT_EQ(encoded.left(2), hex("03ff"));
    // The second fragment header sits at offset 257: tag 03 with length 0x81, which is 129.
    // Decoding joins the two fragments back into one item.
    EXPECT_EQ(encoded.mid(257, 2), hex("0381"));
    EXPECT_EQ(TLV8::decode(encoded), (QList<TLV8Item>{{TLV8Item::PublicKey, value384}}));

    // Exactly 255 bytes give a single fragment of 257 bytes, with no empty fragment appended after
    // it.
    EXPECT_EQ(TLV8::encode({{TLV8Item::PublicKey, QByteArray(255, 'x')}}).size(), 257);
    EXPECT_EQ(TLV8::encode({{TLV8Item::State, hex("01")}, {TLV8Item::Method, hex("00")}}),
              hex("060101000100"));
    // An item with an empty value is not emitted at all. Only the Method item's three bytes
    // remain.
    EXPECT_EQ(TLV8::encode({{TLV8Item::State, QByteArray()}, {TLV8Item::Method, hex("00")}}), hex("000100"));
    EXPECT_TRUE(TLV8::decode(QByteArray()).isEmpty());

    // Decodes four items: State 02, tag 07, State 04, and PublicKey aabb. The two State items are
    // not adjacent, so they stay separate.
    const QList<TLV8Item> items = TLV8::decode(hex("0601020701020601040302aabb"));
    ASSERT_EQ(items.size(), 4);
    // itemWithTag returns the first matching item, and nullptr when no item has the tag.
    EXPECT_EQ(TLV8::itemWithTag(items, TLV8Item::State)->value, hex("02")); // the first of two
    EXPECT_EQ(TLV8::itemWithTag(items, TLV8Item::PublicKey)->value, hex("aabb"));
    EXPECT_EQ(TLV8::itemWithTag(items, TLV8Item::Salt), nullptr);

    // Cut inputs: the complete items before the cut, and the cut reported.
    bool truncated = false;
    // After the complete 06 01 02, the next item declares 5 bytes but has only 1. That item is
    // dropped and the cut is reported.
    EXPECT_EQ(TLV8::decode(hex("060102030501"), &truncated), (QList<TLV8Item>{{TLV8Item::State, hex("02")}}));
    EXPECT_TRUE(truncated);
    // After 300 bytes, the first fragment is complete but the second has 41 of its 129 bytes. The
    // joined item is incomplete, so nothing is returned.
    EXPECT_TRUE(TLV8::decode(encoded.left(300), &truncated).isEmpty()) << "the 384-byte item is incomplete";
    EXPECT_TRUE(truncated);
    TLV8::decode(hex("0601"), &truncated);
    EXPECT_TRUE(truncated);
    // A complete input sets the flag back to false, so callers need not reset it between calls.
    TLV8::decode(hex("060102"), &truncated);
    EXPECT_FALSE(truncated);
}

TEST(TLV8, AFragmentOfExactly255BytesEndsItsItemWhenTheNextTagDiffers)
{
    const QByteArray full(255, 'k');
    const QByteArray twoFull(510, 'k');
    struct Case
    {
        const char* name;
        QList<TLV8Item> items;
    };
    const Case cases[] = {
        {"255 bytes, then another tag", {{TLV8Item::PublicKey, full}, {TLV8Item::State, hex("02")}}},
        {"510 bytes, then another tag", {{TLV8Item::PublicKey, twoFull}, {TLV8Item::State, hex("02")}}},
        {"255 bytes each, two tags", {{TLV8Item::PublicKey, full}, {TLV8Item::Salt, full}}},
        {"another tag, then 255 bytes", {{TLV8Item::State, hex("03")}, {TLV8Item::PublicKey, full}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag starts true so that the check below shows decode clearing it.
        bool truncated = true;
        EXPECT_EQ(TLV8::decode(TLV8::encode(c.items), &truncated), c.items);
        EXPECT_FALSE(truncated);
    }

    // A cut in the item after a complete 255-byte one leaves that one whole.
    bool truncated = false;
    // A full 255-byte PublicKey fragment followed by a State header with no value. The different
    // tag ends the first item even though the next one is cut.
    const QByteArray cut = TLV8::encode({{TLV8Item::PublicKey, full}}) + hex("0602");
    EXPECT_EQ(TLV8::decode(cut, &truncated), (QList<TLV8Item>{{TLV8Item::PublicKey, full}}));
    EXPECT_TRUE(truncated);
}

} // namespace
