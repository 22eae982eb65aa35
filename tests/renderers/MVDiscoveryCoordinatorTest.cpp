/*
 * Tests MVDiscoveryCoordinator between an AppDelegate and fakes. The fake alert, streaming,
 * AirPlay listener and Cast scanner all append to one Log. The notifications of interest go into
 * the same Log, so a test can compare the order of calls across all of them. UPnP discovery is
 * real, but its searches reach only the local discard port. Devices are handed to the coordinator
 * by calling its delegate methods directly. The last two tests run a FakeUpnpPeer as a DLNA
 * renderer and delay its answers with AnswerGate. They cover the check made when a lost renderer
 * is found again: its answer deadline, its retries, its window, and its end together with the
 * coordinator.
 */
#include "renderers/MVDiscoveryCoordinator.h"
#include "base/MVNotifications.h"
#include "core/AlertPresenter.h"
#include "core/AppDelegate.h"
#include "core/MVDeviceSender.h"
#include "core/StreamingInterface.h"
#include "core/SystemHooks.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "renderers/DlnaFoundAgainCheck.h"
#include "renderers/UPPMediaRendererDevice.h"

#include "FakeUpnpPeer.h"
#include "support/TestUtils.h"

#include <QThread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>

namespace {

// One list shared by every fake and notification observer, so events from all of them interleave
// in the order they happened.
struct Log
{
    QStringList events;
};

class FakeAlerts : public mv::AlertPresenter
{
public:
    explicit FakeAlerts(Log& log) : m_log(log) {}
    // Logs the message and answers at once, so a shown alert never blocks the test.
    mv::AlertResponse runModal(const mv::AlertRequest& request) override
    {
        m_log.events.append("alert: " + request.message);
        return {0, false};
    }
    QStringList runOpenPanel(const mv::OpenPanelRequest&) override { return {}; }

private:
    Log& m_log;
};

class FakeStreaming : public mv::StreamingInterface
{
public:
    explicit FakeStreaming(Log& log) : m_log(log) {}
    // Only stopPlayback is logged, so the "stopPlayback" count measures how often the coordinator
    // ends a stream.
    void stopPlayback() override { m_log.events.append("stopPlayback"); }
    void doStopPlayback() override {}
    void playItem(const std::shared_ptr<PlaylistItem>&) override {}
    void playByForceItem(const std::shared_ptr<PlaylistItem>&) override {}
    void removeFromStoppedItemsItem(const std::shared_ptr<PlaylistItem>&) override {}
    void airPlayDeviceDidRequestSubtitles(const QVariantMap&) override {}

private:
    Log& m_log;
};

class Hooks : public mv::SystemHooks
{
public:
    // Counts tool tip refreshes; the timeout test expects at least two.
    int toolTipUpdates = 0;
    void updateMenuBarItemToolTip() override { ++toolTipUpdates; }
};

class FakeListener : public MVAirPlayServiceListener
{
public:
    explicit FakeListener(Log& log) : m_log(log) {}
    void searchForAirPlayServices() override { m_log.events.append("airplay search"); }
    void stopSearchingForAirPlayServices() override { m_log.events.append("airplay stop"); }

private:
    Log& m_log;
};

class FakeScanner : public MVChromecastScanner
{
public:
    explicit FakeScanner(Log& log) : m_log(log) {}
    void startScan() override { m_log.events.append("cast start"); }
    void stopScan() override { m_log.events.append("cast stop"); }
    void removeAllFoundDevices() override { m_log.events.append("cast forget"); }

private:
    Log& m_log;
};

// The friendly name is fixed so that the lost-receiver alert can be checked for it.
class NamedSender : public MVDeviceSender
{
public:
    QString deviceFriendlyName() const override { return QStringLiteral("Living Room TV"); }
};

class MVDiscoveryCoordinatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Searches stay on this machine: they go to the discard port of 127.0.0.1.
        upnp.setBrowserConfigurator([](SSDPServiceBrowser& browser) {
            browser.setGroupAddress(QHostAddress::LocalHost, 9);
            browser.setInterfaceAddressOverride(QHostAddress::LocalHost);
            browser.setAnnouncementPort(0);
        });
        // An empty preferred interface leaves the choice to discovery itself.
        upnp.setPreferredInterfaceProvider([] { return QString(); });
        AppDelegate::Services services;
        services.alerts = &alerts;
        services.streaming = &streaming;
        services.systemHooks = &hooks;
        services.discovery = &coordinator;
        controller.setServices(services);
        // Each listener the coordinator makes logs into the same Log, including those made again
        // on a restart.
        coordinator.setAirPlayListenerFactory([this] { return std::make_unique<FakeListener>(log); });
        coordinator.setChromecastScanner(&scanner);
        // The four notifications are logged by name, and the tokens keep the observers for the
        // fixture's life.
        for (const QString& name :
             {MVNotificationDeviceSearchTimerExpired, MVNotificationDeviceDiscoveryRestarted,
              MVNotificationDlnaDevicesDidChange, MVNotificationChromecastDevicesDidChange})
            tokens.push_back(mv::NotificationCenter::defaultCenter().addObserver(
                name, nullptr, [this](const mv::Notification& n) { log.events.append(n.name); }));
    }
    // Stops browsing so the search timer and listeners end with the test.
    void TearDown() override { coordinator.stopBrowsingForExternalDevices(); }

    // Builds a renderer from code alone, with a UDN and a name and no server behind it. Calls with
    // it only feed the coordinator's bookkeeping.
    std::shared_ptr<UPPBasicDevice> renderer(const QString& udn)
    {
        auto device = std::make_shared<UPPMediaRendererDevice>("urn:schemas-upnp-org:device:MediaRenderer:1",
                                                               QUrl("http://127.0.0.1:1/d.xml"));
        device->setUdn(udn);
        device->setFriendlyName("Living Room TV");
        return device;
    }
    // Counts exact matches only, so "alert: ..." entries never count as "stopPlayback".
    int count(const QString& event) const { return static_cast<int>(log.events.count(event)); }

    Log log;
    FakeAlerts alerts{log};
    FakeStreaming streaming{log};
    Hooks hooks;
    FakeScanner scanner{log};
    UPPDiscovery upnp;
    AppDelegate controller;
    // Declared after controller and upnp because it takes both at construction, and members are
    // built in declaration order.
    MVDiscoveryCoordinator coordinator{controller, &upnp};
    std::vector<mv::ObserverToken> tokens;
};

