/*
 * Computes the statistics of a SampleSeries: quantiles interpolated over a sorted copy, a one-line
 * description built from the median and quartiles, and a verdict against an upper target.
 * compareAlternately fills three series by calling two measurement callbacks, swapping their order
 * on odd pairs and dropping pairs with a failed sample.
 */
#include "SampleSeries.h"

#include "BenchEnvironment.h"

#include <algorithm>
#include <cmath>

namespace mv::bench {

double SampleSeries::quantile(double q) const
{
    if (m_values.isEmpty())
        return -1;
    // Sorting a copy keeps the insertion order that values() returns.
    QList<double> sorted = m_values;
    std::sort(sorted.begin(), sorted.end());
    // With 4 samples and q 0.25, at is 0.75, so the result is sorted[0] + (sorted[1] - sorted[0])
    // * 0.75.
    const double at = std::clamp(q, 0.0, 1.0) * double(sorted.size() - 1);
    const auto below = qsizetype(std::floor(at));
    const auto above = qsizetype(std::ceil(at));
    return sorted.at(below) + (sorted.at(above) - sorted.at(below)) * (at - double(below));
}

QString SampleSeries::describe(const QString& unit, int decimals) const
{
    if (m_values.isEmpty())
        return QStringLiteral("n/a (no sample)");
    const auto number = [&](double value) { return QString::number(value, 'f', decimals); };
    return QStringLiteral("%1%2 (IQR %3-%4, n %5)")
        .arg(number(median()), unit, number(lowerQuartile()), number(upperQuartile()))
        .arg(size());
}

QString SampleSeries::verdictAtMost(double target, int minimumSamples) const
{
    if (size() < minimumSamples)
        return QStringLiteral("no verdict (%1 of %2 samples)").arg(size()).arg(minimumSamples);
    // A non-empty refusal blocks the verdict even with enough samples.
    if (const QString refusal = otherWorkRefusal(); !refusal.isEmpty())
        return QStringLiteral("no verdict (%1)").arg(refusal);
    if (upperQuartile() <= target)
        return QStringLiteral("meets");
    if (lowerQuartile() > target)
        return QStringLiteral("MISSES");
    return QStringLiteral("no verdict (the spread straddles the target)");
}

AlternatingComparison compareAlternately(int pairs, const std::function<double()>& a,
                                         const std::function<double()>& b)
{
    AlternatingComparison result;
    for (int i = 0; i < pairs; ++i) {
        double first = -1;
        double second = -1;
        // Even pairs run a first, odd pairs b first, giving a b b a a b.
        if (i % 2 == 0) {
            first = a();
            second = b();
        } else {
            second = b();
            first = a();
        }
        // second must be above 0 because it divides the ratio; a first of 0 is kept.
        if (first < 0 || second <= 0) {
            ++result.failedPairs;
            continue;
        }
        result.a.add(first);
        result.b.add(second);
        result.ratios.add(first / second);
    }
    return result;
}

} // namespace mv::bench
