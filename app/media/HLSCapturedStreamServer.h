#pragma once

#include "media/HLSCapturedStreamSegmenter.h"
#include "net/HttpServer.h"
#include "net/ReceiverAddress.h"

#include <atomic>
#include <memory>

class MVAudioManager;

// The local HTTP server of a live mirroring stream: "/" (master playlist), "/livestream.m3u8"
// (the sliding media playlist) and "/livestream/<n>.ts" (the segment files of its segmenter).
// Requests are answered by HLSCapturedStreamConnection.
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
    mv::HttpServer m_http;
    std::atomic<bool> m_forChromecastUse{false};
    std::atomic<int> m_lastRequestedSegment{-1};
    mv::ReceiverAddress m_receiverAddress;
    std::unique_ptr<HLSCapturedStreamSegmenter> m_segmenter;
};
