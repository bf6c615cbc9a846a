// ClipCursor on X11: four XFixes pointer barriers around the client
// rectangle, or, on a server without XFixes 5, a pointer grab confined to
// the window. X11 headers stay in this file.
#include <QGuiApplication>
#include <QWidget>
#include <QX11Info>

#include <glog/logging.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>

#include "common/cursor_helper.h"

namespace cursor_helper {
namespace {

// Between calls the barrier ids have a meaning only while method is Barriers, and rect is empty
// while method is None.
struct ClipState {
    ConfineMethod method = ConfineMethod::None;
    std::array<xcb_xfixes_barrier_t, 4> barriers{};
    ClipRect rect;
    bool forceGrab = false;
    int xfixesMajor = -1;  // -1: not asked yet
};

ClipState& state() {
    static ClipState s;
    return s;
}

xcb_connection_t* connection() {
    if (!QX11Info::isPlatformX11()) return nullptr;
    return QX11Info::connection();
}

int xfixesMajor(xcb_connection_t* c) {
    ClipState& s = state();
    if (s.xfixesMajor >= 0) return s.xfixesMajor;
    // Stored before the query, so a missing extension or a failed reply is remembered as 0 and
    // later calls return it without another round trip.
    s.xfixesMajor = 0;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!ext || !ext->present) return 0;
    xcb_xfixes_query_version_reply_t* reply =
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr);
    if (reply) {
        s.xfixesMajor = static_cast<int>(reply->major_version);
        free(reply);
    }
    return s.xfixesMajor;
}

// The recorded method decides what is undone, not the forceGrab flag, so a flag changed since the
// last confine does not matter here. With None no release is sent; the rectangle is cleared and
// the connection flushed.
void destroyCurrent(xcb_connection_t* c) {
    ClipState& s = state();
    if (s.method == ConfineMethod::Barriers) {
        for (xcb_xfixes_barrier_t b : s.barriers) xcb_xfixes_delete_pointer_barrier(c, b);
    } else if (s.method == ConfineMethod::Grab) {
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    }
    s.method = ConfineMethod::None;
    s.rect = ClipRect{};
    xcb_flush(c);
}

// The client rectangle in root coordinates, device pixels, right and bottom
// exclusive.
ClipRect clientRect(QWidget* widget) {
    // Qt's logical coordinates are scaled to device pixels, each product cut to an integer and the
    // size added to the cut origin. At a ratio of 1.5, x 101 and width 801 give left 151 and right
    // 151 + 1201 = 1352.
    const qreal dpr = widget->devicePixelRatioF();
    const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
    ClipRect r;
    r.left = static_cast<int32_t>(origin.x() * dpr);
    r.top = static_cast<int32_t>(origin.y() * dpr);
    r.right = r.left + static_cast<int32_t>(widget->width() * dpr);
    r.bottom = r.top + static_cast<int32_t>(widget->height() * dpr);
    return r;
}

