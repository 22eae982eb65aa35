/*
 * Tests WebVTT reading at three levels: single time stamps, single cue blocks, and whole files
 * through ZRWebVTTParser. It then tests the application paths that attach parsed cues to a
 * ZRHLSMedia's subtitle streams. Parsing a file gives an optional list of cues, and the parser
 * keeps the header text. A missing file or one that is not WebVTT gives no list.
 */
#include "media/ZRWebVTTParser.h"
#include "media/ZRWebVTTCue.h"
#include "media/ZRWebVTTTimeStamp.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Writes the bytes into the temporary folder and returns the path. A failure to open is reported,
// but the path is still returned.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

TEST(WebVTTTimeStamp, ParsesAndPrints)
{
    struct Case
    {
        const char* text;
        float seconds;
    } cases[] = {
        {"00:01.500", 1.5f},
        {"02:03.500", 123.5f}, // minutes without hours
        {"59:59.000", 3599.f},
        {"01:00:00.250", 3600.25f},
        {"5", 0.f},
        {"1:2:3:4", 0.f},
    };
    // Two fields are minutes and seconds, so "02:03.500" is 2 × 60 + 3.5 = 123.5. A single field
    // or four fields give 0.
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(ZRWebVTTTimeStamp::parseTimeStampStr(c.text), c.seconds) << c.text;

    // Printing includes the hours even when they are zero: 3725.5 seconds is 1 h, 2 min and 5.5 s.
    EXPECT_EQ(ZRWebVTTTimeStamp(3725.5f).toString(), "01:02:05.500");
    EXPECT_EQ(ZRWebVTTTimeStamp(65.25f).toString(), "00:01:05.250");
    // A fraction that rounds up carries into the seconds instead of printing "1000".
    EXPECT_EQ(ZRWebVTTTimeStamp(1.9999f).toString(), "00:00:02.000");
}

TEST(WebVTTCue, ParsesBlocks)
{
    // The cue settings after the times are read past but not written back by toWebVTT.
    auto cue = ZRWebVTTCue::fromString("00:00:01.000 --> 00:00:02.000 line:90% align:start\nHello\nWorld");
    ASSERT_TRUE(cue);
    EXPECT_FLOAT_EQ(cue->start(), 1.f);
    EXPECT_FLOAT_EQ(cue->end(), 2.f);
    EXPECT_EQ(cue->text(), "Hello\nWorld");
    EXPECT_EQ(cue->toWebVTT(), "00:00:01.000 --> 00:00:02.000\nHello\nWorld");

    cue = ZRWebVTTCue::fromString("intro\n00:00:03.000 --> 00:00:04.500\nHi");
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->identifier(), "intro");
    EXPECT_EQ(cue->toWebVTT(), "intro\n00:00:03.000 --> 00:00:04.500\nHi");

    // Identifier and text without a timing line: no times, no text.
    cue = ZRWebVTTCue::fromString("intro\nsome text");
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->identifier(), "intro");
    EXPECT_FALSE(cue->startTimeStamp());
    EXPECT_FLOAT_EQ(cue->start(), 0.f);
    EXPECT_EQ(cue->text(), "");

    // "NOTE" followed by more words is not a comment.
    EXPECT_TRUE(ZRWebVTTCue::fromString("NOTE this\n00:00:01.000 --> 00:00:02.000\nx"));

    // Each block here is refused: a bare NOTE comment, blank blocks, an identifier alone, an end
    // before its start, more than one arrow, and an arrow with no blanks around it.
    const char* refused[] = {
        "NOTE\na comment",
        "",
        "   \n ",
        "only-an-identifier",
        "00:00:02.000 --> 00:00:01.000\nbackwards",
        "00:00:01.000 --> 00:00:02.000 --> 00:00:03.000\ntwo arrows",
        "00:00:01.000-->00:00:02.000\nno blanks",
    };
    for (const char* block : refused)
        EXPECT_FALSE(ZRWebVTTCue::fromString(block)) << block;

    // The text is empty, so the block ends with two newlines after the timing line.
    EXPECT_EQ(ZRWebVTTCue::emptyCueWithStartTime(5, 10)->toWebVTT(), "00:00:05.000 --> 00:00:10.000\n\n");
}