TEST_F(MVDiscoveryCoordinatorTest, SearchTimeEndsOnceWithoutDevices)
{
    // With a 50 ms timeout and no device, the search ends on its own. The extra 150 ms of spinning
    // shows that the expiry is announced only once.
    coordinator.setSearchTimeout(50);
    coordinator.startBrowsingForExternalDevices();
    EXPECT_TRUE(controller.isLookingForDevices());
    // The AirPlay search starts before the Cast scan; later entries are not checked.
    EXPECT_EQ(log.events.mid(0, 2), QStringList({"airplay search", "cast start"}));
    ASSERT_TRUE(mv::test::waitUntil([&] { return !controller.isLookingForDevices(); }));
    mv::test::spinEventLoop(std::chrono::milliseconds(150));
    EXPECT_EQ(count(MVNotificationDeviceSearchTimerExpired), 1);
    EXPECT_GE(hooks.toolTipUpdates, 2);
}

TEST_F(MVDiscoveryCoordinatorTest, SearchEndsAtAReachableDevice)
{
    // The timeout is long enough that only a device can end the search here.
    coordinator.setSearchTimeout(60 * 1000);
    coordinator.startBrowsingForExternalDevices();

    // An AirPlay receiver on another network does not end the search; one on ours does.
    coordinator.airPlayServiceDidAppear({"Far", "10.1.2.3", 7000, false});
    EXPECT_TRUE(controller.isLookingForDevices());
    EXPECT_TRUE(coordinator.hasSearchTimer());
    coordinator.airPlayServiceDidAppear({"Near", "192.168.1.5", 7000, true});
    EXPECT_FALSE(controller.isLookingForDevices());
    EXPECT_FALSE(coordinator.hasSearchTimer());
    ASSERT_TRUE(coordinator.airPlayServiceWithIP("192.168.1.5", 7000));
    EXPECT_FALSE(coordinator.airPlayServiceWithIP("192.168.1.5", 7001));

    // Any UPnP device ends it, whatever its network; a Chromecast only on ours.
    coordinator.startBrowsingForExternalDevices();
    // A Chromecast off our network is announced as a change but leaves the search running.
    coordinator.deviceDidComeOnline({"Cast", "10.9.9.9", 8009, false});
    EXPECT_TRUE(controller.isLookingForDevices());
    EXPECT_EQ(count(MVNotificationChromecastDevicesDidChange), 1);
    coordinator.discoveryDidFindDevice(&upnp, renderer("uuid:tv"));
    EXPECT_FALSE(controller.isLookingForDevices());
    EXPECT_EQ(count(MVNotificationDlnaDevicesDidChange), 1);
    EXPECT_EQ(count(MVNotificationDeviceSearchTimerExpired), 0);
}

