/*
 * Installs handlers for fatal signals. On a crash they flush the log's last lines, then write a
 * "<prefix><seconds since epoch>.crash" file holding the signal number, its short name and a
 * backtrace, and re-raise the signal. install() must run first: it fills the prefix buffer and
 * loads what backtrace needs, since the handler uses only fixed buffers and raw system calls.
 */
#include "platform/CrashHandler.h"

#include "platform/LogFile.h"

#include <QFile>

#include <csignal>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace mv {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kMaxFrames = 64;
// install() refuses prefixes of 1024 bytes or more, so this always stays NUL-terminated.
char g_prefix[1024]; // "<folder>/<baseName>_"

// Writes the decimal digits of the number; async-signal-safe.
size_t formatNumber(unsigned long long value, char* out)
{
    char digits[24];
    size_t count = 0;
    // A do-while loop, so zero still gives "0". Digits come out lowest first and are reversed: 407
    // collects "704" and is written as "407".
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < count; ++i)
        out[i] = digits[count - 1 - i];
    return count;
}

void writeText(int fd, const char* text, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        // An error or zero-byte write ends the output with no retry; a partial write continues
        // from where it stopped.
        if (written <= 0)
            return;
        text += written;
        length -= size_t(written);
    }
}

void handleCrash(int signalNumber)
{
    // The log's last lines first: they tell what led to the crash.
    LogFile::flushAfterCrash();
    // The 32 spare bytes hold the time's digits (at most 20) plus ".crash" and its NUL.
    char path[sizeof g_prefix + 32];
    size_t length = ::strlen(g_prefix);
    ::memcpy(path, g_prefix, length);
    length += formatNumber((unsigned long long)(::time(nullptr)), path + length);
    ::memcpy(path + length, ".crash", 7);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char line[64] = "Signal ";
        size_t lineLength = 7 + formatNumber((unsigned long long)signalNumber, line + 7);
        ::memcpy(line + lineLength, " (", 2);
        lineLength += 2;
        const char* name = ::sigabbrev_np(signalNumber);
        const size_t nameLength = name ? ::strlen(name) : 0;
        ::memcpy(line + lineLength, name ? name : "", nameLength);
        lineLength += nameLength;
        ::memcpy(line + lineLength, ")\nBacktrace:\n", 13);
        lineLength += 13;
        writeText(fd, line, lineLength);
        void* frames[kMaxFrames];
        const int count = ::backtrace(frames, kMaxFrames);
        ::backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    // The handler was reset on entry: the signal now ends the program as it would have.
    ::raise(signalNumber);
}

} // namespace

bool CrashHandler::install(const QString& folder, const QString& baseName)
{
    const QByteArray prefix = QFile::encodeName(folder + u'/' + baseName + u'_');
    if (size_t(prefix.size()) >= sizeof g_prefix)
        return false;
    ::memcpy(g_prefix, prefix.constData(), size_t(prefix.size()) + 1);
    // The first backtrace loads what it needs; in the handler it must not allocate.
    void* frames[1];
    ::backtrace(frames, 1);
    for (int signalNumber : kSignals) {
        struct sigaction action
        {
        };
        action.sa_handler = handleCrash;
        sigemptyset(&action.sa_mask);
        // SA_RESETHAND restores the default action, so the raise() at the handler's end terminates
        // the program.
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(signalNumber, &action, nullptr);
    }
    return true;
}

} // namespace mv
