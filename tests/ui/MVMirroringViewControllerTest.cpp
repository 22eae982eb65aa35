// The mirroring panel against a fake controller: volume controls with and without sound, and the
// way to sound (driver installer, microphone access, restart).
#include "ui/MVMirroringViewController.h"
#include "MenuTexts.h"
#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "ui/HelpLinks.h"
#include "ui/MVImageButton.h"
#include "ui/MVImages.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <thread>

#include "FakePanelHost.h"

namespace {

using mv::test::text;

using Microphone = mv::MicrophoneAuthorization;

// Each test starts with the volume at 40 in temporary settings and a host that is streaming and
// mirroring, then builds and shows the panel on that host.
class Mirroring : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mv::UserDefaults::resetStandardForTesting(m_dir.filePath("settings.json"));
        MVUserDefaults::setVolume(40);
        host.streamingActive = true;
        host.mirroring = true;
        // host is declared before panel, so it is destroyed after the panel that holds its
        // address.
        panel = std::make_unique<MVMirroringViewController>(&host);
        // Shown, so the visibility and height checks run on a laid-out widget.
        panel->show();
    }

    QTemporaryDir m_dir;
    FakePanelHost host;
    std::unique_ptr<MVMirroringViewController> panel;
};

TEST_F(Mirroring, VolumeControlsWithoutSound)
{
    // Built with the application's display name, which this tooltip includes.
    const QString noMicrophone = Localizer::format(QStringLiteral("toolTip.noMicrophoneAccess"),
                                                   {QGuiApplication::applicationDisplayName()});
    struct Case
    {
        bool driver;
        Microphone microphone;
        QString tip;
    };
    // The tip follows which part is missing. A missing driver wins over a denied microphone, and
    // with the driver in place and access allowed the capture needs a restart.
    const Case cases[] = {
        {true, Microphone::Authorized, text("toolTip.noAudio.restartRequired")},
        {false, Microphone::Authorized, text("toolTip.audioDriverNotInstalled")},
        {false, Microphone::Denied, text("toolTip.audioDriverNotInstalled")},
        {true, Microphone::Denied, noMicrophone},
    };
    host.withoutAudio = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tip.toStdString());
        host.driverInstalled = c.driver;
        host.microphone = c.microphone;
        panel->updateVolumeControls();
        EXPECT_FALSE(panel->volumeSlider()->isEnabled());
        // Without sound the slider reads 0 although the stored volume is 40.
        EXPECT_EQ(panel->volumeSlider()->value(), 0);
        EXPECT_EQ(panel->volumeSlider()->toolTip(), c.tip);
        EXPECT_EQ(panel->btnToggleMute()->toolTip(), text("toolTip.toggleMute"));
        EXPECT_EQ(MVImages::imageName(panel->btnToggleMute()), QStringLiteral("volumeOff"));
    }
    // Redrawing the controls sends nothing to the host in any case.
    EXPECT_TRUE(host.calls.isEmpty());
}

