// Pictures of the panels with sample content, light and dark, for people to look at. Disabled:
// scripts/screenshots runs it under Xvfb with MIRVANE_SCREENSHOTS_DIR set. Nothing is compared.
#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "ui/MVAboutWindowController.h"
#include "ui/MVButton.h"
#include "ui/MVColors.h"
#include "ui/MVImages.h"
#include "ui/MVMirroringViewController.h"
#include "ui/MVPreparingToStreamViewController.h"
#include "ui/MVStreamingMediaViewController.h"
#include "ui/MainViewController.h"
#include "ui/ScreenMirroringInfoViewController.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "FakeMainViewHost.h"

namespace {

// Starts from a default palette and overrides the roles the panels paint with. Alternate rows and
// buttons share the window colour, and disabled window and button text share one grey.
QPalette darkPalette()
{
    QPalette palette;
    const QColor window(45, 45, 48), base(30, 30, 32), text(235, 235, 235);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Highlight, QColor(64, 155, 255));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(100, 175, 255));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    palette.setColor(QPalette::Mid, QColor(80, 80, 84));
    return palette;
}

// Shows the widget and waits 50 ms so it is laid out and painted, then grabs the widget's own
// rendering rather than the screen. A failed write is reported with its path.
void save(QWidget* widget, const QString& folder, const QString& name)
{
    widget->show();
    QTest::qWait(50);
    const QString path = folder + u'/' + name + QStringLiteral(".png");
    EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
    widget->hide();
}

// A menu is popped up at a fixed point before the grab, then grabbed the same way and hidden.
void saveMenu(QMenu* menu, const QString& folder, const QString& name)
{
    menu->popup(QPoint(100, 100));
    QTest::qWait(50);
    const QString path = folder + u'/' + name + QStringLiteral(".png");
    EXPECT_TRUE(menu->grab().save(path)) << path.toStdString();
    menu->hide();
}

// The Start and Stop buttons as the popover shows them.
QWidget* startStopButtons()
{
    // The caller owns the returned strip, and the three buttons are its children. Each look sets a
    // title, image, appearance value, enabled flag and title colour: Start enabled, Stop, and
    // Start disabled in the disabled text colour.
    auto* strip = new QWidget();
    auto* layout = new QHBoxLayout(strip);
    const QString startTitle = QStringLiteral("Start");
    const QString stopTitle = QStringLiteral("Stop");
    struct Look
    {
        QString title, image;
        unsigned appearance;
        bool enabled;
        QColor colour;
    };
    const Look looks[] = {
        {startTitle, QStringLiteral("iconStart"), 0, true, Qt::white},
        {stopTitle, QStringLiteral("iconStop"), 1, true, MVColors::secondaryButtonTitleColor()},
        {startTitle, QStringLiteral("iconStartDisabled"), 0, false, MVColors::disabledControlTextColor()},
    };
    for (const Look& look : looks) {
        auto* button = new MVButton(QStringLiteral("btnToggleStreaming"), strip);
        button->setText(look.title);
        button->setAttributedTitle(MVAttributedTitle{look.title, look.colour});
        MVImages::setButtonImage(button, look.image);
        button->setCurrentAppearance(look.appearance);
        button->setEnabled(look.enabled);
        button->setFixedSize(150, 28);
        layout->addWidget(button);
    }
    return strip;
}

