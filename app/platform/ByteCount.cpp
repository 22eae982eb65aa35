/*
 * Formats a signed byte count in 1000-based units, choosing the unit by the value as it will be
 * rounded, so a value that would round to 1000 of a unit moves up to the next one.
 */
#include "platform/ByteCount.h"

#include <array>
#include <cmath>

namespace mv {

QString formatByteCount(qint64 bytes)
{
    const QString sign = bytes < 0 ? QStringLiteral("-") : QString();
    // Converted to double before fabs, so the smallest qint64 is never negated as an integer.
    const double magnitude = std::fabs(static_cast<double>(bytes));
    if (magnitude < 1000.0) {
        const qint64 whole = static_cast<qint64>(magnitude);
        return sign + QString::number(whole) +
               (whole == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    }
    struct Unit
    {
        const char* name;
        int decimals;
    };
    static constexpr std::array<Unit, 5> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}}};
    double value = magnitude / 1000.0;
    std::size_t index = 0;
    // Move up a unit when the rounded value would read 1000 or more.
    while (index + 1 < units.size() && std::round(value * std::pow(10.0, units[index].decimals)) /
                                               std::pow(10.0, units[index].decimals) >=
                                           1000.0) {
        // For example, 999,950 bytes is 999.95 KB, which rounds to 1000 with no decimals, so it
        // becomes 0.99995 MB and reads "1.0 MB".
        value /= 1000.0;
        ++index;
    }
    return sign + QString::number(value, 'f', units[index].decimals) + u' ' +
           QLatin1String(units[index].name);
}

} // namespace mv
