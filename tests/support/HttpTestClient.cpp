/*
 * Implements a blocking HTTP/1.x client over a raw loopback socket. fill appends received bytes to
 * m_buffer, and readLine and readExactly consume from its front, so bytes read past one reply stay
 * there for the next. Every reader takes one absolute deadline that is shared across the calls of
 * a single read. readHeadUntil parses the status line and headers; readPieceUntil then yields the
 * body piece by piece under chunked, Content-Length or close framing, and readReply loops over
 * pieces until an empty one. A reply's head must be read before its pieces, and m_lengthBodyRead,
 * reset by each head, makes a Content-Length body come out once and then as an empty piece.
 */
#include "support/HttpTestClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace mv::test {

using Clock = std::chrono::steady_clock;

bool HttpReply::hasHeader(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Names are compared without regard to case; the first match wins, so a repeated header yields its
// first value.
QByteArray HttpReply::header(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

// With no source address, the kernel picks the local address.
HttpTestConnection::HttpTestConnection(quint16 port) : HttpTestConnection(port, nullptr) {}

HttpTestConnection::HttpTestConnection(quint16 port, const char* sourceAddress)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    // Binding before connect fixes the source address; a malformed address or a failed bind leaves
    // m_fd at -1, which is the only sign of failure.
    if (sourceAddress) {
        // Every 127/8 address is the loopback's on Linux: no set-up needed.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, sourceAddress, &source.sin_addr) != 1 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

HttpTestConnection::~HttpTestConnection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool HttpTestConnection::send(const QByteArray& bytes)
{
    qsizetype sent = 0;
    // The loop is needed because send may write fewer bytes than asked; MSG_NOSIGNAL makes writing
    // to a closed peer return an error instead of raising SIGPIPE.
    while (m_fd >= 0 && sent < bytes.size()) {
        const ssize_t count =
            ::send(m_fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += count;
    }
    return m_fd >= 0;
}

bool HttpTestConnection::fill(Clock::time_point deadline)
{
    // After the end of stream has been seen, this returns false without polling, so callers stop
    // at whatever is already buffered.
    if (m_fd < 0 || m_closed)
        return false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry{m_fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        // A time-out or poll error leaves m_closed false, which is how readPieceUntil tells a
        // time-out from the end of the stream.
        if (ready <= 0)
            return false;
        char chunk[65536];
        const ssize_t count = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR)
            continue;
        // recv returning 0 is an orderly close; an error also marks the connection closed.
        if (count <= 0) {
            m_closed = true;
            return false;
        }
        m_buffer.append(chunk, count);
        // Each call does only one recv, and callers loop until they have enough.
        return true;
    }
}

std::optional<QByteArray> HttpTestConnection::readLine(Clock::time_point deadline)
{
    for (;;) {
        // Only CRLF ends a line. A buffer of "HTTP/1.1 200 OK\r\nX" yields the status line and
        // keeps "X".
        const qsizetype end = m_buffer.indexOf("\r\n");
        if (end >= 0) {
            QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 2);
            return line;
        }
        if (!fill(deadline))
            return std::nullopt;
    }
}

bool HttpTestConnection::readExactly(qsizetype count, QByteArray& out, Clock::time_point deadline)
{
    // On failure the buffered bytes stay in place and out is left unchanged.
    while (m_buffer.size() < count) {
        if (!fill(deadline))
            return false;
    }
    out.append(m_buffer.left(count));
    m_buffer.remove(0, count);
    return true;
}

std::optional<HttpReply> HttpTestConnection::readHeadUntil(Clock::time_point deadline)
{
    HttpReply reply;
    const auto statusLine = readLine(deadline);
    // Only HTTP/1.x status lines are accepted; a non-numeric code gives status 0 through toInt.
    if (!statusLine || !statusLine->startsWith("HTTP/1."))
        return std::nullopt;
    const QList<QByteArray> parts = statusLine->split(' ');
    if (parts.size() < 2)
        return std::nullopt;
    reply.status = parts[1].toInt();
    for (;;) {
        const auto line = readLine(deadline);
        if (!line)
            return std::nullopt;
        if (line->isEmpty())
            break;
        const qsizetype colon = line->indexOf(':');
        // A missing colon or an empty name rejects the whole reply; values are trimmed, so
        // "Content-Length:  5 " gives "5".
        if (colon <= 0)
            return std::nullopt;
        reply.headers.append({line->left(colon).trimmed(), line->mid(colon + 1).trimmed()});
    }
    // A substring test on the lowercased value, so "gzip, Chunked" also counts.
    reply.chunked = reply.header("Transfer-Encoding").toLower().contains("chunked");
    // This reset lets the next reply's Content-Length body be read.
    m_lengthBodyRead = false;
    return reply;
}

std::optional<QByteArray> HttpTestConnection::readPieceUntil(const HttpReply& head,
                                                             Clock::time_point deadline)
{
    if (head.chunked) {
        const auto sizeLine = readLine(deadline);
        if (!sizeLine)
            return std::nullopt;
        bool ok = false;
        // The size is hexadecimal and extensions after ';' are dropped: "1a;x=y" gives 26.
        const qsizetype size = sizeLine->split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            return std::nullopt;
        QByteArray data;
        // The last chunk: trailer lines are skipped up to the empty line, and the empty result
        // then marks the end of the body.
        if (size == 0) {
            for (;;) { // trailer
                const auto line = readLine(deadline);
                if (!line)
                    return std::nullopt;
                if (line->isEmpty())
                    return data;
            }
        }
        if (!readExactly(size, data, deadline))
            return std::nullopt;
        // Each chunk's data must be followed directly by CRLF; anything else is broken framing.
        const auto end = readLine(deadline);
        if (!end || !end->isEmpty())
            return std::nullopt;
        return data;
    }
    // The whole body comes out as one piece, then empty arrays; "Content-Length: 0" ends at once,
    // and a non-numeric length gives nullopt.
    if (head.hasHeader("Content-Length")) {
        QByteArray data;
        if (!m_lengthBodyRead) {
            bool ok = false;
            const qsizetype length = head.header("Content-Length").toLongLong(&ok);
            if (!ok || !readExactly(length, data, deadline))
                return std::nullopt;
            m_lengthBodyRead = true;
        }
        return data;
    }
    // Delimited by the end of the connection.
    if (m_buffer.isEmpty() && !fill(deadline))
        return m_closed ? std::optional<QByteArray>(QByteArray()) : std::nullopt;
    // Whatever is buffered is handed over; an empty buffer with the connection closed gives the
    // empty end marker, while a time-out without a close gives nullopt.
    return std::exchange(m_buffer, QByteArray());
}

std::optional<HttpReply> HttpTestConnection::readHead(std::chrono::milliseconds timeout)
{
    return readHeadUntil(Clock::now() + timeout);
}

std::optional<QByteArray> HttpTestConnection::readPiece(const HttpReply& head,
                                                        std::chrono::milliseconds timeout)
{
    return readPieceUntil(head, Clock::now() + timeout);
}

std::optional<HttpReply> HttpTestConnection::readReply(bool head, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    auto reply = readHeadUntil(deadline);
    // Replies to HEAD and replies with 204, 304 or 1xx carry no body and are returned with
    // complete still false.
    if (!reply || head || reply->status == 204 || reply->status == 304 || reply->status / 100 == 1)
        return reply;
    for (;;) {
        const auto piece = readPieceUntil(*reply, deadline);
        if (!piece)
            return std::nullopt;
        // An empty piece ends the body; for Content-Length this comes right after its single
        // piece.
        if (piece->isEmpty())
            break;
        reply->body += *piece;
    }
    reply->complete = true;
    return reply;
}

bool HttpTestConnection::waitForClose(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    // Incoming data is discarded until the connection closes or the deadline passes; the result is
    // also true if the close was seen earlier.
    while (fill(deadline)) {
    }
    return m_closed;
}

QByteArray requestText(const QByteArray& method, const QByteArray& target,
                       const QList<QByteArray>& headerLines, const QByteArray& body,
                       const QByteArray& version)
{
    QByteArray text = method + ' ' + target + ' ' + version + "\r\nHost: 127.0.0.1\r\n";
    for (const QByteArray& line : headerLines)
        text += line + "\r\n";
    // The length is added only for a non-empty body, after the caller's lines: body "abc" gives
    // "Content-Length: 3".
    if (!body.isEmpty())
        text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    text += "\r\n" + body;
    return text;
}

std::optional<HttpReply> httpRequest(quint16 port, const QByteArray& method, const QByteArray& target,
                                     const QList<QByteArray>& headerLines, const QByteArray& body)
{
    return httpRequestFrom(nullptr, port, method, target, headerLines, body);
}

std::optional<HttpReply> httpRequestFrom(const char* sourceAddress, quint16 port, const QByteArray& method,
                                         const QByteArray& target, const QList<QByteArray>& headerLines,
                                         const QByteArray& body)
{
    HttpTestConnection connection(port, sourceAddress);
    if (!connection.isConnected() || !connection.send(requestText(method, target, headerLines, body)))
        return std::nullopt;
    // Only the exact method "HEAD" skips the body; the connection closes when the function
    // returns.
    return connection.readReply(method == "HEAD");
}

} // namespace mv::test
