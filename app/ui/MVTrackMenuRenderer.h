#pragma once

class MVTrackMenu;
class QMenu;

// Shows one of the controller's track menus (or its media-information menu) as a Qt menu. The
// entries are copies: choosing one runs the controller's own action for it, as the controller's
// menu would.
class MVTrackMenuRenderer
{
public:
    MVTrackMenuRenderer() = delete;

    // Appends the menu's entries to `into`.
    static void fill(QMenu* into, const MVTrackMenu& menu);
};
