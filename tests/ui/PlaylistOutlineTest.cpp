// The outline of screens and playlist items against a fake controller: the tree, drag and drop at
// the model's level (reorders, file drops, forged payloads), the keys, the context menus, the row
// buttons and what the delegate paints.
#include "ui/MVOutlineView.h"
#include "ui/MainViewController.h"
#include "ui/OutlineDelegate.h"
#include "ui/PathKindCache.h"
#include "ui/PlaylistOutlineModel.h"
#include "ui/ScreenMirroringInfoViewController.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "FakeMainViewHost.h"
#include "MenuTexts.h"
#include "support/TestUtils.h"

namespace {

using mv::test::text;
using mv::test::titles;

// Returns the first action whose text matches exactly, or null; it records no test failure when
// nothing matches.
QAction* actionTitled(QMenu* menu, const QString& title)
{
    for (QAction* action : menu->actions())
        if (action->text() == title)
            return action;
    return nullptr;
}

// Titles of the items in order, used to check the host's list after a drop.
QStringList titlesOf(const std::vector<PlaylistItemPtr>& items)
{
    QStringList result;
    for (const PlaylistItemPtr& item : items)
        result << item->title();
    return result;
}

class Outline : public ::testing::Test
{
protected:
    // Five items titled a to e from the first letter of their names, each 61 s long. Their files
    // are not created, so they are missing on disk until touch() makes one. The view is shown and
    // waited on so rows have real rectangles for clicks, drags and painting.
    void SetUp() override
    {
        mv::UserDefaults::resetStandardForTesting(m_dir.filePath("settings.json"));
        for (const char* name : {"a.mkv", "b.mp3", "c.mp4", "d.mkv", "e.mp3"}) {
            auto item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(m_dir.filePath(name)));
            item->setTitle(QString::fromLatin1(name).left(1));
            item->setLength(61);
            host.items.push_back(item);
        }
        view = std::make_unique<MainViewController>(&host);
        view->resize(360, 480);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        model = view->outlineModel();
    }

