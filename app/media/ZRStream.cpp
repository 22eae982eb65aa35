/*
 * Holds the common fields of a media stream. Every accessor takes the same mutex for a single read
 * or write, so a field is never seen half-assigned across threads, and getters return copies made
 * under the lock. toString calls several getters, each locking on its own, so its parts are not
 * read as one snapshot. The static helpers use no state.
 */
#include "media/ZRStream.h"

#include <QStringList>

ZRStream::ZRStream(int index, int subindex) : m_index(index), m_subindex(subindex) {}

int ZRStream::index() const
{
    std::lock_guard lock(m_mutex);
    return m_index;
}

void ZRStream::setIndex(int index)
{
    std::lock_guard lock(m_mutex);
    m_index = index;
}

int ZRStream::subindex() const
{
    std::lock_guard lock(m_mutex);
    return m_subindex;
}

void ZRStream::setSubindex(int subindex)
{
    std::lock_guard lock(m_mutex);
    m_subindex = subindex;
}

QString ZRStream::codec() const
{
    std::lock_guard lock(m_mutex);
    return m_codec;
}

void ZRStream::setCodec(const QString& codec)
{
    std::lock_guard lock(m_mutex);
    m_codec = codec;
}

QString ZRStream::lang() const
{
    std::lock_guard lock(m_mutex);
    return m_lang;
}

void ZRStream::setLang(const QString& lang)
{
    std::lock_guard lock(m_mutex);
    m_lang = lang;
}

int ZRStream::bitrate() const
{
    std::lock_guard lock(m_mutex);
    return m_bitrate;
}

void ZRStream::setBitrate(int bitrate)
{
    std::lock_guard lock(m_mutex);
    m_bitrate = bitrate;
}

QMap<QString, QString> ZRStream::meta() const
{
    std::lock_guard lock(m_mutex);
    return m_meta;
}

void ZRStream::setMeta(const QMap<QString, QString>& meta)
{
    std::lock_guard lock(m_mutex);
    m_meta = meta;
}

void ZRStream::setMetaValue(const QString& key, const QString& value)
{
    std::lock_guard lock(m_mutex);
    m_meta.insert(key, value);
}

QString ZRStream::metaValue(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    return m_meta.value(key);
}

QString ZRStream::toString() const
{
    // Empty parts are dropped. For example, lang "eng", no title and codec "aac" give "eng, aac".
    const QString parts = joined({lang(), metaValue(QStringLiteral("title")), codec()});
    if (parts.isEmpty())
        return QStringLiteral("Stream %1").arg(subindex());
    return QStringLiteral("Stream %1: %2").arg(subindex()).arg(parts);
}

QString ZRStream::joined(const QStringList& parts)
{
    QStringList kept;
    for (const QString& part : parts) {
        if (!part.isEmpty())
            kept.append(part);
    }
    return kept.join(QStringLiteral(", "));
}

QString ZRStream::withoutLastCharacters(const QString& text, int count)
{
    qsizetype end = text.size();
    for (int i = 0; i < count && end > 0; ++i) {
        --end;
        // A surrogate pair is removed as one character, so for a text ending in a character
        // outside the Basic Multilingual Plane with count 1, end drops by two. A lone surrogate
        // drops by one. A count longer than the text gives an empty string.
        if (end > 0 && text.at(end).isLowSurrogate() && text.at(end - 1).isHighSurrogate())
            --end;
    }
    return text.left(end);
}
