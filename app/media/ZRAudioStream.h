#pragma once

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

private:
    int m_sampleRate = 0;
    QString m_channelConfig;
    QString m_externalAudioPath;
};
