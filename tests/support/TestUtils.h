#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <functional>

namespace mv::test {

// The factor every test deadline is multiplied by: MV_TEST_TIME_SCALE from the environment (a number
// of at least 1, default 1), so that a slow machine (sanitizers, a loaded runner) waits longer
// instead of failing.
double timeScale();

// A deadline stretched by timeScale().
std::chrono::milliseconds scaled(std::chrono::milliseconds deadline);

// The same for the millisecond counts of Qt's waits (QProcess::waitForFinished and the like).
int scaledMs(int milliseconds);

// Runs the Qt event loop until the condition holds or the scaled time-out passes; answers the
// condition.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs the Qt event loop for the given time, and at least once: calls posted before are made.
void spinEventLoop(std::chrono::milliseconds duration);

// The source tree, for tests that read the repository's own files.
QString sourceDir();

// Stops a server process: SIGTERM, then SIGKILL when it has not ended within a few (scaled) seconds.
void stopServerProcess(QProcess& process);

// Server processes end with the test program, even when it crashes.
void endWithParent(QProcess& process);

// The environment of the program started by a test, with a home of its own: HOME and the XDG
// folders below `home` (made here: config, data, cache, state, and run, the runtime folder, for
// the user alone), and secrets kept in memory.
QProcessEnvironment programEnvironment(const QString& home);

// A process's state letter from /proc ('R', 'S', 'T', 'Z'...); '?' when there is no such process.
char processState(qint64 pid);

// Whether a process runs: it exists and is not a zombie (ended, not reaped yet).
bool processRuns(qint64 pid);

// Starts this test program again as `inner`, with the environment variable `variable` set and only
// the tests that `filter` names; what it writes, stdout and stderr together, collects in `output`
// (which must outlive `inner`). Answers whether it started within a (scaled) time.
bool startInnerRun(QProcess& inner, const char* variable, const QString& filter, QByteArray& output);

} // namespace mv::test
