#pragma once

#include "media/HLSCapturedStreamSegmenter.h"
#include "net/HttpServer.h"
#include "net/StreamReceiver.h"

#include <QString>

#include <atomic>
#include <memory>

class MVAudioManager;

// The local HTTP server of a live mirroring stream, under a path of its own that no other host can
// guess (pathPrefix(), "/<UUID>"): "<prefix>/" (master playlist), "<prefix>/livestream.m3u8" (the
// sliding media playlist) and "<prefix>/livestream/<n>.ts" (the segment files of its segmenter);
// anything else is 404. Requests are answered by HLSCapturedStreamConnection.
//
// Create, configure, start and stop it on the main thread.
class HLSCapturedStreamServer
{
public:
    // forChromecast chooses the playlists' content type.
    explicit HLSCapturedStreamServer(bool forChromecast = false, MVAudioManager* audio = nullptr);
    ~HLSCapturedStreamServer();
    HLSCapturedStreamServer(const HLSCapturedStreamServer&) = delete;
    HLSCapturedStreamServer& operator=(const HLSCapturedStreamServer&) = delete;

    // Listens on a port the system picks (or `port`); read it back with listeningPort().
    bool start(quint16 port = 0);
    void stop();
    quint16 listeningPort() const { return m_http.port(); }
    mv::HttpServer& httpServer() { return m_http; }
    // The path every URL of this stream begins with ("/<UUID>", made for each server): only the
    // receiver handed the link can read the screen.
    const QString& pathPrefix() const { return m_pathPrefix; }

    bool isForChromecastUse() const { return m_forChromecastUse; }
    void setForChromecastUse(bool forChromecast) { m_forChromecastUse = forChromecast; }
    // The number of the last segment file the receiver asked for; -1 before the first request.
    int lastRequestedSegment() const { return m_lastRequestedSegment.load(); }
    void setLastRequestedSegment(int segment) { m_lastRequestedSegment = segment; }
    // The receiver streamed to: the device's own addresses (set by the sender) and the hosts that
    // asked for a path under pathPrefix(). Only its segment requests move the live window (and so
    // which old segments are deleted), and the HTTP layer serves it ahead of other hosts.
    mv::StreamReceiver& streamReceiver() { return m_streamReceiver; }
    // The one test of a request: whether it is the receiver's (from the device's own address, or
    // asking for a path under the stream's prefix; the asking host becomes a link holder).
    bool isReceiverRequest(const mv::HttpRequest& request);
    // Whether `path` lies under pathPrefix().
    bool isUnderPathPrefix(const QString& path) const;
    HLSCapturedStreamSegmenter& streamSegmenter() { return *m_segmenter; }

private:
    const QString m_pathPrefix;
    mv::HttpServer m_http;
    std::atomic<bool> m_forChromecastUse{false};
    std::atomic<int> m_lastRequestedSegment{-1};
    mv::StreamReceiver m_streamReceiver;
    std::unique_ptr<HLSCapturedStreamSegmenter> m_segmenter;
};
