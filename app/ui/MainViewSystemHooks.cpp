/*
 * Runs the base tool-tip update, then the tool-tip updater and the search-state listener, each
 * only when set.
 */
#include "ui/MainViewSystemHooks.h"

namespace mv {

void MainViewSystemHooks::updateMenuBarItemToolTip()
{
    ProgramSystemHooks::updateMenuBarItemToolTip();
    if (m_updateToolTip)
        m_updateToolTip();
    if (m_searchState)
        m_searchState();
}

} // namespace mv
