/*
 * Splits a request target into its raw path and query, dropping any fragment, and decodes the path
 * through HttpPaths::decode, leaving it empty on refusal. Peer and local addresses are unwrapped
 * from IPv4-mapped IPv6. Header lookups scan the list in order without regard to case.
 */
#include "net/HttpRequest.h"

#include "net/HttpPaths.h"

namespace mv {

namespace {

QHostAddress unmapped(const QHostAddress& address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool isMapped = false;
        const quint32 v4 = address.toIPv4Address(&isMapped);
        if (isMapped)
            return QHostAddress(v4);
    }
    return address;
}

} // namespace

HttpRequest::HttpRequest(QByteArray method, QByteArray target, QByteArray version, QList<Header> headers,
                         QHostAddress peerAddress, quint16 peerPort)
    : m_method(std::move(method)), m_target(std::move(target)), m_version(std::move(version)),
      m_headers(std::move(headers)), m_peerAddress(std::move(peerAddress)), m_peerPort(peerPort)
{
    // Absolute form ("http://host:port/path?query"): keep the path and query only.
    QByteArray reduced = m_target;
    const qsizetype schemeEnd = reduced.indexOf("://");
    if (schemeEnd > 0 && !reduced.startsWith('/')) {
        const qsizetype pathStart = reduced.indexOf('/', schemeEnd + 3);
        reduced = pathStart < 0 ? QByteArray("/") : reduced.mid(pathStart);
    }
    // The fragment is cut before the query split: "/a#x?y" gives path "/a" and no query.
    const qsizetype fragment = reduced.indexOf('#');
    if (fragment >= 0)
        reduced.truncate(fragment);
    const qsizetype question = reduced.indexOf('?');
    m_rawPath = question < 0 ? reduced : reduced.left(question);
    m_rawQuery = question < 0 ? QByteArray() : reduced.mid(question + 1);
    m_path = HttpPaths::decode(m_rawPath).value_or(QString());

    m_peerAddress = unmapped(m_peerAddress);
}

void HttpRequest::setLocalAddress(const QHostAddress& address, quint16 port)
{
    m_localAddress = unmapped(address);
    m_localPort = port;
}

QUrlQuery HttpRequest::query() const
{
    return QUrlQuery(QString::fromUtf8(m_rawQuery));
}

bool HttpRequest::hasHeader(QByteArrayView name) const
{
    for (const Header& header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// A missing header and an empty one both give an empty value; hasHeader tells them apart.
QByteArray HttpRequest::header(QByteArrayView name) const
{
    for (const Header& header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

} // namespace mv
