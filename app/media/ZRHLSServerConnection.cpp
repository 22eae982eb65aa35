/*
 * Answers each HTTP request of one HLS stream. It checks that the path lies under the server's
 * prefix, splits the rest into components, and sends HEAD and GET to playlist, segment, subtitle
 * and picture replies by the first component and the extension. Segment requests from the receiver
 * drive the segmenter through the main queue: a finished segment only triggers the buffer check,
 * while a missing one restarts the segmenter at that segment and then waits on the server's
 * wake-ups. Any other host gets only segments that are already finished. m_fromReceiver is set
 * once in httpResponse() and read by the handlers below, so a connection object serves one
 * request.
 */
#include "media/ZRHLSServerConnection.h"

#include "base/MVNotifications.h"
#include "media/MVMIMETypeAdditions.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSPlaylistBuilder.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "net/HttpPaths.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QVariantMap>

#include <chrono>
#include <cstdio>

namespace {

// Playlists, subtitle segment counts and the segment range check all number segments by this
// length; segment n is taken to start at 5n s.
constexpr float kSegmentLength = 5.0f;
// How long a request waits, in all, for the main thread to restart the segmenter.
constexpr auto kRestartBudget = std::chrono::seconds(10);
// The time-out of each invokeAndWait attempt, so a busy main thread gets up to about 40 attempts
// within the 10 s budget.
constexpr int kRestartAttemptMs = 250;
// The types the playlists imply: MPEG-TS segments and WebVTT subtitle segments.
const QByteArray kSegmentContentType = "video/MP2T";
const QByteArray kWebVTTContentType = "text/vtt";

// The extension of a path's last component in lower case ("/<prefix>/stream/0/1.TS" -> "ts").
QString lowercasedExtension(const QString& path)
{
    // Only the last component counts, so a dot in a folder name is ignored: "/p/a.b/c" gives ""
    // because "c" has no dot.
    const QString last = path.section(QLatin1Char('/'), -1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : last.mid(dot + 1).toLower();
}

// The part of a file name before its extension.
QString stem(const QString& name)
{
    // Only the last dot splits: "12.ts" gives "12" and "a.b.vtt" gives "a.b".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}

// A non-negative decimal number written plainly ("12"), or -1.
int plainNumber(const QString& text)
{
    // At most nine digits, so toInt cannot overflow (999999999 fits in an int); an empty text is
    // rejected before the loop.
    if (text.isEmpty() || text.size() > 9)
        return -1;
    // Only ASCII digits pass, so "+1", "-1", " 1" and "1e3" give -1; leading zeros are accepted
    // ("007" gives 7).
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    }
    return text.toInt();
}

} // namespace

// Reads an optional sign and the digits after it and ignores the rest: "12.ts" gives 12 and "-3x"
// gives -3. A text with no digits ("abc", "-") or a number too large for an int fails toInt and
// gives 0.
int ZRHLSServerConnection::integerValue(const QString& component)
{
    qsizetype end = 0;
    if (end < component.size() &&
        (component.at(0) == QLatin1Char('-') || component.at(0) == QLatin1Char('+')))
        ++end;
    while (end < component.size() && component.at(end).isDigit())
        ++end;
    bool ok = false;
    const int value = component.left(end).toInt(&ok);
    return ok ? value : 0;
}

// The type the server was told to announce wins; without one, the receiver kind picks the MPEG-URL
// spelling.
QByteArray ZRHLSServerConnection::playlistContentType() const
{
    const QByteArray announced = m_server.playlistContentType();
    if (!announced.isEmpty())
        return announced;
    return m_server.receiver().chromecast ? "application/vnd.apple.mpegurl" : "application/x-mpegURL";
}

QString ZRHLSServerConnection::baseUrl(const mv::HttpRequest& request)
{
    // The address the request arrived on: the client reached us there. Its Host header is the
    // client's word and is never used.
    const QHostAddress& local = request.localAddress();
    if (local.isNull() || request.localPort() == 0)
        return QString();
    const QString host = local.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(QHostAddress(local.toIPv6Address()).toString())
                             : local.toString();
    return QStringLiteral("http://%1:%2").arg(host).arg(request.localPort());
}

// withSuffix only adds the unit "s" after the time.
void ZRHLSServerConnection::logReply(const mv::HttpRequest& request, double seconds, bool withSuffix) const
{
    std::printf(withSuffix ? "Replied to request: %s %s in %.3fs\n" : "Replied to request: %s %s in %.3f\n",
                request.method().constData(), qPrintable(request.path()), seconds);
    std::fflush(stdout);
}

mv::HttpResponse ZRHLSServerConnection::httpResponse(const mv::HttpRequest& request)
{
    const QString path = request.path();
    const QString extension = lowercasedExtension(path);
    // Decided first because the notification below and segmentFile() read it. For a path under the
    // prefix, the asking host also becomes a link holder.
    m_fromReceiver = m_server.isReceiverRequest(request);
    // Picture requests (artwork, jpg screenshots) post no request notification.
    if (extension != QLatin1String("jpg"))
        mv::NotificationCenter::defaultCenter().post(
            MVNotificationLocalServerDidReceiveRequest, &m_server,
            {{MVUserInfoKeyPeerAddress, request.peerAddress().toString()},
             {MVUserInfoKeyFromReceiver, m_fromReceiver}});

    std::printf("Received request: %s %s\n", request.method().constData(), qPrintable(path));
    std::fflush(stdout);
    // Everything lies under the stream's prefix: a path without it (a fixed one, a guess, another
    // stream's) is 404. Below it, "" and "/" are the master playlist.
    if (!m_server.isUnderPathPrefix(path))
        return mv::HttpResponse::error(404);
    // The part after the prefix; an empty rest is read as "/", and a rest that HttpPaths cannot
    // split is answered 404.
    const QString inner = path.mid(m_server.pathPrefix().size());
    const auto segments = mv::HttpPaths::segments(inner.isEmpty() ? QStringLiteral("/") : inner);
    if (!segments)
        return mv::HttpResponse::error(404);
    // HEAD is tested before the method name, so it never reaches the 405 below.
    if (request.isHead())
        return head(request, *segments, extension);
    if (request.method() == "GET")
        return get(request, *segments, extension);
    return mv::HttpResponse::error(405);
}

mv::HttpResponse ZRHLSServerConnection::head(const mv::HttpRequest& request, const QStringList& segments,
                                             const QString& extension)
{
    // A HEAD of a subtitle path is 404. Any other path falls through to get(), so a HEAD of a
    // segment takes the same path as a GET and can restart the segmenter.
    if (segments.isEmpty())
        return masterPlaylist(request, true);
    if (segments.first() == QLatin1String("stream") && extension == QLatin1String("m3u8"))
        return mediaPlaylist(request, segments, true);
    if (segments.first() == QLatin1String("subtitles"))
        return mv::HttpResponse::error(404);
    return get(request, segments, extension);
}

mv::HttpResponse ZRHLSServerConnection::get(const mv::HttpRequest& request, const QStringList& segments,
                                            const QString& extension)
{
    if (segments.isEmpty())
        return masterPlaylist(request, false);
    const QString& first = segments.first();
    const QString& last = segments.last();

    // Under "stream", only the media playlist ("stream/0.m3u8") and the segments
    // ("stream/0/<n>.ts") exist.
    if (first == QLatin1String("stream")) {
        if (extension == QLatin1String("m3u8"))
            return mediaPlaylist(request, segments, false);
        if (extension == QLatin1String("ts"))
            return segmentFile(request, segments);
        return mv::HttpResponse::error(404);
    }

    if (first == QLatin1String("subtitles")) {
        const ZRHLSMedia& media = *m_server.media();
        if (extension == QLatin1String("m3u8")) {
            QElapsedTimer timer;
            timer.start();
            // Expects exactly "subtitles/<s>.m3u8"; the playlist builder answers empty for an
            // unknown subtitle, which gives 404.
            const int subindex = plainNumber(stem(last));
            if (segments.size() != 2 || subindex < 0)
                return mv::HttpResponse::error(404);
            const QString text = ZRHLSPlaylistBuilder::subtitlePlaylist(media, subindex, kSegmentLength,
                                                                        m_server.pathPrefix());
            if (text.isEmpty())
                return mv::HttpResponse::error(404);
            mv::NotificationCenter::defaultCenter().post(
                MVNotificationAirPlayDeviceDidRequestSubtitles, &m_server,
                {{MVUserInfoKeySid, subindex},
                 {MVUserInfoKeyPeerAddress, request.peerAddress().toString()},
                 {MVUserInfoKeyFromReceiver, m_fromReceiver}});
            logReply(request, timer.nsecsElapsed() / 1e9);
            return mv::HttpResponse::data(text.toUtf8(), "application/x-mpegURL");
        }
        // Everything below "subtitles/external" is joined back into a path and resolved under that
        // folder.
        if (segments.size() >= 3 && segments.at(1) == QLatin1String("external"))
            return subtitleFile(segments, QStringLiteral("subtitles/external"),
                                segments.mid(2).join(QLatin1Char('/')));
        if (segments.size() < 3)
            return mv::HttpResponse::error(404);
        // Tested before the WebVTT segments, so "subtitles/<s>/subtitles.vtt" is served as a whole
        // file and is not parsed as a segment number.
        if (last == QLatin1String("subtitles.vtt") || last == QLatin1String("subtitles.srt"))
            return subtitleFile(segments, QStringLiteral("subtitles"),
                                segments.mid(1).join(QLatin1Char('/')));
        if (extension == QLatin1String("vtt")) {
            const int subindex = plainNumber(segments.at(1));
            const int segment = plainNumber(stem(last));
            // The segment must lie inside the range the builder counts for that subtitle;
            // "subtitles/2/7.vtt" is served only when subtitle 2 has at least 8 segments.
            if (segments.size() != 3 || subindex < 0 || segment < 0 ||
                segment >= ZRHLSPlaylistBuilder::subtitleSegmentCount(media, subindex, kSegmentLength))
                return mv::HttpResponse::error(404);
            const QString text = ZRHLSPlaylistBuilder::subtitleSegment(media, segment, subindex);
            if (text.isEmpty())
                return mv::HttpResponse::error(404);
            return mv::HttpResponse::data(text.toUtf8(), kWebVTTContentType);
        }
        return mv::HttpResponse::error(404);
    }

    // The rest of the path is resolved under the screenshot folder, as in fileUnder().
    if (first == QLatin1String("screenshot") && segments.size() >= 2)
        return fileUnder(QStringLiteral("screenshot"), segments.mid(1).join(QLatin1Char('/')));
    if (segments.size() == 1 && first == QLatin1String("artwork.jpg"))
        return fileUnder(QStringLiteral("artwork"), QStringLiteral("artwork.jpg"));
    return mv::HttpResponse::error(404);
}

mv::HttpResponse ZRHLSServerConnection::playlistHeadResponse(const mv::HttpRequest& request,
                                                             qint64 bodySize) const
{
    // The length given is the size of the body a GET would return.
    mv::HttpResponse response = mv::HttpResponse::headersOnly(bodySize);
    response.setHeader("Content-Type", playlistContentType());
    // The DLNA headers are added only when the renderer asks for content features.
    if (request.hasHeader("getcontentFeatures.dlna.org")) {
        response.setHeader("transferMode.dlna.org", "Streaming");
        response.setHeader("contentFeatures.dlna.org",
                           "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    }
    return response;
}

mv::HttpResponse ZRHLSServerConnection::masterPlaylist(const mv::HttpRequest& request, bool isHead)
{
    QElapsedTimer timer;
    timer.start();
    const QString codecs = m_server.segmenter()->codecsDescription();
    QString text;
    // Chromecast gets a fixed playlist with a constant bandwidth and a link relative to the host;
    // other receivers get the builder's playlist with absolute links built from baseUrl().
    if (m_server.receiver().chromecast) {
        text = QStringLiteral("#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=192000,"
                              "BANDWIDTH=192000,CODECS=\"%1\"\n%2/stream/0.m3u8")
                   .arg(codecs, m_server.pathPrefix());
    } else {
        text = ZRHLSPlaylistBuilder::masterPlaylist(*m_server.media(), m_server.receiver(), codecs,
                                                    baseUrl(request) + m_server.pathPrefix());
    }
    const QByteArray body = text.toUtf8();
    logReply(request, timer.nsecsElapsed() / 1e9);
    if (!isHead)
        return mv::HttpResponse::data(body, playlistContentType());

    mv::HttpResponse response = playlistHeadResponse(request, body.size());
    // The forced subtitle link is sent only on HEAD and only when the receiver asks for caption
    // info.
    const QString forcedSubtitles = m_server.media()->forcedSubtitleUrlString();
    if (request.hasHeader("getCaptionInfo.sec") && !forcedSubtitles.isEmpty())
        response.setHeader("CaptionInfo.sec", forcedSubtitles.toUtf8());
    return response;
}

mv::HttpResponse ZRHLSServerConnection::mediaPlaylist(const mv::HttpRequest& request,
                                                      const QStringList& segments, bool isHead)
{
    QElapsedTimer timer;
    timer.start();
    // The segmenter makes rendition 0 only.
    if (segments.size() != 2 || stem(segments.last()) != QLatin1String("0"))
        return mv::HttpResponse::error(404);
    const QByteArray body =
        ZRHLSPlaylistBuilder::mediaPlaylist(*m_server.media(), 0, kSegmentLength, m_server.pathPrefix())
            .toUtf8();
    logReply(request, timer.nsecsElapsed() / 1e9);
    if (!isHead)
        return mv::HttpResponse::data(body, playlistContentType());
    return playlistHeadResponse(request, body.size());
}

mv::HttpResponse ZRHLSServerConnection::fileUnder(const QString& relativeFolder, const QString& relativePath)
{
    // The working folder is created first so that the root it resolves under exists. An empty
    // result from resolveUnder is answered 404, and so are paths that would leave the folder.
    QDir().mkpath(m_server.hlsDirectory());
    const QString root = QDir(m_server.hlsDirectory()).filePath(relativeFolder);
    const QString resolved = mv::HttpPaths::resolveUnder(root, relativePath);
    if (resolved.isEmpty())
        return mv::HttpResponse::error(404);
    // Pictures and subtitle files by their extension; a name the table does not know is sent as
    // plain bytes rather than guessed.
    const QStringList types = MVMIMETypeAdditions::zr_guessedMIMETypes(resolved);
    return mv::HttpResponse::file(resolved, types.isEmpty() ? QByteArrayLiteral("application/octet-stream")
                                                            : types.first().toUtf8());
}

mv::HttpResponse ZRHLSServerConnection::subtitleFile(const QStringList& segments,
                                                     const QString& relativeFolder,
                                                     const QString& relativePath)
{
    mv::HttpResponse response = fileUnder(relativeFolder, relativePath);
    // The log names the resolved file when it exists, or else the requested path joined under the
    // working folder.
    const bool exists = response.kind() == mv::HttpResponse::Kind::File;
    const QString file = exists ? response.filePath()
                                : QDir(m_server.hlsDirectory()).filePath(segments.join(QLatin1Char('/')));
    std::printf("Requested subtitles: %s exist: %d.\n", qPrintable(file), int(exists));
    std::fflush(stdout);
    return response;
}

mv::HttpResponse ZRHLSServerConnection::segmentFile(const mv::HttpRequest& request,
                                                    const QStringList& segments)
{
    QElapsedTimer timer;
    timer.start();
    // A number is read only from "stream/0/<n>.ts": "stream/0/12.ts" gives 12, while
    // "stream/1/12.ts" and "stream/0/a.ts" give -1.
    const int segment = segments.size() == 3 && segments.at(1) == QLatin1String("0")
                            ? plainNumber(stem(segments.last()))
                            : -1;
    const int count = ZRHLSPlaylistBuilder::segmentCount(m_server.media()->duration(), kSegmentLength);
    if (segment < 0 || segment >= count)
        return mv::HttpResponse::error(404); // outside the media: no ffmpeg run is touched

    const std::shared_ptr<ZRHLSSegmenter> segmenter = m_server.segmenter();
    // The queued tasks run later on the main thread and hold only a weak pointer; when the
    // segmenter is gone by then, they do nothing.
    const std::weak_ptr<ZRHLSSegmenter> weakSegmenter = segmenter;
    QDir().mkpath(m_server.hlsDirectory());
    const QString file =
        QDir(m_server.hlsDirectory()).filePath(QStringLiteral("stream/0/%1.ts").arg(segment));
    // Both tests are needed: the segmenter's report that the segment is finished (a file that
    // exists may be half written) and the file still on disk.
    const auto ready = [&] { return segmenter->isSegmentReady(segment) && QFileInfo(file).isFile(); };

    if (!m_fromReceiver) {
        // Not the receiver: what exists, and nothing is moved for it.
        logReply(request, timer.nsecsElapsed() / 1e9, false);
        return ready() ? mv::HttpResponse::file(file, kSegmentContentType) : mv::HttpResponse::error(404);
    }
    // Recorded before the segmenter is touched, because its buffer check and its cleanup of old
    // segments read this number.
    m_server.setLastRequestedSegment(segment);
    if (ready()) {
        // Posted without waiting, so serving a finished segment is never delayed by the main
        // thread.
        mv::MainQueue::post([weakSegmenter] {
            if (auto strong = weakSegmenter.lock())
                strong->resumeSegmentingIfNeeded();
        });
    } else {
        std::printf("Segment %d is not ready\n", segment);
        std::fflush(stdout);
        // For segment 12: 12 × 5 = 60 s. The accurate start makes the new run's first segment
        // begin at exactly 60 s.
        const double offset = double(segment) * double(segmenter->segmentLength());
        const auto deadline = std::chrono::steady_clock::now() + kRestartBudget;
        // invokeAndWait answers false when the main thread did not run the restart within one
        // attempt's time. The loop then retries until the restart runs, the 10 s budget ends or
        // stop() begins.
        while (!m_server.isStopping() && std::chrono::steady_clock::now() < deadline) {
            const bool ran = mv::MainQueue::invokeAndWait(
                [weakSegmenter, offset] {
                    if (auto strong = weakSegmenter.lock())
                        strong->startAccurateSegmentingAtOffset(offset);
                },
                kRestartAttemptMs);
            if (ran)
                break;
        }
        // Two waits of this length each (1000 ms by default, so up to about 2 s after the
        // restart). Each wait ends early once a segmentsChanged() wake-up finds the segment ready.
        const int wait = m_server.segmentWaitMilliseconds();
        if (m_server.waitFor(wait, ready)) {
            std::printf("Segment %d is ready now\n", segment);
        } else {
            std::printf("Segment %d is not ready yet\n", segment);
            std::fflush(stdout);
            if (m_server.waitFor(wait, ready))
                std::printf("Segment %d is ready now (2nd attempt)\n", segment);
            else
                std::printf("Segment %d is not ready yet (2nd attempt)\n", segment);
        }
    }
    logReply(request, timer.nsecsElapsed() / 1e9, false);
    // Tested again after the waits, because they can end on a time-out or on stop().
    if (!ready())
        return mv::HttpResponse::error(404); // a half-written segment is never served
    return mv::HttpResponse::file(file, kSegmentContentType);
}
