#include "FakeUpnpPeer.h"

#include "renderers/UPPBasicService.h"
#include "renderers/UPPEventClock.h"
#include "renderers/UPPEventServer.h"
#include "renderers/UPPEventSubscription.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPLastChangeParser.h"

#include "support/HttpTestClient.h"
#include "support/TestUtils.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace {

using mv::test::FakeUpnpPeer;

// Virtual time: scheduled calls run only when the test advances the clock.
class FakeClock : public UPPEventClock
{
public:
    // Virtual time starts at 1000 ms and moves only inside advance.
    qint64 nowMs() const override { return m_now; }
    void schedule(const void* owner, qint64 delayMs, std::function<void()> callable) override
    {
        // Each call stores an absolute due time and a rising sequence number, so calls due at the
        // same instant run in the order they were scheduled.
        m_calls.push_back({owner, m_now + delayMs, m_nextSeq++, std::move(callable)});
    }
    void cancel(const void* owner) override
    {
        // Drops every pending call of this owner; a call that advance has already taken out and is
        // running is not affected.
        m_calls.erase(std::remove_if(m_calls.begin(), m_calls.end(),
                                     [owner](const Call& c) { return c.owner == owner; }),
                      m_calls.end());
    }
    void advance(qint64 ms)
    {
        // The target is fixed before the loop, so a callable that schedules another call due at or
        // before the target has it run in the same advance, and anything later waits.
        const qint64 target = m_now + ms;
        for (;;) {
            // Picks the earliest due time, ties broken by the lower sequence: calls due at 2000
            // with sequences 3 and 1 run 1 first.
            auto next = std::min_element(m_calls.begin(), m_calls.end(), [](const Call& a, const Call& b) {
                return a.due != b.due ? a.due < b.due : a.seq < b.seq;
            });
            if (next == m_calls.end() || next->due > target)
                break;
            // The clock jumps to the call's due time before it runs, so the callable sees nowMs
            // equal to its due time and anything it schedules counts from there.
            m_now = next->due;
            // The callable is moved out and its entry erased before it runs, because it may
            // schedule or cancel and so change the vector that `next` points into.
            auto callable = std::move(next->callable);
            m_calls.erase(next);
            callable();
        }
        // Ends on the target even when no call fell due exactly then.
        m_now = target;
    }

private:
    struct Call
    {
        const void* owner;
        qint64 due;
        quint64 seq;
        std::function<void()> callable;
    };
    qint64 m_now = 1000;
    quint64 m_nextSeq = 0;
    std::vector<Call> m_calls;
};

// Keeps every event it gets and, when a log is set, appends its name, so observers sharing one log
// show the order of delivery.
struct EventObserver : UPPEventSubscriptionDelegate
{
    QString name;
    QStringList* log = nullptr;
    QList<QVariantMap> events;
    void eventReceived(const QVariantMap& event) override
    {
        events.append(event);
        if (log)
            log->append(name);
    }
};

// Builds a NOTIFY property set whose LastChange holds an escaped AVTransport event with the given
// TransportState and a fixed duration of 0:00:10; the state is spliced in as it is, so callers
// pass plain words such as PLAYING.
QByteArray lastChangeBody(const QByteArray& state)
{
    return "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>"
           "&lt;Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"&gt;&lt;InstanceID val=\"0\"&gt;"
           "&lt;TransportState val=\"" +
           state +
           "\"/&gt;&lt;CurrentTrackDuration val=\"0:00:10\"/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;"
           "</LastChange></e:property></e:propertyset>";
}

// Gzip-compresses in a single deflate pass; 16 + MAX_WBITS asks zlib for the gzip wrapper rather
// than the zlib one.
QByteArray gzip(const QByteArray& data)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest output possible for this input size under the stream's
    // settings, so one Z_FINISH call can finish into this buffer.
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // Trims the buffer to the bytes actually produced.
    out.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// The cases expect renewal 30 s before expiry but never sooner than 30 s: 1800 gives 1770, 61
