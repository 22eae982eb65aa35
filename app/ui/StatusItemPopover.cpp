#include "ui/StatusItemPopover.h"

#include "base/Localizer.h"
#include "core/AppDelegate.h"
#include "ui/PopoverWindow.h"

#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QLayout>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace mv {

namespace {
constexpr int kDeactivationSettleMs = 150;
}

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

    if (trayAvailable) {
        m_tray = new QSystemTrayIcon(this);
        m_trayMenu = new QMenu();
        m_trayMenu->addAction(Localizer::localizedStringForKey(QStringLiteral("statusItem.menu.show")), this,
                              [this] {
                                  if (m_controller)
                                      m_controller->showPopover();
                              });
        m_trayMenu->addSeparator();
        // exit(), not quit(): quit() first asks the windows to close, and the popover only hides.
        m_trayMenu->addAction(Localizer::localizedStringForKey(QStringLiteral("statusItem.menu.quit")), qApp,
                              [] { QCoreApplication::exit(0); });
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
    delete m_window;
    delete m_trayMenu;
}

QString StatusItemPopover::imagePath(const QString& name)
{
    return QStringLiteral(":/images/%1.svg").arg(name);
}

void StatusItemPopover::showStatusItem()
{
    if (m_tray)
        m_tray->show();
}

void StatusItemPopover::setStatusItemImage(const QString& name)
{
    const QString path = imagePath(name);
    if (!QFile::exists(path)) {
        std::printf("[Status Item] No image named %s.\n", name.toUtf8().constData());
        return;
    }
    const QIcon icon(path);
    if (m_tray)
        m_tray->setIcon(icon);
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
        m_controller->popoverWindowLostActivation();
        if (!isShown())
            m_closedByDeactivation.start();
    });
}

} // namespace mv