    // The two top-level groups; item rows, the empty hint and the clear row are children of the
    // media group.
    QModelIndex media() const { return model->index(PlaylistOutlineModel::MediaGroup, 0); }
    QModelIndex screens() const { return model->index(PlaylistOutlineModel::ScreensGroup, 0); }
    QModelIndex itemRow(int row) const { return model->index(row, 0, media()); }
    // Builds the drag payload the model itself would make for these item rows; it is null when a
    // row is not a playlist item.
    QMimeData* dragOf(QList<int> rows) const
    {
        QModelIndexList indexes;
        for (int row : rows)
            indexes << itemRow(row);
        return model->mimeData(indexes);
    }
    // Creates the file with one byte and returns its full path; any folder in the name must
    // already exist.
    QString touch(const QString& name)
    {
        QFile file(m_dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        return file.fileName();
    }
    // Selects exactly the given rows and makes the first one current without changing the
    // selection.
    void select(QList<QModelIndex> rows)
    {
        view->outlineView()->clearSelection();
        for (const QModelIndex& row : rows)
            view->outlineView()->selectionModel()->select(row, QItemSelectionModel::Select);
        if (!rows.isEmpty())
            view->outlineView()->selectionModel()->setCurrentIndex(rows.first(),
                                                                   QItemSelectionModel::NoUpdate);
    }

    QTemporaryDir m_dir;
    FakeMainViewHost host;
    std::unique_ptr<MainViewController> view;
    PlaylistOutlineModel* model = nullptr;
};

// There are two groups, and the media group holds five items plus the clear row. Item rows are
// selectable and draggable, screen rows only selectable, and the media heading takes drops but
// cannot be selected.
TEST_F(Outline, TreeShape)
{
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->rowCount(screens()), QGuiApplication::screens().size());
    EXPECT_EQ(model->rowCount(media()), 6);
    EXPECT_EQ(model->kindOf(itemRow(5)), PlaylistOutlineModel::RowClearButton);
    EXPECT_EQ(itemRow(0).data().toString(), QStringLiteral("a"));
    EXPECT_EQ(model->flags(itemRow(0)) & (Qt::ItemIsSelectable | Qt::ItemIsDragEnabled),
              Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
    EXPECT_EQ(model->flags(model->index(0, 0, screens())) & (Qt::ItemIsSelectable | Qt::ItemIsDragEnabled),
              Qt::ItemIsSelectable);
    EXPECT_FALSE(model->flags(media()) & Qt::ItemIsSelectable);
    EXPECT_TRUE(model->flags(media()) & Qt::ItemIsDropEnabled);
    EXPECT_EQ(media().data(Qt::SizeHintRole).toSize().height(), 29);
    EXPECT_EQ(itemRow(0).data(Qt::SizeHintRole).toSize().height(), 36);

    // Empty: one hint row, neither selectable nor draggable, with no menu.
    host.items.clear();
    view->reloadPlaylist();
    ASSERT_EQ(model->rowCount(media()), 1);
    EXPECT_EQ(model->kindOf(itemRow(0)), PlaylistOutlineModel::RowEmptyHint);
    EXPECT_EQ(itemRow(0).data().toString(), text("playlistEmptyView.hint"));
    EXPECT_FALSE(model->flags(itemRow(0)) & (Qt::ItemIsSelectable | Qt::ItemIsDragEnabled));
    EXPECT_EQ(view->contextualMenuForRow(itemRow(0)), nullptr);
    EXPECT_EQ(view->contextualMenuForRow(media()), nullptr);
}

// Moving indexes 0 and 2 (a and c) to target 3, before d: b, d and e remain, and both moved items
// sat above the target, so they go in at 3 - 2 = 1, giving b, a, c, d, e at positions 1 and 2. For
// target 5, past the end, 5 - 2 = 3 gives b, d, e, a, c. An item dropped at its own index stays
// put.
TEST_F(Outline, ReorderArithmetic)
{
    const std::vector<QString> list = {"a", "b", "c", "d", "e"};
    struct Case
    {
        QList<qsizetype> indexes;
        qsizetype target;
        std::vector<QString> expected;
        QList<qsizetype> at;
    };
    const Case cases[] = {
        {{0, 2}, 3, {"b", "a", "c", "d", "e"}, {1, 2}}, {{0, 2}, 5, {"b", "d", "e", "a", "c"}, {3, 4}},
        {{4}, 0, {"e", "a", "b", "c", "d"}, {0}},       {{1, 3}, 0, {"b", "d", "a", "c", "e"}, {0, 1}},
        {{2}, 2, {"a", "b", "c", "d", "e"}, {2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PlaylistOutlineModel::reordered(list, c.indexes, c.target), c.expected) << c.target;
        EXPECT_EQ(PlaylistOutlineModel::insertionIndexes(c.indexes, c.target), c.at) << c.target;
    }
}

// a is marked playing before the drag to check that the state travels with a. The payload offers
// the custom reorder type alongside the URI list.
TEST_F(Outline, ReorderDropsMoveOnlyOurOwnValidDrags)
{
    host.items[0]->setState(MVPlaylistItemStatePlaying);
    std::unique_ptr<QMimeData> drag(dragOf({0, 2}));
    ASSERT_TRUE(drag);
    EXPECT_EQ(model->mimeTypes(), (QStringList{"MyCustomOutlineViewPboardType", "text/uri-list"}));

    // Outside a drag of our own view (another process offering the same type): refused.
    EXPECT_FALSE(model->canDropMimeData(drag.get(), Qt::MoveAction, 3, 0, media()));
    EXPECT_FALSE(model->dropMimeData(drag.get(), Qt::MoveAction, 3, 0, media()));

    model->setOwnDragActive(true);
    struct Case
    {
        int row;
        QModelIndex parent;
        bool accepted;
    };
    // Row -1 onto a group, any parent other than the media group, and row 6 past the clear row are
    // refused. Rows 0 and 5, the gap before the clear row, are accepted.
    const Case cases[] = {
        {-1, media(), false}, // onto the group row
        {0, screens(), false}, {0, media(), true},         {5, media(), true},
        {6, media(), false},   {-1, QModelIndex(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(model->canDropMimeData(drag.get(), Qt::MoveAction, c.row, 0, c.parent), c.accepted)
            << c.row;

    // Forged payloads: out of range, repeated, garbage.
    for (const QByteArray& forged : {PlaylistOutlineModel::encodeReorderPayload({0, 9}),
                                     PlaylistOutlineModel::encodeReorderPayload({1, 1}),
                                     PlaylistOutlineModel::encodeReorderPayload({-1}), QByteArray("junk")}) {
        QMimeData data;
        data.setData("MyCustomOutlineViewPboardType", forged);
        EXPECT_FALSE(model->dropMimeData(&data, Qt::MoveAction, 3, 0, media()));
    }
    // Dropped where they are: nothing moved, so the drop fails.
    std::unique_ptr<QMimeData> still(dragOf({1}));
    EXPECT_FALSE(model->dropMimeData(still.get(), Qt::MoveAction, 2, 0, media()));
    EXPECT_EQ(titlesOf(host.items), (QStringList{"a", "b", "c", "d", "e"}));

    // The example: a and c dropped above d.
    ASSERT_TRUE(model->dropMimeData(drag.get(), Qt::MoveAction, 3, 0, media()));
    EXPECT_EQ(titlesOf(host.items), (QStringList{"b", "a", "c", "d", "e"}));
    EXPECT_EQ(view->outlineView()->selectionModel()->selectedRows(),
              (QModelIndexList{itemRow(1), itemRow(2)}));
    EXPECT_EQ(host.items[1]->state(), MVPlaylistItemStatePlaying);
    // At the end (between the last item and the clear row).
    std::unique_ptr<QMimeData> first(dragOf({0}));
    ASSERT_TRUE(model->dropMimeData(first.get(), Qt::MoveAction, 5, 0, media()));
    EXPECT_EQ(titlesOf(host.items), (QStringList{"a", "c", "d", "e", "b"}));
    model->setOwnDragActive(false);

    // Only playlist items are dragged.
    EXPECT_EQ(model->mimeData({itemRow(0), model->index(0, 0, screens())}), nullptr);
    EXPECT_EQ(model->mimeData({itemRow(5)}), nullptr);
}

// One playable file is enough, and the whole list then goes to openFiles, text file included. A
// folder counts when a playable file is inside, even three levels down as in the disc folder. A
// folder holding only text, an empty list and plain text are refused.
TEST_F(Outline, FileDrops)
{
    const QString song = touch("song.flac");
    const QString notes = touch("notes.txt");
    QDir(m_dir.path()).mkdir("folder");
    touch("folder/clip.mp4");
    QDir(m_dir.path()).mkdir("empty");
    touch("empty/readme.txt");
    QDir(m_dir.path()).mkpath("disc/BDMV/STREAM");
    touch("disc/BDMV/STREAM/00001.m2ts");
    struct Case
    {
        QStringList paths;
        bool accepted;
    };
    const Case cases[] = {
        {{song}, true},
        {{notes}, false},
        {{notes, song}, true},
        {{m_dir.filePath("folder")}, true},
        {{m_dir.filePath("disc")}, true},
        {{m_dir.filePath("empty")}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& path : c.paths)
            urls << QUrl::fromLocalFile(path);
        data.setUrls(urls);
        // Cleared in each case, so the check below sees only this drop's call.
        host.calls.clear();
        // The position does not matter for files: onto a screen row too.
        EXPECT_EQ(model->canDropMimeData(&data, Qt::CopyAction, 0, 0, screens()), c.accepted)
            << c.paths.join(',').toStdString();
        EXPECT_EQ(model->dropMimeData(&data, Qt::CopyAction, -1, 0, media()), c.accepted)
            << c.paths.join(',').toStdString();
        // openFiles gets the paths in drop order, joined with commas, exactly when the drop was
        // accepted.
        EXPECT_EQ(host.calls.contains(QStringLiteral("openFiles ") + c.paths.join(',')), c.accepted);
    }
    QMimeData plain;
    plain.setText("hello");
    EXPECT_FALSE(model->canDropMimeData(&plain, Qt::CopyAction, 0, 0, media()));
}

// A drag of files from a file manager: enter, move over the outline, drop; whether each step was
// accepted.
struct DragSteps
{
    bool entered = false;
    bool moved = false;
    bool dropped = false;
};

// Sends enter, then two moves, one pixel lower and then at the point, then the drop. moved is
// overwritten by each move, so only the last counts, and it also needs copy to be the chosen
// action. A refused drag ends with a leave event and dropped false; whileMoving runs between enter
// and the first move.
DragSteps dragFiles(QWidget* viewport, const QStringList& paths, const QPoint& at,
                    const std::function<void()>& whileMoving = {})
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
    // Copy, move and link are all offered, so a true moved shows the view picked copy among them.
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    DragSteps steps;
    QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    steps.entered = enter.isAccepted();
    if (whileMoving)
        whileMoving();
    for (const QPoint& step : {at + QPoint(0, 1), at}) {
        QDragMoveEvent move(step, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        steps.moved = move.isAccepted() && move.dropAction() == Qt::CopyAction;
    }
    if (!steps.moved) {
        QDragLeaveEvent leave;
        QApplication::sendEvent(viewport, &leave);
        return steps;
    }
    QDropEvent drop(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    steps.dropped = drop.isAccepted();
    return steps;
}

TEST_F(Outline, FilesDroppedAnywhereInTheOutlineAreAdded)
{
    const QString song = touch("song.flac");
    QDir(m_dir.path()).mkdir("folder");
    const QString clip = touch("folder/clip.mp4");
    MVOutlineView* outline = view->outlineView();
    QWidget* viewport = outline->viewport();
    // The row right after the items is the clear row, the last one; the assertion makes sure there
    // is room below it for the first place.
    const QRect last = outline->visualRect(itemRow(int(host.items.size())));
    ASSERT_LT(last.bottom() + 20, viewport->height());
    struct Place
    {
        const char* name;
        QPoint at;
    };
    const Place places[] = {
        {"the empty space below the rows", QPoint(viewport->width() / 2, last.bottom() + 20)},
        {"a screen row", outline->visualRect(model->index(0, 0, screens())).center()},
        {"the Screens heading", outline->visualRect(screens()).center()},
        {"the Media heading", outline->visualRect(media()).center()},
        {"a playlist row", outline->visualRect(itemRow(1)).center()},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        host.calls.clear();
        const DragSteps steps = dragFiles(viewport, {song, m_dir.filePath("folder")}, place.at);
        EXPECT_TRUE(steps.entered);
        EXPECT_TRUE(steps.moved);
        EXPECT_TRUE(steps.dropped);
        // The folder is passed as dropped, not expanded into its files.
        EXPECT_EQ(host.calls, QStringList{"openFiles " + song + ',' + m_dir.filePath("folder")});
    }

    // Nothing playable: refused wherever it moves.
    const QString notes = touch("notes.txt");
    host.calls.clear();
    // A text file alone is refused already at the move, so no drop is sent and openFiles is not
    // called.
    EXPECT_FALSE(dragFiles(viewport, {notes}, places[0].at).moved);
    EXPECT_TRUE(host.calls.isEmpty());

    // The folder is looked through once per drag, not at every move: emptied meanwhile, the drag
    // that entered with a clip inside is still taken; the next drag sees the empty folder.
    const QString folder = m_dir.filePath("folder");
    // whileMoving deletes the clip after the enter event and before any move, so the drop is taken
    // only if the folder's contents were judged at enter.
    EXPECT_TRUE(dragFiles(viewport, {folder}, places[0].at, [&] { QFile::remove(clip); }).dropped);
    EXPECT_FALSE(dragFiles(viewport, {folder}, places[0].at).moved);
}

TEST_F(Outline, KeysAndDoubleClick)
{
    QScreen* first = QGuiApplication::screens().value(0);
    ASSERT_NE(first, nullptr);
    MVOutlineView* outline = view->outlineView();
    outline->setFocus();
    const QModelIndex screen = model->index(0, 0, screens());
    // A single click comes first, as a real double-click starts with one.
    auto doubleClick = [&](const QPoint& at) {
        QTest::mouseClick(outline->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(outline->viewport(), Qt::LeftButton, {}, at);
        // QTest counts the button as held after a double-click.
        QTest::mouseRelease(outline->viewport(), Qt::LeftButton, {}, at);
    };

    // Nothing selected: nothing.
    outline->clearSelection();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Delete})
        QTest::keyClick(outline, key);
    EXPECT_TRUE(host.calls.isEmpty()) << host.calls.join(' ').toStdString();

    struct Case
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString call;
    };
    // Delete, Backspace and Shift+Delete each remove the selected rows 1 and 3 in one call. Return
    // and Control+Enter play, and the last play is item b, the first selected row.
    const Case cases[] = {
        {Qt::Key_Delete, Qt::NoModifier, "remove 1,3"},
        {Qt::Key_Backspace, Qt::NoModifier, "remove 1,3"},
        {Qt::Key_Delete, Qt::ShiftModifier, "remove 1,3"},
        {Qt::Key_Return, Qt::NoModifier, "playByForceItem"},
        {Qt::Key_Enter, Qt::ControlModifier, "playByForceItem"},
    };
    for (const Case& c : cases) {
        select({itemRow(1), itemRow(3)});
        host.calls.clear();
        QTest::keyClick(outline, c.key, c.modifiers);
        EXPECT_EQ(host.calls, QStringList{c.call}) << c.key;
    }
    EXPECT_EQ(host.plays.back().first, host.items[1]);

    // Only screens selected: Delete asks nothing; Return mirrors, except the mirrored screen.
    select({screen});
    host.calls.clear();
    QTest::keyClick(outline, Qt::Key_Delete);
    EXPECT_TRUE(host.calls.isEmpty());
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_EQ(host.calls, QStringList{"startMirroringScreen"});
    host.mirroring = true;
    host.mirrored = first;
    host.calls.clear();
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_TRUE(host.calls.isEmpty());
    host.mirroring = false;

    // A double-click on a row: an item goes the road that offers to locate a missing file; a screen
    // row starts mirroring it.
    host.calls.clear();
    // The rectangle must be non-empty for the click to land on the row.
    const QRect itemRect = outline->visualRect(itemRow(2));
    ASSERT_FALSE(itemRect.isEmpty());
    doubleClick(itemRect.center());
    EXPECT_TRUE(host.calls.contains("playByForceOrShowLocateDialogIfNotFoundItem"))
        << host.calls.join(' ').toStdString();
    EXPECT_FALSE(host.calls.contains("playByForceItem"));
    EXPECT_EQ(host.plays.back().first, host.items[2]);
    host.calls.clear();
    doubleClick(outline->visualRect(screen).center());
    EXPECT_EQ(host.calls, QStringList{"startMirroringScreen"});
    EXPECT_EQ(host.mirrors.back(), first);
}

// Clicking row 2 makes it current, then an item is appended and a reload notification is posted.
// Return must still play item c at index 2, and Down must move to row 3. Each pass adds one more
// item.
TEST_F(Outline, ReturnPlaysTheClickedRowAfterTheListReloads)
{
    MVOutlineView* outline = view->outlineView();
    outline->setFocus();
    // Each of the reloads the program makes: the list changed, a duration arrived, a file came in.
    const QString reloads[] = {MVNotificationPlaylistDidChange, MVNotificationMediaInfoPreflightDidFinish};
    for (const QString& reload : reloads) {
        SCOPED_TRACE(reload.toStdString());
        QTest::mouseClick(outline->viewport(), Qt::LeftButton, {}, outline->visualRect(itemRow(2)).center());
        host.items.push_back(std::make_shared<PlaylistItem>(QUrl::fromLocalFile(m_dir.filePath("new.mkv"))));
        mv::NotificationCenter::defaultCenter().post(reload);
        host.calls.clear();
        QTest::keyClick(outline, Qt::Key_Return);
        ASSERT_EQ(host.calls, QStringList{"playByForceItem"});
        EXPECT_EQ(host.plays.back().first, host.items[2]);
        // Down goes on from the same row.
        QTest::keyClick(outline, Qt::Key_Down);
        EXPECT_EQ(outline->currentIndex(), itemRow(3));
    }
}

TEST_F(Outline, ItemAndScreenMenus)
{
    // a.mkv is a video, so its menu can offer Subtitles; the host is given one subtitle entry and
    // one audio entry for the menus.
    const PlaylistItemPtr item = host.items[0]; // a.mkv: a video
    MVTrackMenuEntry english;
    english.title = QStringLiteral("English");
    host.subtitles.append(english);
    MVTrackMenuEntry track;
    track.title = QStringLiteral("Track 1");
    host.audio.append(track);
    // The entries as the user reads them: a text missing from the strings table shows its key.
    const QStringList idle = {"Start Streaming", "-", "Delete", "Delete All", "Show in Folder"};
    struct Case
    {
        MVPlaylistItemState state;
        int senderState;
        QStringList head;
    };
    const QStringList tail = {"-",         "Delete", "Delete All", "Show in Folder",   "-",
                              "Subtitles", "Audio",  "-",          "Media Information"};
    // With sender state 10, a playing item offers Pause and a paused one Play; with state 3, only
    // Stop Streaming heads the menu. The rest is the same in all three cases.
    const Case cases[] = {
        {MVPlaylistItemStatePlaying, 10, {"Pause", "Stop Streaming"}},
        {MVPlaylistItemStatePaused, 10, {"Play", "Stop Streaming"}},
        {MVPlaylistItemStatePlaying, 3, {"Stop Streaming"}},
    };
    for (const Case& c : cases) {
        item->setState(c.state);
        host.state = c.senderState;
        std::unique_ptr<QMenu> menu(view->contextualMenuForPlaylistItem(item, true));
        EXPECT_EQ(titles(menu.get()), c.head + tail) << int(c.state);
    }
    // An audio file shows no subtitles; no tracks at all: no track separator.
    host.items[1]->setState(MVPlaylistItemStatePlaying);
    host.audio.clear();
    std::unique_ptr<QMenu> audio(view->contextualMenuForPlaylistItem(host.items[1], true));
    EXPECT_EQ(titles(audio.get()), (QStringList{"Stop Streaming", "-", "Delete", "Delete All",
                                                "Show in Folder", "-", "Media Information"}));
    item->setState(MVPlaylistItemStateNotPlaying);
    host.items[1]->setState(MVPlaylistItemStateNotPlaying);
    // Not playing: Start Streaming heads the menu, and the track and information sections are left
    // out.
    std::unique_ptr<QMenu> menu(view->contextualMenuForPlaylistItem(item, true));
    EXPECT_EQ(titles(menu.get()), idle);

    // The actions carry the item: a reload while the menu is open does not retarget them.
    std::rotate(host.items.begin(), host.items.begin() + 1, host.items.end());
    view->reloadPlaylist();
    host.calls.clear();
    actionTitled(menu.get(), "Start Streaming")->trigger();
    EXPECT_EQ(host.plays.back().first, item);
    // Built with false this time, the menu still offers Delete and Delete All, and each names its
    // target in the host's calls.
    std::unique_ptr<QMenu> more(view->contextualMenuForPlaylistItem(item, false));
    actionTitled(more.get(), "Delete")->trigger();
    EXPECT_EQ(host.calls.last(), QStringLiteral("removePlaylistItem a"));
    actionTitled(more.get(), "Delete All")->trigger();
    EXPECT_EQ(host.calls.last(), QStringLiteral("clearPlaylist"));

    // Show in Finder: a missing file alerts; a present one closes the popover and is revealed.
    host.calls.clear();
    // a.mkv has not been created yet, so Show in Folder only alerts; after touch(), it closes the
    // popover before revealing the file.
    actionTitled(more.get(), "Show in Folder")->trigger();
    EXPECT_EQ(host.calls, QStringList{"alert " + text("alertFileDoesNotExistTitle")});
    host.calls.clear();
    touch("a.mkv");
    actionTitled(more.get(), "Show in Folder")->trigger();
    EXPECT_EQ(host.calls, (QStringList{"closePopover", "revealFile " + m_dir.filePath("a.mkv")}));

    // Screens: start, or stop the mirrored one.
    QScreen* first = QGuiApplication::screens().value(0);
    std::unique_ptr<QMenu> start(view->contextualMenuForScreen(first));
    EXPECT_EQ(titles(start.get()), QStringList{"Start Mirroring"});
    start->actions().first()->trigger();
    EXPECT_EQ(host.mirrors.back(), first);
    host.mirroring = true;
    host.mirrored = first;
    std::unique_ptr<QMenu> stop(view->contextualMenuForScreen(first));
    EXPECT_EQ(titles(stop.get()), QStringList{"Stop Mirroring"});
    stop->actions().first()->trigger();
    // Stopping mirroring goes through the host's stopPlayback.
    EXPECT_EQ(host.calls.last(), QStringLiteral("stopPlayback"));
}

TEST_F(Outline, RightClickSelectsTheRowAlone)
{
    MVOutlineView* outline = view->outlineView();
    // Two rows are selected, then context menu events are sent straight to the viewport at row
    // centres.
    select({itemRow(0), itemRow(1)});
    // Inside the selection: kept.
    QContextMenuEvent inside(QContextMenuEvent::Mouse, outline->visualRect(itemRow(1)).center(),
                             outline->viewport()->mapToGlobal(outline->visualRect(itemRow(1)).center()));
    QApplication::sendEvent(outline->viewport(), &inside);
    EXPECT_EQ(outline->selectionModel()->selectedRows().size(), 2);
    // Another row: it alone.
    QContextMenuEvent other(QContextMenuEvent::Mouse, outline->visualRect(itemRow(3)).center(),
                            outline->viewport()->mapToGlobal(outline->visualRect(itemRow(3)).center()));
    QApplication::sendEvent(outline->viewport(), &other);
    EXPECT_EQ(outline->selectionModel()->selectedRows(), QModelIndexList{itemRow(3)});
    // A group row is never selected.
    QContextMenuEvent group(QContextMenuEvent::Mouse, outline->visualRect(media()).center(),
                            outline->viewport()->mapToGlobal(outline->visualRect(media()).center()));
    QApplication::sendEvent(outline->viewport(), &group);
    EXPECT_EQ(outline->selectionModel()->selectedRows(), QModelIndexList{itemRow(3)});
    // The events open menus named playlistItemMenu; they are closed so none is left open for later
    // tests.
    for (QMenu* menu : view->findChildren<QMenu*>(QStringLiteral("playlistItemMenu")))
        menu->close();
}

TEST_F(Outline, RowAppearance)
{
    using D = OutlineDelegate;
    // Each case gives the item state and whether it failed to play, is selected, is a video and is
    // a folder, followed by the expected two colours and icon.
    struct Case
    {
        MVPlaylistItemState state;
        bool failed, selected, video, dir;
        D::Appearance expected;
    };
    // A failed item is dimmed to tertiary with the not-found icon even when selected. Playing or
    // paused items use the active colour, or the label colour with the selected icons when
    // selected. Otherwise a video or a folder gets the video icon, and anything else the audio
    // icon.
    const Case cases[] = {
        {MVPlaylistItemStatePlaying,
         false,
         false,
         true,
         false,
         {D::ColorActive, D::ColorSecondary, "itemStateIconPlaying"}},
        {MVPlaylistItemStatePlaying,
         false,
         true,
         true,
         false,
         {D::ColorLabel, D::ColorSecondary, "selectedItemStateIconPlaying"}},
        {MVPlaylistItemStatePaused,
         false,
         false,
         false,
         false,
         {D::ColorActive, D::ColorSecondary, "itemStateIconPaused"}},
        {MVPlaylistItemStatePaused,
         false,
         true,
         false,
         false,
         {D::ColorLabel, D::ColorSecondary, "selectedItemStateIconPaused"}},
        {MVPlaylistItemStateNotPlaying,
         true,
         true,
         true,
         false,
         {D::ColorTertiary, D::ColorTertiary, "iconPlaylistItemNotFound"}},
        {MVPlaylistItemStateNotPlaying,
         false,
         false,
         true,
         false,
         {D::ColorLabel, D::ColorSecondary, "iconPlaylistItemVideo"}},
        {MVPlaylistItemStateNotPlaying,
         false,
         false,
         false,
         true,
         {D::ColorLabel, D::ColorSecondary, "iconPlaylistItemVideo"}},
        {MVPlaylistItemStateNotPlaying,
         false,
         true,
         false,
         false,
         {D::ColorLabel, D::ColorSecondary, "iconPlaylistItemAudio"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(D::rowAppearance(c.state, c.failed, c.selected, c.video, c.dir), c.expected)
            << c.expected.icon.toStdString();
    // A screen row takes the playing look when its first argument is true, with the selected icon
    // when the second is also true, and the screen icon otherwise.
    EXPECT_EQ(D::screenAppearance(true, false),
              (D::Appearance{D::ColorActive, D::ColorSecondary, "itemStateIconPlaying"}));
    EXPECT_EQ(D::screenAppearance(true, true),
              (D::Appearance{D::ColorLabel, D::ColorSecondary, "selectedItemStateIconPlaying"}));
    EXPECT_EQ(D::screenAppearance(false, true),
              (D::Appearance{D::ColorLabel, D::ColorSecondary, "iconScreen"}));
}

TEST_F(Outline, RowIconsTellVideoAudioMissingAndScreenApartInLightAndDark)
{
    // c fails to play, so its row paints the missing look; the fourth row is the first screen.
    host.items[2]->setFailedToPlay(true);
    const QModelIndex rows[] = {itemRow(0), itemRow(1), itemRow(2), model->index(0, 0, screens())};
    const char* kinds[] = {"video", "audio", "missing", "screen"};
    // Two text colours, black and light grey, each painted on the contrasting base: white under
    // black, near black under light grey.
    for (const QColor& text : {QColor(Qt::black), QColor(235, 235, 235)}) {
        const QColor base = text.lightness() > 128 ? QColor(30, 30, 32) : QColor(Qt::white);
        QStyleOptionViewItem option;
        option.initFrom(view->outlineView()->viewport());
        option.widget = nullptr;
        option.state = QStyle::State_Enabled;
        option.palette.setColor(QPalette::Text, text);
        option.rect = QRect(0, 0, 300, PlaylistOutlineModel::kRowHeight);
        // The icon sits left of the title.
        std::vector<QImage> icons;
        for (const QModelIndex& row : rows) {
            QImage image(option.rect.size(), QImage::Format_RGB32);
            image.fill(base);
            QPainter painter(&image);
            view->outlineDelegate()->paint(&painter, option, row);
            painter.end();
            // The crop is 28 pixels wide and the full row height.
            icons.push_back(image.copy(0, 0, 28, image.height()));
        }
        for (size_t i = 0; i < icons.size(); ++i) {
            SCOPED_TRACE(kinds[i]);
            // Every pair of the four icons must differ.
            for (size_t j = i + 1; j < icons.size(); ++j)
                EXPECT_NE(icons[i], icons[j]) << "the same image as " << kinds[j];
            // Drawn in the palette's text colour, so it shows on either background (a missing
            // file's is dimmed, as its title).
            int darkest = 255 * 3, lightest = 0;
            // Sums of red, green and blue, from 0 to 765, for the darkest and the lightest pixel
            // of the crop.
            for (int y = 0; y < icons[i].height(); ++y)
                for (int x = 0; x < icons[i].width(); ++x) {
                    const QColor pixel = icons[i].pixelColor(x, y);
                    const int sum = pixel.red() + pixel.green() + pixel.blue();
                    darkest = std::min(darkest, sum);
                    lightest = std::max(lightest, sum);
                }
            const int textSum = text.red() + text.green() + text.blue();
            // With black text, the darkest pixel must be within 60 of 0; with light text, whose
            // sum is 705, the lightest must be within 60 of 705. Row 2, the missing file, is
            // exempt from that check, but every icon needs a spread above 120 against its
            // background.
            const int reached = text.lightness() > 128 ? lightest : darkest;
            if (i != 2) {
                EXPECT_LT(std::abs(reached - textSum), 60);
            }
            EXPECT_GT(lightest - darkest, 120);
        }
    }
}

TEST_F(Outline, PaintingNeverWaitsForTheDisk)
{
    // A network mount that hangs: every look at a path waits until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::set<std::thread::id> threads;
    QStringList asked;
    view->outlineDelegate()->pathKinds()->setProbe([&](const QString& path) {
        {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            asked << QFileInfo(path).fileName();
        }
        released.wait();
        return path.endsWith(QLatin1String("d.mkv")); // as if it were a folder
    });
    view->reloadPlaylist();
    QElapsedTimer clock;
    clock.start();
    // Grabbing the viewport paints every row, and it must finish within two seconds while all
    // probes are still blocked, so painting may not wait on the probe itself.
    view->outlineView()->viewport()->grab();
    EXPECT_LT(clock.elapsed(), 2000);
    release.set_value();
    // Once released, the cache must learn that d.mkv is a folder. The probe must never have run on
    // the test thread, and a.mkv must have been asked about.
    ASSERT_TRUE(mv::test::waitUntil(
        [&] { return view->outlineDelegate()->pathKinds()->isDirectory(m_dir.filePath("d.mkv")) == true; }));
    std::lock_guard lock(mutex);
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
    EXPECT_TRUE(asked.contains(QStringLiteral("a.mkv")));
}

TEST_F(Outline, HoverButtons)
{
    MVOutlineView* outline = view->outlineView();
    OutlineDelegate* delegate = view->outlineDelegate();
    // Asks the delegate which buttons a row shows, hovered or not.
    auto shown = [&](const QModelIndex& index, bool hovered) {
        QStyleOptionViewItem option;
        option.initFrom(outline->viewport());
        option.rect = outline->visualRect(index);
        option.state = hovered ? QStyle::State_MouseOver : QStyle::State_None;
        return delegate->shownButtons(option, index);
    };
    EXPECT_EQ(shown(itemRow(0), true), OutlineDelegate::ButtonRemove | OutlineDelegate::ButtonMore);
    EXPECT_EQ(shown(itemRow(0), false), OutlineDelegate::ButtonNone);
    const QModelIndex screen = model->index(0, 0, screens());
    EXPECT_EQ(shown(screen, true), OutlineDelegate::ButtonInfo);
    EXPECT_EQ(shown(screen, false), OutlineDelegate::ButtonNone);

    // The point is the centre of the button's rectangle as OutlineDelegate places it within the
    // row.
    auto click = [&](const QModelIndex& index, OutlineDelegate::Button button) {
        const QPoint at = OutlineDelegate::buttonRect(button, outline->visualRect(index)).center();
        QTest::mouseMove(outline->viewport(), at);
        QTest::mouseClick(outline->viewport(), Qt::LeftButton, {}, at);
    };
    // Info: the tip opens, the button stays while it is open, a second click closes it.
    click(screen, OutlineDelegate::ButtonInfo);
    ASSERT_NE(view->tipPopover(), nullptr);
    EXPECT_TRUE(view->tipPopover()->isVisible());
    EXPECT_EQ(shown(screen, false), OutlineDelegate::ButtonInfo);
    click(screen, OutlineDelegate::ButtonInfo);
    EXPECT_FALSE(view->tipPopover()->isVisible());
    EXPECT_EQ(shown(screen, false), OutlineDelegate::ButtonNone);

    // Remove: the controller removes the item (after its confirmation) and the rows follow.
    const PlaylistItemPtr second = host.items[1];
    click(itemRow(1), OutlineDelegate::ButtonRemove);
    EXPECT_EQ(host.calls.last(), QStringLiteral("removePlaylistItem b"));
    // Five media rows after the removal: four items and the clear row.
    EXPECT_EQ(model->rowCount(media()), 5);
    host.removeAnswer = false; // declined: nothing changes
    click(itemRow(1), OutlineDelegate::ButtonRemove);
    EXPECT_EQ(model->rowCount(media()), 5);

    // More: the row alone is selected and its menu pops up.
    click(itemRow(2), OutlineDelegate::ButtonMore);
    EXPECT_EQ(outline->selectionModel()->selectedRows(), QModelIndexList{itemRow(2)});
    QMenu* menu = view->findChild<QMenu*>(QStringLiteral("playlistItemMenu"));
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    menu->close();

    // Clear.
    click(itemRow(4), OutlineDelegate::ButtonClear);
    EXPECT_EQ(host.calls.last(), QStringLiteral("clearPlaylist"));
}

} // namespace
