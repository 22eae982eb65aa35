#include "FakeUpnpPeer.h"

#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPDeviceParser.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRokuDevice.h"

#include "support/TestUtils.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using mv::test::FakeUpnpPeer;

QByteArray descriptionOf(const QByteArray& type, const QByteArray& udn)
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>" +
           type + "</deviceType><friendlyName>" + udn + "</friendlyName><UDN>" + udn +
           "</UDN></device></root>";
}

struct Observer : UPPDiscoveryDelegate
{
    QStringList found;
    QStringList removed;
    void discoveryDidFindDevice(UPPDiscovery*, const std::shared_ptr<UPPBasicDevice>& device) override
    {
        found.append(device->udn());
    }
    void discoveryDidRemoveDevice(UPPDiscovery*, const std::shared_ptr<UPPBasicDevice>& device) override
    {
        removed.append(device->udn());
    }
};

class UPPDiscoveryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        discovery.setEventSubscriptionManager(&manager);
        discovery.addBrowserObserver(&observer);
        discovery.addBrowserObserver(&observer); // a set: still called once
        peer.setReply(
            "GET", "/renderer.xml",
            {200, {}, descriptionOf("urn:schemas-upnp-org:device:MediaRenderer:1", "uuid:renderer")});
        peer.setReply("GET", "/roku.xml",
                      {200, {}, descriptionOf("urn:roku-com:device:player:1-0", "uuid:roku")});
        peer.setReply(
            "GET", "/missing.xml",
            {404, {}, descriptionOf("urn:schemas-upnp-org:device:MediaRenderer:1", "uuid:missing")});
    }
    void TearDown() override { discovery.removeBrowserObserver(&observer); }

    // A reply or announcement as the browser reports it.
    SSDPService service(const QString& usn, const QString& path, const QString& source = "127.0.0.1",
                        const QString& locationHost = "127.0.0.1") const
    {
        return SSDPService({{"usn", usn}, {"location", peer.url(locationHost, path).toString()}},
                           QHostAddress(source));
    }
    void find(const SSDPService& s) { discovery.ssdpBrowserDidFindService(nullptr, s); }
    void bye(const SSDPService& s) { discovery.ssdpBrowserDidRemoveService(nullptr, s); }
    bool settled()
    {
        return mv::test::waitUntil([&] { return discovery.pendingCount() == 0; });
    }

    FakeUpnpPeer peer;
    UPPEventSubscriptionManager manager;
    UPPDiscovery discovery;
    Observer observer;
};

