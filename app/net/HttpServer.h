#pragma once

#include "net/HttpRequest.h"
#include "net/HttpResponse.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

struct MHD_Daemon;

namespace mv {

// A local HTTP server (libmicrohttpd): one per purpose, each with its own request handler.
//
// It listens on all interfaces, IPv6 and IPv4 on one port (IPv4 only where IPv6 is not
// available), or on 127.0.0.1 only (setLoopbackOnly). Connections are kept alive between
// requests and polled by a few threads (one per core the process may run on, two to four) that
// never wait for anything: handlers that may block run on worker threads, which are kept for the
// next request rather than made per connection, and the body of a stream reply is read by a
// worker of its own. A connection that waits for its handler or its stream's producer holds no
// polling thread.
//
// Connections are shared out fairly: at most the connection limit at once, and at most the
// per-address limit from one peer address; a connection beyond either is answered 503 (and
// closed) as soon as its request head is in, so one peer can never lock the others out. Beyond
// about twice the limit in all, and the limit and the per-address limit from one address, a
// connection is closed as it is accepted.
//
// Receivers (setReceiverCheck: the hosts streamed to) are served ahead of other hosts, and the
// device streamed to (setDeviceCheck: its own address) ahead of everyone. Other hosts may hold at
// most the connection limit less the receiver reserve. The device may take any slot; when every
// slot is taken, its new connection closes an idle connection of any other host (one waiting for
// its next request head or for the body of a request), of hosts that are not receivers first, and
// takes its place, and its connections are never closed as they are accepted. Receivers other than
// the device ("link holders": whoever asks for a stream's own link) may go beyond the other hosts'
// share, but the connections of all hosts but the device together leave the device reserve free
// (half the receiver reserve, at least one slot); link holders are bound by the per-address limit
// like anyone, and give way to the device themselves. When every slot they may take is taken, a
// link holder's new connection closes an idle connection of a host that is not a receiver, or else
// one of the link holder that holds the most connections (an IPv4 address, or an IPv6 /64) when
// that one holds at least two more: link holders do not crowd each other out. ConnectionAdmission
// holds these rules.
// A connection's standing is judged again as each request head arrives: a peer known as the device
// only since the connection opened is the device's from then on, and one that stopped being a
// receiver loses its place (answered 503 when its kind holds more than its share). Without a device
// check, receivers are treated as the device. A connection of another host is closed after the
// shorter idle time-out of others (a reply it stops reading no longer holds its slot for the full
// idle time-out). Without a receiver check every peer is treated alike.
//
// A connection must deliver each complete request head in time: the first within the head time-out
// of being accepted, each next one within the keep-alive time-out of the previous reply (a request
// that trickles in line by line is cut off all the same), and the body of a request within the head
// time-out of its head. A request head beyond about 7 KiB is answered 431; a request target holding
// a raw NUL is answered 400. Only the allowed methods are accepted (GET and HEAD unless set
// otherwise; others are answered 405); a request body is read into memory up to the body limit (413
// beyond). A request whose path HttpPaths::decode refuses (traversal, encoded separators, NUL,
// malformed escapes) is answered 404 without reaching the handler.
//
// THREADS: the handler, the reply hook, the request observer and the readers of stream sources
// run on the server's threads, several at once. They must reach shared state only under a lock
// or through the main queue. The handler (with the hook and the observer) may block unless
// setHandlerMayBlock(false) said otherwise, and stream sources may block in read(); long waits
// should watch isStopping(). The observer of a request the server refuses itself runs on a
// polling thread and must not block.
//
// Configure the server (set*) before start(); start(), stop() and the destructor belong to the
// owner's thread and must never be called from a handler.
class HttpServer
{
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // May add, change or remove headers of every reply that the handler made (after file and range
    // handling, so the status is final: 200, 206, 416 or 404 for a missing file).
    using ReplyHook = std::function<void(const HttpRequest&, HttpResponse&)>;
    // Told of every request once, before it is answered, also of requests that the server refuses
    // itself (405, 413, 404 for an unsafe path, whose path() is then empty). The body is there
    // only for requests that reach the handler.
    using RequestObserver = std::function<void(const HttpRequest&)>;
    // Whether a peer is a receiver being streamed to. Runs on the polling threads, several at
    // once (never under the server's own lock): it must answer at once and never call into the
    // server.
    using ReceiverCheck = std::function<bool(const QHostAddress&)>;
    // Whether a peer is the device streamed to (its own address). Same thread rules as ReceiverCheck.
    using DeviceCheck = std::function<bool(const QHostAddress&)>;

    static constexpr std::size_t kDefaultMaxBodySize = 256 * 1024;
    static constexpr unsigned kDefaultIdleTimeoutSeconds = 600;
    static constexpr unsigned kDefaultConnectionLimit = 256;
    static constexpr unsigned kDefaultPerAddressLimit = 64;
    static constexpr unsigned kDefaultRequestHeadTimeoutSeconds = 10;
    static constexpr unsigned kDefaultKeepAliveTimeoutSeconds = 60;
    static constexpr unsigned kDefaultReceiverReserve = 16;
    static constexpr unsigned kDefaultOtherPeerIdleTimeoutSeconds = 20;

