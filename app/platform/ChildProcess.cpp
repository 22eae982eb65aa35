#include "platform/ChildProcess.h"

#include "platform/MainQueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace mv {

namespace {

constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

QByteArray programName(const QString& program)
{
    return QFileInfo(program).fileName().toLocal8Bit();
}

// The file that exec will run: a name with '/' is taken as a path (relative to our own current
// folder), any other name is looked up in the PATH given.
QString resolveProgram(const QString& program, const QString& pathVariable)
{
    if (program.isEmpty())
        return {};
    if (program.contains(QLatin1Char('/')))
        return QFileInfo(program).absoluteFilePath();
    const QStringList folders = pathVariable.split(QLatin1Char(':'));
    for (const QString& folder : folders) {
        const QFileInfo candidate(QDir(folder.isEmpty() ? QStringLiteral(".") : folder), program);
        if (candidate.isFile() && candidate.isExecutable())
            return candidate.absoluteFilePath();
    }
    return {};
}

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Everything the child needs after fork(), prepared before it: the child may only make
// async-signal-safe calls.
struct ChildSetup
{
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workingDirectory = nullptr; // nullptr: stay
    int stdinFd = -1;
    int stdoutFd = -1; // -1: inherit
    int stderrFd = -1; // -1: inherit
    bool mergeStderr = false;
    int statusFd = -1;
    pid_t parentPid = 0;
    int maxFd = 0;
};

[[noreturn]] void reportAndExit(int statusFd, int stage)
{
    const int message[2] = {stage, errno};
    [[maybe_unused]] const ssize_t ignored = ::write(statusFd, message, sizeof message);
    ::_exit(127);
}

void moveFd(int from, int to)
{
    if (from < 0)
        return;
    if (from == to)
        ::fcntl(to, F_SETFD, 0); // keep it across exec
    else
        ::dup2(from, to);
}

[[noreturn]] void runChild(const ChildSetup& setup)
{
    sigset_t mask;
    ::sigfillset(&mask);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    struct sigaction byDefault
    {
    };
    byDefault.sa_handler = SIG_DFL;
    ::sigemptyset(&byDefault.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP)
            ::sigaction(number, &byDefault, nullptr);
    }

    ::setpgid(0, 0);
    // SIGKILL, not SIGTERM: a child suspended with SIGSTOP (the HLS transcoder ahead of its
    // receiver) would hold a SIGTERM pending and stay behind, stopped, after a crash of ours.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != setup.parentPid)
        ::_exit(127); // the parent is already gone

    moveFd(setup.stdinFd, STDIN_FILENO);
    moveFd(setup.stdoutFd, STDOUT_FILENO);
    if (setup.mergeStderr)
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
    else
        moveFd(setup.stderrFd, STDERR_FILENO);

