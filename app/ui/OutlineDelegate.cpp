/*
 * Paints the playlist outline's rows and turns clicks on their buttons into signals. paint asks
 * the model for each row's kind and its item or screen, maps the state to an Appearance of colour
 * roles and an icon name, resolves the roles against the palette with color and draws icons with
 * drawIcon, which falls back to simple glyphs. shownButtons picks a row's buttons and buttonRect
 * places them, so painting and editorEvent's hit-testing agree. Folder answers come from the
 * PathKindCache, whose changed signal repaints the parent view.
 */
#include "ui/OutlineDelegate.h"

#include "core/AppDelegate.h"
#include "ui/MVColors.h"
#include "ui/MVImages.h"
#include "ui/PathKindCache.h"
#include "ui/PlaylistOutlineModel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>

namespace {

// Passed to AppDelegate::isExtension to ask whether a file's suffix is a video one; such rows,
// like folders, take the video icon.
constexpr int kVideoClass = 2;
constexpr int kIconSize = 16;
// For a row QRect(0, 0, 300, 28): the title starts at x = 6 + 16 + 8 = 30, buttons sit at y = 13 -
// 10 = 3, More or Info at x = 299 - 6 - 20 = 273 and Remove at x = 6 - 2 = 4.
constexpr int kButtonSize = 20;
constexpr int kMargin = 6;

} // namespace

OutlineDelegate::OutlineDelegate(PlaylistOutlineModel* model, QObject* parent)
    : QStyledItemDelegate(parent), m_model(model), m_pathKinds(new PathKindCache(this))
{
    // A late answer paints the rows again.
    connect(m_pathKinds, &PathKindCache::changed, this, [this] {
        // The repaint happens only when the delegate's parent is the item view; with any other
        // parent the signal repaints nothing.
        if (auto* view = qobject_cast<QAbstractItemView*>(this->parent()))
            view->viewport()->update();
    });
}

// Playing and Paused rows get the selected or plain state-icon prefix plus the state, so paused
// and selected gives selectedItemStateIconPaused with a label title, and failure only dims the
// title. Other rows ignore selection: failed ones are all tertiary with the not-found icon, the
// rest take the video icon for video files or folders, else the audio icon.
OutlineDelegate::Appearance OutlineDelegate::rowAppearance(MVPlaylistItemState state, bool failed,
                                                           bool selected, bool isVideo, bool pathIsDir)
{
    const bool playing = state == MVPlaylistItemStatePlaying;
    if (playing || state == MVPlaylistItemStatePaused) {
        const QString which = playing ? QStringLiteral("Playing") : QStringLiteral("Paused");
        return {failed     ? ColorTertiary
                : selected ? ColorLabel
                           : ColorActive,
                ColorSecondary,
                (selected ? QStringLiteral("selectedItemStateIcon") : QStringLiteral("itemStateIcon")) +
                    which};
    }
    if (failed)
        return {ColorTertiary, ColorTertiary, QStringLiteral("iconPlaylistItemNotFound")};
    return {ColorLabel, ColorSecondary,
            isVideo || pathIsDir ? QStringLiteral("iconPlaylistItemVideo")
                                 : QStringLiteral("iconPlaylistItemAudio")};
}

OutlineDelegate::Appearance OutlineDelegate::screenAppearance(bool captured, bool selected)
{
    // A mirrored screen shows the playing state icon, in the active colour unless selected.
    if (!captured)
        return {ColorLabel, ColorSecondary, QStringLiteral("iconScreen")};
    return {selected ? ColorLabel : ColorActive, ColorSecondary,
            selected ? QStringLiteral("selectedItemStateIconPlaying")
                     : QStringLiteral("itemStateIconPlaying")};
}

// Only ColorActive ignores the palette; secondary and tertiary are the palette's text colour at
// 60% and 30% opacity, so opaque text drops to alpha about 153 or 77 of 255.
QColor OutlineDelegate::color(ColorRole role, const QPalette& palette)
{
    QColor text = palette.color(QPalette::Text);
    switch (role) {
    case ColorActive:
        return MVColors::activeItemTextColor();
    case ColorSecondary:
        text.setAlphaF(0.6f);
        return text;
    case ColorTertiary:
        text.setAlphaF(0.3f);
        return text;
    default:
        return text;
    }
}

QRect OutlineDelegate::buttonRect(Button button, const QRect& rowRect)
{
    const int y = rowRect.center().y() - kButtonSize / 2;
    // More and Info share the right-hand place, as they never show on the same row kind; Clear
    // fills the row less 6 px at the sides and 4 px above and below; ButtonNone gets an empty
    // rect, which contains no point.
    switch (button) {
    case ButtonMore:
    case ButtonInfo:
        return {rowRect.right() - kMargin - kButtonSize, y, kButtonSize, kButtonSize};
    case ButtonRemove:
        return {rowRect.left() + kMargin - 2, y, kButtonSize, kButtonSize};
    case ButtonClear:
        return rowRect.adjusted(kMargin, 4, -kMargin, -4);
    default:
        return {};
    }
}

