#pragma once

#include <optional>

namespace mv {

// Whether a mouse button is held anywhere on the screen, also in another program's window (a
// drag that a file manager runs). Known on X11 only (a query of the X server's pointer); on any
// other platform, or without a connection, nothing is known.
class PointerButtons
{
public:
    PointerButtons() = delete;

    static std::optional<bool> anyHeld();
};

} // namespace mv