    bool marked = false;
#ifdef SYS_close_range
    marked = ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#endif
    for (int fd = 3; !marked && fd < setup.maxFd; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    if (setup.workingDirectory && ::chdir(setup.workingDirectory) != 0)
        reportAndExit(setup.statusFd, kStageChdir);
    ::sigemptyset(&mask);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::execve(setup.path, setup.argv, setup.envp);
    reportAndExit(setup.statusFd, kStageExec);
}

std::vector<char*> pointersTo(std::vector<QByteArray>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (QByteArray& string : strings)
        pointers.push_back(string.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Holds the children that were told to end until they have, on a thread of its own, and drops
// them there: the last reference to a ChildProcess joins its reader, which waits for the child.
// What was to follow a child's end runs there too, after it.
class Reaper
{
public:
    struct Ending
    {
        std::shared_ptr<ChildProcess> process; // may be null: only afterEnd is left to do
        std::function<void()> afterEnd;
    };

    static Reaper& instance()
    {
        static Reaper reaper;
        return reaper;
    }

    // Whether the reaper is gone: the program is exiting and no thread is left to wait on.
    static bool isGone() { return s_gone.load(); }

    void add(Ending ending)
    {
        {
            std::lock_guard lock(m_mutex);
            m_ending.push_back(std::move(ending));
            if (!m_thread.joinable())
                m_thread = std::thread([this] { run(); });
        }
        m_changed.notify_all();
    }

    ~Reaper()
    {
        {
            std::lock_guard lock(m_mutex);
            m_exiting = true;
            // Nothing is left to use what they would still write, and the program's exit waits
            // for none of their grace periods: the one being waited for is killed too.
            if (m_waitingFor)
                m_waitingFor->kill();
            for (const Ending& ending : m_ending) {
                if (ending.process)
                    ending.process->kill();
            }
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        s_gone = true;
    }

private:
    Reaper() = default;

    void run()
    {
        ::pthread_setname_np(::pthread_self(), "proc reaper");
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_exiting || !m_ending.empty(); });
            if (m_ending.empty())
                return;
            Ending ending = std::move(m_ending.front());
            m_ending.erase(m_ending.begin());
            m_waitingFor = ending.process.get();
            if (m_exiting && m_waitingFor)
                m_waitingFor->kill();
            lock.unlock();
            // Bounded: the child was sent SIGKILL, or SIGTERM with a deadline for SIGKILL.
            if (ending.process)
                ending.process->waitForFinished(-1);
            lock.lock();
            m_waitingFor = nullptr; // let go of below, after which nobody may reach it
            lock.unlock();
            ending.process.reset();
            if (ending.afterEnd)
                ending.afterEnd();
            ending.afterEnd = nullptr; // what it holds is let go here too
            lock.lock();
        }
    }

    static inline std::atomic<bool> s_gone{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Ending> m_ending;
    ChildProcess* m_waitingFor = nullptr; // the child run() waits for; kept alive by run()
    bool m_exiting = false;
    std::thread m_thread;
};

// The children that were started and whose ChildProcess still exists, for endAllRunning(). Never
// destroyed: a static ChildProcess may outlive any other static object.
struct LiveChildren
{
    std::mutex mutex;
    std::vector<ChildProcess*> children;

    static LiveChildren& instance()
    {
        static auto* live = new LiveChildren();
        return *live;
    }
};

} // namespace

// What start() hands to the reader thread, and the answer it waits for.
struct ChildProcess::Spawn
{
    QByteArray path;
    std::vector<QByteArray> arguments;
    std::vector<QByteArray> environment;
    QByteArray workingDirectory;
    Output stdoutMode = Output::Capture;
    Output stderrMode = Output::Capture;

    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool ok = false;
};

// Lets a posted onFinished call find out whether its ChildProcess still exists. Held while the
// call runs, so a destructor on another thread waits for it; recursive, so the call may destroy
// its own ChildProcess.
struct ChildProcess::FinishGuard
{
    std::recursive_mutex mutex;
    bool alive = true;
    std::function<void()> handler;
};

// Cuts a byte stream into lines ended by "\n", "\r" or "\r\n".
class ChildProcess::LineSplitter
{
public:
    void feed(const char* data, qint64 size, const LineHandler& handler)
    {
        qint64 start = 0;
        for (qint64 i = 0; i < size; ++i) {
            const char c = data[i];
            if (c != '\n' && c != '\r')
                continue;
            if (c == '\n' && m_afterCarriageReturn && i == start && m_pending.isEmpty()) {
                m_afterCarriageReturn = false; // the second half of "\r\n"
                start = i + 1;
                continue;
            }
            m_pending.append(data + start, i - start);
            handler(m_pending);
            m_pending.clear();
            m_afterCarriageReturn = c == '\r';
            start = i + 1;
        }
        if (start < size) {
            m_pending.append(data + start, size - start);
            m_afterCarriageReturn = false;
        }
    }

