/*
 * Sets up a QTreeView as a flat, headerless playlist outline over a PlaylistOutlineModel, with
 * every group expanded and re-expanded after each model reset. Delete or Backspace, and Return or
 * Enter, become signals instead of view actions. Right-clicks become contextMenuRequested.
 * startDrag() runs internal reorder drags with the model's flag set for their duration. A drag
 * carrying URLs but not the reorder format counts as a file drop, which is always added at the end
 * of the media group. Any other drag goes to QTreeView.
 */
#include "ui/MVOutlineView.h"

#include "ui/PlaylistOutlineModel.h"

#include <QContextMenuEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QScrollBar>

MVOutlineView::MVOutlineView(QWidget* parent) : QTreeView(parent)
{
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setIndentation(0);
    setUniformRowHeights(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(true);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    setExpandsOnDoubleClick(false);
    // scrolled() is emitted on every change of the vertical scroll position.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &MVOutlineView::scrolled);
}

void MVOutlineView::setOutlineModel(PlaylistOutlineModel* model)
{
    m_model = model;
    setModel(model);
    // A reset shows groups collapsed again, so every reset expands them all.
    connect(model, &QAbstractItemModel::modelReset, this, &QTreeView::expandAll);
    expandAll();
}

void MVOutlineView::selectRowAlone(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    setCurrentIndex(index);
    // The Rows flag selects the whole row, and ClearAndSelect drops any earlier selection.
    selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void MVOutlineView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        emit deleteKeyPressed();
        // These keys are consumed here and never reach QTreeView.
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit enterKeyPressed();
        return;
    default:
        QTreeView::keyPressEvent(event);
    }
}

void MVOutlineView::contextMenuEvent(QContextMenuEvent* event)
{
    const QModelIndex index = indexAt(event->pos());
    // Right-clicking an unselected, selectable row makes it the only selection. A click on an
    // already selected row keeps a multi-row selection.
    if (index.isValid() && !selectionModel()->isSelected(index) &&
        (model()->flags(index) & Qt::ItemIsSelectable))
        selectRowAlone(index);
    // The signal is emitted even for empty space, with an invalid index.
    emit contextMenuRequested(index, event->globalPos());
}

void MVOutlineView::startDrag(Qt::DropActions)
{
    // Our own drag: the drop moves the items in the playlist, so nothing is removed afterwards
    // (the default would delete the source rows a second time).
    if (!m_model)
        return;
    QModelIndexList rows = selectionModel()->selectedRows();
    QMimeData* data = m_model->mimeData(rows);
    if (!data)
        return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    // The flag is set only while exec() runs, and exec() blocks until the drag ends.
    m_model->setOwnDragActive(true);
    // Only a move is offered. The result is ignored, so no source rows are removed here.
    drag->exec(Qt::MoveAction, Qt::MoveAction);
    m_model->setOwnDragActive(false);
}

bool MVOutlineView::isFileDrag(const QMimeData* data) const
{
    // The reorder format marks the view's own drags, even ones that also carry URLs.
    return m_model && data && data->hasUrls() &&
           !data->hasFormat(QString::fromLatin1(PlaylistOutlineModel::kReorderMimeType));
}

bool MVOutlineView::acceptsFileDrag(QDropEvent* event) const
{
    const QModelIndex media = m_model->groupIndex(PlaylistOutlineModel::MediaGroup);
    // Row -1 under the media group means append. The source must offer a copy.
    if (!(event->possibleActions() & Qt::CopyAction) ||
        !m_model->canDropMimeData(event->mimeData(), Qt::CopyAction, -1, 0, media)) {
        event->ignore();
        return false;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return true;
}

void MVOutlineView::dragEnterEvent(QDragEnterEvent* event)
{
    if (!isFileDrag(event->mimeData())) {
        QTreeView::dragEnterEvent(event);
        return;
    }
    // The model is told to forget a file drop on each drag enter, before the drag is judged.
    m_model->forgetFileDrop();
    acceptsFileDrag(event);
}

void MVOutlineView::dragMoveEvent(QDragMoveEvent* event)
{
    if (!isFileDrag(event->mimeData())) {
        QTreeView::dragMoveEvent(event);
        return;
    }
    // The files go to the end of the playlist wherever they are dropped.
    acceptsFileDrag(event);
}

void MVOutlineView::dropEvent(QDropEvent* event)
{
    if (!isFileDrag(event->mimeData())) {
        QTreeView::dropEvent(event);
        return;
    }
    // Acceptance is checked again at the drop, and only an accepted drop reaches the model.
    if (acceptsFileDrag(event))
        m_model->dropMimeData(event->mimeData(), Qt::CopyAction, -1, 0,
                              m_model->groupIndex(PlaylistOutlineModel::MediaGroup));
}
