#include "airplay/AirPlayLegacyPairing.h"
#include "airplay/AirPlayCrypto.h"
#include "airplay/AirPlayPlist.h"

#include <gtest/gtest.h>

namespace {

TEST(AirPlayLegacyPairing, SetupIvWrapsItsLastByteWithoutCarry)
{
    // Find a session key whose digest ends the IV in FF: the IV then ends in 00, the byte before
    // unchanged.
    for (int i = 0; i < 100000; ++i) {
        const QByteArray key = QByteArray::number(i);
        const QByteArray digest = AirPlayCrypto::sha512("Pair-Setup-AES-IV" + key).left(16);
        if (static_cast<quint8>(digest[15]) != 0xFF)
            continue;
        const QByteArray iv = AirPlayLegacyPairing::setupAesIv(key);
        EXPECT_EQ(iv.left(15), digest.left(15));
        EXPECT_EQ(static_cast<quint8>(iv[15]), 0);
        EXPECT_EQ(AirPlayLegacyPairing::setupAesKey(key),
                  AirPlayCrypto::sha512("Pair-Setup-AES-Key" + key).left(16));
        return;
    }
    FAIL() << "no key with an FF byte found";
}

TEST(AirPlayLegacyPairing, StepsAndTheirFailures)
{
    AirPlayLegacyPairing pairing("AA:BB:CC:DD:EE:FF");
    const AirPlayLegacyPairing::Request start = pairing.pinStart("1234");
    EXPECT_EQ(start.path, "/pair-setup-pin");
    const QVariantMap body = AirPlayPlist::parse(start.body).toMap();
    EXPECT_EQ(body.value("method").toString(), "pin");
    EXPECT_EQ(body.value("user").toString(), "AA:BB:CC:DD:EE:FF");

    QString error;
    EXPECT_FALSE(pairing.pinProof(QByteArray(1, '\0'), "salt", &error));
    EXPECT_TRUE(error.startsWith("pair-setup-pin step 2")) << error.toStdString();
    EXPECT_FALSE(pairing.pinKey(QByteArray(20, 'x'), &error));
    EXPECT_TRUE(error.contains("server authentication failed")) << error.toStdString();

    // Verification needs a secret; then step 1 is 68 bytes: 01 00 00 00, X25519, Ed25519.
    EXPECT_FALSE(pairing.verifyStart(&error));
    const QByteArray secret = AirPlayLegacyPairing::newSecret();
    ASSERT_EQ(secret.size(), 32);
    for (const char c : secret)
        EXPECT_TRUE(QByteArray("abcdef0123456789").contains(c));
    pairing.setSecret(secret);
    const auto verify = pairing.verifyStart(&error);
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->path, "/pair-verify");
    EXPECT_EQ(verify->contentType, "application/octet-stream");
    ASSERT_EQ(verify->body.size(), 68);
    EXPECT_EQ(verify->body.left(4), QByteArray("\x01\x00\x00\x00", 4));
    EXPECT_EQ(verify->body.mid(36), AirPlayCrypto::ed25519PublicKey(secret));

    // Step 2 of a 96-byte reply: the receiver's signature (its key first) is checked with its
    // Ed25519 key; the reply is 68 bytes, four zero bytes first, and our signature under the
    // counter-mode stream after the receiver's 64 bytes verifies with our key.
    const QByteArray receiverPrivate = QByteArray(32, '\x42');
    const QByteArray receiverPublic = AirPlayCrypto::x25519PublicKey(receiverPrivate);
    const QByteArray receiverSeed = QByteArray(32, '\x24');
    const QByteArray shared = AirPlayCrypto::x25519SharedSecret(receiverPrivate, verify->body.mid(4, 32));
    const auto stream = [&] {
        return AirPlayAesCtr(AirPlayCrypto::sha512("Pair-Verify-AES-Key" + shared).left(16),
                             AirPlayCrypto::sha512("Pair-Verify-AES-IV" + shared).left(16));
    };
    AirPlayAesCtr receiverStream = stream();
    const QByteArray reply = receiverPublic + receiverStream.process(AirPlayCrypto::ed25519Sign(
                                                  receiverSeed, receiverPublic + verify->body.mid(4, 32)));
    EXPECT_FALSE(pairing.verifyFinish(reply, &error)) << "no receiver key known";
    EXPECT_TRUE(error.contains("key is unknown")) << error.toStdString();
    pairing.setReceiverKey(AirPlayCrypto::ed25519PublicKey(QByteArray(32, '\x25')));
    EXPECT_FALSE(pairing.verifyFinish(reply, &error)) << "another receiver's key";
    EXPECT_TRUE(error.contains("signature is not valid")) << error.toStdString();
    pairing.setReceiverKey(AirPlayCrypto::ed25519PublicKey(receiverSeed));
    const auto finish = pairing.verifyFinish(reply, &error);
    ASSERT_TRUE(finish) << error.toStdString();
    ASSERT_EQ(finish->body.size(), 68);
    EXPECT_EQ(finish->body.left(4), QByteArray(4, '\0'));
    AirPlayAesCtr cipher = stream();
    cipher.process(reply.mid(32));
    const QByteArray signature = cipher.process(finish->body.mid(4));
    EXPECT_TRUE(AirPlayCrypto::ed25519Verify(AirPlayCrypto::ed25519PublicKey(secret),
                                             verify->body.mid(4, 32) + receiverPublic, signature));

    // A reply of 95 or 97 bytes, a short one or a key of low order fails the step, named.
    for (const QByteArray& bad :
         {reply.chopped(1), reply + '\0', QByteArray(40, '\1'), QByteArray(96, '\0')}) {
        EXPECT_FALSE(pairing.verifyFinish(bad, &error)) << bad.size();
        EXPECT_TRUE(error.startsWith("pair-verify step 2")) << error.toStdString();
    }
}

} // namespace
