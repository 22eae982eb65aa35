// An AirPlay receiver lost while it plays, with the application's controller as the sender's host
// and an alert that stays open as long as a user reads it (longer than the transport's 5-s close
// timer): the alert opens once the connection's handler that saw the loss has returned. This
// test also runs under valgrind (see tests/CMakeLists.txt), which reports any use of what the
// alert's event loop freed.

#include "AirPlaySenderFixtures.h"
#include "ScriptedAirPlayReceiver.h"

#include "base/MVNetworkUtils.h"
#include "base/MVUserDefaults.h"
#include "core/NestedAlertController.h"

#include "../media/MediaFixtures.h"
#include "support/LoopbackInterface.h"
#include "support/PeerNetwork.h"
#include "support/TestUtils.h"

#include <QFileInfo>
#include <QStandardPaths>

namespace {

using namespace std::chrono_literals;

class AirPlayLostDeviceAlertTest : public mv::test::AirPlaySenderFixture
{
protected:
    void SetUp() override
    {
        AirPlaySenderFixture::SetUp();
        if (QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
            MV_PEER_SKIP_OR_FAIL("ffprobe is not installed");
        // The URLs handed over name 127.0.0.1: the only interface the sender sees.
        mv::test::useLoopbackInterfaceOnly(QStringLiteral("mvtest0"));
        MVUserDefaults::store().setBool("UseNativePlayback", true);
        MVUserDefaults::store().setBool("EnableFirewallCheck", false);
        prompt.answers = {QStringLiteral("1234")};
    }
    void TearDown() override
    {
        MVNetworkUtils::setInterfaceTableProvider({});
        AirPlaySenderFixture::TearDown();
    }

    // A sender to the receiver with a short reply deadline, adopted by host to play clip: host
    // holds it, the test only watches it.
    static std::weak_ptr<AirPlaySender> adoptSender(mv::test::NestedAlertController& host,
                                                    const ScriptedAirPlayReceiver& receiver,
                                                    const QString& clip)
    {
        host.streaming.serveFile = [](const QString& path, const QString&, const QString&) {
            return QFileInfo(path).fileName();
        };
        host.streaming.filePort = [] { return quint16(1); };
        const auto made = AirPlaySender::create(mv::test::airPlayService({}, receiver.port()));
        made->setReplyTimeout(1000);
        host.adopt(made, clip);
        return made;
    }
};

// The receiver takes the stream, then is lost on the way: it goes silent (the connection's reply
// deadline ends the stream) or sends what no receiver sends (the socket's handler ends it). The
// stream ends with one alert, shown after that handler had returned: nothing of it holds the
// sender when the alert's loop ends, and the socket that the transport closed and that deleted
// itself meanwhile was no longer in use.
TEST_F(AirPlayLostDeviceAlertTest, ReceiverLostWhilePlaying)
{
    const QString clip = mv::test::MediaFixtures::makeMp4(dir.path(), QStringLiteral("silent"), 20);
    ASSERT_FALSE(clip.isEmpty());
    const struct
    {
        const char* name;
        QByteArray laterAnswer; // to every request after the hand-over; empty: none
    } cases[] = {
        {"silent", {}},
        {"malformed answers", "HTTP/1.1 200 OK\r\nContent-Length: nonsense\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAirPlayReceiver receiver;
        receiver.answer = [&c](const QByteArray& line) -> QByteArray {
            if (line == "POST /play")
                return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            if (line == "POST /reverse")
                return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n";
            return c.laterAnswer;
        };
        ASSERT_TRUE(receiver.listen());
        mv::test::NestedAlertController host;
        const std::weak_ptr<AirPlaySender> sender = adoptSender(host, receiver, clip);
        bool heldThroughTheAlert = false;
        host.alerts.afterHold = [&] { heldThroughTheAlert = !sender.expired(); };
        sender.lock()->play(QUrl::fromLocalFile(clip), 0);

        ASSERT_TRUE(mv::test::waitUntil([&] { return host.settled(); }, 90s))
            << host.alerts.shown.join('\n').toStdString();
        EXPECT_EQ(host.alerts.shown, QStringList{QStringLiteral("Lost the connection to Den")});
        EXPECT_FALSE(heldThroughTheAlert);
        EXPECT_TRUE(sender.expired());
        EXPECT_EQ(host.controller.playingItem(), nullptr);
    }
}

// A receiver that answers "/play" with a digest challenge. The question for the password is asked
// once the socket's handler that read the challenge has returned, and stays open as long as a
// user types (longer than the reply deadline and the transport's close timer). A receiver that
// closes its connections meanwhile ends the stream with one alert; nothing uses the connection the
// stream let go, and once the question and the alert are answered nothing holds the sender. A
// password typed while the receiver waits answers the challenge and the stream plays.
TEST_F(AirPlayLostDeviceAlertTest, PasswordAskedForWhileTheReceiverWaitsOrLeaves)
{
    const QString clip = mv::test::MediaFixtures::makeMp4(dir.path(), QStringLiteral("silent"), 20);
    ASSERT_FALSE(clip.isEmpty());
    const struct
    {
        const char* name;
        bool receiverLeaves; // closes its connections while the question is open
    } cases[] = {
        {"receiver leaves while the user types", true},
        {"password typed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompt.reset({QStringLiteral("1234")});
        ScriptedAirPlayReceiver receiver;
        receiver.answer = [&receiver](const QByteArray& line) -> QByteArray {
            if (line == "POST /play" && receiver.count(line) == 1)
                return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"AirPlay\", "
                       "nonce=\"4f1c\"\r\nContent-Length: 0\r\n\r\n";
            if (line == "POST /play")
                return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            if (line == "POST /reverse")
                return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n";
            return {};
        };
        ASSERT_TRUE(receiver.listen());
        mv::test::NestedAlertController host;
        const std::weak_ptr<AirPlaySender> sender = adoptSender(host, receiver, clip);
        int alertsDuringThePrompt = -1;
        prompt.during = [&] {
            if (c.receiverLeaves)
                receiver.closeConnections();
            QEventLoop loop;
            QTimer::singleShot(mv::test::NestedLoopAlerts::holdMs(), &loop, &QEventLoop::quit);
            loop.exec();
            alertsDuringThePrompt = int(host.alerts.shown.size());
        };
        sender.lock()->play(QUrl::fromLocalFile(clip), 0);

        if (c.receiverLeaves) {
            ASSERT_TRUE(mv::test::waitUntil([&] { return host.settled(); }, 90s))
                << host.alerts.shown.join('\n').toStdString();
            EXPECT_EQ(host.alerts.shown, QStringList{QStringLiteral("Could not connect to Den")});
            // The alert opens over the question, which holds the sender until it is answered;
            // then nothing does.
            EXPECT_TRUE(sender.expired());
            EXPECT_EQ(host.controller.playingItem(), nullptr);
            EXPECT_EQ(receiver.count("POST /play"), 1);
        } else {
            ASSERT_TRUE(mv::test::waitUntil(
                [&] {
                    const auto current = sender.lock();
                    return current && current->state() == MVDeviceSenderStatePlaying;
                },
                90s))
                << host.alerts.shown.join('\n').toStdString();
            EXPECT_EQ(receiver.count("POST /play"), 2);
            // The receiver waited while the user typed: no deadline ended the stream.
            EXPECT_EQ(alertsDuringThePrompt, 0);
            // Then it goes silent, and the stream ends as with any receiver lost on the way.
            ASSERT_TRUE(mv::test::waitUntil([&] { return host.settled(); }, 90s))
                << host.alerts.shown.join('\n').toStdString();
            EXPECT_EQ(host.alerts.shown, QStringList{QStringLiteral("Lost the connection to Den")});
            EXPECT_TRUE(sender.expired());
        }
        EXPECT_EQ(prompt.asked.size(), 1);
        prompt.during = nullptr;
    }
}

} // namespace