// The DISABLED_ prefix makes googletest skip this test unless disabled tests are asked for.
// Without the output folder variable it fails at once instead of writing nowhere.
TEST(PanelScreenshots, DISABLED_Screenshots)
{
    const QString folder = qEnvironmentVariable("MIRVANE_SCREENSHOTS_DIR");
    ASSERT_FALSE(folder.isEmpty()) << "set MIRVANE_SCREENSHOTS_DIR";
    // The folder is created if needed. The settings go to a temporary file, so the volume set
    // below is not stored in the user's settings.
    QDir().mkpath(folder);
    QTemporaryDir dir;
    mv::UserDefaults::resetStandardForTesting(dir.filePath("settings.json"));
    // Fusion gives the same look on every desktop; its standard palette is kept as the light one
    // and put back at the end.
    qApp->setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette light = qApp->style()->standardPalette();

    // Each panel is shot twice, light then dark, and the suffix names the palette in the file
    // name.
    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette() : light);
        const QString suffix = dark ? QStringLiteral("-dark") : QStringLiteral("-light");

        // The fake host describes what the panels show: an item, streaming on and a 596 s
        // duration.
        FakePanelHost host;
        host.item =
            std::make_shared<PlaylistItem>(QUrl::fromLocalFile(QStringLiteral("/films/Big Buck Bunny.mkv")));
        host.streamingActive = true;
        host.duration = 596;
        MVUserDefaults::setVolume(60);

        MVPreparingToStreamViewController preparing;
        preparing.resize(360, 76);
        // Sample status text; both buttons get a false flag and empty callbacks.
        preparing.lblStatusText()->setText(QStringLiteral("Extracting subtitles… 42%"));
        preparing.setButton(preparing.btnSkip(), false, [] {});
        preparing.setButton(preparing.btnCancel(), false, [] {});
        save(&preparing, folder, QStringLiteral("preparing") + suffix);

        MVStreamingMediaViewController nowPlaying(&host);
        nowPlaying.resize(360, MVStreamingMediaViewController::kPanelHeight);
        nowPlaying.setTitle(host.item->title());
        // The thumb is at 75 s of 596 s, and the time label is filled from the same two values.
        nowPlaying.setTimeSlider(596, 75);
        nowPlaying.updateTimeDisplayStringWithCurrentTime(75, 596);
        nowPlaying.setVolumeControlsEnabled(true);
        save(&nowPlaying, folder, QStringLiteral("now-playing") + suffix);

        // The same host is then switched to mirroring without audio and without the driver. After
        // each change of flags, the volume controls are updated and the panel is resized to
        // panelHeight() again before the shot.
        host.item.reset();
        host.mirroring = true;
        host.withoutAudio = true;
        host.driverInstalled = false;
        MVMirroringViewController mirroring(&host);
        mirroring.setDisplayInfo(QStringLiteral("Screen 1 (1920 × 1080): Live"));
        mirroring.updateToolTips();
        mirroring.updateVolumeControls();
        mirroring.resize(360, mirroring.panelHeight());
        save(&mirroring, folder, QStringLiteral("mirroring-without-driver") + suffix);
        host.withoutAudio = false;
        host.driverInstalled = true;
        mirroring.updateVolumeControls();
        mirroring.resize(360, mirroring.panelHeight());
        save(&mirroring, folder, QStringLiteral("mirroring") + suffix);

        ScreenMirroringInfoViewController tip;
        save(&tip, folder, QStringLiteral("mirroring-tip") + suffix);
        // The tip is shot as created, then again with sound unavailable.
        tip.setSoundAvailable(false);
        save(&tip, folder, QStringLiteral("mirroring-tip-without-driver") + suffix);

        // Given a name and two version strings; adjustSize fits the window to its content.
        MVAboutWindowController about(
            {QStringLiteral("Mirvane"), QStringLiteral("0.1"), QStringLiteral("0.1.0")});
        about.adjustSize();
        save(&about, folder, QStringLiteral("about") + suffix);

        // The strip has no parent, so the unique_ptr deletes it and its buttons.
        std::unique_ptr<QWidget> buttons(startStopButtons());
        save(buttons.get(), folder, QStringLiteral("buttons") + suffix);

        // The whole popover in each phase.
        FakeMainViewHost main;
        // One found DLNA receiver, also selected, and four items of 596 s each. The last is marked
        // as failed to play, so the idle shot includes a missing file.
        main.found[MVDeviceTypeDlna] = {
            upnpDevice(MVDeviceTypeDlna, QStringLiteral("Living Room TV"), "uuid:1")};
        main.selection = main.found[MVDeviceTypeDlna].first().selection;
        for (const char* name : {"Big Buck Bunny.mkv", "Sintel.mp4", "Podcast.mp3", "Moved Away.mkv"}) {
            auto item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(QStringLiteral("/films/") + name));
            item->setLength(596);
            main.items.push_back(item);
        }
        main.items.back()->setFailedToPlay(true);
        main.item = main.items.front();
        main.duration = 596;
        MainViewController popover(&main);
        popover.resize(360, 480);
        save(&popover, folder, QStringLiteral("popover-idle") + suffix);
        // The row menu of an item, and the device menu when the search cannot run.
        std::unique_ptr<QMenu> rowMenu(popover.contextualMenuForPlaylistItem(main.items[1], true));
        saveMenu(rowMenu.get(), folder, QStringLiteral("row-menu") + suffix);
        // The failure is posted through the default notification center with the type as a 64-bit
        // integer and an error message, before constructDeviceMenu builds the menu.
        for (const MVDeviceType type : {MVDeviceTypeAirPlay, MVDeviceTypeChromecast})
            mv::NotificationCenter::defaultCenter().post(
                MVNotificationDeviceDiscoveryFailed, nullptr,
                {{MVUserInfoKeyDeviceType, qint64(type)},
                 {MVUserInfoKeyError, QStringLiteral("The Avahi daemon could not browse: not running")}});
        std::unique_ptr<QMenu> deviceMenu(popover.constructDeviceMenu(true));
        // The unique_ptr owns the menu, so delete-on-close is turned off to keep it the only
        // owner.
        deviceMenu->setAttribute(Qt::WA_DeleteOnClose, false);
        saveMenu(deviceMenu.get(), folder, QStringLiteral("device-menu-without-discovery") + suffix);
        mv::NotificationCenter::defaultCenter().post(MVNotificationDeviceDiscoveryRestarted);

        // Preparing to stream to a receiver with a long name.
        main.friendlyName =
            QStringLiteral("Receiver in the far corner of the ").repeated(4).left(117) + "End";
        main.streamingActive = true;
        // prepareToStream followed by showControls puts the popover in its preparing phase for the
        // shot.
        popover.prepareToStream();
        popover.showControls();
        save(&popover, folder, QStringLiteral("popover-preparing-long-name") + suffix);
        main.friendlyName = QStringLiteral("Living Room TV");
        popover.prepareToStream();
        // The phase and action titles come from status message keys, each with the value 1 and
        // empty callbacks; progress is set to 42 percent.
        popover.setPhaseTitle(Localizer::localizedStringForKey(QStringLiteral("hlsStatusMsg1")), 1, {[] {}},
                              {});
        popover.setActionTitle(Localizer::localizedStringForKey(QStringLiteral("hlsStatusMsg4")), 1, {[] {}},
                               {[] {}});
        popover.updateProgress(0.42);
        save(&popover, folder, QStringLiteral("popover-preparing") + suffix);
        // The host's sender state is set to 10 and the first item is marked playing. Setting up at
        // 75 s and reloading the playlist gives the now-playing shot with its playing row.
        main.state = 10;
        main.items.front()->setState(MVPlaylistItemStatePlaying);
        popover.setupUIForStreamingMediaWithStartTime(75);
        popover.reloadPlaylist();
        save(&popover, folder, QStringLiteral("popover-now-playing") + suffix);
        // The item is put back to not playing and cleared, and the primary screen is marked as
        // mirrored before the mirroring phase is set up.
        main.items.front()->setState(MVPlaylistItemStateNotPlaying);
        main.item.reset();
        main.mirroring = true;
        main.mirrored = QGuiApplication::primaryScreen();
        popover.prepareToStream();
        popover.setupUIForMirroring();
        save(&popover, folder, QStringLiteral("popover-mirroring") + suffix);
    }
    // Restores the light palette, so any test run later in the same process is not painted dark.
    QApplication::setPalette(light);
}

} // namespace
