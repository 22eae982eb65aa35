#pragma once

#include <QMap>
#include <QString>

#include <mutex>

// One stream of a media file: the common part of video, audio and subtitle streams.
//
// Streams are shared between the main thread (which sets the few fields that change after a
// probe: converted subtitle paths, cues, VobSub track numbers, external audio paths) and the HTTP
// servers' connection threads (which read them to build playlists), so every accessor takes the
// stream's lock. Getters answer copies.
class ZRStream
{
public:
    // index: the stream number as ffmpeg prints it (or, for a stream from an external file, the
    // number of streams in the list when it was added); subindex: the number among the streams
    // of its own class.
    ZRStream(int index, int subindex);
    virtual ~ZRStream() = default;

    ZRStream(const ZRStream&) = delete;
    ZRStream& operator=(const ZRStream&) = delete;

    int index() const;
    void setIndex(int index);
    int subindex() const;
    void setSubindex(int subindex);
    QString codec() const; // empty when unknown
    void setCodec(const QString& codec);
    QString lang() const; // empty when unknown
    void setLang(const QString& lang);
    int bitrate() const; // bits per second, 0 when unknown
    void setBitrate(int bitrate);
    QMap<QString, QString> meta() const; // keys as ffmpeg prints them
    void setMeta(const QMap<QString, QString>& meta);
    void setMetaValue(const QString& key, const QString& value);
    QString metaValue(const QString& key) const;

    // "Stream <subindex>: lang, title, codec" (or "Stream <subindex>" without parts).
    virtual QString toString() const;

protected:
    // Joins the non-empty parts with ", ".
    static QString joined(const QStringList& parts);
    // The text without its last `count` characters (a character outside the Basic Multilingual
    // Plane counts once).
    static QString withoutLastCharacters(const QString& text, int count);

    mutable std::mutex m_mutex;

private:
    int m_index;
    int m_subindex;
    QString m_codec;
    QString m_lang;
    int m_bitrate = 0;
    QMap<QString, QString> m_meta;
};
