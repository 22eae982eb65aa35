// Files dragged from another program onto the popover's outline, on a real X server: the test
// program runs itself twice under Xvfb, once as the popover and once as a small drag source that
// takes the activation on a press as a file manager does under a window manager, and xdotool
// moves the pointer. XDND messages pass between the two processes as they would for a user.
#include "core/AppDelegate.h"
#include "core/StreamingInterface.h"
#include "core/SystemHooks.h"
#include "platform/UserDefaults.h"
#include "ui/AppDelegatePanelHost.h"
#include "ui/MVOutlineView.h"
#include "ui/MainViewController.h"
#include "ui/PopoverWindow.h"
#include "ui/StatusItemPopover.h"

#include <QApplication>
#include <QDrag>
#include <QFile>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QUrl>
#include <QWindow>
#include <gtest/gtest.h>

#include <cstdio>

#include <unistd.h>

#include "support/PeerNetwork.h"
#include "support/TestUtils.h"
#include "support/XvfbServer.h"

#include "XembedTray.h"

namespace {

constexpr const char* kRole = "MIRVANE_EXTERNAL_DROP_ROLE";
constexpr const char* kSourceFile = "MIRVANE_EXTERNAL_DROP_FILE";
constexpr const char* kTrayIcon = "MIRVANE_EXTERNAL_DROP_TRAY_ICON";
constexpr const char* kDropOn = "MIRVANE_EXTERNAL_DROP_ON"; // "outline" or "icon"
constexpr const char* kDraggedName = "MIRVANE_EXTERNAL_DROP_NAME"; // the dragged file's name

QString role()
{
    return qEnvironmentVariable(kRole);
}

void say(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// A window that drags one file, like a file manager: a press takes the activation (a window
// manager's click to focus), a move past the drag distance starts the drag.
class DragSource : public QWidget
{
public:
    explicit DragSource(QString path) : m_path(std::move(path))
    {
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    }
    bool finished() const { return m_finished; }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        activateWindow();
        m_press = event->position().toPoint();
        say(QStringLiteral("pressed"));
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (m_started || !(event->buttons() & Qt::LeftButton) ||
            (event->position().toPoint() - m_press).manhattanLength() < QApplication::startDragDistance())
            return;
        m_started = true;
        auto* drag = new QDrag(this);
        auto* data = new QMimeData();
        data->setUrls({QUrl::fromLocalFile(m_path)});
        drag->setMimeData(data);
        say(QStringLiteral("dragging"));
        const Qt::DropAction action =
            drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction);
        say(QStringLiteral("dropped %1").arg(int(action)));
        m_finished = true;
    }

private:
    QString m_path;
    QPoint m_press;
    bool m_started = false;
    bool m_finished = false;
};

struct NoHooks : mv::SystemHooks
{
    void updateMenuBarItemToolTip() override {}
};

struct NoStreaming : mv::StreamingInterface
{
    void stopPlayback() override {}
    void doStopPlayback() override {}
    void playItem(const std::shared_ptr<PlaylistItem>&) override {}
    void playByForceItem(const std::shared_ptr<PlaylistItem>&) override {}
    void removeFromStoppedItemsItem(const std::shared_ptr<PlaylistItem>&) override {}
    void airPlayDeviceDidRequestSubtitles(const QVariantMap&) override {}
};

// Counts the drag events that reach a widget.
struct DragCounter : QObject
{
    int drags = 0;
    int drops = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove)
            ++drags;
        if (event->type() == QEvent::Drop)
            ++drops;
        return false;
    }
};

// Runs xdotool with the arguments and waits for it while the event loop goes on (the drag's
// messages must be answered meanwhile).
bool xdotool(const QStringList& arguments)
{
    QProcess process;
    process.start(QStandardPaths::findExecutable(QStringLiteral("xdotool")), arguments);
    if (!process.waitForStarted(mv::test::scaledMs(10000)))
        return false;
    mv::test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(20));
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Runs this test program again under the display, as the popover (`which`: the inner test's
// name); the event loop goes on meanwhile (a tray of this process may have to answer).
void runInner(const QString& display, const char* which, const QProcessEnvironment& extra = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert(kRole, "popover");
    environment.insert(extra);
    QProcess inner;
    inner.setProcessEnvironment(environment);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=PopoverExternalDropInner.%1").arg(QString::fromLatin1(which))});
    ASSERT_TRUE(inner.waitForStarted(mv::test::scaledMs(10000)));
    const bool finished =
        mv::test::waitUntil([&] { return inner.state() == QProcess::NotRunning; }, std::chrono::seconds(120));
    const QString output = QString::fromLocal8Bit(inner.readAll());
    if (!finished)
        inner.kill();
    ASSERT_TRUE(finished) << "the inner test did not finish:\n" << output.toStdString();
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// The outer tests: a private X server, and xdotool for the pointer.
class PopoverExternalDrop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!role().isEmpty())
            GTEST_SKIP() << "inner run";
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            MV_PEER_SKIP_OR_FAIL("xdotool is not installed (scripts/setup installs it)");
        xvfb = std::make_unique<mv::test::XvfbServer>();
        if (!xvfb->available())
            MV_PEER_SKIP_OR_FAIL(xvfb->reason().toStdString());
    }
    std::unique_ptr<mv::test::XvfbServer> xvfb;
};

