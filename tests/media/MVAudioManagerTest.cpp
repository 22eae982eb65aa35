/*
 * Tests MVAudioManager in two ways: against FakeAudioBackend, whose fields each test sets
 * directly, and against a real sound server started by PulseTestServer through mv::AudioDevices.
 * The manager keeps the user's own output device under kDefaultAudioOutputDeviceKey in the
 * MVUserDefaults store, so the fixture clears that key before and after each test. The installer
 * test points stdout at a file to read what the program prints. The failure tests point
 * PULSE_SERVER at a socket that does not exist and unset it afterwards.
 */
#include "media/MVAudioManager.h"
#include "base/MVUserDefaults.h"
#include "platform/AudioDevices.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "support/PulseTestServer.h"
#include "support/TestUtils.h"

namespace {

// A sound server in memory: a sink list, a default sink and a switch that can be made to fail.
class FakeAudioBackend : public mv::AudioBackend
{
public:
    // When listFails is set, returns nullopt as a server that cannot be asked would; the test at
    // 128 shows the manager then reports the driver as not installed.
    std::optional<QList<mv::AudioSink>> sinks() override
    {
        if (listFails)
            return std::nullopt;
        return sinkList;
    }
    std::optional<QString> defaultSinkName() override { return defaultSink; }
    // Counts every call, failed ones too, so tests can tell "no switch was tried" (count
    // unchanged) from "a switch was tried and failed".
    bool setDefaultSink(const QString& name) override
    {
        ++switchCount;
        if (switchFails)
            return false;
        defaultSink = name;
        return true;
    }
    // Change notices are ignored; these tests call the manager directly rather than reacting to
    // server events.
    void setChangeHandler(std::function<void()>) override {}

    QList<mv::AudioSink> sinkList;
    QString defaultSink;
    bool listFails = false;
    bool switchFails = false;
    int switchCount = 0;
};

// Builds a sink whose monitor source is the sink name plus ".monitor", the same form the tests
// expect back in Route::monitorSource.
mv::AudioSink sink(const QString& name, const QString& description)
{
    return {name, description, name + QStringLiteral(".monitor")};
}

// Tests compare the result with an empty QString to mean that no device is stored.
QString storedDevice()
{
    return MVUserDefaults::store().stringForKey(MVAudioManager::kDefaultAudioOutputDeviceKey);
}

class MVAudioManagerTest : public ::testing::Test
{
protected:
    // The key lives in a store shared by the whole test run, so clearing it here stops a name
    // stored by one test from changing the outcome of the next.
    void SetUp() override
    {
        MVUserDefaults::store().removeObjectForKey(MVAudioManager::kDefaultAudioOutputDeviceKey);
    }
    // Clearing again on the way out also keeps the stored name from reaching the tests that do not
    // use this fixture.
    void TearDown() override { SetUp(); }

    // Gives the usual starting state: the user's speakers are the default and the loopback sink is
    // listed after them.
    void installLoopback()
    {
        backend->sinkList = {sink(QStringLiteral("speakers"), QStringLiteral("Speakers")),
                             sink(MVAudioManager::kLoopbackDeviceUID, MVAudioManager::kLoopbackDeviceName)};
        backend->defaultSink = QStringLiteral("speakers");
    }

