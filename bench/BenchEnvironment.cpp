/*
 * Linux helpers for the benchmarks: they divert output so the report keeps the original standard
 * output, parse arguments and core lists, pin CPUs, wait in the event loop, cache a test clip, and
 * read CPU time from /proc. watchOtherWork stores a baseline of machine busy ticks and of this
 * process tree's ticks. otherWorkCores, freeCores and otherWorkRefusal compare later readings
 * against it, so watchOtherWork must come first; until then they report that nothing is watched.
 */
#include "BenchEnvironment.h"

#include "media/ZRFFmpeg.h"
#include "platform/ChildProcess.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>

namespace mv::bench {

namespace {
// Null until divertProgramOutput succeeds; report writes to standard output until then.
FILE* g_report = nullptr;

// CPU time in clock ticks: of the whole machine (busy, not idle), and of this process's tree.
struct CpuSnapshot
{
    qint64 machineBusy = 0;
    qint64 tree = 0;
};

qint64 machineBusyTicks()
{
    QFile stat(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice" (guest is in user).
    const QList<QByteArray> fields = stat.readLine().simplified().split(' ');
    qint64 busy = 0;
    // Sums user, nice, system, irq, softirq and steal of the all-CPU line, leaving out idle and
    // iowait; missing fields count 0 and an unreadable file gives 0.
    for (int i : {1, 2, 3, 6, 7, 8})
        busy += i < fields.size() ? fields.at(i).toLongLong() : 0;
    return busy;
}

struct ProcessStat
{
    qint64 pid = 0;
    QByteArray name;
    QList<QByteArray> fields; // those after the name: state, ppid, ...
};

// Calls `visit` with the stat line of every process in /proc. "pid (name) state ppid ...": the
// name may itself hold spaces and parentheses, so it ends at the last ')'.
void forEachProcess(const std::function<void(const ProcessStat&)>& visit)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('(');
        const qsizetype close = text.lastIndexOf(')');
        // Lines with no parenthesised name are skipped; close + 2 skips the ") " before the state.
        if (open < 0 || close < open)
            continue;
        visit({pid, text.mid(open + 1, close - open - 1), text.mid(close + 2).split(' ')});
    }
}

// user + system time of this process and of every process below it, with the children each has
// already waited for (so a finished client or ffmpeg still counts).
qint64 treeTicks()
{
    QHash<qint64, QList<qint64>> children;
    QHash<qint64, qint64> ticks;
    forEachProcess([&](const ProcessStat& process) {
        const QList<QByteArray>& fields = process.fields;
        // Indices 11 to 14 after the name are utime, stime, cutime and cstime in the stat format,
        // so shorter lines are skipped.
        if (fields.size() <= 14)
            return;
        children[fields.at(1).toLongLong()].append(process.pid);
        ticks.insert(process.pid, fields.at(11).toLongLong() + fields.at(12).toLongLong() +
                                      fields.at(13).toLongLong() + fields.at(14).toLongLong());
    });
    qint64 total = 0;
    // Depth-first walk from this process through the ppid map; a pid missing from ticks counts 0.
    QList<qint64> pending{qint64(::getpid())};
    while (!pending.isEmpty()) {
        const qint64 pid = pending.takeLast();
        total += ticks.value(pid);
        pending.append(children.value(pid));
    }
    return total;
}

CpuSnapshot g_watchStart;
std::chrono::steady_clock::time_point g_watchStartTime;
int g_coresUsed = -1;
} // namespace

