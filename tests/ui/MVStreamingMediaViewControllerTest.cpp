// The now-playing panel against a fake controller: time display, seeking, volume and mute, the
// "more" menu and the keyboard.
#include "ui/MVStreamingMediaViewController.h"
#include "MenuTexts.h"
#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "ui/MVImageButton.h"
#include "ui/MVImages.h"
#include "ui/VolumeControls.h"

#include <QAbstractButton>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenu>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "FakePanelHost.h"

namespace {

using mv::test::text;

// The style option the slider paints itself with.
QStyleOptionSlider sliderOption(QSlider* slider)
{
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    return option;
}

QPoint handleCentre(QSlider* slider)
{
    const QStyleOptionSlider option = sliderOption(slider);
    return slider->style()
        ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider)
        .center();
}

QStringList menuTitles(QMenu* menu)
{
    QStringList titles;
    for (QAction* action : menu->actions())
        titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return titles;
}

class NowPlaying : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mv::UserDefaults::resetStandardForTesting(m_dir.filePath("settings.json"));
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(m_dir.filePath("film.mkv")));
        host.streamingActive = true;
        panel = std::make_unique<MVStreamingMediaViewController>(&host);
        panel->resize(360, MVStreamingMediaViewController::kPanelHeight);
        panel->show();
        panel->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    }
    QLabel* label(const char* name) { return panel->findChild<QLabel*>(QString::fromLatin1(name)); }

    QTemporaryDir m_dir;
    FakePanelHost host;
    std::unique_ptr<MVStreamingMediaViewController> panel;
};

