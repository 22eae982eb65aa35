/*
 * Answers requests to the live HLS server. A path must lie under the server's prefix. What follows
 * the prefix picks one of three answers: the media playlist, the master playlist at "/", or one
 * numbered segment file from the segmenter's current folder. The media playlist and the segment
 * check share one sliding window, which runs from five before the receiver's last requested
 * segment up to the newest extracted one. A segment request from the receiver moves that window.
 */
#include "media/HLSCapturedStreamConnection.h"

#include "media/HLSCapturedStreamServer.h"
#include "net/HttpPaths.h"

#include <QRegularExpression>

#include <cstdio>

namespace {

QByteArray playlistContentType(const HLSCapturedStreamServer& server)
{
    return server.isForChromecastUse() ? QByteArrayLiteral("application/vnd.apple.mpegurl")
                                       : QByteArrayLiteral("application/x-mpegURL");
}

void logRequest(const mv::HttpRequest& request)
{
    std::printf("Received request: %s %s\n", request.method().constData(), request.target().constData());
    std::fflush(stdout);
}

int firstListedSegment(int lastRequestedSegment)
{
    // Worked numbers: a last requested segment of 10 gives 5, and 3 gives 0. The cutoff at 6 keeps
    // the start from going below zero; at 6 the start is 1.
    return lastRequestedSegment < 6 ? 0 : lastRequestedSegment - 5;
}

} // namespace

QString HLSCapturedStreamConnection::masterPlaylist(const QString& pathPrefix)
{
    return QStringLiteral("#EXTM3U\n"
                          "#EXT-X-STREAM-INF:BANDWIDTH=10813290,AVERAGE-BANDWIDTH=8853486,CODECS=\"avc1."
                          "640028,ac-3\"\n") +
           pathPrefix + QStringLiteral("/livestream.m3u8");
}

QString HLSCapturedStreamConnection::mediaPlaylist(int segmentLength, int extractedSegmentCount,
                                                   int lastRequestedSegment, const QString& pathPrefix)
{
    const int first = firstListedSegment(lastRequestedSegment);
    // The media sequence equals the first listed number, so a player's count lines up with the
    // file numbers. With last requested 10 and 14 extracted, the sequence is 5 and the entries are
    // 5 through 13. When the extracted count is not above the start, the playlist has no entries.
    QString text = QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:%1\n#EXT-X-MEDIA-SEQUENCE:%2\n")
                       .arg(segmentLength)
                       .arg(first);
    QStringList entries;
    for (int n = first; n < extractedSegmentCount; ++n)
        entries
            << QStringLiteral("#EXTINF:%1\n%2/livestream/%3.ts").arg(segmentLength).arg(pathPrefix).arg(n);
    return text + entries.join(u'\n');
}

QString HLSCapturedStreamConnection::filePathForURI(HLSCapturedStreamServer& server, const QString& path,
                                                    bool fromReceiver)
{
    const std::optional<QStringList> segments = mv::HttpPaths::segments(path);
    if (!segments || segments->size() != 2 || segments->at(0) != QLatin1String("livestream"))
        return {};
    // At most nine digits, so toInt cannot overflow an int. The match ignores case, so "7.TS" is
    // also accepted.
    static const QRegularExpression segmentName(QStringLiteral("^(\\d{1,9})\\.ts$"),
                                                QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = segmentName.match(segments->at(1));
    if (!match.hasMatch())
        return {};
    // Only segments of the current playlist: any other number would move every receiver's window.
    HLSCapturedStreamSegmenter& segmenter = server.streamSegmenter();
    const int number = match.captured(1).toInt();
    // This is the same window the playlist lists. Any number outside it is 404, so it can never
    // become the last requested segment.
    if (number < firstListedSegment(server.lastRequestedSegment()) ||
        number >= segmenter.extractedSegmentCount())
        return {};
    if (fromReceiver)
        server.setLastRequestedSegment(number);
    const QString folder = segmenter.outputDirectoryPath();
    // The folder is empty when startSegmenting could not make a run folder.
    if (folder.isEmpty())
        return {};
    return mv::HttpPaths::resolveUnder(folder, QString::number(number) + QStringLiteral(".ts"));
}

mv::HttpResponse HLSCapturedStreamConnection::httpResponse(HLSCapturedStreamServer& server,
                                                           const mv::HttpRequest& request)
{
    logRequest(request);
    // Everything lies under the server's prefix: a path without it (a fixed one, a guess) is 404.
    const QString& prefix = server.pathPrefix();
    const QString& full = request.path();
    if (!server.isUnderPathPrefix(full))
        return mv::HttpResponse::error(404);
    // A path equal to the prefix becomes "/". For prefix "/abc": "/abc" gives "/", and
    // "/abc/livestream.m3u8" gives "/livestream.m3u8".
    const QString path = full.size() == prefix.size() ? QStringLiteral("/") : full.mid(prefix.size());
    HLSCapturedStreamSegmenter& segmenter = server.streamSegmenter();
    if (path == QLatin1String("/livestream.m3u8")) {
        const QByteArray playlist =
            mediaPlaylist(int(segmenter.segmentLength()), segmenter.extractedSegmentCount(),
                          server.lastRequestedSegment(), prefix)
                .toUtf8();
        // HEAD gets the size of the same playlist text with no body. The DLNA headers are added
        // only when the client asks for content features.
        if (request.isHead()) {
            mv::HttpResponse response = mv::HttpResponse::headersOnly(playlist.size());
            response.setHeader("Content-Type", playlistContentType(server));
            if (request.hasHeader("getcontentFeatures.dlna.org")) {
                response.setHeader("transferMode.dlna.org", "Streaming");
                response.setHeader("contentFeatures.dlna.org",
                                   "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
            }
            return response;
        }
        std::printf("\nLive Playlist:\n%s\n\n", playlist.constData());
        std::fflush(stdout);
        return mv::HttpResponse::data(playlist, playlistContentType(server));
    }
    // A HEAD of "/" does not match here and goes on to filePathForURI, which rejects it with 404.
    if (path == QLatin1String("/") && !request.isHead())
        return mv::HttpResponse::data(masterPlaylist(prefix).toUtf8(), playlistContentType(server));
    // Only a segment path asked for by the receiver may move the window. Any other request is
    // checked against the window but leaves it unchanged.
    const bool fromReceiver =
        path.startsWith(QLatin1String("/livestream/")) && server.isReceiverRequest(request);
    const QString file = filePathForURI(server, path, fromReceiver);
    if (file.isEmpty())
        return mv::HttpResponse::error(404);
    return mv::HttpResponse::file(file, "video/MP2T");
}

void HLSCapturedStreamConnection::preprocessResponse(mv::HttpResponse& response)
{
    response.setHeader("Access-Control-Allow-Origin", "*");
}
