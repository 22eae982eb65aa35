/*
 * Tests the preferences window controller through its Qt widgets, which are found by object name.
 * Settings live in a JSON file inside a temporary folder, and every service outside the window is
 * a lambda that counts calls or returns a fixture field. SetUp must run before open(): it turns
 * off pane animation and points the standard store at the fresh file. Each test then seeds the
 * store, builds the window with open(), drives controls, and checks the store, the counters or the
 * widgets. TearDown destroys the window before resetting the standard store back to its default.
 */
#include "ui/MVPreferencesWindowController.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/AppDelegate.h"
#include "core/DiscoveryInterface.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Discovery double for the AppDelegate test: browsing does nothing and each restartDiscovery call
// only increments restarts, so the test can see a pop-up choice in the window reach the
// controller's discovery object.
struct CountingDiscovery : mv::DiscoveryInterface
{
    int restarts = 0;
    void startBrowsingForExternalDevices() override {}
    void stopBrowsingForExternalDevices() override {}
    void restartDiscovery() override { ++restarts; }
};

class Preferences : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // With a zero duration, pane switches are not animated, so sizes and the current pane can
        // be checked right after an action is triggered.
        DSPreferencesController::setAnimationDuration(0);
        // Each test gets its own settings file, so no value written by one test is read by the
        // next.
        mv::UserDefaults::resetStandardForTesting(m_dir.filePath("settings.json"));
    }
    void TearDown() override
    {
        // The window goes first, then resetStandardForTesting with no argument restores the
        // default store.
        window.reset();
        mv::UserDefaults::resetStandardForTesting();
    }

    // Same store the controller reads and writes through MVUserDefaults; tests seed it before
    // open() so the window shows those values.
    mv::UserDefaults& store() { return MVUserDefaults::store(); }

    // Builds and shows the window with fakes for everything outside it.
    MVPreferencesWindowController& open()
    {
        // Each lambda captures this, so a test can change driverInstalled, microphone,
        // analyticsLibrary or interfaces after open() and the next refresh sees the new value.
        MVPreferencesWindowController::Services services;
        services.restartDiscovery = [this] { ++discoveryRestarts; };
        services.updateChromecastSubtitleStyle = [this] { ++stylePushes; };
        services.restartAnalytics = [this] { ++analyticsRestarts; };
        services.analyticsAvailable = [this] { return analyticsLibrary; };
        services.sendAnalyticsEvent = [this](const QString& action, const QString& label, qint64 value) {
            // Records "action|label|value"; for example action InstallAudioDriver with an empty
            // label and value 1 becomes "InstallAudioDriver||1".
            events << QStringLiteral("%1|%2|%3").arg(action, label).arg(value);
        };
        services.isAudioDriverInstalled = [this] { return driverInstalled; };
        services.hasMicrophoneAccess = [this] { return microphone; };
        services.installAudioDriver = [this] {
            ++installs;
            // Installation always reports success, but the audio status only changes once a test
            // sets driverInstalled and posts the driver notification.
            return true;
        };
        services.openUrl = [this](const QUrl& url) { opened << url; };
        services.networkInterfaces = [this] { return interfaces; };
        window = std::make_unique<MVPreferencesWindowController>(services);
        window->showWindow();
        return *window;
    }

    // A missing control adds a non-fatal failure naming it and returns null, which is why callers
    // that go on to dereference it guard with ASSERT_NE.
    template <typename T> T* control(const char* name)
    {
        T* found = window->findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // What the user does when choosing an item of a pop-up.
    static void choose(QComboBox* combo, int index)
    {
        // setCurrentIndex does not emit activated, which Qt emits only for user choices, so the
        // signal is sent by hand; it fires even when the index was already selected.
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }

    // Collects each item's data as qint64 in menu order; the mirroring-quality pop-up, for
    // instance, must give {-1, 0, 1080, 720}.
    static QList<qint64> tags(QComboBox* combo)
    {
        QList<qint64> result;
        for (int i = 0; i < combo->count(); ++i)
            result << combo->itemData(i).toLongLong();
        return result;
    }

    // Only what has been written to the persistent domain, without the frame key, so saving the
    // window position never counts as a settings write.
    QVariantMap written() const
    {
        QVariantMap domain = mv::UserDefaults::standard().persistentDomain();
        domain.remove(MVPreferencesWindowController::kFrameKey);
        return domain;
    }

    // Holds the settings file; the folder and file are removed when the fixture is destroyed.
    QTemporaryDir m_dir;
    std::unique_ptr<MVPreferencesWindowController> window;
    int discoveryRestarts = 0;
    int stylePushes = 0;
    int analyticsRestarts = 0;
    int installs = 0;
    QStringList events;
    QList<QUrl> opened;
    // Defaults: driver installed, microphone granted, no analytics library, no network interfaces.
    bool driverInstalled = true;
    bool microphone = true;
    bool analyticsLibrary = false;
    QMap<QString, QString> interfaces;
};