    void flush(const LineHandler& handler)
    {
        if (!m_pending.isEmpty())
            handler(m_pending);
        m_pending.clear();
    }

private:
    QByteArray m_pending;
    bool m_afterCarriageReturn = false;
};

ChildProcess::ChildProcess() : m_finishGuard(std::make_shared<FinishGuard>()) {}

ChildProcess::ChildProcess(const QString& program, const QStringList& arguments) : ChildProcess()
{
    m_program = program;
    m_arguments = arguments;
}

ChildProcess::~ChildProcess()
{
    if (m_live) {
        LiveChildren& live = LiveChildren::instance();
        std::lock_guard lock(live.mutex);
        live.children.erase(std::find(live.children.begin(), live.children.end(), this));
    }
    {
        std::lock_guard lock(m_finishGuard->mutex);
        m_finishGuard->alive = false;
    }
    if (m_reader.joinable()) {
        if (isRunning())
            terminate(kDestroyGraceMs);
        m_reader.join();
    }
    closeFd(m_wakeFd);
}

void ChildProcess::setProgram(const QString& program)
{
    m_program = program;
}

void ChildProcess::setArguments(const QStringList& arguments)
{
    m_arguments = arguments;
}

void ChildProcess::setWorkingDirectory(const QString& directory)
{
    m_workingDirectory = directory;
}

void ChildProcess::setExtraEnvironment(const QProcessEnvironment& environment)
{
    m_extraEnvironment = environment;
}

void ChildProcess::setStandardOutputMode(Output mode)
{
    m_stdoutMode = mode == Output::MergeIntoStandardOutput ? Output::Capture : mode;
}

void ChildProcess::setStandardErrorMode(Output mode)
{
    m_stderrMode = mode;
}

void ChildProcess::setCollectOutput(bool collect)
{
    m_collect = collect;
}

void ChildProcess::onStdoutLine(LineHandler handler)
{
    m_stdoutLine = std::move(handler);
}

void ChildProcess::onStderrLine(LineHandler handler)
{
    m_stderrLine = std::move(handler);
}

void ChildProcess::onFinished(std::function<void()> handler)
{
    std::lock_guard lock(m_finishGuard->mutex);
    m_finishGuard->handler = std::move(handler);
}

bool ChildProcess::start(const QString& program, const QStringList& arguments)
{
    m_program = program;
    m_arguments = arguments;
    return start();
}

bool ChildProcess::start()
{
    const QByteArray name = programName(m_program);
    const auto fail = [this, &name](const QString& message) {
        std::printf("[Process] Could not start %s: %s\n", name.constData(),
                    message.toLocal8Bit().constData());
        std::lock_guard lock(m_mutex);
        m_errorString = message;
        m_finished = true;
        m_reaped = true;
        return false;
    };
    {
        std::lock_guard lock(m_mutex);
        if (m_started) {
            std::printf("[Process] %s was already started.\n", name.constData());
            return false;
        }
        m_started = true;
    }
    // Listed before the fork, not once it is answered: a way out that comes while the child
    // starts (or right after, while this thread waits for a core) must find it. Until its pid is
    // known, terminate() leaves the signal to the reader thread, which sends it after the fork.
    {
        LiveChildren& live = LiveChildren::instance();
        std::lock_guard liveLock(live.mutex);
        live.children.push_back(this);
        m_live = true;
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(m_extraEnvironment);
    const QString path = resolveProgram(
        m_program, environment.value(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin")));
    if (path.isEmpty())
        return fail(m_program.isEmpty() ? QStringLiteral("no program was given")
                                        : QStringLiteral("no such program: %1").arg(m_program));

    auto spawn = std::make_shared<Spawn>();
    spawn->path = QFile::encodeName(path);
    spawn->arguments.push_back(QFile::encodeName(m_program));
    for (const QString& argument : std::as_const(m_arguments))
        spawn->arguments.push_back(argument.toLocal8Bit());
    for (const QString& variable : environment.toStringList())
        spawn->environment.push_back(variable.toLocal8Bit());
    if (!m_workingDirectory.isEmpty())
        spawn->workingDirectory = QFile::encodeName(m_workingDirectory);
    spawn->stdoutMode = m_stdoutMode;
    spawn->stderrMode = m_stderrMode;
    if (m_stdoutLine)
        m_stdoutSplitter = std::make_unique<LineSplitter>();
    if (m_stderrLine)
        m_stderrSplitter = std::make_unique<LineSplitter>();

    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));

    m_reader = std::thread(&ChildProcess::readerMain, this, spawn);
    std::unique_lock lock(spawn->mutex);
    spawn->answered.wait(lock, [&spawn] { return spawn->done; });
    if (!spawn->ok) {
        lock.unlock();
        m_reader.join();
        std::printf("[Process] Could not start %s: %s\n", name.constData(),
                    errorString().toLocal8Bit().constData());
        return false;
    }
    return true;
}

void ChildProcess::readerMain(std::shared_ptr<Spawn> spawn)
{
    const auto answer = [&spawn](bool ok) {
        {
            std::lock_guard lock(spawn->mutex);
            spawn->done = true;
            spawn->ok = ok;
        }
        spawn->answered.notify_all();
    };
    const auto failSpawn = [this, &answer](const QString& message) {
        {
            std::lock_guard lock(m_mutex);
            m_errorString = message;
            m_finished = true;
            m_reaped = true;
        }
        m_finishedChanged.notify_all();
        answer(false);
    };

    int devNullIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int devNullOut = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int statusPipe[2] = {-1, -1};
    bool ok = devNullIn >= 0 && devNullOut >= 0 && ::pipe2(statusPipe, O_CLOEXEC) == 0;
    if (ok && spawn->stdoutMode == Output::Capture)
        ok = ::pipe2(outPipe, O_CLOEXEC) == 0;
    if (ok && spawn->stderrMode == Output::Capture)
        ok = ::pipe2(errPipe, O_CLOEXEC) == 0;
    const auto closeAll = [&] {
        for (int* fd : {&devNullIn, &devNullOut, &outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1],
                        &statusPipe[0], &statusPipe[1]})
            closeFd(*fd);
    };
    if (!ok) {
        const QString message = QString::fromLocal8Bit(std::strerror(errno));
        closeAll();
        failSpawn(message);
        return;
    }

    const auto childFd = [&](Output mode, int pipeWrite, int inherited) {
        switch (mode) {
        case Output::Capture:
            return pipeWrite;
        case Output::Discard:
            return devNullOut;
        case Output::Inherit:
        case Output::MergeIntoStandardOutput:
            break;
        }
        return inherited;
    };
    std::vector<char*> argv = pointersTo(spawn->arguments);
    std::vector<char*> envp = pointersTo(spawn->environment);
    struct rlimit limit
    {
    };
    ChildSetup setup;
    setup.path = spawn->path.constData();
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.workingDirectory =
        spawn->workingDirectory.isEmpty() ? nullptr : spawn->workingDirectory.constData();
    setup.stdinFd = devNullIn;
    setup.stdoutFd = childFd(spawn->stdoutMode, outPipe[1], -1);
    setup.mergeStderr = spawn->stderrMode == Output::MergeIntoStandardOutput;
    setup.stderrFd = childFd(spawn->stderrMode, errPipe[1], -1);
    setup.statusFd = statusPipe[1];
    setup.parentPid = ::getpid();
    setup.maxFd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                      : 65536;

    // Forked here, on the thread that lives exactly as long as the child: the parent-death
    // signal follows the thread that forked, not the process.
    const pid_t pid = ::fork();
    if (pid == 0)
        runChild(setup);
    const int forkError = errno;
    for (int* fd : {&devNullIn, &devNullOut, &outPipe[1], &errPipe[1], &statusPipe[1]})
        closeFd(*fd);
    if (pid < 0) {
        closeAll();
        failSpawn(QString::fromLocal8Bit(std::strerror(forkError)));
        return;
    }

    int message[2] = {0, 0};
    std::size_t received = 0;
    while (received < sizeof message) {
        const ssize_t got =
            ::read(statusPipe[0], reinterpret_cast<char*>(message) + received, sizeof message - received);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        received += static_cast<std::size_t>(got);
    }
    closeFd(statusPipe[0]);
    if (received > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const QString reason = QString::fromLocal8Bit(std::strerror(message[1]));
        closeAll();
        failSpawn(message[0] == kStageChdir
                      ? QStringLiteral("cannot enter the folder %1: %2").arg(m_workingDirectory, reason)
                      : QStringLiteral("cannot run %1: %2").arg(QString::fromLocal8Bit(spawn->path), reason));
        return;
    }

    int pidFd = -1;
#ifdef SYS_pidfd_open
    pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    {
        std::lock_guard lock(m_mutex);
        m_pid = pid;
        if (m_pendingTerminateGraceMs) {
            const int grace = *m_pendingTerminateGraceMs;
            m_pendingTerminateGraceMs.reset();
            sendSignalLocked(grace > 0 ? SIGTERM : SIGKILL);
            sendSignalLocked(SIGCONT);
            m_killDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace);
        }
    }
    answer(true);
    spawn.reset();

