#include "media/ZRAudioStream.h"

ZRAudioStream::ZRAudioStream(int index, int subindex) : ZRStream(index, subindex) {}

int ZRAudioStream::sampleRate() const
{
    std::lock_guard lock(m_mutex);
    return m_sampleRate;
}

void ZRAudioStream::setSampleRate(int sampleRate)
{
    std::lock_guard lock(m_mutex);
    m_sampleRate = sampleRate;
}

QString ZRAudioStream::channelConfig() const
{
    std::lock_guard lock(m_mutex);
    return m_channelConfig;
}

void ZRAudioStream::setChannelConfig(const QString& channelConfig)
{
    std::lock_guard lock(m_mutex);
    m_channelConfig = channelConfig;
}

QString ZRAudioStream::externalAudioPath() const
{
    std::lock_guard lock(m_mutex);
    return m_externalAudioPath;
}

void ZRAudioStream::setExternalAudioPath(const QString& externalAudioPath)
{
    std::lock_guard lock(m_mutex);
    m_externalAudioPath = externalAudioPath;
}
