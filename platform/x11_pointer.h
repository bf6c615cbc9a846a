// The pointer as the X server has it, relative to one of its windows.
//
// Qt reports the pointer in logical pixels rounded to whole ones; the X
// server has it in the device pixels the video is drawn in. Read here on a
// connection of our own, one round trip per call.
//
// Threads: any thread (the connection is guarded by its own lock); the play
// window's input reads it on the UI thread.
#pragma once

#include <cstdint>

namespace vlplatform {

// The pointer relative to the top-left corner of the X window `window`, in
// device pixels. False when there is no X display, the window is gone or the
// pointer is on another screen.
bool x11PointerInWindow(uint32_t window, int32_t* x, int32_t* y);

}  // namespace vlplatform