TEST_F(Preferences, OpensOnGeneralWithFivePanesCentredAndWritesNothing)
{
    open();
    EXPECT_TRUE(window->isWindowLoaded());
    EXPECT_EQ(window->currentPaneIdentifier(), "TBIGeneral");
    EXPECT_EQ(window->windowTitle(), "General");
    EXPECT_EQ(window->panesIdentifiers(),
              (QStringList{"TBIGeneral", "TBIMirroring", "TBIMedia", "TBIDlna", "TBISubtitles"}));
    EXPECT_EQ(window->panes().value("TBIDlna").label(), "DLNA");
    for (const QString& id : window->panesIdentifiers())
        EXPECT_FALSE(window->panes().value(id).icon().isNull()) << id.toStdString();
    const QPoint screenCentre = window->screen()->availableGeometry().center();
    // Allows up to 4 pixels of Manhattan distance between the frame centre and the available
    // screen centre.
    EXPECT_LE((window->frameGeometry().center() - screenCentre).manhattanLength(), 4);
    // Building the window and selecting the stored values writes no setting.
    EXPECT_TRUE(written().isEmpty()) << written().keys().join(",").toStdString();
}

TEST_F(Preferences, ReopensWhereTheUserLeftItOnThePaneLastShown)
{
    open();
    // Each toolbar action carries its pane identifier as object name; triggering it switches
    // panes.
    window->findChild<QAction*>("TBIDlna")->trigger();
    window->move(40, 60);
    const QPoint where = window->pos();
    window->close();
    // Closing the window stores its frame under kFrameKey.
    EXPECT_FALSE(store().dataForKey(MVPreferencesWindowController::kFrameKey).isEmpty());
    // Reshowing the same controller keeps the last pane; a new controller (after reset) starts on
    // General but takes the saved position.
    window->showWindow();
    EXPECT_EQ(window->currentPaneIdentifier(), "TBIDlna");

    // A new run starts on General, at the saved place.
    window.reset();
    open();
    EXPECT_EQ(window->currentPaneIdentifier(), "TBIGeneral");
    EXPECT_EQ(window->pos(), where);
}

TEST_F(Preferences, CheckBoxesShowAndStoreTheirSettings)
{
    // unavailableNote is the object name of the QLabel shown next to a disabled box.
    struct Box
    {
        const char* name;
        QString key;
        const char* unavailableNote = nullptr; // a setting this system cannot act on
    };
    const QList<Box> boxes{
        {"checkBoxResumePlayback", "PlaybackResumeEnabled"},
        {"checkBoxSendStatistics", "SendStatistics", "lblSendStatisticsNote"},
        {"checkBoxAutoCheckForUpdates", "SUEnableAutomaticChecks", "lblAutoCheckForUpdatesNote"},
        {"checkBoxCaptureCursor", "CapturesCursor"},
        {"checkBoxCaptureMouseClicks", "CapturesMouseClicks", "lblCaptureMouseClicksNote"},
        {"checkBoxScaleToFitTV", "ScaleToFitTV"},
        {"checkBoxNativePlayback", "UseNativePlayback"},
        {"checkBoxEnableEmbeddedSubsExtraction", "EnableSubtitlesExtraction"},
        {"checkBoxSendStopBeforePlaying", "SendStopBeforePlayingViaDLNA"},
        {"checkBoxEnableSubtitles", "EnableSubtitles"}, // last: turning it off disables extraction
    };
    // Alternate values, so a box tied to its neighbour's key shows the wrong one (subtitles on).
    for (int i = 0; i < boxes.size(); ++i)
        store().setBool(boxes[i].key, i % 2 == 1);
    open();
    // For each box, the tick must match its own key, and a click must flip that key, or leave it
    // alone when the box is disabled.
    for (int i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE(boxes[i].name);
        QCheckBox* box = control<QCheckBox>(boxes[i].name);
        ASSERT_NE(box, nullptr);
        const bool stored = store().boolForKey(boxes[i].key);
        // Statistics are not sent here (no analytics library): their box shows unticked.
        const bool sendsNothing = boxes[i].key == QLatin1String("SendStatistics");
        EXPECT_EQ(box->isChecked(), stored && !sendsNothing);
        EXPECT_FALSE(box->text().isEmpty());
        EXPECT_NE(box->text(), QLatin1String(boxes[i].name));
        // Boxes with a note must be disabled, carry a note starting "Not on Linux", and ignore
        // clicks.
        if (boxes[i].unavailableNote) {
            // Disabled, with the reason beside it; a click changes nothing.
            EXPECT_FALSE(box->isEnabled());
            QLabel* note = control<QLabel>(boxes[i].unavailableNote);
            ASSERT_NE(note, nullptr);
            EXPECT_TRUE(note->text().startsWith(QStringLiteral("Not on Linux")))
                << note->text().toStdString();
            // A mouse click on a disabled widget is not delivered by Qt, so the stored value must
            // be unchanged.
            QTest::mouseClick(box, Qt::LeftButton);
            EXPECT_EQ(store().boolForKey(boxes[i].key), stored);
            continue;
        }
        EXPECT_TRUE(box->isEnabled());
        // click() toggles the box and emits its signals as a user click would.
        box->click();
        EXPECT_EQ(store().boolForKey(boxes[i].key), !stored);
    }
    // The statistics box is disabled without the library, so no analytics restart may happen.
    EXPECT_EQ(analyticsRestarts, 0);
}

