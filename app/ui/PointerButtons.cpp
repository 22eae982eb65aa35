#include "ui/PointerButtons.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>

namespace mv {

// Asks the X server whether any of the three main mouse buttons is down. The query still works
// during another program's drag. It gives no answer when there is no usable X11 connection or no
// reply.
std::optional<bool> PointerButtons::anyHeld()
{
    // nativeInterface yields null when the application does not run on X11.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection || xcb_connection_has_error(connection))
        return std::nullopt;
    // The pointer is queried against the first screen's root window.
    const xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
    if (!roots.rem || !roots.data)
        return std::nullopt;
    // The pointer's state is the server's, whoever holds a grab on it.
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, roots.data->root), nullptr);
    if (!reply)
        return std::nullopt;
    // Buttons 4 and 5 are the X11 scroll wheel, so they are left out.
    constexpr uint16_t buttons = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3;
    const bool held = (reply->mask & buttons) != 0;
    // xcb allocates the reply with malloc, so it must be released with free.
    std::free(reply);
    return held;
}

} // namespace mv
