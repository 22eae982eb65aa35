#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// File-system helpers of the whole application: the working folders, Blu-ray folders, the
// playable files of dropped folders, sizes and free space, subtitle copies with unique names,
// and the one recursive delete. Nothing is cached: every call reads the file system afresh.
// Failures are soft (empty string, 0, false, empty list, or no value where "absent" matters).
class MVFileManagerAdditions
{
public:
    // Answers whether a file extension (without the dot) belongs to the media files that can
    // be played (the controller's video and audio class).
    using ExtensionPredicate = std::function<bool(const QString& extension)>;

    // Working folders (paths only; nothing here creates them).
    static QString appSupportDirectory();           // $XDG_DATA_HOME/mirvane
    static QString subtitlesTemporaryDirectory();   // <app support>/Subs
    static QString artworkDirectory();              // <app support>/Artwork
    static QString hlsTemporaryDirectory();         // <app support>/hls
    static QString hlsSubtitlesDirectory();         // <app support>/hls/subtitles
    static QString hlsExternalSubtitlesDirectory(); // <app support>/hls/subtitles/external
    static QString liveStreamTemporaryDirectory();  // <app support>/livestream
    static QString appCachesDirectory();            // $XDG_CACHE_HOME/mirvane

    // A Blu-ray folder is a folder whose "BDMV" child, or which itself, holds both
    // "MovieObject.bdmv" and "index.bdmv" (names compared without regard to case). On success
    // bdmvPath (when given) receives that folder; otherwise it is cleared.
    static bool isBluRayDiskFolderAtPath(const QString& path, QString* bdmvPath = nullptr);

    // The largest regular file below the folder (hidden entries skipped, first one wins a tie);
    // empty when there is no file larger than 0 bytes.
    static QString largestFileInDirectory(const QString& folder);

    // The bytes of the regular files below the folder; hidden entries and symbolic links are
    // not counted.
    static quint64 sizeOfDirectoryAtPath(const QString& path);

    // Free bytes for an unprivileged user on the file system that holds the folder (or its
    // nearest existing parent, when the folder is still to be made); 0 when unknown.
    static quint64 fileSystemFreeSize(const QString& folder);
    // The same for the HLS working folder, where streams are segmented.
    static quint64 fileSystemFreeSize();

    // The playable files of the given files and folders: folders are searched in depth without
    // following symbolic links to folders, skipping every entry whose name begins with "." at
    // any depth. The result is in natural order: files of one folder by name, folders by path,
    // numbers compared by value and letters without regard to case.
    // Playable means of the controller's video and audio class, unless a test is given.
    static QStringList playableFilesInPaths(const QStringList& paths);
    static QStringList playableFilesInPaths(const QStringList& paths, const ExtensionPredicate& isPlayable);

    // Whether a dropped folder holds a playable file at any depth (hidden entries skipped).
    static bool hasPlayableFilesDirectoryAtPath(const QString& folder);
    static bool hasPlayableFilesDirectoryAtPath(const QString& folder, const ExtensionPredicate& isPlayable);

    // Sorts paths in the natural order described above.
    static void sortPathsNaturally(QStringList& paths);

    // A target path in the folder for a copy of the source that names no existing entry: the
    // source's name with "," replaced by "_", then "name.0.ext", "name.1.ext" and so on.
    static QString uniqueTargetPath(const QString& sourcePath, const QString& folder);

    // Copies the files into the folder (the "Subs" working folder when empty) under unique
    // names; answers the new paths of the copies that succeeded, or no value when the folder
    // cannot be made.
    static std::optional<QStringList> copySubtitlesAtPaths(const QStringList& paths,
                                                           const QString& folder = QString());

    // Removes the "Subs" working folder with its contents.
    static void clearSubsWorkingDir();

    // Removes a file or a folder with everything in it, without following symbolic links. It
    // refuses (and logs) any path that is not strictly inside the application-support or the
    // caches folder; "inside" is decided on the real folders, links resolved, also while a
    // folder is still to be made. A path inside where nothing exists is left without a word.
    // Answers true when nothing is left at the path.
    static bool removeItemAtPath(const QString& path);
    // The same, for a thread other than the main one: `ownFolders` are the application-support
    // and caches folders as the main thread found them (ownFolders()), so that the thread reads
    // no environment while the main thread may change it.
    static bool removeItemAtPath(const QString& path, const QStringList& ownFolders);
    static QStringList ownFolders();

    // The same removal, for a caller that must not wait for the file system (a stop on the main
    // thread, where a busy disk may take seconds to delete a stream's segments): the item is moved
    // aside at once (a rename within its folder, to a hidden name), so that the path is free when
    // this returns, and its files are deleted on a thread of its own. Falls back to
    // removeItemAtPath() when the item cannot be moved. Answers true when nothing is left at the
    // path.
    static bool removeItemAtPathInBackground(const QString& path);
    // For tests: called on the deleting thread with the moved item's path before it is deleted.
    static void setBackgroundRemovalHook(std::function<void(const QString& movedPath)> hook);
    // The items moved aside by removals that a quit cut short (".<name>.removed-<uuid>" in the
    // application-support and caches folders) are deleted on a thread of their own; at most
    // kMaxLeftoverEntriesRead entries of each folder are looked at. Called at launch.
    static constexpr int kMaxLeftoverEntriesRead = 4096;
    static void removeLeftoversOfBackgroundRemovals();
    // The background removals and leftover sweeps whose thread has not finished yet (tests).
    static int backgroundRemovalsUnderWay();

    // Whether the path lies strictly inside the folder, by whole path components ("/a/b c" is
    // not inside "/a/b"); both are compared in their cleaned absolute form.
    static bool isPathInsideFolder(const QString& path, const QString& folder);
};
