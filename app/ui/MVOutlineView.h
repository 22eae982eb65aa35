#pragma once

#include <QTreeView>

class PlaylistOutlineModel;

// The outline of screens and playlist items. It has no state of its own: it turns Delete
// (Backspace or forward delete) and Return (or Enter) into signals, whatever modifiers are held;
// a right-click first selects an unselected selectable row alone and then asks for the row's menu;
// it starts reorder drags itself so that a finished move never removes rows (the model moves the
// items when the drop arrives); files dragged in from outside may be dropped anywhere in it, on a
// row or on the empty space below; it keeps the groups expanded and reports scrolling.
class MVOutlineView : public QTreeView
{
    Q_OBJECT
public:
    explicit MVOutlineView(QWidget* parent = nullptr);

    void setOutlineModel(PlaylistOutlineModel* model);
    PlaylistOutlineModel* outlineModel() const { return m_model; }
    // Replaces the selection by the row.
    void selectRowAlone(const QModelIndex& index);

signals:
    void deleteKeyPressed();
    void enterKeyPressed();
    // `index` may be invalid (no row under the pointer).
    void contextMenuRequested(const QModelIndex& index, const QPoint& globalPos);
    void scrolled();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void drawBranches(QPainter*, const QRect&, const QModelIndex&) const override {}

private:
    // A drag of files from outside (not one of our own reorders).
    bool isFileDrag(const QMimeData* data) const;
    bool acceptsFileDrag(QDropEvent* event) const;

    PlaylistOutlineModel* m_model = nullptr;
};
