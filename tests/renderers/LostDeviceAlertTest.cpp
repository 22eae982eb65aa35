// A receiver lost while it plays, with the application's controller as the senders' host and an
// alert that stays open as long as a user reads it: the alert opens once the handler that saw
// the loss (a socket's, an HTTP reply's, a datagram's) has returned, so that what its event loop
// frees (the Cast channel's socket after its close timer, the sender itself) is no longer in use.
// These tests also run under valgrind (see tests/CMakeLists.txt), which reports any such use.

#include "base/MVUserDefaults.h"
#include "media/ZRHLSMedia.h"
#include "platform/UserDefaults.h"
#include "renderers/ChromecastSender.h"
#include "renderers/DlnaSender.h"
#include "renderers/MVDiscoveryCoordinator.h"
#include "renderers/OCDefaultMediaReceiverController.h"
#include "renderers/OCDeviceManager.h"
#include "renderers/RokuSender.h"
#include "renderers/SSDPServiceBrowser.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRokuDevice.h"

#include "../media/MediaFixtures.h"
#include "ChromecastFakeReceiver.h"
#include "FakeUpnpPeer.h"
#include "core/NestedAlertController.h"
#include "support/TestUtils.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using mv::test::ChromecastFakeReceiver;
using mv::test::FakeUpnpPeer;

class LostDeviceAlertTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MVUserDefaults::store().setBool("UseNativePlayback", true);
        MVUserDefaults::store().setBool("EnableFirewallCheck", false);
        host.streaming.serveFile = [](const QString& path, const QString&, const QString&) {
            return QFileInfo(path).fileName();
        };
        host.streaming.filePort = [] { return quint16(1); };
    }
    void TearDown() override
    {
        if (coordinator) {
            coordinator->stopBrowsingForExternalDevices();
            host.setDiscovery(nullptr);
        }
        MVUserDefaults::store().removeObjectForKey("UseNativePlayback");
        MVUserDefaults::store().removeObjectForKey("EnableFirewallCheck");
    }

    // The application's discovery of UPnP devices as the controller's; its searches stay on this
    // machine (the discard port of 127.0.0.1).
    void useDiscovery()
    {
        upnp = std::make_unique<UPPDiscovery>();
        upnp->setBrowserConfigurator([](SSDPServiceBrowser& browser) {
            browser.setGroupAddress(QHostAddress::LocalHost, 9);
            browser.setInterfaceAddressOverride(QHostAddress::LocalHost);
            browser.setAnnouncementPort(0);
        });
        upnp->setPreferredInterfaceProvider([] { return QString(); });
        coordinator = std::make_unique<MVDiscoveryCoordinator>(host.controller, upnp.get());
        host.setDiscovery(coordinator.get());
    }
    // Hands the sender to the controller; the test keeps it weakly from here on.
    template <class Sender> std::weak_ptr<Sender> adopt(std::shared_ptr<Sender> sender, const QString& path)
    {
        host.adopt(sender, path);
        watched = sender;
        host.alerts.afterHold = [this] { senderHeldThroughTheAlert = !watched.expired(); };
        return sender;
    }
    // The loss ends the stream with one alert, shown after the handler that saw the loss had
    // returned: when the alert's loop ends, nothing of that handler holds the sender any more.
    void expectOneAlertAfterTheHandler(const QString& title)
    {
        ASSERT_TRUE(mv::test::waitUntil([&] { return host.settled(); }, 60s))
            << host.alerts.shown.join('\n').toStdString();
        EXPECT_EQ(host.alerts.shown, QStringList{title});
        EXPECT_FALSE(senderHeldThroughTheAlert);
        EXPECT_TRUE(watched.expired());
        EXPECT_EQ(host.controller.playingItem(), nullptr);
        EXPECT_EQ(host.item->state(), MVPlaylistItemStateNotPlaying);
    }

    QTemporaryDir folder;
    mv::test::NestedAlertController host;
    std::unique_ptr<UPPDiscovery> upnp;
    std::unique_ptr<MVDiscoveryCoordinator> coordinator;
    std::weak_ptr<MVDeviceSender> watched;
    bool senderHeldThroughTheAlert = false;
};

// The Cast device closes the session (CLOSE from receiver-0) while a file plays: the channel
// closes its socket, which deletes itself within 2 s, while the alert is open.
TEST_F(LostDeviceAlertTest, CastDeviceClosingTheSession)
{
    MV_REQUIRE_PEER(ChromecastFakeReceiver::missingPrerequisite());
    ChromecastFakeReceiver fake;
    ASSERT_TRUE(fake.start());
    const QString clip = mv::test::MediaFixtures::makeMp4(folder.path(), QStringLiteral("clip"), 20);
    ASSERT_FALSE(clip.isEmpty());
    const auto sender = adopt(std::make_shared<ChromecastSender>(std::make_shared<OCDevice>(
                                  QStringLiteral("id"), QStringLiteral("Fake"), QStringLiteral("Chromecast"),
                                  QStringLiteral("127.0.0.1"), fake.port())),
                              clip);
    sender.lock()->play(QUrl::fromLocalFile(clip), 0);
    ASSERT_TRUE(mv::test::waitUntil(
        [&] {
            const auto playing = sender.lock();
            return playing && playing->state() == MVDeviceSenderStatePlaying &&
                   playing->chromecastReceiverApp() &&
                   playing->chromecastReceiverApp()->mediaSessionId() != 0;
        },
        60s));

    fake.command({{QStringLiteral("cmd"), QStringLiteral("send")},
                  {QStringLiteral("source"), QStringLiteral("receiver-0")},
                  {QStringLiteral("ns"), QStringLiteral("connection")},
                  {QStringLiteral("payload"), QJsonObject{{QStringLiteral("type"), QStringLiteral("CLOSE")}}},
                  {QStringLiteral("count"), 1}});
    expectOneAlertAfterTheHandler(QStringLiteral("Lost the connection to Fake"));
}

