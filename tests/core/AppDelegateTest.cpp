/*
 * Tests the application controller's launch and quit, its playlist editing and storage, and its
 * dialogs, through fakes for every service it calls. Each fake appends what it was asked to one
 * shared Recorder, and the fixture also logs the playlist notifications, so a test compares one
 * ordered log across services. The fixture builds the controller over a settings file in a
 * temporary folder; restart quits, reloads the store from that file and launches again, as the
 * program's next start would. Probing goes through test loaders set on a global factory, and the
 * tests put the factory and shortened retry delays back through scope guards.
 */
#include "core/AppDelegate.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/DiscoveryInterface.h"
#include "core/MainViewInterface.h"
#include "core/PopoverInterface.h"
#include "core/StreamingInterface.h"
#include "core/SystemHooks.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/TestUtils.h"

namespace {

using Log = std::vector<std::string>;

// Every fake writes what it was asked into one shared log, so tests can check the order.
struct Recorder
{
    Log log;
    void add(const std::string& entry) { log.push_back(entry); }
    // Counts entries equal to the string exactly, so a test can check that a step ran a given
    // number of times without fixing where in the log it ran.
    int count(const std::string& entry) const { return int(std::count(log.begin(), log.end(), entry)); }
};

class FakePopover : public mv::PopoverInterface
{
public:
    // Logs the status-item image name, show, close and the raise or lower of its level; shown and
    // highlighted are public so tests can read them and set them directly.
    explicit FakePopover(Recorder& r) : m_r(r) {}
    void showStatusItem() override { m_r.add("popover.showStatusItem"); }
    void setStatusItemImage(const QString& name) override { m_r.add("popover.image " + name.toStdString()); }
    void setStatusItemToolTip(const QString&) override {}
    void setStatusItemHighlighted(bool on) override { highlighted = on; }
    bool isShown() const override { return shown; }
    void show() override
    {
        shown = true;
        m_r.add("popover.show");
    }
    void close() override
    {
        shown = false;
        m_r.add("popover.close");
    }
    void setRaisedLevel(bool up) override { m_r.add(up ? "popover.raise" : "popover.lower"); }

    bool shown = false;
    bool highlighted = false;

private:
    Recorder& m_r;
};

// Answers alerts from a queue (Yes when empty) and open panels with preset paths; `during` runs
// while a dialog is "open", as the user's other actions would in the nested event loop.
class FakeAlerts : public mv::AlertPresenter
{
public:
    explicit FakeAlerts(Recorder& r) : m_r(r) {}
    // The request is stored and logged before during runs, so code in during sees this request
    // counted in requests; the queued-alert tests rely on that count. An empty queue gives button
    // 0 with the box unticked.
    mv::AlertResponse runModal(const mv::AlertRequest& request) override
    {
        requests.push_back(request);
        m_r.add("alert " + request.message.toStdString());
        if (during)
            during();
        if (answers.empty())
            return {0, false};
        const mv::AlertResponse answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // Every panel returns the same panelAnswer; an empty list is how the tests model a cancelled
    // panel.
    QStringList runOpenPanel(const mv::OpenPanelRequest& request) override
    {
        panelRequests.push_back(request);
        m_r.add("openPanel");
        if (during)
            during();
        return panelAnswer;
    }

    std::deque<mv::AlertResponse> answers;
    std::vector<mv::AlertRequest> requests;
    std::vector<mv::OpenPanelRequest> panelRequests;
    QStringList panelAnswer;
    std::function<void()> during;

private:
    Recorder& m_r;
};

class FakeStreaming : public mv::StreamingInterface
{
public:
    // Keeps the controller only so that stopPlayback can clear its playing item through the public
    // setter; the other calls just log, with the item's title so per-row calls can be told apart.
    FakeStreaming(Recorder& r, AppDelegate& c) : m_r(r), m_c(c) {}
    void stopPlayback() override
    {
        m_r.add("stopPlayback");
        m_c.setPlayingItem(nullptr);
    }
    void doStopPlayback() override { m_r.add("doStopPlayback"); }
    void playItem(const PlaylistItemPtr& item) override
    {
        m_r.add("playItem " + item->title().toStdString());
    }
    void playByForceItem(const PlaylistItemPtr& item) override
    {
        m_r.add("playByForceItem " + item->title().toStdString());
    }
    void removeFromStoppedItemsItem(const PlaylistItemPtr& item) override
    {
        m_r.add("removeFromStoppedItems " + item->title().toStdString());
    }
    void airPlayDeviceDidRequestSubtitles(const QVariantMap&) override { m_r.add("subtitlesRequested"); }

private:
    Recorder& m_r;
    AppDelegate& m_c;
};

class FakeDiscovery : public mv::DiscoveryInterface
{
public:
    explicit FakeDiscovery(Recorder& r) : m_r(r) {}
    // Logs start and stop so the launch and quit sequences show when browsing for devices begins
    // and ends.
    void startBrowsingForExternalDevices() override { m_r.add("discovery.start"); }
    void stopBrowsingForExternalDevices() override { m_r.add("discovery.stop"); }

private:
    Recorder& m_r;
};

class FakeHooks : public mv::SystemHooks
{
public:
    // Each system hook only logs its own name, letting the launch and quit tests compare the full
    // sequence step by step.
    explicit FakeHooks(Recorder& r) : m_r(r) {}
    void setupAutoLaunchAtLogin() override { m_r.add("hooks.setupAutoLaunch"); }
    void registerAudioDevicesListener() override { m_r.add("hooks.registerAudio"); }
    void unregisterAudioDevicesListener() override { m_r.add("hooks.unregisterAudio"); }
    void checkStatusForSleep() override { m_r.add("hooks.checkSleep"); }
    void initializeAnalytics() override { m_r.add("hooks.initializeAnalytics"); }
    void startAnalytics() override { m_r.add("hooks.startAnalytics"); }
    void cleanSubtitleCache() override { m_r.add("hooks.cleanSubtitleCache"); }
    void reportIfCrash() override { m_r.add("hooks.reportIfCrash"); }

private:
    Recorder& m_r;
};

class FakeMainView : public mv::MainViewInterface
{
public:
    explicit FakeMainView(Recorder& r) : m_r(r) {}
    void prepareToStream() override {}
    void showControls() override {}
    void updateUIAfterPlaybackFinish() override {}
    // Only the screen-mirroring tip is logged; the ordinary-launch test counts it to check that it
    // appears once across reopenings.
    void showScreenMirroringTip() override { m_r.add("mainView.mirroringTip"); }
    void setPhaseTitle(const QString&, double, mv::ButtonAction, mv::ButtonAction) override {}
    void setActionTitle(const QString&, double, mv::ButtonAction, mv::ButtonAction) override {}
    void updateProgress(double) override {}
    void willStartCaching() override {}
    void updateCachingProgress(double) override {}
    void didFinishCaching() override {}
    void updateStatusMessage(const QString&, bool) override {}
    void setupUIForStreamingMediaWithStartTime(double) override {}
    void setupUIForMirroring() override {}

private:
    Recorder& m_r;
};

// A controller with every interface faked, over a settings store in a temporary folder.
class Controller : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qputenv("MIRVANE_SECRETS", "memory");
        m_settingsPath = m_dir.filePath("settings.json");
        // The settings store is pointed at a file in the fixture's temporary folder and the global
        // preflight state is discarded before the controller is built, so nothing from an earlier
        // test carries over.
        mv::UserDefaults::resetStandardForTesting(m_settingsPath);
        PlaylistItem::discardPreflightState();
        makeController();
        // Registered with an empty name and no sender, the observer filters by name itself; for
        // the playing-item state change it also logs the state number read from the item in
        // userInfo, e.g. "state 0" after a playing row is removed.
        m_tokens.push_back(mv::NotificationCenter::defaultCenter().addObserver(
            QString(), nullptr, [this](const mv::Notification& n) {
                if (n.name == MVNotificationPlaylistDidChange)
                    r.add("posted PlaylistDidChange");
                else if (n.name == MVNotificationPlaylistHasBeenCleared)
                    r.add("posted PlaylistHasBeenCleared");
                else if (n.name == MVNotificationPlayingItemStateDidChange)
                    r.add("posted PlayingItemStateDidChange state " +
                          std::to_string(n.userInfo.value("item").value<PlaylistItemPtr>()->state()));
            }));
    }

