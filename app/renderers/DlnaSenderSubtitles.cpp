// DlnaSender: the subtitle formats the renderer gets and subtitle changes while streaming.

#include "renderers/DlnaSender.h"

#include "media/ZRAllSubtitlesAtOnceExtractionOperation.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRSubtitleConversionOperation.h"
#include "media/ZRWebVTTParser.h"
#include "renderers/DlnaSenderLog.h"

using dlna::logLine;

// ---- Subtitles

void DlnaSender::configureSubtitleExtraction(ZRAllSubtitlesAtOnceExtractionOperation& operation)
{
    // Native playback gets SRT with ASS allowed. Otherwise the output is VTT without ASS.
    const bool native = isNativePlaybackActive();
    operation.setFormat(native ? QStringLiteral("srt") : QStringLiteral("vtt"));
    operation.setAllowsASS(native);
}

void DlnaSender::configureSubtitleConversion(ZRSubtitleConversionOperation& operation)
{
    const bool native = isNativePlaybackActive();
    // Uses the same format rule as extraction, with renaming of the output turned on.
    operation.setShouldRename(true);
    operation.setOutputFormat(native ? QStringLiteral("srt") : QStringLiteral("vtt"));
    operation.setAllowsASS(native);
}

void DlnaSender::subtitleReconverted(const QVariantMap& result)
{
    // Every result is counted, failed or not, so the HLS restart below still happens when a
    // conversion fails or no media is streaming.
    ++convertedSubtitleCount;
    const auto media = streamingMedia();
    const QString output = result.value(QStringLiteral("output")).toString();
    if (media && result.value(QStringLiteral("status")).toInt() == 0) {
        if (!output.isEmpty()) {
            const QString input = result.value(QStringLiteral("input")).toString();
            for (const auto& stream : media->streamsOfType<ZRSubtitleStream>()) {
                // Streams are matched by their current converted path being equal to the input.
                // Each match gets the new path and, only when the WebVTT parse succeeds, the new
                // cues.
                if (stream->convertedSubtitlePath() == input) {
                    stream->setConvertedSubtitlePath(output);
                    ZRWebVTTParser parser(output);
                    if (const auto cues = parser.parse())
                        stream->setCues(*cues);
                }
            }
            logLine(QStringLiteral("Subtitles %1 re-converted to %2.").arg(input, output));
        } else {
            logLine(QStringLiteral("Failed to re-convert subtitles."));
        }
    }
    increaseCurrentActionProgressBy(1);
    // HLS restarts once the count reaches subtitleToConvertCount. With three conversions, for
    // example, only the third result restarts it.
    if (convertedSubtitleCount == subtitleToConvertCount)
        doRestartHLS();
}

void DlnaSender::selectSubtitleID(int subtitleID)
{
    if (!streamingMedia())
        return;
    // When applySubtitleChoice returns true, HLS restarts even during native playback. Otherwise
    // native playback restarts, or HLS does when native playback is not active.
    if (applySubtitleChoice(subtitleID))
        restartHLS();
    else if (isNativePlaybackActive())
        restartNativePlayback();
    else
        restartHLS();
}
