// The program itself quits while a real renderer plays what it sent: it runs under Xvfb in the
// client namespace of gmediarender (a pair of network namespaces), finds the renderer on its own,
// and the user selects the playlist's row and presses Return. However the program is then asked
// to end, the renderer is told to stop before the process is gone, and the run counts as quit
// (no crash report is offered at the next launch).
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <vector>

#include "support/GMediaRenderPeer.h"
#include "support/TestUtils.h"
#include "support/XvfbServer.h"

namespace {

constexpr const char* kClientAddress = "10.93.0.1";

// Where the first playlist row is in the main window: below the bar (its 28-pixel buttons with
// 8 pixels around them), the "Screens" group row (29 pixels), the screen's row, and the media
// group row; rows are 36 pixels high.
constexpr int kRowX = 180;
constexpr int kFirstItemRowY = 44 + 29 + 36 + 29 + 36 / 2;

QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The ffmpeg runs that the process started.
std::vector<pid_t> ffmpegChildren(pid_t parent)
{
    std::vector<pid_t> children;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = static_cast<pid_t>(entry.toInt(&number));
        if (!number)
            continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const QString stat = readText("/proc/" + entry + "/stat");
        const qsizetype close = stat.lastIndexOf(u')');
        const qsizetype open = stat.indexOf(u'(');
        if (open < 0 || close < open)
            continue;
        const QStringList rest = stat.mid(close + 2).split(u' ');
        if (rest.size() > 1 && rest.at(1).toInt() == parent &&
            stat.mid(open + 1, close - open - 1) == "ffmpeg")
            children.push_back(pid);
    }
    return children;
}

// Whether the renderer logged STOPPED after its last PLAYING.
bool rendererStoppedAfterPlaying(const QString& rendererLog)
{
    const QString text = readText(rendererLog);
    const qsizetype playing = text.lastIndexOf("TransportState: PLAYING");
    return playing >= 0 && text.lastIndexOf("TransportState: STOPPED") > playing;
}