// gives 31, and 60 and 20 both give 30. An infinite timeout in any letter case gives no renewal,
// an unreadable number gives 30, and an absent header gives none.
TEST(UPPEventSubscription, RenewsNeverMoreOftenThanEveryThirtySeconds)
{
    const struct
    {
        const char* header;
        bool present;
        std::optional<qint64> delay;
    } cases[] = {
        {"Second-1800", true, 1770},
        {"second-1800", true, 1770},
        {"Second-20", true, 30},
        {"Second-60", true, 30},
        {"Second-61", true, 31},
        {"Second-infinite", true, std::nullopt},
        {"SECOND-INFINITE", true, std::nullopt},
        {"Second-soon", true, 30},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // The header text and its presence flag are passed apart, so an absent header and an empty
        // one are both covered.
        const auto timeout = UPPSubscriptionTimeout::fromHeader(c.header, c.present);
        EXPECT_EQ(UPPEventSubscription::renewalDelaySeconds(timeout), c.delay);
    }
}

// Counts what is asked of it, so that a test can tell whether a subscription still reaches it.
class CountingClock : public FakeClock
{
public:
    void cancel(const void* owner) override
    {
        ++cancels;
        FakeClock::cancel(owner);
    }
    int cancels = 0;
};

// Once invalidateTimers has run, another invalidateTimers and the destructor must not call the
// clock's cancel again.
TEST(UPPEventSubscription, LeavesItsClockAloneOnceNoRenewalIsScheduled)
{
    // An ended subscription may be released after its manager and clock are gone (the manager
    // posts its last reference to the main queue): it must not reach the clock any more.
    auto clock = std::make_unique<CountingClock>();
    auto subscription = std::make_unique<UPPEventSubscription>(QUrl("http://127.0.0.1:1/evt"), "uuid:x::s",
                                                               nullptr, clock.get());
    // An ID with an 1800 s timeout schedules a renewal, so the first invalidation has something to
    // cancel.
    subscription->updateSubscriptionID("uuid:sid", UPPSubscriptionTimeout::fromHeader("Second-1800"));
    ASSERT_TRUE(subscription->renewalTime().has_value());
    subscription->invalidateTimers();
    // The count after the first invalidation is the baseline; the second invalidation and the
    // reset must add nothing to it.
    const int cancels = clock->cancels;
    EXPECT_GE(cancels, 1);
    subscription->invalidateTimers();
    subscription.reset();
    EXPECT_EQ(clock->cancels, cancels);
}

TEST(UPPLastChangeParser, ReadsTheNestedDocument)
{
    const QVariantMap variables = UPPLastChangeParser::parseData(lastChangeBody("PLAYING"));
    EXPECT_EQ(variables.value("TransportState").toString(), "PLAYING");
    EXPECT_EQ(variables.value("CurrentTrackDuration").toString(), "0:00:10");
    // A property set without LastChange, text that is not XML, and empty input each give an empty
    // map.
    EXPECT_TRUE(UPPLastChangeParser::parseData("<e:propertyset/>").isEmpty());
    EXPECT_TRUE(UPPLastChangeParser::parseData("not xml").isEmpty());
    EXPECT_TRUE(UPPLastChangeParser::parseData({}).isEmpty());
}

