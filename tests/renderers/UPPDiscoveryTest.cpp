/*
 * Tests UPPDiscovery's path from SSDP announcements to listed devices. Announcements and byebyes
 * are passed straight to ssdpBrowserDidFindService and ssdpBrowserDidRemoveService, a FakeUpnpPeer
 * serves the description XML over HTTP, and an Observer records the UDNs reported found or
 * removed. Most tests inject services, wait until pendingCount reaches zero, and then check the
 * peer's GET count, the observer's lists and availableDevices or availableRokuDevices. Other tests
 * cover UPPDeviceParser's limits directly, drive max-age expiry through an injected clock, and run
 * a real SSDP browser against a local UDP socket.
 */
#include "FakeUpnpPeer.h"

#include "renderers/SSDPServiceBrowser.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPDeviceParser.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRokuDevice.h"

#include "support/TestUtils.h"

#include <QNetworkDatagram>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace {

using mv::test::FakeUpnpPeer;

// Builds a one-device description whose friendlyName and UDN are both udn, so a test can tell from
// the reported UDN which description was parsed; type and udn are pasted in without escaping.
QByteArray descriptionOf(const QByteArray& type, const QByteArray& udn)
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>" +
           type + "</deviceType><friendlyName>" + udn + "</friendlyName><UDN>" + udn +
           "</UDN></device></root>";
}

// Keeps reported UDNs in call order, so a test comparing against an exact list also catches a
// device reported twice.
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
        // Tests compare observer.found against exact lists, so a second registration that produced
        // a second callback would make them fail.
        discovery.addBrowserObserver(&observer); // a set: still called once
        peer.setReply(
            "GET", "/renderer.xml",
            {200, {}, descriptionOf("urn:schemas-upnp-org:device:MediaRenderer:1", "uuid:renderer")});
        peer.setReply("GET", "/roku.xml",
                      {200, {}, descriptionOf("urn:roku-com:device:player:1-0", "uuid:roku")});
        // The body would parse as a valid renderer, so this reply shows that the 404 status alone
        // makes the fetch yield nothing.
        peer.setReply(
            "GET", "/missing.xml",
            {404, {}, descriptionOf("urn:schemas-upnp-org:device:MediaRenderer:1", "uuid:missing")});
    }
    // The observer is declared after discovery and is destroyed before it; removing it here leaves
    // discovery with no pointer to it.
    void TearDown() override { discovery.removeBrowserObserver(&observer); }

    // A reply or announcement as the browser reports it.
    SSDPService service(const QString& usn, const QString& path, const QString& source = "127.0.0.1",
                        const QString& locationHost = "127.0.0.1") const
    {
        // source is the datagram's sender and locationHost is the host inside the location URL;
        // tests pass different values to check the same-host rule.
        return SSDPService({{"usn", usn}, {"location", peer.url(locationHost, path).toString()}},
                           QHostAddress(source));
    }
    // The browser argument is null because no socket is involved: the test calls the delegate
    // methods as the browser would.
    void find(const SSDPService& s) { discovery.ssdpBrowserDidFindService(nullptr, s); }
    void bye(const SSDPService& s) { discovery.ssdpBrowserDidRemoveService(nullptr, s); }
    bool settled()
    {
        // Returns waitUntil's result, so callers ASSERT on it and stop instead of reading state
        // while fetches are still queued or running.
        return mv::test::waitUntil([&] { return discovery.pendingCount() == 0; });
    }

    // Members are destroyed in reverse order, so peer and manager outlive discovery, which holds a
    // pointer to manager.
    FakeUpnpPeer peer;
    UPPEventSubscriptionManager manager;
    UPPDiscovery discovery;
    Observer observer;
};

