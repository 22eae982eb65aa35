#include "base/MVFileManagerAdditions.h"

#include "platform/StandardPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <sys/stat.h>

#include "support/TestUtils.h"

namespace {

// Makes the files (parents included) below the folder; a name ending in "/" is a folder.
void makeTree(const QString& root, const QStringList& entries, qint64 fileSize = 1)
{
    for (const QString& entry : entries) {
        const QString path = root + QLatin1Char('/') + entry;
        if (entry.endsWith(QLatin1Char('/'))) {
            ASSERT_TRUE(QDir().mkpath(path));
            continue;
        }
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(fileSize, 'x'));
    }
}

QStringList relativeTo(const QString& root, const QStringList& paths)
{
    QStringList relative;
    for (const QString& path : paths)
        relative.append(QDir(root).relativeFilePath(path));
    return relative;
}

bool isMedia(const QString& extension)
{
    static const QStringList media{"mkv", "mp4", "mp3"};
    return media.contains(extension, Qt::CaseInsensitive);
}

TEST(WorkingFolders, LiveUnderTheXdgDataAndCacheFolders)
{
    const QString data = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + "/mirvane";
    EXPECT_EQ(MVFileManagerAdditions::appSupportDirectory(), data);
    EXPECT_EQ(MVFileManagerAdditions::subtitlesTemporaryDirectory(), data + "/Subs");
    EXPECT_EQ(MVFileManagerAdditions::artworkDirectory(), data + "/Artwork");
    EXPECT_EQ(MVFileManagerAdditions::hlsExternalSubtitlesDirectory(), data + "/hls/subtitles/external");
    EXPECT_EQ(MVFileManagerAdditions::liveStreamTemporaryDirectory(), data + "/livestream");
    EXPECT_EQ(MVFileManagerAdditions::appCachesDirectory(),
              QString::fromLocal8Bit(qgetenv("XDG_CACHE_HOME")) + "/mirvane");
}

struct BluRayCase
{
    const char* label;
    QStringList tree;  // below the folder "Movie"
    const char* given; // path below the temporary folder
    bool expected;
    const char* bdmv; // expected bdmv path below the temporary folder
};

TEST(BluRay, RecognisesTheDiscFolderAndItsBdmvFolder)
{
    const BluRayCase cases[] = {
        {"disc root",
         {"BDMV/index.bdmv", "BDMV/MovieObject.bdmv", "BDMV/STREAM/00001.m2ts"},
         "Movie",
         true,
         "Movie/BDMV"},
        {"BDMV folder itself",
         {"BDMV/index.bdmv", "BDMV/MovieObject.bdmv"},
         "Movie/BDMV",
         true,
         "Movie/BDMV"},
        {"files directly in the folder", {"index.bdmv", "MovieObject.bdmv"}, "Movie", true, "Movie"},
        {"only index.bdmv", {"BDMV/index.bdmv"}, "Movie", false, ""},
        {"empty folder", {"./"}, "Movie", false, ""},
        {"a plain file", {"film.mkv"}, "Movie/film.mkv", false, ""},
        {"missing path", {"./"}, "Movie/absent", false, ""},
    };
    for (const BluRayCase& c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir dir;
        makeTree(dir.filePath("Movie"), c.tree);
        QString bdmv = "stale";
        EXPECT_EQ(MVFileManagerAdditions::isBluRayDiskFolderAtPath(dir.filePath(c.given), &bdmv), c.expected);
        EXPECT_EQ(bdmv, c.expected ? dir.filePath(c.bdmv) : QString());
        EXPECT_EQ(MVFileManagerAdditions::isBluRayDiskFolderAtPath(dir.filePath(c.given)), c.expected);
    }
}

