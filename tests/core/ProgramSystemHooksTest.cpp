/*
 * Checks how mv::ProgramSystemHooks ties the program to the desktop: the login autostart entry
 * follows the auto-launch setting, a played file joins the recent documents list, sink changes
 * from a sound backend become driver notifications, and streaming holds a screen saver inhibition
 * over a private bus. The autostart fixture clears the entry's folder before and after each test
 * and turns the setting off, so nothing on disk carries over between runs. The sleep tests give
 * the hooks a streaming flag through a callback and record every state the hooks report, then
 * compare that sequence with the expected one.
 */
#include "core/ProgramSystemHooks.h"

#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "fakes/FakeScreenSaver.h"
#include "media/MVAudioManager.h"
#include "platform/AudioDevices.h"
#include "platform/AutostartEntry.h"
#include "platform/NotificationCenter.h"
#include "platform/RecentDocuments.h"
#include "renderers/StdoutCapture.h"
#include "support/TestUtils.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

class ProgramSystemHooksAutostart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // QFile::remove covers the case where a test left a plain file at the folder's path
        // instead of a folder.
        QDir(QFileInfo(mv::AutostartEntry::filePath()).absolutePath()).removeRecursively();
        QFile::remove(QFileInfo(mv::AutostartEntry::filePath()).absolutePath());
    }
    void TearDown() override
    {
        // Repeats the cleanup, then turns the setting off so later tests start with it off.
        SetUp();
        MVUserDefaults::setAutoLaunchAtSystemLogin(false);
    }
};

TEST_F(ProgramSystemHooksAutostart, FollowsTheSettingWithAProgramPathHoldingSpaces)
{
    mv::ProgramSystemHooks hooks;
    // The path holds a space, so the expected Exec line has the path in quotes, followed by the
    // argument auto.
    hooks.setExecutablePath(QStringLiteral("/opt/Media Tools/mirvane"));
    MVUserDefaults::setAutoLaunchAtSystemLogin(true);
    hooks.setupAutoLaunchAtLogin();
    hooks.waitForAutoLaunchAtLogin();
    QFile file(mv::AutostartEntry::filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("\nExec=\"/opt/Media Tools/mirvane\" auto\n"));
    file.close();

    // Turning the setting off and running setup again must delete the file written above.
    MVUserDefaults::setAutoLaunchAtSystemLogin(false);
    hooks.setupAutoLaunchAtLogin();
    hooks.waitForAutoLaunchAtLogin();
    EXPECT_FALSE(QFile::exists(mv::AutostartEntry::filePath()));
}

// Every start asks for the entry the setting wants: the log tells of a removal only when there
// was an entry to remove.
TEST_F(ProgramSystemHooksAutostart, ARemovalIsLoggedOnlyWhenAnEntryWasRemoved)
{
    mv::ProgramSystemHooks hooks;
    hooks.setExecutablePath(QStringLiteral("/usr/bin/mirvane"));
    const QString removed =
        QStringLiteral("Launch at login: removing %1 succeeded.").arg(mv::AutostartEntry::filePath());
    // The first pass writes an entry directly, so there is something to remove and the removal
    // line must appear exactly once. The second pass leaves no entry, so it must not appear. In
    // both passes the file is gone afterwards.
    for (const bool entryThere : {true, false}) {
        SCOPED_TRACE(entryThere ? "an entry" : "no entry");
        ASSERT_TRUE(mv::AutostartEntry::setEnabled(entryThere, QStringLiteral("/usr/bin/mirvane")));
        MVUserDefaults::setAutoLaunchAtSystemLogin(false);
        // Created after the entry is prepared, so only what the hooks print is counted.
        mv::test::StdoutCapture log;
        hooks.setupAutoLaunchAtLogin();
        hooks.waitForAutoLaunchAtLogin();
        const QStringList lines = log.lines();
        EXPECT_EQ(lines.count(removed), entryThere ? 1 : 0) << lines.join('\n').toStdString();
        EXPECT_FALSE(QFile::exists(mv::AutostartEntry::filePath()));
    }
}

