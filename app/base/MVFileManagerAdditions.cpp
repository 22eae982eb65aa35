/*
 * Locates the program's working folders under its data and cache folders, walks folder trees to
 * find and measure media, copies subtitles into a working folder and deletes items. The walks
 * share visibleEntries() and walkVisibleTree(), which skip hidden names and never descend into
 * symbolic links. Deletion is limited to ownFolders(): a path is resolved through links, its last
 * component kept, and must lie strictly inside one of them. removeItemAtPathInBackground() renames
 * an item aside as ".<name>.removed-<uuid>" and deletes it on a detached thread counted in
 * removalsUnderWay, while removeLeftoversOfBackgroundRemovals() clears such names left by earlier
 * runs.
 */
#include "base/MVFileManagerAdditions.h"

#include "base/MVExtensionLists.h"
#include "platform/StandardPaths.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QUuid>

#include <pthread.h>
#include <stdio.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

QString childPath(const QString& folder, const QString& name)
{
    // A plain join with no cleaning: a folder ending in "/" gives a doubled slash.
    return folder + QLatin1Char('/') + name;
}

// The visible entries of a folder: QDir leaves out hidden entries, which on Linux are exactly
// the names beginning with "." ("." and ".." among them). Symbolic links are included. The
// order is by name, so that results do not depend on the file system.
QFileInfoList visibleEntries(const QString& folder)
{
    // QDir::System adds entries such as broken symbolic links, which AllEntries alone leaves out.
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Walks the folder in depth, skipping hidden entries at every level and never descending into
// a symbolic link, so link cycles cannot trap it. The visitor sees every other entry below.
template <typename Visitor> void walkVisibleTree(const QString& folder, Visitor&& visit)
{
    // A stack: takeLast() makes the walk depth-first.
    QStringList pending{folder};
    while (!pending.isEmpty()) {
        const QString current = pending.takeLast();
        const QFileInfoList entries = visibleEntries(current);
        // Children are pushed in reverse so that they are visited in name order.
        for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
            // A link to a folder still reaches the visitor below; it is only not entered.
            if (it->isDir() && !it->isSymLink())
                pending.append(it->filePath());
        }
        // The visitor sees a folder's own entries before those of its subfolders: with "a/" and
        // "b.mkv", it gets a, b.mkv, then the contents of a.
        for (const QFileInfo& entry : entries)
            visit(entry);
    }
}

QString cleanAbsolute(const QString& path)
{
    // Relative paths are taken from the current working directory; cleanPath() removes "." and
    // ".." lexically, before any link is resolved.
    return QDir::cleanPath(QDir(path).absolutePath());
}

// The path with every folder in it that exists resolved through symbolic links, and the part
// that does not exist yet appended as written (a working folder is judged by where it will be
// made). Empty when the path runs through a link that leads nowhere, whose target is unknown.
QString resolvedPath(const QString& path)
{
    QString existing = cleanAbsolute(path);
    QStringList missing;
    // Climbs to the nearest existing ancestor: for "/data/app/hls/x" with only "/data/app"
    // present, missing becomes ["hls", "x"].
    while (!QFileInfo::exists(existing)) {
        const QFileInfo info(existing);
        // A name that does not exist yet is a link can only be a dangling link.
        if (info.isSymLink())
            return QString();
        const QString parent = info.path();
        // The root was reached with nothing existing.
        if (parent == existing)
            return QString();
        missing.prepend(info.fileName());
        existing = parent;
    }
    // canonicalFilePath() resolves every link in the existing part.
    QString resolved = QFileInfo(existing).canonicalFilePath();
    if (resolved.isEmpty())
        return QString();
    for (const QString& name : std::as_const(missing))
        resolved = childPath(resolved == QLatin1String("/") ? QString() : resolved, name);
    return resolved;
}

// The path with its parent folder resolved as above, the last component kept as it is (so a
// link is judged by where it lies, not by where it points).
QString resolvedParentPath(const QString& path)
{
    const QFileInfo info(cleanAbsolute(path));
    const QString parent = resolvedPath(info.path());
    if (parent.isEmpty())
        return QString();
    // The last component is kept as written, so removing a link removes the link, not its target.
    return childPath(parent == QLatin1String("/") ? QString() : parent, info.fileName());
}

} // namespace

QString MVFileManagerAdditions::appSupportDirectory()
{
    return mv::StandardPaths::dataFolder();
}

QString MVFileManagerAdditions::subtitlesTemporaryDirectory()
{
    return childPath(appSupportDirectory(), QStringLiteral("Subs"));
}