TEST_F(PopoverExternalDrop, FilesDraggedFromAnotherProgramLandOnTheOutlineOfTheOpenPopover)
{
    runInner(xvfb->display(), "DropOnTheOpenPopover");
}

TEST_F(PopoverExternalDrop, WithoutATrayTheOrdinaryWindowTakesTheDrop)
{
    runInner(xvfb->display(), "DropOnTheOrdinaryWindow");
}

// With an XEmbed tray (a window of ours inside the tray): a drag that reaches the tray icon opens
// the popover; the files join the playlist whether they are dropped on its outline or on the icon.
TEST_F(PopoverExternalDrop, ADragOverTheTrayIconOpensThePopoverForTheDrop)
{
    mv::test::XembedTray tray(xvfb->display(), QRect(900, 0, 60, 24));
    ASSERT_TRUE(tray.available()) << tray.reason().toStdString();
    struct Case
    {
        const char* dropOn;
        const char* file;
    };
    // A file that holds nothing playable is refused by the icon as by the outline: the popover
    // does not open for it, and nothing is added (nor an alert shown).
    const Case cases[] = {{"outline", "song.mp3"}, {"icon", "song.mp3"}, {"icon", "notes.txt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dropOn) + " " + c.file);
        QProcessEnvironment extra;
        extra.insert(kTrayIcon,
                     QStringLiteral("%1,%2").arg(tray.iconCentre().x()).arg(tray.iconCentre().y()));
        extra.insert(kDropOn, QString::fromLatin1(c.dropOn));
        extra.insert(kDraggedName, QString::fromLatin1(c.file));
        runInner(xvfb->display(), "DragOverTheTrayIcon", extra);
        EXPECT_TRUE(tray.hasIcon());
    }
}

TEST(PopoverExternalDropSource, DragsAFile)
{
    if (role() != QStringLiteral("source"))
        GTEST_SKIP() << "started by PopoverExternalDropInner";
    DragSource source(qEnvironmentVariable(kSourceFile));
    source.setGeometry(20, 20, 200, 150);
    source.show();
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return source.windowHandle() && source.windowHandle()->isExposed(); }));
    const QPoint centre = source.mapToGlobal(source.rect().center());
    say(QStringLiteral("ready %1 %2").arg(centre.x()).arg(centre.y()));
    ASSERT_TRUE(mv::test::waitUntil([&] { return source.finished(); }, std::chrono::seconds(90)));
    // The drop's receiver asks for the data after the drag has ended here: this program stays
    // until the test closes its input, as a file manager would.
    bool inputClosed = false;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            inputClosed = true;
            input.setEnabled(false);
        }
    });
    EXPECT_TRUE(mv::test::waitUntil([&] { return inputClosed; }, std::chrono::seconds(90)));
}

// The popover of the program's wiring under Xvfb (with a tray when there is one), a file to drag,
// the drag source and the pointer.
class DropRig
{
public:
    // `tray`: the frameless popover of a tray; else the ordinary window shown without one.
    explicit DropRig(bool tray = true)
    {
        mv::UserDefaults::resetStandardForTesting(m_folder.filePath("settings.json"));
        song = m_folder.filePath(qEnvironmentVariable(kDraggedName, QStringLiteral("song.mp3")));
        QFile file(song);
        if (file.open(QIODevice::WriteOnly))
            file.write("x");
        view = new MainViewController(&host);
        // With a tray the popover is the frameless window that closes when the user goes to
        // another program (also when no tray turns up on the display).
        popover = std::make_unique<mv::StatusItemPopover>(&controller, view, tray);
        AppDelegate::Services services;
        services.mainView = view;
        services.popover = popover.get();
        services.systemHooks = &hooks;
        services.streaming = &streaming;
        controller.setServices(services);
        controller.applicationDidFinishLaunching({"auto"});
    }
    ~DropRig()
    {
        m_source.closeWriteChannel();
        if (!m_source.waitForFinished(mv::test::scaledMs(10000)))
            m_source.kill();
        controller.applicationWillTerminate();
        popover.reset();
        mv::UserDefaults::resetStandardForTesting();
    }