TEST_F(MVDiscoveryCoordinatorTest, LosingTheSelectedReceiver)
{
    // Each case sets the selected receiver's kind and whether it streams. The expectations say
    // whether the selection is cleared and whether playback is stopped with an alert.
    struct Case
    {
        const char* name;
        MVDeviceType type;
        bool streaming;
        bool expectCleared;
        bool expectStop;
    };
    // Chromecast while streaming is the one case where the selection is kept and nothing is
    // stopped.
    const Case cases[] = {
        {"DLNA renderer while streaming", MVDeviceTypeDlna, true, true, true},
        {"DLNA renderer while idle", MVDeviceTypeDlna, false, true, false},
        {"Chromecast while streaming", MVDeviceTypeChromecast, true, false, false},
        {"Chromecast while idle", MVDeviceTypeChromecast, false, true, false},
        {"AirPlay while streaming", MVDeviceTypeAirPlay, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Log is cleared so that counts and order refer to this case only; the streaming state
        // is reset at the end of the loop.
        log.events.clear();
        controller.setDeviceType(c.type);
        controller.setUdn(c.type == MVDeviceTypeDlna ? "uuid:tv" : QString());
        controller.setDeviceAddress("192.168.1.5");
        controller.setDevicePort(c.type == MVDeviceTypeChromecast ? 8009 : 7000);
        controller.setDeviceSender(std::make_shared<NamedSender>());
        controller.setStreamingActive(c.streaming);

        // Another device leaving changes nothing.
        coordinator.discoveryDidRemoveDevice(&upnp, renderer("uuid:other"));
        coordinator.deviceDidGoOffline({"Other", "192.168.1.6", 8009, true});
        EXPECT_EQ(controller.deviceType(), c.type);

        // Each kind departs through its own delegate call: UPnP removal by UDN, Cast going
        // offline, or AirPlay disappearing.
        if (c.type == MVDeviceTypeDlna)
            coordinator.discoveryDidRemoveDevice(&upnp, renderer("uuid:tv"));
        else if (c.type == MVDeviceTypeChromecast)
            coordinator.deviceDidGoOffline({"Cast", "192.168.1.5", 8009, true});
        else
            coordinator.airPlayServiceDidDisappear({"Near", "192.168.1.5", 7000, true});

        EXPECT_EQ(controller.deviceType() == MVDeviceTypeNone, c.expectCleared);
        if (c.expectCleared) {
            EXPECT_TRUE(controller.udn().isEmpty());
            EXPECT_TRUE(controller.deviceAddress().isEmpty());
            EXPECT_EQ(controller.devicePort(), 0);
        }
        EXPECT_EQ(count("stopPlayback"), c.expectStop ? 1 : 0);
        // The alert waits until the handler of the departure has returned.
        EXPECT_TRUE(log.events.filter("alert: ").isEmpty());
        // When a stream is stopped, its alert is queued rather than shown inside the departure
        // call, and the event loop drains the queue afterwards.
        EXPECT_EQ(controller.queuedAlertCount(), c.expectStop ? 1 : 0);
        ASSERT_TRUE(mv::test::waitUntil([&] { return controller.queuedAlertCount() == 0; }));
        const QStringList alerts = log.events.filter("alert: ");
        if (c.expectStop) {
            ASSERT_EQ(alerts.size(), 1);
            EXPECT_TRUE(alerts.first().contains("Living Room TV")) << alerts.first().toStdString();
            // The stream is stopped before its alert is shown.
            EXPECT_LT(log.events.indexOf("stopPlayback"), log.events.indexOf(alerts.first()));
        } else {
            EXPECT_TRUE(alerts.isEmpty());
        }
        controller.setStreamingActive(false);
        controller.setDeviceSender(nullptr);
    }
}

TEST_F(MVDiscoveryCoordinatorTest, RestartsForgetAndAnnounceAfterTheNewStart)
{
    coordinator.startBrowsingForExternalDevices();
    coordinator.airPlayServiceDidAppear({"Near", "192.168.1.5", 7000, true});
    ASSERT_EQ(coordinator.discoveredAirPlayServices().size(), 1);
    log.events.clear();
    // The expected order is: both searches stop, the Cast devices are forgotten, both searches
    // start again, and only then is the restart announced.
    coordinator.restartDiscovery();
    EXPECT_TRUE(coordinator.discoveredAirPlayServices().isEmpty());
    EXPECT_EQ(log.events, QStringList({"airplay stop", "cast stop", "cast forget", "airplay search",
                                       "cast start", MVNotificationDeviceDiscoveryRestarted}));
    EXPECT_TRUE(controller.isLookingForDevices());

    // The UPnP restart touches neither the timer nor the search state.
    log.events.clear();
    // Restarting DLNA discovery only announces a DLNA change; the timer and the search state stay
    // as they were.
    controller.restartDlnaDevicesDiscovery();
    EXPECT_EQ(log.events, QStringList({MVNotificationDlnaDevicesDidChange}));
    EXPECT_TRUE(controller.isLookingForDevices());
    EXPECT_TRUE(coordinator.hasSearchTimer());
}

TEST_F(MVDiscoveryCoordinatorTest, CallbacksFromOtherThreadsRunOnTheMainThread)
{
    controller.setDeviceType(MVDeviceTypeChromecast);
    controller.setDeviceAddress("192.168.1.5");
    controller.setDevicePort(8009);
    // Reports the Cast device offline from a thread that has no event loop.
    std::unique_ptr<QThread> thread(QThread::create([this] {
        coordinator.deviceDidGoOffline({"Cast", "192.168.1.5", 8009, true});
    }));
    thread->start();
    ASSERT_TRUE(thread->wait(10000));
    // The thread has ended, but the main thread has not spun its loop yet, so the posted change
    // has not applied.
    EXPECT_EQ(controller.deviceType(), MVDeviceTypeChromecast); // not yet: it waits for the main thread
    ASSERT_TRUE(mv::test::waitUntil([&] { return controller.deviceType() == MVDeviceTypeNone; }));
    EXPECT_EQ(count(MVNotificationChromecastDevicesDidChange), 1);
}

} // namespace

