// The Chromecast sender against the fake Cast device (tests/fakes/fake_cast_receiver.py) on
// 127.0.0.1 when the device misbehaves or another sender takes it, and the pictures it announces.
// The fake does not fetch here: the file server is a stand-in that records what it was asked to
// serve.

#include "renderers/ChromecastSender.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderFakes.h"
#include "media/HLSCapturedStreamServer.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "renderers/CastFoundAgainCheck.h"
#include "renderers/OCCastProtocol.h"
#include "renderers/OCDefaultMediaReceiverController.h"
#include "renderers/OCDeviceManager.h"

#include "../media/MediaFixtures.h"
#include "ChromecastFakeReceiver.h"
#include "ControllerQuitRig.h"
#include "StdoutCapture.h"
#include "core/ReceiverOverIPv6Check.h"
#include "support/TestUtils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace std::chrono_literals;
using mv::test::ChromecastFakeReceiver;

class ChromecastSenderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MV_REQUIRE_PEER(ChromecastFakeReceiver::missingPrerequisite());
        MVUserDefaults::store().setBool("UseNativePlayback", true);
        MVUserDefaults::store().setBool("EnableFirewallCheck", false);
        host.serveFile = [this](const QString& path, const QString& mime, const QString&) {
            served.append({path, mime});
            return QFileInfo(path).fileName();
        };
        host.filePort = [] { return quint16(1); };
    }
    void TearDown() override
    {
        if (sender)
            sender->stopPlayback();
        mv::test::spinEventLoop(100ms);
    }

    void startFake(const QStringList& arguments = {})
    {
        fake = std::make_unique<ChromecastFakeReceiver>();
        ASSERT_TRUE(fake->start(arguments));
        sender = std::make_shared<ChromecastSender>(std::make_shared<OCDevice>(
            QStringLiteral("id"), QStringLiteral("Fake"), QStringLiteral("Chromecast"),
            QStringLiteral("127.0.0.1"), fake->port()));
        sender->setHost(&host);
        host.current = sender.get();
        host.sender = sender.get();
    }
    // Plays from `start` (the item's stored point too, past the first seconds) and waits until the
    // device holds the media session.
    void playAndWaitForTheLoad(const QString& path, int start = 0)
    {
        ASSERT_FALSE(path.isEmpty());
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
        if (start > 2)
            host.item->setLastStoppedTime(start);
        sender->play(QUrl::fromLocalFile(path), float(start));
        ASSERT_TRUE(mv::test::waitUntil(
            [&] {
                return sender->state() == MVDeviceSenderStatePlaying && sender->chromecastReceiverApp() &&
                       sender->chromecastReceiverApp()->mediaSessionId() != 0;
            },
            60s))
            << log.calls.join('\n').toStdString();
    }
    // Four minutes of tiny video with silent sound, made in a moment: the device plays it far
    // longer than a row lasts.
    QString longClip()
    {
        const QString path = folder.filePath(QStringLiteral("long.mp4"));
        if (QFileInfo::exists(path))
            return path;
        // Stereo AAC of silence: a tone would take seconds to encode.
        return mv::test::MediaFixtures::runFFmpeg(
                   {"-f",      "lavfi",     "-i",        "testsrc=size=64x48:rate=5:duration=240",
                    "-f",      "lavfi",     "-i",        "anullsrc=r=8000:cl=stereo",
                    "-t",      "240",       "-c:v",      "libx264",
                    "-preset", "ultrafast", "-pix_fmt",  "yuv420p",
                    "-c:a",    "aac",       "-shortest", path})
                   ? path
                   : QString();
    }
    void playVideo()
    {
        playAndWaitForTheLoad(mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("clip"), 20));
    }
    void deviceSends(const char* source, const char* nameSpace, const QJsonObject& payload, int count = 1)
    {
        fake->command({{QStringLiteral("cmd"), QStringLiteral("send")},
                       {QStringLiteral("source"), QLatin1String(source)},
                       {QStringLiteral("ns"), QLatin1String(nameSpace)},
                       {QStringLiteral("payload"), payload},
                       {QStringLiteral("count"), count}});
    }
    QString mimeServedFor(const QString& fileName) const
    {
        for (const auto& [path, mime] : served)
            if (QFileInfo(path).fileName() == fileName)
                return mime;
        return {};
    }
    QJsonArray loadedImages() const
    {
        return fake->received(QStringLiteral("LOAD"))
            .value(0)
            .value(QStringLiteral("media"))
            .toObject()
            .value(QStringLiteral("metadata"))
            .toObject()
            .value(QStringLiteral("images"))
            .toArray();
    }

    QTemporaryDir folder;
    mv::test::CallLog log;
    mv::test::StoppingSenderHost host{log};
    std::unique_ptr<ChromecastFakeReceiver> fake;
    std::shared_ptr<ChromecastSender> sender;
    QList<QPair<QString, QString>> served;
};

// Quitting tells the device to stop its application before the program ends: while a file plays,
// and while the LAUNCH is still unanswered (a device that completes it during the quit is told to
// stop the session it names). In an application that ran before our launch, with another sender's
// media, a quit while our LOAD is on its way stops our media once the device answers the LOAD, and
// leaves the application running. The quit ends soon after the device's answer; a launch that is
// never answered holds it no longer than the bound.
TEST_F(ChromecastSenderTest, QuitStopsTheDeviceBeforeTheProgramEnds)
{
    enum class When
    {
        Playing,
        LaunchAnsweredDuringTheQuit,
        LaunchNeverAnswered,
        LoadAnsweredDuringTheQuit,
    };
    const struct
    {
        const char* name;
        When when;
        const char* stoppedSessions; // the application sessions the device was told to stop
    } cases[] = {
        {"playing", When::Playing, "fake-session-1"},
        {"launch answered during the quit", When::LaunchAnsweredDuringTheQuit, "fake-session-1"},
        {"launch never answered", When::LaunchNeverAnswered, ""},
        {"our LOAD answered during the quit, in their application", When::LoadAnsweredDuringTheQuit, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        if (c.when == When::Playing) {
            startFake();
            playVideo();
        } else if (c.when == When::LoadAnsweredDuringTheQuit) {
            startFake({QStringLiteral("--load"), QStringLiteral("hold")});
            fake->command({{QStringLiteral("cmd"), QStringLiteral("other_sender")},
                           {QStringLiteral("sameSession"), false}});
            const QString path = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("clip"), 20);
            host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
            sender->play(QUrl::fromLocalFile(path), 0);
            ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LOAD"))) << log.calls.join('\n').toStdString();
            fake->command(
                {{QStringLiteral("cmd"), QStringLiteral("answer_load")}, {QStringLiteral("after"), 0.3}});
        } else {
            startFake({QStringLiteral("--launch"), QStringLiteral("hold")});
            const QString path = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("clip"), 20);
            host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
            sender->play(QUrl::fromLocalFile(path), 0);
            ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LAUNCH")))
                << log.calls.join('\n').toStdString();
            if (c.when == When::LaunchAnsweredDuringTheQuit)
                fake->command({{QStringLiteral("cmd"), QStringLiteral("answer_launch")},
                               {QStringLiteral("after"), 0.3}});
        }
        mv::test::StdoutCapture output;
        qint64 took = 0;
        {
            mv::test::ControllerQuitRig rig(sender);
            took = rig.quit();
        }
        const QString said = output.lines().join('\n');
        if (c.when == When::LaunchNeverAnswered) {
            // The session gives up waiting for the launch's answer after as long as the quit waits
            // for the stop's: whichever of the two comes first ends the quit, at the bound.
            EXPECT_GE(took, AppDelegate::kQuitStopTimeoutMs * 9 / 10);
            EXPECT_LE(took, AppDelegate::kQuitStopTimeoutMs + mv::test::scaledMs(1500));
            EXPECT_TRUE(
                said.contains(QStringLiteral("did not answer the stop within")) ||
                said.contains(QStringLiteral("did not name the receiver application's session within")))
                << said.toStdString();
        } else {
            // The answer ends the wait, well before the bound.
            EXPECT_LT(took, AppDelegate::kQuitStopTimeoutMs * 3 / 4) << said.toStdString();
            EXPECT_TRUE(said.contains(QStringLiteral("The receiver stopped in"))) << said.toStdString();
            ASSERT_TRUE(fake->waitForReceivedWithoutEventLoop(QStringLiteral("CLOSE"), 5000))
                << said.toStdString();
            QStringList stoppedSessions;
            for (const QJsonObject& stop : fake->received(QStringLiteral("STOP")))
                if (stop.contains(QStringLiteral("sessionId")))
                    stoppedSessions << stop.value(QStringLiteral("sessionId")).toString();
            EXPECT_EQ(stoppedSessions.join(u',').toStdString(), c.stoppedSessions) << said.toStdString();
            // Our media is stopped, on the media session that the device's answer named.
            const auto mediaStopped = [](const QJsonObject& e) {
                return e.value(QStringLiteral("event")) == QLatin1String("media_stopped");
            };
            EXPECT_TRUE(c.when == When::LaunchAnsweredDuringTheQuit ||
                        std::any_of(fake->events().begin(), fake->events().end(), mediaStopped))
                << said.toStdString();
        }
        sender->setHost(&host);
        sender.reset();
    }
}