QString MVFileManagerAdditions::artworkDirectory()
{
    return childPath(appSupportDirectory(), QStringLiteral("Artwork"));
}

QString MVFileManagerAdditions::hlsTemporaryDirectory()
{
    return childPath(appSupportDirectory(), QStringLiteral("hls"));
}

// Nested under the HLS folder, so removing that folder removes these too.
QString MVFileManagerAdditions::hlsSubtitlesDirectory()
{
    return childPath(hlsTemporaryDirectory(), QStringLiteral("subtitles"));
}

QString MVFileManagerAdditions::hlsExternalSubtitlesDirectory()
{
    return childPath(hlsSubtitlesDirectory(), QStringLiteral("external"));
}

QString MVFileManagerAdditions::liveStreamTemporaryDirectory()
{
    return childPath(appSupportDirectory(), QStringLiteral("livestream"));
}

QString MVFileManagerAdditions::appCachesDirectory()
{
    return mv::StandardPaths::cacheFolder();
}

bool MVFileManagerAdditions::isBluRayDiskFolderAtPath(const QString& path, QString* bdmvPath)
{
    // Cleared first so the caller sees an empty path on every false answer.
    if (bdmvPath)
        bdmvPath->clear();
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return false;
    // Without a BDMV child the path itself is checked, so both a disc root and its BDMV folder are
    // accepted.
    QString candidate = path;
    const QFileInfoList entries = visibleEntries(path);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir() && entry.fileName().compare(QLatin1String("BDMV"), Qt::CaseInsensitive) == 0) {
            candidate = entry.filePath();
            break;
        }
    }
    bool hasMovieObject = false;
    bool hasIndex = false;
    // Both files must lie directly in the candidate, names compared without regard to case.
    for (const QFileInfo& entry : visibleEntries(candidate)) {
        const QString name = entry.fileName();
        hasMovieObject |= name.compare(QLatin1String("MovieObject.bdmv"), Qt::CaseInsensitive) == 0;
        hasIndex |= name.compare(QLatin1String("index.bdmv"), Qt::CaseInsensitive) == 0;
    }
    if (!hasMovieObject || !hasIndex)
        return false;
    if (bdmvPath)
        *bdmvPath = candidate;
    return true;
}

QString MVFileManagerAdditions::largestFileInDirectory(const QString& folder)
{
    QString largest;
    // Starting at 0 means empty files are never chosen; on equal sizes the first in walk order
    // wins.
    qint64 largestSize = 0;
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return largest;
    walkVisibleTree(folder, [&](const QFileInfo& entry) {
        if (entry.isFile() && !entry.isSymLink() && entry.size() > largestSize) {
            largestSize = entry.size();
            largest = entry.filePath();
        }
    });
    return largest;
}

quint64 MVFileManagerAdditions::sizeOfDirectoryAtPath(const QString& path)
{
    quint64 total = 0;
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return total;
    walkVisibleTree(path, [&](const QFileInfo& entry) {
        // Only regular files count; links are not followed and folders add nothing themselves.
        if (entry.isFile() && !entry.isSymLink())
            total += static_cast<quint64>(entry.size());
    });
    return total;
}

quint64 MVFileManagerAdditions::fileSystemFreeSize(const QString& folder)
{
    if (folder.isEmpty())
        return 0;
    // The folder may not exist yet (the HLS folder is made when a stream starts): measure the
    // file system that will hold it.
    QString existing = cleanAbsolute(folder);
    // The folder may not exist yet, so the nearest existing ancestor is measured instead.
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).path();
        if (parent == existing)
            return 0;
        existing = parent;
    }
    struct statvfs info
    {
    };
    if (::statvfs(QFile::encodeName(existing).constData(), &info) != 0)
        return 0;
    // f_bavail counts blocks available to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000.
    return static_cast<quint64>(info.f_bavail) * static_cast<quint64>(info.f_frsize);
}

quint64 MVFileManagerAdditions::fileSystemFreeSize()
{
    return fileSystemFreeSize(hlsTemporaryDirectory());
}

void MVFileManagerAdditions::sortPathsNaturally(QStringList& paths)
{
    // Numeric collation needs a real locale: under the "C" locale Qt compares code points.
    QLocale locale = QLocale::system();
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Paths are grouped by parent folder, compared whole, then ordered by name within a folder,
    // numbers by value: "ep2.mkv" comes before "ep10.mkv". stable_sort keeps the input order of
    // paths that compare equal.
    std::stable_sort(paths.begin(), paths.end(), [&](const QString& a, const QString& b) {
        const QFileInfo first(a);
        const QFileInfo second(b);
        const QString firstParent = first.path();
        const QString secondParent = second.path();
        if (firstParent == secondParent)
            return collator.compare(first.fileName(), second.fileName()) < 0;
        return collator.compare(firstParent, secondParent) < 0;
    });
}