    const QByteArray threadName = "proc " + programName(m_program).left(10);
    ::pthread_setname_np(::pthread_self(), threadName.constData());

    readLoop(outPipe[0], errPipe[0], pidFd);
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    closeFd(pidFd);
    finish();
}

void ChildProcess::readLoop(int& outFd, int& errFd, int pidFd)
{
    std::array<char, 65536> buffer;
    // Reads what is there; closes the descriptor at the end of the stream. `drain` reads on
    // until the pipe is empty, without waiting for more.
    const auto readFrom = [&](int& fd, bool isStdout, bool drain) {
        if (fd < 0)
            return;
        if (drain)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        while (fd >= 0) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got > 0) {
                handleOutput(isStdout, buffer.data(), got);
                if (!drain)
                    return;
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                return;
            closeFd(fd);
        }
    };
    // Reaps the child once it has ended; answers whether it has.
    const auto reap = [this](int options) {
        std::lock_guard lock(m_mutex);
        int status = 0;
        pid_t result = -1;
        do
            result = ::waitpid(static_cast<pid_t>(m_pid), &status, options);
        while (result < 0 && errno == EINTR);
        if (result == 0)
            return false;
        m_reaped = true;
        if (result < 0) {
            std::printf("[Process] Lost track of process %lld: %s\n", static_cast<long long>(m_pid),
                        std::strerror(errno));
        } else if (WIFEXITED(status)) {
            m_exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            m_exitSignal = WTERMSIG(status);
        }
        return true;
    };

    for (;;) {
        std::array<pollfd, 4> fds{};
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1, pidIndex = -1;
        if (outFd >= 0) {
            outIndex = static_cast<int>(count);
            fds[count++] = {outFd, POLLIN, 0};
        }
        if (errFd >= 0) {
            errIndex = static_cast<int>(count);
            fds[count++] = {errFd, POLLIN, 0};
        }
        if (pidFd >= 0) {
            pidIndex = static_cast<int>(count);
            fds[count++] = {pidFd, POLLIN, 0};
        }
        fds[count++] = {m_wakeFd, POLLIN, 0};

        int timeoutMs = -1;
        {
            std::lock_guard lock(m_mutex);
            if (m_killDeadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *m_killDeadline - std::chrono::steady_clock::now());
                timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
            }
        }
        if (pidFd < 0) // no process descriptor: look at the child now and then
            timeoutMs = timeoutMs < 0 ? 20 : std::min(timeoutMs, 20);
        if (::poll(fds.data(), count, timeoutMs) < 0 && errno != EINTR) {
            std::printf("[Process] poll failed: %s\n", std::strerror(errno));
            ::usleep(10000);
        }

        if (fds[count - 1].revents & POLLIN) {
            quint64 value = 0;
            [[maybe_unused]] const ssize_t ignored = ::read(m_wakeFd, &value, sizeof value);
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_killDeadline && std::chrono::steady_clock::now() >= *m_killDeadline) {
                m_killDeadline.reset();
                if (!m_reaped) {
                    std::printf("[Process] %s (pid %lld) is still running; killing it.\n",
                                programName(m_program).constData(), static_cast<long long>(m_pid));
                    sendSignalLocked(SIGKILL);
                }
            }
        }
        if (outIndex >= 0 && fds[outIndex].revents)
            readFrom(outFd, true, false);
        if (errIndex >= 0 && fds[errIndex].revents)
            readFrom(errFd, false, false);

        const bool ended = pidFd >= 0 ? (fds[pidIndex].revents & POLLIN) && reap(0) : reap(WNOHANG);
        if (ended) {
            // Everything the child wrote is in the pipes now; take it without waiting for others
            // (a grandchild) that may still hold them open.
            readFrom(outFd, true, true);
            readFrom(errFd, false, true);
            closeFd(outFd);
            closeFd(errFd);
            return;
        }
    }
}

