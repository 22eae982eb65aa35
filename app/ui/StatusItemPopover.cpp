#include "ui/StatusItemPopover.h"

#include "base/Localizer.h"
#include "core/AppDelegate.h"
#include "ui/PlaylistOutlineModel.h"
#include "ui/PointerButtons.h"
#include "ui/PopoverWindow.h"

#include <QApplication>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLayout>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace mv {

namespace {
constexpr int kDeactivationSettleMs = 150;
// How often the pointer's buttons are looked at while the popover is held open for them.
constexpr int kPointerWatchMs = 50;
// After the button comes up over us, the drop message follows from the dragging program; it is
// waited for this many ticks at most.
constexpr int kDropWaitTicks = 20;
} // namespace

StatusItemPopover::StatusItemPopover(AppDelegate* controller, QWidget* content, bool trayAvailable,
                                     QObject* parent)
    : QObject(parent), m_controller(controller), m_window(new PopoverWindow(!trayAvailable))
{
    m_window->setContent(content);
    m_window->resize(360, 480);
    connect(m_window, &PopoverWindow::didShow, this, [this] {
        if (m_controller)
            m_controller->popoverDidShow();
    });
    connect(m_window, &PopoverWindow::didClose, this, [this] {
        if (m_controller)
            m_controller->popoverDidClose();
    });
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            &StatusItemPopover::applicationStateChanged);
    m_pointerWatch.setInterval(kPointerWatchMs);
    connect(&m_pointerWatch, &QTimer::timeout, this, &StatusItemPopover::pointerWatchTick);

    if (trayAvailable) {
        m_tray = new QSystemTrayIcon(this);
        m_trayMenu = new QMenu();
        m_trayMenu->addAction(Localizer::localizedStringForKey(QStringLiteral("statusItem.menu.show")), this,
                              [this] {
                                  if (m_controller)
                                      m_controller->showPopover();
                              });
        m_trayMenu->addSeparator();
        // The controller leaves the event loop with exit(), not quit(): quit() first asks the windows
        // to close, and the popover only hides.
        m_trayMenu->addAction(Localizer::localizedStringForKey(QStringLiteral("statusItem.menu.quit")), this,
                              [this] {
                                  if (m_controller)
                                      m_controller->requestQuit();
                                  else
                                      QCoreApplication::exit(0);
                              });
        m_tray->setContextMenu(m_trayMenu);
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (!m_controller ||
                (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick))
                return;
            // A Control-click is a right click: the icon's menu, not the popover.
            if (QGuiApplication::keyboardModifiers() & Qt::ControlModifier)
                return;
            // The click on the icon first took the activation away, which closed the popover:
            // that click meant "close", not "open again".
            if (!isShown() && m_closedByDeactivation.isValid() &&
                m_closedByDeactivation.elapsed() < 500 + kDeactivationSettleMs)
                return;
            m_controller->togglePopover();
        });
    }
}

StatusItemPopover::~StatusItemPopover()
{
    m_controller = nullptr;
    stopPointerWatch();
    delete m_window;
    delete m_trayMenu;
}

QString StatusItemPopover::imagePath(const QString& name)
{
    return QStringLiteral(":/images/%1.svg").arg(name);
}

void StatusItemPopover::showStatusItem()
{
    if (!m_tray)
        return;
    m_tray->show();
    adoptTrayWindow();
}

void StatusItemPopover::setStatusItemImage(const QString& name)
{
    const QString path = imagePath(name);
    if (!QFile::exists(path)) {
        std::printf("[Status Item] No image named %s.\n", name.toUtf8().constData());
        return;
    }
    const QIcon icon(path);
    if (m_tray) {
        m_tray->setIcon(icon);
        adoptTrayWindow(); // a tray that came up after the icon was shown embeds a new window
    }
    m_window->setWindowIcon(icon);
}

void StatusItemPopover::setStatusItemToolTip(const QString& text)
{
    if (m_tray)
        m_tray->setToolTip(text);
}

void StatusItemPopover::setStatusItemHighlighted(bool)
{
    // A tray icon has no highlighted state.
}

bool StatusItemPopover::isShown() const
{
    return m_window && m_window->isVisible();
}

void StatusItemPopover::show()
{
    if (!m_window->isFramed())
        placeUnderStatusItem();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void StatusItemPopover::close()
{
    m_window->hide();
}

void StatusItemPopover::setRaisedLevel(bool raised)
{
    m_window->setRaised(raised);
}

void StatusItemPopover::placeUnderStatusItem()
{
    // The tray's geometry is often unknown (StatusNotifierItem): then the pointer, which has just
    // clicked the icon, or the top right of the primary screen.
    QRect anchor = m_tray ? m_tray->geometry() : QRect();
    QScreen* screen = nullptr;
    if (anchor.isValid() && !anchor.isEmpty()) {
        screen = QGuiApplication::screenAt(anchor.center());
    } else {
        const QPoint cursor = QCursor::pos();
        screen = QGuiApplication::screenAt(cursor);
        if (screen)
            anchor = QRect(cursor, QSize(1, 1));
    }
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    if (!anchor.isValid() || anchor.isEmpty())
        anchor = QRect(available.topRight(), QSize(1, 1));
    // The size the window will have once shown: its layout may need more than it was given.
    m_window->ensurePolished();
    if (m_window->layout())
        m_window->layout()->activate();
    const QSize size = m_window->size().expandedTo(m_window->minimumSizeHint()).boundedTo(available.size());
    m_window->resize(size);
    int x = anchor.center().x() - size.width() / 2;
    // Below an icon in the upper half of the screen, above one in the lower half.
    int y =
        anchor.center().y() < available.center().y() ? anchor.bottom() + 4 : anchor.top() - size.height() - 4;
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() - size.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() - size.height()));
    m_window->move(x, y);
}