TEST_F(ProgramSystemHooksAutostart, AnEntryThatCannotBeWrittenTurnsTheSettingOffAgain)
{
    // A file where the autostart folder belongs: nothing can be written there.
    const QString folder = QFileInfo(mv::AutostartEntry::filePath()).absolutePath();
    // Creates the parent of the autostart folder, so that the blocker file can sit at the folder's
    // own path.
    QDir().mkpath(QFileInfo(folder).absolutePath());
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    mv::ProgramSystemHooks hooks;
    hooks.setExecutablePath(QStringLiteral("/usr/bin/mirvane"));
    MVUserDefaults::setAutoLaunchAtSystemLogin(true);
    hooks.setupAutoLaunchAtLogin();
    hooks.waitForAutoLaunchAtLogin();
    // Polls for up to 5 s rather than checking once, so the setting does not have to change at the
    // moment the wait returns.
    EXPECT_TRUE(mv::test::waitUntil([] { return !MVUserDefaults::autoLaunchAtSystemLogin(); }, 5s));
}

TEST(ProgramSystemHooks, APlayedFileJoinsTheRecentDocuments)
{
    QTemporaryDir dir;
    const QString song = dir.filePath("Song 1.mp3");
    QFile file(song);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Removed first so that the check sees only what this call writes. It is removed again at the
    // end.
    QFile::remove(mv::RecentDocuments::filePath());

    mv::ProgramSystemHooks hooks;
    hooks.setExecutablePath(QStringLiteral("/usr/bin/mirvane"));
    hooks.noteNewRecentDocumentURL(QUrl::fromLocalFile(song));
    QFile list(mv::RecentDocuments::filePath());
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    const QByteArray text = list.readAll();
    // QUrl::toEncoded percent-encodes the space in "Song 1.mp3", so the list must hold the encoded
    // form.
    EXPECT_TRUE(text.contains(QUrl::fromLocalFile(song).toEncoded())) << text.constData();
    EXPECT_TRUE(text.contains("name=\"Mirvane\""));
    QFile::remove(mv::RecentDocuments::filePath());
}

// A sound server whose sink list the test changes, calling the change handler as the server does.
class ChangingAudioBackend : public mv::AudioBackend
{
public:
    // Returns whatever list the test last set. The default sink name is empty, and setting the
    // default always succeeds.
    std::optional<QList<mv::AudioSink>> sinks() override { return sinkList; }
    std::optional<QString> defaultSinkName() override { return QString(); }
    bool setDefaultSink(const QString&) override { return true; }
    // Stored so that the test can call it as the server would. Unregistering must clear it, which
    // the test checks at the end.
    void setChangeHandler(std::function<void()> handler) override { changed = std::move(handler); }

    QList<mv::AudioSink> sinkList;
    std::function<void()> changed;
};

TEST(ProgramSystemHooks, TheDriverStatusIsAnnouncedWhileInstalledAndOnceWhenRemoved)
{
    auto backend = std::make_shared<ChangingAudioBackend>();
    MVAudioManager manager(backend);
    int posted = 0;
    auto token = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationAudioDriverInstalled, nullptr, [&](const mv::Notification&) { ++posted; });
    const mv::AudioSink speakers{QStringLiteral("alsa_output.speakers"), QStringLiteral("Speakers"),
                                 QString()};
    const mv::AudioSink loopback{QStringLiteral("mirvane_loopback"), MVAudioManager::kLoopbackDeviceName,
                                 QString()};

    mv::ProgramSystemHooks hooks;
    hooks.setAudioManager(&manager);
    backend->sinkList = {speakers};
    hooks.registerAudioDevicesListener();
    // Registering must hand over a handler, since every step below calls it.
    ASSERT_TRUE(backend->changed);

    // Each step sets the sinks, calls the handler and expects a running total. Two plain speakers
    // give 0. The loopback appearing gives 1. Another change while it stays gives 2. Its removal
    // gives 3. An empty list after that keeps 3, because a removal is told only once.
    const std::vector<std::pair<QList<mv::AudioSink>, int>> steps = {
        {{speakers, speakers}, 0}, // another device: nothing to tell
        {{speakers, loopback}, 1}, // installed
        {{speakers, loopback}, 2}, // still there: told again, as before
        {{speakers}, 3},           // removed: told once
        {{}, 3},
    };
    for (const auto& [sinks, expected] : steps) {
        backend->sinkList = sinks;
        backend->changed();
        EXPECT_EQ(posted, expected);
    }
    hooks.unregisterAudioDevicesListener();
    // After unregistering, the backend holds no handler, so a later change reaches nothing.
    EXPECT_FALSE(backend->changed);
}

// A screen saver on a private bus, and hooks that stream while `streaming` holds and write down
// every value they tell.
class ProgramSystemHooksSleep : public mv::test::PrivateBus
{
protected:
    // The saver is served on one connection and the hooks use another, both on the private bus, so
    // no real session service is involved.
    void SetUp() override
    {
        PrivateBus::SetUp();
        serviceBus = connect("saver");
        clientBus = connect("client");
        ASSERT_TRUE(startScreenSaver(serviceBus, saver));
    }