// The statistics box is ticked only where statistics are sent: with the analytics library and the
// setting on. Without the library it is unticked and disabled, and the setting stays as stored.
TEST_F(Preferences, TheStatisticsBoxIsTickedOnlyWhereStatisticsAreSent)
{
    // Example {true, false, false}: with the library and the setting off the box is unticked and
    // enabled; the click stores true and restarts analytics once.
    struct Case
    {
        bool library;
        bool stored;
        bool ticked;
    };
    const Case cases[] = {
        {false, true, false}, {false, false, false}, {true, true, true}, {true, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "library " << c.library << ", stored " << c.stored);
        analyticsLibrary = c.library;
        analyticsRestarts = 0;
        store().setBool(QStringLiteral("SendStatistics"), c.stored);
        // The window is rebuilt for each case because the library flag and stored value are read
        // when it is built.
        window.reset();
        open();
        QCheckBox* box = control<QCheckBox>("checkBoxSendStatistics");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->isChecked(), c.ticked);
        EXPECT_EQ(box->isEnabled(), c.library);
        // The note label exists only when the library is absent.
        EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("lblSendStatisticsNote")) != nullptr, !c.library);
        box->click();
        EXPECT_EQ(store().boolForKey(QStringLiteral("SendStatistics")), c.library ? !c.stored : c.stored);
        EXPECT_EQ(analyticsRestarts, c.library ? 1 : 0);
    }
}

TEST_F(Preferences, PopUpsCarryTheirTagsAndStoreTheChosenOne)
{
    struct Case
    {
        const char* popUp;
        QString key;
        QList<qint64> tags;
    };
    // -1 is the automatic item and 0 the original; quality tags are line counts (4320 shows as
    // "4320p"), bitrate tags are bits per second.
    const QList<Case> cases{
        {"popUpBtnStreamingQuality", "StreamingQuality", {-1, 0, 4320, 2160, 1080, 720, 480, 360, 240, 144}},
        {"popUpBtnBitrate",
         "StreamingBitrate",
         {-1, 50000000, 20000000, 12000000, 10000000, 8000000, 4000000, 3000000, 2000000, 1500000, 720000,
          320000}},
        {"popUpBtnMirroringQuality", "MirroringQuality", {-1, 0, 1080, 720}},
        {"popUpBtnSubtitleNameRule", "SubtitleFileNameRule", {0, 1, 2}},
        {"popUpBtnAudioNameRule", "ExternalAudioFileNameRule", {0, 1, 2}},
    };
    // 1500000 is item 9 of the bitrate list and 2 is item 2 of the subtitle rule list, so
    // selection must go by tag, not by position.
    store().setInteger("StreamingBitrate", 1500000);
    store().setInteger("SubtitleFileNameRule", 2);
    open();
    // In the user's number format (the titles' own test covers the formats).
    EXPECT_EQ(control<QComboBox>("popUpBtnBitrate")->currentText(),
              MVPreferencesWindowController::bitrateTitle(1500000));
    EXPECT_EQ(control<QComboBox>("popUpBtnSubtitleNameRule")->currentIndex(), 2);
    EXPECT_EQ(control<QComboBox>("popUpBtnStreamingQuality")->currentText(), "Automatically");
    EXPECT_EQ(control<QComboBox>("popUpBtnStreamingQuality")->itemText(1), "Original");
    EXPECT_EQ(control<QComboBox>("popUpBtnStreamingQuality")->itemText(2), "4320p");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.popUp);
        QComboBox* combo = control<QComboBox>(c.popUp);
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(tags(combo), c.tags);
        // Every item is chosen once, the already selected one too, and each choice must write that
        // item's own tag.
        for (int i = c.tags.size() - 1; i >= 0; --i) {
            choose(combo, i);
            EXPECT_EQ(store().integerForKey(c.key), c.tags[i]);
        }
    }
}

