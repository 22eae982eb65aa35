// The media jobs with the real ffmpeg on fixtures made by the tests, and with fake ffmpeg
// scripts where a job must be caught while ffmpeg runs.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "../renderers/StdoutCapture.h"
#include "MediaFixtures.h"
#include "base/MVNotifications.h"
#include "base/PlaylistItem.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRMediaGetInfoOperation.h"
#include "media/ZRMediaInfoLoader.h"
#include "media/ZRVideoArtCreationOperation.h"
#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"
#include "platform/UserDefaults.h"
#include "support/TestUtils.h"

using mv::test::MediaFixtures;
using mv::test::ScopedEnvironmentVariable;
using mv::test::waitUntil;

namespace {

// The fixtures are made once for all tests of this file.
class MediaJobs : public ::testing::Test
{
protected:
    // Builds the shared fixtures once for the whole suite in a heap-allocated temporary folder, so
    // they outlive each test's own scratch folder. If making a fixture fails its path is left
    // empty, and SetUp then stops every test at once instead of letting it run on a file that is
    // not there.
    static void SetUpTestSuite()
    {
        s_folder = new QTemporaryDir();
        s_matroska = MediaFixtures::makeMatroska(s_folder->path());
        s_mp3 = MediaFixtures::makeMp3WithCover(s_folder->path());
    }
    // Deleting the QTemporaryDir removes the folder and both fixtures with it; the pointer is
    // reset so a later suite setup starts from null.
    static void TearDownTestSuite()
    {
        delete s_folder;
        s_folder = nullptr;
    }
    // An ASSERT here ends the test before its body runs; m_scratch is a fresh folder for each
    // test, so files such as "pid" or "arguments" never carry over from another test.
    void SetUp() override
    {
        ASSERT_FALSE(s_matroska.isEmpty());
        ASSERT_FALSE(s_mp3.isEmpty());
        ASSERT_TRUE(m_scratch.isValid());
    }

    // A fake ffmpeg: writes its process id to "<scratch>/pid", prints `stderrText` to standard
    // error, then sleeps for `sleepSeconds` (0: exits at once).
    QString writeFakeFFmpeg(const QByteArray& stderrText, int sleepSeconds)
    {
        // The canned text goes through a file and `cat` rather than into the script itself, so any
        // bytes in `stderrText` need no shell quoting.
        const QString canned = m_scratch.filePath("canned.txt");
        QFile cannedFile(canned);
        EXPECT_TRUE(cannedFile.open(QIODevice::WriteOnly));
        cannedFile.write(stderrText);
        cannedFile.close();
        const QString script = m_scratch.filePath("fake-ffmpeg");
        // `$$` is the shell's own process id, and `exec sleep` replaces the shell rather than
        // starting a child, so the id written to "pid" stays the id of the process that is still
        // running and that the job must end.
        QByteArray text = "#!/bin/sh\necho $$ > '" + m_scratch.filePath("pid").toUtf8() + "'\ncat '" +
                          canned.toUtf8() + "' >&2\n";
        if (sleepSeconds > 0)
            text += "exec sleep " + QByteArray::number(sleepSeconds) + "\n";
        EXPECT_TRUE(mv::test::MediaFixtures::writeScript(script, text));
        return script;
    }

    // A fake ffmpeg that writes its arguments, one per line, to "<scratch>/arguments".
    QString writeArgumentRecorder()
    {
        // The recorder writes nothing to standard error and exits with the loop's status, so a job
        // sees a run that succeeded with no output.
        const QString script = m_scratch.filePath("recorder");
        EXPECT_TRUE(mv::test::MediaFixtures::writeScript(
            script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                        m_scratch.filePath("arguments").toUtf8() + "'\n"));
        return script;
    }

