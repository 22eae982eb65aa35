// The program itself: one instance per user, files handed over by a second launch, the playlist
// kept across a restart. Runs offscreen, and under Xvfb when it is installed.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/PeerNetwork.h"
#include "support/TestUtils.h"
#include "support/XvfbServer.h"

namespace {

QString programPath()
{
    const QString fromEnvironment = QString::fromLocal8Bit(qgetenv("MIRVANE_BINARY"));
    return fromEnvironment.isEmpty() ? QStringLiteral(MV_BINARY_DIR "/mirvane") : fromEnvironment;
}

// A private home for the program; under Xvfb when `xvfb` is set, else offscreen.
class ProgramFixture : public ::testing::Test
{
protected:
    void prepare(bool xvfb)
    {
        ASSERT_TRUE(QFile::exists(programPath()));
        m_env = mv::test::programEnvironment(m_dir.path());
        QDir(m_dir.path()).mkpath("films");
        if (xvfb) {
            m_xvfb = std::make_unique<mv::test::XvfbServer>();
            if (!m_xvfb->available())
                MV_PEER_SKIP_OR_FAIL(m_xvfb->reason().toStdString());
            m_env.insert("DISPLAY", m_xvfb->display());
            m_env.insert("QT_QPA_PLATFORM", "xcb");
        } else {
            m_env.insert("QT_QPA_PLATFORM", "offscreen");
        }
    }

    void TearDown() override
    {
        if (m_running.state() != QProcess::NotRunning) {
            m_running.kill();
            m_running.waitForFinished(mv::test::scaledMs(10000));
        }
        m_xvfb.reset();
    }

