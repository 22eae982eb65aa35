/*
 * Runs a minimal XEmbed system tray on its own xcb connection. The constructor connects, walks to
 * the display's screen, interns atoms, and creates and maps a window at the area. It then claims
 * that screen's tray selection, confirms ownership and announces itself. Only then does it hook
 * the socket into the Qt event loop and set available. After that, readEvents docks each
 * requesting icon into the window at 22 by 22 pixels.
 */
#include "XembedTray.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace mv::test {

namespace {

constexpr int kIconSize = 22;
constexpr uint32_t kRequestDock = 0; // SYSTEM_TRAY_REQUEST_DOCK

uint32_t internAtom(xcb_connection_t* connection, const char* name)
{
    // only_if_exists is 0, so the server creates the atom if it is missing; a failed request gives
    // XCB_ATOM_NONE, and the xcb-allocated reply is released with free.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const uint32_t atom = reply->atom;
    std::free(reply);
    return atom;
}

} // namespace

XembedTray::XembedTray(const QString& display, const QRect& area) : m_area(area)
{
    int screenNumber = 0;
    m_connection = xcb_connect(display.toLocal8Bit().constData(), &screenNumber);
    if (!m_connection || xcb_connection_has_error(m_connection)) {
        m_reason = QStringLiteral("cannot connect to the display %1").arg(display);
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    // Steps to the screen number that xcb_connect parsed from the display string, stopping early
    // if the list runs out.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.data;
    const QByteArray selectionName = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screenNumber);
    const uint32_t selection = internAtom(m_connection, selectionName.constData());
    m_opcodeAtom = internAtom(m_connection, "_NET_SYSTEM_TRAY_OPCODE");
    const uint32_t manager = internAtom(m_connection, "MANAGER");

    m_window = xcb_generate_id(m_connection);
    const uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, 1};
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, int16_t(area.x()),
                      int16_t(area.y()), uint16_t(area.width()), uint16_t(area.height()), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(m_connection, m_window);
    xcb_set_selection_owner(m_connection, m_window, selection, XCB_CURRENT_TIME);
    // Setting the owner sends no reply, so ownership is confirmed by reading the owner back; a
    // null reply counts as not owned.
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        m_connection, xcb_get_selection_owner(m_connection, selection), nullptr);
    const bool owned = owner && owner->owner == m_window;
    std::free(owner);
    if (!owned) {
        m_reason = QStringLiteral("another system tray owns %1").arg(QString::fromLatin1(selectionName));
        return;
    }
    // Tell the clients that a tray has come (those that started before look again).
    xcb_client_message_event_t message;
    // Zeroed so the unused fields go out as zero. The data words carry the timestamp, the
    // selection atom and the new owner window.
    std::memset(&message, 0, sizeof message);
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = screen->root;
    message.type = manager;
    message.data.data32[0] = XCB_CURRENT_TIME;
    message.data.data32[1] = selection;
    message.data.data32[2] = m_window;
    xcb_send_event(m_connection, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(m_connection);

    m_notifier =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    m_available = true;
}

XembedTray::~XembedTray()
{
    // The notifier goes first, so the socket is no longer watched once xcb closes it.
    m_notifier.reset();
    if (m_connection)
        xcb_disconnect(m_connection);
}

QPoint XembedTray::iconCentre() const
{
    // Icons sit at the window's top-left, so an area at (100, 0) gives (111, 11).
    return m_area.topLeft() + QPoint(kIconSize / 2, kIconSize / 2);
}

void XembedTray::readEvents()
{
    // Drains every queued event, since xcb may already hold several after one socket activation.
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        // The high bit marks events delivered through SendEvent, which is how the dock request
        // arrives.
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
            if (message->type == m_opcodeAtom && message->data.data32[1] == kRequestDock) {
                // One icon at a time: a new one (of a later program) takes the place.
                m_icon = message->data.data32[2];
                xcb_reparent_window(m_connection, m_icon, m_window, 0, 0);
                const uint32_t size[] = {kIconSize, kIconSize};
                xcb_configure_window(m_connection, m_icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                                     size);
                xcb_map_window(m_connection, m_icon);
                xcb_flush(m_connection);
            }
        }
        std::free(event);
    }
}

} // namespace mv::test
