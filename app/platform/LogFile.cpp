#include "platform/LogFile.h"

#include "platform/StandardPaths.h"

#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mv {

namespace {

bool writeAll(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Lines wait here for the flushing thread. A fixed array, so that the crash handler can write it
// without allocating; `g_buffered` counts the bytes that are complete in it.
constexpr std::size_t kBufferSize = 256 * 1024;
char g_buffer[kBufferSize];
std::atomic<std::size_t> g_buffered{0};
// The log's own descriptor (close-on-exec); standard output and standard error are copies of it.
std::atomic<int> g_fd{-1};

// The date and time of the last second stamped, "yyyy-MM-dd HH:mm:ss": formatted once a second.
struct StampCache
{
    time_t second = -1;
    char text[32] = {};
    std::size_t length = 0;
};

// The stamp of the current time into `out` (at least 40 bytes), answering its length.
std::size_t formatStamp(StampCache& cache, char* out)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cache.second) {
        tm local{};
        ::localtime_r(&now.tv_sec, &local);
        cache.length = std::strftime(cache.text, sizeof cache.text, "%Y-%m-%d %H:%M:%S", &local);
        cache.second = now.tv_sec;
    }
    std::memcpy(out, cache.text, cache.length);
    const long millis = now.tv_nsec / 1000000;
    char* end = out + cache.length;
    *end++ = '.';
    *end++ = char('0' + millis / 100);
    *end++ = char('0' + millis / 10 % 10);
    *end++ = char('0' + millis % 10);
    *end++ = ' ';
    return std::size_t(end - out);
}

// The shared state of both stamped streams and the flushing thread. Made once and never
// destroyed: the thread runs until the program ends, through exit() and static destruction.
struct LogState
{
    std::mutex mutex; // guards everything below and appends to g_buffer
    std::condition_variable wake;
    std::string path;
    std::chrono::milliseconds interval{};
    std::int64_t size = 0;                         // of the file, as far as we wrote it
    std::int64_t trimAt = LogFile::kTrimThreshold; // size at which the next trim is tried
    bool direct = false;                           // exit began: no more gathering
    StampCache stamp;
};

LogState* g_state = nullptr;

void writeOutLocked(LogState& state)
{
    const std::size_t length = g_buffered.load(std::memory_order_acquire);
    if (length == 0)
        return;
    writeAll(g_fd.load(std::memory_order_relaxed), g_buffer, length);
    state.size += static_cast<std::int64_t>(length);
    g_buffered.store(0, std::memory_order_release);
}

void appendLocked(LogState& state, const char* data, std::size_t length)
{
    if (state.direct) {
        writeAll(g_fd.load(std::memory_order_relaxed), data, length);
        state.size += static_cast<std::int64_t>(length);
        return;
    }
    std::size_t buffered = g_buffered.load(std::memory_order_relaxed);
    if (buffered + length > kBufferSize) {
        writeOutLocked(state);
        buffered = 0;
    }
    if (length > kBufferSize) {
        writeAll(g_fd.load(std::memory_order_relaxed), data, length);
        state.size += static_cast<std::int64_t>(length);
        return;
    }
    std::memcpy(g_buffer + buffered, data, length);
    g_buffered.store(buffered + length, std::memory_order_release);
    if (buffered == 0)
        state.wake.notify_one();
}

// Trims a log that has grown past the threshold and points the descriptors at the trimmed file
// (the old one is renamed over). A failed trim is tried again after another kKeptTail bytes.
void trimIfLargeLocked(LogState& state)
{
    if (state.size <= state.trimAt)
        return;
    const QString path = QFile::decodeName(QByteArray::fromStdString(state.path));
    const int fd = LogFile::trimIfNeeded(path)
                       ? ::open(state.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                       : -1;
    struct stat info
    {
    };
    if (fd < 0 || ::fstat(fd, &info) != 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0 ||
        ::dup3(fd, g_fd.load(std::memory_order_relaxed), O_CLOEXEC) < 0) {
        if (fd >= 0)
            ::close(fd);
        state.trimAt = state.size + LogFile::kKeptTail;
        const char line[] = "Could not trim the log file.\n";
        writeAll(g_fd.load(std::memory_order_relaxed), line, sizeof line - 1);
        return;
    }
    ::close(fd);
    state.size = info.st_size;
    state.trimAt = LogFile::kTrimThreshold;
}

// Writes what was gathered once it has waited the interval, then trims when needed.
void flushLoop(LogState* state)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [] { return g_buffered.load(std::memory_order_relaxed) > 0; });
        // Let more lines gather; appends do not wake us again until the buffer was emptied.
        state->wake.wait_for(lock, state->interval, [] { return false; });
        writeOutLocked(*state);
        trimIfLargeLocked(*state);
    }
}

// One stamped stream (standard output or standard error) into the log's buffer.
struct StampedStream
{
    bool atLineStart = true;
};

// Both streams write into one buffer: a line of one is never cut by the other's stamp.
ssize_t writeStamped(void* cookie, const char* data, size_t size)
{
    auto* stream = static_cast<StampedStream*>(cookie);
    LogState& state = *g_state;
    std::lock_guard lock(state.mutex);
    char stamp[48];
    const std::string_view stampText(stamp, formatStamp(state.stamp, stamp));
    const std::string text =
        LogFile::stampLines(std::string_view(data, size), stream->atLineStart, stampText);
    appendLocked(state, text.data(), text.size());
    return static_cast<ssize_t>(size);
}

