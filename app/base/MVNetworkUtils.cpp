/*
 * Finds the host's own network addresses and hardware address, so it can talk to a device on the
 * local network. Addresses come from an interface table built with getifaddrs, which tests can
 * replace through setInterfaceTableProvider. The hardware address and the wireless check read proc
 * and sys files below a root set with setSystemRoot. Both overrides live in one mutex-guarded
 * static. The choice of address filters the table by family, link-local prefix and interface
 * flags, and prefers the address whose subnet holds the device. An IPv6 result is bracketed and
 * percent-encoded for use in a URL.
 */
#include "base/MVNetworkUtils.h"

#include "base/Localizer.h"
#include "base/MVUserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QUrl>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace {

// An empty provider means the real getifaddrs table. An empty root makes system paths start at
// "/".
struct Overrides
{
    QMutex mutex;
    MVNetworkUtils::InterfaceTableProvider provider;
    QString root;
};

Overrides& overrides()
{
    // A function-local static, so it is built on first use, and that initialisation is thread-safe
    // in C++11.
    static Overrides instance;
    return instance;
}

QString systemPath(const QString& relative)
{
    Overrides& state = overrides();
    QMutexLocker lock(&state.mutex);
    // For example, a root of "/tmp/fake" turns "proc/net/route" into "/tmp/fake/proc/net/route";
    // an empty root gives "/proc/net/route".
    return state.root + QLatin1Char('/') + relative;
}

// One entry is made per IPv4 or IPv6 address, so an interface with several addresses appears
// several times under the same name. If getifaddrs fails, the table is empty.
MVNetworkUtils::InterfaceTable systemInterfaceTable()
{
    MVNetworkUtils::InterfaceTable table;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return table;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_name)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        MVNetworkInterfaceAddress address;
        address.name = QString::fromLocal8Bit(entry->ifa_name);
        address.flags = entry->ifa_flags;
        address.family = family;
        address.address = MVNetworkUtils::stringFromSockAddr(entry->ifa_addr);
        if (entry->ifa_netmask) {
            // The kernel may leave the netmask's family unset; it is the address's.
            sockaddr_storage mask{};
            // Only the bytes of the family's sockaddr are copied; the rest of the storage stays
            // zero.
            const size_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            std::memcpy(&mask, entry->ifa_netmask, size);
            mask.ss_family = static_cast<sa_family_t>(family);
            address.netmask = MVNetworkUtils::stringFromSockAddr(reinterpret_cast<const sockaddr*>(&mask));
        }
        // Entries whose address getnameinfo cannot render as text are left out.
        if (!address.address.isEmpty())
            table.append(address);
    }
    ::freeifaddrs(list);
    return table;
}

// The test is textual: "169.254." for IPv4 and a case-insensitive "fe80" for IPv6.
bool isLinkLocal(const MVNetworkInterfaceAddress& entry)
{
    if (entry.family == AF_INET)
        return entry.address.startsWith(QLatin1String("169.254."));
    return entry.address.startsWith(QLatin1String("fe80"), Qt::CaseInsensitive);
}

bool isUpRunningNotLoopback(const MVNetworkInterfaceAddress& entry)
{
    return (entry.flags & IFF_UP) && (entry.flags & IFF_RUNNING) && !(entry.flags & IFF_LOOPBACK);
}

// The entry's own netmask is used. An empty or unparseable netmask converts to 0, so such an entry
// counts as on every subnet.
bool isOnSubnet(const MVNetworkInterfaceAddress& entry, quint32 device)
{
    return MVNetworkUtils::areFromSameNetworkWithMask(
        MVNetworkUtils::convertToBinaryIPv4Address(entry.netmask),
        MVNetworkUtils::convertToBinaryIPv4Address(entry.address), device);
}

// The first IPv4 address of an interface that passes the test whose subnet holds the device,
// else the first such address at all; without a device address, the first one.
QString ipv4AddressForDevice(const MVNetworkUtils::InterfaceTable& table, const QString& deviceAddress,
                             const std::function<bool(const MVNetworkInterfaceAddress&)>& accepts)
{
    const quint32 device = MVNetworkUtils::convertToBinaryIPv4Address(deviceAddress);
    QString first;
    for (const MVNetworkInterfaceAddress& entry : table) {
        if (entry.family != AF_INET || isLinkLocal(entry) || !accepts(entry))
            continue;
        if (first.isEmpty())
            first = entry.address;
        if (deviceAddress.isEmpty())
            return first;
        if (isOnSubnet(entry, device))
            return entry.address;
    }
    return first;
}

QString readFirstLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.readLine()).trimmed();
}