// The user stops while the LAUNCH is still unanswered, and the controller lets go of the sender:
// a device whose answer to that LAUNCH names the launched session within the bound is told to stop
// it, then the connection is closed; a device that refuses the launch, or stays silent past the
// bound, only hears the CLOSE. So does a device that only tells every sender of a session (another
// sender's, as far as we can tell), and one on which a new session of ours starts within the bound:
// the application that launch starts is the new session's, and it plays on.
TEST_F(ChromecastSenderTest, AStopDuringAnUnansweredLaunchStopsTheApplicationOnceTheDeviceAnswers)
{
    enum class Answer
    {
        LaunchedWithinTheBound,
        Refused,
        None,
        AnotherSessionToEverySender,
        OurNewSessionWithinTheBound,
    };
    const struct
    {
        const char* name;
        Answer answer;
        const char* expected; // what followed the LAUNCH
    } cases[] = {
        {"launched within the bound", Answer::LaunchedWithinTheBound, "STOP fake-session-1,CLOSE "},
        {"refused", Answer::Refused, "CLOSE "},
        {"never answered", Answer::None, "CLOSE "},
        {"another session named to every sender", Answer::AnotherSessionToEverySender, "CLOSE "},
        {"our new session within the bound", Answer::OurNewSessionWithinTheBound, "CLOSE "},
    };
    const QJsonObject anotherSession = QJsonDocument::fromJson(R"({"type": "RECEIVER_STATUS", "requestId": 0,
        "status": {"volume": {"level": 1, "muted": false}, "applications": [{"appId": "CC1AD845",
        "sessionId": "someone-else", "transportId": "their-transport", "displayName": "Default Media Receiver"}]}})")
                                           .object();
    // One clip for every row: making it is most of a row's time on a busy machine.
    const QString path = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("clip"), 20);
    ASSERT_FALSE(path.isEmpty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        QStringList arguments{QStringLiteral("--launch"), QStringLiteral("hold")};
        // The new session connects while the stopped one still waits: the device serves both.
        if (c.answer == Answer::OurNewSessionWithinTheBound)
            arguments << QStringLiteral("--concurrent");
        startFake(arguments);
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
        sender->play(QUrl::fromLocalFile(path), 0);
        ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LAUNCH"))) << log.calls.join('\n').toStdString();

        mv::test::StdoutCapture output;
        QElapsedTimer sinceTheStop;
        sinceTheStop.start();
        sender->stopPlayback();
        host.current = nullptr;
        host.sender = nullptr;
        // The controller lets go of the sender after a stop: gone before the device answers.
        const std::weak_ptr<ChromecastSender> released = sender;
        sender.reset();
        ASSERT_TRUE(mv::test::waitUntil([&] { return released.expired(); }, 5s))
            << output.lines().join('\n').toStdString();
        // What it let go of goes as the program's event loop deletes it (processEvents here does not).
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::shared_ptr<ChromecastSender> next;
        if (c.answer == Answer::OurNewSessionWithinTheBound) {
            next = std::make_shared<ChromecastSender>(std::make_shared<OCDevice>(
                QStringLiteral("id"), QStringLiteral("Fake"), QStringLiteral("Chromecast"),
                QStringLiteral("127.0.0.1"), fake->port()));
            next->setHost(&host);
            host.current = next.get();
            host.sender = next.get();
            // It mirrors the screen, without waiting for the capture: it connects at once, well
            // within the bound however busy the machine.
            next->setCapturedStreamHLSServer(std::make_shared<HLSCapturedStreamServer>(true));
            next->setMirroring(true);
            next->setState(MVDeviceSenderStatePresegmenting);
            next->chromecastDeviceManager()->setDelegate(next.get());
            next->doStartMirroring();
            ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LAUNCH"), 2))
                << output.lines().join('\n').toStdString();
            // Every LAUNCH held so far is answered.
            fake->command({{QStringLiteral("cmd"), QStringLiteral("answer_launch")}});
            ASSERT_TRUE(mv::test::waitUntil([&] {
                return next->chromecastReceiverApp() && next->chromecastReceiverApp()->mediaSessionId() != 0;
            })) << output.lines().join('\n').toStdString();
        } else if (c.answer == Answer::AnotherSessionToEverySender) {
            deviceSends("receiver-0", "receiver", anotherSession);
        } else if (c.answer == Answer::LaunchedWithinTheBound) {
            fake->command(
                {{QStringLiteral("cmd"), QStringLiteral("answer_launch")}, {QStringLiteral("after"), 0.5}});
        } else if (c.answer == Answer::Refused) {
            const qint64 launchRequest = fake->received(QStringLiteral("LAUNCH"))
                                             .value(0)
                                             .value(QStringLiteral("requestId"))
                                             .toInteger();
            deviceSends("receiver-0", "receiver",
                        {{QStringLiteral("type"), QStringLiteral("LAUNCH_ERROR")},
                         {QStringLiteral("requestId"), launchRequest},
                         {QStringLiteral("reason"), QStringLiteral("NOT_FOUND")}});
        }
        ASSERT_TRUE(fake->waitFor(
            [](const QJsonObject& e) { return e.value(QStringLiteral("event")) == QLatin1String("closed"); },
            mv::test::scaledMs(10000)))
            << output.lines().join('\n').toStdString();
        const qint64 took = sinceTheStop.elapsed();
        QStringList after;
        for (const QJsonObject& payload : fake->received()) {
            const QString type = payload.value(QStringLiteral("type")).toString();
            if ((type == QLatin1String("STOP") && payload.contains(QStringLiteral("sessionId"))) ||
                type == QLatin1String("CLOSE"))
                after << type + QLatin1Char(' ') + payload.value(QStringLiteral("sessionId")).toString();
        }
        EXPECT_EQ(after.join(u',').toStdString(), c.expected) << output.lines().join('\n').toStdString();
        if (c.answer == Answer::None || c.answer == Answer::AnotherSessionToEverySender) {
            EXPECT_GE(took, OCDeviceManager::kLaunchAnswerAfterStopMs * 9 / 10);
            EXPECT_LE(took, OCDeviceManager::kLaunchAnswerAfterStopMs + mv::test::scaledMs(1500));
        }
        if (next) {
            // The device would tell it of a stop of its application.
            mv::test::spinEventLoop(300ms);
            EXPECT_EQ(next->state(), MVDeviceSenderStatePlaying) << output.lines().join('\n').toStdString();
            EXPECT_TRUE(log.starting("host.alert").isEmpty()) << log.calls.join('\n').toStdString();
            next->stopPlayback();
            mv::test::spinEventLoop(100ms);
            host.current = nullptr;
            host.sender = nullptr;
        }
    }
}

