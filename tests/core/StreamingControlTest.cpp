/*
 * Tests StreamingControl as the program drives it through AppDelegate, with every outside service
 * replaced by a fake. FakeAlerts answers dialogs from a queue, FakeSenderFactory makes recording
 * senders named S1, S2 and so on, FakeMirroring gates mirroring, and RecordingMainView records the
 * UI calls. All of them, together with the notifications the fixture observes, write to one
 * CallLog, so tests can compare the exact order of calls across parts. The tests cover choosing a
 * receiver, what each way of stopping resets, moving on at the end of an item, missing files, the
 * stored resume points and the resume dialog, the checks before mirroring, and quitting while a
 * stop's answer is awaited. Each test runs with its own settings file and English strings.
 */
#include "core/StreamingControl.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/AppDelegate.h"
#include "core/SenderFactory.h"
#include "media/MVFileServer.h"
#include "media/MirroringSupport.h"
#include "net/SendsInFlight.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "core/SenderFakes.h"
#include "renderers/StdoutCapture.h"
#include "support/TestUtils.h"

using mv::test::CallLog;
using mv::test::FakeDeviceSender;
using mv::test::RecordingMainView;

namespace {

// Answers alerts from a queue (button 0 when empty). An answer of kCountdown lets the alert's
// countdown run out, tick by tick, as the user waiting would.
class FakeAlerts : public mv::AlertPresenter
{
public:
    // A value that is neither a button index nor -1, which the tests use for an alert closed
    // without a button.
    static constexpr int kCountdown = -2;
    explicit FakeAlerts(CallLog& log) : m_log(log) {}

    // Records the request and logs its message, then runs `during` while the alert is notionally
    // open, so a test can change the program's state in the middle of a dialog. The answer comes
    // from the front of the queue, or 0 when the queue is empty.
    mv::AlertResponse runModal(const mv::AlertRequest& request) override
    {
        requests.push_back(request);
        m_log.add(QStringLiteral("alert ") + request.message);
        if (during)
            during();
        const int answer = answers.empty() ? 0 : answers.front();
        if (!answers.empty())
            answers.pop_front();
        if (answer != kCountdown)
            return {answer, false};
        // Countdown: the first entry is the countdown button's initial title, then tick() is
        // called until it returns an empty title. For a 10-step countdown this collects "Start
        // Over (10)" down to "Start Over (1)", and the countdown button is returned as the answer.
        buttonTitles.clear();
        buttonTitles << request.buttons.value(request.tickButton);
        for (QString title = request.tick(); !title.isEmpty(); title = request.tick())
            buttonTitles << title;
        return {request.tickButton, false};
    }
    QStringList runOpenPanel(const mv::OpenPanelRequest& request) override
    {
        // The open panel answers with panelAnswer each time it runs, whatever the request.
        panelRequests.push_back(request);
        m_log.add(QStringLiteral("openPanel"));
        return panelAnswer;
    }

    std::deque<int> answers;
    std::vector<mv::AlertRequest> requests;
    std::vector<mv::OpenPanelRequest> panelRequests;
    QStringList panelAnswer;
    QStringList buttonTitles; // the countdown button's titles, first one included
    std::function<void()> during;

private:
    CallLog& m_log;
};

// Found receivers by type; makes a recording sender named after the receiver it was asked for.
class FakeSenderFactory : public mv::SenderFactory
{
public:
    explicit FakeSenderFactory(CallLog& log) : m_log(log) {}

    // QMap::value gives an empty list for a type with nothing found.
    QList<mv::FoundDevice> foundDevices(MVDeviceType type) const override { return found.value(type); }
    // A sender is made only for a selection equal to one of the found devices of its type. A
    // stored selection whose port has changed therefore gets nullptr, and so does a made-up one.
    std::shared_ptr<MVDeviceSender> makeSender(const mv::DeviceSelection& selection) override
    {
        for (const mv::FoundDevice& device : found.value(selection.type)) {
            if (device.selection == selection) {
                // The counter is raised before naming, so the first sender is S1.
                const QString name = QStringLiteral("S%1").arg(++made);
                auto sender = std::make_shared<FakeDeviceSender>(m_log, selection.type, name);
                sender->postsEndOfPlaybackWhenStopped = postEndOnStop;
                sender->tracksResumePoint = tracksResumePoint;
                m_log.add(QStringLiteral("factory.make ") + name);
                return sender;
            }
        }
        return nullptr;
    }

    QMap<MVDeviceType, QList<mv::FoundDevice>> found;
    bool postEndOnStop = false;
    bool tracksResumePoint = false;
    int made = 0; // senders made so far (they are named S1, S2, ...)

private:
    CallLog& m_log;
};

class FakeMirroring : public mv::MirroringSupport
{
public:
    explicit FakeMirroring(CallLog& log) : m_log(log) {}
    void setCaptureScreen(QScreen*) override { m_log.add(QStringLiteral("capture.setScreen")); }
    bool isScreenRecordingAllowed() override { return recordingAllowed; }
    bool checkInstalledLatestAudioDriverVersion() override { return driverCurrent; }

    bool recordingAllowed = true;
    bool driverCurrent = true;

private:
    CallLog& m_log;
};

// A found device is its selection (type, address, port, UDN) plus whether it is on the same
// network. AirPlay and Chromecast receivers are known by address and port.
mv::FoundDevice airPlay(const char* address, qint64 port, bool sameNetwork)
{
    return {{MVDeviceTypeAirPlay, QString::fromLatin1(address), port, {}}, sameNetwork};
}
mv::FoundDevice chromecast(const char* address, qint64 port, bool sameNetwork)
{
    return {{MVDeviceTypeChromecast, QString::fromLatin1(address), port, {}}, sameNetwork};
}
// Receivers known by UDN have no address or port, and are marked as not on the same network.
mv::FoundDevice byUdn(MVDeviceType type, const char* udn)
{
    return {{type, {}, 0, QString::fromLatin1(udn)}, false};
}

class StreamingControlTest : public ::testing::Test
{
protected:
    // The fixture's fakes as the services of a controller that streams through `control`.
    void useServices(AppDelegate& program, mv::StreamingControl& control)
    {
        AppDelegate::Services services;
        services.mainView = &view;
        services.alerts = &alerts;
        services.senderFactory = &factory;
        services.streaming = &control;
        program.setServices(services);
    }
    void SetUp() override
    {
        // Each test's settings go to a file in its own temporary folder, so stored points and
        // options do not carry over to other tests.
        mv::UserDefaults::resetStandardForTesting(m_dir.filePath(QStringLiteral("settings.json")));
        Localizer::setPreferredLanguagesForTesting({QStringLiteral("en")});
        useServices(controller, streaming);
        // With this on, the controller reacts to end-of-playback notifications by moving to the
        // next item.
        controller.setObservesEndOfItem(true);
        streaming.setMirroringSupport(&mirroring);
        // A default receiver on the same network, so playItem finds somewhere to stream; tests
        // that need others replace factory.found.
        factory.found[MVDeviceTypeChromecast] = {chromecast("192.168.1.30", 8009, true)};
        // Both notifications are written into the same log as the fakes' calls, so their order
        // relative to the sender's calls can be checked. A notification posted without an object
        // is marked " (no object)". The tokens stay in m_tokens until TearDown clears them.
        for (const QString& name :
             {MVNotificationPlayingItemStateDidChange, MVNotificationFileCouldNotBePlayed}) {
            m_tokens.push_back(mv::NotificationCenter::defaultCenter().addObserver(
                name, nullptr, [this, name](const mv::Notification& n) {
                    // The item is read from userInfo and used directly, so both observed
                    // notifications must carry one.
                    const auto item = n.userInfo.value(MVUserInfoKeyItem).value<PlaylistItemPtr>();
                    const QString what =
                        name == MVNotificationFileCouldNotBePlayed
                            ? QStringLiteral("posted couldNotPlay %1").arg(item->title())
                            : QStringLiteral("posted state %1 %2").arg(item->title()).arg(item->state());
                    // A state is logged as its number; in the tables, 0 is the state after a stop
                    // and 1 the state while streaming.
                    log.add(what + (n.object ? QString() : QStringLiteral(" (no object)")));
                }));
        }
    }
    void TearDown() override
    {
        m_tokens.clear();
        Localizer::resetForTesting();
        mv::UserDefaults::resetStandardForTesting();
    }

