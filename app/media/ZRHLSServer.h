#pragma once

#include "media/ZRHLSPlaylistBuilder.h"
#include "net/HttpServer.h"
#include "net/StreamReceiver.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class ZRHLSMedia;
class ZRHLSSegmenter;

// The local HTTP server of one HLS stream of one sender, with its segmenter. Every URL of the
// stream lies under a path of its own that no other host can guess (pathPrefix(), "/<UUID>", made
// for each server); below it, its URL space:
//
//   GET/HEAD <prefix> or <prefix>/              master playlist
//   GET/HEAD <prefix>/stream/0.m3u8             media playlist
//   GET/HEAD <prefix>/stream/0/<n>.ts           segment n (drives the segmenter; waits up to ~2 s for it)
//   GET      <prefix>/subtitles/<s>.m3u8        subtitle playlist (tells the controller which subtitle)
//   GET      <prefix>/subtitles/<s>/<k>.vtt     WebVTT segment k of subtitle s, cut from its cues
//   GET      <prefix>/subtitles/<s>/subtitles.vtt|srt, <prefix>/subtitles/external/<file>   subtitle files
//   GET/HEAD <prefix>/screenshot/<file>, <prefix>/artwork.jpg                               pictures
//
// Everything else (any path outside the prefix, such as "/stream/0.m3u8"), a number outside the
// media's range and any path that would leave the HLS working folder is answered 404. See
// ZRHLSServerConnection for the rules of each reply.
//
// THREADS: make, start, stop and destroy it on the main thread. Requests run on the HTTP layer's
// connection threads and reach the segmenter only through the main queue, with time-outs and the
// server's stop flag, so stop() never waits long for a request that waits for a segment.
class ZRHLSServer
{
public:
    // `hlsDirectory` empty: the application's
    // HLS working folder.
    ZRHLSServer(std::shared_ptr<ZRHLSMedia> media, ZRHLSReceiverTraits receiver, QString hlsDirectory = {});
    ~ZRHLSServer();

    ZRHLSServer(const ZRHLSServer&) = delete;
    ZRHLSServer& operator=(const ZRHLSServer&) = delete;

    std::shared_ptr<ZRHLSMedia> media() const { return m_media; }
    std::shared_ptr<ZRHLSSegmenter> segmenter() const { return m_segmenter; }
    const ZRHLSReceiverTraits& receiver() const { return m_receiver; }
    // The Content-Type of the master and media playlists: the type the receiver was told the
    // stream has (a DLNA renderer compares the two). Empty (the default): the receiver kind's
    // usual type. May be set while the server runs.
    void setPlaylistContentType(const QByteArray& type);
    QByteArray playlistContentType() const;
    QString hlsDirectory() const { return m_hlsDirectory; }
    // The path every URL of this stream begins with ("/<UUID>", made for each server): senders
    // build the links they hand the receiver from it.
    const QString& pathPrefix() const { return m_pathPrefix; }
    // Whether a decoded request path asks for this stream: it is the prefix itself or lies below
    // it ("<prefix>", "<prefix>/..."). No other path reaches the stream's resources.
    bool isUnderPathPrefix(const QString& path) const;

    // The last segment number the receiver asked for (-1 before the first request).
    int lastRequestedSegment() const { return m_lastRequestedSegment.load(); }
    void setLastRequestedSegment(int segment) { m_lastRequestedSegment.store(segment); }
    // The receiver streamed to: the device's own addresses (set by the sender) and the hosts
    // that asked for this session's own link. Only its segment requests move the segmenter (see
    // ZRHLSServerConnection), and the HTTP layer serves it ahead of other hosts.
    mv::StreamReceiver& streamReceiver() { return m_streamReceiver; }
    // The one test of a request: whether it is the receiver's (from the device's own address, or
    // asking for the session's own link; the asking host becomes a link holder). Any thread.
    bool isReceiverRequest(const mv::HttpRequest& request);

    // Starts listening on a port the system picks, on all interfaces (IPv6 and IPv4). Answers
    // false with a message when it cannot.
    bool start(QString* errorString = nullptr);
    // Ends waiting requests, then closes every connection. The segmenter keeps running.
    void stop();
    bool isRunning() const { return m_http.isRunning(); }
    quint16 listeningPort() const { return m_http.port(); }
    // For tests: listen on 127.0.0.1 only.
    void setLoopbackOnly(bool loopbackOnly) { m_http.setLoopbackOnly(loopbackOnly); }
    // How long a request for a missing segment waits after the restart, per attempt (two
    // attempts; 1000 ms unless changed).
    void setSegmentWaitMilliseconds(int milliseconds) { m_segmentWaitMs = milliseconds; }
    int segmentWaitMilliseconds() const { return m_segmentWaitMs; }

    // Whether stop() is under way or done; waiting requests give up when it is.
    bool isStopping() const { return m_stopping.load(); }
    // Waits up to `milliseconds` for the condition, for stop() or for a wake-up; answers the
    // condition at the end. Used by the connection while a segment is made: the condition is
    // tested again at every segmentsChanged(), not at intervals.
    bool waitFor(int milliseconds, const std::function<bool()>& condition);
    // Wakes the waiting requests: a segment has been finished. Any thread; never blocks for long.
    void segmentsChanged();

private:
    std::shared_ptr<ZRHLSMedia> m_media;
    const ZRHLSReceiverTraits m_receiver;
    const QString m_hlsDirectory;
    const QString m_pathPrefix;
    std::shared_ptr<ZRHLSSegmenter> m_segmenter;
    std::atomic<int> m_lastRequestedSegment{-1};
    mv::StreamReceiver m_streamReceiver;
    std::atomic<int> m_segmentWaitMs{1000};
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_typeMutex;
    QByteArray m_playlistContentType;
    std::mutex m_waitMutex;
    std::condition_variable m_waitChanged;
    quint64 m_changes = 0; // wake-ups so far, under m_waitMutex
    mv::HttpServer m_http;
};