TEST_F(UPPDiscoveryTest, TakesTheUdnFromTheUsn)
{
    const struct
    {
        const char* usn;
        const char* udn;
    } cases[] = {{"uuid:x::urn:schemas-upnp-org:device:MediaRenderer:1", "uuid:x"},
                 {"uuid:GMediaRender-1_0-000-000-002", "uuid:GMediaRender-1_0-000-000-002"},
                 {"uuid:a::b::c", "uuid:a"},
                 {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(UPPDiscovery::udnForService(SSDPService({{"usn", c.usn}})), QString::fromLatin1(c.udn));
}

TEST_F(UPPDiscoveryTest, FetchesEachDeviceOnceAndKeepsRenderersAndRokuPlayers)
{
    find(service("uuid:renderer::upnp:rootdevice", "/renderer.xml"));
    find(service("uuid:renderer", "/renderer.xml"));
    find(service("uuid:renderer::urn:schemas-upnp-org:service:AVTransport:1", "/renderer.xml"));
    find(service("uuid:roku::roku:ecp", "/roku.xml"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(peer.requestCount("GET"), 2);
    QStringList found = observer.found; // the two fetches may answer in either order
    found.sort();
    EXPECT_EQ(found, QStringList({"uuid:renderer", "uuid:roku"}));
    ASSERT_EQ(discovery.availableDevices().size(), 1);
    ASSERT_EQ(discovery.availableRokuDevices().size(), 1);
    EXPECT_EQ(discovery.availableDevices().first()->ipAddress(), "127.0.0.1");

    // Known devices are not fetched again.
    find(service("uuid:renderer::upnp:rootdevice", "/renderer.xml"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(peer.requestCount("GET"), 2);

    // Snapshot: a list already returned does not change.
    const auto snapshot = discovery.availableDevices();
    discovery.forgetAllKnownDevices();
    EXPECT_EQ(snapshot.size(), 1);
    EXPECT_TRUE(discovery.availableDevices().isEmpty());
    EXPECT_TRUE(discovery.availableRokuDevices().isEmpty());
    EXPECT_TRUE(observer.removed.isEmpty()); // forgetting is silent
}

TEST_F(UPPDiscoveryTest, FollowsOnlyLocationsOnTheAnnouncingHost)
{
    // A location on another host than the datagram's sender is never fetched.
    find(service("uuid:renderer", "/renderer.xml", "127.0.0.5", "127.0.0.1"));
    SSDPService https({{"usn", "uuid:renderer"}, {"location", "https://127.0.0.1:1/renderer.xml"}},
                      QHostAddress("127.0.0.1"));
    find(https);
    mv::test::spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.requestCount("GET"), 0);
    EXPECT_EQ(discovery.pendingCount(), 0);
    EXPECT_TRUE(observer.found.isEmpty());
}

TEST_F(UPPDiscoveryTest, ByebyeRemovesOnlyFromTheDevicesOwnAddress)
{
    find(service("uuid:renderer", "/renderer.xml"));
    find(service("uuid:roku", "/roku.xml"));
    ASSERT_TRUE(settled());
    ASSERT_EQ(observer.found.size(), 2);

    bye(service("uuid:renderer::upnp:rootdevice", "/renderer.xml", "127.0.0.9")); // a stranger
    bye(service("uuid:unknown", "/renderer.xml"));
    EXPECT_EQ(discovery.availableDevices().size(), 1);
    EXPECT_TRUE(observer.removed.isEmpty());

    bye(service("uuid:renderer::urn:schemas-upnp-org:device:MediaRenderer:1", "/renderer.xml"));
    bye(service("uuid:renderer::upnp:rootdevice", "/renderer.xml"));
    bye(service("uuid:roku", "/roku.xml"));
    EXPECT_EQ(observer.removed, QStringList({"uuid:renderer", "uuid:roku"}));
    EXPECT_TRUE(discovery.availableDevices().isEmpty());
    EXPECT_TRUE(discovery.availableRokuDevices().isEmpty());

    // It comes back with its next announcement.
    find(service("uuid:renderer", "/renderer.xml"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(discovery.availableDevices().size(), 1);
}

TEST_F(UPPDiscoveryTest, ByebyeDuringTheFetchRemovesNothing)
{
    find(service("uuid:renderer", "/renderer.xml"));
    EXPECT_EQ(discovery.pendingCount(), 1);
    bye(service("uuid:renderer", "/renderer.xml"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(observer.found, QStringList({"uuid:renderer"}));
    EXPECT_TRUE(observer.removed.isEmpty());
}

TEST_F(UPPDiscoveryTest, FailedFetchesLeaveNoTraceAndStaleOnesAreDropped)
{
    // Status 404 with a valid description yields nothing; the next announcement fetches again.
    find(service("uuid:missing", "/missing.xml"));
    ASSERT_TRUE(settled());
    find(service("uuid:missing", "/missing.xml"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(peer.requestCount("GET"), 2);
    EXPECT_TRUE(observer.found.isEmpty());

    // A fetch that answers after the devices were forgotten belongs to the old network.
    find(service("uuid:renderer", "/renderer.xml"));
    discovery.forgetAllKnownDevices();
    ASSERT_TRUE(mv::test::waitUntil([&] { return peer.requestCount("GET") == 3; }));
    mv::test::spinEventLoop(std::chrono::milliseconds(200));
    EXPECT_TRUE(observer.found.isEmpty());
    EXPECT_TRUE(discovery.availableDevices().isEmpty());
}

TEST_F(UPPDiscoveryTest, DescriptionFetchesFollowNoRedirectAndStopAtTheSizeLimit)
{
    peer.setReply("GET", "/moved.xml",
                  {302, {{"Location", peer.url("127.0.0.1", "/renderer.xml").toString().toUtf8()}}, {}});
    peer.setReply("GET", "/huge.xml",
                  {200, {}, QByteArray(UPPDeviceParser::kMaxDescriptionSize + 4096, ' ')});
    UPPDeviceParser parser;
    QList<UPPError> errors;
    for (const char* path : {"/moved.xml", "/huge.xml"}) {
        parser.parseURL(peer.url("127.0.0.1", path),
                        [&](const UPPDeviceParser::Devices& devices, const UPPError& error) {
                            EXPECT_TRUE(devices.isEmpty());
                            errors.append(error);
                        });
    }
    ASSERT_TRUE(mv::test::waitUntil([&] { return errors.size() == 2; }));
    QList<UPPError::Kind> kinds = {errors.at(0).kind, errors.at(1).kind};
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, QList<UPPError::Kind>({UPPError::TooLarge, UPPError::HttpStatus}));
    EXPECT_EQ(peer.requests("GET").size(), 2); // the redirect was not followed
}

TEST_F(UPPDiscoveryTest, FetchesAFewAtATime)
{
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    peer.setResponder("GET", [&](const mv::HttpRequest& request) {
        most = std::max(most.load(), ++inFlight);
        QThread::msleep(20); // lets requests overlap when they may
        --inFlight;
        const QByteArray udn = "uuid:" + request.path().mid(1).toUtf8();
        return FakeUpnpPeer::Reply{
            200, {}, descriptionOf("urn:schemas-upnp-org:device:MediaRenderer:1", udn)};
    });
    for (int i = 0; i < 10; ++i)
        find(service(QStringLiteral("uuid:d%1").arg(i), QStringLiteral("/d%1").arg(i)));
    EXPECT_EQ(discovery.pendingCount(), 10);
    ASSERT_TRUE(settled());
    EXPECT_EQ(discovery.availableDevices().size(), 10);
    EXPECT_EQ(observer.found.size(), 10);
    EXPECT_LE(most.load(), UPPDiscovery::kMaxFetchesInFlight);
}

} // namespace