// A stop names only a session that this program launched, known by the device's answer to its own
// LAUNCH (which may join an application already running). A status the device sends to every
// sender (request 0) naming another sender's session of the same receiver, or another
// application, during the launch or while a file plays, is never taken: nothing goes to its
// transport, and no STOP names it.
TEST_F(ChromecastSenderTest, AStopNamesOnlyTheSessionOurLaunchStarted)
{
    enum class Foreign
    {
        SessionDuringTheLaunch,
        ApplicationDuringTheLaunch,
        SessionWhilePlaying,
        None,
    };
    const QJsonObject anotherSession = QJsonDocument::fromJson(R"({"type": "RECEIVER_STATUS", "requestId": 0,
        "status": {"volume": {"level": 1, "muted": false}, "applications": [{"appId": "CC1AD845",
        "sessionId": "someone-else", "transportId": "their-transport", "displayName": "Default Media Receiver"}]}})")
                                           .object();
    const QJsonObject anotherApplication =
        QJsonDocument::fromJson(R"({"type": "RECEIVER_STATUS", "requestId": 0,
        "status": {"volume": {"level": 1, "muted": false}, "applications": [{"appId": "0F5096E8",
        "sessionId": "their-app", "transportId": "their-transport", "displayName": "Another Player"}]}})")
            .object();
    const struct
    {
        const char* name;
        Foreign foreign;
        bool joins;           // our LAUNCH is answered by joining the application already running
        const char* expected; // the sessions that STOPs named
    } cases[] = {
        {"another session named to every sender during the launch", Foreign::SessionDuringTheLaunch, false,
         "fake-session-1"},
        {"another application named during the launch", Foreign::ApplicationDuringTheLaunch, false,
         "fake-session-1"},
        {"another session named to every sender while playing", Foreign::SessionWhilePlaying, false, ""},
        {"our launch joins the running application", Foreign::None, true, "joined-session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        startFake({QStringLiteral("--launch"), QStringLiteral("hold")});
        mv::test::StdoutCapture output;
        const QString path = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("clip"), 20);
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
        sender->play(QUrl::fromLocalFile(path), 0);
        ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LAUNCH")))
            << output.lines().join('\n').toStdString();
        // What the device sends comes in order on the one connection: the foreign status first.
        if (c.foreign == Foreign::SessionDuringTheLaunch)
            deviceSends("receiver-0", "receiver", anotherSession);
        else if (c.foreign == Foreign::ApplicationDuringTheLaunch)
            deviceSends("receiver-0", "receiver", anotherApplication);
        // Joined: the answer to our LAUNCH names the session of the application already running.
        QJsonObject answer{{QStringLiteral("cmd"), QStringLiteral("answer_launch")}};
        if (c.joins)
            answer.insert(QStringLiteral("sessionId"), QStringLiteral("joined-session"));
        fake->command(answer);
        const bool loaded = mv::test::waitUntil(
            [&] {
                return sender->state() == MVDeviceSenderStatePlaying && sender->chromecastReceiverApp() &&
                       sender->chromecastReceiverApp()->mediaSessionId() != 0;
            },
            20s);
        EXPECT_TRUE(loaded) << output.lines().join('\n').toStdString();
        if (c.foreign == Foreign::SessionWhilePlaying) {
            // Another sender takes the receiver: the stream ends, and the stop is the controller's.
            deviceSends("receiver-0", "receiver", anotherSession);
            EXPECT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }, 5s))
                << output.lines().join('\n').toStdString();
        } else {
            sender->stopPlayback();
        }
        EXPECT_TRUE(fake->waitForReceived(QStringLiteral("CLOSE"), 1, mv::test::scaledMs(10000)))
            << output.lines().join('\n').toStdString();
        QStringList stopped;
        QStringList toTheirs;
        for (const QJsonObject& event : fake->events()) {
            if (event.value(QStringLiteral("event")) != QLatin1String("received"))
                continue;
            const QJsonObject payload = event.value(QStringLiteral("payload")).toObject();
            if (event.value(QStringLiteral("destination")) == QLatin1String("their-transport"))
                toTheirs << payload.value(QStringLiteral("type")).toString();
            if (payload.value(QStringLiteral("type")) == QLatin1String("STOP") &&
                payload.contains(QStringLiteral("sessionId")))
                stopped << payload.value(QStringLiteral("sessionId")).toString();
        }
        EXPECT_EQ(stopped.join(u',').toStdString(), c.expected) << output.lines().join('\n').toStdString();
        EXPECT_TRUE(toTheirs.isEmpty()) << toTheirs.join(u',').toStdString();
        sender->setHost(&host);
        sender.reset();
        host.current = nullptr;
        host.sender = nullptr;
    }
}

// A stop left pending on a launch that the device has not answered yet is handed to a new session
// only on the same device (its address and port): a session that starts on another device meanwhile
// leaves it, and the launched application is stopped once the device names it.
TEST_F(ChromecastSenderTest, ANewSessionOnAnotherDeviceLeavesAPendingStopAlone)
{
    startFake({QStringLiteral("--launch"), QStringLiteral("hold")});
    ChromecastFakeReceiver otherDevice;
    ASSERT_TRUE(otherDevice.start());
    ASSERT_NE(otherDevice.port(), fake->port());
    const QString path = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("clip"), 20);
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
    sender->play(QUrl::fromLocalFile(path), 0);
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LAUNCH"))) << log.calls.join('\n').toStdString();

    mv::test::StdoutCapture output;
    sender->stopPlayback();
    host.current = nullptr;
    host.sender = nullptr;
    const std::weak_ptr<ChromecastSender> released = sender;
    sender.reset();
    ASSERT_TRUE(mv::test::waitUntil([&] { return released.expired(); }, 5s))
        << output.lines().join('\n').toStdString();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A session on the other device (same address, another port) starts while the launch is held.
    OCDeviceManager elsewhere(std::make_shared<OCDevice>(QStringLiteral("other"), QStringLiteral("Other"),
                                                         QStringLiteral("Chromecast"),
                                                         QStringLiteral("127.0.0.1"), otherDevice.port()),
                              QStringLiteral("client"));
    elsewhere.connect();
    ASSERT_TRUE(otherDevice.waitForReceived(QStringLiteral("CONNECT")))
        << output.lines().join('\n').toStdString();

    fake->command({{QStringLiteral("cmd"), QStringLiteral("answer_launch")}});
    ASSERT_TRUE(fake->waitFor(
        [](const QJsonObject& e) { return e.value(QStringLiteral("event")) == QLatin1String("closed"); },
        mv::test::scaledMs(10000)))
        << output.lines().join('\n').toStdString();
    QStringList stopped;
    for (const QJsonObject& stop : fake->received(QStringLiteral("STOP")))
        if (stop.contains(QStringLiteral("sessionId")))
            stopped << stop.value(QStringLiteral("sessionId")).toString();
    EXPECT_EQ(stopped.join(u',').toStdString(), "fake-session-1") << output.lines().join('\n').toStdString();
    elsewhere.disconnect();
}

// The device's stop is written before the stream is torn down (ending the segmenter's ffmpeg run
// may take its time): the STOP of the application comes before the segmenter is told to stop.
TEST_F(ChromecastSenderTest, TheStopIsWrittenBeforeTheStreamIsTornDown)
{
    const QString path = folder.filePath(QStringLiteral("short.mkv"));
    ASSERT_TRUE(mv::test::MediaFixtures::runFFmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=30", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=30", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
         "-c:a", "aac", path}));
    MVUserDefaults::store().setBool("UseNativePlayback", false);
    startFake();
    playAndWaitForTheLoad(path);
    ASSERT_TRUE(sender->hlsServer());
    mv::test::StdoutCapture output;
    sender->stopPlayback();
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("CLOSE")));
    const QStringList lines = output.lines();
    const auto indexOf = [&](const QString& text) {
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].contains(text))
                return i;
        return -1;
    };
    const int stop = indexOf(QStringLiteral("Stopping the receiver application"));
    const int teardown = indexOf(QStringLiteral("[Segmenter] Stopping the task"));
    ASSERT_GE(stop, 0) << lines.join('\n').toStdString();
    ASSERT_GE(teardown, 0) << lines.join('\n').toStdString();
    EXPECT_LT(stop, teardown) << lines.join('\n').toStdString();
}

// "ForceIPv6": the device, known by its IPv4 address, fetches its link over IPv6.
TEST(ChromecastSenderRules, TheReceiverFetchingOverIPv6SteersAndPassesTheFirewallCheck)
{
    QTemporaryDir settings;
    mv::UserDefaults::resetStandardForTesting(settings.filePath(QStringLiteral("settings.json")));
    auto sender = std::make_shared<ChromecastSender>(
        std::make_shared<OCDevice>(QStringLiteral("id"), QStringLiteral("Fake"), QStringLiteral("Chromecast"),
                                   QStringLiteral("127.0.0.1"), 8009));
    mv::test::expectTheReceiverFetchingOverIPv6ToCount(*sender);
    mv::UserDefaults::resetStandardForTesting();
}