bool divertProgramOutput(const QString& logFile)
{
    // Flushed first so output already buffered reaches its original destination.
    std::fflush(stdout);
    std::fflush(stderr);
    const int log = ::open(logFile.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A copy of the original standard output at descriptor 3 or above, close-on-exec so started
    // programs do not inherit it; taken before dup2 replaces descriptor 1.
    const int original = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (log < 0 || original < 0) {
        if (log >= 0)
            ::close(log);
        if (original >= 0)
            ::close(original);
        // On this path nothing has been redirected yet.
        return false;
    }
    g_report = ::fdopen(original, "w");
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::close(log);
    return g_report != nullptr;
}

void report(const char* format, ...)
{
    FILE* out = g_report ? g_report : stdout;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(out, format, arguments);
    va_end(arguments);
    std::fflush(out);
}

QHash<QString, QString> namedArguments(const QStringList& arguments)
{
    QHash<QString, QString> named;
    // i + 1 < size drops a trailing "--name" with no value.
    // ["prog","--runs","3","x","--cores","0,1"] gives runs=3 and cores=0,1, skipping "x". The next
    // word is always the value, even if it starts with "--", and a repeated name keeps its last
    // value.
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i).startsWith(QLatin1String("--"))) {
            named.insert(arguments.at(i).mid(2), arguments.at(i + 1));
            ++i;
        }
    }
    return named;
}

void usePrivateSettingsFolders(const QString& root)
{
    // Each variable names a subfolder of root called after itself, e.g. root/XDG_CONFIG_HOME.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        qputenv(name, QDir(root).filePath(QString::fromLatin1(name)).toLocal8Bit());
}

QList<int> parseCores(const QString& text)
{
    QList<int> cores;
    // "0,2-3" gives [0,2,3], and duplicates such as "1,1" stay. A reversed range "3-1", a
    // non-number, three parts, or a core at or above CPU_SETSIZE (which CPU_SET cannot hold) empty
    // the whole list. "-1" fails too, since its first part is empty.
    for (const QString& part : text.split(u',', Qt::SkipEmptyParts)) {
        const QStringList range = part.split(u'-');
        bool firstOk = false;
        bool lastOk = false;
        const int first = range.first().toInt(&firstOk);
        const int last = range.size() == 2 ? range.last().toInt(&lastOk) : first;
        if (!firstOk || (range.size() == 2 && !lastOk) || range.size() > 2 || first < 0 || last < first ||
            last >= CPU_SETSIZE)
            return {};
        for (int core = first; core <= last; ++core)
            cores.append(core);
    }
    return cores;
}

QString describeCores(const QList<int>& cores)
{
    QStringList names;
    for (int core : cores)
        names.append(QString::number(core));
    return names.join(u',');
}

bool pinToCores(const QList<int>& cores)
{
    if (cores.isEmpty())
        return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores)
        CPU_SET(core, &set);
    // pid 0 selects the caller; processes started afterwards inherit the mask.
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

bool runEventLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                       int checkEveryMs)
{
    // A condition already true returns at once, without running a loop.
    if (condition())
        return true;
    QEventLoop loop;
    bool met = false;
    QTimer check;
    check.setTimerType(Qt::PreciseTimer);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition()) {
            met = true;
            loop.quit();
        }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    // At the deadline the condition is checked once more, so one that became true after the last
    // periodic check still counts.
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        met = condition();
        loop.quit();
    });
    check.start(checkEveryMs);
    deadline.start(timeout);
    loop.exec();
    return met;
}

