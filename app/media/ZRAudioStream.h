#pragma once

#include <QStringList>

#include "media/ZRStream.h"

// An audio stream of the media file, or an external audio file that supplies a track.
class ZRAudioStream : public ZRStream
{
public:
    ZRAudioStream(int index, int subindex);

    int sampleRate() const; // Hz, 0 when unknown
    void setSampleRate(int sampleRate);
    QString channelConfig() const; // the channel layout as ffmpeg prints it; empty when unknown
    void setChannelConfig(const QString& channelConfig);
    QString externalAudioPath() const; // empty for a track of the media file itself
    void setExternalAudioPath(const QString& externalAudioPath);

    // The known parts of the description: the external file's name, lang, title, codec,
    // "%.1f kb/s", "%.1f kHz", the channel layout, and the localized "external" label for an
    // external file.
    QStringList infoComponents() const;
    // The localized "menuItemStreamFormat" with the subindex, followed by the joined parts; with
    // no parts, that text without its two-character separator.
    QString toString() const override;
    // The localized "mediaInfo.audio" text around the joined parts.
    QString longDescription() const;

private:
    int m_sampleRate = 0;
    QString m_channelConfig;
    QString m_externalAudioPath;
};