// The device closes the session; the alert that follows lets the controller release the sender
// (as the application's controller does while a modal alert runs). The session goes without
// touching what is gone (the sanitizer pass sees any access).
// A film resumed at its stored point of 60 s: until the device has played a second past that
// point, nothing it reports moves the stored point. One that reports a first frame near 0, or only
// the start point back, and then fails or finishes leaves 60 s; one that plays on past the point
// stores where it stopped.
TEST_F(ChromecastSenderTest, TheStoredResumePointChangesOnlyOncePlaybackBegan)
{
    const QString film = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("film"), 90);
    ASSERT_FALSE(film.isEmpty());
    const QJsonObject nearZero{{"cmd", "status"}, {"playerState", "BUFFERING"}, {"currentTime", 0.04}};
    const QJsonObject pastStart{{"cmd", "status"}, {"playerState", "PAUSED"}, {"currentTime", 66}};
    const QJsonObject error{{"cmd", "status"}, {"playerState", "IDLE"}, {"idleReason", "ERROR"}};
    const QJsonObject finished{{"cmd", "status"}, {"playerState", "IDLE"}, {"idleReason", "FINISHED"}};
    const struct
    {
        const char* name;
        QJsonObject report; // empty: only the answer to the LOAD, at the start point
        double position;
        QJsonObject end; // empty: the user stops
        int stored;
    } cases[] = {
        {"at 0.04 s, then an error", nearZero, 0.04, error, 60},
        {"at 0.04 s, then finished", nearZero, 0.04, finished, 60},
        {"the start point, then an error", {}, 60, error, 60},
        {"at 66 s, then the user's stop", pastStart, 66, {}, 66},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        // The device buffers at the start point until the row has it say otherwise.
        startFake({QStringLiteral("--buffering"), QStringLiteral("-1")});
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(film));
        host.item->setLastStoppedTime(60);
        sender->play(QUrl::fromLocalFile(film), 60);
        ASSERT_TRUE(mv::test::waitUntil(
            [&] {
                return sender->state() == MVDeviceSenderStatePlaying && sender->chromecastReceiverApp() &&
                       sender->chromecastReceiverApp()->mediaSessionId() != 0;
            },
            60s))
            << log.calls.join('\n').toStdString();
        if (!c.report.isEmpty())
            fake->command(c.report);
        ASSERT_TRUE(mv::test::waitUntil([&] {
            return std::abs(sender->currentPosition() - c.position) < 0.5;
        })) << sender->currentPosition();
        if (!c.end.isEmpty()) {
            fake->command(c.end);
            ASSERT_TRUE(mv::test::waitUntil([&] { return sender->state() == MVDeviceSenderStateStopped; }));
        }
        // The controller stops the stream that ended, or the user does.
        sender->stopPlayback();
        EXPECT_EQ(host.item->lastStoppedTime(), c.stored);
    }
}

TEST_F(ChromecastSenderTest, TheSenderMayGoWhileTheDeviceClosesTheSession)
{
    startFake();
    playVideo();
    host.during = [this] {
        host.current = nullptr;
        host.sender = nullptr;
        sender.reset();
    };
    deviceSends("receiver-0", "connection", {{QStringLiteral("type"), QStringLiteral("CLOSE")}});
    ASSERT_TRUE(mv::test::waitUntil([&] { return !sender; }));
    EXPECT_EQ(log.count("host.stopPlayback"), 1);
    EXPECT_EQ(log.starting("host.alert").size(), 1);
    ASSERT_TRUE(fake->waitFor(
        [](const QJsonObject& e) { return e.value(QStringLiteral("event")) == QLatin1String("closed"); }));
}

// Another sender takes the receiver (it closes our transport, or the device reports another
// application's session): the stream ends as a stop, with an alert saying so.
TEST_F(ChromecastSenderTest, AnotherSenderTakingTheReceiverStopsTheStream)
{
    const QJsonObject otherApplication =
        QJsonDocument::fromJson(R"({"type": "RECEIVER_STATUS", "requestId": 0,
        "status": {"volume": {"level": 1, "muted": false}, "applications": [{"appId": "CC1AD845",
        "sessionId": "someone-else", "transportId": "their-transport", "displayName": "Default Media Receiver"}]}})")
            .object();
    const struct
    {
        const char* name;
        const char* source;
        const char* nameSpace;
        QJsonObject payload;
    } cases[] = {
        {"our transport closed",
         "transport",
         "connection",
         {{QStringLiteral("type"), QStringLiteral("CLOSE")}}},
        {"another session", "receiver-0", "receiver", otherApplication},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        host.alertInfos.clear();
        startFake();
        playVideo();
        deviceSends(c.source, c.nameSpace, c.payload);
        ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }, 5s))
            << log.calls.join('\n').toStdString();
        EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
        const QStringList alerts = log.starting("host.alert");
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_TRUE(alerts[0].contains(QLatin1String("Another app"))) << alerts[0].toStdString();
    }
}

// A device that fell silent during a session plays on from its buffer when it comes back: once it
// can be reached again it is asked what it plays, and told to stop (the media, then the
// application), once, only when that is the ended session's link and it plays, pauses or buffers,
// and not once a new session has reached it. A new session that could not connect to it leaves the
// check on.
// The fake keeps its state across connections, as a device does; what it plays is set while it is
// silent.
TEST_F(ChromecastSenderTest, ADeviceReachableAgainIsStoppedOnlyOnTheLinkOfTheSessionThatEnded)
{
    const auto set = [](const char* key, const QJsonValue& value) {
        return QJsonObject{{QStringLiteral("cmd"), QStringLiteral("status")}, {QLatin1String(key), value}};
    };
    const auto away = [](int milliseconds) {
        return QJsonObject{{QStringLiteral("cmd"), QStringLiteral("away")},
                           {QStringLiteral("seconds"), mv::test::scaledMs(milliseconds) / 1000.0}};
    };
    // The user plays the file on it again while it is away.
    enum class NewSession
    {
        None,
        // It connects once the device is back, before the check asks again.
        Reaches,
        // It gives up connecting ("Could not connect") before the device is back: the device stays
        // away until then, however long the new session takes to start.
        CannotConnect,
    };
    const struct
    {
        const char* name;
        QJsonObject meanwhile; // empty: it plays on
        bool stopped;
        NewSession newSession = NewSession::None;
    } cases[] = {
        {"our link playing", {}, true},
        {"our link paused", set("playerState", QStringLiteral("PAUSED")), true},
        {"our link buffering", set("playerState", QStringLiteral("BUFFERING")), true},
        {"reachable only a while later", away(2000), true},
        {"another link", set("contentId", QStringLiteral("http://192.0.2.7:8080/another.mp4")), false},
        {"idle", set("playerState", QStringLiteral("IDLE")), false},
        {"no application", {{QStringLiteral("cmd"), QStringLiteral("stop_app")}}, false},
        {"a new session on it meanwhile", away(3000), false, NewSession::Reaches},
        {"a new session that could not connect meanwhile",
         {{QStringLiteral("cmd"), QStringLiteral("away")}, {QStringLiteral("until"), QStringLiteral("back")}},
         true,
         NewSession::CannotConnect},
    };
    // One clip for every row (the same link each time, as the stand-in file server names a file
    // by its name), long enough that the device does not play it to its end during a row.
    const QString video = longClip();
    ASSERT_FALSE(video.isEmpty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        startFake({QStringLiteral("--keep-state")});
        ChromecastSender::SessionTimings timings;
        timings.heartbeatMs = mv::test::scaledMs(300);
        timings.foundAgainRetryMs = mv::test::scaledMs(100);
        timings.foundAgainWatchMs = mv::test::scaledMs(20000);
        if (c.newSession == NewSession::Reaches) {
            // The check's first attempt gives up while the device is away, and the next one would
            // come after the window: the new session reaches the device first.
            timings.connectMs = mv::test::scaledMs(1000);
            timings.foundAgainRetryMs = mv::test::scaledMs(60000);
        }
        sender->setSessionTimings(timings);
        playAndWaitForTheLoad(video);
        const QString link = sender->link();
        fake->command({{QStringLiteral("cmd"), QStringLiteral("silence")}});
        if (!c.meanwhile.isEmpty())
            fake->command(c.meanwhile);
        ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }, 10s))
            << log.calls.join('\n').toStdString();
        std::shared_ptr<ChromecastSender> next;
        if (c.newSession != NewSession::None) {
            // The same link again (the stand-in file server names a file by its name).
            next = std::make_shared<ChromecastSender>(sender->chromecastDevice());
            if (c.newSession == NewSession::CannotConnect) {
                ChromecastSender::SessionTimings nextTimings;
                nextTimings.connectMs = mv::test::scaledMs(1000);
                next->setSessionTimings(nextTimings);
            }
            next->setHost(&host);
            host.current = next.get();
            host.sender = next.get();
            next->play(QUrl::fromLocalFile(video), 0);
        }
        if (c.newSession == NewSession::Reaches) {
            EXPECT_TRUE(fake->waitForReceived(QStringLiteral("LOAD"), 2, mv::test::scaledMs(30000)));
        } else {
            if (c.newSession == NewSession::CannotConnect) {
                ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 2; }, 10s))
                    << log.calls.join('\n').toStdString();
                const QStringList alerts = log.starting("host.alert");
                EXPECT_TRUE(!alerts.isEmpty() && alerts.last().contains(QLatin1String("Could not connect")))
                    << alerts.join('\n').toStdString();
                fake->command({{QStringLiteral("cmd"), QStringLiteral("back")}});
            }
            // The device was asked once it took a connection again.
            EXPECT_TRUE(fake->waitForReceived(QStringLiteral("GET_STATUS"), 2, mv::test::scaledMs(10000)));
        }
        EXPECT_TRUE(mv::test::waitUntil([] { return CastFoundAgainCheck::running() == 0; }, 10s));
        // The check has handed its STOPs to the socket as it ended; the device reads them later.
        if (c.stopped) {
            EXPECT_TRUE(fake->waitForReceived(QStringLiteral("STOP"), 2, mv::test::scaledMs(10000)));
        }
        mv::test::spinEventLoop(300ms);
        // The STOPs before a new session's LOAD (what that session does later is its own).
        QStringList stops;
        int loads = 0;
        for (const QJsonObject& event : fake->events()) {
            const QJsonObject payload = event.value(QStringLiteral("payload")).toObject();
            const QString type = payload.value(QStringLiteral("type")).toString();
            if (type == QLatin1String("LOAD") && ++loads == 2)
                break;
            if (type == QLatin1String("STOP"))
                stops.append(event.value(QStringLiteral("ns")).toString().section(QLatin1Char('.'), -1));
        }
        if (c.stopped) {
            EXPECT_EQ(stops.join(QLatin1Char(' ')).toStdString(), "media receiver");
            EXPECT_FALSE(link.isEmpty());
        } else {
            EXPECT_TRUE(stops.isEmpty()) << stops.join(' ').toStdString();
        }
        if (next)
            next->stopPlayback();
        mv::test::spinEventLoop(100ms);
        fake.reset();
        sender.reset();
    }
}