// The DLNA renderer is switched off while it plays: the unanswered polls end the stream as a lost
// target, through discovery, from an HTTP reply's handler.
TEST_F(LostDeviceAlertTest, DlnaRendererSwitchedOff)
{
    FakeUpnpPeer peer;
    peer.setResponder("POST", [](const mv::HttpRequest& request) {
        const QByteArray soapAction = request.header("SOAPACTION");
        const QByteArray name = soapAction.mid(soapAction.indexOf('#') + 1).replace('"', "");
        const QByteArray out = name == "GetPositionInfo"
                                   ? "<Track>1</Track><TrackDuration>0:00:20</TrackDuration>"
                                     "<RelTime>0:00:01</RelTime>"
                                   : QByteArray();
        const QByteArray start = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
        const QByteArray response =
            "<u:" + name + "Response xmlns:u=\"urn:x\">" + out + "</u:" + name + "Response>";
        return FakeUpnpPeer::Reply{200, {}, start + response + "</s:Body></s:Envelope>"};
    });
    const auto device = peer.rendererDevice();
    useDiscovery();
    host.controller.setDeviceType(MVDeviceTypeDlna);
    host.controller.setUdn(QStringLiteral("uuid:fake-renderer"));
    UPPEventSubscriptionManager subscriptions;

    auto made = std::make_shared<DlnaSender>(device);
    made->setEventSubscriptionManager(&subscriptions);
    made->setPollInterval(20);
    made->setLostRendererTimeout(300);
    auto media = std::make_shared<ZRHLSMedia>(QStringLiteral("/media/clip.mkv"));
    media->setDuration(20);
    made->setStreamingMedia(media);
    made->setLink(QStringLiteral("http://127.0.0.1:1/clip.mkv"));
    made->setMetadata(QStringLiteral("&lt;DIDL-Lite/&gt;"));
    const auto sender = adopt(made, QStringLiteral("/media/clip.mkv"));
    made->setAVTransportURI();
    ASSERT_TRUE(mv::test::waitUntil([&] { return made->currentPosition() == 1; }));
    made.reset();

    peer.stop();
    expectOneAlertAfterTheHandler(QStringLiteral("Fake Renderer is no longer available"));
}

// The Roku player says goodbye (an SSDP byebye) while it plays: discovery ends the stream from
// the announcement socket's handler.
TEST_F(LostDeviceAlertTest, RokuPlayerSayingGoodbye)
{
    FakeUpnpPeer peer;
    peer.setResponder("GET", [](const mv::HttpRequest& request) {
        if (request.path() == QLatin1String("/roku.xml"))
            return FakeUpnpPeer::Reply{
                200,
                {},
                "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
                "urn:roku-com:device:player:1-0</deviceType><friendlyName>Den Roku</friendlyName>"
                "<UDN>uuid:roku</UDN></device></root>"};
        return FakeUpnpPeer::Reply{
            200,
            {},
            "<player state=\"play\"><plugin id=\"15985\" name=\"Channel\"/><position>1000 ms</position>"
            "<duration>20000 ms</duration></player>"};
    });
    peer.setResponder("POST", [](const mv::HttpRequest&) { return FakeUpnpPeer::Reply{200, {}, {}}; });

    useDiscovery();
    coordinator->startBrowsingForExternalDevices();
    ASSERT_NE(upnp->browser(), nullptr);
    ASSERT_TRUE(mv::test::waitUntil([&] { return upnp->browser()->searchPort() != 0; }));

    // The player answers the search.
    QUdpSocket player;
    ASSERT_TRUE(player.bind(QHostAddress::LocalHost, 0));
    const QByteArray usn = "uuid:roku::urn:roku-com:device:player:1-0";
    player.writeDatagram("HTTP/1.1 200 OK\r\nST: roku:ecp\r\nLOCATION: " +
                             peer.url("127.0.0.1", "/roku.xml").toEncoded() + "\r\nUSN: " + usn + "\r\n\r\n",
                         QHostAddress::LocalHost, upnp->browser()->searchPort());
    ASSERT_TRUE(mv::test::waitUntil([&] { return !upnp->availableRokuDevices().isEmpty(); }));
    host.controller.setDeviceType(MVDeviceTypeRoku);
    host.controller.setUdn(QStringLiteral("uuid:roku"));

    auto made = std::make_shared<RokuSender>(upnp->availableRokuDevices().first());
    const auto sender = adopt(made, folder.filePath(QStringLiteral("film.mp4")));
    made->setLink(QStringLiteral("http://127.0.0.1:1/film.mp4"));
    made->launch(QStringLiteral("film"), QStringLiteral("mp4"), std::nullopt);
    ASSERT_TRUE(mv::test::waitUntil([&] { return made->state() == MVDeviceSenderStatePlaying; }));
    made.reset();

    player.writeDatagram(
        "NOTIFY * HTTP/1.1\r\nNTS: ssdp:byebye\r\nNT: urn:roku-com:device:player:1-0\r\nUSN: " + usn +
            "\r\n\r\n",
        QHostAddress::LocalHost, upnp->browser()->announcementPort());
    expectOneAlertAfterTheHandler(QStringLiteral("Den Roku is no longer available"));
}

} // namespace
