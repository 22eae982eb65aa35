// The program itself mirrors a screen to a real renderer: it runs under Xvfb with a private sound
// server, in the client namespace of gmediarender (a pair of network namespaces), finds the
// renderer on its own, and the user selects the screen row of the outline and presses Return.
// The renderer fetches the live stream from the program and plays it; a SIGTERM then quits the
// program and the renderer stops.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "support/GMediaRenderPeer.h"
#include "support/PulseTestServer.h"
#include "support/TestUtils.h"
#include "support/XvfbServer.h"

namespace {

constexpr const char* kClientAddress = "10.96.0.1";

// Where the first screen row is in the main window: below the bar (its 28-pixel buttons with
// 8 pixels around them) and the "Screens" group row (29 pixels); rows are 36 pixels high.
constexpr int kScreenRowX = 180;
constexpr int kScreenRowY = 44 + 29 + 36 / 2;

QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The seconds of the last "RelativeTimePosition: H:MM:SS" in the renderer's log; -1 when none.
int lastRendererPosition(const QString& rendererLog)
{
    static const QRegularExpression position(
        QStringLiteral("RelativeTimePosition: (\\d+):(\\d\\d):(\\d\\d)"));
    int seconds = -1;
    for (auto match = position.globalMatch(rendererLog); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        seconds =
            found.captured(1).toInt() * 3600 + found.captured(2).toInt() * 60 + found.captured(3).toInt();
    }
    return seconds;
}

class ProgramMirroring : public ::testing::Test
{
protected:
    QString run(const QStringList& arguments) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", m_display);
        process.setProcessEnvironment(environment);
        process.start(arguments.first(), arguments.mid(1));
        process.waitForFinished(mv::test::scaledMs(10000));
        return QString::fromLocal8Bit(process.readAllStandardOutput());
    }

    // The program's main window (the popover, an ordinary window without a tray); empty until shown.
    QString mainWindow() const
    {
        return run({m_xdotool, "search", "--onlyvisible", "--name", "^Mirvane$"})
            .section(u'\n', 0, 0)
            .trimmed();
    }

    // One run of the program against the renderer, which logs to rendererLog; answers what went
    // wrong, empty when all went as it should.
    QString mirrorOnce(mv::test::GMediaRenderPeer& network, const QString& pulseServer,
                       const QString& rendererLog)
    {
        QTemporaryDir home;
        QProcessEnvironment environment = mv::test::programEnvironment(home.path());
        QDir(home.path()).mkpath("config/mirvane");
        // A user who has seen the first launch's tip: it is a popup that would take the first click.
        QFile settings(home.filePath("config/mirvane/settings.json"));
        if (!settings.open(QIODevice::WriteOnly) ||
            settings.write(R"({"ScreenMirroringTipWasShown": true})") < 0)
            return "the settings could not be written";
        settings.close();
        const QString logPath = home.filePath("state/mirvane/Mirvane.log");

        environment.insert("DISPLAY", m_display);
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("PULSE_SERVER", pulseServer);
        // Receivers are searched for, but only in the test's namespaces: no system bus, so no
        // mDNS daemon that would ask the machine's own network.
        environment.remove("MIRVANE_DISCOVERY");
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.filePath("no-system-bus"));
        environment.remove("DBUS_SESSION_BUS_ADDRESS");

        QProcess program;
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        // "ip netns exec" replaces itself with the program: the process is the program's.
        program.start("ip", {"netns", "exec", network.clientNamespace(), m_program});
        if (!program.waitForStarted(mv::test::scaledMs(10000)))
            return "the program did not start: " + program.errorString();
        const auto failure = [&](const QString& what) {
            const QString shown = run({m_xdotool, "search", "--onlyvisible", "--name", "."}).simplified() +
                                  "; the pointer: " + run({m_xdotool, "getmouselocation"}).trimmed();
            if (program.state() != QProcess::NotRunning) {
                program.kill();
                program.waitForFinished(mv::test::scaledMs(10000));
            }
            return what + "\nThe windows shown: " + shown + "\nThe program's log:\n" +
                   readText(logPath).right(6000) + "\nThe renderer's log:\n" +
                   readText(rendererLog).right(3000);
        };
        const bool ready = mv::test::waitUntil(
            [&] {
                return readText(logPath).contains("discoveryDidFindDevice: DMR: TestRenderer") &&
                       !mainWindow().isEmpty();
            },
            std::chrono::seconds(60));
        if (!ready)
            return failure("the window was not shown or the renderer was not found");