    QString makeFile(const QString& name)
    {
        // A single byte is written, so the path exists as a file the way a played item's file
        // must.
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        return path;
    }
    PlaylistItemPtr addFile(const QString& name, bool exists = true)
    {
        // With exists false, the item points at a path that has no file, as the missing-file tests
        // need; each item gets a length of 100.
        const QString path = exists ? makeFile(name) : m_dir.filePath(name);
        auto item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
        item->setLength(100);
        controller.addInPlaylistItem(item);
        return item;
    }
    FakeDeviceSender* sender() const
    {
        // The cast holds because in these tests the controller's sender is only ever a
        // FakeDeviceSender, whether the factory made it or a test set it.
        return static_cast<FakeDeviceSender*>(controller.deviceSender().get());
    }
    QVariantList stoppedItems() const
    {
        return MVUserDefaults::store().arrayForKey(QStringLiteral("StoppedItems"));
    }
    // Looks up the stored point by the item's local path in the StoppedItems array; -1 means the
    // item has no entry.
    int storedTimeOf(const PlaylistItemPtr& item) const
    {
        for (const QVariant& entry : stoppedItems())
            if (entry.toMap().value(QStringLiteral("Path")) == item->URL().toLocalFile())
                return entry.toMap().value(QStringLiteral("LastStoppedTime")).toInt();
        return -1;
    }
    // A stream of the item running on a new sender at the position.
    void startAt(const PlaylistItemPtr& item, double position)
    {
        // Forcing the play skips the resume question. The log is cleared afterwards, so the later
        // expectations see only what follows the start.
        streaming.playByForceItemAtTime(item, 0.0f);
        ASSERT_TRUE(sender());
        sender()->setCurrentPosition(position);
        log.calls.clear();
    }

    QTemporaryDir m_dir;
    CallLog log;
    RecordingMainView view{log};
    FakeAlerts alerts{log};
    FakeSenderFactory factory{log};
    FakeMirroring mirroring{log};
    AppDelegate controller;
    // Declared after the controller it refers to, so it is destroyed first.
    mv::StreamingControl streaming{controller};
    std::vector<mv::ObserverToken> m_tokens;
};

// Serving a file or the mirroring stream names the current sender's device to the file server as
// the device: it is served whatever other hosts do from its first request on.
TEST_F(StreamingControlTest, TheFileServerKnowsTheDeviceItServesAsAReceiver)
{
    const struct
    {
        const char* what;
        std::function<QString()> serve;
    } cases[] = {
        {"a file", [&] { return streaming.serveFileAtPath(makeFile(QStringLiteral("f.mp4")), {}, {}); }},
        {"the mirroring stream", [&] { return streaming.serveCaptureStream(); }},
    };
    int device = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString address = QStringLiteral("192.168.1.%1").arg(++device);
        auto deviceSender = std::make_shared<FakeDeviceSender>(log, MVDeviceTypeChromecast);
        deviceSender->ipAddress = address;
        controller.setDeviceSender(deviceSender);
        EXPECT_FALSE(c.serve().isEmpty());
        ASSERT_TRUE(controller.fileServer());
        // Right after serving, the current sender's address counts as the device, while any other
        // host (here .99) is not yet a receiver.
        EXPECT_TRUE(controller.fileServer()->streamReceiver().isDevice(QHostAddress(address)));
        EXPECT_FALSE(controller.fileServer()->streamReceiver().isReceiver(
            QHostAddress(QStringLiteral("192.168.1.99"))));
        // The sender is cleared between cases so the next case's device replaces it.
        controller.setDeviceSender(nullptr);
    }
}

