// AirPlaySender: mirroring the screen as a live HLS stream.

#include "airplay/AirPlaySender.h"

#include "base/Localizer.h"
#include "media/HLSCapturedStreamServer.h"

namespace {

// Roku-made receivers want the server's root, which answers with the same playlist.
QString mirroringPlaylistPath(const QString& manufacturer)
{
    // The manufacturer must be exactly "Roku", case included.
    return manufacturer == QLatin1String("Roku") ? QString() : QStringLiteral("livestream.m3u8");
}

} // namespace

void AirPlaySender::startMirroring()
{
    startObservingLocalServerRequests();
    noteMirroringStarted();
    logMessage(QStringLiteral("Mirror to %1").arg(deviceModel()));
    setState(MVDeviceSenderStatePresegmenting);
    willStartActionWithTitle(
        Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.preparing")),
        double(kMirroringStartSegment), &MVDeviceSender::cancelStreaming, nullptr);
    m_address = localAddress();
    // Roku-made receivers get an empty playlist path here, the same choice mirroringURL makes.
    startCapturedStream(m_address, false, mirroringPlaylistPath(m_service->manufacturer()));
}

QString AirPlaySender::mirroringURL(const QString& address, quint16 port, const QString& pathPrefix,
                                    const QString& manufacturer)
{
    // An empty playlist path leaves the URL ending in the prefix and a slash.
    return QStringLiteral("http://%1:%2%3/%4")
        .arg(address)
        .arg(port)
        .arg(pathPrefix, mirroringPlaylistPath(manufacturer));
}

void AirPlaySender::capturedStreamSegmenterDidExtractSegment(int segment)
{
    logMessage(QStringLiteral("Segmenter extracted segment #%1.").arg(segment));
    const auto server = capturedStreamHLSServer();
    if (state() != MVDeviceSenderStatePresegmenting || !server)
        return;
    const int count = server->streamSegmenter().extractedSegmentCount();
    // Progress is the fraction of the start segments made: if kMirroringStartSegment were 4, two
    // segments would show 0.5.
    updateCurrentActionProgress(count * (1.0 / kMirroringStartSegment));
    // Mirroring is handed over once, when the count reaches the start segment. Later segments find
    // the state no longer Presegmenting.
    if (count == kMirroringStartSegment)
        doStartMirroring();
}

void AirPlaySender::doStartMirroring()
{
    setState(MVDeviceSenderStateConnecting);
    willStartPhaseWithTitle(
        Localizer::format(QStringLiteral("streaming.statusText.connecting"), {deviceFriendlyName()}), 0,
        &MVDeviceSender::cancelStreaming, nullptr);
    // A live capture has no item length, so it is handed over at position 0 with a duration of
    // 1.0.
    handOver(0.0, 1.0);
}

void AirPlaySender::stopMirroring()
{
    stopCapturedStream();
}