void ChildProcess::handleOutput(bool isStdout, const char* data, qint64 size)
{
    if (m_collect) {
        std::lock_guard lock(m_mutex);
        (isStdout ? m_stdout : m_stderr).append(data, size);
    }
    if (isStdout && m_stdoutSplitter)
        m_stdoutSplitter->feed(data, size, m_stdoutLine);
    else if (!isStdout && m_stderrSplitter)
        m_stderrSplitter->feed(data, size, m_stderrLine);
}

void ChildProcess::finish()
{
    if (m_stdoutSplitter)
        m_stdoutSplitter->flush(m_stdoutLine);
    if (m_stderrSplitter)
        m_stderrSplitter->flush(m_stderrLine);
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    m_finishedChanged.notify_all();

    bool wanted = false;
    {
        std::lock_guard lock(m_finishGuard->mutex);
        wanted = m_finishGuard->alive && m_finishGuard->handler;
    }
    if (wanted) {
        MainQueue::post([guard = m_finishGuard] {
            std::lock_guard lock(guard->mutex);
            if (!guard->alive || !guard->handler)
                return;
            const std::function<void()> handler = guard->handler; // may destroy the ChildProcess
            handler();
        });
    }
}

void ChildProcess::sendSignalLocked(int signalNumber)
{
    if (m_pid <= 0 || m_reaped)
        return; // an unreaped child keeps its pid and group id, so these reach no one else
    ::kill(static_cast<pid_t>(-m_pid), signalNumber);
    ::kill(static_cast<pid_t>(m_pid), signalNumber);
}

