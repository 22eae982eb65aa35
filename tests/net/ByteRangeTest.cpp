/*
 * Checks how ByteRange::select answers an HTTP Range header for a file of a given size: whole
 * file, one partial range or unsatisfiable. It also checks how the Content-Range text is
 * formatted.
 */
#include "net/ByteRange.h"

#include <gtest/gtest.h>

namespace {

using Outcome = mv::ByteRange::Outcome;

// first and last are inclusive byte positions, and they are checked only in Partial cases.
struct RangeCase
{
    const char* header;
    std::uint64_t size;
    Outcome outcome;
    std::uint64_t first;
    std::uint64_t last;
};

TEST(ByteRange, ChoosesWhatHttpAsksFor)
{
    // Malformed headers, other units, several ranges and a reversed range fall back to the whole
    // file. A single range that starts at or past the size, a zero suffix, or a range on an empty
    // file is unsatisfiable. A last byte past the end is clamped to size − 1, so bytes=0-5000 on
    // 1000 bytes gives 0-999.
    const RangeCase cases[] = {
        {"", 1000, Outcome::Whole, 0, 0},
        {"bytes=0-99", 1000, Outcome::Partial, 0, 99},
        {"bytes=100-199", 1000, Outcome::Partial, 100, 199},
        {"bytes=999-999", 1000, Outcome::Partial, 999, 999},
        {"bytes=0-999", 1000, Outcome::Partial, 0, 999},  // ends on the last byte
        {"bytes=0-1000", 1000, Outcome::Partial, 0, 999}, // one past the last byte: clamped
        {"bytes=500-", 1000, Outcome::Partial, 500, 999},
        {"bytes=0-5000", 1000, Outcome::Partial, 0, 999},    // last byte past the end: clamped
        {"bytes=-10", 1000, Outcome::Partial, 990, 999},     // suffix
        {"bytes=-5000", 1000, Outcome::Partial, 0, 999},     // suffix longer than the file
        {" Bytes=1-2 ", 1000, Outcome::Partial, 1, 2},       // unit without regard to case
        {"bytes=1000-", 1000, Outcome::Unsatisfiable, 0, 0}, // starts at the end
        {"bytes=1000-1001", 1000, Outcome::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 1000, Outcome::Unsatisfiable, 0, 0}, // saturates
        {"bytes=-0", 1000, Outcome::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, Outcome::Unsatisfiable, 0, 0}, // empty file
        {"bytes=-1", 0, Outcome::Unsatisfiable, 0, 0},
        {"bytes=0-1,5-6", 1000, Outcome::Whole, 0, 0}, // several ranges: the whole file
        {"items=0-1", 1000, Outcome::Whole, 0, 0},
        {"bytes=5-1", 1000, Outcome::Whole, 0, 0},
        {"bytes=abc", 1000, Outcome::Whole, 0, 0},
        {"bytes=1-2x", 1000, Outcome::Whole, 0, 0},
        {"bytes=-", 1000, Outcome::Whole, 0, 0},
        {"bytes=", 1000, Outcome::Whole, 0, 0},
        {"bytes=+1-2", 1000, Outcome::Whole, 0, 0},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.header);
        const auto selection = mv::ByteRange::select(c.header, c.size);
        EXPECT_EQ(selection.outcome, c.outcome);
        if (c.outcome == Outcome::Partial) {
            EXPECT_EQ(selection.first, c.first);
            EXPECT_EQ(selection.last, c.last);
        }
    }
}

TEST(ByteRange, FormatsContentRange)
{
    // 5000000000 does not fit in 32 bits, so the suffix of 10 gives 4999999990-4999999999, and the
    // length is last − first + 1 = 10.
    const auto selection = mv::ByteRange::select("bytes=-10", 5000000000ULL);
    EXPECT_EQ(mv::ByteRange::contentRange(selection, 5000000000ULL),
              "bytes 4999999990-4999999999/5000000000");
    EXPECT_EQ(selection.length(), 10u);
    EXPECT_EQ(mv::ByteRange::unsatisfiedContentRange(42), "bytes */42");
}

} // namespace
