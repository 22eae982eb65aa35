// The popover's menus and panels as the program wires them: the real main view over the real
// panel host, the real controller and its streaming control, the program's system hooks and
// preferences window; only the receivers' senders are fakes (they record what they are asked).
// Each row is what the user does and what the user then sees, or what is stored.
#include "ui/AppDelegatePanelHost.h"

#include "base/Localizer.h"
#include "base/MVUserDefaults.h"
#include "core/AppDelegate.h"
#include "core/FeedbackReporter.h"
#include "core/MVTrackMenus.h"
#include "core/StreamingControl.h"
#include "media/ZRHLSMedia.h"
#include "platform/AutostartEntry.h"
#include "platform/UserDefaults.h"
#include "ui/FeedbackDialog.h"
#include "ui/MVAboutWindowController.h"
#include "ui/MVImageButton.h"
#include "ui/MVOutlineView.h"
#include "ui/MVPreferencesWindowController.h"
#include "ui/MVStreamingMediaViewController.h"
#include "ui/MainViewController.h"
#include "ui/MainViewSystemHooks.h"
#include "ui/OutlineDelegate.h"
#include "ui/PlaylistOutlineModel.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "MenuTexts.h"
#include "core/SenderFakes.h"
#include "support/TestUtils.h"

namespace {

using mv::test::CallLog;
using mv::test::FakeDeviceSender;
using mv::test::text;

// A sender whose stream has two audio tracks and an embedded and an external subtitle track. Like
// the receivers' senders it fills the track menus once it plays, and a subtitle or audio choice
// becomes the media's and restarts the stream.
class TrackedSender : public FakeDeviceSender
{
public:
    // Gives the media a video stream, two audio streams and two subtitle streams, one embedded and
    // one external with its own path. It is set before any play, so the track menus that play()
    // fills have entries for the subtitle and audio rows to pick.
    TrackedSender(CallLog& log, const QString& name)
        : FakeDeviceSender(log, MVDeviceTypeDlna, name), m_log(log)
    {
        auto media = std::make_shared<ZRHLSMedia>(QStringLiteral("/films/film.mkv"));
        auto video = std::make_shared<ZRVideoStream>(0, 0);
        video->setCodec(QStringLiteral("h264"));
        auto embedded = std::make_shared<ZRSubtitleStream>(3, 0);
        embedded->setCodec(QStringLiteral("subrip"));
        auto external = std::make_shared<ZRSubtitleStream>(4, 1, ZRSubtitleStreamTypeExternalText);
        external->setPath(QStringLiteral("/films/film.en.srt"));
        media->setStreams(ZRHLSMedia::StreamList{video, std::make_shared<ZRAudioStream>(1, 0),
                                                 std::make_shared<ZRAudioStream>(2, 1), embedded, external});
        setStreamingMedia(media);
    }
    // Records the play through the base class, marks the sender playing, then has the host fill
    // the subtitle and audio menus and set the main view up at the start position. The more menu's
    // Subtitles and Audio submenus read these menus, so without this step the track rows would
    // find no entries.
    void play(const QUrl& url, float startPosition) override
    {
        FakeDeviceSender::play(url, startPosition);
        setState(MVDeviceSenderStatePlaying);
        if (host()) {
            host()->fillSubtitleTracksMenu();
            host()->fillAudioTracksMenu();
            if (mv::MainViewInterface* view = host()->mainView())
                view->setupUIForStreamingMediaWithStartTime(startPosition);
        }
    }
    // Skips the base class: it logs exactly "<name>.selectSubtitleID <id>", the one call the
    // subtitle row expects, and applies the choice so the media's current subtitle ID and the
    // checked menu entry follow it.
    void selectSubtitleID(int subtitleID) override
    {
        m_log.add(name() + QStringLiteral(".selectSubtitleID %1").arg(subtitleID));
        applySubtitleChoice(subtitleID);
    }
    // Only logs, so the audio row can check that a changed audio track restarts the stream once
    // and that nothing else is asked.
    void restartHLS() override { m_log.add(name() + QStringLiteral(".restartHLS")); }

private:
    // The fixture's log, shared with the factory; it is declared before the factory and the
    // controller in the fixture, so it is destroyed after the senders they hold.
    CallLog& m_log;
};

// One DLNA renderer found; each stream gets a new recording sender (S1, S2, ...).
class OneRendererFactory : public mv::SenderFactory
{
public:
    explicit OneRendererFactory(CallLog& log) : m_log(log) {}
    // Other device types get an empty list, leaving this one renderer as the only receiver the
    // controller can pick.
    QList<mv::FoundDevice> foundDevices(MVDeviceType type) const override
    {
        if (type != MVDeviceTypeDlna)
            return {};
        return {{{MVDeviceTypeDlna, {}, 0, QStringLiteral("uuid:renderer")}, false}};
    }
    // The counter is pre-incremented, so the first sender is S1. The selection is ignored, and
    // since a new sender can be made per stream, senderName() reads the current one rather than
    // assuming S1.
    std::shared_ptr<MVDeviceSender> makeSender(const mv::DeviceSelection&) override
    {
        return std::make_shared<TrackedSender>(m_log, QStringLiteral("S%1").arg(++m_made));
    }

private:
    CallLog& m_log;
    int m_made = 0;
};

// Answers every alert with its first button (Yes for the confirmations) and keeps them.
struct AnsweringAlerts : mv::AlertPresenter
{
    // Every alert shown, in order; the fixture clears it before each row, so a row's checks see
    // only its own alerts.
    std::vector<mv::AlertRequest> requests;
    // Recording before answering lets a row count the alerts its action raised, as the update
    // check row does.
    mv::AlertResponse runModal(const mv::AlertRequest& request) override
    {
        requests.push_back(request);
        return {0, false};
    }
    // No file is ever chosen: an open panel yields an empty list.
    QStringList runOpenPanel(const mv::OpenPanelRequest&) override { return {}; }
};

// Returns the first visible top-level widget of the given type, or null. Hidden ones are passed
// over, so a window closed in an earlier row is not found again.
template <class Window> Window* shownWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<Window*>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

// Matches the entry's text exactly and returns the first match. A missing entry records a
// non-fatal failure naming the title and yields null, so the test goes on and the caller must
// check the result.
QAction* entryTitled(QMenu* menu, const QString& title)
{
    for (QAction* action : menu->actions())
        if (action->text() == title)
            return action;
    ADD_FAILURE() << "no entry " << title.toStdString();
    return nullptr;
}

// A null menu does nothing and records no failure of its own; a missing entry is already reported
// by entryTitled, and nothing is triggered either way.
void trigger(QMenu* menu, const QString& title)
{
    if (QAction* action = menu ? entryTitled(menu, title) : nullptr)
        action->trigger();
}

class PanelHostWiring : public ::testing::Test
{
protected:
    // The order matters: the config home is redirected before the controller launches, so the
    // autostart entry lands in the temporary folder. The settings point at a fresh file, and the
    // language is fixed to English so menu titles match the strings the rows look for. The three
    // media files are created, one byte each, so the playlist items exist on disk.
    void SetUp() override
    {
        qputenv("MIRVANE_SECRETS", "memory");
        // Kept so TearDown can put the caller's value back.
        m_oldConfigHome = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        mv::UserDefaults::resetStandardForTesting(m_dir.filePath("settings.json"));
        Localizer::setPreferredLanguagesForTesting({QStringLiteral("en")});
        // Called here and again in TearDown, so per-item preflight state from another test cannot
        // carry over.
        PlaylistItem::discardPreflightState();
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
            QFile file(m_dir.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
        hooks.setExecutablePath(QStringLiteral("/usr/bin/mirvane"));
        // The hooks call back into the host for the menu-bar tool tip; the lambda captures this,
        // so it is valid only while the fixture lives.
        hooks.setToolTipUpdater([this] { host.updateMenuBarItemToolTip(); });
        host.setBundleInfo(QStringLiteral("Mirvane"), QStringLiteral("1.2"), QStringLiteral("1.2.345"));
        feedback.setPresenter([](const mv::FeedbackReport& report, bool afterCrash) {
            auto* dialog = new mv::FeedbackDialog(report, afterCrash);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->show();
        });
        // Sending feedback closes the popover first, then lets the reporter open the dialog
        // through the presenter set just above.
        host.setFeedbackHandler([this] {
            controller.closePopover();
            feedback.reportFeedback();
        });
        preferences = std::make_unique<MVPreferencesWindowController>();
        // The view is built over the host and is handed to the controller below as its main view,
        // so it must exist before launching.
        view = std::make_unique<MainViewController>(&host);
        view->resize(360, 480);
        view->show();
        AppDelegate::Services services;
        services.mainView = view.get();
        services.alerts = &alerts;
        services.senderFactory = &factory;
        services.streaming = &streaming;
        services.systemHooks = &hooks;
        services.preferences = preferences.get();
        controller.setServices(services);
        // The hooks are waited on after launching, as after each launch-at-login toggle below, so
        // every row starts with the autostart work finished.
        controller.applicationDidFinishLaunching({QStringLiteral("auto")});
        hooks.waitForAutoLaunchAtLogin();
    }
    // The reverse of SetUp. The more menu built from the now-playing panel goes first, and the
    // controller is told the app terminates while the view still exists. The about and feedback
    // windows are closed (the feedback dialog deletes itself on close), and only then are the view
    // and preferences destroyed and the environment, language and settings restored.
    void TearDown() override
    {
        m_more.reset();
        controller.applicationWillTerminate();
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<MVAboutWindowController*>(widget) || qobject_cast<mv::FeedbackDialog*>(widget))
                widget->close();
        view.reset();
        preferences.reset();
        PlaylistItem::discardPreflightState();
        qputenv("XDG_CONFIG_HOME", m_oldConfigHome);
        Localizer::resetForTesting();
        mv::UserDefaults::resetStandardForTesting();
    }

