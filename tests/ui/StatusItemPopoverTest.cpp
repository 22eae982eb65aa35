/*
 * Checks the status item popover and its window, the playlist outline in the main view, the device
 * menu's renderer choice and the status images. The Popover fixture wires an AppDelegate as the
 * program does, but with CountingHooks and RecordingStreaming. Tests can then count tooltip
 * updates, which stand for show and close reports, and see which items a double-click played. Each
 * test gets a fresh settings file, services set before applicationDidFinishLaunching, and
 * applicationWillTerminate before the popover is freed.
 */
#include "ui/StatusItemPopover.h"

#include "base/MVNotifications.h"
#include "core/AppDelegate.h"
#include "core/StreamingInterface.h"
#include "core/SystemHooks.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "ui/AppDelegatePanelHost.h"
#include "ui/MVDeviceButton.h"
#include "ui/MVImages.h"
#include "ui/MainViewController.h"
#include "ui/PopoverWindow.h"

#include "ui/MVOutlineView.h"
#include "ui/PlaylistOutlineModel.h"
#include <QApplication>
#include <QCursor>
#include <QDropEvent>
#include <QFile>
#include <QImageReader>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "support/TestUtils.h"

namespace {

struct CountingHooks : mv::SystemHooks
{
    int toolTipUpdates = 0;
    void updateMenuBarItemToolTip() override { ++toolTipUpdates; }
};

// Records what the playlist view asks of the streaming control.
struct RecordingStreaming : mv::StreamingInterface
{
    // Both playItem and playByForceItem record here, so the tests do not depend on which one a
    // double-click uses.
    std::vector<PlaylistItemPtr> played;
    int stops = 0;
    void stopPlayback() override { ++stops; }
    void doStopPlayback() override {}
    void playItem(const std::shared_ptr<PlaylistItem>& item) override { played.push_back(item); }
    void playByForceItem(const std::shared_ptr<PlaylistItem>& item) override { played.push_back(item); }
    void removeFromStoppedItemsItem(const std::shared_ptr<PlaylistItem>&) override {}
    void airPlayDeviceDidRequestSubtitles(const QVariantMap&) override {}
};

class Popover : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qputenv("MIRVANE_SECRETS", "memory");
        mv::UserDefaults::resetStandardForTesting(m_dir.filePath("settings.json"));
        view = new MainViewController(&host);
        popover = std::make_unique<mv::StatusItemPopover>(&controller, view, /*trayAvailable=*/false);
        AppDelegate::Services services;
        services.mainView = view;
        services.popover = popover.get();
        services.systemHooks = &hooks;
        services.streaming = &streaming;
        controller.setServices(services);
        controller.applicationDidFinishLaunching({"auto"});
    }
    void TearDown() override
    {
        controller.applicationWillTerminate();
        // The popover is freed after applicationWillTerminate, so the controller finishes with it
        // while it still exists, and before settings are reset.
        popover.reset();
        mv::UserDefaults::resetStandardForTesting();
    }

    QTemporaryDir m_dir;
    AppDelegate controller;
    CountingHooks hooks;
    RecordingStreaming streaming;
    // host is declared after controller because it is built from it, and members are initialised
    // in declaration order.
    mv::AppDelegatePanelHost host{controller};
    MainViewController* view = nullptr;
    std::unique_ptr<mv::StatusItemPopover> popover;
};

TEST_F(Popover, WithoutATrayItIsAnOrdinaryWindowThatReportsShowAndClose)
{
    EXPECT_FALSE(popover->hasTray());
    EXPECT_TRUE(popover->window()->isFramed());
    controller.showPopover();
    EXPECT_TRUE(popover->isShown());
    // One show gives one tooltip update, the count later steps compare against.
    EXPECT_EQ(hooks.toolTipUpdates, 1);

    // Lowering and raising around a dialog is not a close.
    controller.ensurePopoverWindowLevelTornOffMenu();
    // These two calls lower and raise the popover; the count staying at 1 shows they report
    // neither a show nor a close.
    controller.ensurePopoverWindowLevelStatusWindow();
    EXPECT_EQ(hooks.toolTipUpdates, 1);

    // Closed by the window manager: the controller hears of it.
    popover->window()->close();
    EXPECT_FALSE(popover->isShown());
    // A close by the window itself reaches the controller as the second update.
    EXPECT_EQ(hooks.toolTipUpdates, 2);
    controller.togglePopover();
    EXPECT_TRUE(popover->isShown());
    controller.togglePopover();
    EXPECT_FALSE(popover->isShown());
}

TEST(PopoverWindowFrameless, KeepsItsPlaceWhenTheLevelChanges)
{
    mv::PopoverWindow window(/*framed=*/false);
    int shows = 0;
    int closes = 0;
    QObject::connect(&window, &mv::PopoverWindow::didShow, [&] { ++shows; });
    QObject::connect(&window, &mv::PopoverWindow::didClose, [&] { ++closes; });
    window.show();
    window.move(40, 50);
    // Changing window flags in Qt hides a window, so the test checks it is still visible, keeps
    // its position and emitted didShow only once.
    window.setRaised(false);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    window.setRaised(true);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(window.pos(), QPoint(40, 50));
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(closes, 0);
}

