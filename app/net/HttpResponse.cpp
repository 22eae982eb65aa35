/*
 * Builds replies through static factories, each setting the kind, the status and where the body
 * comes from (bytes, a file path, a stream source or a declared length). Headers are kept as an
 * ordered list of name/value pairs, looked up by name without regard to case. error() builds a
 * text body from the status code and its reason phrase.
 */
#include "net/HttpResponse.h"

#include "net/HttpStreamSource.h"

namespace mv {

HttpResponse HttpResponse::data(QByteArray body, const QByteArray& contentType, int status)
{
    HttpResponse response;
    response.m_kind = Kind::Data;
    response.m_status = status;
    response.m_body = std::move(body);
    if (!contentType.isEmpty())
        response.setHeader(QByteArrayLiteral("Content-Type"), contentType);
    return response;
}

// Only the path is stored, and the status stays at the default 200.
HttpResponse HttpResponse::file(const QString& path, const QByteArray& contentType)
{
    HttpResponse response;
    response.m_kind = Kind::File;
    response.m_filePath = path;
    if (!contentType.isEmpty())
        response.setHeader(QByteArrayLiteral("Content-Type"), contentType);
    return response;
}

HttpResponse HttpResponse::stream(std::shared_ptr<HttpStreamSource> source, const QByteArray& contentType,
                                  int status)
{
    HttpResponse response;
    response.m_kind = Kind::Stream;
    response.m_status = status;
    response.m_source = std::move(source);
    if (!contentType.isEmpty())
        response.setHeader(QByteArrayLiteral("Content-Type"), contentType);
    return response;
}

HttpResponse HttpResponse::headersOnly(std::int64_t contentLength)
{
    HttpResponse response;
    response.m_kind = Kind::HeadersOnly;
    // Any negative length becomes -1, which means unknown length. For example, -5 is stored as -1.
    response.m_declaredLength = contentLength < 0 ? -1 : contentLength;
    return response;
}

HttpResponse HttpResponse::error(int status)
{
    // For example, error(404) gives the body "404 Not Found\n" with status 404.
    return data(QByteArray::number(status) + ' ' + reasonPhrase(status) + '\n', "text/plain; charset=utf-8",
                status);
}

bool HttpResponse::hasHeader(QByteArrayView name) const
{
    // Returns on the first name that matches, so "content-type" finds "Content-Type".
    for (const Header& header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray HttpResponse::header(QByteArrayView name) const
{
    for (const Header& header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

// Only the first header that matches gets the new value, and it keeps its position and its
// original spelling of the name. A new name goes at the end.
void HttpResponse::setHeader(const QByteArray& name, const QByteArray& value)
{
    for (Header& header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    m_headers.append({name, value});
}

void HttpResponse::removeHeader(QByteArrayView name)
{
    // Removes every header with that name, not just the first.
    m_headers.removeIf(
        [&](const Header& header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
}

QByteArray HttpResponse::reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        // Codes not listed above, such as 302, get the generic phrase "Status".
        return "Status";
    }
}

} // namespace mv
