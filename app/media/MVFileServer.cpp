/*
 * Serves registered local files and one live capture stream over HTTP, each under a random name,
 * and answers the DLNA headers renderers ask for. serveFileAtPath and serveCaptureStream register
 * names under m_mutex, while respond, running for each request, maps the request path to the
 * capture stream or a file entry and builds the reply. preprocessResponse then adds the
 * cross-origin and DLNA headers to every reply below 400. Withdrawing a name removes it and ends
 * the replies to its path that are still running. Requests also pass through the stream receiver,
 * whose observer noteRequest batches notices for the main thread.
 */
#include "media/MVFileServer.h"

#include "base/CocoaAdditions.h"
#include "base/MVNotifications.h"
#include "media/MVCaptureEngine.h"
#include "media/MVMIMETypeAdditions.h"
#include "net/HttpStreamSource.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

#include <QFileInfo>

#include <cstdio>
#include <utility>

namespace {

const QByteArray kTransferModeHeader = "transferMode.dlna.org";
const QByteArray kContentFeaturesHeader = "contentFeatures.dlna.org";
// A request carrying this header, or the caption one below, asks for the matching reply header;
// HEAD replies add it only then.
const QByteArray kAskContentFeaturesHeader = "getcontentFeatures.dlna.org";
const QByteArray kAskCaptionInfoHeader = "getCaptionInfo.sec";
const QByteArray kCaptionInfoHeader = "CaptionInfo.sec";
const QByteArray kAllowOriginHeader = "Access-Control-Allow-Origin";

const QByteArray kStreaming = "Streaming";
const QByteArray kFileContentFeatures =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
const QByteArray kCaptureContentFeatures = "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000";
const QByteArray kCaptureContentType = "video/vnd.dlna.mpeg-tts";
const QByteArray kNoCaching = "no-store, no-cache, must-revalidate";

// The body of a mirroring reply when there is no capture stream: it ends at once.
class EndedStream : public mv::HttpStreamSource
{
public:
    // Answers the end at once, so a renderer gets a valid but empty body instead of an error
    // reply.
    ssize_t read(char*, std::size_t) override { return kEnd; }
    void stop() override {}
};

// The path's extension as written (after the last "." of its last component), empty when none.
QString pathExtension(const QString& path)
{
    // lastIndexOf answers -1 when there is no "/", so +1 keeps the whole path; for "/a.b/c.tar.gz"
    // the name is "c.tar.gz" and the extension "gz", while "/a.b/c" gives none because only the
    // last component is searched.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

// The name a request asks for: its path without the leading "/"; empty for a path that can name
// nothing served (empty segments: "//x", "x/").
QString requestedName(const mv::HttpRequest& request)
{
    // For example "/" (too short), "/x/" and "//x" give an empty name, and "/mirroring/id.ts"
    // gives "mirroring/id.ts".
    const QString& path = request.path();
    if (!path.startsWith(QLatin1Char('/')) || path.size() < 2 || path.endsWith(QLatin1Char('/')) ||
        path.contains(QLatin1String("//")))
        return {};
    return path.mid(1);
}

// Request notices are gathered for this long before they are posted.
constexpr int kNoticeDelayMs = 10;

} // namespace

// Request notices on their way to the main thread.
struct MVFileServer::PendingNotices
{
    std::mutex mutex;
    QStringList peerAddresses;
    // Appended and swapped together with peerAddresses, so index i of both lists describes the
    // same request.
    QList<bool> fromReceiver; // for each of peerAddresses
    // The text of the last peer address seen (a receiver sends many requests in a row).
    QHostAddress lastPeer;
    QString lastPeerText;
};

// By default the capture stream comes from the shared capture engine; setCaptureStreamProvider may
// replace that.
MVFileServer::MVFileServer()
    : m_notices(std::make_shared<PendingNotices>()),
      m_captureStreamProvider([] { return MVCaptureEngine::sharedCaptureEngine().openReader(); }),
      m_server(std::make_unique<mv::HttpServer>(QStringLiteral("File Server")))
{
    // The handler and hook capture this, which is why the destructor stops the server before any
    // member is destroyed.
    m_server->setHandler([this](const mv::HttpRequest& request) { return respond(request); });
    m_server->setReplyHook([this](const mv::HttpRequest& request, mv::HttpResponse& response) {
        preprocessResponse(request, response);
    });
    // Files and the capture stream are answered from what is registered: nothing waits.
    m_server->setHandlerMayBlock(false);
    // The device is served whatever other hosts do; link holders share a bounded part of the room.
    m_streamReceiver.serveThrough(
        *m_server, [this](const mv::HttpRequest& request) { return asksForLink(request); },
        [this](const mv::HttpRequest& request, bool fromReceiver) { noteRequest(request, fromReceiver); });
}

MVFileServer::~MVFileServer()
{
    // Stops the server first so that no handler or hook using this can run while the members go
    // away.
    m_server->stop();
}

void MVFileServer::setCaptureStreamProvider(CaptureStreamProvider provider)
{
    std::lock_guard lock(m_mutex);
    m_captureStreamProvider = std::move(provider);
}

void MVFileServer::setCaptureContentType(const QByteArray& type)
{
    std::lock_guard lock(m_mutex);
    m_captureContentType = type;
}

QByteArray MVFileServer::captureContentType() const
{
    std::lock_guard lock(m_mutex);
    // An empty type, the default, falls back to the MPEG-TS DLNA content type.
    return m_captureContentType.isEmpty() ? kCaptureContentType : m_captureContentType;
}

void MVFileServer::setLoopbackOnly(bool loopbackOnly)
{
    m_server->setLoopbackOnly(loopbackOnly);
}

bool MVFileServer::start(quint16 port)
{
    return m_server->start(port);
}

void MVFileServer::stop()
{
    m_server->stop();
}

bool MVFileServer::isRunning() const
{
    return m_server->isRunning();
}

quint16 MVFileServer::listeningPort() const
{
    return m_server->port();
}

QString MVFileServer::errorString() const
{
    return m_server->errorString();
}

QString MVFileServer::serveFileAtPath(const QString& path, const QString& mimeType,
                                      const QString& forcedSubtitleURL)
{
    // An empty mimeType is guessed from the path's extension.
    Entry entry{path, mimeType.isEmpty() ? MVMIMETypeAdditions::zr_guessedMIMEType(path) : mimeType,
                forcedSubtitleURL};
    std::printf("[File Server] Started serving the file at %s (%s).\n", qPrintable(path),
                qPrintable(entry.mimeType));
    std::fflush(stdout);
    // The served name is a fresh UUID plus the file's extension ("/m/v.mkv" becomes "<uuid>.mkv"),
    // so the file's real path never appears in the URL.
    QString name = CocoaAdditions::uuidString();
    const QString extension = pathExtension(path);
    if (!extension.isEmpty())
        name += QLatin1Char('.') + extension;
    std::lock_guard lock(m_mutex);
    m_servedFiles.insert(name, std::move(entry));
    return name;
}

QString MVFileServer::serveCaptureStream()
{
    // Each call makes a new name, so links to the earlier stream stop matching and its running
    // replies are ended below, outside the lock.
    const QString name = QStringLiteral("mirroring/%1.ts").arg(CocoaAdditions::uuidString());
    QString earlier;
    {
        std::lock_guard lock(m_mutex);
        earlier = std::exchange(m_captureStreamName, name);
    }
    endReplies(earlier);
    return name;
}

void MVFileServer::stopServingCaptureStream()
{
    QString name;
    {
        std::lock_guard lock(m_mutex);
        name = std::exchange(m_captureStreamName, QString());
    }
    endReplies(name);
}

void MVFileServer::endReplies(const QString& name)
{
    // Requests reach the server with a leading "/", so the same form is used to find the replies
    // to end; an empty name ends nothing.
    if (!name.isEmpty())
        m_server->endRepliesTo(QLatin1Char('/') + name);
}

QString MVFileServer::captureStreamName() const
{
    std::lock_guard lock(m_mutex);
    return m_captureStreamName;
}

bool MVFileServer::asksForLink(const mv::HttpRequest& request) const
{
    const QString name = requestedName(request);
    if (name.isEmpty())
        return false;
    std::lock_guard lock(m_mutex);
    // A request "asks for a link" only when it names the current capture stream or a registered
    // file.
    return name == m_captureStreamName || m_servedFiles.contains(name);
}

bool MVFileServer::isReceiverRequest(const mv::HttpRequest& request)
{
    return m_streamReceiver.isReceiverRequest(request.peerAddress(), asksForLink(request));
}

bool MVFileServer::stopServingFile(const QString& name)
{
    bool served = false;
    {
        std::lock_guard lock(m_mutex);
        // remove answers the number of entries removed, so a second call with the same name
        // answers false and ends nothing.
        served = m_servedFiles.remove(name) > 0;
    }
    if (served) {
        std::printf("[File Server] Stopped serving %s.\n", qPrintable(name));
        std::fflush(stdout);
        endReplies(name);
    }
    return served;
}

void MVFileServer::endSession(const QStringList& names)
{
    for (const QString& name : names)
        stopServingFile(name);
    stopServingCaptureStream();
    // The receiver's session ends only after every file and the capture stream have stopped being
    // served.
    m_streamReceiver.endSession();
}

MVFileServer::Entry MVFileServer::entryForName(const QString& name) const
{
    std::lock_guard lock(m_mutex);
    // A missing name answers a default Entry whose path is empty, which respond turns into a 404.
    return m_servedFiles.value(name);
}

void MVFileServer::noteRequest(const mv::HttpRequest& request, bool fromReceiver)
{
    std::printf("[File Server] Received request %s %s\n", request.method().constData(),
                request.target().constData());
    std::fflush(stdout);
    // Falls back to the raw path when the decoded path is empty, so the extension test still sees
    // something.
    const QString path = request.path().isEmpty() ? QString::fromUtf8(request.rawPath()) : request.path();
    // Requests for .jpg files produce no notice.
    if (MVMIMETypeAdditions::lowercasedExtension(path) == QLatin1String("jpg"))
        return;
    // Requests can come far faster than the main thread should wake up: their notices are
    // gathered for a few milliseconds and posted, in order, by one call on the main thread.
    bool first = false;
    {
        std::lock_guard lock(m_notices->mutex);
        // first is true only for the request that opens a batch, so one post is scheduled per
        // batch and later requests within the delay join it.
        first = m_notices->peerAddresses.isEmpty();
        // The address text is rebuilt only when the peer changes, and a different scope id counts
        // as a change.
        if (m_notices->lastPeerText.isEmpty() || m_notices->lastPeer != request.peerAddress() ||
            m_notices->lastPeer.scopeId() != request.peerAddress().scopeId()) {
            m_notices->lastPeer = request.peerAddress();
            m_notices->lastPeerText = m_notices->lastPeer.toString();
        }
        m_notices->peerAddresses.append(m_notices->lastPeerText);
        m_notices->fromReceiver.append(fromReceiver);
    }
    if (!first)
        return;
    // The lambda holds its own shared_ptr to the notices, so the batch outlives this call, and
    // object is passed only as the notice's sender, never dereferenced.
    mv::MainQueue::postAfter(
        m_notices.get(), kNoticeDelayMs, [notices = m_notices, object = static_cast<const void*>(this)] {
            QStringList peerAddresses;
            QList<bool> fromReceiver;
            {
                std::lock_guard lock(notices->mutex);
                // Swapping under the lock empties the shared lists, so the next request opens a
                // new batch and schedules another post.
                peerAddresses.swap(notices->peerAddresses);
                fromReceiver.swap(notices->fromReceiver);
            }
            for (qsizetype i = 0; i < peerAddresses.size(); ++i) {
                mv::NotificationCenter::defaultCenter().post(
                    MVNotificationLocalServerDidReceiveRequest, object,
                    {{MVUserInfoKeyPeerAddress, peerAddresses.at(i)},
                     {MVUserInfoKeyFromReceiver, i < fromReceiver.size() && fromReceiver.at(i)}});
            }
        });
}

mv::HttpResponse MVFileServer::respond(const mv::HttpRequest& request)
{
    const QString name = requestedName(request);
    if (name.isEmpty())
        return mv::HttpResponse::error(404);
    // The request observer (noteRequest) has told the receiver of the asking host already.
    if (name == captureStreamName())
        return respondForCaptureStream(request);
    const Entry entry = entryForName(name);
    if (entry.path.isEmpty())
        return mv::HttpResponse::error(404);
    return respondForFile(request, entry);
}

mv::HttpResponse MVFileServer::respondForCaptureStream(const mv::HttpRequest& request)
{
    mv::HttpResponse response = mv::HttpResponse::headersOnly();
    // A HEAD request gets headers only and never opens a reader.
    if (request.isHead()) {
        // Declared chunked, without a body; the DLNA pair only when asked for.
        if (request.hasHeader(kAskContentFeaturesHeader)) {
            response.setHeader(kTransferModeHeader, kStreaming);
            response.setHeader(kContentFeaturesHeader, kCaptureContentFeatures);
        }
        response.setHeader("Content-Type", captureContentType());
        response.setHeader("Cache-Control", kNoCaching);
        response.setHeader(kAllowOriginHeader, "*");
        return response;
    }
    CaptureStreamProvider provider;
    {
        std::lock_guard lock(m_mutex);
        provider = m_captureStreamProvider;
    }
    // With no provider, or a provider that answers null, the reply is a stream that ends at once.
    std::shared_ptr<mv::HttpStreamSource> source = provider ? provider() : nullptr;
    if (!source)
        source = std::make_shared<EndedStream>();
    // Unlike HEAD, a GET always carries the DLNA pair, whether or not it was asked for.
    response = mv::HttpResponse::stream(std::move(source), captureContentType());
    response.setHeader("Cache-Control", kNoCaching);
    response.setHeader(kTransferModeHeader, kStreaming);
    response.setHeader(kContentFeaturesHeader, kCaptureContentFeatures);
    return response;
}

mv::HttpResponse MVFileServer::respondForFile(const mv::HttpRequest& request, const Entry& entry)
{
    // HEAD is answered like GET without the body: Content-Type, Content-Length (of the range
    // asked for, if any) and 404 for a file that is gone or is a directory.
    mv::HttpResponse response = mv::HttpResponse::file(entry.path, entry.mimeType.toUtf8());
    if (request.isHead()) {
        if (request.hasHeader(kAskContentFeaturesHeader)) {
            response.setHeader(kTransferModeHeader, kStreaming);
            response.setHeader(kContentFeaturesHeader, kFileContentFeatures);
        }
        // CaptionInfo is sent only when asked for and when the file was registered with a subtitle
        // URL.
        if (request.hasHeader(kAskCaptionInfoHeader) && !entry.forcedSubtitleURL.isEmpty())
            response.setHeader(kCaptionInfoHeader, entry.forcedSubtitleURL.toUtf8());
    }
    return response;
}

void MVFileServer::preprocessResponse(const mv::HttpRequest& request, mv::HttpResponse& response) const
{
    if (response.status() >= 400) // error replies carry none of these
        return;
    if (request.hasHeader("Origin"))
        response.setHeader(kAllowOriginHeader, QByteArrayLiteral("*"));
    // Only replies that lack content features get the file features, so the capture stream's own
    // features are left as they are.
    if (request.hasHeader(kAskContentFeaturesHeader) && !response.hasHeader(kContentFeaturesHeader)) {
        response.setHeader(kTransferModeHeader, kStreaming);
        response.setHeader(kContentFeaturesHeader, kFileContentFeatures);
    }
}