TEST_F(Preferences, AStoredValueThatMatchesNoItemShowsNoSelectionAndStays)
{
    store().setInteger("StreamingQuality", 555);
    store().setInteger("MirroringQuality", 1440);
    store().setInteger("SubtitleFallbackEncoding", 0x0C01); // an encoding outside the menu
    // Snapshot after seeding, so the comparison below shows that opening and activating wrote
    // nothing over 555, 1440 or the encoding.
    const QVariantMap before = written();
    open();
    EXPECT_EQ(control<QComboBox>("popUpBtnStreamingQuality")->currentIndex(), -1);
    EXPECT_EQ(control<QComboBox>("popUpBtnMirroringQuality")->currentIndex(), -1);
    QComboBox* encoding = control<QComboBox>("popUpBtnEncoding");
    EXPECT_EQ(encoding->currentIndex(), -1);
    // A pop-up with nothing selected stores nothing.
    emit encoding->activated(-1);
    EXPECT_EQ(written(), before);
}

// The table shows the unit rule: a larger unit is used only above its size, so 1000000 stays "1000
// kbps" and 1000 stays "1000 bps", while 1500000 becomes "1.5 Mbps"; -1 reads "Automatically".
TEST_F(Preferences, BitrateTitles)
{
    const QList<QPair<qint64, QString>> english{
        {1500000, "1.5 Mbps"},  {720000, "720 kbps"}, {50000000, "50 Mbps"}, {12000000, "12 Mbps"},
        {1000000, "1000 kbps"}, {320000, "320 kbps"}, {1000, "1000 bps"},    {-1, "Automatically"},
    };
    for (const auto& [bitrate, title] : english)
        EXPECT_EQ(MVPreferencesWindowController::bitrateTitle(bitrate, QLocale::c()), title) << bitrate;
    // The German locale writes the decimal with a comma; a whole number such as 50 gets no
    // separator.
    EXPECT_EQ(
        MVPreferencesWindowController::bitrateTitle(1500000, QLocale(QLocale::German, QLocale::Germany)),
        "1,5 Mbps");
    EXPECT_EQ(
        MVPreferencesWindowController::bitrateTitle(50000000, QLocale(QLocale::German, QLocale::Germany)),
        "50 Mbps");
}

TEST_F(Preferences, NetworkInterfacePopUp)
{
    // No interface: only the default item, selected, without a separator.
    open();
    QComboBox* combo = control<QComboBox>("popUpBtnNetworkInterfaces");
    // With no interfaces the pop-up holds only "Automatic", at index 0.
    EXPECT_EQ(combo->count(), 1);
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(combo->itemText(0), "Automatic");

    // The stored interface is gone: the default item shows, the stored name stays.
    window.reset();
    store().setObject("PreferredNetworkInterface", "eth9");
    interfaces = {{"enp3s0", "Ethernet (enp3s0)"}, {"wlp2s0", "Wi-Fi (wlp2s0)"}};
    open();
    combo = control<QComboBox>("popUpBtnNetworkInterfaces");
    // Four items: the default, a separator, then the interfaces in map key order, so enp3s0 is
    // index 2 and wlp2s0 index 3.
    ASSERT_EQ(combo->count(), 4);
    // QComboBox::insertSeparator marks its item with "separator" in AccessibleDescriptionRole.
    EXPECT_EQ(combo->itemData(1, Qt::AccessibleDescriptionRole).toString(), "separator");
    EXPECT_EQ(combo->itemText(3), "Wi-Fi (wlp2s0)");
    EXPECT_EQ(combo->currentIndex(), 0);
    // Showing the default for a missing interface does not overwrite the stored "eth9".
    EXPECT_EQ(MVUserDefaults::preferredNetworkInterface(), "eth9");
    EXPECT_EQ(discoveryRestarts, 0);

    // Every choice restarts discovery, the one already chosen too; the default removes the key.
    choose(combo, 3);
    EXPECT_EQ(MVUserDefaults::preferredNetworkInterface(), "wlp2s0");
    EXPECT_EQ(discoveryRestarts, 1);
    choose(combo, 3);
    EXPECT_EQ(discoveryRestarts, 2);
    // Choosing the default removes the key instead of storing an empty name.
    choose(combo, 0);
    EXPECT_FALSE(store().objectForKey("PreferredNetworkInterface").isValid());
    EXPECT_EQ(discoveryRestarts, 3);

    // An available stored interface is selected.
    window.reset();
    store().setObject("PreferredNetworkInterface", "enp3s0");
    open();
    EXPECT_EQ(control<QComboBox>("popUpBtnNetworkInterfaces")->currentText(), "Ethernet (enp3s0)");
}

