// DlnaSender: mirroring the screen through the file server's live stream.

#include "renderers/DlnaSender.h"

#include "base/Localizer.h"
#include "core/SenderHost.h"
#include "media/MVCaptureEngine.h"
#include "renderers/DlnaSenderLog.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPMediaRendererDevice.h"

using dlna::logLine;

// ---- Mirroring

void DlnaSender::startMirroring()
{
    noteMirroringStarted();
    logLine(QStringLiteral("Mirror to %1").arg(m_renderer ? m_renderer->toString() : QString()));
    if (!avTransport()) {
        alertAndStop(
            Localizer::format(QStringLiteral("upnpError.unableToStreamToDevice"), {deviceFriendlyName()}),
            Localizer::localizedStringForKey(QStringLiteral("upnpErrorInfo.noAVTServiceProvided")));
        return;
    }
    setLink(QString());
    if (!MVCaptureEngine::sharedCaptureEngine().startRecording()) {
        stopThroughController();
        return;
    }
    const quint16 port = host() ? host()->fileServerPort() : 0;
    if (port == 0) {
        logLine(QStringLiteral("The file server is not running; cannot mirror."));
        stopThroughController();
        return;
    }
    m_address = localAddress();
    // The file server streams the capture under this path (on its own port, never an HLS server's).
    setLink(QStringLiteral("http://%1:%2/mirroring/dummy.ts").arg(m_address).arg(port));
    logLine(QStringLiteral("Requesting playback of %1").arg(link()));
    m_metadata = metadataForScreenCapture();
    setAVTransportURI();
}

void DlnaSender::stopMirroring()
{
    MVCaptureEngine::sharedCaptureEngine().stopRecording();
    sendGAEventOnStopMirroring();
    setMirroring(false);
    noteMirroringStateChanged();
}