// What the file server served for a stream is served until the stream ends, and no longer:
// stopping, or starting the next item, ends its names and forgets its receiver.
TEST_F(StreamingControlTest, AStreamsNamesAreServedUntilItEnds)
{
    const auto first = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(makeFile(QStringLiteral("a.mp4"))));
    const auto second =
        std::make_shared<PlaylistItem>(QUrl::fromLocalFile(makeFile(QStringLiteral("b.mp4"))));
    // A host that is not the device but was noted as holding a link; after the end it must no
    // longer count as a receiver.
    const QHostAddress holder(QStringLiteral("192.168.1.77"));
    const struct
    {
        const char* what;
        std::function<void()> end;
    } cases[] = {
        {"stopped", [&] { streaming.stopPlayback(); }},
        {"the next item", [&] { streaming.playByForceItemAtTime(second, 0.0f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startAt(first, 0.0);
        // The address is set after the start and before serving, so the file server learns .40
        // when the file is served.
        sender()->ipAddress = QStringLiteral("192.168.1.40");
        const QString name = streaming.serveFileAtPath(makeFile(QStringLiteral("c.mp4")), {}, {});
        const QString mirror = streaming.serveCaptureStream();
        MVFileServer& server = *controller.fileServer();
        // An empty path means the file server has no entry for the name.
        EXPECT_FALSE(server.entryForName(name).path.isEmpty());
        server.streamReceiver().noteLinkHolder(holder);
        EXPECT_TRUE(server.streamReceiver().isDevice(QHostAddress(QStringLiteral("192.168.1.40"))));
        c.end();
        // Both ends, a stop and the next item's start, drop the served name, the capture stream's
        // name, the noted holder and the device.
        EXPECT_TRUE(server.entryForName(name).path.isEmpty());
        EXPECT_TRUE(server.captureStreamName().isEmpty());
        EXPECT_FALSE(server.streamReceiver().isReceiver(holder));
        EXPECT_FALSE(server.streamReceiver().isDevice(QHostAddress(QStringLiteral("192.168.1.40"))));
        // A second stop, so the next case starts from nothing playing.
        streaming.stopPlayback();
    }
}

// With no usable selection, the receiver is the first found in type order, preferring one on the
// same network. A stored selection that still matches a found device is kept even when another
// type is found; one that no longer matches fails without falling back.
TEST_F(StreamingControlTest, TheReceiverIsTheSelectionElseTheFirstFoundInOrder)
{
    const struct
    {
        const char* name;
        QMap<MVDeviceType, QList<mv::FoundDevice>> found;
        mv::DeviceSelection selected; // type 4: nothing selected
        bool made;
        mv::DeviceSelection after;
    } cases[] = {
        {"AirPlay elsewhere, Chromecast here",
         {{MVDeviceTypeAirPlay, {airPlay("10.0.0.5", 7000, false)}},
          {MVDeviceTypeChromecast,
           {chromecast("10.0.0.6", 8009, false), chromecast("192.168.1.30", 8009, true)}}},
         {},
         true,
         {MVDeviceTypeChromecast, "192.168.1.30", 8009, {}}},
        {"AirPlay here first",
         {{MVDeviceTypeAirPlay, {airPlay("192.168.1.9", 7000, true)}},
          {MVDeviceTypeChromecast, {chromecast("192.168.1.30", 8009, true)}}},
         {},
         true,
         {MVDeviceTypeAirPlay, "192.168.1.9", 7000, {}}},
        {"DLNA and Roku",
         {{MVDeviceTypeDlna, {byUdn(MVDeviceTypeDlna, "uuid:dmr")}},
          {MVDeviceTypeRoku, {byUdn(MVDeviceTypeRoku, "uuid:roku")}}},
         {},
         true,
         {MVDeviceTypeDlna, {}, 0, "uuid:dmr"}},
        {"only Roku",
         {{MVDeviceTypeRoku, {byUdn(MVDeviceTypeRoku, "uuid:roku")}}},
         {},
         true,
         {MVDeviceTypeRoku, {}, 0, "uuid:roku"}},
        {"nothing found", {}, {}, false, {}},
        {"selected AirPlay whose port changed",
         {{MVDeviceTypeAirPlay, {airPlay("192.168.1.9", 7001, true)}}},
         {MVDeviceTypeAirPlay, "192.168.1.9", 7000, {}},
         false,
         {MVDeviceTypeAirPlay, "192.168.1.9", 7000, {}}},
        {"selected Roku kept over a Chromecast here",
         {{MVDeviceTypeChromecast, {chromecast("192.168.1.30", 8009, true)}},
          {MVDeviceTypeRoku, {byUdn(MVDeviceTypeRoku, "uuid:a"), byUdn(MVDeviceTypeRoku, "uuid:b")}}},
         {MVDeviceTypeRoku, {}, 0, "uuid:b"},
         true,
         {MVDeviceTypeRoku, {}, 0, "uuid:b"}},
    };
    const PlaylistItemPtr item = addFile(QStringLiteral("a.mp4"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a full stop, so the previous case's sender is gone.
        streaming.stopPlayback();
        factory.found = c.found;
        // Setting the controller's selection to the case's, so an empty selection (type 4) is
        // tried as well as real ones.
        controller.setDeviceType(c.selected.type);
        controller.setDeviceAddress(c.selected.address);
        controller.setDevicePort(c.selected.port);
        controller.setUdn(c.selected.udn);
        log.calls.clear();

        streaming.playItem(item);
        EXPECT_EQ(controller.isStreamingActive(), c.made);
        // A sender exists exactly when the factory made one: a stale selection gets no sender, and
        // no sender means streaming is not active.
        EXPECT_EQ(controller.deviceSender() != nullptr, c.made);
        const mv::DeviceSelection after{controller.deviceType(), controller.deviceAddress(),
                                        controller.devicePort(), controller.udn()};
        EXPECT_TRUE(after == c.after) << after.type << " " << after.address.toStdString() << ":" << after.port
                                      << " " << after.udn.toStdString();
        if (c.made) {
            EXPECT_EQ(log.starting("factory.make").size(), 1);
            // Exactly one play of the item from 0, whichever sender made it.
            EXPECT_EQ(log.calls.filter(QStringLiteral(".play a.mp4 0")).size(), 1);
        } else {
            // A full stop, then the alert.
            EXPECT_EQ(log.starting("view.").value(0), "view.updateUIAfterPlaybackFinish");
            EXPECT_EQ(log.calls.last(), "alert No receiver found");
            EXPECT_EQ(controller.playingItem(), nullptr);
        }
    }
    // The selection outlives the stream.
    streaming.stopPlayback();
    // The last case left a Roku selection, and the final stop keeps it.
    EXPECT_EQ(controller.deviceType(), MVDeviceTypeRoku);
}

TEST_F(StreamingControlTest, EachStopPathResetsWhatItShould)
{
    using Op = std::function<void(mv::StreamingControl&, const PlaylistItemPtr&)>;
    const struct
    {
        const char* name;
        Op op;
        QStringList calls;
        bool resumePointSaved;
        bool itemNotified;
        const char* playingAfter; // title, or "" for none
        bool activeAfter;
    } cases[] = {
        {"stopStreaming",
         [](mv::StreamingControl& s, const PlaylistItemPtr&) { s.stopStreaming(); },
         {"S1.stopPlayback"},
         false,
         false,
         "a.mp4",
         false},
        {"doStopPlayback",
         [](mv::StreamingControl& s, const PlaylistItemPtr&) { s.doStopPlayback(); },
         {"S1.stopPlayback", "posted state a.mp4 0", "view.updateUIAfterPlaybackFinish"},
         true,
         true,
         "",
         false},
        {"stopPlayback",
         [](mv::StreamingControl& s, const PlaylistItemPtr&) { s.stopPlayback(); },
         {"S1.stopPlayback", "posted state a.mp4 0", "view.updateUIAfterPlaybackFinish"},
         true,
         true,
         "",
         false},
        {"playItem",
         [](mv::StreamingControl& s, const PlaylistItemPtr& next) { s.playItem(next, 0.0f); },
         {"S1.stopPlayback", "posted state a.mp4 0", "factory.make S2", "view.prepareToStream",
          "view.showControls", "S2.play b.mp4 0", "posted state b.mp4 1"},
         true,
         true,
         "b.mp4",
         true},
        {"startMirroringScreen",
         [](mv::StreamingControl& s, const PlaylistItemPtr&) { s.startMirroringScreen(nullptr); },
         {"S1.stopPlayback", "posted state a.mp4 0", "capture.setScreen", "factory.make S2",
          "view.prepareToStream", "view.showControls", "S2.startMirroring"},
         true,
         true,
         "",
         true},
    };
    // Each case rebuilds the same start: a Chromecast selection, no stored points, the sender
    // counter at 0 so the running sender is S1, and a at 42.6 with the log cleared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        streaming.stopPlayback();
        controller.setDeviceType(MVDeviceTypeChromecast);
        controller.setDeviceAddress(QStringLiteral("192.168.1.30"));
        controller.setDevicePort(8009);
        MVUserDefaults::store().removeObjectForKey(QStringLiteral("StoppedItems"));
        factory.made = 0;
        // addFile is called in each case, so new items a and b are appended to the playlist again
        // each time.
        const PlaylistItemPtr a = addFile(QStringLiteral("a.mp4"));
        const PlaylistItemPtr b = addFile(QStringLiteral("b.mp4"));
        startAt(a, 42.6);

        c.op(streaming, b);
        EXPECT_EQ(log.calls, c.calls);
        // The running position 42.6 is stored as 42, the whole seconds.
        EXPECT_EQ(storedTimeOf(a), c.resumePointSaved ? 42 : -1);
        // stopStreaming only stops the sender: no point is stored, a stays in the Playing state
        // and remains the playing item. Every other path stores the point and posts a's NotPlaying
        // state before doing its own work.
        EXPECT_EQ(a->state(), c.itemNotified ? MVPlaylistItemStateNotPlaying : MVPlaylistItemStatePlaying);
        EXPECT_EQ(controller.playingItem() ? controller.playingItem()->title() : QString(), c.playingAfter);
        EXPECT_EQ(controller.isStreamingActive(), c.activeAfter);
        // Only the mirroring path ends with mirroring on, right after S1 has been stopped.
        EXPECT_EQ(streaming.isMirroring(), QString(c.name) == "startMirroringScreen");
    }
}

TEST_F(StreamingControlTest, RestartingThePlayingItemSavesItsPointAndResumesThere)
{
    const PlaylistItemPtr a = addFile(QStringLiteral("a.mp4"));
    // 42.9 becomes 42 in the stored point, in the dialog's 00:42 and in the new start.
    startAt(a, 42.9);
    alerts.answers = {0}; // Continue
    // Playing the item that is already playing stops S1 first, which stores its point, so the
    // resume question is asked about that point; answer 0 continues from 42 on S2.
    streaming.playItem(a);
    EXPECT_EQ(log.starting("S"), QStringList({"S1.stopPlayback", "S2.play a.mp4 42"}));
    EXPECT_EQ(storedTimeOf(a), 42);
    ASSERT_EQ(alerts.requests.size(), 1u);
    EXPECT_EQ(alerts.requests[0].informativeText,
              "a.mp4 was stopped at 00:42. Do you want to continue from there?");
}

TEST_F(StreamingControlTest, EndOfItemPlaysTheNextAndStopsAfterTheLast)
{
    const PlaylistItemPtr a = addFile(QStringLiteral("a.mp4"));
    const PlaylistItemPtr b = addFile(QStringLiteral("b.mp4"));
    // 100 is the item's full length, as an end reported by the receiver would follow.
    startAt(a, 100);
    sender()->postEndOfPlayback();
    // The next start waits until the sender's handler that reported the end has returned.
    EXPECT_EQ(controller.playingItem(), a);
    EXPECT_TRUE(log.starting("S").isEmpty());
    // The advance runs later from the event loop, so the test waits for it.
    ASSERT_TRUE(mv::test::waitUntil([&] { return controller.playingItem() == b; }));
    EXPECT_EQ(log.starting("S"), QStringList({"S1.stopPlayback", "S2.play b.mp4 0"}));

    log.calls.clear();
    sender()->postEndOfPlayback();
    ASSERT_TRUE(mv::test::waitUntil([&] { return !controller.isStreamingActive(); }));
    EXPECT_EQ(controller.playingItem(), nullptr);
    // At the end of the last item the stream ends with a full stop; no further sender is made.
    EXPECT_EQ(log.calls,
              QStringList({"S2.stopPlayback", "posted state b.mp4 0", "view.updateUIAfterPlaybackFinish"}));

    // An end reported twice, or followed by a stop before the advance ran: one advance, or none.
    const struct
    {
        const char* name;
        bool stopAfterwards;
        PlaylistItemPtr expected;
    } cases[] = {{"reported twice", false, b}, {"stopped meanwhile", true, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startAt(a, 100);
        sender()->postEndOfPlayback();
        sender()->postEndOfPlayback();
        if (c.stopAfterwards)
            streaming.stopPlayback();
        // Waits until nothing is left queued on the main queue, so every deferred advance has
        // either run or been dropped.
        ASSERT_TRUE(mv::test::waitUntil([&] { return mv::MainQueue::pendingCount(nullptr) == 0; }));
        EXPECT_EQ(controller.playingItem(), c.expected);
        // Reported twice: one play of b. Stopped before the advance ran: no play at all.
        EXPECT_EQ(log.starting("S").filter(QStringLiteral(".play ")).size(), c.expected ? 1 : 0);
        streaming.stopPlayback();
    }
}

TEST_F(StreamingControlTest, AMissingFileIsMarkedAndTheNextOnePlays)
{
    const PlaylistItemPtr a = addFile(QStringLiteral("a.mp4"));
    const PlaylistItemPtr missing = addFile(QStringLiteral("gone.mp4"), false);
    const PlaylistItemPtr c = addFile(QStringLiteral("c.mp4"));
    startAt(a, 100);
    // The end of a advances to gone.mp4, whose file does not exist.
    sender()->postEndOfPlayback();
    // The missing item is marked failed, set to NotPlaying and announced with couldNotPlay, and
    // the advance goes on to c. No sender is made for it, so c is played by S2.
    ASSERT_TRUE(mv::test::waitUntil([&] { return missing->isFailedToPlay(); }));
    EXPECT_EQ(missing->state(), MVPlaylistItemStateNotPlaying);
    EXPECT_TRUE(log.calls.contains("posted couldNotPlay gone.mp4"));
    ASSERT_TRUE(mv::test::waitUntil([&] { return controller.playingItem() == c; }));
    EXPECT_EQ(log.starting("S").last(), "S2.play c.mp4 0");
    EXPECT_FALSE(c->isFailedToPlay());

    // A remote URL is the receiver's to fetch: never "missing".
    auto remote = std::make_shared<PlaylistItem>(QUrl(QStringLiteral("https://example.com/film.mp4")));
    controller.addInPlaylistItem(remote);
    // A remote URL is not checked for a local file, so it plays, on S3.
    streaming.playItem(remote, 0.0f);
    EXPECT_FALSE(remote->isFailedToPlay());
    EXPECT_EQ(log.starting("S").last(), "S3.play film.mp4 0");
}

TEST_F(StreamingControlTest, ALongRunOfMissingFilesIsWalkedWithoutNesting)
{
    const PlaylistItemPtr first = addFile(QStringLiteral("gone0.mp4"), false);
    // 10000 missing items in a row. Walking them with nested calls could exhaust the stack, so
    // each advance must be deferred; the wait allows up to 120 s.
    for (int i = 1; i < 10000; ++i)
        controller.addInPlaylistItem(std::make_shared<PlaylistItem>(
            QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("gone%1.mp4").arg(i)))));
    const PlaylistItemPtr last = addFile(QStringLiteral("z.mp4"));
    streaming.playItem(first);
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return controller.playingItem() == last; }, std::chrono::seconds(120)));
    // Each of the 10000 missing items is announced once. No sender is made until z.mp4, which is
    // played by S1.
    EXPECT_EQ(log.starting("posted couldNotPlay").size(), 10000);
    EXPECT_EQ(log.starting("S").last(), "S1.play z.mp4 0");

    // Something else started meanwhile: the pending advance lets it be.
    log.calls.clear();
    streaming.playItem(first);
    // playItem(first) leaves an advance over the missing run pending; a is played directly before
    // that advance has run.
    const PlaylistItemPtr a = addFile(QStringLiteral("a.mp4"));
    streaming.playItem(a, 0.0f);
    mv::test::spinEventLoop(std::chrono::milliseconds(20));
    // After the loop has had time to run the pending advance, a is still playing, so the advance
    // did not replace it.
    EXPECT_EQ(controller.playingItem(), a);
}

