/*
 * Builds the text-track style object sent to the receiver, writing colours as upper-case #RRGGBBAA
 * hex.
 */
#include "renderers/OCMediaTextTrackStyle.h"

QString OCMediaTextTrackStyle::colorString(const QColor& color)
{
    const QColor rgb = color.toRgb();
    // Each channel is padded to two hex digits, so opaque red (255, 0, 0, 255) gives "#FF0000FF".
    return QStringLiteral("#%1%2%3%4")
        .arg(rgb.red(), 2, 16, QLatin1Char('0'))
        .arg(rgb.green(), 2, 16, QLatin1Char('0'))
        .arg(rgb.blue(), 2, 16, QLatin1Char('0'))
        .arg(rgb.alpha(), 2, 16, QLatin1Char('0'))
        .toUpper();
}

QJsonObject OCMediaTextTrackStyle::dictionaryRepresentation() const
{
    QJsonObject style;
    if (m_foreground.isValid())
        style.insert(QStringLiteral("foregroundColor"), colorString(m_foreground));
    if (m_edge.isValid()) {
        style.insert(QStringLiteral("edgeColor"), colorString(m_edge));
        style.insert(QStringLiteral("edgeType"), QStringLiteral("OUTLINE"));
    }
    if (m_background.isValid())
        style.insert(QStringLiteral("backgroundColor"), colorString(m_background));
    // fontScale is always written, as 1.0 when it was never set; the other fields are written only
    // when valid or non-empty.
    style.insert(QStringLiteral("fontScale"), m_fontScale);
    if (!m_fontFamily.isEmpty())
        style.insert(QStringLiteral("fontFamily"), m_fontFamily);
    return style;
}