    // Returns an empty list when the recorder never ran; SkipEmptyParts drops the blank piece
    // after the last newline, so an empty argument would be dropped as well.
    QStringList recordedArguments() const
    {
        QFile file(m_scratch.filePath("arguments"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // Returns 0 while the script has not yet written its id, which is why tests poll `fakePid() >
    // 0` to learn that the fake ffmpeg has started.
    pid_t fakePid() const
    {
        QFile file(m_scratch.filePath("pid"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return pid_t(file.readAll().trimmed().toInt());
    }

    // Signal 0 only checks whether the process exists; ESRCH means no such process. A child that
    // has ended but has not been reaped still exists for kill(), so true means it is fully gone.
    static bool processIsGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

    // Several rounds of processEvents let work queued for this thread run, so a check that a
    // callback was not called also covers a callback that was queued but not yet delivered.
    static void drainMainQueue()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    // Shared by every test of the suite and set only in SetUpTestSuite.
    static QTemporaryDir* s_folder;
    static QString s_matroska;
    static QString s_mp3;
    QTemporaryDir m_scratch;
};

QTemporaryDir* MediaJobs::s_folder = nullptr;
QString MediaJobs::s_matroska;
QString MediaJobs::s_mp3;

// The fixture holds four streams: one video, two audio and one subtitle. Audio and subtitle IDs
// count within their own kind, while the subtitle's index() is its position among all streams, 3
// here. An ASSERT failing inside this helper returns only from the helper, and the calling test
// goes on.
void expectMatroskaFixture(const ZRHLSMedia& media)
{
    EXPECT_EQ(media.duration(), 12.0f);
    const auto streams = media.streams();
    ASSERT_EQ(streams.size(), 4);
    const auto video = media.mainVideoStream();
    ASSERT_TRUE(video);
    EXPECT_EQ(video->codec(), "h264");
    EXPECT_EQ(video->width(), 320);
    EXPECT_EQ(video->height(), 240);
    EXPECT_FLOAT_EQ(video->fps(), 25.0f);
    ASSERT_TRUE(media.audioStreamWithID(0) && media.audioStreamWithID(1));
    EXPECT_EQ(media.audioStreamWithID(0)->lang(), "eng");
    EXPECT_EQ(media.audioStreamWithID(0)->codec(), "aac");
    EXPECT_EQ(media.audioStreamWithID(1)->lang(), "fre");
    EXPECT_EQ(media.audioStreamWithID(1)->metaValue("title"), "Commentary");
    ASSERT_TRUE(media.subtitleStreamWithID(0));
    EXPECT_EQ(media.subtitleStreamWithID(0)->lang(), "eng");
    EXPECT_EQ(media.subtitleStreamWithID(0)->codec(), "subrip");
    EXPECT_EQ(media.subtitleStreamWithID(0)->index(), 3);
}

TEST_F(MediaJobs, ProbesARealFileSynchronouslyAndInTheBackground)
{
    // The synchronous path: getInfo() returns only after the probe, so the checks can follow at
    // once.
    ZRHLSMedia media(s_matroska);
    media.getInfo();
    expectMatroskaFixture(media);

    // The background path fills the same media object and reports through the completion handler,
    // which the test polls for with waitUntil.
    auto background = std::make_shared<ZRHLSMedia>(s_matroska);
    bool done = false;
    background->parseWithCompletionHandler([&done] { done = true; });
    ASSERT_TRUE(waitUntil([&done] { return done; }));
    expectMatroskaFixture(*background);

    // The MP3 carries an embedded cover picture: it makes hasVideo() true, yet the test expects no
    // main video stream and the media to still count as audio.
    auto cover = std::make_shared<ZRHLSMedia>(s_mp3);
    cover->getInfo();
    EXPECT_EQ(cover->duration(), 3.0f);
    EXPECT_EQ(cover->metadata().value("artist"), "Band");
    EXPECT_TRUE(cover->hasVideo());
    EXPECT_FALSE(cover->mainVideoStream()); // the cover picture is no main video
    EXPECT_TRUE(cover->isAudio());
}

// Both failures, a missing input and a missing program, are expected to end without an error
// escaping and with the media left at duration 0.
TEST_F(MediaJobs, ProbeOfAMissingFileOrProgramLeavesTheMediaEmpty)
{
    ZRHLSMedia missingFile(m_scratch.filePath("nothing-here.mkv"));
    missingFile.getInfo();
    EXPECT_EQ(missingFile.duration(), 0.0f);
    EXPECT_TRUE(missingFile.streams().isEmpty());

    // The variable names the program that ZRFFmpeg runs; here it points at a path with nothing in
    // it.
    ScopedEnvironmentVariable program(ZRFFmpeg::kProgramVariable, m_scratch.filePath("no-ffmpeg").toUtf8());
    ZRHLSMedia missingProgram(s_matroska);
    missingProgram.getInfo();
    EXPECT_EQ(missingProgram.duration(), 0.0f);
}

TEST_F(MediaJobs, SynchronousProbeEndsAHangingFFmpeg)
{
    // The script prints a duration line and then sleeps for 600 seconds, far past the 2000 ms
    // limit given to getInfo.
    ScopedEnvironmentVariable program(ZRFFmpeg::kProgramVariable,
                                      writeFakeFFmpeg("  Duration: 00:00:07.00, start: 0\n", 600).toUtf8());
    ZRHLSMedia media(s_matroska);
    media.getInfo(2000);               // long enough for the script to start on a loaded machine
    EXPECT_EQ(media.duration(), 7.0f); // what it printed before it hung still counts
    const pid_t pid = fakePid();
    ASSERT_GT(pid, 0);
    // The end of the process is checked by polling, because it may take a moment to be reaped
    // after the probe has stopped waiting.
    EXPECT_TRUE(waitUntil([pid] { return processIsGone(pid); }));
}

TEST_F(MediaJobs, GetInfoOperationProbesAndCallsBack)
{
    auto media = std::make_shared<ZRHLSMedia>(s_matroska);
    QVariantMap result;
    int calls = 0;
    mv::OperationQueue queue("test");
    // The callback counts its calls so the test can show that it comes exactly once, with status
    // 0.
    queue.add(std::make_shared<ZRMediaGetInfoOperation>(media, [&](const QVariantMap& r) {
        result = r;
        ++calls;
    }));
    ASSERT_TRUE(waitUntil([&calls] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result.value("status").toInt(), 0);
    EXPECT_FALSE(media->isBDMV());
    expectMatroskaFixture(*media);
}

// Two disc layouts are probed: one that the test expects to resolve to its stream file, and one
// without a stream that is expected to stay as given.
TEST_F(MediaJobs, GetInfoOperationResolvesBluRayFolders)
{
    // A Blu-ray folder whose stream folder holds the fixture, and one whose stream folder is empty.
    auto makeDisc = [this](const QString& name, bool withStream) {
        // Each disc is "<name>/BDMV" holding the two marker files and a STREAM folder.
        const QString bdmv = m_scratch.filePath(name + "/BDMV");
        EXPECT_TRUE(QDir().mkpath(bdmv + "/STREAM"));
        for (const char* file : {"index.bdmv", "MovieObject.bdmv"}) {
            QFile marker(bdmv + "/" + file);
            EXPECT_TRUE(marker.open(QIODevice::WriteOnly));
            marker.write("x");
        }
        if (withStream) {
            // The Matroska fixture is copied under a Blu-ray stream name; the test expects ffmpeg
            // to read it by its content, giving the fixture's 12 seconds.
            EXPECT_TRUE(QFile::copy(s_matroska, bdmv + "/STREAM/00001.m2ts"));
        }
        return m_scratch.filePath(name);
    };
    const QString full = makeDisc("Disc", true);
    const QString empty = makeDisc("Empty", false);

    mv::OperationQueue queue("test");
    int calls = 0;
    auto fullMedia = std::make_shared<ZRHLSMedia>(full);
    auto emptyMedia = std::make_shared<ZRHLSMedia>(empty);
    // Both operations share one queue and one counter, so the wait below only ends once both
    // completions have come, in whatever order.
    queue.add(
        std::make_shared<ZRMediaGetInfoOperation>(fullMedia, [&calls](const QVariantMap&) { ++calls; }));
    queue.add(
        std::make_shared<ZRMediaGetInfoOperation>(emptyMedia, [&calls](const QVariantMap&) { ++calls; }));
    ASSERT_TRUE(waitUntil([&calls] { return calls == 2; }));

    EXPECT_TRUE(fullMedia->isBDMV());
    EXPECT_EQ(fullMedia->path(), full + "/BDMV/STREAM/00001.m2ts");
    EXPECT_EQ(fullMedia->duration(), 12.0f);
    // ffmpeg fails on the folder itself: the media stays empty, the completion still comes.
    EXPECT_FALSE(emptyMedia->isBDMV());
    EXPECT_EQ(emptyMedia->path(), empty);
    EXPECT_EQ(emptyMedia->duration(), 0.0f);
}

TEST_F(MediaJobs, CancellingAProbeEndsFFmpegAndCallsNothing)
{
    ScopedEnvironmentVariable program(ZRFFmpeg::kProgramVariable, writeFakeFFmpeg("", 600).toUtf8());
    mv::OperationQueue queue("test");
    bool called = false;
    auto media = std::make_shared<ZRHLSMedia>(s_matroska);
    auto operation =
        std::make_shared<ZRMediaGetInfoOperation>(media, [&called](const QVariantMap&) { called = true; });
    queue.add(operation);
    // Cancelling only once the script has written its id ensures that the cancel hits a running
    // ffmpeg and not an operation that has not started.
    ASSERT_TRUE(waitUntil([this] { return fakePid() > 0; }));
    const pid_t pid = fakePid();
    operation->cancel();
    // The limit is 20000 ms; the script itself would sleep for 600 seconds, so finishing in time
    // shows the cancel ended it.
    ASSERT_TRUE(operation->waitUntilFinished(20000));
    EXPECT_TRUE(processIsGone(pid));
    drainMainQueue();
    EXPECT_FALSE(called);

    // Cancelled before it runs: ffmpeg is never started.
    QFile::remove(m_scratch.filePath("pid"));
    auto early =
        std::make_shared<ZRMediaGetInfoOperation>(media, [&called](const QVariantMap&) { called = true; });
    // Cancelled before it is queued, so the queue is expected to skip its work and its callback
    // alike.
    early->cancel();
    queue.add(early);
    queue.waitUntilAllOperationsAreFinished();
    drainMainQueue();
    EXPECT_FALSE(called);
    EXPECT_FALSE(QFile::exists(m_scratch.filePath("pid")));
}

// Records every MediaInfoPreflightDidFinish post: how many came, the playlist item taken from the
// user info, and the posting object. The observer is registered for any sender; the handler
// captures `this`, so the object must stay where it was built while the token holds the
// registration.
class PreflightObserver
{
public:
    PreflightObserver()
        : m_token(mv::NotificationCenter::defaultCenter().addObserver(
              MVNotificationMediaInfoPreflightDidFinish, nullptr, [this](const mv::Notification& n) {
                  ++posts;
                  item = n.userInfo.value(MVUserInfoKeyItem).value<PlaylistItemPtr>();
                  object = n.object;
              }))
    {}
    int posts = 0;
    PlaylistItemPtr item;
    const void* object = nullptr;

private:
    mv::ObserverToken m_token;
};

// The canned duration 01:02:03.50 is 3600 + 120 + 3.5 = 3723.5 seconds, which the test expects as
// a length of 3724.
TEST_F(MediaJobs, PreflightSetsTheLengthAndAnnouncesTheEndOnce)
{
    ScopedEnvironmentVariable program(ZRFFmpeg::kProgramVariable,
                                      writeFakeFFmpeg("  Duration: 01:02:03.50, start: 0.0\n", 0).toUtf8());
    PreflightObserver observer;
    int finished = 0;
    ZRMediaInfoLoader loader([&finished](mv::PreflightLoader*) { ++finished; });
    auto item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(s_matroska));
    // A 30-second limit, far above the time the script takes to print and exit.
    loader.loadMediaInfoForItem(item, 30.0);
    ASSERT_TRUE(waitUntil([&finished] { return finished > 0; }));
    EXPECT_EQ(item->length(), 3724);
    EXPECT_EQ(observer.posts, 1);
    EXPECT_EQ(observer.item, item);
    EXPECT_EQ(observer.object, &loader);
    // No work may remain queued on the main queue for this loader, so a late time-out cannot post
    // a second end.
    EXPECT_EQ(mv::MainQueue::pendingCount(&loader), 0); // the time-out was cancelled
    EXPECT_EQ(finished, 1);
}

// Unlike the synchronous probe, a preflight that times out is expected to keep nothing it read:
// the printed 42 seconds must not replace the length.
TEST_F(MediaJobs, PreflightTimeOutEndsFFmpegAndStillAnnouncesTheEnd)
{
    ScopedEnvironmentVariable program(ZRFFmpeg::kProgramVariable,
                                      writeFakeFFmpeg("  Duration: 00:00:42.00, start: 0.0\n", 600).toUtf8());
    PreflightObserver observer;
    int finished = 0;
    ZRMediaInfoLoader loader([&finished](mv::PreflightLoader*) { ++finished; });
    auto item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(s_matroska));
    // A length set beforehand makes "unchanged" visible; a default of 0 could not be told apart
    // from a reset.
    item->setLength(5);
    loader.loadMediaInfoForItem(item, 2.0); // counted from the start of the script, which sleeps past it
    ASSERT_TRUE(waitUntil([&finished] { return finished > 0; }));
    // By the time the loader reports its end the script has written its id, so this wait is
    // expected to succeed at once.
    ASSERT_TRUE(waitUntil([this] { return fakePid() > 0; }));
    const pid_t pid = fakePid();
    EXPECT_TRUE(waitUntil([pid] { return processIsGone(pid); }));
    drainMainQueue();
    EXPECT_EQ(item->length(), 5); // unchanged
    EXPECT_EQ(observer.posts, 1);
    EXPECT_EQ(finished, 1);
}

// The probe's limit counts from the start of ffmpeg, not from the hand-over: here the next load
// waits in the loader's queue for the ffmpeg of a timed-out load, which takes longer than the
// whole limit to end after its SIGTERM (as a probe stuck on a slow disk does), and then answers
// at once. Counted from the hand-over, that load would time out with its answer on the way.
TEST_F(MediaJobs, PreflightTimeOutCountsFromTheStartOfFFmpegNotFromTheWaitBeforeIt)
{
    // The limit, in seconds, that the second load gets.
    const double limit = 1.0;
    const QByteArray lingering = "1.3"; // seconds after SIGTERM, more than `limit`
    const QString canned = m_scratch.filePath("canned.txt");
    QFile cannedFile(canned);
    ASSERT_TRUE(cannedFile.open(QIODevice::WriteOnly));
    cannedFile.write("  Duration: 00:01:40.00, start: 0.0\n");
    cannedFile.close();
    const QString script = m_scratch.filePath("fake-ffmpeg");
    // For any argument list containing "/stuck.mkv" the script traps SIGTERM, runs `sleep 600` in
    // the background and waits on it. A shell runs a trap only between commands, but `wait`
    // returns as soon as a trapped signal arrives, so the trap starts at once; it then lingers
    // before exiting with 1. For every other file the script prints the canned duration and exits.
    ASSERT_TRUE(MediaFixtures::writeScript(
        script, "#!/bin/sh\ncase \"$*\" in */stuck.mkv*)\n  trap 'sleep " + lingering +
                    "; exit 1' TERM\n  sleep 600 &\n  wait\n  exit 1;;\nesac\ncat '" + canned.toUtf8() +
                    "' >&2\n"));
    ScopedEnvironmentVariable program(ZRFFmpeg::kProgramVariable, script.toUtf8());

    // Neither file exists; the script decides only by the path in its arguments.
    auto stuck = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(m_scratch.filePath("stuck.mkv")));
    auto next = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(m_scratch.filePath("next.mkv")));
    std::chrono::steady_clock::time_point handedOver, ended;
    int finished = 0;
    std::unique_ptr<ZRMediaInfoLoader> loader;
    // As the preflight's pool does: the next item is handed over as soon as the loader is back.
    loader = std::make_unique<ZRMediaInfoLoader>([&](mv::PreflightLoader*) {
        if (++finished == 1) {
            handedOver = std::chrono::steady_clock::now();
            loader->loadMediaInfoForItem(next, limit);
        } else {
            ended = std::chrono::steady_clock::now();
        }
    });
    // Time for the shell to set its trap before the time-out.
    loader->loadMediaInfoForItem(stuck, mv::test::scaledMs(500) / 1000.0);
    ASSERT_TRUE(waitUntil([&finished] { return finished == 2; }));
    // The stuck load timed out, so its length stays 0; the next load gets 00:01:40, that is 100
    // seconds.
    EXPECT_EQ(stuck->length(), 0);
    EXPECT_EQ(next->length(), 100);
    // The wait was longer than the limit: the case was really the one described.
    EXPECT_GT(ended - handedOver, std::chrono::milliseconds(int(limit * 1000)));
}

// Each case checks where the "-s" size option appears: the expected sizes fit into 1280x720 and
// keep the picture's aspect ratio.
TEST(FrameGrab, SizeLimitOnTheArgumentList)
{
    struct Case
    {
        QSizeF size;
        const char* limited; // nullptr: no "-s"
    };
    // 1440x1080 is bounded by height: 1440 × 720 / 1080 = 960. For 1280x1024, 1280 × 720 / 1024 =
    // 900. 3840x1600 is bounded by width: 1600 × 1280 / 3840 ≈ 533.3, given as 533. 1280x720
    // already fits, and 0x0 has no size, so neither gets "-s".
    const Case cases[] = {
        {{1920, 1080}, "1280x720"}, {{1440, 1080}, "960x720"}, {{1280, 1024}, "900x720"},
        {{3840, 1600}, "1280x533"}, {{1280, 720}, nullptr},    {{0, 0}, nullptr},
    };
    for (const Case& c : cases) {
        // The input path with a space must stay a single argument, and the "%d" in the output
        // folder must pass through unchanged.
        const QStringList arguments =
            ZRVideoArtCreationOperation::frameGrabArguments("/films/a b.mkv", 42, c.size, "/tmp/out%d");
        QStringList expected{"-y", "-ss", "42", "-i", "/films/a b.mkv", "-vframes", "1", "-q:v", "2"};
        if (c.limited)
            expected << "-s" << c.limited;
        expected << "-update"
                 << "1"
                 << "/tmp/out%d/screenshot.jpg";
        EXPECT_EQ(arguments, expected) << c.size.width() << "x" << c.size.height();
    }
    // 1440x1080 brought to a width of 1280 keeps its 4:3 ratio: 1080 × 1280 / 1440 = 960.
    EXPECT_EQ(ZRHLSMedia::recalculateSize({1440, 1080}, 1280, true), QSizeF(1280, 960));
}

TEST_F(MediaJobs, FrameGrabsAndArtworkAreReadablePicturesEvenWithPercentInTheFolder)
{
    // A folder name with "%d", a space and a bare "%" in it.
    const QString folder = m_scratch.filePath("out%d 100%");
    ASSERT_TRUE(QDir().mkpath(folder));
    // A stale picture from an earlier file must not survive a failed run.
    QFile stale(folder + "/screenshot.jpg");
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("old");
    stale.close();

    mv::OperationQueue queue("test");
    QVariantMap result;
    // A missing input makes ffmpeg fail: a nonzero status is expected and the stale picture must
    // be gone.
    queue.add(std::make_shared<ZRVideoArtCreationOperation>(m_scratch.filePath("missing.mkv"), 2,
                                                            QSizeF(320, 240), folder,
                                                            [&result](const QVariantMap& r) { result = r; }));
    ASSERT_TRUE(waitUntil([&result] { return !result.isEmpty(); }));
    EXPECT_NE(result.value("status").toInt(), 0);
    EXPECT_FALSE(QFile::exists(folder + "/screenshot.jpg"));

    result.clear();
    // The real fixture is 320x240 and the requested size is the same, so the picture is expected
    // at exactly that size.
    queue.add(std::make_shared<ZRVideoArtCreationOperation>(s_matroska, 2, QSizeF(320, 240), folder,
                                                            [&result](const QVariantMap& r) { result = r; }));
    ASSERT_TRUE(waitUntil([&result] { return !result.isEmpty(); }));
    EXPECT_EQ(result.value("status").toInt(), 0);
    EXPECT_EQ(result.value("output").toString(), folder + "/screenshot.jpg");
    EXPECT_EQ(QImage(folder + "/screenshot.jpg").size(), QSize(320, 240));

    // The media's own frame grab: a position past the end is taken at second 1.
    ASSERT_TRUE(QFile::remove(folder + "/screenshot.jpg"));
    auto media = std::make_shared<ZRHLSMedia>(s_matroska);
    // getInfo() first gives the media its 12-second duration, against which 5000 counts as past
    // the end.
    media->getInfo();
    bool grabbed = false;
    media->saveScreenshotAt(5000, folder, [&grabbed] { grabbed = true; });
    ASSERT_TRUE(waitUntil([&grabbed] { return grabbed; }));
    EXPECT_EQ(QImage(folder + "/screenshot.jpg").size(), QSize(320, 240));

    // The cover embedded in the MP3 fixture is expected to come out as a 64x64 "artwork.jpg".
    auto song = std::make_shared<ZRHLSMedia>(s_mp3);
    QString artwork;
    song->extractAlbumArtworkTo(folder, [&artwork](const QString& path) { artwork = path; });
    ASSERT_TRUE(waitUntil([&artwork] { return !artwork.isEmpty(); }));
    EXPECT_EQ(artwork, folder + "/artwork.jpg");
    EXPECT_EQ(QImage(artwork).size(), QSize(64, 64));

    // Without a picture stream the path still comes back, and no file exists.
    auto plain = std::make_shared<ZRHLSMedia>(m_scratch.filePath("missing.mp3"));
    artwork.clear();
    plain->extractAlbumArtworkTo(folder, [&artwork](const QString& path) { artwork = path; });
    ASSERT_TRUE(waitUntil([&artwork] { return !artwork.isEmpty(); }));
    EXPECT_FALSE(QFile::exists(artwork));
}

// Two video streams are parsed: an mjpeg 1920x1080 first and an h264 640x360 second. The expected
// "-s 1280x720" is the 1920x1080 one brought into the 1280x720 bound, so the size comes from the
// first video stream.
TEST_F(MediaJobs, MediaFrameGrabUsesSecondOneBeyondTheEndAndTheFirstVideoSize)
{
    ScopedEnvironmentVariable program(ZRFFmpeg::kProgramVariable, writeArgumentRecorder().toUtf8());
    auto media = std::make_shared<ZRHLSMedia>("/films/a.mkv");
    media->parseFFmpegInfo("  Duration: 00:00:12.00, start: 0.0\n"
                           "  Stream #0:0: Video: mjpeg, yuvj420p, 1920x1080\n"
                           "  Stream #0:1: Video: h264, yuv420p, 640x360, 25 fps\n");
    struct Case
    {
        int position;
        const char* taken;
    };
    // 5000 lies beyond the 12-second duration and is taken at second 1; 12, equal to the duration,
    // and 7 are kept as given.
    for (const Case& c : {Case{5000, "1"}, Case{12, "12"}, Case{7, "7"}}) {
        // Removing the previous recording ensures that a run which records nothing cannot pass on
        // an older file.
        QFile::remove(m_scratch.filePath("arguments"));
        bool done = false;
        media->saveScreenshotAt(c.position, "/tmp/out", [&done] { done = true; });
        ASSERT_TRUE(waitUntil([&done] { return done; }));
        // The expected list goes through ZRFFmpeg::arguments so that it holds whatever ZRFFmpeg
        // adds around the grab's own options.
        const QStringList expected =
            ZRFFmpeg::arguments({"-y", "-ss", c.taken, "-i", "/films/a.mkv", "-vframes", "1", "-q:v", "2",
                                 "-s", "1280x720", "-update", "1", "/tmp/out/screenshot.jpg"});
        EXPECT_EQ(recordedArguments(), expected) << c.position;
    }
}

TEST_F(MediaJobs, ProbeArtworkAndConversionCommandLines)
{
    ScopedEnvironmentVariable program(ZRFFmpeg::kProgramVariable, writeArgumentRecorder().toUtf8());
    auto media = std::make_shared<ZRHLSMedia>("/music/a song.mp3");
    // The path does not exist, but the recorder runs regardless, so the probe's full command line
    // is captured.
    media->getInfo();
    EXPECT_EQ(recordedArguments(),
              QStringList({"-hide_banner", "-nostdin", "-nostats", "-i", "/music/a song.mp3"}));

    QString artwork;
    // The "%d" in the folder must reach ffmpeg literally; "-update 1" makes ffmpeg write the
    // single file named.
    media->extractAlbumArtworkTo("/tmp/art%d", [&artwork](const QString& path) { artwork = path; });
    ASSERT_TRUE(waitUntil([&artwork] { return !artwork.isEmpty(); }));
    EXPECT_EQ(recordedArguments(),
              QStringList({"-hide_banner", "-nostdin", "-nostats", "-y", "-i", "/music/a song.mp3", "-an",
                           "-vcodec", "copy", "-update", "1", "/tmp/art%d/artwork.jpg"}));

    // The recorder exits with 0 without writing anything: the conversion still answers its path.
    const QString srt = MediaFixtures::makeSubRip(m_scratch.path(), "movie");
    // The output goes beside the input, with the extension replaced by the target format's.
    EXPECT_EQ(ZRHLSMedia::convertSubtitlesAtPath(srt, "ass", false, true), m_scratch.filePath("movie.ass"));
    EXPECT_EQ(recordedArguments(), QStringList({"-hide_banner", "-nostdin", "-nostats", "-y", "-i", srt,
                                                m_scratch.filePath("movie.ass")}));
}

// The cancel says "Terminating..." once, when it sends the termination (this ffmpeg takes two
// seconds to end after SIGTERM), and a grab that has already ended says nothing more.
TEST_F(MediaJobs, CancellingAFrameGrabEndsFFmpegAndCallsNothing)
{
    // The script traps SIGTERM to sleep 2 seconds and then exit 0. Its loop of short sleeps lets
    // the trap start within about 0.1 s, since a shell runs traps only between commands.
    const QString slowToEnd = m_scratch.filePath("slow-ffmpeg");
    ASSERT_TRUE(MediaFixtures::writeScript(slowToEnd, "#!/bin/sh\ntrap 'sleep 2; exit 0' TERM\necho $$ > '" +
                                                          m_scratch.filePath("pid").toUtf8() +
                                                          "'\nwhile :; do sleep 0.1; done\n"));
    ScopedEnvironmentVariable program(ZRFFmpeg::kProgramVariable, slowToEnd.toUtf8());
    mv::OperationQueue queue("test");
    bool called = false;
    auto operation = std::make_shared<ZRVideoArtCreationOperation>(
        s_matroska, 1, QSizeF(320, 240), m_scratch.path(), [&called](const QVariantMap&) { called = true; });
    queue.add(operation);
    ASSERT_TRUE(waitUntil([this] { return fakePid() > 0; }));
    const pid_t pid = fakePid();
    const QString terminating = QStringLiteral("Creating the video image art: Terminating...");
    const QString cancelled = QStringLiteral("Creating the video image art: Cancelled.");
    // Captures standard output from here on; peek() reads what has been printed so far.
    mv::test::StdoutCapture log;
    queue.cancelAllOperations();
    const QStringList atCancel = log.peek();
    // The trap keeps the script alive for two seconds after SIGTERM, so a process that still
    // exists here shows the cancel returned without waiting for it to end.
    EXPECT_FALSE(processIsGone(pid));
    EXPECT_EQ(atCancel.filter(terminating).size(), 1) << atCancel.join('\n').toStdString();
    ASSERT_TRUE(operation->waitUntilFinished(20000));
    EXPECT_TRUE(processIsGone(pid));
    drainMainQueue();
    EXPECT_FALSE(called);
    // A second cancel after the end must not print again: both messages are expected exactly once
    // in the whole capture.
    operation->cancel();
    QStringList lines = log.lines();
    EXPECT_EQ(lines.filter(terminating).size(), 1) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(cancelled).size(), 1) << lines.join('\n').toStdString();

    // A grab whose ffmpeg has ended: its cancel terminates nothing and says nothing.
    ScopedEnvironmentVariable quick(ZRFFmpeg::kProgramVariable, writeFakeFFmpeg("", 0).toUtf8());
    auto ended = std::make_shared<ZRVideoArtCreationOperation>(s_matroska, 1, QSizeF(320, 240),
                                                               m_scratch.path(), [](const QVariantMap&) {});
    queue.add(ended);
    ASSERT_TRUE(ended->waitUntilFinished(20000));
    mv::test::StdoutCapture after;
    ended->cancel();
    lines = after.lines();
    EXPECT_TRUE(lines.filter(terminating).isEmpty()) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter(cancelled).isEmpty()) << lines.join('\n').toStdString();
}

// The program's way out while jobs of the thread pool run ffmpeg and every ffmpeg is stopped
// (SIGSTOP): a probe (15 s time-out), a frame grab (none) and an artwork extraction (15 s). The
// pool is waited for when the application object goes; once every child has been told to end,
// that wait is short, where it took a probe's time-out before, and a frame grab's for ever.
TEST_F(MediaJobs, TheWayOutEndsStoppedFFmpegRunsOfThePoolsProbesAndFrameGrabs)
{
    const QString pids = m_scratch.filePath("pids");
    const QString stopsItself = m_scratch.filePath("stopped-ffmpeg");
    // Each run appends its id to "pids" and then stops itself with SIGSTOP, so it stays stopped
    // until something ends or continues it.
    ASSERT_TRUE(MediaFixtures::writeScript(stopsItself, "#!/bin/sh\necho $$ >> '" + pids.toUtf8() +
                                                            "'\nkill -STOP $$\nexec sleep 600\n"));
    ScopedEnvironmentVariable program(ZRFFmpeg::kProgramVariable, stopsItself.toUtf8());
    // One pool thread per job, also where the test may use a single processor.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    // At least three threads, so the probe, the frame grab and the artwork extraction all run at
    // once and each stops its own ffmpeg.
    pool->setMaxThreadCount(std::max(threads, 3));
    // Returns the ids from "pids" whose process state is 'T', that is, stopped; ids that fail to
    // parse read as 0 and are skipped.
    const auto stoppedRuns = [&pids] {
        QFile file(pids);
        std::vector<pid_t> stopped;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (const pid_t pid = pid_t(line.trimmed().toInt());
                    pid > 0 && mv::test::processState(pid) == 'T')
                    stopped.push_back(pid);
            }
        }
        return stopped;
    };

    auto media = std::make_shared<ZRHLSMedia>(s_matroska);
    int handlers = 0;
    media->parseWithCompletionHandler([&handlers] { ++handlers; });
    media->saveScreenshotAt(1, m_scratch.path(), [&handlers] { ++handlers; });
    media->extractAlbumArtworkTo(m_scratch.path(), [&handlers](const QString&) { ++handlers; });
    // All three jobs must have their ffmpeg stopped before the way out is taken, or the test would
    // not cover stopped runs.
    ASSERT_TRUE(waitUntil([&] { return stoppedRuns().size() == 3; }));
    const std::vector<pid_t> runs = stoppedRuns();

    // The pool is then given a limited time; its result is checked only after the cleanup below,
    // so a failure leaves no processes behind.
    mv::ChildProcess::endAllRunning();
    const bool done = pool->waitForDone(mv::test::scaledMs(5000));
    for (const pid_t pid : runs) // nothing left behind, also when the check failed
        ::kill(pid, SIGKILL);
    // After the SIGKILLs an unlimited wait is safe; the pool's old thread count is put back for
    // later tests.
    pool->waitForDone();
    pool->setMaxThreadCount(threads);
    EXPECT_TRUE(done) << "the pool's jobs still waited for their stopped ffmpeg";
    for (const pid_t pid : runs)
        EXPECT_TRUE(waitUntil([pid] { return processIsGone(pid); })) << pid;
    drainMainQueue();
    EXPECT_EQ(handlers, 3); // each job ended as after a failed run
}

