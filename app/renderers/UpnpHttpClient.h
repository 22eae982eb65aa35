#pragma once

#include "renderers/UPPError.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <functional>
#include <memory>

namespace mv {

// One request of the UPnP client: description GET, SOAP POST, SUBSCRIBE and UNSUBSCRIBE.
struct UpnpHttpRequest
{
    using Header = QPair<QByteArray, QByteArray>;

    QByteArray method = "GET";
    QUrl url;
    QList<Header> headers; // sent as given; a "HOST" header replaces the one made from the URL
    QByteArray body;
    int timeoutMs = 5000;
    int connectTimeoutMs = 0; // 0: only timeoutMs; else the time to connect and send the request
    qint64 maxResponseSize = 256 * 1024;
};

struct UpnpHttpResponse
{
    int status = 0; // 0 when no answer came
    QList<UpnpHttpRequest::Header> headers;
    QByteArray body;
    // Set for transport failures, time-outs and oversized answers; a status outside 200-299 is
    // not an error here (the caller decides).
    UPPError error;

    // The first header of that name (any case); empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

// The HTTP client of the UPnP layer, used on the main thread only: http URLs only, no redirects
// followed, custom methods, one connection per request. The reply is read by us from the socket
// (UpnpHttpReplyParser) in bounded pieces: a head or a body over its bound, or a request over its
// time, ends the request at once and closes its connection; nothing reads on behind it.
// Completions run on the main thread, never inside send(), and never after the client is gone.
class UpnpHttpClient
{
public:
    using Completion = std::function<void(const UpnpHttpResponse&)>;

    UpnpHttpClient();
    ~UpnpHttpClient();
    UpnpHttpClient(const UpnpHttpClient&) = delete;
    UpnpHttpClient& operator=(const UpnpHttpClient&) = delete;

    void send(const UpnpHttpRequest& request, Completion completion);
    // Drops every request under way without calling their completions; their connections close.
    void abortAll();
    int pendingCount() const;

    // The request's bytes on the wire (exposed for the tests).
    static QByteArray requestBytes(const UpnpHttpRequest& request);

private:
    struct Pending;
    void readReply(Pending* entry);
    void finish(Pending* entry, UpnpHttpResponse response);
    void releaseFinished();

    std::shared_ptr<bool> m_alive;
    QList<Pending*> m_pending;
    QList<Pending*> m_finished; // answered, freed at the next turn of the event loop or with the client
};

} // namespace mv
