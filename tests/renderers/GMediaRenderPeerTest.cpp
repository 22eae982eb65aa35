// End-to-end test against a real renderer (gmediarender) in a pair of network namespaces joined by
// a veth link, so that multicast works and nothing leaves the machine. The outer test builds the
// namespaces, starts the renderer in one, and runs this executable's inner test in the other.

#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventClock.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"

#include "support/GMediaRenderPeer.h"
#include "support/TestUtils.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// The inner run's environment has this variable set; only its presence matters, not its value. The
// outer test checks it to skip itself, and the inner test checks it to run.
constexpr const char* kInnerFlag = "MIRVANE_UPNP_NETNS_INNER";
// The inner test stops the renderer itself to watch its goodbye, so it needs the pid. That pid is
// valid there because both namespaces share one PID namespace.
constexpr const char* kRendererPid = "MIRVANE_UPNP_RENDERER_PID";
constexpr const char* kClientAddress = "10.99.0.1";
constexpr const char* kRendererAddress = "10.99.0.2";
constexpr const char* kTarget = "urn:schemas-upnp-org:device:MediaRenderer:1";

// Skips when it finds itself inside the inner run, so that running the whole suite in the client
// namespace never starts a second outer run.
TEST(GMediaRenderPeer, FoundSubscribedAndGoneInNetworkNamespaces)
{
    if (qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "inner run";
    // A missing prerequisite skips the test, or fails it when CI=true.
    if (const QString missing = mv::test::GMediaRenderPeer::missingPrerequisite(); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());

    mv::test::GMediaRenderPeer network({.tag = "up",
                                        .clientInterface = "mvc0",
                                        .peerInterface = "mvr0",
                                        .clientAddress = kClientAddress,
                                        .peerAddress = kRendererAddress});
    // A failed ip step is handled like a missing prerequisite, and its command and output go into
    // the message.
    const QString failure = network.setUp();
    if (!failure.isEmpty())
        MV_PEER_SKIP_OR_FAIL("network namespaces are not available here: " + failure.toStdString());
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // Only the start of the process is checked here. Whether the renderer answers is judged by the
    // inner test's discovery.
    ASSERT_TRUE(network.startRenderer(scratch.filePath("gmediarender.log")));

    // The inner test ends the renderer by its pid.
    QProcessEnvironment environment;
    environment.insert(kInnerFlag, "1");
    environment.insert(kRendererPid, QString::number(network.rendererPid()));
    // The inner run gets 120 s unscaled. That covers up to 30 s of repeated searches plus the
    // SOAP, subscription and goodbye waits.
    const auto inner = network.runInner("GMediaRenderInner.*", environment, 120000);
    ASSERT_TRUE(inner.started) << inner.output.toStdString();
    ASSERT_TRUE(inner.finished) << "the inner test did not finish:\n" << inner.output.toStdString();
    EXPECT_EQ(inner.exitCode, 0) << inner.output.toStdString();
    // The summary line is checked as well as the exit code. An inner run that matched no test, or
    // skipped it, also exits 0 but prints no "1 test" passed.
    EXPECT_TRUE(inner.output.contains("[  PASSED  ] 1 test")) << inner.output.toStdString();
    // Printed even on success, so the inner test's log appears in the outer one.
    std::printf("%s\n", qPrintable(inner.output));
}

// Keeps every device found and the UDN of each one removed. The inner test waits on these lists.
struct DiscoveryObserver : UPPDiscoveryDelegate
{
    QList<std::shared_ptr<UPPBasicDevice>> found;
    QStringList removed;
    void discoveryDidFindDevice(UPPDiscovery*, const std::shared_ptr<UPPBasicDevice>& device) override
    {
        found.append(device);
    }
    void discoveryDidRemoveDevice(UPPDiscovery*, const std::shared_ptr<UPPBasicDevice>& device) override
    {
        removed.append(device->udn());
    }
};

// Collects each event in arrival order; the test looks only at the first one.
struct EventObserver : UPPEventSubscriptionDelegate
{
    QList<QVariantMap> events;
    void eventReceived(const QVariantMap& event) override { events.append(event); }
};

// Renewal time is virtual; everything else is real.
class SteppedClock : public UPPEventClock
{
public:
    // Time stands still until fire moves it. Before the first fire it is 0, so a due time equals
    // the delay.
    qint64 nowMs() const override { return m_now; }
    // Holds a single pending call: a later schedule replaces the earlier one whatever its owner.
    void schedule(const void* owner, qint64 delayMs, std::function<void()> callable) override
    {
        m_owner = owner;
        m_due = m_now + delayMs;
        m_callable = std::move(callable);
    }
    // Clears the call only when the owner that scheduled it last asks, so another owner's cancel
    // leaves it in place.
    void cancel(const void* owner) override
    {
        if (owner == m_owner)
            m_callable = nullptr;
    }
    // Runs the pending call, if any, at its time.
    bool fire()
    {
        if (!m_callable)
            return false;
        // Time jumps to the due time before the call runs, so the callable sees its own time as
        // now.
        m_now = m_due;
        // The callable is moved out and cleared before it runs, so it may schedule the next
        // renewal without being overwritten afterwards.
        auto callable = std::move(m_callable);
        m_callable = nullptr;
        callable();
        return true;
    }

private:
    qint64 m_now = 0;
    qint64 m_due = 0;
    const void* m_owner = nullptr;
    std::function<void()> m_callable;
};

// Runs only in the process started by runInner, and only inside the client namespace.
TEST(GMediaRenderInner, FoundSubscribedAndGone)
{
    if (!qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "runs inside the client namespace of GMediaRenderPeer";
    // An absent or non-numeric value yields 0, which the next line rejects.
    const pid_t rendererPid = static_cast<pid_t>(qEnvironmentVariableIntValue(kRendererPid));
    ASSERT_GT(rendererPid, 0);

    SteppedClock clock;
    UPPEventSubscriptionManager manager(&clock);
    UPPDiscovery discovery;
    DiscoveryObserver observer;
    discovery.setEventSubscriptionManager(&manager);
    // Must match the clientInterface the outer test gives the peer, or discovery would pick no
    // usable interface in the namespace.
    discovery.setPreferredInterfaceProvider([] { return QStringLiteral("mvc0"); });
    discovery.addBrowserObserver(&observer);

    // The renderer may still be starting: search again now and then.
    bool found = false;
    // Up to 15 searches of 2 s each, about 30 s in all, cover a renderer that is still starting.
    for (int attempt = 0; attempt < 15 && !found; ++attempt) {
        discovery.startBrowsingForServices(kTarget);
        found = mv::test::waitUntil([&] { return !observer.found.isEmpty(); }, std::chrono::seconds(2));
    }
    ASSERT_TRUE(found) << "the renderer did not answer";
    // The namespace holds only this renderer, so exactly one device must be known.
    ASSERT_EQ(discovery.availableDevices().size(), 1);
    const auto renderer = discovery.availableDevices().first();
    EXPECT_EQ(renderer->friendlyName(), "TestRenderer");
    EXPECT_EQ(renderer->ipAddress(), kRendererAddress);
    // The three services are then checked by kind: connection manager, rendering control and AV
    // transport.
    EXPECT_EQ(renderer->services().size(), 3);
    ASSERT_TRUE(renderer->connectionManagerService());
    ASSERT_TRUE(renderer->renderingControlService());
    const auto transport = renderer->avTransportService();
    ASSERT_TRUE(transport);

    // A SOAP action answers.
    QVariantMap info;
    bool answered = false;
    // Asks instance "0" and records the answer. The callback runs from the event loop that
    // waitUntil spins.
    transport->getTransportInfo("0", [&](const QVariantMap& response, const UPPError& error) {
        EXPECT_FALSE(error) << error.description.toStdString();
        info = response;
        answered = true;
    });
    ASSERT_TRUE(mv::test::waitUntil([&] { return answered; }, std::chrono::seconds(10)));
    EXPECT_FALSE(info.value("CurrentTransportState").toString().isEmpty());

    // Subscription: the initial event arrives, the renewal keeps the SID, leaving unsubscribes.
    EventObserver events;
    std::shared_ptr<UPPEventSubscription> subscription;
    bool subscribed = false;
    manager.subscribeObserver(&events, *transport, "mvc0",
                              [&](const std::shared_ptr<UPPEventSubscription>& s, const UPPError& error) {
                                  EXPECT_FALSE(error) << error.description.toStdString();
                                  subscription = s;
                                  subscribed = true;
                              });
    ASSERT_TRUE(mv::test::waitUntil([&] { return subscribed; }, std::chrono::seconds(10)));
    ASSERT_TRUE(subscription);
    ASSERT_TRUE(mv::test::waitUntil([&] { return !events.events.isEmpty(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(events.events.first().value("Event").toMap().value("TransportState").toString().isEmpty());
    const QString sid = subscription->subscriptionID();
    ASSERT_TRUE(subscription->renewalTime().has_value());
    // Nothing has fired yet, so nowMs() is still 0 and the renewal is expected at 1770000 on the
    // stepped clock.
    EXPECT_EQ(*subscription->renewalTime(), clock.nowMs() + 1770 * 1000);

    // Moves virtual time to the renewal and runs it, which sends the real renewal request to the
    // renderer.
    ASSERT_TRUE(clock.fire());
    ASSERT_TRUE(mv::test::waitUntil([&] { return subscription->renewalTime().has_value(); },
                                    std::chrono::seconds(10)));
    EXPECT_EQ(subscription->subscriptionID(), sid);

    // Removing the only observer of this service ends its subscription.
    manager.removeObserver(&events, *transport, nullptr);
    // The event server is dropped once the UNSUBSCRIBE has been answered 200.
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return manager.eventServer() == nullptr; }, std::chrono::seconds(10)));
    EXPECT_TRUE(manager.activeSubscriptions().isEmpty());

    // The renderer says goodbye when it stops.
    ASSERT_EQ(::kill(rendererPid, SIGINT), 0);
    ASSERT_TRUE(mv::test::waitUntil([&] { return !observer.removed.isEmpty(); }, std::chrono::seconds(15)));
    EXPECT_EQ(observer.removed.first(), renderer->udn());
    EXPECT_TRUE(discovery.availableDevices().isEmpty());

    // The observer is detached before browsing stops, so stopping reports nothing into it.
    discovery.removeBrowserObserver(&observer);
    discovery.stopBrowsingForServices();
}

} // namespace
