/*
 * Checks a printf-style formatter that fills %@, numbered %n$ and C conversion specifiers from a
 * list of QVariant values. It also checks a signature function used to tell whether two format
 * strings take the same arguments. The parameterised cases are grouped three ways: well-formed
 * formats, arguments that contain percent signs, and mismatches. In a mismatch, a specifier that
 * cannot be filled from the arguments is left in the output exactly as written.
 */
#include "platform/StringFormat.h"

#include <QVariant>
#include <gtest/gtest.h>

namespace {

// The format, the arguments that fill it and the exact text expected; both strings are read as
// UTF-8.
struct FormatCase
{
    const char* format;
    QVariantList arguments;
    const char* expected;
};

class StringFormatCases : public ::testing::TestWithParam<FormatCase>
{
};

// Each case compares the whole output, so an unfilled specifier shows as literal text. For
// example, "%3$@ %1$@" with two arguments gives "%3$@ a", and "%d" given 3.5 stays "%d" because no
// conversion crosses between double and integer.
TEST_P(StringFormatCases, FillsOrLeavesTheSpecifierVisible)
{
    const FormatCase& c = GetParam();
    EXPECT_EQ(mv::StringFormat::format(QString::fromUtf8(c.format), c.arguments),
              QString::fromUtf8(c.expected))
        << "format: " << c.format;
}

// Traced cases: in "%2$d of %@" the plain %@ still takes the first argument, giving "7 of file";
// %u prints -1 as 4294967295, a 32-bit wrap, while %lu keeps the full 64-bit value; %@ prints true
// as 1 and an invalid QVariant as (null).
INSTANTIATE_TEST_SUITE_P(
    Filled, StringFormatCases,
    ::testing::Values(
        FormatCase{"%@ is %d", {QStringLiteral("a"), 3}, "a is 3"},
        FormatCase{"%2$@ %1$@", {QStringLiteral("a"), QStringLiteral("b")}, "b a"},
        FormatCase{"%1$@, again %1$@", {QStringLiteral("x")}, "x, again x"},
        FormatCase{"%2$d of %@", {QStringLiteral("file"), 7}, "7 of file"},
        FormatCase{"%.1f", {3.14159}, "3.1"}, FormatCase{"%f|%.2f", {1.5, 3}, "1.500000|3.00"},
        FormatCase{"%d%% done, 100%%", {50}, "50% done, 100%"},
        FormatCase{"%i %ld %lld", {-4, qint64(5000000000), qint64(-1)}, "-4 5000000000 -1"},
        FormatCase{"%u %lu", {-1, quint64(18446744073709551615ull)}, "4294967295 18446744073709551615"},
        FormatCase{"%02d:%02d", {5, 17}, "05:17"},
        FormatCase{"[%5@|%-5@]", {QStringLiteral("ab"), QStringLiteral("cd")}, "[   ab|cd   ]"},
        FormatCase{"%s and %.3s", {QStringLiteral("text"), QByteArray("abcdef")}, "text and abc"},
        FormatCase{"%@ %@ %@", {2, 1.5, true}, "2 1.5 1"}, FormatCase{"%@", {QVariant()}, "(null)"},
        FormatCase{"%x %X %+d %c", {255, 255, 5, 65}, "ff FF +5 A"},
        FormatCase{"Screen %d (%d × %d)", {1, 1920, 1080}, "Screen 1 (1920 × 1080)"}));

// A "%" inside an argument is text: file names and device names are never interpreted.
INSTANTIATE_TEST_SUITE_P(ArgumentsStayLiteral, StringFormatCases,
                         ::testing::Values(FormatCase{"Playing %@",
                                                      {QStringLiteral("50%d %@ %n %s.mkv")},
                                                      "Playing 50%d %@ %n %s.mkv"},
                                           FormatCase{"%s", {QByteArray("%1$@%%")}, "%1$@%%"}));

// A mismatch neither crashes nor reads a missing argument: the specifier stays as written.
INSTANTIATE_TEST_SUITE_P(
    Mismatched, StringFormatCases,
    ::testing::Values(FormatCase{"%@ and %@", {QStringLiteral("a")}, "a and %@"},
                      FormatCase{"%d files", {QStringLiteral("many")}, "%d files"},
                      FormatCase{"%d", {3.5}, "%d"}, FormatCase{"%s", {3}, "%s"},
                      FormatCase{"%f", {QStringLiteral("1.5")}, "%f"},
                      FormatCase{"%3$@ %1$@", {QStringLiteral("a"), QStringLiteral("b")}, "%3$@ a"},
                      FormatCase{"%0$@", {QStringLiteral("a")}, "%0$@"}, FormatCase{"%y %d", {4}, "%y 4"},
                      FormatCase{"%n", {1}, "%n"}, FormatCase{"50%", {}, "50%"}, FormatCase{"%", {}, "%"},
                      FormatCase{"%@", {}, "%@"}));

// argumentSignature reduces a format to one index:conversion entry per argument. Reordered
// numbered specifiers, length modifiers, precision, repeats of one argument and literal %% leave
// it unchanged. A different conversion, a missing argument or an unknown specifier changes it.
TEST(StringFormat, SignaturesCompareTheArgumentsAFormatTakes)
{
    struct Case
    {
        const char* english;
        const char* translation;
        bool same;
    } cases[] = {
        {"%@ is %d", "%2$d ist %1$@", true},
        {"%@ is %d", "%d ist %@", false},
        {"%ld items", "%d éléments", true},
        {"%@ and %@", "%@", false},
        {"%d", "%@", false},
        {"%.1f MB", "%f Mo", true},
        {"%1$@ or %1$@", "%@", true},
        {"100%%", "100 %%", true},
        {"%@ ok", "%y ok", false},
    };
    for (const Case& c : cases) {
        const QStringList english = mv::StringFormat::argumentSignature(QString::fromUtf8(c.english));
        const QStringList translation = mv::StringFormat::argumentSignature(QString::fromUtf8(c.translation));
        // On failure the message prints both signatures so the differing entry is visible.
        EXPECT_EQ(english == translation, c.same)
            << c.english << " vs " << c.translation << ": " << english.join(u',').toStdString() << " / "
            << translation.join(u',').toStdString();
    }
    // Worked example: %@ is argument 1 and %d argument 2, giving "1:@" and "2:d".
    EXPECT_EQ(mv::StringFormat::argumentSignature(QStringLiteral("%@ is %d")),
              (QStringList{QStringLiteral("1:@"), QStringLiteral("2:d")}));
}

} // namespace
