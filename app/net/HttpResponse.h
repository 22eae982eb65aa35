#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <memory>

namespace mv {

class HttpStreamSource;

// A reply that a handler of an HttpServer makes: a status, reply headers and one kind of body.
// HEAD requests are answered with the same status and headers (Content-Length included) and no
// body, whatever the kind; a HEAD reply declared chunked (unknown length) also closes the
// connection.
//
// Content-Length and Transfer-Encoding are set by the server from the body; setting them here has
// no effect (a line is logged).
class HttpResponse
{
public:
    using Header = QPair<QByteArray, QByteArray>;

    enum class Kind
    {
        Data,        // an in-memory body
        File,        // a file on disk, with byte ranges
        Stream,      // a body of unknown length from an HttpStreamSource
        HeadersOnly, // no body, for replies to HEAD (see headersOnly())
    };

    // An in-memory body. A non-empty content type becomes the Content-Type header.
    static HttpResponse data(QByteArray body, const QByteArray& contentType = {}, int status = 200);

    // The file at `path`, sent from disk (never read whole). The server opens it when it sends the
    // reply: a missing file, a directory or anything not a regular file is answered 404. For GET
    // and HEAD with status 200 the Range header is honoured (see ByteRange): 206 with
    // Content-Range, or 416 with "Content-Range: bytes */size". Accept-Ranges: bytes is sent.
    static HttpResponse file(const QString& path, const QByteArray& contentType = {});

    // A body of unknown length produced by `source` (chunked on HTTP/1.1). Give every reply a source
    // of its own: the server calls its stop() when the reply ends, is abandoned or answers HEAD.
    static HttpResponse stream(std::shared_ptr<HttpStreamSource> source, const QByteArray& contentType = {},
                               int status = 200);

    // No body at all, for replies to HEAD: Content-Length is `contentLength` when it is
    // non-negative, else the reply is declared chunked. Answering a GET with it sends an empty
    // body (unknown length) or breaks off the connection (a declared length).
    static HttpResponse headersOnly(std::int64_t contentLength = -1);

    // A short text/plain reply for an error status ("404 Not Found").
    static HttpResponse error(int status);

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    void setStatus(int status) { m_status = status; }

    // Reply headers in the order set. setHeader replaces a header of the same name (compared
    // without regard to case) or appends it; removeHeader removes every header of that name.
    const QList<Header>& headers() const { return m_headers; }
    bool hasHeader(QByteArrayView name) const;
    QByteArray header(QByteArrayView name) const;
    void setHeader(const QByteArray& name, const QByteArray& value);
    void removeHeader(QByteArrayView name);

    const QByteArray& body() const { return m_body; }
    const QString& filePath() const { return m_filePath; }
    const std::shared_ptr<HttpStreamSource>& streamSource() const { return m_source; }
    std::int64_t declaredLength() const { return m_declaredLength; }

    // The reason phrase of a status code ("Not Found").
    static QByteArray reasonPhrase(int status);

private:
    Kind m_kind = Kind::Data;
    int m_status = 200;
    QList<Header> m_headers;
    QByteArray m_body;
    QString m_filePath;
    std::shared_ptr<HttpStreamSource> m_source;
    std::int64_t m_declaredLength = -1;
};

} // namespace mv