// Statuses by the thousand: a few position updates a second reach the interface, an unchanged
// status is logged once, and a device that keeps flooding ends the stream as misbehaving, while
// the event loop keeps turning.
TEST_F(ChromecastSenderTest, AStatusFloodIsCoalescedAndAFloodingDeviceStopped)
{
    startFake();
    playVideo();
    int positions = 0;
    double lastPosition = -1;
    const mv::ObserverToken positionObserver = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationExternalPlaybackPositionDidChange, nullptr, [&](const mv::Notification& notification) {
            ++positions;
            lastPosition = notification.userInfo.value(MVUserInfoKeyPosition).toDouble();
        });
    QElapsedTimer clock;
    qint64 longestTurn = 0;
    QElapsedTimer turn;
    turn.start();
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { longestTurn = std::max(longestTurn, turn.restart()); });
    ticker.start(20);

    // A burst of the same status: one log line, a few updates.
    QStringList lines;
    {
        mv::test::StdoutCapture capture;
        const QJsonObject status = QJsonDocument::fromJson(R"({"type": "MEDIA_STATUS", "requestId": 0,
            "status": [{"mediaSessionId": 1, "playerState": "PLAYING", "currentTime": 7.25}]})")
                                       .object();
        deviceSends("transport", "media", status, 150);
        clock.start();
        // The last of them reaches the interface at the latest after the interval.
        // (The position worked out between statuses may have moved it on a little.)
        ASSERT_TRUE(mv::test::waitUntil([&] { return std::abs(lastPosition - 7.25) < 0.5; }, 5s));
        lines = capture.lines();
    }
    EXPECT_EQ(lines.filter(QStringLiteral("mediaStatusDidUpdate:]: 00:00:07/")).size(), 1)
        << lines.join('\n').toStdString();
    EXPECT_LE(positions, 2 + int(clock.elapsed() / ChromecastSender::kPositionUpdateIntervalMs));

    // 10,000 a second until the device counts as misbehaving.
    positions = 0;
    clock.restart();
    fake->command({{QStringLiteral("cmd"), QStringLiteral("flood")},
                   {QStringLiteral("per_second"), 10000},
                   {QStringLiteral("seconds"), 8}});
    ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }, 15s))
        << log.calls.join('\n').toStdString();
    const qint64 seconds = clock.elapsed() / 1000 + 1;
    EXPECT_LE(clock.elapsed(), mv::test::scaledMs(6000));
    const QStringList alerts = log.starting("host.alert");
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts[0].contains(QLatin1String("not behaving"))) << alerts[0].toStdString();
    EXPECT_LE(positions, int(seconds * (1000 / ChromecastSender::kPositionUpdateIntervalMs + 1)));
    EXPECT_LT(longestTurn, 1000) << "the event loop stalled";
}

// The user's last seek wins, whatever the order of seeks into segments made (the first 10 s) and
// into segments not made yet: the device is sent to the last target and plays. A pre-caching that
// a later seek overtook neither seeks nor resumes once its segments are made.
TEST_F(ChromecastSenderTest, TheLastSeekWinsOverAnEarlierOneStillPreparing)
{
    const QString path = folder.filePath(QStringLiteral("long.mkv"));
    ASSERT_TRUE(mv::test::MediaFixtures::runFFmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=120", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=120", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
         "-c:a", "aac", path}));
    struct HLSSettings
    {
        HLSSettings()
        {
            MVUserDefaults::store().setBool("UseNativePlayback", false);
            MVUserDefaults::store().setInteger("StreamingBufferDuration", 10); // two segments
        }
        ~HLSSettings() { MVUserDefaults::store().removeObjectForKey("StreamingBufferDuration"); }
    } settings;
    const struct
    {
        const char* name;
        float first;
        float second;
        double target;
    } cases[] = {
        {"made, then not made", 3, 101, 101},
        {"not made, then made", 101, 3, 3},
        {"not made, then not made", 101, 61, 61},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startFake();
        playAndWaitForTheLoad(path);
        ASSERT_TRUE(sender->hlsServer());
        sender->seek(c.first);
        sender->seek(c.second);

        const auto commands = [&] {
            QStringList types;
            for (const QJsonObject& payload : fake->received()) {
                const QString type = payload.value(QStringLiteral("type")).toString();
                if (type == QLatin1String("SEEK") || type == QLatin1String("PLAY") ||
                    type == QLatin1String("PAUSE"))
                    types << type;
            }
            return types;
        };
        // Settled: nothing pre-caches and the device was told to play after the last SEEK. Nothing
        // here waits on how far ffmpeg got: a run from 101 s of this tone may end before the
        // segmenter would have rested.
        ASSERT_TRUE(mv::test::waitUntil(
            [&] {
                const QStringList types = commands();
                return !sender->isCachingInProgress() &&
                       types.lastIndexOf("PLAY") > types.lastIndexOf("SEEK") &&
                       types.lastIndexOf("PLAY") > types.lastIndexOf("PAUSE");
            },
            60s))
            << commands().join(' ').toStdString();
        // What was sent before the volume (on the same channel) has reached the device.
        const int volumes = int(fake->received(QStringLiteral("SET_VOLUME")).size());
        sender->setVolume(50);
        ASSERT_TRUE(fake->waitForReceived(QStringLiteral("SET_VOLUME"), volumes + 1));
        EXPECT_EQ(
            fake->received(QStringLiteral("SEEK")).last().value(QStringLiteral("currentTime")).toDouble(),
            c.target)
            << commands().join(' ').toStdString();
        EXPECT_EQ(commands().last().toStdString(), "PLAY");
        EXPECT_EQ(sender->seekPosition(), -1.0);
        sender->stopPlayback();
    }
}

