// RokuSender: mirroring the screen as a live HLS stream.

#include "renderers/RokuSender.h"

#include "base/Localizer.h"
#include "base/MVFileManagerAdditions.h"
#include "core/SenderHost.h"
#include "media/HLSCapturedStreamServer.h"
#include "media/MVCaptureEngine.h"
#include "renderers/RokuSenderLog.h"

#include <QGuiApplication>

using roku::logLine;

void RokuSender::startMirroring()
{
    setMirroring(true);
    noteMirroringStateChanged();
    sendGAEventOnStartMirroring();
    logLine(QStringLiteral("Mirror to %1").arg(deviceFriendlyName()));
    setState(MVDeviceSenderStatePresegmenting);
    willStartActionWithTitle(
        Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.preparing")), 2.0,
        &MVDeviceSender::cancelStreaming, nullptr);

    const auto server = std::make_shared<HLSCapturedStreamServer>(false);
    setCapturedStreamHLSServer(server);
    m_address = localAddress();
    if (!server->start()) {
        logLine(QStringLiteral("Error starting the live broadcast server: %1")
                    .arg(server->httpServer().errorString()));
        stopThroughController();
        return;
    }
    logLine(QStringLiteral("Live broadcast server started at http://%1:%2/")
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
    setLink(QStringLiteral("http://%1:%2/livestream.m3u8").arg(m_address).arg(server->listeningPort()));
    logLine(QStringLiteral("Requesting playback of %1").arg(link()));
}

void RokuSender::capturedStreamSegmenterDidExtractSegment(int segment)
{
    logLine(QStringLiteral("Segmenter extracted segment #%1.").arg(segment));
    const auto server = capturedStreamHLSServer();
    if (state() != MVDeviceSenderStatePresegmenting || !server)
        return;
    const int count = server->streamSegmenter().extractedSegmentCount();
    updateCurrentActionProgress(count * 0.5);
    if (count == kMirroringStartSegment)
        doStartMirroring();
}

void RokuSender::doStartMirroring()
{
    setState(MVDeviceSenderStateConnecting);
    willStartPhaseWithTitle(
        Localizer::format(QStringLiteral("streaming.statusText.connecting"), {deviceFriendlyName()}), 0,
        &MVDeviceSender::cancelStreaming, nullptr);
    QString title = QGuiApplication::applicationDisplayName();
    if (title.isEmpty())
        title = QStringLiteral("Mirvane");
    launch(title, QStringLiteral("hls"), std::nullopt);
}

void RokuSender::stopMirroring()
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
