#include "platform/LogFile.h"

#include "platform/StandardPaths.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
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

// One stamped stream (standard output or standard error) over the log's descriptor.
struct StampedStream
{
    int fd = -1;
    bool atLineStart = true;
};

// Both streams write to one file: a line of one is never cut by the other's stamp.
std::mutex& stampMutex()
{
    static std::mutex mutex;
    return mutex;
}

ssize_t writeStamped(void* cookie, const char* data, size_t size)
{
    auto* stream = static_cast<StampedStream*>(cookie);
    std::lock_guard lock(stampMutex());
    const std::string text =
        LogFile::stampLines(std::string_view(data, size), stream->atLineStart, LogFile::timeStamp());
    if (!writeAll(stream->fd, text.data(), text.size()))
        return -1;
    return static_cast<ssize_t>(size);
}

// Replaces `stream` (stdout or stderr, already pointing at the log) by a line-buffered stream
// that stamps every line and writes to the same descriptor. The streams live as long as the
// program.
FILE* stampedStreamOver(int fd)
{
    auto* cookie = new StampedStream{fd, true};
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
    cookies[fd == STDERR_FILENO ? 1 : 0] = cookie;
    return stream;
}

} // namespace

std::string LogFile::timeStamp()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03ld ", now.tv_nsec / 1000000);
    return text;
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

bool LogFile::prepareAndRedirect(const QString& path)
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
    const bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    if (!ok)
        return false;
    // Every component writes its log lines with printf to stdout or stderr (Qt's messages go to
    // stderr too): the stamp is added here, once for all of them. Programs started by us write
    // to the descriptors directly and are not stamped.
    if (FILE* out = stampedStreamOver(STDOUT_FILENO))
        stdout = out;
    if (FILE* err = stampedStreamOver(STDERR_FILENO))
        stderr = err;
    return true;
}

} // namespace mv
