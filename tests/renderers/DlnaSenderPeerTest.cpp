// The DLNA sender against a real renderer (gmediarender) in a pair of network namespaces joined by
// a veth link, so that nothing leaves the machine. The outer test builds the namespaces and, for
// each case, starts a fresh renderer and runs that case's inner test in the client namespace.

#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderFakes.h"
#include "media/MVCaptureEngine.h"
#include "media/MVFileServer.h"
#include "media/ZRHLSMedia.h"
#include "platform/UserDefaults.h"
#include "renderers/DlnaMetadataBuilder.h"
#include "renderers/DlnaSender.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRenderingControlService.h"

#include "../media/MediaFixtures.h"
#include "ControllerQuitRig.h"
#include "GMediaRenderInnerTest.h"
#include "support/GMediaRenderPeer.h"
#include "support/PulseTestServer.h"
#include "support/TestUtils.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

constexpr const char* kInnerFlag = "MIRVANE_DLNA_NETNS_INNER";
constexpr const char* kRendererPid = "MIRVANE_DLNA_RENDERER_PID";
constexpr const char* kClientAddress = "10.98.0.1";
constexpr const char* kRendererAddress = "10.98.0.2";
constexpr const char* kClientInterface = "mvdc0";

TEST(DlnaSenderPeer, PlaysControlsAndRefusesAgainstGMediaRender)
{
    if (qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "inner run";
    if (const QString missing = mv::test::GMediaRenderPeer::missingPrerequisite(); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());

    mv::test::GMediaRenderPeer network({.tag = "dl",
                                        .clientInterface = kClientInterface,
                                        .peerInterface = "mvdr0",
                                        .clientAddress = kClientAddress,
                                        .peerAddress = kRendererAddress});
    const QString failure = network.setUp();
    if (!failure.isEmpty())
        MV_PEER_SKIP_OR_FAIL("network namespaces are not available here: " + failure.toStdString());
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());

    // A fresh renderer for every case: one that failed to play may stay wedged.
    for (const char* inner : {"Tone/DlnaSenderPeerEnds.PlaysToItsEndOnce/NativeFile",
                              "DlnaSenderPeerInner.NativeVideoWithSubtitlesPlaysToItsEndOnce",
                              "Tone/DlnaSenderPeerEnds.PlaysToItsEndOnce/HLSStream",
                              "DlnaSenderPeerInner.ResumesNearTheResumePointAndIsControlled",
                              "Road/DlnaSenderPeerQuit.StopsTheRenderer/NativeFile",
                              "Road/DlnaSenderPeerQuit.StopsTheRenderer/HLSStream",
                              "DlnaSenderPeerInner.RefusedFileGivesTheAlert",
                              "Renderer/DlnaSenderPeerLosses.EndTheStreamWithTheAlert/Killed",
                              "DlnaSenderPeerInner.MirroringPlaysOnTheRenderer",
                              "Renderer/DlnaSenderPeerLosses.EndTheStreamWithTheAlert/NetworkLost",
                              "DlnaSenderPeerInner.AnotherAudioTrackGoesOnWhereItWas"}) {
        SCOPED_TRACE(inner);
        QProcessEnvironment environment;
        environment.insert(kInnerFlag, "1");
        const auto run = network.runInnerOnFreshRenderer(
            QString::fromLatin1(inner), scratch.filePath(QString::fromLatin1(inner).replace(u'/', u'-')),
            environment, kRendererPid, 180000);
        // An inner case skips only outside CI (a missing GStreamer plugin); there it must pass.
        ASSERT_NO_FATAL_FAILURE(mv::test::GMediaRenderPeer::expectInnerPassed(run));
    }
}

// ---- Inner cases (client namespace)

class DlnaSenderPeerInner : public GMediaRenderInnerTest
{
protected:
    DlnaSenderPeerInner() : GMediaRenderInnerTest(kInnerFlag, kClientInterface, "DlnaSenderPeer") {}

    void SetUp() override
    {
        GMediaRenderInnerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        makeSender();
        host.serveCapture = [this] { return fileServer.serveCaptureStream(); };
        host.captureContentType = [this](const QString& type) {
            fileServer.setCaptureContentType(type.toUtf8());
        };
    }