    // Declared before manager, so it is built first and can be handed to the manager's constructor
    // on the next line.
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();
    MVAudioManager manager{backend};
};

// The lookup goes by description, not by name, and takes the first match in list order, so "first"
// wins over "second".
TEST_F(MVAudioManagerTest, FindsTheFirstDeviceDescribedAsTheDriver)
{
    EXPECT_EQ(manager.loopbackAudioDeviceID(), QString());
    EXPECT_FALSE(manager.isAudioDriverInstalled());

    backend->sinkList = {sink(QStringLiteral("speakers"), QStringLiteral("Speakers")),
                         sink(QStringLiteral("first"), MVAudioManager::kLoopbackDeviceName),
                         sink(QStringLiteral("second"), MVAudioManager::kLoopbackDeviceName)};
    EXPECT_EQ(manager.loopbackAudioDeviceID(), QStringLiteral("first"));
    EXPECT_TRUE(manager.isAudioDriverInstalled());

    backend->listFails = true;
    EXPECT_FALSE(manager.isAudioDriverInstalled());
}

TEST_F(MVAudioManagerTest, RecordingSwitchesAndRestoresOnceThenForgetsTheDevice)
{
    installLoopback();
    // Trace: the default is "speakers", so "speakers" is stored, the default becomes the loopback
    // UID, and the route gives that UID plus ".monitor".
    const MVAudioManager::Route route = manager.switchSystemSoundToLoopback();
    EXPECT_TRUE(route.switched);
    EXPECT_EQ(route.monitorSource, MVAudioManager::kLoopbackDeviceUID + QStringLiteral(".monitor"));
    EXPECT_EQ(backend->defaultSink, MVAudioManager::kLoopbackDeviceUID);
    EXPECT_EQ(storedDevice(), QStringLiteral("speakers"));

    manager.restoreOriginalAudioOutputDeviceIfNeeded();
    EXPECT_EQ(backend->defaultSink, QStringLiteral("speakers"));
    EXPECT_EQ(storedDevice(), QString()); // restored: a later restore must not switch again

    // The stored name was cleared by the first restore, so the second restore must not call
    // setDefaultSink at all; the unchanged switchCount proves it.
    backend->defaultSink = QStringLiteral("headphones"); // the user changes the output afterwards
    const int switches = backend->switchCount;
    manager.restoreOriginalAudioOutputDeviceIfNeeded();
    EXPECT_EQ(backend->defaultSink, QStringLiteral("headphones"));
    EXPECT_EQ(backend->switchCount, switches);
}

TEST_F(MVAudioManagerTest, NoLoopbackOrFailedSwitchRecordsSilenceAndKeepsNoDevice)
{
    backend->sinkList = {sink(QStringLiteral("speakers"), QStringLiteral("Speakers"))};
    backend->defaultSink = QStringLiteral("speakers");
    // With no sink described as the loopback device, no switch is tried (switchCount stays 0) and
    // nothing is stored.
    MVAudioManager::Route route = manager.switchSystemSoundToLoopback();
    EXPECT_FALSE(route.switched);
    EXPECT_TRUE(route.monitorSource.isEmpty());
    EXPECT_EQ(backend->switchCount, 0);
    EXPECT_EQ(storedDevice(), QString());

    installLoopback();
    // Here a switch is tried but refused; the route still reports no switch and no monitor, and
    // the earlier name is not left stored.
    backend->switchFails = true;
    route = manager.switchSystemSoundToLoopback();
    EXPECT_FALSE(route.switched);
    EXPECT_TRUE(route.monitorSource.isEmpty());
    EXPECT_EQ(storedDevice(), QString());
}

TEST_F(MVAudioManagerTest, TheLoopbackDeviceIsNeverRememberedAsTheUsersDevice)
{
    installLoopback();
    // The default is already the loopback device, so remembering it would lose "hdmi"; the stored
    // name must stay.
    MVUserDefaults::store().setObject(MVAudioManager::kDefaultAudioOutputDeviceKey, QStringLiteral("hdmi"));
    backend->defaultSink = MVAudioManager::kLoopbackDeviceUID;
    manager.rememberOriginalAudioOutputDevice();
    EXPECT_EQ(storedDevice(), QStringLiteral("hdmi"));
}

TEST_F(MVAudioManagerTest, LaunchAfterAnInterruptedRecording)
{
    installLoopback();
    // The loopback device is still the default: the stored device comes back.
    MVUserDefaults::store().setObject(MVAudioManager::kDefaultAudioOutputDeviceKey,
                                      QStringLiteral("speakers"));
    backend->defaultSink = MVAudioManager::kLoopbackDeviceUID;
    manager.restoreAfterInterruptedRecording();
    EXPECT_EQ(backend->defaultSink, QStringLiteral("speakers"));
    EXPECT_EQ(storedDevice(), QString());

    // The user has chosen another device since: it stays, the stale name goes.
    MVUserDefaults::store().setObject(MVAudioManager::kDefaultAudioOutputDeviceKey, QStringLiteral("hdmi"));
    // The default is now "speakers", not the loopback device, so the manager leaves it as it is
    // and only drops the stored "hdmi".
    manager.restoreAfterInterruptedRecording();
    EXPECT_EQ(backend->defaultSink, QStringLiteral("speakers"));
    EXPECT_EQ(storedDevice(), QString());
}

TEST_F(MVAudioManagerTest, UpdateOfferOnlyForThePreviousDriver)
{
    int alerts = 0;
    int launches = 0;
    int accepted = 0;
    bool answer = true;
    QString message;
    // The presenter counts alerts, keeps title and info for the text check, and returns answer as
    // the user's choice.
    manager.setUpdateAlertPresenter(
        [&](const QString& title, const QString& info, const QString&, const QString&) {
            ++alerts;
            message = title + QStringLiteral(" / ") + info;
            return answer;
        });
    manager.setUpdateAcceptedHandler([&] { ++accepted; });
    manager.setInstallerLauncher([&] {
        ++launches;
        return true;
    });

    installLoopback();
    // Only the current loopback sink is present, so the check passes with no alert.
    EXPECT_TRUE(manager.checkInstalledLatestAudioDriverVersion());
    EXPECT_EQ(alerts, 0);

    // Adding a sink with the previous driver's UID makes the check fail, and accepting the offer
    // runs the accepted handler and the launcher once each.
    backend->sinkList.append(sink(MVAudioManager::kPreviousDriverUID, QStringLiteral("Old driver")));
    EXPECT_FALSE(manager.checkInstalledLatestAudioDriverVersion());
    EXPECT_EQ(alerts, 1);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(launches, 1);
    // The shown text must not contain this key string, which would mean the key itself reached the
    // user.
    EXPECT_FALSE(message.contains(QStringLiteral("alert.updateAudioDriver"))) << message.toStdString();

    // When the offer is declined, the check reports true and the installer is not launched again.
    answer = false;
    EXPECT_TRUE(manager.checkInstalledLatestAudioDriverVersion());
    EXPECT_EQ(alerts, 2);
    EXPECT_EQ(launches, 1);
}

// The alert names the program as it shows itself (its display name), not by the lower-case name
// of its files and folders.
TEST_F(MVAudioManagerTest, UpdateOfferNamesTheProgramByItsDisplayName)
{
    // The display name is process-wide, so it is saved here and put back at 247 before the text is
    // checked.
    const QString shownBefore = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Mirvane")); // as main() does
    ASSERT_EQ(QCoreApplication::applicationName(), QStringLiteral("mirvane"));
    QString info;
    manager.setUpdateAlertPresenter([&](const QString&, const QString& text, const QString&, const QString&) {
        info = text;
        return false;
    });
    // Only the previous driver is listed, which is enough to trigger the offer.
    backend->sinkList = {sink(MVAudioManager::kPreviousDriverUID, QStringLiteral("Old driver"))};
    EXPECT_TRUE(manager.checkInstalledLatestAudioDriverVersion());
    QGuiApplication::setApplicationDisplayName(shownBefore);
    EXPECT_TRUE(info.startsWith(QStringLiteral("Mirvane "))) << info.toStdString();
}

// The installer's lines and its end go through the program's own output (the log, which stamps
// every line with its time), not past it to the descriptors the program inherited. Without a
// sound server the shipped script says why it cannot install and fails.
TEST(MVAudioManagerInstallerTest, OutputAndEndGoThroughTheProgramsOutput)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("output.txt"));
    // Opened for writing, so earlier contents are discarded; the file collects everything the
    // program prints during the test.
    std::FILE* capture = std::fopen(QFile::encodeName(path).constData(), "w");
    ASSERT_TRUE(capture);
    // Line buffering sends each finished line to the file at once, so captured() can see the
    // installer's lines while the test polls.
    std::setvbuf(capture, nullptr, _IOLBF, 0);
    const auto captured = [&path] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };

    // With an address that cannot be reached, the installer script cannot install and must report
    // failure.
    qputenv("PULSE_SERVER", "unix:/nonexistent/mirvane-test-socket");
    // Flushing before the swap keeps output already buffered from landing in the capture file.
    std::fflush(stdout);
    std::FILE* const programOutput = stdout;
    stdout = capture;
    bool ended = false;
    {
        // The manager lives in this block, so it is destroyed while stdout still points at the
        // capture and any output on its way out is caught too.
        MVAudioManager manager(std::make_shared<FakeAudioBackend>());
        // The wait only runs if the installer started; ended stays false otherwise, and the check
        // at 285 fails with the captured text.
        if (manager.installAudioDriver())
            ended = mv::test::waitUntil(
                [&] { return captured().contains(QStringLiteral("The audio driver installer failed")); },
                std::chrono::seconds(30));
    }
    // Flushes what is still buffered into the capture before stdout is restored and the file
    // closed.
    std::fflush(stdout);
    stdout = programOutput;
    std::fclose(capture);
    qunsetenv("PULSE_SERVER");

    const QString text = captured();
    EXPECT_TRUE(ended) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("[Audio Driver] "))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("failed with exit code 1."))) << text.toStdString();
}