// The interface of the default IPv4 route (destination 00000000) in proc/net/route.
QString defaultRouteInterface()
{
    QFile file(systemPath(QStringLiteral("proc/net/route")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // Skipped so that the column names are not taken as a route.
    file.readLine(); // the heading
    while (!file.atEnd()) {
        const QStringList fields =
            QString::fromLatin1(file.readLine()).split(QLatin1Char('\t'), Qt::SkipEmptyParts);
        if (fields.size() >= 2 && fields.at(1).trimmed() == QLatin1String("00000000"))
            return fields.at(0).trimmed();
    }
    return QString();
}

// Six bytes from the "aa:bb:cc:dd:ee:ff" text of sysfs; empty unless it is a non-zero address.
QByteArray parseHardwareAddress(const QString& text)
{
    // For example, "02:00:00:00:00:01" gives the six bytes 02 00 00 00 00 01. Each part must be
    // exactly two hex digits, and an all-zero address counts as none.
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 6)
        return {};
    QByteArray bytes;
    for (const QString& part : parts) {
        bool ok = false;
        const uint value = part.toUInt(&ok, 16);
        if (!ok || part.size() != 2 || value > 0xff)
            return {};
        bytes.append(static_cast<char>(value));
    }
    if (bytes == QByteArray(6, '\0'))
        return {};
    return bytes;
}

QByteArray hardwareAddressOf(const QString& interfaceName)
{
    // A name holding '/' is refused so that it stays a single path component below sys/class/net.
    if (interfaceName.isEmpty() || interfaceName.contains(QLatin1Char('/')))
        return {};
    return parseHardwareAddress(
        readFirstLine(systemPath(QStringLiteral("sys/class/net/%1/address").arg(interfaceName))));
}

} // namespace

MVNetworkUtils::InterfaceTable MVNetworkUtils::interfaceTable()
{
    // The provider is copied under the lock and called after the lock is released, so a provider
    // can call the setters without deadlocking on the non-recursive mutex.
    InterfaceTableProvider provider;
    {
        Overrides& state = overrides();
        QMutexLocker lock(&state.mutex);
        provider = state.provider;
    }
    return provider ? provider() : systemInterfaceTable();
}

void MVNetworkUtils::setInterfaceTableProvider(InterfaceTableProvider provider)
{
    Overrides& state = overrides();
    QMutexLocker lock(&state.mutex);
    state.provider = std::move(provider);
}

void MVNetworkUtils::setSystemRoot(const QString& root)
{
    Overrides& state = overrides();
    QMutexLocker lock(&state.mutex);
    // One trailing slash is removed, so that systemPath does not build "//"; "/tmp/fake/" becomes
    // "/tmp/fake".
    state.root = root.endsWith(QLatin1Char('/')) ? root.chopped(1) : root;
}

// An interface is usable only through an IPv4 address of its own that is non-zero and not
// link-local. It must also be up, running and multicast-capable, and neither loopback nor
// point-to-point. Names keep table order and appear once.
QStringList MVNetworkUtils::usableInterfaceNames(const InterfaceTable& table)
{
    QStringList names;
    constexpr unsigned required = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    for (const MVNetworkInterfaceAddress& entry : table) {
        if ((entry.flags & required) != required || (entry.flags & (IFF_LOOPBACK | IFF_POINTOPOINT)))
            continue;
        if (entry.family != AF_INET || isLinkLocal(entry) || convertToBinaryIPv4Address(entry.address) == 0)
            continue;
        if (!names.contains(entry.name))
            names.append(entry.name);
    }
    return names;
}

QString MVNetworkUtils::macAddress(bool compact)
{
    QByteArray bytes = hardwareAddressOf(defaultRouteInterface());
    if (bytes.isEmpty()) {
        // No default route: the first physical interface (one backed by a device) in name order.
        QStringList names;
        const QString netFolder = systemPath(QStringLiteral("sys/class/net"));
        for (const QFileInfo& entry :
             QDir(netFolder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            if (QFileInfo::exists(entry.filePath() + QStringLiteral("/device")))
                names.append(entry.fileName());
        }
        // Interfaces are tried in name order, and the first one with a non-zero address wins.
        for (const QString& name : names) {
            bytes = hardwareAddressOf(name);
            if (!bytes.isEmpty())
                break;
        }
    }
    if (bytes.isEmpty()) {
        std::printf("No hardware address found: no interface with a default route or a device.\n");
        return QString();
    }
    // The same bytes give "02:00:00:00:00:01", or "0x020000000001" when compact.
    QString text = compact ? QStringLiteral("0x") : QString();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (!compact && i > 0)
            text += QLatin1Char(':');
        text += QStringLiteral("%1").arg(static_cast<unsigned char>(bytes.at(i)), 2, 16, QLatin1Char('0'));
    }
    return text;
}

// The IPv6 branch ignores the device address and takes the first non-link-local IPv6 address of a
// usable interface. Since usable names come from IPv4 entries, an interface with only IPv6
// addresses yields nothing.
QString MVNetworkUtils::getPrimaryIPAddress(bool ipv6, const QString& deviceAddress)
{
    const InterfaceTable table = interfaceTable();
    const QStringList usable = usableInterfaceNames(table);
    auto accepts = [&](const MVNetworkInterfaceAddress& entry) { return usable.contains(entry.name); };
    if (!ipv6)
        return ipv4AddressForDevice(table, deviceAddress, accepts);
    for (const MVNetworkInterfaceAddress& entry : table) {
        if (entry.family == AF_INET6 && !isLinkLocal(entry) && accepts(entry))
            return entry.address;
    }
    return QString();
}

