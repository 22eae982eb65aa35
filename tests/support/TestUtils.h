#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <functional>

namespace mv::test {

// Runs the Qt event loop until the condition holds or the time-out passes; answers the condition.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs the Qt event loop for the given time, and at least once: calls posted before are made.
void spinEventLoop(std::chrono::milliseconds duration);

// The source tree, for tests that read the repository's own files.
QString sourceDir();

// Stops a server process: SIGTERM, then SIGKILL when it has not ended within a few seconds.
void stopServerProcess(QProcess& process);

// Server processes end with the test program, even when it crashes.
void endWithParent(QProcess& process);

// The environment of the program started by a test, with a home of its own: HOME and the XDG
// folders below `home` (made here: config, data, cache, state, and run, the runtime folder, for
// the user alone), and secrets kept in memory.
QProcessEnvironment programEnvironment(const QString& home);

} // namespace mv::test