// The seconds the screen was cast reach the analytics event of the stop.
TEST_F(ChromecastSenderTest, MirroringSecondsReachTheAnalyticsEvent)
{
    startFake();
    sender->setCapturedStreamHLSServer(std::make_shared<HLSCapturedStreamServer>(true));
    sender->setMirroring(true);
    sender->setState(MVDeviceSenderStatePresegmenting);
    sender->chromecastDeviceManager()->setDelegate(sender.get());
    sender->doStartMirroring();
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LOAD"))) << log.calls.join('\n').toStdString();
    QElapsedTimer cast; // the screen is cast from here at the latest
    cast.start();
    ASSERT_TRUE(mv::test::waitUntil([&] { return cast.elapsed() >= 2000; }, 10s));
    sender->stopPlayback();
    EXPECT_FALSE(sender->isMirroring());
    const QStringList durations = log.starting(QStringLiteral("event StreamDesktopDuration "));
    ASSERT_EQ(durations.size(), 1) << log.calls.join('\n').toStdString();
    EXPECT_GE(durations[0].section(u' ', -1).toInt(), 2) << durations[0].toStdString();
}

// Covers are announced with their own type; audio without one gets the fallback picture; video
// art is JPEG.
TEST_F(ChromecastSenderTest, PicturesAreAnnouncedWithTheirRealType)
{
    const QString pngCover = mv::test::MediaFixtures::makeMp3WithCover(
        folder.path(), QStringLiteral("png-cover"), QStringLiteral("png"));
    ASSERT_FALSE(pngCover.isEmpty());
    const QString bare = folder.filePath(QStringLiteral("bare.mp3"));
    ASSERT_TRUE(mv::test::MediaFixtures::runFFmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libmp3lame", bare}));

    const struct
    {
        const char* name;
        QString path;
        QString picture; // the file name served
        QString mime;
    } cases[] = {
        {"PNG cover", pngCover, QStringLiteral("artwork.jpg"), QStringLiteral("image/png")},
        {"no cover", bare, QStringLiteral("albumArt.png"), QStringLiteral("image/png")},
        {"video art", QString(), QStringLiteral("screenshot.jpg"), QStringLiteral("image/jpeg")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        served.clear();
        startFake();
        if (c.path.isEmpty())
            playVideo();
        else
            playAndWaitForTheLoad(c.path);
        EXPECT_EQ(mimeServedFor(c.picture), c.mime);
        const QJsonArray images = loadedImages();
        ASSERT_EQ(images.size(), 1);
        EXPECT_TRUE(images[0].toObject().value(QStringLiteral("url")).toString().endsWith(c.picture));
        EXPECT_GT(images[0].toObject().value(QStringLiteral("width")).toInt(), 0);
        sender->stopPlayback();
    }
}

// A device reports its media when the player state changes and when asked, never its progress by
// itself, and ends a film with a status at 0 that names no media (the fake's default): the sender
// asks while the film plays and works the position out in between. The position shown moves; a
// film played to its end is finished; a stop halfway stores where the device was (within 3 s); an
// end right after the start is a stop that keeps the stored point.
// The length the device itself finds for the film (the probe was off) becomes the item's: a film
// played to that end is finished, and an end well before it is a stop, also past the probed length.
// The position is worked out only while the device is known to play, and no further than a few
// missing answers: a device that pauses, buffers or stalls (leaving the status requests
// unanswered) is not taken to play on.
TEST_F(ChromecastSenderTest, TheEndAndTheStoredPointWithoutProgressReports)
{
    enum class End
    {
        PlaysToTheEnd,
        UserStopsHalfway,
        FinishedRightAfterTheStart,
        FinishedWellBeforeTheEnd,
        UserStopsAfterAStall,
        CancelledAfterUnansweredRequests,
    };
    const struct
    {
        const char* name;
        End end;
        int start; // also the item's stored point when above 0
        QStringList arguments;
        int length = 20;            // the item's length at the end (the probe says 20)
        const char* stallsIn = "";  // UserStopsAfterAStall: the device's state as it stalls at 7 s
        double runsOnAtMost = 0;    // UserStopsAfterAStall: how far past 7 s the stored point may be
        int unansweredFrom = 0;     // the device plays on, leaving the status requests unanswered
                                    // from then on (0: answers them all)
        bool echoesPlaying = false; // FinishedRightAfterTheStart: says PLAYING at the start first
        int stopsAt = 0;            // UserStopsHalfway: where the user stops (0: 3 s after the start)
    } cases[] = {
        {"played to the end", End::PlaysToTheEnd, 13, {}},
        // Its own end, after our questions went unanswered: it played on all that time.
        {"played to the end, unanswered from 3 s", End::PlaysToTheEnd, 0, {}, 20, "", 0, 3},
        {"played to the end, unanswered the last 10 s", End::PlaysToTheEnd, 8, {}, 20, "", 0, 10},
        {"cancelled, unanswered from 3 s", End::CancelledAfterUnansweredRequests, 0, {}, 20, "", 0, 3},
        // It buffers until told otherwise: nothing of its own moves past the start.
        {"finished right after the start was echoed playing",
         End::FinishedRightAfterTheStart,
         9,
         {QStringLiteral("--buffering"), QStringLiteral("-1")},
         20,
         "",
         0,
         0,
         true},
        {"stopped halfway", End::UserStopsHalfway, 2, {}},
        // A length the device reports is a guess like the probe: where it plays shows it wrong.
        {"stopped past the device's reported 10 s",
         End::UserStopsHalfway,
         0,
         {QStringLiteral("--reported-duration"), QStringLiteral("10")},
         20,
         "",
         0,
         0,
         false,
         15},
        {"stopped past the device's reported 1 s",
         End::UserStopsHalfway,
         0,
         {QStringLiteral("--reported-duration"), QStringLiteral("1")},
         20,
         "",
         0,
         0,
         false,
         8},
        {"played to the end of the probed length, the device reporting a week",
         End::PlaysToTheEnd,
         0,
         {QStringLiteral("--reported-duration"), QStringLiteral("604800")}},
        // It still buffers when it says so.
        {"finished right after the start",
         End::FinishedRightAfterTheStart,
         9,
         {QStringLiteral("--buffering"), QString::number(mv::test::scaledMs(1000) / 1000.0)}},
        {"played to the end of the device's own, shorter length",
         End::PlaysToTheEnd,
         0,
         {QStringLiteral("--own-duration"), QStringLiteral("6")},
         6},
        {"finished past the probed length, well before the device's own",
         End::FinishedWellBeforeTheEnd,
         17,
         {QStringLiteral("--own-duration"), QStringLiteral("60")},
         60},
        {"stalled while playing",
         End::UserStopsAfterAStall,
         0,
         {},
         20,
         "PLAYING",
         MVDeviceSender::kRunOnLimit},
        {"stalled while paused", End::UserStopsAfterAStall, 0, {}, 20, "PAUSED", 0},
        {"stalled while buffering", End::UserStopsAfterAStall, 0, {}, 20, "BUFFERING", 0},
    };
    const QString clip = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("clip"), 20);
    ASSERT_FALSE(clip.isEmpty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        startFake(c.arguments);
        int finished = 0;
        const mv::ObserverToken finishedObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationExternalPlaybackDidFinish, nullptr, [&](const mv::Notification&) { ++finished; });
        QList<int> shown; // whole seconds, as the panel shows them
        const mv::ObserverToken positionObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationExternalPlaybackPositionDidChange, nullptr,
            [&](const mv::Notification& notification) {
                const int second = int(notification.userInfo.value(MVUserInfoKeyPosition).toDouble());
                if (shown.isEmpty() || shown.last() != second)
                    shown << second;
            });
        ASSERT_NO_FATAL_FAILURE(playAndWaitForTheLoad(clip, c.start));
        double unansweredAt = 0; // where our side had playback as the device went quiet
        if (c.unansweredFrom > 0) {
            ASSERT_TRUE(
                mv::test::waitUntil([&] { return sender->currentPosition() >= c.unansweredFrom; }, 30s))
                << log.calls.join('\n').toStdString();
            unansweredAt = sender->currentPosition();
            fake->command({{QStringLiteral("cmd"), QStringLiteral("status_unanswered")}});
        }
        switch (c.end) {
        case End::PlaysToTheEnd: {
            ASSERT_TRUE(mv::test::waitUntil([&] { return finished > 0; }, 60s))
                << log.calls.join('\n').toStdString();
            mv::test::spinEventLoop(300ms);
            EXPECT_EQ(finished, 1);
            EXPECT_EQ(log.count("host.stopPlayback"), 0);
            EXPECT_EQ(host.item->length(), c.length);
            // It moved second by second, without a report from the device.
            EXPECT_GE(shown.size(), 4) << shown.size() << " positions shown";
            EXPECT_GE(fake->received(QStringLiteral("GET_STATUS")).size(), 2);
            sender->stopPlayback();
            // Not resumed: the point lies within the end margin, where the stored list drops it.
            EXPECT_GT(host.item->lastStoppedTime(), c.length - MVDeviceSender::endMarginForLength(c.length));
            break;
        }
        case End::FinishedWellBeforeTheEnd: {
            // Past the probed length, where the device's own length lets positions count.
            ASSERT_TRUE(mv::test::waitUntil([&] { return sender->currentPosition() >= 22; }, 30s))
                << log.calls.join('\n').toStdString();
            fake->command({{QStringLiteral("cmd"), QStringLiteral("status")},
                           {QStringLiteral("playerState"), QStringLiteral("IDLE")},
                           {QStringLiteral("idleReason"), QStringLiteral("FINISHED")}});
            ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }))
                << log.calls.join('\n').toStdString();
            EXPECT_EQ(finished, 0);
            EXPECT_EQ(host.item->length(), c.length);
            EXPECT_GE(host.item->lastStoppedTime(), 22);
            EXPECT_LT(host.item->lastStoppedTime(), c.length - MVDeviceSender::kEndMargin);
            break;
        }
        case End::UserStopsAfterAStall: {
            fake->command({{QStringLiteral("cmd"), QStringLiteral("stall")},
                           {QStringLiteral("playerState"), QLatin1String(c.stallsIn)},
                           {QStringLiteral("currentTime"), 7}});
            ASSERT_TRUE(mv::test::waitUntil([&] { return sender->currentPosition() >= 7; }))
                << log.calls.join('\n').toStdString();
            if (QLatin1String(c.stallsIn) == QLatin1String("PAUSED")) {
                // Not asked while paused: nothing but time passes, seconds that a position run on
                // would show.
                mv::test::spinEventLoop(
                    std::chrono::milliseconds(3 * ChromecastSender::kStatusPollIntervalMs));
            } else {
                // Asked on, unanswered: a request waits for its answer kStatusAnswerMs before the next
                // goes, longer than the run-on may last (one request may have left before the stall).
                static_assert(OCDefaultMediaReceiverController::kStatusAnswerMs >
                              MVDeviceSender::kRunOnLimit * 1000);
                const int asked = fake->mediaStatusRequests();
                ASSERT_TRUE(
                    mv::test::waitUntil([&] { return fake->mediaStatusRequests() >= asked + 3; }, 60s));
            }
            sender->stopPlayback();
            EXPECT_GE(host.item->lastStoppedTime(), 7);
            EXPECT_LE(host.item->lastStoppedTime(), 7 + c.runsOnAtMost);
            EXPECT_EQ(finished, 0);
            break;
        }
        case End::UserStopsHalfway: {
            const int stopsAt = c.stopsAt > 0 ? c.stopsAt : c.start + 3;
            ASSERT_TRUE(mv::test::waitUntil([&] { return !shown.isEmpty() && shown.last() >= stopsAt; }, 30s))
                << log.calls.join('\n').toStdString();
            sender->stopPlayback();
            ASSERT_TRUE(fake->waitFor([](const QJsonObject& e) {
                return e.value(QStringLiteral("event")) == QLatin1String("media_stopped");
            }));
            double there = -1;
            for (const QJsonObject& e : fake->events())
                if (e.value(QStringLiteral("event")) == QLatin1String("media_stopped"))
                    there = e.value(QStringLiteral("currentTime")).toDouble();
            EXPECT_LE(std::abs(host.item->lastStoppedTime() - there), 3.0)
                << host.item->lastStoppedTime() << " stored, the device stopped at " << there;
            EXPECT_EQ(finished, 0);
            break;
        }
        case End::CancelledAfterUnansweredRequests: {
            // The device plays on well past what a few missing answers cover, then says it was
            // stopped: where it got to is not known, nor taken from the time alone.
            mv::test::spinEventLoop(8s);
            fake->command({{QStringLiteral("cmd"), QStringLiteral("status")},
                           {QStringLiteral("playerState"), QStringLiteral("IDLE")},
                           {QStringLiteral("idleReason"), QStringLiteral("CANCELLED")}});
            ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }))
                << log.calls.join('\n').toStdString();
            sender->stopPlayback();
            EXPECT_EQ(finished, 0);
            EXPECT_GE(host.item->lastStoppedTime(), int(unansweredAt) - 1);
            EXPECT_LE(host.item->lastStoppedTime(), unansweredAt + MVDeviceSender::kRunOnLimit + 1);
            break;
        }
        case End::FinishedRightAfterTheStart:
            if (c.echoesPlaying)
                fake->command({{QStringLiteral("cmd"), QStringLiteral("status")},
                               {QStringLiteral("playerState"), QStringLiteral("PLAYING")},
                               {QStringLiteral("currentTime"), c.start}});
            fake->command({{QStringLiteral("cmd"), QStringLiteral("status")},
                           {QStringLiteral("playerState"), QStringLiteral("IDLE")},
                           {QStringLiteral("idleReason"), QStringLiteral("FINISHED")}});
            ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }))
                << log.calls.join('\n').toStdString();
            EXPECT_EQ(finished, 0);
            EXPECT_EQ(host.item->lastStoppedTime(), c.start);
            break;
        }
        if (sender)
            sender->stopPlayback();
        sender->setHost(&host);
        fake.reset();
    }
}