class ProgramQuitOnRenderer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(m_program)) << m_program.toStdString();
        if (const QString missing = mv::test::GMediaRenderPeer::missingPrerequisite(); !missing.isEmpty())
            MV_PEER_SKIP_OR_FAIL(missing.toStdString());
        if (m_xdotool.isEmpty())
            MV_PEER_SKIP_OR_FAIL("xdotool is not installed (scripts/setup installs it)");
        m_xvfb = std::make_unique<mv::test::XvfbServer>();
        if (!m_xvfb->available())
            MV_PEER_SKIP_OR_FAIL(m_xvfb->reason().toStdString());
        m_network = std::make_unique<mv::test::GMediaRenderPeer>(
            mv::test::PeerNetwork::Layout{.tag = "qr",
                                          .clientInterface = "mvqc0",
                                          .peerInterface = "mvqr0",
                                          .clientAddress = kClientAddress,
                                          .peerAddress = "10.93.0.2"});
        const QString setUpFailure = m_network->setUp();
        if (!setUpFailure.isEmpty())
            MV_PEER_SKIP_OR_FAIL("network namespaces are not available here: " + setUpFailure.toStdString());
    }

    // A tone of that many seconds, made with ffmpeg into the scratch folder; empty on failure.
    QString makeTone(const QString& name, int seconds)
    {
        const QString path = m_scratch.filePath(name);
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg",
                     {"-v", "error", "-f", "lavfi", "-i",
                      QStringLiteral("sine=frequency=440:sample_rate=22050:duration=%1").arg(seconds), path});
        if (!ffmpeg.waitForFinished(mv::test::scaledMs(60000)) || ffmpeg.exitCode() != 0) {
            std::printf("%s\n", ffmpeg.readAllStandardError().constData());
            return {};
        }
        return path;
    }

    QString run(const QStringList& arguments) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", m_xvfb->display());
        process.setProcessEnvironment(environment);
        process.start(arguments.first(), arguments.mid(1));
        process.waitForFinished(mv::test::scaledMs(10000));
        return QString::fromLocal8Bit(process.readAllStandardOutput());
    }

    QString mainWindow() const
    {
        return run({m_xdotool, "search", "--onlyvisible", "--name", "^Mirvane$"})
            .section(u'\n', 0, 0)
            .trimmed();
    }

    // One run: the program starts with the tone in its playlist and the given settings, plays it
    // on a fresh renderer, and `quit` ends it; then `check` tells what went wrong (empty: nothing).
    // Answers what went wrong, empty when all went as it should.
    QString playThenQuit(const QString& media, const QString& settingsJson,
                         const std::function<QString(QProcess&)>& quit, const std::function<QString()>& check)
    {
        return startThenQuit(media, settingsJson, {}, Until::Playing, quit, check);
    }

    // What the run waits for before it quits.
    enum class Until
    {
        Playing,  // the renderer took the Play; it must be told to stop
        Selected, // the row was selected and Return pressed; the renderer need not have played
    };

    // The same, with variables added to the program's environment, quitting once `until` holds.
    QString startThenQuit(const QString& media, const QString& settingsJson, const QProcessEnvironment& extra,
                          Until until, const std::function<QString(QProcess&)>& quit,
                          const std::function<QString()>& check)
    {
        QTemporaryDir home;
        QProcessEnvironment environment = mv::test::programEnvironment(home.path());
        QDir(home.path()).mkpath("config/mirvane");
        QFile settings(home.filePath("config/mirvane/settings.json"));
        if (!settings.open(QIODevice::WriteOnly) || settings.write(settingsJson.toUtf8()) < 0)
            return "the settings could not be written";
        settings.close();
        m_home = home.path();
        m_logPath = home.filePath("state/mirvane/Mirvane.log");
        m_rendererLog = m_scratch.filePath(QStringLiteral("renderer-%1.log").arg(++m_runs));
        if (!m_network->startRenderer(m_rendererLog))
            return "the renderer did not start";

        environment.insert("DISPLAY", m_xvfb->display());
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("PULSE_SERVER", "unix:" + home.filePath("no-sound-server"));
        // Receivers are searched for, but only in the test's namespaces.
        environment.remove("MIRVANE_DISCOVERY");
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.filePath("no-system-bus"));
        environment.remove("DBUS_SESSION_BUS_ADDRESS");
        environment.insert(extra);

        QProcess program;
        program.setProcessEnvironment(environment);
        program.start("ip", {"netns", "exec", m_network->clientNamespace(), m_program, media});
        const auto failure = [&](const QString& what) {
            if (program.state() != QProcess::NotRunning) {
                program.kill();
                program.waitForFinished(mv::test::scaledMs(10000));
            }
            m_network->stopRenderer();
            return what + "\nThe program's log:\n" + readText(m_logPath).right(8000) +
                   "\nThe renderer's log:\n" + readText(m_rendererLog).right(3000);
        };
        if (!program.waitForStarted(mv::test::scaledMs(10000)))
            return failure("the program did not start: " + program.errorString());
        const bool ready = mv::test::waitUntil(
            [&] {
                return readText(m_logPath).contains("discoveryDidFindDevice: DMR: TestRenderer") &&
                       !mainWindow().isEmpty();
            },
            std::chrono::seconds(60));
        if (!ready)
            return failure("the window was not shown or the renderer was not found");

        run({m_xdotool, "mousemove", "--window", mainWindow(), QString::number(kRowX),
             QString::number(kFirstItemRowY), "click", "1"});
        run({m_xdotool, "key", "Return"});
        // Quit as soon as the renderer has taken the Play.
        const bool playing =
            until != Until::Playing ||
            mv::test::waitUntil([&] { return readText(m_rendererLog).contains("TransportState: PLAYING"); },
                                std::chrono::seconds(60));
        if (!playing)
            return failure("the renderer did not play the tone");
        if (program.processId() <= 0) // kill(0) would reach our whole group
            return failure("the program ended while playing");

        if (const QString wrong = quit(program); !wrong.isEmpty())
            return failure(wrong);
        // (A process that has ended is not waited for: waitForFinished() would answer false.)
        if (program.state() != QProcess::NotRunning && !program.waitForFinished(mv::test::scaledMs(30000)))
            return failure("the program did not end");
        if (until == Until::Playing &&
            !mv::test::waitUntil([&] { return rendererStoppedAfterPlaying(m_rendererLog); },
                                 std::chrono::seconds(10)))
            return failure("the renderer was not told to stop");
        if (const QString wrong = check(); !wrong.isEmpty())
            return failure(wrong);
        m_network->stopRenderer();
        return {};
    }

    // gmediarender can abort on a failed assertion of its own under load (a race in its change
    // events): a run that failed with it is made again on a fresh renderer.
    QString withFreshRenderers(const std::function<QString()>& once)
    {
        QString failure;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            failure = once();
            const QString abort = m_network->rendererAbort();
            if (failure.isEmpty() || abort.isEmpty())
                break;
            std::printf("The renderer aborted on its own (%s):\n%s\n", qPrintable(abort),
                        qPrintable(failure));
        }
        return failure;
    }

    QString m_program = qEnvironmentVariable("MIRVANE_BINARY", QStringLiteral(MV_BINARY_DIR "/mirvane"));
    QString m_xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    std::unique_ptr<mv::test::XvfbServer> m_xvfb;
    std::unique_ptr<mv::test::GMediaRenderPeer> m_network;
    QTemporaryDir m_scratch;
    QString m_home;
    QString m_logPath;
    QString m_rendererLog;
    int m_runs = 0;
};