TEST_F(Mirroring, VolumeControlsWithSound)
{
    struct Case
    {
        bool allowed;
        MVDeviceType type;
        QString sliderTip, muteTip;
    };
    // Only AirPlay explains a locked volume in a tooltip; for Chromecast and Roku both tips stay
    // empty.
    const Case cases[] = {
        {true, MVDeviceTypeAirPlay, Localizer::format(QStringLiteral("toolTip.volume"), {40}),
         text("toolTip.toggleMute")},
        {false, MVDeviceTypeAirPlay, text("toolTip.volumeUnavailable"), text("toolTip.volumeUnavailable")},
        {false, MVDeviceTypeChromecast, QString(), QString()},
        {false, MVDeviceTypeRoku, QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        host.allowsVolume = c.allowed;
        host.deviceType = c.type;
        panel->updateVolumeControls();
        EXPECT_EQ(panel->volumeSlider()->isEnabled(), c.allowed);
        EXPECT_EQ(panel->btnToggleMute()->isEnabled(), c.allowed);
        // The slider shows the stored 40 whether or not it can be moved.
        EXPECT_EQ(panel->volumeSlider()->value(), 40);
        EXPECT_EQ(panel->volumeSlider()->toolTip(), c.sliderTip);
        EXPECT_EQ(panel->btnToggleMute()->toolTip(), c.muteTip);
        EXPECT_EQ(MVImages::imageName(panel->btnToggleMute()), QStringLiteral("volumeLow"));
    }
    EXPECT_TRUE(host.calls.isEmpty());
}

TEST_F(Mirroring, InstalledDriverRefreshesTheControlsOnlyWhileMirroringOnScreen)
{
    host.withoutAudio = true;
    host.driverInstalled = false;
    // Drawn first with the driver missing, so a later redraw shows up as a changed tooltip.
    panel->updateVolumeControls();
    host.driverInstalled = true;
    host.mirroring = false;
    // Not mirroring: the notification leaves the tooltip as it was.
    mv::NotificationCenter::defaultCenter().post(MVNotificationAudioDriverInstalled);
    EXPECT_EQ(panel->volumeSlider()->toolTip(), text("toolTip.audioDriverNotInstalled"));
    host.mirroring = true;
    // Mirroring, but the panel is not the current one: still no redraw.
    panel->setIsCurrentPanel([] { return false; });
    mv::NotificationCenter::defaultCenter().post(MVNotificationAudioDriverInstalled);
    EXPECT_EQ(panel->volumeSlider()->toolTip(), text("toolTip.audioDriverNotInstalled"));
    panel->setIsCurrentPanel([] { return true; });
    // Both conditions hold, so the controls redraw and now ask for a restart.
    mv::NotificationCenter::defaultCenter().post(MVNotificationAudioDriverInstalled);
    EXPECT_EQ(panel->volumeSlider()->toolTip(), text("toolTip.noAudio.restartRequired"));
}

// The note and the controls tell what the running capture sends. A driver installed while the
// capture records silence leaves it silent: the note stays and offers the restart. The driver's
// sink gone while the capture records it (the sound server restarted without it) silences it: the
// note offers the driver; installed again from here, the restart. A new capture starts afresh.
TEST_F(Mirroring, TheSoundNoteTellsWhatTheRunningCaptureSends)
{
    QLabel* note = panel->lblSoundNote();
    // Checks every sign of no sound. The note is visible, starts with the note text and holds the
    // link text, both HTML-escaped as the label shows them. The slider is locked at zero, the mute
    // button shows the off icon, and the More menu has its extra entry.
    const auto noSound = [&](const char* noteKey, const char* linkKey) {
        EXPECT_TRUE(note->isVisibleTo(panel.get()));
        EXPECT_TRUE(note->text().startsWith(text(noteKey).toHtmlEscaped())) << note->text().toStdString();
        EXPECT_TRUE(note->text().contains(text(linkKey).toHtmlEscaped())) << note->text().toStdString();
        EXPECT_FALSE(panel->volumeSlider()->isEnabled());
        EXPECT_EQ(panel->volumeSlider()->value(), 0);
        EXPECT_EQ(MVImages::imageName(panel->btnToggleMute()), QStringLiteral("volumeOff"));
        std::unique_ptr<QMenu> menu(panel->buildMoreMenu());
        // Two actions: stop mirroring plus the enable-audio entry that MoreMenuAndStop names.
        EXPECT_EQ(menu->actions().size(), 2);
    };
    const auto sound = [&] {
        EXPECT_FALSE(note->isVisibleTo(panel.get()));
        EXPECT_TRUE(panel->volumeSlider()->isEnabled());
        EXPECT_EQ(panel->volumeSlider()->value(), 40);
    };
    const auto driverChanged = [&](bool installed) {
        host.driverInstalled = installed;
        mv::NotificationCenter::defaultCenter().post(MVNotificationAudioDriverInstalled);
    };
    // A new capture is announced through the mirroring state notification, then the controls are
    // redrawn.
    const auto newCapture = [&](bool silent) {
        host.withoutAudio = silent;
        mv::NotificationCenter::defaultCenter().post(MVNotificationScreenMirroringStateDidChange);
        panel->updateVolumeControls();
    };
    {
        SCOPED_TRACE("a silent capture, the driver installed meanwhile");
        host.driverInstalled = false;
        newCapture(true);
        noSound("mirroring.noSound.driverNotInstalled", "prefs.mirroring.btnInstallDriver");
        // The driver arriving does not make a silent capture audible; only the note changes, to
        // the restart offer.
        driverChanged(true);
        noSound("mirroring.noSound.restartRequired", "mirroring.noSound.btnRestart");
        EXPECT_EQ(panel->volumeSlider()->toolTip(), text("toolTip.noAudio.restartRequired"));
        // Button 0 of the alert opened by the link confirms the restart.
        host.alertAnswers = {0};
        // The note's link carries "enable"; emitting linkActivated takes the same path as a user's
        // click.
        emit note->linkActivated(QStringLiteral("enable"));
        EXPECT_EQ(host.calls, QStringList{QStringLiteral("restartMirroring")});
    }
    {
        SCOPED_TRACE("a capture of the driver's sink, the sink gone and installed again");
        host.calls.clear();
        newCapture(false);
        sound();
        // The sink disappearing while sound was flowing switches the note to the driver install.
        driverChanged(false);
        noSound("mirroring.noSound.driverNotInstalled", "prefs.mirroring.btnInstallDriver");
        host.alertAnswers = {0};
        emit note->linkActivated(QStringLiteral("enable"));
        // contains rather than equality, since the install path records more than this one call.
        EXPECT_TRUE(host.calls.contains(QStringLiteral("openAudioDriverInstaller")));
        driverChanged(true);
        noSound("mirroring.noSound.restartRequired", "mirroring.noSound.btnRestart");
    }
    {
        SCOPED_TRACE("a new capture of the sink");
        // A capture started after the driver came back has sound again and no note.
        newCapture(false);
        sound();
    }
}

TEST_F(Mirroring, ASoundNoteWiderThanThePanelWrapsAndThePanelGrows)
{
    // Fonts differ from machine to machine: a large one stands in for a wide one.
    QLabel* note = panel->lblSoundNote();
    // A 40 pixel font makes the note wider than the panel, which forces it to wrap.
    QFont large = panel->font();
    large.setPixelSize(40);
    panel->setFont(large);
    int reported = 0;
    // Keeps the height reported with the signal, to compare with the final panelHeight.
    QObject::connect(panel.get(), &MVMirroringViewController::panelHeightChanged,
                     [&] { reported = panel->panelHeight(); });
    host.driverInstalled = false;
    host.withoutAudio = true;
    panel->updateVolumeControls();
    // Lets pending layout events run, so the note reaches its final size.
    QCoreApplication::processEvents();
    ASSERT_TRUE(note->isVisibleTo(panel.get()));
    EXPECT_GT(note->height(), MVMirroringViewController::kSoundNoteHeight);
    // Tall enough for its wrapped text at its present width.
    EXPECT_GE(note->height(), note->heightForWidth(note->width()));
    // The panel grows above its base height by the note's full height.
    EXPECT_EQ(panel->panelHeight(), MVMirroringViewController::kPanelHeight + note->height());
    EXPECT_EQ(reported, panel->panelHeight());
}

TEST_F(Mirroring, MuteWithoutSoundOffersSound)
{
    struct Case
    {
        const char* name;
        bool driver;
        Microphone microphone;
        std::vector<int> answers;
        QStringList calls;
        std::vector<QUrl> urls;
        size_t buttons; // of the one alert shown (0: none)
    };
    // Each case clicks mute with no sound and scripts the alert answers, and the expected records
    // show which branch ran. The driver install and restart offers use two buttons and a denied
    // microphone uses three. A restricted microphone shows no alert, and an undetermined one asks
    // the desktop directly.
    const Case cases[] = {
        {"install",
         false,
         Microphone::Authorized,
         {0},
         {"event InstallAudioDriver '' 1", "closePopover", "openAudioDriverInstaller"},
         {},
         2},
        {"continue without sound", false, Microphone::Authorized, {1}, {}, {}, 2},
        {"no privacy pane on Linux", true, Microphone::Denied, {0}, {}, {}, 3},
        {"more info",
         true,
         Microphone::Denied,
         {1},
         {"closePopover"},
         {mv::HelpLinks::microphoneAccess()},
         3},
        {"restart", true, Microphone::Authorized, {0}, {"restartMirroring"}, {}, 2},
        {"no restart", true, Microphone::Authorized, {1}, {}, {}, 2},
        {"restricted", true, Microphone::Restricted, {}, {}, {}, 0},
        {"ask the desktop", true, Microphone::NotDetermined, {}, {"requestMicrophoneAccess"}, {}, 0},
    };
    host.withoutAudio = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake keeps its records across clicks, so each case clears them first.
        host.calls.clear();
        host.alerts.clear();
        host.openedUrls.clear();
        host.driverInstalled = c.driver;
        host.microphone = c.microphone;
        host.alertAnswers = c.answers;
        panel->btnToggleMute()->click();
        EXPECT_EQ(host.calls, c.calls);
        EXPECT_EQ(host.openedUrls, c.urls);
        ASSERT_EQ(host.alerts.size(), c.buttons ? 1u : 0u);
        if (c.buttons) {
            EXPECT_EQ(size_t(host.alerts.front().buttons.size()), c.buttons);
        }
        EXPECT_EQ(MVUserDefaults::volume(), 40.f); // never a mute
    }
}

