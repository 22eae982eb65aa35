// A seek to the very end of a file that a real renderer (gmediarender) plays unchanged: the item
// ends at once, on the renderer too, instead of the renderer holding there while it says PLAYING.
// The renderer runs in a network namespace of its own, joined to the test's by a veth link.

#include "media/ZRHLSMedia.h"

#include "../media/MediaFixtures.h"
#include "GMediaRenderInnerTest.h"
#include "support/GMediaRenderPeer.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr const char* kInnerFlag = "MIRVANE_DLNA_END_SEEK_INNER";
constexpr const char* kClientAddress = "10.95.0.1";
constexpr const char* kClientInterface = "mvec0";

TEST(DlnaEndSeekPeer, SeekToTheEndEndsTheItemOnGMediaRender)
{
    if (qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "inner run";
    if (const QString missing = mv::test::GMediaRenderPeer::missingPrerequisite(); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());

    mv::test::GMediaRenderPeer network({.tag = "es",
                                        .clientInterface = kClientInterface,
                                        .peerInterface = "mver0",
                                        .clientAddress = kClientAddress,
                                        .peerAddress = "10.95.0.2"});
    const QString failure = network.setUp();
    if (!failure.isEmpty())
        MV_PEER_SKIP_OR_FAIL("network namespaces are not available here: " + failure.toStdString());
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());

    QProcessEnvironment environment;
    environment.insert(kInnerFlag, "1");
    const auto run = network.runInnerOnFreshRenderer(QStringLiteral("DlnaEndSeekPeerInner.*"),
                                                     scratch.filePath(QStringLiteral("end-seek")),
                                                     environment, nullptr, 240000);
    mv::test::GMediaRenderPeer::expectInnerPassed(run);
}

// ---- Inner case (client namespace)

// A minute of H.264 video with an AAC tone in Matroska, which gmediarender takes unchanged (it
// announces no MP4 type).
QString makeMovie(const QString& folder, const QString& name)
{
    const QString path = folder + u'/' + name + QStringLiteral(".mkv");
    return mv::test::MediaFixtures::runFFmpeg(
               {"-f",      "lavfi",     "-i",        "testsrc=size=320x240:rate=25:duration=60",
                "-f",      "lavfi",     "-i",        "sine=frequency=440:duration=60",
                "-ac",     "2",         "-c:v",      "libx264",
                "-preset", "ultrafast", "-pix_fmt",  "yuv420p",
                "-c:a",    "aac",       "-shortest", path})
               ? path
               : QString();
}

class DlnaEndSeekPeerInner : public GMediaRenderInnerTest
{
protected:
    DlnaEndSeekPeerInner() : GMediaRenderInnerTest(kInnerFlag, kClientInterface, "DlnaEndSeekPeer") {}

    // A sender of its own for every file, as the controller makes one per stream.
    void play(const QString& path)
    {
        if (sender)
            sender->stopPlayback();
        finished = 0;
        log.calls.clear();
        makeSender();
        GMediaRenderInnerTest::play(path);
    }
};

// The knob dragged to the right end (exactly the duration) or past it. gmediarender holds a tone
// there, PLAYING, for as long as the tone lasts; it ends a movie by itself, which must end the
// item once all the same.
TEST_F(DlnaEndSeekPeerInner, SeekToTheEndEndsTheItemAtOnce)
{
    struct Case
    {
        const char* name;
        std::function<QString(const QString& folder)> make;
        float beyondTheEnd; // added to the duration
        bool needsVideoDecoder;
    };
    const Case cases[] = {
        {"tone, at its duration",
         [](const QString& at) {
             const QString path = at + QStringLiteral("/tone.wav");
             return mv::test::MediaFixtures::runFFmpeg(
                        {"-f", "lavfi", "-i", QStringLiteral("sine=frequency=440:duration=60"), path})
                        ? path
                        : QString();
         },
         0.0f, false},
        {"movie, past its end", [](const QString& at) { return makeMovie(at, QStringLiteral("later")); },
         30.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsVideoDecoder && !rendererHasPlugin("libgstlibav.so")) {
            if (mv::test::peersMustRun())
                ADD_FAILURE() << "the renderer's GStreamer cannot decode H.264 (gstreamer1.0-libav)";
            continue;
        }
        const QString path = c.make(folder.path());
        ASSERT_FALSE(path.isEmpty());
        play(path);
        // Playing, and past its first seconds.
        ASSERT_TRUE(mv::test::waitUntil(
            [&] { return sender->currentPosition() >= 2 || !log.starting("host.alert").isEmpty(); },
            std::chrono::seconds(60)));
        ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
        ASSERT_TRUE(sender->isNativePlaybackActive());
        ASSERT_TRUE(sender->streamingMedia());
        const float duration = sender->streamingMedia()->duration();

        sender->seek(duration + c.beyondTheEnd);
        // Long before the rest of the file could have played: the item ends, once, and the renderer
        // stops instead of holding the end.
        EXPECT_TRUE(mv::test::waitUntil([&] { return finished > 0; }, std::chrono::seconds(10)));
        EXPECT_TRUE(
            mv::test::waitUntil([&] { return transportState() != "PLAYING"; }, std::chrono::seconds(10)))
            << transportState().toStdString();
        mv::test::spinEventLoop(std::chrono::milliseconds(2500));
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(log.count("host.stopPlayback"), 0);
        EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    }
}

} // namespace
