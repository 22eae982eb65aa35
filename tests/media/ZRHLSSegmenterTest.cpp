#include "media/ZRHLSSegmenter.h"
#include "base/MVUserDefaults.h"
#include "media/ZRAudioStream.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSServer.h"
#include "media/ZRSubtitleStream.h"
#include "media/ZRVideoStream.h"
#include "platform/ChildProcess.h"
#include "platform/UserDefaults.h"
#include "support/TestUtils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "../renderers/StdoutCapture.h"
#include "FakeSegmenterFFmpeg.h"
#include "MediaFixtures.h"

namespace {

using namespace std::chrono_literals;
using mv::test::waitUntil;

std::shared_ptr<ZRVideoStream> video(int index, int width, int height, const char* codec = "h264")
{
    auto stream = std::make_shared<ZRVideoStream>(index, 0);
    stream->setCodec(codec);
    stream->setWidth(width);
    stream->setHeight(height);
    return stream;
}

std::shared_ptr<ZRAudioStream> audio(int index, int subindex, const QString& externalPath = {})
{
    auto stream = std::make_shared<ZRAudioStream>(index, subindex);
    stream->setCodec("aac");
    stream->setExternalAudioPath(externalPath);
    return stream;
}

std::shared_ptr<ZRHLSMedia> makeMedia(const ZRHLSMedia::StreamList& streams, float duration = 600,
                                      const QString& path = "/films/movie.mkv")
{
    auto media = std::make_shared<ZRHLSMedia>(path);
    media->setDuration(duration);
    media->setStreams(streams);
    return media;
}

// The value following `flag`, or an empty string.
QString valueAfter(const QStringList& args, const QString& flag, int occurrence = 0)
{
    qsizetype from = 0;
    for (int i = 0; i <= occurrence; ++i) {
        const qsizetype index = args.indexOf(flag, from);
        if (index < 0 || index + 1 >= args.size())
            return QString();
        if (i == occurrence)
            return args.at(index + 1);
        from = index + 1;
    }
    return QString();
}

TEST(HLSSegmenterArguments, FullCommandAtTheStart)
{
    auto media = makeMedia({video(0, 1920, 1080), audio(1, 0)});
    ZRHLSSegmenter segmenter(media, nullptr);
    segmenter.setHlsDirectory("/data/100% films/hls");
    const QStringList expected = {
        "-hide_banner",
        "-nostdin",
        "-nostats",
        "-y",
        "-loglevel",
        "verbose",
        "-i",
        "/films/movie.mkv",
        "-c:v",
        "libx264",
        "-preset",
        "veryfast",
        "-profile:v",
        "main",
        "-b:v",
        "10M",
        "-maxrate",
        "20M",
        "-bufsize",
        "5M",
        "-force_key_frames",
        "expr:gte(t,n_forced*5)",
        "-pix_fmt",
        "yuv420p",
        "-colorspace",
        "bt709",
        "-map",
        "0:0",
        "-c:a",
        "libmp3lame",
        "-ac",
        "2",
        "-aq",
        "4",
        "-matrix_encoding",
        "dplii",
        "-ar",
        "48000",
        "-async",
        "1",
        "-map",
        "0:1",
        "-flags",
        "-global_header",
        "-f",
        "segment",
        "-segment_time",
        "5.000000",
        "-segment_format",
        "mpeg_ts",
        "-max_muxing_queue_size",
        "9999",
        "/data/100%% films/hls/stream/0/%d.ts",
    };
    EXPECT_EQ(segmenter.argumentsForFFmpegSegmentationTask(0, -1), expected);
    EXPECT_EQ(segmenter.bufferSegmentCount(), 24);
}

TEST(HLSSegmenterArguments, OffsetSizeAndBitrate)
{
    struct Case
    {
        int width, height;
        qint64 bitrateSetting;
        QString size, aspect, rate, maxRate, bufferSize;
    } cases[] = {
        {1920, 1080, -1, "", "", "10M", "20M", "5M"},
        {1920, 1088, -1, "1906x1080", "16:9", "10M", "20M", "5M"},
        {3840, 2160, -1, "1920x1080", "", "30M", "60M", "15M"},
        {1280, 720, -1, "", "", "5M", "10M", "2M"},
        {640, 480, 3000001, "", "", "3000001", "6000002", "1500000"},
    };
    for (const auto& c : cases) {
        MVUserDefaults::setStreamingBitrate(c.bitrateSetting);
        ZRHLSSegmenter segmenter(makeMedia({video(0, c.width, c.height), audio(1, 0)}), nullptr);
        const QStringList args = segmenter.argumentsForFFmpegSegmentationTask(0, -1);
        SCOPED_TRACE(c.height);
        EXPECT_EQ(valueAfter(args, "-s"), c.size);
        EXPECT_EQ(valueAfter(args, "-aspect"), c.aspect);
        EXPECT_EQ(valueAfter(args, "-b:v"), c.rate);
        EXPECT_EQ(valueAfter(args, "-maxrate"), c.maxRate);
        EXPECT_EQ(valueAfter(args, "-bufsize"), c.bufferSize);
    }
    MVUserDefaults::setStreamingBitrate(-1);

    // An offset goes before every input; the numbering and timestamps follow it.
    auto media = makeMedia({video(0, 1920, 1080), audio(1, 0), audio(2, 1, "/films/movie.ac3")});
    media->setCurrentAudioID(1);
    ZRHLSSegmenter segmenter(media, nullptr);
    const QStringList args = segmenter.argumentsForFFmpegSegmentationTask(12.5, 25);
    EXPECT_EQ(args.count("-ss"), 2);
    EXPECT_EQ(args.indexOf("-ss") + 2, args.indexOf("-i"));
    EXPECT_EQ(valueAfter(args, "-ss", 1), "12.500000");
    EXPECT_EQ(valueAfter(args, "-i", 1), "/films/movie.ac3");
    EXPECT_EQ(valueAfter(args, "-t"), "25.000000");
    EXPECT_EQ(valueAfter(args, "-map", 1), "1:0");
    EXPECT_EQ(valueAfter(args, "-segment_start_number"), "3");
    EXPECT_EQ(valueAfter(args, "-initial_offset"), "12.500000");
}

TEST(HLSSegmenterArguments, AudioCodecsAndTrackChoice)
{
    struct Case
    {
        qint64 type;
        bool chromecast;
        bool stereo;
        QStringList audioArgs;
    } cases[] = {
        {ZRAudioCodecTypeMP3,
         false,
         false,
         {"-c:a", "libmp3lame", "-ac", "2", "-aq", "4", "-matrix_encoding", "dplii"}},
        {ZRAudioCodecTypeAAC,
         false,
         false,
         {"-c:a", "aac", "-strict", "experimental", "-ac", "2", "-b:a", "240k"}},
        {ZRAudioCodecTypeMP3,
         true,
         false,
         {"-c:a", "aac", "-strict", "experimental", "-ac", "2", "-b:a", "240k"}},
        {ZRAudioCodecTypeAC3, true, false, {"-c:a", "ac3", "-ar"}},
        {ZRAudioCodecTypeAC3, false, true, {"-c:a", "ac3", "-ac", "2", "-ar"}},
    };
    for (const auto& c : cases) {
        MVUserDefaults::store().setBool("ForceStereo", c.stereo);
        ZRHLSSegmenter segmenter(makeMedia({video(0, 640, 360), audio(1, 0)}), nullptr);
        segmenter.setOutputAudioCodecType(c.type);
        segmenter.setForChromecastUse(c.chromecast);
        const QStringList args = segmenter.argumentsForFFmpegSegmentationTask(0, -1);
        const qsizetype at = args.indexOf("-c:a");
        ASSERT_GE(at, 0);
        EXPECT_EQ(args.mid(at, c.audioArgs.size()), c.audioArgs) << c.type << c.chromecast;
    }
    MVUserDefaults::store().setBool("ForceStereo", false);

    // A saved track that no longer exists falls back to the default track, never to the video.
    auto media = makeMedia({video(0, 640, 360), audio(1, 0), audio(2, 1)});
    media->setCurrentAudioID(7);
    ZRHLSSegmenter segmenter(media, nullptr);
    EXPECT_EQ(valueAfter(segmenter.argumentsForFFmpegSegmentationTask(0, -1), "-map", 1), "0:1");

    // Cover pictures are not video: an mp3 with artwork is transcoded as audio only.
    ZRHLSSegmenter song(makeMedia({audio(0, 0), video(1, 64, 64, "mjpeg")}, 180, "/music/song.mp3"), nullptr);
    const QStringList songArgs = song.argumentsForFFmpegSegmentationTask(0, -1);
    EXPECT_FALSE(songArgs.contains("-c:v"));
    EXPECT_EQ(valueAfter(songArgs, "-map"), "0:0");
}

TEST(HLSSegmenterArguments, BurntInSubtitlesCoverTheSourcePicture)
{
    // An embedded PGS stream: input 0, its stream index, scaled to the 4K source, then reduced.
    auto pgs = std::make_shared<ZRSubtitleStream>(3, 0);
    pgs->setCodec("hdmv_pgs_subtitle");
    auto media = makeMedia({video(0, 3840, 2160), audio(1, 0), pgs});
    media->setSubtitlesToBurnIntoVideo(pgs);
    ZRHLSSegmenter segmenter(media, nullptr);
    QStringList args = segmenter.argumentsForFFmpegSegmentationTask(0, -1);
    EXPECT_EQ(valueAfter(args, "-filter_complex"), "[0:3]scale=3840x2160[s]; [0:0][s]overlay[v]");
    EXPECT_EQ(valueAfter(args, "-map"), "[v]");
    EXPECT_EQ(valueAfter(args, "-s"), "1920x1080");

    // An external VobSub file after an external audio file: input 2, its chosen track.
    auto vobSub = std::make_shared<ZRSubtitleStream>(4, 1, ZRSubtitleStreamTypeExternalVobSub);
    vobSub->setCodec("dvd_subtitle");
    vobSub->setPath("/films/movie.idx");
    vobSub->setSubstreamID(2);
    auto withAudio = makeMedia({video(0, 720, 576), audio(1, 0, "/films/movie.mp3"), vobSub});
    withAudio->setSubtitlesToBurnIntoVideo(vobSub);
    ZRHLSSegmenter second(withAudio, nullptr);
    args = second.argumentsForFFmpegSegmentationTask(10, -1);
    EXPECT_EQ(valueAfter(args, "-i", 2), "/films/movie.idx");
    EXPECT_EQ(valueAfter(args, "-ss", 2), "10.000000");
    EXPECT_EQ(valueAfter(args, "-filter_complex"), "[2:2]scale=720x576[s]; [0:0][s]overlay[v]");
}

TEST(HLSSegmenter, CodecsAndOutputLines)
{
    auto movie = makeMedia({video(0, 640, 360), audio(1, 0)});
    ZRHLSSegmenter segmenter(movie, nullptr);
    EXPECT_EQ(segmenter.codecsDescription(), "avc1.640028,mp4a.69");
    segmenter.setOutputAudioCodecType(ZRAudioCodecTypeAC3);
    EXPECT_EQ(segmenter.codecsDescription(), "avc1.640028,ac-3");
    segmenter.setForChromecastUse(true);
    EXPECT_EQ(segmenter.codecsDescription(), "avc1.640028,mp4a.40.5");
    ZRHLSSegmenter silent(makeMedia({video(0, 640, 360)}), nullptr);
    silent.setForChromecastUse(true);
    EXPECT_EQ(silent.codecsDescription(), "avc1.640028");
    ZRHLSSegmenter song(makeMedia({audio(0, 0)}, 100, "/music/a.mp3"), nullptr);
    song.setForChromecastUse(true);
    EXPECT_EQ(song.codecsDescription(), "mp4a.40.5");
    EXPECT_EQ(ZRHLSSegmenter::stringFromAudioCodecType(9), "");

    struct Line
    {
        const char* text;
        int segment;
    } lines[] = {
        {"[segment @ 0x5561] segment:'/home/u/hls/stream/0/12.ts' count:12 ended", 12},
        {"segment:'/home/accountant/hls/stream/0/3.ts' count:0 ended", 3},
        {"[segment @ 0x1] segment:'/tmp/x' count:1 ended/stream/0/4.ts' count:4 ended", 4},
        {"[segment @ 0x1] segment:'/home/u/stream/0/2.ts' starts with packet stream:0 pts:0", -1},
        {"[segment @ 0x1] Opening '/home/u/stream/0/2.ts' for writing", -1},
        {"segment:'/x/0.ts' count:1 ended and more", -1},
        {"[segment @ 0x1] segment:'/x/abc.ts' count:1 ended", -1},
    };
    for (const auto& line : lines)
        EXPECT_EQ(ZRHLSSegmenter::finishedSegmentNumber(line.text), line.segment) << line.text;
}

TEST(HLSSegmenter, CleanupKeepsThreeSegmentsBeforeTheLastRequest)
{
    QTemporaryDir dir;
    for (int n = 0; n <= 12; ++n) {
        QFile file(dir.filePath(QStringLiteral("%1.ts").arg(n)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ZRHLSServer server(makeMedia({video(0, 640, 360)}), {}, dir.path());
    auto segmenter = server.segmenter();
    segmenter->cleanupSegmentsAtPath(dir.path()); // no request yet: nothing goes
    mv::test::spinEventLoop(100ms);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 13);

    server.setLastRequestedSegment(10);
    segmenter->cleanupSegmentsAtPath(dir.path());
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(dir.filePath("6.ts")); }));
    EXPECT_FALSE(QFile::exists(dir.filePath("0.ts")));
    EXPECT_TRUE(QFile::exists(dir.filePath("7.ts")));
    EXPECT_TRUE(QFile::exists(dir.filePath("12.ts")));
}