    QVariantMap ask(const std::shared_ptr<UPPBasicService>& service, const QString& action,
                    const UPPBasicService::Arguments& arguments)
    {
        QVariantMap answer;
        bool answered = false;
        service->sendAction(action, arguments, [&](const QVariantMap& response, const UPPError&) {
            answer = response;
            answered = true;
        });
        mv::test::waitUntil([&] { return answered; }, std::chrono::seconds(10));
        return answer;
    }
    // The renderer's own position (RelTime of GetPositionInfo) and link (CurrentURI of GetMediaInfo).
    double rendererPosition()
    {
        return DlnaMetadataBuilder::timeInSecondsFromString(
            ask(renderer->avTransportService(), "GetPositionInfo", {{"InstanceID", "0"}})
                .value("RelTime")
                .toString());
    }
    QString rendererURI()
    {
        return ask(renderer->avTransportService(), "GetMediaInfo", {{"InstanceID", "0"}})
            .value("CurrentURI")
            .toString();
    }
    QString makeTone(int seconds)
    {
        const QString path = folder.filePath(QStringLiteral("tone%1.wav").arg(seconds));
        if (!mv::test::MediaFixtures::runFFmpeg(
                {"-f", "lavfi", "-i", QStringLiteral("sine=frequency=440:duration=%1").arg(seconds), path}))
            return {};
        return path;
    }
};

// The whole native road of a video: probe, Sink choice, subtitle extraction, the file and its
// subtitles served, the end reported once. Decoding H.264 and AAC needs GStreamer's libav plugin.
TEST_F(DlnaSenderPeerInner, NativeVideoWithSubtitlesPlaysToItsEndOnce)
{
    if (!rendererHasPlugin("libgstlibav.so"))
        MV_PEER_SKIP_OR_FAIL("the renderer's GStreamer cannot decode H.264 (gstreamer1.0-libav)");
    const QString movie = mv::test::MediaFixtures::makeMatroska(folder.path());
    ASSERT_FALSE(movie.isEmpty());
    play(movie);
    ASSERT_TRUE(mv::test::waitUntil([&] { return finished > 0 || !log.starting("host.alert").isEmpty(); },
                                    std::chrono::seconds(90)));
    EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(sender->isNativePlaybackActive());
    EXPECT_EQ(sender->transferMimeType(), "video/x-matroska");
    EXPECT_TRUE(sender->metadata().contains("text/srt")) << sender->metadata().toStdString();
}

// A tone plays to its end on the renderer, which is reported once; later reports (the poll, a
// repeated STOPPED) end nothing more. Each case runs alone, on a fresh renderer.
struct EndCase
{
    const char* name;
    bool native;        // the file as it is, else HLS
    const char* plugin; // what the renderer's GStreamer needs beyond the basics, or nullptr
    const char* pluginPackage;
    int seconds;
    const char* mimeType;
};

// gtest prints a parameter as it registers the cases: by its name, not as bytes (padding included,
// which valgrind reports as uninitialised).
void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class DlnaSenderPeerEnds : public DlnaSenderPeerInner, public ::testing::WithParamInterface<EndCase>
{
};

TEST_P(DlnaSenderPeerEnds, PlaysToItsEndOnce)
{
    const EndCase& c = GetParam();
    if (c.plugin && !rendererHasPlugin(c.plugin))
        MV_PEER_SKIP_OR_FAIL(std::string("the renderer's GStreamer lacks ") + c.plugin + " (" +
                             c.pluginPackage + ")");
    MVUserDefaults::store().setBool("UseNativePlayback", c.native);
    const QString tone = makeTone(c.seconds);
    ASSERT_FALSE(tone.isEmpty());
    play(tone);
    ASSERT_TRUE(mv::test::waitUntil([&] { return finished > 0 || !log.starting("host.alert").isEmpty(); },
                                    std::chrono::seconds(90)));
    EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(sender->isNativePlaybackActive(), c.native);
    EXPECT_EQ(sender->transferMimeType(), QLatin1String(c.mimeType));
    // The file from the file server; the stream from its own HLS server.
    const QString server = QStringLiteral("http://%1:").arg(kClientAddress);
    EXPECT_TRUE(sender->link().startsWith(server)) << sender->link().toStdString();
    EXPECT_EQ(sender->link().startsWith(server + QString::number(fileServer.listeningPort()) + u'/'),
              c.native)
        << sender->link().toStdString();
    mv::test::spinEventLoop(std::chrono::milliseconds(2500));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(log.count("host.stopPlayback"), 0);
}

