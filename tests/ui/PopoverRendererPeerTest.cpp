// The program's popover against a real renderer (gmediarender in a pair of network namespaces):
// the user chooses the renderer in the device menu, double-clicks a playlist row, sees the
// now-playing panel with a moving position and clicks the volume slider's groove (with xdotool,
// through the X server), which sets the renderer's volume to the point clicked. The outer test
// builds the namespaces and runs the inner one in the client namespace, wired as the program
// wires itself.
#include "base/MVUserDefaults.h"
#include "core/AppDelegate.h"
#include "core/StreamingControl.h"
#include "media/MVMirroringSupport.h"
#include "platform/UserDefaults.h"
#include "renderers/MVDiscoveryCoordinator.h"
#include "renderers/MVSenderFactory.h"
#include "renderers/UPPDiscovery.h"
#include "ui/AppDelegatePanelHost.h"
#include "ui/MVDeviceButton.h"
#include "ui/MVStreamingMediaViewController.h"
#include "ui/MainViewController.h"
#include "ui/MainViewSystemHooks.h"
#include "ui/PopoverWindow.h"
#include "ui/ProgramDeviceLists.h"
#include "ui/StatusItemPopover.h"

#include "../media/MediaFixtures.h"
#include "support/GMediaRenderPeer.h"
#include "support/TestUtils.h"
#include "support/XvfbServer.h"

#include "ui/MVOutlineView.h"
#include "ui/PlaylistOutlineModel.h"
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSlider>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr const char* kInnerFlag = "MIRVANE_POPOVER_NETNS_INNER";
constexpr const char* kClientInterface = "mvuc0";
constexpr const char* kRendererLog = "MIRVANE_POPOVER_RENDERER_LOG"; // what gmediarender writes

