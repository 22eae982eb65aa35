#pragma once

#include <QString>

namespace mv {

// Writes a crash file when the program dies of SIGSEGV, SIGABRT, SIGBUS, SIGFPE or SIGILL:
// "<folder>/<baseName>_<seconds since 1970>.crash" with the signal and a backtrace, made with
// async-signal-safe calls only, after the log lines still gathered in memory are written to the
// log. The signal then takes its default course (a core dump where the system keeps them). The
// crash report at the next launch picks the file up.
class CrashHandler
{
public:
    // Answers false when the folder's path is too long to keep.
    static bool install(const QString& folder, const QString& baseName);
};

} // namespace mv
