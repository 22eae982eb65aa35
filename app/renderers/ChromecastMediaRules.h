#pragma once

#include <QString>
#include <QtGlobal>

class ZRHLSMedia;

// The Chromecast sender's rules about a probed file, as pure functions: whether the receiver can
// take it unchanged, which text track a subtitle choice is, and the texts it logs.
class ChromecastMediaRules
{
public:
    static constexpr const char* kUltraModelName = "Chromecast Ultra";

    // An audio file: not "ac3" or "dts" by extension; every audio stream of an accepted codec,
    // and an "aac" stream only in stereo.
    static bool canPlayAudioNatively(const ZRHLSMedia& media);
    // A video file: not "ts" or "m2ts" by extension; every video stream of an accepted codec
    // (hevc only on the Ultra); with automatic quality (-1) no stream over 60 fps or 2160 lines,
    // and except on the Ultra none over 1080 lines or at 1080 lines over 30 fps; every audio
    // stream of an accepted codec, "aac" only in stereo.
    static bool canPlayVideoNatively(const ZRHLSMedia& media, const QString& modelName,
                                     qint64 streamingQuality);

    // The receiver's text track id of a subtitle choice: the 1-based position among the text
    // subtitles (the subindex + 1, less the picture subtitles before it); 0 for none (the
    // receiver chooses, subtitles off, a picture subtitle, or no such stream).
    static int trackIdForSubtitle(const ZRHLSMedia& media, int subtitleID);

    // "video/<ext>" or "audio/<ext>" with the lower-case extension.
    static QString nativeContentType(const QString& path, bool isAudio);

    // Whole seconds as "%02d:%02d:%02d", negative values as "-%02d:%02d:%02d" of their size.
    static QString stringForIntegerValue(qint64 seconds);
};