namespace {

bool isMediaExtension(const QString& extension)
{
    return MVExtensionLists::isExtension(extension, MVFileClassVideoAndAudio);
}

} // namespace

QStringList MVFileManagerAdditions::playableFilesInPaths(const QStringList& paths)
{
    return playableFilesInPaths(paths, isMediaExtension);
}

bool MVFileManagerAdditions::hasPlayableFilesDirectoryAtPath(const QString& folder)
{
    return hasPlayableFilesDirectoryAtPath(folder, isMediaExtension);
}

QStringList MVFileManagerAdditions::playableFilesInPaths(const QStringList& paths,
                                                         const ExtensionPredicate& isPlayable)
{
    QStringList found;
    // An empty predicate finds nothing.
    if (!isPlayable)
        return found;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isDir()) {
            walkVisibleTree(path, [&](const QFileInfo& entry) {
                // exists() is false for a dangling link, so those are left out along with folders.
                if (!entry.isDir() && entry.exists() && isPlayable(entry.suffix()))
                    found.append(entry.filePath());
            });
        } else if (info.exists() && isPlayable(info.suffix())) {
            found.append(path);
        }
    }
    // The result is sorted regardless of the order of the given paths.
    sortPathsNaturally(found);
    return found;
}

bool MVFileManagerAdditions::hasPlayableFilesDirectoryAtPath(const QString& folder,
                                                             const ExtensionPredicate& isPlayable)
{
    if (!isPlayable || folder.isEmpty() || !QFileInfo(folder).isDir())
        return false;
    QStringList pending{folder};
    while (!pending.isEmpty()) {
        for (const QFileInfo& entry : visibleEntries(pending.takeLast())) {
            if (entry.isDir()) {
                if (!entry.isSymLink())
                    pending.append(entry.filePath());
            } else if (entry.exists() && isPlayable(entry.suffix())) {
                // Stops at the first playable file; folder links are not entered, as in
                // walkVisibleTree().
                return true;
            }
        }
    }
    return false;
}

QString MVFileManagerAdditions::uniqueTargetPath(const QString& sourcePath, const QString& folder)
{
    QString name = QFileInfo(sourcePath).fileName();
    // Commas in the copied name become underscores.
    name.replace(QLatin1Char(','), QLatin1Char('_'));
    const QString first = childPath(folder, name);
    // Any existing entry is in the way, a folder or a dangling link as much as a file.
    auto taken = [](const QString& path) { return QFileInfo(path).exists() || QFileInfo(path).isSymLink(); };
    if (!taken(first))
        return first;
    const QFileInfo firstInfo(first);
    const QString extension = firstInfo.suffix();
    // For a taken "sub.srt" the tries are "sub.0.srt", "sub.1.srt", and so on; a name without
    // extension, "notes", gives "notes.0".
    const QString base = extension.isEmpty() ? first : first.left(first.size() - extension.size() - 1);
    for (qint64 counter = 0;; ++counter) {
        QString candidate = base + QLatin1Char('.') + QString::number(counter);
        if (!extension.isEmpty())
            candidate += QLatin1Char('.') + extension;
        if (!taken(candidate))
            return candidate;
    }
}

std::optional<QStringList> MVFileManagerAdditions::copySubtitlesAtPaths(const QStringList& paths,
                                                                        const QString& folder)
{
    // An empty folder means the subtitle working folder.
    const QString target = folder.isEmpty() ? subtitlesTemporaryDirectory() : folder;
    if (!mv::StandardPaths::ensureFolder(target)) {
        std::printf("Could not create the folder %s for subtitle copies.\n",
                    QFile::encodeName(target).constData());
        return std::nullopt;
    }
    QStringList copies;
    for (const QString& source : paths) {
        // A free name is chosen first; copy_file without options fails rather than overwrite an
        // existing destination.
        const QString destination = uniqueTargetPath(source, target);
        std::error_code error;
        std::filesystem::copy_file(QFile::encodeName(source).toStdString(),
                                   QFile::encodeName(destination).toStdString(), error);
        if (error) {
            std::printf("An exception was thrown while attempting to copy subtitles to the temporary "
                        "directory: %s (%s).\n",
                        error.message().c_str(), QFile::encodeName(source).constData());
            // A failed copy is reported and left out, so the list can be shorter than paths;
            // nullopt only means the folder could not be made.
            continue;
        }
        copies.append(destination);
    }
    return copies;
}

