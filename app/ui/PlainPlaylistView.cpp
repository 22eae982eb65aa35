/*
 * Shows the controller's playlist as a flat list of title-and-length rows, and rebuilds that list
 * whenever one of four playlist or playback notifications arrives. Rows are built in playlist
 * order, so row i stands for playlist index i; double-click playback and row removal rely on this
 * to map rows back to items. Buttons and dropped local files go straight to the controller, and a
 * drop is handed over on a later event-loop turn. Of the main-view calls, only titles and status
 * messages are shown, in a label under the list; the rest do nothing.
 */
#include "ui/PlainPlaylistView.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "core/AppDelegate.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace mv {

PlainPlaylistView::PlainPlaylistView(AppDelegate* controller, QWidget* parent)
    : QWidget(parent), m_controller(controller)
{
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);
    m_list = new QListWidget(this);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Keeping drops off the list lets this widget's dragEnterEvent and dropEvent handle every drop
    // over it.
    m_list->setAcceptDrops(false); // drops go to the view
    layout->addWidget(m_list);
    // A double-click plays the row on the chosen receiver (the first one found when none is chosen).
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* row) {
        // row() gives -1 for an item not in the list, and the list may lag behind the playlist, so
        // the index is checked against the playlist before use.
        const int index = m_list->row(row);
        if (m_controller && index >= 0 && std::size_t(index) < m_controller->playlist().size())
            m_controller->playItem(m_controller->playlist()[std::size_t(index)]);
    });
    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    auto* buttons = new QHBoxLayout();
    // Each slot is connected with this view as context, so the connection ends when the view is
    // destroyed.
    auto addButton = [&](const QString& title, auto&& action) {
        auto* button = new QPushButton(title, this);
        connect(button, &QPushButton::clicked, this, action);
        buttons->addWidget(button);
        return button;
    };
    addButton(Localizer::localizedStringForKey(QStringLiteral("playlist.button.add")), [this] {
        if (m_controller)
            m_controller->openFile();
    });
    addButton(Localizer::localizedStringForKey(QStringLiteral("playlist.button.remove")),
              [this] { removeSelectedRows(); });
    addButton(Localizer::localizedStringForKey(QStringLiteral("playlist.button.clear")), [this] {
        if (m_controller)
            m_controller->clearPlaylist();
    });
    addButton(Localizer::localizedStringForKey(QStringLiteral("playlist.button.stop")), [this] {
        if (m_controller)
            m_controller->stopPlayback();
    });
    // The stretch pushes the quit button away from the other buttons, to the far end of the row.
    buttons->addStretch();
    addButton(Localizer::localizedStringForKey(QStringLiteral("playlist.button.quit")),
              [] { QCoreApplication::quit(); });
    layout->addLayout(buttons);

    auto& center = NotificationCenter::defaultCenter();
    // Each of these four notifications triggers a full reload. The tokens are kept for the view's
    // lifetime.
    for (const QString& name :
         {MVNotificationPlaylistDidChange, MVNotificationPlaylistHasBeenCleared,
          MVNotificationMediaInfoPreflightDidFinish, MVNotificationPlayingItemStateDidChange})
        m_observers.push_back(center.addObserver(name, nullptr, [this](const Notification&) { reload(); }));
    // Fills the list once, before any notification has arrived.
    reload();
}

QString PlainPlaylistView::statusText() const
{
    return m_status->text();
}

void PlainPlaylistView::reload()
{
    // Clearing drops every row and the current selection, and the rows are then rebuilt one per
    // playlist entry, in order.
    m_list->clear();
    if (!m_controller)
        return;
    for (const PlaylistItemPtr& item : m_controller->playlist()) {
        QString text = item->title() + QStringLiteral("  ") + item->displayLength();
        // The marker goes on whichever row's item equals the controller's playing item. After
        // playback finishes, a later reload removes it.
        if (item == m_controller->playingItem())
            text.prepend(QStringLiteral("▶ "));
        auto* row = new QListWidgetItem(text, m_list);
        // Local files show their path; any other URL shows in full.
        row->setToolTip(item->URL().isLocalFile() ? item->URL().toLocalFile() : item->URL().toString());
    }
}

void PlainPlaylistView::removeSelectedRows()
{
    if (!m_controller)
        return;
    // selectedRows() returns one index per fully selected row, and the rows are passed on in the
    // order they were selected.
    QList<qsizetype> rows;
    for (const QModelIndex& index : m_list->selectionModel()->selectedRows())
        rows << index.row();
    // A single row uses the single-item call. Several rows go out in one batch call, and an empty
    // selection does nothing.
    if (rows.size() == 1)
        m_controller->removePlaylistItemAtIndex(rows.first());
    else if (!rows.isEmpty())
        m_controller->removePlaylistItemsAtIndexes(rows);
}

void PlainPlaylistView::prepareToStream()
{
    m_status->clear();
}

void PlainPlaylistView::updateUIAfterPlaybackFinish()
{
    // Reloading here also drops the playing marker once the item has finished.
    m_status->clear();
    reload();
}

// The progress value and both button actions are ignored; only the title reaches the status line.
void PlainPlaylistView::setPhaseTitle(const QString& title, double, ButtonAction, ButtonAction)
{
    m_status->setText(title);
}

void PlainPlaylistView::setActionTitle(const QString& title, double, ButtonAction, ButtonAction)
{
    m_status->setText(title);
}

void PlainPlaylistView::updateStatusMessage(const QString& message, bool)
{
    // The flag is ignored; the message replaces whatever the status line held.
    m_status->setText(message);
}

void PlainPlaylistView::dragEnterEvent(QDragEnterEvent* event)
{
    // Drags without URLs are left unaccepted, so Qt never delivers their drop here.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void PlainPlaylistView::dropEvent(QDropEvent* event)
{
    QStringList paths;
    // Non-local URLs are skipped. If nothing local remains, the drop is not accepted.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    if (paths.isEmpty() || !m_controller)
        return;
    event->acceptProposedAction();
    // Out of the drop itself: adding may show an alert, which must not hold the drag source.
    QTimer::singleShot(0, this, [this, paths] {
        // The controller is checked again because the timer fires after the drop has returned; the
        // paths were captured by value.
        if (m_controller)
            m_controller->openFiles(paths);
    });
}

} // namespace mv
