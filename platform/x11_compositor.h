// Whether a compositing manager runs on the X display.
//
// Without one the X server shows a window's transparent pixels as they are
// stored, black: a translucent window's round corners and soft edges turn
// black. By the EWMH convention the compositing manager of screen n owns
// the selection _NET_WM_CM_S<n>.
//
// Threads: any thread; each call opens and closes a connection of its own
// (one round trip), so it is for window construction, not per frame.
#pragma once

namespace vlplatform {

enum class Compositing {
    Running,     // a client owns the screen's _NET_WM_CM_S<n> selection
    NotRunning,  // nobody owns it
    NoDisplay,   // no X display to ask ($DISPLAY unset or unreachable)
};

// On the default screen of the display $DISPLAY names.
Compositing x11Compositing();

}  // namespace vlplatform
