/*
 * Runs a scripted HTTP peer: the server records every request under a mutex, then answers it from
 * the responder set for its method if there is one, otherwise from the reply stored for "METHOD
 * path", otherwise with 404. Responders are called after the lock is released, so they may take
 * time or run concurrently. Tests read back snapshots of the recorded requests. send() is a
 * separate static client that writes raw HTTP from a chosen source address and returns only the
 * status code.
 */
#include "FakeUpnpPeer.h"
#include "renderers/UPPMediaRendererDevice.h"

#include "net/HttpResponse.h"
#include "support/TestUtils.h"

#include <QTcpSocket>

#include <thread>

namespace mv::test {

FakeUpnpPeer::FakeUpnpPeer() : m_server(QStringLiteral("Fake UPnP Peer"))
{
    m_server.setAllowedMethods({"GET", "HEAD", "POST", "SUBSCRIBE", "UNSUBSCRIBE"});
    m_server.setHandler([this](const mv::HttpRequest& request) {
        Reply reply;
        // The 404 stays when neither a responder nor a stored reply matches the request.
        reply.status = 404;
        std::function<Reply(const mv::HttpRequest&)> responder;
        {
            std::lock_guard lock(m_mutex);
            m_requests.append(request);
            const QByteArray key = request.method() + ' ' + request.path().toUtf8();
            // A method's responder wins over any path reply, so one SUBSCRIBE responder answers
            // SUBSCRIBE on every path.
            if (m_responders.contains(request.method()))
                responder = m_responders.value(request.method());
            else if (m_replies.contains(key))
                reply = m_replies.value(key);
        }
        if (responder)
            reply = responder(request); // outside the lock: requests may overlap
        // Every answer is labelled text/xml, whatever its body.
        mv::HttpResponse response = mv::HttpResponse::data(reply.body, "text/xml", reply.status);
        for (const auto& header : reply.headers)
            response.setHeader(header.first, header.second);
        return response;
    });
    // Port 0 lets the server pick a free port, which port() and url() then report.
    m_server.start(0);
}

FakeUpnpPeer::~FakeUpnpPeer()
{
    m_server.stop();
}

void FakeUpnpPeer::stop()
{
    m_server.stop();
}

QUrl FakeUpnpPeer::url(const QString& host, const QString& path) const
{
    return QUrl(QStringLiteral("http://%1:%2%3").arg(host).arg(port()).arg(path));
}

std::shared_ptr<UPPMediaRendererDevice> FakeUpnpPeer::rendererDevice() const
{
    const auto device = UPPMediaRendererDevice::mediaRendererWithURN(
        "urn:schemas-upnp-org:device:MediaRenderer:1", url("127.0.0.1", "/description.xml"));
    device->setFriendlyName("Fake Renderer");
    device->setUdn("uuid:fake-renderer");
    device->setServices({
        {"urn:schemas-upnp-org:service:AVTransport:1", "urn:upnp-org:serviceId:AVTransport", "/avt.xml",
         "/avt/control", "/avt/event"},
        {"urn:schemas-upnp-org:service:RenderingControl:1", "urn:upnp-org:serviceId:RenderingControl",
         "/rc.xml", "/rc/control", "/rc/event"},
        {"urn:schemas-upnp-org:service:ConnectionManager:1", "urn:upnp-org:serviceId:ConnectionManager",
         "/cm.xml", "/cm/control", "/cm/event"},
    });
    return device;
}

void FakeUpnpPeer::setReply(const QByteArray& method, const QString& path, const Reply& reply)
{
    std::lock_guard lock(m_mutex);
    m_replies.insert(method + ' ' + path.toUtf8(), reply);
}

void FakeUpnpPeer::setResponder(const QByteArray& method,
                                std::function<Reply(const mv::HttpRequest&)> responder)
{
    std::lock_guard lock(m_mutex);
    m_responders.insert(method, std::move(responder));
}

QList<mv::HttpRequest> FakeUpnpPeer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

QList<mv::HttpRequest> FakeUpnpPeer::requests(const QByteArray& method) const
{
    QList<mv::HttpRequest> matching;
    // Filters a copy taken under the lock, so requests that arrive during the loop are not seen.
    for (const auto& request : requests()) {
        if (request.method() == method)
            matching.append(request);
    }
    return matching;
}

int FakeUpnpPeer::requestCount(const QByteArray& method) const
{
    return static_cast<int>(requests(method).size());
}

int FakeUpnpPeer::send(const QHostAddress& source, const QUrl& url, const QByteArray& method,
                       const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& body)
{
    QTcpSocket socket;
    if (!socket.bind(source, 0))
        return 0;
    socket.connectToHost(url.host(), static_cast<quint16>(url.port(80)));
    if (!socket.waitForConnected(mv::test::scaledMs(5000)))
        return 0;
    QByteArray request = method + ' ' + url.path(QUrl::FullyEncoded).toUtf8() + " HTTP/1.1\r\n";
    request += "HOST: " + url.host().toUtf8() + ':' + QByteArray::number(url.port(80)) + "\r\n";
    for (const auto& header : headers)
        request += header.first + ": " + header.second + "\r\n";
    // Connection: close lets the peer close the socket after answering, and the wait below also
    // ends when the socket is no longer connected.
    request += "CONTENT-LENGTH: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    socket.write(request);
    QByteArray answer;
    waitUntil(
        [&] {
            socket.waitForReadyRead(20);
            answer += socket.readAll();
            // Only the status line is needed, so waiting stops at the first CRLF.
            return answer.contains("\r\n") || socket.state() != QAbstractSocket::ConnectedState;
        },
        std::chrono::seconds(10));
    // "HTTP/1.1 200 OK" splits into "HTTP/1.1", "200" and "OK", giving 200; an empty answer, or a
    // second field that is not a number, gives 0.
    const QList<QByteArray> status = answer.split(' ');
    return status.size() > 1 ? status.at(1).toInt() : 0;
}

} // namespace mv::test