// RenderingControl names volume and mute per channel: the master channel's values are the ones,
// wherever they stand among the others.
TEST(UPPLastChangeParser, TakesTheMasterChannelsVolumeAndMute)
{
    // Escapes the given elements' angle brackets so that they sit inside LastChange as text,
    // wrapped in a RenderingControl event for InstanceID 0.
    const auto body = [](const QByteArray& variables) {
        return "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>"
               "&lt;Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\"&gt;&lt;InstanceID val=\"0\"&gt;" +
               QByteArray(variables).replace("<", "&lt;").replace(">", "&gt;") +
               "&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>";
    };
    const QByteArray master = "<Volume channel=\"Master\" val=\"30\"/><Mute channel=\"Master\" val=\"0\"/>";
    const QByteArray sides = "<Volume channel=\"LF\" val=\"90\"/><Mute channel=\"LF\" val=\"1\"/>"
                             "<Volume channel=\"RF\" val=\"75\"/><Mute channel=\"RF\" val=\"1\"/>";
    // Master is placed alone, first, last and between other channels, and each time Volume 30 and
    // Mute 0 are expected; with no master channel both keys are missing, so value() yields an
    // invalid QVariant.
    const struct
    {
        const char* name;
        QByteArray variables;
        QVariant volume;
        QVariant mute;
    } cases[] = {
        {"master only", master, "30", "0"},
        {"master first", master + sides, "30", "0"},
        {"master last", sides + master, "30", "0"},
        {"master between",
         "<Volume channel=\"LF\" val=\"90\"/>" + master + "<Mute channel=\"RF\" val=\"1\"/>", "30", "0"},
        {"no master", sides, QVariant(), QVariant()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // PresetNameList is added to every case to check that elements without a channel attribute
        // are still kept.
        const QVariantMap variables =
            UPPLastChangeParser::parseData(body(c.variables + "<PresetNameList val=\"FactoryDefaults\"/>"));
        EXPECT_EQ(variables.value("Volume"), c.volume);
        EXPECT_EQ(variables.value("Mute"), c.mute);
        EXPECT_EQ(variables.value("PresetNameList"), "FactoryDefaults"); // no channel: taken as it is
    }
}

// Renderers that write the element names with a namespace prefix, in the property set and in the
// event it carries, are read by their local names like those that write none.
TEST(UPPLastChangeParser, ReadsPrefixedElementNames)
{
    // Every element carries the rcs prefix, and an extra LF volume is present that must not show
    // in the result.
    const QByteArray event =
        "&lt;rcs:Event xmlns:rcs=\"urn:schemas-upnp-org:metadata-1-0/RCS/\"&gt;"
        "&lt;rcs:InstanceID val=\"0\"&gt;&lt;rcs:Volume channel=\"Master\" val=\"30\"/&gt;"
        "&lt;rcs:Volume channel=\"LF\" val=\"90\"/&gt;&lt;rcs:Mute channel=\"Master\" val=\"1\"/&gt;"
        "&lt;/rcs:InstanceID&gt;&lt;/rcs:Event&gt;";
    const struct
    {
        const char* name;
        QByteArray body;
    } cases[] = {
        {"a prefixed LastChange",
         "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><e:LastChange>" + event +
             "</e:LastChange></e:property></e:propertyset>"},
        {"an unprefixed LastChange",
         "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>" + event +
             "</LastChange></e:property></e:propertyset>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap variables = UPPLastChangeParser::parseData(c.body);
        // The whole map is compared, so the parser must yield exactly the master Volume and Mute
        // and nothing from the LF channel or the wrapper elements.
        EXPECT_EQ(variables, QVariantMap({{"Volume", "30"}, {"Mute", "1"}}));
    }
}

TEST(UPPEventServer, ChecksNotifyRequests)
{
    UPPEventServer server;
    QList<UPPEventNotification> received;
    struct Delegate : UPPEventServerDelegate
    {
        QList<UPPEventNotification>* list;
        void eventReceived(const UPPEventNotification& n) override { list->append(n); }
    } delegate;
    delegate.list = &received;
    server.setEventDelegate(&delegate);
    EXPECT_FALSE(server.startServerAtInterface("no-such-interface"));
    ASSERT_TRUE(server.startServerAtInterface({}, QHostAddress::LocalHost));
    const QUrl callback = server.eventServerCallbackURL();
    EXPECT_EQ(callback, QUrl(QStringLiteral("http://127.0.0.1:%1/Event").arg(server.port())));

    // The smallest header set that the cases expect to be accepted; other cases drop from it or
    // add to it.
    const QList<QPair<QByteArray, QByteArray>> good = {
        {"NT", "upnp:event"}, {"NTS", "upnp:propchange"}, {"SID", "uuid:s"}, {"SEQ", "0"}};
    const QByteArray body = lastChangeBody("STOPPED");
    const QHostAddress local = QHostAddress::LocalHost;
    // Resolves only the path against the callback URL, keeping its host and port.
    const auto at = [&](const QString& path) { return QUrl(callback).resolved(QUrl(path)); };
    struct Case
    {
        const char* name;
        QByteArray method;
        QString path;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int status;
    };
    auto gzipped = good;
    gzipped.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    auto noNt = good;
    // Removes the first entry, NT.
    noNt.removeAt(0);
    // Expected: 200 for accepted NOTIFYs (path matched in any case, gzip body decoded), 404 for
    // another path, 405 for another method, 412 without NT or SID, and 413 for a body over
    // kMaxBodySize or for a small gzip body that inflates to 4 MiB.
    const Case cases[] = {
        {"plain", "NOTIFY", "/Event", good, body, 200},
        {"lower-case path", "NOTIFY", "/event", good, body, 200},
        {"gzip body", "NOTIFY", "/Event", gzipped, gzip(body), 200},
        {"other path", "NOTIFY", "/Other", good, body, 404},
        {"other method", "GET", "/Event", good, {}, 405},
        {"no NT", "NOTIFY", "/Event", noNt, body, 412},
        {"no SID", "NOTIFY", "/Event", {{"NT", "upnp:event"}, {"NTS", "upnp:propchange"}}, body, 412},
        {"gzip bomb", "NOTIFY", "/Event", gzipped, gzip(QByteArray(4 * 1024 * 1024, 'a')), 413},
        {"body too large", "NOTIFY", "/Event", good, QByteArray(UPPEventServer::kMaxBodySize + 1, 'a'), 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FakeUpnpPeer::send(local, at(c.path), c.method, c.headers, c.body), c.status);
    }
    // It listens on its one address only.
    QUrl elsewhere = at("/Event");
    elsewhere.setHost("127.0.0.2");
    // A request to an address the server does not listen on is expected to get status 0 rather
    // than any HTTP reply.
    EXPECT_EQ(FakeUpnpPeer::send(local, elsewhere, "NOTIFY", good, body), 0);
    // Only the plain, lower-case path and gzip cases should reach the delegate; delivery is
    // asynchronous, hence the wait, and the gzip one must arrive already decoded.
    ASSERT_TRUE(mv::test::waitUntil([&] { return received.size() == 3; }));
    for (const auto& notification : received) {
        EXPECT_EQ(notification.sid, "uuid:s");
        EXPECT_EQ(notification.body, body);
        EXPECT_EQ(notification.peerAddress, local);
    }
    server.stopServer();
    EXPECT_FALSE(server.isRunning());
    // A stopped server reports no callback URL.
    EXPECT_TRUE(server.eventServerCallbackURL().isEmpty());
}

// The renderer plays host 127.0.0.2; the manager's event server takes NOTIFY on 127.0.0.1.
class UPPEventSubscriptionManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        service = std::make_unique<UPPBasicService>(
            "urn:schemas-upnp-org:service:AVTransport:1", QUrl(), renderer.url("127.0.0.2", "/evt"),
            "uuid:r::urn:schemas-upnp-org:service:AVTransport:1", nullptr);
        // Counts every SUBSCRIBE, renewals included. A renewal carrying SID is refused with 412
        // while rejectRenewals is set; otherwise the SID is echoed, or a new one uuid:sid-N is
        // made from the count, so N tells which request created it. onSubscribe runs before the
        // reply, which carries subscribeStatus and an 1800 s timeout.
        renderer.setResponder("SUBSCRIBE", [this](const mv::HttpRequest& request) {
            const int n = ++subscribeCount;
            if (request.hasHeader("SID") && rejectRenewals)
                return FakeUpnpPeer::Reply{412, {}, {}};
            const QByteArray sid =
                request.hasHeader("SID") ? request.header("SID") : "uuid:sid-" + QByteArray::number(n);
            if (onSubscribe)
                onSubscribe(request, sid);
            return FakeUpnpPeer::Reply{subscribeStatus, {{"SID", sid}, {"TIMEOUT", "Second-1800"}}, {}};
        });
        renderer.setReply("UNSUBSCRIBE", "/evt", {200, {}, {}});
        first.name = "first";
        second.name = "second";
        // Both observers write to one log, so cross-observer order shows.
        first.log = second.log = &order;
    }
    void TearDown() override
    {
        // Removes both observers and waits until the manager has let go of every subscription, so
        // each test starts clean.
        manager.removeObserver(&first, *service, nullptr);
        manager.removeObserver(&second, *service, nullptr);
        mv::test::waitUntil([&] { return manager.activeSubscriptions().isEmpty(); });
    }

    // Runs the event loop until the manager's completion callback fires; returns null on failure
    // and copies the error out when asked.
    std::shared_ptr<UPPEventSubscription> subscribe(EventObserver* observer, UPPError* error = nullptr)
    {
        bool done = false;
        std::shared_ptr<UPPEventSubscription> result;
        manager.subscribeObserver(observer, *service, {},
                                  [&](const std::shared_ptr<UPPEventSubscription>& s, const UPPError& e) {
                                      result = s;
                                      if (error)
                                          *error = e;
                                      done = true;
                                  });
        EXPECT_TRUE(mv::test::waitUntil([&] { return done; }));
        return result;
    }
    // Sends a NOTIFY with SEQ 1 from the given source address to the callback URL taken from the
    // first SUBSCRIBE.
    int notify(const QString& from, const QByteArray& sid, const QByteArray& state)
    {
        return FakeUpnpPeer::send(
            QHostAddress(from), callbackURL(), "NOTIFY",
            {{"NT", "upnp:event"}, {"NTS", "upnp:propchange"}, {"SID", sid}, {"SEQ", "1"}},
            lastChangeBody(state));
    }
    QUrl callbackURL() const
    {
        const QByteArray callback = renderer.requests("SUBSCRIBE").first().header("CALLBACK");
        return QUrl(QString::fromUtf8(callback.mid(1, callback.size() - 2)));
    }

    FakeUpnpPeer renderer;
    FakeClock clock;
    // Built on the fake clock, so renewals fire only on clock.advance; declared after the clock,
    // so it is destroyed before it.
    UPPEventSubscriptionManager manager{&clock};
    std::unique_ptr<UPPBasicService> service;
    EventObserver first;
    EventObserver second;
    QStringList order;
    std::atomic<int> subscribeCount{0};
    std::atomic<bool> rejectRenewals{false};
    std::atomic<int> subscribeStatus{200};
    std::function<void(const mv::HttpRequest&, const QByteArray&)> onSubscribe;
};

