#pragma once

#include "net/HttpRequest.h"
#include "net/HttpServer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>

class UPPMediaRendererDevice;

namespace mv::test {

// A stand-in for a UPnP device on the loopback network: serves descriptions by path, answers
// SUBSCRIBE and UNSUBSCRIBE as scripted, records every request, and sends NOTIFY requests from a
// chosen 127.x address. It listens on every address so that it can play a host such as 127.0.0.2.
class FakeUpnpPeer
{
public:
    struct Reply
    {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
    };

    FakeUpnpPeer();
    ~FakeUpnpPeer();

    quint16 port() const { return m_server.port(); }
    // Stops answering: connections to its port are refused from now on, as by a device that
    // was switched off.
    void stop();
    QUrl url(const QString& host, const QString& path) const;
    // A renderer ("Fake Renderer", uuid:fake-renderer) at this peer's 127.0.0.1 address whose
    // AVTransport, RenderingControl and ConnectionManager control and event paths are
    // /avt, /rc and /cm followed by /control or /event.
    std::shared_ptr<UPPMediaRendererDevice> rendererDevice() const;

    void setReply(const QByteArray& method, const QString& path, const Reply& reply);
    // Replies made per request; overrides setReply for that method.
    void setResponder(const QByteArray& method, std::function<Reply(const mv::HttpRequest&)> responder);

    QList<mv::HttpRequest> requests() const;
    QList<mv::HttpRequest> requests(const QByteArray& method) const;
    int requestCount(const QByteArray& method) const;

    // Sends a request from `source` and waits (bounded) for the status; 0 when none came.
    static int send(const QHostAddress& source, const QUrl& url, const QByteArray& method,
                    const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& body);

private:
    mv::HttpServer m_server;
    mutable std::mutex m_mutex;
    QList<mv::HttpRequest> m_requests;
    QMap<QByteArray, Reply> m_replies; // "METHOD path"
    QMap<QByteArray, std::function<Reply(const mv::HttpRequest&)>> m_responders;
};

} // namespace mv::test
