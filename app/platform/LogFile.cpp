#include "platform/LogFile.h"

#include "platform/StandardPaths.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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

} // namespace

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
    return ok;
}

} // namespace mv
