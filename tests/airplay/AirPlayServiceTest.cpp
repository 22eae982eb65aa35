/*
 * Unit tests that pin how AirPlayService turns a DNS-SD record and its TXT items into receiver
 * properties, and how AirPlayServiceListener turns browser signals into announcements to a
 * delegate. The table-driven tests run each case under SCOPED_TRACE, so a failure names its case.
 * Address tests go through setResolution, which replaces the address list. TXT tests go through
 * updateFromTXTRecord, which merges into what earlier records set. The listener test emits its
 * signals in the order found, resolved, then TXT changes, and reads the delegate's copies in that
 * order.
 */
#include "airplay/AirPlayService.h"
#include "airplay/AirPlayServiceListener.h"

#include <QDBusConnection>
#include <QHostAddress>

#include <gtest/gtest.h>

namespace {

// Builds a record that holds only name, type, domain and key, with the key derived from the other
// three by DnsSdBrowser::serviceKey.
mv::DnsSdService bonjour(const QString& name = QStringLiteral("Living Room"))
{
    mv::DnsSdService service;
    service.name = name;
    service.type = QStringLiteral("_airplay._tcp");
    service.domain = QStringLiteral("local");
    service.key = mv::DnsSdBrowser::serviceKey(service.name, service.type, service.domain);
    return service;
}

// Feeds TXT items through parseTxtItems, the same path a browsed record takes; the name matters
// where the resolution limit is read from the Bonjour name.
AirPlayService withTxt(const QList<QByteArray>& items, const QString& name = QStringLiteral("Living Room"))
{
    AirPlayService service(bonjour(name));
    service.updateFromTXTRecord(mv::DnsSdBrowser::parseTxtItems(items));
    return service;
}

// A receiver's TXT record as it comes off the wire (length-prefixed items).
TEST(AirPlayService, ReadsATxtRecordFromItsWireBytes)
{
    // Wire form is one length byte before each item; every item here is shorter than 128 bytes, so
    // char(size) holds it.
    QByteArray wire;
    for (const QByteArray& item :
         {QByteArray("deviceid=58:55:CA:1A:E2:88"), QByteArray("features=0x5A7FFFF7,0x1E"),
          QByteArray("flags=0x244"), QByteArray("model=AppleTV5,3"), QByteArray("manufacturer=Acme"),
          QByteArray("srcvers=220.68"), QByteArray("vv=2"), QByteArray("gcgl=0"),
          QByteArray("pk=\x01\x02")}) {
        wire.append(char(item.size()));
        wire.append(item);
    }
    AirPlayService service(bonjour());
    service.updateFromTXTRecord(mv::DnsSdBrowser::parseTxtItems(mv::DnsSdBrowser::txtItemsFromWire(wire)));
    EXPECT_EQ(service.macAddress(), "58:55:CA:1A:E2:88");
    // The two features parts are low word then high word: (0x1E << 32) | 0x5A7FFFF7 =
    // 0x1E5A7FFFF7.
    EXPECT_EQ(service.features(), 0x1E5A7FFFF7ull);
    EXPECT_FALSE(service.supportsAirPlayVideoV2());
    EXPECT_TRUE(service.isVideoSupported());
    EXPECT_EQ(service.model(), "AppleTV5,3");
    EXPECT_EQ(service.manufacturer(), "Acme");
    EXPECT_EQ(service.serverVersion(), "220.68");
    EXPECT_EQ(service.protocolVersion(), 2);
    // True without igl or gid, so the newer generation is also read from other keys of this
    // record.
    EXPECT_TRUE(service.supportsAirPlay2());
    EXPECT_TRUE(service.isDeviceVerificationEnabled()); // bit 9 of 0x244
    EXPECT_FALSE(service.isPasscodeProtected());        // bit 3 is clear
    EXPECT_FALSE(service.isPasswordProtected());        // bit 7 is clear
    // AppleTV5,3 is not a 4K model, so it gets the 1080 fallback.
    EXPECT_EQ(service.maximumSupportedResolution(), 1080);
}

TEST(AirPlayService, FeaturesFlagsAndGeneration)
{
    struct Case
    {
        const char* name;
        QList<QByteArray> txt;
        quint64 features;
        bool password;
        bool passcode;
        bool verification;
        bool airPlay2;
    };
    // A first part that cannot be read counts as 0, so "zz,0x1" puts 1 in the high word:
    // 0x100000000. With three parts the whole value is scanned as one number, which stops at the
    // first comma, giving 0x11. When flags is present it replaces pw and pin: 0x8 sets only the
    // passcode bit even after pw=true. Without flags, pw and pin go through boolValue. Either igl
    // or gid marks the newer generation.
    const QList<Case> cases = {
        {"two hex parts", {"features=0x11,0x2"}, 0x200000011ull, false, false, false, false},
        {"one part", {"features=0x11"}, 0x11, false, false, false, false},
        {"unreadable parts count 0", {"features=zz,0x1"}, 0x100000000ull, false, false, false, false},
        {"three parts read as one", {"features=0x11,0x2,0x3"}, 0x11, false, false, false, false},
        {"pw true, flags 0x8 replace it", {"pw=true", "flags=0x8"}, 0, false, true, false, false},
        {"flags 0x200 alone", {"flags=0x200"}, 0, false, false, true, false},
        {"flags 0x80", {"flags=0x80"}, 0, true, false, false, false},
        {"pw and pin without flags", {"pw=1", "pin=YES"}, 0, true, true, false, false},
        {"pw false", {"pw=false"}, 0, false, false, false, false},
        {"igl alone means the newer generation", {"igl"}, 0, false, false, false, true},
        {"gid", {"gid=abc"}, 0, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AirPlayService service = withTxt(c.txt);
        EXPECT_EQ(service.features(), c.features);
        EXPECT_EQ(service.isPasswordProtected(), c.password);
        EXPECT_EQ(service.isPasscodeProtected(), c.passcode);
        EXPECT_EQ(service.isDeviceVerificationEnabled(), c.verification);
        EXPECT_EQ(service.supportsAirPlay2(), c.airPlay2);
    }

    // Absent keys leave what an earlier record set; the newer generation is never taken back.
    AirPlayService service = withTxt({"igl", "model=AppleTV6,2", "vv=2"});
    // The second record only adds srcvers, so model, vv and the generation flag survive.
    service.updateFromTXTRecord(mv::DnsSdBrowser::parseTxtItems({"srcvers=1.0"}));
    EXPECT_TRUE(service.supportsAirPlay2());
    EXPECT_EQ(service.model(), "AppleTV6,2");
    EXPECT_EQ(service.protocolVersion(), 2);
}

// A receiver is on this computer's network when one of its IPv4 addresses lies in one of the
// host's IPv4 networks, whichever of its addresses comes first.
TEST(AirPlayService, OnTheSameNetworkByAnyOfItsIPv4Addresses)
{
    // Converts dotted text to the binary form used by the address and mask pairs.
    const auto ipv4 = [](const char* text) { return MVNetworkUtils::convertToBinaryIPv4Address(text); };
    const QMap<QString, QList<MVIPv4InterfaceAddress>> host{
        {QStringLiteral("eth0"), {{ipv4("192.168.1.10"), ipv4("255.255.255.0")}}},
        {QStringLiteral("wlan0"),
         {{ipv4("172.16.9.1"), ipv4("255.255.255.252")}, {ipv4("10.20.0.5"), ipv4("255.255.0.0")}}},
    };
    struct Case
    {
        const char* name;
        QStringList addresses;
        bool same;
    };
    const QList<Case> cases = {
        {"same IPv4 network", {"192.168.1.77"}, true},
        {"another IPv4 network", {"192.168.2.77"}, false},
        {"IPv6 only", {"fe80::1", "2001:db8::5"}, false},
        {"IPv6 then IPv4", {"2001:db8::5", "10.20.7.1"}, true},
        {"another IPv4 network then this one", {"192.168.2.77", "192.168.1.3"}, true},
        {"the second network of an interface", {"10.20.255.254"}, true},
        {"no address", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mv::DnsSdService resolved = bonjour();
        resolved.port = 7000;
        for (const QString& address : c.addresses)
            resolved.addresses.append(QHostAddress(address));
        AirPlayService service(resolved);
        // ipAddresses is filled from setResolution, one entry per address including IPv6, which
        // the following assertion checks.
        service.setResolution(resolved);
        ASSERT_EQ(service.ipAddresses().size(), c.addresses.size());
        EXPECT_EQ(service.isOnSameNetwork(host), c.same);
        // With no host networks, no receiver counts as local.
        EXPECT_FALSE(service.isOnSameNetwork({}));
    }
}

TEST(AirPlayService, TextReadings)
{
    // After leading spaces, a sign and zeros are skipped. A first y, t or nonzero digit then reads
    // true, so "+0y" is true while "000" and "" are false.
    for (const auto& [text, value] : QList<QPair<QString, bool>>{{"YES", true},
                                                                 {"  true", true},
                                                                 {"t", true},
                                                                 {"-007", true},
                                                                 {"000", false},
                                                                 {"no", false},
                                                                 {"", false},
                                                                 {"+0y", true}}) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(AirPlayService::boolValue(text), value);
    }
    // Takes an optional 0x or 0X prefix and stops at the first non-hex character ("12g4" gives
    // 0x12). It saturates at 0xFFFFFFFF when the digits overflow and gives 0 when there are no
    // digits.
    EXPECT_EQ(AirPlayService::scanHex32("0X1f"), 0x1Fu);
    EXPECT_EQ(AirPlayService::scanHex32("12g4"), 0x12u);
    EXPECT_EQ(AirPlayService::scanHex32("123456789"), 0xFFFFFFFFu);
    EXPECT_EQ(AirPlayService::scanHex32("x"), 0u);
}

TEST(AirPlayService, MaximumResolutionAndMacReceiver)
{
    struct Case
    {
        const char* name;
        QString bonjourName;
        QList<QByteArray> txt;
        int resolution;
    };
    // The limit comes from the model, the manufacturer or a case-sensitive substring of the
    // Bonjour name. Anything unmatched gets 1080.
    const QList<Case> cases = {
        {"AppleTV 4K", "TV", {"model=AppleTV6,2"}, 2160},
        {"other AppleTV", "TV", {"model=AppleTV5,3"}, 1080},
        {"EZCast4K", "EZCast4K", {}, 2160},
        {"other EZCast", "EZCast Pro", {}, 1080},
        {"Roku", "Den", {"manufacturer=Roku"}, 2160},
        {"NANO99 anywhere", "LG NANO99 TV", {}, 4320},
        {"Samsung Q900", "Samsung Q900 Series (75)", {}, 4320},
        {"case-sensitive", "nano99", {}, 1080},
        {"nothing known", "Kitchen", {}, 1080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withTxt(c.txt, c.bonjourName).maximumSupportedResolution(), c.resolution);
    }
    // Mac models such as MacBookPro and iMac count as built-in receivers; a missing model does
    // not.
    EXPECT_TRUE(withTxt({"model=MacBookPro18,1"}).isMacBuiltInAirPlayReceiver());
    EXPECT_TRUE(withTxt({"model=iMac21,1"}).isMacBuiltInAirPlayReceiver());
    EXPECT_FALSE(withTxt({"model=AppleTV5,3"}).isMacBuiltInAirPlayReceiver());
    EXPECT_FALSE(withTxt({}).isMacBuiltInAirPlayReceiver());
}

// The address list follows the latest resolution: a receiver that moved is not reached at its
// old address.
TEST(AirPlayService, AddressesFollowReResolution)
{
    AirPlayService service(bonjour());
    mv::DnsSdService resolved = bonjour();
    resolved.hostName = "tv.local";
    resolved.port = 7000;
    QHostAddress linkLocal("fe80::1");
    // The scope id does not appear in the address text: the expected entry is plain "fe80::1".
    linkLocal.setScopeId("eth0");
    resolved.addresses = {linkLocal, QHostAddress("192.168.1.20")};
    service.setResolution(resolved);
    EXPECT_EQ(service.ipAddresses(),
              (QList<AirPlayAddress>{{"fe80::1", 7000, "ipv6"}, {"192.168.1.20", 7000, "ipv4"}}));
    // The primary IPv4 address is the first IPv4 entry, skipping the IPv6 one listed before it.
    EXPECT_EQ(service.primaryIPv4Address(), "192.168.1.20");

    // A new resolution replaces the list instead of adding to it.
    resolved.addresses = {QHostAddress("192.168.1.31")};
    service.setResolution(resolved);
    EXPECT_EQ(service.ipAddresses(), (QList<AirPlayAddress>{{"192.168.1.31", 7000, "ipv4"}}));
    EXPECT_EQ(service.primaryIPv4Address(), "192.168.1.31");

    resolved.addresses = {linkLocal};
    service.setResolution(resolved);
    // With no IPv4 address left, the primary address is an empty string.
    EXPECT_EQ(service.primaryIPv4Address(), QString());
}

TEST(AirPlayService, Description)
{
    AirPlayService service = withTxt({"features=0x11,0x2", "deviceid=AA", "model=AppleTV3,2", "vv=2"}, "TV");
    mv::DnsSdService resolved = bonjour("TV");
    resolved.hostName = "tv.local";
    resolved.port = 7000;
    resolved.addresses = {QHostAddress("10.0.0.5")};
    service.setResolution(resolved);
    const QString text = service.description();
    // Missing text fields print as "(null)". Features print as the hex parts were given, followed
    // by one line per capability bit.
    EXPECT_TRUE(text.startsWith("TV:\n\tMAC address: AA\n\tmodel: AppleTV3,2\n\tmanufacturer: (null)\n"
                                "\tserver version: (null)\n\thost name: tv.local\n\tIP addresses:\n"
                                "\t\t10.0.0.5:7000\n\tFeatures: 0x11,0x2\n\t\tvideo v1: 1\n\t\tphoto: 0\n"))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith("\tProtocol version: 2\n\tMax. supported resolution (approx.): 1080\n"))
        << text.toStdString();
    // A single-part features value prints with no comma.
    EXPECT_TRUE(withTxt({"features=0x11"}).description().contains("\tFeatures: 0x11\n"));
}

} // namespace

