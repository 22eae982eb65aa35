#pragma once

#include "base/PlaylistItem.h"

#include <QStyledItemDelegate>

#include <functional>

class PathKindCache;
class PlaylistOutlineModel;

// Paints the outline's rows from the model's state at paint time: group headings, screens (title
// colour and icon from whether the screen is mirrored), playlist items (title and duration colours,
// state icon), the empty-playlist hint and the clear button. A hovered playlist row shows remove and
// More buttons in place of its icon and duration; a hovered screen row shows its info button, which
// also stays while the mirroring tip is open for that row. Clicks in the buttons become signals.
class OutlineDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    // N: the label colour, A: the active item colour, S: secondary, T: tertiary.
    enum ColorRole
    {
        ColorLabel,
        ColorActive,
        ColorSecondary,
        ColorTertiary,
    };
    struct Appearance
    {
        ColorRole title = ColorLabel;
        ColorRole duration = ColorSecondary;
        QString icon;
        bool operator==(const Appearance&) const = default;
    };
    enum Button
    {
        ButtonNone = 0,
        ButtonRemove = 1,
        ButtonMore = 2,
        ButtonInfo = 4,
        ButtonClear = 8,
    };

    explicit OutlineDelegate(PlaylistOutlineModel* model, QObject* parent = nullptr);

    static Appearance rowAppearance(MVPlaylistItemState state, bool failed, bool selected, bool isVideo,
                                    bool pathIsDir);
    static Appearance screenAppearance(bool captured, bool selected);
    static QColor color(ColorRole role, const QPalette& palette);
    // Where a button of a row lies (one place for painting and clicking).
    static QRect buttonRect(Button button, const QRect& rowRect);

    // The buttons a row shows for this paint (ButtonClear is always shown on the clear row).
    int shownButtons(const QStyleOptionViewItem& option, const QModelIndex& index) const;
    // Asked whether the mirroring tip is open for a screen row (its info button then stays).
    void setTipShownForRow(std::function<bool(const QModelIndex&)> query)
    {
        m_tipShownForRow = std::move(query);
    }

    // What the rows' paths are (folder or file), looked at off the interface thread.
    PathKindCache* pathKinds() const { return m_pathKinds; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

signals:
    void removeClicked(const PlaylistItemPtr& item);
    void moreClicked(const QModelIndex& index, const QRect& globalRect);
    void infoClicked(const QModelIndex& index, const QRect& globalRect);
    void clearClicked();

private:
    void drawIcon(QPainter* painter, const QRect& rect, const QString& name, const QColor& tint) const;

    PlaylistOutlineModel* m_model = nullptr;
    PathKindCache* m_pathKinds = nullptr;
    std::function<bool(const QModelIndex&)> m_tipShownForRow;
};
