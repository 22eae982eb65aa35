/*
 * Implements the preferences window. Panes are kept in an ordered identifier list plus a hash, and
 * their views are reparented into a central content holder. Loading builds the toolbar from that
 * list. showPaneWithIdentifier drives each switch: it asks paneShouldChange, swaps the content
 * view, syncs the action checks, then notifies subclasses and listeners. The resize on a switch
 * runs as a geometry animation whose duration is a process-wide setting shared by every instance.
 */
#include "ui/DSPreferencesController.h"

#include <QAction>
#include <QActionGroup>
#include <QPropertyAnimation>
#include <QToolBar>

namespace {

// Shared by all controllers, so setAnimationDuration changes it for every window.
int g_animationDuration = 200;

} // namespace

DSPreferencesController::DSPreferencesController(QWidget* parent) : QMainWindow(parent)
{
    m_contentHolder = new QWidget(this);
    m_contentHolder->setObjectName(QStringLiteral("preferencesContent"));
    setCentralWidget(m_contentHolder);
    // The toolbar is not the user's to hide or rearrange.
    setContextMenuPolicy(Qt::NoContextMenu);
}

DSPreferencesController::~DSPreferencesController() = default;

void DSPreferencesController::setAnimationDuration(int milliseconds)
{
    g_animationDuration = milliseconds;
}

void DSPreferencesController::addPane(const DSPreferencesPane& pane)
{
    // Adding an identifier again keeps its original toolbar position but replaces the stored pane.
    if (!m_panesDict.contains(pane.identifier()))
        m_panesIdentifiers.append(pane.identifier());
    m_panesDict.insert(pane.identifier(), pane);
    if (QWidget* view = pane.contentView()) {
        // Each pane's view lives in the content area, hidden until its pane is shown.
        view->setParent(m_contentHolder);
        view->hide();
    }
}

void DSPreferencesController::ensureWindowLoaded()
{
    if (m_windowLoaded)
        return;
    // Set before loading, so a nested ensureWindowLoaded during loadWindow returns at once.
    m_windowLoaded = true;
    loadWindow();
    windowDidLoad();
}

void DSPreferencesController::windowDidLoad()
{
    createToolbar();
    // m_curPane is already set when a pane was shown before the window loaded; that pane is shown
    // again if it still exists.
    if (!m_curPane.isEmpty() && m_panesDict.contains(m_curPane))
        showPaneWithIdentifier(m_curPane);
    else if (!m_panesIdentifiers.isEmpty())
        showPaneWithIdentifier(m_panesIdentifiers.first());
}

void DSPreferencesController::createToolbar()
{
    m_toolbar = new QToolBar(this);
    m_toolbar->setObjectName(QStringLiteral("PreferencesToolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_toolbar->setIconSize(QSize(32, 32));
    // Hiding the toggle action keeps the toolbar out of the window's show/hide menus.
    m_toolbar->toggleViewAction()->setVisible(false);
    m_actions = new QActionGroup(this);
    m_actions->setExclusive(true);
    for (const QString& identifier : std::as_const(m_panesIdentifiers)) {
        const DSPreferencesPane& pane = m_panesDict[identifier];
        auto* action = new QAction(pane.icon(), pane.label(), m_actions);
        action->setObjectName(identifier);
        action->setToolTip(pane.label());
        action->setCheckable(true);
        connect(action, &QAction::triggered, this,
                [this, identifier] { showPaneWithIdentifier(identifier); });
        m_toolbar->addAction(action);
    }
    addToolBar(Qt::TopToolBarArea, m_toolbar);
}

void DSPreferencesController::showPaneWithIdentifier(const QString& identifier)
{
    const auto checkCurrentAction = [this](const QString& current) {
        // Before the toolbar exists there are no actions to sync.
        if (!m_actions)
            return;
        for (QAction* action : m_actions->actions())
            action->setChecked(action->objectName() == current);
    };
    if (!m_panesDict.contains(identifier))
        return;
    // On a veto the checks are reset to the pane still shown, which undoes the check that the
    // click put on the clicked action.
    if (!paneShouldChange()) {
        checkCurrentAction(m_curPane);
        return;
    }
    const DSPreferencesPane& pane = m_panesDict[identifier];
    setWindowTitle(pane.label());
    changeContentView(pane.contentView());
    if (QWidget* first = pane.firstResponder())
        first->setFocus();
    m_curPane = identifier;
    checkCurrentAction(identifier);
    paneChanged(identifier);
    emit paneDidChange(identifier);
}

QSize DSPreferencesController::windowSizeForContentSize(const QSize& contentSize) const
{
    const int toolbarHeight = m_toolbar ? m_toolbar->sizeHint().height() : 0;
    // For example, a content of 300x200 with a minimum width of 400 and a 50-pixel toolbar gives a
    // window of 400x250.
    return {std::max(contentSize.width(), m_minimumContentWidth), contentSize.height() + toolbarHeight};
}

void DSPreferencesController::changeContentView(QWidget* view)
{
    if (!view)
        return;
    const QSize newSize = windowSizeForContentSize(view->size());
    // The window's top edge stays where it is: in screen coordinates that grow downwards its top
    // left corner keeps its place and only the size changes.
    const QRect target(geometry().topLeft(), newSize);

    // Hides every direct child, the new view included; the new view reappears only in finish.
    for (QWidget* child : m_contentHolder->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->hide();

    // A switch during a running animation stops and deletes that animation, so the earlier pane's
    // finish never runs and its view stays hidden.
    auto* running = findChild<QPropertyAnimation*>(QStringLiteral("paneResize"));
    if (running) {
        running->stop();
        delete running;
    }

    const auto finish = [this, view, newSize] {
        setFixedSize(newSize);
        view->move(0, 0);
        view->show();
    };
    // With a zero duration or a hidden window, the geometry is set at once and nothing is
    // animated.
    if (g_animationDuration <= 0 || !isVisible()) {
        // The fixed size from the last switch is lifted first; otherwise neither setGeometry nor
        // the animation could change the size.
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        setGeometry(target);
        finish();
        return;
    }
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    auto* animation = new QPropertyAnimation(this, "geometry", this);
    animation->setObjectName(QStringLiteral("paneResize"));
    animation->setDuration(g_animationDuration);
    animation->setStartValue(geometry());
    animation->setEndValue(target);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    // finish fixes the size only at the end, so the window cannot be resized by hand between
    // switches.
    connect(animation, &QPropertyAnimation::finished, this, [animation, finish] {
        finish();
        animation->deleteLater();
    });
    animation->start();
}