TEST_F(Preferences, TurningSubtitlesOffDisablesExtractionWithoutChangingIt)
{
    open();
    QCheckBox* extraction = control<QCheckBox>("checkBoxEnableEmbeddedSubsExtraction");
    EXPECT_TRUE(extraction->isEnabled());
    control<QCheckBox>("checkBoxEnableSubtitles")->click();
    EXPECT_FALSE(MVUserDefaults::areSubtitlesEnabledWhenStreaming());
    EXPECT_FALSE(extraction->isEnabled());
    // The key still resolves to a value but is absent from the persistent domain, so disabling the
    // box wrote nothing.
    EXPECT_FALSE(store().objectForKey("EnableSubtitlesExtraction").isNull());
    EXPECT_FALSE(written().contains("EnableSubtitlesExtraction"));
    control<QCheckBox>("checkBoxEnableSubtitles")->click();
    EXPECT_TRUE(extraction->isEnabled());

    // Stored off: the box starts disabled.
    window.reset();
    store().setBool("EnableSubtitles", false);
    open();
    EXPECT_FALSE(control<QCheckBox>("checkBoxEnableEmbeddedSubsExtraction")->isEnabled());
}

TEST_F(Preferences, ResetClearsExactlyTheFiveDontAskFlags)
{
    const QStringList flags{"DontAskMeAgainClearPlaylist", "DontAskMeAgainRemoveItemFromPlaylist",
                            "DontAskMeAgainResumePlayback", "DontAskAgainSeekWhenHLS",
                            "DontAskAgainSeekOnRoku"};
    for (const QString& flag : flags)
        store().setBool(flag, true);
    store().setBool("ScreenMirroringTipWasShown", true);
    store().setBool("PlaybackResumeEnabled", false);
    open();
    control<QPushButton>("btnResetWarnings")->click();
    for (const QString& flag : flags)
        EXPECT_FALSE(store().boolForKey(flag)) << flag.toStdString();
    EXPECT_TRUE(store().boolForKey("ScreenMirroringTipWasShown"));
    EXPECT_FALSE(store().boolForKey("PlaybackResumeEnabled"));
    // Seven keys: the five flags, still present as false, plus the two seeded keys, so the reset
    // wrote no other setting.
    EXPECT_EQ(written().size(), flags.size() + 2);
}

