// RokuSender: mirroring the screen as a live HLS stream.

#include "renderers/RokuSender.h"

#include "base/Localizer.h"
#include "core/SenderHost.h"
#include "media/HLSCapturedStreamServer.h"
#include "renderers/RokuSenderLog.h"

#include <QGuiApplication>

using roku::logLine;

void RokuSender::startMirroring()
{
    noteMirroringStarted();
    logLine(QStringLiteral("Mirror to %1").arg(deviceFriendlyName()));
    // Progress grows by 0.5 for each extracted segment until the launch.
    setState(MVDeviceSenderStatePresegmenting);
    willStartActionWithTitle(
        Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.preparing")), 2.0,
        &MVDeviceSender::cancelStreaming, nullptr);

    m_address = localAddress();
    startCapturedStream(m_address, false);
}

void RokuSender::capturedStreamSegmenterDidExtractSegment(int segment)
{
    logLine(QStringLiteral("Segmenter extracted segment #%1.").arg(segment));
    const auto server = capturedStreamHLSServer();
    // Segments arriving after presegmenting has ended are only logged.
    if (state() != MVDeviceSenderStatePresegmenting || !server)
        return;
    const int count = server->streamSegmenter().extractedSegmentCount();
    updateCurrentActionProgress(count * 0.5);
    // Equality makes the launch happen once, at the kMirroringStartSegment-th segment.
    if (count == kMirroringStartSegment)
        doStartMirroring();
}

void RokuSender::doStartMirroring()
{
    willStartConnecting();
    QString title = QGuiApplication::applicationDisplayName();
    // Used when the application has no display name.
    if (title.isEmpty())
        title = QStringLiteral("Mirvane");
    launch(title, QStringLiteral("hls"), std::nullopt);
}

void RokuSender::stopMirroring()
{
    stopCapturedStream();
}
