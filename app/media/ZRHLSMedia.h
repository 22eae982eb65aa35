#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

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

    // Fills duration, metadata and streams from ffmpeg's diagnostic text. It only adds: parsing
    // twice lists the streams twice. Text that is not valid UTF-8 is decoded with replacement
    // characters (a file name in another encoding must not empty the result).
    void parseFFmpegInfo(const QByteArray& output);

    // Seconds from "m:s" or "h:m:s" text (each part a decimal number); 0 for any other shape.
    static float parseTimeStampStr(const QString& text);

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

    // ---- Changes of the stream list

    // Removes the embedded subtitle streams that are not bitmap subtitles.
    void removeAllEmbeddedTextBasedSubtitles();

private:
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
