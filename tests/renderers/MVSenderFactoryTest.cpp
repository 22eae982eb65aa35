/*
 * Tests MVSenderFactory against a fixture that announces one UPnP media renderer and one Roku
 * player to UPPDiscovery through a fake peer, and hands the discovery coordinator two AirPlay
 * services. The first test checks that foundDevices lists each kind in the order it was found, and
 * lists no Chromecast devices until a source for them is set. The second test checks that
 * makeSender builds a sender only for a selection that matches a found device. DLNA and Roku work
 * with no setup, while other kinds need a maker callback that returns a NamedSender.
 */
#include "FakeUpnpPeer.h"

#include "core/AppDelegate.h"
#include "core/MVDeviceSender.h"
#include "renderers/DlnaSender.h"
#include "renderers/MVSenderFactory.h"
#include "renderers/RokuSender.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRokuDevice.h"

#include "support/TestUtils.h"

#include <gtest/gtest.h>

namespace {

using mv::test::FakeUpnpPeer;

// Builds a minimal device description with the given device type, using the UDN as both the
// friendly name and the UDN.
QByteArray descriptionOf(const QByteArray& type, const QByteArray& udn)
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>" +
           type + "</deviceType><friendlyName>" + udn + "</friendlyName><UDN>" + udn +
           "</UDN></device></root>";
}

// A sender that only tells what it was made for.
class NamedSender : public MVDeviceSender
{
public:
    NamedSender(MVDeviceType type, const QString& name) : m_type(type), m_name(name) {}
    MVDeviceType deviceType() const override { return m_type; }
    QString deviceFriendlyName() const override { return m_name; }

private:
    MVDeviceType m_type;
    QString m_name;
};

class MVSenderFactoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        upnp.setEventSubscriptionManager(&manager);
        // Each announcement's location points at one of these paths, so discovery reads the device
        // type from the XML the peer serves.
        peer.setReply(
            "GET", "/renderer.xml",
            {200, {}, descriptionOf("urn:schemas-upnp-org:device:MediaRenderer:1", "uuid:renderer")});
        peer.setReply("GET", "/roku.xml",
                      {200, {}, descriptionOf("urn:roku-com:device:player:1-0", "uuid:roku")});
        // Each USN is the UDN and the device type joined by "::", paired with the path of its
        // description.
        for (const auto& [usn, path] :
             {std::pair{"uuid:renderer::urn:schemas-upnp-org:device:MediaRenderer:1", "/renderer.xml"},
              std::pair{"uuid:roku::urn:roku-com:device:player:1-0", "/roku.xml"}})
            upnp.ssdpBrowserDidFindService(
                nullptr, SSDPService({{"usn", usn}, {"location", peer.url("127.0.0.1", path).toString()}},
                                     QHostAddress(QStringLiteral("127.0.0.1"))));
        // Descriptions arrive asynchronously, so this waits until the renderer is listed among the
        // available devices and the Roku among the Roku devices.
        ASSERT_TRUE(mv::test::waitUntil(
            [&] { return upnp.availableDevices().size() == 1 && upnp.availableRokuDevices().size() == 1; }));
        // Fields are name, address, port and whether the service is on the same network; Den is
        // not, Lounge is.
        coordinator.airPlayServiceDidAppear({"Den", "10.0.0.5", 7000, false});
        coordinator.airPlayServiceDidAppear({"Lounge", "192.168.1.9", 7000, true});
    }

    FakeUpnpPeer peer;
    UPPEventSubscriptionManager manager;
    UPPDiscovery upnp;
    AppDelegate controller;
    // Members are built in declaration order, so the coordinator is built after the controller and
    // discovery it uses, and the factory after the coordinator.
    MVDiscoveryCoordinator coordinator{controller, &upnp};
    MVSenderFactory factory{&coordinator, &upnp};
};

