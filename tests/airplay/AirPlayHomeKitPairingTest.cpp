/*
 * Drives AirPlayHomeKitPairing without a network by handing handleReply a TLV8 reply body together
 * with the step the caller awaits, then checking the Step it returns: its kind, error text, body
 * or retry delay. setupStart comes first, giving M1 and the PairSetup1 state, and the same pairing
 * object is then reused. One test checks the byte layout of M3 when a 384-byte public key is split
 * over two TLV8 items. Another maps connection states to the reply each awaits, which is none
 * outside pairing.
 */
#include "airplay/AirPlayHomeKitPairing.h"
#include "airplay/AirPlaySenderConnection.h"

#include <gtest/gtest.h>

namespace {

TEST(AirPlayHomeKitPairing, M3CarriesA384ByteKeyInTwoFragments)
{
    AirPlayHomeKitPairing pairing("AA:BB:CC:DD:EE:FF");
    const AirPlayHomeKitPairing::Step m1 = pairing.setupStart("1234");
    ASSERT_EQ(m1.kind, AirPlayHomeKitPairing::Step::Send);
    EXPECT_EQ(m1.body, QByteArray::fromHex("060101000100"));
    EXPECT_EQ(m1.state, AirPlayConnectionStatePairSetup1);

    // A is generated anew on each reply. One with a leading zero byte encodes in fewer than 384
    // bytes and shifts every offset checked below, so up to four tries are made.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const QByteArray m2 = TLV8::encode({{TLV8Item::State, QByteArray(1, 2)},
                                            {TLV8Item::Salt, QByteArray(16, '\x05')},
                                            {TLV8Item::PublicKey, QByteArray(384, '\x33')}});
        // {false, 2} awaits pair-setup M2, so this reply moves pairing on to M3.
        const AirPlayHomeKitPairing::Step m3 = pairing.handleReply(m2, {false, 2});
        ASSERT_EQ(m3.kind, AirPlayHomeKitPairing::Step::Send) << m3.error.toStdString();
        const QList<TLV8Item> items = TLV8::decode(m3.body);
        // Decoding joins the fragments, so the value holds the whole key.
        const QByteArray a = TLV8::itemWithTag(items, TLV8Item::PublicKey)->value;
        if (a.size() != 384)
            continue; // an A with a leading zero byte: try another
        // Each TLV8 item is a tag byte, a length byte and at most 255 value bytes. The body opens
        // with a 3-byte State item.
        EXPECT_EQ(m3.body.left(3), QByteArray::fromHex("060103"));
        // 384 bytes split as 255 + 129. The first fragment takes 2 + 255 = 257 bytes, so the
        // second header sits at 3 + 257 with length 0x81 = 129.
        EXPECT_EQ(m3.body.mid(3, 2), QByteArray::fromHex("03ff"));
        EXPECT_EQ(m3.body.mid(3 + 257, 2), QByteArray::fromHex("0381"));
        // After the second fragment of 2 + 129 = 131 bytes comes a 64-byte item, making 3 + 257 +
        // 131 + 66 bytes in all.
        EXPECT_EQ(m3.body.mid(3 + 257 + 131, 2), QByteArray::fromHex("0440"));
        EXPECT_EQ(m3.body.size(), 3 + 257 + 131 + 66);
        return;
    }
    FAIL() << "no 384-byte A in four attempts";
}