    // Three items a, b and c, stored, with b playing.
    void threeItemsPlayingTheSecond()
    {
        // Stops and clears first, so each row starts from the same three items whatever the
        // previous row deleted or played.
        controller.stopPlayback();
        controller.doClearPlaylist();
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
            controller.addInPlaylistItemWithURL(
                QUrl::fromLocalFile(m_dir.filePath(QString::fromLatin1(name))));
        // Stored so storedTitles() starts as a, b, c and a row's deletions show up in the
        // settings.
        controller.savePlaylistInUserDefaults();
        // Plays b from position 0 through the real controller, which asks the factory for a new
        // sender; that sender's play() fills the track menus.
        host.playByForceItem(controller.playlist().at(1), 0.0f);
        ASSERT_TRUE(controller.deviceSender());
        // Cleared after the setup's own play, so senderCalls() and the alert checks see only what
        // the row does.
        log.calls.clear();
        alerts.requests.clear();
    }

    // The rows of the playlist as the outline shows them.
    QStringList rowsShown() const
    {
        // The media group is row 1 of the top level. Rows with no playlist item behind them, such
        // as the clear button row or the empty hint, are skipped, so an empty playlist gives an
        // empty list.
        PlaylistOutlineModel* model = view->outlineModel();
        const QModelIndex media = model->index(1, 0);
        QStringList titles;
        for (int row = 0; row < model->rowCount(media); ++row)
            if (const PlaylistItemPtr item = model->itemAt(model->index(row, 0, media)))
                titles << item->title();
        return titles;
    }
    void selectRows(const QList<int>& rows)
    {
        PlaylistOutlineModel* model = view->outlineModel();
        const QModelIndex media = model->index(1, 0);
        QItemSelection selection;
        for (const int row : rows)
            selection.select(model->index(row, 0, media), model->index(row, 0, media));
        // ClearAndSelect with Rows replaces any earlier selection with exactly the listed rows.
        view->outlineView()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect |
                                                                     QItemSelectionModel::Rows);
    }
    QStringList storedTitles() const
    {
        QStringList titles;
        // Each stored entry is a map whose Path holds the file path, and only the file name is
        // compared. With the Playlist key absent, the list is empty.
        for (const QVariant& entry :
             MVUserDefaults::store().objectForKey(QStringLiteral("Playlist")).toList())
            titles << QFileInfo(entry.toMap().value(QStringLiteral("Path")).toString()).fileName();
        return titles;
    }
    QString playingTitle() const
    {
        // Empty when nothing plays, as after a clear or after deleting the playing item.
        return controller.playingItem() ? controller.playingItem()->title() : QString();
    }
    QString senderName() const
    {
        // Requires a current sender. The cast holds because every sender comes from
        // OneRendererFactory, which makes only TrackedSenders.
        return static_cast<FakeDeviceSender*>(controller.deviceSender().get())->name();
    }
    QAction* settingsEntry(const QString& title) { return entryTitled(view->settingsMenu(), title); }
    // The settings menu's entry, chosen.
    void choose(const QString& title) { trigger(view->settingsMenu(), title); }
    // What the current sender was asked, in order.
    QStringList senderCalls() const { return log.starting(senderName() + u'.'); }
    MVStreamingMediaViewController* nowPlaying() const { return view->streamingMediaVC(); }
    // The entries of one submenu of the now-playing panel's "more" menu.
    QMenu* moreSubmenu(const char* key)
    {
        m_more.reset(nowPlaying()->buildMoreMenu());
        EXPECT_TRUE(m_more);
        if (!m_more)
            return nullptr;
        QAction* entry = entryTitled(m_more.get(), text(key));
        return entry ? entry->menu() : nullptr;
    }
    QList<int> checkedSubtitles()
    {
        QList<int> values;
        // Maps the checked positions of the controller's subtitle menu to those entries' values,
        // which the subtitle row compares with the chosen ID 1.
        const MVTrackMenu& menu = controller.trackMenus().subtitleTracksMenu();
        for (const int index : menu.checkedIndexes())
            values << menu.at(index).value;
        return values;
    }

