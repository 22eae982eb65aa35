/*
 * Runs the test binary again as a child process to check that a SIGTERM arriving after the program
 * has begun to exit ends it at once instead of waiting. The outer test starts the inner one
 * through an environment variable and waits for its "ready" line. It then sends the signal and
 * times how long the child takes to stop.
 */
#include "platform/SignalWatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "support/TestUtils.h"

namespace {

// The process that SignalWatcher.OnTheWayOutASignalEndsTheProcessAtOnce starts: it watches SIGTERM
// as the program does, reaches its way out, and then waits, as an exit that waits for threads would.
constexpr const char* kInner = "MV_TEST_SIGNAL_WATCHER_INNER";

TEST(SignalWatcherInner, WaitsOnItsWayOut)
{
    // Skipped in an ordinary run; only the child started with this variable set goes on to watch
    // the signal and sleep.
    if (!qEnvironmentVariableIsSet(kInner))
        GTEST_SKIP()
            << "runs in the process that SignalWatcher.OnTheWayOutASignalEndsTheProcessAtOnce starts";
    mv::SignalWatcher watcher({SIGTERM});
    // After this call the outer test expects a SIGTERM to end the process by the signal, with a
    // message, instead of letting the sleep run on.
    mv::SignalWatcher::endProcessOnSignal();
    std::printf("ready\n");
    std::fflush(stdout);
    // Thirty seconds is far beyond the one-second limit the outer test allows, so a signal that
    // waited for this sleep fails it.
    std::this_thread::sleep_for(std::chrono::seconds(30));
}

TEST(SignalWatcher, OnTheWayOutASignalEndsTheProcessAtOnce)
{
    QByteArray output;
    QProcess inner;
    ASSERT_TRUE(mv::test::startInnerRun(inner, kInner, QStringLiteral("SignalWatcherInner.*"), output));
    ASSERT_TRUE(mv::test::waitUntil([&] { return output.contains("ready\n"); })) << output.toStdString();
    ASSERT_GT(inner.processId(), 0);

    QElapsedTimer clock;
    clock.start();
    ::kill(static_cast<pid_t>(inner.processId()), SIGTERM);
    const bool ended =
        mv::test::waitUntil([&] { return inner.state() == QProcess::NotRunning; }, std::chrono::seconds(20));
    const qint64 took = clock.elapsed();
    // Kills a child that outlived the wait, so a failing run leaves no process behind.
    if (!ended)
        inner.kill();
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_LT(took, mv::test::scaledMs(1000)) << output.toStdString();
    EXPECT_EQ(inner.exitStatus(), QProcess::CrashExit); // ended by the signal
    EXPECT_TRUE(output.contains("Received a signal to end while exiting; ending now."))
        << output.toStdString();
}

} // namespace
