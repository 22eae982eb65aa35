#pragma once

#include "core/ProgramSystemHooks.h"

#include <functional>

namespace mv {

// The program's system hooks with the status item's tool tip: the controller asks for a new tool
// tip whenever its streaming or "looking for devices" state changes, so the popover's main view
// also hears then whether the search for receivers started or ended.
class MainViewSystemHooks : public ProgramSystemHooks
{
public:
    explicit MainViewSystemHooks(const void* controller = nullptr) : ProgramSystemHooks(controller) {}

    void setToolTipUpdater(std::function<void()> update) { m_updateToolTip = std::move(update); }
    void setSearchStateListener(std::function<void()> listener) { m_searchState = std::move(listener); }

    void updateMenuBarItemToolTip() override;

private:
    std::function<void()> m_updateToolTip;
    std::function<void()> m_searchState;
};

} // namespace mv