TEST(PlayableFiles, SkipsHiddenEntriesAtEveryDepthAndSortsNaturally)
{
    QTemporaryDir dir;
    const QString root = dir.filePath("Show");
    makeTree(root, {"Ep 10.mkv", "Ep 2.mkv", ".hidden.mkv", "cover.jpg", "Season 1/.hidden.mkv",
                    "Season 1/._Ep1.mkv", "Season 1/ep1.MP4", "Season 1/.trash/Ep3.mkv", "Season 10/a.mkv",
                    "Season 2/b.mkv", "Season 2/notes.txt", ".git/c.mkv"});
    // A link cycle and a link to a file outside: the walk neither loops nor leaves the tree.
    ASSERT_EQ(::symlink("..", QFile::encodeName(root + "/Season 1/loop").constData()), 0);
    makeTree(dir.path(), {"elsewhere/far.mkv", "single.MP3", "readme.txt"});
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath("elsewhere")).constData(),
                        QFile::encodeName(root + "/linked folder").constData()),
              0);

    const QStringList found = MVFileManagerAdditions::playableFilesInPaths(
        {root, dir.filePath("single.MP3"), dir.filePath("readme.txt"), dir.filePath("missing.mkv")}, isMedia);
    EXPECT_EQ(relativeTo(dir.path(), found),
              (QStringList{"single.MP3", "Show/Ep 2.mkv", "Show/Ep 10.mkv", "Show/Season 1/ep1.MP4",
                           "Show/Season 2/b.mkv", "Show/Season 10/a.mkv"}));
    EXPECT_TRUE(MVFileManagerAdditions::playableFilesInPaths({dir.filePath("elsewhere")}, {}).isEmpty());
}

TEST(PlayableFiles, UseTheControllersVideoAndAudioExtensions)
{
    QTemporaryDir dir;
    makeTree(dir.path(), {"b/song.FLAC", "b/clip.webm", "a/film.m2ts", "a/film.srt", "a/cover.jpg"});
    EXPECT_EQ(relativeTo(dir.path(), MVFileManagerAdditions::playableFilesInPaths({dir.path()})),
              (QStringList{"a/film.m2ts", "b/clip.webm", "b/song.FLAC"}));
    EXPECT_TRUE(MVFileManagerAdditions::hasPlayableFilesDirectoryAtPath(dir.filePath("b")));
    QTemporaryDir subtitlesOnly;
    makeTree(subtitlesOnly.path(), {"x/film.srt", "x/film.idx"});
    EXPECT_FALSE(MVFileManagerAdditions::hasPlayableFilesDirectoryAtPath(subtitlesOnly.path()));
}

TEST(PlayableFiles, DropCheckLooksInVisibleSubfoldersOnly)
{
    struct Case
    {
        const char* label;
        QStringList tree;
        bool expected;
    };
    const Case cases[] = {
        {"file at the top", {"a.mkv"}, true},
        {"file deep down", {"x/y/z/a.mp4"}, true},
        {"hidden file", {".a.mkv", "notes.txt"}, false},
        {"inside a hidden folder", {"x/.cache/a.mkv"}, false},
        {"no media", {"a.srt", "x/b.txt"}, false},
        {"empty", {"./"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir dir;
        makeTree(dir.filePath("drop"), c.tree);
        EXPECT_EQ(MVFileManagerAdditions::hasPlayableFilesDirectoryAtPath(dir.filePath("drop"), isMedia),
                  c.expected);
    }
}

TEST(Sizes, CountVisibleRegularFilesOnly)
{
    QTemporaryDir dir;
    makeTree(dir.path(), {"BDMV/STREAM/00001.m2ts"}, 3000);
    makeTree(dir.path(), {"BDMV/STREAM/00002.m2ts"}, 5000);
    makeTree(dir.path(), {"BDMV/STREAM/00003.m2ts"}, 5000); // a tie: the first one found stays
    makeTree(dir.path(), {"BDMV/.big"}, 90000);
    makeTree(dir.path(), {"BDMV/index.bdmv"}, 100);
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath("BDMV/STREAM/00001.m2ts")).constData(),
                        QFile::encodeName(dir.filePath("link.m2ts")).constData()),
              0);
    EXPECT_EQ(MVFileManagerAdditions::largestFileInDirectory(dir.path()),
              dir.filePath("BDMV/STREAM/00002.m2ts"));
    EXPECT_EQ(MVFileManagerAdditions::sizeOfDirectoryAtPath(dir.path()), 13100u);

    QTemporaryDir empty;
    makeTree(empty.path(), {"zero.m2ts"}, 0);
    EXPECT_EQ(MVFileManagerAdditions::largestFileInDirectory(empty.path()), QString());
    EXPECT_EQ(MVFileManagerAdditions::sizeOfDirectoryAtPath(empty.path()), 0u);
    EXPECT_EQ(MVFileManagerAdditions::sizeOfDirectoryAtPath(empty.filePath("absent")), 0u);
}