// The UDN is the USN up to its first "::", or the whole USN when there is none. For example,
// "uuid:a::b::c" gives "uuid:a", and an empty USN stays empty.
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
    // Three USNs for one renderer at one location, plus one Roku, should cost one GET per device,
    // two in all.
    find(service("uuid:renderer::upnp:rootdevice", "/renderer.xml"));
    find(service("uuid:renderer", "/renderer.xml"));
    find(service("uuid:renderer::urn:schemas-upnp-org:service:AVTransport:1", "/renderer.xml"));
    find(service("uuid:roku::roku:ecp", "/roku.xml"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(peer.requestCount("GET"), 2);
    QStringList found = observer.found; // the two fetches may answer in either order
    found.sort();
    EXPECT_EQ(found, QStringList({"uuid:renderer", "uuid:roku"}));
    // The renderer is listed only among availableDevices and the Roku player only among
    // availableRokuDevices.
    ASSERT_EQ(discovery.availableDevices().size(), 1);
    ASSERT_EQ(discovery.availableRokuDevices().size(), 1);
    // The address comes from the datagram's source, 127.0.0.1.
    EXPECT_EQ(discovery.availableDevices().first()->ipAddress(), "127.0.0.1");

    // Known devices are not fetched again.
    find(service("uuid:renderer::upnp:rootdevice", "/renderer.xml"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(peer.requestCount("GET"), 2);

    // Snapshot: a list already returned does not change.
    const auto snapshot = discovery.availableDevices();
    // forgetAllKnownDevices empties both lists without calling discoveryDidRemoveDevice, and a
    // list taken earlier keeps its one entry.
    discovery.forgetAllKnownDevices();
    EXPECT_EQ(snapshot.size(), 1);
    EXPECT_TRUE(discovery.availableDevices().isEmpty());
    EXPECT_TRUE(discovery.availableRokuDevices().isEmpty());
    EXPECT_TRUE(observer.removed.isEmpty()); // forgetting is silent
}

// A location that described no device we list (a television's media server, say) is fetched once,
// not at every announcement: again only once the max-age of its announcement has ended, when the
// device announces another BOOTID.UPNP.ORG, CONFIGID.UPNP.ORG or location, or after its byebye.
TEST_F(UPPDiscoveryTest, ALocationThatListedNothingIsFetchedAgainOnlyWhenItChanged)
{
    // A MediaServer is a type neither list keeps, so availableDevices stays empty through every
    // step.
    const QByteArray server = descriptionOf("urn:schemas-upnp-org:device:MediaServer:1", "uuid:server");
    peer.setReply("GET", "/server.xml", {200, {}, server});
    peer.setReply("GET", "/moved.xml", {200, {}, server});
    // The clock counts milliseconds. max-age=1800 lasts 1,800,000 ms, so +1,799,000 ms is still
    // inside it, and a further +2000 ms, 1801 s in all, is past it.
    qint64 clock = 1000000;
    discovery.setClock([&clock] { return clock; });
    // Each announcement carries a fixed USN plus max-age, BOOTID and CONFIGID headers. It returns
    // settled(), so a chained && stops at the first timeout.
    const auto announce = [&](const char* path, const char* boot = "1", const char* config = "1") {
        find(SSDPService({{"usn", "uuid:server::upnp:rootdevice"},
                          {"location", peer.url("127.0.0.1", path).toString()},
                          {"cache-control", "max-age=1800"},
                          {"bootid.upnp.org", boot},
                          {"configid.upnp.org", config}},
                         QHostAddress("127.0.0.1")));
        return settled();
    };
    const struct
    {
        const char* name;
        std::function<bool()> step;
        int fetches; // in all, after the step
    } steps[] = {
        {"the first announcement", [&] { return announce("/server.xml"); }, 1},
        {"announced again", [&] { return announce("/server.xml") && announce("/server.xml"); }, 1},
        {"just before the max-age ends",
         [&] {
             clock += 1799 * 1000;
             return announce("/server.xml");
         },
         1},
        {"once it has ended",
         [&] {
             clock += 2000;
             // The refetch opens a new max-age period, so the second announcement in this step
             // fetches nothing.
             return announce("/server.xml") && announce("/server.xml");
         },
         2},
        {"another BOOTID", [&] { return announce("/server.xml", "2") && announce("/server.xml", "2"); }, 3},
        {"another CONFIGID", [&] { return announce("/server.xml", "2", "7"); }, 4},
        {"another location", [&] { return announce("/moved.xml", "2", "7"); }, 5},
        {"after its byebye",
         [&] {
             // After a byebye the location is forgotten, so the identical announcement that
             // follows is fetched again: six fetches in all.
             bye(service("uuid:server::upnp:rootdevice", "/moved.xml"));
             return announce("/moved.xml", "2", "7");
         },
         6},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // ASSERT ends the loop at a failed step, because each later step's total builds on the
        // counts before it.
        ASSERT_TRUE(step.step());
        EXPECT_EQ(peer.requestCount("GET"), step.fetches);
    }
    EXPECT_TRUE(discovery.availableDevices().isEmpty());
}

TEST_F(UPPDiscoveryTest, FollowsOnlyLocationsOnTheAnnouncingHost)
{
    // A location on another host than the datagram's sender is never fetched.
    find(service("uuid:renderer", "/renderer.xml", "127.0.0.5", "127.0.0.1"));
    SSDPService https({{"usn", "uuid:renderer"}, {"location", "https://127.0.0.1:1/renderer.xml"}},
                      QHostAddress("127.0.0.1"));
    find(https);
    // Nothing is expected to happen, so there is no condition to wait for and the test lets the
    // event loop run for a fixed time; pendingCount of zero shows neither service was even queued.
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

    // Two byebyes for the renderer with different USN suffixes produce a single removal, and
    // removals come in byebye order.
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
    // The fetch is still pending when the byebye arrives, so there is nothing yet to remove and
    // the device is still reported once its description comes back.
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
    // A failed fetch is not remembered as known, so the same announcement fetches again, for a
    // second GET.
    find(service("uuid:missing", "/missing.xml"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(peer.requestCount("GET"), 2);
    EXPECT_TRUE(observer.found.isEmpty());

    // A fetch that answers after the devices were forgotten belongs to the old network.
    find(service("uuid:renderer", "/renderer.xml"));
    discovery.forgetAllKnownDevices();
    // Waits until the third request reaches the peer, so the forget happens before that answer
    // arrives. The fixed wait that follows gives the answer time to come back and be dropped.
    ASSERT_TRUE(mv::test::waitUntil([&] { return peer.requestCount("GET") == 3; }));
    mv::test::spinEventLoop(std::chrono::milliseconds(200));
    EXPECT_TRUE(observer.found.isEmpty());
    EXPECT_TRUE(discovery.availableDevices().isEmpty());
}

TEST_F(UPPDiscoveryTest, DescriptionFetchesFollowNoRedirectAndStopAtTheSizeLimit)
{
    // A 302 whose Location points to a valid description should end as an HTTP status error
    // without being followed.
    peer.setReply("GET", "/moved.xml",
                  {302, {{"Location", peer.url("127.0.0.1", "/renderer.xml").toString().toUtf8()}}, {}});
    // The body is 4096 bytes over kMaxDescriptionSize.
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
    // The two fetches can finish in either order, so the kinds are sorted before they are
    // compared.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, QList<UPPError::Kind>({UPPError::TooLarge, UPPError::HttpStatus}));
    // Only /moved.xml and /huge.xml were requested; /renderer.xml, the redirect's target, never
    // was.
    EXPECT_EQ(peer.requests("GET").size(), 2); // the redirect was not followed
}

TEST_F(UPPDiscoveryTest, FetchesAFewAtATime)
{
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    // inFlight counts requests being answered at once, and most keeps the highest count seen; both
    // are atomic because the responder and the test read and write them.
    peer.setResponder("GET", [&](const mv::HttpRequest& request) {
        most = std::max(most.load(), ++inFlight);
        QThread::msleep(20); // lets requests overlap when they may
        --inFlight;
        // The UDN is taken from the path, so "/d3" describes "uuid:d3", the same UDN its
        // announcement carried.
        const QByteArray udn = "uuid:" + request.path().mid(1).toUtf8();
        return FakeUpnpPeer::Reply{
            200, {}, descriptionOf("urn:schemas-upnp-org:device:MediaRenderer:1", udn)};
    });
    for (int i = 0; i < 10; ++i) {
        const QString host = QStringLiteral("127.0.0.%1").arg(1 + i % 3);
        find(service(QStringLiteral("uuid:d%1").arg(i), QStringLiteral("/d%1").arg(i), host, host));
    }
    // All ten count as pending at once, including those still waiting for a fetch slot.
    EXPECT_EQ(discovery.pendingCount(), 10);
    ASSERT_TRUE(settled());
    EXPECT_EQ(discovery.availableDevices().size(), 10);
    EXPECT_EQ(observer.found.size(), 10);
    EXPECT_LE(most.load(), UPPDiscovery::kMaxFetchesInFlight);
}

// Returns a QByteArray so it can be concatenated with the other byte strings in descriptions and
// datagrams.
QByteArray rendererType()
{
    return "urn:schemas-upnp-org:device:MediaRenderer:1";
}

// A UDN belongs to the first host that describes a device of it, whatever the case of its letters
// in announcements, descriptions and byebyes: a host that announces it and answers slowly holds
// up no one else, and a device described under another UDN than the one announced is added once,
// under the UDN of its description, and fetched again at each announcement.
TEST_F(UPPDiscoveryTest, AUdnBelongsToTheFirstHostThatDescribesIt)
{
    // /slow.xml answers after 1.5 s, and both it and /victim.xml describe uuid:victim; any other
    // path, /claim.xml here, describes uuid:Device-One.
    peer.setResponder("GET", [](const mv::HttpRequest& request) {
        if (request.path() == "/slow.xml")
            QThread::msleep(1500);
        if (request.path() == "/slow.xml" || request.path() == "/victim.xml")
            return FakeUpnpPeer::Reply{200, {}, descriptionOf(rendererType(), "uuid:victim")};
        return FakeUpnpPeer::Reply{200, {}, descriptionOf(rendererType(), "uuid:Device-One")};
    });
    find(service("uuid:victim", "/slow.xml", "127.0.0.3", "127.0.0.3"));
    find(service("uuid:victim", "/victim.xml", "127.0.0.2", "127.0.0.2"));
    ASSERT_TRUE(mv::test::waitUntil([&] { return observer.found.size() == 1; }, std::chrono::seconds(1)));
    ASSERT_TRUE(settled());
    EXPECT_EQ(observer.found, QStringList({"uuid:victim"}));
    ASSERT_EQ(discovery.availableDevices().size(), 1);
    EXPECT_EQ(discovery.availableDevices().first()->ipAddress(), "127.0.0.2");
    // Announced in other letters by another host: known, not fetched.
    const int fetched = peer.requestCount("GET");
    // Differs from uuid:victim only in letter case, so it counts as known and is not fetched.
    find(service("uuid:VICTIM", "/victim.xml", "127.0.0.4", "127.0.0.4"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(peer.requestCount("GET"), fetched);

    // Announced as one device and described as another, twice: added once, fetched each time.
    for (int i = 0; i < 2; ++i) {
        // uuid:announced is never described, so it never becomes known and each announcement
        // fetches /claim.xml again, while the Device-One it describes is added only once.
        find(service("uuid:announced", "/claim.xml", "127.0.0.2", "127.0.0.2"));
        ASSERT_TRUE(settled());
    }
    EXPECT_EQ(peer.requestCount("GET"), fetched + 2);
    EXPECT_EQ(observer.found, QStringList({"uuid:victim", "uuid:Device-One"}));
    // Another host that describes it, in other letters or not, adds nothing.
    find(service("uuid:other", "/claim.xml", "127.0.0.3", "127.0.0.3"));
    find(service("uuid:device-one", "/victim.xml", "127.0.0.4", "127.0.0.4"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(observer.found.size(), 2);
    EXPECT_EQ(discovery.availableDevices().size(), 2);

    // Its host's byebye in other letters removes it.
    bye(service("uuid:DEVICE-ONE::upnp:rootdevice", "/claim.xml", "127.0.0.2", "127.0.0.2"));
    EXPECT_EQ(observer.removed, QStringList({"uuid:Device-One"}));
    ASSERT_EQ(discovery.availableDevices().size(), 1);
}

// A renderer embedded in another root device answers a search for renderers with its own UDN in
// the USN and the root's description as location: it is found from that reply, as the embedded
// device it is.
TEST_F(UPPDiscoveryTest, ARendererEmbeddedInAnotherDeviceIsFoundFromItsSearchReply)
{
    // The root is a Basic device, and the only renderer is the embedded uuid:inner, which has an
    // AVTransport service with relative URLs.
    peer.setReply(
        "GET", "/root.xml",
        {200,
         {},
         "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
         "urn:schemas-upnp-org:device:Basic:1</deviceType><friendlyName>Receiver</friendlyName>"
         "<UDN>uuid:root</UDN><deviceList><device><deviceType>" +
             rendererType() +
             "</deviceType><friendlyName>Kitchen</friendlyName><UDN>uuid:inner</UDN><serviceList><service>"
             "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><serviceId>avt</serviceId>"
             "<SCPDURL>/avt.xml</SCPDURL><controlURL>/avt/control</controlURL><eventSubURL>/avt/event"
             "</eventSubURL></service></serviceList></device></deviceList></device></root>"});
    // A socket on 127.0.0.1 stands in for the multicast group and answers the search as the
    // embedded renderer does.
    QUdpSocket group;
    // Port 0 lets the system choose a free port; the browser is then aimed at that port.
    ASSERT_TRUE(group.bind(QHostAddress::LocalHost, 0));
    discovery.setPreferredInterfaceProvider([] { return QString(); });
    // Points the browser's group address and interface at the loopback socket and sets the
    // announcement port to 0.
    discovery.setBrowserConfigurator([&group](SSDPServiceBrowser& browser) {
        browser.setGroupAddress(QHostAddress::LocalHost, group.localPort());
        browser.setInterfaceAddressOverride(QHostAddress::LocalHost);
        browser.setAnnouncementPort(0);
    });
    discovery.startBrowsingForServices(QString::fromLatin1(rendererType()));
    QNetworkDatagram search;
    // Reads datagrams until one carries the renderer search target, and keeps it so the reply can
    // go back to its sender's address and port.
    ASSERT_TRUE(mv::test::waitUntil([&] {
        while (group.hasPendingDatagrams() && !search.data().contains(rendererType()))
            search = group.receiveDatagram();
        return search.data().contains(rendererType());
    }));
    // A search reply whose USN carries the embedded device's UDN while LOCATION points to the
    // root's description.
    group.writeDatagram("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: " + rendererType() +
                            "\r\nLOCATION: " + peer.url("127.0.0.1", "/root.xml").toEncoded() +
                            "\r\nUSN: uuid:inner::" + rendererType() + "\r\n\r\n",
                        search.senderAddress(), static_cast<quint16>(search.senderPort()));

    EXPECT_TRUE(mv::test::waitUntil([&] { return !observer.found.isEmpty(); }));
    // Browsing stops before settled() so no further datagrams arrive while the test checks the
    // results.
    discovery.stopBrowsingForServices();
    ASSERT_TRUE(settled());
    EXPECT_EQ(observer.found, QStringList({"uuid:inner"}));
    ASSERT_EQ(discovery.availableDevices().size(), 1);
    const auto renderer = discovery.availableDevices().first();
    // The listed device is the embedded one, named Kitchen, not the root device named Receiver.
    EXPECT_EQ(renderer->friendlyName(), "Kitchen");
    EXPECT_EQ(renderer->ipAddress(), "127.0.0.1");
    ASSERT_TRUE(renderer->avTransportService());
    // The relative controlURL "/avt/control" is resolved against the description's host and port.
    EXPECT_EQ(renderer->avTransportService()->controlURL(), peer.url("127.0.0.1", "/avt/control"));
}

TEST_F(UPPDiscoveryTest, BoundsTheDevicesOfADescriptionAndOfAHostButSparesNewHosts)
{
    peer.setResponder("GET", [](const mv::HttpRequest& request) {
        // Takes the path's first segment without its extension, so "/h2d0.xml" gives "h2d0".
        const QString name = request.path().mid(1).section('.', 0, 0);
        if (name == "many") {
            QByteArray embedded;
            // 5000 embedded renderers plus the root, far beyond kMaxDevicesPerDescription.
            for (int i = 0; i < 5000; ++i)
                embedded += "<device><deviceType>" + rendererType() + "</deviceType><UDN>uuid:e" +
                            QByteArray::number(i) + "</UDN></device>";
            return FakeUpnpPeer::Reply{200,
                                       {},
                                       "<root><device><deviceType>" + rendererType() +
                                           "</deviceType><UDN>uuid:many</UDN><deviceList>" + embedded +
                                           "</deviceList></device></root>"};
        }
        return FakeUpnpPeer::Reply{200, {}, descriptionOf(rendererType(), "uuid:" + name.toUtf8())};
    });
    find(service("uuid:many", "/many.xml", "127.0.0.1", "127.0.0.1"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(discovery.availableDevices().size(), UPPDeviceParser::kMaxDevicesPerDescription);

    // 33 hosts with all they may have fill the registry, but each gets its first device in...
    for (int host = 2; host < 35; ++host) {
        const QString address = QStringLiteral("127.0.0.%1").arg(host);
        for (int i = 0; i < UPPDiscovery::kMaxDevicesPerHost + 2; ++i) {
            const QString name = QStringLiteral("h%1d%2").arg(host).arg(i);
            find(service("uuid:" + name, "/" + name + ".xml", address, address));
        }
        // Settles after each host so the hosts are added in a fixed order.
        ASSERT_TRUE(settled());
    }
    EXPECT_EQ(discovery.availableDevices().size(), UPPDiscovery::kMaxDevices + 1);
    // ...and so does a host that comes later, but no more than that.
    find(service("uuid:late1", "/late1.xml", "127.0.0.40", "127.0.0.40"));
    ASSERT_TRUE(settled());
    // The late host's second device is not added, so the count rises by one only and the last
    // entry is late1.
    find(service("uuid:late2", "/late2.xml", "127.0.0.40", "127.0.0.40"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(discovery.availableDevices().size(), UPPDiscovery::kMaxDevices + 2);
    EXPECT_EQ(discovery.availableDevices().last()->udn(), "uuid:late1");
}

TEST_F(UPPDiscoveryTest, AFloodOfAnnouncementsFromOneHostDelaysOnlyThatHost)
{
    // The flooding host's descriptions are held until the other host's device is found: it must be
    // found while they are all still outstanding.
    const auto released = std::make_shared<std::atomic<bool>>(false);
    // Holds each /hang request until released is set or a scaled 60 s deadline passes; the flag is
    // shared so the responder can still read it after the test body has returned.
    peer.setResponder("GET", [released](const mv::HttpRequest& request) {
        if (request.path().startsWith("/hang")) {
            const auto deadline =
                std::chrono::steady_clock::now() + mv::test::scaled(std::chrono::seconds(60));
            while (!*released && std::chrono::steady_clock::now() < deadline)
                QThread::msleep(5);
        }
        return FakeUpnpPeer::Reply{200, {}, descriptionOf(rendererType(), "uuid:real")};
    });
    // The destructor sets the flag, so held requests return even when the test body leaves early.
    struct Release
    {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Release() { *flag = true; }
    } release{released};
    // 500 announcements from one host, each for a different UDN and location.
    for (int i = 0; i < 500; ++i)
        find(service(QStringLiteral("uuid:flood%1").arg(i), QStringLiteral("/hang%1.xml").arg(i), "127.0.0.9",
                     "127.0.0.9"));
    find(service("uuid:real", "/real.xml", "127.0.0.2", "127.0.0.2"));
    EXPECT_TRUE(
        mv::test::waitUntil([&] { return observer.found.contains("uuid:real"); }, std::chrono::seconds(30)));
    EXPECT_FALSE(*released);
    *released = true;
    // After the held requests are released, forgetting the devices makes discovery drop their
    // answers when they arrive.
    discovery.forgetAllKnownDevices();
}

} // namespace