TEST_F(MediaJobs, SubtitleFileConversion)
{
    // The base name "movie.eng" holds a dot, to show that only the extension is replaced.
    const QString srt = MediaFixtures::makeSubRip(m_scratch.path(), "movie.eng");

    const QString vtt = ZRHLSMedia::convertSubtitlesAtPath(srt, "vtt", false, false);
    EXPECT_EQ(vtt, m_scratch.filePath("movie.eng.vtt"));
    QFile file(vtt);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    file.close();
    EXPECT_TRUE(text.startsWith("WEBVTT"));
    // SubRip's "00:00:01,000" style times are expected in WebVTT form, with a dot before the
    // milliseconds.
    EXPECT_TRUE(text.contains("00:01.000 --> 00:02.500\nHello")) << text.constData();
    EXPECT_TRUE(text.contains("00:03.000 --> 00:04.000\nWorld")) << text.constData();

    // Renamed: a UUID beside the input.
    const QString renamed = ZRHLSMedia::convertSubtitlesAtPath(srt, "vtt", true, false);
    EXPECT_EQ(QFileInfo(renamed).path(), m_scratch.path());
    EXPECT_EQ(QFileInfo(renamed).suffix(), "vtt");
    // 36 characters is the length of a UUID in its text form with hyphens.
    EXPECT_EQ(QFileInfo(renamed).completeBaseName().size(), 36);
    EXPECT_TRUE(QFile::exists(renamed));

    // Same format without fixing: a copy, which fails onto the file itself.
    EXPECT_TRUE(ZRHLSMedia::convertSubtitlesAtPath(vtt, "vtt", false, false).isEmpty());
    // With renaming the copy goes to a new name and is expected to hold the same bytes.
    const QString copy = ZRHLSMedia::convertSubtitlesAtPath(vtt, "vtt", true, false);
    ASSERT_FALSE(copy.isEmpty());
    QFile copied(copy);
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), text);

    // A file ffmpeg cannot read.
    QFile broken(m_scratch.filePath("broken.srt"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // Control bytes followed by text that is no subtitle format, so the conversion is expected to
    // return an empty path.
    broken.write("\x01\x02 not subtitles");
    broken.close();
    EXPECT_TRUE(ZRHLSMedia::convertSubtitlesAtPath(broken.fileName(), "vtt", false, false).isEmpty());
}

// The SubtitlePosition setting is expected to be bounded to 0..100 and written as "line:N%" on
// each cue: 140 becomes 100, -5 becomes 0 and 93 stays as it is. The fixture holds two cues, so
// each form must appear twice.
TEST_F(MediaJobs, WebVTTLinePositionIsClampedSetting)
{
    const QString srt = MediaFixtures::makeSubRip(m_scratch.path(), "movie");
    struct Case
    {
        qint64 setting;
        const char* line;
    };
    const Case cases[] = {{140, "line:100%"}, {-5, "line:0%"}, {93, "line:93%"}};
    for (const Case& c : cases) {
        // Sets the shared user default that the conversion reads, and it is removed again after
        // the last case.
        mv::UserDefaults::standard().setInteger("SubtitlePosition", c.setting);
        QString output;
        // This conversion reports through a callback, so the test polls until a path arrives.
        ZRHLSMedia::convertToWebVTTSubtitlesAtPath(srt, true,
                                                   [&output](const QString& path) { output = path; });
        ASSERT_TRUE(waitUntil([&output] { return !output.isEmpty(); }));
        QFile file(output);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        EXPECT_EQ(text.count(c.line), 2) << text.constData();
    }
    mv::UserDefaults::standard().removeObjectForKey("SubtitlePosition");
}

} // namespace
