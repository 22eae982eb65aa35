#pragma once

#include <QList>

#include <memory>

#include "media/ZRStream.h"

class ZRWebVTTCue;

// Where a subtitle stream comes from.
enum ZRSubtitleStreamType : int
{
    ZRSubtitleStreamTypeEmbedded = 0,       // a stream of the media file
    ZRSubtitleStreamTypeExternalText = 1,   // an external text file (converted to WebVTT)
    ZRSubtitleStreamTypeExternalVobSub = 2, // an external VobSub index and bitmap pair
};

// The parsed cues of a subtitle stream, in order of start time.
using ZRWebVTTCueList = QList<std::shared_ptr<ZRWebVTTCue>>;

// A subtitle stream: embedded in the media file, or from an external file.
class ZRSubtitleStream : public ZRStream
{
public:
    ZRSubtitleStream(int index, int subindex, ZRSubtitleStreamType type = ZRSubtitleStreamTypeEmbedded);

    int substreamID() const; // the chosen track inside an external VobSub file
    void setSubstreamID(int substreamID);
    ZRSubtitleStreamType type() const;
    void setType(ZRSubtitleStreamType type);
    QString path() const; // the external file; empty for an embedded stream
    void setPath(const QString& path);
    QString convertedSubtitlePath() const; // the WebVTT (or ASS) file made from this stream
    void setConvertedSubtitlePath(const QString& convertedSubtitlePath);
    ZRWebVTTCueList cues() const; // empty until parsed
    void setCues(const ZRWebVTTCueList& cues);

    bool isDvdSubtitle() const; // codec exactly "dvd_subtitle"
    bool isPgsSubtitle() const; // codec exactly "hdmv_pgs_subtitle"
    bool isImageBased() const;  // either of the two
    bool isExternalDvdSubtitle() const;

    // The localized "menuItemStreamFormat" with the subindex, followed by the known parts: lang
    // (unless "und"), the external file's name or else the title, codec, and a type label.
    QString toString() const override;

private:
    int m_substreamID = 0;
    ZRSubtitleStreamType m_type;
    QString m_path;
    QString m_convertedSubtitlePath;
    ZRWebVTTCueList m_cues;
};
