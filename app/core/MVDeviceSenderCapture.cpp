// MVDeviceSender: the live capture that mirroring streams.

#include "core/MVDeviceSender.h"

#include "base/Localizer.h"
#include "media/HLSCapturedStreamServer.h"
#include "media/MVCaptureEngine.h"
#include "media/ZRHLSSegmenter.h"
#include "platform/MainQueue.h"

// ---- Mirroring

bool MVDeviceSender::isMirroringWithoutAudio() const
{
    const auto live = m_capturedStreamHLSServer;
    return live ? live->streamSegmenter().isGeneratingSilentAudio() : true;
}

void MVDeviceSender::noteMirroringStarted()
{
    setMirroring(true);
    noteMirroringStateChanged();
    sendGAEventOnStartMirroring();
}

bool MVDeviceSender::startCapturedStream(const QString& address, bool forChromecast,
                                         const QString& playlistPath)
{
    const auto server = std::make_shared<HLSCapturedStreamServer>(forChromecast);
    m_capturedStreamHLSServer = server;
    // Only the receiver moves the live window (see MVDeviceSender::startHLSServer).
    server->streamReceiver().setDeviceAddresses(mv::StreamReceiver::fromTexts(deviceIPAddresses()));
    if (!server->start()) {
        const QString error = server->httpServer().errorString();
        logMessage(QStringLiteral("Error starting the live broadcast server: %1")
                       .arg(error.isEmpty() ? QStringLiteral("unknown error") : error));
        stopThroughController();
        return false;
    }
    logMessage(QStringLiteral("Live broadcast server started at http://%1:%2/")
                   .arg(address)
                   .arg(server->listeningPort()));
    HLSCapturedStreamSegmenter& segmenter = server->streamSegmenter();
    MVCaptureEngine& engine = MVCaptureEngine::sharedCaptureEngine();
    segmenter.setDisplayIndex(int(engine.captureScreenIndex()));
    const MVCaptureEngine::Screen screen = engine.captureScreen();
    segmenter.setScreenSize(screen.isNull() ? QSizeF() : QSizeF(screen.geometry.size()));
    segmenter.setMaxResolution(maxSupportedQuality());
    segmenter.setOutputAudioCodecType(supportedAudioCodecType());
    segmenter.setDelegate(dynamic_cast<HLSCapturedStreamSegmenterDelegate*>(this));
    std::weak_ptr<MVDeviceSender> weak = weak_from_this();
    segmenter.setEndHandler([weak](const QString& reason) {
        if (const auto self = weak.lock())
            self->captureEndedByItself(reason);
    });
    segmenter.startSegmenting();
    // Under the server's own prefix: only the device handed this link can read the screen.
    setLink(QStringLiteral("http://%1:%2%3/%4")
                .arg(address)
                .arg(server->listeningPort())
                .arg(server->pathPrefix(), playlistPath));
    logMessage(QStringLiteral("Requesting playback of %1").arg(link()));
    return true;
}

void MVDeviceSender::stopCapturedStream()
{
    if (const auto server = m_capturedStreamHLSServer) {
        server->streamSegmenter().setDelegate(nullptr);
        server->streamSegmenter().setEndHandler(nullptr);
        server->streamSegmenter().stopSegmenting();
        server->stop();
    }
    sendGAEventOnStopMirroring();
    setMirroring(false);
    noteMirroringStateChanged();
    // The live-stream working folder goes with the run: the segmenter removes the stopped run's
    // folder once its ffmpeg has ended, off this thread (it may hold thousands of segments).
}

bool MVDeviceSender::startScreenRecording()
{
    std::weak_ptr<MVDeviceSender> weak = weak_from_this();
    return MVCaptureEngine::sharedCaptureEngine().startRecording([weak](const QString& reason) {
        if (const auto self = weak.lock())
            self->captureEndedByItself(reason);
    });
}

void MVDeviceSender::captureEndedByItself(const QString& reason)
{
    logMessage(QStringLiteral("The screen capture ended by itself: %1").arg(reason));
    // Not from inside the capture's own call, which the stop may end the owner of.
    std::weak_ptr<MVDeviceSender> weak = weak_from_this();
    mv::MainQueue::post([weak, reason] {
        const auto self = weak.lock();
        if (!self || !self->isMirroring())
            return; // mirroring was stopped meanwhile
        self->alertAndStop(
            Localizer::format(QStringLiteral("alert.failedToMirrorScreen.title"),
                              {self->deviceFriendlyName()}),
            Localizer::format(QStringLiteral("alert.failedToMirrorScreen.captureEnded"), {reason}));
    });
}
