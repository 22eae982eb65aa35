/*
 * Formats a time in seconds as clock text and reads a leading number back from text. Both
 * formatters share clockText and differ only in which value chooses the layout: timeStringFromInt
 * uses the total length, and stringForIntValue uses the value itself. Parsing always reads the
 * number in C-locale notation.
 */
#include "media/ZRTimeFormatter.h"

#include <clocale>
#include <cstdlib>

namespace {

// layoutValue chooses between a minutes layout and an hours layout and the hour width;
// layoutMinutes chooses one or two minute digits. For example, seconds 65 with total 700 gives
// layoutMinutes 11 and so "01:05".
QString clockText(int seconds, long long layoutValue, long long layoutMinutes)
{
    // 64 bits: the absolute value of the smallest int does not fit an int.
    const long long s = std::llabs(static_cast<long long>(seconds));
    const long long h = s / 3600;
    const long long m = (s / 60) % 60;
    const long long r = s % 60;
    QString text;
    if (layoutValue < 3600) {
        text = layoutMinutes < 10 ? QString::asprintf("%01lld:%02lld", m, r)
                                  : QString::asprintf("%02lld:%02lld", m, r);
    } else if (layoutValue < 36000) {
        text = QString::asprintf("%01lld:%02lld:%02lld", h, m, r);
    } else {
        text = QString::asprintf("%02lld:%02lld:%02lld", h, m, r);
    }
    // The digits come from the absolute value and the sign is added after, so -65 laid out under
    // 10 minutes gives "-1:05".
    return seconds < 0 ? QLatin1Char('-') + text : text;
}

} // namespace

QString ZRTimeFormatter::timeStringFromInt(int seconds, int totalTime)
{
    return clockText(seconds, totalTime, totalTime / 60);
}

QString ZRTimeFormatter::stringForIntValue(int seconds)
{
    const long long s = std::llabs(static_cast<long long>(seconds));
    // For example, 3725 is at least 3600 and under 36000, so it gives "1:02:05".
    return clockText(seconds, s, s / 60);
}

QString ZRTimeFormatter::stringForObjectValue(const QVariant& value) const
{
    return stringForIntValue(value.toInt());
}

bool ZRTimeFormatter::getObjectValue(QVariant* value, const QString& text) const
{
    if (!value || text.isEmpty())
        return false;
    // The leading number in the C locale's notation, whatever the process locale is.
    const QByteArray bytes = text.toUtf8();
    locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
    // If newlocale fails it answers 0, and strtod then reads the text under the process locale.
    const double number =
        cLocale ? strtod_l(bytes.constData(), nullptr, cLocale) : std::strtod(bytes.constData(), nullptr);
    if (cLocale)
        freelocale(cLocale);
    *value = number;
    return true;
}
