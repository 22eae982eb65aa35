/*
 * Decides from a probed file's extension and stream codecs whether a Chromecast receiver can play
 * it unchanged, maps a subtitle choice to the receiver's text track id, and formats content types
 * and times. The functions keep no state and read only the arguments passed in. Both playback
 * checks share one audio-stream test.
 */
#include "renderers/ChromecastMediaRules.h"

#include "media/ZRAudioStream.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRSubtitleStream.h"
#include "media/ZRVideoStream.h"

#include <QFileInfo>
#include <QStringList>

namespace {

bool audioStreamsPass(const ZRHLSMedia& media, const QStringList& codecs)
{
    // With no audio streams the loop never runs and the test passes.
    for (const auto& audio : media.streamsOfType<ZRAudioStream>()) {
        const QString codec = audio->codec();
        if (!codecs.contains(codec))
            return false;
        // Only "aac" must be stereo; "mp4a" and the other listed codecs pass whatever their
        // channels.
        if (codec == QLatin1String("aac") && audio->channelConfig() != QLatin1String("stereo"))
            return false;
    }
    return true;
}

QString extensionOf(const ZRHLSMedia& media)
{
    return QFileInfo(media.path()).suffix().toLower();
}

} // namespace

bool ChromecastMediaRules::canPlayAudioNatively(const ZRHLSMedia& media)
{
    const QString extension = extensionOf(media);
    if (extension == QLatin1String("ac3") || extension == QLatin1String("dts"))
        return false;
    return audioStreamsPass(media, {QStringLiteral("vorbis"), QStringLiteral("mp4a"), QStringLiteral("ac3"),
                                    QStringLiteral("aac"), QStringLiteral("mp3"), QStringLiteral("flac"),
                                    QStringLiteral("opus")});
}

bool ChromecastMediaRules::canPlayVideoNatively(const ZRHLSMedia& media, const QString& modelName,
                                                qint64 streamingQuality)
{
    const QString extension = extensionOf(media);
    if (extension == QLatin1String("ts") || extension == QLatin1String("m2ts"))
        return false;
    const bool ultra = modelName == QLatin1String(kUltraModelName);
    QStringList videoCodecs{QStringLiteral("h264"), QStringLiteral("vp8"), QStringLiteral("vp80"),
                            QStringLiteral("png"), QStringLiteral("mjpeg")};
    if (ultra)
        videoCodecs << QStringLiteral("hevc");
    for (const auto& video : media.streamsOfType<ZRVideoStream>()) {
        if (!videoCodecs.contains(video->codec()))
            return false;
        // Any chosen quality other than -1 skips the frame-rate and height limits for this stream.
        if (streamingQuality != -1)
            continue;
        const float fps = video->fps();
        const int height = video->height();
        if (fps > 60 || height > 2160)
            return false;
        // For example, 1080 lines at 50 fps fails here unless on the Ultra, while 2160 lines at 60
        // fps passes there.
        if (!ultra && (height > 1080 || (height == 1080 && fps > 30)))
            return false;
    }
    // This audio list differs from the audio-only one: it takes "dts" but not "mp4a", "flac" or
    // "opus".
    return audioStreamsPass(media, {QStringLiteral("vorbis"), QStringLiteral("ac3"), QStringLiteral("aac"),
                                    QStringLiteral("mp3"), QStringLiteral("dts")});
}

int ChromecastMediaRules::trackIdForSubtitle(const ZRHLSMedia& media, int subtitleID)
{
    if (subtitleID == ZRSubtitleIDSelectedByDevice || subtitleID == ZRSubtitleIDDisabled)
        return 0;
    const auto stream = media.subtitleStreamWithID(subtitleID);
    if (!stream || stream->isImageBased())
        return 0;
    int picturesBefore = 0;
    for (const auto& other : media.streamsOfType<ZRSubtitleStream>())
        if (other->isImageBased() && other->subindex() < subtitleID)
            ++picturesBefore;
    // Example: choice 3, with picture subtitles at subindex 0 and 2, gives 3 + 1 - 2 = 2.
    const int id = subtitleID + 1 - picturesBefore;
    return id >= 1 ? id : 0;
}

QString ChromecastMediaRules::nativeContentType(const QString& path, bool isAudio)
{
    return (isAudio ? QStringLiteral("audio/") : QStringLiteral("video/")) +
           QFileInfo(path).suffix().toLower();
}

QString ChromecastMediaRules::stringForIntegerValue(qint64 seconds)
{
    // Formatted from the absolute value, so -3725 gives "01:02:05" before the sign is added. Two
    // digits is only a minimum width, so hours past 99 print in full.
    const qint64 size = qAbs(seconds);
    const QString text = QStringLiteral("%1:%2:%3")
                             .arg(size / 3600, 2, 10, QLatin1Char('0'))
                             .arg(size % 3600 / 60, 2, 10, QLatin1Char('0'))
                             .arg(size % 60, 2, 10, QLatin1Char('0'));
    return seconds < 0 ? QStringLiteral("-") + text : text;
}