TEST_F(Mirroring, AccessGrantedOnAnotherThreadOffersTheRestart)
{
    host.withoutAudio = true;
    host.microphone = Microphone::NotDetermined;
    int granted = 0;
    auto token = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationMicrophoneAccessGranted, nullptr, [&](const mv::Notification&) { ++granted; });
    // With access not determined, enableAudio asks the host, which stores the callback instead of
    // answering it.
    panel->enableAudio();
    ASSERT_TRUE(host.pendingMicrophoneRequest);
    host.alertAnswers = {1}; // No: the controls are rebuilt
    host.microphone = Microphone::Authorized;
    // The answer arrives on a separate thread, joined before the checks.
    std::thread([done = host.pendingMicrophoneRequest] { done(true); }).join();
    EXPECT_TRUE(host.alerts.empty()); // handed over to the main thread
    // QTRY_COMPARE processes events while waiting, which lets the handed-over call run on the main
    // thread.
    QTRY_COMPARE(granted, 1);
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts.front().message, text("alert.restartMirroring.title"));
    // Answering No keeps mirroring as it is, so the tooltip now asks for a restart.
    EXPECT_EQ(panel->volumeSlider()->toolTip(), text("toolTip.noAudio.restartRequired"));
    // Yes restarts mirroring.
    host.alertAnswers = {0};
    // Calling the handler directly repeats the offer, and answer 0 restarts.
    panel->microphoneAccessGranted();
    EXPECT_EQ(host.calls.last(), QStringLiteral("restartMirroring"));
    // Not mirroring any more: nothing.
    host.alerts.clear();
    host.mirroring = false;
    // With mirroring stopped, the handler shows no alert.
    panel->microphoneAccessGranted();
    EXPECT_TRUE(host.alerts.empty());
}