INSTANTIATE_TEST_SUITE_P(Tone, DlnaSenderPeerEnds,
                         ::testing::Values(EndCase{"NativeFile", true, nullptr, nullptr, 6, "audio/x-wav"},
                                           EndCase{"HLSStream", false, "libgsthls.so",
                                                   "gstreamer1.0-plugins-bad", 12, "application/x-mpegURL"}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// "Continue" from 20 s: the renderer really plays from there (a seek it acknowledged but could not
// make yet is sent again), then takes the controls.
TEST_F(DlnaSenderPeerInner, ResumesNearTheResumePointAndIsControlled)
{
    const QString tone = makeTone(60);
    ASSERT_FALSE(tone.isEmpty());
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(tone));
    sender->play(QUrl::fromLocalFile(tone), 20);
    ASSERT_TRUE(mv::test::waitUntil([&] { return transportState() == "PLAYING"; }, std::chrono::seconds(40)));
    QElapsedTimer playing;
    playing.start();
    // The renderer's own position once the resume is done, and a little later. Ahead of the time it
    // has played: a renderer that ignored the seek and plays on from the start reaches 18 s too.
    ASSERT_TRUE(mv::test::waitUntil(
        [&] {
            const double position = rendererPosition();
            return sender->currentPosition() > 0 && position >= 18 &&
                   position > playing.elapsed() / 1000.0 + 5;
        },
        std::chrono::seconds(20)))
        << "the renderer plays at " << rendererPosition() << " after " << playing.elapsed() << " ms";
    EXPECT_LE(rendererPosition(), 22 + 1);
    mv::test::spinEventLoop(std::chrono::milliseconds(2500));
    EXPECT_GE(rendererPosition(), 20);
    EXPECT_LE(rendererPosition(), 27);

    const auto rendering = renderer->renderingControlService();
    ASSERT_TRUE(rendering);
    sender->setVolume(33.2f);
    ASSERT_TRUE(mv::test::waitUntil([&] {
        return ask(rendering, "GetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}})
                   .value("CurrentVolume") == "34";
    }));
    sender->setMute(true);
    ASSERT_TRUE(mv::test::waitUntil([&] {
        return ask(rendering, "GetMute", {{"InstanceID", "0"}, {"Channel", "Master"}}).value("CurrentMute") ==
               "1";
    }));

    sender->seek(40);
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return sender->currentPosition() >= 40; }, std::chrono::seconds(20)));

    sender->pause();
    ASSERT_TRUE(mv::test::waitUntil([&] { return transportState() == "PAUSED_PLAYBACK"; }));
    sender->play();
    ASSERT_TRUE(mv::test::waitUntil([&] { return transportState() == "PLAYING"; }));

    sender->stopPlayback();
    ASSERT_TRUE(mv::test::waitUntil([&] { return transportState() == "STOPPED"; }));
    EXPECT_EQ(finished, 0);
    EXPECT_GE(host.item->lastStoppedTime(), 40);
}

// Quitting while a tone plays: when the program's quit sequence returns, the renderer has taken
// the Stop (its own log says STOPPED after PLAYING), read without running the event loop again.
struct QuitCase
{
    const char* name;
    bool native;
    const char* plugin;
};

void PrintTo(const QuitCase& c, std::ostream* os)
{
    *os << c.name;
}