    QString socketPath() const { return m_dir.filePath("run/us.tessaly.mirvane.socket"); }
    QString settingsText() const
    {
        QFile file(m_dir.filePath("config/mirvane/settings.json"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The stored "Length" of the playlist entry whose path ends with the name; -1 when none.
    int storedLength(const QString& name) const
    {
        const QJsonArray playlist =
            QJsonDocument::fromJson(settingsText().toUtf8()).object().value("Playlist").toArray();
        for (const QJsonValue& entry : playlist)
            if (entry.toObject().value("Path").toString().endsWith("/" + name))
                return entry.toObject().value("Length").toInt(-1);
        return -1;
    }
    QString logText() const
    {
        QFile file(m_dir.filePath("state/mirvane/Mirvane.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    void startFirst(const QStringList& arguments = {})
    {
        QFile::remove(socketPath());
        m_running.setProcessEnvironment(m_env);
        m_running.start(programPath(), arguments);
        ASSERT_TRUE(m_running.waitForStarted(mv::test::scaledMs(10000)));
        ASSERT_TRUE(
            mv::test::waitUntil([&] { return QFile::exists(socketPath()); }, std::chrono::seconds(60)))
            << logText().toStdString();
    }

    void quitFirst()
    {
        // A process that has ended has no id: kill(0) would reach every process of our group.
        ASSERT_GT(m_running.processId(), 0) << logText().toStdString();
        ::kill(static_cast<pid_t>(m_running.processId()), SIGTERM);
        ASSERT_TRUE(m_running.waitForFinished(mv::test::scaledMs(60000)));
        EXPECT_EQ(m_running.exitCode(), 0);
    }

    QString makeFile(const QString& name)
    {
        const QString path = m_dir.filePath("films/" + name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("x");
        return path;
    }

    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
    QProcess m_running;
    std::unique_ptr<mv::test::XvfbServer> m_xvfb;
};

class Program : public ProgramFixture, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override { prepare(GetParam()); }
};

TEST_P(Program, ASecondLaunchHandsOverItsFilesWhichSurviveARestart)
{
    startFirst();
    const QString film = makeFile("film.mkv");
    makeFile("notes.txt");

    QProcess second;
    second.setProcessEnvironment(m_env);
    second.setWorkingDirectory(m_dir.filePath("films"));
    makeFile("song.mp3");
    second.start(programPath(), {"song.mp3", film}); // a relative path too
    ASSERT_TRUE(second.waitForFinished(mv::test::scaledMs(60000)));
    EXPECT_EQ(second.exitCode(), 0);
    // The terminal gets one line; the rest goes to the log.
    EXPECT_EQ(second.readAllStandardOutput(),
              "Mirvane is already running; handed over 2 files and folders to it.\n");
    EXPECT_EQ(second.readAllStandardError(), "");

    ASSERT_TRUE(
        mv::test::waitUntil([&] { return settingsText().contains("song.mp3"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(settingsText().contains(film));
    EXPECT_EQ(m_running.state(), QProcess::Running);
    quitFirst();
    EXPECT_TRUE(logText().contains("already running"));

    startFirst();
    quitFirst();
    EXPECT_TRUE(settingsText().contains(film)) << settingsText().toStdString();
    EXPECT_GE(storedLength("song.mp3"), 0);
}

class ProgramOffscreen : public ProgramFixture
{
protected:
    void SetUp() override { prepare(false); }
};

// A relative path given to the first launch is kept as an absolute one: the playlist outlives the
// folder the program was started from.
TEST_F(ProgramOffscreen, AFirstLaunchKeepsItsFilesAsAbsolutePaths)
{
    const QString film = makeFile("film.mkv");
    m_running.setWorkingDirectory(m_dir.filePath("films"));
    startFirst({"film.mkv"});
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return settingsText().contains("film.mkv"); }, std::chrono::seconds(60)));
    quitFirst();
    const QJsonArray playlist =
        QJsonDocument::fromJson(settingsText().toUtf8()).object().value("Playlist").toArray();
    ASSERT_EQ(playlist.size(), 1);
    EXPECT_EQ(playlist.first().toObject().value("Path").toString().toStdString(), film.toStdString());
}

// A killed run leaves the marker of a running program behind: the next launch offers a report.
TEST_F(ProgramOffscreen, AKilledRunIsOfferedAsACrashReportAtTheNextLaunch)
{
    const QString marker = m_dir.filePath("state/mirvane/crashes/running");
    const QString offer = "The previous run ended unexpectedly; offering to send a report.";
    startFirst();
    ASSERT_TRUE(mv::test::waitUntil([&] { return logText().contains("[libSoftMeter]"); }));
    EXPECT_TRUE(QFile::exists(marker));
    ASSERT_GT(m_running.processId(), 0);
    ::kill(static_cast<pid_t>(m_running.processId()), SIGKILL);
    ASSERT_TRUE(m_running.waitForFinished(mv::test::scaledMs(10000)));
    EXPECT_FALSE(logText().contains(offer));

    startFirst();
    ASSERT_TRUE(mv::test::waitUntil([&] { return logText().contains(offer); })) << logText().toStdString();
    quitFirst();
    EXPECT_FALSE(QFile::exists(marker)) << "a clean quit removes it";
    EXPECT_EQ(logText().count(offer), 1);
}

// A launcher that reads the program's output and error streams through pipes sees both end once
// start-up is over, while the program runs on: it keeps neither of the terminal's streams open.
TEST_F(ProgramOffscreen, ItsOutputAndErrorStreamsEndAfterStartUp)
{
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    QFile::remove(socketPath());
    const QByteArray program = QFile::encodeName(programPath());
    std::vector<QByteArray> environment;
    for (const QString& entry : m_env.toStringList())
        environment.push_back(entry.toLocal8Bit());
    std::vector<char*> environmentPointers;
    for (QByteArray& entry : environment)
        environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);
    char* const arguments[] = {const_cast<char*>(program.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.constData(), &actions, nullptr, arguments, environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ASSERT_EQ(spawned, 0);
    const auto endProgram = qScopeGuard([&] {
        if (pid > 0) { // never 0 or -1: kill() would reach a whole group, or every process
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(outPipe[0]);
        ::close(errPipe[0]);
    });
    ASSERT_TRUE(mv::test::waitUntil([&] { return QFile::exists(socketPath()); }, std::chrono::seconds(60)))
        << logText().toStdString();

    // Reads a stream until its end; false when it is still open at the deadline.
    const auto reachesItsEnd = [](int fd, QByteArray* read) {
        QElapsedTimer timer;
        timer.start();
        const int budget = mv::test::scaledMs(20000);
        while (timer.elapsed() < budget) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got == 0)
                return true;
            if (got > 0)
                read->append(buffer, got);
        }
        return false;
    };
    QByteArray out;
    QByteArray err;
    EXPECT_TRUE(reachesItsEnd(outPipe[0], &out)) << out.toStdString();
    EXPECT_TRUE(reachesItsEnd(errPipe[0], &err)) << err.toStdString();
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the program runs on";

    ::kill(pid, SIGTERM);
    int status = -1;
    ASSERT_TRUE(mv::test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                    std::chrono::seconds(60)));
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The options answer on the terminal, without a display and without touching the log.
TEST(ProgramCommandLine, HelpVersionAndUnknownOptions)
{
    QTemporaryDir home;
    struct Case
    {
        QStringList arguments;
        int exitCode;
        QString standardOutput; // what it begins with
        QString standardError;
    };
    const QString usage = "Usage: mirvane [OPTION]... [FILE|FOLDER]...\n";
    const Case cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h", "film.mkv"}, 0, usage, ""},
        {{"--version"}, 0, "Mirvane " MIRVANE_TEST_VERSION "\n", ""},
        {{"film.mkv", "--bogus"}, 2, "", "mirvane: unknown option '--bogus'\n" + usage},
        {{"-x"}, 2, "", "mirvane: unknown option '-x'\n" + usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home.path());
        environment.insert("XDG_STATE_HOME", home.filePath("state"));
        environment.remove("DISPLAY");
        environment.remove("QT_QPA_PLATFORM");
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(programPath(), c.arguments);
        ASSERT_TRUE(program.waitForFinished(mv::test::scaledMs(30000)));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), c.exitCode);
        const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        EXPECT_EQ(out.left(c.standardOutput.size()), c.standardOutput);
        EXPECT_EQ(err.left(c.standardError.size()), c.standardError);
        EXPECT_EQ(out.isEmpty(), c.standardOutput.isEmpty()) << out.toStdString();
        EXPECT_EQ(err.isEmpty(), c.standardError.isEmpty()) << err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(home.filePath("state/mirvane/Mirvane.log")));
}

// Without a display the program says why, on the terminal and in the log, and ends with a status
// of its own instead of Qt's abort.
TEST(ProgramWithoutDisplay, SaysWhyOnTheTerminalAndInTheLog)
{
    // A display number that nothing serves here: neither its socket file nor an abstract socket.
    const QByteArray sockets = [] {
        QFile file("/proc/net/unix");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    int unserved = 4000;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(unserved)) ||
           sockets.contains(QStringLiteral("/tmp/.X11-unix/X%1\n").arg(unserved).toLatin1()))
        ++unserved;
    const QString unservedDisplay = QStringLiteral(":%1").arg(unserved);
    const struct
    {
        const char* name;
        QString display; // DISPLAY, unset when empty
        QString says;
    } cases[] = {
        {"no display set", {}, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {"a display that is not there", unservedDisplay,
         "the display DISPLAY=" + unservedDisplay + " could not be opened"},
    };
    const QString wayOut = "Start it in a graphical session, or set QT_QPA_PLATFORM=offscreen";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        QProcessEnvironment environment = mv::test::programEnvironment(home.path());
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
            environment.remove(name);
        if (!c.display.isEmpty())
            environment.insert("DISPLAY", c.display);
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(programPath(), {});
        ASSERT_TRUE(program.waitForFinished(mv::test::scaledMs(30000)));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "ended by a signal (an abort)";
        EXPECT_EQ(program.exitCode(), 1);
        const QString terminal = QString::fromLocal8Bit(program.readAllStandardError());
        QFile logFile(home.filePath("state/mirvane/Mirvane.log"));
        const QString log =
            logFile.open(QIODevice::ReadOnly) ? QString::fromUtf8(logFile.readAll()) : QString();
        // The program's own explanation comes first, before anything Qt has to say.
        EXPECT_TRUE(terminal.startsWith("mirvane: Mirvane cannot start without a display: " + c.says))
            << terminal.toStdString();
        for (const QString& where : {terminal, log}) {
            EXPECT_TRUE(where.contains("Mirvane cannot start without a display: " + c.says))
                << where.toStdString();
            EXPECT_TRUE(where.contains(wayOut)) << where.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Displays, Program, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Xvfb" : "Offscreen"; });

} // namespace

namespace {

// Seconds of processor time the process has used so far (all its threads); -1 when unknown.
double processorSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which is in parentheses and may hold spaces: state is
    // the first of them, user time the 12th and system time the 13th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// Run on its own by ctest ("ui_no_sound_server"), beside the other tests: it takes half a minute.
class ProgramWithoutSoundServer : public ProgramFixture
{
protected:
    void SetUp() override
    {
        prepare(false);
        m_env.insert("PULSE_SERVER", "unix:" + m_dir.filePath("run/no-sound-server"));
    }
};

// Without a sound server the program idles while it waits for one, and a SIGTERM still ends it
// through the quit sequence. Idle is measured over a window well after start-up (start-up alone
// takes most of a second of processor time under the sanitizers): the tries to reach the sound
// server wait 2 s, then twice as long each time, so the window holds one or two of them, while a
// program that tried again and again would spend seconds there.
TEST_F(ProgramWithoutSoundServer, StaysIdleAndQuitsOnSIGTERM)
{
    using namespace std::chrono_literals;
    // An idle program spends about 0.01 s of the window, 0.1 s under the sanitizers; one that
    // retried without pause would spend seconds.
    constexpr double kMostIdleSeconds = 0.4;
    startFirst();
    const qint64 pid = m_running.processId();
    mv::test::spinEventLoop(10s);
    const double before = processorSeconds(pid);
    mv::test::spinEventLoop(20s);
    ASSERT_EQ(m_running.state(), QProcess::Running) << logText().toStdString();
    const double after = processorSeconds(pid);
    ASSERT_GE(before, 0);
    EXPECT_LT(after - before, kMostIdleSeconds) << logText().toStdString();

    quitFirst();
    const QString log = logText();
    EXPECT_TRUE(log.contains("Received signal 15, quitting.")) << log.toStdString();
    EXPECT_TRUE(log.contains("Mirvane quit.")) << log.toStdString();
    EXPECT_EQ(log.count("The sound server cannot be reached"), 1) << log.toStdString();
}

} // namespace