TEST_F(StreamingControlTest, AnEndReportedDuringAStopNeverAdvances)
{
    // Each sender now posts the end of playback from inside its own stopPlayback, as a receiver's
    // reply to the stop would.
    factory.postEndOnStop = true;
    const PlaylistItemPtr a = addFile(QStringLiteral("a.mp4"));
    const PlaylistItemPtr b = addFile(QStringLiteral("b.mp4"));
    const PlaylistItemPtr c = addFile(QStringLiteral("c.mp4"));
    startAt(a, 10);
    streaming.stopPlayback();
    EXPECT_EQ(controller.playingItem(), nullptr);
    // The end posted during the user's stop is ignored: nothing starts after S1 stops.
    EXPECT_EQ(log.starting("S"), QStringList{"S1.stopPlayback"});

    // Nor does it when a start replaces the stream.
    startAt(a, 10);
    streaming.playItem(b, 0.0f);
    EXPECT_EQ(controller.playingItem(), b);
    // Replacing the stream stops S2, which posts an end; that end must not advance to c. S3 plays
    // b.
    EXPECT_EQ(log.starting("S"), QStringList({"S2.stopPlayback", "S3.play b.mp4 0"}));

    // The end-of-item observers are back afterwards.
    EXPECT_TRUE(controller.observesEndOfItem());
    // With the fake no longer posting at stop, a real end of b advances to c, so the observers
    // were put back after both stops.
    factory.postEndOnStop = false;
    sender()->postEndOfPlayback();
    ASSERT_TRUE(mv::test::waitUntil([&] { return controller.playingItem() == c; }));
}

TEST_F(StreamingControlTest, ForwardersReachTheSenderAndDoNothingWithout)
{
    // With no sender, each forwarder is a no-op: positions read 0 and nothing is logged.
    streaming.togglePlayPause();
    streaming.setVolume(30);
    streaming.setMute(true);
    streaming.seek(12);
    EXPECT_FALSE(streaming.isMirroring());
    EXPECT_EQ(streaming.currentPosition(), 0.0f);
    EXPECT_FALSE(controller.isMirroring());
    EXPECT_EQ(controller.currentPosition(), 0.0f);
    EXPECT_TRUE(log.calls.isEmpty());

    startAt(addFile(QStringLiteral("a.mp4")), 61.5);
    controller.togglePlayPause();
    controller.setVolume(30);
    // setMute is logged with the bool as 1.
    controller.setMute(true);
    controller.seek(12);
    // The position reads back the 61.5 set on the sender.
    EXPECT_EQ(controller.currentPosition(), 61.5f);
    EXPECT_EQ(log.calls,
              QStringList({"S1.togglePlayPause", "S1.setVolume 30", "S1.setMute 1", "S1.seek 12"}));
}

