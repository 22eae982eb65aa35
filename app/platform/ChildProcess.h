#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace mv {

// Runs one program as a child process. The program is started directly with an argument vector
// (never through a shell), in its own process group, with standard input from /dev/null, every
// other inherited descriptor closed, default signal dispositions, and SIGKILL as its parent-death
// signal (a suspended child would keep a SIGTERM pending for ever). A reader thread of its own starts the
// child, reads its output and reaps it, so the child outlives no part of the program that could leave it
// orphaned.
//
// Threads: the object may be used from any thread; line callbacks run on the reader thread,
// onFinished runs on the main thread. Destroying a running ChildProcess terminates it (SIGTERM,
// SIGKILL after kDestroyGraceMs), reaps it and joins the reader thread.
class ChildProcess
{
public:
    static constexpr int kDefaultGraceMs = 3000;
    static constexpr int kDestroyGraceMs = 3000;
    // The grace that endAllRunning() gives on the program's way out.
    static constexpr int kExitGraceMs = 500;

    // What becomes of the child's standard output or standard error.
    enum class Output
    {
        Capture,                // read by the reader thread (line callbacks, collected output)
        Discard,                // /dev/null
        Inherit,                // the program's own stream (the log)
        MergeIntoStandardOutput // standard error only: goes wherever standard output goes
    };

    struct Result
    {
        bool started = false;  // false: errorString says why
        QString errorString;   // empty when the program started
        int exitCode = -1;     // -1 when not started, killed by a signal or timed out
        int exitSignal = 0;    // the signal that ended the child, or 0
        bool timedOut = false; // the time-out passed and the child was terminated
        QByteArray standardOutput;
        QByteArray standardError;

        bool succeeded() const { return started && !timedOut && exitCode == 0; }
    };

    using LineHandler = std::function<void(const QByteArray& line)>;

    ChildProcess();
    ChildProcess(const QString& program, const QStringList& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Set up before start(). A program name without '/' is looked up in PATH (the child's).
    void setProgram(const QString& program);
    void setArguments(const QStringList& arguments);
    void setWorkingDirectory(const QString& directory);
    // Variables set in the child on top of the program's own environment.
    void setExtraEnvironment(const QProcessEnvironment& environment);
    void setStandardOutputMode(Output mode); // default Capture
    void setStandardErrorMode(Output mode);  // default Capture
    // Whether captured output is kept for standardOutput()/standardError() (default true; turn it
    // off for long-running children that are followed line by line).
    void setCollectOutput(bool collect);

    // Called on the reader thread for every line of captured output, without its line end. Both
    // "\n" and "\r" end a line ("\r\n" is one line end), so progress lines rewritten with "\r"
    // arrive one by one. A last line without an end is delivered when the stream closes.
    void onStdoutLine(LineHandler handler);
    void onStderrLine(LineHandler handler);
    // Posted to the main thread once the child has ended and its output has been read. Not
    // called when the ChildProcess is destroyed before the call runs.
    void onFinished(std::function<void()> handler);

    // Starts the child and answers whether its program could be executed; when not, the child
    // has already ended and errorString() says why (also logged).
    bool start();
    bool start(const QString& program, const QStringList& arguments);
    QString errorString() const;

    // Waits until the child has ended and its output has been read (a negative time-out waits
    // without limit). Answers false on a time-out or when the child was never started.
    bool waitForFinished(int timeoutMs = -1);

    bool isRunning() const;   // started and not yet finished
    bool hasFinished() const; // ended, reaped, and its output read
    qint64 pid() const;       // 0 until started
    // The exit code; -1 while running, when never started, or when a signal ended the child.
    int exitStatus() const;
    // The signal that ended the child, or 0.
    int exitSignal() const;

    // Sends SIGTERM (and SIGCONT, so that a suspended child sees it) to the child's process group
    // and, when it has not ended after graceMs, SIGKILL. Returns at once; safe from any thread.
    void terminate(int graceMs = kDefaultGraceMs);
    // Sends SIGKILL to the child's process group now.
    void kill();
    // SIGSTOP and SIGCONT to the child's process group. Answer whether the signal was sent.
    bool suspend();
    bool resume();

    // Tells the child to end (SIGTERM, then SIGKILL after graceMs; 0: SIGKILL now) and lets go
    // of it without waiting: the reference given is dropped on a background thread once the
    // child has ended, so that the caller (the main thread) never waits for the child's exit or
    // for its reader. Its finish handler is dropped too. Children still ending when the program
    // exits are killed then: the exit waits for none of their grace periods.
    static void endInBackground(std::shared_ptr<ChildProcess> process, int graceMs = kDefaultGraceMs);
    // The same, and afterEnd then runs on that background thread once the child has ended and
    // been let go (to remove what it wrote, say); with a null process, there soon. It must not
    // reach objects that the caller may destroy meanwhile.
    static void endInBackground(std::shared_ptr<ChildProcess> process, int graceMs,
                                std::function<void()> afterEnd);

    // Tells every child running now to end (SIGTERM and SIGCONT, so that a suspended one sees it),
    // all together, and kills those still there graceMs later: one shared deadline. For the
    // program's way out, where a thread-pool job, a queue's worker or a destructor may still wait
    // for a child (a probe, a frame grab, a stopped ffmpeg); without it, each waits for its own
    // time-out or grace in turn, and a wait without a time-out for ever. Children started
    // afterwards are not touched. Returns at once; safe from any thread.
    static void endAllRunning(int graceMs = kExitGraceMs);

    // The collected output so far.
    QByteArray standardOutput() const;
    QByteArray standardError() const;

    // Runs a program to its end, collecting both streams, and answers the outcome. After
    // timeoutMs (negative: no limit) the child is terminated and timedOut is set. Blocks the
    // calling thread: do not call it on the main thread for anything slow.
    static Result run(const QString& program, const QStringList& arguments, int timeoutMs = -1);

private:
    struct Spawn;
    struct FinishGuard;
    class LineSplitter;

    void readerMain(std::shared_ptr<Spawn> spawn);
    // Closes the pipes it reads to the end and sets them to -1: the caller closes only what is
    // left, never a number that another thread may have been given since.
    void readLoop(int& outFd, int& errFd, int pidFd);
    void handleOutput(bool isStdout, const char* data, qint64 size);
    void sendSignalLocked(int signalNumber);
    void wakeReader();
    void finish();

    QString m_program;
    QStringList m_arguments;
    QString m_workingDirectory;
    QProcessEnvironment m_extraEnvironment;
    Output m_stdoutMode = Output::Capture;
    Output m_stderrMode = Output::Capture;
    bool m_collect = true;
    LineHandler m_stdoutLine;
    LineHandler m_stderrLine;
    std::shared_ptr<FinishGuard> m_finishGuard;
    std::unique_ptr<LineSplitter> m_stdoutSplitter;
    std::unique_ptr<LineSplitter> m_stderrSplitter;

    mutable std::mutex m_mutex;
    std::condition_variable m_finishedChanged;
    bool m_started = false;
    bool m_finished = false;
    bool m_reaped = false;
    qint64 m_pid = 0;
    int m_exitCode = -1;
    int m_exitSignal = 0;
    QString m_errorString;
    std::optional<int> m_pendingTerminateGraceMs; // asked for before the child's pid was known
    std::optional<std::chrono::steady_clock::time_point> m_killDeadline;
    QByteArray m_stdout;
    QByteArray m_stderr;
    int m_wakeFd = -1;
    std::thread m_reader;
    bool m_live = false; // listed for endAllRunning(): set by start(), read by the destructor
};

} // namespace mv
