/*
 * Turns playlist items into stored dictionaries and back, formats and classifies them, and runs
 * the duration preflight. queueForPreflight appends an item to the waiting list, and
 * preflightNextItem pairs the oldest waiting item with a free loader, moving that loader to the
 * busy list and recording the item under it. The loader's finished callback reaches
 * preflightFinished, which returns the loader to the free list, starts the next waiting item, and
 * then hands the ended item to the end handler. All of this state lives in one function-local
 * static shared by every item, with at most two loaders existing at a time.
 */
#include "base/PlaylistItem.h"

#include "base/MVExtensionLists.h"
#include "base/MVFileManagerAdditions.h"

#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>

namespace {

// Keys of the stored dictionary. dictionaryRepresentation writes these strings and
// playlistItemFromDictionaryRepresentation reads them, so renaming one leaves already stored
// entries unreadable under the new key.
const QString kPath = QStringLiteral("Path");
const QString kTitle = QStringLiteral("Title");
const QString kMIMEType = QStringLiteral("MIMEType");
const QString kSize = QStringLiteral("Size");
const QString kLength = QStringLiteral("Length");
const QString kLastStoppedTime = QStringLiteral("LastStoppedTime");
const QString kLoadedSubs = QStringLiteral("LoadedSubs");
const QString kExternalAudioTracks = QStringLiteral("ExternalAudioTracks");
const QString kSelectedExternalAudio = QStringLiteral("SelectedExternalAudio");
const QString kSelectedAudioID = QStringLiteral("SelectedAudioID");
const QString kSelectedSubType = QStringLiteral("SelectedSubType");
const QString kSelectedSubID = QStringLiteral("SelectedSubID");
const QString kSelectedExternalSub = QStringLiteral("SelectedExternalSub");
const QString kIsNewItem = QStringLiteral("IsNewItem");

// Trailing slashes are dropped unless only "/" is left, then the text after the last slash is
// returned. For example "/a/b/" becomes "/a/b" and answers "b", "/" and "//" both answer "/", and
// a text without a slash is returned whole.
QString lastPathComponent(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 || path.size() == 1 ? path : path.mid(slash + 1);
}

QString derivedTitle(const QUrl& url)
{
    return url.isLocalFile() ? lastPathComponent(url.path()) : url.toString(QUrl::FullyEncoded);
}

// A stored "Path": http/https and file URLs as URLs, "" as no URL, anything else as a file path.
QUrl urlFromStoredPath(const QString& path)
{
    // An empty stored path gives an empty URL. dictionaryRepresentation writes "" for an item
    // without a URL, so that case survives a round trip.
    if (path.isEmpty())
        return {};
    const QString lower = path.left(8).toLower();
    if (lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://")))
        return QUrl(path);
    if (lower.startsWith(QLatin1String("file://"))) {
        const QUrl url(path);
        if (url.isValid() && url.isLocalFile())
            return url;
    }
    // Everything else, including a relative path, is read as a local file path.
    return QUrl::fromLocalFile(path);
}

// Reads an int only from a non-string value that converts to a number and fits in int. A numeric
// string such as "12" and a value beyond the int range both give the fallback instead of a
// converted or wrapped number.
int intValue(const QVariantMap& dictionary, const QString& key, int fallback)
{
    const QVariant value = dictionary.value(key);
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    if (!ok || value.typeId() == QMetaType::QString || number < INT_MIN || number > INT_MAX)
        return fallback;
    return static_cast<int>(number);
}

QString stringValue(const QVariantMap& dictionary, const QString& key)
{
    const QVariant value = dictionary.value(key);
    // Only a real string counts, so a number stored under a text key reads as empty.
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// Accepts a string list as it is, or a list whose string entries are kept in order, so ["a", 3,
// "b"] gives ["a", "b"]. Any other value gives an empty list.
QStringList stringListValue(const QVariantMap& dictionary, const QString& key)
{
    QStringList result;
    const QVariant value = dictionary.value(key);
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList();
    if (value.typeId() != QMetaType::QVariantList)
        return result;
    for (const QVariant& entry : value.toList())
        if (entry.typeId() == QMetaType::QString)
            result << entry.toString();
    return result;
}

// The preflight's class-level state: items waiting, idle loaders, loaders at work and their items.
struct PreflightState
{
    mv::PreflightLoaderFactory factory;
    std::function<void(const PlaylistItemPtr&)> endHandler;
    std::deque<PlaylistItemPtr> waiting;
    std::vector<std::unique_ptr<mv::PreflightLoader>> loaders;
    std::vector<mv::PreflightLoader*> free;
    std::vector<mv::PreflightLoader*> busy;
    std::map<mv::PreflightLoader*, PlaylistItemPtr> loading;
};

PreflightState& preflightState()
{
    // Made on first use and shared by the whole program.
    static PreflightState state;
    return state;
}

} // namespace

PlaylistItem::PlaylistItem(const QUrl& url) : PlaylistItem(url, lastPathComponent(url.path()), QString(), 0)
{}

PlaylistItem::PlaylistItem(const QUrl& url, const QString& title, const QString& mimeType, quint64 size)
    : m_title(title), m_url(url), m_mimeType(mimeType), m_fileSize(size)
{
    if (m_title.isEmpty())
        m_title = derivedTitle(url);
    // Only a local item with no given size is measured. A missing file keeps 0, and std::max keeps
    // a negative size from wrapping into a huge unsigned value.
    if (m_fileSize == 0 && url.isLocalFile()) {
        const QFileInfo info(url.toLocalFile());
        if (info.isDir())
            m_fileSize = MVFileManagerAdditions::sizeOfDirectoryAtPath(info.filePath());
        else if (info.exists())
            m_fileSize = static_cast<quint64>(std::max<qint64>(0, info.size()));
    }
}

// Built through the private default constructor, so nothing on disk is measured. A non-string Path
// gives null, which the playlist loader counts as skipped.
PlaylistItemPtr PlaylistItem::playlistItemFromDictionaryRepresentation(const QVariantMap& dictionary)
{
    const QVariant path = dictionary.value(kPath);
    if (path.typeId() != QMetaType::QString)
        return nullptr;
    auto item = PlaylistItemPtr(new PlaylistItem());
    item->m_url = urlFromStoredPath(path.toString());
    item->m_title = stringValue(dictionary, kTitle);
    if (item->m_title.isEmpty())
        item->m_title = derivedTitle(item->m_url);
    item->m_mimeType = stringValue(dictionary, kMIMEType);
    // Loading never measures: a missing size stays 0.
    const QVariant size = dictionary.value(kSize);
    bool sizeOk = false;
    // A size stored as a string is ignored rather than parsed, and a failed conversion also leaves
    // 0.
    const qulonglong bytes = size.typeId() == QMetaType::QString ? 0 : size.toULongLong(&sizeOk);
    item->m_fileSize = sizeOk ? bytes : 0;
    item->m_length = intValue(dictionary, kLength, 0);
    item->m_lastStoppedTime = intValue(dictionary, kLastStoppedTime, 0);
    item->m_loadedSubs = stringListValue(dictionary, kLoadedSubs);
    item->m_externalAudioTracks = stringListValue(dictionary, kExternalAudioTracks);
    item->m_selectedExternalAudioTrack = stringValue(dictionary, kSelectedExternalAudio);
    // These fallbacks are the same values the members start with, so a missing key and a fresh
    // item agree.
    item->m_selectedAudioID = intValue(dictionary, kSelectedAudioID, -1);
    item->m_selectedSubType = intValue(dictionary, kSelectedSubType, -1);
    item->m_selectedSubID = intValue(dictionary, kSelectedSubID, kSubtitleIDSelectedByDevice);
    item->m_selectedExternalSub = stringValue(dictionary, kSelectedExternalSub);
    // A missing key reads as false, although a new item starts as true. dictionaryRepresentation
    // writes this key only when it is true.
    item->m_newItem = dictionary.value(kIsNewItem).toBool();
    return item;
}

// Path and the numeric fields are always written. Texts and lists are written only when non-empty,
// because an absent key reads back as empty anyway.
QVariantMap PlaylistItem::dictionaryRepresentation() const
{
    QVariantMap dictionary;
    QString path;
    if (m_url.isLocalFile())
        path = m_url.toLocalFile();
    else if (!m_url.isEmpty())
        path = m_url.toString(QUrl::FullyEncoded);
    dictionary.insert(kPath, path);
    if (!m_title.isEmpty())
        dictionary.insert(kTitle, m_title);
    if (!m_mimeType.isEmpty())
        dictionary.insert(kMIMEType, m_mimeType);
    dictionary.insert(kSize, static_cast<qulonglong>(m_fileSize));
    dictionary.insert(kLength, m_length);
    dictionary.insert(kLastStoppedTime, m_lastStoppedTime);
    if (!m_loadedSubs.isEmpty())
        dictionary.insert(kLoadedSubs, m_loadedSubs);
    if (!m_externalAudioTracks.isEmpty())
        dictionary.insert(kExternalAudioTracks, m_externalAudioTracks);
    if (!m_selectedExternalAudioTrack.isEmpty())
        dictionary.insert(kSelectedExternalAudio, m_selectedExternalAudioTrack);
    dictionary.insert(kSelectedAudioID, m_selectedAudioID);
    dictionary.insert(kSelectedSubType, m_selectedSubType);
    dictionary.insert(kSelectedSubID, m_selectedSubID);
    if (!m_selectedExternalSub.isEmpty())
        dictionary.insert(kSelectedExternalSub, m_selectedExternalSub);
    if (m_newItem)
        dictionary.insert(kIsNewItem, true);
    return dictionary;
}

unsigned PlaylistItem::type() const
{
    if (!m_url.isLocalFile())
        return 3;
    return MVExtensionLists::isExtension(QFileInfo(m_url.toLocalFile()).suffix(), MVFileClassAudio) ? 0 : 1;
}

// For example 3725 seconds gives "1:02:05", 125 gives "02:05", and 3599 still gives "59:59".
QString PlaylistItem::displayLength() const
{
    if (m_length < 1)
        return QStringLiteral("--:--");
    const int minutes = m_length % 3600 / 60;
    const int seconds = m_length % 60;
    if (m_length > 3599)
        return QString::asprintf("%01d:%02d:%02d", m_length / 3600, minutes, seconds);
    return QString::asprintf("%02d:%02d", minutes, seconds);
}

bool PlaylistItem::isAudioWebm() const
{
    // The extension is compared without regard to case, but the MIME type must match exactly.
    return m_url.isLocalFile() &&
           QFileInfo(m_url.toLocalFile()).suffix().toLower() == QLatin1String("webm") &&
           m_mimeType == QLatin1String("audio/webm");
}

void PlaylistItem::addExternalSubtitleFileAtPath(const QString& path, int type)
{
    // The path is appended even if it is already listed. The new file is selected by its name
    // alone, with subtitle ID 0.
    m_loadedSubs.append(path);
    m_selectedExternalSub = lastPathComponent(path);
    m_selectedSubType = type;
    m_selectedSubID = 0;
}

void PlaylistItem::preflight(const PlaylistItemPtr& item)
{
    queueForPreflight(item);
}

void PlaylistItem::queueForPreflight(const PlaylistItemPtr& item)
{
    // A null item is ignored. An item already waiting would be queued a second time, which
    // probeRowsOfUnknownLength avoids by checking isPreflightPending first.
    if (!item)
        return;
    preflightState().waiting.push_back(item);
    preflightNextItem();
}

// Each call starts at most one load.
void PlaylistItem::preflightNextItem()
{
    PreflightState& state = preflightState();
    if (state.waiting.empty())
        return;
    if (state.free.empty()) {
        // A loader is made only when none is free and fewer than two exist. Without a factory
        // nothing is made and the items keep waiting.
        if (state.loaders.size() > 1 || !state.factory)
            return; // the item waits for a loader to come back
        // Every loader reports back through preflightFinished.
        auto loader = state.factory([](mv::PreflightLoader* finished) { preflightFinished(finished); });
        // When the factory fails, the item stays at the front of the waiting list, and the next
        // call tries to make a loader again.
        if (!loader) {
            std::printf("[Preflight] Could not make a media information loader.\n");
            return;
        }
        state.free.push_back(loader.get());
        state.loaders.push_back(std::move(loader));
    }
    const PlaylistItemPtr item = state.waiting.front();
    state.waiting.pop_front();
    // The free loader that has waited longest is used first.
    mv::PreflightLoader* loader = state.free.front();
    state.free.erase(state.free.begin());
    state.busy.push_back(loader);
    state.loading[loader] = item;
    // All bookkeeping is complete before the load starts, so a finished call made from inside
    // loadMediaInfoForItem finds the loader in busy.
    loader->loadMediaInfoForItem(item, kPreflightTimeout);
}

void PlaylistItem::preflightFinished(mv::PreflightLoader* loader)
{
    PreflightState& state = preflightState();
    // A loader that is not busy is ignored, so a second finished call for the same load changes
    // nothing.
    const auto busy = std::find(state.busy.begin(), state.busy.end(), loader);
    if (busy == state.busy.end())
        return; // not one of ours, or already back in the pool
    state.busy.erase(busy);
    state.free.push_back(loader);
    const auto loading = state.loading.find(loader);
    PlaylistItemPtr item;
    if (loading != state.loading.end()) {
        item = loading->second;
        state.loading.erase(loading);
    }
    // The freed loader is given new work before the handler runs. By then the ended item is no
    // longer in loading, so the handler can queue it again.
    preflightNextItem();
    if (item && state.endHandler) {
        // A copy: the handler may replace itself.
        const auto handler = state.endHandler;
        handler(item);
    }
}

void PlaylistItem::resetPreflight()
{
    // Only waiting items are dropped. Busy loaders keep their entries in loading and end through
    // preflightFinished as usual.
    preflightState().waiting.clear();
}

bool PlaylistItem::isPreflightPending(const PlaylistItemPtr& item)
{
    const PreflightState& state = preflightState();
    // Both searches are linear and compare by identity.
    if (std::find(state.waiting.begin(), state.waiting.end(), item) != state.waiting.end())
        return true;
    return std::any_of(state.loading.begin(), state.loading.end(),
                       [&](const auto& entry) { return entry.second == item; });
}

void PlaylistItem::setPreflightEndHandler(std::function<void(const PlaylistItemPtr&)> handler)
{
    preflightState().endHandler = std::move(handler);
}

void PlaylistItem::setPreflightLoaderFactory(mv::PreflightLoaderFactory factory)
{
    preflightState().factory = std::move(factory);
}

const std::deque<PlaylistItemPtr>& PlaylistItem::preflightQueue()
{
    return preflightState().waiting;
}

std::vector<mv::PreflightLoader*> PlaylistItem::freePreflightInstances()
{
    // Returns a copy of the list, not a live view.
    return preflightState().free;
}

std::vector<mv::PreflightLoader*> PlaylistItem::busyPreflightInstances()
{
    return preflightState().busy;
}

void PlaylistItem::discardPreflightState()
{
    // The loaders themselves are destroyed here. The factory and the end handler stay set, so the
    // next queued item makes a fresh loader.
    PreflightState& state = preflightState();
    state.waiting.clear();
    state.free.clear();
    state.busy.clear();
    state.loading.clear();
    state.loaders.clear();
}
