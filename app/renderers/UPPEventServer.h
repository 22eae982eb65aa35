#pragma once

#include "net/StreamReceiver.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUrl>

#include <memory>

namespace mv {
class HttpRequest;
class HttpResponse;
class HttpServer;
} // namespace mv

// One NOTIFY that passed the server's checks, as the manager sees it on the main thread.
struct UPPEventNotification
{
    QString sid;
    QHostAddress peerAddress;
    QByteArray body; // decoded when it came gzip-compressed
};

class UPPEventServerDelegate
{
public:
    virtual ~UPPEventServerDelegate() = default;
    // On the main thread.
    virtual void eventReceived(const UPPEventNotification& notification) = 0;
};

// The local HTTP server that receives GENA NOTIFY requests on "/Event" (path compared without
// regard to case), listening on one local address only. A request is answered 200 once its method, path, NT
// ("upnp:event"), NTS
// ("upnp:propchange") and SID have been checked; other paths get 404, a failed check 412, a body
// over 256 KiB (also after gzip decoding) 413. Accepted requests reach the delegate on the main
// thread, which looks the SID and the sender up before reading the body. The hosts subscribed to
// are its receivers: their NOTIFYs are served whatever other hosts hold (setSubscribedHosts).
class UPPEventServer
{
public:
    static constexpr std::size_t kMaxBodySize = 256 * 1024;

    UPPEventServer();
    ~UPPEventServer();
    UPPEventServer(const UPPEventServer&) = delete;
    UPPEventServer& operator=(const UPPEventServer&) = delete;

    void setEventDelegate(UPPEventServerDelegate* delegate) { m_delegate = delegate; }
    // The addresses of the hosts whose events are awaited (those of the subscriptions' event URLs):
    // they are served ahead of other hosts, who may never hold every slot nor keep them from these
    // (HttpServer::setReceiverCheck). May be set at any time, also while the server runs.
    void setSubscribedHosts(const QList<QHostAddress>& hosts) { m_subscribedHosts.setDeviceAddresses(hosts); }
    QList<QHostAddress> subscribedHosts() const { return m_subscribedHosts.deviceAddresses(); }

    // Starts on a port the system picks, listening only on `address`, or when that is null on the
    // first IPv4 address of the named interface. False (and logged) when there is no such address
    // or the server cannot listen.
    bool startServerAtInterface(const QString& interfaceName, const QHostAddress& address = {});
    void stopServer();
    bool isRunning() const;
    quint16 port() const;
    // The address listened on (null when not running).
    QHostAddress boundAddress() const;

    // "http://<address>:<port>/Event"; empty when the server is not running.
    QUrl eventServerCallbackURL() const;
    // The first IPv4 address of an interface; null when it has none.
    static QHostAddress addressOfInterface(const QString& interfaceName);
    // The local IPv4 address the system would send from to reach the host; null when none.
    static QHostAddress localAddressTowards(const QHostAddress& host);

    // Checks a request (on a server thread) and answers it; an accepted one is described in
    // `accepted`.
    static mv::HttpResponse checkRequest(const mv::HttpRequest& request, UPPEventNotification* accepted,
                                         bool* ok);
    // Inflates a gzip body; false when it is broken or larger than the limit.
    static bool gunzip(const QByteArray& compressed, std::size_t limit, QByteArray* out);

    // On the main thread: hands an accepted request to the delegate.
    void requestRecieved(const UPPEventNotification& notification);

private:
    struct Guard;
    // The subscribed hosts, as the device addresses of a receiver (thread-safe: the HTTP server's
    // threads test them).
    mv::StreamReceiver m_subscribedHosts;
    std::unique_ptr<mv::HttpServer> m_webServer;
    QHostAddress m_address;
    std::shared_ptr<Guard> m_guard;
    UPPEventServerDelegate* m_delegate = nullptr;
};