TEST(WebVTTParser, ReadsFilesWhateverTheirLineEnds)
{
    QTemporaryDir dir;
    const QByteArray unix =
        "WEBVTT\nKind: captions\n\n1\n00:00:01.000 --> 00:00:02.500\nHello\n\nNOTE\nskip me\n\n"
        "00:00:03.000 --> 00:00:04.000\nWorld\n";
    // The Windows variant adds a UTF-8 byte order mark and CRLF line ends, and both variants must
    // parse to the same header and cues.
    QByteArray windows = "\xEF\xBB\xBF" + unix;
    windows.replace("\n", "\r\n");

    for (const QByteArray& bytes : {unix, windows}) {
        ZRWebVTTParser parser(writeFile(dir, "a.vtt", bytes));
        EXPECT_EQ(parser.filename(), "a.vtt");
        const auto cues = parser.parse();
        ASSERT_TRUE(cues);
        // The NOTE block is skipped, which leaves two cues, and the header keeps the lines up to
        // the first blank line.
        ASSERT_EQ(cues->size(), 2);
        EXPECT_EQ(parser.header(), "WEBVTT\nKind: captions");
        EXPECT_EQ(cues->at(0)->identifier(), "1");
        EXPECT_EQ(cues->at(0)->text(), "Hello");
        EXPECT_FLOAT_EQ(cues->at(1)->start(), 3.f);
    }
}

TEST(WebVTTParser, SortsCuesAndRefusesOtherFiles)
{
    QTemporaryDir dir;
    ZRWebVTTParser unordered(
        writeFile(dir, "b.vtt",
                  "WEBVTT\n\n00:00:09.000 --> 00:00:10.000\nlate\n\n00:00:01.000 --> 00:00:02.000\nearly\n"));
    const auto cues = unordered.parse();
    ASSERT_TRUE(cues);
    // Cues come back sorted by start time, not in file order.
    EXPECT_EQ(cues->at(0)->text(), "early");
    EXPECT_EQ(cues->at(1)->text(), "late");

    ZRWebVTTParser headerOnly(writeFile(dir, "c.vtt", "WEBVTT\n"));
    EXPECT_FALSE(headerOnly.parse());
    // A file with only a header gives no cue list, yet the header text is kept together with its
    // newline.
    EXPECT_EQ(headerOnly.header(), "WEBVTT\n");

    ZRWebVTTParser subRip(writeFile(dir, "d.srt", "1\n00:00:01,000 --> 00:00:02,000\nx\n"));
    EXPECT_FALSE(subRip.parse());
    // Without the WEBVTT signature, nothing is read as a header.
    EXPECT_TRUE(subRip.header().isEmpty());

    ZRWebVTTParser latin1(writeFile(dir, "e.vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\ncaf\xE9\n"));
    // A lone 0xE9 byte is not valid UTF-8, so the file is refused.
    EXPECT_FALSE(latin1.parse());

    ZRWebVTTParser missing(dir.filePath("none.vtt"));
    EXPECT_FALSE(missing.parse());
}

} // namespace

// ---- Where the application parses WebVTT files into a stream's cues.

#include "base/MVFileManagerAdditions.h"
#include "media/MVSubtitleCache.h"
#include "media/ZRAllSubtitlesAtOnceExtractionOperation.h"
#include "media/ZRHLSMedia.h"
#include "platform/OperationQueue.h"
#include "support/TestUtils.h"

#include "MediaFixtures.h"

namespace {

TEST(WebVTTCuesOfStreams, ExternalFileAndExtraction)
{
    QTemporaryDir dir;
    ZRHLSMedia media("/films/movie.mkv");
    const QString vtt = writeFile(dir, "movie.eng.vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHi\n");
    // The first method parses the file into one cue. The second, given false, leaves the stream's
    // cues empty.
    EXPECT_EQ(media.addExternalSubtitleWithPath("/films/movie.eng.srt", vtt)->cues().size(), 1);
    EXPECT_TRUE(media.addExternalSubtitleFileWithPath("/films/movie.eng.srt", vtt, false)->cues().isEmpty());

    // Embedded text subtitles extracted to WebVTT get their cues when asked to.
    const QString movie = mv::test::MediaFixtures::makeMatroska(dir.path());
    ASSERT_FALSE(movie.isEmpty());
    auto probed = std::make_shared<ZRHLSMedia>(movie);
    probed->getInfo();
    MVSubtitleCache cache;
    cache.setCachePath(dir.filePath("cache"));
    std::optional<QVariantMap> done;
    auto extraction = std::make_shared<ZRAllSubtitlesAtOnceExtractionOperation>(
        probed, dir.filePath("subtitles"), [&](const QVariantMap& info) { done = info; });
    extraction->setSubtitleCache(&cache);
    // With splitting on, the extracted WebVTT is expected to be parsed into the stream's cues, two
    // of them for the fixture movie.
    extraction->setShouldSplitIntoSegments(true);
    mv::OperationQueue queue("extraction");
    queue.add(extraction);
    ASSERT_TRUE(mv::test::waitUntil([&] { return done.has_value(); }));
    ASSERT_EQ(done->value("status").toInt(), 0);
    const auto streams = probed->streamsOfType<ZRSubtitleStream>();
    ASSERT_EQ(streams.size(), 1);
    ASSERT_EQ(streams.first()->cues().size(), 2);
    EXPECT_EQ(streams.first()->cues().last()->text(), "World");
}

} // namespace