// A line-buffered stream that stamps every line and gathers it in the log's buffer, for stdout
// or stderr. The streams live as long as the program.
FILE* stampedStream(int which)
{
    auto* cookie = new StampedStream{};
    cookie_io_functions_t functions{};
    functions.write = writeStamped;
    FILE* stream = ::fopencookie(cookie, "w", functions);
    if (!stream) {
        delete cookie;
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IOLBF, 0);
    // Kept here as well, so that a leak checker finds the cookie (the stream hides its pointer).
    [[maybe_unused]] static StampedStream* cookies[2];
    cookies[which == STDERR_FILENO ? 1 : 0] = cookie;
    return stream;
}

// At exit: what is gathered is written, and later lines (static destructors, the streams' own
// final flush) go straight to the file.
void flushAtExit()
{
    std::lock_guard lock(g_state->mutex);
    writeOutLocked(*g_state);
    g_state->direct = true;
}

} // namespace

std::string LogFile::timeStamp()
{
    StampCache cache;
    char stamp[48];
    return std::string(stamp, formatStamp(cache, stamp));
}

std::string LogFile::stampLines(std::string_view text, bool& atLineStart, std::string_view stamp)
{
    std::string stamped;
    stamped.reserve(text.size() + stamp.size());
    while (!text.empty()) {
        if (atLineStart)
            stamped.append(stamp);
        const std::size_t end = text.find('\n');
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        stamped.append(text.substr(0, length));
        atLineStart = end != std::string_view::npos;
        text.remove_prefix(length);
    }
    return stamped;
}

bool LogFile::trimIfNeeded(const QString& path)
{
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat info
    {
    };
    if (::stat(nativePath.constData(), &info) != 0 || info.st_size <= kTrimThreshold)
        return true;

    const int in = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // Read only the tail: from kKeptTail before the end as it is now to wherever the end is when
    // the read finishes (the file may grow meanwhile), so a huge log is never held in memory.
    struct stat opened
    {
    };
    if (::fstat(in, &opened) != 0) {
        ::close(in);
        return false;
    }
    const off_t start = opened.st_size > kKeptTail ? opened.st_size - kKeptTail : 0;
    std::string content;
    content.reserve(static_cast<std::size_t>(kKeptTail));
    char buffer[1 << 16];
    for (off_t offset = start;;) {
        const ssize_t got = ::pread(in, buffer, sizeof buffer, offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ::close(in);
            return false;
        }
        if (got == 0)
            break;
        offset += got;
        content.append(buffer, static_cast<std::size_t>(got));
        if (content.size() > static_cast<std::size_t>(2 * kKeptTail))
            content.erase(0, content.size() - static_cast<std::size_t>(kKeptTail));
    }
    ::close(in);

    const std::size_t keep = std::min<std::size_t>(content.size(), static_cast<std::size_t>(kKeptTail));
    const char* tail = content.data() + (content.size() - keep);

    std::string tempPath = std::string(nativePath.constData()) + ".trim-XXXXXX";
    const int out = ::mkostemp(tempPath.data(), O_CLOEXEC);
    if (out < 0)
        return false;
    ::fchmod(out, info.st_mode & 07777);
    const bool ok = writeAll(out, tail, keep) && ::fsync(out) == 0;
    ::close(out);
    if (!ok || ::rename(tempPath.c_str(), nativePath.constData()) != 0) {
        ::unlink(tempPath.c_str());
        return false;
    }
    return true;
}

bool LogFile::prepareAndRedirect(const QString& path, std::chrono::milliseconds flushInterval)
{
    StandardPaths::ensureFolder(QFileInfo(path).absolutePath());
    if (!trimIfNeeded(path))
        std::fprintf(stderr, "Could not trim the log file %s\n", QFile::encodeName(path).constData());

    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::fflush(stdout);
    std::fflush(stderr);
    struct stat info
    {
    };
    const bool ok =
        ::fstat(fd, &info) == 0 && ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    if (!ok || g_state) {
        ::close(fd);
        return ok;
    }
    g_fd.store(fd);
    auto* state = new LogState;
    state->path = QFile::encodeName(path).toStdString();
    state->interval = flushInterval;
    state->size = info.st_size;
    g_state = state;
    // Every component writes its log lines with printf to stdout or stderr (Qt's messages go to
    // stderr too): the stamp is added here, once for all of them. Programs started by us write
    // to the descriptors directly and are neither stamped nor gathered.
    if (FILE* out = stampedStream(STDOUT_FILENO))
        stdout = out;
    if (FILE* err = stampedStream(STDERR_FILENO))
        stderr = err;
    std::thread(flushLoop, state).detach();
    std::atexit(flushAtExit);
    return true;
}

void LogFile::flush()
{
    if (!g_state)
        return;
    std::lock_guard lock(g_state->mutex);
    writeOutLocked(*g_state);
}

void LogFile::flushAfterCrash()
{
    const int fd = g_fd.load(std::memory_order_relaxed);
    const std::size_t length = g_buffered.exchange(0, std::memory_order_acq_rel);
    if (fd >= 0 && length > 0)
        writeAll(fd, g_buffer, length);
}

} // namespace mv