TEST_F(Mirroring, MuteWithSoundAndTheSlider)
{
    host.allowsVolume = true;
    panel->updateVolumeControls();
    // Muting with sound stores the current 40 as the volume to restore and drops the slider to 0.
    panel->btnToggleMute()->click();
    EXPECT_TRUE(host.muted);
    EXPECT_EQ(host.beforeMute, 40.f);
    EXPECT_EQ(panel->volumeSlider()->value(), 0);
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("setMute 1")});
    // Moving the slider to 70 unmutes, saves 70 to settings and sends it to the host.
    panel->volumeSlider()->setSliderPosition(70);
    EXPECT_FALSE(host.muted);
    EXPECT_EQ(MVUserDefaults::volume(), 70.f);
    EXPECT_EQ(host.calls.last(), QStringLiteral("setVolume 70"));
    // At 70 the mute button shows the high-volume icon.
    EXPECT_EQ(MVImages::imageName(panel->btnToggleMute()), QStringLiteral("volumeHigh"));
}

TEST_F(Mirroring, VolumeNotificationsOnlyWhileMirroringWithSound)
{
    panel->updateVolumeControls();
    host.mirroring = false; // a file plays
    MVUserDefaults::setVolume(80);
    mv::NotificationCenter::defaultCenter().post(MVNotificationPlayerVolumeDidChange);
    // While a file plays, the mirroring panel ignores the change and keeps 40.
    EXPECT_EQ(panel->volumeSlider()->value(), 40);
    host.mirroring = true;
    mv::NotificationCenter::defaultCenter().post(MVNotificationPlayerVolumeDidChange);
    // Mirroring again, the same notification takes the new 80.
    EXPECT_EQ(panel->volumeSlider()->value(), 80);
    EXPECT_TRUE(host.calls.isEmpty());
}

TEST_F(Mirroring, MoreMenuAndStop)
{
    // With sound, the More menu holds only the stop entry.
    std::unique_ptr<QMenu> withSound(panel->buildMoreMenu());
    ASSERT_EQ(withSound->actions().size(), 1);
    EXPECT_EQ(withSound->actions().at(0)->text(), text("screenMenu.stopMirroring"));
    withSound->actions().at(0)->trigger();
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("stopPlayback")});

    // A silent capture adds the enable-audio entry in second place.
    host.withoutAudio = true;
    std::unique_ptr<QMenu> silent(panel->buildMoreMenu());
    ASSERT_EQ(silent->actions().size(), 2);
    EXPECT_EQ(silent->actions().at(1)->text(), text("mirroringMenu.enableAudio"));

    host.calls.clear();
    // Play/pause on this panel stops playback instead of pausing.
    panel->findChild<QAbstractButton*>(QStringLiteral("btnPlayPause"))->click();
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("stopPlayback")});
    // Every button and slider needs an accessible name; the object name identifies any that lacks
    // one.
    for (QWidget* control : panel->findChildren<QWidget*>()) {
        if (qobject_cast<QAbstractButton*>(control) || qobject_cast<QSlider*>(control)) {
            EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();
        }
    }
}

} // namespace
