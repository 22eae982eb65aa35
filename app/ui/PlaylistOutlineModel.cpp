/*
 * Serves a two-level tree to an item view: a screens group listing the current screens, and a
 * media group listing the playlist followed by one trailing row that is either the empty hint or
 * the clear button. Each index records its level in the internal id. Because every query reads the
 * host's playlist and the screen list afresh, reload() only has to reset the views. Dragged
 * playlist rows are encoded as sorted index lists. A drop either reorders through the host, after
 * its payload is checked against the current playlist, or hands local files to the host once a
 * bounded folder walk finds something playable.
 */
#include "ui/PlaylistOutlineModel.h"

#include "base/Localizer.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVScreenAdditions.h"
#include "core/AppDelegate.h"
#include "ui/MainViewHost.h"

#include <QDataStream>
#include <QDirIterator>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QSet>
#include <QUrl>

#include <algorithm>

namespace {

// Media file classes of the controller's extension lists.
constexpr int kMediaClass = 0;
// A reorder names at most this many rows (a bound on what a payload may ask for).
constexpr qsizetype kMaxReorderIndexes = 100000;

} // namespace

PlaylistOutlineModel::PlaylistOutlineModel(mv::MainViewHost* host, QObject* parent)
    : QAbstractItemModel(parent), m_host(host)
{
    // A screen unplugged or added between two queries must not leave stale indexes.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Without a QGuiApplication, qobject_cast yields null and no screen signals are connected.
        connect(app, &QGuiApplication::screenAdded, this, [this] { reload(); });
        connect(app, &QGuiApplication::screenRemoved, this, [this] { reload(); });
    }
}

void PlaylistOutlineModel::reload()
{
    beginResetModel();
    endResetModel();
}

std::vector<PlaylistItemPtr> PlaylistOutlineModel::playlist() const
{
    // Each call returns a fresh copy. Without a host the playlist is empty, so the media group
    // shows only the hint row.
    return m_host ? m_host->playlist() : std::vector<PlaylistItemPtr>();
}

QModelIndex PlaylistOutlineModel::index(int row, int column, const QModelIndex& parent) const
{
    // Bounds come from rowCount, so an index is never created for a row that the current playlist
    // or screen list lacks.
    if (column != 0 || row < 0 || row >= rowCount(parent))
        return {};
    if (!parent.isValid())
        return createIndex(row, 0, kGroupId);
    // A child stores its group's row plus one; for example, the item at row 3 of the media group
    // (row 1) gets internal id 2.
    return createIndex(row, 0, quintptr(parent.row() + 1));
}

QModelIndex PlaylistOutlineModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == kGroupId)
        return {};
    // Reverses the encoding used in index(): an id of 2 leads back to group row 1, the media
    // group.
    return createIndex(int(child.internalId()) - 1, 0, kGroupId);
}

int PlaylistOutlineModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return 2;
    // Only a group index has children. Items, screens and the special rows report none.
    if (parent.column() != 0 || parent.internalId() != kGroupId)
        return 0;
    if (parent.row() == ScreensGroup)
        return int(QGuiApplication::screens().size());
    // The extra row is the trailing hint or clear button; for example, 3 items give 4 rows.
    return int(playlist().size()) + 1;
}

int PlaylistOutlineModel::columnCount(const QModelIndex&) const
{
    return 1;
}

bool PlaylistOutlineModel::hasChildren(const QModelIndex& parent) const
{
    // Groups always report children, even when the screen list happens to be empty.
    return !parent.isValid() || parent.internalId() == kGroupId;
}

PlaylistOutlineModel::RowKind PlaylistOutlineModel::kindOf(const QModelIndex& index) const
{
    // Indexes from another model are rejected, so they are never read with this model's id
    // encoding.
    if (!index.isValid() || index.model() != this)
        return RowNone;
    if (index.internalId() == kGroupId)
        return RowGroup;
    if (index.internalId() == ScreensGroup + 1)
        return index.row() < QGuiApplication::screens().size() ? RowScreen : RowNone;
    const qsizetype count = qsizetype(playlist().size());
    if (index.row() < count)
        return RowItem;
    // The row just past the items is the hint when the playlist is empty and the clear button
    // otherwise; for example, with 3 items, row 3 is the clear button.
    if (index.row() == count)
        return count == 0 ? RowEmptyHint : RowClearButton;
    return RowNone;
}

PlaylistItemPtr PlaylistOutlineModel::itemAt(const QModelIndex& index) const
{
    if (kindOf(index) != RowItem)
        return nullptr;
    const auto list = playlist();
    // The playlist is read again here, so the row is checked again in case it has shrunk since
    // kindOf read it.
    return size_t(index.row()) < list.size() ? list[size_t(index.row())] : nullptr;
}

QScreen* PlaylistOutlineModel::screenAt(const QModelIndex& index) const
{
    if (kindOf(index) != RowScreen)
        return nullptr;
    // QList::value yields nullptr for a row that is out of range.
    return QGuiApplication::screens().value(index.row());
}

QModelIndex PlaylistOutlineModel::groupIndex(GroupNumber group) const
{
    return index(group, 0);
}

