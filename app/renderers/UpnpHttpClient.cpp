/*
 * Sends each UPnP HTTP request over its own TCP connection and hands the parsed reply, or an
 * error, to the caller's completion. send builds the wire bytes with requestBytes and creates a
 * Pending entry that holds the socket, two timers and a reply parser. It then connects the
 * socket's signals: connected writes the bytes, while readyRead, disconnected and a remote close
 * go to readReply, and other socket errors and the timers go to finish. readReply drains the
 * socket into the parser and calls finish once the parser stops asking for more. finish takes the
 * entry out of m_pending, closes the socket, parks the entry in m_finished until a later
 * event-loop turn, and then runs the completion; m_alive lets queued callbacks tell whether the
 * client still exists.
 */
#include "renderers/UpnpHttpClient.h"

#include "net/SendsInFlight.h"
#include "platform/MainQueue.h"
#include "renderers/UpnpHttpReplyParser.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace mv {

namespace {

// What is read from the socket at a time (and what the socket may hold unread).
constexpr qint64 kReadPieceSize = 64 * 1024;

} // namespace

// Scans the headers in order and returns the first match. A header that is absent and one sent
// with an empty value both give an empty array.
QByteArray UpnpHttpResponse::header(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

// Tells an absent header from one with an empty value, which header() cannot do.
bool UpnpHttpResponse::hasHeader(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Per-request state, owned through m_pending and then m_finished; the socket is freed separately
// with deleteLater. timer bounds the whole request; connectTimer bounds connecting plus sending,
// and written is counted against requestSize to know when sending is done.
struct UpnpHttpClient::Pending
{
    Pending(qint64 limit, bool replyToHead) : maxSize(limit), parser(limit, replyToHead) {}

    QTcpSocket* socket = nullptr;
    QTimer timer;
    QTimer connectTimer;
    qint64 requestSize = 0;
    qint64 written = 0;
    qint64 maxSize;
    UpnpHttpReplyParser parser;
    Completion completion;
};

namespace {

// Maps Qt socket errors to UPPError kinds: a socket timeout becomes Timeout, NetworkError and
// UnknownSocketError become NetworkUnreachable with its fixed code, and anything else becomes
// Transport carrying the Qt error number.
UPPError errorForSocket(QAbstractSocket::SocketError code, const QString& text)
{
    switch (code) {
    case QAbstractSocket::SocketTimeoutError:
        return UPPError::make(UPPError::Timeout, -1, text);
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::UnknownSocketError:
        // ENETUNREACH, EHOSTUNREACH and EADDRNOTAVAIL on connect end up here.
        return UPPError::make(UPPError::NetworkUnreachable, UPPError::kNetworkUnreachableCode, text);
    default:
        return UPPError::make(UPPError::Transport, static_cast<int>(code), text);
    }
}

// A header line's name or value as it may go on the wire: no line breaks.
QByteArray oneLine(QByteArray text)
{
    // A value such as "a\r\nB: c" goes out as "a  B: c", which keeps it on one line so it cannot
    // end the header or start another one.
    text.replace('\r', ' ');
    text.replace('\n', ' ');
    return text;
}

// The comparison ignores case, so a caller's "host" or "CONTENT-LENGTH" suppresses the default
// that requestBytes would add.
bool hasHeaderNamed(const QList<UpnpHttpRequest::Header>& headers, const char* name)
{
    return std::any_of(headers.begin(), headers.end(), [name](const UpnpHttpRequest::Header& header) {
        return header.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

} // namespace

// Queued lambdas hold weak copies of this flag; once the client is destroyed, those copies expire
// and the callbacks do nothing.
UpnpHttpClient::UpnpHttpClient() : m_alive(std::make_shared<bool>(true)) {}

// The releaseFinished call posted by finish cannot run after this, because m_alive expires, so any
// parked entries are freed here.
UpnpHttpClient::~UpnpHttpClient()
{
    abortAll();
    qDeleteAll(m_finished);
}

int UpnpHttpClient::pendingCount() const
{
    return static_cast<int>(m_pending.size());
}

void UpnpHttpClient::abortAll()
{
    // The list is copied and cleared first, so no entry counts as pending while it is torn down.
    // Deleting an entry also destroys its timers, and no completion is called.
    const auto pending = m_pending;
    m_pending.clear();
    for (Pending* entry : pending) {
        entry->timer.stop();
        entry->connectTimer.stop();
        entry->socket->disconnect();
        entry->socket->abort();
        entry->socket->deleteLater();
        delete entry;
    }
}

QByteArray UpnpHttpClient::requestBytes(const UpnpHttpRequest& request)
{
    QByteArray target = request.url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (request.url.hasQuery())
        target += '?' + request.url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = request.url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (request.url.port() > 0 && request.url.port() != 80)
        host += ':' + QByteArray::number(request.url.port());

    QByteArray bytes = oneLine(request.method) + ' ' + oneLine(target) + " HTTP/1.1\r\n";
    if (!hasHeaderNamed(request.headers, "Host"))
        bytes += "Host: " + host + "\r\n";
    for (const auto& header : request.headers)
        bytes += oneLine(header.first) + ": " + oneLine(header.second) + "\r\n";
    // An empty POST still gets "Content-Length: 0"; an empty GET gets no Content-Length at all.
    if (!hasHeaderNamed(request.headers, "Content-Length") &&
        (!request.body.isEmpty() || request.method == "POST"))
        bytes += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    // Closing after the reply matches the one-connection-per-request design, and it lets a reply
    // without a length end when the connection ends.
    if (!hasHeaderNamed(request.headers, "Connection"))
        bytes += "Connection: close\r\n";
    bytes += "\r\n";
    bytes += request.body;
    return bytes;
}

void UpnpHttpClient::send(const UpnpHttpRequest& request, Completion completion)
{
    // Replacing a null completion with an empty one means later code can call it without checking.
    if (!completion)
        completion = [](const UpnpHttpResponse&) {};
    // A URL that is refused never opens a socket. The error is posted, so it reaches the
    // completion on a later turn of the event loop.
    if (!request.url.isValid() || request.url.scheme() != QLatin1String("http") ||
        request.url.host().isEmpty()) {
        UpnpHttpResponse response;
        response.error = UPPError::make(UPPError::Transport, -1,
                                        QStringLiteral("Refused URL: %1").arg(request.url.toString()));
        // Never call back from inside send(); the client may be gone by then, so keep it weak.
        std::weak_ptr<bool> alive = m_alive;
        MainQueue::post([alive, completion, response] {
            if (alive.lock())
                completion(response);
        });
        return;
    }

    // The parser is given the response limit as its body bound, and it is told that the request is
    // HEAD so it expects no body.
    auto* entry = new Pending(request.maxResponseSize, request.method == "HEAD");
    auto* socket = new QTcpSocket;
    // Receivers are on the local network: never through a system proxy, whose lookup (libproxy, on
    // a thread of its own) the connecting thread would wait for, however busy the machine.
    socket->setProxy(QNetworkProxy::NoProxy);
    entry->socket = socket;
    entry->completion = std::move(completion);
    m_pending.append(entry);
    // The socket holds no more than a piece unread: a peer that sends faster waits for us.
    socket->setReadBufferSize(kReadPieceSize);

    // The lambda keeps its own copy of the bytes and writes them only once the connection is up.
    const QByteArray bytes = requestBytes(request);
    entry->requestSize = bytes.size();
    QObject::connect(socket, &QTcpSocket::connected, socket, [socket, bytes] { socket->write(bytes); });
    // Once the whole request has been written, connectTimer stops, and only the overall timer
    // bounds the wait for the reply.
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [entry](qint64 count) {
        entry->written += count;
        if (entry->written >= entry->requestSize)
            entry->connectTimer.stop();
    });
    // Each connection uses the socket as its context, so it ends when the socket's connections are
    // dropped or the socket is deleted.
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, entry] { readReply(entry); });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, entry] { readReply(entry); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [this, entry](QAbstractSocket::SocketError code) {
                         // A remote close is how a reply without a length ends. readReply then
                         // lets the parser decide whether the reply is complete or was cut short.
                         if (code == QAbstractSocket::RemoteHostClosedError) {
                             readReply(entry);
                             return;
                         }
                         UpnpHttpResponse response;
                         response.error = errorForSocket(code, entry->socket->errorString());
                         finish(entry, std::move(response));
                     });

    entry->timer.setSingleShot(true);
    QObject::connect(&entry->timer, &QTimer::timeout, socket, [this, entry] {
        UpnpHttpResponse response;
        response.error = UPPError::make(UPPError::Timeout, -1, QStringLiteral("The request timed out."));
        finish(entry, std::move(response));
    });
    // A timeoutMs of 0 or below becomes 1 ms.
    entry->timer.start(std::max(1, request.timeoutMs));
    // The connect deadline is armed only when it is shorter than the overall one. For example,
    // 2000 with 5000 arms both timers, while 6000 with 5000 leaves only the 5000 ms timer.
    if (request.connectTimeoutMs > 0 && request.connectTimeoutMs < request.timeoutMs) {
        entry->connectTimer.setSingleShot(true);
        QObject::connect(&entry->connectTimer, &QTimer::timeout, socket, [this, entry] {
            UpnpHttpResponse response;
            response.error = UPPError::make(UPPError::Timeout, -1,
                                            QStringLiteral("The host did not take the connection in time."));
            finish(entry, std::move(response));
        });
        entry->connectTimer.start(request.connectTimeoutMs);
    }
    // With no port in the URL, the connection goes to port 80.
    socket->connectToHost(request.url.host(), quint16(request.url.port(80)));
    SendsInFlight::instance().track(socket);
}

void UpnpHttpClient::readReply(Pending* entry)
{
    // An entry that has already been finished or aborted is ignored.
    if (!m_pending.contains(entry))
        return;
    QTcpSocket* socket = entry->socket;
    UpnpHttpReplyParser::State state = entry->parser.state();
    // Reads at most 64 KiB at a time until the parser stops needing more or the socket is empty.
    // Bytes after a finished reply are left unread and are dropped when the socket is aborted.
    while (state == UpnpHttpReplyParser::State::NeedMore && socket->bytesAvailable() > 0)
        state = entry->parser.feed(socket->read(kReadPieceSize));
    // Once the socket is no longer connected, a reply still waiting for bytes can only end here.
    // Only a body that runs to the close completes; anything else becomes Invalid.
    if (state == UpnpHttpReplyParser::State::NeedMore && socket->state() != QAbstractSocket::ConnectedState)
        state = entry->parser.connectionClosed();

    UpnpHttpResponse response;
    switch (state) {
    // Returns to wait for the next readyRead or disconnected signal.
    case UpnpHttpReplyParser::State::NeedMore:
        return;
    case UpnpHttpReplyParser::State::Complete:
        // Any status is passed on here without an error, including statuses outside 200-299.
        response.status = entry->parser.status();
        response.headers = entry->parser.headers();
        response.body = entry->parser.body();
        break;
    case UpnpHttpReplyParser::State::TooLarge:
        response.error =
            UPPError::make(UPPError::TooLarge, -1,
                           QStringLiteral("The answer is larger than %1 bytes.").arg(entry->maxSize));
        break;
    case UpnpHttpReplyParser::State::Invalid:
        response.error = UPPError::make(
            UPPError::Transport, -1,
            QStringLiteral("A bad answer: %1.").arg(QString::fromLatin1(entry->parser.error())));
        break;
    }
    finish(entry, std::move(response));
}

// This is posted by finish, so entries are deleted outside the timer or socket signal that ended
// them.
void UpnpHttpClient::releaseFinished()
{
    qDeleteAll(m_finished);
    m_finished.clear();
}

void UpnpHttpClient::finish(Pending* entry, UpnpHttpResponse response)
{
    // If the entry is no longer pending, the call does nothing. This way a late timeout or error
    // after an answer, or after abortAll, cannot finish a request twice.
    if (!m_pending.removeOne(entry))
        return;
    entry->timer.stop();
    entry->connectTimer.stop();
    // Closed at once: nothing is read or written on it any more.
    entry->socket->disconnect();
    entry->socket->abort();
    entry->socket->deleteLater();
    // The completion is moved out, because the entry it lives in may be freed before the next
    // event-loop turn.
    Completion completion = std::move(entry->completion);
    // This may run inside a signal of the entry's own timer: free it later, or with the client.
    m_finished.append(entry);
    std::weak_ptr<bool> alive = m_alive;
    MainQueue::post([this, alive] {
        if (alive.lock())
            releaseFinished();
    });
    // The completion runs last, after the entry has left m_pending, so pendingCount already leaves
    // this request out.
    completion(response);
}

} // namespace mv
