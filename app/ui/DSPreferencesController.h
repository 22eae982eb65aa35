#pragma once

#include "ui/DSPreferencesPane.h"

#include <QHash>
#include <QMainWindow>
#include <QStringList>

class QAction;
class QActionGroup;
class QToolBar;

// A window of preference panes: a toolbar with one checkable action per pane, in the order the
// panes were added, selects the pane that fills the window. On a switch the window resizes to the
// pane (animated) while its top edge stays where it is; it is never narrower than
// minimumContentWidth(). Subclasses add their panes in loadWindow() and may veto a switch in
// paneShouldChange().
//
// The window is built on its first showing (ensureWindowLoaded()): loadWindow(), then
// windowDidLoad(), which builds the toolbar and shows the pane shown last (the first one at first).
class DSPreferencesController : public QMainWindow
{
    Q_OBJECT

public:
    explicit DSPreferencesController(QWidget* parent = nullptr);
    ~DSPreferencesController() override;

    void addPane(const DSPreferencesPane& pane);
    const QHash<QString, DSPreferencesPane>& panes() const { return m_panesDict; }
    QStringList panesIdentifiers() const { return m_panesIdentifiers; }
    QString currentPaneIdentifier() const { return m_curPane; }

    // Switches to the pane (again, when it is the one shown) unless paneShouldChange() refuses.
    void showPaneWithIdentifier(const QString& identifier);

    bool isWindowLoaded() const { return m_windowLoaded; }
    void ensureWindowLoaded();

    int minimumContentWidth() const { return m_minimumContentWidth; }
    void setMinimumContentWidth(int width) { m_minimumContentWidth = width; }
    QToolBar* toolbar() const { return m_toolbar; }

    // The duration of the resize animation; 0 resizes at once (tests).
    static void setAnimationDuration(int milliseconds);

signals:
    void paneDidChange(const QString& identifier);

protected:
    virtual void loadWindow() {}
    virtual void windowDidLoad();
    virtual bool paneShouldChange() { return true; }
    virtual void paneChanged(const QString& identifier) { Q_UNUSED(identifier); }

    void createToolbar();
    // Puts the view in the window and resizes the window to it.
    void changeContentView(QWidget* view);
    // The window's size for a content of this size.
    QSize windowSizeForContentSize(const QSize& contentSize) const;

private:
    QStringList m_panesIdentifiers;
    QHash<QString, DSPreferencesPane> m_panesDict;
    QString m_curPane;
    bool m_windowLoaded = false;
    int m_minimumContentWidth = 0;
    QToolBar* m_toolbar = nullptr;
    QActionGroup* m_actions = nullptr;
    QWidget* m_contentHolder = nullptr;
};
