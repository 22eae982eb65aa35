/*
 * Tests subtitle cache naming and cleaning. The fixture gives each test a cache folder inside a
 * temporary directory, writes files whose modification time is set back by a given age, and runs a
 * clean that reports completion through a callback. The expectations cover the 14-day age limit,
 * hidden entries that stay, and folders removed only when already empty before a clean. They also
 * cover the size limit, which removes the oldest files until the total falls below half of it.
 */
#include "media/MVSubtitleCache.h"

#include "base/MVFileManagerAdditions.h"
#include "support/TestUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

namespace {

// Seconds in a day (86400); the ages in these tests are given in seconds.
constexpr qint64 kDay = 24 * 60 * 60;

class SubtitleCache : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        m_cache.setCachePath(m_folder.path() + "/subtitles");
        ASSERT_TRUE(QDir().mkpath(m_cache.cachePath()));
    }

    // Writes a file of `size` bytes below the cache, modified `ageSeconds` ago.
    QString put(const QString& relative, qint64 ageSeconds, int size = 100)
    {
        const QString path = m_cache.cachePath() + "/" + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray data(size, 'x');
        for (int i = 0; i < size; ++i)
            data[i] = char(i * 7919 % 251);
        file.write(data);
        file.close();
        setAge(path, ageSeconds);
        return path;
    }

    static void setAge(const QString& path, qint64 ageSeconds)
    {
        // times[0] is the access time and times[1] the modification time, so only the modification
        // time moves back; AT_SYMLINK_NOFOLLOW keeps it on the path itself.
        timespec now = {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        timespec times[2] = {now, now};
        times[1].tv_sec -= ageSeconds;
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    void cleanAndWait()
    {
        // The flag is set only by the completion block; waitUntil polls it, and the assertion
        // fails the test if the block never runs.
        bool done = false;
        m_cache.cleanCacheWithCompletionBlock([&done] { done = true; });
        ASSERT_TRUE(mv::test::waitUntil([&done] { return done; }));
    }

    QTemporaryDir m_folder;
    MVSubtitleCache m_cache;
};

TEST(SubtitleCacheNames, AreMD5OfTheKeyAndKeyBySizeAndTime)
{
    EXPECT_EQ(MVSubtitleCache::cachedFileNameForKey(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(MVSubtitleCache::cachedFileNameForKey("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // A path with no file behind it is its own key.
    EXPECT_EQ(MVSubtitleCache::cacheKeyForFileAtPath("/no/such/file.mkv"), "/no/such/file.mkv");
    EXPECT_TRUE(MVSubtitleCache().cachePath().startsWith(MVFileManagerAdditions::appCachesDirectory() + "/"));
    EXPECT_TRUE(MVSubtitleCache().cachePath().endsWith("/subtitles"));

    // Another file saved at the same path gets another key: by size, and by time alone.
    QTemporaryDir folder;
    const QString path = folder.path() + "/movie.mkv";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("first");
    file.close();
    const QString first = MVSubtitleCache::cacheKeyForFileAtPath(path);
    EXPECT_TRUE(first.startsWith(path));
    EXPECT_EQ(MVSubtitleCache::cacheKeyForFileAtPath(path), first);

    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    file.write(" and more");
    file.close();
    const QString grown = MVSubtitleCache::cacheKeyForFileAtPath(path);
    EXPECT_NE(grown, first);

    // UTIME_OMIT leaves the access time alone, and the size stays the same, so only the new
    // modification time can change the key.
    timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    EXPECT_NE(MVSubtitleCache::cacheKeyForFileAtPath(path), grown);
}

TEST_F(SubtitleCache, RemovesFilesFromTheAgeLimitOnAndEmptyFolders)
{
    // An age of exactly 14 days already counts as old, while one minute less stays; hidden folders
    // and hidden files stay at any age.
    const QString exactlyOld = put("a/0.vtt", 14 * kDay);
    const QString older = put("b/0.vtt", 30 * kDay);
    const QString young = put("a/1.vtt", 14 * kDay - 60);
    const QString hiddenOld = put(".keep/0.vtt", 60 * kDay);
    const QString hiddenFile = put("a/.hidden.vtt", 60 * kDay);
    QDir().mkpath(m_cache.cachePath() + "/empty");

    cleanAndWait();

    EXPECT_FALSE(QFile::exists(exactlyOld));
    EXPECT_FALSE(QFile::exists(older));
    EXPECT_TRUE(QFile::exists(young));
    EXPECT_TRUE(QFile::exists(hiddenOld));
    EXPECT_TRUE(QFile::exists(hiddenFile));
    // "empty" was empty before the clean and goes; "b" only lost its file during this clean.
    EXPECT_FALSE(QFileInfo::exists(m_cache.cachePath() + "/empty"));
    // Emptied by this clean: stays until the next one.
    EXPECT_TRUE(QFileInfo::exists(m_cache.cachePath() + "/b"));

    cleanAndWait();
    EXPECT_FALSE(QFileInfo::exists(m_cache.cachePath() + "/b"));
    EXPECT_TRUE(QFile::exists(young));
}

TEST_F(SubtitleCache, OverTheSizeLimitRemovesTheOldestUntilBelowHalf)
{
    constexpr int kFileSize = 16 * 1024;
    QStringList files; // oldest first
    // File i gets an age of (12 - i) minutes, so index 0 is oldest; three folders share the twelve
    // files.
    for (int i = 0; i < 12; ++i)
        files << put(QString("m%1/%2.vtt").arg(i % 3).arg(i), (12 - i) * 60, kFileSize);
    struct stat info = {};
    ASSERT_EQ(::lstat(QFile::encodeName(files.first()).constData(), &info), 0);
    // The expected counts assume each file takes exactly 16 KiB of allocated blocks, so the test
    // skips where the file system allocates otherwise.
    if (quint64(info.st_blocks) * 512 != quint64(kFileSize))
        GTEST_SKIP() << "the file system allocates " << info.st_blocks * 512 << " bytes for 16 KiB";

    // 192 KiB against a limit of 150 KiB: the oldest go until less than 75 KiB remain.
    m_cache.setMaxCacheSize(150 * 1024);
    cleanAndWait();
    // Removing eight files leaves 4 × 16 = 64 KiB, below 75 KiB; removing seven would leave 80
    // KiB, so indexes 8 to 11 remain.
    for (int i = 0; i < files.size(); ++i)
        EXPECT_EQ(QFile::exists(files.at(i)), i >= 8) << i;

    // Without a size limit only the age counts.
    m_cache.setMaxCacheSize(0);
    for (int i = 0; i < 20; ++i)
        put(QString("n/%1.vtt").arg(i), 60 + i, kFileSize);
    cleanAndWait();
    EXPECT_EQ(QDir(m_cache.cachePath() + "/n").entryList(QDir::Files).size(), 20);
}

TEST_F(SubtitleCache, MissingFolderStillCompletes)
{
    // With no cache folder the clean still completes and does not create it.
    m_cache.setCachePath(m_folder.path() + "/nothing-here");
    cleanAndWait();
    EXPECT_FALSE(QFileInfo::exists(m_cache.cachePath()));
}

} // namespace