// Brings the pointer into the rectangle, as ClipCursor does: barriers only
// stop motion across them, so a pointer left outside would stay outside.
void movePointerInside(xcb_connection_t* c, xcb_window_t root, const ClipRect& r) {
    xcb_query_pointer_reply_t* p = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    if (!p) return;
    // The last column inside is right - 1: with left 100 and right 500 a pointer at 700 goes to
    // 499. std::clamp needs a lower bound not above the upper one, which confine ensures by
    // refusing an empty rectangle first.
    const int x = std::clamp<int>(p->root_x, r.left, r.right - 1);
    const int y = std::clamp<int>(p->root_y, r.top, r.bottom - 1);
    if (x != p->root_x || y != p->root_y)
        xcb_warp_pointer(c, XCB_NONE, root, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    free(p);
}

// Barrier coordinates are unsigned 16-bit in the request. A window hanging 20 pixels off the left
// edge gives -20, which becomes 0 here; a plain cast would wrap it to 65516.
uint16_t u16(int32_t v) { return static_cast<uint16_t>(std::clamp<int32_t>(v, 0, 65535)); }

bool makeBarriers(xcb_connection_t* c, xcb_window_t root, const ClipRect& r) {
    ClipState& s = state();
    // Each barrier lets the pointer through only inwards. A vertical barrier
    // at x stops leftward motion at x and rightward motion at x - 1, so the
    // pointer stays within [left, right - 1]; the same for y.
    struct Line {
        int32_t x1, y1, x2, y2;
        uint32_t passes;
    };
    const Line lines[4] = {
        {r.left, r.top, r.left, r.bottom, XCB_XFIXES_BARRIER_DIRECTIONS_POSITIVE_X},
        {r.right, r.top, r.right, r.bottom, XCB_XFIXES_BARRIER_DIRECTIONS_NEGATIVE_X},
        {r.left, r.top, r.right, r.top, XCB_XFIXES_BARRIER_DIRECTIONS_POSITIVE_Y},
        {r.left, r.bottom, r.right, r.bottom, XCB_XFIXES_BARRIER_DIRECTIONS_NEGATIVE_Y},
    };
    bool ok = true;
    for (size_t i = 0; i < 4; ++i) {
        s.barriers[i] = xcb_generate_id(c);
        const Line& l = lines[i];
        // The checked request is waited for at once, so a refusal is seen here instead of arriving
        // later as an event. The loop goes on after one, so all four ids in the state belong to
        // this attempt when confine cleans up.
        xcb_generic_error_t* err = xcb_request_check(
            c, xcb_xfixes_create_pointer_barrier_checked(c, s.barriers[i], root, u16(l.x1), u16(l.y1), u16(l.x2),
                                                         u16(l.y2), l.passes, 0, nullptr));
        if (err) {
            LOG(WARNING) << "ClipCursor: pointer barrier " << i << " refused (X error " << int(err->error_code) << ")";
            free(err);
            ok = false;
        }
    }
    return ok;
}

bool grabPointer(xcb_connection_t* c, QWidget* widget) {
    const auto window = static_cast<xcb_window_t>(widget->window()->winId());
    // With owner events on (the 1), the application's own windows go on receiving pointer events
    // while the grab lasts.
    xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(
        c,
        xcb_grab_pointer(c, 1, window, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, window, XCB_NONE,
                         XCB_CURRENT_TIME),
        nullptr);
    const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    if (!ok) LOG(WARNING) << "ClipCursor: pointer grab failed (status " << (reply ? int(reply->status) : -1) << ")";
    free(reply);
    return ok;
}

// Expects a connection and a widget, both checked by clipCursorTo. The old confinement is dropped
// first, so a failure after that leaves method None and an empty rectangle; the new rectangle is
// recorded only on success.
bool confine(QWidget* widget) {
    xcb_connection_t* c = connection();
    ClipState& s = state();
    destroyCurrent(c);
    const auto root = static_cast<xcb_window_t>(QX11Info::appRootWindow());
    const ClipRect r = clientRect(widget);
    if (r.right <= r.left || r.bottom <= r.top) return false;
    movePointerInside(c, root, r);
    if (!s.forceGrab && xfixesMajor(c) >= 5) {
        if (!makeBarriers(c, root, r)) {
            s.method = ConfineMethod::Barriers;  // the ones made are destroyed with the rest
            destroyCurrent(c);
            return false;
        }
        s.method = ConfineMethod::Barriers;
    } else {
        if (!grabPointer(c, widget)) return false;
        s.method = ConfineMethod::Grab;
    }
    s.rect = r;
    xcb_flush(c);
    return true;
}

}  // namespace

bool clipCursorTo(QWidget* widget) {
    if (!widget) return false;
    if (!connection()) {
        LOG(WARNING) << "ClipCursor: no X connection, the pointer is not confined";
        return false;
    }
    return confine(widget);
}

void releaseCursorClip() {
    xcb_connection_t* c = connection();
    ClipState& s = state();
    if (c && s.method != ConfineMethod::None) destroyCurrent(c);
}

ConfineMethod confineMethod() { return state().method; }

ClipRect clipRect() { return state().rect; }

// Takes effect at the next confine; a confinement already in place stays as it is.
void setForceGrabFallback(bool force) { state().forceGrab = force; }

}  // namespace cursor_helper