TEST_F(NowPlaying, TimeLabelsShowTotalOrRemaining)
{
    struct Case
    {
        bool showsTotal;
        double current, total;
        const char* elapsed;
        const char* right;
    };
    const Case cases[] = {
        {true, 75, 3600, "0:01:15", "1:00:00"},
        {false, 75, 3600, "0:01:15", "-0:58:45"},
        {false, 4000, 3600, "1:06:40", "0:06:40"}, // past the end: no minus
        {true, 65.9, 300, "1:05", "5:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed);
        MVUserDefaults::setShowsTotalTime(c.showsTotal);
        panel->updateTimeDisplayStringWithCurrentTime(c.current, c.total);
        EXPECT_EQ(label("lblTimeElapsed")->text(), QString::fromLatin1(c.elapsed));
        EXPECT_EQ(label("lblTimeTotalOrRemaining")->text(), QString::fromUtf8(c.right));
    }
    // The toggle flips the setting and redraws from the controller's position.
    MVUserDefaults::setShowsTotalTime(true);
    host.position = 75;
    host.duration = 3600;
    panel->findChild<QAbstractButton*>(QStringLiteral("btnToggleTimeTotalRemaining"))->click();
    EXPECT_FALSE(MVUserDefaults::showsTotalTime());
    EXPECT_EQ(label("lblTimeTotalOrRemaining")->text(), QStringLiteral("-0:58:45"));
}

// The advances of the ten digits in a font.
QList<qreal> digitAdvances(const QFont& font)
{
    const QFontMetricsF metrics(font);
    QList<qreal> advances;
    for (char digit = '0'; digit <= '9'; ++digit)
        advances << metrics.horizontalAdvance(QLatin1Char(digit));
    return advances;
}

bool digitsOfOneWidth(const QFont& font)
{
    const QList<qreal> advances = digitAdvances(font);
    return advances == QList<qreal>(advances.size(), advances.front());
}

TEST_F(NowPlaying, TimesKeepTheirPlaceAsTheyCountWhateverFontsAreInstalled)
{
    // The digits take one width in the labels' font, whichever font the machine calls monospace
    // (fontconfig does not flag every monospaced font as such); only a machine without any
    // such font is spared this, and still gets labels of one width.
    const QStringList families = QFontDatabase::families(QFontDatabase::Latin);
    const bool installed = std::any_of(families.begin(), families.end(), [](const QString& family) {
        QFont font(family);
        font.setPixelSize(11);
        return digitsOfOneWidth(font);
    });
    for (const char* name : {"lblTimeElapsed", "lblTimeTotalOrRemaining"}) {
        const QFont font = label(name)->font();
        if (installed) {
            QStringList advances;
            for (qreal advance : digitAdvances(font))
                advances << QString::number(advance);
            EXPECT_TRUE(digitsOfOneWidth(font))
                << name << " in " << QFontInfo(font).family().toStdString() << ", advances "
                << advances.join(QLatin1Char(' ')).toStdString();
        }
    }

    // Every digit in every place, counting up and down: the labels keep their width, and the
    // time fits in it.
    MVUserDefaults::setShowsTotalTime(false);
    const int total = 9 * 3600 + 59 * 60 + 59;
    std::map<std::string, int> widths;
    for (int digit = 0; digit <= 9; ++digit) {
        const int tens = std::min(digit, 5);
        const int now = digit * 3600 + (tens * 10 + digit) * 60 + tens * 10 + digit;
        panel->updateTimeDisplayStringWithCurrentTime(now, total);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        for (const char* name : {"lblTimeElapsed", "lblTimeTotalOrRemaining"}) {
            QLabel* shown = label(name);
            SCOPED_TRACE(shown->text().toStdString());
            EXPECT_GE(shown->contentsRect().width(),
                      QFontMetrics(shown->font()).horizontalAdvance(shown->text()))
                << name;
            const int firstWidth = widths.emplace(name, shown->width()).first->second;
            EXPECT_EQ(shown->width(), firstWidth) << name;
        }
    }
}

TEST_F(NowPlaying, PositionUpdatesSkipTheHeldSliderAndASeekGoesOutOnceOnRelease)
{
    host.duration = 600;
    panel->setTimeSlider(600, 0);
    auto& center = mv::NotificationCenter::defaultCenter();
    center.post(MVNotificationExternalPlaybackPositionDidChange, nullptr, {{MVUserInfoKeyPosition, 100.0}});
    QSlider* slider = panel->timeSlider();
    EXPECT_EQ(slider->value(), 100);
    EXPECT_TRUE(host.seeks.empty()); // a position update is not a seek

    const QPoint start = handleCentre(slider);
    QTest::mousePress(slider, Qt::LeftButton, {}, start);
    ASSERT_TRUE(slider->isSliderDown());
    QTest::mouseMove(slider, start + QPoint(60, 0));
    QTest::mouseMove(slider, start + QPoint(90, 0));
    const int dragged = slider->value();
    EXPECT_GT(dragged, 100);
    center.post(MVNotificationAirPlayPositionDidChange, nullptr, {{MVUserInfoKeyPosition, 101.0}});
    EXPECT_EQ(slider->value(), dragged);                                 // the knob stays under the hand
    EXPECT_EQ(label("lblTimeElapsed")->text(), QStringLiteral("01:41")); // the labels still follow
    EXPECT_TRUE(host.seeks.empty());
    QTest::mouseRelease(slider, Qt::LeftButton, {}, start + QPoint(90, 0));
    ASSERT_EQ(host.seeks.size(), 1u);
    EXPECT_EQ(host.seeks.front(), float(dragged));

    // A key press seeks once by the step.
    host.seeks.clear();
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Right);
    ASSERT_EQ(host.seeks.size(), 1u);
    EXPECT_EQ(host.seeks.front(), float(dragged + MVStreamingMediaViewController::kSeekStepSeconds));
}

// The point of the groove at a fraction of the knob's travel (0: the knob's centre at the start,
// 1: at the end).
QPoint groovePoint(QSlider* slider, double fraction)
{
    const QStyleOptionSlider option = sliderOption(slider);
    const QRect groove =
        slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
    const QRect handle =
        slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    const double travel = groove.width() - handle.width();
    return {groove.x() + handle.width() / 2 + int(std::lround(fraction * travel)), handle.center().y()};
}

