// Keeping a top-level window above others, asked of the X server directly.
//
// Stands in for SetWindowPos(HWND_TOPMOST / HWND_NOTOPMOST) and
// SetWindowPos(hwndInsertAfter) on Windows. Qt's way to it, the
// WindowStaysOnTopHint flag, makes Qt's X11 backend destroy the window and
// create a new one (a new X window id) at its next show whenever the flag
// changed: every X window put inside the old one (the video's) goes with it.
// These change only the window's state and place in the stack, never the
// window.
//
// Threads: the thread that owns `connection` (for Qt's own connection, the
// UI thread). Each call flushes what it sent.
#pragma once

#include <cstdint>

typedef struct xcb_connection_t xcb_connection_t;

namespace vlplatform {

// Adds (or removes) _NET_WM_STATE_ABOVE: on a mapped window as a request to
// the window manager (EWMH client message to the root), on an unmapped one
// in its _NET_WM_STATE property, which the window manager reads when the
// window is mapped. Without a window manager nobody acts on the state, as
// nobody acts on Qt's flag: the stack stays as it is (the caller places the
// windows it needs in order, see x11StackAbove). False when `window` names
// no window on `connection` (nothing sent then).
bool x11KeepAbove(xcb_connection_t* connection, uint32_t window, bool above);

// Restacks `window` right above `sibling`, both children of the root: above
// the sibling, under every window that was above it. False on an X error,
// which is what a window manager's frames give (the two are no siblings
// any more); the caller then leaves the order to the window manager.
bool x11StackAbove(xcb_connection_t* connection, uint32_t window, uint32_t sibling);

}  // namespace vlplatform