TEST_F(StreamingControlTest, ResumeQuestionAnswers)
{
    const struct
    {
        const char* name;
        bool stored;
        // Buttons are 0 Continue, 1 Always Continue and 2 Start Over, as the countdown test's
        // titles show.
        int answer;         // button, or FakeAlerts::kCountdown; -1: no alert expected
        bool dontAskPreset; // DontAskMeAgainResumePlayback before
        bool resumeEnabled;
        const char* play; // the start sent to the sender
        bool dontAskAfter;
        int length = 100; // the file's length when it plays again (the point is 42)
    } cases[] = {
        {"no point", false, -1, false, true, "S.play a.mp4 0", false},
        {"continue", true, 0, false, true, "S.play a.mp4 42", false},
        {"restart", true, 2, false, true, "S.play a.mp4 0", false},
        {"always continue", true, 1, false, true, "S.play a.mp4 42", true},
        {"countdown runs out", true, FakeAlerts::kCountdown, false, true, "S.play a.mp4 0", false},
        {"closed without a button", true, -1 - 10, false, true, "S.play a.mp4 0", false},
        {"never ask again", true, -1, true, true, "S.play a.mp4 42", true},
        {"resume off", true, -1, false, false, "S.play a.mp4 0", false},
        {"the file got shorter than the point", true, -1, false, true, "S.play a.mp4 0", false, 40},
        {"the file ends at the point", true, -1, true, true, "S.play a.mp4 0", true, 42},
        {"the file ends just after the point", true, -1, true, true, "S.play a.mp4 42", true, 43},
        {"length unknown", true, -1, true, true, "S.play a.mp4 42", true, 0},
    };
    const PlaylistItemPtr a = addFile(QStringLiteral("a.mp4"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        streaming.stopPlayback();
        MVUserDefaults::store().removeObjectForKey(QStringLiteral("StoppedItems"));
        // The point 42 is saved while the length is 100, so the store rule keeps it; the length is
        // changed afterwards to the case's value.
        a->setLength(100);
        if (c.stored) {
            a->setLastStoppedTime(42);
            streaming.saveLastPlayedPositionOfItem(a);
        }
        a->setLength(c.length);
        MVUserDefaults::setOptionDontAskMeAgainResumePlayback(c.dontAskPreset);
        MVUserDefaults::store().setBool(QStringLiteral("PlaybackResumeEnabled"), c.resumeEnabled);
        alerts.requests.clear();
        alerts.answers.clear();
        // -1 queues no answer because no alert is expected. -11 (written -1 - 10) queues -1, an
        // alert closed without a button.
        if (c.answer != -1)
            alerts.answers.push_back(c.answer == -11 ? -1 : c.answer);
        log.calls.clear();

        streaming.playItem(a);
        const QStringList plays = log.starting("S");
        ASSERT_FALSE(plays.isEmpty());
        // section(u'.', 1) takes everything after the first dot, so "S3.play a.mp4 42" becomes
        // "S.play a.mp4 42", whatever the sender's number.
        EXPECT_EQ(plays.last().section(u'.', 1).prepend("S."), c.play);
        // An alert is counted only where an answer was given; a stored point is resumed without
        // asking when "don't ask again" is set.
        EXPECT_EQ(alerts.requests.size(), c.answer == -1 ? 0u : 1u);
        // Only Always Continue turns the option on; otherwise it keeps its value from before.
        EXPECT_EQ(MVUserDefaults::optionDontAskMeAgainResumePlayback(), c.dontAskAfter);
    }
}

TEST_F(StreamingControlTest, TheCountdownRetitlesTheRestartButtonFromTenToOne)
{
    const PlaylistItemPtr a = addFile(QStringLiteral("a.mp4"));
    // 3725 s is 1 h 2 min 5 s, which the dialog shows as 1:02:05. The length of 7200 lets the
    // store keep the point.
    a->setLastStoppedTime(3725);
    a->setLength(7200);
    streaming.saveLastPlayedPositionOfItem(a);
    alerts.answers = {FakeAlerts::kCountdown};
    streaming.playItem(a);
    QStringList expected;
    for (int n = 10; n >= 1; --n)
        expected << QStringLiteral("Start Over (%1)").arg(n);
    EXPECT_EQ(alerts.buttonTitles, expected);
    ASSERT_EQ(alerts.requests.size(), 1u);
    const mv::AlertRequest& request = alerts.requests[0];
    EXPECT_EQ(request.buttons, QStringList({"Continue", "Always Continue", "Start Over (10)"}));
    EXPECT_EQ(request.tickIntervalMs, 1000);
    EXPECT_EQ(request.informativeText, "a.mp4 was stopped at 1:02:05. Do you want to continue from there?");
    // When the countdown runs out, the stream starts over from 0, and the controller's seconds
    // left are back to 0.
    EXPECT_EQ(log.starting("S").last(), "S1.play a.mp4 0");
    EXPECT_EQ(controller.secondsLeftToRestartPlayback(), 0);
}

TEST_F(StreamingControlTest, ResumeTimeText)
{
    const struct
    {
        int seconds;
        const char* text;
    } cases[] = {{0, "00:00"},      {65, "01:05"},       {3599, "59:59"},
                 {3600, "1:00:00"}, {36000, "10:00:00"}, {-5, "00:00"}};
    for (const auto& c : cases)
        EXPECT_EQ(mv::StreamingControl::resumeTimeText(c.seconds), c.text) << c.seconds;
}

TEST_F(StreamingControlTest, RokuStartsAtZeroUntilSeekingWasAllowed)
{
    factory.found = {{MVDeviceTypeRoku, {byUdn(MVDeviceTypeRoku, "uuid:roku")}}};
    const PlaylistItemPtr a = addFile(QStringLiteral("a.mp4"));
    // The forced start at 30 goes to the Roku player as 0, because seeking there has not been
    // allowed.
    streaming.playByForceItemAtTime(a, 30.0f); // after a device change, say
    sender()->setCurrentPosition(42);
    // Playing again stops S1, which stores its point 42. The Roku player asks nothing and starts
    // S2 at 0.
    streaming.playItem(a); // stopped at 42, which is kept, but not resumed
    EXPECT_EQ(storedTimeOf(a), 42);
    EXPECT_TRUE(alerts.requests.empty());
    MVUserDefaults::setDontAskAgainSeekOnRoku(true);
    // Once seeking on Roku is allowed, the forced start at 30 reaches S3 as 30.
    streaming.playByForceItemAtTime(a, 30.0f);
    EXPECT_EQ(log.starting("S").filter(QStringLiteral(".play")),
              QStringList({"S1.play a.mp4 0", "S2.play a.mp4 0", "S3.play a.mp4 30"}));
}

// What a stream keeps when it ends, for every receiver kind, on the controller's own road: an
// item of 200 s stored at 60, resumed without asking (a Roku player starts at 0 until seeking was
// allowed), then what the receiver reports. Steps: "at P" a position reported (P relative to the
// stream's start when written "S+n"), "seek P" the user's seek, "fail" the sender stops the stream
// (a refused connection, an error answer), "stop" the user's Stop, "ended" the receiver says the
// media ended. The stored point moves only on a position reached while playing, the user's seek,
// or the end the positions reached; the item has finished only when the place they show as it
// ends (not one they passed before) lies near its end.
TEST_F(StreamingControlTest, TheStoredPointAndTheEndFollowOnlyWhatThePositionsShow)
{
    struct Row
    {
        const char* name;
        QStringList steps;
        // With start 60, "S+10" means 70; for Roku, which starts at 0, it means 10.
        const char* stored; // "S+n": relative to the stream's start; "none": no entry
        bool finished;
        int length = 200; // the item's length as the stream runs (0: unknown)
    };
    const Row rows[] = {
        {"fails before the receiver answers", {"fail"}, "60", false},
        {"fails after echoing the start point", {"at S+0", "at S+0.5", "fail"}, "60", false},
        {"stopped after a first frame", {"at S+0.9", "stop"}, "60", false},
        {"plays on, then fails", {"at S+0", "at S+10", "fail"}, "S+10", false},
        {"user seeks back before playback began, stops at once", {"at S+0", "seek 25", "stop"}, "25", false},
        {"user seeks back before playback began, watches on",
         {"at S+0", "seek 25", "at 26", "at 29", "stop"},
         "29",
         false},
        {"a late report of the old place after the seek is overtaken",
         {"at S+0", "seek 25", "at S+0.5", "at 28", "stop"},
         "28",
         false},
        {"user seeks back after playback began, watches on",
         {"at S+10", "seek 25", "at 26", "at 29", "stop"},
         "29",
         false},
        {"user seeks back after playback began, stops before the receiver moved",
         {"at S+10", "seek 25", "stop"},
         "25",
         false},
        {"reports 0 as it stops", {"at S+10", "at 0", "stop"}, "S+10", false},
        {"reports 0 after the stop", {"at S+10", "stop", "at 0"}, "S+10", false},
        {"\"playing\", then \"ended\" at the start", {"at S+0", "ended"}, "60", false},
        {"\"ended\" mid-film", {"at S+10", "ended"}, "S+10", false},
        {"plays to the end", {"at S+1", "at 197", "ended"}, "none", true},
        {"plays to the end, then reports 0", {"at S+1", "at 197", "at 0", "ended"}, "none", true},
        {"plays to 5 s before the end, then \"ended\"", {"at S+1", "at 195", "ended"}, "195", false},
        // "Finished" is where playback is as it ends, not a place it once passed.
        {"near the end, then back, then \"ended\"",
         {"at S+1", "at 197", "at 100", "at 101", "ended"},
         "101",
         false},
        {"near the end, then back, then fails",
         {"at S+1", "at 197", "at 100", "at 101", "fail"},
         "101",
         false},
        {"one position past the length, then on from before",
         {"at S+1", "at 260", "at 63", "at 64", "ended"},
         "64",
         false},
        {"one position past the length as the last",
         {"at S+1", "at 63", "at 64", "at 260", "ended"},
         "64",
         false},
        {"the user seeks back after the end was reached",
         {"at S+1", "at 197", "seek 100", "ended"},
         "100",
         false},
        {"the user seeks back after the end was reached, plays on",
         {"at S+1", "at 197", "seek 100", "at 101", "at 102", "ended"},
         "102",
         false},
        {"the user seeks back after the end was reached, then plays to it again",
         {"at S+1", "at 197", "seek 100", "at 101", "at 198", "ended"},
         "none",
         true},
        // The receiver did not take the seek: it plays on behind the target.
        {"a forward seek the receiver did not take, then its stop",
         {"at S+1", "at 61.5", "seek 150", "at 62", "at 63", "ended"},
         "63",
         false},
        {"a forward seek the receiver did not take, then it fails",
         {"at S+1", "at 61.5", "seek 150", "at 62", "at 63", "fail"},
         "63",
         false},
        // A start whose length never came: nothing played, the stored point stays.
        {"unknown length, fails before playing", {"fail"}, "60", false, 0},
        {"unknown length, \"ended\" after the start point", {"at S+0", "ended"}, "60", false, 0},
    };
    const struct
    {
        const char* name;
        mv::FoundDevice device;
        float start;
    } kinds[] = {{"AirPlay", airPlay("192.168.1.20", 7000, true), 60},
                 {"Chromecast", chromecast("192.168.1.30", 8009, true), 60},
                 {"DLNA", byUdn(MVDeviceTypeDlna, "uuid:dlna"), 60},
                 {"Roku", byUdn(MVDeviceTypeRoku, "uuid:roku"), 0}};
    // Don't-ask is set, so each start resumes the stored 60 without an alert (Roku still starts at
    // 0).
    MVUserDefaults::setOptionDontAskMeAgainResumePlayback(true);
    // The fakes' play begins a resume point at the start position instead of setting it as the
    // current position.
    factory.tracksResumePoint = true;
    const PlaylistItemPtr a = addFile(QStringLiteral("a.mp4"));
    const PlaylistItemPtr b = addFile(QStringLiteral("b.mp4"));
    a->setLength(200);
    // Turns a step's "S+n" into the kind's start plus n, and reads any other text as an absolute
    // position.
    const auto at = [](const QString& text, double start) {
        return text.startsWith(QLatin1String("S+")) ? start + text.mid(2).toDouble() : text.toDouble();
    };
    for (const auto& kind : kinds) {
        factory.found = {{kind.device.selection.type, {kind.device}}};
        controller.setDeviceType(kind.device.selection.type);
        controller.setDeviceAddress(kind.device.selection.address);
        controller.setDevicePort(kind.device.selection.port);
        controller.setUdn(kind.device.selection.udn);
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << kind.name << ": " << row.name);
            // Each row starts with one stored point of 60, saved while the length is 200. The
            // item's own time is then cleared and its length set to the row's value (0 for
            // unknown).
            MVUserDefaults::store().removeObjectForKey(QStringLiteral("StoppedItems"));
            a->setLength(200);
            a->setLastStoppedTime(60);
            streaming.saveLastPlayedPositionOfItem(a);
            a->setLastStoppedTime(0);
            a->setLength(row.length);
            log.calls.clear();
            streaming.playItem(a);
            ASSERT_TRUE(sender());
            // Exactly one play, from 60 or, for Roku, from 0: "%1" of a double prints 60 without
            // decimals.
            ASSERT_EQ(log.starting("S").filter(QStringLiteral(".play ")).size(), 1);
            EXPECT_TRUE(log.starting("S")
                            .filter(QStringLiteral(".play "))
                            .last()
                            .endsWith(QStringLiteral(" %1").arg(double(kind.start))));
            const std::shared_ptr<MVDeviceSender> stream = controller.deviceSender();
            auto* fake = static_cast<FakeDeviceSender*>(stream.get());
            for (const QString& step : row.steps) {
                if (step.startsWith(QLatin1String("at "))) {
                    // A position arriving after a stop keeps the stopped state, so it models a
                    // report that came in late.
                    if (fake->state() != MVDeviceSenderStateStopped)
                        fake->setState(MVDeviceSenderStatePlaying);
                    fake->setCurrentPosition(at(step.mid(3), kind.start));
                } else if (step.startsWith(QLatin1String("seek "))) {
                    streaming.seek(step.mid(5).toFloat());
                } else if (step == QLatin1String("fail")) {
                    // A failure is the sender asking its host to stop, as the receivers' senders
                    // do on an error.
                    fake->host()->stopPlayback();
                } else if (step == QLatin1String("stop")) {
                    streaming.stopPlayback();
                } else if (step == QLatin1String("ended")) {
                    fake->receiverSaysEnded();
                }
            }
            // The controller goes on to the next item from the event loop's next pass (its
            // display-sleep check, half a second later, is not waited for).
            mv::test::spinEventLoop(std::chrono::milliseconds(20));
            // A finished item advances to b from the event loop, so the test waits for it only
            // then. A failed wait is caught by the check that follows.
            if (row.finished)
                mv::test::waitUntil([&] { return controller.playingItem() == b; });
            EXPECT_EQ(controller.playingItem() == b, row.finished);
            const QString stored = QString::fromLatin1(row.stored);
            // "none" expects no entry; otherwise the stored point is converted like a position,
            // for example "S+10" to 70 on AirPlay.
            EXPECT_EQ(storedTimeOf(a), stored == QLatin1String("none") ? -1 : int(at(stored, kind.start)));
            streaming.stopPlayback();
        }
    }
}