TEST_F(MVSenderFactoryTest, ListsWhatDiscoveryFoundInOrder)
{
    const QList<mv::FoundDevice> airPlay = factory.foundDevices(MVDeviceTypeAirPlay);
    ASSERT_EQ(airPlay.size(), 2);
    // AirPlay selections carry address and port but no UDN, and Den comes first because it
    // appeared first.
    EXPECT_TRUE((airPlay[0].selection == mv::DeviceSelection{MVDeviceTypeAirPlay, "10.0.0.5", 7000, {}}));
    EXPECT_FALSE(airPlay[0].onSameNetwork);
    EXPECT_TRUE(airPlay[1].onSameNetwork);
    EXPECT_TRUE(factory.foundDevices(MVDeviceTypeChromecast).isEmpty()); // no scanner yet
    factory.setChromecastDevices([] {
        return QList<MVDiscoveredService>{{"Kitchen", "192.168.1.30", 8009, true}};
    });
    // value(0) yields a default item on an empty list, so a missing device fails the comparison
    // instead of crashing.
    EXPECT_TRUE((factory.foundDevices(MVDeviceTypeChromecast).value(0).selection ==
                 mv::DeviceSelection{MVDeviceTypeChromecast, "192.168.1.30", 8009, {}}));
    // UPnP kinds are selected by UDN alone, with an empty address and a port of zero.
    EXPECT_EQ(factory.foundDevices(MVDeviceTypeDlna).value(0).selection.udn, "uuid:renderer");
    EXPECT_EQ(factory.foundDevices(MVDeviceTypeRoku).value(0).selection.udn, "uuid:roku");
    EXPECT_TRUE(factory.foundDevices(MVDeviceTypeNone).isEmpty());
}

TEST_F(MVSenderFactoryTest, MakesTheSenderOfTheSelectedReceiverOnly)
{
    // DLNA renderers get the DLNA sender.
    const auto dlna = factory.makeSender({MVDeviceTypeDlna, {}, 0, "uuid:renderer"});
    ASSERT_TRUE(dlna);
    EXPECT_EQ(dlna->deviceType(), MVDeviceTypeDlna);
    EXPECT_TRUE(dynamic_cast<const DlnaSender*>(dlna.get()));
    // A UDN that discovery never reported yields no sender.
    EXPECT_FALSE(factory.makeSender({MVDeviceTypeDlna, {}, 0, "uuid:gone"}));

    // Roku players get the Roku sender.
    const auto roku = factory.makeSender({MVDeviceTypeRoku, {}, 0, "uuid:roku"});
    ASSERT_TRUE(roku);
    EXPECT_TRUE(dynamic_cast<const RokuSender*>(roku.get()));

    // Kinds without a sender maker get none.
    EXPECT_FALSE(factory.makeSender({MVDeviceTypeAirPlay, "192.168.1.9", 7000, {}}));

    // Each maker receives the discovered service or Roku device that matched, and NamedSender
    // exposes its name so the table can tell which device was used.
    factory.setAirPlaySenderMaker([](const MVDiscoveredService& service) {
        return std::make_shared<NamedSender>(MVDeviceTypeAirPlay, service.name);
    });
    factory.setRokuSenderMaker([](const std::shared_ptr<UPPRokuDevice>& player) {
        return std::make_shared<NamedSender>(MVDeviceTypeRoku, player->udn());
    });
    factory.setChromecastDevices([] {
        return QList<MVDiscoveredService>{{"Kitchen", "192.168.1.30", 8009, true}};
    });
    factory.setChromecastSenderMaker([](const MVDiscoveredService& device) {
        return std::make_shared<NamedSender>(MVDeviceTypeChromecast, device.name);
    });
    // AirPlay and Chromecast selections must match both address and port, while Roku selections
    // must match the UDN.
    const struct
    {
        mv::DeviceSelection selection;
        const char* made; // the sender's name, or nullptr for none
    } cases[] = {
        {{MVDeviceTypeAirPlay, "192.168.1.9", 7000, {}}, "Lounge"},
        {{MVDeviceTypeAirPlay, "192.168.1.9", 7001, {}}, nullptr}, // the port changed
        {{MVDeviceTypeChromecast, "192.168.1.30", 8009, {}}, "Kitchen"},
        {{MVDeviceTypeChromecast, "192.168.1.31", 8009, {}}, nullptr},
        {{MVDeviceTypeRoku, {}, 0, "uuid:roku"}, "uuid:roku"},
        {{MVDeviceTypeRoku, {}, 0, "uuid:renderer"}, nullptr}, // a renderer is no Roku player
        {{MVDeviceTypeNone, {}, 0, {}}, nullptr},
    };
    for (const auto& c : cases) {
        const auto sender = factory.makeSender(c.selection);
        if (!c.made) {
            // Printing the address and UDN identifies which case failed.
            EXPECT_FALSE(sender) << c.selection.address.toStdString() << c.selection.udn.toStdString();
            continue;
        }
        // ASSERT stops the test here, so a null sender is never dereferenced below.
        ASSERT_TRUE(sender) << c.made;
        EXPECT_EQ(sender->deviceFriendlyName(), c.made);
        EXPECT_EQ(sender->deviceType(), c.selection.type);
    }
}

} // namespace
