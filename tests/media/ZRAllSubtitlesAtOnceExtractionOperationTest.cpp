/*
 * Runs ZRAllSubtitlesAtOnceExtractionOperation end to end on a small Matroska file, built once per
 * suite by a real ffmpeg, that holds one SubRip track and one ASS track. Each test probes a new
 * ZRHLSMedia and builds the operation through makeOperation, which stores the done and progress
 * callbacks in fixture members and attaches a per-test subtitle cache. run() then queues the
 * operation and waits for done. Shell scripts set through ZRFFmpeg::kProgramVariable take ffmpeg's
 * place, to show that a run was served from the cache, to force a failure, or to keep a process
 * alive for a cancel. SetUp and TearDown wipe the output and cache folders, so no test sees
 * another test's files.
 */
#include "media/ZRAllSubtitlesAtOnceExtractionOperation.h"

#include "MediaFixtures.h"
#include "base/MVFileManagerAdditions.h"
#include "media/MVSubtitleCache.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRWebVTTCue.h"
#include "platform/OperationQueue.h"
#include "platform/StandardPaths.h"
#include "support/TestUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <signal.h>

#include <optional>

#include <gtest/gtest.h>

#include "../renderers/StdoutCapture.h"

namespace {

using Extraction = ZRAllSubtitlesAtOnceExtractionOperation;

// Truncates the file and writes data to it. A failed open is a non-fatal test failure, and the
// write then does nothing. Returns the path so calls can be nested.
QString write(const QString& path, const QByteArray& data)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
    return path;
}