// A film that the receiver played to its end is finished, on every kind: judged on the length the
// receiver itself reports for our item (the probe is a first guess), and where playback really was
// as it ended (the last position plus the time it is known to have played on, when answers came
// late or not at all). A stop halfway, an early "ended" and a stop in a short film's first half stay
// stops, with the point stored.
TEST_F(StreamingControlTest, AFilmTheReceiverPlayedOutIsFinished)
{
    struct Row
    {
        const char* name;
        int length; // the probed length
        QStringList steps;
        bool finished;
        // -1 means no entry is expected when the row is not finished, for example an end too early
        // in a short film.
        int stored = -1; // when not finished; -1: no entry
    };
    // Worked case: length 20, last position 14, ended 3.5 s later gives 17.5, near the end, so
    // finished. Without the 3.5 the end is judged at 14 and the point 14 is stored.
    const Row rows[] = {
        {"a seek into the last second, played out", 200, {"at 1", "at 70", "seek 199.5", "ended"}, true},
        {"answers late near the end", 20, {"at 1", "at 10", "at 14", "ended after 3.5"}, true},
        {"the same end, known only from the last answer", 20, {"at 1", "at 10", "at 14", "ended"}, false, 14},
        {"its own 192 s for a probed 200, played out", 200, {"at 1", "length 192", "at 189", "ended"}, true},
        {"the probed 200 alone, ended at 189", 200, {"at 1", "at 189", "ended"}, false, 189},
        {"its own 300 s for a probed 200, ended at 197",
         200,
         {"at 1", "length 300", "at 197", "ended"},
         false,
         197},
        {"a 2-s film, one report at 1.1", 2, {"at 1.1", "ended after 0.9"}, true},
        {"a 3-s film, one report at 0.9", 3, {"at 0.9", "ended after 2.1"}, true},
        {"a 4-s film, ended in its first half", 4, {"at 0.9", "ended after 0.5"}, false},
        {"a stop halfway", 200, {"at 1", "at 100", "ended after 1"}, false, 100},
        {"an early \"ended\"", 200, {"at 0", "ended after 4"}, false},
    };
    const struct
    {
        const char* name;
        mv::FoundDevice device;
    } kinds[] = {{"AirPlay", airPlay("192.168.1.20", 7000, true)},
                 {"Chromecast", chromecast("192.168.1.30", 8009, true)},
                 {"DLNA", byUdn(MVDeviceTypeDlna, "uuid:dlna")},
                 {"Roku", byUdn(MVDeviceTypeRoku, "uuid:roku")}};
    factory.tracksResumePoint = true;
    const PlaylistItemPtr a = addFile(QStringLiteral("a.mp4"));
    const PlaylistItemPtr b = addFile(QStringLiteral("b.mp4"));
    for (const auto& kind : kinds) {
        factory.found = {{kind.device.selection.type, {kind.device}}};
        controller.setDeviceType(kind.device.selection.type);
        controller.setDeviceAddress(kind.device.selection.address);
        controller.setDevicePort(kind.device.selection.port);
        controller.setUdn(kind.device.selection.udn);
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << kind.name << ": " << row.name);
            MVUserDefaults::store().removeObjectForKey(QStringLiteral("StoppedItems"));
            // No point is stored before the row, so each start is from 0 and nothing is asked.
            a->setLastStoppedTime(0);
            a->setLength(row.length);
            streaming.playItem(a);
            ASSERT_TRUE(sender());
            auto* fake = static_cast<FakeDeviceSender*>(controller.deviceSender().get());
            for (const QString& step : row.steps) {
                if (step.startsWith(QLatin1String("at "))) {
                    fake->setState(MVDeviceSenderStatePlaying);
                    fake->setCurrentPosition(step.mid(3).toDouble());
                } else if (step.startsWith(QLatin1String("seek "))) {
                    streaming.seek(step.mid(5).toFloat());
                } else if (step.startsWith(QLatin1String("length "))) {
                    // The receiver's own length replaces the probed one: 189 of 192 counts as the
                    // end, while 189 of 200 and 197 of 300 do not.
                    fake->correctPlayingItemLength(step.mid(7).toDouble());
                } else if (step.startsWith(QLatin1String("ended"))) {
                    // section(u' ', 2) of "ended after 3.5" is "3.5". A bare "ended" gives an
                    // empty text, which converts to 0.
                    fake->receiverSaysEnded(step.section(u' ', 2).toDouble());
                }
            }
            mv::test::spinEventLoop(std::chrono::milliseconds(20));
            if (row.finished)
                mv::test::waitUntil([&] { return controller.playingItem() == b; });
            EXPECT_EQ(controller.playingItem() == b, row.finished);
            EXPECT_EQ(storedTimeOf(a), row.finished ? -1 : row.stored);
            streaming.stopPlayback();
        }
    }
}

