/*
 * Discovers SSDP services on one IPv4 interface. startBrowsingForServiceTypes opens any closed
 * socket, search socket first, then multicasts two M-SEARCH requests. readDatagrams turns search
 * replies and NOTIFY announcements into reports through reportForMessage. Reports and errors are
 * posted to the main queue and reach the delegate on a later turn, behind a QPointer check, so a
 * browser destroyed or left without a delegate in between gets no calls. Sockets are made with
 * POSIX calls so that the reuse options are set before the bind, then handed to QUdpSocket;
 * stopBrowsingForServices closes both, and the next search opens new ones.
 */
#include "renderers/SSDPServiceBrowser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QSysInfo>
#include <QUdpSocket>

#include "base/MVNetworkUtils.h"
#include "platform/MainQueue.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Upper bound passed to receiveDatagram; Qt drops whatever part of a longer datagram does not fit.
constexpr qint64 kMaxDatagramSize = 8192;

bool isUsableAddress(const QHostAddress& address)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    const quint32 ip = address.toIPv4Address();
    return (ip & 0xFFFF0000u) != 0xA9FE0000u && ip != 0; // not 169.254/16
}

// A UDP socket with SO_REUSEADDR and SO_REUSEPORT bound to address:port, handed to Qt.
bool bindReusable(QUdpSocket* socket, const QHostAddress& address, quint16 port, QString* error)
{
    // The reuse options only count if they are set before bind, so the descriptor is built here
    // rather than through QUdpSocket::bind.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        *error = QStringLiteral("Enabling port reuse failed: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    // A null address binds to every address; toIPv4Address is in host order, hence htonl.
    sin.sin_addr.s_addr = htonl(address.isNull() ? INADDR_ANY : address.toIPv4Address());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        *error = QStringLiteral("Binding to %1:%2 failed: %3")
                     .arg(address.isNull() ? QStringLiteral("*") : address.toString())
                     .arg(port)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    // Until this succeeds the descriptor belongs to this function and each failure path closes it;
    // afterwards the QUdpSocket owns it.
    if (!socket->setSocketDescriptor(fd, QAbstractSocket::BoundState, QIODevice::ReadWrite)) {
        *error = socket->errorString();
        ::close(fd);
        return false;
    }
    return true;
}

QNetworkInterface interfaceWithAddress(const QHostAddress& address)
{
    // Returns the first interface holding exactly this address, or an invalid interface when none
    // does; callers test isValid.
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            if (entry.ip() == address)
                return iface;
        }
    }
    return {};
}

} // namespace

SSDPServiceBrowser::SSDPServiceBrowser(QObject* parent) : QObject(parent) {}

SSDPServiceBrowser::~SSDPServiceBrowser()
{
    stopBrowsingForServices();
}

void SSDPServiceBrowser::setGroupAddress(const QHostAddress& address, quint16 port)
{
    m_groupAddress = address;
    m_groupPort = port;
}

quint16 SSDPServiceBrowser::searchPort() const
{
    return m_searchSocket ? m_searchSocket->localPort() : 0;
}

quint16 SSDPServiceBrowser::announcementPort() const
{
    return m_announcementSocket ? m_announcementSocket->localPort() : 0;
}

bool SSDPServiceBrowser::isOpen() const
{
    return m_searchSocket != nullptr || m_announcementSocket != nullptr;
}

QList<QPair<QString, QHostAddress>> SSDPServiceBrowser::availableNetworkInterfaces()
{
    QList<QPair<QString, QHostAddress>> table;
    const MVNetworkUtils::InterfaceTable interfaces = MVNetworkUtils::interfaceTable();
    // Keeps the order of usableInterfaceNames and takes only the first usable IPv4 address of each
    // name, hence the break.
    for (const QString& name : MVNetworkUtils::usableInterfaceNames(interfaces)) {
        for (const MVNetworkInterfaceAddress& entry : interfaces) {
            const QHostAddress address(entry.address);
            if (entry.name == name && entry.family == AF_INET && isUsableAddress(address)) {
                table.append({name, address});
                break;
            }
        }
    }
    return table;
}

QHostAddress SSDPServiceBrowser::addressForInterface(const QList<QPair<QString, QHostAddress>>& table,
                                                     const QString& preferred)
{
    // An unknown preference falls back to the first entry: with [("eth0", A), ("wlan0", B)],
    // "wlan0" gives B and "wlan1" gives A.
    if (!preferred.isEmpty()) {
        for (const auto& entry : table) {
            if (entry.first == preferred)
                return entry.second;
        }
    }
    return table.isEmpty() ? QHostAddress() : table.first().second;
}

QString SSDPServiceBrowser::userAgent()
{
    QString program = QCoreApplication::applicationName();
    if (program.isEmpty())
        program = QStringLiteral("mirvane");
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        version = QStringLiteral("1.0");
    return QStringLiteral("%1/%2 (%3 %4) CocoaSSDP/0.1.0")
        .arg(program, version, QStringLiteral("Linux"), QSysInfo::kernelVersion());
}