// An AirPlay service appears when found and again once resolved: one entry, the latest one.
TEST_F(MVDiscoveryCoordinatorTest, AirPlayServiceAppearingAgainIsKeptOnce)
{
    coordinator.startBrowsingForExternalDevices();
    // The first appearance is unresolved, with no address or port; the second, with the same name,
    // is the resolved one.
    coordinator.airPlayServiceDidAppear({"TV", "", 0, false});
    coordinator.airPlayServiceDidAppear({"TV", "192.168.1.5", 7000, true});
    coordinator.airPlayServiceDidAppear({"Den", "192.168.1.6", 7000, true});
    // Two entries remain: the resolved "TV" replaced its earlier entry in its place, ahead of
    // "Den".
    ASSERT_EQ(coordinator.discoveredAirPlayServices().size(), 2);
    EXPECT_EQ(coordinator.discoveredAirPlayServices().first().primaryIPv4Address, "192.168.1.5");
    // Disappearing by name removes the single "TV" entry and leaves "Den".
    coordinator.airPlayServiceDidDisappear({"TV", "192.168.1.5", 7000, true});
    ASSERT_EQ(coordinator.discoveredAirPlayServices().size(), 1);
    EXPECT_EQ(coordinator.discoveredAirPlayServices().first().name, "Den");
}

