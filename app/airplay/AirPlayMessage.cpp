/*
 * Builds and serializes HTTP or RTSP messages, and cuts them out of a connection's byte stream.
 * take finds the blank line that ends the head, checks the start line and each header, and sizes
 * the body from Content-Length. Only when the whole message is present does it remove the
 * message's bytes from the buffer, leaving any following bytes for the next call. Header lookups
 * walk the ordered list comparing names without regard to case, so the first match wins.
 */
#include "airplay/AirPlayMessage.h"

namespace {

bool isProtocolVersion(const QByteArray& text)
{
    return text == "HTTP/1.1" || text == "HTTP/1.0" || text == "RTSP/1.0";
}

bool parseLength(const QByteArray& text, qint64* length)
{
    // Surrounding blanks are dropped, but signs, inner spaces and more than 10 digits are refused,
    // so toLongLong cannot overflow. The largest accepted value, 9999999999, is then turned away
    // by kMaxBodyBytes.
    const QByteArray trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 10)
        return false;
    for (const char c : trimmed) {
        if (c < '0' || c > '9')
            return false;
    }
    *length = trimmed.toLongLong();
    return true;
}

} // namespace

AirPlayMessage AirPlayMessage::request(const QByteArray& method, const QByteArray& uri,
                                       const QByteArray& version)
{
    AirPlayMessage message;
    message.isRequest = true;
    message.method = method;
    message.uri = uri;
    message.version = version;
    return message;
}

QByteArray AirPlayMessage::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool AirPlayMessage::hasHeader(const QByteArray& name) const
{
    for (const auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void AirPlayMessage::setHeader(const QByteArray& name, const QByteArray& value)
{
    // Only the first header of the name is replaced, which matches header() reading the first one;
    // later duplicates stay.
    for (auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            entry.second = value;
            return;
        }
    }
    headers.append({name, value});
}

QByteArray AirPlayMessage::serialize() const
{
    QByteArray out;
    if (isRequest)
        out = method + ' ' + uri + ' ' + version + "\r\n";
    else
        out = version + ' ' + QByteArray::number(statusCode) + ' ' + reason + "\r\n";
    // The copy lets a const message gain Content-Length. With an empty body, any Content-Length
    // already in headers is sent as it is.
    AirPlayMessage copy = *this;
    if (!body.isEmpty())
        copy.setHeader("Content-Length", QByteArray::number(body.size()));
    for (const auto& [key, value] : std::as_const(copy.headers)) {
        // A header never carries a line break into the message.
        QByteArray clean = value;
        clean.replace('\r', ' ').replace('\n', ' ');
        out += key + ": " + clean + "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}

AirPlayMessageParser::Result AirPlayMessageParser::take(QByteArray& buffer, bool isRequest,
                                                        AirPlayMessage* message, QByteArray* error)
{
    const auto fail = [error](const char* why) {
        if (error)
            *error = why;
        return Result::Invalid;
    };
    // The head, its empty line included, is at most kMaxHeadBytes, however the bytes arrive: a
    // head without its end in the first kMaxHeadBytes bytes is too long.
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return buffer.size() >= kMaxHeadBytes ? fail("message head too long") : Result::NeedMore;
    // The head's four ending bytes count: with kMaxHeadBytes at 16384, a blank line found at 16381
    // gives 16385 and fails.
    if (headEnd + 4 > kMaxHeadBytes)
        return fail("message head too long");
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    // The first line is the start line, so only the lines after it count as headers.
    if (lines.size() - 1 > kMaxHeaders)
        return fail("too many headers");
    AirPlayMessage parsed;
    parsed.isRequest = isRequest;
    const QList<QByteArray> start = lines.first().trimmed().split(' ');
    if (isRequest) {
        // There must be exactly three space-separated parts: a doubled space yields an empty part
        // and a fourth piece, which fails.
        if (start.size() != 3 || start[0].isEmpty() || !isProtocolVersion(start[2]))
            return fail("malformed request line");
        parsed.method = start[0];
        parsed.uri = start[1];
        parsed.version = start[2];
    } else {
        bool ok = false;
        if (start.size() < 2 || !isProtocolVersion(start[0]) || start[1].size() != 3)
            return fail("malformed status line");
        parsed.version = start[0];
        parsed.statusCode = start[1].toInt(&ok);
        if (!ok || parsed.statusCode < 100)
            return fail("malformed status line");
        // The reason is what follows the version, the code and two spaces: "RTSP/1.0 200 OK" gives
        // mid(8 + 3 + 2) = "OK".
        parsed.reason = lines.first().trimmed().mid(start[0].size() + start[1].size() + 2);
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // The head was split on LF, so the CR of each CRLF is dropped here; the start line lost
        // its CR to trimmed().
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        // A line with no colon, or with a colon first (an empty name), fails the whole message
        // rather than being skipped.
        if (colon <= 0)
            return fail("malformed header");
        parsed.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    // Receivers size their bodies with Content-Length. A coded body (chunked) is refused at once:
    // read as a message without a body, its chunks would be taken for the next message.
    if (parsed.hasHeader("Transfer-Encoding") &&
        parsed.header("Transfer-Encoding").compare("identity", Qt::CaseInsensitive) != 0)
        return fail("chunked or other coded bodies are not supported");
    qint64 length = 0;
    if (parsed.hasHeader("Content-Length") && !parseLength(parsed.header("Content-Length"), &length))
        return fail("malformed Content-Length");
    if (length > kMaxBodyBytes)
        return fail("body too large");
    const qsizetype bodyStart = headEnd + 4;
    // Nothing is taken until the whole body is buffered. With no Content-Length the length stays
    // 0, and the message ends at the blank line.
    if (buffer.size() - bodyStart < length)
        return Result::NeedMore;
    parsed.body = buffer.mid(bodyStart, length);
    buffer.remove(0, bodyStart + length);
    *message = parsed;
    return Result::Message;
}