QByteArray SSDPServiceBrowser::searchMessage(const QString& target)
{
    // MX asks responders to spread their replies over up to three seconds.
    const QString text = QStringLiteral("M-SEARCH * HTTP/1.1\r\n"
                                        "HOST: %1:%2\r\n"
                                        "MAN: \"ssdp:discover\"\r\n"
                                        "ST: %3\r\n"
                                        "MX: 3\r\n"
                                        "USER-AGENT: %4/1\r\n"
                                        "\r\n"
                                        "\r\n")
                             .arg(QString::fromLatin1(kGroupAddress))
                             .arg(kGroupPort)
                             .arg(target, userAgent());
    return text.toUtf8();
}

QMap<QString, QString> SSDPServiceBrowser::parseHeadersFromMessage(const QString& message)
{
    // Accepts CRLF, LF or CR line ends. A header line needs a name of letters, digits or hyphens
    // and a non-empty value; a repeated name keeps the later value, because QMap::insert replaces.
    // A status line other than the three exact forms adds neither key, so "HTTP/1.1 404 Not Found"
    // yields no "HTTP-Status".
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\n|\r"));
    static const QRegularExpression header(QStringLiteral("^([a-z0-9-]+): *(.+)$"),
                                           QRegularExpression::CaseInsensitiveOption);
    QMap<QString, QString> headers;
    const QStringList lines = message.split(lineBreak);
    if (lines.isEmpty())
        return headers;
    const QString& first = lines.first();
    if (first == QLatin1String("HTTP/1.1 200 OK"))
        headers.insert(QStringLiteral("HTTP-Status"), QStringLiteral("200"));
    else if (first == QLatin1String("M-SEARCH * HTTP/1.1"))
        headers.insert(QStringLiteral("HTTP-Method"), QStringLiteral("M-SEARCH"));
    else if (first == QLatin1String("NOTIFY * HTTP/1.1"))
        headers.insert(QStringLiteral("HTTP-Method"), QStringLiteral("NOTIFY"));
    // Starts at 1 because the first line is the request or status line handled above.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = header.match(lines.at(i));
        if (match.hasMatch())
            headers.insert(match.captured(1).toLower(), match.captured(2));
    }
    return headers;
}

void SSDPServiceBrowser::startBrowsingForServiceTypes(const QString& target)
{
    if (!m_searchSocket)
        setUpSearchSocket();
    if (!m_announcementSocket)
        setUpAnnouncementSocket();
    // Only a missing search socket stops the search; without the announcement socket, replies
    // still arrive and only NOTIFY messages are missed.
    if (!m_searchSocket)
        return; // reported; the next search tries again

    // Each call sends both searches, so a target of "roku:ecp" is sent twice.
    const QString targets[] = {target.isEmpty() ? QStringLiteral("ssdp:all") : target,
                               QString::fromLatin1(kRokuSearchTarget)};
    for (const QString& each : targets) {
        const QByteArray message = searchMessage(each);
        // A short or failed write is only logged; the other target is still tried.
        if (m_searchSocket->writeDatagram(message, m_groupAddress, m_groupPort) != message.size())
            std::printf("[SSDP] Sending the search for %s failed: %s\n", qPrintable(each),
                        qPrintable(m_searchSocket->errorString()));
    }
}

bool SSDPServiceBrowser::setUpSearchSocket()
{
    // The test override wins over any interface choice.
    QHostAddress address = m_addressOverride;
    if (address.isNull())
        address = addressForInterface(availableNetworkInterfaces(), m_networkInterface);
    if (address.isNull()) {
        reportError(QStringLiteral("No usable network interface with an IPv4 address."));
        return false;
    }
    auto* socket = new QUdpSocket(this);
    QString error;
    if (!bindReusable(socket, address, 0, &error)) {
        delete socket;
        reportError(error);
        return false;
    }
    // Only a multicast group is joined; a unicast test address is sent to directly.
    if (m_groupAddress.isMulticast()) {
        const QNetworkInterface iface = interfaceWithAddress(address);
        if (iface.isValid())
            socket->setMulticastInterface(iface);
        if (!socket->joinMulticastGroup(m_groupAddress, iface)) {
            error = socket->errorString();
            delete socket;
            reportError(error);
            return false;
        }
    }
    // The lambdas hold the raw socket; closeSocket disconnects them before deleting it.
    connect(socket, &QUdpSocket::readyRead, this, [this, socket] { readDatagrams(socket); });
    connect(socket, &QUdpSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError) { reportError(socket->errorString()); });
    m_searchSocket = socket;
    // Recorded for setUpAnnouncementSocket, which joins the group on this same interface, so the
    // search socket has to be set up first.
    m_interfaceAddress = address;
    std::printf("[SSDP] Searching from %s:%u\n", qPrintable(address.toString()),
                static_cast<unsigned>(socket->localPort()));
    return true;
}

