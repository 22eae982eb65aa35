#pragma once

#include "platform/Operation.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class MVSubtitleCache;
class ZRHLSMedia;
class ZRSubtitleStream;

// Extracts every embedded text subtitle stream of a media file with one ffmpeg run, one file per
// stream: <outputDir>/<subindex>/subtitles.<format>, which becomes the stream's
// convertedSubtitlePath. Picture-based streams are left alone. Progress is read from ffmpeg's
// "Duration:" and "time=" lines.
//
// A complete set of results is kept in the subtitle cache, in a folder named after the media
// file's path, size and modification time; when the cache holds a complete set, the files are
// copied from there and ffmpeg does not run. On request the WebVTT results get the user's line
// position and are parsed into each stream's cues.
//
// Callbacks run on the main thread: progress {"total", "current"} (seconds), done {"status": 0
// for success or a cache hit, else ffmpeg's exit status}. A cancelled operation ends ffmpeg,
// removes the stream folders it wrote and sends nothing; it never leaves a cache entry behind.
class ZRAllSubtitlesAtOnceExtractionOperation : public mv::Operation
{
public:
    using Handler = std::function<void(const QVariantMap& info)>;

    ZRAllSubtitlesAtOnceExtractionOperation(std::shared_ptr<ZRHLSMedia> media, const QString& outputDir,
                                            Handler whenDone, Handler progress = {});

    std::shared_ptr<ZRHLSMedia> media() const { return m_media; }
    QString outputDirPath() const { return m_outputDirPath; }

    // Set these before the operation is queued.
    QString format() const; // "vtt" unless set
    void setFormat(const QString& format);
    bool allowsASS() const; // an "ass" stream stays ASS
    void setAllowsASS(bool allows);
    bool shouldSplitIntoSegments() const; // parse each WebVTT result into the stream's cues
    void setShouldSplitIntoSegments(bool split);
    bool shouldSetVTTLinePosition() const; // write the SubtitlePosition setting into the results
    void setShouldSetVTTLinePosition(bool set);
    // The cache to use (the shared one unless set).
    void setSubtitleCache(MVSubtitleCache* cache);

    // The media's duration as ffmpeg reported it (0 until then).
    float duration() const { return m_duration.load(); }

    // The media's folder in the cache.
    QString cacheFolderPath() const;
    // Copies a complete cached set into the output folder; false when the cache lacks a file or
    // a copy fails.
    bool copySubtitlesFromCacheIfExists();
    // Copies the results into the cache; the first failed copy removes the media's cache folder.
    void cacheExtractedSubtitles();

    // One line of ffmpeg's diagnostic output.
    struct StatusLine
    {
        enum Kind
        {
            Other,
            Duration, // "Duration: 00:01:02.50, ..."
            Time      // "... time=00:00:30.00 bitrate=..." (not at the start of the line)
        };
        Kind kind = Other;
        float seconds = 0;
        QString text; // the time as written
    };
    static StatusLine parseStatusLine(const QString& line);
    // Seconds of "h:m:s" or "m:s" (decimal parts); 0 for any other shape.
    static float parseTimeStampStr(const QString& text);

protected:
    void main() override;
    void willTerminateChildProcess() override;

private:
    QString formatForStream(const ZRSubtitleStream& stream) const;
    QString streamFolder(const ZRSubtitleStream& stream) const;
    void handleStatusLine(const QByteArray& line);
    void finishSuccessfully();
    void removeOutputs();
    void post(const Handler& handler, const QVariantMap& info);

    const std::shared_ptr<ZRHLSMedia> m_media;
    const QString m_outputDirPath;
    const Handler m_whenDone;
    const Handler m_progress;
    mutable std::mutex m_mutex;
    QString m_format = QStringLiteral("vtt");
    bool m_allowsASS = false;
    bool m_shouldSplitIntoSegments = false;
    bool m_shouldSetVTTLinePosition = false;
    MVSubtitleCache* m_cache = nullptr;
    std::atomic<float> m_duration{0};
};