TEST(AirPlayHomeKitPairing, RepliesThatStopOrRestart)
{
    AirPlayHomeKitPairing pairing("id");
    // setupStart is called once, and the same object then handles every case in turn.
    pairing.setupStart("1234");
    using Awaited = AirPlayHomeKitPairing::Awaited;
    // The flag selects pair-verify over pair-setup, and the number is the awaited State. So
    // {false, 2} awaits pair-setup M2.
    const Awaited setupM2{false, 2};
    struct Case
    {
        const char* name;
        QByteArray body;
        Awaited awaited;
        AirPlayHomeKitPairing::Step::Kind kind;
        const char* error;
    };
    // An empty body, or one without a State, fails before anything else is read. An error code
    // ends in BackOff, Restart or Failed depending on its value. A State other than the awaited
    // one fails with a message naming both, even when it belongs to an earlier step.
    const QList<Case> cases = {
        {"empty", QByteArray(), setupM2, AirPlayHomeKitPairing::Step::Failed,
         "server response data is empty"},
        {"no state", QByteArray::fromHex("0101aa"), setupM2, AirPlayHomeKitPairing::Step::Failed,
         "the State item is missing"},
        {"back off with delay", QByteArray::fromHex("060102070103080130"), setupM2,
         AirPlayHomeKitPairing::Step::BackOff, "Device told us to back off"},
        {"authentication failure", QByteArray::fromHex("060104070102"), setupM2,
         AirPlayHomeKitPairing::Step::Restart, "Device returned an authentication failure"},
        {"back off without a delay", QByteArray::fromHex("060102070103"), setupM2,
         AirPlayHomeKitPairing::Step::BackOff, "Device told us to back off"},
        {"busy stops", QByteArray::fromHex("060102070107"), setupM2, AirPlayHomeKitPairing::Step::Failed,
         "Device is busy."},
        {"max peers stops", QByteArray::fromHex("060102070104"), setupM2, AirPlayHomeKitPairing::Step::Failed,
         "Max peers"},
        {"M2 without salt", QByteArray::fromHex("0601020301aa"), setupM2, AirPlayHomeKitPairing::Step::Failed,
         "salt or pk is missing"},
        {"state 4 while verifying ends it",
         QByteArray::fromHex("060104"),
         {true, 4},
         AirPlayHomeKitPairing::Step::Verified,
         ""},
        {"state 4 in pair-setup is M4",
         QByteArray::fromHex("060104"),
         {false, 4},
         AirPlayHomeKitPairing::Step::Failed,
         "proof is missing"},
        // Only the reply the request asks for moves pairing on; an earlier one again (a replay),
        // or a State of no step, ends it instead of sending a request once more.
        {"M4 again for M5",
         QByteArray::fromHex("060104"),
         {false, 6},
         AirPlayHomeKitPairing::Step::Failed,
         "pair-setup M6: the receiver sent State 04 instead"},
        {"M2 again for M3",
         QByteArray::fromHex("060102"),
         {false, 4},
         AirPlayHomeKitPairing::Step::Failed,
         "pair-setup M4: the receiver sent State 02 instead"},
        {"pair-verify M2 again for M3",
         QByteArray::fromHex("060102"),
         {true, 4},
         AirPlayHomeKitPairing::Step::Failed,
         "pair-verify M4: the receiver sent State 02 instead"},
        {"state 7 for M1", QByteArray::fromHex("060107"), setupM2, AirPlayHomeKitPairing::Step::Failed,
         "pair-setup M2: the receiver sent State 07 instead"},
        {"state 9 in pair-verify",
         QByteArray::fromHex("060109"),
         {true, 2},
         AirPlayHomeKitPairing::Step::Failed,
         "pair-verify M2: the receiver sent State 09 instead"},
        {"pair-setup M4 while verifying",
         QByteArray::fromHex("060104"),
         {true, 2},
         AirPlayHomeKitPairing::Step::Failed,
         "pair-verify M2: the receiver sent State 04 instead"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AirPlayHomeKitPairing::Step step = pairing.handleReply(c.body, c.awaited);
        EXPECT_EQ(step.kind, c.kind);
        // An empty expected error matches any text, so the Verified case checks only the kind.
        EXPECT_TRUE(step.error.contains(QString::fromLatin1(c.error))) << step.error.toStdString();
        if (step.kind == AirPlayHomeKitPairing::Step::BackOff) {
            // A back-off reply that carries a delay item of 0x30 must wait 0x30 (48). Without that
            // item the delay is 30.
            EXPECT_EQ(step.retryDelay, c.body.contains(QByteArray::fromHex("0801")) ? 0x30 : 30);
        }
    }
    // A code with no message of its own gets the generic unknown-error text.
    EXPECT_EQ(AirPlayHomeKitPairing::pairingErrorMessageFromCode(9), "Device returned unknown error.");
}

// The reply each connection state waits for; outside pairing none.
TEST(AirPlayHomeKitPairing, AwaitedReplyOfEachState)
{
    const struct
    {
        qint64 state;
        const char* awaited;
    } cases[] = {
        {AirPlayConnectionStatePairSetup1, "pair-setup M2"},
        {AirPlayConnectionStatePairSetup3, "pair-setup M4"},
        {AirPlayConnectionStatePairSetup5, "pair-setup M6"},
        {AirPlayConnectionStatePairVerify1, "pair-verify M2"},
        {AirPlayConnectionStatePairVerify2, "pair-verify M4"},
        {AirPlayConnectionStatePairingStarted, ""},
        {AirPlayConnectionStateSetup1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const auto awaited = AirPlayHomeKitPairing::awaitedIn(c.state);
        // States outside pair-setup and pair-verify yield no awaited reply, which is compared here
        // as an empty name.
        EXPECT_EQ(awaited ? awaited->name() : QString(), QString::fromLatin1(c.awaited));
    }
}

} // namespace
