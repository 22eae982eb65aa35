#pragma once

#include <QList>
#include <QString>

#include <functional>

namespace mv::bench {

// One figure measured several times (seconds, a share, a ratio): its median and its spread, the
// interquartile range (linear interpolation between the sorted samples).
class SampleSeries
{
public:
    void add(double value) { m_values.append(value); }
    int size() const { return int(m_values.size()); }
    bool isEmpty() const { return m_values.isEmpty(); }
    const QList<double>& values() const { return m_values; }

    // q in [0, 1]; -1 without samples.
    double quantile(double q) const;
    double median() const { return quantile(0.5); }
    double lowerQuartile() const { return quantile(0.25); }
    double upperQuartile() const { return quantile(0.75); }

    // "4.21 s (IQR 4.10-4.35, n 7)": the median followed by `unit`, each value with `decimals`.
    QString describe(const QString& unit = QString(), int decimals = 2) const;

    // The verdict on a target that the figure should not exceed: "meets" when the upper quartile
    // is at or below it, "misses" when the lower quartile is above it, otherwise none (the spread
    // straddles the target). Fewer than `minimumSamples` samples give no verdict either, nor does
    // a run during which other work took more than the cores left free (otherWorkRefusal).
    QString verdictAtMost(double target, int minimumSamples = 7) const;

private:
    QList<double> m_values;
};

// Two roads measured alternately, a b b a a b b a ..., so that a drift of the machine (a build
// starting beside, a warming cache) falls on both alike. A sample below 0 failed; a pair with a
// failed sample counts on neither side and adds no ratio.
struct AlternatingComparison
{
    SampleSeries a;
    SampleSeries b;
    SampleSeries ratios; // a / b of each pair
    int failedPairs = 0;
};

// Runs each road `pairs` times in the order above.
AlternatingComparison compareAlternately(int pairs, const std::function<double()>& a,
                                         const std::function<double()>& b);

} // namespace mv::bench
