#include "platform/LogFile.h"

#include "platform/CrashHandler.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/TestUtils.h"

namespace {

QByteArray patterned(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = static_cast<char>('a' + i % 26);
    return data;
}

struct TrimCase
{
    qint64 size;
    bool trimmed;
};

class LogTrim : public ::testing::TestWithParam<TrimCase>
{
};

TEST_P(LogTrim, KeepsTheLastMebibyteOnlyAboveTheThreshold)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("Mirvane.log");
    const QByteArray content = patterned(GetParam().size);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    ASSERT_TRUE(mv::LogFile::trimIfNeeded(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray after = file.readAll();
    if (GetParam().trimmed) {
        ASSERT_EQ(after.size(), mv::LogFile::kKeptTail);
        EXPECT_EQ(after, content.right(mv::LogFile::kKeptTail));
    } else {
        EXPECT_EQ(after, content);
    }
    // No temporary file is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogTrim,
                         ::testing::Values(TrimCase{0, false}, TrimCase{10485760, false},
                                           TrimCase{10485761, true}, TrimCase{12 * 1024 * 1024, true}));

TEST(LogFile, TrimmingAHugeLogReadsOnlyItsTail)
{
    // A sparse 16 GiB log: trimming must not hold the whole file in memory to keep its tail.
    QTemporaryDir dir;
    const QString path = dir.filePath("Mirvane.log");
    const QByteArray tail = patterned(mv::LogFile::kKeptTail);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(16) * 1024 * 1024 * 1024 - tail.size()));
        ASSERT_TRUE(file.seek(file.size()));
        ASSERT_EQ(file.write(tail), tail.size());
    }
    ASSERT_TRUE(mv::LogFile::trimIfNeeded(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == tail);
}

TEST(LogFile, MissingLogIsNotAnError)
{
    QTemporaryDir dir;
    EXPECT_TRUE(mv::LogFile::trimIfNeeded(dir.filePath("absent.log")));
}

TEST(LogFile, EveryLineBeginsWithItsTime)
{
    const struct
    {
        std::vector<std::string> pieces; // written one after the other
        const char* logged;
    } cases[] = {
        {{"one\n"}, "T one\n"},
        {{"one\ntwo\n"}, "T one\nT two\n"},
        {{"a line ", "in pieces", "\n"}, "T a line in pieces\n"},
        {{"no end", "\nnext"}, "T no end\nT next"},
        {{"\n\n"}, "T \nT \n"},
        {{""}, ""},
    };
    for (const auto& c : cases) {
        bool atLineStart = true;
        std::string logged;
        for (const std::string& piece : c.pieces)
            logged += mv::LogFile::stampLines(piece, atLineStart, "T ");
        EXPECT_EQ(logged, c.logged);
    }

    // Local time, as the log excerpt reads it back.
    const QString stamp = QString::fromStdString(mv::LogFile::timeStamp());
    ASSERT_EQ(stamp.size(), 24) << stamp.toStdString();
    const QDateTime when = QDateTime::fromString(stamp.left(23), "yyyy-MM-dd HH:mm:ss.zzz");
    ASSERT_TRUE(when.isValid()) << stamp.toStdString();
    EXPECT_LE(qAbs(when.secsTo(QDateTime::currentDateTime())), 2);
    EXPECT_TRUE(stamp.endsWith(' '));
}

QByteArray fileContent(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// In a forked child (the log takes over its standard output and error): a condition polled until
// a generous deadline, without an event loop.
bool childWaitsUntil(const std::function<bool()>& condition)
{
    QDeadlineTimer deadline(std::chrono::seconds(20));
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A child logs a few lines through both streams and then crashes, or goes on running: every
// finished line is in the log once, stamped. The long interval keeps the lines in memory until
// the crash, so only the crash handler can have written them. (The exit of a program is the
// program's test: its last line is written after the event loop has ended.)
TEST(LogFile, EveryFinishedLineReachesTheLogHoweverTheProgramEnds)
{
    using namespace std::chrono_literals;
    enum class End
    {
        Crash,        // SIGSEGV through the crash handler
        Abort,        // std::abort, as a failed assertion or Qt's fatal message ends
        StillRunning, // the flush interval passes
    };
    const struct
    {
        const char* name;
        End end;
        std::chrono::milliseconds interval;
    } cases[] = {
        {"crash", End::Crash, 1h},
        {"abort", End::Abort, 1h},
        {"interval", End::StillRunning, 20ms},
    };
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "fast"); // the child is forked and writes into our folder
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("Mirvane.log");
        const auto body = [&] {
            if (!mv::LogFile::prepareAndRedirect(path, c.interval))
                std::_Exit(3);
            mv::CrashHandler::install(dir.path(), QStringLiteral("Mirvane"));
            std::printf("first line\n");
            std::fprintf(stderr, "second line, ");
            std::fprintf(stderr, "in two pieces\n");
            std::printf("unfinished");
            switch (c.end) {
            case End::Crash:
            case End::Abort:
                // Still gathered: nothing is in the file yet.
                if (!fileContent(path).isEmpty())
                    std::_Exit(4);
                if (c.end == End::Crash)
                    std::raise(SIGSEGV);
                std::abort();
            case End::StillRunning:
                std::_Exit(childWaitsUntil([&] { return fileContent(path).contains("in two pieces"); }) ? 0
                                                                                                        : 5);
            }
        };
        switch (c.end) {
        case End::Crash:
            EXPECT_EXIT(body(), testing::KilledBySignal(SIGSEGV), "");
            break;
        case End::Abort:
            EXPECT_EXIT(body(), testing::KilledBySignal(SIGABRT), "");
            break;
        case End::StillRunning:
            EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
            break;
        }
        const QByteArray log = fileContent(path);
        EXPECT_EQ(log.count("first line\n"), 1) << log.constData();
        EXPECT_EQ(log.count("second line, in two pieces\n"), 1) << log.constData();
        EXPECT_FALSE(log.contains("unfinished")) << log.constData();
        const QRegularExpression stamped("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\S");
        for (const QByteArray& line : log.split('\n')) {
            if (!line.isEmpty()) {
                EXPECT_TRUE(stamped.match(QString::fromUtf8(line)).hasMatch()) << line.constData();
            }
        }
    }
    GTEST_FLAG_SET(death_test_style, style);
}