// ---- Runs with a fake ffmpeg that makes segments when the test allows them.

using mv::test::processState;

class RecordingDelegate : public ZRHLSSegmenterDelegate
{
public:
    void segmenterDidExtractSegment(int segment) override { segments.append(segment); }
    void handleNotEnoughSegmentsReadyForDeployment() override { ++shortages; }
    bool shouldSuspendSegmenting() override
    {
        ++suspensionQuestions;
        return allowSuspension;
    }

    QList<int> segments;
    int shortages = 0;
    int suspensionQuestions = 0;
    bool allowSuspension = true;
};

class FakeSegmenterRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // A working folder with "count" and "%" in its path must not confuse the output parser
        // or the output pattern.
        hls = dir.filePath("account % count/hls");
        fake = std::make_unique<mv::test::FakeSegmenterFFmpeg>(dir.path(), "120");

        server = std::make_unique<ZRHLSServer>(makeMedia({video(0, 640, 360), audio(1, 0)}, 600),
                                               ZRHLSReceiverTraits{}, hls);
        segmenter = server->segmenter();
        segmenter->setDelegate(&delegate);
    }

    void TearDown() override
    {
        if (segmenter) {
            segmenter->setDelegate(nullptr);
            segmenter->stopSegmenting();
        }
        segmenter.reset();
        server.reset();
    }

    // Lets the fake make every segment below `limit`.
    void allow(int limit, int limitedRunLimit = -1) { ASSERT_TRUE(fake->allow(limit, limitedRunLimit)); }
    QStringList runs() const { return fake->runs(); }

    bool waitForSegment(int segment)
    {
        return waitUntil([&] { return segmenter->lastExtractedSegment() == segment; });
    }

    QTemporaryDir dir;
    QString hls;
    std::unique_ptr<mv::test::FakeSegmenterFFmpeg> fake;
    RecordingDelegate delegate;
    std::unique_ptr<ZRHLSServer> server;
    std::shared_ptr<ZRHLSSegmenter> segmenter;
};

