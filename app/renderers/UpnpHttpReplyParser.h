#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace mv {

// Reads one HTTP/1.x reply from the bytes of a connection, as they come: the status line and the
// headers up to the empty line, then the body by Content-Length, by chunks, or up to the end of
// the connection. Interim replies (1xx) are skipped. Everything is bounded before it is kept: the
// head (kMaxHeadBytes, kMaxHeaders), each chunk-size line, and the body (the caller's limit, also
// checked against a declared Content-Length before any of the body arrives).
class UpnpHttpReplyParser
{
public:
    static constexpr int kMaxHeadBytes = 16 * 1024;
    static constexpr int kMaxHeaders = 100;
    static constexpr int kMaxInterimReplies = 8;

    enum class State
    {
        NeedMore, // give more bytes, or call connectionClosed() when the peer closed
        Complete, // status(), headers() and body() hold the reply
        Invalid,  // not an HTTP reply, or a bound of the head was passed
        TooLarge, // the body passes the limit
    };

    // replyToHead: the request was HEAD, so the reply has no body whatever it declares.
    explicit UpnpHttpReplyParser(qint64 maxBodySize, bool replyToHead = false);

    // Takes the bytes (the caller reads them in bounded pieces); answers the state after them.
    // Bytes after a complete reply are ignored.
    State feed(const QByteArray& bytes);
    // The peer closed: completes a body that runs to the end of the connection.
    State connectionClosed();
    State state() const { return m_state; }
    QByteArray error() const { return m_error; }

    int status() const { return m_status; }
    const QList<QPair<QByteArray, QByteArray>>& headers() const { return m_headers; }
    const QByteArray& body() const { return m_body; }

private:
    enum class Step
    {
        Head,
        LengthBody,
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        BodyToClose,
    };

    State parse();
    bool parseHead(const QByteArray& head);
    State fail(State state, const char* why);
    State complete();
    // A whole line (without CR LF) from the front of the buffer, when there is one.
    bool takeLine(QByteArray* line);
    bool appendBody(const QByteArray& bytes);

    qint64 m_maxBodySize;
    bool m_replyToHead;
    State m_state = State::NeedMore;
    Step m_step = Step::Head;
    QByteArray m_buffer;
    QByteArray m_error;
    int m_interimReplies = 0;
    int m_status = 0;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    QByteArray m_body;
    qint64 m_remaining = 0; // of the declared length or of the current chunk
};

} // namespace mv