    static bool isActive() { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

    bool showPopover()
    {
        controller.showPopover();
        popover->window()->move(420, 60);
        return mv::test::waitUntil(isActive);
    }

    // Starts the drag source; answers the centre of its window.
    QPoint startSource()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kRole, "source");
        environment.insert(kSourceFile, song);
        m_source.setProcessEnvironment(environment);
        m_source.start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--gtest_filter=PopoverExternalDropSource.*")});
        if (!m_source.waitForStarted(mv::test::scaledMs(10000)) || !sourceSaid(QStringLiteral("ready ")))
            return {};
        const QStringList ready = m_sourceOutput.mid(m_sourceOutput.indexOf(QStringLiteral("ready ")))
                                      .section(u'\n', 0, 0)
                                      .split(u' ');
        return ready.size() == 3 ? QPoint(ready[1].toInt(), ready[2].toInt()) : QPoint();
    }

    bool sourceSaid(const QString& word)
    {
        return mv::test::waitUntil([&] {
            m_sourceOutput += QString::fromLocal8Bit(m_source.readAllStandardOutput());
            return m_sourceOutput.contains(word);
        });
    }
    std::string sourceOutput() const { return m_sourceOutput.toStdString(); }

    // Presses the button beside `start` and moves onto it, which starts the drag.
    bool beginDrag(const QPoint& start)
    {
        return xdotool({"mousemove", number(start.x() - 30), number(start.y()), "mousedown", "1"}) &&
               sourceSaid(QStringLiteral("pressed")) &&
               xdotool({"mousemove", number(start.x()), number(start.y())}) &&
               sourceSaid(QStringLiteral("dragging"));
    }

    // Moves the drag onto the outline (by way of `from`) and lets go; answers whether the drag
    // events reached the outline.
    bool dropOnTheOutline(const QPoint& from)
    {
        QWidget* outline = view->outlineView()->viewport();
        outline->installEventFilter(&counter);
        const QPoint target = outline->mapToGlobal(outline->rect().center());
        if (!xdotool(
                {"mousemove", number((from.x() + target.x()) / 2), number((from.y() + target.y()) / 2)}) ||
            !xdotool({"mousemove", number(target.x()), number(target.y())}) ||
            !mv::test::waitUntil([&] { return counter.drags > 0; }))
            return false;
        return xdotool({"mousemove", number(target.x() + 4), number(target.y() + 4)}) &&
               xdotool({"mouseup", "1"});
    }

    static QString number(int value) { return QString::number(value); }

    AppDelegate controller;
    NoHooks hooks;
    NoStreaming streaming;
    mv::AppDelegatePanelHost host{controller};
    MainViewController* view = nullptr;
    std::unique_ptr<mv::StatusItemPopover> popover;
    DragCounter counter;
    QString song;

private:
    QTemporaryDir m_folder;
    QProcess m_source;
    QString m_sourceOutput;
};

TEST(PopoverExternalDropInner, DropOnTheOpenPopover)
{
    if (role() != QStringLiteral("popover"))
        GTEST_SKIP() << "runs under Xvfb, started by PopoverExternalDrop";
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    DropRig rig;
    mv::StatusItemPopover& popover = *rig.popover;
    ASSERT_TRUE(rig.showPopover()) << "the popover did not take the activation";
    const QPoint start = rig.startSource();
    ASSERT_FALSE(start.isNull()) << rig.sourceOutput();

    // A plain click in the other program still closes the popover.
    ASSERT_TRUE(xdotool({"mousemove", DropRig::number(start.x()), DropRig::number(start.y()), "click", "1"}));
    EXPECT_TRUE(mv::test::waitUntil([&] { return !popover.isShown(); })) << "a click elsewhere left it open";
    ASSERT_TRUE(rig.showPopover()) << "the popover did not take the activation again";

    // The press that starts the drag takes the activation away; the popover stays open while the
    // button is held.
    ASSERT_TRUE(rig.beginDrag(start)) << rig.sourceOutput();
    ASSERT_TRUE(mv::test::waitUntil([] { return !DropRig::isActive(); }))
        << "the drag source did not take the activation";
    mv::test::waitUntil([&] { return popover.isHeldOpenForPointer() || !popover.isShown(); });
    ASSERT_TRUE(popover.isShown()) << "the popover closed when the drag began";

    ASSERT_TRUE(rig.dropOnTheOutline(start)) << "the drag did not reach the outline";
    EXPECT_TRUE(mv::test::waitUntil([&] { return rig.controller.playlist().size() == 1; }))
        << "the dropped file did not join the playlist (drag events " << rig.counter.drags << ", drops "
        << rig.counter.drops << ")";
    EXPECT_TRUE(rig.sourceSaid(QStringLiteral("dropped 1"))) << rig.sourceOutput(); // copied
    ASSERT_TRUE(mv::test::waitUntil([&] { return !popover.isHeldOpenForPointer(); }));
    EXPECT_TRUE(popover.isShown()) << "the popover closed after the drop";
    // It takes the activation back, so that the next click elsewhere closes it.
    EXPECT_TRUE(mv::test::waitUntil(DropRig::isActive));
}

