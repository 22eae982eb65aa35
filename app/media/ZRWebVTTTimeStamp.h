#pragma once

#include <QString>

// A time in a WebVTT file, in seconds from the start of the media.
class ZRWebVTTTimeStamp
{
public:
    ZRWebVTTTimeStamp() = default;
    explicit ZRWebVTTTimeStamp(float time) : m_timestamp(time) {}
    // The time of a WebVTT time text (see parseTimeStampStr).
    explicit ZRWebVTTTimeStamp(const QString& text);

    float timestamp() const { return m_timestamp; }
    void setTimestamp(float timestamp) { m_timestamp = timestamp; }

    // "mm:ss.ttt" or "hh:mm:ss.ttt": minutes times 60 plus seconds, or hours times 3600 plus
    // minutes times 60 plus seconds, each field a decimal number (leading digits and fraction;
    // anything after them is ignored). Any other number of fields gives 0.
    static float parseTimeStampStr(const QString& text);

    // "00:MM:SS.mmm" below one hour, else "HH:MM:SS.mmm". The time is rounded to whole
    // milliseconds first, so a fraction never prints as "1000".
    QString toString() const;

private:
    float m_timestamp = 0;
};