TEST_F(UPPEventSubscriptionManagerTest, SubscribesSharesDeliversRenewsAndUnsubscribesOnce)
{
    // The first SUBSCRIBE gets count 1, hence uuid:sid-1.
    const auto subscription = subscribe(&first);
    ASSERT_TRUE(subscription);
    EXPECT_EQ(subscription->subscriptionID(), "uuid:sid-1");
    const mv::HttpRequest request = renderer.requests("SUBSCRIBE").first();
    EXPECT_EQ(request.path(), "/evt");
    EXPECT_EQ(request.header("HOST"), "127.0.0.2:" + QByteArray::number(renderer.port()));
    EXPECT_EQ(request.header("USER-AGENT"), "iOS/8.4 UPnP/1.1 Example/1.0");
    EXPECT_EQ(request.header("NT"), "upnp:event");
    EXPECT_EQ(request.header("TIMEOUT"), "Second-1800");
    EXPECT_FALSE(request.hasHeader("SID"));
    ASSERT_TRUE(manager.eventServer());
    EXPECT_EQ(callbackURL(),
              QUrl(QStringLiteral("http://127.0.0.1:%1/Event").arg(manager.eventServer()->port())));

    // A second observer joins without a request.
    EXPECT_EQ(subscribe(&second), subscription);
    EXPECT_EQ(renderer.requestCount("SUBSCRIBE"), 1);

    // Events reach both observers in order, only from the renderer's host.
    EXPECT_EQ(notify("127.0.0.1", "uuid:sid-1", "STOPPED"), 200);
    // The first NOTIFY comes from a host that is not the renderer's and this one names an unknown
    // SID; both get 200 yet neither should reach an observer, so a log of two means the PLAYING
    // event reached each observer once.
    EXPECT_EQ(notify("127.0.0.2", "uuid:unknown", "STOPPED"), 200);
    EXPECT_EQ(notify("127.0.0.2", "uuid:sid-1", "PLAYING"), 200);
    ASSERT_TRUE(mv::test::waitUntil([&] { return order.size() == 2; }));
    // The extra spin gives a wrongly delivered event time to show before the order is checked.
    mv::test::spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_EQ(order, QStringList({"first", "second"}));
    const QVariantMap event = first.events.first();
    EXPECT_EQ(event.value("SID").toString(), "uuid:sid-1");
    EXPECT_EQ(event.value("Event").toMap().value("TransportState").toString(), "PLAYING");

    // Renewal 1770 s later carries the SID and no CALLBACK or NT.
    clock.advance(1769 * 1000);
    mv::test::spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_EQ(renderer.requestCount("SUBSCRIBE"), 1);
    clock.advance(1000);
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.requestCount("SUBSCRIBE") == 2; }));
    const mv::HttpRequest renewal = renderer.requests("SUBSCRIBE").at(1);
    EXPECT_EQ(renewal.header("SID"), "uuid:sid-1");
    EXPECT_EQ(renewal.header("TIMEOUT"), "Second-1800");
    EXPECT_FALSE(renewal.hasHeader("CALLBACK"));
    EXPECT_FALSE(renewal.hasHeader("NT"));
    ASSERT_TRUE(mv::test::waitUntil([&] { return subscription->renewalTime().has_value(); }));
    // After a successful renewal the next one is set 1770 s from the current virtual time.
    EXPECT_EQ(*subscription->renewalTime(), clock.nowMs() + 1770 * 1000);

    // A renderer that forgot the SID gets a fresh SUBSCRIBE, and its new SID is used.
    rejectRenewals = true;
    // The renewal (request 3) is refused with 412, after which a fresh SUBSCRIBE (request 4) with
    // a CALLBACK is expected, and it mints uuid:sid-4.
    clock.advance(1770 * 1000);
    ASSERT_TRUE(mv::test::waitUntil([&] { return subscription->subscriptionID() == "uuid:sid-4"; }));
    EXPECT_TRUE(renderer.requests("SUBSCRIBE").at(3).hasHeader("CALLBACK"));

    // Only the last observer leaving ends the subscription, with one UNSUBSCRIBE.
    manager.removeObserver(&first, *service, nullptr);
    mv::test::spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_EQ(renderer.requestCount("UNSUBSCRIBE"), 0);
    manager.removeObserver(&second, *service, nullptr);
    // Ending the last subscription drops the event server, asynchronously, hence the wait.
    ASSERT_TRUE(mv::test::waitUntil([&] { return !manager.eventServer(); }));
    ASSERT_EQ(renderer.requestCount("UNSUBSCRIBE"), 1);
    EXPECT_EQ(renderer.requests("UNSUBSCRIBE").first().header("SID"), "uuid:sid-4");
    EXPECT_TRUE(manager.activeSubscriptions().isEmpty());

    // A later subscription starts a new event server.
    ASSERT_TRUE(subscribe(&first));
    ASSERT_TRUE(manager.eventServer());
    EXPECT_TRUE(manager.eventServer()->isRunning());
}