class DlnaSenderPeerQuit : public DlnaSenderPeerInner, public ::testing::WithParamInterface<QuitCase>
{
protected:
    // The renderer's log, named on its command line.
    static QString rendererLog()
    {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(qEnvironmentVariableIntValue(kRendererPid)));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QList<QByteArray> arguments = file.readAll().split('\0');
        const qsizetype index = arguments.indexOf("--logfile");
        return index >= 0 && index + 1 < arguments.size() ? QString::fromLocal8Bit(arguments[index + 1])
                                                          : QString();
    }
    // The last TransportState the renderer logged.
    static QString lastLoggedState(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray text = file.readAll();
        const QByteArray marker = "TransportState: ";
        const qsizetype at = text.lastIndexOf(marker);
        if (at < 0)
            return {};
        const qsizetype end = text.indexOf('\n', at);
        return QString::fromLatin1(text.mid(at + marker.size(), end < 0 ? -1 : end - at - marker.size()))
            .trimmed();
    }
};

TEST_P(DlnaSenderPeerQuit, StopsTheRenderer)
{
    const QuitCase& c = GetParam();
    if (c.plugin && !rendererHasPlugin(c.plugin))
        MV_PEER_SKIP_OR_FAIL(std::string("the renderer's GStreamer lacks ") + c.plugin);
    const QString log = rendererLog();
    ASSERT_FALSE(log.isEmpty()) << "the renderer's log is not known";
    MVUserDefaults::store().setBool("UseNativePlayback", c.native);
    const QString tone = makeTone(60);
    ASSERT_FALSE(tone.isEmpty());
    play(tone);
    ASSERT_TRUE(mv::test::waitUntil(
        [&] { return sender->state() == MVDeviceSenderStatePlaying && transportState() == "PLAYING"; },
        std::chrono::seconds(60)));
    ASSERT_TRUE(mv::test::waitUntil([&] { return lastLoggedState(log) == "PLAYING"; }));
    EXPECT_EQ(sender->isNativePlaybackActive(), c.native);

    {
        mv::test::ControllerQuitRig rig(sender);
        rig.quit();
    }
    QElapsedTimer clock;
    clock.start();
    while (lastLoggedState(log) != "STOPPED" && clock.elapsed() < mv::test::scaledMs(5000))
        QThread::msleep(20);
    EXPECT_EQ(lastLoggedState(log), "STOPPED");
}

INSTANTIATE_TEST_SUITE_P(Road, DlnaSenderPeerQuit,
                         ::testing::Values(QuitCase{"NativeFile", true, nullptr},
                                           QuitCase{"HLSStream", false, "libgsthls.so"}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) { return info.param.name; });

// The screen and its sound, captured (a private X display and sound server), to the renderer from
// the file server's mirroring path: it fetches the live stream and plays it.
TEST_F(DlnaSenderPeerInner, MirroringPlaysOnTheRenderer)
{
    mv::test::PulseTestServer pulse;
    if (!pulse.available())
        MV_PEER_SKIP_OR_FAIL("no sound server can run here: " + pulse.reason().toStdString());
    mv::test::XvfbTestServer x11(640, 480);
    if (!x11.available())
        MV_PEER_SKIP_OR_FAIL("no X server can run here: " + x11.reason().toStdString());
    mv::test::ScopedEnvironmentVariable display("DISPLAY", x11.display().toUtf8());
    mv::test::ScopedEnvironmentVariable session("XDG_SESSION_TYPE", "x11");
    MVCaptureEngine::sharedCaptureEngine().setCaptureScreen(
        MVCaptureEngine::Screen{QStringLiteral("screen"), QRect(0, 0, 640, 480), 1.0});
    // Counts the renderer's fetches of the live stream (called on the server's thread).
    std::atomic<int> fetches{0};
    fileServer.setCaptureStreamProvider([&fetches] {
        ++fetches;
        return MVCaptureEngine::sharedCaptureEngine().openReader();
    });

    sender->startMirroring();
    // The session's own name for the stream.
    ASSERT_TRUE(fileServer.captureStreamName().startsWith(QLatin1String("mirroring/")));
    EXPECT_EQ(sender->link(), QStringLiteral("http://%1:%2/%3")
                                  .arg(kClientAddress)
                                  .arg(fileServer.listeningPort())
                                  .arg(fileServer.captureStreamName()));
    ASSERT_TRUE(mv::test::waitUntil(
        [&] { return transportState() == "PLAYING" || !log.starting("host.alert").isEmpty(); },
        std::chrono::seconds(40)));
    // Still playing a while later: the live stream neither ended nor was refused.
    mv::test::spinEventLoop(std::chrono::seconds(6));
    EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    EXPECT_EQ(transportState(), "PLAYING");
    EXPECT_EQ(sender->state(), MVDeviceSenderStatePlaying);
    EXPECT_TRUE(sender->isMirroring());
    EXPECT_GE(fetches, 1);
    // The renderer's position moves on (on a loaded machine its pipeline may still be starting).
    EXPECT_TRUE(mv::test::waitUntil([&] { return sender->currentPosition() >= 2; }, std::chrono::seconds(30)))
        << "the renderer's position stays at " << sender->currentPosition();
    sender->stopPlayback();
    EXPECT_FALSE(MVCaptureEngine::sharedCaptureEngine().isRecording());
}

