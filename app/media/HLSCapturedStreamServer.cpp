/*
 * Builds the live stream's HTTP server: HLSCapturedStreamConnection answers every request and
 * preprocesses every reply, and the stream receiver uses the path-prefix test to decide which
 * hosts are served ahead of others and which count as the receiver. start() and stop() only open
 * and close the listener, while the segmenter is owned here and reset after listening ends.
 */
#include "media/HLSCapturedStreamServer.h"

#include "base/CocoaAdditions.h"
#include "base/MVNotifications.h"
#include "media/HLSCapturedStreamConnection.h"
#include "platform/NotificationCenter.h"

// The prefix is a fresh UUID for each server, so a URL handed out by an earlier server never
// matches this one.
HLSCapturedStreamServer::HLSCapturedStreamServer(bool forChromecast, MVAudioManager* audio)
    : m_pathPrefix(QStringLiteral("/") + CocoaAdditions::uuidString()), m_http(QStringLiteral("Live Server")),
      m_forChromecastUse(forChromecast),
      m_segmenter(std::make_unique<HLSCapturedStreamSegmenter>(this, audio))
{
    m_http.setHandler([this](const mv::HttpRequest& request) {
        return HLSCapturedStreamConnection::httpResponse(*this, request);
    });
    m_http.setReplyHook([](const mv::HttpRequest&, mv::HttpResponse& response) {
        HLSCapturedStreamConnection::preprocessResponse(response);
    });
    // The device is served whatever other hosts do; link holders share a bounded part of the room.
    m_streamReceiver.serveThrough(
        m_http, [this](const mv::HttpRequest& request) { return isUnderPathPrefix(request.path()); },
        [this](const mv::HttpRequest& request, bool fromReceiver) {
            // The notification carries the peer's address and whether the request was taken as the
            // receiver's.
            mv::NotificationCenter::defaultCenter().post(
                MVNotificationLocalServerDidReceiveRequest, this,
                {{MVUserInfoKeyPeerAddress, request.peerAddress().toString()},
                 {MVUserInfoKeyFromReceiver, fromReceiver}});
        });
}

HLSCapturedStreamServer::~HLSCapturedStreamServer()
{
    // The listener stops before the segmenter is reset, so the segmenter is destroyed only after
    // the server stops taking requests.
    m_http.stop();
    m_segmenter.reset();
}

bool HLSCapturedStreamServer::isUnderPathPrefix(const QString& path) const
{
    // With prefix "/abc", both "/abc" and "/abc/livestream.m3u8" match, but "/abcd" fails because
    // the character after the prefix is not '/'.
    return path.startsWith(m_pathPrefix) &&
           (path.size() == m_pathPrefix.size() || path.at(m_pathPrefix.size()) == u'/');
}

bool HLSCapturedStreamServer::isReceiverRequest(const mv::HttpRequest& request)
{
    return m_streamReceiver.isReceiverRequest(request.peerAddress(), isUnderPathPrefix(request.path()));
}

bool HLSCapturedStreamServer::start(quint16 port)
{
    return m_http.start(port);
}

void HLSCapturedStreamServer::stop()
{
    m_http.stop();
}
