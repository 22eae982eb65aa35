/*
 * Parses one WebVTT cue block into a cue and prints a cue back as WebVTT text. fromString trims
 * the block, takes an identifier line when the first line has no arrow, and reads the timing line
 * through ZRWebVTTTimeStamp. It keeps the remaining lines as the text. toWebVTT writes the parts
 * back and prints a missing time as zero.
 */
#include "media/ZRWebVTTCue.h"

#include <QRegularExpression>
#include <QStringList>

ZRWebVTTCue::ZRWebVTTCue(float startTime, float endTime)
    : m_start(ZRWebVTTTimeStamp(startTime)), m_end(ZRWebVTTTimeStamp(endTime)), m_text(QStringLiteral("\n"))
{}

std::shared_ptr<ZRWebVTTCue> ZRWebVTTCue::emptyCueWithStartTime(float startTime, float endTime)
{
    return std::make_shared<ZRWebVTTCue>(startTime, endTime);
}

std::shared_ptr<ZRWebVTTCue> ZRWebVTTCue::fromString(const QString& block)
{
    const QString trimmed = block.trimmed();
    if (trimmed.isEmpty())
        return nullptr;
    QStringList lines = trimmed.split(QLatin1Char('\n'));
    // Only a first line that is exactly "NOTE" marks a comment.
    if (lines.first() == QLatin1String("NOTE"))
        return nullptr;

    auto cue = std::make_shared<ZRWebVTTCue>();
    if (!lines.first().contains(QLatin1String("-->"))) {
        cue->m_identifier = lines.takeFirst();
        if (lines.isEmpty())
            return nullptr;
    }
    if (lines.first().contains(QLatin1String("-->"))) {
        // The arrow must have a space on each side; "00:01.000-->00:02.000" gives one part and so
        // null.
        const QStringList parts = lines.first().split(QLatin1String(" --> "));
        if (parts.size() != 2)
            return nullptr;
        static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
        // Only the first whitespace-separated token after the arrow is kept, which drops cue
        // settings: "00:02.000 line:90%" gives "00:02.000".
        const QString endText = parts[1].trimmed().split(whiteSpace).value(0);
        const ZRWebVTTTimeStamp start(parts[0]);
        const ZRWebVTTTimeStamp end(endText);
        // Equal times are rejected too, so a zero-length cue is dropped.
        if (start.timestamp() >= end.timestamp())
            return nullptr;
        cue->m_start = start;
        cue->m_end = end;
    }
    lines.removeFirst();
    cue->m_text = lines.join(QLatin1Char('\n'));
    return cue;
}

QString ZRWebVTTCue::toWebVTT() const
{
    // A missing time prints as a default stamp, "00:00:00.000".
    const QString start = m_start ? m_start->toString() : ZRWebVTTTimeStamp().toString();
    const QString end = m_end ? m_end->toString() : ZRWebVTTTimeStamp().toString();
    if (!m_identifier.isEmpty())
        return QStringLiteral("%1\n%2 --> %3\n%4").arg(m_identifier, start, end, m_text);
    return QStringLiteral("%1 --> %2\n%3").arg(start, end, m_text);
}