TEST_F(DlnaSenderPeerInner, RefusedFileGivesTheAlert)
{
    MVUserDefaults::store().setInteger("PlaybackStartTimeout", 4);
    const QString path = folder.filePath("broken.wav");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(64 * 1024, 'x'));
    file.close();
    // The probe finds no duration in such a file; the sender skips it as the playlist would.
    // Hand the renderer the file directly, as after a successful probe.
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
    auto media = std::make_shared<ZRHLSMedia>(path);
    media->setDuration(10);
    sender->setStreamingMedia(media);
    sender->setNativePlaybackActive(true);
    sender->setTransferMimeType("audio/x-wav");
    const QString name = fileServer.serveFileAtPath(path, "audio/x-wav");
    sender->setLink(
        QStringLiteral("http://%1:%2/%3").arg(kClientAddress).arg(fileServer.listeningPort()).arg(name));
    sender->setMetadata(sender->metadataForAudioItem(sender->link(), {}));
    sender->setAVTransportURI();

    ASSERT_TRUE(
        mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); }, std::chrono::seconds(40)));
    // The renderer's refusal, not the start time-out that a missed refusal would end in.
    EXPECT_EQ(log.starting("host.alert"), QStringList{"host.alert Failed to play on the device"})
        << host.alertInfos.join('\n').toStdString();
    EXPECT_EQ(log.count("host.stopPlayback"), 1);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
}

// The renderer goes away mid-play: the stream ends with the alert that names it, discovery starts
// again, and the resume point is kept. Killed (no goodbye), it is given up within 15 s; when the
// network goes (the client's link is taken down), the first poll that finds no route ends the
// stream, without waiting for more polls to fail.
enum class Loss
{
    KilledRenderer,
    LostNetwork,
};

struct LossCase
{
    const char* name;
    Loss loss;
};

void PrintTo(const LossCase& c, std::ostream* os)
{
    *os << c.name;
}

class DlnaSenderPeerLosses : public DlnaSenderPeerInner, public ::testing::WithParamInterface<LossCase>
{
};

TEST_P(DlnaSenderPeerLosses, EndTheStreamWithTheAlert)
{
    const LossCase& c = GetParam();
    const qint64 pid = qEnvironmentVariableIntValue(kRendererPid);
    ASSERT_GT(pid, 0);
    const QString tone = makeTone(60);
    ASSERT_FALSE(tone.isEmpty());
    play(tone);
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return sender->currentPosition() >= 2; }, std::chrono::seconds(40)));
    qint64 within = 0;
    switch (c.loss) {
    case Loss::KilledRenderer:
        ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
        within = mv::test::scaledMs(15000);
        break;
    case Loss::LostNetwork:
        ASSERT_EQ(QProcess::execute("ip", {"link", "set", kClientInterface, "down"}), 0);
        within = DlnaSender::kLostRendererAfterMs - 1;
        break;
    }
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); }, std::chrono::seconds(20)));
    EXPECT_LE(clock.elapsed(), within);
    EXPECT_EQ(log.starting("host.alert"), QStringList{"host.alert TestRenderer is no longer available"});
    EXPECT_EQ(log.count("host.restartDiscovery"), 1);
    EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
    EXPECT_FALSE(sender->isPolling());
    EXPECT_GE(host.item->lastStoppedTime(), 2);
    EXPECT_EQ(finished, 0);
    if (c.loss == Loss::LostNetwork)
        QProcess::execute("ip", {"link", "set", kClientInterface, "up"});
}

