#pragma once

#include "base/PreflightLoader.h"

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

// Playing state of a playlist item.
enum MVPlaylistItemState : quint64
{
    MVPlaylistItemStateNotPlaying = 0,
    MVPlaylistItemStatePlaying = 1,
    MVPlaylistItemStatePaused = 2,
};

class PlaylistItem;
using PlaylistItemPtr = std::shared_ptr<PlaylistItem>;

// One playlist entry: a local file, a folder (a Blu-ray folder counts as one item) or a remote
// http/https URL, with what is known about it (title, MIME type, size, duration, resume point)
// and the user's subtitle and audio choices. Items are shared (PlaylistItemPtr) and compared by
// identity. Setters have no side effect; whoever changes the state announces it.
//
// The class also runs the duration preflight: newly added media items wait in one queue and are
// handed, oldest first, to at most two reusable loaders, each given 5 seconds of probing.
class PlaylistItem
{
public:
    static constexpr int kSubtitleIDSelectedByDevice = -1000;
    static constexpr int kSubtitleIDDisabled = -1;
    // The probe's limit, counted from its start: waiting in the queue, for a loader or for the
    // probe program to start does not count.
    static constexpr double kPreflightTimeout = 5.0;

    // Title: the last path component of the URL's path.
    explicit PlaylistItem(const QUrl& url);
    // An empty title becomes the last path component of a file URL's path, else the URL's whole
    // text. A size of 0 is measured: a folder's total size, or a file's size (0 when missing).
    PlaylistItem(const QUrl& url, const QString& title, const QString& mimeType, quint64 size = 0);

    // A new item from a stored dictionary; null when the dictionary has no string "Path".
    static PlaylistItemPtr playlistItemFromDictionaryRepresentation(const QVariantMap& dictionary);
    QVariantMap dictionaryRepresentation() const;

    MVPlaylistItemState state() const { return m_state; }
    void setState(MVPlaylistItemState state) { m_state = state; }
    QString title() const { return m_title; }
    void setTitle(const QString& title) { m_title = title; }
    // Empty when the item has no URL.
    QUrl URL() const { return m_url; }
    void setURL(const QUrl& url) { m_url = url; }
    int length() const { return m_length; }
    void setLength(int seconds) { m_length = seconds; }
    int lastStoppedTime() const { return m_lastStoppedTime; }
    void setLastStoppedTime(int seconds) { m_lastStoppedTime = seconds; }
    // Empty when not known.
    QString mimeType() const { return m_mimeType; }
    void setMimeType(const QString& mimeType) { m_mimeType = mimeType; }
    quint64 fileSize() const { return m_fileSize; }
    void setFileSize(quint64 size) { m_fileSize = size; }
    QStringList loadedSubs() const { return m_loadedSubs; }
    void setLoadedSubs(const QStringList& paths) { m_loadedSubs = paths; }
    QStringList externalAudioTracks() const { return m_externalAudioTracks; }
    void setExternalAudioTracks(const QStringList& paths) { m_externalAudioTracks = paths; }
    // Path of the chosen external audio file; empty when none.
    QString selectedExternalAudioTrack() const { return m_selectedExternalAudioTrack; }
    void setSelectedExternalAudioTrack(const QString& path) { m_selectedExternalAudioTrack = path; }
    int selectedAudioID() const { return m_selectedAudioID; }
    void setSelectedAudioID(int id) { m_selectedAudioID = id; }
    int selectedSubType() const { return m_selectedSubType; }
    void setSelectedSubType(int type) { m_selectedSubType = type; }
    int selectedSubID() const { return m_selectedSubID; }
    void setSelectedSubID(int id) { m_selectedSubID = id; }
    // File name (last path component) of the chosen external subtitle file; empty when none.
    QString selectedExternalSub() const { return m_selectedExternalSub; }
    void setSelectedExternalSub(const QString& fileName) { m_selectedExternalSub = fileName; }
    bool isNewItem() const { return m_newItem; }
    void setNewItem(bool newItem) { m_newItem = newItem; }
    bool isFailedToPlay() const { return m_failedToPlay; }
    void setFailedToPlay(bool failed) { m_failedToPlay = failed; }

    // 3 for a URL that is not a file URL; for a file URL 0 when its extension is an audio one,
    // else 1.
    unsigned type() const;
    // "--:--", "mm:ss" or "h:mm:ss".
    QString displayLength() const;
    // A ".webm" file whose MIME type is exactly "audio/webm".
    bool isAudioWebm() const;

    // Adds a subtitle file the user chose and selects it.
    void addExternalSubtitleFileAtPath(const QString& path, int type);

    // Queues the item for the duration preflight.
    static void preflight(const PlaylistItemPtr& item);
    static void queueForPreflight(const PlaylistItemPtr& item);
    static void preflightNextItem();
    // Takes a loader back into the pool once its load has ended, then goes on with the queue.
    static void preflightFinished(mv::PreflightLoader* loader);
    // Empties the waiting list (the playlist was cleared). Loaders at work finish their load and
    // come back to the pool then, so a loader never has two items at once.
    static void resetPreflight();
    // Whether the item waits for a loader or is being probed.
    static bool isPreflightPending(const PlaylistItemPtr& item);
    // Called on the main thread at the end of each load, whatever came of it, with the load's
    // item, once its loader is back in the pool; the item's length says whether the probe found
    // one. One handler at a time; null removes it.
    static void setPreflightEndHandler(std::function<void(const PlaylistItemPtr&)> handler);

    // How preflight loaders are made; without a factory the items just wait.
    static void setPreflightLoaderFactory(mv::PreflightLoaderFactory factory);
    // The waiting list and the loaders that exist (for inspection).
    static const std::deque<PlaylistItemPtr>& preflightQueue();
    static std::vector<mv::PreflightLoader*> freePreflightInstances();
    static std::vector<mv::PreflightLoader*> busyPreflightInstances();
    // Drops every loader and waiting item (tests and quit).
    static void discardPreflightState();

private:
    PlaylistItem() = default;

    MVPlaylistItemState m_state = MVPlaylistItemStateNotPlaying;
    QString m_title;
    QUrl m_url;
    int m_length = 0;
    int m_lastStoppedTime = 0;
    QString m_mimeType;
    quint64 m_fileSize = 0;
    QStringList m_loadedSubs;
    QStringList m_externalAudioTracks;
    QString m_selectedExternalAudioTrack;
    int m_selectedAudioID = -1;
    int m_selectedSubType = -1;
    int m_selectedSubID = kSubtitleIDSelectedByDevice;
    QString m_selectedExternalSub;
    bool m_newItem = true;
    bool m_failedToPlay = false;
};

Q_DECLARE_METATYPE(PlaylistItemPtr)
