#include "media/ZRHLSServer.h"

#include "base/CocoaAdditions.h"
#include "base/MVFileManagerAdditions.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServerConnection.h"

#include <chrono>

ZRHLSServer::ZRHLSServer(std::shared_ptr<ZRHLSMedia> media, ZRHLSReceiverTraits receiver,
                         QString hlsDirectory)
    : m_media(std::move(media)), m_receiver(receiver),
      m_hlsDirectory(hlsDirectory.isEmpty() ? MVFileManagerAdditions::hlsTemporaryDirectory() : hlsDirectory),
      m_pathPrefix(QStringLiteral("/") + CocoaAdditions::uuidString()),
      m_segmenter(std::make_shared<ZRHLSSegmenter>(m_media, this)), m_http(QStringLiteral("HLS Server"))
{
    m_segmenter->setHlsDirectory(m_hlsDirectory);
    m_segmenter->setForChromecastUse(m_receiver.chromecast);
    m_http.setHandler([this](const mv::HttpRequest& request) {
        ZRHLSServerConnection connection(*this);
        return connection.httpResponse(request);
    });
    // The device is served whatever other hosts do; link holders share a bounded part of the room.
    // Asking for a path under the stream's own prefix is asking for the session's own link.
    m_streamReceiver.serveThrough(
        m_http, [this](const mv::HttpRequest& request) { return isUnderPathPrefix(request.path()); });
    // Every reply made from a response carries the CORS header; a 404 (no response) does not.
    m_http.setReplyHook([](const mv::HttpRequest&, mv::HttpResponse& response) {
        if (response.status() != 404)
            response.setHeader("Access-Control-Allow-Origin", "*");
        else
            response.removeHeader("Access-Control-Allow-Origin");
    });
}

ZRHLSServer::~ZRHLSServer()
{
    stop();
    m_segmenter->detachServer();
}

bool ZRHLSServer::isReceiverRequest(const mv::HttpRequest& request)
{
    // Asking for a path under the stream's own prefix is asking for the session's own link.
    return m_streamReceiver.isReceiverRequest(request.peerAddress(), isUnderPathPrefix(request.path()));
}

bool ZRHLSServer::start(QString* errorString)
{
    m_stopping.store(false);
    const bool started = m_http.start(0);
    if (!started && errorString)
        *errorString = m_http.errorString();
    return started;
}

void ZRHLSServer::stop()
{
    {
        std::lock_guard lock(m_waitMutex);
        m_stopping.store(true);
        ++m_changes;
    }
    m_waitChanged.notify_all();
    m_http.stop();
}

bool ZRHLSServer::isUnderPathPrefix(const QString& path) const
{
    return path.startsWith(m_pathPrefix) &&
           (path.size() == m_pathPrefix.size() || path.at(m_pathPrefix.size()) == QLatin1Char('/'));
}

void ZRHLSServer::segmentsChanged()
{
    {
        std::lock_guard lock(m_waitMutex);
        ++m_changes;
    }
    m_waitChanged.notify_all();
}

bool ZRHLSServer::waitFor(int milliseconds, const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // The condition is tested without the lock (it takes the segmenter's, which is held
        // while segmentsChanged() is called): a change after the count was read ends the wait
        // below at once, so none is missed.
        quint64 seen = 0;
        {
            std::lock_guard lock(m_waitMutex);
            seen = m_changes;
        }
        if (condition())
            return true;
        std::unique_lock lock(m_waitMutex);
        if (m_stopping.load() ||
            !m_waitChanged.wait_until(lock, deadline, [&] { return m_changes != seen; })) {
            lock.unlock();
            return condition();
        }
    }
}

void ZRHLSServer::setPlaylistContentType(const QByteArray& type)
{
    std::lock_guard lock(m_typeMutex);
    m_playlistContentType = type;
}

QByteArray ZRHLSServer::playlistContentType() const
{
    std::lock_guard lock(m_typeMutex);
    return m_playlistContentType;
}