// Two exit signals, at once or the second while the first quit is under way: the second cuts
// the wait for the renderer's answer short, never the sending of the stop, and the run still
// counts as quit. The renderer takes no connection for a moment (its address is away, so the first
// SYN of the stop is lost and sent again a second later): the second signal comes while the stop
// still waits for its connection.
TEST_F(ProgramQuitOnRenderer, TwoExitSignalsStillStopTheRendererAndCountAsQuit)
{
    const struct
    {
        const char* name;
        int apartMs;
    } cases[] = {{"at the same moment", 0}, {"0.3 s apart", 300}};
    const QString tone = makeTone("tone.wav", 120);
    ASSERT_FALSE(tone.isEmpty());
    const auto rendererAddress = [this](const char* change) {
        const mv::test::PeerNetwork::Layout& layout = m_network->layout();
        return QProcess::execute("ip", {"-n", m_network->peerNamespace(), "address", change,
                                        layout.peerAddress + "/24", "dev", layout.peerInterface}) == 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString failure = withFreshRenderers([&] {
            return playThenQuit(
                tone, R"({"ScreenMirroringTipWasShown": true, "UseNativePlayback": true})",
                [&](QProcess& program) -> QString {
                    if (!rendererAddress("del"))
                        return QStringLiteral("the renderer's address could not be taken away");
                    const auto pid = static_cast<pid_t>(program.processId());
                    ::kill(pid, SIGTERM);
                    if (c.apartMs > 0)
                        QThread::msleep(c.apartMs);
                    ::kill(pid, SIGTERM);
                    QThread::msleep(400 - c.apartMs);
                    if (!rendererAddress("add"))
                        return QStringLiteral("the renderer's address could not be given back");
                    return QString();
                },
                [&]() -> QString {
                    if (QFile::exists(m_home + "/state/mirvane/crashes/running"))
                        return QStringLiteral(
                            "the run's marker is left: the next launch offers a crash report");
                    if (!QDir(m_home + "/state/mirvane/crashes")
                             .entryList({"*.crash"}, QDir::Files)
                             .isEmpty())
                        return QStringLiteral("a crash file was written");
                    return QString();
                });
        });
        EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    }
}

// Quit while the renderer plays the HLS stream and ffmpeg, stopped by SIGSTOP, neither makes
// segments nor ends when told to: the renderer is still told to stop, and the program ends at once
// (the stopped ffmpeg is no reason to wait).
TEST_F(ProgramQuitOnRenderer, QuitOnTheHlsRoadWithAStoppedFFmpegStopsTheRendererAtOnce)
{
    // Long enough that its segmenting run is still there (running, or suspended with enough
    // segments ahead) when the renderer plays.
    const QString tone = makeTone("long-tone.mp3", 1800);
    ASSERT_FALSE(tone.isEmpty());
    qint64 quitMs = -1;
    const QString failure = withFreshRenderers([&] {
        return playThenQuit(
            tone, R"({"ScreenMirroringTipWasShown": true, "UseNativePlayback": false})",
            [&](QProcess& program) -> QString {
                const auto pid = static_cast<pid_t>(program.processId());
                const std::vector<pid_t> ffmpeg = ffmpegChildren(pid);
                if (ffmpeg.empty())
                    return QStringLiteral("no ffmpeg run was found: the tone did not go the HLS road");
                for (const pid_t child : ffmpeg)
                    ::kill(child, SIGSTOP);
                QElapsedTimer quitting;
                quitting.start();
                ::kill(pid, SIGTERM);
                if (!program.waitForFinished(mv::test::scaledMs(30000)))
                    return QStringLiteral("the program did not end");
                quitMs = quitting.elapsed();
                std::printf("The quit took %lld ms.\n", static_cast<long long>(quitMs));
                for (const pid_t child : ffmpeg) // reaped by now, or left behind: not stopped
                    ::kill(child, SIGCONT);
                return QString();
            },
            [&]() -> QString {
                if (quitMs > mv::test::scaledMs(2000))
                    return QStringLiteral("the quit took %1 ms").arg(quitMs);
                return QString();
            });
    });
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
}

