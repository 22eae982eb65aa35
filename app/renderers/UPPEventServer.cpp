/*
 * Runs the NOTIFY receiver, an HTTP server bound to one IPv4 address and made on the first start.
 * Its handler checks each request on a server thread with checkRequest and posts accepted ones to
 * the main thread, where requestRecieved hands them to the delegate. A shared Guard lets those
 * posted calls find this server, or find nothing once it is destroyed. The static helpers pick the
 * bind address, build the callback URL and decode gzip bodies.
 */
#include "renderers/UPPEventServer.h"

#include "base/MVNetworkUtils.h"
#include "net/HttpRequest.h"
#include "net/HttpResponse.h"
#include "net/HttpServer.h"
#include "platform/MainQueue.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

// Posted handler calls hold this only through weak pointers. The destructor clears server, so a
// notification still in the queue is dropped instead of reaching a destroyed object.
struct UPPEventServer::Guard
{
    UPPEventServer* server = nullptr; // read and cleared on the main thread only
};

UPPEventServer::UPPEventServer() : m_guard(std::make_shared<Guard>())
{
    m_guard->server = this;
}

UPPEventServer::~UPPEventServer()
{
    // Cleared before the server stops, so anything a request still being answered posts finds no
    // server.
    m_guard->server = nullptr;
    stopServer();
}

bool UPPEventServer::isRunning() const
{
    return m_webServer && m_webServer->isRunning();
}

quint16 UPPEventServer::port() const
{
    return isRunning() ? m_webServer->port() : 0;
}

// Matches only an IPv4 entry with exactly this interface name. An empty name, or an interface with
// only IPv6, gives a null address.
QHostAddress UPPEventServer::addressOfInterface(const QString& interfaceName)
{
    if (interfaceName.isEmpty())
        return {};
    for (const MVNetworkInterfaceAddress& entry : MVNetworkUtils::interfaceTable()) {
        if (entry.name == interfaceName && entry.family == AF_INET)
            return QHostAddress(entry.address);
    }
    return {};
}

bool UPPEventServer::startServerAtInterface(const QString& interfaceName, const QHostAddress& address)
{
    // Already running gives true at once, even when another address is asked for; to move the
    // server, stop it first.
    if (isRunning())
        return true;
    // A given address takes priority over the interface. A null or IPv6 result fails the protocol
    // check below.
    const QHostAddress bindAddress = address.isNull() ? addressOfInterface(interfaceName) : address;
    if (bindAddress.protocol() != QAbstractSocket::IPv4Protocol) {
        std::printf("[UPnP] The event server has no address to listen on (interface %s).\n",
                    interfaceName.isEmpty() ? "automatic" : qPrintable(interfaceName));
        return false;
    }
    // The server object, its limits and its handler are made once and kept across stop and start;
    // each start sets only the bind address.
    if (!m_webServer) {
        m_webServer = std::make_unique<mv::HttpServer>(QStringLiteral("Event Server"));
        m_webServer->setAllowedMethods({"NOTIFY"});
        m_webServer->setMaxBodySize(kMaxBodySize);
        m_webServer->setIdleTimeout(10);
        m_webServer->setKeepAliveTimeout(10);
        // A renderer sends an event or two at once; no one address may take every slot.
        m_webServer->setConnectionLimit(64);
        m_webServer->setPerAddressLimit(8);
        // The renderers subscribed to are its receivers: other hosts never hold the slots they need.
        m_webServer->setReceiverCheck(
            [this](const QHostAddress& peer) { return m_subscribedHosts.isDevice(peer); });
        // The handler runs on a server thread and holds only a weak guard, never this, so it
        // cannot reach a destroyed UPPEventServer.
        std::weak_ptr<Guard> guard = m_guard;
        m_webServer->setHandler([guard](const mv::HttpRequest& request) {
            UPPEventNotification notification;
            bool ok = false;
            // The HTTP answer goes back on the server thread whether or not the notification is
            // passed on.
            mv::HttpResponse response = checkRequest(request, &notification, &ok);
            if (ok) {
                // The notification is copied into the posted call, and the guard is tested on the
                // main thread, which is the only thread that clears it.
                mv::MainQueue::post([guard, notification] {
                    const auto alive = guard.lock();
                    if (alive && alive->server)
                        alive->server->requestRecieved(notification);
                });
            }
            return response;
        });
    }
    m_webServer->setBindAddress(bindAddress);
    // Port 0 lets the system pick a free port, which port() then reads back.
    if (!m_webServer->start(0)) {
        std::printf("[UPnP] The event server did not start: %s\n", qPrintable(m_webServer->errorString()));
        return false;
    }
    // Recorded only after a successful start, so boundAddress and the callback URL name the
    // address actually listened on.
    m_address = bindAddress;
    std::printf("[UPnP] Event server listening on %s:%u (interface %s)\n", qPrintable(bindAddress.toString()),
                static_cast<unsigned>(port()),
                interfaceName.isEmpty() ? "automatic" : qPrintable(interfaceName));
    return true;
}

