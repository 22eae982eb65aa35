/*
 * Checks helper functions against fixed tables: UUID text, the language guessed from a subtitle
 * file name, frame size scaling and padding, and the rewriting of WebVTT cue timing lines. The
 * WebVTT test writes a file into a temporary folder, rewrites it several times and compares the
 * whole file byte for byte each time.
 */
#include "base/CocoaAdditions.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(CocoaAdditions, UuidStringIsUpperCaseWithoutBraces)
{
    const QString first = CocoaAdditions::uuidString();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
            .match(first)
            .hasMatch())
        << first.toStdString();
    EXPECT_NE(first, CocoaAdditions::uuidString());
}

TEST(CocoaAdditions, SuggestedLanguageIsTheLastComponentOfTwoToTenCharacters)
{
    struct
    {
        const char* name;
        const char* language;
    } cases[] = {
        {"movie.eng", "eng"}, {"Movie.2019.PT-BR", "pt-br"},      {"movie.e", "und"},           {"x", "und"},
        {"ab", "ab"},         {"movie.abcdefghij", "abcdefghij"}, {"movie.abcdefghijk", "und"}, {"", "und"},
        {"movie.", "und"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CocoaAdditions::suggestedLanguageForSubtitleFile(QString::fromUtf8(c.name)),
                  QString::fromUtf8(c.language))
            << c.name;
}

TEST(CocoaAdditions, SizeArithmetic)
{
    struct
    {
        int width;
        QSize old;
        QSize expected;
    } newSizes[] = {
        {1280, {1920, 1080}, {1280, 720}}, {1280, {1920, 800}, {1280, 533}},
        {100, {3, 1}, {100, 33}},          {3, {2, 1}, {3, 2}}, // 1.5 rounds away from zero
        {1280, {0, 1080}, {0, 1080}},                           // no aspect to keep: the input comes back
    };
    // The new height keeps the old aspect: 1280 × 800 / 1920 = 533.3 gives 533, and 100 × 1 / 3 =
    // 33.3 gives 33.
    for (const auto& c : newSizes)
        EXPECT_EQ(CocoaAdditions::newSizeWithWidth(c.width, c.old), c.expected) << c.width;

    struct
    {
        QSize size;
        QSize ratio;
        QSize expected;
    } fits[] = {
        {{1920, 800}, {16, 9}, {1920, 1080}}, {{1440, 1080}, {16, 9}, {1920, 1080}},
        {{1280, 720}, {16, 9}, {1280, 720}},  {{1000, 1000}, {16, 9}, {1778, 1000}},
        {{1920, 1080}, {0, 9}, {1920, 1080}}, {{1920, 1080}, {16, 0}, {1920, 1080}},
    };
    // Only one side grows to reach the ratio: 1920×800 gets height 1920 × 9 / 16 = 1080, 1440×1080
    // gets width 1080 × 16 / 9 = 1920, 1000×1000 gets 1777.8, rounded to 1778; a zero in the ratio
    // returns the size unchanged.
    for (const auto& c : fits)
        EXPECT_EQ(CocoaAdditions::fitSize(c.size, c.ratio), c.expected)
            << c.size.width() << "x" << c.size.height() << " to " << c.ratio.width() << ":"
            << c.ratio.height();

    // The usual heights map to their usual widths; 1000, no standard height, still gives 1920.
    const std::pair<int, int> widths[] = {{144, 256},   {240, 426},   {360, 640},   {480, 854},  {720, 1280},
                                          {2160, 3840}, {4320, 7680}, {1080, 1920}, {1000, 1920}};
    for (const auto& [height, width] : widths)
        EXPECT_EQ(CocoaAdditions::resolutionWidthForHeight(height), width) << height;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A failed open yields a marker that no expected content holds, so it fails the comparison
    // instead of passing as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

TEST(CocoaAdditions, WebVttLinePositionIsSetOncePerCue)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("subs.vtt"));
    const QByteArray original = "WEBVTT\n"
                                "\n"
                                "1\n"
                                "00:00:01.000 --> 00:00:02.000 align:start\n"
                                "Caf\xc3\xa9 100%\n"
                                "\n"
                                "00:00:03.000 --> 00:00:04.000 line:10% position:50%\r\n"
                                "Second\r\n";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(original);
    }
    // Each timing line gains " line:93%" at its end and loses any earlier line setting, keeping
    // its other settings; the cue id, the "100%" in the text, the UTF-8 bytes and the CRLF endings
    // stay as they were.
    const QByteArray expected = "WEBVTT\n"
                                "\n"
                                "1\n"
                                "00:00:01.000 --> 00:00:02.000 align:start line:93%\n"
                                "Caf\xc3\xa9 100%\n"
                                "\n"
                                "00:00:03.000 --> 00:00:04.000 position:50% line:93%\r\n"
                                "Second\r\n";
    CocoaAdditions::setLinePosition(93, path);
    EXPECT_EQ(readAll(path), expected);
    // Running it again (a restarted stream converts the same file) still gives one setting.
    CocoaAdditions::setLinePosition(93, path);
    EXPECT_EQ(readAll(path), expected);
    CocoaAdditions::setLinePosition(80, path);
    EXPECT_EQ(readAll(path), QByteArray(expected).replace("line:93%", "line:80%"));

    // A missing file stays missing.
    const QString missing = dir.filePath(QStringLiteral("missing.vtt"));
    CocoaAdditions::setLinePosition(93, missing);
    EXPECT_FALSE(QFile::exists(missing));
}

} // namespace
