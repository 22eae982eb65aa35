#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/TestUtils.h"

namespace {

using mv::ChildProcess;

constexpr int kWaitMs = 20000;

// The state letter of a process in /proc ('S', 'R', 'T' when stopped, 'Z' for a zombie), or 0
// when the process is gone.
char processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && close + 2 < line.size() ? line.at(close + 2) : 0;
}

// Collects lines from the reader thread.
struct Lines
{
    std::mutex mutex;
    std::vector<QByteArray> lines;

    ChildProcess::LineHandler handler()
    {
        return [this](const QByteArray& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<QByteArray> get()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
};

struct OutputCase
{
    const char* name;
    ChildProcess::Output stdoutMode;
    ChildProcess::Output stderrMode;
    QByteArray expectedStdout;
    std::vector<QByteArray> expectedStdoutLines;
    std::vector<QByteArray> expectedStderrLines;
};

TEST(ChildProcess, OutputModesLinesAndExitStatus)
{
    using Output = ChildProcess::Output;
    // "\n", "\r\n" and "\r" all end lines; a last line without an end still arrives.
    const QString script = QStringLiteral("printf 'a\\nb\\r\\nc\\rd'; printf 'e1\\r\\re2\\n\\n' >&2; exit 3");
    const OutputCase cases[] = {
        {"captured",
         Output::Capture,
         Output::Capture,
         "a\nb\r\nc\rd",
         {"a", "b", "c", "d"},
         {"e1", "", "e2", ""}},
        {"merged", Output::Capture, Output::MergeIntoStandardOutput, {}, {}, {}},
        {"discarded", Output::Discard, Output::Capture, "", {}, {"e1", "", "e2", ""}},
    };
    for (const OutputCase& test : cases) {
        SCOPED_TRACE(test.name);
        Lines out, err;
        ChildProcess process(QStringLiteral("sh"), {QStringLiteral("-c"), script});
        process.setStandardOutputMode(test.stdoutMode);
        process.setStandardErrorMode(test.stderrMode);
        process.onStdoutLine(out.handler());
        process.onStderrLine(err.handler());
        ASSERT_TRUE(process.start()) << process.errorString().toStdString();
        EXPECT_GT(process.pid(), 0);
        ASSERT_TRUE(process.waitForFinished(kWaitMs));
        EXPECT_TRUE(process.hasFinished());
        EXPECT_FALSE(process.isRunning());
        EXPECT_EQ(process.exitStatus(), 3);
        EXPECT_EQ(process.exitSignal(), 0);
        if (test.stderrMode == Output::MergeIntoStandardOutput) {
            // Both streams arrive through the one pipe, each in order.
            const QByteArray all = process.standardOutput();
            EXPECT_EQ(all.size(), 16);
            EXPECT_TRUE(all.contains("a\nb\r\nc\rd")) << all.toStdString();
            EXPECT_TRUE(all.contains("e1\r\re2\n\n")) << all.toStdString();
            EXPECT_TRUE(process.standardError().isEmpty());
            EXPECT_TRUE(err.get().empty());
        } else {
            EXPECT_EQ(process.standardOutput(), test.expectedStdout);
            EXPECT_EQ(out.get(), test.expectedStdoutLines);
            EXPECT_EQ(err.get(), test.expectedStderrLines);
        }
    }
}

TEST(ChildProcess, WorkingFolderEnvironmentAndNoInheritedDescriptors)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const int leaked = ::open("/dev/null", O_RDONLY); // not close-on-exec on purpose
    ASSERT_GE(leaked, 3);
    ChildProcess process(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("pwd; echo \"$MV_TEST_VALUE\"; ls /proc/$$/fd")});
    process.setWorkingDirectory(folder.path());
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("MV_TEST_VALUE"), QStringLiteral("a value; $(not run)"));
    process.setExtraEnvironment(extra);
    ASSERT_TRUE(process.start());
    ASSERT_TRUE(process.waitForFinished(kWaitMs));
    ::close(leaked);
    const QList<QByteArray> lines = process.standardOutput().split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(QDir(QString::fromLocal8Bit(lines[0])).canonicalPath(), QDir(folder.path()).canonicalPath());
    EXPECT_EQ(lines[1], "a value; $(not run)");
    EXPECT_FALSE(lines.mid(2).contains(QByteArray::number(leaked))) << process.standardOutput().toStdString();
    EXPECT_EQ(process.exitStatus(), 0);
}

