/*
 * Opens an X connection of its own, makes a 1x1 window that is never mapped, takes the tray
 * selection of the default screen for it and announces this to the root window. The connection
 * pointer is also the state: it is set only once connecting has worked, and the destructor does
 * nothing while it is null. The connection stays open as long as the object lives, because the
 * server drops the window, and the selection with it, when its client goes.
 */
#include <qt/fake_system_tray.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdlib>
#include <string>

namespace {

xcb_atom_t Atom(xcb_connection_t* connection, const std::string& name) {
    // The 0 asks the server to create the name if it doesn't exist yet. The reply is allocated by
    // xcb and freed here; a failed request gives a null reply and so XCB_ATOM_NONE.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, name.size(), name.c_str()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

}  // namespace

FakeSystemTray::FakeSystemTray() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    // xcb_connect returns an object even when it fails, and that object still has to be released
    // with xcb_disconnect.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The iterator starts at screen 0, so it takes screen_number steps to reach the default
    // screen.
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    xcb_screen_t* screen = screens.data;
    m_connection = connection;
    m_window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const xcb_atom_t selection =
        Atom(connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screen_number));
    xcb_set_selection_owner(connection, m_window, selection, XCB_CURRENT_TIME);
    // Clients that wait for a tray learn of the new one from this message.
    xcb_client_message_event_t manager{};
    manager.response_type = XCB_CLIENT_MESSAGE;
    manager.format = 32;
    manager.window = screen->root;
    manager.type = Atom(connection, "MANAGER");
    manager.data.data32[0] = XCB_CURRENT_TIME;
    manager.data.data32[1] = selection;
    manager.data.data32[2] = m_window;
    xcb_send_event(connection, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&manager));
    // xcb only queues requests, so without this the announcement could stay in the buffer unsent.
    xcb_flush(connection);
}

FakeSystemTray::~FakeSystemTray() {
    if (!m_connection) return;
    xcb_destroy_window(m_connection, m_window);
    xcb_flush(m_connection);
    xcb_disconnect(m_connection);
}
