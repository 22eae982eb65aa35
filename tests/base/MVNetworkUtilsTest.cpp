/*
 * Checks how MVNetworkUtils picks local interfaces, addresses, display names and hardware
 * addresses. A fake interface table is injected with setInterfaceTableProvider, and a temporary
 * folder set as the system root holds sys/class/net and proc/net/route files. The fixture's
 * TearDown clears both after every test, so each starts from the real system. The v4 and v6
 * helpers build entries with the usual flags, and cases strip or add one flag at a time. One test
 * sets the ForceIPv4 and ForceIPv6 keys in the user defaults store and removes them at the end.
 */
#include "base/MVNetworkUtils.h"

#include "base/MVUserDefaults.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>

namespace {

// The flags an ordinary active interface carries; cases clear or add one bit to show which rule
// excludes an entry.
constexpr unsigned kUsable = IFF_UP | IFF_RUNNING | IFF_MULTICAST | IFF_BROADCAST;

MVNetworkInterfaceAddress v4(const char* name, const char* address, const char* mask,
                             unsigned flags = kUsable)
{
    // Fields go name, flags, family, address, mask.
    return {name, flags, AF_INET, address, mask};
}

MVNetworkInterfaceAddress v6(const char* name, const char* address, unsigned flags = kUsable)
{
    // Every IPv6 entry gets the same /64 mask text; no test varies it.
    return {name, flags, AF_INET6, address, "ffff:ffff:ffff:ffff::"};
}

// Loopback carries IFF_LOOPBACK and lacks the multicast and broadcast flags.
const MVNetworkInterfaceAddress kLoopback =
    v4("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_RUNNING | IFF_LOOPBACK);

class NetworkUtils : public ::testing::Test
{
protected:
    void use(const MVNetworkUtils::InterfaceTable& table)
    {
        // The lambda captures the table by value, so it stays valid after the caller's table is
        // gone.
        MVNetworkUtils::setInterfaceTableProvider([table] { return table; });
    }
    void TearDown() override
    {
        // An empty provider and an empty root send lookups back to the real system; TearDown runs
        // even when the test fails.
        MVNetworkUtils::setInterfaceTableProvider({});
        MVNetworkUtils::setSystemRoot(QString());
    }
};

TEST_F(NetworkUtils, UsableInterfaceRule)
{
    struct Case
    {
        const char* label;
        MVNetworkInterfaceAddress entry;
        bool usable;
    };
    const Case cases[] = {
        {"wired", v4("enp3s0", "192.168.1.7", "255.255.255.0"), true},
        {"wireless", v4("wlp2s0", "192.168.1.8", "255.255.255.0"), true},
        {"old-style name", v4("eth0", "10.0.0.5", "255.0.0.0"), true},
        {"macOS-style name", v4("en0", "10.0.0.6", "255.0.0.0"), true},
        {"loopback", kLoopback, false},
        {"down", v4("eth1", "10.0.0.7", "255.0.0.0", kUsable & ~IFF_UP), false},
        {"no carrier", v4("docker0", "172.17.0.1", "255.255.0.0", kUsable & ~IFF_RUNNING), false},
        {"no multicast", v4("eth2", "10.0.0.8", "255.0.0.0", kUsable & ~IFF_MULTICAST), false},
        {"point-to-point", v4("tun0", "10.8.0.2", "255.255.255.255", kUsable | IFF_POINTOPOINT), false},
        {"link-local only", v4("eth3", "169.254.3.4", "255.255.0.0"), false},
        {"IPv6 only", v6("eth4", "2001:db8::9"), false},
    };
    // With a one-entry table the result is either that name or nothing.
    for (const Case& c : cases)
        EXPECT_EQ(MVNetworkUtils::usableInterfaceNames({c.entry}),
                  c.usable ? QStringList{c.entry.name} : QStringList())
            << c.label;
}

TEST_F(NetworkUtils, ChoosesTheAddressOnTheDevicesSubnet)
{
    const MVNetworkUtils::InterfaceTable macStyle{kLoopback, v4("en0", "10.0.0.5", "255.0.0.0"),
                                                  v4("en1", "192.168.1.7", "255.255.255.0")};
    const MVNetworkUtils::InterfaceTable linux{
        kLoopback,
        v4("docker0", "172.17.0.1", "255.255.0.0", kUsable & ~IFF_RUNNING),
        v4("wlp2s0", "10.0.0.5", "255.0.0.0"),
        v4("enp3s0", "192.168.1.7", "255.255.255.0"),
        v4("virbr0", "192.168.122.1", "255.255.255.0", kUsable & ~IFF_RUNNING),
        v4("tun0", "10.8.0.2", "255.255.255.255", kUsable | IFF_POINTOPOINT),
    };
    struct Case
    {
        const char* label;
        const MVNetworkUtils::InterfaceTable* table;
        const char* device;
        const char* address;
        const char* interfaceName;
    };
    const Case cases[] = {
        {"device on the second interface", &macStyle, "192.168.1.20", "192.168.1.7", "en1"},
        {"device on no local subnet", &macStyle, "172.16.0.9", "10.0.0.5", ""},
        {"no device address", &macStyle, "", "10.0.0.5", ""},
        {"Linux names", &linux, "192.168.1.20", "192.168.1.7", "enp3s0"},
        {"Linux names, no subnet", &linux, "8.8.8.8", "10.0.0.5", ""},
        {"a bridge without carrier is never chosen", &linux, "192.168.122.50", "10.0.0.5", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        use(*c.table);
        // With neither family forced, the general form must agree with the IPv4-only form.
        EXPECT_EQ(MVNetworkUtils::localHostIPAddressFromSameNetworkAsDevice(c.device, false, false),
                  c.address);
        EXPECT_EQ(MVNetworkUtils::localHostIPv4AddressFromSameNetworkAsDevice(c.device), c.address);
        EXPECT_EQ(MVNetworkUtils::localHostNetworkInterfaceFromSameNetworkAsDevice(c.device),
                  c.interfaceName);
    }
}

TEST_F(NetworkUtils, ForcedFamiliesAndLinkLocalAddresses)
{
    const auto wifi = v4("wlp2s0", "192.168.1.7", "255.255.255.0");
    struct Case
    {
        const char* label;
        MVNetworkUtils::InterfaceTable table;
        bool forceIPv4;
        bool forceIPv6;
        const char* expected;
    };
    const Case cases[] = {
        {"IPv6 forced, global address",
         {wifi, v6("wlp2s0", "fe80::1%wlp2s0"), v6("wlp2s0", "2001:db8::5")},
         false,
         true,
         "[2001:db8::5]"},
        {"IPv6 forced, link-local only", {wifi, v6("wlp2s0", "fe80::1%wlp2s0")}, false, true, "192.168.1.7"},
        {"IPv6 forced, on an unusable interface",
         {wifi, v6("docker0", "2001:db8::7", kUsable & ~IFF_RUNNING)},
         false,
         true,
         "192.168.1.7"},
        {"IPv4 forced takes any name",
         {v4("tun0", "10.8.0.2", "255.255.255.255", kUsable | IFF_POINTOPOINT)},
         true,
         false,
         "10.8.0.2"},
        {"link-local only",
         {v4("wlp2s0", "169.254.3.4", "255.255.0.0"), v6("wlp2s0", "fe80::1%wlp2s0")},
         false,
         false,
         ""},
        {"link-local only, IPv4 forced", {v4("wlp2s0", "169.254.3.4", "255.255.0.0")}, true, false, ""},
        {"link-local only, IPv6 forced", {v4("wlp2s0", "169.254.3.4", "255.255.0.0")}, false, true, ""},
        {"no interfaces", {}, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        use(c.table);
        EXPECT_EQ(MVNetworkUtils::localHostIPAddressFromSameNetworkAsDevice("169.254.3.9", c.forceIPv4,
                                                                            c.forceIPv6),
                  c.expected);
    }
    // An interface whose only address is link-local appears in no list and gets no interface name.
    use({v4("wlp2s0", "169.254.3.4", "255.255.0.0")});
    EXPECT_EQ(MVNetworkUtils::localHostNetworkInterfaceFromSameNetworkAsDevice("169.254.3.9"), QString());
    EXPECT_TRUE(MVNetworkUtils::allHostNetworkInterfaces().isEmpty());
    EXPECT_TRUE(MVNetworkUtils::availableNetworkInterfacesBSDNames().isEmpty());
}

TEST_F(NetworkUtils, ForcedFamiliesComeFromTheSettings)
{
    // tun0 comes first but is point-to-point, so only forcing IPv4 picks it.
    use({v4("tun0", "10.8.0.2", "255.255.255.255", kUsable | IFF_POINTOPOINT),
         v4("wlp2s0", "192.168.1.7", "255.255.255.0"), v6("wlp2s0", "2001:db8::5")});
    const QString device = "172.16.0.9";
    EXPECT_EQ(MVNetworkUtils::localHostIPAddressFromSameNetworkAsDevice(device), "192.168.1.7");
    MVUserDefaults::store().setBool("ForceIPv6", true);
    EXPECT_EQ(MVNetworkUtils::localHostIPAddressFromSameNetworkAsDevice(device), "[2001:db8::5]");
    // With both keys set, IPv4 wins.
    MVUserDefaults::store().setBool("ForceIPv4", true);
    EXPECT_EQ(MVNetworkUtils::localHostIPAddressFromSameNetworkAsDevice(device), "10.8.0.2");
    // Removed so later tests see no forced family.
    MVUserDefaults::store().removeObjectForKey("ForceIPv4");
    MVUserDefaults::store().removeObjectForKey("ForceIPv6");
}

TEST_F(NetworkUtils, KeepsEveryAddressOfAnInterfaceAndListsNamesOnce)
{
    use({kLoopback, v4("enp3s0", "10.0.0.5", "255.0.0.0"), v6("enp3s0", "2001:db8::5"),
         v4("enp3s0", "192.168.1.7", "255.255.255.0"), v4("wlp2s0", "192.168.2.3", "255.255.255.0"),
         v4("docker0", "172.17.0.1", "255.255.0.0", kUsable & ~IFF_RUNNING)});
    // Names appear once each, in table order, with lo and docker0 left out.
    EXPECT_EQ(MVNetworkUtils::availableNetworkInterfacesBSDNames(), (QStringList{"enp3s0", "wlp2s0"}));
    // The device matches enp3s0's second IPv4 address, so every address of an interface is tried,
    // not just its first.
    EXPECT_EQ(MVNetworkUtils::localHostIPAddressFromSameNetworkAsDevice("192.168.1.20", false, false),
              "192.168.1.7");
    EXPECT_EQ(MVNetworkUtils::localHostNetworkInterfaceFromSameNetworkAsDevice("192.168.1.20"), "enp3s0");

    const auto all = MVNetworkUtils::allHostNetworkInterfaces();
    // Keys come back in alphabetical order rather than table order; lo is included, but docker0,
    // which lacks IFF_RUNNING, is not.
    EXPECT_EQ(all.keys(), (QStringList{"enp3s0", "lo", "wlp2s0"}));
    const QList<MVIPv4InterfaceAddress> wired = all.value("enp3s0");
    ASSERT_EQ(wired.size(), 2);
    EXPECT_EQ(wired[0].address, 0x0A000005u);
    EXPECT_EQ(wired[0].mask, 0xFF000000u);
    EXPECT_EQ(wired[1].address, 0xC0A80107u);
    EXPECT_EQ(wired[1].mask, 0xFFFFFF00u);
}

TEST_F(NetworkUtils, AddressConversions)
{
    const std::pair<const char*, quint32> texts[] = {
        {"10.0.0.1", 167772161u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"x", 0},
        {"", 0},
        {"1.2.3", 0},
        {"256.1.1.1", 0},
        {"2001:db8::1", 0},
        {" 10.0.0.1", 0},
    };
    for (const auto& [text, number] : texts)
        EXPECT_EQ(MVNetworkUtils::convertToBinaryIPv4Address(text), number) << text;
    EXPECT_TRUE(MVNetworkUtils::areFromSameNetworkWithMask(0, 0x0A000001u, 0xC0A80101u));
    EXPECT_TRUE(MVNetworkUtils::areFromSameNetworkWithMask(0xFFFFFF00u, 0xC0A80101u, 0xC0A801FEu));
    EXPECT_FALSE(MVNetworkUtils::areFromSameNetworkWithMask(0xFFFFFF00u, 0xC0A80101u, 0xC0A80201u));
}

// The real table of this machine: whatever it holds, the answers keep their forms.
TEST_F(NetworkUtils, SystemTableIsReadable)
{
    // The machine's table is unknown, so only entry shapes are checked: a non-empty name, IPv4 or
    // IPv6 family, and parseable IPv4 text.
    const MVNetworkUtils::InterfaceTable table = MVNetworkUtils::interfaceTable();
    for (const MVNetworkInterfaceAddress& entry : table) {
        EXPECT_FALSE(entry.name.isEmpty());
        EXPECT_TRUE(entry.family == AF_INET || entry.family == AF_INET6);
        if (entry.family == AF_INET) {
            EXPECT_NE(MVNetworkUtils::convertToBinaryIPv4Address(entry.address), 0u)
                << entry.address.toStdString();
        }
    }
    // The answer must be empty, dotted IPv4 text or bracketed IPv6.
    const QString address =
        MVNetworkUtils::localHostIPAddressFromSameNetworkAsDevice("127.0.0.1", false, false);
    EXPECT_TRUE(address.isEmpty() || MVNetworkUtils::convertToBinaryIPv4Address(address) != 0 ||
                address.startsWith('['))
        << address.toStdString();
}

void writeText(const QString& path, const QByteArray& text)
{
    // Parent folders are created first. ASSERT inside a void helper only leaves the helper, so the
    // calling test carries on.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

TEST_F(NetworkUtils, DisplayNamesTellWirelessFromWired)
{
    QTemporaryDir root;
    // A wireless or phy80211 subfolder marks Wi-Fi; the .keep files exist only so that writeText
    // creates those folders. enp3s0 has neither and is shown as Ethernet.
    writeText(root.filePath("sys/class/net/wlp2s0/wireless/.keep"), "");
    writeText(root.filePath("sys/class/net/wlan1/phy80211/.keep"), "");
    writeText(root.filePath("sys/class/net/enp3s0/address"), "3c:7c:3f:0a:0b:0c\n");
    MVNetworkUtils::setSystemRoot(root.path());
    // enp3s0's two addresses yield a single entry, and lo and docker0 get none.
    use({kLoopback, v4("enp3s0", "10.0.0.5", "255.0.0.0"), v4("enp3s0", "10.0.0.6", "255.0.0.0"),
         v4("wlp2s0", "192.168.1.7", "255.255.255.0"), v4("wlan1", "192.168.2.7", "255.255.255.0"),
         v4("docker0", "172.17.0.1", "255.255.0.0", kUsable & ~IFF_RUNNING)});
    const QMap<QString, QString> expected{
        {"enp3s0", "Ethernet (enp3s0)"}, {"wlp2s0", "Wi-Fi (wlp2s0)"}, {"wlan1", "Wi-Fi (wlan1)"}};
    EXPECT_EQ(MVNetworkUtils::availableNetworkInterfacesDisplayNamesDictionary(), expected);
    // With only loopback no interface qualifies, so the map is empty.
    use({kLoopback});
    EXPECT_TRUE(MVNetworkUtils::availableNetworkInterfacesDisplayNamesDictionary().isEmpty());
}

TEST_F(NetworkUtils, HardwareAddressOfTheDefaultRouteInterface)
{
    QTemporaryDir root;
    const QString net = root.filePath("sys/class/net");
    writeText(net + "/lo/address", "00:00:00:00:00:00\n");
    writeText(net + "/docker0/address", "02:42:ac:11:00:01\n");
    writeText(net + "/enp3s0/address", "3c:7c:3f:0a:0b:0c\n");
    // A device folder marks an interface backed by hardware; lo and docker0 have none.
    writeText(net + "/enp3s0/device/vendor", "0x8086\n");
    writeText(net + "/wlp2s0/address", "AA:BB:CC:0D:0E:0F\n");
    writeText(net + "/wlp2s0/device/vendor", "0x8086\n");
    // Without proc/net/route the choice is enp3s0, the interface with a device folder. Passing
    // true gives 0x plus lowercase hex without colons.
    MVNetworkUtils::setSystemRoot(root.path());

    // No routing table: the first interface backed by a device.
    EXPECT_EQ(MVNetworkUtils::macAddress(true), "0x3c7c3f0a0b0c");

    // A routing table in the proc format: the docker0 row has a non-zero destination, while the
    // wlp2s0 row's 00000000 destination marks the default route, so wlp2s0 is chosen.
    writeText(root.filePath("proc/net/route"),
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
              "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
              "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
    EXPECT_EQ(MVNetworkUtils::macAddress(true), "0xaabbcc0d0e0f");
    // Passing false gives the colon form, lowercased from the file's upper-case text.
    EXPECT_EQ(MVNetworkUtils::macAddress(false), "aa:bb:cc:0d:0e:0f");

    QTemporaryDir bare;
    writeText(bare.filePath("sys/class/net/lo/address"), "00:00:00:00:00:00\n");
    // A root where only loopback exists yields an empty string.
    MVNetworkUtils::setSystemRoot(bare.path());
    EXPECT_EQ(MVNetworkUtils::macAddress(false), QString());
}

} // namespace
