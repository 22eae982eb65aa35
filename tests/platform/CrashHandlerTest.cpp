/*
 * Checks that a crash handler installed in a death-test child writes one crash file for the app,
 * headed by the signal and a backtrace, while the child still dies by that signal.
 */
#include "platform/CrashHandler.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

namespace {

TEST(CrashHandlerTest, ACrashLeavesAFileWithTheSignalAndABacktraceAndStillEndsTheProcess)
{
    // The child is forked, so it writes into the parent's folder.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "fast");
    QTemporaryDir dir;
    EXPECT_EXIT(
        {
            mv::CrashHandler::install(dir.path(), QStringLiteral("Mirvane"));
            std::raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV), "");
    // Restores the previous style so later death tests keep their usual setting.
    GTEST_FLAG_SET(death_test_style, style);
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("Mirvane_*.crash")}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile file(dir.filePath(files.first()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.startsWith("Signal 11 (SEGV)\nBacktrace:\n")) << text.constData();
    // The header alone holds two newlines, so more than three means at least two backtrace lines
    // follow it.
    EXPECT_GT(text.count('\n'), 3) << text.constData();
}

} // namespace