    void TearDown() override
    {
        // Takes the saver's object off before the bus is torn down.
        serviceBus.unregisterObject(QStringLiteral("/org/freedesktop/ScreenSaver"));
        PrivateBus::TearDown();
    }

    void watch(mv::ProgramSystemHooks& hooks)
    {
        // The hooks read the streaming state through this lambda at each check, so the test
        // changes it by setting the field. Every state the hooks report is appended to told.
        hooks.setStreamingActiveSource([this] { return streaming; });
        hooks.setSleepPreventedListener([this](bool prevented) { told.push_back(prevented); });
    }

    mv::test::FakeScreenSaver saver;
    QDBusConnection serviceBus{QString()};
    QDBusConnection clientBus{QString()};
    bool streaming = false;
    std::vector<bool> told;
};

TEST_F(ProgramSystemHooksSleep, TheDisplayStaysAwakeWhileStreamingAndIsLetGoAtStopAndAtTheEnd)
{
    {
        mv::ProgramSystemHooks hooks(nullptr, clientBus);
        watch(hooks);

        hooks.checkStatusForSleep(); // not streaming: nothing to give back
        EXPECT_EQ(saver.heldCount(), 0u);
        streaming = true;
        // Two checks while streaming still leave a single inhibition held.
        hooks.checkStatusForSleep();
        hooks.checkStatusForSleep();
        EXPECT_EQ(saver.heldCount(), 1u);
        EXPECT_TRUE(hooks.isSleepPrevented());
        streaming = false;
        hooks.checkStatusForSleep();
        EXPECT_EQ(saver.heldCount(), 0u);
        EXPECT_FALSE(hooks.isSleepPrevented());

        streaming = true;
        hooks.checkStatusForSleep();
        EXPECT_EQ(saver.heldCount(), 1u);
    }
    // The program quits while streaming: its hooks give the inhibition back.
    EXPECT_EQ(saver.heldCount(), 0u);
    // The last false comes from the hooks' destruction at the end of the block, not from a check.
    EXPECT_EQ(told, std::vector<bool>({true, false, true, false}));
}

TEST_F(ProgramSystemHooksSleep, TheStateFollowsTheScreenSaverServiceLeavingAndComingBack)
{
    streaming = true;
    // Built while streaming is already true, so the first check takes the inhibition at once.
    mv::ProgramSystemHooks hooks(nullptr, clientBus);
    watch(hooks);
    hooks.checkStatusForSleep();
    ASSERT_TRUE(hooks.isSleepPrevented());

    // The screen saver goes away while streaming: the inhibition went with it.
    serviceBus.unregisterService(QStringLiteral("org.freedesktop.ScreenSaver"));
    serviceBus.unregisterObject(QStringLiteral("/org/freedesktop/ScreenSaver"));
    // The hooks learn that the service left from the bus, not from a call, so the test polls for
    // up to 10 s.
    EXPECT_TRUE(mv::test::waitUntil([&] { return !hooks.isSleepPrevented(); }, 10s));
    EXPECT_EQ(told, std::vector<bool>({true, false}));

    // A service comes back while still streaming: inhibited again, and the state says so.
    QDBusConnection restartedBus = connect("restarted");
    mv::test::FakeScreenSaver restarted;
    // No check is called here: the hooks inhibit again by themselves because streaming is still
    // true.
    ASSERT_TRUE(startScreenSaver(restartedBus, restarted));
    EXPECT_TRUE(mv::test::waitUntil([&] { return hooks.isSleepPrevented(); }, 10s));
    EXPECT_EQ(restarted.heldCount(), 1u);
    EXPECT_EQ(told, std::vector<bool>({true, false, true}));

    // Once streaming stops, a service that comes back is not asked.
    restartedBus.unregisterService(QStringLiteral("org.freedesktop.ScreenSaver"));
    EXPECT_TRUE(mv::test::waitUntil([&] { return !hooks.isSleepPrevented(); }, 10s));
    streaming = false;
    hooks.checkStatusForSleep();
    ASSERT_TRUE(restartedBus.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
    // Gives the hooks 200 ms to react to the service's return. They must not ask, and told keeps
    // its four entries.
    mv::test::spinEventLoop(200ms);
    EXPECT_FALSE(hooks.isSleepPrevented());
    EXPECT_EQ(told, std::vector<bool>({true, false, true, false}));
}

} // namespace