TEST(ChildProcess, FailuresToStartAreReportedCleanly)
{
    QTemporaryDir folder;
    const QString notExecutable = folder.filePath(QStringLiteral("plain.txt"));
    {
        QFile file(notExecutable);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("echo hello\n");
    }
    struct Case
    {
        QString program;
        QString workingDirectory;
    };
    const Case cases[] = {
        {QStringLiteral("mirvane-no-such-program"), {}},
        {QStringLiteral("/nonexistent/folder/program"), {}},
        {notExecutable, {}},
        {QStringLiteral("sh"), folder.filePath(QStringLiteral("missing-folder"))},
        {QString(), {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.program.toStdString());
        ChildProcess process(test.program, {QStringLiteral("-c"), QStringLiteral("true")});
        process.setWorkingDirectory(test.workingDirectory);
        bool finishedCalled = false;
        process.onFinished([&] { finishedCalled = true; });
        EXPECT_FALSE(process.start());
        EXPECT_FALSE(process.errorString().isEmpty());
        EXPECT_FALSE(process.isRunning());
        EXPECT_FALSE(process.waitForFinished(0));
        EXPECT_EQ(process.exitStatus(), -1);
        mv::test::spinEventLoop(std::chrono::milliseconds(20));
        EXPECT_FALSE(finishedCalled);
    }
    const ChildProcess::Result result =
        ChildProcess::run(QStringLiteral("mirvane-no-such-program"), {}, kWaitMs);
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.succeeded());
    EXPECT_FALSE(result.errorString.isEmpty());
}

TEST(ChildProcess, RunCollectsOutputAndKillsOnTimeOut)
{
    const ChildProcess::Result done = ChildProcess::run(
        QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2")}, kWaitMs);
    EXPECT_TRUE(done.succeeded());
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_EQ(done.standardOutput, "out\n");
    EXPECT_EQ(done.standardError, "err\n");
    EXPECT_FALSE(done.timedOut);

    const ChildProcess::Result late = ChildProcess::run(QStringLiteral("sleep"), {QStringLiteral("30")}, 100);
    EXPECT_TRUE(late.started);
    EXPECT_TRUE(late.timedOut);
    EXPECT_EQ(late.exitCode, -1);
    EXPECT_EQ(late.exitSignal, SIGTERM);
    EXPECT_FALSE(late.succeeded());
}

TEST(ChildProcess, TerminateEndsTheWholeGroupAndKillsAfterTheGraceTime)
{
    // A shell with a background grandchild: terminating reaches both.
    Lines out;
    ChildProcess process(QStringLiteral("sh"),
                         {QStringLiteral("-c"), QStringLiteral("sleep 30 & echo $!; wait")});
    process.onStdoutLine(out.handler());
    ASSERT_TRUE(process.start());
    ASSERT_TRUE(mv::test::waitUntil([&] { return !out.get().empty(); }));
    const qint64 grandchild = out.get().front().toLongLong();
    ASSERT_GT(grandchild, 0);
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(kWaitMs));
    EXPECT_EQ(process.exitStatus(), -1);
    EXPECT_EQ(process.exitSignal(), SIGTERM);
    // The orphaned grandchild may linger as a zombie until its new parent reaps it.
    EXPECT_TRUE(mv::test::waitUntil([&] {
        const char state = processState(grandchild);
        return state == 0 || state == 'Z';
    }));

    // A child that ignores SIGTERM is killed once the grace time has passed.
    Lines ready;
    ChildProcess stubborn(QStringLiteral("sh"),
                          {QStringLiteral("-c"), QStringLiteral("trap '' TERM; echo ready; sleep 30")});
    stubborn.onStdoutLine(ready.handler());
    ASSERT_TRUE(stubborn.start());
    ASSERT_TRUE(mv::test::waitUntil([&] { return !ready.get().empty(); }));
    stubborn.terminate(100);
    ASSERT_TRUE(stubborn.waitForFinished(kWaitMs));
    EXPECT_EQ(stubborn.exitSignal(), SIGKILL);
}

TEST(ChildProcess, SuspendResumeAndTerminateWhileSuspended)
{
    ChildProcess process(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(process.start());
    const qint64 pid = process.pid();
    ASSERT_TRUE(process.suspend());
    ASSERT_TRUE(mv::test::waitUntil([&] { return processState(pid) == 'T'; }));
    ASSERT_TRUE(process.resume());
    ASSERT_TRUE(mv::test::waitUntil([&] { return processState(pid) == 'S' || processState(pid) == 'R'; }));
    ASSERT_TRUE(process.suspend());
    ASSERT_TRUE(mv::test::waitUntil([&] { return processState(pid) == 'T'; }));
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(kWaitMs));
    EXPECT_EQ(process.exitSignal(), SIGTERM);
    EXPECT_FALSE(process.suspend()); // ended: nothing to signal
}

