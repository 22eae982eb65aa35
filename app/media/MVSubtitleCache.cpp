/*
 * Names the cached subtitle folders and prunes them. A media file's key joins its path, its size
 * and its nanosecond modification time, and the MD5 hex of that key names its folder. The settings
 * are read and written under one mutex, so cleanCache copies them once before it starts. A clean
 * walks the tree a single time, deletes expired files after the walk, then removes the oldest
 * remaining files while the total stays above the size limit.
 */
#include "media/MVSubtitleCache.h"

#include "base/MVFileManagerAdditions.h"
#include "platform/MainQueue.h"
#include "platform/OperationQueue.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

MVSubtitleCache& MVSubtitleCache::sharedSubtitleCache()
{
    static MVSubtitleCache cache;
    return cache;
}

// The I/O queue is owned here, so queued cleans that capture `this` depend on the cache outliving
// them. The shared instance is a function-local static and lasts until exit.
MVSubtitleCache::MVSubtitleCache()
    : m_cachePath(MVFileManagerAdditions::appCachesDirectory() + QStringLiteral("/subtitles")),
      m_ioQueue(std::make_unique<mv::OperationQueue>(QStringLiteral("us.tessaly.mirvane.subtitleCache")))
{}

MVSubtitleCache::~MVSubtitleCache() = default;

QString MVSubtitleCache::cachedFileNameForKey(const QString& key)
{
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString MVSubtitleCache::cacheKeyForFileAtPath(const QString& path)
{
    struct stat info = {};
    // An empty or unreadable path is keyed by the path alone. Its subtitles are still cached, but
    // without the guard against a file replaced at the same path.
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return path;
    // Example: size 2048 with mtime 5 s plus 7 ns gives the key "<path>\n2048\n5000000007".
    const qint64 mtimeNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return QStringLiteral("%1\n%2\n%3").arg(path).arg(qint64(info.st_size)).arg(mtimeNs);
}

QString MVSubtitleCache::cachePath() const
{
    std::lock_guard lock(m_mutex);
    return m_cachePath;
}

void MVSubtitleCache::setCachePath(const QString& path)
{
    std::lock_guard lock(m_mutex);
    m_cachePath = path;
}

qint64 MVSubtitleCache::maxCacheAge() const
{
    std::lock_guard lock(m_mutex);
    return m_maxCacheAge;
}

void MVSubtitleCache::setMaxCacheAge(qint64 seconds)
{
    std::lock_guard lock(m_mutex);
    m_maxCacheAge = seconds;
}

quint64 MVSubtitleCache::maxCacheSize() const
{
    std::lock_guard lock(m_mutex);
    return m_maxCacheSize;
}

void MVSubtitleCache::setMaxCacheSize(quint64 bytes)
{
    std::lock_guard lock(m_mutex);
    m_maxCacheSize = bytes;
}

void MVSubtitleCache::cleanCacheWithCompletionBlock(std::function<void()> completion)
{
    m_ioQueue->addBlock([this](const mv::Operation&) { cleanCache(); }, std::move(completion));
}

namespace {

struct CachedFile
{
    fs::path path;
    timespec modified;
    quint64 allocatedSize;
};

bool isHidden(const fs::path& path)
{
    const std::string name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

bool isNotLater(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

} // namespace

void MVSubtitleCache::cleanCache()
{
    // The settings are copied once, each under the lock, so a setter called during a clean only
    // affects the next clean.
    const fs::path root = QFile::encodeName(cachePath()).toStdString();
    const qint64 maxAge = maxCacheAge();
    const quint64 maxSize = maxCacheSize();

    timespec expiry = {};
    ::clock_gettime(CLOCK_REALTIME, &expiry);
    // A file modified at or before now minus maxAge expires: with the default of 14 days, a file
    // last touched 15 days ago goes.
    expiry.tv_sec -= maxAge;

    std::vector<fs::path> expired;
    std::vector<CachedFile> kept;
    quint64 totalSize = 0;

    std::error_code error;
    // A missing or unreadable root sets the error, and the loop never runs. An error while
    // iterating ends the walk early, but the expired and oversized files found so far are still
    // handled.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
    const fs::recursive_directory_iterator end;
    for (; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        struct stat info = {};
        // lstat does not follow links, so a link is judged and sized as itself, and a linked
        // folder is never entered.
        if (::lstat(path.c_str(), &info) != 0)
            continue;
        if (isHidden(path)) {
            if (S_ISDIR(info.st_mode))
                it.disable_recursion_pending();
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            std::error_code emptyError;
            // Recursion is switched off before the empty folder is removed, so the iterator never
            // tries to enter a path that is gone.
            if (fs::is_empty(path, emptyError) && !emptyError) {
                it.disable_recursion_pending();
                fs::remove(path, emptyError);
            }
            continue;
        }
        // Expired files are only collected here and removed after the walk, so the tree does not
        // change under the iterator.
        if (isNotLater(info.st_mtim, expiry)) {
            expired.push_back(path);
            continue;
        }
        // Sizes are disk space counted in 512-byte blocks, not file lengths: a one-byte file on a
        // volume with 4 KiB blocks counts as 4096 bytes.
        const quint64 allocated = quint64(info.st_blocks) * 512;
        totalSize += allocated;
        kept.push_back({path, info.st_mtim, allocated});
    }

    for (const fs::path& path : expired) {
        std::error_code removeError;
        fs::remove(path, removeError);
    }

    // Expired files are already gone and are not part of totalSize. A maxSize of 0 turns the size
    // limit off.
    if (maxSize > 0 && totalSize > maxSize) {
        // Trimming aims below half the limit. With 100 MiB allowed and 130 MiB held, the oldest
        // files go until less than 50 MiB remains.
        const quint64 target = maxSize / 2;
        // The sort puts the oldest files first, and files with equal times keep the order in which
        // the walk found them.
        std::stable_sort(kept.begin(), kept.end(), [](const CachedFile& a, const CachedFile& b) {
            return !isNotLater(b.modified, a.modified);
        });
        for (const CachedFile& file : kept) {
            std::error_code removeError;
            // A file that cannot be removed does not count toward the target, and the loop moves
            // on to the next file.
            if (fs::remove(file.path, removeError) && !removeError) {
                totalSize -= file.allocatedSize;
                if (totalSize < target)
                    break;
            }
        }
    }
}
