/*
 * Keeps an audio stream's sample rate, channel layout and external file path under the stream's
 * mutex, and builds its menu title and media-info text from them. infoComponents gathers the known
 * values in a fixed order; toString and longDescription both wrap that same list in a localized
 * format.
 */
#include "media/ZRAudioStream.h"

#include "base/Localizer.h"

ZRAudioStream::ZRAudioStream(int index, int subindex) : ZRStream(index, subindex) {}

int ZRAudioStream::sampleRate() const
{
    // Each accessor holds the stream's mutex, so a value set on a probing thread is read whole on
    // another thread.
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

QStringList ZRAudioStream::infoComponents() const
{
    QStringList parts;
    // Empty values are dropped, so an unknown lang, codec or layout leaves no empty slot in the
    // joined text.
    auto add = [&parts](const QString& part) {
        if (!part.isEmpty())
            parts.append(part);
    };
    const QString external = externalAudioPath();
    if (!external.isEmpty())
        add(external.mid(external.lastIndexOf(QLatin1Char('/')) + 1));
    add(lang());
    add(metaValue(QStringLiteral("title")));
    add(codec());
    // The bitrate is in bits per second and a zero one is skipped: 128000 becomes "128.0 kb/s".
    if (const int rate = bitrate())
        add(QString::number(rate / 1000.0, 'f', 1) + QStringLiteral(" kb/s"));
    // Likewise a zero sample rate is skipped: 44100 Hz becomes "44.1 kHz", 48000 becomes "48.0
    // kHz".
    if (const int rate = sampleRate())
        add(QString::number(rate / 1000.0, 'f', 1) + QStringLiteral(" kHz"));
    add(channelConfig());
    if (!external.isEmpty())
        add(Localizer::localizedStringForKey(QStringLiteral("streamType.external")));
    return parts;
}

QString ZRAudioStream::toString() const
{
    const QString number = Localizer::format(QStringLiteral("menuItemStreamFormat"), {subindex()});
    const QStringList parts = infoComponents();
    if (!parts.isEmpty())
        return number + joined(parts);
    return withoutLastCharacters(number, 2);
}

QString ZRAudioStream::longDescription() const
{
    return Localizer::format(QStringLiteral("mediaInfo.audio"), {joined(infoComponents())});
}
