#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <chrono>
#include <optional>

namespace mv::test {

// A reply read off the wire, with its framing checked.
struct HttpReply
{
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool chunked = false;
    bool complete = false; // the body was read to the end its framing gives

    bool hasHeader(const QByteArray& name) const;
    QByteArray header(const QByteArray& name) const;
};

// A blocking HTTP/1.x client over one TCP connection to 127.0.0.1, writing requests byte for byte
// as given (so that tests can send what ordinary clients would clean up) and parsing replies
// strictly: a reply with broken chunked framing is not returned.
class HttpTestConnection
{
public:
    explicit HttpTestConnection(quint16 port);
    // From another loopback address ("127.0.0.2"): a second host as the server sees it.
    HttpTestConnection(quint16 port, const char* sourceAddress);
    ~HttpTestConnection();

    HttpTestConnection(const HttpTestConnection&) = delete;
    HttpTestConnection& operator=(const HttpTestConnection&) = delete;

    bool isConnected() const { return m_fd >= 0; }
    bool send(const QByteArray& bytes);

    // Reads one reply; a reply to HEAD has no body. Answers nullopt when the connection closes
    // early, the framing is broken or the time-out passes.
    std::optional<HttpReply> readReply(bool head = false,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // For bodies read as they come: the status line and headers, then the body piece by piece
    // (a chunk, the bytes of a Content-Length body or whatever arrived before the connection
    // closed). readPiece answers an empty array at the end of the body and nullopt for broken
    // framing or when the time-out passes.
    std::optional<HttpReply> readHead(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::optional<QByteArray> readPiece(const HttpReply& head,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Whether the server closed the connection (end of stream seen within the time-out).
    bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    std::optional<QByteArray> readLine(std::chrono::steady_clock::time_point deadline);
    bool readExactly(qsizetype count, QByteArray& out, std::chrono::steady_clock::time_point deadline);
    std::optional<HttpReply> readHeadUntil(std::chrono::steady_clock::time_point deadline);
    std::optional<QByteArray> readPieceUntil(const HttpReply& head,
                                             std::chrono::steady_clock::time_point deadline);

    int m_fd = -1;
    bool m_closed = false;
    bool m_lengthBodyRead = false;
    QByteArray m_buffer;
};

// Sends one request ("METHOD target HTTP/1.1" plus the given header lines and body) on a new
// connection and reads the reply.
std::optional<HttpReply> httpRequest(quint16 port, const QByteArray& method, const QByteArray& target,
                                     const QList<QByteArray>& headerLines = {}, const QByteArray& body = {});

// The same from another loopback address ("127.0.0.2").
std::optional<HttpReply> httpRequestFrom(const char* sourceAddress, quint16 port, const QByteArray& method,
                                         const QByteArray& target, const QList<QByteArray>& headerLines = {},
                                         const QByteArray& body = {});

// The request text for the above.
QByteArray requestText(const QByteArray& method, const QByteArray& target,
                       const QList<QByteArray>& headerLines = {}, const QByteArray& body = {},
                       const QByteArray& version = "HTTP/1.1");

} // namespace mv::test