        // The user clicks the screen row and presses Return.
        run({m_xdotool, "mousemove", "--window", mainWindow(), QString::number(kScreenRowX),
             QString::number(kScreenRowY), "click", "1"});
        run({m_xdotool, "key", "Return"});

        // The renderer fetches the live stream from the program and plays it on.
        const QString stream = QStringLiteral("http://%1:").arg(kClientAddress);
        const bool fetched = mv::test::waitUntil(
            [&] {
                const QString renderer = readText(rendererLog);
                return readText(logPath).contains("[File Server] Received request GET /mirroring/") &&
                       renderer.contains(QRegularExpression(
                           "Set uri to '" + QRegularExpression::escape(stream) + "\\d+/mirroring/")) &&
                       renderer.contains("TransportState: PLAYING");
            },
            std::chrono::seconds(60));
        if (!fetched)
            return failure("the renderer did not fetch and play the live stream");
        const int playingFrom = lastRendererPosition(readText(rendererLog));
        const bool playsOn = mv::test::waitUntil(
            [&] { return lastRendererPosition(readText(rendererLog)) >= playingFrom + 3; },
            std::chrono::seconds(30));
        if (!playsOn)
            return failure("the renderer's position did not move on");

        // Quitting ends the stream on the renderer too.
        if (program.processId() <= 0) // kill(0) would reach our whole group
            return failure("the program ended while mirroring");
        const int playingLines = int(readText(rendererLog).count("TransportState: PLAYING"));
        ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
        if (!program.waitForFinished(mv::test::scaledMs(30000)) || program.exitCode() != 0)
            return failure("the program did not quit cleanly on SIGTERM");
        if (!readText(logPath).contains("Mirvane quit."))
            return failure("the program did not go through its quit sequence");
        const bool stopped = mv::test::waitUntil(
            [&] {
                const QString renderer = readText(rendererLog);
                return renderer.lastIndexOf("TransportState: STOPPED") >
                       renderer.lastIndexOf("TransportState: PLAYING");
            },
            std::chrono::seconds(20));
        if (!stopped || readText(rendererLog).count("TransportState: PLAYING") != playingLines)
            return failure("the renderer did not stop after the program quit");
        return {};
    }

    QString m_program = qEnvironmentVariable("MIRVANE_BINARY", QStringLiteral(MV_BINARY_DIR "/mirvane"));
    QString m_xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    QString m_display;
};

TEST_F(ProgramMirroring, ReturnOnTheScreenRowMirrorsItToTheRenderer)
{
    ASSERT_TRUE(QFile::exists(m_program)) << m_program.toStdString();
    if (const QString missing = mv::test::GMediaRenderPeer::missingPrerequisite(); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());
    if (m_xdotool.isEmpty())
        MV_PEER_SKIP_OR_FAIL("xdotool is not installed (scripts/setup installs it)");
    mv::test::XvfbServer xvfb;
    if (!xvfb.available())
        MV_PEER_SKIP_OR_FAIL(xvfb.reason().toStdString());
    m_display = xvfb.display();
    mv::test::PulseTestServer pulse;
    if (!pulse.available())
        MV_PEER_SKIP_OR_FAIL("no sound server can run here: " + pulse.reason().toStdString());
    mv::test::GMediaRenderPeer network({.tag = "mi",
                                        .clientInterface = "mvmc0",
                                        .peerInterface = "mvmr0",
                                        .clientAddress = kClientAddress,
                                        .peerAddress = "10.96.0.2"});
    const QString setUpFailure = network.setUp();
    if (!setUpFailure.isEmpty())
        MV_PEER_SKIP_OR_FAIL("network namespaces are not available here: " + setUpFailure.toStdString());
    QTemporaryDir scratch;

    // gmediarender can abort on a failed assertion of its own under load (a race in its change
    // events): a run that failed with it is made again on a fresh renderer. Whatever else fails counts.
    QString failure;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const QString rendererLog = scratch.filePath(QStringLiteral("renderer-%1.log").arg(attempt));
        ASSERT_TRUE(network.startRenderer(rendererLog));
        failure = mirrorOnce(network, pulse.serverAddress(), rendererLog);
        network.stopRenderer();
        const QString abort = network.rendererAbort();
        if (failure.isEmpty() || abort.isEmpty())
            break;
        std::printf("The renderer aborted on its own (%s):\n%s\n", qPrintable(abort), qPrintable(failure));
    }
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
}

} // namespace