    void TearDown() override
    {
        // The observer tokens are cleared before the controller is destroyed and the global
        // preflight and settings state are reset.
        m_tokens.clear();
        controller.reset();
        PlaylistItem::discardPreflightState();
        mv::UserDefaults::resetStandardForTesting();
    }

    void makeController()
    {
        // The fakes are rebuilt together with the controller because FakeStreaming holds a
        // reference to the controller it was made with; the one Recorder is kept, so a log can
        // span a restart.
        controller = std::make_unique<AppDelegate>();
        popover = std::make_unique<FakePopover>(r);
        alerts = std::make_unique<FakeAlerts>(r);
        streaming = std::make_unique<FakeStreaming>(r, *controller);
        discovery = std::make_unique<FakeDiscovery>(r);
        hooks = std::make_unique<FakeHooks>(r);
        mainView = std::make_unique<FakeMainView>(r);
        AppDelegate::Services services;
        services.mainView = mainView.get();
        services.popover = popover.get();
        services.alerts = alerts.get();
        services.discovery = discovery.get();
        services.streaming = streaming.get();
        services.systemHooks = hooks.get();
        controller->setServices(services);
    }

    // A launch at login, so that no popover is scheduled.
    void launch(const QStringList& arguments = {"auto"})
    {
        controller->applicationDidFinishLaunching(arguments);
        // Clearing the log here means each test's expectations start after the launch steps.
        r.log.clear();
    }

    // A new controller and settings store over the same file, as at the next start.
    void restart(const std::function<void()>& whileStopped = {})
    {
        // The quit comes first so the playlist reaches the settings file; the store is then
        // reloaded from that same file, whileStopped may rewrite it while no controller exists,
        // and the new controller launches from it.
        controller->applicationWillTerminate();
        controller.reset();
        mv::UserDefaults::resetStandardForTesting(m_settingsPath);
        if (whileStopped)
            whileStopped();
        makeController();
        launch();
    }

    PlaylistItemPtr add(const QString& path)
    {
        // The returned index is the existing row's index when the URL is already present (the
        // burst test gets 3 back for a repeated path), so add returns the shared row in either
        // case.
        const qsizetype index = controller->addInPlaylistItemWithURL(QUrl::fromLocalFile(path));
        return controller->playlist().at(size_t(index));
    }

    QStringList titles() const
    {
        QStringList result;
        for (const auto& item : controller->playlist())
            result << item->title();
        return result;
    }

    // Reads the raw stored value; an invalid QVariant means the Playlist key is absent.
    QVariant storedPlaylist() const { return MVUserDefaults::store().objectForKey("Playlist"); }

    QString makeFile(const QString& relative)
    {
        // Parent folders are created and one byte is written, so the file exists and is not empty;
        // the full path inside the temporary folder is returned.
        const QString path = m_dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("x");
        return path;
    }

    QTemporaryDir m_dir;
    QString m_settingsPath;
    Recorder r;
    std::unique_ptr<AppDelegate> controller;
    std::unique_ptr<FakePopover> popover;
    std::unique_ptr<FakeAlerts> alerts;
    std::unique_ptr<FakeStreaming> streaming;
    std::unique_ptr<FakeDiscovery> discovery;
    std::unique_ptr<FakeHooks> hooks;
    std::unique_ptr<FakeMainView> mainView;
    std::vector<mv::ObserverToken> m_tokens;
};

