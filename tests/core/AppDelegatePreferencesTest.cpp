/*
 * Checks that showing the preferences through the controller closes an open popover first, and
 * asks a preferences window that has already loaded to refresh its audio status before it is shown
 * again. Both recording fakes append to one shared Calls list, so a single expected list checks
 * the order of calls across the two services. The popover fake starts as shown, and the
 * preferences fake counts as loaded only after its first showWindow.
 */
#include "core/AppDelegate.h"
#include "core/PopoverInterface.h"
#include "core/PreferencesInterface.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {

// Records the calls of the controller in one list, in order.
struct Calls
{
    QStringList list;
};

class RecordingPopover : public mv::PopoverInterface
{
public:
    explicit RecordingPopover(Calls& calls) : m_calls(calls) {}
    void showStatusItem() override {}
    void setStatusItemImage(const QString&) override {}
    void setStatusItemToolTip(const QString&) override {}
    void setStatusItemHighlighted(bool) override {}
    bool isShown() const override { return shown; }
    void show() override { shown = true; }
    void close() override
    {
        shown = false;
        m_calls.list << "popover.close";
    }
    void setRaisedLevel(bool) override {}
    bool shown = true;

private:
    Calls& m_calls;
};

class RecordingPreferences : public mv::PreferencesInterface
{
public:
    explicit RecordingPreferences(Calls& calls) : m_calls(calls) {}
    // loaded is what isWindowLoaded returns; it stays false until the first showWindow, which is
    // why the first showPreferences records no updateAudioStatus.
    bool isWindowLoaded() const override { return loaded; }
    void updateAudioStatus() override { m_calls.list << "preferences.updateAudioStatus"; }
    void showWindow() override
    {
        loaded = true;
        m_calls.list << "preferences.show";
    }
    bool loaded = false;

private:
    Calls& m_calls;
};

TEST(AppDelegatePreferences, ShowingClosesThePopoverAndRefreshesAWindowShownBefore)
{
    Calls calls;
    RecordingPopover popover(calls);
    RecordingPreferences preferences(calls);
    AppDelegate controller;
    AppDelegate::Services services;
    services.popover = &popover;
    services.preferences = &preferences;
    controller.setServices(services);

    controller.showPreferences();
    // The popover began as shown, so it is closed before the window is shown.
    EXPECT_EQ(calls.list, (QStringList{"popover.close", "preferences.show"}));

    calls.list.clear();
    controller.showPreferences(); // the popover is closed already
    // The popover is already closed, so no close is recorded; the window loaded on the first show,
    // so its audio status is refreshed before it is shown again.
    EXPECT_EQ(calls.list, (QStringList{"preferences.updateAudioStatus", "preferences.show"}));

    // Without a preferences window the popover still closes.
    services.preferences = nullptr;
    controller.setServices(services);
    // The earlier calls left the popover closed; it is marked shown again so that a close can be
    // recorded.
    popover.shown = true;
    calls.list.clear();
    controller.showPreferences();
    EXPECT_EQ(calls.list, QStringList{"popover.close"});
}

} // namespace
