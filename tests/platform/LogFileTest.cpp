#include "platform/LogFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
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