int OutlineDelegate::shownButtons(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Returns a mask of Button bits; playlist items show buttons only while hovered, a screen's
    // info button also while the tip query, when set, reports its tip open.
    const bool hovered = option.state & QStyle::State_MouseOver;
    switch (m_model->kindOf(index)) {
    case PlaylistOutlineModel::RowItem:
        return hovered ? ButtonRemove | ButtonMore : ButtonNone;
    case PlaylistOutlineModel::RowScreen:
        return hovered || (m_tipShownForRow && m_tipShownForRow(index)) ? ButtonInfo : ButtonNone;
    case PlaylistOutlineModel::RowClearButton:
        return ButtonClear;
    default:
        return ButtonNone;
    }
}

void OutlineDelegate::drawIcon(QPainter* painter, const QRect& rect, const QString& name,
                               const QColor& tint) const
{
    // A template image takes the row's title colour, so it follows the palette and dims with a
    // missing item's title.
    const QPixmap pixmap =
        MVImages::exists(name)
            ? MVImages::imageWithTintColor(MVImages::pixmap(name, painter->device()->devicePixelRatioF()),
                                           MVImages::isTemplate(name), tint)
            : QPixmap();
    if (!pixmap.isNull()) {
        painter->drawPixmap(rect, pixmap);
        return;
    }
    // Without the image: a simple glyph of the same meaning.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(tint, 1.5));
    const QRectF r = QRectF(rect).adjusted(2, 2, -2, -2);
    // Matched by substring, so the plain and the selected state icon names both get the filled
    // triangle or, below, the two bars.
    if (name.contains(QLatin1String("Playing"))) {
        painter->setBrush(tint);
        painter->drawPolygon(QPolygonF({r.topLeft(), QPointF(r.right(), r.center().y()), r.bottomLeft()}));
    } else if (name.contains(QLatin1String("Paused"))) {
        painter->fillRect(QRectF(r.left() + 1, r.top(), 3, r.height()), tint);
        painter->fillRect(QRectF(r.right() - 4, r.top(), 3, r.height()), tint);
    } else if (name == QLatin1String("remove")) {
        painter->drawEllipse(r);
        painter->drawLine(QPointF(r.left() + 4, r.center().y()), QPointF(r.right() - 4, r.center().y()));
    } else if (name == QLatin1String("more") || name == QLatin1String("info")) {
        painter->drawEllipse(r);
        painter->drawText(r, Qt::AlignCenter,
                          name == QLatin1String("more") ? QStringLiteral("…") : QStringLiteral("i"));
    } else {
        painter->drawEllipse(r.adjusted(2, 2, -2, -2));
    }
    painter->restore();
}

void OutlineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const
{
    const PlaylistOutlineModel::RowKind kind = m_model->kindOf(index);
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    const bool selected = option.state & QStyle::State_Selected;
    // Only item and screen rows get the style's panel, which draws selection and hover; headings,
    // the hint and the clear row draw on the bare view.
    if (kind == PlaylistOutlineModel::RowItem || kind == PlaylistOutlineModel::RowScreen)
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

    painter->save();
    const QRect rect = option.rect;
    const QPalette& palette = option.palette;
    const QString title = index.data(Qt::DisplayRole).toString();
    QRect textRect = rect.adjusted(kMargin + kIconSize + 8, 0, -kMargin, 0);
    const int buttons = shownButtons(option, index);
    const QRect iconRect(rect.left() + kMargin, rect.center().y() - kIconSize / 2, kIconSize, kIconSize);

    switch (kind) {
    case PlaylistOutlineModel::RowGroup: {
        QFont font = option.font;
        font.setBold(true);
        painter->setFont(font);
        painter->setPen(color(ColorSecondary, palette));
        painter->drawText(rect.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title);
        break;
    }
    case PlaylistOutlineModel::RowItem: {
        const PlaylistItemPtr item = m_model->itemAt(index);
        // A row whose item the model cannot give keeps only its panel.
        if (!item)
            break;
        // Remote URLs give an empty path, which has no suffix and which the cache answers false at
        // once.
        const QString path = item->URL().isLocalFile() ? item->URL().toLocalFile() : QString();
        const Appearance look = rowAppearance(item->state(), item->isFailedToPlay(), selected,
                                              AppDelegate::isExtension(QFileInfo(path).suffix(), kVideoClass),
                                              m_pathKinds->isDirectory(path).value_or(false));
        const QString duration = item->displayLength();
        const int durationWidth = option.fontMetrics.horizontalAdvance(duration) + 4;
        // Hover replaces the icon and duration with Remove and More; in the 300 px example the
        // title then ends at 273 - 4 = 269.
        if (buttons & ButtonRemove) {
            drawIcon(painter, buttonRect(ButtonRemove, rect).adjusted(2, 2, -2, -2), QStringLiteral("remove"),
                     color(ColorLabel, palette));
            drawIcon(painter, buttonRect(ButtonMore, rect).adjusted(2, 2, -2, -2), QStringLiteral("more"),
                     color(ColorLabel, palette));
            textRect.setRight(buttonRect(ButtonMore, rect).left() - 4);
        } else {
            drawIcon(painter, iconRect, look.icon, color(look.title, palette));
            painter->setPen(color(look.duration, palette));
            painter->drawText(rect.adjusted(0, 0, -kMargin, 0), Qt::AlignRight | Qt::AlignVCenter, duration);
            // The title stops short of the right-aligned duration, whose width carries 4 px extra
            // as a gap.
            textRect.setRight(rect.right() - kMargin - durationWidth);
        }
        painter->setPen(color(look.title, palette));
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(title, Qt::ElideMiddle, textRect.width()));
        break;
    }
    case PlaylistOutlineModel::RowScreen: {
        const Appearance look = screenAppearance(m_model->isCaptured(m_model->screenAt(index)), selected);
        drawIcon(painter, iconRect, look.icon, color(look.title, palette));
        if (buttons & ButtonInfo) {
            drawIcon(painter, buttonRect(ButtonInfo, rect).adjusted(2, 2, -2, -2), QStringLiteral("info"),
                     color(ColorLabel, palette));
            textRect.setRight(buttonRect(ButtonInfo, rect).left() - 4);
        }
        painter->setPen(color(look.title, palette));
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(title, Qt::ElideRight, textRect.width()));
        break;
    }
    case PlaylistOutlineModel::RowEmptyHint:
        painter->setPen(color(ColorTertiary, palette));
        painter->drawText(rect.adjusted(kMargin, 0, -kMargin, 0), Qt::AlignCenter | Qt::TextWordWrap, title);
        break;
    case PlaylistOutlineModel::RowClearButton: {
        QFont font = option.font;
        font.setPixelSize(13);
        painter->setFont(font);
        painter->setPen(MVColors::activeItemTextColor());
        // The label is centred in the same rect editorEvent hit-tests, so the whole rect around it
        // is clickable.
        painter->drawText(buttonRect(ButtonClear, rect), Qt::AlignCenter, title);
        break;
    }
    default:
        break;
    }
    painter->restore();
}

QSize OutlineDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Heights are fixed by the model's constants, group headings having their own; the width never
    // goes below 100.
    const int height = m_model->kindOf(index) == PlaylistOutlineModel::RowGroup
                           ? PlaylistOutlineModel::kGroupRowHeight
                           : PlaylistOutlineModel::kRowHeight;
    return {std::max(option.rect.width(), 100), height};
}

bool OutlineDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                  const QStyleOptionViewItem& option, const QModelIndex& index)
{
    // Only mouse presses and releases are handled here; other events, double clicks included, go
    // to the base class.
    if (event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::MouseButtonPress)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    const QPoint pos = mouse->position().toPoint();
    const QWidget* widget = option.widget;
    // Maps a button's rect to global coordinates through the view widget, or leaves it in widget
    // coordinates without one.
    auto global = [&](const QRect& r) {
        return widget ? QRect(widget->mapToGlobal(r.topLeft()), r.size()) : r;
    };
    QStyleOptionViewItem hovered = option;
    hovered.state |= QStyle::State_MouseOver; // a click is over the row by definition
    // With hover forced the mask matches a hovered paint, so playlist rows' Remove and More can be
    // clicked.
    const int buttons = shownButtons(hovered, index);
    for (const Button button : {ButtonRemove, ButtonMore, ButtonInfo, ButtonClear}) {
        const QRect r = buttonRect(button, option.rect);
        if (!(buttons & button) || !r.contains(pos))
            continue;
        if (event->type() == QEvent::MouseButtonPress)
            return true; // the release acts; the press must not change the selection
        switch (button) {
        case ButtonRemove:
            emit removeClicked(m_model->itemAt(index));
            break;
        case ButtonMore:
            emit moreClicked(index, global(r));
            break;
        case ButtonInfo:
            emit infoClicked(index, global(r));
            break;
        default:
            emit clearClicked();
        }
        return true;
    }
    // A click outside every shown button returns false, so the view handles it as usual.
    return false;
}