namespace {

// A receiver that turns its password on is announced again with the new record.
TEST(AirPlayServiceListener, TxtChangesAreAnnouncedAgain)
{
    // Keeps a copy of each announced service so the test can compare successive announcements.
    struct Observer : AirPlayServiceListenerDelegate
    {
        QList<AirPlayService> appeared;
        void airPlayServiceDidAppear(const AirPlayService& service) override { appeared.append(service); }
    } observer;
    AirPlayServiceListener listener(&observer, QDBusConnection(QStringLiteral("mv-no-bus")));
    // Swaps in a provider that returns a default HostIdentity.
    listener.setHostIdentityProvider([] { return AirPlayServiceListener::HostIdentity{}; });
    mv::DnsSdService found = bonjour(QStringLiteral("Den"));
    emit listener.browser().serviceFound(found, false);
    found.resolved = true;
    found.port = 7000;
    found.addresses = {QHostAddress(QStringLiteral("127.0.0.1"))};
    found.txt = mv::DnsSdBrowser::parseTxtItems({"deviceid=AA:BB", "pw=0"});
    emit listener.browser().serviceResolved(found);
    emit listener.browser().txtChanged(found);
    found.txt = mv::DnsSdBrowser::parseTxtItems({"deviceid=AA:BB", "pw=1"});
    emit listener.browser().txtChanged(found);
    // One announcement each for found, resolved and both TXT changes; even the first txtChanged,
    // with the same pw=0 record, announces again.
    ASSERT_EQ(observer.appeared.size(), 4);
    EXPECT_FALSE(observer.appeared[2].isPasswordProtected());
    EXPECT_TRUE(observer.appeared[3].isPasswordProtected());
    // The TXT-driven announcement still carries the address from the earlier resolution.
    EXPECT_EQ(observer.appeared[3].primaryIPv4Address(), "127.0.0.1");
    // The stored service reflects the latest TXT record, not just the delegate's copy.
    ASSERT_TRUE(listener.serviceWithKey(found.key));
    EXPECT_TRUE(listener.serviceWithKey(found.key)->isPasswordProtected());
}

} // namespace