TEST_F(FakeSegmenterRun, SuspendsOneBufferAheadAndResumesWhenTheReceiverCatchesUp)
{
    segmenter->startSegmenting();
    const qint64 pid = segmenter->processID();
    ASSERT_GT(pid, 0);

    allow(24);
    ASSERT_TRUE(waitForSegment(23));
    EXPECT_FALSE(segmenter->isSuspended()); // the first check sees a gap of 23
    QList<int> expected;
    for (int n = 0; n < 24; ++n)
        expected << n;
    EXPECT_EQ(delegate.segments, expected);
    EXPECT_FLOAT_EQ(segmenter->offset(), 120.f);
    // The segment in work exists on disk but is not finished.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(hls + "/stream/0/24.ts"); }));
    EXPECT_FALSE(segmenter->isSegmentReady(24));
    EXPECT_TRUE(segmenter->isSegmentReady(23));

    allow(48);
    ASSERT_TRUE(waitForSegment(47));
    EXPECT_TRUE(segmenter->isSuspended()); // the second check sees 47
    EXPECT_EQ(delegate.suspensionQuestions, 1);
    EXPECT_TRUE(waitUntil([&] { return processState(pid) == 'T'; }));

    server->setLastRequestedSegment(10); // still more than a buffer behind
    segmenter->resumeSegmentingIfNeeded();
    EXPECT_TRUE(segmenter->isSuspended());

    server->setLastRequestedSegment(24);
    segmenter->resumeSegmentingIfNeeded();
    EXPECT_FALSE(segmenter->isSuspended());
    EXPECT_TRUE(waitUntil([&] { return processState(pid) != 'T'; }));
    EXPECT_EQ(segmenter->processID(), pid);
    // Segments more than three behind the request are deleted, and no longer ready.
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(hls + "/stream/0/20.ts"); }));
    EXPECT_TRUE(QFile::exists(hls + "/stream/0/21.ts"));
    EXPECT_FALSE(segmenter->isSegmentReady(20));
}

