#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

namespace mv {

// One request as a handler of an HttpServer sees it: a plain value, safe to copy and keep.
class HttpRequest
{
public:
    using Header = QPair<QByteArray, QByteArray>;

    HttpRequest() = default;
    HttpRequest(QByteArray method, QByteArray target, QByteArray version, QList<Header> headers,
                QHostAddress peerAddress = {}, quint16 peerPort = 0);

    // The method as sent ("GET", "HEAD", "NOTIFY"); methods are case-sensitive.
    const QByteArray& method() const { return m_method; }
    bool isHead() const { return m_method == "HEAD"; }
    // "HTTP/1.1" or "HTTP/1.0".
    const QByteArray& httpVersion() const { return m_version; }

    // The request target as received ("/a%20b?x=1"); an absolute-form target
    // ("http://host:port/a") is reduced to its path and query.
    const QByteArray& target() const { return m_target; }
    // The path part of the target, still percent-encoded.
    const QByteArray& rawPath() const { return m_rawPath; }
    // The percent-decoded path ("/a b"); empty when HttpPaths::decode refused it (the server
    // answers such requests with 404 before any handler runs).
    const QString& path() const { return m_path; }
    // The query part of the target, without "?" (empty when there is none).
    const QByteArray& rawQuery() const { return m_rawQuery; }
    QUrlQuery query() const;

    // Request headers in the order received. Names are compared without regard to case; with a
    // repeated header, header() answers the first.
    const QList<Header>& headers() const { return m_headers; }
    bool hasHeader(QByteArrayView name) const;
    QByteArray header(QByteArrayView name) const;

    // The client's address (an IPv4-mapped IPv6 address is given as IPv4) and port.
    const QHostAddress& peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    // The address of this host that the request arrived on (IPv4-mapped given as IPv4), and its
    // port; null when not known. Unlike the Host header, the client cannot choose it.
    const QHostAddress& localAddress() const { return m_localAddress; }
    quint16 localPort() const { return m_localPort; }
    void setLocalAddress(const QHostAddress& address, quint16 port);

    // The request body, for methods that carry one (NOTIFY); bounded by the server's limit.
    const QByteArray& body() const { return m_body; }
    void setBody(QByteArray body) { m_body = std::move(body); }

private:
    QByteArray m_method;
    QByteArray m_target;
    QByteArray m_version;
    QByteArray m_rawPath;
    QByteArray m_rawQuery;
    QString m_path;
    QList<Header> m_headers;
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    QHostAddress m_localAddress;
    quint16 m_localPort = 0;
    QByteArray m_body;
};

} // namespace mv