INSTANTIATE_TEST_SUITE_P(Renderer, DlnaSenderPeerLosses,
                         ::testing::Values(LossCase{"Killed", Loss::KilledRenderer},
                                           LossCase{"NetworkLost", Loss::LostNetwork}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// Another audio track of an mkv that plays natively: the stream goes on through HLS, with the
// other track, near where it was (not at 0:00), and the renderer plays it.
TEST_F(DlnaSenderPeerInner, AnotherAudioTrackGoesOnWhereItWas)
{
    if (!rendererHasPlugin("libgstlibav.so") || !rendererHasPlugin("libgsthls.so"))
        MV_PEER_SKIP_OR_FAIL("the renderer's GStreamer cannot play H.264 over HLS (gstreamer1.0-libav, "
                             "gstreamer1.0-plugins-bad)");
    MVUserDefaults::store().setFloat("StreamingBufferDuration", 10);
    const QString movie = folder.filePath("tracks.mkv");
    // A minute of small H.264 video with two AAC tracks of different tones.
    const QStringList arguments =
        QStringLiteral(
            "-f lavfi -i testsrc=size=160x120:rate=10:duration=60 "
            "-f lavfi -i sine=frequency=440:duration=60 -f lavfi -i sine=frequency=880:duration=60 "
            "-map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p -c:a aac "
            "-metadata:s:a:0 language=eng -metadata:s:a:1 language=fre")
            .split(u' ');
    ASSERT_TRUE(mv::test::MediaFixtures::runFFmpeg(arguments + QStringList{movie}));
    // Natively from 20 s on, as "Continue" starts it, rather than played there in real time.
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(movie));
    sender->play(QUrl::fromLocalFile(movie), 20);
    // Well into the file (a renderer may report a wild position while it starts one).
    ASSERT_TRUE(mv::test::waitUntil(
        [&] {
            if (!log.starting("host.alert").isEmpty())
                return true;
            const double position = rendererPosition();
            return position >= 20 && position <= 35 && sender->currentPosition() >= 20;
        },
        std::chrono::seconds(90)))
        << "the renderer plays at " << rendererPosition();
    ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    ASSERT_TRUE(sender->isNativePlaybackActive());
    const QString nativeLink = sender->link();

    // As the audio menu does.
    const auto media = sender->streamingMedia();
    ASSERT_TRUE(media && media->audioStreamWithID(1));
    const double before = sender->currentPosition();
    media->setCurrentAudioID(1);
    host.item->setSelectedAudioID(1);
    sender->restartHLS();
    EXPECT_NEAR(sender->resumePosition(), before, 1.5);

    // The renderer plays the HLS stream's link from near the switch, and gets there sooner than
    // playing from 0:00 could have brought it there.
    QElapsedTimer sincePlaying;
    ASSERT_TRUE(mv::test::waitUntil(
        [&] {
            if (!log.starting("host.alert").isEmpty())
                return true;
            if (sender->state() != MVDeviceSenderStatePlaying || sender->link() == nativeLink ||
                rendererURI() != sender->link() || transportState() != "PLAYING")
                return false;
            if (!sincePlaying.isValid())
                sincePlaying.start();
            return rendererPosition() >= before - 5;
        },
        std::chrono::seconds(120)))
        << "the renderer plays " << rendererURI().toStdString() << " at " << rendererPosition();
    ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    EXPECT_LT(sincePlaying.elapsed(), qint64(before - 6) * 1000);
    EXPECT_FALSE(sender->isNativePlaybackActive());
    EXPECT_EQ(media->currentAudioID(), 1);
    // It plays on from there, not from the start.
    mv::test::spinEventLoop(std::chrono::milliseconds(2500));
    EXPECT_EQ(transportState(), "PLAYING");
    EXPECT_GE(rendererPosition(), before - 6);
    EXPECT_LE(rendererPosition(), before + 30);
    EXPECT_GE(sender->currentPosition(), before - 6);
    EXPECT_FALSE(sender->isCachingInProgress());
    sender->stopPlayback();
    EXPECT_GE(host.item->lastStoppedTime(), before - 6);
    MVUserDefaults::store().removeObjectForKey("StreamingBufferDuration");
}

} // namespace
