#pragma once

#include "media/ZRWebVTTTimeStamp.h"

#include <QString>

#include <memory>
#include <optional>

// One cue of a WebVTT file: an optional identifier, a start and an end time and its text.
// A plain value once made; the subtitle streams share cues read-only between threads.
class ZRWebVTTCue
{
public:
    ZRWebVTTCue() = default;
    // A cue with these times, no identifier and the text "\n" (an empty cue).
    ZRWebVTTCue(float startTime, float endTime);

    // Parses one cue block (the text between two blank lines). Answers null for a comment
    // ("NOTE" alone on the first line), an empty block, a block with nothing after its identifier,
    // a malformed timing line and a cue whose end is not after its start. A block without a timing
    // line gives a cue without times and with empty text.
    static std::shared_ptr<ZRWebVTTCue> fromString(const QString& block);
    // An empty cue for the given window: fills a segment that no cue overlaps.
    static std::shared_ptr<ZRWebVTTCue> emptyCueWithStartTime(float startTime, float endTime);

    QString identifier() const { return m_identifier; } // empty when the cue has none
    void setIdentifier(const QString& identifier) { m_identifier = identifier; }
    std::optional<ZRWebVTTTimeStamp> startTimeStamp() const { return m_start; }
    void setStartTimeStamp(std::optional<ZRWebVTTTimeStamp> stamp) { m_start = stamp; }
    std::optional<ZRWebVTTTimeStamp> endTimeStamp() const { return m_end; }
    void setEndTimeStamp(std::optional<ZRWebVTTTimeStamp> stamp) { m_end = stamp; }
    // Kept for callers; parsing never fills it and printing never writes it.
    QString style() const { return m_style; }
    void setStyle(const QString& style) { m_style = style; }
    // The payload lines joined by "\n" (may be empty).
    QString text() const { return m_text; }
    void setText(const QString& text) { m_text = text; }

    // Seconds of the two times (0 when a time is missing) and their difference.
    float start() const { return m_start ? m_start->timestamp() : 0.0f; }
    float end() const { return m_end ? m_end->timestamp() : 0.0f; }
    float length() const { return end() - start(); }

    // "[identifier\n]start --> end\ntext", without a trailing blank line; cue settings are not
    // printed.
    QString toWebVTT() const;

private:
    QString m_identifier;
    std::optional<ZRWebVTTTimeStamp> m_start;
    std::optional<ZRWebVTTTimeStamp> m_end;
    QString m_style;
    QString m_text;
};
