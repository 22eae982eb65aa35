#pragma once

#include "media/HLSCapturedStreamSegmenter.h"
#include "net/HttpServer.h"
#include "net/ReceiverAddress.h"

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
    // The receiver streamed to: only its segment requests move the live window. Unnamed, it is
    // the first peer that asks for a segment.
    mv::ReceiverAddress& receiverAddress() { return m_receiverAddress; }
    HLSCapturedStreamSegmenter& streamSegmenter() { return *m_segmenter; }

private:
    const QString m_pathPrefix;
    mv::HttpServer m_http;
    std::atomic<bool> m_forChromecastUse{false};
    std::atomic<int> m_lastRequestedSegment{-1};
    mv::ReceiverAddress m_receiverAddress;
    std::unique_ptr<HLSCapturedStreamSegmenter> m_segmenter;
};
