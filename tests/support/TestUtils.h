#pragma once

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

} // namespace mv::test
