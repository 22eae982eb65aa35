#pragma once

#include "net/HttpServer.h"
#include "net/StreamReceiver.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace mv {
class HttpStreamSource;
}

// The application's one long-lived HTTP server for receivers: files registered for native playback
// under generated names ("/<UUID>.<ext>", sent from disk with byte ranges), the DLNA reply headers,
// and the endless MPEG-TS stream of DLNA mirroring, under a name of its own for each mirroring
// session ("/mirroring/<UUID>.ts").
//
// It serves only what was registered with it: the request path, percent-decoded, must be exactly
// "/" followed by a registered name (or the mirroring stream's current name); anything else, and
// any path with "..", "." or empty segments, is answered 404. Since no other host can guess a
// name, a peer that asks for one was handed its link: it counts as a receiver of the session from
// then on (streamReceiver(): a link holder). The device's own addresses are served whatever other
// hosts do; link holders share a bounded part of the room (HttpServer::setDeviceCheck,
// setReceiverCheck). When the session ends its names are no longer served and its link holders
// are forgotten (endSession). A name no longer served takes its transfers with it: the replies
// under way to it end and their connections are reset, with nothing more of what was queued for
// them (a renderer that comes back after the program stopped its stream does not go on playing it).
//
// Every request (but those for ".jpg" paths) posts MVNotificationLocalServerDidReceiveRequest with
// the server as object, the client's address under MVUserInfoKeyPeerAddress and whether the
// request was the receiver's under MVUserInfoKeyFromReceiver (on the main thread, up to some
// 10 ms later: the notices of a burst of requests are posted together).
//
// Registration and configuration belong to the main thread; requests are answered on the HTTP
// server's connection threads (the registrations are shared under a lock).
class MVFileServer
{
public:
    // Makes the body of one reply of the mirroring stream: a reader of the capture stream with a
    // position of its own. A null source ends the body at once.
    using CaptureStreamProvider = std::function<std::shared_ptr<mv::HttpStreamSource>()>;

    MVFileServer();
    // Stops the server (ends every reply, joins every connection thread).
    ~MVFileServer();

    MVFileServer(const MVFileServer&) = delete;
    MVFileServer& operator=(const MVFileServer&) = delete;

    // Where the mirroring stream's replies take their bytes from: by default a reader of the
    // shared capture engine (MVCaptureEngine::openReader), which ends at once when nothing is
    // recorded. Tests give a stream of their own. May be set while the server runs.
    void setCaptureStreamProvider(CaptureStreamProvider provider);
    // The Content-Type of the mirroring stream: the MPEG-TS type the renderer was told
    // ("video/vnd.dlna.mpeg-tts" until set; empty sets that again). May be set while the server runs.
    void setCaptureContentType(const QByteArray& type);
    QByteArray captureContentType() const;

    // Listens on 127.0.0.1 only (tests and benchmarks); set before start().
    void setLoopbackOnly(bool loopbackOnly);
    // The HTTP server itself, for settings such as its connection limits (benchmarks); set them
    // before start().
    mv::HttpServer& httpServer() { return *m_server; }

    // Starts listening on all interfaces (IPv4 and IPv6) on `port`, 0 for one the system picks.
    // Answers false, with errorString(), when it cannot; start() may then be called again.
    bool start(quint16 port = 0);
    void stop();
    bool isRunning() const;
    // The port listened on, 0 when not running.
    quint16 listeningPort() const;
    QString errorString() const;

    // Registers the file at `path` and answers the name it is served under: a new UUID string
    // followed by "." and the path's extension as written ("…A427.MKV"), or the bare UUID when
    // the path has none. Registering a path twice gives two names. `mimeType` empty: guessed from
    // the extension. `forcedSubtitleURL` (may be empty) is announced to renderers that ask for
    // captions (CaptionInfo.sec).
    QString serveFileAtPath(const QString& path, const QString& mimeType = {},
                            const QString& forcedSubtitleURL = {});

    // Starts serving the mirroring stream under a new name that no one can guess
    // ("mirroring/<UUID>.ts", without the leading "/") and answers it; the name of an earlier
    // session is no longer served.
    QString serveCaptureStream();
    // Ends serving the mirroring stream's name.
    void stopServingCaptureStream();
    // The mirroring stream's current name, empty when none is served.
    QString captureStreamName() const;

    // The receiver of the session: the device streamed to (its addresses set by the sender's
    // host) and the hosts that asked for a registered name or the mirroring stream's.
    mv::StreamReceiver& streamReceiver() { return m_streamReceiver; }
    // The one test of a request: whether it is the receiver's (from the device, or asking for a
    // name served; the asking host becomes a link holder). Any thread.
    bool isReceiverRequest(const mv::HttpRequest& request);

    // Stops serving a name that serveFileAtPath answered, for callers that know no renderer needs
    // it any more. Answers whether the name was registered.
    bool stopServingFile(const QString& name);
    // The session streamed to ended: `names` (answered by serveFileAtPath) and the mirroring
    // stream's name are no longer served, and the session's receiver is forgotten (its device and
    // link holders).
    void endSession(const QStringList& names);

    // What is registered under `name`; empty paths for unknown names.
    struct Entry
    {
        QString path;
        QString mimeType;
        QString forcedSubtitleURL;
    };
    Entry entryForName(const QString& name) const;

private:
    mv::HttpResponse respond(const mv::HttpRequest& request);
    mv::HttpResponse respondForCaptureStream(const mv::HttpRequest& request);
    mv::HttpResponse respondForFile(const mv::HttpRequest& request, const Entry& entry);
    void preprocessResponse(const mv::HttpRequest& request, mv::HttpResponse& response) const;
    // Whether the request asks for a name served (a registered file's or the mirroring stream's).
    bool asksForLink(const mv::HttpRequest& request) const;
    void noteRequest(const mv::HttpRequest& request, bool fromReceiver);
    // Ends the replies under way to a name no longer served (none: nothing).
    void endReplies(const QString& name);

    struct PendingNotices;
    std::shared_ptr<PendingNotices> m_notices; // shared with the main-thread call that posts them

    mutable std::mutex m_mutex;
    QHash<QString, Entry> m_servedFiles; // by served name
    CaptureStreamProvider m_captureStreamProvider;
    QByteArray m_captureContentType;
    QString m_captureStreamName; // empty: no mirroring stream is served
    mv::StreamReceiver m_streamReceiver;

    std::unique_ptr<mv::HttpServer> m_server;
};