TEST_F(Preferences, AudioStatusFollowsTheDriverAndTheMicrophone)
{
    struct Case
    {
        bool driver;
        bool microphone;
        const char* image;
        const char* value;
        const char* info;   // empty: hidden
        const char* button; // empty: hidden
    };
    // info and button are Localizer keys; an empty string means that widget must be hidden.
    const QList<Case> cases{
        {true, true, "statusAvailable", "prefs.mirroring.audioStatus.enabled", "", ""},
        {true, false, "statusUnavailable", "prefs.mirroring.audioStatus.disabled",
         "prefs.mirroring.noMicrophoneAccess", "prefs.mirroring.btnGrantMicrophoneAccess"},
        {false, true, "statusUnavailable", "prefs.mirroring.audioStatus.disabled",
         "prefs.mirroring.audioDriverNotInstalled", "prefs.mirroring.btnInstallDriver"},
    };
    open();
    window->findChild<QAction*>("TBIMirroring")->trigger();
    QList<int> heights;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image + std::string(c.driver ? " driver" : " no driver"));
        driverInstalled = c.driver;
        microphone = c.microphone;
        // Either of the two notifications refreshes the status.
        mv::NotificationCenter::defaultCenter().post(c.microphone ? MVNotificationAudioDriverInstalled
                                                                  : MVNotificationMicrophoneAccessGranted);
        // The status image's name is read from the label's mvImageName dynamic property.
        EXPECT_EQ(control<QLabel>("imageViewAudioStatus")->property("mvImageName").toString(), c.image);
        EXPECT_EQ(control<QLabel>("lblAudioStatusValue")->text(), Localizer::localizedStringForKey(c.value));
        QLabel* info = control<QLabel>("lblAudioStatusInfo");
        QPushButton* fix = control<QPushButton>("btnFixAudio");
        // *c.info != 0 is true only for a non-empty key, that is, when the label should show.
        EXPECT_EQ(info->isVisible(), *c.info != 0);
        EXPECT_EQ(fix->isVisible(), *c.button != 0);
        // The pane and the window close up around what shows.
        QWidget* view = control<QWidget>("mirroringView");
        // The window's central widget must take exactly the pane's height, so the window grows and
        // shrinks with the pane.
        EXPECT_EQ(window->centralWidget()->height(), view->height());
        EXPECT_GE(view->height(), view->layout()->minimumSize().height());
        heights << view->height();
        if (*c.button) {
            EXPECT_EQ(fix->text(), Localizer::localizedStringForKey(c.button));
            EXPECT_FALSE(info->text().isEmpty());
            EXPECT_FALSE(info->text().contains("%@"));
        }
    }
    // The first case, with no info or button showing, must be shorter than the third, where both
    // show.
    EXPECT_LT(heights[0], heights[2]);
}

TEST_F(Preferences, FixAudioOffersTheDriverInstaller)
{
    driverInstalled = false;
    open();
    control<QPushButton>("btnFixAudio")->click();
    EXPECT_EQ(installs, 1);
    // The install is counted and one event is sent with an empty label and value 1.
    EXPECT_EQ(events, QStringList{"InstallAudioDriver||1"});
    // The status changes only when the device shows up.
    EXPECT_EQ(control<QLabel>("imageViewAudioStatus")->property("mvImageName").toString(),
              "statusUnavailable");
    driverInstalled = true;
    mv::NotificationCenter::defaultCenter().post(MVNotificationAudioDriverInstalled);
    EXPECT_EQ(control<QLabel>("imageViewAudioStatus")->property("mvImageName").toString(), "statusAvailable");

    // With the driver there, the button offers nothing to install.
    microphone = false;
    // With the driver present and microphone access off, the refresh leaves the button offering no
    // install, so the click adds none.
    window->updateAudioStatus();
    control<QPushButton>("btnFixAudio")->click();
    EXPECT_EQ(installs, 1);
}

TEST_F(Preferences, EncodingPopUpSelectsAndStoresTheCharset)
{
    store().setInteger("SubtitleFallbackEncoding", 0x0A02);
    open();
    QComboBox* encoding = control<QComboBox>("popUpBtnEncoding");
    // 76 encodings; the seeded code must select the item shown.
    EXPECT_EQ(encoding->count(), 76);
    EXPECT_EQ(encoding->currentText(), "Cyrillic (KOI8-R)");
    // The last item stores 0 and the first a nonzero code, so what is stored is the item's own
    // code, not its index.
    choose(encoding, encoding->count() - 1);
    EXPECT_EQ(MVUserDefaults::subtitleFallbackEncoding(), 0u);
    choose(encoding, 0);
    EXPECT_EQ(MVUserDefaults::subtitleFallbackEncoding(), 0x08000100u);
}

TEST_F(Preferences, BufferFieldStoresWholeSecondsAndRefillsAnEmptyEntry)
{
    open();
    QSpinBox* buffer = control<QSpinBox>("txtFieldStreamingBufferLength");
    // 100 is the starting value; one step up stores 110, so the step is 10.
    EXPECT_EQ(buffer->value(), 100);
    buffer->stepUp();
    EXPECT_EQ(store().integerForKey("StreamingBufferDuration"), 110);

    QLineEdit* edit = buffer->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    // Return on an empty field restores the last value, 110, in both value and text, and stores
    // nothing new.
    edit->clear();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(buffer, &enter);
    EXPECT_EQ(buffer->value(), 110);
    EXPECT_EQ(buffer->text(), "110");
    EXPECT_EQ(store().integerForKey("StreamingBufferDuration"), 110);

    // A typed 45 is stored as is, though it is not a multiple of the step.
    edit->setText(QStringLiteral("45"));
    QApplication::sendEvent(buffer, &enter);
    EXPECT_EQ(store().integerForKey("StreamingBufferDuration"), 45);
}