// On a 100 s item, 95 is kept and 96 dropped. 0, the full length, positions past the length,
// negatives, and any point when the length is unknown (0) are dropped too.
TEST_F(StreamingControlTest, TheStoreRuleKeepsPointsWellBeforeTheEnd)
{
    const struct
    {
        int position;
        int length;
        int stored; // -1: no entry
    } cases[] = {{0, 100, -1}, {100, 100, -1}, {96, 100, -1},  {95, 100, 95},
                 {10, 0, -1},  {-5, 100, -1},  {150, 100, -1}, {1, 100, 1}};
    const PlaylistItemPtr a = addFile(QStringLiteral("a.mp4"));
    for (const auto& c : cases) {
        // An earlier entry of 95 is stored first, so a dropped position must also remove that
        // entry, not just skip writing.
        a->setLastStoppedTime(95); // an earlier point that the new position replaces or drops
        a->setLength(100);
        streaming.saveLastPlayedPositionOfItem(a);
        a->setLastStoppedTime(c.position);
        a->setLength(c.length);
        streaming.saveLastPlayedPositionOfItem(a);
        EXPECT_EQ(storedTimeOf(a), c.stored) << c.position << " of " << c.length;
        // The only entry gone: the key goes too.
        EXPECT_EQ(MVUserDefaults::store().objectForKey(QStringLiteral("StoppedItems")).isValid(),
                  c.stored != -1);
    }
}

TEST_F(StreamingControlTest, TheStoreReplacesInPlaceAndKeepsTheNewestThirty)
{
    std::vector<PlaylistItemPtr> items;
    for (int i = 0; i < 31; ++i) {
        items.push_back(addFile(QStringLiteral("f%1.mp4").arg(i)));
        // Item i gets the point 10 + i, so item 30's is 40.
        items.back()->setLastStoppedTime(10 + i);
    }
    for (int i = 0; i < 3; ++i)
        streaming.saveLastPlayedPositionOfItem(items[size_t(i)]);
    items[1]->setLastStoppedTime(50);
    // Saving item 1 again replaces its entry where it is: three entries remain and the second one
    // now holds 50.
    streaming.saveLastPlayedPositionOfItem(items[1]);
    ASSERT_EQ(stoppedItems().size(), 3);
    EXPECT_EQ(stoppedItems()[1].toMap().value("LastStoppedTime").toInt(), 50);

    for (size_t i = 3; i < 31; ++i)
        streaming.saveLastPlayedPositionOfItem(items[i]);
    const QVariantList entries = stoppedItems();
    // 31 distinct items saved: the oldest, item 0, is dropped, leaving items 1 to 30 in order of
    // saving.
    ASSERT_EQ(entries.size(), 30);
    EXPECT_EQ(storedTimeOf(items[0]), -1); // the oldest went
    EXPECT_EQ(entries.first().toMap().value("Path").toString(), items[1]->URL().toLocalFile());
    EXPECT_EQ(entries.last().toMap().value("Path").toString(), items[30]->URL().toLocalFile());

    // Entries of another shape are kept but never match.
    QVariantList odd = entries;
    // An entry whose Path is a number and an entry that is not a map are placed in front; neither
    // matches item 30, so only its entry goes (32 minus 1 leaves 31).
    odd.prepend(QVariantMap{{"Path", 7}});
    odd.prepend(QStringLiteral("junk"));
    MVUserDefaults::store().setObject(QStringLiteral("StoppedItems"), odd);
    streaming.removeFromStoppedItemsItem(items[30]);
    EXPECT_EQ(stoppedItems().size(), 31);
}

TEST_F(StreamingControlTest, TheResumeDialogDoesNotStartAStreamThatWasStoppedMeanwhile)
{
    const PlaylistItemPtr a = addFile(QStringLiteral("a.mp4"));
    a->setLastStoppedTime(42);
    streaming.saveLastPlayedPositionOfItem(a);
    // Stopping while the resume question is open stands for the receiver going away during the
    // dialog.
    alerts.during = [&] { streaming.stopPlayback(); }; // the receiver went away, say
    streaming.playItem(a);
    // After the dialog returns, nothing is prepared or played: the only sender line is S1's stop.
    EXPECT_EQ(log.starting("S"), QStringList{"S1.stopPlayback"});
    EXPECT_EQ(log.starting("view.prepareToStream").size(), 0);
    EXPECT_EQ(controller.playingItem(), nullptr);
    EXPECT_FALSE(controller.isStreamingActive());
}

TEST_F(StreamingControlTest, AMissingRowCanBeLocatedOrIsMarkedFailed)
{
    const PlaylistItemPtr gone = addFile(QStringLiteral("gone.mp4"), false);
    // Cancelled: marked failed, announced without an object.
    alerts.answers = {1};
    streaming.playByForceOrShowLocateDialogIfNotFoundItem(gone);
    EXPECT_TRUE(gone->isFailedToPlay());
    EXPECT_EQ(log.calls.last(), "posted state gone.mp4 0 (no object)");
    EXPECT_TRUE(alerts.panelRequests.empty());
    ASSERT_EQ(alerts.requests.size(), 1u);
    EXPECT_EQ(alerts.requests[0].buttons, QStringList({"Find…", "Cancel"}));
    // The dialog's text begins with the missing file's path.
    EXPECT_TRUE(alerts.requests[0].informativeText.startsWith(gone->URL().toLocalFile()));

    // Found: the item takes the new file, the playlist is saved, and it plays.
    const QString moved = makeFile(QStringLiteral("moved.mkv"));
    // Answer 0 is Find…: the panel, which allows one file and no folders, returns the moved file.
    // The item takes its URL and title, the playlist is saved with that path first, and S1 plays
    // it.
    alerts.answers = {0};
    alerts.panelAnswer = {moved};
    streaming.playByForceOrShowLocateDialogIfNotFoundItem(gone);
    ASSERT_EQ(alerts.panelRequests.size(), 1u);
    EXPECT_FALSE(alerts.panelRequests[0].canChooseDirectories);
    EXPECT_FALSE(alerts.panelRequests[0].allowsMultipleSelection);
    EXPECT_EQ(gone->URL(), QUrl::fromLocalFile(moved));
    EXPECT_EQ(gone->title(), "moved.mkv");
    EXPECT_FALSE(gone->isFailedToPlay());
    EXPECT_EQ(log.starting("S").last(), "S1.play moved.mkv 0");
    EXPECT_EQ(MVUserDefaults::store().arrayForKey("Playlist").value(0).toMap().value("Path"), moved);
}

