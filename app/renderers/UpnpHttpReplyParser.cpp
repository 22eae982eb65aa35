/*
 * Parses one HTTP/1.x reply incrementally as bytes arrive, using a step machine over a buffer.
 * feed appends bytes to m_buffer, and parse then loops over m_step: it consumes the head, then a
 * body by declared length, by chunks, or up to the close, and returns as soon as it needs more
 * bytes or reaches a final state. fail and complete set the final state; after that, feed and
 * connectionClosed just return it. A caller feeds bytes, calls connectionClosed when the peer
 * closes, and reads status, headers and body once the state is Complete.
 */
#include "renderers/UpnpHttpReplyParser.h"

#include <QList>

namespace mv {

namespace {

// Bounds a chunk-size line, whether it is still waiting for its newline or already complete.
constexpr int kMaxChunkLineBytes = 1024;

// The end of the head (the index after the empty line) in the buffer; -1 when not there yet.
qsizetype headEnd(const QByteArray& buffer)
{
    const qsizetype crlf = buffer.indexOf("\r\n\r\n");
    const qsizetype lf = buffer.indexOf("\n\n");
    // Picks whichever terminator ends first, since CRLF CRLF ends at crlf+4 and LF LF ends at
    // lf+2. For example, in "H\n\nX\r\n\r\n", lf=1 and crlf=4, so the result is 3.
    if (crlf >= 0 && (lf < 0 || crlf + 2 <= lf))
        return crlf + 4;
    return lf >= 0 ? lf + 2 : -1;
}

bool parseDecimal(const QByteArray& text, qint64* value)
{
    // Allows ASCII digits only, from 1 to 18 of them, so toLongLong cannot overflow. Signs, spaces
    // and empty text are refused.
    if (text.isEmpty() || text.size() > 18)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    *value = text.toLongLong();
    return true;
}

} // namespace

UpnpHttpReplyParser::UpnpHttpReplyParser(qint64 maxBodySize, bool replyToHead)
    : m_maxBodySize(maxBodySize), m_replyToHead(replyToHead)
{}

// Drops the buffer and any partial body, so a failed parser holds only its error text.
UpnpHttpReplyParser::State UpnpHttpReplyParser::fail(State state, const char* why)
{
    m_state = state;
    m_error = why;
    m_buffer.clear();
    m_body.clear();
    return m_state;
}

// Bytes left in the buffer after the reply are discarded.
UpnpHttpReplyParser::State UpnpHttpReplyParser::complete()
{
    m_state = State::Complete;
    m_buffer.clear();
    return m_state;
}

UpnpHttpReplyParser::State UpnpHttpReplyParser::feed(const QByteArray& bytes)
{
    if (m_state != State::NeedMore)
        return m_state;
    m_buffer.append(bytes);
    return parse();
}

UpnpHttpReplyParser::State UpnpHttpReplyParser::connectionClosed()
{
    if (m_state != State::NeedMore)
        return m_state;
    // Only a body with neither a length nor chunks is ended by a close; a close at any other step
    // is an error.
    if (m_step == Step::BodyToClose)
        return complete();
    return fail(State::Invalid, "the connection closed before the reply was complete");
}

bool UpnpHttpReplyParser::takeLine(QByteArray* line)
{
    // Lines may end in LF or CRLF.
    const qsizetype newline = m_buffer.indexOf('\n');
    if (newline < 0)
        return false;
    *line = m_buffer.left(newline);
    if (line->endsWith('\r'))
        line->chop(1);
    m_buffer.remove(0, newline + 1);
    return true;
}

bool UpnpHttpReplyParser::appendBody(const QByteArray& bytes)
{
    // Fails without keeping any of the bytes. For example, with a limit of 100, a body of 90 bytes
    // and 20 new bytes, nothing is appended.
    if (m_body.size() + bytes.size() > m_maxBodySize)
        return false;
    m_body.append(bytes);
    return true;
}

bool UpnpHttpReplyParser::parseHead(const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    QByteArray statusLine = lines.value(0);
    if (statusLine.endsWith('\r'))
        statusLine.chop(1);
    // "HTTP/1.1 200 OK"; the reason may be missing.
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine.at(8) != ' ')
        return false;
    qint64 status = 0;
    if (!parseDecimal(statusLine.mid(9, 3), &status) || status < 100 || status > 999 ||
        (statusLine.size() > 12 && statusLine.at(12) != ' '))
        return false;
    m_status = int(status);
    // Clearing the list here means the headers of a skipped 1xx reply do not carry over to the
    // final one.
    m_headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        if (line.at(0) == ' ' || line.at(0) == '\t') {
            // A folded line continues the header before it.
            if (m_headers.isEmpty())
                return false;
            m_headers.last().second += ' ' + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        // A reply with more than 100 header lines is refused.
        if (m_headers.size() >= kMaxHeaders)
            return false;
        m_headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return true;
}

UpnpHttpReplyParser::State UpnpHttpReplyParser::parse()
{
    for (;;) {
        switch (m_step) {
        case Step::Head: {
            const qsizetype end = headEnd(m_buffer);
            if (end < 0) {
                // With no end of head found, the buffer may grow to 16 KiB before the reply is
                // refused.
                if (m_buffer.size() > kMaxHeadBytes)
                    return fail(State::Invalid, "the reply's head is too long");
                return m_state;
            }
            // The head may be 16 KiB plus its four-byte terminator.
            if (end > kMaxHeadBytes + 4)
                return fail(State::Invalid, "the reply's head is too long");
            const QByteArray head = m_buffer.left(end);
            m_buffer.remove(0, end);
            if (!parseHead(head))
                return fail(State::Invalid, "not an HTTP reply");
            // 1xx heads are skipped and the loop parses the next head; the ninth one fails.
            if (m_status < 200) {
                if (++m_interimReplies > kMaxInterimReplies)
                    return fail(State::Invalid, "too many interim replies");
                continue;
            }
            QByteArray length;
            bool chunked = false;
            int lengths = 0;
            for (const auto& header : m_headers) {
                if (header.first.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                    ++lengths;
                    length = header.second;
                } else if (header.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
                    // The last Transfer-Encoding header decides, and chunked takes precedence over
                    // any Content-Length.
                    chunked = header.second.toLower().contains("chunked");
                }
            }
            // HEAD, 204 and 304 replies complete at the end of the head, whatever length they
            // declare.
            if (m_replyToHead || m_status == 204 || m_status == 304)
                return complete();
            if (chunked) {
                m_step = Step::ChunkSize;
                continue;
            }
            if (lengths > 0) {
                qint64 declared = 0;
                // Two Content-Length headers are refused, even when they are equal.
                if (lengths > 1 || !parseDecimal(length, &declared))
                    return fail(State::Invalid, "a bad Content-Length");
                // The declared size is checked before any body arrives, so LengthBody needs no
                // further limit check.
                if (declared > m_maxBodySize)
                    return fail(State::TooLarge, "the reply is larger than the limit");
                m_remaining = declared;
                m_step = Step::LengthBody;
                continue;
            }
            m_step = Step::BodyToClose;
            continue;
        }
        case Step::LengthBody: {
            // Takes at most what remains. A declared length of 0 completes at once.
            const QByteArray part = m_buffer.left(m_remaining);
            m_buffer.remove(0, part.size());
            m_body.append(part);
            m_remaining -= part.size();
            return m_remaining == 0 ? complete() : m_state;
        }
        case Step::BodyToClose: {
            const QByteArray part = m_buffer;
            m_buffer.clear();
            if (!appendBody(part))
                return fail(State::TooLarge, "the reply is larger than the limit");
            return m_state;
        }
        case Step::ChunkSize: {
            QByteArray line;
            if (!takeLine(&line)) {
                if (m_buffer.size() > kMaxChunkLineBytes)
                    return fail(State::Invalid, "a bad chunk");
                return m_state;
            }
            if (line.size() > kMaxChunkLineBytes)
                return fail(State::Invalid, "a bad chunk");
            const qsizetype extension = line.indexOf(';');
            const QByteArray digits = (extension >= 0 ? line.left(extension) : line).trimmed();
            bool ok = false;
            // At most 15 hex digits keeps the size within 60 bits. For example, "1a;x=y" gives
            // "1a", which is 26 bytes.
            const qint64 size = digits.size() <= 15 ? digits.toLongLong(&ok, 16) : 0;
            if (!ok || size < 0)
                return fail(State::Invalid, "a bad chunk");
            if (size == 0)
                return complete(); // trailers, if any, are not read
            // The running total is checked before the chunk's data is accepted.
            if (m_body.size() + size > m_maxBodySize)
                return fail(State::TooLarge, "the reply is larger than the limit");
            m_remaining = size;
            m_step = Step::ChunkData;
            continue;
        }
        case Step::ChunkData: {
            const QByteArray part = m_buffer.left(m_remaining);
            m_buffer.remove(0, part.size());
            m_body.append(part);
            m_remaining -= part.size();
            if (m_remaining > 0)
                return m_state;
            m_step = Step::ChunkDataEnd;
            continue;
        }
        case Step::ChunkDataEnd: {
            QByteArray line;
            if (!takeLine(&line)) {
                // Only CRLF may follow a chunk's data; more than two bytes waiting without a
                // newline means it is missing.
                if (m_buffer.size() > 2)
                    return fail(State::Invalid, "a bad chunk");
                return m_state;
            }
            if (!line.isEmpty())
                return fail(State::Invalid, "a bad chunk");
            m_step = Step::ChunkSize;
            continue;
        }
        }
    }
}

} // namespace mv
