#pragma once

#include <QString>

class ZRHLSMedia;

// The kind of receiver an HLS stream is shaped for; the sender fills it.
struct ZRHLSReceiverTraits
{
    bool samsung = false;    // a Samsung TV reached through DLNA: at most one subtitle entry
    bool appleTv = false;    // an Apple TV reached through AirPlay: the chosen subtitle in every language
    bool chromecast = false; // a Chromecast: a fixed master playlist and its own content type
};

// The texts that the HLS server of a media file hands out: the master playlist, the media
// playlist of the transcoded video, one playlist per text subtitle stream and the WebVTT segments
// of those streams, cut from the stream's parsed cues. Nothing is written to disk.
//
// Every function reads the media through its locked accessors, so the HTTP server's connection
// threads may call them while the main thread changes the media.
class ZRHLSPlaylistBuilder
{
public:
    ZRHLSPlaylistBuilder() = delete;

    static constexpr float kSubtitleSegmentLength = 5.0f;

    // Every URI a playlist names begins with `uriBase`: the stream's path prefix ("/<UUID>", see
    // ZRHLSServer::pathPrefix), or an absolute URL that ends with it
    // ("http://10.0.0.2:5000/<UUID>") for clients that do not resolve a path against the
    // playlist's address. The URIs continue with "/stream/...", "/subtitles/...".

    // The master playlist for the receiver, with the CODECS text of the segmenter. The text ends
    // after the variant's URI, without a line end.
    static QString masterPlaylist(const ZRHLSMedia& media, const ZRHLSReceiverTraits& receiver,
                                  const QString& codecs, const QString& uriBase);

    // The VOD playlist of rendition `number` with segments of `segmentLength` seconds, from the
    // media's startingSegmentNumber to the end of the media.
    static QString mediaPlaylist(const ZRHLSMedia& media, int number, float segmentLength,
                                 const QString& uriBase);

    // The playlist of the text subtitle stream with that subindex, covering the longer of the
    // media and its cues; empty when the media has no such subtitle stream.
    static QString subtitlePlaylist(const ZRHLSMedia& media, int subindex, float segmentLength,
                                    const QString& uriBase);

    // The WebVTT text of segment `segment` (the 5 seconds from 5 x segment) of the subtitle stream
    // with that subindex; empty when the media has no such subtitle stream.
    static QString subtitleSegment(const ZRHLSMedia& media, int segment, int subindex);

    // The number of segments the media playlist lists for a duration: ceil(duration / length),
    // 0 for a length that is not positive.
    static int segmentCount(double duration, float segmentLength);
    // The number of segments of a subtitle playlist; -1 when there is no such subtitle stream.
    static int subtitleSegmentCount(const ZRHLSMedia& media, int subindex, float segmentLength);

    // A text made safe for a quoted playlist attribute: line breaks and other control characters
    // are removed and double quotes become single quotes.
    static QString sanitizedAttribute(const QString& text);
};