// A receiver asks for segments all the time: the run's state is logged when it changed, not at
// every request.
TEST_F(FakeSegmenterRun, RequestsLogTheRunsStateWhenItChanges)
{
    segmenter->startSegmenting();
    allow(3);
    ASSERT_TRUE(waitForSegment(2));
    const auto count = [](const QStringList& lines, const QString& text) {
        return lines.filter(text).size();
    };
    mv::test::StdoutCapture log;
    for (int request = 0; request < 5; ++request)
        segmenter->resumeSegmentingIfNeeded();
    EXPECT_EQ(count(log.peek(), QStringLiteral("Segmentation state: running.")), 1);
    segmenter->stopSegmenting();
    ASSERT_TRUE(waitUntil([&] { return !segmenter->isRunning(); }));
    for (int request = 0; request < 5; ++request)
        segmenter->resumeSegmentingIfNeeded();
    const QStringList lines = log.lines();
    EXPECT_EQ(count(lines, QStringLiteral("Segmentation state:")), 1);
    EXPECT_EQ(count(lines, QStringLiteral("Segmentation has finished.")), 1);
}

TEST_F(FakeSegmenterRun, DelegateCanKeepItRunning)
{
    delegate.allowSuspension = false;
    segmenter->startSegmenting();
    allow(48);
    ASSERT_TRUE(waitForSegment(47));
    EXPECT_EQ(delegate.suspensionQuestions, 1);
    EXPECT_FALSE(segmenter->isSuspended());
    EXPECT_NE(processState(segmenter->processID()), 'T');
}