TEST_F(NowPlaying, AClickOnTheGrooveSeeksToThePointClicked)
{
    struct Case
    {
        int knob;        // where the knob stands
        double fraction; // where the groove is clicked
        int expected;
    };
    const Case cases[] = {
        {0, 1.0, 600},  // the far right end: the end of the item, not one page further
        {0, 0.25, 150}, // right of the knob
        {450, 0.1, 60}, // left of the knob
        {300, 0.0, 0},  // the far left end
    };
    QSlider* slider = panel->timeSlider();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        panel->setTimeSlider(600, c.knob);
        host.seeks.clear();
        const QPoint point = groovePoint(slider, c.fraction);
        QTest::mousePress(slider, Qt::LeftButton, {}, point);
        EXPECT_TRUE(host.seeks.empty()); // held: nothing yet
        QTest::mouseRelease(slider, Qt::LeftButton, {}, point);
        ASSERT_EQ(host.seeks.size(), 1u);
        // Within a few seconds of the point: one pixel of the groove is more than a second here.
        EXPECT_NEAR(host.seeks.front(), float(c.expected), 6.0f);
        EXPECT_EQ(slider->value(), int(host.seeks.front()));
    }
}

TEST_F(NowPlaying, MediaLengthAndPositionNotifications)
{
    panel->setTimeSlider(300, 10);
    panel->gotMediaLength(0);
    panel->gotMediaLength(-5);
    EXPECT_EQ(panel->timeSlider()->maximum(), 300);
    auto& center = mv::NotificationCenter::defaultCenter();
    center.post(MVNotificationExternalPlaybackPositionDidChange, nullptr,
                {{MVUserInfoKeyPosition, 20.0}, {MVUserInfoKeyDuration, 0}});
    EXPECT_EQ(panel->timeSlider()->maximum(), 300);
    center.post(MVNotificationAirPlayDurationDidChange, nullptr, {{MVUserInfoKeyDuration, 1200.0}});
    EXPECT_EQ(panel->timeSlider()->maximum(), 1200);
    // Nothing playing: notifications change nothing.
    host.item.reset();
    center.post(MVNotificationExternalPlaybackPositionDidChange, nullptr, {{MVUserInfoKeyPosition, 50.0}});
    EXPECT_EQ(panel->timeSlider()->value(), 20);
    EXPECT_TRUE(host.seeks.empty());
}

TEST(VolumeImages, LevelImagesByVolume)
{
    const std::pair<double, const char*> cases[] = {
        {0, "volumeOff"},    {1, "volumeLow"},    {50, "volumeLow"}, {51, "volumeHigh"},
        {100, "volumeHigh"}, {150, "volumeHigh"}, {-5, "volumeLow"}};
    for (const auto& [volume, image] : cases) {
        SCOPED_TRACE(volume);
        EXPECT_EQ(mv::VolumeControls::imageName(volume, 0, 100), QString::fromLatin1(image));
    }
}

TEST_F(NowPlaying, VolumeSliderAndMute)
{
    QSlider* slider = panel->volumeSlider();
    MVUserDefaults::setVolume(40);
    panel->setVolumeControlsEnabled(true);
    EXPECT_EQ(slider->value(), 40);
    EXPECT_TRUE(host.calls.isEmpty()) << host.calls.join(", ").toStdString(); // shown, not sent

    // Dragged to 0: "volumeOff", the mute state stays as it was.
    host.muted = false;
    slider->setSliderPosition(0);
    EXPECT_EQ(host.calls.last(), QStringLiteral("setVolume 0"));
    EXPECT_EQ(MVUserDefaults::volume(), 0.f);
    EXPECT_FALSE(host.muted);
    EXPECT_EQ(MVImages::imageName(panel->btnToggleMute()), QStringLiteral("volumeOff"));
    // Back above 0 clears a mute and becomes the volume to restore.
    host.muted = true;
    slider->setSliderPosition(30);
    EXPECT_FALSE(host.muted);
    EXPECT_EQ(host.beforeMute, 30.f);
    EXPECT_EQ(slider->toolTip(), Localizer::format(QStringLiteral("toolTip.volume"), {30}));
    EXPECT_EQ(MVImages::imageName(panel->btnToggleMute()), QStringLiteral("volumeLow"));

    // Mute at 40, then unmute.
    slider->setSliderPosition(40);
    host.calls.clear();
    panel->btnToggleMute()->click();
    EXPECT_TRUE(host.muted);
    EXPECT_EQ(host.beforeMute, 40.f);
    EXPECT_EQ(MVUserDefaults::volume(), 0.f);
    EXPECT_EQ(slider->value(), 0); // through the panel's own notification
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("setMute 1")});
    panel->btnToggleMute()->click();
    EXPECT_FALSE(host.muted);
    EXPECT_EQ(MVUserDefaults::volume(), 40.f);
    EXPECT_EQ(slider->value(), 40);
    EXPECT_EQ(host.calls.last(), QStringLiteral("setMute 0"));
}