void ChildProcess::wakeReader()
{
    if (m_wakeFd >= 0) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    }
}

QString ChildProcess::errorString() const
{
    std::lock_guard lock(m_mutex);
    return m_errorString;
}

bool ChildProcess::waitForFinished(int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    if (!m_started || !m_errorString.isEmpty())
        return false;
    const auto finished = [this] { return m_finished; };
    if (timeoutMs < 0) {
        m_finishedChanged.wait(lock, finished);
        return true;
    }
    return m_finishedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), finished);
}

bool ChildProcess::isRunning() const
{
    std::lock_guard lock(m_mutex);
    return m_started && !m_finished;
}

bool ChildProcess::hasFinished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished && m_errorString.isEmpty();
}

qint64 ChildProcess::pid() const
{
    std::lock_guard lock(m_mutex);
    return m_pid;
}

int ChildProcess::exitStatus() const
{
    std::lock_guard lock(m_mutex);
    return m_finished ? m_exitCode : -1;
}

int ChildProcess::exitSignal() const
{
    std::lock_guard lock(m_mutex);
    return m_finished ? m_exitSignal : 0;
}

void ChildProcess::terminate(int graceMs)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_started || m_finished || m_reaped)
            return;
        graceMs = std::max(0, graceMs);
        if (m_pid == 0) { // still being started: the reader thread sends it
            m_pendingTerminateGraceMs = graceMs;
            return;
        }
        sendSignalLocked(SIGTERM);
        sendSignalLocked(SIGCONT);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
        if (!m_killDeadline || deadline < *m_killDeadline)
            m_killDeadline = deadline;
    }
    wakeReader();
}

