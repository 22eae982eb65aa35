#pragma once

#include "base/PlaylistItem.h"

#include <QAbstractItemModel>
#include <QList>
#include <QStringList>

#include <optional>

#include <vector>

class QScreen;

namespace mv {
class MainViewHost;
}

// The outline's tree: two groups, the screens (for mirroring) and the media (the playlist followed
// by one special row: the empty-playlist hint, or the clear button). Nothing is cached: every query
// reads the controller's playlist and the screen list afresh, and reload() tells the view so.
//
// Reorder drags carry the playlist indexes under kReorderMimeType. They are accepted only while a
// drag started by our own view is running (setOwnDragActive), and only when every index is still
// inside the playlist and none repeats; anything else is refused.
class PlaylistOutlineModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    static constexpr const char* kReorderMimeType = "MyCustomOutlineViewPboardType";
    static constexpr const char* kEmptyViewSentinel = "empty_view";
    static constexpr const char* kClearViewSentinel = "clear_view";
    static constexpr int kGroupRowHeight = 29;
    static constexpr int kRowHeight = 36;

    enum RowKind
    {
        RowNone = -1,
        RowGroup = 0,
        RowScreen = 1,
        RowItem = 2,
        RowEmptyHint = 3,
        RowClearButton = 4,
    };
    static constexpr int kRowKindRole = Qt::UserRole;
    enum GroupNumber
    {
        ScreensGroup = 0,
        MediaGroup = 1,
    };

    explicit PlaylistOutlineModel(mv::MainViewHost* host, QObject* parent = nullptr);

    // Tells the views that everything may have changed.
    void reload();

    RowKind kindOf(const QModelIndex& index) const;
    PlaylistItemPtr itemAt(const QModelIndex& index) const;
    QScreen* screenAt(const QModelIndex& index) const;
    QModelIndex groupIndex(GroupNumber group) const;
    QModelIndex indexOfItem(const PlaylistItemPtr& item) const;
    QModelIndex indexOfScreen(const QScreen* screen) const;
    // Whether a screen is the one being mirrored (by display number).
    bool isCaptured(const QScreen* screen) const;

    // Files dragged in from outside: whether they hold anything playable is found out once per
    // drag (the folders are walked, to a bound, on the first query) and kept until the next drag
    // enters; forgetFileDrop() starts afresh.
    void forgetFileDrop();
    // A folder walk for a drop stops after this many entries and then accepts the drop.
    static constexpr int kMaxDropScanEntries = 5000;
    // The local files of a drag, and whether they hold anything playable (a media file, or a
    // folder with one, walked to the bound above): what a drop anywhere takes.
    static QStringList localPaths(const QMimeData* data);
    static bool isPlayableDrop(const QStringList& paths);

    void setOwnDragActive(bool active) { m_ownDragActive = active; }
    bool isOwnDragActive() const { return m_ownDragActive; }

    // The list after moving the entries at `indexes` so that they land before `target` (an index of
    // the list before the move; its size puts them at the end), keeping their order. Indexes must be
    // valid and unique.
    template <typename T>
    static std::vector<T> reordered(const std::vector<T>& list, QList<qsizetype> indexes, qsizetype target);
    // The indexes the moved entries have after reordered().
    static QList<qsizetype> insertionIndexes(QList<qsizetype> indexes, qsizetype target);
    // Decodes a reorder payload; empty when it is malformed, out of range for `count` or repeats.
    static QList<qsizetype> decodeReorderPayload(const QByteArray& data, qsizetype count);
    static QByteArray encodeReorderPayload(const QList<qsizetype>& indexes);

    // ---- QAbstractItemModel
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    Qt::DropActions supportedDropActions() const override;
    Qt::DropActions supportedDragActions() const override;

signals:
    // After a reorder: the items that moved, to be selected.
    void itemsMoved(const std::vector<PlaylistItemPtr>& items);

private:
    // Internal ids: groups carry 0, children carry their group's number + 1.
    static constexpr quintptr kGroupId = 0;
    std::vector<PlaylistItemPtr> playlist() const;
    bool canDropReorder(const QMimeData* data, int row, const QModelIndex& parent) const;

    mv::MainViewHost* m_host = nullptr;
    bool m_ownDragActive = false;
    mutable std::optional<QStringList> m_fileDropPaths;
    mutable bool m_fileDropPlayable = false;
};

template <typename T>
std::vector<T> PlaylistOutlineModel::reordered(const std::vector<T>& list, QList<qsizetype> indexes,
                                               qsizetype target)
{
    std::sort(indexes.begin(), indexes.end());
    std::vector<T> moved, rest;
    for (qsizetype i = 0; i < qsizetype(list.size()); ++i)
        (indexes.contains(i) ? moved : rest).push_back(list[size_t(i)]);
    const QList<qsizetype> at = insertionIndexes(indexes, target);
    const qsizetype start = at.isEmpty() ? 0 : std::clamp<qsizetype>(at.first(), 0, qsizetype(rest.size()));
    rest.insert(rest.begin() + start, moved.begin(), moved.end());
    return rest;
}