TEST_F(FakeSegmenterRun, SeeksInsideTheBufferContinueAndOutsideRestart)
{
    segmenter->startSegmenting();
    const qint64 pid = segmenter->processID();
    allow(48);
    ASSERT_TRUE(waitUntil([&] { return segmenter->isSuspended(); }));
    ASSERT_FLOAT_EQ(segmenter->offset(), 240.f);

    // A seek ahead to a segment the suspended run will make (inside [240, 360)) continues it.
    server->setLastRequestedSegment(60);
    segmenter->startAccurateSegmentingAtOffset(300);
    EXPECT_FALSE(segmenter->isSuspended());
    EXPECT_EQ(segmenter->processID(), pid);
    EXPECT_TRUE(waitUntil([&] { return processState(pid) != 'T'; }));
    EXPECT_EQ(runs().size(), 1);

    // A seek beyond the buffer restarts exactly at the segment...
    segmenter->startAccurateSegmentingAtOffset(500);
    allow(1000);
    const qint64 second = segmenter->processID();
    EXPECT_NE(second, pid);
    ASSERT_TRUE(waitUntil([&] { return runs().size() == 2; }));
    EXPECT_TRUE(runs().last().contains("-ss 500.000000 -i"));
    EXPECT_TRUE(runs().last().contains("-segment_start_number 100 -initial_offset 500.000000"));
    ASSERT_TRUE(waitUntil([&] { return segmenter->isSegmentReady(100); }));
    // ... and the replaced run's exit does not stop the new one: once the replaced run is gone,
    // the new one makes every segment to the end of the media.
    EXPECT_TRUE(waitUntil([&] { return processState(pid) == '?'; }));
    ASSERT_TRUE(waitForSegment(119));
    // The new run is the one that made them: no other run started, and it is still the
    // segmenter's run unless it has already ended by itself after the last segment.
    EXPECT_EQ(runs().size(), 2);
    const qint64 now = segmenter->processID();
    EXPECT_TRUE(now == second || now == 0) << now;
    for (int n = 100; n <= 119; ++n)
        EXPECT_TRUE(segmenter->isSegmentReady(n)) << n;

    // A seek back before the offset restarts one segment earlier when not accurate.
    segmenter->startSegmentingAtOffset(102);
    ASSERT_TRUE(waitUntil([&] { return runs().size() == 3; }));
    EXPECT_TRUE(runs().last().contains("-ss 95.000000 -i"));
    EXPECT_TRUE(runs().last().contains("-segment_start_number 19 "));
}

// ffmpeg asked to end finishes the segment it writes first. A restart elsewhere uses nothing of
// that, so it ends the replaced run at once (a seek waits for no flush); a stop still lets it
// finish, in the background.
TEST_F(FakeSegmenterRun, ARestartEndsTheReplacedRunAtOnceAndAStopLetsItFinish)
{
    const QString finished = dir.filePath("finished-on-term");
    mv::test::ScopedEnvironmentVariable marker("FAKE_FFMPEG_TERM_MARKER", finished.toUtf8());
    allow(2);
    segmenter->startSegmenting();
    ASSERT_TRUE(waitForSegment(1)); // the run writes segment 2 now, held back
    const qint64 replaced = segmenter->processID();

    segmenter->forceStartSegmentingAtOffset(250);
    EXPECT_NE(segmenter->processID(), replaced);
    EXPECT_FALSE(QFile::exists(finished));
    EXPECT_FALSE(segmenter->isSegmentReady(2));

    ASSERT_TRUE(waitUntil([&] { return runs().size() == 2; })); // the new run writes segment 50
    const qint64 stopped = segmenter->processID();
    segmenter->stopSegmenting();
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(finished) && processState(stopped) == '?'; }));
    mv::test::spinEventLoop(100ms);
    EXPECT_FALSE(segmenter->isSegmentReady(50)); // a stopped run's last report is ignored
}