TEST_F(Popover, TheOutlineFollowsThePlaylistAndTakesDrops)
{
    const QString path = m_dir.filePath("song.mp3");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();

    QWidget* target = view->outlineView()->viewport();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // The drag enter must be accepted for the view to take the drop sent next.
    QApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    PlaylistOutlineModel* model = view->outlineModel();
    const QModelIndex media = model->index(1, 0);
    ASSERT_TRUE(mv::test::waitUntil([&] { return model->itemAt(model->index(0, 0, media)) != nullptr; }));
    // The row's text only has to start with the file name, since it may carry more after it.
    EXPECT_TRUE(model->index(0, 0, media).data().toString().startsWith("song.mp3"));
    EXPECT_EQ(controller.playlist().size(), 1u);

    // A double-click plays the row.
    view->outlineViewDoubleClicked(model->index(0, 0, media));
    ASSERT_EQ(streaming.played.size(), 1u);
    EXPECT_EQ(streaming.played[0], controller.playlist()[0]);

    controller.doClearPlaylist();
    // After clearing, the media group's first child is the empty-playlist hint row.
    EXPECT_EQ(model->kindOf(model->index(0, 0, media)), PlaylistOutlineModel::RowEmptyHint);
}

// With two renderers the one chosen in the device menu is the controller's target (the first one
// found was always taken before, and nothing showed which).
TEST_F(Popover, TheChosenRendererIsTheControllersTarget)
{
    // The two entries differ only in name and udn, so the chosen udn shows which one the
    // controller took.
    auto renderer = [](const QString& name, const QString& udn) {
        mv::DeviceListEntry entry;
        entry.selection = {MVDeviceTypeDlna, QString(), 0, udn};
        entry.name = name;
        return entry;
    };
    host.setDeviceLister([&](MVDeviceType type) {
        return type == MVDeviceTypeDlna
                   ? QList<mv::DeviceListEntry>{renderer("First", "uuid:1"), renderer("Second", "uuid:2")}
                   : QList<mv::DeviceListEntry>();
    });
    std::unique_ptr<QMenu> menu(view->constructDeviceMenu(true));
    ASSERT_GE(menu->actions().size(), 2);
    EXPECT_TRUE(menu->actions().at(0)->isChecked()); // nothing chosen yet: the first is marked
    menu->actions().at(1)->trigger();
    EXPECT_EQ(controller.deviceType(), MVDeviceTypeDlna);
    EXPECT_EQ(controller.udn(), QStringLiteral("uuid:2"));
    // A rebuilt menu shows the choice: the check mark moves to the second entry.
    menu.reset(view->constructDeviceMenu(true));
    EXPECT_FALSE(menu->actions().at(0)->isChecked());
    EXPECT_TRUE(menu->actions().at(1)->isChecked());
    EXPECT_EQ(view->btnDevice()->toolTip(), QStringLiteral("Second"));
    // The lister captures this test's locals by reference, so it is removed before they go out of
    // scope.
    host.setDeviceLister(nullptr);
}

// The status item's images are SVG files: without the image plugin the icon is blank.
TEST(StatusItemImages, TheSvgImagesRender)
{
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("svg"));
    for (const char* name : {"menuBarIconNormal", "menuBarIconActive"}) {
        SCOPED_TRACE(name);
        const QImage image = MVImages::pixmap(QString::fromLatin1(name)).toImage();
        ASSERT_FALSE(image.isNull());
        // Counting pixels with nonzero alpha, and requiring more than 10, rules out an image of
        // the right size that draws nothing.
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                opaque += image.pixelColor(x, y).alpha() > 0;
        EXPECT_GT(opaque, 10);
        // imagePath gives the file that QIcon loads, checked at 22 pixels.
        EXPECT_FALSE(QIcon(mv::StatusItemPopover::imagePath(QString::fromLatin1(name))).pixmap(22).isNull());
    }
}

// Placed before its size was known, the popover reached past the screen's edge.
TEST(PopoverPlacement, TheWholePopoverIsOnTheScreen)
{
    AppDelegate controller;
    auto* content = new QWidget();
    content->setMinimumSize(420, 560); // more than the window was given
    mv::StatusItemPopover popover(&controller, content, /*trayAvailable=*/true);
    // The cursor sits 2 pixels inside the top-right corner, so a popover placed at the cursor
    // would run past the right edge.
    QCursor::setPos(QGuiApplication::primaryScreen()->availableGeometry().topRight() + QPoint(-2, 2));
    popover.show();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = popover.window()->geometry();
    // A width of at least 420 shows the content's minimum was applied before the window was
    // placed.
    EXPECT_GE(frame.width(), 420);
    EXPECT_TRUE(available.contains(frame))
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    popover.close();
}

} // namespace
