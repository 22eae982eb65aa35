// DlnaSender: mirroring the screen through the file server's live stream.

#include "renderers/DlnaSender.h"

#include "base/Localizer.h"
#include "core/SenderHost.h"
#include "media/MVCaptureEngine.h"
#include "renderers/DlnaMetadataBuilder.h"
#include "renderers/DlnaSenderLog.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPConnectionManagerService.h"
#include "renderers/UPPMediaRendererDevice.h"

using dlna::errorText;
using dlna::logLine;

// Returns the first entry of the renderer's list that is one of the three MPEG-TS types, compared
// case-insensitively, and keeps the renderer's own spelling. An empty list, or one with none of
// them, yields the screen-capture type. For example, {"image/jpeg", "VIDEO/MP2T"} returns
// "VIDEO/MP2T".
QString DlnaSender::mpegTsMimeTypeForSink(const QStringList& supported)
{
    static const QStringList mpegTsTypes = {DlnaMetadataBuilder::kScreenCaptureMimeType,
                                            QStringLiteral("video/mp2t"), QStringLiteral("video/mpeg")};
    for (const QString& type : supported) {
        if (mpegTsTypes.contains(type, Qt::CaseInsensitive))
            return type;
    }
    return DlnaMetadataBuilder::kScreenCaptureMimeType;
}

// ---- Mirroring

void DlnaSender::startMirroring()
{
    m_stopDecided = false;
    noteMirroringStarted();
    logLine(QStringLiteral("Mirror to %1").arg(m_renderer ? m_renderer->toString() : QString()));
    if (!avTransport()) {
        alertAndStop(
            Localizer::format(QStringLiteral("upnpError.unableToStreamToDevice"), {deviceFriendlyName()}),
            Localizer::localizedStringForKey(QStringLiteral("upnpErrorInfo.noAVTServiceProvided")));
        return;
    }
    // The link is cleared before recording starts, so no earlier session's address stays set while
    // the stream name is still unknown.
    setLink(QString());
    if (!startScreenRecording()) {
        stopThroughController();
        return;
    }
    // A port of 0 (no host, or no file server) skips asking for a stream name, so the empty-name
    // check below stops mirroring.
    const quint16 port = host() ? host()->fileServerPort() : 0;
    // The file server streams the capture under a name of this session that only the renderer is
    // told (on its own port, never an HLS server's).
    const QString name = port == 0 ? QString() : host()->serveCaptureStream();
    if (name.isEmpty()) {
        logLine(QStringLiteral("The file server is not running; cannot mirror."));
        stopThroughController();
        return;
    }
    m_address = localAddress();
    setLink(QStringLiteral("http://%1:%2/%3").arg(m_address).arg(port).arg(name));
    // The MPEG-TS type comes from the renderer's Sink list, as the HLS type does: renderers that
    // check the type announced, or the type served, refuse any other.
    const auto connectionManager = m_renderer ? m_renderer->connectionManagerService() : nullptr;
    // The protocol info is asked at most once per sender, because m_protocolInfoAsked is never
    // reset here. Later starts go straight to the hand-over with the types noted before.
    if (!m_protocolInfoAsked && connectionManager) {
        m_protocolInfoAsked = true;
        // The hand-over counter and a weak pointer are captured so that a late answer is dropped
        // if the sender is gone, no longer mirroring, or stopped, or if a newer hand-over has
        // begun.
        const quint64 handOver = m_handOver;
        std::weak_ptr<DlnaSender> weak = weakSelf();
        connectionManager->getProtocolInfo(
            [weak, handOver](const QVariantMap& response, const UPPError& error) {
                const auto self = weak.lock();
                if (!self || !self->isMirroring() || self->m_handOver != handOver ||
                    self->state() == MVDeviceSenderStateStopped)
                    return;
                // A failed request, or an answer without a Sink entry, still continues the
                // hand-over, using whatever types were noted earlier.
                if (error) {
                    logLine(QStringLiteral("GetProtocolInfo failed: %1").arg(errorText(error)));
                } else if (response.contains(QStringLiteral("Sink"))) {
                    const QStringList supported =
                        supportedMimeTypesFromSink(response.value(QStringLiteral("Sink")).toString());
                    self->logProtocolInfo(response, supported);
                    self->noteSupportedMimeTypes(supported);
                }
                self->continueMirroringHandOver();
            });
        return;
    }
    continueMirroringHandOver();
}

// This runs once any Sink types have been noted. It picks the MPEG-TS type, makes the file server
// answer with it, builds the metadata, and then sends the URI to the renderer.
void DlnaSender::continueMirroringHandOver()
{
    m_transferMimeType = mpegTsMimeTypeForSink(m_supportedMimeTypes);
    // The file server answers with exactly the type announced.
    if (host())
        host()->setCaptureStreamContentType(m_transferMimeType);
    logLine(QStringLiteral("Requesting playback of %1").arg(link()));
    m_metadata = metadataForScreenCapture();
    setAVTransportURI();
}

void DlnaSender::stopMirroring()
{
    // The capture stops before the file server stops serving its stream. Only then are the event
    // and the mirroring state updated.
    MVCaptureEngine::sharedCaptureEngine().stopRecording();
    if (host())
        host()->stopServingCaptureStream();
    sendGAEventOnStopMirroring();
    setMirroring(false);
    noteMirroringStateChanged();
}