// The same for the run of the first segments: stopped, it finishes the segment it writes in the
// background, and that late report does not make the segment ready (a new run may be writing
// that file by then).
TEST_F(FakeSegmenterRun, AStoppedFirstSegmentsRunsLateReportIsIgnored)
{
    const QString finished = dir.filePath("finished-on-term");
    mv::test::ScopedEnvironmentVariable marker("FAKE_FFMPEG_TERM_MARKER", finished.toUtf8());
    allow(1000, 2);
    segmenter->cacheFirstSegmentsForDuration(25);
    ASSERT_TRUE(waitUntil([&] { return segmenter->isSegmentReady(1); })); // it writes segment 2 now
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(hls + "/stream/0/2.ts"); }));
    segmenter->stopSegmenting();
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(finished); }));
    mv::test::spinEventLoop(200ms);
    EXPECT_FALSE(segmenter->isSegmentReady(2));
    EXPECT_TRUE(segmenter->isSegmentReady(1));
}

TEST_F(FakeSegmenterRun, StoppingASuspendedRunEndsIt)
{
    segmenter->startSegmenting();
    const qint64 pid = segmenter->processID();
    allow(48);
    ASSERT_TRUE(waitUntil([&] { return segmenter->isSuspended(); }));
    segmenter->stopSegmenting();
    EXPECT_FALSE(segmenter->isRunning());
    EXPECT_FALSE(segmenter->isSuspended());
    EXPECT_TRUE(waitUntil([&] { return processState(pid) == '?'; })); // continued, then ended
    // A start at the end of the media makes the last segment alone (it is not ready).
    segmenter->forceStartSegmentingAtOffset(600);
    ASSERT_TRUE(waitUntil([&] { return runs().size() == 2; }));
    EXPECT_TRUE(runs().last().contains("-ss 595.000000 -i"));
}

// The interface thread never waits for ffmpeg: a stop returns at once even when ffmpeg does not
// heed SIGTERM (it is killed after the grace time, in the background), and a run that starts in
// the folder afterwards first ends the one still stopping, so that no two runs write one file.
TEST_F(FakeSegmenterRun, StoppingNeverWaitsForFFmpegAndANewRunEndsTheStoppedOne)
{
    mv::test::ScopedEnvironmentVariable stubborn("FAKE_FFMPEG_IGNORE_TERM", "1");
    for (const bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "suspended" : "running");
        allow(suspended ? 48 : 2);
        segmenter->startSegmenting();
        const qint64 pid = segmenter->processID();
        if (suspended)
            ASSERT_TRUE(waitUntil([&] { return segmenter->isSuspended(); }));
        else
            ASSERT_TRUE(waitUntil([&] { return segmenter->isSegmentReady(1); })); // it writes segment 2
        QElapsedTimer timer;
        timer.start();
        segmenter->stopSegmenting();
        EXPECT_LT(timer.elapsed(), 1000);
        EXPECT_FALSE(segmenter->isRunning());
        EXPECT_EQ(segmenter->processID(), 0);
        mv::test::spinEventLoop(200ms);
        EXPECT_NE(processState(pid), '?'); // still stopping (SIGKILL comes after 3 s)

        timer.restart();
        segmenter->startSegmenting(); // the same folder
        EXPECT_LT(timer.elapsed(), 1000);
        ASSERT_NE(segmenter->processID(), pid);
        EXPECT_TRUE(waitUntil([&] { return processState(pid) == '?'; }, 1500ms));
        segmenter->stopSegmenting();
    }
}