void MVFileManagerAdditions::clearSubsWorkingDir()
{
    const QString folder = subtitlesTemporaryDirectory();
    // removeItemAtPath() still applies the own-folder rule.
    if (QFileInfo::exists(folder))
        removeItemAtPath(folder);
}

bool MVFileManagerAdditions::isPathInsideFolder(const QString& path, const QString& folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    const QString inner = cleanAbsolute(path);
    QString outer = cleanAbsolute(folder);
    // The trailing slash keeps "/a/bc" from counting as inside "/a/b".
    if (!outer.endsWith(QLatin1Char('/')))
        outer += QLatin1Char('/');
    // Strictly longer, so a folder is not inside itself; the comparison is lexical, so callers
    // pass resolved paths.
    return inner.size() > outer.size() && inner.startsWith(outer);
}

namespace {

std::mutex& removalHookMutex()
{
    static std::mutex instance;
    return instance;
}

std::function<void(const QString&)>& removalHook()
{
    static std::function<void(const QString&)> instance;
    return instance;
}

// Raised before each removal thread starts and lowered when it ends.
std::atomic<int> removalsUnderWay{0};

// sizeof counts the terminating zero, hence the -1 below.
const char kRemovedMarker[] = ".removed-";

// ".<name>.removed-<uuid>", as removeItemAtPathInBackground() names what it moves aside.
bool isMovedAsideName(const std::string& name)
{
    const std::string::size_type marker = name.rfind(kRemovedMarker);
    // marker < 2 requires at least one character between the leading dot and the marker.
    if (name.size() < 2 || name.front() != '.' || marker == std::string::npos || marker < 2)
        return false;
    const std::string uuid = name.substr(marker + sizeof(kRemovedMarker) - 1);
    // 36 is the UUID text with dashes at offsets 8, 13, 18 and 23, e.g.
    // "1B4E28BA-2FA1-11D2-883F-0016D3CCA427".
    if (uuid.size() != 36)
        return false;
    for (std::string::size_type index = 0; index < uuid.size(); ++index) {
        const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
        if (dash ? uuid[index] != '-' : !std::isxdigit(static_cast<unsigned char>(uuid[index])))
            return false;
    }
    return true;
}

} // namespace

int MVFileManagerAdditions::backgroundRemovalsUnderWay()
{
    return removalsUnderWay.load();
}

void MVFileManagerAdditions::removeLeftoversOfBackgroundRemovals()
{
    std::vector<std::filesystem::path> folders;
    for (const QString& folder : {appSupportDirectory(), appCachesDirectory()})
        folders.emplace_back(QFile::encodeName(folder).toStdString());
    // Raised before the thread starts, so a caller reading the count right after sees it.
    ++removalsUnderWay;
    // The thread touches no Qt object (it may still run while the program's statics go).
    std::thread([folders = std::move(folders)] {
        ::pthread_setname_np(::pthread_self(), "leftovers");
        for (const std::filesystem::path& folder : folders) {
            std::vector<std::filesystem::path> leftovers;
            int read = 0;
            std::error_code ignored;
            // Any iterator error ends the scan, and at most kMaxLeftoverEntriesRead entries are
            // read per folder.
            for (std::filesystem::directory_iterator entry(folder, ignored), end;
                 !ignored && entry != end && read < kMaxLeftoverEntriesRead;
                 entry.increment(ignored), ++read) {
                if (isMovedAsideName(entry->path().filename().string()))
                    leftovers.push_back(entry->path());
            }
            // Collected first and removed afterwards, so the folder is not changed during
            // iteration.
            for (const std::filesystem::path& leftover : leftovers) {
                std::error_code error;
                std::filesystem::remove_all(leftover, error);
                if (error) {
                    std::printf("Could not delete %s: %s.\n", leftover.c_str(), error.message().c_str());
                    std::fflush(stdout);
                }
            }
        }
        --removalsUnderWay;
    }).detach();
}

void MVFileManagerAdditions::setBackgroundRemovalHook(std::function<void(const QString& movedPath)> hook)
{
    std::lock_guard lock(removalHookMutex());
    removalHook() = std::move(hook);
}

