/*
 * Tests DSPreferencesController through a subclass with two panes under a 350 minimum content
 * width. One pane is 400x300 with a line edit, the other 200x100. Before each test the fixture
 * sets the animation duration to zero, then loads and shows the window, so geometry can be read
 * right after a switch. Switches go through toolbar actions, found by their pane identifier as
 * object name. The subclass can veto a switch through allowChange and logs each pane change in
 * changes.
 */
#include "ui/DSPreferencesController.h"

#include <QAction>
#include <QLineEdit>
#include <QToolBar>
#include <gtest/gtest.h>

namespace {

// Two panes of different sizes; counts the switches.
class TwoPanes : public DSPreferencesController
{
public:
    TwoPanes()
    {
        // 350 lies between the two pane widths, so the narrow pane shows the minimum taking over:
        // 200 wide content gives a 350 wide window.
        setMinimumContentWidth(350);
        tall = new QWidget;
        tall->resize(400, 300);
        // Child of tall and handed to its pane in loadWindow; the first test expects it to hold
        // focus when the window is active.
        field = new QLineEdit(tall);
        narrow = new QWidget;
        narrow->resize(200, 100);
    }
    QWidget* tall;
    QWidget* narrow;
    QLineEdit* field;
    QStringList changes;
    bool allowChange = true;

protected:
    void loadWindow() override
    {
        // The order of addPane calls is the toolbar order, and it makes tall the pane shown first.
        addPane({tall, field, QStringLiteral("tall"), QStringLiteral("Tall"), QIcon()});
        addPane({narrow, nullptr, QStringLiteral("narrow"), QStringLiteral("Narrow"), QIcon()});
    }
    // Consulted before a switch; false leaves the current pane, its checked action and changes
    // untouched.
    bool paneShouldChange() override { return allowChange; }
    void paneChanged(const QString& identifier) override { changes << identifier; }
};

class PreferencesFrame : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Zero duration lets resizes complete at once, so the geometry checks need no waiting.
        DSPreferencesController::setAnimationDuration(0);
        window.ensureWindowLoaded();
        window.show();
    }
    // Toolbar actions carry the pane identifier as their object name.
    QAction* action(const QString& identifier) { return window.findChild<QAction*>(identifier); }

    TwoPanes window;
};

TEST_F(PreferencesFrame, FirstPaneShowsFirstWithItsToolbarItems)
{
    EXPECT_EQ(window.currentPaneIdentifier(), "tall");
    EXPECT_EQ(window.windowTitle(), "Tall");
    EXPECT_EQ(window.changes, QStringList{"tall"});
    ASSERT_NE(window.toolbar(), nullptr);
    EXPECT_EQ(window.toolbar()->objectName(), "PreferencesToolbar");
    const QList<QAction*> actions = window.toolbar()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->objectName(), "tall");
    EXPECT_EQ(actions[1]->text(), "Narrow");
    EXPECT_EQ(actions[1]->toolTip(), "Narrow");
    EXPECT_TRUE(actions[0]->isChecked());
    EXPECT_TRUE(window.tall->isVisible());
    // Focus only holds in an active window, so an inactive window under the test runner is let
    // through.
    EXPECT_TRUE(window.field->hasFocus() || !window.isActiveWindow());
}

TEST_F(PreferencesFrame, ShorterNarrowerPaneKeepsTheTopEdgeAndTheMinimumWidth)
{
    const QRect before = window.geometry();
    EXPECT_EQ(before.width(), 400);
    action("narrow")->trigger();
    const QRect after = window.geometry();
    EXPECT_EQ(after.topLeft(), before.topLeft());
    // 300 minus 100 gives 200: the height shrinks by the difference between the panes while the
    // top-left corner stays put.
    EXPECT_EQ(before.height() - after.height(), 200);
    EXPECT_EQ(after.width(), 350);
    // The pane keeps its own width at the left edge.
    EXPECT_EQ(window.narrow->geometry(), QRect(0, 0, 200, 100));
    EXPECT_TRUE(window.narrow->isVisible());
    EXPECT_FALSE(window.tall->isVisible());

    action("tall")->trigger();
    // Switching back restores exactly the original rectangle.
    EXPECT_EQ(window.geometry(), before);
}

TEST_F(PreferencesFrame, AVetoedSwitchChangesNothingAndChoosingTheShownPaneReplaysIt)
{
    window.allowChange = false;
    action("narrow")->trigger();
    EXPECT_EQ(window.currentPaneIdentifier(), "tall");
    EXPECT_TRUE(action("tall")->isChecked());
    EXPECT_EQ(window.changes, QStringList{"tall"});

    window.allowChange = true;
    // Overwritten so the check below shows that choosing the pane already shown sets the title
    // again.
    window.setWindowTitle(QStringLiteral("something else"));
    action("tall")->trigger();
    EXPECT_EQ(window.changes, (QStringList{"tall", "tall"}));
    EXPECT_EQ(window.windowTitle(), "Tall");
}

TEST_F(PreferencesFrame, TheLastPaneShownSurvivesClosingTheWindow)
{
    action("narrow")->trigger();
    // Closing and reloading keep the narrow pane instead of going back to the first.
    window.close();
    window.ensureWindowLoaded();
    window.show();
    EXPECT_EQ(window.currentPaneIdentifier(), "narrow");
    EXPECT_TRUE(window.narrow->isVisible());
}

} // namespace
