/*
 * Converts between WebVTT time text and seconds held as a float. parseTimeStampStr splits the text
 * on ':' and weights each field read by leadingNumber. toString rounds to whole milliseconds
 * before splitting the time into fields.
 */
#include "media/ZRWebVTTTimeStamp.h"

#include <QStringList>

#include <cmath>

namespace {

// The leading decimal number of a field ("05.250 line:90%" -> 5.25); 0 when there is none.
double leadingNumber(const QString& field)
{
    const QString text = field.trimmed();
    qsizetype end = 0;
    while (end < text.size() && text.at(end).isDigit())
        ++end;
    if (end < text.size() && text.at(end) == QLatin1Char('.')) {
        ++end;
        while (end < text.size() && text.at(end).isDigit())
            ++end;
    }
    bool ok = false;
    const double value = text.left(end).toDouble(&ok);
    return ok ? value : 0.0;
}

} // namespace

ZRWebVTTTimeStamp::ZRWebVTTTimeStamp(const QString& text) : m_timestamp(parseTimeStampStr(text)) {}

float ZRWebVTTTimeStamp::parseTimeStampStr(const QString& text)
{
    const QStringList fields = text.split(QLatin1Char(':'));
    // For example, "01:02.500" gives 62.5 and "1:00:00.000" gives 3600.
    if (fields.size() == 2)
        return float(leadingNumber(fields[0]) * 60.0 + leadingNumber(fields[1]));
    if (fields.size() == 3)
        return float(leadingNumber(fields[0]) * 3600.0 + leadingNumber(fields[1]) * 60.0 +
                     leadingNumber(fields[2]));
    return 0;
}

QString ZRWebVTTTimeStamp::toString() const
{
    // Negative times clamp to zero, and rounding carries over: 59.9996 becomes 60000 ms, which
    // prints "00:01:00.000".
    const long long total = std::max(0LL, std::llround(double(m_timestamp) * 1000.0));
    const long long milliseconds = total % 1000;
    const long long seconds = total / 1000;
    // Hours are not wrapped, so 100 hours prints as "100:00:00.000".
    return QString::asprintf("%02lld:%02lld:%02lld.%03lld", seconds / 3600, (seconds / 60) % 60, seconds % 60,
                             milliseconds);
}