QString MVNetworkUtils::stringFromSockAddr(const sockaddr* address)
{
    if (!address)
        return QString();
    socklen_t length = 0;
    if (address->sa_family == AF_INET)
        length = sizeof(sockaddr_in);
    else if (address->sa_family == AF_INET6)
        length = sizeof(sockaddr_in6);
    else
        return QString();
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return QString();
    return QString::fromLatin1(host);
}

QString MVNetworkUtils::localHostIPAddressFromSameNetworkAsDevice(const QString& deviceAddress)
{
    return localHostIPAddressFromSameNetworkAsDevice(deviceAddress, MVUserDefaults::isIPv4Forced(),
                                                     MVUserDefaults::isIPv6Forced());
}

QString MVNetworkUtils::localHostIPAddressFromSameNetworkAsDevice(const QString& deviceAddress,
                                                                  bool forceIPv4, bool forceIPv6)
{
    QString address;
    // When IPv4 is forced, the looser up/running/not-loopback test is used instead of the
    // usable-name test. Otherwise the order is IPv6 (only when forced), then IPv4, then IPv6, each
    // tried only while nothing has been found.
    if (forceIPv4) {
        address = localHostIPv4AddressFromSameNetworkAsDevice(deviceAddress);
    } else {
        if (forceIPv6)
            address = getPrimaryIPAddress(true, deviceAddress);
        if (address.isEmpty())
            address = getPrimaryIPAddress(false, deviceAddress);
        if (address.isEmpty())
            address = getPrimaryIPAddress(true, deviceAddress);
    }
    // For example, "2001:db8::5" becomes "[2001:db8::5]"; a '%' in a scope id would be encoded as
    // "%25".
    if (address.contains(QLatin1Char(':'))) {
        // The characters allowed in a URL path stay as they are (':' among them).
        const QByteArray encoded = QUrl::toPercentEncoding(address, "!$&'()*+,;=:@/");
        return QLatin1Char('[') + QString::fromLatin1(encoded) + QLatin1Char(']');
    }
    return address;
}

QString MVNetworkUtils::localHostIPv4AddressFromSameNetworkAsDevice(const QString& deviceAddress)
{
    // Unlike getPrimaryIPAddress, this needs no multicast flag and allows point-to-point
    // interfaces.
    return ipv4AddressForDevice(interfaceTable(), deviceAddress, isUpRunningNotLoopback);
}

QString MVNetworkUtils::localHostNetworkInterfaceFromSameNetworkAsDevice(const QString& deviceAddress)
{
    // Without a device address there is no fallback: the answer is empty, and only an interface
    // whose subnet holds the device is named.
    if (deviceAddress.isEmpty())
        return QString();
    const quint32 device = convertToBinaryIPv4Address(deviceAddress);
    for (const MVNetworkInterfaceAddress& entry : interfaceTable()) {
        if (entry.family == AF_INET && !isLinkLocal(entry) && isUpRunningNotLoopback(entry) &&
            isOnSubnet(entry, device))
            return entry.name;
    }
    return QString();
}

QMap<QString, QList<MVIPv4InterfaceAddress>> MVNetworkUtils::allHostNetworkInterfaces()
{
    QMap<QString, QList<MVIPv4InterfaceAddress>> interfaces;
    for (const MVNetworkInterfaceAddress& entry : interfaceTable()) {
        if (entry.family != AF_INET || isLinkLocal(entry) || !(entry.flags & IFF_UP) ||
            !(entry.flags & IFF_RUNNING))
            continue;
        interfaces[entry.name].append(
            {convertToBinaryIPv4Address(entry.address), convertToBinaryIPv4Address(entry.netmask)});
    }
    return interfaces;
}

quint32 MVNetworkUtils::convertToBinaryIPv4Address(const QString& address)
{
    if (address.isEmpty())
        return 0;
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &parsed) != 1)
        return 0;
    return ntohl(parsed.s_addr);
}

bool MVNetworkUtils::areFromSameNetworkWithMask(quint32 mask, quint32 ip1, quint32 ip2)
{
    return (ip1 & mask) == (ip2 & mask);
}

QStringList MVNetworkUtils::availableNetworkInterfacesBSDNames()
{
    return usableInterfaceNames(interfaceTable());
}

QMap<QString, QString> MVNetworkUtils::availableNetworkInterfacesDisplayNamesDictionary()
{
    QMap<QString, QString> names;
    for (const QString& name : availableNetworkInterfacesBSDNames()) {
        const QString folder = systemPath(QStringLiteral("sys/class/net/") + name);
        // An interface counts as wireless when its sysfs folder has a "wireless" or "phy80211"
        // entry; every other interface gets the Ethernet label.
        const bool wireless = QFileInfo::exists(folder + QStringLiteral("/wireless")) ||
                              QFileInfo::exists(folder + QStringLiteral("/phy80211"));
        names.insert(name, wireless ? Localizer::format(QStringLiteral("netif.wifi"), {name})
                                    : Localizer::format(QStringLiteral("netif.ethernet"), {name}));
    }
    return names;
}