QModelIndex PlaylistOutlineModel::indexOfItem(const PlaylistItemPtr& item) const
{
    const auto list = playlist();
    const auto it = std::find(list.begin(), list.end(), item);
    if (!item || it == list.end())
        return {};
    return index(int(it - list.begin()), 0, groupIndex(MediaGroup));
}

QModelIndex PlaylistOutlineModel::indexOfScreen(const QScreen* screen) const
{
    // indexOf needs a non-const pointer. A screen that is no longer listed gives -1 and therefore
    // an invalid index.
    const int row = screen ? int(QGuiApplication::screens().indexOf(const_cast<QScreen*>(screen))) : -1;
    return row < 0 ? QModelIndex() : index(row, 0, groupIndex(ScreensGroup));
}

bool PlaylistOutlineModel::isCaptured(const QScreen* screen) const
{
    if (!m_host || !screen || !m_host->isMirroring() || !m_host->mirroredScreen())
        return false;
    // The two screens are compared by display number rather than by pointer.
    return MVScreenAdditions::screenNumber(m_host->mirroredScreen()) ==
           MVScreenAdditions::screenNumber(screen);
}

QVariant PlaylistOutlineModel::data(const QModelIndex& index, int role) const
{
    const RowKind kind = kindOf(index);
    if (kind == RowNone)
        return {};
    // Gives delegates the row kind as a plain int.
    if (role == kRowKindRole)
        return int(kind);
    if (role == Qt::SizeHintRole)
        return QSize(-1, kind == RowGroup ? kGroupRowHeight : kRowHeight);
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        switch (kind) {
        case RowGroup:
            return Localizer::localizedStringForKey(index.row() == ScreensGroup
                                                        ? QStringLiteral("groupTitle.screens")
                                                        : QStringLiteral("groupTitle.media"));
        case RowScreen:
            return MVScreenAdditions::description(screenAt(index));
        case RowItem:
            return itemAt(index)->title();
        case RowEmptyHint:
            return Localizer::localizedStringForKey(QStringLiteral("playlistEmptyView.hint"));
        case RowClearButton:
            return Localizer::localizedStringForKey(QStringLiteral("btnClearPlaylist.title"));
        default:
            return {};
        }
    }
    if (role == Qt::ToolTipRole && kind == RowItem)
        return itemAt(index)->title();
    return {};
}

Qt::ItemFlags PlaylistOutlineModel::flags(const QModelIndex& index) const
{
    switch (kindOf(index)) {
    case RowItem:
        // Only playlist items can be dragged, which is why mimeData refuses any other kind of row.
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    case RowScreen:
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    case RowGroup:
        // The media group is the only drop target; drops between its rows arrive with it as the
        // parent.
        return index.row() == MediaGroup ? Qt::ItemIsEnabled | Qt::ItemIsDropEnabled : Qt::ItemIsEnabled;
    case RowEmptyHint:
    case RowClearButton:
        // The hint and clear rows are enabled but not selectable.
        return Qt::ItemIsEnabled;
    default:
        return Qt::NoItemFlags;
    }
}

QStringList PlaylistOutlineModel::mimeTypes() const
{
    // Listing both types lets a view accept reorders as well as URL drops from other programs.
    return {QString::fromLatin1(kReorderMimeType), QStringLiteral("text/uri-list")};
}

QByteArray PlaylistOutlineModel::encodeReorderPayload(const QList<qsizetype>& indexes)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    // The count goes out as quint32 and each index as qint64, which is the layout
    // decodeReorderPayload reads back.
    out << quint32(indexes.size());
    for (const qsizetype i : indexes)
        out << qint64(i);
    return data;
}

QList<qsizetype> PlaylistOutlineModel::decodeReorderPayload(const QByteArray& data, qsizetype count)
{
    QDataStream in(data);
    quint32 n = 0;
    in >> n;
    // The declared count is bounded before any index is read, and it may not exceed the playlist
    // size, since repeats are refused.
    if (in.status() != QDataStream::Ok || n == 0 || n > kMaxReorderIndexes || qsizetype(n) > count)
        return {};
    QList<qsizetype> indexes;
    QSet<qsizetype> seen;
    for (quint32 k = 0; k < n; ++k) {
        qint64 i = -1;
        in >> i;
        // Any read error, index outside [0, count) or repeated index rejects the whole payload.
        if (in.status() != QDataStream::Ok || i < 0 || i >= count || seen.contains(i))
            return {};
        seen.insert(i);
        indexes << qsizetype(i);
    }
    // Trailing bytes after the declared indexes also reject the payload.
    if (!in.atEnd())
        return {};
    std::sort(indexes.begin(), indexes.end());
    return indexes;
}

QList<qsizetype> PlaylistOutlineModel::insertionIndexes(QList<qsizetype> indexes, qsizetype target)
{
    // Each moved entry that sits before the target shifts the landing point down by one. For
    // example, indexes {1,3} with target 4 give below = 2, so the entries land at {2,3}.
    const qsizetype below =
        std::count_if(indexes.begin(), indexes.end(), [&](qsizetype i) { return i < target; });
    QList<qsizetype> at;
    for (qsizetype k = 0; k < indexes.size(); ++k)
        at << target - below + k;
    return at;
}