void StatusItemPopover::applicationStateChanged(Qt::ApplicationState state)
{
    // The user went to another program: the stand-in for a click outside the application. An
    // ordinary window (no tray) stays where the user left it.
    if (state != Qt::ApplicationInactive || !m_controller || m_window->isFramed() || !isShown())
        return;
    // Only a lasting loss counts: re-creating the window to change its level, or a dialog of
    // ours taking the focus, can leave the application inactive for a moment.
    QTimer::singleShot(kDeactivationSettleMs, this, [this] {
        if (QGuiApplication::applicationState() != Qt::ApplicationInactive || !m_controller || !isShown())
            return;
        // A button still held: the press that took the activation may be starting a drag of
        // files towards the popover. Whether it was one is known when the button comes up.
        if (PointerButtons::anyHeld().value_or(false)) {
            holdOpenWhilePointerHeld();
            return;
        }
        m_controller->popoverWindowLostActivation();
        if (!isShown())
            m_closedByDeactivation.start();
    });
}

void StatusItemPopover::holdOpenWhilePointerHeld()
{
    if (m_pointerWatch.isActive())
        return;
    m_dropLanded = false;
    m_ticksSinceRelease = 0;
    qApp->installEventFilter(this); // to see a drop reach any widget of the popover
    m_pointerWatch.start();
}

void StatusItemPopover::stopPointerWatch()
{
    if (!m_pointerWatch.isActive())
        return;
    m_pointerWatch.stop();
    qApp->removeEventFilter(this);
    m_dragInside = false;
}

void StatusItemPopover::pointerWatchTick()
{
    if (!m_controller || !isShown()) {
        stopPointerWatch();
        m_openedForDrag = false;
        return;
    }
    if (PointerButtons::anyHeld().value_or(false))
        return;
    // Let go over us: the drop (or the leave) is on its way from the dragging program.
    if (m_dragInside && !m_dropLanded && ++m_ticksSinceRelease <= kDropWaitTicks)
        return;
    stopPointerWatch();
    const bool openedForDrag = std::exchange(m_openedForDrag, false);
    if (m_dropLanded || m_window->frameGeometry().contains(QCursor::pos())) {
        // The drag ended here: the popover is the user's again, and the next click elsewhere
        // takes the activation away and closes it.
        m_window->raise();
        m_window->activateWindow();
        return;
    }
    if (openedForDrag) {
        // Opened for a drag that went elsewhere or was given up.
        m_controller->closePopover();
        return;
    }
    // A click (or a drag) in another program: what a lost activation means otherwise.
    if (QGuiApplication::applicationState() == Qt::ApplicationActive)
        return; // the user has come back meanwhile
    m_controller->popoverWindowLostActivation();
    if (!isShown())
        m_closedByDeactivation.start();
}

void StatusItemPopover::adoptTrayWindow()
{
    if (!m_tray || m_trayWindow)
        return;
    // Qt's XEmbed tray icon is a frameless top-level widget of its own class; a StatusNotifierItem
    // has no window in this process.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") != 0)
            continue;
        m_trayWindow = widget;
        widget->setAcceptDrops(true);
        widget->installEventFilter(this);
        std::printf("[Status Item] The tray icon takes drags of files.\n");
        return;
    }
}

bool StatusItemPopover::trayWindowEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        // Taken as the outline takes it: only what holds something playable (looked at once a drag).
        if (event->type() == QEvent::DragEnter) {
            const QStringList paths =
                drag->mimeData() ? PlaylistOutlineModel::localPaths(drag->mimeData()) : QStringList();
            m_trayDragPlayable = !paths.isEmpty() && PlaylistOutlineModel::isPlayableDrop(paths);
        }
        if (!m_trayDragPlayable || !m_controller) {
            drag->ignore();
            return true;
        }
        drag->acceptProposedAction();
        m_dragInside = true;
        if (event->type() == QEvent::DragEnter && !isShown()) {
            // Open under the drag, so that it can go on to the outline.
            m_controller->showPopover();
            m_openedForDrag = true;
            holdOpenWhilePointerHeld();
        }
        return true;
    }
    case QEvent::DragLeave:
        m_dragInside = false;
        return true;
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QStringList paths =
            drop->mimeData() ? PlaylistOutlineModel::localPaths(drop->mimeData()) : QStringList();
        if (!m_trayDragPlayable || paths.isEmpty() || !m_controller) {
            drop->ignore();
            return true;
        }
        drop->acceptProposedAction();
        m_dropLanded = true;
        m_dragInside = false;
        // After the drop's own handling: the dragging program waits for the drop to finish.
        QTimer::singleShot(0, this, [this, paths] {
            if (m_controller)
                m_controller->openFiles(paths);
        });
        return true;
    }
    default:
        return false;
    }
}

bool StatusItemPopover::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_trayWindow && m_trayWindow)
        return trayWindowEvent(event);
    if (m_pointerWatch.isActive()) {
        const QEvent::Type type = event->type();
        if (type == QEvent::DragEnter || type == QEvent::DragLeave || type == QEvent::Drop) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && widget->window() == m_window) {
                m_dragInside = type == QEvent::DragEnter;
                m_dropLanded = m_dropLanded || type == QEvent::Drop;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace mv