// A click on the volume groove took the knob one page (10) towards the point: 40 became 50 for a
// click at three quarters. It goes where it is clicked, as on the time slider, and is sent at once.
TEST_F(NowPlaying, AClickOnTheVolumeGrooveSetsTheVolumeClicked)
{
    struct Case
    {
        int volume;      // where the knob stands
        double fraction; // where the groove is clicked
        int expected;
    };
    const Case cases[] = {
        {40, 0.75, 75}, // right of the knob, further than a page
        {40, 0.1, 10},  // left of the knob
        {0, 1.0, 100},  // the far right end
        {100, 0.0, 0},  // the far left end
    };
    QSlider* slider = panel->volumeSlider();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        MVUserDefaults::setVolume(float(c.volume));
        panel->setVolumeControlsEnabled(true);
        ASSERT_EQ(slider->value(), c.volume);
        host.calls.clear();
        const QPoint point = groovePoint(slider, c.fraction);
        QTest::mousePress(slider, Qt::LeftButton, {}, point);
        // Sent on the press, as while dragging; within a pixel's worth of the point.
        ASSERT_EQ(host.calls.size(), 1) << host.calls.join(", ").toStdString();
        const int sent = host.calls.front().section(u' ', 1).toInt();
        EXPECT_NEAR(sent, c.expected, 2);
        QTest::mouseRelease(slider, Qt::LeftButton, {}, point);
        EXPECT_EQ(host.calls.size(), 1) << host.calls.join(", ").toStdString();
        EXPECT_EQ(slider->value(), sent);
        EXPECT_EQ(MVUserDefaults::volume(), float(sent));
    }
}

TEST_F(NowPlaying, VolumeNotificationLeavesAHeldSliderAlone)
{
    QSlider* slider = panel->volumeSlider();
    MVUserDefaults::setVolume(20);
    panel->setVolumeControlsEnabled(true);
    QTest::mousePress(slider, Qt::LeftButton, {}, handleCentre(slider));
    ASSERT_TRUE(slider->isSliderDown());
    const int held = slider->value();
    MVUserDefaults::setVolume(90);
    mv::NotificationCenter::defaultCenter().post(MVNotificationPlayerVolumeDidChange);
    EXPECT_EQ(slider->value(), held);
    QTest::mouseRelease(slider, Qt::LeftButton, {}, handleCentre(slider));
    MVUserDefaults::setVolume(90);
    mv::NotificationCenter::defaultCenter().post(MVNotificationPlayerVolumeDidChange);
    EXPECT_EQ(slider->value(), 90);
}

TEST_F(NowPlaying, VolumeToolTipsWhenTheReceiverRefusesVolume)
{
    const std::tuple<MVDeviceType, bool, QString> cases[] = {
        {MVDeviceTypeAirPlay, false, text("toolTip.volumeUnavailable")},
        {MVDeviceTypeDlna, false, QString()},
        {MVDeviceTypeChromecast, true, Localizer::format(QStringLiteral("toolTip.volume"), {15})},
    };
    MVUserDefaults::setVolume(15);
    for (const auto& [type, allowed, tip] : cases) {
        SCOPED_TRACE(int(type));
        host.deviceType = type;
        panel->setVolumeControlsEnabled(allowed);
        EXPECT_EQ(panel->volumeSlider()->isEnabled(), allowed);
        EXPECT_EQ(panel->btnToggleMute()->isEnabled(), allowed);
        EXPECT_EQ(panel->volumeSlider()->toolTip(), tip);
    }
}

