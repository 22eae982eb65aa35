#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

#include "base/PlaylistItem.h"
#include "media/ZRAudioStream.h"
#include "media/ZRStream.h"
#include "media/ZRSubtitleStream.h"
#include "media/ZRVideoStream.h"

// Subtitle choices shared by the media, the playlist item and the subtitle menu.
constexpr int ZRSubtitleIDSelectedByDevice = -1000; // no explicit choice: the receiver picks
constexpr int ZRSubtitleIDDisabled = -1;            // subtitles off
// Audio choice meaning the default track.
constexpr int ZRAudioIDDefault = -1;

// One media file as the media pipeline knows it: its path, duration, container metadata, the
// streams that one run of ffmpeg lists (plus streams added later from external files) and the
// audio and subtitle stream chosen for the stream being sent.
//
// Thread safety: the HTTP servers' connection threads read the media (playlists) while the main
// thread changes the choices and adds external tracks, so every accessor takes the media's lock.
// `streams()` and the queries answer a snapshot of the list; the stream objects guard their own
// fields. A probe builds its streams first and publishes them at once.
//
// Always own a media through std::shared_ptr (std::make_shared): the asynchronous methods keep it
// alive until their completion has run.
class ZRHLSMedia : public std::enable_shared_from_this<ZRHLSMedia>
{
public:
    using StreamList = QList<std::shared_ptr<ZRStream>>;

    explicit ZRHLSMedia(const QString& path);

    ZRHLSMedia(const ZRHLSMedia&) = delete;
    ZRHLSMedia& operator=(const ZRHLSMedia&) = delete;

    // ---- Properties

    QString path() const;
    void setPath(const QString& path);
    float duration() const; // seconds, whole after a probe; 0 when unknown
    void setDuration(float duration);
    QMap<QString, QString> metadata() const; // the container's metadata, keys lower-cased
    void setMetadata(const QMap<QString, QString>& metadata);
    StreamList streams() const; // a snapshot, in ffmpeg's order then the added streams
    void setStreams(const StreamList& streams);
    // Appends a stream as it is (the caller numbers it): external audio tracks.
    void addStream(const std::shared_ptr<ZRStream>& stream);
    int currentAudioID() const; // a subindex, or ZRAudioIDDefault
    void setCurrentAudioID(int currentAudioID);
    int currentSubtitleID() const; // a subindex, ZRSubtitleIDSelectedByDevice or ZRSubtitleIDDisabled
    void setCurrentSubtitleID(int currentSubtitleID);
    std::shared_ptr<ZRSubtitleStream> subtitlesToBurnIntoVideo() const;
    void setSubtitlesToBurnIntoVideo(const std::shared_ptr<ZRSubtitleStream>& stream);
    QString forcedSubtitleUrlString() const; // empty when none
    void setForcedSubtitleUrlString(const QString& urlString);
    int startingSegmentNumber() const; // the first segment the media and subtitle playlists list
    void setStartingSegmentNumber(int startingSegmentNumber);
    bool isBDMV() const; // the main stream file of a Blu-ray folder
    void setIsBDMV(bool isBDMV);

    // ---- Probing

    // How long a synchronous probe may take before its ffmpeg is ended.
    static constexpr int kProbeTimeoutMs = 15000;

    // The arguments of a probe: the common ones, then "-i" and the path (no output).
    QStringList probeArguments() const;

    // Probes the file on the calling thread: runs ffmpeg with probeArguments(), waits at most
    // `timeoutMs` (then ends it) and parses what it wrote to standard error; its exit status is
    // not looked at (a probe without an output always "fails"). Blocks: never call it on the
    // main thread for a media file; use parseWithCompletionHandler().
    void getInfo(int timeoutMs = kProbeTimeoutMs);

    // Runs getInfo() on a worker thread, then the handler (when given) on the main thread: at
    // once when `delaySeconds` is below 1, else that many seconds later.
    void parseWithCompletionHandler(std::function<void()> handler, int delaySeconds = 0);

    // Fills duration, metadata and streams from ffmpeg's diagnostic text. It only adds: parsing
    // twice lists the streams twice. Text that is not valid UTF-8 is decoded with replacement
    // characters (a file name in another encoding must not empty the result).
    void parseFFmpegInfo(const QByteArray& output);

    // Seconds from "m:s" or "h:m:s" text (each part a decimal number); 0 for any other shape.
    static float parseTimeStampStr(const QString& text);
    // A line of ffmpeg's messages without the spaces and tabs at its ends (other white space,
    // such as a carriage return, stays).
    static QString trimmedOfBlanks(const QString& line);

    // ---- Stream queries

    template <class T> QList<std::shared_ptr<T>> streamsOfType() const
    {
        QList<std::shared_ptr<T>> result;
        for (const auto& stream : streams()) {
            if (auto typed = std::dynamic_pointer_cast<T>(stream))
                result.append(typed);
        }
        return result;
    }
    template <class T> int countOfStreamsOfType() const { return int(streamsOfType<T>().size()); }

    std::shared_ptr<ZRAudioStream> audioStreamWithID(int subindex) const;       // null when none
    std::shared_ptr<ZRSubtitleStream> subtitleStreamWithID(int subindex) const; // null when none
    // The first video stream that is not an attached picture (png, mjpeg); null when none.
    std::shared_ptr<ZRVideoStream> mainVideoStream() const;
    bool hasVideo() const;
    bool hasAudio() const;
    bool hasPgsSubtitles() const; // an embedded PGS stream exists
    // The path's extension is one of the controller's audio extensions; for "webm": the media
    // has no video stream.
    bool isAudio() const;
    int textBasedEmbeddedSubtitleCount() const;
    // False only when the first subtitle stream's codec is "dvd_subtitle" (in any case).
    bool isTextBasedSubtitles() const;