TEST(AppDelegateExtensions, FileClasses)
{
    // The class-0 list has 80 entries, which equals 25 audio plus 55 video, so subtitles are not
    // part of it.
    EXPECT_EQ(AppDelegate::supportedAudioExtensions().size(), 25);
    EXPECT_EQ(AppDelegate::supportedVideoExtensions().size(), 55);
    EXPECT_EQ(AppDelegate::supportedSubtitleExtensions().size(), 12);
    EXPECT_EQ(AppDelegate::getExtensionsForType(0).size(), 80);
    struct Case
    {
        const char* extension;
        int fileClass;
        bool member;
    };
    // Upper-case MKV is found in class 2, srt only in class 4, webm in both classes 1 and 2, mp3
    // not in class 3, and the empty extension in no class.
    const Case cases[] = {{"MKV", 2, true},  {"mkv", 0, true},  {"srt", 0, false}, {"srt", 4, true},
                          {"webm", 1, true}, {"webm", 2, true}, {"mp3", 3, false}, {"", 0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(AppDelegate::isExtension(c.extension, c.fileClass), c.member)
            << c.extension << " " << c.fileClass;
}

TEST_F(Controller, LaunchAndQuitRunTheirStepsInOrder)
{
    controller->applicationDidFinishLaunching({"auto"});
    // The launch announces the playlist (here empty) after the audio listener is registered and
    // before analytics starts.
    EXPECT_EQ(r.log, (Log{"hooks.setupAutoLaunch", "popover.image menuBarIconNormal",
                          "popover.showStatusItem", "discovery.start", "hooks.registerAudio",
                          "posted PlaylistDidChange", "hooks.initializeAnalytics", "hooks.startAnalytics",
                          "hooks.cleanSubtitleCache", "hooks.reportIfCrash"}));
    EXPECT_TRUE(controller->wasLaunchedAutomatically());
    EXPECT_EQ(mv::MainQueue::pendingCount(controller.get()), 0); // no popover at a login start
    add("/m/a.mp3");

    r.log.clear();
    controller->applicationWillTerminate();
    // The quit stops browsing, then playback, then the audio listener, and writes the one-row
    // playlist to the store without waiting for the event loop.
    EXPECT_EQ(r.log, (Log{"discovery.stop", "stopPlayback", "hooks.unregisterAudio"}));
    EXPECT_EQ(storedPlaylist().toList().size(), 1);
    // Observers are gone: an end-of-playback notification no longer advances.
    mv::NotificationCenter::defaultCenter().post(MVNotificationAirPlayDeviceDidFinishPlaying);
    // Still the three quit entries: the notification led to no playItem and no other log line.
    EXPECT_EQ(r.log.size(), 3u);
}

TEST_F(Controller, AQuitBeforeLaunchingFinishedKeepsTheStoredPlaylist)
{
    // A playlist is stored but the launch never ran, so the quit has no loaded playlist to write.
    MVUserDefaults::store().setObject("Playlist", QVariantList{QVariantMap{{"Path", "/m/a.mp3"}}});
    controller->applicationWillTerminate();
    // A quit without a launch logs no step and leaves the stored key as it was, so a quit cannot
    // overwrite the store with a playlist that was never read.
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(storedPlaylist().toList().size(), 1);
}

TEST_F(Controller, AnOrdinaryLaunchShowsThePopoverAndTheMirroringTipOnce)
{
    controller->applicationDidFinishLaunching({});
    EXPECT_FALSE(controller->wasLaunchedAutomatically());
    // The popover of an ordinary launch is scheduled on the event loop, not shown in the call, so
    // it is still closed here and opens only once the queue runs.
    EXPECT_FALSE(popover->shown);
    ASSERT_TRUE(mv::test::waitUntil([&] { return popover->shown; }));
    EXPECT_TRUE(popover->highlighted);
    EXPECT_EQ(r.count("mainView.mirroringTip"), 1);
    EXPECT_TRUE(MVUserDefaults::wasScreenMirroringTipShown());

    // togglePopover closes the open popover, but the highlight goes off only in popoverDidClose;
    // reopening the app shows it again, and the tip is not shown a second time because the stored
    // flag says it was.
    controller->togglePopover();
    EXPECT_FALSE(popover->shown);
    controller->popoverDidClose();
    EXPECT_FALSE(popover->highlighted);
    controller->applicationShouldHandleReopen();
    EXPECT_TRUE(popover->shown);
    EXPECT_EQ(r.count("mainView.mirroringTip"), 1);
}

TEST_F(Controller, ThePopoverStaysOpenWhileAnOpenPanelRuns)
{
    launch();
    controller->showPopover();
    const QString file = makeFile("films/a.mkv");
    alerts->panelAnswer = {file};
    bool shownDuringPanel = false;
    // popoverWindowLostActivation is called while the panel is open, as a click into the panel
    // would; the popover has to stay shown while openPanelShown is true.
    alerts->during = [&] {
        EXPECT_TRUE(controller->openPanelShown());
        controller->popoverWindowLostActivation();
        shownDuringPanel = popover->shown;
    };
    controller->openFile();
    EXPECT_TRUE(shownDuringPanel);
    EXPECT_FALSE(controller->openPanelShown());
    EXPECT_EQ(titles(), QStringList{"a.mkv"});
    // The panel offers the class-0 list, audio and video extensions together.
    EXPECT_EQ(alerts->panelRequests.at(0).allowedExtensions, AppDelegate::getExtensionsForType(0));
    // The popover is lowered around the panel.
    EXPECT_EQ(r.log, (Log{"popover.show", "mainView.mirroringTip", "popover.lower", "openPanel",
                          "popover.raise", "posted PlaylistDidChange"}));

    // Cancelled: nothing added. Without a panel, losing the activation closes the popover.
    alerts->during = nullptr;
    alerts->panelAnswer = {};
    controller->openFile();
    EXPECT_EQ(controller->playlist().size(), 1u);
    controller->popoverWindowLostActivation();
    EXPECT_FALSE(popover->shown);
}

TEST_F(Controller, AddingKeepsOneRowPerURLAndSavesOnceAfterABurst)
{
    launch();
    // Fifty distinct paths give fifty rows and fifty change notifications; re-adding the fourth
    // path returns its index 3 without adding a row or a notification.
    for (int i = 0; i < 50; ++i)
        add(QString("/m/%1.mp3").arg(i));
    EXPECT_EQ(controller->addInPlaylistItemWithURL(QUrl::fromLocalFile("/m/3.mp3")), 3);
    EXPECT_EQ(controller->playlist().size(), 50u);
    EXPECT_EQ(r.count("posted PlaylistDidChange"), 50);
    EXPECT_TRUE(controller->playlistContainsItemWithURL(QUrl::fromLocalFile("/m/49.mp3")));
    EXPECT_EQ(controller->indexOfObjectInPlaylistWithURL(QUrl::fromLocalFile("/m/x.mp3")),
              AppDelegate::kNotFound);
    // One pending save for the whole burst.
    EXPECT_EQ(mv::MainQueue::pendingCount(nullptr), 1);
    // The save waits for the event loop, so the key is still absent right after the burst.
    EXPECT_FALSE(storedPlaylist().isValid());
    ASSERT_TRUE(mv::test::waitUntil([&] { return storedPlaylist().toList().size() == 50; }));
}

TEST_F(Controller, OnlyMediaFilesAndFoldersAreProbed)
{
    launch();
    std::vector<PlaylistItemPtr> probed;
    struct Loader : mv::PreflightLoader
    {
        std::vector<PlaylistItemPtr>* probed;
        void loadMediaInfoForItem(const PlaylistItemPtr& item, double) override { probed->push_back(item); }
    };
    // The factory is replaced so each probe records its row instead of loading anything.
    PlaylistItem::setPreflightLoaderFactory([&](std::function<void(mv::PreflightLoader*)>) {
        auto loader = std::make_unique<Loader>();
        loader->probed = &probed;
        return loader;
    });
    QDir().mkpath(m_dir.filePath("folder"));
    struct Case
    {
        QUrl url;
        bool probed;
    };
    // Audio, upper-case video and a folder are probed; a subtitle, a non-media file and a web URL
    // are not.
    const Case cases[] = {
        {QUrl::fromLocalFile("/m/song.flac"), true},           {QUrl::fromLocalFile("/m/film.MKV"), true},
        {QUrl::fromLocalFile("/m/film.srt"), false},           {QUrl::fromLocalFile("/m/notes.pdf"), false},
        {QUrl::fromLocalFile(m_dir.filePath("folder")), true}, {QUrl("https://example.test/live"), false},
    };
    for (const Case& c : cases) {
        probed.clear();
        PlaylistItem::discardPreflightState(); // a fresh loader for each case
        const qsizetype index = controller->addInPlaylistItemWithURL(c.url);
        EXPECT_EQ(probed.size(), c.probed ? 1u : 0u) << c.url.toString().toStdString();
        // Checking that probed is not empty keeps front() from running on an empty vector after a
        // failed expectation above.
        if (c.probed && !probed.empty()) {
            EXPECT_EQ(probed.front(), controller->playlist().at(size_t(index)));
        }
    }
    PlaylistItem::setPreflightLoaderFactory(nullptr);
}

// A row whose first probe found no length (it timed out) is probed again: at launch, and after
// each back-off while it stays unknown, never more often. Rows of known length and rows that are
// not media are left alone.
TEST_F(Controller, RowsOfUnknownLengthAreProbedAgainAtLaunchAndAfterEachBackOff)
{
    const std::vector<int> delays = AppDelegate::unknownLengthRetryDelaysMs();
    const auto restoreDelays = qScopeGuard([&] { AppDelegate::setUnknownLengthRetryDelaysMs(delays); });
    // Two back-offs of 20 ms keep the test short; the scope guard restores the real delays even if
    // an assertion leaves the test early.
    AppDelegate::setUnknownLengthRetryDelaysMs({20, 20});
    std::map<QString, int> probes; // by title
    // Each probe times out, but the second one of "late.flac" finds its length.
    struct Loader : mv::PreflightLoader
    {
        std::map<QString, int>* probes;
        std::function<void(mv::PreflightLoader*)> finished;
        void loadMediaInfoForItem(const PlaylistItemPtr& item, double) override
        {
            // The counter is bumped before the check, so count is 2 on the second probe of
            // late.flac, the one that sets its length to 300.
            const int count = ++(*probes)[item->title()];
            if (item->title() == "late.flac" && count == 2)
                item->setLength(300);
            // Only compared by address once the load is over: safe after the loader is gone.
            mv::MainQueue::post([done = finished, self = this] { done(self); });
        }
    };
    PlaylistItem::setPreflightLoaderFactory([&](std::function<void(mv::PreflightLoader*)> finished) {
        auto loader = std::make_unique<Loader>();
        loader->probes = &probes;
        loader->finished = std::move(finished);
        return loader;
    });
    const auto noFactory = qScopeGuard([] {
        PlaylistItem::discardPreflightState();
        PlaylistItem::setPreflightLoaderFactory(nullptr);
    });
    // Length 0 is a probe that found nothing, 95 a known length, the PDF is not media, and
    // late.flac has no Length key at all.
    MVUserDefaults::store().setObject("Playlist",
                                      QVariantList{QVariantMap{{"Path", "/m/timed-out.mp3"}, {"Length", 0}},
                                                   QVariantMap{{"Path", "/m/known.mkv"}, {"Length", 95}},
                                                   QVariantMap{{"Path", "/m/notes.pdf"}},
                                                   QVariantMap{{"Path", "/m/late.flac"}}});
    launch();
    EXPECT_EQ(probes["timed-out.mp3"], 1) << "probed again at launch";
    EXPECT_EQ(probes["late.flac"], 1);

    // With two delays, a row that never gets a length is probed 1 + 2 = 3 times: once at launch
    // and once after each back-off.
    const int rounds = 1 + int(AppDelegate::unknownLengthRetryDelaysMs().size());
    ASSERT_TRUE(mv::test::waitUntil([&] { return probes["timed-out.mp3"] == rounds; }));
    // The rounds are over: nothing more is scheduled, however long the program runs.
    mv::test::spinEventLoop(std::chrono::milliseconds(300));
    EXPECT_EQ(probes["timed-out.mp3"], rounds);
    // late.flac stops at 2 because its second probe found 300, so the second back-off does not
    // probe it again.
    EXPECT_EQ(probes["late.flac"], 2) << "not probed once its length is known";
    EXPECT_EQ(probes.count("known.mkv"), 0u);
    EXPECT_EQ(probes.count("notes.pdf"), 0u);
    // Row 3 is late.flac, and the 300 set inside its second probe has stayed on the row.
    EXPECT_EQ(controller->playlist().at(3)->length(), 300);
}

// Every row whose probe ends without a length goes through the same back-off, whether it came
// from the stored playlist or was added during the run, and also once launch's rows all have
// their length (the rows here are added after that). A row removed, or whose length came some
// other way, before its next probe is not probed again; no row is probed more often than its
// back-off allows. The back-offs differ, the last one an hour, so that their order shows: a row
// waits the hour only after its third probe, and gets no fourth within the run.
TEST_F(Controller, EveryRowOfUnknownLengthIsProbedAgainOnTheSameBackOff)
{
    const std::vector<int> delays = AppDelegate::unknownLengthRetryDelaysMs();
    const auto restoreDelays = qScopeGuard([&] { AppDelegate::setUnknownLengthRetryDelaysMs(delays); });
    // With these delays a row that is never found is probed on adding, after 20 ms and after 30
    // ms, three probes in all, before its next wait of an hour.
    AppDelegate::setUnknownLengthRetryDelaysMs({20, 30, 3'600'000});
    // Removing a row then opens no question, so the removeRow script needs no alert answer.
    MVUserDefaults::setOptionDontAskMeAgainRemoveItemFromPlaylist(true);

    struct Row
    {
        const char* title;
        bool stored;              // in the playlist at launch, else added afterwards
        std::vector<int> lengths; // what each probe finds in turn (0: none; then none)
        std::function<void(AppDelegate&, const PlaylistItemPtr&)> afterFirstProbe;
        int probes; // probes the row gets in the whole run
        int length; // its length at the end
    };
    const auto removeRow = [](AppDelegate& c, const PlaylistItemPtr& item) { c.removePlaylistItem(item); };
    const auto lengthFromPlayback = [](AppDelegate&, const PlaylistItemPtr& item) { item->setLength(90); };
    // Example: the stored row's script {0, 0, 250} finds nothing twice and 250 on its third probe,
    // so it gets three probes; "added, first probe fails" finds 120 on its second probe and stops
    // at two.
    const std::vector<Row> rows = {
        {"stored, found on the third probe", true, {0, 0, 250}, {}, 3, 250},
        {"added, first probe fails", false, {0, 120}, {}, 2, 120},
        {"added, never found", false, {}, {}, 3, 0},
        {"added, removed before its next probe", false, {}, removeRow, 1, 0},
        {"added, length known before its next probe", false, {}, lengthFromPlayback, 1, 90},
    };
    std::map<QString, int> probes; // by title
    std::map<QString, const Row*> byTitle;
    const auto titleOf = [](const Row& row) { return QString::fromLatin1(row.title) + ".mp3"; };
    for (const Row& row : rows)
        byTitle[titleOf(row)] = &row;

    // Each load ends on the next turn of the event loop with what the row's script says.
    struct Loader : mv::PreflightLoader
    {
        AppDelegate* controller;
        std::map<QString, int>* probes;
        std::map<QString, const Row*>* rows;
        std::function<void(mv::PreflightLoader*)> finished;
        void loadMediaInfoForItem(const PlaylistItemPtr& item, double) override
        {
            const Row* row = rows->at(item->title());
            const int count = ++(*probes)[item->title()];
            // count starts at 1, so the count-th probe reads lengths[count - 1]; past the script's
            // end, or for an empty script, the probe finds 0.
            const int found = size_t(count) <= row->lengths.size() ? row->lengths[size_t(count) - 1] : 0;
            // Only compared by address once the load is over: safe after the loader is gone.
            mv::MainQueue::post([done = finished, self = this, item, found, row, count, c = controller] {
                // The length is set before done is called, so the controller sees a known length
                // when it learns that the probe ended.
                if (found > 0)
                    item->setLength(found);
                done(self);
                // afterFirstProbe runs after done, so the removal or the length from playback
                // comes after the first probe has ended without a length and before the next
                // probe.
                if (count == 1 && row->afterFirstProbe)
                    row->afterFirstProbe(*c, item);
            });
        }
    };
    PlaylistItem::setPreflightLoaderFactory([&](std::function<void(mv::PreflightLoader*)> finished) {
        auto loader = std::make_unique<Loader>();
        // controller.get() is read when each loader is made, so every loader points at the
        // controller of that moment.
        loader->controller = controller.get();
        loader->probes = &probes;
        loader->rows = &byTitle;
        loader->finished = std::move(finished);
        return loader;
    });
    const auto noFactory = qScopeGuard([] {
        PlaylistItem::discardPreflightState();
        PlaylistItem::setPreflightLoaderFactory(nullptr);
    });
    // known.mkv takes row 0 with length 95, so the one stored script row lands at row 1, which the
    // wait below reads.
    QVariantList stored{QVariantMap{{"Path", "/m/known.mkv"}, {"Length", 95}}};
    for (const Row& row : rows)
        if (row.stored)
            stored.append(QVariantMap{{"Path", "/m/" + titleOf(row)}});
    MVUserDefaults::store().setObject("Playlist", stored);
    launch();
    // Waiting for row 1 to reach 250 means every probe of the launch rows has ended before any row
    // is added.
    ASSERT_TRUE(mv::test::waitUntil([&] { return controller->playlist().at(1)->length() == 250; }));

    std::map<QString, PlaylistItemPtr> items;
    for (const Row& row : rows)
        items[titleOf(row)] = row.stored ? controller->playlist().at(1) : add("/m/" + titleOf(row));
    // The probes before the hour's back-off.
    const int roundsInTheRun = int(AppDelegate::unknownLengthRetryDelaysMs().size());
    // After the third probe of the never-found row, the next delay is the hour.
    EXPECT_TRUE(mv::test::waitUntil([&] { return probes["added, never found.mp3"] == roundsInTheRun; }));
    // The short back-offs have passed for every row: nothing more comes within the run.
    mv::test::spinEventLoop(std::chrono::milliseconds(300));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        EXPECT_EQ(probes[titleOf(row)], row.probes);
        EXPECT_EQ(items[titleOf(row)]->length(), row.length);
    }
    // known.mkv had a known length from the start, so it was never probed.
    EXPECT_EQ(probes.count("known.mkv"), 0u);
}

TEST_F(Controller, RemovingThePlayingItemAnnouncesItStopsTheStreamAndSavesAtOnce)
{
    launch();
    const PlaylistItemPtr a = add("/m/a.mp3");
    const PlaylistItemPtr b = add("/m/b.mp3");
    controller->setPlayingItem(b);
    b->setState(MVPlaylistItemStatePlaying);
    MVUserDefaults::setOptionDontAskMeAgainRemoveItemFromPlaylist(true);
    r.log.clear();

    EXPECT_TRUE(controller->removePlaylistItem(b));
    // The playing row's removal posts a state change to state 0, stops the stream, drops the row
    // from the stopped items and then announces the change.
    EXPECT_EQ(r.log, (Log{"posted PlayingItemStateDidChange state 0", "stopPlayback",
                          "removeFromStoppedItems b.mp3", "posted PlaylistDidChange"}));
    EXPECT_EQ(controller->playingItem(), nullptr);
    EXPECT_EQ(titles(), QStringList{"a.mp3"});
    // The store already holds the one remaining row, with no wait for the event loop.
    EXPECT_EQ(storedPlaylist().toList().size(), 1);

    // Several rows, one of them playing; out-of-range rows are ignored.
    const PlaylistItemPtr c = add("/m/c.mp3");
    add("/m/d.mp3");
    controller->setPlayingItem(c);
    r.log.clear();
    // Indexes 2 and 1 (given twice) are removed, while -1 and 99 are dropped; here the change is
    // posted before the per-row removeFromStoppedItems calls, unlike the single removal above.
    EXPECT_TRUE(controller->removePlaylistItemsAtIndexes({2, -1, 1, 99, 1}));
    EXPECT_EQ(titles(), QStringList{"a.mp3"});
    EXPECT_EQ(r.log,
              (Log{"posted PlayingItemStateDidChange state 0", "stopPlayback", "posted PlaylistDidChange",
                   "removeFromStoppedItems c.mp3", "removeFromStoppedItems d.mp3"}));
    EXPECT_EQ(storedPlaylist().toList().size(), 1);

    // Only row 0 is left, so index 1 and index -1 fail, and a list with no valid index returns
    // false and removes nothing.
    EXPECT_FALSE(controller->removePlaylistItemAtIndex(1));
    EXPECT_FALSE(controller->removePlaylistItemAtIndex(-1));
    EXPECT_FALSE(controller->removePlaylistItemsAtIndexes({5, -2}));
    EXPECT_EQ(controller->playlist().size(), 1u);
}

TEST_F(Controller, MovingRowsLandsThemBeforeTheTargetRow)
{
    launch();
    struct Case
    {
        const char* what;
        QList<qsizetype> rows;
        qsizetype target; // a row of the playlist before the move; 5 is the end
        bool moved;
        QString order; // the titles' first letters afterwards
    };
    // Rows land before the target row as numbered before the move: {1, 3} to 2 takes b and d out
    // of abcde, leaves ace and puts bd before c, giving abdce; with target 3, which is d itself,
    // they land before e, giving acbde.
    const Case cases[] = {
        {"one row up to the top", {1}, 0, true, "bacde"},
        {"the first row to the end", {0}, 5, true, "bcdea"},
        {"the last row up", {4}, 2, true, "abecd"},
        {"onto the row below itself", {0}, 1, true, "abcde"},
        {"the last row to the end", {4}, 5, true, "abcde"},
        {"two rows to the end", {0, 2}, 5, true, "bdeac"},
        {"two rows before one of them", {1, 3}, 3, true, "acbde"},
        {"two rows before the row between them", {1, 3}, 2, true, "abdce"},
        {"every row", {0, 1, 2, 3, 4}, 2, true, "abcde"},
        {"no row", {}, 0, false, "abcde"},
        {"a row past the end", {5}, 0, false, "abcde"},
        {"a negative row", {-1}, 0, false, "abcde"},
        {"a row twice", {1, 1}, 0, false, "abcde"},
        {"a target past the end", {1}, 6, false, "abcde"},
        {"a negative target", {1}, -1, false, "abcde"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller->doClearPlaylist();
        for (const char* name : {"a", "b", "c", "d", "e"})
            add(QStringLiteral("/m/%1.mp3").arg(QLatin1String(name)));
        // A valid move returns true even when the order comes out unchanged, as in the onto-itself
        // and every-row cases.
        EXPECT_EQ(controller->movePlaylistItems(c.rows, c.target), c.moved);
        QString order;
        for (const QString& title : titles())
            order += title.front();
        EXPECT_EQ(order, c.order);
    }

    // The moved order is the one the next start finds.
    controller->doClearPlaylist();
    for (const char* name : {"a", "b", "c"})
        add(QStringLiteral("/m/%1.mp3").arg(QLatin1String(name)));
    // Moving c to the top and then restarting shows that the moved order is the one that was
    // stored.
    ASSERT_TRUE(controller->movePlaylistItems({2}, 0));
    restart();
    EXPECT_EQ(titles(), QStringList({"c.mp3", "a.mp3", "b.mp3"}));
}

TEST_F(Controller, ConfirmationTable)
{
    enum Op
    {
        Single,
        Several,
        Clear
    };
    struct Case
    {
        Op op;
        bool yes;
        bool ticked;
    };
    const char* names[] = {"single", "several", "clear"};
    // Each operation runs with Yes and No and with the don't-ask box ticked or not, twelve runs in
    // all.
    for (Op op : {Single, Several, Clear})
        for (bool yes : {true, false})
            for (bool ticked : {true, false}) {
                SCOPED_TRACE(std::string(names[op]) + (yes ? " yes" : " no") + (ticked ? " ticked" : ""));
                // Both options are reset so each run starts with a dialog.
                MVUserDefaults::setOptionDontAskMeAgainRemoveItemFromPlaylist(false);
                MVUserDefaults::setOptionDontAskMeAgainClearPlaylist(false);
                controller->doClearPlaylist();
                for (const char* name : {"/m/a.mp3", "/m/b.mp3", "/m/c.mp3"})
                    add(name);
                auto run = [&] {
                    switch (op) {
                    case Single:
                        return controller->removePlaylistItemAtIndex(0);
                    case Several:
                        return controller->removePlaylistItemsAtIndexes({0, 1});
                    case Clear:
                        return controller->clearPlaylist();
                    }
                    return false;
                };
                const size_t removedRows = op == Single ? 1 : op == Several ? 2 : 3;
                alerts->requests.clear();
                // Button 0 is Yes and 1 is No, matching the buttons list checked below; the second
                // value is the suppression box.
                alerts->answers = {{yes ? 0 : 1, ticked}};

                EXPECT_EQ(run(), yes);
                ASSERT_EQ(alerts->requests.size(), 1u);
                const mv::AlertRequest& request = alerts->requests.front();
                EXPECT_EQ(request.buttons, QStringList({"Yes", "No"}));
                EXPECT_EQ(request.suppressionTitle, "Don't Ask Again");
                EXPECT_FALSE(request.message.isEmpty());
                EXPECT_EQ(controller->playlist().size(), yes ? 3 - removedRows : 3u);
                // Clearing has its own don't-ask option, apart from the one for removing rows.
                const bool stored = op == Clear
                                        ? MVUserDefaults::optionDontAskMeAgainClearPlaylist()
                                        : MVUserDefaults::optionDontAskMeAgainRemoveItemFromPlaylist();
                EXPECT_EQ(stored, ticked);

                // The box only decides whether the next time asks; an unanswered second dialog
                // says No.
                if (controller->playlist().empty())
                    add("/m/z.mp3");
                const size_t before = controller->playlist().size();
                alerts->requests.clear();
                alerts->answers = {{1, false}};
                // With the box ticked no dialog opens and the operation goes ahead; without it,
                // the queued No declines it.
                EXPECT_EQ(run(), ticked);
                EXPECT_EQ(alerts->requests.size(), ticked ? 0u : 1u);
                EXPECT_EQ(controller->playlist().size() < before, ticked);
            }
}

TEST_F(Controller, ClearingRemovesTheStoredKeyAndAnnouncesIt)
{
    launch();
    // An empty playlist: no dialog, nothing posted.
    EXPECT_TRUE(controller->clearPlaylist());
    EXPECT_TRUE(alerts->requests.empty());
    EXPECT_TRUE(r.log.empty());

    add("/m/a.mp3");
    // The explicit save puts the key in the store, and the next add queues another save, so the
    // clear has to drop the key and also remove that queued save.
    controller->savePlaylistInUserDefaults();
    add("/m/b.mp3"); // leaves a save pending
    controller->setPlayingItem(controller->playlist().front());
    r.log.clear();
    EXPECT_TRUE(controller->clearPlaylist());
    // The clear asks first, stops the playing row, then posts PlaylistHasBeenCleared and not
    // PlaylistDidChange.
    EXPECT_EQ(r.log, (Log{"alert Remove all items from the playlist?", "stopPlayback",
                          "posted PlaylistHasBeenCleared"}));
    EXPECT_TRUE(controller->playlist().empty());
    EXPECT_EQ(controller->playingItem(), nullptr);
    EXPECT_FALSE(storedPlaylist().isValid());
    // The save that was pending does not bring the key back.
    EXPECT_EQ(mv::MainQueue::pendingCount(nullptr), 0);

    restart();
    // The key stays absent in the file, so the next start finds no rows.
    EXPECT_TRUE(controller->playlist().empty());
}

TEST_F(Controller, ThePlaylistSurvivesARestart)
{
    launch();
    const PlaylistItemPtr a = add("/m/a.mp3");
    // Length, last stopped time, the web URL and the new-item flag are all set so the restart can
    // show that each is stored and read back.
    a->setLength(200);
    a->setLastStoppedTime(30);
    controller->addInPlaylistItemWithURL(QUrl("https://example.test/clip.mp4"));
    add("/m/c.mkv")->setNewItem(false);
    restart();
    ASSERT_EQ(titles(), QStringList({"a.mp3", "clip.mp4", "c.mkv"}));
    EXPECT_EQ(controller->playlist()[1]->URL(), QUrl("https://example.test/clip.mp4"));
    EXPECT_EQ(controller->playlist()[0]->length(), 200);
    EXPECT_EQ(controller->playlist()[0]->lastStoppedTime(), 30);
    // The web URL's row reads back type 3.
    EXPECT_EQ(controller->playlist()[1]->type(), 3u);
    EXPECT_FALSE(controller->playlist()[2]->isNewItem());
}

TEST_F(Controller, AStoredPlaylistOfTheWrongShapeIsSkippedEntryByEntry)
{
    struct Case
    {
        QVariant stored;
        QStringList titles;
    };
    // A stored value that is not a list, even a map with a Path, gives an empty playlist; inside a
    // list only maps with a Path become rows, and a Title entry replaces the file-name title, as
    // with C.
    const Case cases[] = {
        {"not a list", {}},
        {QVariantMap{{"Path", "/m/a.mp3"}}, {}},
        {QVariantList{"/m/a.mp3", 7, QVariantMap{{"Path", "/m/b.mp3"}}, QVariantMap{{"Title", "no path"}},
                      QVariantList{}, QVariantMap{{"Path", "/m/c.mp3"}, {"Title", "C"}}},
         {"b.mp3", "C"}},
    };
    for (const Case& c : cases) {
        // The bad value is written while no controller exists, so the next launch reads it.
        restart([&] { MVUserDefaults::store().setObject("Playlist", c.stored); });
        EXPECT_EQ(titles(), c.titles) << c.stored.toString().toStdString();
        controller->doClearPlaylist();
    }
}

TEST_F(Controller, StepsStopAtTheEnds)
{
    launch();
    const PlaylistItemPtr a = add("/m/a.mp3");
    const PlaylistItemPtr b = add("/m/b.mp3");
    const PlaylistItemPtr c = add("/m/c.mp3");
    // Never added, so it has no row, and a step from it does nothing.
    const PlaylistItemPtr stranger = std::make_shared<PlaylistItem>(QUrl::fromLocalFile("/m/x.mp3"));
    struct Case
    {
        PlaylistItemPtr playing;
        void (AppDelegate::*step)();
        Log expected;
    };
    // playNextItem and playPreviousItem force the neighbour and do nothing past either end;
    // playNextItemFromPlaylist plays the next row, or stops playback after the last.
    const Case cases[] = {
        {a, &AppDelegate::playNextItem, {"playByForceItem b.mp3"}},
        {c, &AppDelegate::playNextItem, {}},
        {a, &AppDelegate::playPreviousItem, {}},
        {c, &AppDelegate::playPreviousItem, {"playByForceItem b.mp3"}},
        {b, &AppDelegate::playNextItemFromPlaylist, {"playItem c.mp3"}},
        {c, &AppDelegate::playNextItemFromPlaylist, {"doStopPlayback"}},
        {nullptr, &AppDelegate::playNextItemFromPlaylist, {}},
        {nullptr, &AppDelegate::playNextItem, {}},
        {stranger, &AppDelegate::playPreviousItem, {}},
        {stranger, &AppDelegate::playNextItemFromPlaylist, {}},
    };
    for (const Case& c : cases) {
        controller->setPlayingItem(c.playing);
        r.log.clear();
        (controller.get()->*c.step)();
        EXPECT_EQ(r.log, c.expected) << (c.playing ? c.playing->title().toStdString() : "none");
    }
    // The senders' end notifications advance too.
    controller->setPlayingItem(a);
    r.log.clear();
    mv::NotificationCenter::defaultCenter().post(MVNotificationAirPlayDeviceDidFinishPlaying);
    mv::NotificationCenter::defaultCenter().post(MVNotificationExternalPlaybackDidFinish);
    ASSERT_TRUE(mv::test::waitUntil([&] { return mv::MainQueue::pendingCount(nullptr) == 0; }));
    EXPECT_EQ(r.log, (Log{"playItem b.mp3", "playItem b.mp3"}));
}

TEST_F(Controller, OpenFilesTakesBluRayFoldersWholeAndSearchesOthers)
{
    launch();
    // A folder with these BDMV files is added whole, as one row named after the folder.
    makeFile("Disc/BDMV/index.bdmv");
    makeFile("Disc/BDMV/MovieObject.bdmv");
    makeFile("Disc/BDMV/STREAM/00001.m2ts");
    controller->openFiles({m_dir.filePath("Disc")});
    EXPECT_EQ(titles(), QStringList{"Disc"});

    controller->doClearPlaylist();
    makeFile("Show/Ep 10.mkv");
    makeFile("Show/Ep 2.mkv");
    makeFile("Show/notes.txt");
    makeFile("Show/.hidden.mkv");
    controller->openFiles({m_dir.filePath("Show")});
    // Other folders are searched: media files come in number order (Ep 2 before Ep 10), and the
    // text file and the dot-named file are left out.
    EXPECT_EQ(titles(), QStringList({"Ep 2.mkv", "Ep 10.mkv"}));
    // Ep 2.mkv is already in the playlist, so only song.mp3 is added.
    controller->openFiles({makeFile("song.mp3"), m_dir.filePath("Show/Ep 2.mkv")});
    EXPECT_EQ(titles(), QStringList({"Ep 2.mkv", "Ep 10.mkv", "song.mp3"}));
    EXPECT_TRUE(alerts->requests.empty());

    r.log.clear();
    // When nothing given is playable, one OK alert reports it and no change is posted.
    controller->openFiles({m_dir.filePath("Show/notes.txt"), m_dir.filePath("missing.mkv")});
    EXPECT_EQ(controller->playlist().size(), 3u);
    ASSERT_EQ(alerts->requests.size(), 1u);
    EXPECT_EQ(alerts->requests[0].message, "No playable files");
    EXPECT_EQ(alerts->requests[0].buttons, QStringList{"OK"});
    EXPECT_EQ(r.count("posted PlaylistDidChange"), 0);
}

TEST_F(Controller, ADialogDoesNotActOnAStaleState)
{
    launch();
    const PlaylistItemPtr a = add("/m/a.mp3");
    const PlaylistItemPtr b = add("/m/b.mp3");

    // While the question is open, the row starts playing: it is stopped before it goes.
    alerts->during = [&] { controller->setPlayingItem(a); };
    EXPECT_TRUE(controller->removePlaylistItem(a));
    EXPECT_EQ(r.count("stopPlayback"), 1);
    EXPECT_EQ(controller->playingItem(), nullptr);

    // While the question is open, the row goes away by other means: nothing more happens.
    alerts->during = [&] {
        // during is cleared first so a nested dialog would not run it again; with the don't-ask
        // option on, the nested removal of b opens none.
        alerts->during = nullptr;
        MVUserDefaults::setOptionDontAskMeAgainRemoveItemFromPlaylist(true);
        controller->removePlaylistItem(b);
        MVUserDefaults::setOptionDontAskMeAgainRemoveItemFromPlaylist(false);
    };
    // Index 0 meant b when asked, but b is gone by the answer, so false is returned and nothing
    // else is removed.
    EXPECT_FALSE(controller->removePlaylistItemAtIndex(0));
    EXPECT_TRUE(controller->playlist().empty());
}

// Alerts raised from network handlers wait until the handler has returned: none opens inside the
// call, they open one after the other (one raised while another is open waits for it), an alert
// equal to one still waiting is not shown twice, and none opens after the quit or once the
// controller is gone.
TEST_F(Controller, QueuedAlertsOpenFromTheEventLoopOneAtATime)
{
    launch();
    int open = 0;
    int mostOpen = 0;
    // open counts the dialogs running at once; the third alert is raised inside the first one's
    // dialog, and mostOpen staying 1 shows that it waited.
    alerts->during = [&] {
        mostOpen = std::max(mostOpen, ++open);
        if (alerts->requests.size() == 1)
            controller->queueAlertWithTitle("Third", "raised while the first is open");
        --open;
    };
    controller->queueAlertWithTitle("First", "a");
    controller->queueAlertWithTitle("Second", "b");
    // This repeat equals First, which is still waiting, so the count stays 2.
    controller->queueAlertWithTitle("First", "a");
    EXPECT_TRUE(alerts->requests.empty());
    EXPECT_EQ(controller->queuedAlertCount(), 2);
    ASSERT_TRUE(mv::test::waitUntil([&] { return alerts->requests.size() == 3; }));
    EXPECT_EQ(r.log, Log({"alert First", "alert Second", "alert Third"}));
    EXPECT_EQ(mostOpen, 1);
    EXPECT_EQ(alerts->requests[0].informativeText, "a");
    // A queued alert gets a single OK button.
    EXPECT_EQ(alerts->requests[0].buttons, QStringList{Localizer::okButtonTitle()});

    // Waiting at the quit, or when the controller goes: never shown.
    alerts->during = nullptr;
    controller->queueAlertWithTitle("At the quit", "c");
    // The quit drops the waiting alert; the one queued afterwards is dropped when the controller
    // is destroyed before the queue runs.
    controller->applicationWillTerminate();
    EXPECT_EQ(controller->queuedAlertCount(), 0);
    controller->queueAlertWithTitle("After the controller", "d");
    controller.reset();
    ASSERT_TRUE(mv::test::waitUntil([&] { return mv::MainQueue::pendingCount(nullptr) == 0; }));
    // Only First, Second and Third ever opened.
    EXPECT_EQ(alerts->requests.size(), 3u);
}

// The user quits while a queued alert is open (its event loop then ends): the alerts queued behind it,
// and any other alert or panel, no longer open; the event loop is left once, and the quit sequence
// runs as usual.
TEST_F(Controller, NoAlertOpensOnceQuitWasAsked)
{
    launch();
    int exits = 0;
    // The event-loop exit is replaced by a counter, so the test can see how often it is asked for.
    controller->setEventLoopExit([&exits] { ++exits; });
    alerts->during = [&] {
        if (alerts->requests.size() == 1)
            controller->requestQuit();
    };
    controller->queueAlertWithTitle("First", "a");
    controller->queueAlertWithTitle("Second", "b");
    ASSERT_TRUE(mv::test::waitUntil([&] { return mv::MainQueue::pendingCount(nullptr) == 0; }));
    mv::test::spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(controller->isQuitting());

    controller->queueAlertWithTitle("Queued after the quit", "c");
    // Queued alerts, run alerts and the open panel all do nothing after the quit was asked: still
    // one alert and no panel.
    controller->runAlertWithTitle("Run after the quit", "d");
    controller->openFile();
    mv::test::spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_EQ(r.count("alert First"), 1);
    EXPECT_EQ(alerts->requests.size(), 1u);
    EXPECT_TRUE(alerts->panelRequests.empty());

    r.log.clear();
    // The quit steps still run in full and do not ask for the loop's exit again.
    controller->applicationWillTerminate();
    EXPECT_EQ(r.log, (Log{"discovery.stop", "stopPlayback", "hooks.unregisterAudio"}));
    EXPECT_EQ(exits, 1);
}

TEST_F(Controller, StreamingChangesLeadToOneSleepCheck)
{
    launch();
    // Three quick changes of the streaming state lead to a single queued sleep check.
    controller->setStreamingActive(true);
    controller->setStreamingActive(false);
    controller->setStreamingActive(true);
    ASSERT_TRUE(mv::test::waitUntil([&] { return mv::MainQueue::pendingCount(nullptr) == 0; }));
    EXPECT_EQ(r.count("hooks.checkSleep"), 1);
}

TEST_F(Controller, MenuItemsAreAlwaysEnabled)
{
    MVUserDefaults::setAutoLaunchAtSystemLogin(true);
    // Both items are enabled; the login item's checked follows the stored option, and
    // showPreferences has no checked value at all.
    EXPECT_TRUE(controller->validateMenuItem("toggleAutoLaunchAtLogin").enabled);
    EXPECT_EQ(controller->validateMenuItem("toggleAutoLaunchAtLogin").checked, true);
    MVUserDefaults::setAutoLaunchAtSystemLogin(false);
    EXPECT_EQ(controller->validateMenuItem("toggleAutoLaunchAtLogin").checked, false);
    EXPECT_TRUE(controller->validateMenuItem("showPreferences").enabled);
    EXPECT_FALSE(controller->validateMenuItem("showPreferences").checked.has_value());
}

TEST(AppDelegateAlone, RunsWithNothingBehindIt)
{
    mv::UserDefaults::resetStandardForTesting(QTemporaryDir().path() + "/settings.json");
    // No services are set, so every call below runs with nothing behind it.
    AppDelegate controller;
    controller.applicationDidFinishLaunching({});
    controller.addInPlaylistItemWithURL(QUrl::fromLocalFile("/m/a.mp3"));
    controller.setPlayingItem(controller.playlist().front());
    controller.playNextItemFromPlaylist();
    EXPECT_FALSE(controller.clearPlaylist()); // nobody can answer: declined
    controller.openFile();
    controller.showPopover();
    controller.applicationWillTerminate();
    // sharedDelegate still returns this controller after the quit.
    EXPECT_EQ(AppDelegate::sharedDelegate(), &controller);
    mv::UserDefaults::resetStandardForTesting();
}

} // namespace
