#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

struct sockaddr;

// One address of a network interface, as the interface table lists it.
struct MVNetworkInterfaceAddress
{
    QString name;       // interface name, e.g. "enp3s0"
    unsigned flags = 0; // IFF_* flags of the interface
    int family = 0;     // AF_INET or AF_INET6
    QString address;    // numeric host form
    QString netmask;    // numeric form (dotted quad for IPv4); empty when unknown
};

// An IPv4 address of an interface with its netmask, in host byte order.
struct MVIPv4InterfaceAddress
{
    quint32 address = 0;
    quint32 mask = 0;
};

// The network questions of the senders and discovery: which local address to put into URLs
// for a device, which interface that is, the host's networks, the interfaces the user may
// prefer, and the primary hardware address. Every call reads the interface table afresh.
//
// Where the original choice took only interfaces named "en…", an interface here is usable when
// it is up, running, multicast-capable, neither loopback nor point-to-point, and has an IPv4
// address outside 169.254/16. Link-local addresses (169.254/16, fe80::/10) are never chosen.
class MVNetworkUtils
{
public:
    using InterfaceTable = QList<MVNetworkInterfaceAddress>;
    using InterfaceTableProvider = std::function<InterfaceTable()>;

    // The interface table: the system's (getifaddrs), unless a provider was set. Tests set a
    // provider, and a root folder under which "sys/class/net" and "proc/net/route" are read;
    // an empty provider or root restores the system's.
    static InterfaceTable interfaceTable();
    static void setInterfaceTableProvider(InterfaceTableProvider provider);
    static void setSystemRoot(const QString& root);

    // The names of the usable interfaces (see above) of a table, in table order.
    static QStringList usableInterfaceNames(const InterfaceTable& table);

    // The hardware address of the interface that carries the default route, else of the first
    // physical interface: "0x" and twelve lower-case hex digits when compact, else six pairs
    // joined by ":"; empty when none is found.
    static QString macAddress(bool compact);

    // The first address of a usable interface (IPv6 when ipv6, else IPv4); for IPv4 with a
    // device address, the first one whose subnet holds the device is preferred. Empty when none.
    static QString getPrimaryIPAddress(bool ipv6, const QString& deviceAddress);

    // The numeric host form of a socket address; empty when it cannot be formatted.
    static QString stringFromSockAddr(const sockaddr* address);

    // The host part of URLs for the device under the settings ForceIPv4 and ForceIPv6.
    static QString localHostIPAddressFromSameNetworkAsDevice(const QString& deviceAddress);
    // The same with the settings given: with forceIPv4 the result of
    // localHostIPv4AddressFromSameNetworkAsDevice, with forceIPv6 the first IPv6 address when
    // there is one; else the IPv4 address on the device's subnet or the first one, else the
    // first IPv6 address. An IPv6 address comes in brackets. Empty when there is no address.
    static QString localHostIPAddressFromSameNetworkAsDevice(const QString& deviceAddress, bool forceIPv4,
                                                             bool forceIPv6);

    // The IPv4 address of any up and running, non-loopback interface whose subnet holds the
    // device, else the first such address; empty when none.
    static QString localHostIPv4AddressFromSameNetworkAsDevice(const QString& deviceAddress);

    // The name of the first up and running, non-loopback interface whose IPv4 subnet holds the
    // device; empty without a device address or when none.
    static QString localHostNetworkInterfaceFromSameNetworkAsDevice(const QString& deviceAddress);

    // Every IPv4 address (outside 169.254/16) of every up and running interface, loopback
    // included, grouped by interface name in table order per interface.
    static QMap<QString, QList<MVIPv4InterfaceAddress>> allHostNetworkInterfaces();

    // The host-order number of a dotted-quad address; 0 for an empty or invalid text.
    static quint32 convertToBinaryIPv4Address(const QString& address);

    // (ip1 AND mask) == (ip2 AND mask).
    static bool areFromSameNetworkWithMask(quint32 mask, quint32 ip1, quint32 ip2);

    // The usable interfaces, each name once, in table order.
    static QStringList availableNetworkInterfacesBSDNames();

    // Interface name -> display name for the preferences, over the usable interfaces: "Wi-Fi
    // (wlp2s0)" for a wireless interface (one with "wireless" or "phy80211" in sysfs), else
    // "Ethernet (enp3s0)". Empty when there is no usable interface.
    static QMap<QString, QString> availableNetworkInterfacesDisplayNamesDictionary();
};