    // ---- Frame grabs, artwork, subtitle file conversion
    //
    // Each runs ffmpeg once off the main thread (the synchronous conversion on the calling
    // thread) and reports on the main thread. Outputs are "screenshot.jpg" and "artwork.jpg" in
    // the given folder, overwritten; an old one is removed first, so that a failed run leaves no
    // picture of another file behind.

    // A still picture of the media at `position` seconds (1 when beyond the duration), limited to
    // 1280x720 by the first video stream's size; then the handler on the main thread, whatever
    // the outcome.
    void saveScreenshotAt(int position, const QString& outputDirPath, std::function<void()> handler);

    // How long the ffmpeg of an artwork copy may run before it is ended.
    static constexpr int kArtworkTimeoutMs = 15000;

    // Copies the media's first picture stream (album artwork) to "artwork.jpg" without
    // re-encoding (ending ffmpeg after kArtworkTimeoutMs); then the handler gets that path on the
    // main thread, whether or not the file was made.
    void extractAlbumArtworkTo(const QString& outputDirPath,
                               std::function<void(const QString& path)> handler);

    // Converts a subtitle file to the format named by an extension ("vtt", "srt", "ass") beside
    // it: "<folder>/<name or a new UUID>.<format>". When the file already has that extension (and
    // not both fixingPosition and "vtt"), the file is copied instead, which fails when the target
    // exists. With fixingPosition and "vtt", the cues get the SubtitlePosition setting (0...100)
    // as their line position. Answers the output path, or an empty string on failure. Blocks.
    static QString convertSubtitlesAtPath(const QString& inputPath, const QString& format, bool withRenaming,
                                          bool fixingPosition);
    // The same off the main thread; the handler gets the result on the main thread.
    static void convertSubtitlesAtPath(const QString& inputPath, const QString& format, bool withRenaming,
                                       bool fixingPosition, std::function<void(const QString& path)> handler);
    // The same to "vtt", without renaming.
    static void convertToWebVTTSubtitlesAtPath(const QString& inputPath, bool andFixPosition,
                                               std::function<void(const QString& path)> handler);

    // See ZRVideoArtCreationOperation::recalculateSize.
    static QSizeF recalculateSize(const QSizeF& size, float newDimension, bool isNewDimensionWidth);

    // ---- Keeping the playlist item in step

    // Writes the subtitle choice into the controller's playing item (main thread): nothing for
    // "the receiver picks"; type -1, ID -1 and no file for "off"; for an external file its type,
    // its ID (a VobSub file's track) and its file name (none for VobSub); else type 0 (embedded)
    // with the ID.
    // The item is the controller's playing item (none: nothing happens).
    void synchronizeWithItem(const PlaylistItemPtr& item) const;

    // ---- HLS playlists
    //
    // The master, media and subtitle playlists and the WebVTT segments are made by
    // ZRHLSPlaylistBuilder from duration(), streams() (subtitle cues included),
    // currentSubtitleID() and startingSegmentNumber(), on the HTTP server's connection threads.

    // ---- Changes of the stream list
    //
    // Streams from external files are numbered on: index = the number of all streams so far,
    // subindex = the number of subtitle streams so far.

    // Adds an external text subtitle file (type 1) whose WebVTT conversion is `convertedPath`;
    // lang is suggested by the file's name, the title is the name without its extension. With
    // `andSplitIntoSegments`, the stream's cues are to be parsed from the conversion (see the
    // hook in the implementation). Answers the new stream.
    std::shared_ptr<ZRSubtitleStream> addExternalSubtitleFileWithPath(const QString& path,
                                                                      const QString& convertedPath,
                                                                      bool andSplitIntoSegments);
    // The same with its cues parsed.
    std::shared_ptr<ZRSubtitleStream> addExternalSubtitleWithPath(const QString& path,
                                                                  const QString& webVTTPath);
    // Adds an external VobSub file (index or bitmap file; type 2, codec "dvd_subtitle"). When
    // the playing item has chosen a VobSub track (type 2, an ID other than -1000 and -1), the
    // stream's substreamID is that track. Main thread.
    std::shared_ptr<ZRSubtitleStream> addExternalDvdSubtitlesWithPath(const QString& path,
                                                                      const PlaylistItemPtr& playingItem);
    // Adds a downloaded subtitle file (type 1) named by its language; no cues.
    std::shared_ptr<ZRSubtitleStream> addYouTubeSubtitleWithLanguage(const QString& language,
                                                                     const QString& downloadedFilePath);

    // Removes the embedded subtitle streams that are not bitmap subtitles.
    void removeAllEmbeddedTextBasedSubtitles();

private:
    // Numbers the stream as the next external one and appends it, under the lock.
    void appendExternalSubtitleStream(const std::shared_ptr<ZRSubtitleStream>& stream);

    mutable std::mutex m_mutex;
    QString m_path;
    float m_duration = 0;
    QMap<QString, QString> m_metadata;
    StreamList m_streams;
    int m_currentAudioID = ZRAudioIDDefault;
    int m_currentSubtitleID = ZRSubtitleIDSelectedByDevice;
    std::shared_ptr<ZRSubtitleStream> m_subtitlesToBurnIntoVideo;
    QString m_forcedSubtitleUrlString;
    int m_startingSegmentNumber = 0;
    bool m_isBDMV = false;
};
