// A seek to the very end of a file that a real renderer (gmediarender) plays unchanged: the item
// ends at once, on the renderer too, instead of the renderer holding there while it says PLAYING.
// The renderer runs in a network namespace of its own, joined to the test's by a veth link.

#include "media/ZRHLSMedia.h"

#include "../media/MediaFixtures.h"
#include "GMediaRenderInnerTest.h"
#include "StdoutCapture.h"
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
    // Each inner test on a renderer of its own.
    for (const char* inner : {"SeekToTheEndEndsTheItemAtOnce", "WithoutEventsAFilmPlayedOutFinishes",
                              "AResumeFromASmallPointLandsInOneSeek"}) {
        SCOPED_TRACE(inner);
        const auto run = network.runInnerOnFreshRenderer(QStringLiteral("DlnaEndSeekPeerInner.") + inner,
                                                         scratch.filePath(QString::fromLatin1(inner)),
                                                         environment, nullptr, 240000);
        mv::test::GMediaRenderPeer::expectInnerPassed(run);
    }
}

// ---- Inner case (client namespace)

// A minute of H.264 video with an AAC tone in Matroska, which gmediarender takes unchanged (it
// announces no MP4 type).
QString makeMovie(const QString& folder, const QString& name, int seconds = 60)
{
    const QString path = folder + u'/' + name + QStringLiteral(".mkv");
    const QString duration = QString::number(seconds);
    return mv::test::MediaFixtures::runFFmpeg(
               {"-f",      "lavfi",     "-i",        "testsrc=size=320x240:rate=25:duration=" + duration,
                "-f",      "lavfi",     "-i",        "sine=frequency=440:duration=" + duration,
                "-ac",     "2",         "-c:v",      "libx264",
                "-preset", "ultrafast", "-pix_fmt",  "yuv420p",
                "-c:a",    "aac",       "-shortest", path})
               ? path
               : QString();
}

QString makeTone(const QString& folder, const QString& name, int seconds)
{
    const QString path = folder + u'/' + name + QStringLiteral(".wav");
    return mv::test::MediaFixtures::runFFmpeg(
               {"-f", "lavfi", "-i", QStringLiteral("sine=frequency=440:duration=%1").arg(seconds), path})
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

// The renderer as found, but with its AVTransport's event URL pointing nowhere: it refuses our
// subscription, and no event of its transport ever comes.
std::shared_ptr<UPPMediaRendererDevice> withoutTransportEvents(const UPPMediaRendererDevice& found)
{
    const auto device = UPPMediaRendererDevice::mediaRendererWithURN(found.deviceType(), found.baseURL());
    device->setFriendlyName(found.friendlyName());
    device->setUdn(found.udn());
    QList<UPPServiceDescription> services = found.services();
    for (UPPServiceDescription& service : services) {
        if (service.serviceType.contains(QLatin1String(":AVTransport:")))
            service.eventSubURL = QStringLiteral("/nowhere/event");
    }
    device->setServices(services);
    return device;
}

// Without transport events the poll sees the end: a film played out finishes, once, and the
// playlist goes on; nothing stops the renderer on the way.
TEST_F(DlnaEndSeekPeerInner, WithoutEventsAFilmPlayedOutFinishes)
{
    const bool video = rendererHasPlugin("libgstlibav.so");
    if (!video && mv::test::peersMustRun())
        ADD_FAILURE() << "the renderer's GStreamer cannot decode H.264 (gstreamer1.0-libav)";
    const QString path = video ? makeMovie(folder.path(), QStringLiteral("short"), 8)
                               : makeTone(folder.path(), QStringLiteral("short"), 8);
    ASSERT_FALSE(path.isEmpty());
    renderer = withoutTransportEvents(*renderer);
    mv::test::StdoutCapture capture;
    play(path);
    ASSERT_TRUE(mv::test::waitUntil([&] { return finished > 0 || !log.starting("host.alert").isEmpty(); },
                                    std::chrono::seconds(60)));
    EXPECT_TRUE(capture.peek().contains(QStringLiteral("[DLNA] Failed to subscribe.")));
    EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
    mv::test::spinEventLoop(std::chrono::milliseconds(1500));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(log.count("host.stopPlayback"), 0);
}

// "Continue" from a small point: the renderer lands the resume seek some seconds after PLAYING,
// and one seek takes it there.
TEST_F(DlnaEndSeekPeerInner, AResumeFromASmallPointLandsInOneSeek)
{
    if (!rendererHasPlugin("libgstlibav.so")) {
        if (mv::test::peersMustRun())
            ADD_FAILURE() << "the renderer's GStreamer cannot decode H.264 (gstreamer1.0-libav)";
        return;
    }
    const QString path = makeMovie(folder.path(), QStringLiteral("resumed"), 20);
    ASSERT_FALSE(path.isEmpty());
    mv::test::StdoutCapture capture;
    if (sender)
        sender->stopPlayback();
    makeSender();
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
    sender->play(QUrl::fromLocalFile(path), 3);
    ASSERT_TRUE(mv::test::waitUntil(
        [&] {
            return capture.peek().filter(QStringLiteral("[DLNA] The renderer plays at")).size() > 0 ||
                   !log.starting("host.alert").isEmpty();
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    mv::test::spinEventLoop(std::chrono::milliseconds(1500));
    const QStringList lines = capture.peek();
    EXPECT_EQ(lines.filter(QStringLiteral("[DLNA] Resuming playback at 3 seconds...")).size(), 1)
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("seeking again")).isEmpty()) << lines.join(u'\n').toStdString();
    EXPECT_GE(sender->currentPosition(), 3);
}

} // namespace