// Quit while the sender waits for the album artwork, before the renderer has played, and the
// ffmpeg extracting it in the thread pool is stopped (SIGSTOP), as is every other: the program
// ends soon after its quit line. That job waits for its ffmpeg with a 15 s time-out, and the
// application object waits for the pool's jobs on the way out: that waited out the time-out.
TEST_F(ProgramQuitOnRenderer, QuitWhileAStoppedFFmpegExtractsTheArtworkEndsSoonAfterTheQuitLine)
{
    const QString tone = makeTone("artwork-tone.mp3", 600);
    ASSERT_FALSE(tone.isEmpty());
    // ffmpeg as it is, but the artwork's extraction stops itself at once.
    const QString pids = m_scratch.filePath("artwork-pids");
    const QString wrapper = m_scratch.filePath("bin/ffmpeg");
    QDir().mkpath(QFileInfo(wrapper).path());
    QFile script(wrapper);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\ncase \"$*\" in *artwork.jpg*) echo $$ >> '" + pids.toUtf8() +
                 "'; kill -STOP $$ ;; esac\nexec ffmpeg \"$@\"\n");
    script.close();
    ASSERT_TRUE(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
    QProcessEnvironment extra;
    extra.insert("MIRVANE_FFMPEG", wrapper);

    qint64 afterQuitLineMs = -1;
    const QString failure = withFreshRenderers([&] {
        QFile::remove(pids);
        return startThenQuit(
            tone, R"({"ScreenMirroringTipWasShown": true, "UseNativePlayback": false})", extra,
            Until::Selected,
            [&](QProcess& program) -> QString {
                const auto pid = static_cast<pid_t>(program.processId());
                const bool extracting = mv::test::waitUntil(
                    [&] {
                        const qint64 artwork = readText(pids).section(u'\n', 0, 0).toLongLong();
                        return artwork > 0 && mv::test::processState(artwork) == 'T';
                    },
                    std::chrono::seconds(60));
                if (!extracting)
                    return QStringLiteral("the artwork's extraction did not start");
                const std::vector<pid_t> ffmpeg = ffmpegChildren(pid);
                for (const pid_t child : ffmpeg)
                    ::kill(child, SIGSTOP);
                ::kill(pid, SIGTERM);
                if (!mv::test::waitUntil([&] { return readText(m_logPath).contains("Mirvane quit."); },
                                         std::chrono::seconds(30)))
                    return QStringLiteral("the quit sequence did not end");
                QElapsedTimer afterQuitLine;
                afterQuitLine.start();
                if (!program.waitForFinished(mv::test::scaledMs(30000)))
                    return QStringLiteral("the program did not end");
                afterQuitLineMs = afterQuitLine.elapsed();
                std::printf("The program ended %lld ms after its quit line.\n",
                            static_cast<long long>(afterQuitLineMs));
                for (const pid_t child : ffmpeg) // reaped by now, or left behind: not stopped
                    ::kill(child, SIGCONT);
                return QString();
            },
            [&]() -> QString {
                // The extraction's time-out is 15 s; the shared deadline of the way out is 0.5 s.
                if (afterQuitLineMs > mv::test::scaledMs(5000))
                    return QStringLiteral("the program ended %1 ms after its quit line").arg(afterQuitLineMs);
                return QString();
            });
    });
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
}

} // namespace