TEST(PopoverRendererPeer, ChoosesTheRendererPlaysARowAndShowsTheMovingPosition)
{
    // Both tests sit in one file. The inner flag is set only in the environment built below for
    // runInner, so the outer test skips itself in the child run and the inner test skips itself in
    // an ordinary run.
    if (qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "inner run";
    if (const QString missing = mv::test::GMediaRenderPeer::missingPrerequisite(); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());
    // kClientInterface is also the name the inner test sets as the preferred network interface, so
    // discovery there goes over this link to the renderer.
    mv::test::GMediaRenderPeer network({.tag = "ui",
                                        .clientInterface = kClientInterface,
                                        .peerInterface = "mvur0",
                                        .clientAddress = "10.97.0.1",
                                        .peerAddress = "10.97.0.2"});
    // setUp returns an empty string on success; any text is the reason handed on to
    // MV_PEER_SKIP_OR_FAIL.
    const QString failure = network.setUp();
    if (!failure.isEmpty())
        MV_PEER_SKIP_OR_FAIL("network namespaces are not available here: " + failure.toStdString());
    // scratch outlives stopRenderer, so the log path stays valid both for the renderer writing it
    // and for the inner test reading it.
    QTemporaryDir scratch;
    // The popover on a real X server (Xvfb), as a user would see it.
    mv::test::XvfbServer xvfb;
    if (!xvfb.available())
        MV_PEER_SKIP_OR_FAIL(xvfb.reason().toStdString());
    // The inner test gets this log path through kRendererLog and reads it to see the volume the
    // renderer took.
    ASSERT_TRUE(network.startRenderer(scratch.filePath("renderer.log")));
    QProcessEnvironment environment;
    environment.insert(kInnerFlag, "1");
    environment.insert(kRendererLog, scratch.filePath("renderer.log"));
    // DISPLAY points the inner run at Xvfb, and the xcb platform puts the popover on that X
    // server. The inner test checks this with platformName, and xdotool clicks on that server too.
    environment.insert("DISPLAY", xvfb.display());
    environment.insert("QT_QPA_PLATFORM", "xcb");
    // The filter runs only the inner suite, with 180000 ms for the whole inner run.
    const auto run = network.runInner(QStringLiteral("PopoverRendererPeerInner.*"), environment, 180000);
    // The renderer is stopped before the asserts, so a failed assert cannot return early and leave
    // it running.
    network.stopRenderer();
    ASSERT_TRUE(run.started) << run.output.toStdString();
    ASSERT_TRUE(run.finished) << "the inner test did not finish:\n" << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // Exit code 0 also holds when the inner test skipped or the filter matched nothing. Requiring
    // one passed test rules both out.
    EXPECT_TRUE(run.output.contains("[  PASSED  ] 1 test")) << run.output.toStdString();
    // The inner output is printed even on success, so its log shows in the outer test's output.
    std::printf("%s\n", qPrintable(run.output));
}

TEST(PopoverRendererPeerInner, ChoosesTheRendererPlaysARowAndShowsTheMovingPosition)
{
    if (!qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "runs inside the client namespace of PopoverRendererPeer";
    QTemporaryDir folder;
    // Settings go to a fresh file in the temporary folder, so the preferred interface and volume
    // written here do not touch real settings.
    mv::UserDefaults::resetStandardForTesting(folder.filePath("settings.json"));
    MVUserDefaults::setPreferredNetworkInterface(QString::fromLatin1(kClientInterface));
    const QString tone = folder.filePath("tone.wav");
    // ffmpeg writes a 30-second 440 Hz sine WAV, long enough for the position to keep moving
    // during the waits below.
    ASSERT_TRUE(
        mv::test::MediaFixtures::runFFmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=30", tone}));

    // The program's wiring, without a tray.
    AppDelegate controller;
    MVDiscoveryCoordinator discovery(controller);
    mv::ProgramDeviceLists deviceLists(&discovery, UPPDiscovery::sharedInstance());
    mv::AppDelegatePanelHost host(controller);
    // The device menu gets its entries from the real discovery through this lister.
    host.setDeviceLister([&deviceLists](MVDeviceType type) { return deviceLists.devices(type); });
    auto* view = new MainViewController(&host);
    mv::StatusItemPopover popover(&controller, view, /*trayAvailable=*/false);
    mv::MainViewSystemHooks hooks(&controller);
    hooks.setToolTipUpdater([&host] { host.updateMenuBarItemToolTip(); });
    hooks.setSearchStateListener([view] { view->lookingForDevicesChanged(); });
    mv::StreamingControl streaming(controller);
    MVMirroringSupport mirroring;
    streaming.setMirroringSupport(&mirroring);
    MVSenderFactory senders(&discovery);
    AppDelegate::Services services;
    services.mainView = view;
    services.popover = &popover;
    services.systemHooks = &hooks;
    services.discovery = &discovery;
    services.streaming = &streaming;
    services.senderFactory = &senders;
    // Services are set before applicationDidFinishLaunching, as in the other popover tests, so
    // launching finds the view, popover, hooks, discovery, streaming and senders.
    controller.setServices(services);
    controller.applicationDidFinishLaunching({"auto"});
    controller.showPopover();
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

    // The renderer shows up in the device menu; the user chooses it.
    QAction* entry = nullptr;
    // Discovery may find the renderer at any time within 40 seconds, so each poll builds a fresh
    // menu.
    const bool listed = mv::test::waitUntil(
        [&] {
            // The unique_ptr deletes each menu, with its actions, from a poll that did not find
            // the renderer.
            std::unique_ptr<QMenu> menu(view->constructDeviceMenu(true));
            for (QAction* action : menu->actions())
                if (action->text() == QStringLiteral("TestRenderer") && action->data().isValid())
                    entry = action;
            if (entry)
                menu.release()->setParent(view); // keep the entry for the click
            return entry != nullptr;
        },
        std::chrono::seconds(40));
    ASSERT_TRUE(listed) << "the renderer did not appear in the device menu";
    entry->trigger();
    EXPECT_EQ(controller.deviceType(), MVDeviceTypeDlna);
    EXPECT_EQ(view->btnDevice()->toolTip(), QStringLiteral("TestRenderer"));

    // A double-click on the row plays it there.
    controller.openFiles({tone});
    PlaylistOutlineModel* model = view->outlineModel();
    // Row 1 at the top level is the media group, and its child 0 is the first playlist item; the
    // wait covers adding that finishes later.
    const QModelIndex media = model->index(1, 0);
    ASSERT_TRUE(mv::test::waitUntil([&] { return model->itemAt(model->index(0, 0, media)) != nullptr; },
                                    std::chrono::seconds(20)));
    // Preparing playback on the renderer can take up to 60 seconds; on timeout the message shows
    // which panel tag was shown instead.
    view->outlineViewDoubleClicked(model->index(0, 0, media));
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return view->currentViewTag() == MainViewController::PanelNowPlaying; },
                            std::chrono::seconds(60)))
        << "preparing: " << view->currentViewTag();
    EXPECT_EQ(view->btnDevice()->stateImage(), QStringLiteral("activeStreamIcon"));
    auto* elapsed = view->streamingMediaVC()->findChild<QLabel*>(QStringLiteral("lblTimeElapsed"));
    ASSERT_NE(elapsed, nullptr);
    // The position moves on the panel.
    QStringList seen{elapsed->text()};
    const bool moving = mv::test::waitUntil(
        [&] {
            if (seen.last() != elapsed->text())
                seen << elapsed->text();
            return seen.size() >= 3;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(moving) << seen.join(QStringLiteral(", ")).toStdString();
    // A value above 0 shows the time slider followed the position as well as the label.
    EXPECT_GT(view->streamingMediaVC()->timeSlider()->value(), 0);

    // A click at three quarters of the volume groove, through the X server.
    QSlider* volume = view->streamingMediaVC()->volumeSlider();
    ASSERT_TRUE(volume->isEnabled());
    // The option is filled as the slider itself would fill it, so subControlRect returns the same
    // groove and handle geometry the slider uses.
    QStyleOptionSlider option;
    option.initFrom(volume);
    option.orientation = volume->orientation();
    option.minimum = volume->minimum();
    option.maximum = volume->maximum();
    option.sliderPosition = option.sliderValue = volume->value();
    const QRect groove =
        volume->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, volume);
    const QRect handle =
        volume->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, volume);
    // The handle's centre runs from groove.x()+handle.width()/2 across
    // groove.width()-handle.width() pixels. For example, with groove x 0, width 100 and handle
    // width 20, the point is 10+80*3/4 = 70. mapToGlobal gives the screen coordinates xdotool
    // needs.
    const QPoint point = volume->mapToGlobal(QPoint(
        groove.x() + handle.width() / 2 + (groove.width() - handle.width()) * 3 / 4, handle.center().y()));
    QProcess xdotool;
    xdotool.start(QStandardPaths::findExecutable(QStringLiteral("xdotool")),
                  {"mousemove", QString::number(point.x()), QString::number(point.y()), "click", "1"});
    ASSERT_TRUE(xdotool.waitForStarted(mv::test::scaledMs(10000)));
    // The result of this wait is not checked; the volume checks below report it if the click did
    // not land.
    mv::test::waitUntil([&] { return xdotool.state() == QProcess::NotRunning; });
    // At three quarters: the slider's 75 within a pixel or two (a page step from the renderer's
    // 100 would have been 90), and the renderer takes it.
    EXPECT_TRUE(mv::test::waitUntil([&] { return std::abs(MVUserDefaults::volume() - 75.f) <= 2.f; }))
        << "the volume after the click: " << MVUserDefaults::volume();
    QString rendererLog;
    // The whole log is re-read on each poll because the renderer keeps appending to it.
    const bool taken = mv::test::waitUntil([&] {
        QFile file(qEnvironmentVariable(kRendererLog));
        if (file.open(QIODevice::ReadOnly))
            rendererLog = QString::fromUtf8(file.readAll());
        // The range 73 to 77 matches the tolerance above, and \b keeps a longer number such as
        // Volume: 750 from matching.
        return rendererLog.contains(QRegularExpression(QStringLiteral("Volume: 7[3-7]\\b")));
    });
    EXPECT_TRUE(taken) << rendererLog.toStdString();

    controller.stopPlayback();
    EXPECT_TRUE(view->controlsTargetView()->isHidden());
    // Terminate runs last and while the local services declared after controller still exist,
    // since they are destroyed before it.
    controller.applicationWillTerminate();
}

} // namespace