// A program that logs all day (a chatty device) keeps its log small while it runs: the log is
// trimmed as it passes the threshold, and the lines written after a trim are in the trimmed file.
TEST(LogFile, ALogGrowingWhileTheProgramRunsIsTrimmed)
{
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "fast");
    QTemporaryDir dir;
    const QString path = dir.filePath("Mirvane.log");
    const auto fileSize = [&] { return QFileInfo(path).size(); };
    EXPECT_EXIT(
        {
            if (!mv::LogFile::prepareAndRedirect(path, std::chrono::milliseconds(20)))
                std::_Exit(3);
            // Just past the threshold (every line is 24 bytes of stamp and 100 of text), so that
            // the one trim, whenever it comes, leaves no more than the kept tail and a line.
            const std::string line(99, 'x');
            for (qint64 written = 0; written <= mv::LogFile::kTrimThreshold; written += 24 + 100)
                std::printf("%s\n", line.c_str());
            std::printf("last before the trim\n");
            if (!childWaitsUntil([&] { return fileSize() <= mv::LogFile::kKeptTail + 4096; }))
                std::_Exit(4);
            std::printf("after the trim\n");
            std::fflush(stdout);
            std::_Exit(childWaitsUntil([&] { return fileContent(path).contains("after the trim"); }) ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
    const QByteArray log = fileContent(path);
    EXPECT_LE(log.size(), mv::LogFile::kKeptTail + 4096);
    EXPECT_TRUE(log.contains("last before the trim\n"));
    EXPECT_TRUE(log.endsWith(" after the trim\n"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1);
}

// The program itself: started offscreen with a private HOME, it writes its log and ends
// cleanly on SIGTERM.
TEST(Program, StartsOffscreenWritesItsLogAndQuitsOnSigterm)
{
    const QString binary = QString::fromLocal8Bit(qgetenv("MIRVANE_BINARY"));
    if (binary.isEmpty())
        GTEST_SKIP() << "MIRVANE_BINARY is not set (run through ctest)";
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.remove("XDG_CONFIG_HOME");
    env.remove("XDG_DATA_HOME");
    env.remove("XDG_CACHE_HOME");
    env.remove("XDG_STATE_HOME");
    // A private runtime folder: the single-instance socket lives there, so the program never
    // hands over to another copy (a user's, or a concurrent test run's) instead of starting.
    const QString runtime = home.path() + "/run";
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_TRUE(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner));
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(binary, {});
    ASSERT_TRUE(process.waitForStarted());
    const QString logPath = home.path() + "/.local/state/mirvane/Mirvane.log";
    auto logSays = [&](const char* text) {
        QFile log(logPath);
        return log.open(QIODevice::ReadOnly) && log.readAll().contains(text);
    };
    ASSERT_TRUE(mv::test::waitUntil([&] { return logSays("started"); })) << "no start line in the log";
    // A program that has ended has no id, and kill(0) would reach every process of our group.
    ASSERT_GT(process.processId(), 0) << "the program ended at its start";
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(mv::test::scaledMs(20000)));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_TRUE(logSays("Mirvane quit."));

    // Every line of every component, and Qt's own messages, begins with its time.
    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QRegularExpression stamped("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} ");
    int lines = 0;
    for (const QByteArray& line : log.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        ++lines;
        EXPECT_TRUE(stamped.match(QString::fromUtf8(line)).hasMatch()) << line.toStdString();
    }
    EXPECT_GE(lines, 2);
}

} // namespace