TEST_F(Preferences, SwitchingPanesCommitsTheBufferBeingEdited)
{
    open();
    window->findChild<QAction*>("TBIMedia")->trigger();
    QSpinBox* buffer = control<QSpinBox>("txtFieldStreamingBufferLength");
    // Qt gives keyboard focus only inside the active window, so the window is activated before
    // focusing the field.
    QApplication::setActiveWindow(window.get());
    buffer->setFocus();
    ASSERT_TRUE(buffer->hasFocus());
    buffer->findChild<QLineEdit*>()->setText(QStringLiteral("30"));
    // Typing alone must not have stored 30: either the key is absent or it holds another value.
    EXPECT_FALSE(store().objectForKey("StreamingBufferDuration").isValid() &&
                 store().integerForKey("StreamingBufferDuration") == 30);
    // Leaving the pane must commit the focused field before the switch.
    window->findChild<QAction*>("TBIGeneral")->trigger();
    EXPECT_EQ(window->currentPaneIdentifier(), "TBIGeneral");
    EXPECT_EQ(store().integerForKey("StreamingBufferDuration"), 30);
}

TEST_F(Preferences, SubtitleStyleChangesAreStoredAndPushed)
{
    open();
    window->findChild<QAction*>("TBISubtitles")->trigger();
    QSlider* size = control<QSlider>("sliderSubtitleSize");
    EXPECT_EQ(size->value(), 100);
    // One page step moves the size slider from 100 to 125, stored as a scale of 1.25, and pushes
    // the style once.
    size->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_DOUBLE_EQ(MVUserDefaults::subtitleScale(), 1.25);
    EXPECT_EQ(stylePushes, 1);

    QLineEdit* font = control<QLineEdit>("txtFieldChromecastFontFamily");
    EXPECT_EQ(font->text(), "Droid Sans");
    font->setText(QStringLiteral("Roboto"));
    emit font->editingFinished();
    EXPECT_EQ(MVUserDefaults::chromecastSubtitleFontFamily(), "Roboto");
    EXPECT_EQ(stylePushes, 2);
    // An empty font name is refused: the field reverts to "Roboto" and nothing is pushed.
    font->setText(QString());
    emit font->editingFinished();
    EXPECT_EQ(font->text(), "Roboto");
    EXPECT_EQ(stylePushes, 2);

    // A colour well opens a sheet; while it is open the pane stays.
    control<QPushButton>("colorWellSubtitleBackground")->click();
    auto* dialog = window->findChild<QColorDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    window->findChild<QAction*>("TBIGeneral")->trigger();
    // The pane switch is refused while the colour dialog is open.
    EXPECT_EQ(window->currentPaneIdentifier(), "TBISubtitles");
    dialog->setCurrentColor(QColor(255, 0, 0, 128));
    dialog->accept();
    // Stored as #AARRGGBB: alpha 128 is 0x80, so red at half alpha becomes "#80FF0000".
    EXPECT_EQ(store().stringForKey("SubtitleBackgroundColor"), "#80FF0000");
    EXPECT_EQ(MVUserDefaults::subtitleBackgroundColor(), QColor(255, 0, 0, 128));
    EXPECT_EQ(stylePushes, 3);
    // Once the dialog is accepted, switching panes works again.
    window->findChild<QAction*>("TBIGeneral")->trigger();
    EXPECT_EQ(window->currentPaneIdentifier(), "TBIGeneral");
}

TEST_F(Preferences, HelpButtonsOpenThePanesPages)
{
    open();
    const QList<QPair<const char*, QString>> buttons{
        {"btnHelpGeneral", "/mir-vane/preferences-general.html"},
        {"btnHelpMediaStreaming", "/mir-vane/preferences-streaming.html"},
        {"btnHelpSubtitles", "/mir-vane/preferences-subtitles.html"},
        {"btnHelpMirroring", "/mir-vane/preferences-mirroring.html"},
        {"btnHelpDlna", "/mir-vane/preferences-dlna.html"},
    };
    // Each help button must open exactly one https URL, with its own pane's page path.
    for (const auto& [name, path] : buttons) {
        opened.clear();
        control<QPushButton>(name)->click();
        ASSERT_EQ(opened.size(), 1) << name;
        EXPECT_EQ(opened[0].path(), path);
        EXPECT_EQ(opened[0].scheme(), "https");
    }
}

