/*
 * Reads an HTTP Range header against a resource size and chooses a whole, partial or unsatisfiable
 * response. The two formatters then build the matching Content-Range values. Only a single range
 * of the bytes unit is accepted. Anything malformed or unsupported answers the whole resource,
 * while a well-formed range outside the resource answers unsatisfiable.
 */
#include "net/ByteRange.h"

#include <limits>

namespace mv {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Reads the decimal digits at `pos`, saturating at the largest value. Answers false when there
// is no digit.
bool readNumber(const QByteArray& text, qsizetype& pos, std::uint64_t& value)
{
    const qsizetype start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
        // If value*10+digit would exceed kMax, the value clamps to kMax and stays there for the
        // digits that follow.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
        ++pos;
    }
    return pos > start;
}

} // namespace

ByteRange::Selection ByteRange::select(const QByteArray& rangeHeader, std::uint64_t size)
{
    Selection whole;
    const QByteArray header = rangeHeader.trimmed();
    static const QByteArray unit = QByteArrayLiteral("bytes=");
    // The unit prefix is matched case-insensitively, so "Bytes=" passes; any other unit gives the
    // whole resource.
    if (header.size() < unit.size() || qstrnicmp(header.constData(), unit.constData(), unit.size()) != 0)
        return whole;
    const QByteArray rangeSet = header.mid(unit.size()).trimmed();
    // A list of several ranges is not handled; it gives the whole resource.
    if (rangeSet.isEmpty() || rangeSet.contains(','))
        return whole;

    Selection unsatisfiable;
    unsatisfiable.outcome = Outcome::Unsatisfiable;

    qsizetype pos = 0;
    if (rangeSet[0] == '-') {
        pos = 1;
        std::uint64_t suffix = 0;
        if (!readNumber(rangeSet, pos, suffix) || pos != rangeSet.size())
            return whole;
        // A zero-length suffix, or any suffix of an empty resource, cannot be served.
        if (suffix == 0 || size == 0)
            return unsatisfiable;
        Selection partial;
        partial.outcome = Outcome::Partial;
        // For example, size 1000 with "-200" gives 800..999, and "-5000" gives 0..999.
        partial.first = suffix >= size ? 0 : size - suffix;
        partial.last = size - 1;
        return partial;
    }

    std::uint64_t first = 0;
    // The first number must be followed by '-'; "500" alone gives the whole resource.
    if (!readNumber(rangeSet, pos, first) || pos >= rangeSet.size() || rangeSet[pos] != '-')
        return whole;
    ++pos;
    // An open end such as "500-" keeps kMax, which is then clamped to size-1.
    std::uint64_t last = kMax;
    if (pos < rangeSet.size()) {
        if (!readNumber(rangeSet, pos, last) || pos != rangeSet.size())
            return whole;
        // A reversed range counts as malformed and gives the whole resource, not unsatisfiable.
        if (last < first)
            return whole;
    }
    // For example, size 1000 with "1000-" is unsatisfiable, while "0-0" selects byte 0 alone.
    if (first >= size)
        return unsatisfiable;
    Selection partial;
    partial.outcome = Outcome::Partial;
    partial.first = first;
    partial.last = last >= size ? size - 1 : last;
    return partial;
}

QByteArray ByteRange::contentRange(const Selection& selection, std::uint64_t size)
{
    // For example, 800..999 of 1000 gives "bytes 800-999/1000".
    return "bytes " + QByteArray::number(static_cast<qulonglong>(selection.first)) + '-' +
           QByteArray::number(static_cast<qulonglong>(selection.last)) + '/' +
           QByteArray::number(static_cast<qulonglong>(size));
}

QByteArray ByteRange::unsatisfiedContentRange(std::uint64_t size)
{
    return "bytes */" + QByteArray::number(static_cast<qulonglong>(size));
}

} // namespace mv