// One failed renewal is tried again once; a success in between starts the count again, so a
// renderer that fails now and then keeps sending events for as long as it plays.
TEST_F(UPPEventSubscriptionManagerTest, ARenewalThatFailsAfterAnEarlierRecoveryIsTriedAgain)
{
    const auto subscription = subscribe(&first);
    ASSERT_TRUE(subscription);
    // Polls until the next renewal is exactly the given seconds after the current virtual time;
    // nowMs is read again on each poll.
    const auto retryScheduledIn = [&](qint64 seconds) {
        return mv::test::waitUntil([&] {
            return subscription->renewalTime() == std::optional<qint64>(clock.nowMs() + seconds * 1000);
        });
    };
    // Each round has a renewal refused with 500, a retry 30 s later with the ID cleared, and then
    // a success that puts the next renewal 1770 s out; three rounds show that the count of
    // failures starts again after each success.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        subscribeStatus = 500;
        clock.advance(1770 * 1000);
        ASSERT_TRUE(retryScheduledIn(30))
            << "the failed renewal is tried again when the subscription expires";
        EXPECT_TRUE(subscription->subscriptionID().isEmpty());
        subscribeStatus = 200;
        clock.advance(30 * 1000);
        ASSERT_TRUE(retryScheduledIn(1770));
        EXPECT_FALSE(subscription->subscriptionID().isEmpty());
    }
}

