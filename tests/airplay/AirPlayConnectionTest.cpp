// The control connection: message parsing, the encrypted framing, digest answers, property lists,
// and the connection against an independent fake receiver (tests/fakes/fake_airplay_receiver.py).

#include "airplay/AirPlayChannelCipher.h"
#include "airplay/AirPlayMessage.h"
#include "airplay/AirPlayPlist.h"
#include "airplay/AirPlaySenderConnection.h"

#include "AirPlayProbe.h"
#include "FakeAirPlayReceiver.h"
#include "ScriptedAirPlayConnection.h"
#include "support/MdnsLab.h"
#include "support/TestUtils.h"

#include <QEventLoop>
#include <QLocale>

#include <QProcess>
#include <QTimeZone>
#include <QTimer>
#include <functional>

#include <gtest/gtest.h>

namespace {

TEST(AirPlayMessageParser, CutsMessagesAtAnySplit)
{
    const QByteArray first = "RTSP/1.0 200 OK\r\nCSeq: 1\r\ncontent-length: 5\r\n\r\nhello";
    const QByteArray second = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"raop\"\r\n\r\n";
    const QByteArray stream = first + second;
    // Fed in two pieces split at every byte boundary: the same two messages every time.
    for (qsizetype split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE(split);
        QByteArray buffer = stream.left(split);
        QList<AirPlayMessage> messages;
        AirPlayMessage message;
        while (AirPlayMessageParser::take(buffer, false, &message) == AirPlayMessageParser::Result::Message)
            messages.append(message);
        buffer += stream.mid(split);
        while (AirPlayMessageParser::take(buffer, false, &message) == AirPlayMessageParser::Result::Message)
            messages.append(message);
        ASSERT_EQ(messages.size(), 2);
        EXPECT_EQ(messages[0].statusCode, 200);
        EXPECT_EQ(messages[0].version, "RTSP/1.0");
        EXPECT_EQ(messages[0].body, "hello");
        EXPECT_EQ(messages[0].header("Content-Length"), "5");
        EXPECT_EQ(messages[1].statusCode, 401);
        EXPECT_TRUE(messages[1].body.isEmpty()) << "no Content-Length: no body";
        EXPECT_EQ(messages[1].header("www-authenticate"), "Digest realm=\"raop\"");
        EXPECT_TRUE(buffer.isEmpty());
    }

    // A receiver's own requests may end in RTSP/1.0.
    QByteArray request = "POST /command RTSP/1.0\r\nContent-Length: 2\r\n\r\nabGET";
    AirPlayMessage message;
    ASSERT_EQ(AirPlayMessageParser::take(request, true, &message), AirPlayMessageParser::Result::Message);
    EXPECT_EQ(message.method, "POST");
    EXPECT_EQ(message.uri, "/command");
    EXPECT_EQ(request, "GET");
}

TEST(AirPlayMessageParser, RefusesWhatIsNoMessageOrTooLarge)
{
    const QList<QPair<const char*, QByteArray>> cases = {
        {"status line of another protocol", "SIP/2.0 200 OK\r\n\r\n"},
        {"non-numeric status", "HTTP/1.1 2x0 OK\r\n\r\n"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
        {"length beyond the bound", "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n"},
        {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n"},
        {"head without end", "HTTP/1.1 200 OK\r\n" + QByteArray(20000, 'a')},
        // Taken as a message without body, its chunks would be read as the next message.
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"chunked with a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                  "5\r\nhello\r\n0\r\n\r\n"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        QByteArray buffer = bytes;
        AirPlayMessage message;
        EXPECT_EQ(AirPlayMessageParser::take(buffer, false, &message), AirPlayMessageParser::Result::Invalid);
    }
}

// The head limit counts the head with its empty line, wherever a read ends: a head of
// kMaxHeadBytes is read, one byte more is refused, whole or in two pieces.
TEST(AirPlayMessageParser, HeadLimitIsTheSameForAnySplit)
{
    const int limit = AirPlayMessageParser::kMaxHeadBytes;
    const QByteArray start = "HTTP/1.1 200 OK\r\nX-Padding: ";
    for (int headSize = limit - 3; headSize <= limit + 3; ++headSize) {
        const QByteArray head = start + QByteArray(headSize - start.size() - 4, 'p') + "\r\n\r\n";
        const AirPlayMessageParser::Result expected =
            headSize <= limit ? AirPlayMessageParser::Result::Message : AirPlayMessageParser::Result::Invalid;
        for (qsizetype split = limit - 8; split <= head.size(); ++split) {
            QByteArray buffer = head.left(split);
            AirPlayMessage message;
            AirPlayMessageParser::Result result = AirPlayMessageParser::take(buffer, false, &message);
            if (result == AirPlayMessageParser::Result::NeedMore) {
                buffer += head.mid(split);
                result = AirPlayMessageParser::take(buffer, false, &message);
            }
            EXPECT_EQ(result, expected) << "head of " << headSize << " bytes split at " << split;
        }
    }
}

TEST(AirPlayChannelCipher, FramesA2500ByteMessageAndDecodesItAtAnySplit)
{
    const QByteArray keyA(32, '\x01');
    const QByteArray keyB(32, '\x02');
    AirPlayChannelCipher sender;
    ASSERT_TRUE(sender.setKeysForTesting(keyA, keyB));
    QByteArray message(2500, '\0');
    for (int i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>(i * 7);
    const QByteArray frames = sender.encrypt(message);
    ASSERT_EQ(frames.size(), 2500 + 3 * (2 + 16));
    EXPECT_EQ(sender.outgoingCount(), 3u);
    // Lengths 1024, 1024, 452, each before its frame.
    EXPECT_EQ(frames.mid(0, 2), QByteArray("\x00\x04", 2));
    EXPECT_EQ(frames.mid(1042, 2), QByteArray("\x00\x04", 2));
    EXPECT_EQ(frames.mid(2084, 2), QByteArray("\xc4\x01", 2));

    for (qsizetype split = 0; split <= frames.size(); ++split) {
        AirPlayChannelCipher receiver;
        ASSERT_TRUE(receiver.setKeysForTesting(keyB, keyA));
        QByteArray buffer = frames.left(split);
        QByteArray plaintext;
        int decoded = 0;
        while (receiver.decryptFrame(buffer, &plaintext) == AirPlayChannelCipher::Result::Frame)
            ++decoded;
        buffer += frames.mid(split);
        while (receiver.decryptFrame(buffer, &plaintext) == AirPlayChannelCipher::Result::Frame)
            ++decoded;
        ASSERT_EQ(decoded, 3) << "split at " << split;
        ASSERT_EQ(plaintext, message) << "split at " << split;
        EXPECT_EQ(receiver.incomingCount(), 3u);
    }

    // A flipped bit fails the frame; a length over 1024 is refused before any decryption.
    AirPlayChannelCipher receiver;
    receiver.setKeysForTesting(keyB, keyA);
    QByteArray tampered = frames;
    tampered[100] = static_cast<char>(tampered[100] ^ 0x01);
    QByteArray plaintext;
    EXPECT_EQ(receiver.decryptFrame(tampered, &plaintext), AirPlayChannelCipher::Result::Failed);
    EXPECT_TRUE(plaintext.isEmpty());
    QByteArray oversized("\x01\x04", 2);
    EXPECT_EQ(receiver.decryptFrame(oversized, &plaintext), AirPlayChannelCipher::Result::Failed);
}

TEST(AirPlayChannelCipher, ASecondSetUpOnTheSameCipherCountsFromZeroAgain)
{
    // A hand-over sets the connection up again: new pair-verify, new keys, and a receiver whose
    // counters start at 0. Counters left over from the first stream fail every frame after it.
    const QByteArray keyA(32, '\x01');
    const QByteArray keyB(32, '\x02');
    const QByteArray secret(32, '\x03');
    AirPlayChannelCipher sender;
    AirPlayChannelCipher receiver;
    ASSERT_TRUE(sender.setKeysForTesting(keyA, keyB));
    ASSERT_TRUE(receiver.setKeysForTesting(keyB, keyA));
    for (int i = 0; i < 3; ++i) {
        QByteArray toReceiver = sender.encrypt("first stream");
        QByteArray toSender = receiver.encrypt("reply");
        QByteArray plaintext;
        ASSERT_EQ(receiver.decryptFrame(toReceiver, &plaintext), AirPlayChannelCipher::Result::Frame);
        ASSERT_EQ(sender.decryptFrame(toSender, &plaintext), AirPlayChannelCipher::Result::Frame);
    }
    ASSERT_EQ(sender.outgoingCount(), 3u);
    ASSERT_EQ(sender.incomingCount(), 3u);

    // Derived keys, as the connection sets them, reset both directions too.
    ASSERT_TRUE(sender.setKeys(secret, AirPlayChannelCipher::Channel::Control));
    EXPECT_EQ(sender.outgoingCount(), 0u);
    EXPECT_EQ(sender.incomingCount(), 0u);

    ASSERT_TRUE(sender.setKeysForTesting(keyA, keyB));
    AirPlayChannelCipher newReceiver;
    ASSERT_TRUE(newReceiver.setKeysForTesting(keyB, keyA));
    QByteArray toReceiver = sender.encrypt("second stream");
    QByteArray toSender = newReceiver.encrypt("reply");
    QByteArray plaintext;
    EXPECT_EQ(newReceiver.decryptFrame(toReceiver, &plaintext), AirPlayChannelCipher::Result::Frame);
    EXPECT_EQ(plaintext, "second stream");
    EXPECT_EQ(sender.decryptFrame(toSender, &plaintext), AirPlayChannelCipher::Result::Frame);
}

TEST(AirPlaySenderConnection, DigestAnswersAndDates)
{
    // RFC 2617 section 3.5 inputs, answered without qop.
    const QByteArray authorization = AirPlaySenderConnection::digestAuthorization(
        "Mufasa", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "Circle Of Life", "GET",
        "/dir/index.html");
    EXPECT_EQ(AirPlaySenderConnection::quotedSubHeaderFieldValue("response", authorization),
              "670fd8c2df070c60b045671b8b24ff02");
    EXPECT_TRUE(
        authorization.startsWith("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\""));
    EXPECT_EQ(
        AirPlaySenderConnection::quotedSubHeaderFieldValue("nonce", "Digest realm=\"r\", nonce=\"abc\""),
        "abc");
    EXPECT_EQ(AirPlaySenderConnection::quotedSubHeaderFieldValue("nonce", "Digest realm=\"r\""),
              QByteArray());

    // English names and GMT whatever the user's locale and zone.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QDateTime date(QDate(2026, 12, 12), QTime(23, 5, 9), QTimeZone("Europe/Berlin"));
    EXPECT_EQ(AirPlaySenderConnection::dateAsString(date), "Sat, 12 Dec 2026 22:05:09 GMT");
    QLocale::setDefault(previous);
}

// The password or code that a reply asks for: the question (a window whose event loop runs while
// the user types) is asked after the handler that read the reply has returned, no reply deadline
// runs out meanwhile, and the step goes on with the answer. A connection that the receiver closes
// or that its owner lets go while the question is open does not go on, and nothing of it is used.
TEST(AirPlaySenderConnection, CredentialsAreAskedForOutsideTheReplyHandler)
{
    struct TypingDelegate : ProbeDelegate
    {
        std::function<void()> during; // while the window is open
        const bool* feeding = nullptr;
        bool askedInsideTheHandler = false;
        std::optional<QString> passwordDistinctFromPrevious(const QStringList& previous) override
        {
            askedInsideTheHandler = askedInsideTheHandler || *feeding;
            if (during)
                during();
            return ProbeDelegate::passwordDistinctFromPrevious(previous);
        }
    };
    enum class Meanwhile
    {
        Nothing,
        ReceiverCloses,
        OwnerLetsGo
    };
    const struct
    {
        const char* name;
        bool airPlay2;
        bool pairing; // the question follows "/pair-pin-start"
        QByteArray reply;
        QByteArray next; // what the answer makes the connection send
    } steps[] = {
        {"digest challenge", false, false,
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"AirPlay\", nonce=\"9e\"\r\n"
         "Content-Length: 0\r\n\r\n",
         "Authorization: Digest username=\"AirPlay\""},
        {"legacy pairing code", false, true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         "POST /pair-setup-pin "},
        {"pair-setup code", true, true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "POST /pair-setup "},
        {"legacy code asked for by 470", false, false,
         "HTTP/1.1 470 Connection Authorization Required\r\nContent-Length: 0\r\n\r\n",
         "POST /pair-setup-pin "},
    };
    const int timeoutMs = mv::test::scaledMs(200);
    for (const auto& step : steps) {
        for (const Meanwhile meanwhile :
             {Meanwhile::Nothing, Meanwhile::ReceiverCloses, Meanwhile::OwnerLetsGo}) {
            SCOPED_TRACE(std::string(step.name) + ", meanwhile " + std::to_string(int(meanwhile)));
            QByteArray written;
            auto owned = std::make_unique<mv::test::ScriptedTransport>(&written);
            mv::test::ScriptedTransport* const transport = owned.get();
            auto connection = std::make_unique<ProbeConnection>("127.0.0.1", QString(), 7000,
                                                                "0x0a0b0c0d0e0f", std::move(owned));
            bool feeding = false;
            TypingDelegate delegate;
            delegate.feeding = &feeding;
            delegate.passwords = {QStringLiteral("1234")};
            connection->setDelegate(&delegate);
            connection->setIsAirPlay2(step.airPlay2);
            connection->setReplyTimeout(timeoutMs);
            connection->setup();
            transport->connected();
            if (step.pairing)
                connection->startPairing();
            else
                connection->request();
            // A second request waits for its reply all the while.
            connection->request();

            int failuresWhileAsked = -1;
            delegate.during = [&] {
                if (meanwhile == Meanwhile::ReceiverCloses)
                    transport->closedByPeer();
                else if (meanwhile == Meanwhile::OwnerLetsGo)
                    connection.reset();
                QEventLoop loop;
                QTimer::singleShot(3 * timeoutMs, &loop, &QEventLoop::quit);
                loop.exec();
                failuresWhileAsked = int(delegate.failures.size());
            };
            written.clear();
            feeding = true;
            transport->feed(step.reply);
            feeding = false;
            ASSERT_TRUE(mv::test::waitUntil([&] { return failuresWhileAsked >= 0; }));
            EXPECT_FALSE(delegate.askedInsideTheHandler);
            EXPECT_EQ(delegate.offered.size(), 1);
            switch (meanwhile) {
            case Meanwhile::Nothing:
                EXPECT_EQ(failuresWhileAsked, 0) << delegate.failures.join('\n').toStdString();
                EXPECT_TRUE(written.contains(step.next)) << written.toStdString();
                break;
            case Meanwhile::ReceiverCloses:
                EXPECT_EQ(delegate.failures.size(), 1);
                EXPECT_TRUE(written.isEmpty()) << written.toStdString();
                EXPECT_TRUE(connection->previouslyUsedPasswords().isEmpty());
                break;
            case Meanwhile::OwnerLetsGo:
                EXPECT_TRUE(delegate.failures.isEmpty());
                EXPECT_TRUE(written.isEmpty()) << written.toStdString();
                break;
            }
        }
    }
}

TEST(AirPlayPlist, BinaryAndXmlRoundTrips)
{
    const QVariantMap value = {
        {"qualifier", QVariantList{"txtAirPlay"}},
        {"Start-Position", 0.25},
        {"data", QByteArray("\x00\x01", 2)},
        {"count", 7},
        {"flag", true},
        {"nested", QVariantMap{{"name", QString::fromUtf8("Wohnzimmer \xc3\xa4")}}},
    };
    const QByteArray binary = AirPlayPlist::toBinary(value);
    ASSERT_TRUE(binary.startsWith("bplist00"));
    const QVariantMap back = AirPlayPlist::parse(binary).toMap();
    EXPECT_EQ(back.value("qualifier").toList(), QVariantList{"txtAirPlay"});
    EXPECT_DOUBLE_EQ(back.value("Start-Position").toDouble(), 0.25);
    EXPECT_EQ(back.value("data").toByteArray(), QByteArray("\x00\x01", 2));
    EXPECT_EQ(back.value("count").toLongLong(), 7);
    EXPECT_TRUE(back.value("flag").toBool());
    EXPECT_EQ(back.value("nested").toMap().value("name").toString(),
              QString::fromUtf8("Wohnzimmer \xc3\xa4"));

    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                           "<key>duration</key><real>12.5</real><key>userExit</key><integer>1</integer>"
                           "</dict></plist>";
    const QVariantMap parsed = AirPlayPlist::parse(xml).toMap();
    EXPECT_DOUBLE_EQ(parsed.value("duration").toDouble(), 12.5);
    EXPECT_EQ(parsed.value("userExit").toInt(), 1);
    EXPECT_FALSE(AirPlayPlist::parse("not a plist").isValid());
    EXPECT_FALSE(
        AirPlayPlist::parse("<!DOCTYPE x [<!ENTITY a \"b\">]><plist><string>&a;</string></plist>").isValid());
}

using FakeReceiver = FakeAirPlayReceiver;

bool cryptographyAvailable()
{
    return FakeAirPlayReceiver::available();
}

// A connection to the fake receiver with its delegate, set up.
struct Session
{
    explicit Session(int port, bool airPlay2 = false, const QByteArray& secret = {},
                     const QStringList& passwords = {})
        : connection("127.0.0.1", QString(), port, "AA:BB:CC:DD:EE:FF")
    {
        delegate.passwords = passwords;
        connection.setDelegate(&delegate);
        connection.setIsAirPlay2(airPlay2);
        if (!secret.isEmpty())
            connection.setAuthSecretData(secret);
        connection.setup();
    }
    // Waits until `done` holds or the connection failed; false on the time-out.
    bool settled(const std::function<bool()>& done)
    {
        return mv::test::waitUntil([&] { return done() || !delegate.failures.isEmpty(); });
    }
    std::string failures() const { return delegate.failures.join("; ").toStdString(); }

    ProbeDelegate delegate;
    ProbeConnection connection;
};

TEST(AirPlaySenderConnectionPeer, DigestAuthenticationAgainstTheFakeReceiver)
{
    if (!cryptographyAvailable())
        MV_PEER_SKIP_OR_FAIL("python3-cryptography is not installed");
    FakeReceiver receiver;
    ASSERT_EQ(receiver.start({"--password", "secret"}).toStdString(), "");
    Session session(receiver.port(), false, {}, {"wrong", "secret"});
    session.connection.request();
    ASSERT_TRUE(session.settled([&] { return !session.connection.replies.isEmpty(); })) << "no answer";
    ASSERT_TRUE(session.delegate.failures.isEmpty()) << session.failures();
    EXPECT_EQ(session.connection.replies.size(), 1);
    EXPECT_EQ(session.connection.replies.first().statusCode, 200);
    EXPECT_EQ(AirPlayPlist::parse(session.connection.replies.first().body).toMap().value("uri").toString(),
              "/info");
    // The second answer was asked for with the first one listed as tried.
    ASSERT_EQ(session.delegate.offered.size(), 2);
    EXPECT_EQ(session.delegate.offered[1], QStringList{"wrong"});

    // No password at all: nothing more is sent, the connection waits.
    Session refused(receiver.port());
    refused.connection.request();
    ASSERT_TRUE(mv::test::waitUntil([&] { return refused.delegate.offered.size() == 1; }));
    mv::test::spinEventLoop(std::chrono::milliseconds(300));
    EXPECT_TRUE(refused.connection.replies.isEmpty());
    EXPECT_TRUE(refused.delegate.failures.isEmpty());
}

TEST(AirPlaySenderConnectionPeer, EncryptedChannelAgainstTheFakeReceiver)
{
    if (!cryptographyAvailable())
        MV_PEER_SKIP_OR_FAIL("python3-cryptography is not installed");
    const QByteArray secret =
        QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    FakeReceiver receiver;
    ASSERT_EQ(receiver.start({"--shared-secret", QString::fromLatin1(secret.toHex())}).toStdString(), "");
    Session session(receiver.port(), true);
    ProbeConnection& connection = session.connection;
    connection.setAccessorySharedKey(secret);
    ASSERT_TRUE(connection.setCiphers());

    // A reply of several frames, then a second request on the same counters; the RTSP status
    // line of the plaintext is a reply like any other.
    connection.path = "/big";
    connection.version = "RTSP/1.0";
    connection.request();
    ASSERT_TRUE(session.settled([&] { return !connection.replies.isEmpty(); }));
    ASSERT_TRUE(session.delegate.failures.isEmpty()) << session.failures();
    EXPECT_EQ(connection.replies.first().version, "RTSP/1.0");
    EXPECT_EQ(AirPlayPlist::parse(connection.replies.first().body).toMap().value("data").toByteArray().size(),
              3000);
    connection.path = "/info";
    connection.request();
    ASSERT_TRUE(session.settled([&] { return connection.replies.size() == 2; }));
    EXPECT_EQ(AirPlayPlist::parse(connection.replies.last().body).toMap().value("count").toInt(), 2);

    // A frame that fails its tag ends the connection with a failure the sender hears about.
    connection.path = "/tamper";
    connection.request();
    ASSERT_TRUE(session.settled([] { return false; })) << "no failure was reported";
    EXPECT_TRUE(session.delegate.failures.first().contains("authentication")) << session.failures();
    EXPECT_EQ(connection.replies.size(), 2);
}

// HomeKit-style pair-setup and pair-verify against the fake accessory, then the encrypted
// channel with the keys of the verification; a second connection verifies with the stored secret.
TEST(AirPlaySenderConnectionPeer, HomeKitPairingAgainstTheFakeReceiver)
{
    if (!cryptographyAvailable())
        MV_PEER_SKIP_OR_FAIL("python3-cryptography is not installed");
    FakeReceiver receiver;
    ASSERT_EQ(receiver.start({"--pin", "3939"}).toStdString(), "");
    Session session(receiver.port(), true);
    session.connection.pairSetupWithPin("3939");
    ASSERT_TRUE(session.settled([&] { return session.connection.paired; }));
    ASSERT_TRUE(session.delegate.failures.isEmpty()) << session.failures();
    ASSERT_EQ(session.delegate.saved.size(), 1);
    // The secret, the receiver's long-term key and its identifier.
    EXPECT_EQ(session.delegate.saved.first().mid(64), "FA:KE:AC:CE:55:01");
    EXPECT_TRUE(session.connection.isEncrypted());
    session.connection.request();
    ASSERT_TRUE(session.settled([&] { return !session.connection.replies.isEmpty(); })) << session.failures();
    EXPECT_EQ(AirPlayPlist::parse(session.connection.replies.first().body).toMap().value("uri").toString(),
              "/info");

    Session again(receiver.port(), true, session.delegate.saved.first());
    again.connection.pairVerifyM1();
    ASSERT_TRUE(again.settled([&] { return again.connection.paired; }));
    EXPECT_TRUE(again.delegate.failures.isEmpty()) << again.failures();
    EXPECT_TRUE(again.connection.isEncrypted());

    // Another receiver at that address (its own long-term key) is refused, and a fresh pairing is
    // offered (the user gives no code here); so is the paired one when its signature is tampered.
    FakeReceiver impostor;
    ASSERT_EQ(impostor.start({"--pin", "3939"}).toStdString(), "");
    FakeReceiver tampering;
    ASSERT_EQ(tampering.start({"--pin", "3939", "--tamper-signature"}).toStdString(), "");
    for (const int port : {impostor.port(), tampering.port()}) {
        Session refused(port, true, session.delegate.saved.first());
        if (port == tampering.port()) {
            refused.connection.pairSetupWithPin("3939");
            ASSERT_TRUE(refused.settled([&] { return !refused.delegate.saved.isEmpty(); }));
        } else {
            refused.connection.pairVerifyM1();
        }
        ASSERT_TRUE(refused.settled([&] {
            return refused.connection.state() == AirPlayConnectionStatePairingCancelled;
        })) << "state "
            << refused.connection.state();
        EXPECT_FALSE(refused.connection.paired);
        EXPECT_FALSE(refused.connection.isEncrypted());
        EXPECT_EQ(refused.delegate.offered.size(), 1) << "the user is asked once, nothing is re-sent";
    }

    // A wrong code: the receiver's Error 2 starts pairing over from "/pair-pin-start", where the
    // user (here) gives no code.
    Session wrong(receiver.port(), true);
    wrong.connection.pairSetupWithPin("0000");
    ASSERT_TRUE(wrong.settled([&] {
        return wrong.connection.state() == AirPlayConnectionStatePairingCancelled;
    })) << "state "
        << wrong.connection.state();
    EXPECT_FALSE(wrong.connection.paired);
    EXPECT_EQ(wrong.delegate.offered.size(), 1) << "the wrong code is not re-sent";

    // A password-protected receiver: a wrong password asks for the password again, which is the
    // code of a new pair-setup; no "/pair-pin-start".
    Session password(receiver.port(), true, {}, {"3939"});
    password.connection.setPasswordProtected(true);
    password.connection.pairSetupWithPin("0000");
    ASSERT_TRUE(password.settled([&] { return password.connection.paired; })) << password.failures();
    EXPECT_EQ(password.delegate.offered.size(), 1);
    EXPECT_FALSE(password.connection.sentPaths.contains("/pair-pin-start"));
}

// Pair-setup M4 with the receiver's encrypted signature and certificate: both are opened and logged,
// and pairing goes on.
TEST(AirPlaySenderConnectionPeer, PairSetupM4CertificateIsLogged)
{
    if (!cryptographyAvailable())
        MV_PEER_SKIP_OR_FAIL("python3-cryptography is not installed");
    FakeReceiver receiver;
    ASSERT_EQ(receiver.start({"--pin", "3939", "--m4-certificate"}).toStdString(), "");
    Session session(receiver.port(), true);
    testing::internal::CaptureStdout();
    session.connection.pairSetupWithPin("3939");
    const bool paired = session.settled([&] { return session.connection.paired; });
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(paired);
    EXPECT_TRUE(session.delegate.failures.isEmpty()) << session.failures();
    // A 64-byte signature and a 300-byte certificate (in two fragments) as TLV8, with the tag.
    EXPECT_NE(log.find("[AirPlay] Encrypted data is available (386 bytes).\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[AirPlay] Signature: 64 bytes, certificate: : 300 bytes\n"), std::string::npos);
}

// Receivers that answer a pairing step with what does not move it on: an earlier reply again, a
// State of no step, "100 Continue" and nothing more, or a closed connection. Pairing fails with the
// step named, within the reply deadline, after a few requests (a replay once ran the step again
// for every reply, some 1,800 rounds a second).
TEST(AirPlaySenderConnectionPeer, PairingStepsThatDoNotMoveOnFailIt)
{
    if (!cryptographyAvailable())
        MV_PEER_SKIP_OR_FAIL("python3-cryptography is not installed");
    // Pair-verify follows pair-setup on the same connection: M1, M3, M5, then verify M1 and M3.
    const struct
    {
        const char* misbehave;
        const char* failure;
        int requests;
    } cases[] = {
        {"replay:m3", "pair-setup M4: the receiver sent State 02 instead", 2},
        {"replay:m5", "pair-setup M6: the receiver sent State 04 instead", 3},
        {"replay:verify-m3", "pair-verify M4: the receiver sent State 02 instead", 5},
        {"state:m1:7", "pair-setup M2: the receiver sent State 07 instead", 1},
        {"state:verify-m1:9", "pair-verify M2: the receiver sent State 09 instead", 4},
        {"status:m1:404 Not Found", "pair-setup 1: the receiver answered \"404 Not Found\"", 1},
        {"continue:m3", "did not answer within", 2},
        {"close:m1", "closed the control connection at pair-setup 1", 1},
        {"close:m3", "closed the control connection at pair-setup 3", 2},
        {"close:verify-m3", "closed the control connection at pair-verify 2", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.misbehave);
        FakeReceiver receiver;
        ASSERT_EQ(receiver.start({"--pin", "3939", "--misbehave", c.misbehave}).toStdString(), "");
        Session session(receiver.port(), true);
        session.connection.setReplyTimeout(mv::test::scaledMs(1500));
        session.connection.pairSetupWithPin("3939");
        ASSERT_TRUE(session.settled([] { return false; })) << "no failure";
        ASSERT_EQ(session.delegate.failures.size(), 1);
        EXPECT_TRUE(session.delegate.failures.first().contains(QString::fromLatin1(c.failure)))
            << session.failures();
        EXPECT_FALSE(session.connection.paired);
        EXPECT_EQ(session.connection.sentPaths.size(), c.requests);
    }
}

TEST(AirPlaySenderConnectionPeer, HomeKitBackOffReachesTheSender)
{
    if (!cryptographyAvailable())
        MV_PEER_SKIP_OR_FAIL("python3-cryptography is not installed");
    FakeReceiver receiver;
    ASSERT_EQ(receiver.start({"--pin", "3939", "--back-off"}).toStdString(), "");
    Session session(receiver.port(), true);
    session.connection.pairSetupWithPin("3939");
    ASSERT_TRUE(session.settled([&] { return !session.delegate.backOffs.isEmpty(); }));
    EXPECT_EQ(session.delegate.backOffs, QList<qint32>{30});
    EXPECT_NE(session.connection.state(), AirPlayConnectionStatePairingStarted)
        << "a back-off does not restart pairing";
}

// Legacy PIN pairing from "/pair-pin-start" against the fake receiver: a wrong code first (470,
// a new code is asked for with the first listed as tried), then the right one; the new secret is
// handed over and verification completes; a second connection verifies with the stored secret.
TEST(AirPlaySenderConnectionPeer, LegacyPinPairingAgainstTheFakeReceiver)
{
    if (!cryptographyAvailable())
        MV_PEER_SKIP_OR_FAIL("python3-cryptography is not installed");
    FakeReceiver receiver;
    ASSERT_EQ(receiver.start({"--legacy-pin", "4711"}).toStdString(), "");
    Session session(receiver.port(), false, {}, {"1111", "4711"});
    session.connection.startPairing();
    ASSERT_TRUE(session.settled([&] { return session.connection.paired; }))
        << "state " << session.connection.state();
    ASSERT_TRUE(session.delegate.failures.isEmpty()) << session.failures();
    EXPECT_EQ(session.connection.state(), AirPlayConnectionStateWorking);
    ASSERT_EQ(session.delegate.offered.size(), 2);
    EXPECT_EQ(session.delegate.offered[1], QStringList{"1111"});
    ASSERT_EQ(session.delegate.saved.size(), 1);
    EXPECT_EQ(session.delegate.saved.first().size(), 64) << "the secret and the receiver's key";

    Session again(receiver.port(), false, session.delegate.saved.first());
    again.connection.doPairVerify1();
    ASSERT_TRUE(again.settled([&] { return again.connection.paired; }));
    EXPECT_TRUE(again.delegate.failures.isEmpty()) << again.failures();

    // A secret stored without the receiver's key cannot verify it: it is forgotten and the
    // receiver paired again (one code asked for), with a new record that holds the key.
    Session keyless(receiver.port(), false, session.delegate.saved.first().left(32), {"4711"});
    keyless.connection.doPairVerify1();
    ASSERT_TRUE(keyless.settled([&] { return keyless.connection.paired; })) << keyless.failures();
    EXPECT_TRUE(keyless.delegate.failures.isEmpty()) << keyless.failures();
    EXPECT_EQ(keyless.delegate.offered.size(), 1);
    ASSERT_EQ(keyless.delegate.saved.size(), 1);
    EXPECT_EQ(keyless.delegate.saved.first().size(), 64);
    EXPECT_NE(keyless.delegate.saved.first().left(32), session.delegate.saved.first().left(32));
}

// A receiver whose signature in verification is tampered is refused after a complete pairing.
TEST(AirPlaySenderConnectionPeer, LegacyVerificationRefusesATamperedSignature)
{
    if (!cryptographyAvailable())
        MV_PEER_SKIP_OR_FAIL("python3-cryptography is not installed");
    FakeReceiver receiver;
    ASSERT_EQ(receiver.start({"--legacy-pin", "4711", "--tamper-signature"}).toStdString(), "");
    Session session(receiver.port(), false, {}, {"4711"});
    session.connection.startPairing();
    ASSERT_TRUE(session.settled([&] { return session.connection.paired; }));
    ASSERT_EQ(session.delegate.saved.size(), 1);
    EXPECT_FALSE(session.connection.paired);
    EXPECT_EQ(session.connection.state(), AirPlayConnectionStatePairingFailed);
    EXPECT_TRUE(session.failures().find("signature is not valid") != std::string::npos) << session.failures();
}

} // namespace