bool SSDPServiceBrowser::setUpAnnouncementSocket()
{
    auto* socket = new QUdpSocket(this);
    QString error;
    // Bound to every address on m_announcementPort; 0 lets the system pick the port.
    if (!bindReusable(socket, QHostAddress(), m_announcementPort, &error)) {
        delete socket;
        reportError(error);
        return false;
    }
    if (m_groupAddress.isMulticast()) {
        // Join on the chosen interface explicitly: with "any" the kernel picks the interface of
        // the route to the group, and announcements on the chosen one would never arrive.
        const QNetworkInterface iface = interfaceWithAddress(m_interfaceAddress);
        // When no interface carries the address, the join falls back to the system's own choice.
        const bool joined = iface.isValid() ? socket->joinMulticastGroup(m_groupAddress, iface)
                                            : socket->joinMulticastGroup(m_groupAddress);
        if (!joined) {
            error = socket->errorString();
            delete socket;
            reportError(error);
            return false;
        }
    }
    connect(socket, &QUdpSocket::readyRead, this, [this, socket] { readDatagrams(socket); });
    connect(socket, &QUdpSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError) { reportError(socket->errorString()); });
    m_announcementSocket = socket;
    return true;
}

// Called on readyRead only: the socket signals readyRead again at the next turn while datagrams
// wait (a read of ours outside it could leave the socket empty when readyRead comes, and the
// socket then stops signalling). What a batch tells goes to the delegate in one call of the next
// turn, in the order it came.
void SSDPServiceBrowser::readDatagrams(QUdpSocket* socket)
{
    QElapsedTimer spent;
    spent.start();
    QList<Report> reports;
    for (int read = 0; read < kMaxDatagramsPerTurn && socket->hasPendingDatagrams(); ++read) {
        // The read > 0 test makes the first datagram always read, even when the clock has already
        // passed the budget.
        if (read > 0 && spent.elapsed() >= kReadBudgetMs)
            break;
        const QNetworkDatagram datagram = socket->receiveDatagram(kMaxDatagramSize);
        if (!datagram.isValid())
            break;
        QHostAddress source = datagram.senderAddress();
        bool ok = false;
        const quint32 v4 = source.toIPv4Address(&ok);
        if (ok)
            source = QHostAddress(v4);
        if (std::optional<Report> report = reportForMessage(datagram.data(), source))
            reports.append(std::move(*report));
    }
    if (reports.isEmpty())
        return;
    QPointer<SSDPServiceBrowser> self(this);
    // The batch is moved into the task and delivered in arrival order on a later turn, never from
    // inside this read.
    mv::MainQueue::post([self, reports = std::move(reports)] {
        for (const Report& report : reports) {
            // The delegate may stop or end the browser from any of these calls.
            if (!self || !self->m_delegate)
                return;
            if (report.found)
                self->m_delegate->ssdpBrowserDidFindService(self, report.service);
            else
                self->m_delegate->ssdpBrowserDidRemoveService(self, report.service);
        }
    });
}

std::optional<SSDPServiceBrowser::Report> SSDPServiceBrowser::reportForMessage(const QByteArray& data,
                                                                               const QHostAddress& source)
{
    // A datagram that is not valid UTF-8 is dropped whole.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(data);
    if (decoder.hasError())
        return std::nullopt;
    const QMap<QString, QString> headers = parseHeadersFromMessage(text);
    // Any 200 reply counts as found, whatever its "st". Among NOTIFY messages only alive and
    // byebye count, and other methods, such as M-SEARCH from other hosts, are ignored.
    if (headers.value(QStringLiteral("HTTP-Status")) == QLatin1String("200"))
        return Report{SSDPService(headers, source), true};
    if (headers.value(QStringLiteral("HTTP-Method")) != QLatin1String("NOTIFY"))
        return std::nullopt;
    const QString nts = headers.value(QStringLiteral("nts"));
    if (nts == QLatin1String("ssdp:alive"))
        return Report{SSDPService(headers, source), true};
    if (nts == QLatin1String("ssdp:byebye"))
        return Report{SSDPService(headers, source), false};
    return std::nullopt;
}

void SSDPServiceBrowser::reportError(const QString& error)
{
    // Logged at once, while the delegate hears of it on a later turn.
    std::printf("[SSDP] %s\n", qPrintable(error));
    QPointer<SSDPServiceBrowser> self(this);
    mv::MainQueue::post([self, error] {
        if (self && self->m_delegate)
            self->m_delegate->ssdpBrowserDidNotStartBrowsingForServices(self, error);
    });
}

void SSDPServiceBrowser::closeSocket(QUdpSocket*& socket)
{
    if (!socket)
        return;
    // Disconnecting first keeps close() from firing the errorOccurred lambda and sending a report
    // for a socket being closed.
    socket->disconnect(this);
    if (m_groupAddress.isMulticast())
        socket->leaveMulticastGroup(m_groupAddress); // a failure does not matter
    socket->close();
    // deleteLater, because this may run from inside the socket's own readyRead handler.
    socket->deleteLater();
    socket = nullptr;
}

void SSDPServiceBrowser::stopBrowsingForServices()
{
    // Both pointers become null, so isOpen turns false and the ports read 0.
    closeSocket(m_searchSocket);
    closeSocket(m_announcementSocket);
}