QHostAddress UPPEventServer::boundAddress() const
{
    return isRunning() ? m_address : QHostAddress();
}

void UPPEventServer::stopServer()
{
    // The server object is kept, so a later start reuses its limits and handler.
    if (m_webServer && m_webServer->isRunning())
        m_webServer->stop();
}

// Finds the address through the routing table without sending anything: connecting a UDP socket
// picks the outgoing interface, and getsockname reports that interface's address. A non-IPv4 host
// or any socket failure gives null.
QHostAddress UPPEventServer::localAddressTowards(const QHostAddress& host)
{
    bool ok = false;
    const quint32 ip = host.toIPv4Address(&ok);
    if (!ok)
        return {};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(9); // connecting a UDP socket sends nothing
    remote.sin_addr.s_addr = htonl(ip);
    QHostAddress local;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        sockaddr_in name{};
        socklen_t length = sizeof name;
        // A zero address means the system chose no route.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) == 0 && name.sin_addr.s_addr != 0)
            local = QHostAddress(ntohl(name.sin_addr.s_addr));
    }
    ::close(fd);
    return local;
}

QUrl UPPEventServer::eventServerCallbackURL() const
{
    if (!isRunning())
        return {};
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(m_address.toString());
    url.setPort(port());
    url.setPath(QStringLiteral("/Event"));
    return url;
}

// Decodes in 16 KiB steps into out, which is left empty on any failure.
bool UPPEventServer::gunzip(const QByteArray& compressed, std::size_t limit, QByteArray* out)
{
    out->clear();
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    char buffer[16384];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END)
            break;
        out->append(buffer, static_cast<qsizetype>(sizeof buffer - stream.avail_out));
        // The size is checked after each step, so output can pass the limit by up to one buffer
        // before the check fails. With a 256 KiB limit, a body that inflates to 256 KiB plus one
        // byte fails.
        if (static_cast<std::size_t>(out->size()) > limit) {
            status = Z_BUF_ERROR;
            break;
        }
        // All input is consumed, output space is left over and the stream has not ended, so the
        // data stops in the middle.
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            status = Z_DATA_ERROR; // truncated
            break;
        }
    }
    inflateEnd(&stream);
    // Only a complete stream counts. A bad, truncated or oversized body returns false with out
    // empty.
    if (status != Z_STREAM_END)
        out->clear();
    return status == Z_STREAM_END;
}

// The checks run in order and the first failure sets the status: a wrong method gives 405, a wrong
// path 404, bad NT or NTS or a missing SID 412, a gzip body that cannot be decoded or is oversized
// 413, and any other encoding 415. Only a 200 sets ok and fills accepted; the body is not parsed
// here.
mv::HttpResponse UPPEventServer::checkRequest(const mv::HttpRequest& request, UPPEventNotification* accepted,
                                              bool* ok)
{
    *ok = false;
    if (request.method() != "NOTIFY")
        return mv::HttpResponse::error(405);
    if (request.path().compare(QLatin1String("/Event"), Qt::CaseInsensitive) != 0)
        return mv::HttpResponse::error(404);
    if (request.header("NT").trimmed() != "upnp:event" ||
        request.header("NTS").trimmed() != "upnp:propchange")
        return mv::HttpResponse::error(412);
    const QByteArray sid = request.header("SID").trimmed();
    if (sid.isEmpty())
        return mv::HttpResponse::error(412);
    QByteArray body = request.body();
    const QByteArray encoding = request.header("Content-Encoding").trimmed().toLower();
    // The encoding is compared trimmed and lower-cased, and an empty value or identity keeps the
    // body as received.
    if (encoding == "gzip") {
        QByteArray inflated;
        if (!gunzip(body, kMaxBodySize, &inflated))
            return mv::HttpResponse::error(413);
        body = inflated;
    } else if (!encoding.isEmpty() && encoding != "identity") {
        return mv::HttpResponse::error(415);
    }
    accepted->sid = QString::fromUtf8(sid);
    accepted->peerAddress = request.peerAddress();
    accepted->body = body;
    *ok = true;
    // An empty 200 answer.
    return mv::HttpResponse::data({}, {}, 200);
}

// Reached only through the posted handler call; without a delegate the notification is dropped.
void UPPEventServer::requestRecieved(const UPPEventNotification& notification)
{
    if (m_delegate)
        m_delegate->eventReceived(notification);
}