TEST_F(StreamingControlTest, MirroringStartsOnlyWhenRecordingAndTheDriverAllow)
{
    const struct
    {
        const char* name;
        bool allowed;
        bool driver;
        QStringList calls;
    } cases[] = {
        {"not allowed",
         false,
         true,
         {"capture.setScreen", "view.updateUIAfterPlaybackFinish", "alert Screen recording is not allowed"}},
        {"driver update chosen", true, false, {"capture.setScreen", "view.updateUIAfterPlaybackFinish"}},
        {"started",
         true,
         true,
         {"capture.setScreen", "factory.make S1", "view.prepareToStream", "view.showControls",
          "S1.startMirroring"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mirroring.recordingAllowed = c.allowed;
        mirroring.driverCurrent = c.driver;
        // Answer 1 cancels the screen-recording alert. The other cases show no alert, so the
        // queued answer goes unused there.
        alerts.answers = {1}; // the screen-recording alert: Cancel
        log.calls.clear();
        streaming.startMirroringScreen(nullptr);
        // Every case sets the capture screen first. A refusal, or the driver check failing, resets
        // the UI without making a sender; only when both checks pass is a sender made to start
        // mirroring.
        EXPECT_EQ(log.calls, c.calls);
        EXPECT_EQ(streaming.isMirroring(), c.allowed && c.driver);
    }
}

// Quitting tells the receiver to stop and waits for its answer: the quit ends soon after it, and a
// receiver that never answers holds the quit no longer than the bound. The user asking again to quit
// (a second Ctrl+C), meanwhile or already before the quit sequence, ends the wait for the answer
// once the stop is sent (here at once: the fake sends nothing), and the log says why it ended.
TEST_F(StreamingControlTest, TheQuitWaitsForTheStopsAnswerWithinItsBound)
{
    const struct
    {
        const char* name;
        int answerMs;   // never when negative
        int askAgainMs; // not asked again when negative
        bool soon;
        const char* said;
        bool askedTwiceFirst = false; // asked again before the quit sequence began
    } cases[] = {
        {"answered", 100, -1, true, "The receiver stopped in"},
        {"never answered", -1, -1, false, "The receiver did not answer the stop within 2000 ms"},
        {"never answered, asked again to quit", -1, 300, true, "Asked again to quit"},
        {"never answered, asked twice before the quit sequence", -1, -1, true, "Asked again to quit", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A program of its own for each case, so each runs its own quit sequence.
        AppDelegate program;
        mv::StreamingControl control(program);
        useServices(program, control);
        program.applicationDidFinishLaunching({QStringLiteral("auto")});
        int exits = 0;
        // The exit callback only counts: the first requestQuit must call it once, and a second
        // request calls it again.
        program.setEventLoopExit([&exits] { ++exits; });
        auto item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(makeFile(QStringLiteral("quit.mp4"))));
        item->setLength(100);
        program.addInPlaylistItem(item);
        control.playByForceItemAtTime(item, 0.0f);
        auto* sender = static_cast<FakeDeviceSender*>(program.deviceSender().get());
        ASSERT_TRUE(sender);
        // Case values: 100 answers the stop 100 ms after it, and -1 never answers.
        sender->answersStopAfterMs = c.answerMs;

        program.requestQuit();
        EXPECT_EQ(exits, 1);
        if (c.askedTwiceFirst)
            program.requestQuit();
        QObject timers;
        // The 300 ms timer fires while applicationWillTerminate is waiting, as a second Ctrl+C
        // would.
        if (c.askAgainMs >= 0)
            QTimer::singleShot(c.askAgainMs, &timers, [&program] { program.requestQuit(); });
        mv::test::StdoutCapture output;
        QElapsedTimer clock;
        clock.start();
        program.applicationWillTerminate();
        const qint64 took = clock.elapsed();
        const QString said = output.lines().join(u'\n');
        EXPECT_EQ(exits, c.askedTwiceFirst ? 2 : 1) << "the quit sequence runs once";
        EXPECT_FALSE(program.deviceSender());
        // Quick cases must end before 3/4 of the bound; the unanswered case must last at least
        // 9/10 of it, so the bound itself is what ended the wait.
        if (c.soon)
            EXPECT_LT(took, AppDelegate::kQuitStopTimeoutMs * 3 / 4);
        else
            EXPECT_GE(took, AppDelegate::kQuitStopTimeoutMs * 9 / 10);
        EXPECT_TRUE(said.contains(QLatin1String(c.said))) << said.toStdString();
        // When the user asked again, the log must give that as the reason, never the bound running
        // out.
        if (c.askAgainMs >= 0 || c.askedTwiceFirst) {
            EXPECT_FALSE(said.contains(QStringLiteral("did not answer"))) << said.toStdString();
        }
    }
}

// Asked twice to quit before the quit sequence began, the program waits no longer for the
// receiver's answer, but still until the stop request has left: here its connection is still
// being made when the stop is asked for.
TEST_F(StreamingControlTest, AQuitAskedTwiceFirstStillWaitsUntilTheStopHasLeft)
{
    // A real listener on localhost, so the stop's connection is still being made when the quit
    // begins.
    QTcpServer receiver;
    ASSERT_TRUE(receiver.listen(QHostAddress::LocalHost));
    AppDelegate program;
    mv::StreamingControl control(program);
    useServices(program, control);
    program.applicationDidFinishLaunching({QStringLiteral("auto")});
    program.setEventLoopExit([] {});
    auto item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(makeFile(QStringLiteral("twice.mp4"))));
    item->setLength(100);
    program.addInPlaylistItem(item);
    control.playByForceItemAtTime(item, 0.0f);
    auto* sender = static_cast<FakeDeviceSender*>(program.deviceSender().get());
    ASSERT_TRUE(sender);
    // The receiver never answers, so only the second request can end the wait for an answer.
    sender->answersStopAfterMs = -1; // never answers
    std::unique_ptr<QTcpSocket> connection;
    bool stopLeft = false;
    // Standing in for the sender's network write: STOP is written once the socket connects, and
    // stopLeft turns true once nothing is left to write. Tracking the socket in SendsInFlight is
    // what the quit waits on.
    sender->onStopRequest = [&] {
        connection = std::make_unique<QTcpSocket>();
        QObject::connect(connection.get(), &QTcpSocket::connected, connection.get(),
                         [&] { connection->write("STOP\r\n"); });
        QObject::connect(connection.get(), &QTcpSocket::bytesWritten, connection.get(),
                         [&] { stopLeft = connection->bytesToWrite() == 0; });
        connection->connectToHost(QHostAddress::LocalHost, receiver.serverPort());
        mv::SendsInFlight::instance().track(connection.get());
    };

    program.requestQuit();
    // Asked twice before the quit sequence: the wait for the answer ends, but not the wait for the
    // send.
    program.requestQuit();
    mv::test::StdoutCapture output;
    QElapsedTimer clock;
    clock.start();
    program.applicationWillTerminate();
    const qint64 took = clock.elapsed();
    const QString said = output.lines().join(u'\n');
    ASSERT_TRUE(connection) << "no stop was asked for";
    EXPECT_TRUE(stopLeft) << "the quit ended before the stop left";
    // Once the quit returns, no tracked send is left.
    EXPECT_EQ(mv::SendsInFlight::instance().count(), 0);
    EXPECT_LT(took, AppDelegate::kQuitStopTimeoutMs * 3 / 4) << "waited for the answer too";
    EXPECT_TRUE(said.contains(QLatin1String("once the stop was sent"))) << said.toStdString();
}

// Once quit was asked, no alert of a sender opens, neither a modal one nor a queued one.
TEST_F(StreamingControlTest, NoAlertOfASenderOpensOnceQuitWasAsked)
{
    controller.applicationDidFinishLaunching({QStringLiteral("auto")});
    controller.setEventLoopExit([] {});
    // Quit is asked before any sender wants an alert.
    controller.requestQuit();
    mv::AlertRequest request;
    request.message = QStringLiteral("Asked by a sender");
    request.buttons = {QStringLiteral("OK")};
    // A modal alert returns -1 without reaching the presenter.
    EXPECT_EQ(streaming.runModalAlert(request).button, -1);
    streaming.runAlertWithTitle(QStringLiteral("Queued by a sender"), QStringLiteral("info"));
    // The loop is spun so a queued alert would have had its turn; the presenter still records no
    // request.
    mv::test::spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_TRUE(alerts.requests.empty());
}

} // namespace