void runEventLoopFor(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

QList<qint64> childProcesses(const QString& name)
{
    QList<qint64> found;
    const QByteArray wanted = name.toUtf8();
    forEachProcess([&](const ProcessStat& process) {
        // Only direct children (ppid equal to this pid) whose /proc name equals `name` exactly.
        if (process.fields.size() > 1 && process.fields.at(1).toLongLong() == ::getpid() &&
            process.name == wanted)
            found.append(process.pid);
    });
    return found;
}

bool waitForChildrenToEnd(const QString& name, const QList<qint64>& staying,
                          std::chrono::milliseconds timeout)
{
    QList<qint64> left;
    const auto ended = [&] {
        // Refreshed on every check, so the report lists the processes found at the last one.
        left = childProcesses(name);
        left.removeIf([&](qint64 pid) { return staying.contains(pid); });
        return left.isEmpty();
    };
    if (runEventLoopUntil(ended, timeout, 20))
        return true;
    QStringList pids;
    for (const qint64 pid : std::as_const(left))
        pids.append(QString::number(pid));
    // The timeout is printed in whole seconds, so 1500 ms shows as 1.
    report("  (%s %s still running %lld s after it was stopped)\n", qPrintable(name),
           qPrintable(pids.join(u',')), static_cast<long long>(timeout.count() / 1000));
    return false;
}

QString videoClip(const QString& folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("bench-1080p-ac3.mkv"));
    // A non-empty clip is reused; an empty file left behind is made again.
    if (QFileInfo(path).size() > 0)
        return path;
    QDir().mkpath(folder);
    report("Making the 3-minute 1080p clip (once)...\n");
    // ffmpeg writes under a temporary name, renamed only on success, so the final name never holds
    // a half-made clip.
    const QString partial = path + QStringLiteral(".part.mkv");
    const auto result = mv::ChildProcess::run(
        ZRFFmpeg::programPath(), ZRFFmpeg::arguments({"-y",
                                                      "-f",
                                                      "lavfi",
                                                      "-i",
                                                      "testsrc2=size=1920x1080:rate=25:duration=180",
                                                      "-f",
                                                      "lavfi",
                                                      "-i",
                                                      "sine=frequency=440:duration=180",
                                                      "-c:v",
                                                      "libx264",
                                                      "-preset",
                                                      "ultrafast",
                                                      "-pix_fmt",
                                                      "yuv420p",
                                                      "-c:a",
                                                      "ac3",
                                                      "-ac",
                                                      "6",
                                                      partial}));
    if (!result.succeeded() || !QFile::rename(partial, path)) {
        report("ffmpeg could not make the clip:\n%s\n", result.standardError.constData());
        QFile::remove(partial);
        return QString();
    }
    return path;
}

void watchOtherWork(int coresUsed)
{
    g_coresUsed = coresUsed;
    // Also sets the core count that freeCores subtracts, and makes otherWorkCores active.
    g_watchStart = {machineBusyTicks(), treeTicks()};
    g_watchStartTime = std::chrono::steady_clock::now();
}

double otherWorkCores()
{
    if (g_coresUsed < 0)
        return -1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_watchStartTime).count();
    if (seconds <= 0)
        return 0;
    const qint64 busy = machineBusyTicks() - g_watchStart.machineBusy;
    const qint64 own = treeTicks() - g_watchStart.tree;
    // Machine busy ticks minus own-tree ticks, per clock tick rate and elapsed second. With 100
    // ticks a second, 1200 busy and 900 own over 10 s: 300 / 100 / 10 = 0.3 cores. A negative
    // difference reads as 0.
    return std::max<double>(0, double(busy - own) / double(sysconf(_SC_CLK_TCK)) / seconds);
}

int freeCores()
{
    // Before watchOtherWork, g_coresUsed is -1, nothing is subtracted and every online core counts
    // as free.
    return std::max(0, int(sysconf(_SC_NPROCESSORS_ONLN)) - std::max(0, g_coresUsed));
}

QString otherWorkRefusal()
{
    const double others = otherWorkCores();
    // With 8 online cores and 4 used, 4 are free; 4.3 cores of other work gives "other work used
    // 4.3 cores, more than the 4 this benchmark leaves free".
    if (others < 0 || others <= double(freeCores()))
        return QString();
    return QStringLiteral("other work used %1 cores, more than the %2 this benchmark leaves free")
        .arg(others, 0, 'f', 1)
        .arg(freeCores());
}

double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command name in parentheses, which may itself hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() <= 12)
        return -1;
    // utime plus stime (indices 11 and 12 after the name), converted from clock ticks; cutime and
    // cstime are not added.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

} // namespace mv::bench
