#include "net/StreamReceiver.h"

#include <gtest/gtest.h>

namespace {

using mv::StreamReceiver;

QHostAddress address(const char* text)
{
    return QHostAddress(QString::fromLatin1(text));
}

// The device's own addresses (a device may fetch over IPv6 while it is controlled over IPv4) and
// the hosts that asked for the session's link are the receiver; nobody else is, and nobody
// becomes it by asking for something else.
TEST(StreamReceiver, IsTheDeviceOrWhoeverAskedForTheLink)
{
    StreamReceiver receiver;
    receiver.setDeviceAddresses(
        StreamReceiver::fromTexts({QStringLiteral("192.168.1.20"), QStringLiteral("[fe80::20]"),
                                   QStringLiteral("tv.local"), QString()}));
    EXPECT_EQ(receiver.deviceAddresses(),
              QList<QHostAddress>({address("192.168.1.20"), address("fe80::20")}));
    const struct
    {
        const char* peer;
        bool device;
    } cases[] = {
        {"192.168.1.20", true},  {"::ffff:192.168.1.20", true}, // an IPv4 peer of a dual-stack server
        {"fe80::20", true},      {"fe80::20%2", true},          // the announced address carries no scope
        {"192.168.1.21", false}, {"fe80::21", false},           {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(receiver.isDevice(address(c.peer)), c.device);
        EXPECT_EQ(receiver.isReceiver(address(c.peer)), c.device);
        EXPECT_EQ(receiver.isReceiverRequest(address(c.peer), false), c.device);
    }
    // A request for something other than the link makes no receiver.
    EXPECT_FALSE(receiver.isReceiver(address("192.168.1.21")));
    EXPECT_TRUE(receiver.linkHolders().isEmpty());

    // Asking for the link does; the device itself is never counted among the holders.
    EXPECT_TRUE(receiver.isReceiverRequest(address("::ffff:192.168.1.30"), true));
    EXPECT_TRUE(receiver.isReceiverRequest(address("192.168.1.20"), true));
    EXPECT_FALSE(receiver.isReceiverRequest(QHostAddress(), true));
    EXPECT_EQ(receiver.linkHolders(), QList<QHostAddress>{address("192.168.1.30")});
    EXPECT_TRUE(receiver.isReceiver(address("192.168.1.30")));
    EXPECT_FALSE(receiver.isDevice(address("192.168.1.30")));
    EXPECT_TRUE(receiver.isReceiverRequest(address("192.168.1.30"), false));

    // Without a device, only holders of the link are the receiver (nobody becomes it by asking first).
    StreamReceiver unknown;
    EXPECT_FALSE(unknown.isReceiverRequest(address("10.0.0.1"), false));
    EXPECT_FALSE(unknown.isReceiver(address("10.0.0.1")));
    EXPECT_TRUE(unknown.isReceiverRequest(address("10.0.0.2"), true));
    EXPECT_TRUE(unknown.isReceiver(address("10.0.0.2")));
}

// Link holders are bounded, the one asked from longest ago giving way; however many there are,
// the device stays the device. The session's end forgets them.
TEST(StreamReceiver, LinkHoldersAreBoundedAndNeverPushTheDeviceOff)
{
    StreamReceiver receiver;
    receiver.setDeviceAddress(address("10.0.0.1"));
    const int holders = int(StreamReceiver::kLinkHolderLimit) + 1;
    for (int i = 0; i < holders; ++i)
        receiver.noteLinkHolder(QHostAddress(QStringLiteral("10.0.1.%1").arg(i)));
    receiver.noteLinkHolder(address("10.0.1.1")); // asked again: the latest
    receiver.noteLinkHolder(address("10.0.1.99"));
    EXPECT_EQ(receiver.linkHolders().size(), StreamReceiver::kLinkHolderLimit);
    EXPECT_TRUE(receiver.isDevice(address("10.0.0.1")));
    EXPECT_TRUE(receiver.isReceiver(address("10.0.0.1")));
    EXPECT_TRUE(receiver.isReceiver(address("10.0.1.1")));
    EXPECT_TRUE(receiver.isReceiver(address("10.0.1.99")));
    EXPECT_FALSE(receiver.isReceiver(address("10.0.1.0")));
    EXPECT_FALSE(receiver.isReceiver(address("10.0.1.2")));

    receiver.endSession(false);
    EXPECT_TRUE(receiver.linkHolders().isEmpty());
    EXPECT_FALSE(receiver.isReceiver(address("10.0.1.99")));
    EXPECT_TRUE(receiver.isDevice(address("10.0.0.1")));
    receiver.endSession();
    EXPECT_FALSE(receiver.isReceiver(address("10.0.0.1")));
}

} // namespace