// The free space of the folder's own file system, not of "/": a tmpfs such as /dev/shm is a
// different file system with a different free size.
TEST(Sizes, FreeSpaceIsMeasuredOnTheFolderConcerned)
{
    const QStorageInfo shm(QStringLiteral("/dev/shm"));
    const QStorageInfo rootFs(QStringLiteral("/"));
    if (!shm.isValid() || shm.rootPath() != QLatin1String("/dev/shm") || shm.device() == rootFs.device())
        GTEST_SKIP() << "no separate file system at /dev/shm";
    // A folder still to be made counts with its nearest existing parent.
    const quint64 measured = MVFileManagerAdditions::fileSystemFreeSize("/dev/shm/mirvane-not-made/hls");
    const auto expected = static_cast<quint64>(QStorageInfo(QStringLiteral("/dev/shm")).bytesAvailable());
    const quint64 slack = 64u * 1024 * 1024; // other programs may write there meanwhile
    EXPECT_LE(measured, expected + slack);
    EXPECT_GE(measured + slack, expected);
    EXPECT_EQ(MVFileManagerAdditions::fileSystemFreeSize(QString()), 0u);
    EXPECT_GT(MVFileManagerAdditions::fileSystemFreeSize(), 0u);
}

TEST(SubtitleCopies, GetUniqueNamesWhateverIsInTheWay)
{
    QTemporaryDir source;
    makeTree(source.path(), {"a,b.srt", "x.srt", "README"});
    QTemporaryDir target;
    makeTree(target.path(), {"x.srt/"}); // a folder with the name of the copy

    const QStringList paths{source.filePath("a,b.srt"), source.filePath("x.srt"), source.filePath("README"),
                            source.filePath("missing.srt")};
    const auto first = MVFileManagerAdditions::copySubtitlesAtPaths(paths, target.path());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(relativeTo(target.path(), *first), (QStringList{"a_b.srt", "x.0.srt", "README"}));
    const auto second = MVFileManagerAdditions::copySubtitlesAtPaths(paths, target.path());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(relativeTo(target.path(), *second), (QStringList{"a_b.0.srt", "x.1.srt", "README.0"}));

    // Without a folder the copies go to the "Subs" working folder, which is made on demand.
    const auto intoSubs = MVFileManagerAdditions::copySubtitlesAtPaths({source.filePath("x.srt")});
    ASSERT_TRUE(intoSubs.has_value());
    EXPECT_EQ(*intoSubs, QStringList{MVFileManagerAdditions::subtitlesTemporaryDirectory() + "/x.srt"});
    MVFileManagerAdditions::clearSubsWorkingDir();
    EXPECT_FALSE(QFileInfo::exists(MVFileManagerAdditions::subtitlesTemporaryDirectory()));

    // A folder that cannot be made gives no result at all.
    EXPECT_FALSE(
        MVFileManagerAdditions::copySubtitlesAtPaths(paths, source.filePath("README/sub")).has_value());
}