void ChildProcess::kill()
{
    std::lock_guard lock(m_mutex);
    if (m_started && !m_finished && m_pid == 0)
        m_pendingTerminateGraceMs = 0;
    else
        sendSignalLocked(SIGKILL);
}

bool ChildProcess::suspend()
{
    std::lock_guard lock(m_mutex);
    if (m_pid <= 0 || m_reaped)
        return false;
    sendSignalLocked(SIGSTOP);
    return true;
}

bool ChildProcess::resume()
{
    std::lock_guard lock(m_mutex);
    if (m_pid <= 0 || m_reaped)
        return false;
    sendSignalLocked(SIGCONT);
    return true;
}

void ChildProcess::endAllRunning(int graceMs)
{
    LiveChildren& live = LiveChildren::instance();
    // Held throughout: no ChildProcess in the list is destroyed meanwhile. terminate() only
    // signals and sets the deadline that the child's own reader keeps.
    std::lock_guard lock(live.mutex);
    int told = 0;
    for (ChildProcess* child : live.children) {
        if (child->isRunning()) {
            child->terminate(graceMs);
            ++told;
        }
    }
    if (told > 0)
        std::printf("[Process] Told %d child process(es) to end, all within %d ms.\n", told, graceMs);
}

void ChildProcess::endInBackground(std::shared_ptr<ChildProcess> process, int graceMs)
{
    if (process)
        endInBackground(std::move(process), graceMs, nullptr);
}

void ChildProcess::endInBackground(std::shared_ptr<ChildProcess> process, int graceMs,
                                   std::function<void()> afterEnd)
{
    if (process) {
        process->onFinished(nullptr);
        if (graceMs > 0)
            process->terminate(graceMs);
        else
            process->kill();
    }
    if (Reaper::isGone()) {
        // The program is exiting (a static object let go of its child after the reaper ended):
        // no time is left for a grace period.
        if (process) {
            process->kill();
            process->waitForFinished(-1);
            process.reset();
        }
        if (afterEnd)
            afterEnd();
        return;
    }
    Reaper::instance().add({std::move(process), std::move(afterEnd)});
}

QByteArray ChildProcess::standardOutput() const
{
    std::lock_guard lock(m_mutex);
    return m_stdout;
}

QByteArray ChildProcess::standardError() const
{
    std::lock_guard lock(m_mutex);
    return m_stderr;
}

ChildProcess::Result ChildProcess::run(const QString& program, const QStringList& arguments, int timeoutMs)
{
    Result result;
    ChildProcess process(program, arguments);
    if (!process.start()) {
        result.errorString = process.errorString();
        return result;
    }
    result.started = true;
    if (!process.waitForFinished(timeoutMs)) {
        result.timedOut = true;
        std::printf("[Process] %s did not finish within %d ms; stopping it.\n",
                    programName(program).constData(), timeoutMs);
        process.terminate();
        process.waitForFinished(-1);
    }
    result.exitCode = result.timedOut ? -1 : process.exitStatus();
    result.exitSignal = process.exitSignal();
    result.standardOutput = process.standardOutput();
    result.standardError = process.standardError();
    return result;
}

} // namespace mv