    QTemporaryDir m_dir;
    QTemporaryDir m_config;
    QByteArray m_oldConfigHome;
    CallLog log;
    AnsweringAlerts alerts;
    OneRendererFactory factory{log};
    // streaming, hooks and host are initialised from the controller, so it must stay declared
    // above them.
    AppDelegate controller;
    mv::StreamingControl streaming{controller};
    mv::MainViewSystemHooks hooks{&controller};
    std::unique_ptr<MVPreferencesWindowController> preferences;
    // Crash reports and the log file go under the temporary folder, which is declared first.
    mv::FeedbackReporter feedback{m_dir.filePath("crashes"), m_dir.filePath("Mirvane.log")};
    mv::AppDelegatePanelHost host{controller};
    // Destroyed explicitly in TearDown, before the controller and host go away.
    std::unique_ptr<MainViewController> view;
    // Holds the last more menu built by moreSubmenu(); it is reset first in TearDown.
    std::unique_ptr<QMenu> m_more;
};

// Each row re-seeds three items with b playing, checks that the outline shows a, b, c, then acts
// and checks. Rows share the settings file, so the launch-at-login off row depends on the on row
// running before it.
TEST_F(PanelHostWiring, EachMenuEntryAndControlReachesTheControllerAndItsReceiver)
{
    const QString a = QStringLiteral("a.mp4"), b = QStringLiteral("b.mp4"), c = QStringLiteral("c.mp4");
    struct Row
    {
        const char* name;
        std::function<void()> act;
        std::function<void()> expect;
    };
    const Row rows[] = {
        // ---- The settings menu
        {"About",
         [&] { choose(Localizer::format(QStringLiteral("mainMenu.about"), {QStringLiteral("Mirvane")})); },
         [&] {
             // The about window shows the name and the full version string given to setBundleInfo
             // in SetUp, not the short one.
             auto* about = shownWindow<MVAboutWindowController>();
             ASSERT_TRUE(about);
             EXPECT_EQ(about->lblProductName()->text(), QStringLiteral("Mirvane"));
             EXPECT_TRUE(about->lblVersion()->text().contains(QStringLiteral("1.2.345")))
                 << about->lblVersion()->text().toStdString();
         }},
        {"Preferences", [&] { choose(text("mainMenu.preferences")); },
         [&] {
             EXPECT_TRUE(preferences->isVisible());
             preferences->close();
         }},
        {"Check for updates", [&] { choose(text("mainMenu.checkForUpdates")); },
         [&] {
             ASSERT_EQ(alerts.requests.size(), 1u);
             EXPECT_EQ(alerts.requests[0].message, text("alert.updates.title"));
             EXPECT_EQ(alerts.requests[0].informativeText,
                       Localizer::format(QStringLiteral("alert.updates.info"), {QStringLiteral("Mirvane")}));
         }},
        {"Launch at login: on",
         [&] {
             // Toggles the setting from its current state; the wait lets the hooks write or remove
             // the autostart file before it is checked.
             choose(text("mainMenu.autoLaunchAtLogin"));
             hooks.waitForAutoLaunchAtLogin();
         },
         [&] {
             EXPECT_TRUE(MVUserDefaults::autoLaunchAtSystemLogin());
             EXPECT_TRUE(QFile::exists(m_config.filePath("autostart/" + mv::AutostartEntry::fileName())));
             // The menu refreshes its check marks when about to show, so the signal is emitted by
             // hand before the entry is read.
             emit view->settingsMenu()->aboutToShow();
             QAction* entry = settingsEntry(text("mainMenu.autoLaunchAtLogin"));
             EXPECT_TRUE(entry && entry->isChecked());
         }},
        {"Launch at login: off",
         [&] {
             choose(text("mainMenu.autoLaunchAtLogin"));
             hooks.waitForAutoLaunchAtLogin();
         },
         [&] {
             EXPECT_FALSE(MVUserDefaults::autoLaunchAtSystemLogin());
             EXPECT_FALSE(QFile::exists(m_config.filePath("autostart/" + mv::AutostartEntry::fileName())));
             emit view->settingsMenu()->aboutToShow();
             QAction* entry = settingsEntry(text("mainMenu.autoLaunchAtLogin"));
             EXPECT_TRUE(entry && !entry->isChecked());
         }},
        {"Send feedback", [&] { choose(text("mainMenu.sendFeedback")); },
         [&] { EXPECT_TRUE(shownWindow<mv::FeedbackDialog>()); }},

        // ---- The playlist
        {"Clear (the list's Clear button)", [&] { emit view->outlineDelegate()->clearClicked(); },
         [&] {
             // Clearing empties the model, removes the stored Playlist key altogether rather than
             // storing an empty list, and stops playback.
             EXPECT_TRUE(controller.playlist().empty());
             EXPECT_TRUE(rowsShown().isEmpty());
             EXPECT_FALSE(MVUserDefaults::store().objectForKey(QStringLiteral("Playlist")).isValid());
             EXPECT_EQ(playingTitle(), QString());
         }},
        {"Delete All (a row's menu)",
         [&] {
             // The caller owns the returned menu; the unique_ptr deletes it after the entry is
             // triggered.
             std::unique_ptr<QMenu> menu(
                 view->contextualMenuForPlaylistItem(controller.playlist().at(0), true));
             trigger(menu.get(), text("Delete All"));
         },
         [&] {
             EXPECT_TRUE(rowsShown().isEmpty());
             EXPECT_FALSE(MVUserDefaults::store().objectForKey(QStringLiteral("Playlist")).isValid());
         }},
        {"A row's remove button",
         [&] { emit view->outlineDelegate()->removeClicked(controller.playlist().at(0)); },
         [&] {
             // Removing a, which is not playing, leaves b playing and stores b and c.
             EXPECT_EQ(rowsShown(), QStringList({b, c}));
             EXPECT_EQ(storedTitles(), QStringList({b, c}));
             EXPECT_EQ(playingTitle(), b);
         }},
        {"Delete on one selected row",
         [&] {
             // Row 2 is c; the Delete key on the outline removes the selected row.
             selectRows({2});
             QTest::keyClick(view->outlineView(), Qt::Key_Delete);
         },
         [&] {
             EXPECT_EQ(rowsShown(), QStringList({a, b}));
             EXPECT_EQ(storedTitles(), QStringList({a, b}));
         }},
        {"Delete on two selected rows, the playing one among them",
         [&] {
             selectRows({0, 1});
             QTest::keyClick(view->outlineView(), Qt::Key_Delete);
         },
         [&] {
             EXPECT_EQ(rowsShown(), QStringList({c}));
             EXPECT_EQ(storedTitles(), QStringList({c}));
             // Deleting the playing item as part of the selection stops playback.
             EXPECT_EQ(playingTitle(), QString());
         }},

        // ---- The now-playing panel
        {"Next", [&] { nowPlaying()->findChild<QAbstractButton*>(QStringLiteral("btnNext"))->click(); },
         [&] {
             // Next from b plays c on the current sender from position 0; the log records the file
             // name and the position.
             EXPECT_EQ(playingTitle(), c);
             EXPECT_EQ(senderCalls(), QStringList{senderName() + ".play c.mp4 0"});
         }},
        {"Previous",
         [&] { nowPlaying()->findChild<QAbstractButton*>(QStringLiteral("btnPrevious"))->click(); },
         [&] {
             // Previous from b goes to a, again from position 0.
             EXPECT_EQ(playingTitle(), a);
             EXPECT_EQ(senderCalls(), QStringList{senderName() + ".play a.mp4 0"});
         }},
        {"Play/pause", [&] { nowPlaying()->btnPlayPause()->click(); },
         [&] { EXPECT_EQ(senderCalls(), QStringList{senderName() + ".togglePlayPause"}); }},
        {"Seek with the arrow key",
         [&] {
             // Duration 600 s with the thumb at 100 s. One Right key press seeks forward by
             // kSeekStepSeconds, so with a step of s the sender is asked for 100 + s.
             nowPlaying()->setTimeSlider(600, 100);
             QTest::keyClick(nowPlaying()->timeSlider(), Qt::Key_Right);
         },
         [&] {
             const int step = MVStreamingMediaViewController::kSeekStepSeconds;
             EXPECT_EQ(senderCalls(), QStringList{senderName() + QStringLiteral(".seek %1").arg(100 + step)});
         }},
        {"Mute", [&] { nowPlaying()->btnToggleMute()->click(); },
         [&] {
             // Muting sends setMute 1 to the sender and stores the volume as 0 in the settings.
             EXPECT_EQ(senderCalls(), QStringList{senderName() + ".setMute 1"});
             EXPECT_TRUE(controller.isVolumeMuted());
             EXPECT_EQ(MVUserDefaults::volume(), 0.0f);
         }},
        {"A subtitle track",
         [&] {
             // The entry's title is the stream's own text, so the lookup goes through
             // subtitleStreamWithID(1) rather than a fixed string.
             QMenu* subtitles = moreSubmenu("mediaContextMenu.subtitles");
             ASSERT_TRUE(subtitles);
             trigger(subtitles,
                     controller.deviceSender()->streamingMedia()->subtitleStreamWithID(1)->toString());
         },
         [&] {
             EXPECT_EQ(senderCalls(), QStringList{senderName() + ".selectSubtitleID 1"});
             EXPECT_EQ(controller.deviceSender()->streamingMedia()->currentSubtitleID(), 1);
             // checkedSubtitles() reads the controller's menu, so the check mark has to move with
             // the choice, not just the media.
             EXPECT_EQ(checkedSubtitles(), QList<int>{1});
         }},
        {"An audio track",
         [&] {
             QMenu* audio = moreSubmenu("mediaContextMenu.audio");
             ASSERT_TRUE(audio);
             // The second entry of the Audio submenu. Choosing it sets audio ID 1 on both the
             // media and the playing item and restarts the stream once.
             audio->actions().at(1)->trigger();
         },
         [&] {
             EXPECT_EQ(controller.deviceSender()->streamingMedia()->currentAudioID(), 1);
             EXPECT_EQ(controller.playingItem()->selectedAudioID(), 1);
             EXPECT_EQ(senderCalls(), QStringList{senderName() + ".restartHLS"});
         }},
        {"Media information", [&] {},
         [&] {
             // This row has no action: the info submenu is built and checked directly, and its
             // last entry names the playing file b by its full path.
             QMenu* info = moreSubmenu("mediaContextMenu.info");
             ASSERT_TRUE(info);
             ASSERT_FALSE(info->actions().isEmpty());
             EXPECT_EQ(info->actions().last()->text(),
                       Localizer::format(QStringLiteral("mediaInfo.source"), {m_dir.filePath(b)}));
         }},
    };
    // SCOPED_TRACE names the row in any failure. The ASSERT just below ends the whole test if the
    // re-seeded list is wrong, while an ASSERT inside a row's lambdas only returns from that
    // lambda.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        threeItemsPlayingTheSecond();
        ASSERT_EQ(rowsShown(), QStringList({a, b, c}));
        row.act();
        row.expect();
    }
}

} // namespace