    // `name` tags the server's log lines ("[File Server] ...").
    explicit HttpServer(QString name);
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Without a handler every request is answered 404.
    void setHandler(Handler handler);
    void setReplyHook(ReplyHook hook);
    void setRequestObserver(RequestObserver observer);
    // Methods accepted (compared exactly, e.g. {"NOTIFY"}); the default is GET and HEAD.
    void setAllowedMethods(QList<QByteArray> methods);
    // Whether the handler (with the observer and the reply hook) may wait for anything; it runs on
    // a worker thread then (the default). A handler that answers at once from what it holds runs
    // on the polling thread instead, which saves two thread switches per request.
    void setHandlerMayBlock(bool mayBlock);
    void setMaxBodySize(std::size_t bytes);
    void setLoopbackOnly(bool loopbackOnly);
    // Listens on this IPv4 address only (a null address: as set by setLoopbackOnly).
    void setBindAddress(const QHostAddress& address);
    // A connection with no traffic for this long is closed (also while a reply waits for a
    // receiver that does not read).
    void setIdleTimeout(unsigned seconds);
    // Connections served at once, and from one peer address; beyond them: 503.
    void setConnectionLimit(unsigned connections);
    void setPerAddressLimit(unsigned connections);
    // The time a new connection has for its first complete request head.
    void setRequestHeadTimeout(unsigned seconds);
    // The time a kept-alive connection has, after a reply, for the next complete request head.
    void setKeepAliveTimeout(unsigned seconds);
    // The receivers, who are served ahead of other hosts (see above); none by default.
    void setReceiverCheck(ReceiverCheck check);
    // The device among the receivers (see above); without one every receiver counts as the device.
    void setDeviceCheck(DeviceCheck check);
    // The slots that only receivers may take (at most the connection limit less one).
    void setReceiverReserve(unsigned connections);
    // The idle time-out of connections from hosts other than receivers, with a receiver check;
    // 0: the idle time-out.
    void setOtherPeerIdleTimeout(unsigned seconds);

    // Starts listening on `port` (0: a port the system picks; read it back with port()). Answers
    // false, with errorString() and a log line, when the server cannot listen; start() may then be
    // called again. Starting a running server does nothing and answers true.
    bool start(quint16 port = 0);

    // Ends the replies under way to requests for `path` (decoded, as HttpRequest::path() gives it),
    // and those being made: their connections are reset, and what their sockets still held for the
    // peer is dropped (a name no longer served takes its transfers with it). A reply already handed
    // whole to its socket counts as under way while the peer has not acknowledged all of it. The
    // owner's thread.
    void endRepliesTo(const QString& path);
    // Requests whose reply the server has not finished yet (each one's last bytes handed to the
    // socket and its completion seen), on every connection.
    int requestsUnderWay() const;

    // Stops accepting connections, wakes every blocked stream source (HttpStreamSource::stop),
    // closes every connection and joins every thread. Handlers that are running are waited for.
    // The server can be started again afterwards (on a new port).
    void stop();

    bool isRunning() const { return m_daemon != nullptr; }
    // Whether stop() is under way; long waits in handlers should give up when it is.
    bool isStopping() const { return m_stopping.load(); }
    // The port listened on, 0 when not running.
    quint16 port() const { return m_port; }
    const QString& name() const { return m_name; }
    QString errorString() const { return m_errorString; }

    // What the connection threads share with the server while it runs (internal).
    struct Runtime;

private:
    QString m_name;
    Handler m_handler;
    ReplyHook m_replyHook;
    RequestObserver m_observer;
    QList<QByteArray> m_methods{"GET", "HEAD"};
    std::size_t m_maxBodySize = kDefaultMaxBodySize;
    bool m_handlerMayBlock = true;
    bool m_loopbackOnly = false;
    QHostAddress m_bindAddress;
    unsigned m_idleTimeout = kDefaultIdleTimeoutSeconds;
    unsigned m_connectionLimit = kDefaultConnectionLimit;
    unsigned m_perAddressLimit = kDefaultPerAddressLimit;
    unsigned m_headTimeout = kDefaultRequestHeadTimeoutSeconds;
    unsigned m_keepAliveTimeout = kDefaultKeepAliveTimeoutSeconds;
    ReceiverCheck m_receiverCheck;
    DeviceCheck m_deviceCheck;
    unsigned m_receiverReserve = kDefaultReceiverReserve;
    unsigned m_otherIdleTimeout = kDefaultOtherPeerIdleTimeoutSeconds;

    MHD_Daemon* m_daemon = nullptr;
    std::unique_ptr<Runtime> m_runtime;
    std::atomic<bool> m_stopping{false};
    quint16 m_port = 0;
    QString m_errorString;
};

} // namespace mv