TEST(ChildProcess, DestroyingARunningChildReapsItAndFinishedIsPostedToTheMainThread)
{
    qint64 pid = 0;
    bool finishedCalled = false;
    {
        ChildProcess process(QStringLiteral("sleep"), {QStringLiteral("30")});
        process.onFinished([&] { finishedCalled = true; });
        ASSERT_TRUE(process.start());
        pid = process.pid();
        EXPECT_TRUE(process.isRunning());
    }
    EXPECT_EQ(processState(pid), 0); // ended and reaped: not even a zombie
    mv::test::spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_FALSE(finishedCalled); // its owner is gone

    ChildProcess process(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exit 7")});
    std::atomic<bool> onMain{false};
    int status = -2;
    process.onFinished([&] {
        onMain = mv::MainQueue::isMainThread();
        status = process.exitStatus();
    });
    ASSERT_TRUE(process.start());
    ASSERT_TRUE(mv::test::waitUntil([&] { return status != -2; }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(status, 7);
}

// A child handed over to end in the background: the caller lets go at once, the child is
// killed after its grace time when it ignores SIGTERM, and it is reaped without its owner.
TEST(ChildProcess, EndInBackgroundReturnsAtOnceAndReapsTheChild)
{
    Lines ready;
    auto stubborn = std::make_shared<ChildProcess>(
        QStringLiteral("sh"),
        QStringList{QStringLiteral("-c"), QStringLiteral("trap '' TERM; echo ready; sleep 30")});
    stubborn->onStdoutLine(ready.handler());
    bool finishedCalled = false;
    stubborn->onFinished([&] { finishedCalled = true; });
    ASSERT_TRUE(stubborn->start());
    ASSERT_TRUE(mv::test::waitUntil([&] { return !ready.get().empty(); }));
    const qint64 pid = stubborn->pid();
    const std::weak_ptr<ChildProcess> watch = stubborn;

    const auto before = std::chrono::steady_clock::now();
    ChildProcess::endInBackground(std::move(stubborn), mv::test::scaledMs(2000));
    EXPECT_LT(std::chrono::steady_clock::now() - before, mv::test::scaled(std::chrono::milliseconds(500)));
    EXPECT_NE(processState(pid), 0); // SIGTERM is ignored: it runs until the grace time is over
    EXPECT_TRUE(mv::test::waitUntil([&] { return processState(pid) == 0 && watch.expired(); }));
    mv::test::spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_FALSE(finishedCalled); // its owner let go of it
}

// On the way out every running child is told to end at once, with one deadline: three children
// that ignore SIGTERM are all gone soon after it, so their owners' destructors, run one after the
// other, no longer wait a destroy grace each (3 x 3 s before). A stopped child ends too, a child
// that already ended is left alone, and one started afterwards runs to its own end.
TEST(ChildProcess, EndAllRunningEndsEveryChildTogetherWithOneDeadline)
{
    constexpr int kGraceMs = 200;
    std::vector<std::unique_ptr<ChildProcess>> stubborn;
    std::vector<std::unique_ptr<Lines>> ready;
    for (int i = 0; i < 3; ++i) {
        ready.push_back(std::make_unique<Lines>());
        stubborn.push_back(std::make_unique<ChildProcess>(
            QStringLiteral("sh"),
            QStringList{QStringLiteral("-c"), QStringLiteral("trap '' TERM; echo ready; exec sleep 60")}));
        stubborn.back()->onStdoutLine(ready.back()->handler());
        ASSERT_TRUE(stubborn.back()->start());
    }
    for (const auto& lines : ready)
        ASSERT_TRUE(mv::test::waitUntil([&] { return !lines->get().empty(); }));
    ChildProcess stopped(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(stopped.start());
    ASSERT_TRUE(stopped.suspend());
    ASSERT_TRUE(mv::test::waitUntil([&] { return processState(stopped.pid()) == 'T'; }));
    ChildProcess ended(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exit 4")});
    ASSERT_TRUE(ended.start());
    ASSERT_TRUE(ended.waitForFinished(kWaitMs));

    QElapsedTimer clock;
    clock.start();
    ChildProcess::endAllRunning(kGraceMs);
    ChildProcess later(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("sleep 0.3; exit 3")});
    ASSERT_TRUE(later.start());
    for (auto& child : stubborn) {
        const qint64 pid = child->pid();
        child.reset(); // the destructor waits for the child
        EXPECT_EQ(processState(pid), 0);
    }
    // Bounded by the shared deadline, not by a destroy grace per child.
    EXPECT_LT(clock.elapsed(), ChildProcess::kDestroyGraceMs);
    ASSERT_TRUE(stopped.waitForFinished(kWaitMs));
    EXPECT_EQ(stopped.exitSignal(), SIGTERM);
    EXPECT_EQ(ended.exitStatus(), 4);
    ASSERT_TRUE(later.waitForFinished(kWaitMs));
    EXPECT_EQ(later.exitStatus(), 3);
    EXPECT_EQ(later.exitSignal(), 0);
}

// The process that ChildProcess.TheProgramsExitKillsChildrenStillEndingWithoutTheirGrace starts:
// it hands a child that ignores SIGTERM to the background end, with a long grace, and exits.
constexpr const char* kExitInner = "MV_TEST_CHILD_PROCESS_EXIT_INNER";

TEST(ChildProcessExitInner, HandsAStubbornChildToTheBackgroundEndAndExits)
{
    if (!qEnvironmentVariableIsSet(kExitInner))
        GTEST_SKIP() << "runs in the process that ChildProcess.TheProgramsExitKills... starts";
    Lines out;
    auto stubborn = std::make_shared<ChildProcess>(
        QStringLiteral("sh"),
        QStringList{QStringLiteral("-c"), QStringLiteral("trap '' TERM; echo $$; exec sleep 60")});
    stubborn->onStdoutLine(out.handler());
    ASSERT_TRUE(stubborn->start());
    ASSERT_TRUE(mv::test::waitUntil([&] { return !out.get().empty(); }));
    std::printf("child %s\n", out.get().front().constData());
    ChildProcess::endInBackground(std::move(stubborn), 5000);
    std::printf("handed over\n");
    std::fflush(stdout);
}

// A program that exits while a child is still being ended in the background (it ignored SIGTERM
// and has seconds of grace left) ends at once, and the child with it: nothing is left running.
TEST(ChildProcess, TheProgramsExitKillsChildrenStillEndingWithoutTheirGrace)
{
    QByteArray output;
    QProcess inner;
    ASSERT_TRUE(
        mv::test::startInnerRun(inner, kExitInner, QStringLiteral("ChildProcessExitInner.*"), output));
    ASSERT_TRUE(mv::test::waitUntil([&] { return output.contains("handed over\n"); }))
        << output.toStdString();
    QElapsedTimer clock;
    clock.start();
    const qsizetype at = output.indexOf("child ");
    const qint64 child = output.mid(at + 6, output.indexOf('\n', at) - at - 6).toLongLong();
    ASSERT_GT(child, 0) << output.toStdString();

    const bool ended =
        mv::test::waitUntil([&] { return inner.state() == QProcess::NotRunning; }, std::chrono::seconds(20));
    const qint64 took = clock.elapsed();
    if (!ended)
        inner.kill();
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_LT(took, mv::test::scaledMs(1000)) << output.toStdString();
    EXPECT_EQ(inner.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    // Gone, or a zombie of whoever took it over.
    EXPECT_TRUE(mv::test::waitUntil([&] { return !mv::test::processRuns(child); }, std::chrono::seconds(1)));
    EXPECT_LT(clock.elapsed(), mv::test::scaledMs(1000));
}

} // namespace

// The reader closes each pipe once: a second close would take a descriptor that another thread
// opened in between (a socket, another child's pidfd) away from under it.
TEST(ChildProcess, EndedChildrenCloseNoDescriptorOfOtherThreads)
{
    std::atomic<bool> running{true};
    std::atomic<int> lost{0};
    std::thread watcher([&] {
        while (running) {
            int fds[2] = {-1, -1};
            if (::pipe2(fds, O_CLOEXEC) != 0)
                continue;
            for (int i = 0; i < 200; ++i) {
                if (::fcntl(fds[0], F_GETFD) < 0 || ::fcntl(fds[1], F_GETFD) < 0) {
                    ++lost;
                    break;
                }
            }
            ::close(fds[0]);
            ::close(fds[1]);
        }
    });
    std::vector<std::thread> runners;
    for (int t = 0; t < 3; ++t) {
        runners.emplace_back([] {
            for (int i = 0; i < 60; ++i)
                ChildProcess::run(QStringLiteral("sh"),
                                  {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2")}, kWaitMs);
        });
    }
    for (std::thread& runner : runners)
        runner.join();
    running = false;
    watcher.join();
    EXPECT_EQ(lost, 0) << "descriptors of another thread were closed under it";
}
