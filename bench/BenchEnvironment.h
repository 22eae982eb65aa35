#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

namespace mv::bench {

// From here on the program's own output (its log lines on standard output and error) goes to
// the file, and report() writes to the standard output that the benchmark was started with.
bool divertProgramOutput(const QString& logFile);
// printf to the benchmark's report, flushed at once.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The "--name value" pairs of a command line (its first word, the program, left out), by name
// without the dashes; words that are neither are left out.
QHash<QString, QString> namedArguments(const QStringList& arguments);

// Keeps the run's settings and working folders private: XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME and XDG_STATE_HOME below `root` (before the application object is made; the
// programs the run starts inherit them).
void usePrivateSettingsFolders(const QString& root);

// Cores written as "0,1" or "2-3"; empty for a malformed list.
QList<int> parseCores(const QString& text);
QString describeCores(const QList<int>& cores);

// Holds this process, and the children it starts afterwards, to the cores; false when it cannot.
bool pinToCores(const QList<int>& cores);

// Runs the event loop (it sleeps in poll() between events, as the application's does) until the
// condition holds, checking it every `checkEveryMs`; false when the time ran out first. The checks
// wake the process on the cores it shares with the program measured: figures that need a finer
// time are taken where the event happens, not by checking more often.
bool runEventLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                       int checkEveryMs = 10);
// Runs the event loop for a while.
void runEventLoopFor(std::chrono::milliseconds duration);

// This process's children called `name` (their name as /proc gives it), ended ones not reaped yet
// included.
QList<qint64> childProcesses(const QString& name);
// Runs the event loop until no child of this process called `name` is left but those in `staying`:
// the program lets a stopped ffmpeg end in the background, so that it may still use the cores for
// a moment, and a sample waits for it before the next begins. False, with a line in the report,
// when one is still there after the time-out.
bool waitForChildrenToEnd(const QString& name, const QList<qint64>& staying = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A 3-minute 1920x1080 25 fps H.264 clip with 5.1 AC-3 sound, made with ffmpeg's test sources in
// `folder` the first time and reused afterwards; empty (and a message printed) when ffmpeg failed.
QString videoClip(const QString& folder);

// CPU seconds (user + system) that a process used so far, its finished children excluded; -1 when
// it cannot be read.
double cpuSeconds(qint64 pid);

// From here on, watches the CPU that other work on the machine uses: everything but this process
// and the processes it started (and theirs). `coresUsed` is how many cores the benchmark keeps
// busy itself (the program measured, its reference, clients, receivers).
void watchOtherWork(int coresUsed);
// The cores that other work used on average since watchOtherWork, and the cores the benchmark
// leaves free; -1 when nothing is watched.
double otherWorkCores();
int freeCores();
// Why no verdict can be given: other work used more than the cores the benchmark leaves free, so
// that it took time from what is measured. Empty when it did not, or nothing is watched.
QString otherWorkRefusal();

} // namespace mv::bench