// A file whose data ends before the length its header states: the run ends early, having made
// what there is. The media then ends with the last segment made, the handler hears of it, and
// requests beyond answer from the segments there without running ffmpeg again.
TEST_F(FakeSegmenterRun, ARunThatEndsEarlyCutsTheMediaAtTheDataEnd)
{
    mv::test::ScopedEnvironmentVariable shortFile("FAKE_FFMPEG_SEGMENTS", "7");
    QList<int> ends;
    segmenter->setEarlyEndHandler([&](int last) { ends << last; });
    allow(1000);

    // Started past the data's end: nothing is made, and the length is not known.
    segmenter->forceStartSegmentingAtOffset(100);
    ASSERT_TRUE(waitUntil([&] { return ends.size() == 1; }));
    EXPECT_EQ(ends, QList<int>{-1});
    EXPECT_FLOAT_EQ(server->media()->duration(), 600.f);

    segmenter->forceStartSegmentingAtOffset(0);
    ASSERT_TRUE(waitUntil([&] { return ends.size() == 2; }));
    EXPECT_EQ(ends.last(), 6);
    EXPECT_EQ(delegate.segments, (QList<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_FLOAT_EQ(server->media()->duration(), 35.f);
    EXPECT_FALSE(segmenter->isRunning());

    const qsizetype runCount = runs().size();
    segmenter->startAccurateSegmentingAtOffset(250); // a receiver asking for segment 50
    mv::test::spinEventLoop(200ms);
    EXPECT_EQ(runs().size(), runCount);
    EXPECT_EQ(ends.size(), 2);

    // A run that reaches the (new) end is not early.
    segmenter->forceStartSegmentingAtOffset(20);
    ASSERT_TRUE(waitUntil([&] { return !segmenter->isRunning() && delegate.segments.size() == 10; }));
    mv::test::spinEventLoop(200ms);
    EXPECT_EQ(ends.size(), 2);
}

TEST_F(FakeSegmenterRun, WarnsOfAShortageWhenSegmentsComeSlowly)
{
    segmenter->startSegmenting();
    allow(1);
    ASSERT_TRUE(waitForSegment(0));
    mv::test::spinEventLoop(2200ms); // segment 1 takes longer than two seconds
    allow(2);
    ASSERT_TRUE(waitForSegment(1));
    ASSERT_GT(segmenter->estimatedSegmentExtractionTime(), 2.0);
    server->setLastRequestedSegment(0);
    segmenter->resumeSegmentingIfNeeded();
    EXPECT_EQ(delegate.shortages, 1);
}

TEST_F(FakeSegmenterRun, TheFirstSegmentsRunNeverWritesTheMainRunsFiles)
{
    segmenter->cacheFirstSegmentsForDuration(25);
    segmenter->forceStartSegmentingAtOffset(20); // the main run makes segment 4 on
    // The first run is cut back to 20 s (the replaced one may end before it logs its arguments).
    ASSERT_TRUE(waitUntil([&] {
        const QString all = runs().join('\n');
        return all.contains("-t 20.000000") && all.contains("-ss 20.000000");
    }));
    allow(1000);
    // (A segment is ready as soon as its report is read; the delegate hears of it on the main thread.)
    ASSERT_TRUE(waitUntil([&] {
        return segmenter->isSegmentReady(3) && segmenter->isSegmentReady(5) && !delegate.segments.isEmpty();
    }));
    EXPECT_EQ(delegate.segments.first(), 4);
}

TEST_F(FakeSegmenterRun, TheMainRunsEndLeavesTheFirstSegmentsRunToFinish)
{
    segmenter->cacheFirstSegmentsForDuration(25);
    segmenter->forceStartSegmentingAtOffset(580); // the main run makes segments 116 to 119 and ends
    allow(1000, 3);                               // the first run holds at segment 3
    ASSERT_TRUE(waitUntil([&] { return !segmenter->isRunning() && delegate.segments.size() == 4; }));
    ASSERT_TRUE(waitUntil([&] { return segmenter->isSegmentReady(2); }));
    mv::test::spinEventLoop(300ms); // the main run's exit is handled
    allow(1000);
    EXPECT_TRUE(waitUntil([&] { return segmenter->isSegmentReady(3) && segmenter->isSegmentReady(4); }));
}

TEST_F(FakeSegmenterRun, FirstSegmentsRunAndEndOfFile)
{
    // The run of the first 25 s is followed too: its segments become ready.
    allow(1000);
    segmenter->cacheFirstSegmentsForDuration(25);
    ASSERT_TRUE(waitUntil([&] { return segmenter->isSegmentReady(4); }));
    EXPECT_FALSE(segmenter->isSegmentReady(5));
    EXPECT_TRUE(runs().first().contains("-t 25.000000"));
    EXPECT_TRUE(delegate.segments.isEmpty());

    // A main run ends by itself at the end of the media.
    segmenter->forceStartSegmentingAtOffset(580);
    // (The output is handled on the main thread after the process may have ended.)
    ASSERT_TRUE(waitUntil([&] { return !segmenter->isRunning() && delegate.segments.size() == 4; }));
    EXPECT_EQ(delegate.segments, (QList<int>{116, 117, 118, 119}));
}

TEST_F(FakeSegmenterRun, AStartAtTheEndMakesTheLastSegmentOnce)
{
    // A seek to the end (600 s: 120 segments) waits for the last segment, so it is made...
    allow(1000);
    segmenter->forceStartSegmentingAtOffset(600);
    ASSERT_TRUE(waitUntil([&] { return !segmenter->isRunning() && delegate.segments == QList<int>{119}; }));
    EXPECT_TRUE(runs().last().contains("-ss 595.000000 -i"));
    // ... and not made again while it is ready.
    const qsizetype runCount = runs().size();
    segmenter->forceStartSegmentingAtOffset(600);
    mv::test::spinEventLoop(200ms);
    EXPECT_EQ(runs().size(), runCount);
    EXPECT_TRUE(segmenter->isSegmentReady(119));
}

// ---- The real ffmpeg

TEST(HLSSegmenterWithFFmpeg, SegmentsAGeneratedClip)
{
    QTemporaryDir dir;
    const QString path = mv::test::MediaFixtures::makeMatroska(dir.path());
    ASSERT_FALSE(path.isEmpty());
    auto media = std::make_shared<ZRHLSMedia>(path);
    media->setDuration(12.3f);
    media->setStreams({video(0, 320, 240), audio(1, 0), audio(2, 1)});
    ZRHLSServer server(media, {}, dir.filePath("hls"));
    auto segmenter = server.segmenter();
    RecordingDelegate delegate;
    segmenter->setDelegate(&delegate);

    segmenter->startSegmenting();
    ASSERT_TRUE(waitUntil([&] { return !segmenter->isRunning() && delegate.segments.size() >= 3; }, 120s));
    EXPECT_EQ(delegate.segments, (QList<int>{0, 1, 2}));
    EXPECT_TRUE(segmenter->isSegmentReady(2));

    // A run from 5 s numbers its first file 1 and shifts its timestamps by the offset.
    segmenter->forceStartSegmentingAtOffset(5);
    ASSERT_TRUE(waitUntil([&] { return !segmenter->isRunning() && delegate.segments.size() >= 5; }, 120s));
    EXPECT_EQ(delegate.segments, (QList<int>{0, 1, 2, 1, 2}));
    const auto probe = mv::ChildProcess::run("ffprobe",
                                             {"-v", "error", "-show_entries", "format=start_time", "-of",
                                              "csv=p=0", dir.filePath("hls/stream/0/1.ts")},
                                             60000);
    ASSERT_TRUE(probe.succeeded()) << probe.standardError.constData();
    EXPECT_NEAR(probe.standardOutput.trimmed().toDouble(), 6.4, 0.2);
    segmenter->setDelegate(nullptr);
}

// The span of a segment file runs from its earliest presentation time to the end of its last frame
// (where a file cut short ends): a clip of 2 s at 25 fps spans 2 s, not the 1.96 s to its last
// frame's start. With sound, its AAC encoder's priming of 1024 samples comes first, and its
// packets (of many frames each) end with the picture. Whatever holds no MPEG-TS timestamps spans
// nothing.
TEST(HLSSegmenterWithFFmpeg, ASegmentFileSpansToTheEndOfItsLastFrame)
{
    QTemporaryDir dir;
    const QStringList video{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    const struct
    {
        const char* name;
        QStringList arguments; // ffmpeg's, without the output; none: the file is written as is
        QByteArray content;
        double span;
    } rows[] = {
        {"2 s at 25 fps",
         QStringList{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2"} + video,
         {},
         2.0},
        {"1.5 s at 10 fps",
         QStringList{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1.5"} + video,
         {},
         1.5},
        {"2 s at 25 fps with sound",
         QStringList{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=48000:duration=2"} +
             video + QStringList{"-c:a", "aac", "-shortest"},
         {},
         2.0 + 1024.0 / 48000},
        {"not MPEG-TS", {}, QByteArray(188 * 4, 'x'), 0},
        {"empty", {}, QByteArray(), 0},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = dir.filePath(QStringLiteral("%1.ts").arg(n++));
        if (!row.arguments.isEmpty()) {
            ASSERT_TRUE(
                mv::test::MediaFixtures::runFFmpeg(row.arguments + QStringList{"-f", "mpegts", path}));
        } else {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(row.content);
        }
        // A span short of its last frame is off by a whole step (0.04 s at 25 fps).
        EXPECT_NEAR(ZRHLSSegmenter::segmentFileSpan(path), row.span, 0.01);
    }
    EXPECT_EQ(ZRHLSSegmenter::segmentFileSpan(dir.filePath(QStringLiteral("missing.ts"))), 0);
}

} // namespace
