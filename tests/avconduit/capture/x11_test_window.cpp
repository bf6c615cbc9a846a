/*
 * Puts a 640 x 480 window of four solid colours on the X screen and repaints it on request, so
 * that a capture has known pixels and known changes to find. The connection, window and graphics
 * context live in one State, which is handed to the object only at the end of open(); the paint
 * calls therefore need an open() that returned true. Both of them queue their fills and then wait
 * for a reply from the server.
 */
#include "x11_test_window.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace captest {

struct X11TestWindow::State {
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    // Closing the connection also makes the server drop the window and the graphics context, so
    // neither is freed by hand.
    ~State() {
        if (conn) xcb_disconnect(conn);
    }
    // Only queues the requests; the caller has to flush them. The colour is used directly as the
    // pixel value, which fits a visual laid out as 0xRRGGBB.
    void fill(uint32_t rgb, int16_t x, int16_t y, uint16_t w, uint16_t h) {
        xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &rgb);
        xcb_rectangle_t r{x, y, w, h};
        xcb_poly_fill_rectangle(conn, window, gc, 1, &r);
    }
};

X11TestWindow::X11TestWindow() = default;
// Defined here, where State is a complete type, because unique_ptr needs that to delete it.
X11TestWindow::~X11TestWindow() = default;

bool X11TestWindow::open() {
    auto s = std::make_unique<State>();
    // When its last client goes, an X server without -noreset resets and
    // drops connections that arrive meanwhile; a later attempt is served.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // xcb_connect returns an object even when it fails, and that object must be released
        // before the next try. Twenty tries 50 ms apart give the server about a second.
        if (s->conn) xcb_disconnect(s->conn);
        s->conn = xcb_connect(nullptr, nullptr);
        if (!xcb_connection_has_error(s->conn)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (xcb_connection_has_error(s->conn)) return false;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(s->conn)).data;
    s->window = xcb_generate_id(s->conn);
    // The values must follow the bit order of the mask: background, override-redirect, events.
    // Override-redirect keeps a window manager from moving or framing the window.
    const uint32_t values[] = {screen->black_pixel, 1,
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(s->conn, XCB_COPY_FROM_PARENT, s->window, screen->root, 0, 0, 640, 480, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    s->gc = xcb_generate_id(s->conn);
    xcb_create_gc(s->conn, s->gc, s->window, 0, nullptr);
    xcb_map_window(s->conn, s->window);
    xcb_flush(s->conn);
    // Drawing before the first Expose would be lost.
    while (xcb_generic_event_t* ev = xcb_wait_for_event(s->conn)) {
        // The top bit marks events sent by another client, so it is masked off before the type is
        // compared.
        const bool exposed = (ev->response_type & 0x7f) == XCB_EXPOSE;
        std::free(ev);
        if (exposed) break;
    }
    m_state = std::move(s);
    paintQuadrants();
    return true;
}

void X11TestWindow::paintQuadrants() {
    m_state->fill(0xFF0000, 0, 0, 320, 240);
    m_state->fill(0x00FF00, 320, 0, 320, 240);
    m_state->fill(0x0000FF, 0, 240, 320, 240);
    m_state->fill(0xFFFFFF, 320, 240, 320, 240);
    free(xcb_get_input_focus_reply(m_state->conn, xcb_get_input_focus(m_state->conn), nullptr));
}

void X11TestWindow::paintTopLeft(uint32_t rgb) {
    m_state->fill(rgb, 0, 0, 320, 240);
    // A round trip: the server has drawn (and reported the damage) on return.
    free(xcb_get_input_focus_reply(m_state->conn, xcb_get_input_focus(m_state->conn), nullptr));
}

}  // namespace captest