// Another sender loads its media into the application we launched, on our media session or on a
// new one after the device reported ours interrupted: our play has ended there. Our side ends, no
// STOP (of the media or of the application) reaches the device, their positions never move our
// stored point, and nothing of theirs is taken for the end of ours.
TEST_F(ChromecastSenderTest, AnotherSendersMediaInOurApplicationIsNeverStopped)
{
    const struct
    {
        const char* name;
        bool sameSession;
    } cases[] = {
        {"on our media session", true},
        {"on a new media session", false},
    };
    const QString clip = longClip();
    ASSERT_FALSE(clip.isEmpty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        startFake();
        int finished = 0;
        const mv::ObserverToken finishedObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationExternalPlaybackDidFinish, nullptr, [&](const mv::Notification&) { ++finished; });
        playAndWaitForTheLoad(clip);
        // Ours stands at 62 s.
        fake->command({{QStringLiteral("cmd"), QStringLiteral("status")},
                       {QStringLiteral("playerState"), QStringLiteral("PAUSED")},
                       {QStringLiteral("currentTime"), 62}});
        ASSERT_TRUE(mv::test::waitUntil([&] { return sender->currentPosition() == 62; }));
        mv::test::StdoutCapture output;
        fake->command({{QStringLiteral("cmd"), QStringLiteral("other_sender")},
                       {QStringLiteral("sameSession"), c.sameSession},
                       {QStringLiteral("currentTime"), 4}});
        ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }, 10s))
            << output.lines().join('\n').toStdString();
        ASSERT_TRUE(fake->waitForReceived(QStringLiteral("CLOSE"), 1, mv::test::scaledMs(10000)));
        // Their media plays on: the device is told nothing more.
        mv::test::spinEventLoop(300ms);
        EXPECT_TRUE(fake->received(QStringLiteral("STOP")).isEmpty())
            << output.lines().join('\n').toStdString();
        EXPECT_EQ(host.item->lastStoppedTime(), 62);
        EXPECT_EQ(finished, 0);
        sender->setHost(&host);
        fake.reset();
    }
}