TEST_F(UPPEventSubscriptionManagerTest, DeliversAnEventThatArrivesBeforeTheSubscribeReply)
{
    // Sends a NOTIFY for the new SID from inside the responder, before the SUBSCRIBE reply goes
    // out, so the event reaches the manager before it knows that SID.
    onSubscribe = [](const mv::HttpRequest& request, const QByteArray& sid) {
        const QByteArray callback = request.header("CALLBACK");
        FakeUpnpPeer::send(QHostAddress("127.0.0.2"),
                           QUrl(QString::fromUtf8(callback.mid(1, callback.size() - 2))), "NOTIFY",
                           {{"NT", "upnp:event"}, {"NTS", "upnp:propchange"}, {"SID", sid}, {"SEQ", "0"}},
                           lastChangeBody("PLAYING"));
    };
    ASSERT_TRUE(subscribe(&first));
    ASSERT_TRUE(mv::test::waitUntil([&] { return first.events.size() == 1; }));
    EXPECT_EQ(first.events.first().value("Event").toMap().value("TransportState").toString(), "PLAYING");
}

// Other hosts hold what they can of the event server's slots with idle kept-alive connections
// (9 addresses x 8): the NOTIFYs of the renderer subscribed to are accepted all the same, and reach
// the observer.
TEST_F(UPPEventSubscriptionManagerTest, TheRenderersEventsAreServedWhileOtherHostsHoldTheSlots)
{
    const auto subscription = subscribe(&first);
    ASSERT_TRUE(subscription);
    const auto port = static_cast<quint16>(callbackURL().port());
    // The connections stay open until the test ends, holding their slots while the renderer's
    // NOTIFYs are sent.
    std::vector<std::unique_ptr<mv::test::HttpTestConnection>> held;
    for (int host = 0; host < 9; ++host) {
        const QByteArray from = "127.0.0." + QByteArray::number(10 + host);
        for (int i = 0; i < 8; ++i) {
            held.push_back(std::make_unique<mv::test::HttpTestConnection>(port, from.constData()));
            ASSERT_TRUE(held.back()->send(mv::test::requestText("NOTIFY", "/Other")));
            const auto reply = held.back()->readReply();
            ASSERT_TRUE(reply); // 404 kept alive, or 503 beyond what other hosts may hold
        }
    }
    std::vector<int> statuses;
    for (int i = 0; i < 12; ++i)
        statuses.push_back(notify("127.0.0.2", subscription->subscriptionID().toUtf8(), "PLAYING"));
    // All twelve NOTIFYs from the renderer are expected to be accepted and delivered.
    EXPECT_EQ(statuses, std::vector<int>(12, 200));
    EXPECT_TRUE(mv::test::waitUntil([&] { return first.events.size() == 12; }));
}