TEST_F(NowPlaying, MoreMenuByFileKindAndTrackMenus)
{
    const auto entry = MVTrackMenuEntry::item(QStringLiteral("Track 1"), 1, nullptr);
    const QString subtitles = text("mediaContextMenu.subtitles"), audio = text("mediaContextMenu.audio"),
                  info = text("mediaContextMenu.info"), show = text("Show in Finder");
    struct Case
    {
        const char* file;
        bool subtitleTracks, audioTracks;
        QStringList expected;
    };
    const Case cases[] = {
        {"film.mkv", false, false, {info, show}},
        {"film.mkv", true, true, {subtitles, audio, "-", info, show}},
        {"film.mkv", true, false, {subtitles, "-", info, show}},
        {"song.mp3", true, true, {audio, "-", info, show}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(m_dir.filePath(c.file)));
        host.subtitles.clear();
        host.audio.clear();
        if (c.subtitleTracks)
            host.subtitles.append(entry);
        if (c.audioTracks)
            host.audio.append(entry);
        std::unique_ptr<QMenu> menu(panel->buildMoreMenu());
        ASSERT_TRUE(menu);
        EXPECT_EQ(menuTitles(menu.get()), c.expected);
    }
    host.item.reset();
    EXPECT_EQ(panel->buildMoreMenu(), nullptr);
}

TEST_F(NowPlaying, TrackEntriesRunTheControllersAction)
{
    int chosen = -1;
    host.audio.append(MVTrackMenuEntry::item(QStringLiteral("Track 2"), 2,
                                             [&](const MVTrackMenuEntry& entry) { chosen = entry.value; }));
    std::unique_ptr<QMenu> menu(panel->buildMoreMenu());
    QMenu* audio = menu->actions().at(0)->menu();
    ASSERT_NE(audio, nullptr);
    audio->actions().at(0)->trigger();
    EXPECT_EQ(chosen, 2);
}

TEST_F(NowPlaying, ShowInFinder)
{
    // Nothing playing (the stream stopped while the menu was open): nothing happens.
    host.item.reset();
    panel->showInFinderContextMenuItemAction();
    EXPECT_TRUE(host.calls.isEmpty());
    // A missing file: the alert.
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(m_dir.filePath("gone.mkv")));
    panel->showInFinderContextMenuItemAction();
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("alert ") + text("alertFileDoesNotExistTitle")});
    // An existing file: the popover closes and the file manager shows it.
    host.calls.clear();
    const QString path = m_dir.filePath("film.mkv");
    QFile(path).open(QIODevice::WriteOnly);
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
    panel->showInFinderContextMenuItemAction();
    EXPECT_EQ(host.calls,
              (QStringList{QStringLiteral("closePopover"), QStringLiteral("revealFile ") + path}));
}

TEST_F(NowPlaying, ButtonsAndSpaceDriveTheController)
{
    for (const char* name : {"btnPrevious", "btnPlayPause", "btnNext"})
        panel->findChild<QAbstractButton*>(QString::fromLatin1(name))->click();
    QTest::keyClick(panel->volumeSlider(), Qt::Key_Space);
    EXPECT_EQ(host.calls, (QStringList{QStringLiteral("playPreviousItem"), QStringLiteral("togglePlayPause"),
                                       QStringLiteral("playNextItem"), QStringLiteral("togglePlayPause")}));
}

TEST_F(NowPlaying, PlayPauseFollowsTheItemState)
{
    const std::pair<MVPlaylistItemState, const char*> cases[] = {
        {MVPlaylistItemStatePlaying, "iconPause"},
        {MVPlaylistItemStatePaused, "iconPlay"},
        {MVPlaylistItemStateNotPlaying, "iconPlay"},
    };
    for (const auto& [state, image] : cases) {
        host.item->setState(state);
        panel->updatePlayPauseButtonState();
        EXPECT_EQ(MVImages::imageName(panel->btnPlayPause()), QString::fromLatin1(image));
        EXPECT_EQ(panel->btnPlayPause()->toolTip(),
                  text(state == MVPlaylistItemStatePlaying ? "Pause" : "Play"));
    }
    // The tool tips are set again without losing the play/pause one.
    panel->updateToolTips();
    EXPECT_EQ(panel->btnPlayPause()->toolTip(), text("Play"));
    EXPECT_EQ(panel->findChild<QWidget*>(QStringLiteral("btnNext"))->toolTip(), text("toolTip.playNext"));
}

TEST_F(NowPlaying, EveryControlHasAnAccessibleName)
{
    for (QWidget* control : panel->findChildren<QWidget*>()) {
        if (!qobject_cast<QAbstractButton*>(control) && !qobject_cast<QSlider*>(control))
            continue;
        EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();
    }
}

} // namespace
