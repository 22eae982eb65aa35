#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace mv {
class OperationQueue;
}

// The folder under the caches folder where the subtitle extraction keeps the subtitles it
// extracted, named by an MD5 digest of a key, and the cleaner that keeps that folder small:
// files not modified for maxCacheAge seconds go, and when the folder holds more than
// maxCacheSize bytes the oldest files go until less than half of it remains. The cache neither
// reads nor writes subtitle files itself; the extraction copies them in and out.
//
// Threads: cleaning runs on the cache's own serial queue "us.tessaly.mirvane.subtitleCache";
// the accessors and the name functions may be called from any thread.
class MVSubtitleCache
{
public:
    static constexpr qint64 kDefaultMaxCacheAge = 14 * 24 * 60 * 60; // seconds
    static constexpr quint64 kDefaultMaxCacheSize = 100ull * 1024 * 1024;

    // The application's instance, made on first use.
    static MVSubtitleCache& sharedSubtitleCache();

    // A cache at <caches folder>/subtitles (the folder is not created here).
    MVSubtitleCache();
    ~MVSubtitleCache();
    MVSubtitleCache(const MVSubtitleCache&) = delete;
    MVSubtitleCache& operator=(const MVSubtitleCache&) = delete;

    // The 32 lower-case hexadecimal digits of the MD5 digest of the key's UTF-8 bytes (an empty
    // key hashes no bytes).
    static QString cachedFileNameForKey(const QString& key);

    // The key under which the subtitles of a media file are kept: its path together with its
    // size and modification time, so that another file saved later at the same path never gets
    // the subtitles of the one before. A path that cannot be read keys by the path alone.
    static QString cacheKeyForFileAtPath(const QString& path);

    QString cachePath() const;
    void setCachePath(const QString& path);
    qint64 maxCacheAge() const; // seconds
    void setMaxCacheAge(qint64 seconds);
    quint64 maxCacheSize() const; // bytes; 0: no size limit
    void setMaxCacheSize(quint64 bytes);

    // Queues a clean and returns at once; the completion (when given) then runs on the main
    // thread, also when there was nothing to clean.
    void cleanCacheWithCompletionBlock(std::function<void()> completion = {});

    // The clean itself, on the calling thread. Hidden entries (names beginning with ".") are
    // left alone and hidden folders are not entered. A folder found empty when the walk reaches
    // it is removed; one emptied by this clean stays until the next.
    void cleanCache();

private:
    mutable std::mutex m_mutex;
    QString m_cachePath;
    qint64 m_maxCacheAge = kDefaultMaxCacheAge;
    quint64 m_maxCacheSize = kDefaultMaxCacheSize;
    std::unique_ptr<mv::OperationQueue> m_ioQueue;
};