bool MVFileManagerAdditions::removeItemAtPathInBackground(const QString& path)
{
    const QString resolved = path.isEmpty() ? QString() : resolvedParentPath(path);
    if (resolved.isEmpty() || (!QFileInfo::exists(resolved) && !QFileInfo(resolved).isSymLink()))
        return removeItemAtPath(path); // refuses, or finds nothing to do
    // Outside the data and cache folders, removeItemAtPath() refuses as well.
    const bool allowed = isPathInsideFolder(resolved, resolvedPath(appSupportDirectory())) ||
                         isPathInsideFolder(resolved, resolvedPath(appCachesDirectory()));
    if (!allowed)
        return removeItemAtPath(path);
    const QFileInfo info(resolved);
    // Renamed within the same folder, so rename() stays on one file system; the leading dot hides
    // it from visibleEntries().
    const QString moved =
        info.dir().filePath(QStringLiteral(".%1.removed-%2")
                                .arg(info.fileName(), QUuid::createUuid().toString(QUuid::WithoutBraces)));
    // When the rename fails the item is deleted synchronously instead.
    if (::rename(QFile::encodeName(resolved).constData(), QFile::encodeName(moved).constData()) != 0) {
        std::printf("Could not move %s aside (%s); deleting it now.\n",
                    QFile::encodeName(resolved).constData(), std::strerror(errno));
        return removeItemAtPath(path);
    }
    std::function<void(const QString&)> hook;
    {
        std::lock_guard lock(removalHookMutex());
        // Copied under the lock, so a later setBackgroundRemovalHook() does not change the hook
        // this thread calls.
        hook = removalHook();
    }
    // Not waited for, not even at exit: what a quit cut short is deleted by the next removal of
    // the same name (the leftovers of earlier ones, below), or at the next launch. The thread touches no Qt
    // object, so it may still be running while the program's statics are destroyed.
    const std::filesystem::path movedPath(QFile::encodeName(moved).toStdString());
    // The prefix shared by every earlier move-aside of the same name, swept after this one is
    // deleted.
    const std::string leftovers =
        QFile::encodeName(QStringLiteral(".%1.removed-").arg(info.fileName())).toStdString();
    const QString movedName = moved;
    ++removalsUnderWay;
    std::thread([movedPath, leftovers, movedName, hook = std::move(hook)] {
        ::pthread_setname_np(::pthread_self(), "removal");
        if (hook)
            hook(movedName);
        std::error_code error;
        std::filesystem::remove_all(movedPath, error);
        if (error) {
            std::printf("Could not delete %s: %s.\n", movedPath.c_str(), error.message().c_str());
            std::fflush(stdout);
        }
        // Another removal may be deleting one of them at the same moment: its errors are its own.
        std::error_code ignored;
        for (std::filesystem::directory_iterator entry(movedPath.parent_path(), ignored), end;
             !ignored && entry != end; entry.increment(ignored)) {
            // rfind(prefix, 0) == 0 is a starts-with test.
            if (entry->path().filename().string().rfind(leftovers, 0) == 0) {
                std::error_code each;
                std::filesystem::remove_all(entry->path(), each);
            }
        }
        --removalsUnderWay;
    }).detach();
    // True once the item is moved aside; deletion errors are only printed.
    return true;
}

QStringList MVFileManagerAdditions::ownFolders()
{
    return {appSupportDirectory(), appCachesDirectory()};
}

bool MVFileManagerAdditions::removeItemAtPath(const QString& path)
{
    return removeItemAtPath(path, ownFolders());
}

bool MVFileManagerAdditions::removeItemAtPath(const QString& path, const QStringList& ownFolders)
{
    const QString resolved = path.isEmpty() ? QString() : resolvedParentPath(path);
    const bool allowed =
        !resolved.isEmpty() && std::any_of(ownFolders.begin(), ownFolders.end(), [&](const QString& folder) {
            // Empty folder entries are ignored instead of matching everything.
            return !folder.isEmpty() && isPathInsideFolder(resolved, resolvedPath(folder));
        });
    if (!allowed) {
        std::printf("Refusing to delete %s: it is not inside Mirvane's own folders.\n",
                    QFile::encodeName(path).constData());
        return false;
    }
    // Nothing there (a working folder not made yet): nothing to do, and nothing to say.
    if (!QFileInfo::exists(resolved) && !QFileInfo(resolved).isSymLink())
        return true;
    std::error_code error;
    // remove_all() does not follow links, so a link as the last component is removed itself.
    std::filesystem::remove_all(QFile::encodeName(resolved).toStdString(), error);
    if (error) {
        std::printf("Could not delete %s: %s.\n", QFile::encodeName(resolved).constData(),
                    error.message().c_str());
        return false;
    }
    return true;
}
