// A real renderer (gmediarender) that was lost while it played a file and comes back: it plays on
// from its buffer, and once discovery finds it again it is told to stop. The renderer runs in a
// network namespace of its own, joined to the test's by a veth link.

#include "core/AppDelegate.h"
#include "core/StreamingControl.h"
#include "renderers/MVDiscoveryCoordinator.h"

#include "../media/MediaFixtures.h"
#include "GMediaRenderInnerTest.h"
#include "support/GMediaRenderPeer.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace {

constexpr const char* kInnerFlag = "MIRVANE_DLNA_FOUND_AGAIN_INNER";
constexpr const char* kRendererPid = "MIRVANE_DLNA_FOUND_AGAIN_PID";
constexpr const char* kClientInterface = "mvfc0";

TEST(DlnaFoundAgainPeer, ARendererFoundAgainStopsPlayingTheEndedSession)
{
    if (qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "inner run";
    if (const QString missing = mv::test::GMediaRenderPeer::missingPrerequisite(); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());

    mv::test::GMediaRenderPeer network({.tag = "fa",
                                        .clientInterface = kClientInterface,
                                        .peerInterface = "mvfr0",
                                        .clientAddress = "10.94.0.1",
                                        .peerAddress = "10.94.0.2"});
    const QString failure = network.setUp();
    if (!failure.isEmpty())
        MV_PEER_SKIP_OR_FAIL("network namespaces are not available here: " + failure.toStdString());
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());

    QProcessEnvironment environment;
    environment.insert(kInnerFlag, "1");
    const auto run = network.runInnerOnFreshRenderer(QStringLiteral("DlnaFoundAgainPeerInner.*"),
                                                     scratch.filePath(QStringLiteral("found-again")),
                                                     environment, kRendererPid, 180000);
    mv::test::GMediaRenderPeer::expectInnerPassed(run);
}

// ---- Inner case (client namespace)

class DlnaFoundAgainPeerInner : public GMediaRenderInnerTest
{
protected:
    DlnaFoundAgainPeerInner() : GMediaRenderInnerTest(kInnerFlag, kClientInterface, "DlnaFoundAgainPeer") {}

    void SetUp() override
    {
        GMediaRenderInnerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        AppDelegate::Services services;
        services.streaming = &streaming;
        services.discovery = &coordinator;
        controller.setServices(services);
        discovery.addBrowserObserver(&coordinator);
    }
    void TearDown() override
    {
        discovery.removeBrowserObserver(&coordinator);
        GMediaRenderInnerTest::TearDown();
    }

    AppDelegate controller;
    mv::StreamingControl streaming{controller};
    MVDiscoveryCoordinator coordinator{controller, &discovery};
};

// Two minutes of a tone small enough (16 kB a second) for the renderer to hold much of it: frozen
// until the program gives it up, then thawed, it plays on from what it holds, and is stopped once
// found again. The file stays served here, so only the Stop can end it.
TEST_F(DlnaFoundAgainPeerInner, ARendererThawedAfterItWasLostIsStopped)
{
    const pid_t pid = static_cast<pid_t>(qEnvironmentVariableIntValue(kRendererPid));
    ASSERT_GT(pid, 0);
    const QString tone = folder.filePath(QStringLiteral("tone.wav"));
    ASSERT_TRUE(mv::test::MediaFixtures::runFFmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=440:duration=120", "-ar", "8000", "-ac", "1", tone}));

    makeSender();
    sender->setLostRendererTimeout(2000);
    play(tone);
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return sender->currentPosition() >= 2; }, std::chrono::seconds(60)));
    ASSERT_TRUE(sender->isNativePlaybackActive());
    // From here the program's controller is the sender's host, as in the program.
    controller.setDeviceType(MVDeviceTypeDlna);
    controller.setUdn(renderer->udn());
    sender->setHost(&streaming);
    controller.setDeviceSender(sender);
    controller.setStreamingActive(true);

    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const bool lost =
        mv::test::waitUntil([&] { return !controller.isStreamingActive(); }, std::chrono::seconds(40));
    const auto foundBefore = observer.found.size();
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(lost) << "the frozen renderer was not given up";
    EXPECT_EQ(controller.deviceType(), MVDeviceTypeNone);

    ASSERT_TRUE(
        mv::test::waitUntil([&] { return observer.found.size() > foundBefore; }, std::chrono::seconds(30)))
        << "the renderer was not found again";
    QElapsedTimer sinceFound;
    sinceFound.start();
    QString state;
    EXPECT_TRUE(mv::test::waitUntil(
        [&] {
            state = transportState();
            return state == "STOPPED";
        },
        std::chrono::seconds(8)))
        << "the renderer is " << state.toStdString() << " " << sinceFound.elapsed()
        << " ms after it was found again";
    EXPECT_TRUE(mv::test::waitUntil([&] { return coordinator.foundAgainChecksRunning() == 0; }));
}

} // namespace