TEST(Paths, InsideMeansWholeComponents)
{
    struct Case
    {
        const char* path;
        const char* folder;
        bool inside;
    };
    const Case cases[] = {
        {"/Movies/Film/a.mkv", "/Movies/Film", true},
        {"/Movies/Film 2/a.mkv", "/Movies/Film", false},
        {"/Movies/Film", "/Movies/Film", false},
        {"/Movies/Film/", "/Movies/Film", false},
        {"/Movies/Film/../Other", "/Movies/Film", false},
        {"/Movies/Film/x", "/Movies/Film/", true},
        {"/etc", "/", true},
        {"", "/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MVFileManagerAdditions::isPathInsideFolder(c.path, c.folder), c.inside)
            << c.path << " in " << c.folder;
}

TEST(Delete, RemovesOnlyInsideMirvanesOwnFolders)
{
    const QString data = MVFileManagerAdditions::appSupportDirectory();
    const QString caches = MVFileManagerAdditions::appCachesDirectory();
    QTemporaryDir outside;
    makeTree(outside.path(), {"keep/file.txt"});
    makeTree(data, {"hls/a.ts", "hls/subtitles/external/b.vtt", "livestream/c.ts"});
    makeTree(caches, {"subtitles/d.vtt"});
    // A link inside the data folder to a folder outside: the link goes, the folder stays.
    ASSERT_EQ(::symlink(QFile::encodeName(outside.filePath("keep")).constData(),
                        QFile::encodeName(data + "/link").constData()),
              0);

    struct Case
    {
        QString path;
        bool removed;
    };
    const Case cases[] = {
        {QString(), false},
        {"/", false},
        {"/hls", false},
        {outside.filePath("keep"), false},
        {data, false},
        {caches, false},
        {data + "/hls/../../mirvane", false},
        {data + "/link/file.txt", false}, // inside by its text, outside in fact
        {data + "/hls", true},
        {data + "/link", true},
        {caches + "/subtitles", true},
        {data + "/not-there", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MVFileManagerAdditions::removeItemAtPath(c.path), c.removed) << c.path.toStdString();
    EXPECT_TRUE(QFileInfo::exists(outside.filePath("keep/file.txt")));
    EXPECT_FALSE(QFileInfo::exists(data + "/hls"));
    EXPECT_FALSE(QFileInfo(data + "/link").isSymLink());
    EXPECT_TRUE(QFileInfo::exists(data + "/livestream/c.ts"));
    EXPECT_FALSE(QFileInfo::exists(caches + "/subtitles"));
    EXPECT_TRUE(QFileInfo::exists(caches));
}

// The removal for callers that must not wait: the path is free as soon as the call returns, even
// while the deleting thread is held up (a busy disk), and the files go once it runs. It refuses
// what the plain removal refuses.
TEST(Delete, InTheBackgroundThePathIsFreeAtOnceAndTheFilesGoLater)
{
    const QString data = MVFileManagerAdditions::appSupportDirectory();
    QTemporaryDir outside;
    makeTree(outside.path(), {"keep/file.txt"});
    makeTree(data, {"hls/stream/0/1.ts", "hls/stream/0/2.ts"});
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    QStringList held; // the moved paths whose deletion was held
    MVFileManagerAdditions::setBackgroundRemovalHook([&](const QString& moved) {
        std::unique_lock lock(mutex);
        held << moved;
        released.notify_all();
        released.wait(lock, [&] { return release; });
    });
    const auto noHook = qScopeGuard([&] {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        MVFileManagerAdditions::setBackgroundRemovalHook({});
    });

    EXPECT_FALSE(MVFileManagerAdditions::removeItemAtPathInBackground(outside.filePath("keep")));
    EXPECT_FALSE(MVFileManagerAdditions::removeItemAtPathInBackground(data));
    EXPECT_TRUE(QFileInfo::exists(outside.filePath("keep/file.txt")));
    EXPECT_TRUE(MVFileManagerAdditions::removeItemAtPathInBackground(data + "/not-there"));

    EXPECT_TRUE(MVFileManagerAdditions::removeItemAtPathInBackground(data + "/hls/stream/0"));
    EXPECT_FALSE(QFileInfo::exists(data + "/hls/stream/0")) << "the path is free at once";
    QString moved;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(released.wait_for(lock, mv::test::scaled(std::chrono::seconds(10)),
                                      [&] { return !held.isEmpty(); }));
        moved = held.first();
    }
    // Held: the files are still there, moved aside beside the path.
    EXPECT_TRUE(QFileInfo::exists(moved + "/2.ts")) << moved.toStdString();
    EXPECT_EQ(QFileInfo(moved).path(), data + "/hls/stream");
    // A new folder at the path is not touched by the deletion of the old one.
    makeTree(data, {"hls/stream/0/1.ts"});
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_TRUE(mv::test::waitUntil([&] { return !QFileInfo::exists(moved); }));
    // Once the deletion has also swept the leftovers of earlier removals of that name, the new
    // folder is still there.
    EXPECT_TRUE(
        mv::test::waitUntil([] { return MVFileManagerAdditions::backgroundRemovalsUnderWay() == 0; }));
    EXPECT_TRUE(QFileInfo::exists(data + "/hls/stream/0/1.ts"));
    MVFileManagerAdditions::removeItemAtPath(data + "/hls");
}

// What a quit cut short is deleted at the next launch, in the background: only the items that a
// background removal moved aside, in Mirvane's own folders; the working folders and anything else
// with a similar name stay.
TEST(Delete, TheLeftoversOfRemovalsCutShortGoAtLaunch)
{
    const QString data = MVFileManagerAdditions::appSupportDirectory();
    const QString caches = MVFileManagerAdditions::appCachesDirectory();
    const QString uuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    const QStringList gone{data + "/.hls.removed-" + uuid, data + "/.livestream.removed-" + uuid,
                           caches + "/.subtitles.removed-" + uuid};
    const QStringList kept{data + "/hls",
                           data + "/.hls.removed-",
                           data + "/.hls.removed-not-a-uuid",
                           data + "/hls.removed-" + uuid,
                           data + "/.removed-" + uuid,
                           data + "/.hls.removed-" + uuid + "x"};
    for (const QString& folder : gone + kept)
        makeTree(folder, {"stream/0/1.ts"});
    MVFileManagerAdditions::removeLeftoversOfBackgroundRemovals();
    EXPECT_TRUE(
        mv::test::waitUntil([] { return MVFileManagerAdditions::backgroundRemovalsUnderWay() == 0; }));
    for (const QString& folder : gone)
        EXPECT_FALSE(QFileInfo::exists(folder)) << folder.toStdString();
    for (const QString& folder : kept) {
        EXPECT_TRUE(QFileInfo::exists(folder + "/stream/0/1.ts")) << folder.toStdString();
        MVFileManagerAdditions::removeItemAtPath(folder);
    }
}

// Sets an environment variable for the scope and puts the old value back.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const QString& value) : m_name(name), m_old(qgetenv(name))
    {
        qputenv(name, QFile::encodeName(value));
    }
    ~ScopedVariable() { qputenv(m_name, m_old); }

private:
    const char* m_name;
    QByteArray m_old;
};

TEST(Delete, FoldersNotMadeYetAreLeftWithoutAWordOutsideOnesStillRefused)
{
    // The data home is reached through a link and Mirvane's folders in it are not made yet; the
    // cache home does not exist at all.
    QTemporaryDir root;
    ASSERT_TRUE(QDir().mkpath(root.filePath("real/share")));
    ASSERT_EQ(::symlink(QFile::encodeName(root.filePath("real")).constData(),
                        QFile::encodeName(root.filePath("home")).constData()),
              0);
    const ScopedVariable data("XDG_DATA_HOME", root.filePath("home/share"));
    const ScopedVariable cache("XDG_CACHE_HOME", root.filePath("cache"));

    struct Case
    {
        QString path;
        bool removed;
    };
    const Case cases[] = {
        {MVFileManagerAdditions::hlsTemporaryDirectory(), true},
        {MVFileManagerAdditions::hlsExternalSubtitlesDirectory(), true},
        {root.filePath("real/share/mirvane/livestream"), true}, // the same folder by its real path
        {MVFileManagerAdditions::appCachesDirectory() + "/subtitles", true},
        {root.filePath("elsewhere/hls"), false},
        {root.filePath("home/share/other/hls"), false},
        {MVFileManagerAdditions::hlsTemporaryDirectory() + "/../../../x", false},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        const bool removed = MVFileManagerAdditions::removeItemAtPath(c.path);
        const std::string said = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(removed, c.removed) << c.path.toStdString();
        if (c.removed)
            EXPECT_EQ(said, "") << c.path.toStdString();
        else
            EXPECT_EQ(said, "Refusing to delete " + c.path.toStdString() +
                                ": it is not inside Mirvane's own folders.\n");
    }
    // Once made, a working folder goes as before.
    makeTree(MVFileManagerAdditions::hlsTemporaryDirectory(), {"stream/0/a.ts"});
    EXPECT_TRUE(MVFileManagerAdditions::removeItemAtPath(MVFileManagerAdditions::hlsTemporaryDirectory()));
    EXPECT_FALSE(QFileInfo::exists(root.filePath("real/share/mirvane/hls")));
    EXPECT_TRUE(QFileInfo::exists(root.filePath("real/share/mirvane")));
}

} // namespace
