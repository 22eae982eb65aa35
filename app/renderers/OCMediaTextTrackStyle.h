#pragma once

#include <QColor>
#include <QJsonObject>
#include <QString>

// How the receiver draws text tracks.
class OCMediaTextTrackStyle
{
public:
    void setForegroundColor(const QColor& color) { m_foreground = color; }
    void setEdgeColor(const QColor& color) { m_edge = color; }
    void setBackgroundColor(const QColor& color) { m_background = color; }
    void setFontScale(double scale) { m_fontScale = scale; }
    void setFontFamily(const QString& family) { m_fontFamily = family; }
    QColor foregroundColor() const { return m_foreground; }
    QColor edgeColor() const { return m_edge; }
    QColor backgroundColor() const { return m_background; }
    double fontScale() const { return m_fontScale; }
    QString fontFamily() const { return m_fontFamily; }

    // The receiver's form: colours as "#RRGGBBAA", unset values left out; an edge colour comes
    // with the outline edge type (without a type the receiver draws no edge).
    QJsonObject dictionaryRepresentation() const;
    // "#RRGGBBAA".
    static QString colorString(const QColor& color);

private:
    QColor m_foreground;
    QColor m_edge;
    QColor m_background;
    double m_fontScale = 1.0;
    QString m_fontFamily;
};