TEST_F(Preferences, TheControllerShowsTheWindowAndRefreshesItsAudioStatus)
{
    AppDelegate controller;
    CountingDiscovery discovery;
    open();
    window->hide();
    AppDelegate::Services services;
    // First half: the controller is wired to the fixture's window, hidden beforehand.
    services.preferences = window.get();
    services.discovery = &discovery;
    controller.setServices(services);

    driverInstalled = false;
    // showPreferences must show the window and refresh its audio status, now without the driver.
    controller.showPreferences();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(control<QLabel>("imageViewAudioStatus")->property("mvImageName").toString(),
              "statusUnavailable");

    // The program ties the window's discovery restart to the controller's.
    window.reset();
    // Second half: a controller built outside open() with only three services, whose discovery
    // restart goes through the AppDelegate.
    MVPreferencesWindowController::Services wired;
    wired.restartDiscovery = [&controller] { controller.restartDiscovery(); };
    wired.networkInterfaces = [] { return QMap<QString, QString>{{"enp3s0", "Ethernet (enp3s0)"}}; };
    wired.isAudioDriverInstalled = [] { return true; };
    MVPreferencesWindowController program(wired);
    services.preferences = &program;
    controller.setServices(services);
    // The window is not loaded until it is first shown.
    EXPECT_FALSE(program.isWindowLoaded());
    controller.showPreferences();
    EXPECT_TRUE(program.isWindowLoaded());
    QComboBox* combo = program.findChild<QComboBox*>("popUpBtnNetworkInterfaces");
    // Index 2 is enp3s0, after the default and the separator.
    choose(combo, 2);
    EXPECT_EQ(discovery.restarts, 1);
    // Clears the services so the controller no longer refers to the local window or discovery
    // object.
    controller.setServices({});
}

} // namespace

// Every pane fits its content.
TEST_F(Preferences, EveryPaneFitsItsContent)
{
    // Missing driver and two interfaces, so the mirroring pane shows its info and button and the
    // interface pop-up holds all its items.
    driverInstalled = false;
    interfaces = {{"enp3s0", "Ethernet (enp3s0)"}, {"wlp2s0", "Wi-Fi (wlp2s0)"}};
    open();
    for (const QString& id : window->panesIdentifiers()) {
        SCOPED_TRACE(id.toStdString());
        window->findChild<QAction*>(id)->trigger();
        QWidget* view = window->panes().value(id).contentView();
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(view->isVisible());
        EXPECT_GE(view->height(), view->layout()->minimumSize().height());
        EXPECT_GE(view->width(), view->layout()->minimumSize().width());
        // The central widget must match each pane's height after the switch.
        EXPECT_EQ(window->centralWidget()->size().height(), view->height());
    }
}

// Pictures of the five panes for people to look at (scripts/screenshots runs this under Xvfb).
TEST(PanelScreenshots, DISABLED_PreferencesPanes)
{
    // Runs only when disabled tests are asked for, and only with MIRVANE_SCREENSHOTS_DIR set to
    // the output folder.
    const QString folder = qEnvironmentVariable("MIRVANE_SCREENSHOTS_DIR");
    ASSERT_FALSE(folder.isEmpty()) << "set MIRVANE_SCREENSHOTS_DIR";
    QTemporaryDir dir;
    // Same setup as the fixture, done by hand because this test does not use it.
    mv::UserDefaults::resetStandardForTesting(dir.filePath("settings.json"));
    DSPreferencesController::setAnimationDuration(0);
    MVPreferencesWindowController::Services services;
    services.isAudioDriverInstalled = [] { return false; };
    services.hasMicrophoneAccess = [] { return true; };
    services.networkInterfaces = [] {
        return QMap<QString, QString>{{"enp3s0", "Ethernet (enp3s0)"}, {"wlp2s0", "Wi-Fi (wlp2s0)"}};
    };
    MVPreferencesWindowController window(services);
    window.showWindow();
    // Names follow panesIdentifiers order, so the third pane's picture is saved as "streaming".
    const QStringList names{"general", "mirroring", "streaming", "dlna", "subtitles"};
    for (int i = 0; i < names.size(); ++i) {
        window.findChild<QAction*>(window.panesIdentifiers()[i])->trigger();
        // Waits 50 ms so the new pane is painted before the grab.
        QTest::qWait(50);
        const QString path = QStringLiteral("%1/preferences-%2.png").arg(folder, names[i]);
        EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
    }
    window.hide();
    // Restores the default store, as TearDown does for the fixture.
    mv::UserDefaults::resetStandardForTesting();
}
