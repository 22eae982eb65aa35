#include "media/HLSCapturedStreamServer.h"

#include "base/CocoaAdditions.h"
#include "base/MVNotifications.h"
#include "media/HLSCapturedStreamConnection.h"
#include "platform/NotificationCenter.h"

HLSCapturedStreamServer::HLSCapturedStreamServer(bool forChromecast, MVAudioManager* audio)
    : m_pathPrefix(QStringLiteral("/") + CocoaAdditions::uuidString()), m_http(QStringLiteral("Live Server")),
      m_forChromecastUse(forChromecast),
      m_segmenter(std::make_unique<HLSCapturedStreamSegmenter>(this, audio))
{
    m_http.setHandler([this](const mv::HttpRequest& request) {
        return HLSCapturedStreamConnection::httpResponse(*this, request);
    });
    // The receiver is served ahead of other hosts that fill the server.
    m_http.setReceiverCheck([this](const QHostAddress& peer) { return m_receiverAddress.matches(peer); });
    m_http.setReplyHook([](const mv::HttpRequest&, mv::HttpResponse& response) {
        HLSCapturedStreamConnection::preprocessResponse(response);
    });
    m_http.setRequestObserver([this](const mv::HttpRequest& request) {
        mv::NotificationCenter::defaultCenter().post(
            MVNotificationLocalServerDidReceiveRequest, this,
            {{MVUserInfoKeyPeerAddress, request.peerAddress().toString()}});
    });
}

HLSCapturedStreamServer::~HLSCapturedStreamServer()
{
    m_http.stop();
    m_segmenter.reset();
}

bool HLSCapturedStreamServer::start(quint16 port)
{
    return m_http.start(port);
}

void HLSCapturedStreamServer::stop()
{
    m_http.stop();
}