// The real sound server: the shipped installer, the libpulse layer and the routing together.
TEST(MVAudioManagerPulseTest, InstallsTheDriverAndRoutesTheDefaultSink)
{
    mv::test::PulseTestServer server;
    if (!server.available())
        MV_SERVER_UNAVAILABLE("sound server", server);
    MVUserDefaults::store().removeObjectForKey(MVAudioManager::kDefaultAudioOutputDeviceKey);

    // The handler checks that notices arrive on the main thread; the counter is atomic because
    // waitUntil reads it.
    auto devices = std::make_shared<mv::AudioDevices>();
    std::atomic<int> changes{0};
    devices->setChangeHandler([&] {
        EXPECT_TRUE(mv::MainQueue::isMainThread());
        ++changes;
    });
    MVAudioManager manager(devices);
    ASSERT_TRUE(devices->isServerReachable());
    EXPECT_FALSE(manager.isAudioDriverInstalled());
    // A fresh test server has "speakers" as default and no loopback sink yet.
    EXPECT_EQ(devices->defaultSinkName().value_or(QString()), QStringLiteral("speakers"));

    // The installer loads the sink and makes it persistent; a second run changes nothing.
    const QString script = MVAudioManager::installerScriptPath();
    ASSERT_FALSE(script.isEmpty());
    // Running the script twice checks that a second run adds nothing: one loopback sink at 321 and
    // one sink_name line at 328.
    for (int run = 0; run < 2; ++run) {
        QProcess installer;
        installer.start(QStringLiteral("/bin/sh"), {script});
        ASSERT_TRUE(installer.waitForFinished(mv::test::scaledMs(30000)));
        EXPECT_EQ(installer.exitCode(), 0) << installer.readAllStandardError().toStdString();
    }
    EXPECT_TRUE(mv::test::waitUntil([&] { return changes > 0; }));
    EXPECT_EQ(manager.loopbackAudioDeviceID(), MVAudioManager::kLoopbackDeviceUID);
    const QList<mv::AudioSink> sinks = devices->sinks().value_or(QList<mv::AudioSink>());
    EXPECT_EQ(std::count_if(sinks.begin(), sinks.end(),
                            [](const mv::AudioSink& s) {
                                return s.description == MVAudioManager::kLoopbackDeviceName;
                            }),
              1);
    // The persistent part of the install is the server's start script under XDG_CONFIG_HOME.
    QFile startScript(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/pulse/default.pa"));
    ASSERT_TRUE(startScript.open(QIODevice::ReadOnly));
    EXPECT_EQ(startScript.readAll().count("sink_name=" + MVAudioManager::kLoopbackDeviceUID.toUtf8()), 1);

    // Routing switches to the loopback sink and back.
    const MVAudioManager::Route route = manager.switchSystemSoundToLoopback();
    EXPECT_TRUE(route.switched);
    EXPECT_EQ(route.monitorSource, MVAudioManager::kLoopbackDeviceUID + QStringLiteral(".monitor"));
    EXPECT_EQ(server.defaultSink(), MVAudioManager::kLoopbackDeviceUID);
    EXPECT_EQ(storedDevice(), QStringLiteral("speakers"));
    manager.restoreOriginalAudioOutputDeviceIfNeeded();
    EXPECT_EQ(server.defaultSink(), QStringLiteral("speakers"));
    EXPECT_EQ(storedDevice(), QString());

    // A sink name the server does not know is refused.
    EXPECT_FALSE(devices->setDefaultSink(QStringLiteral("no-such-sink")));
    // The handler captures locals by reference, so it is removed before they go out of scope.
    devices->setChangeHandler(nullptr);
}

// With no server, every call fails soft and promptly.
TEST(MVAudioManagerPulseTest, UnreachableServerFailsSoft)
{
    // The inner block destroys the devices before PULSE_SERVER is unset.
    qputenv("PULSE_SERVER", "unix:/nonexistent/mirvane-test-socket");
    {
        auto devices = std::make_shared<mv::AudioDevices>();
        MVAudioManager manager(devices);
        EXPECT_FALSE(devices->isServerReachable());
        EXPECT_FALSE(manager.isAudioDriverInstalled());
        EXPECT_FALSE(manager.switchSystemSoundToLoopback().switched);
        EXPECT_FALSE(devices->defaultSinkName().has_value());
    }
    qunsetenv("PULSE_SERVER");
}

// With no server and a listener, the background reconnect tries one at a time, each after twice
// the wait before (50, 100, 200, 400, 800 ms here), and the loss is told once.
TEST(MVAudioManagerPulseTest, WithoutAServerReconnectsBackOff)
{
    qputenv("PULSE_SERVER", "unix:/nonexistent/mirvane-test-socket");
    {
        mv::AudioDevices devices(50);
        int changes = 0;
        QElapsedTimer clock;
        clock.start();
        devices.setChangeHandler([&] { ++changes; });
        // However slow the machine, the third try waits for 50 + 100 + 200 ms (less the timers'
        // slack of up to 5 %; without the back-off it would come at 150 ms), and no sixth comes
        // before 3.1 s.
        ASSERT_TRUE(mv::test::waitUntil([&] { return devices.reconnectAttempts() >= 3; }));
        // 330 ms is about (50 + 100 + 200) ms less 5 % slack, which is 332.5 ms, rounded down.
        EXPECT_GE(clock.elapsed(), 330);
        // Spins until about 1700 ms after start; the fifth try is due at 50 + 100 + 200 + 400 +
        // 800 = 1550 ms, so at most five tries can have happened by then.
        mv::test::spinEventLoop(std::chrono::milliseconds(std::max<qint64>(0, 1700 - clock.elapsed())));
        EXPECT_LE(devices.reconnectAttempts(), 5);
        // Only the first loss of the server produces a notice; the failed retries after it add
        // none.
        EXPECT_EQ(changes, 1);
        devices.setChangeHandler(nullptr);
    }
    qunsetenv("PULSE_SERVER");
}

} // namespace