TEST(PopoverExternalDropInner, DropOnTheOrdinaryWindow)
{
    if (role() != QStringLiteral("popover"))
        GTEST_SKIP() << "runs under Xvfb, started by PopoverExternalDrop";
    DropRig rig(/*tray=*/false);
    mv::StatusItemPopover& popover = *rig.popover;
    ASSERT_TRUE(rig.showPopover()) << "the window did not take the activation";
    const QPoint start = rig.startSource();
    ASSERT_FALSE(start.isNull()) << rig.sourceOutput();

    // An ordinary window stays where the user left it.
    ASSERT_TRUE(xdotool({"mousemove", DropRig::number(start.x()), DropRig::number(start.y()), "click", "1"}));
    ASSERT_TRUE(mv::test::waitUntil([] { return !DropRig::isActive(); }));
    ASSERT_TRUE(rig.beginDrag(start)) << rig.sourceOutput();
    ASSERT_TRUE(rig.dropOnTheOutline(start)) << "the drag did not reach the outline";
    EXPECT_TRUE(mv::test::waitUntil([&] { return rig.controller.playlist().size() == 1; }))
        << "the dropped file did not join the playlist";
    EXPECT_TRUE(rig.sourceSaid(QStringLiteral("dropped 1"))) << rig.sourceOutput();
    EXPECT_TRUE(popover.isShown());
    EXPECT_FALSE(popover.isHeldOpenForPointer());
}

TEST(PopoverExternalDropInner, DragOverTheTrayIcon)
{
    if (role() != QStringLiteral("popover"))
        GTEST_SKIP() << "runs under Xvfb, started by PopoverExternalDrop";
    const QStringList at = qEnvironmentVariable(kTrayIcon).split(u',');
    ASSERT_EQ(at.size(), 2);
    const QPoint icon(at[0].toInt(), at[1].toInt());
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    DropRig rig;
    mv::StatusItemPopover& popover = *rig.popover;
    ASSERT_TRUE(mv::test::waitUntil([&] { return popover.trayIconTakesDrags(); }))
        << "the tray icon has no window of ours";
    ASSERT_FALSE(popover.isShown());
    const QPoint start = rig.startSource();
    ASSERT_FALSE(start.isNull()) << rig.sourceOutput();

    ASSERT_TRUE(rig.beginDrag(start)) << rig.sourceOutput();
    ASSERT_TRUE(xdotool({"mousemove", DropRig::number(icon.x()), DropRig::number(icon.y())}));
    ASSERT_TRUE(xdotool({"mousemove", DropRig::number(icon.x() + 2), DropRig::number(icon.y() + 2)}));
    if (!rig.song.endsWith(QStringLiteral(".mp3"))) {
        // Nothing playable: refused at the icon.
        ASSERT_TRUE(xdotool({"mouseup", "1"}));
        ASSERT_TRUE(rig.sourceSaid(QStringLiteral("dropped "))) << rig.sourceOutput();
        EXPECT_TRUE(rig.sourceSaid(QStringLiteral("dropped 0"))) << rig.sourceOutput();
        EXPECT_FALSE(popover.isShown());
        EXPECT_TRUE(rig.controller.playlist().empty());
        return;
    }
    ASSERT_TRUE(mv::test::waitUntil([&] { return popover.isShown(); }))
        << "the drag over the icon did not open it";
    EXPECT_TRUE(popover.isHeldOpenForPointer());

    if (qEnvironmentVariable(kDropOn) == QStringLiteral("icon"))
        ASSERT_TRUE(xdotool({"mouseup", "1"}));
    else
        ASSERT_TRUE(rig.dropOnTheOutline(icon)) << "the drag did not reach the outline";
    EXPECT_TRUE(mv::test::waitUntil([&] { return rig.controller.playlist().size() == 1; }))
        << "the dropped file did not join the playlist";
    EXPECT_TRUE(rig.sourceSaid(QStringLiteral("dropped 1"))) << rig.sourceOutput(); // copied
    ASSERT_TRUE(mv::test::waitUntil([&] { return !popover.isHeldOpenForPointer(); }));
    EXPECT_TRUE(popover.isShown()) << "the popover closed after the drop";
}

} // namespace