// Gives an empty array when the file cannot be opened, so later contains() checks fail instead of
// crashing.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An executable fake ffmpeg.
QString script(const QString& path, const QByteArray& body)
{
    // The shebang makes the system run the file through /bin/sh when it is executed as a program.
    write(path, "#!/bin/sh\n" + body);
    // Without the owner execute bit the operation could not start the script at all.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Suite-wide state (the temporary fixture folder and the movie path) is static. Output, cache,
// callback results and the queue are rebuilt for each test.
class SubtitleExtraction : public ::testing::Test
{
protected:
    // One Matroska file with a SubRip track ("eng") and an ASS track ("fre"), made once.
    static void SetUpTestSuite()
    {
        // Deleting this QTemporaryDir in TearDownTestSuite removes the folder and every fixture in
        // it.
        s_fixtures = new QTemporaryDir;
        const QString srt = mv::test::MediaFixtures::makeSubRip(s_fixtures->path(), "eng");
        // One Dialogue event from 0.5 s to 1.5 s with the text "Bonjour". The tests look for this
        // word in stream 1's output.
        const QString ass =
            write(s_fixtures->path() + "/fre.ass",
                  "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
                  "Format: Name, Fontname, Fontsize, PrimaryColour, Bold, Italic, Alignment\n"
                  "Style: Default,Arial,20,&H00FFFFFF,0,0,2\n\n[Events]\n"
                  "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
                  "Text\nDialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Bonjour\n");
        s_movie = s_fixtures->path() + "/movie.mkv";
        // Maps the 5-second lavfi test pattern, the SubRip file and the ASS file into one file.
        // Both subtitle codecs are kept as they are and tagged eng and fre. The 5 s length is the
        // duration checked later.
        const bool made = mv::test::MediaFixtures::runFFmpeg({"-f",
                                                              "lavfi",
                                                              "-i",
                                                              "testsrc=size=160x120:rate=10:duration=5",
                                                              "-i",
                                                              srt,
                                                              "-i",
                                                              ass,
                                                              "-map",
                                                              "0",
                                                              "-map",
                                                              "1",
                                                              "-map",
                                                              "2",
                                                              "-c:v",
                                                              "mpeg4",
                                                              "-c:s:0",
                                                              "srt",
                                                              "-c:s:1",
                                                              "ass",
                                                              "-metadata:s:s:0",
                                                              "language=eng",
                                                              "-metadata:s:s:1",
                                                              "language=fre",
                                                              s_movie});
        // An empty path makes every test's SetUp fail its assertion instead of probing a file that
        // does not exist.
        if (!made)
            s_movie.clear();
    }
    static void TearDownTestSuite()
    {
        delete s_fixtures;
        s_fixtures = nullptr;
    }

    void SetUp() override
    {
        ASSERT_FALSE(s_movie.isEmpty());
        // Both folders are cleared before each test, so a cache left over from an earlier test
        // cannot turn a first run into a cache hit.
        m_output = MVFileManagerAdditions::hlsSubtitlesDirectory();
        MVFileManagerAdditions::removeItemAtPath(m_output);
        m_cache.setCachePath(MVFileManagerAdditions::appCachesDirectory() + "/subtitles-test");
        MVFileManagerAdditions::removeItemAtPath(m_cache.cachePath());
    }
    void TearDown() override
    {
        MVFileManagerAdditions::removeItemAtPath(m_output);
        MVFileManagerAdditions::removeItemAtPath(m_cache.cachePath());
    }

    // Gives a fresh object on each call, so a second run's streams do not carry converted paths
    // set by the first run.
    static std::shared_ptr<ZRHLSMedia> probedMedia()
    {
        auto media = std::make_shared<ZRHLSMedia>(s_movie);
        media->getInfo();
        return media;
    }

    std::shared_ptr<Extraction> makeOperation(const std::shared_ptr<ZRHLSMedia>& media)
    {
        // The callbacks capture this, so the fixture must outlive the operation. Done overwrites
        // m_done, and each progress report is appended to m_progress.
        auto operation = std::make_shared<Extraction>(
            media, m_output, [this](const QVariantMap& info) { m_done = info; },
            [this](const QVariantMap& info) { m_progress.append(info); });
        operation->setSubtitleCache(&m_cache);
        return operation;
    }

    // Runs the operation to its done callback.
    void run(const std::shared_ptr<Extraction>& operation)
    {
        // Resetting first keeps waitUntil from returning at once on the previous run's done map.
        m_done.reset();
        m_progress.clear();
        m_queue.add(operation);
        ASSERT_TRUE(mv::test::waitUntil([this] { return m_done.has_value(); }));
        // The extra spin lets progress reports that are still queued reach m_progress before the
        // test checks it.
        mv::test::spinEventLoop(std::chrono::milliseconds(20)); // progress posted before done
    }

    static QList<std::shared_ptr<ZRSubtitleStream>> subtitles(const ZRHLSMedia& media)
    {
        return media.streamsOfType<ZRSubtitleStream>();
    }

    static inline QTemporaryDir* s_fixtures = nullptr;
    static inline QString s_movie;
    QString m_output;
    MVSubtitleCache m_cache;
    std::optional<QVariantMap> m_done;
    QList<QVariantMap> m_progress;
    // Each test owns its queue, and every run goes through it.
    mv::OperationQueue m_queue{"extraction test"};
};

TEST_F(SubtitleExtraction, ExtractsEveryTextStreamAndServesTheNextRunFromTheCache)
{
    auto media = probedMedia();
    ASSERT_EQ(subtitles(*media).size(), 2);
    auto operation = makeOperation(media);
    // Status 0 means success. A duration near 5 s matches the test pattern's length, and a final
    // progress report with current equal to total means the run reached the end.
    operation->setShouldSplitIntoSegments(true);
    run(operation);
    EXPECT_EQ(m_done->value("status").toInt(), 0);
    EXPECT_NEAR(operation->duration(), 5.0, 0.2);
    ASSERT_FALSE(m_progress.isEmpty());
    EXPECT_NEAR(m_progress.last().value("total").toDouble(), operation->duration(), 0.01);
    EXPECT_NEAR(m_progress.last().value("current").toDouble(), operation->duration(), 0.01);

    const auto streams = subtitles(*media);
    // Each stream's output goes to a folder named after its position among the subtitle streams.
    // The SubRip cue from 1.0 s to 2.5 s reads "Hello".
    EXPECT_EQ(streams.at(0)->convertedSubtitlePath(), m_output + "/0/subtitles.vtt");
    EXPECT_EQ(streams.at(1)->convertedSubtitlePath(), m_output + "/1/subtitles.vtt");
    EXPECT_TRUE(read(m_output + "/0/subtitles.vtt").contains("00:01.000 --> 00:02.500\nHello"));
    EXPECT_TRUE(read(m_output + "/1/subtitles.vtt").contains("Bonjour"));
    const ZRWebVTTCueList cues = streams.at(0)->cues();
    ASSERT_EQ(cues.size(), 2);
    EXPECT_FLOAT_EQ(cues.at(0)->start(), 1.0f);
    EXPECT_FLOAT_EQ(cues.at(0)->end(), 2.5f);
    EXPECT_EQ(cues.at(1)->text(), "World");
    ASSERT_EQ(streams.at(1)->cues().size(), 1);
    // The cache folder sits under the cache path and holds one file per subtitle stream, named by
    // position and format.
    const QString cacheFolder = operation->cacheFolderPath();
    EXPECT_TRUE(cacheFolder.startsWith(m_cache.cachePath() + "/"));
    EXPECT_EQ(QDir(cacheFolder).entryList(QDir::Files), QStringList({"0.vtt", "1.vtt"}));

    // The second run copies from the cache: an ffmpeg that runs would leave its mark.
    auto again = probedMedia();
    // If ffmpeg ran, the script would leave the mark file behind and exit with 1, so a missing
    // mark together with status 0 shows that the cache served this run.
    QTemporaryDir scripts;
    const QString mark = scripts.path() + "/ran";
    mv::test::ScopedEnvironmentVariable ffmpeg(
        ZRFFmpeg::kProgramVariable,
        script(scripts.path() + "/ffmpeg", "touch '" + mark.toUtf8() + "'\nexit 1\n").toUtf8());
    // The output is removed so the files can only come from the cache.
    MVFileManagerAdditions::removeItemAtPath(m_output);
    auto cached = makeOperation(again);
    // The line position is added only to the copies in the output, as "line:93%" after the cue
    // timing. The cached file stays untouched.
    cached->setShouldSetVTTLinePosition(true);
    cached->setShouldSplitIntoSegments(true);
    run(cached);
    EXPECT_EQ(m_done->value("status").toInt(), 0);
    // No ffmpeg run means no progress reports.
    EXPECT_TRUE(m_progress.isEmpty());
    EXPECT_EQ(subtitles(*again).at(0)->cues().size(), 2);
    EXPECT_TRUE(read(m_output + "/0/subtitles.vtt").contains("00:01.000 --> 00:02.500 line:93%"));
    // The cache keeps the files as ffmpeg wrote them.
    EXPECT_FALSE(read(cacheFolder + "/0.vtt").contains("line:"));
    EXPECT_FALSE(QFile::exists(mark));
    EXPECT_EQ(subtitles(*again).at(1)->convertedSubtitlePath(), m_output + "/1/subtitles.vtt");
    EXPECT_TRUE(read(m_output + "/1/subtitles.vtt").contains("Bonjour"));
}

TEST_F(SubtitleExtraction, AssStaysAssWhenAllowedAndTheCacheKnowsTheDifference)
{
    auto media = probedMedia();
    auto operation = makeOperation(media);
    // With SRT as the format and ASS allowed, the SubRip track becomes .srt and the ASS track
    // keeps .ass. The cache names carry the same extensions.
    operation->setFormat("srt");
    operation->setAllowsASS(true);
    run(operation);
    EXPECT_EQ(m_done->value("status").toInt(), 0);
    const auto streams = subtitles(*media);
    EXPECT_EQ(streams.at(0)->convertedSubtitlePath(), m_output + "/0/subtitles.srt");
    EXPECT_EQ(streams.at(1)->convertedSubtitlePath(), m_output + "/1/subtitles.ass");
    EXPECT_TRUE(read(m_output + "/1/subtitles.ass").contains("Bonjour"));
    EXPECT_EQ(QDir(operation->cacheFolderPath()).entryList(QDir::Files), QStringList({"0.srt", "1.ass"}));

    // A set missing one file: ffmpeg runs again, the refill fails on the first file already
    // there and removes the media's cache folder, so that the next run fills it afresh.
    QFile::remove(operation->cacheFolderPath() + "/1.ass");
    auto again = probedMedia();
    auto second = makeOperation(again);
    second->setFormat("srt");
    second->setAllowsASS(true);
    run(second);
    EXPECT_EQ(m_done->value("status").toInt(), 0);
    EXPECT_FALSE(m_progress.isEmpty());                         // ffmpeg ran
    // The cache folder is gone, yet the run still succeeds, and the output comes from the fresh
    // ffmpeg run.
    EXPECT_FALSE(QFileInfo::exists(second->cacheFolderPath())); // the refill failed on 0.srt
    EXPECT_TRUE(read(m_output + "/1/subtitles.ass").contains("Bonjour"));
}

TEST_F(SubtitleExtraction, FailureClearsEveryConvertedPath)
{
    auto media = probedMedia();
    QTemporaryDir scripts;
    // The script exits with 3, and that exit code is reported as the done status.
    mv::test::ScopedEnvironmentVariable ffmpeg(ZRFFmpeg::kProgramVariable,
                                               script(scripts.path() + "/ffmpeg", "exit 3\n").toUtf8());
    // Setting a stale path first shows that the failure clears paths set before the run, not only
    // ones the run itself would have set.
    subtitles(*media).at(0)->setConvertedSubtitlePath("/somewhere/old.vtt");
    run(makeOperation(media));
    EXPECT_EQ(m_done->value("status").toInt(), 3);
    for (const auto& stream : subtitles(*media))
        EXPECT_TRUE(stream->convertedSubtitlePath().isEmpty());
    // A new operation for the same media gives the same cache folder path, so this checks that the
    // failed run left no cache entry.
    EXPECT_FALSE(QFileInfo::exists(makeOperation(media)->cacheFolderPath()));
}

TEST_F(SubtitleExtraction, CancelEndsFFmpegAndLeavesNoFilesAndNoCacheEntry)
{
    auto media = probedMedia();
    QTemporaryDir scripts;
    const QString pidFile = scripts.path() + "/pid";
    // The script prints a Duration line to stderr, finds its last argument with the empty for
    // loop, and writes "partial" there. It then records its PID and uses exec so that the sleeping
    // process keeps that PID.
    mv::test::ScopedEnvironmentVariable ffmpeg(
        ZRFFmpeg::kProgramVariable,
        script(scripts.path() + "/ffmpeg",
               "echo '  Duration: 00:00:05.00, start: 0.000000, bitrate: 9 kb/s' >&2\n"
               "for last; do :; done\necho partial > \"$last\"\n"
               "echo $$ > '" +
                   pidFile.toUtf8() + "'\nexec sleep 60\n")
            .toUtf8());
    // Another working file in the output folder must survive.
    ASSERT_TRUE(mv::StandardPaths::ensureFolder(m_output + "/external"));
    write(m_output + "/external/user.vtt", "WEBVTT\n");

    auto operation = makeOperation(media);
    m_queue.add(operation);
    // The shell makes the file before it writes the number into it.
    ASSERT_TRUE(mv::test::waitUntil([&] { return read(pidFile).trimmed().toInt() > 0; }));
    const pid_t pid = read(pidFile).trimmed().toInt();
    ASSERT_GT(pid, 0);
    // The script wrote to its last argument, so this file's presence shows that the output paths
    // were passed and the file was created before the cancel.
    EXPECT_TRUE(QFile::exists(m_output + "/1/subtitles.vtt"));

    // The capture starts only now, so only the log lines from the cancel are counted.
    mv::test::StdoutCapture log;
    operation->cancel();
    // Waits up to 20 s for the operation to finish. The 100 ms spin lets any late callbacks or log
    // lines arrive before the checks.
    ASSERT_TRUE(operation->waitUntilFinished(20000));
    mv::test::spinEventLoop(std::chrono::milliseconds(100));
    const QStringList lines = log.lines();
    // Exactly one "Terminating" line and one "Cancelled" line are expected. The full log is
    // printed when a check fails.
    EXPECT_EQ(lines.filter("Extracting subtitles: Terminating...").size(), 1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter("Extracting subtitles: Cancelled.").size(), 1) << lines.join('\n').toStdString();
    EXPECT_FALSE(m_done.has_value());
    // Signal 0 only tests whether the process exists. A nonzero result means the sleeping ffmpeg
    // process is gone.
    EXPECT_NE(::kill(pid, 0), 0);
    // The per-stream folders are removed, the unrelated external file is kept, and no cache entry
    // is made.
    EXPECT_FALSE(QFileInfo::exists(m_output + "/0"));
    EXPECT_FALSE(QFileInfo::exists(m_output + "/1"));
    EXPECT_TRUE(QFile::exists(m_output + "/external/user.vtt"));
    EXPECT_FALSE(QFileInfo::exists(operation->cacheFolderPath()));
}

TEST(SubtitleExtractionStatus, LinesTable)
{
    using Kind = Extraction::StatusLine::Kind;
    // Each case pairs a status line with the kind and the seconds that parseStatusLine must
    // return. N/A and ignored lines give 0 seconds.
    struct Case
    {
        const char* line;
        Kind kind;
        float seconds;
    } cases[] = {
        {"  Duration: 00:02:00.00, start: 0.000000, bitrate: 1205 kb/s", Kind::Duration, 120},
        {"Duration: N/A, bitrate: N/A", Kind::Duration, 0},
        {"size=       1kB time=00:01:00.00 bitrate=   0.1kbits/s speed= 600x", Kind::Time, 60},
        {"size=N/A time=00:00:02.50 bitrate=N/A speed=N/A", Kind::Time, 2.5f},
        {"\tframe=  10 fps=0.0 q=-0.0 size=0kB time=01:00:01.50", Kind::Time, 3601.5f},
        {"time=00:00:30.00 bitrate=1kbits/s", Kind::Other, 0}, // at the very start: ignored
        {"      DURATION        : 00:00:05.000000000", Kind::Other, 0},
        {"Stream #0:1(eng): Subtitle: subrip", Kind::Other, 0},
        {"", Kind::Other, 0},
    };
    // The line is streamed into each check so a failure names its case. For example, 01:00:01.50
    // gives 3600 + 1 + 0.5 = 3601.5 s.
    for (const Case& c : cases) {
        const auto status = Extraction::parseStatusLine(c.line);
        EXPECT_EQ(status.kind, c.kind) << c.line;
        EXPECT_FLOAT_EQ(status.seconds, c.seconds) << c.line;
    }
}

} // namespace