namespace {

// The sound server goes away and another comes: listeners hear of both, and calls work again.
TEST(MVAudioManagerPulseTest, ChangeNoticesSurviveARestartOfTheServer)
{
    // Held by a pointer so the server can be ended partway through the test with reset().
    auto first = std::make_unique<mv::test::PulseTestServer>();
    if (!first->available())
        MV_SERVER_UNAVAILABLE("sound server", *first);
    mv::AudioDevices devices;
    std::atomic<int> changes{0};
    devices.setChangeHandler([&] { ++changes; });
    ASSERT_TRUE(devices.isServerReachable());
    first.reset(); // the server ends
    EXPECT_TRUE(mv::test::waitUntil([&] { return changes >= 1; }));
    // While no server runs, the default sink is unknown rather than stale.
    EXPECT_FALSE(devices.defaultSinkName().has_value());

    // Records the count so the next wait needs a notice that came after the new server started.
    const int beforeReturn = changes;
    mv::test::PulseTestServer second; // PULSE_SERVER now names the new server
    ASSERT_TRUE(second.available()) << second.reason().toStdString();
    EXPECT_TRUE(mv::test::waitUntil([&] { return changes > beforeReturn; }));
    // A default sink read from the new server shows that calls work again.
    EXPECT_EQ(devices.defaultSinkName().value_or(QString()), QStringLiteral("speakers"));
    devices.setChangeHandler(nullptr);
}

} // namespace
