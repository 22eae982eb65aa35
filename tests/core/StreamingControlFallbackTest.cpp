// The fallback choice of a receiver, with the program's own sender factory and UPnP registry: a
// receiver found that no sender can serve never becomes the selection.

#include "core/AppDelegate.h"
#include "core/MVDeviceSender.h"
#include "core/StreamingControl.h"
#include "net/HttpResponse.h"
#include "net/HttpServer.h"
#include "renderers/DlnaSender.h"
#include "renderers/MVSenderFactory.h"
#include "renderers/SSDPService.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPRokuDevice.h"

#include "support/TestUtils.h"

#include <QHostAddress>

#include <gtest/gtest.h>

namespace {

// Builds the smallest device description the registry reads: a deviceType, and the UDN used both
// as the friendly name and as the UDN.
QByteArray descriptionOf(const QByteArray& type, const QByteArray& udn)
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>" +
           type + "</deviceType><friendlyName>" + udn + "</friendlyName><UDN>" + udn +
           "</UDN></device></root>";
}

class StreamingControlFallbackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Serves the two descriptions the announcements point at; any other path gets a 404, so a
        // wrong location would never add a device.
        descriptions.setHandler([](const mv::HttpRequest& request) {
            if (request.path() == "/roku.xml")
                return mv::HttpResponse::data(descriptionOf("urn:roku-com:device:player:1-0", "uuid:roku"),
                                              "text/xml");
            if (request.path() == "/renderer.xml")
                return mv::HttpResponse::data(
                    descriptionOf("urn:schemas-upnp-org:device:MediaRenderer:1", "uuid:renderer"),
                    "text/xml");
            return mv::HttpResponse::error(404);
        });
        // Listening on loopback only with port 0 lets the system pick a free port; announce reads
        // it back through port().
        descriptions.setLoopbackOnly(true);
        ASSERT_TRUE(descriptions.start(0));
        // The registry is given its subscription manager before any device is announced.
        upnp.setEventSubscriptionManager(&subscriptions);
        // Only the factory and the streaming control are set; the test never reaches a view or an
        // alert.
        AppDelegate::Services services;
        services.senderFactory = &factory;
        services.streaming = &streaming;
        controller.setServices(services);
    }
    void TearDown() override
    {
        // Stopping releases the sender, which is deleted later on the event loop, so the loop is
        // spun before the fixture's members are destroyed.
        streaming.stopStreaming();
        // The released sender goes from the event loop.
        mv::test::spinEventLoop(std::chrono::milliseconds(50));
    }

    // The registry hears of the device at the path and fetches its description.
    void announce(const QString& usn, const QString& path, qsizetype renderers, qsizetype players)
    {
        // The location is an HTTP URL on the loopback server, with the path choosing which
        // description is served.
        const QString location = QStringLiteral("http://127.0.0.1:%1%2").arg(descriptions.port()).arg(path);
        // The announcement is passed with no browser, carrying only a USN and a location from
        // 127.0.0.1.
        upnp.ssdpBrowserDidFindService(nullptr, SSDPService({{"usn", usn}, {"location", location}},
                                                            QHostAddress(QStringLiteral("127.0.0.1"))));
        // The counts are the registry's totals after the description has been fetched, so a second
        // announce passes the earlier devices' counts as well (1 renderer and 1 player after the
        // renderer is added).
        ASSERT_TRUE(mv::test::waitUntil([&] {
            return upnp.availableDevices().size() == renderers &&
                   upnp.availableRokuDevices().size() == players;
        }));
    }
    mv::DeviceSelection selection() const
    {
        // The controller's current choice, put in the same shape as the expected DeviceSelection.
        return {controller.deviceType(), controller.deviceAddress(), controller.devicePort(),
                controller.udn()};
    }

    mv::HttpServer descriptions{QStringLiteral("Descriptions")};
    UPPEventSubscriptionManager subscriptions;
    UPPDiscovery upnp;
    // The program's real factory, backed by the registry above; its first argument is left null.
    MVSenderFactory factory{nullptr, &upnp};
    AppDelegate controller;
    // The streaming control refers to the controller, so it is declared after it and destroyed
    // before it.
    mv::StreamingControl streaming{controller};
};

TEST_F(StreamingControlFallbackTest, ARokuPlayerWithoutASenderIsNeverKeptAndALaterRendererIsUsed)
{
    // A build that cannot make Roku senders.
    factory.setRokuSenderMaker([](const std::shared_ptr<UPPRokuDevice>&) { return nullptr; });
    // Only a Roku player is found, and the factory above returns no sender for it.
    announce("uuid:roku::roku:ecp", "/roku.xml", 0, 1);

    // With no sender for the only receiver, preparing fails and nothing stays selected: the type
    // is back to none and no sender is held.
    EXPECT_FALSE(streaming.prepareToStream());
    EXPECT_EQ(controller.deviceType(), MVDeviceTypeNone);
    EXPECT_FALSE(controller.deviceSender());

    // A renderer found later is chosen at the next start.
    announce("uuid:renderer::urn:schemas-upnp-org:device:MediaRenderer:1", "/renderer.xml", 1, 1);
    // The renderer is chosen by its UDN alone, with an empty address and port 0, and the
    // controller holds a DlnaSender for it.
    ASSERT_TRUE(streaming.prepareToStream());
    EXPECT_TRUE((selection() == mv::DeviceSelection{MVDeviceTypeDlna, {}, 0, "uuid:renderer"}));
    EXPECT_TRUE(dynamic_cast<DlnaSender*>(controller.deviceSender().get()));
}

TEST_F(StreamingControlFallbackTest, ARokuPlayerIsChosenWithTheProgramsRokuSender)
{
    // Without a replacement maker, the program's own factory makes a Roku sender, so the player is
    // selected by its UDN.
    announce("uuid:roku::roku:ecp", "/roku.xml", 0, 1);
    ASSERT_TRUE(streaming.prepareToStream());
    EXPECT_TRUE((selection() == mv::DeviceSelection{MVDeviceTypeRoku, {}, 0, "uuid:roku"}));
    ASSERT_TRUE(controller.deviceSender());
    EXPECT_EQ(controller.deviceSender()->deviceType(), MVDeviceTypeRoku);
}

} // namespace
