// A seek to the very end of a file that a real renderer (gmediarender) plays unchanged: the item
// ends at once, on the renderer too, instead of the renderer holding there while it says PLAYING.
// The renderer runs in a network namespace of its own, joined to the test's by a veth link.

#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderFakes.h"
#include "media/MVFileServer.h"
#include "media/ZRHLSMedia.h"
#include "platform/UserDefaults.h"
#include "renderers/DlnaSender.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"

#include "../media/MediaFixtures.h"
#include "DlnaLostTargetHost.h"
#include "support/GMediaRenderPeer.h"
#include "support/TestUtils.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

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

    mv::test::GMediaRenderPeer::InnerRun run;
    // gmediarender can abort on a failed assertion of its own under load: such a run is tried
    // again on a fresh renderer. Whatever else fails counts.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(network.startRenderer(scratch.filePath(QStringLiteral("end-seek-%1.log").arg(attempt))));
        QProcessEnvironment environment;
        environment.insert(kInnerFlag, "1");
        run = network.runInner(QStringLiteral("DlnaEndSeekPeerInner.*"), environment, 240000);
        network.stopRenderer();
        if (network.rendererAbort().isEmpty() || (run.finished && run.exitCode == 0))
            break;
        std::printf("The renderer aborted on its own (%s):\n%s\n", qPrintable(network.rendererAbort()),
                    qPrintable(run.output));
    }
    ASSERT_TRUE(run.started) << run.output.toStdString();
    ASSERT_TRUE(run.finished) << "the inner test did not finish:\n" << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    const bool skipped = run.output.contains("[  SKIPPED ]");
    EXPECT_TRUE(run.output.contains("[  PASSED  ] 1 test") || (skipped && !mv::test::peersMustRun()))
        << run.output.toStdString();
    std::printf("%s\n", qPrintable(run.output));
}

// ---- Inner case (client namespace)

struct DiscoveryObserver : UPPDiscoveryDelegate
{
    QList<std::shared_ptr<UPPBasicDevice>> found;
    void discoveryDidFindDevice(UPPDiscovery*, const std::shared_ptr<UPPBasicDevice>& device) override
    {
        found.append(device);
    }
    void discoveryDidRemoveDevice(UPPDiscovery*, const std::shared_ptr<UPPBasicDevice>&) override {}
};

bool rendererDecodesVideo()
{
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu/gstreamer-1.0",
                               "/usr/lib/aarch64-linux-gnu/gstreamer-1.0", "/usr/lib/gstreamer-1.0"}) {
        if (QFile::exists(QStringLiteral("%1/libgstlibav.so").arg(QLatin1String(folder))))
            return true;
    }
    return false;
}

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

class DlnaEndSeekPeerInner : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!qEnvironmentVariableIsSet(kInnerFlag))
            GTEST_SKIP() << "runs inside the client namespace of DlnaEndSeekPeer";
        MVUserDefaults::store().setBool("UseNativePlayback", true);
        discovery.setEventSubscriptionManager(&subscriptions);
        discovery.setPreferredInterfaceProvider([] { return QString::fromLatin1(kClientInterface); });
        discovery.addBrowserObserver(&observer);
        bool found = false;
        for (int attempt = 0; attempt < 15 && !found; ++attempt) {
            discovery.startBrowsingForServices("urn:schemas-upnp-org:device:MediaRenderer:1");
            found = mv::test::waitUntil([&] { return !observer.found.isEmpty(); }, std::chrono::seconds(2));
        }
        ASSERT_TRUE(found) << "the renderer did not answer";
        renderer = std::dynamic_pointer_cast<UPPMediaRendererDevice>(discovery.availableDevices().first());
        ASSERT_TRUE(renderer);
        ASSERT_TRUE(fileServer.start(0)) << fileServer.errorString().toStdString();
        finishedObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationExternalPlaybackDidFinish, nullptr,
            [this](const mv::Notification&) { ++finished; });
    }
    void TearDown() override
    {
        if (sender)
            sender->stopPlayback();
        discovery.removeBrowserObserver(&observer);
        discovery.stopBrowsingForServices();
    }

    // A sender of its own for every file, as the controller makes one per stream.
    void play(const QString& path)
    {
        if (sender)
            sender->stopPlayback();
        finished = 0;
        log.calls.clear();
        sender = std::make_shared<DlnaSender>(renderer);
        host.serveFile = [this](const QString& file, const QString& mime, const QString& subtitle) {
            return fileServer.serveFileAtPath(file, mime, subtitle);
        };
        host.filePort = [this] { return fileServer.listeningPort(); };
        sender->setHost(&host);
        sender->setEventSubscriptionManager(&subscriptions);
        host.current = sender.get();
        host.sender = sender.get();
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
        sender->play(QUrl::fromLocalFile(path), 0);
    }
    QString transportState()
    {
        QString state;
        bool answered = false;
        renderer->avTransportService()->getTransportInfo(
            "0", [&](const QVariantMap& response, const UPPError&) {
                state = response.value("CurrentTransportState").toString();
                answered = true;
            });
        mv::test::waitUntil([&] { return answered; }, std::chrono::seconds(10));
        return state;
    }

    QTemporaryDir folder;
    UPPEventSubscriptionManager subscriptions;
    UPPDiscovery discovery;
    DiscoveryObserver observer;
    std::shared_ptr<UPPMediaRendererDevice> renderer;
    MVFileServer fileServer;
    mv::test::CallLog log;
    DlnaLostTargetHost host{log};
    std::shared_ptr<DlnaSender> sender;
    int finished = 0;
    mv::ObserverToken finishedObserver;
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
        if (c.needsVideoDecoder && !rendererDecodesVideo()) {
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