TEST_F(UPPEventSubscriptionManagerTest, DepartureDropsSubscriptionsSilently)
{
    ASSERT_TRUE(subscribe(&first));
    UPPServiceDescription description;
    description.serviceType = "urn:schemas-upnp-org:service:AVTransport:1";
    // A matching service type with device "uuid:r" drops the subscription with no UNSUBSCRIBE and
    // leaves the event server running.
    manager.removeSubscriptionsForServices({description}, "uuid:r");
    EXPECT_TRUE(manager.activeSubscriptions().isEmpty());
    ASSERT_TRUE(manager.eventServer());
    EXPECT_TRUE(manager.eventServer()->isRunning());
    // 4000 s is well past the 1770 s renewal, so a renewal still scheduled would show as a second
    // SUBSCRIBE.
    clock.advance(4000 * 1000); // no renewal either
    mv::test::spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_EQ(renderer.requestCount("SUBSCRIBE"), 1);
    EXPECT_EQ(renderer.requestCount("UNSUBSCRIBE"), 0);
}

TEST_F(UPPEventSubscriptionManagerTest, FailuresAndEarlyDepartures)
{
    // A refused SUBSCRIBE: the error, no record, the event server stopped.
    subscribeStatus = 500;
    UPPError error;
    EXPECT_FALSE(subscribe(&first, &error));
    EXPECT_EQ(error.code, 500);
    EXPECT_TRUE(manager.activeSubscriptions().isEmpty());
    ASSERT_TRUE(manager.eventServer());
    // After the refusal the event server object remains but is no longer running.
    EXPECT_FALSE(manager.eventServer()->isRunning());

    // An observer that leaves before the reply is not called back, and the subscription ends.
    subscribeStatus = 200;
    bool called = false;
    manager.subscribeObserver(
        &first, *service, {},
        [&](const std::shared_ptr<UPPEventSubscription>&, const UPPError&) { called = true; });
    // Removed before the event loop runs, so before the SUBSCRIBE reply can be handled; the
    // reply's SID is then expected to be unsubscribed once.
    manager.removeObserver(&first, *service, nullptr);
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.requestCount("UNSUBSCRIBE") == 1; }));
    EXPECT_FALSE(called);
    EXPECT_TRUE(manager.activeSubscriptions().isEmpty());
}

} // namespace
