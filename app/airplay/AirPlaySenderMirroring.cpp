// AirPlaySender: mirroring the screen as a live HLS stream.

#include "airplay/AirPlaySender.h"

#include "base/Localizer.h"
#include "base/MVFileManagerAdditions.h"
#include "media/HLSCapturedStreamServer.h"
#include "media/MVCaptureEngine.h"

void AirPlaySender::startMirroring()
{
    startObservingLocalServerRequests();
    setMirroring(true);
    noteMirroringStateChanged();
    sendGAEventOnStartMirroring();
    logMessage(QStringLiteral("Mirror to %1").arg(deviceModel()));
    setState(MVDeviceSenderStatePresegmenting);
    willStartActionWithTitle(
        Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.preparing")),
        double(kMirroringStartSegment), &MVDeviceSender::cancelStreaming, nullptr);

    const auto server = std::make_shared<HLSCapturedStreamServer>(false);
    setCapturedStreamHLSServer(server);
    m_address = localAddress();
    if (!server->start()) {
        logMessage(QStringLiteral("Error starting the live broadcast server: %1")
                       .arg(server->httpServer().errorString()));
        stopThroughController();
        return;
    }
    logMessage(QStringLiteral("Live broadcast server started at http://%1:%2/")
                   .arg(m_address)
                   .arg(server->listeningPort()));
    MVCaptureEngine& capture = MVCaptureEngine::sharedCaptureEngine();
    HLSCapturedStreamSegmenter& segmenter = server->streamSegmenter();
    segmenter.setDisplayIndex(int(capture.captureScreenIndex()));
    const MVCaptureEngine::Screen screen = capture.captureScreen();
    segmenter.setScreenSize(screen.isNull() ? QSizeF() : QSizeF(screen.geometry.size()));
    segmenter.setMaxResolution(maxSupportedQuality());
    segmenter.setOutputAudioCodecType(supportedAudioCodecType());
    segmenter.setDelegate(this);
    segmenter.startSegmenting();
    setLink(mirroringURL(m_address, server->listeningPort(), m_service.manufacturer()));
    logMessage(QStringLiteral("Requesting playback of %1").arg(link()));
}

QString AirPlaySender::mirroringURL(const QString& address, quint16 port, const QString& manufacturer)
{
    // Roku-made receivers want the server's root, which answers with the same playlist.
    if (manufacturer == QLatin1String("Roku"))
        return QStringLiteral("http://%1:%2/").arg(address).arg(port);
    return QStringLiteral("http://%1:%2/livestream.m3u8").arg(address).arg(port);
}

void AirPlaySender::capturedStreamSegmenterDidExtractSegment(int segment)
{
    logMessage(QStringLiteral("Segmenter extracted segment #%1.").arg(segment));
    const auto server = capturedStreamHLSServer();
    if (state() != MVDeviceSenderStatePresegmenting || !server)
        return;
    const int count = server->streamSegmenter().extractedSegmentCount();
    updateCurrentActionProgress(count * (1.0 / kMirroringStartSegment));
    if (count == kMirroringStartSegment)
        doStartMirroring();
}

void AirPlaySender::doStartMirroring()
{
    setState(MVDeviceSenderStateConnecting);
    willStartPhaseWithTitle(
        Localizer::format(QStringLiteral("streaming.statusText.connecting"), {deviceFriendlyName()}), 0,
        &MVDeviceSender::cancelStreaming, nullptr);
    handOver(0.0, 1.0);
}

void AirPlaySender::stopMirroring()
{
    if (const auto server = capturedStreamHLSServer()) {
        server->streamSegmenter().setDelegate(nullptr);
        server->streamSegmenter().stopSegmenting();
        server->stop();
    }
    sendGAEventOnStopMirroring();
    setMirroring(false);
    noteMirroringStateChanged();
    MVFileManagerAdditions::removeItemAtPath(MVFileManagerAdditions::liveStreamTemporaryDirectory());
}
