#pragma once

#include "renderers/SSDPService.h"

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>

#include <optional>

class QUdpSocket;
class SSDPServiceBrowser;

// Receives the results of an SSDPServiceBrowser, always on the main thread and never from inside
// the browser's own calls.
class SSDPServiceBrowserDelegate
{
public:
    virtual ~SSDPServiceBrowserDelegate() = default;
    // A search reply (status 200) or an "ssdp:alive" announcement.
    virtual void ssdpBrowserDidFindService(SSDPServiceBrowser* browser, const SSDPService& service) = 0;
    // An "ssdp:byebye" announcement.
    virtual void ssdpBrowserDidRemoveService(SSDPServiceBrowser* browser, const SSDPService& service) = 0;
    // A socket could not be set up, or closed with an error.
    virtual void ssdpBrowserDidNotStartBrowsingForServices(SSDPServiceBrowser* browser,
                                                           const QString& error) = 0;
};

// The SSDP search: multicasts M-SEARCH requests on one network interface and reports the replies
// and the NOTIFY announcements it hears. Main thread only.
//
// Two sockets: the search socket, bound to the chosen interface's IPv4 address on a port the
// system picks (it sends the searches and gets the replies), and the announcement socket on port
// 1900 of every address, joined to the group on the chosen interface. Both allow address and port
// reuse, so other SSDP listeners of the machine keep working.
class SSDPServiceBrowser : public QObject
{
    Q_OBJECT

public:
    static constexpr const char* kGroupAddress = "239.255.255.250";
    static constexpr quint16 kGroupPort = 1900;
    static constexpr const char* kRokuSearchTarget = "roku:ecp";
    // Datagrams read from one socket in one turn of the event loop at most, and the time a turn
    // spends reading them (the first datagram is always read); the rest wait for the next turn
    // (the socket's receive buffer bounds them, and the system drops what does not fit), so that a
    // flood never holds the loop up, however slow the machine.
    static constexpr int kMaxDatagramsPerTurn = 32;
    static constexpr int kReadBudgetMs = 4;

    explicit SSDPServiceBrowser(QObject* parent = nullptr);
    ~SSDPServiceBrowser() override;

    // Name of the interface to search on (e.g. "enp3s0"); empty: the first usable one.
    QString networkInterface() const { return m_networkInterface; }
    void setNetworkInterface(const QString& name) { m_networkInterface = name; }

    SSDPServiceBrowserDelegate* delegate() const { return m_delegate; }
    void setDelegate(SSDPServiceBrowserDelegate* delegate) { m_delegate = delegate; }

    // Opens the sockets when they are closed and sends a search for `target` (empty: "ssdp:all"),
    // then one for Roku players.
    void startBrowsingForServiceTypes(const QString& target);
    // Leaves the group and closes both sockets; the next search opens new ones.
    void stopBrowsingForServices();

    // The usable interfaces (up, running, multicast-capable, not loopback or point-to-point, with
    // an IPv4 address outside 169.254/16), each with its first such address, in the system's order.
    static QList<QPair<QString, QHostAddress>> availableNetworkInterfaces();
    // The address to search from: the preferred interface's when it is usable, else the first
    // usable one; null when there is none.
    static QHostAddress addressForInterface(const QList<QPair<QString, QHostAddress>>& table,
                                            const QString& preferred);

    // The search datagram for a target.
    static QByteArray searchMessage(const QString& target);
    // "<program>/<version> (<system> <version>) CocoaSSDP/0.1.0".
    static QString userAgent();
    // The header table of one message: every "name: value" line under its name in lower case,
    // plus "HTTP-Status" = "200" or "HTTP-Method" = "M-SEARCH"/"NOTIFY" from the first line.
    static QMap<QString, QString> parseHeadersFromMessage(const QString& message);

    // Test seams: the group address and port the searches go to (a unicast address is not
    // joined), the port of the announcement socket (0: one the system picks), and the address of
    // the search socket instead of an interface's.
    void setGroupAddress(const QHostAddress& address, quint16 port);
    void setAnnouncementPort(quint16 port) { m_announcementPort = port; }
    void setInterfaceAddressOverride(const QHostAddress& address) { m_addressOverride = address; }
    // The bound ports (0 while closed).
    quint16 searchPort() const;
    quint16 announcementPort() const;
    bool isOpen() const;

private:
    bool setUpSearchSocket();
    bool setUpAnnouncementSocket();
    struct Report
    {
        SSDPService service;
        bool found = true; // else removed
    };
    void readDatagrams(QUdpSocket* socket);
    // What a datagram tells the delegate, if anything.
    static std::optional<Report> reportForMessage(const QByteArray& data, const QHostAddress& source);
    void reportError(const QString& error);
    void closeSocket(QUdpSocket*& socket);

    QString m_networkInterface;
    SSDPServiceBrowserDelegate* m_delegate = nullptr;
    QUdpSocket* m_searchSocket = nullptr;
    QUdpSocket* m_announcementSocket = nullptr;
    QHostAddress m_interfaceAddress;
    QHostAddress m_groupAddress{QString::fromLatin1(kGroupAddress)};
    quint16 m_groupPort = kGroupPort;
    quint16 m_announcementPort = kGroupPort;
    QHostAddress m_addressOverride;
};
