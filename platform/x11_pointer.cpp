/*
 * Answers where the pointer is by asking the X server over one lazily opened connection that all
 * calls share; the lock is held through the whole round trip, so concurrent callers wait their
 * turn.
 */
#include "platform/x11_pointer.h"

#include <glog/logging.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>

namespace vlplatform {

namespace {

struct PointerConnection {
    std::mutex mutex;
    xcb_connection_t* connection = nullptr;  // guarded by mutex
    // Set by the first failed connect and not cleared again, so later calls return false at once,
    // with no new connect and no second warning.
    bool failed = false;                     // guarded by mutex

    bool ensure() {
        if (connection != nullptr) return true;
        if (failed) return false;
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        // xcb_connect reports failure through a connection object in an error state, which still
        // has to be released with xcb_disconnect.
        if (c == nullptr || xcb_connection_has_error(c)) {
            if (c) xcb_disconnect(c);
            failed = true;
            LOG(WARNING) << "pointer: no X display, the pointer is read through Qt";
            return false;
        }
        connection = c;
        return true;
    }
};

PointerConnection& pointerConnection() {
    static PointerConnection* p = new PointerConnection;  // lives until process exit
    return *p;
}

}  // namespace

bool x11PointerInWindow(uint32_t window, int32_t* x, int32_t* y) {
    if (window == 0) return false;
    PointerConnection& p = pointerConnection();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.ensure()) return false;
    xcb_generic_error_t* error = nullptr;
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(p.connection, xcb_query_pointer(p.connection, window), &error);
    std::free(error);  // a window already gone answers BadWindow
    if (reply == nullptr) return false;
    // On another screen the window-relative position is not given.
    const bool ok = reply->same_screen != 0;
    if (ok) {
        *x = reply->win_x;
        *y = reply->win_y;
    }
    std::free(reply);
    return ok;
}

}  // namespace vlplatform