namespace {

// The SOAP action a request to the fake renderer asks for.
QString soapAction(const mv::HttpRequest& request)
{
    // A header such as "urn:x#Stop", in quotes, gives Stop: everything after the '#' with the
    // quotes removed.
    const QByteArray header = request.header("SOAPACTION");
    return QString::fromUtf8(header.mid(header.indexOf('#') + 1)).remove(u'"');
}

// Holds back a renderer's answers to one action, on the server's threads: the first `late` asks
// are answered only once a later ask has come (so after their deadline); kNever holds every ask
// until release(). The asks after those are answered after `laterHoldMs`. Returns the ask's number.
struct AnswerGate
{
    // Used as late, it holds every ask until release(), because the "later ask" way out is turned
    // off.
    static constexpr int kNever = std::numeric_limits<int>::max();
    int late = 0;
    int laterHoldMs = 0;
    std::mutex mutex;
    std::condition_variable changed;
    // Counts the asks of the action seen so far, across all server threads, under the mutex.
    int asks = 0;
    bool released = false;

    // Numbers each ask and wakes held earlier asks so they can see a later one has come. With late
    // 1, ask 1 waits until ask 2 arrives; ask 2 returns at once, or after laterHoldMs; then ask 1
    // returns. A held ask never waits more than a scaled 30 s.
    int pass()
    {
        std::unique_lock lock(mutex);
        const int ask = ++asks;
        changed.notify_all();
        if (ask > late) {
            if (laterHoldMs > 0)
                changed.wait_for(lock, std::chrono::milliseconds(laterHoldMs), [&] { return released; });
            return ask;
        }
        // The predicate is checked under the lock, so a later ask that came before this wait began
        // still lets it through.
        changed.wait_for(lock, mv::test::scaled(std::chrono::seconds(30)),
                         [&] { return released || (late != kNever && asks > ask); });
        return ask;
    }
    // Lets every held ask go at once, and skips any remaining laterHoldMs.
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// A DLNA renderer lost during a session and found again: what it reports playing decides whether
// it is told to stop, once: only when its current link is our ended one (or it names none, and its
// track is ours); never on another sender's link. A renderer slow to answer, or answering with an
// error as one still waking up may, is asked again, a bounded number of times.
TEST_F(MVDiscoveryCoordinatorTest, ARendererFoundAgainIsStoppedOnlyOnAnEndedLink)
{
    // Our stream's link, which the lost sender was playing. The other link stands for another
    // sender on the same renderer.
    const QString ended = QStringLiteral("http://127.0.0.1:4567/c0ffee11/film.mkv");
    const QString other = QStringLiteral("http://192.168.1.9:8000/their/song.mp3");
    // The default answer deadline for a case. The window defaults to a scaled 20 s, far beyond it.
    const int deadlineMs = mv::test::scaledMs(300);
    enum class NewSession
    {
        None,
        BeforeFound, // the user played on it again before it was found
        WhileAsked,  // it starts while the renderer answers what it plays
    };
    struct Case
    {
        const char* name;
        const char* state;
        QString currentURI;
        QString trackURI;
        NewSession newSession;
        int expectedStops;
        int lateTransportAnswers = 0;  // AnswerGate::late for GetTransportInfo
        int windowMs = 0;              // 0: long enough for every ask
        int expectedTransportAsks = 0; // 0: not counted
        const char* expectedLog = nullptr;
        int transportErrors = 0; // the first asks of GetTransportInfo answered 500 (UPnP 501)
        int maxAsks = 0;         // 0: the default
        int answerTimeoutMs = 0; // 0: deadlineMs
        int laterHoldMs = 0;     // AnswerGate::laterHoldMs for GetTransportInfo
    };
    // Fields left out of a row keep their 0 or null defaults, which the loop replaces with the
    // fixture's defaults.
    const Case cases[] = {
        {"plays our ended link", "PLAYING", ended, ended, NewSession::None, 1},
        {"paused on our ended link", "PAUSED_PLAYBACK", ended, ended, NewSession::None, 1},
        {"on its way to play our ended link", "TRANSITIONING", ended, ended, NewSession::None, 1},
        {"names no link, plays our ended link as its track", "PLAYING", QString(), ended, NewSession::None,
         1},
        {"plays another sender's link, its track still our ended one", "PLAYING", other, ended,
         NewSession::None, 0},
        {"on its way to another sender's link, its track still ours", "TRANSITIONING", other, ended,
         NewSession::None, 0},
        {"plays our ended link, in lower case", "playing", ended, ended, NewSession::None, 1},
        {"paused on our ended link, padded", " \tPaused_Playback \n", ended, ended, NewSession::None, 1},
        {"on its way, padded", "  transitioning  ", ended, ended, NewSession::None, 1},
        {"plays another link", "PLAYING", other, other, NewSession::None, 0},
        {"stopped on our ended link", "STOPPED", ended, ended, NewSession::None, 0},
        {"stopped on our ended link, padded", " stopped ", ended, ended, NewSession::None, 0},
        {"idle", "NO_MEDIA_PRESENT", QString(), QString(), NewSession::None, 0},
        {"a new session plays on it", "PLAYING", ended, ended, NewSession::BeforeFound, 0},
        {"a new session starts while it is asked", "PLAYING", ended, ended, NewSession::WhileAsked, 0},
        {"answers only after the deadline", "PLAYING", ended, ended, NewSession::None, 1, 1},
        {"never answers", "PLAYING", ended, ended, NewSession::None, 0, AnswerGate::kNever, 0,
         DlnaFoundAgainCheck::kMaxAsks,
         "did not say what it plays: GetTransportInfo was not answered, asked 3 times"},
        {"never answers within the window", "PLAYING", ended, ended, NewSession::None, 0, AnswerGate::kNever,
         deadlineMs * 3 / 2, 2, "did not say what it plays within"},
        {"answers the first ask with an error, then ours", "PLAYING", ended, ended, NewSession::None, 1, 0, 0,
         2, "answered GetTransportInfo with an error", 1},
        {"answers every ask with an error", "PLAYING", ended, ended, NewSession::None, 0, 0, 0,
         DlnaFoundAgainCheck::kMaxAsks, "did not say what it plays", DlnaFoundAgainCheck::kMaxAsks},
        // The error of the first ask comes only after the last ask went, before that one's answer.
        {"an earlier ask's error comes after the last ask", "PLAYING", ended, ended, NewSession::None, 1, 1,
         0, 2, nullptr, 1, 2, mv::test::scaledMs(1500), mv::test::scaledMs(300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DlnaFoundAgainCheck::Timings timings;
        // A 0 field falls back to the deadline; a 0 maxAsks keeps the default of Timings.
        timings.answerTimeoutMs = c.answerTimeoutMs > 0 ? c.answerTimeoutMs : deadlineMs;
        if (c.maxAsks > 0)
            timings.maxAsks = c.maxAsks;
        timings.windowMs = c.windowMs > 0 ? c.windowMs : mv::test::scaledMs(20000);
        coordinator.setFoundAgainTimings(timings);
        mv::test::FakeUpnpPeer peer;
        // Shared by pointer with the server threads, so it stays valid while any of them still
        // holds an ask.
        const auto gate = std::make_shared<AnswerGate>();
        gate->late = c.lateTransportAnswers;
        gate->laterHoldMs = c.laterHoldMs;
        // A null shared_ptr whose deleter releases the gate when it is destroyed. It is declared
        // after peer, so it goes first, and no held ask outlives the case even after an early
        // ASSERT.
        const std::shared_ptr<void> releaseGate(nullptr, [gate](void*) { gate->release(); });
        // Runs on the server's threads. c and controller are referenced, not copied, and stay
        // alive because the peer ends with the case.
        peer.setResponder("POST", [&c, &controller = controller, gate](const mv::HttpRequest& request) {
            const QString action = soapAction(request);
            QByteArray out;
            if (action == "GetTransportInfo") {
                // The first transportErrors asks get a 500 with a UPnP 501 fault. The gate still
                // numbers and holds them, so an error can also be late.
                if (gate->pass() <= c.transportErrors)
                    return mv::test::FakeUpnpPeer::Reply{
                        500,
                        {},
                        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
                        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>501</errorCode>"
                        "<errorDescription>Action Failed</errorDescription></UPnPError></detail></s:Fault>"
                        "</s:Body></s:Envelope>"};
                out = "<CurrentTransportState>" + QByteArray(c.state) +
                      "</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>";
            } else if (action == "GetMediaInfo") {
                // Starts a new session on the main thread and waits for it there, before
                // answering, so the session begins while the check is still asking.
                if (c.newSession == NewSession::WhileAsked) {
                    mv::MainQueue::invokeAndWait(
                        [&controller] {
                            controller.setDeviceType(MVDeviceTypeDlna);
                            controller.setUdn("uuid:fake-renderer");
                            controller.setStreamingActive(true);
                        },
                        mv::test::scaledMs(10000));
                }
                // An empty currentURI gives an empty CurrentURI element, the renderer that names
                // no link.
                out = "<NrTracks>1</NrTracks><CurrentURI>" + c.currentURI.toUtf8() + "</CurrentURI>";
            } else if (action == "GetPositionInfo") {
                out = "<Track>1</Track><TrackURI>" + c.trackURI.toUtf8() + "</TrackURI>";
            }
            return mv::test::FakeUpnpPeer::Reply{
                200,
                {},
                "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
                    action.toUtf8() + "Response xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">" +
                    out + "</u:" + action.toUtf8() + "Response></s:Body></s:Envelope>"};
        });
        const auto device = peer.rendererDevice();
        ASSERT_EQ(device->udn(), "uuid:fake-renderer");
        // Counts the POSTs received for one action across the case.
        const auto asked = [&](const QString& action) {
            int count = 0;
            for (const mv::HttpRequest& request : peer.requests("POST"))
                count += soapAction(request) == action ? 1 : 0;
            return count;
        };

        // Lost while it played the link.
        auto sender = std::make_shared<NamedSender>();
        sender->setLink(ended);
        controller.setDeviceType(MVDeviceTypeDlna);
        controller.setUdn(device->udn());
        controller.setDeviceSender(sender);
        controller.setStreamingActive(true);
        // The loss is reported while our sender with the ended link is set and streaming is on.
        // Both are then cleared, as after the ended stream.
        coordinator.handleTargetDeviceDisappeared();
        controller.setDeviceSender(nullptr);
        controller.setStreamingActive(false);
        // The user played on the renderer again, so when it is found it belongs to a new session
        // and must not be stopped.
        if (c.newSession == NewSession::BeforeFound) {
            controller.setDeviceType(MVDeviceTypeDlna);
            controller.setUdn(device->udn());
            controller.setStreamingActive(true);
        }

        // Another renderer found is not asked.
        coordinator.discoveryDidFindDevice(&upnp, renderer("uuid:other"));
        // Only the lost renderer's UDN starts a check.
        EXPECT_EQ(coordinator.foundAgainChecksRunning(), 0);

        testing::internal::CaptureStdout();
        // (No ASSERT while the output is captured: it must be given back.)
        coordinator.discoveryDidFindDevice(&upnp, device);
        // Waits until the check ends, however it ends.
        const bool checked = mv::test::waitUntil([&] { return coordinator.foundAgainChecksRunning() == 0; });
        const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
        ASSERT_TRUE(checked) << out.toStdString();
        EXPECT_EQ(asked("Stop"), c.expectedStops) << out.toStdString();
        // A late answer must have led to at least one more ask.
        if (c.lateTransportAnswers > 0) {
            EXPECT_GE(asked("GetTransportInfo"), 2) << out.toStdString();
        }
        if (c.expectedTransportAsks > 0) {
            EXPECT_EQ(asked("GetTransportInfo"), c.expectedTransportAsks) << out.toStdString();
        }
        if (c.expectedLog) {
            EXPECT_TRUE(out.contains(c.expectedLog)) << out.toStdString();
        }
        // Found once more: it is not asked again, nor asked again by a deadline of the check that ended.
        const auto requests = peer.requests("POST").size();
        coordinator.discoveryDidFindDevice(&upnp, device);
        EXPECT_EQ(coordinator.foundAgainChecksRunning(), 0);
        if (c.lateTransportAnswers > 0)
            mv::test::spinEventLoop(std::chrono::milliseconds(deadlineMs));
        EXPECT_EQ(peer.requests("POST").size(), requests);

        // Leaves no session and no queued alert behind for the next case.
        controller.setStreamingActive(false);
        controller.setDeviceType(MVDeviceTypeNone);
        controller.setUdn(QString());
        ASSERT_TRUE(mv::test::waitUntil([&] { return controller.queuedAlertCount() == 0; }));
    }
}

// Checks still asking renderers found again when the coordinator goes (the program ends) end with
// it: none asks anything more, and neither a renderer nor its question stays behind. With two
// renderers found again one after the other, the first check is still under way when the second
// starts, and ends as well.
TEST_F(MVDiscoveryCoordinatorTest, ChecksUnderWayEndWithTheCoordinator)
{
    const int deadlineMs = mv::test::scaledMs(200);
    for (const int renderers : {1, 2}) {
        SCOPED_TRACE(renderers == 1 ? "one check under way" : "two checks under way");
        struct Lost
        {
            // Each renderer has its own peer and gate. The device is held only weakly, so the test
            // can see whether a check still keeps it.
            std::unique_ptr<mv::test::FakeUpnpPeer> peer = std::make_unique<mv::test::FakeUpnpPeer>();
            std::shared_ptr<AnswerGate> gate = std::make_shared<AnswerGate>();
            std::weak_ptr<UPPMediaRendererDevice> device;
        };
        std::vector<Lost> lost(renderers);
        std::vector<std::shared_ptr<void>> releaseGates;
        for (Lost& each : lost) {
            // Holds every ask until release, so each check stays under way when its coordinator
            // goes.
            each.gate->late = AnswerGate::kNever;
            releaseGates.emplace_back(nullptr, [gate = each.gate](void*) { gate->release(); });
            // Once released, the held asks get a bare 500.
            each.peer->setResponder("POST", [gate = each.gate](const mv::HttpRequest&) {
                gate->pass();
                return mv::test::FakeUpnpPeer::Reply{500, {}, {}};
            });
        }
        {
            // A coordinator separate from the fixture's, so it can be destroyed mid-test while the
            // fixture's own stays.
            auto ending = std::make_unique<MVDiscoveryCoordinator>(controller, &upnp);
            DlnaFoundAgainCheck::Timings timings;
            timings.answerTimeoutMs = deadlineMs;
            timings.windowMs = mv::test::scaledMs(20000);
            ending->setFoundAgainTimings(timings);
            std::vector<std::shared_ptr<UPPMediaRendererDevice>> devices;
            for (int index = 0; index < renderers; ++index) {
                auto device = lost[index].peer->rendererDevice();
                // Each device gets its own UDN so that the two losses and checks are told apart.
                device->setUdn(QStringLiteral("uuid:fake-renderer-%1").arg(index));
                lost[index].device = device;
                devices.push_back(device);
                // Lost while it played a link of ours.
                auto sender = std::make_shared<NamedSender>();
                sender->setLink(QStringLiteral("http://127.0.0.1:4567/c0ffee1%1/film.mkv").arg(index));
                controller.setDeviceType(MVDeviceTypeDlna);
                controller.setUdn(device->udn());
                controller.setDeviceSender(sender);
                controller.setStreamingActive(true);
                ending->handleTargetDeviceDisappeared();
                controller.setDeviceSender(nullptr);
                controller.setStreamingActive(false);
            }

            testing::internal::CaptureStdout();
            bool asked = true;
            // Each renderer's first ask is awaited before the next renderer is found, so with two
            // renderers the first check is still under way when the second starts. The result is
            // asserted only after capture ends.
            for (int index = 0; index < renderers; ++index) {
                ending->discoveryDidFindDevice(&upnp, devices[index]);
                asked = asked &&
                        mv::test::waitUntil([&] { return !lost[index].peer->requests("POST").isEmpty(); });
            }
            EXPECT_EQ(ending->foundAgainChecksRunning(), renderers);
            // Drops the test's own references, so that only a check that outlived the coordinator
            // could keep a renderer alive.
            devices.clear();
            ending.reset();
            // Captured output is given back before any ASSERT can return.
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(asked);
        }
        std::vector<qsizetype> requests;
        for (int index = 0; index < renderers; ++index) {
            EXPECT_TRUE(lost[index].device.expired()) << "a check still holds renderer " << index;
            requests.push_back(lost[index].peer->requests("POST").size());
        }
        // Releasing the gates answers the held asks. The following three deadlines of spinning
        // would show any retry or timer left behind as a new request.
        releaseGates.clear();
        mv::test::spinEventLoop(std::chrono::milliseconds(3 * deadlineMs));
        for (int index = 0; index < renderers; ++index) {
            EXPECT_EQ(lost[index].peer->requests("POST").size(), requests[index])
                << "the check of renderer " << index << " asked on";
            EXPECT_TRUE(lost[index].device.expired());
        }
        // Leaves no queued alert for the next round.
        ASSERT_TRUE(mv::test::waitUntil([&] { return controller.queuedAlertCount() == 0; }));
    }
}

} // namespace