QMimeData* PlaylistOutlineModel::mimeData(const QModelIndexList& indexes) const
{
    // Only playlist items can be dragged; a selection holding anything else is not dragged at all.
    QList<qsizetype> rows;
    for (const QModelIndex& index : indexes) {
        if (kindOf(index) != RowItem)
            return nullptr;
        // A view may pass the same row more than once; each row is encoded only once.
        if (!rows.contains(index.row()))
            rows << index.row();
    }
    if (rows.isEmpty())
        return nullptr;
    std::sort(rows.begin(), rows.end());
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(kReorderMimeType), encodeReorderPayload(rows));
    return data;
}

QStringList PlaylistOutlineModel::localPaths(const QMimeData* data)
{
    QStringList paths;
    // Non-local URLs are skipped, so a drop of only remote links yields no paths.
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    return paths;
}

bool PlaylistOutlineModel::isPlayableDrop(const QStringList& paths)
{
    // One budget is shared across all dropped folders, not given to each folder separately.
    int budget = kMaxDropScanEntries;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!info.isDir()) {
            // A plain file decides the drop on its suffix alone; the first playable file accepts
            // the whole drop.
            if (AppDelegate::isExtension(info.suffix(), kMediaClass))
                return true;
            continue;
        }
        // Hidden entries and linked folders are skipped, as when the files are added.
        QDirIterator it(path, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            if (--budget < 0)
                return true; // too big to look through here: adding the files finds out
            const QFileInfo entry = it.nextFileInfo();
            if (entry.isFile() && AppDelegate::isExtension(entry.suffix(), kMediaClass))
                return true;
        }
    }
    return false;
}

void PlaylistOutlineModel::forgetFileDrop()
{
    // Emptying the cache makes the next canDropMimeData query walk the folders again.
    m_fileDropPaths.reset();
}

bool PlaylistOutlineModel::canDropReorder(const QMimeData* data, int row, const QModelIndex& parent) const
{
    // Reorder payloads are honoured only during this view's own drag, and only onto the media
    // group.
    if (!m_ownDragActive || kindOf(parent) != RowGroup || parent.row() != MediaGroup)
        return false;
    const qsizetype count = qsizetype(playlist().size());
    // A row of -1, meaning a drop onto the group itself, is refused. A row equal to the count
    // means the end of the list.
    if (row < 0 || row > count)
        return false;
    return !decodeReorderPayload(data->data(QString::fromLatin1(kReorderMimeType)), count).isEmpty();
}

bool PlaylistOutlineModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int row, int,
                                           const QModelIndex& parent) const
{
    if (!data)
        return false;
    if (data->hasFormat(QString::fromLatin1(kReorderMimeType)))
        return canDropReorder(data, row, parent);
    if (data->hasUrls()) {
        const QStringList paths = localPaths(data);
        // The folder walk runs only when the set of dragged paths differs from the last query,
        // because Qt calls this repeatedly while the drag moves.
        if (m_fileDropPaths != paths) {
            m_fileDropPaths = paths;
            m_fileDropPlayable = isPlayableDrop(paths);
        }
        return m_fileDropPlayable;
    }
    return false;
}

bool PlaylistOutlineModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                        const QModelIndex& parent)
{
    if (!m_host || !canDropMimeData(data, action, row, column, parent))
        return false;
    // A payload carrying both formats passed the reorder check in canDropMimeData but is handled
    // here as files.
    if (data->hasUrls()) {
        const QStringList paths = localPaths(data);
        if (paths.isEmpty())
            return false;
        // Clearing the cache makes the next drag start with a fresh walk.
        forgetFileDrop();
        m_host->openFiles(paths);
        reload();
        return true;
    }
    // The moved items are collected before the move, while the indexes still point at them.
    const std::vector<PlaylistItemPtr> before = playlist();
    const QList<qsizetype> indexes =
        decodeReorderPayload(data->data(QString::fromLatin1(kReorderMimeType)), qsizetype(before.size()));
    std::vector<PlaylistItemPtr> moved;
    for (const qsizetype i : indexes)
        moved.push_back(before[size_t(i)]);
    // The expected order is computed first, so a drop that changes nothing is refused without
    // touching the host.
    const std::vector<PlaylistItemPtr> after = reordered(before, indexes, row);
    if (after == before)
        return false; // dropped where they already were: nothing moved
    // Resetting around the move makes views drop every index taken before it.
    beginResetModel();
    m_host->movePlaylistItems(indexes, row);
    endResetModel();
    // If the host's resulting order differs from the prediction, the drop reports failure and no
    // items are announced.
    if (playlist() != after)
        return false;
    emit itemsMoved(moved);
    return true;
}

Qt::DropActions PlaylistOutlineModel::supportedDropActions() const
{
    // Reorders use Move. Copy is accepted as well for files dropped from outside.
    return Qt::MoveAction | Qt::CopyAction;
}

Qt::DropActions PlaylistOutlineModel::supportedDragActions() const
{
    return Qt::MoveAction;
}
