#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

#include "base/MVFileUtils.h"

// How an external file's name must match the movie's name (settings SubtitleFileNameRule and
// ExternalAudioFileNameRule). Names are compared in lower case without their last extension.
enum MVFileNameRule : qint64
{
    MVFileNameRuleContains = 0, // the candidate's name contains the movie's name
    MVFileNameRuleExact = 1,    // the names are equal
    MVFileNameRuleAny = 2,      // every file of the folder
};

// Finds the subtitle files and the external audio files that lie beside a movie, in the movie's
// own folder only (subfolders are never searched), by a name rule. Entries that are not regular
// files are passed over; a symbolic link to a regular file counts as that file.
//
// Threads: the searches read files and may run ffmpeg on a lone ".sub" file, so call them off
// the main thread, or use subtitlesMatchedToMovieAsync().
class MVAutoFileMatcher
{
public:
    MVAutoFileMatcher() = delete;

    // The subtitle search result: "text" maps the path of each text subtitle file to its charset
    // (an IANA name; empty when no encoding information was asked for); "bitmap" lists the VobSub
    // files, each by its ".idx" file or by a ".sub" file without one.
    struct SubtitleMatches
    {
        QMap<QString, QString> text;
        QStringList bitmap;
        bool isEmpty() const { return text.isEmpty() && bitmap.isEmpty(); }
    };

    // Whether a lone ".sub" file holds text subtitles (and not VobSub pictures).
    using SubtitleProbe = std::function<bool(const QString& path)>;
    // The charset detector's guess for a file (no name when it has none).
    using CharsetDetector = std::function<MVFileUtils::Detection(const QString& path)>;

    // How long the probe of a lone ".sub" file may run before its ffmpeg is ended.
    static constexpr int kSubProbeTimeoutMs = 15000;

    // The subtitle files beside the movie that match by the rule. With encoding information
    // each text file's charset is detected; a guess below the SubEncConfidenceThreshold setting
    // becomes the SubtitleFallbackEncoding setting, and a file without a charset is left out.
    static SubtitleMatches subtitlesMatchedToMovie(const QString& moviePath, qint64 rule,
                                                   bool withEncodingInfo);
    // The same with the ".sub" probe, the detector, the threshold and the fallback encoding given.
    static SubtitleMatches subtitlesMatchedToMovie(const QString& moviePath, qint64 rule,
                                                   bool withEncodingInfo, const SubtitleProbe& probe,
                                                   const CharsetDetector& detector, float threshold,
                                                   quint32 fallbackEncoding);

    // Runs subtitlesMatchedToMovie() on a worker thread; the completion gets the result on the
    // main thread.
    static void subtitlesMatchedToMovieAsync(const QString& moviePath, qint64 rule, bool withEncodingInfo,
                                             std::function<void(const SubtitleMatches&)> completion);

    // The audio files beside the movie that match by the rule, the movie itself excepted.
    static QStringList externalAudioTracksMatchedToMovie(const QString& moviePath, qint64 rule);

    // Whether a candidate's name matches the movie's name (both already lower case and without
    // their last extension) by the rule.
    static bool nameMatches(const QString& candidateName, const QString& movieName, qint64 rule);

    // Probes a subtitle file with ffmpeg (at most timeoutMs) and answers whether it holds text
    // subtitles; a file ffmpeg cannot read counts as text. Blocks the calling thread.
    static bool isTextBasedSubtitleFile(const QString& path, int timeoutMs = kSubProbeTimeoutMs);

    // The charset detector over the whole file (no name when it cannot be read).
    static MVFileUtils::Detection detectCharsetOfFile(const QString& path);
};