// A receiver may name our media in another form (our link's path alone, its host in another form,
// another letter case), in a status or from the answer to our LOAD on, and may report the media
// that our LOAD interrupted after its answer: our media stays ours, its reports are followed, and
// the user's Stop reaches it. A link that carries nothing of ours, on our media session, is another
// sender's: our side ends and sends no STOP.
TEST_F(ChromecastSenderTest, OurMediaNamedInAnotherFormStaysOurs)
{
    // Our servers name each stream with a UUID, which every form of our link carries.
    const QString name = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
    host.serveFile = [this, name](const QString& path, const QString& mime, const QString&) {
        served.append({path, mime});
        return name;
    };
    const struct
    {
        const char* name;
        QStringList arguments;
        bool theirsPlaysFirst; // another sender's media plays, on a media session, as ours loads
        QString contentId;     // how the device names the media from a status on; empty: unchanged
        bool another;
    } rows[] = {
        {"the path alone", {}, false, "/" + name, false},
        {"another host form, in lower case", {}, false, "http://localhost:1/" + name.toLower(), false},
        {"the path alone, from the answer to our LOAD on",
         {QStringLiteral("--renamed-content-id"), QStringLiteral("path")},
         false,
         {},
         false},
        {"another host form, from the answer to our LOAD on",
         {QStringLiteral("--renamed-content-id"), QStringLiteral("host-name")},
         false,
         {},
         false},
        // Their media's session, idle, with their content: the end of what played before.
        {"the interrupted media's idle status after the answer to our LOAD",
         {QStringLiteral("--stale-first-report")},
         true,
         {},
         false},
        {"another sender's link", {}, false, QStringLiteral("http://192.0.2.7:8080/another.mp4"), true},
    };
    const QString clip = longClip();
    ASSERT_FALSE(clip.isEmpty());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log.calls.clear();
        startFake(row.arguments);
        if (row.theirsPlaysFirst)
            fake->command({{QStringLiteral("cmd"), QStringLiteral("other_sender")},
                           {QStringLiteral("sameSession"), false}});
        mv::test::StdoutCapture output;
        playAndWaitForTheLoad(clip);
        ASSERT_TRUE(sender->link().endsWith(name));
        // From now on the device names the media so, in its answers to the status requests too.
        const int asked = fake->mediaStatusRequests();
        if (!row.contentId.isEmpty())
            fake->command({{QStringLiteral("cmd"), QStringLiteral("status")},
                           {QStringLiteral("playerState"), QStringLiteral("PLAYING")},
                           {QStringLiteral("currentTime"), 30},
                           {QStringLiteral("contentId"), row.contentId}});
        if (row.another) {
            ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }, 10s));
            mv::test::spinEventLoop(300ms);
            EXPECT_TRUE(fake->received(QStringLiteral("STOP")).isEmpty());
        } else {
            // Two status requests answered since: the form was seen in full.
            ASSERT_TRUE(mv::test::waitUntil([&] { return fake->mediaStatusRequests() >= asked + 2; }, 20s));
            if (!row.contentId.isEmpty()) {
                ASSERT_TRUE(mv::test::waitUntil([&] { return sender->currentPosition() >= 30; }));
            }
            EXPECT_EQ(log.count("host.stopPlayback"), 0) << output.lines().join('\n').toStdString();
            sender->stopPlayback();
            // The device took the STOP for the media that plays: ours.
            EXPECT_TRUE(fake->waitFor(
                [](const QJsonObject& e) {
                    return e.value(QStringLiteral("event")) == QLatin1String("media_stopped");
                },
                mv::test::scaledMs(10000)))
                << output.lines().join('\n').toStdString();
        }
        sender->setHost(&host);
        fake.reset();
    }
}

// Another sender's media plays when the user starts a file and stops it again: a stop before our
// hand-over (while the HLS stream is prepared, or while the device has not answered our LAUNCH,
// which it answers by joining the application that plays their media) sends nothing that stops
// theirs; a stop just after the hand-over stops our media and leaves the application, which ran
// before our launch, running. So does a stop while our LOAD is on its way, once the device answers
// it (real devices answer a LOAD after seconds of buffering), however long after the stop within
// the load time-out: the stop outlives the sender the controller let go. A LOAD answered past the
// load time-out, or never, has nothing stopped.
TEST_F(ChromecastSenderTest, AStopBeforeOrJustAfterTheHandOverStopsNothingOfTheirs)
{
    enum class When
    {
        PreparingHLS,
        LaunchUnanswered,
        LoadAnsweredAfterTheStop,
        LoadNeverAnswered,
        JustAfterTheLoad,
    };
    const struct
    {
        const char* name;
        When when;
        const char* stops;      // the namespaces of the STOPs the device got
        double answerAfter = 0; // LoadAnsweredAfterTheStop: seconds from the stop to the answer
    } cases[] = {
        {"while the stream is prepared", When::PreparingHLS, ""},
        {"while the launch is unanswered", When::LaunchUnanswered, ""},
        {"while our LOAD is on its way", When::LoadAnsweredAfterTheStop, "media"},
        {"while our LOAD is on its way, answered 2.5 s later", When::LoadAnsweredAfterTheStop, "media", 2.5},
        {"while our LOAD is on its way, answered 3 s later", When::LoadAnsweredAfterTheStop, "media", 3.0},
        {"while our LOAD is on its way, answered past the load time-out", When::LoadAnsweredAfterTheStop, "",
         OCCastProtocol::kLoadTimeoutMs / 1000.0 + 1},
        {"while our LOAD is on its way, never answered", When::LoadNeverAnswered, ""},
        {"just after the hand-over", When::JustAfterTheLoad, "media"},
    };
    const QString clip = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("clip"), 20);
    ASSERT_FALSE(clip.isEmpty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        MVUserDefaults::store().setBool("UseNativePlayback", c.when != When::PreparingHLS);
        const bool loadHeld = c.when == When::LoadAnsweredAfterTheStop || c.when == When::LoadNeverAnswered;
        if (c.when == When::LaunchUnanswered)
            startFake({QStringLiteral("--launch"), QStringLiteral("hold")});
        else if (loadHeld)
            startFake({QStringLiteral("--load"), QStringLiteral("hold")});
        else
            startFake();
        // Their media plays in the default media receiver (from the moment a connection comes).
        fake->command({{QStringLiteral("cmd"), QStringLiteral("other_sender")}});
        mv::test::StdoutCapture output;
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(clip));
        if (c.when == When::JustAfterTheLoad) {
            playAndWaitForTheLoad(clip);
        } else {
            sender->play(QUrl::fromLocalFile(clip), 0);
            if (c.when == When::LaunchUnanswered) {
                ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LAUNCH")))
                    << output.lines().join('\n').toStdString();
            } else if (loadHeld) {
                ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LOAD")))
                    << output.lines().join('\n').toStdString();
            }
        }
        {
            // The user's Stop: the controller stops the sender and lets it go.
            mv::test::ControllerQuitRig rig(sender);
            host.current = nullptr;
            host.sender = nullptr;
            sender.reset();
            rig.controller().stopPlayback();
        }
        // What the sender let go of goes as the program's event loop deletes it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (c.when == When::LaunchUnanswered)
            fake->command({{QStringLiteral("cmd"), QStringLiteral("answer_launch")}});
        if (c.when == When::LoadAnsweredAfterTheStop)
            fake->command({{QStringLiteral("cmd"), QStringLiteral("answer_load")},
                           {QStringLiteral("after"), c.answerAfter}});
        if (c.when == When::PreparingHLS) {
            mv::test::spinEventLoop(500ms);
            EXPECT_TRUE(fake->received().isEmpty()) << "nothing of ours reached the device";
        } else {
            ASSERT_TRUE(fake->waitFor(
                [](const QJsonObject& e) {
                    return e.value(QStringLiteral("event")) == QLatin1String("closed");
                },
                OCCastProtocol::kLoadTimeoutMs + mv::test::scaledMs(10000)))
                << output.lines().join('\n').toStdString();
        }
        QStringList stops;
        for (const QJsonObject& event : fake->events())
            if (event.value(QStringLiteral("payload")).toObject().value(QStringLiteral("type")) ==
                QLatin1String("STOP"))
                stops << event.value(QStringLiteral("ns")).toString().section(QLatin1Char('.'), -1);
        EXPECT_EQ(stops.join(u' ').toStdString(), c.stops) << output.lines().join('\n').toStdString();
        if (c.when == When::LoadNeverAnswered || (c.when == When::LoadAnsweredAfterTheStop && !*c.stops)) {
            // Given up with the load time-out.
            EXPECT_TRUE(output.lines().join('\n').contains(QStringLiteral("Our LOAD did not play")))
                << output.lines().join('\n').toStdString();
        }
        if (c.when == When::LoadAnsweredAfterTheStop && *c.stops) {
            // The STOP named the media session of the answer: the device stopped our media.
            EXPECT_TRUE(std::any_of(fake->events().begin(), fake->events().end(), [](const QJsonObject& e) {
                return e.value(QStringLiteral("event")) == QLatin1String("media_stopped");
            })) << output.lines().join('\n').toStdString();
        }
        fake.reset();
    }
}

} // namespace
