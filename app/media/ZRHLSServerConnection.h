#pragma once

#include "net/HttpRequest.h"
#include "net/HttpResponse.h"

#include <QString>
#include <QStringList>

class ZRHLSServer;

// Answers one request of a ZRHLSServer, on the HTTP layer's connection thread.
//
// - Only paths under the server's prefix (ZRHLSServer::pathPrefix) are answered; the segments
//   below it name the resources, every other path is 404.
// - Playlists and WebVTT segments are made per request from the media model. The master
//   playlist names its variant and subtitle playlists by absolute URL at the local address the
//   request arrived on (never from its Host header); playlists carry the type the receiver was
//   told.
// - A segment request of the receiver (ZRHLSServer::isReceiverRequest) stores its number as the
//   server's last requested segment. A segment that ffmpeg has finished is served and the
//   segmenter checks whether to continue; a missing one makes the segmenter restart at that
//   segment's time (or continue a suspended run that covers it) and the reply waits up to two
//   attempts of the server's wait for it, else 404. Any other client gets a finished segment, or
//   404 at once, and moves nothing.
// - Segment and subtitle numbers outside the media's range are 404 and touch no ffmpeg run.
// - File paths are resolved under their own sub-folder of the HLS working folder and never leave
//   it; anything else is 404.
// - Every reply with a body says what it is: segments "video/MP2T", WebVTT segments "text/vtt",
//   files the type of their extension (application/octet-stream for one the table lacks).
// - Every request whose extension is not "jpg" is announced (MVNotificationLocalServerDidReceiveRequest);
//   a subtitle playlist request also announces its subtitle (MVNotificationAirPlayDeviceDidRequestSubtitles).
class ZRHLSServerConnection
{
public:
    explicit ZRHLSServerConnection(ZRHLSServer& server) : m_server(server) {}

    mv::HttpResponse httpResponse(const mv::HttpRequest& request);

    // The leading decimal integer of a path component ("12.ts" -> 12, "x" -> 0).
    static int integerValue(const QString& component);

private:
    mv::HttpResponse head(const mv::HttpRequest& request, const QStringList& segments,
                          const QString& extension);
    mv::HttpResponse get(const mv::HttpRequest& request, const QStringList& segments,
                         const QString& extension);
    mv::HttpResponse masterPlaylist(const mv::HttpRequest& request, bool isHead);
    mv::HttpResponse mediaPlaylist(const mv::HttpRequest& request, const QStringList& segments, bool isHead);
    // A subtitle file under the HLS working folder; `segments` are the request's below the prefix.
    mv::HttpResponse subtitleFile(const QStringList& segments, const QString& relativeFolder,
                                  const QString& relativePath);
    mv::HttpResponse segmentFile(const mv::HttpRequest& request, const QStringList& segments);
    mv::HttpResponse fileUnder(const QString& relativeFolder, const QString& relativePath);
    // The type the receiver was told (ZRHLSServer::playlistContentType), else its kind's usual one.
    QByteArray playlistContentType() const;
    // "http://<address>:<port>" of the local end the request arrived on (the master playlist's
    // entries are absolute URLs under it); empty when not known.
    static QString baseUrl(const mv::HttpRequest& request);
    // The answer to HEAD of a playlist of `bodySize` bytes: its length and type, and the DLNA
    // streaming headers when the request asks for them.
    mv::HttpResponse playlistHeadResponse(const mv::HttpRequest& request, qint64 bodySize) const;
    void logReply(const mv::HttpRequest& request, double seconds, bool withSuffix = true) const;

    ZRHLSServer& m_server;
    bool m_fromReceiver = false; // the request is the receiver's (ZRHLSServer::isReceiverRequest)
};
