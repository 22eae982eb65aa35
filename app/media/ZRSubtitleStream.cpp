/*
 * Backs the subtitle stream's properties with accessors that each take m_mutex for a single read
 * or write, so a caller reading several properties may see them from different moments. The codec
 * checks and toString take no lock themselves; they go through the locked getters one call at a
 * time. The label is built from the language, the file name or title, the codec and a label chosen
 * by the stream type.
 */
#include "media/ZRSubtitleStream.h"

#include "base/Localizer.h"

ZRSubtitleStream::ZRSubtitleStream(int index, int subindex, ZRSubtitleStreamType type)
    : ZRStream(index, subindex), m_type(type)
{}

int ZRSubtitleStream::substreamID() const
{
    std::lock_guard lock(m_mutex);
    return m_substreamID;
}

void ZRSubtitleStream::setSubstreamID(int substreamID)
{
    std::lock_guard lock(m_mutex);
    m_substreamID = substreamID;
}

ZRSubtitleStreamType ZRSubtitleStream::type() const
{
    std::lock_guard lock(m_mutex);
    return m_type;
}

void ZRSubtitleStream::setType(ZRSubtitleStreamType type)
{
    std::lock_guard lock(m_mutex);
    m_type = type;
}

QString ZRSubtitleStream::path() const
{
    std::lock_guard lock(m_mutex);
    return m_path;
}

void ZRSubtitleStream::setPath(const QString& path)
{
    std::lock_guard lock(m_mutex);
    m_path = path;
}

QString ZRSubtitleStream::convertedSubtitlePath() const
{
    std::lock_guard lock(m_mutex);
    return m_convertedSubtitlePath;
}

void ZRSubtitleStream::setConvertedSubtitlePath(const QString& convertedSubtitlePath)
{
    std::lock_guard lock(m_mutex);
    m_convertedSubtitlePath = convertedSubtitlePath;
}

ZRWebVTTCueList ZRSubtitleStream::cues() const
{
    std::lock_guard lock(m_mutex);
    // The returned list is a copy, but it holds the same shared cue objects as the stream.
    return m_cues;
}

void ZRSubtitleStream::setCues(const ZRWebVTTCueList& cues)
{
    std::lock_guard lock(m_mutex);
    m_cues = cues;
}

bool ZRSubtitleStream::isDvdSubtitle() const
{
    return codec() == QLatin1String("dvd_subtitle");
}

bool ZRSubtitleStream::isPgsSubtitle() const
{
    return codec() == QLatin1String("hdmv_pgs_subtitle");
}

bool ZRSubtitleStream::isImageBased() const
{
    return isDvdSubtitle() || isPgsSubtitle();
}

bool ZRSubtitleStream::isExternalDvdSubtitle() const
{
    // Only the ExternalVobSub type counts here, so an embedded stream with the "dvd_subtitle"
    // codec answers false.
    return type() == ZRSubtitleStreamTypeExternalVobSub;
}

QString ZRSubtitleStream::toString() const
{
    QStringList parts;
    // "und" marks an undetermined language, and it adds no part to the label.
    const QString language = lang();
    if (language != QLatin1String("und"))
        parts.append(language);
    const QString file = path();
    // The text after the last '/', e.g. "/a/b.srt" gives "b.srt". When there is no slash,
    // lastIndexOf gives -1, so mid(0) keeps the whole path.
    parts.append(file.isEmpty() ? metaValue(QStringLiteral("title"))
                                : file.mid(file.lastIndexOf(QLatin1Char('/')) + 1));
    parts.append(codec());
    // There is no default case: a value outside the three enumerators adds no type label.
    switch (type()) {
    case ZRSubtitleStreamTypeExternalVobSub:
        parts.append(QStringLiteral("VobSub"));
        break;
    case ZRSubtitleStreamTypeExternalText:
        parts.append(Localizer::localizedStringForKey(QStringLiteral("streamType.external")));
        break;
    case ZRSubtitleStreamTypeEmbedded:
        parts.append(Localizer::localizedStringForKey(QStringLiteral("streamType.embedded")));
        break;
    }
    // The localized prefix takes the subindex; the collected parts follow it.
    return Localizer::format(QStringLiteral("menuItemStreamFormat"), {subindex()}) + joined(parts);
}
