// Embedding SDL's own X window inside a Qt widget's native window.
//
// Stands in for the Windows child window with its mouse filter: the video
// window is reparented under the widget and given an empty input shape, so
// the X server delivers every pointer event to the widget below it, and the
// cursor over the video is the one the widget sets.
//
// Threads: any thread may call these once initX11Threads() has run (Xlib's
// own locking). The error handler is process-wide.
#pragma once

namespace vlplatform {

// XInitThreads(): must run before SDL and Qt open their X connections,
// because the renderer's thread swaps buffers on SDL's connection while the
// GUI thread resizes and pumps it. Idempotent.
void initX11Threads();

// Reparents `child` (an X window of `display`) under `parent` at 0,0, gives it
// an empty input region (XShape) and maps it. False when the display lacks the
// SHAPE extension (the window is still reparented) or when `parent` is no
// window there (logged; `child` is then left where it was and not mapped).
bool embedChildWindow(void* display, unsigned long child, unsigned long parent);

// Takes an embedded window out of its parent: unmapped, then reparented to
// the root window, where it stays unmapped until embedChildWindow puts it
// inside a window again. An X window destroyed takes every window inside it
// along; one set aside this way outlives its parent. False when `child` is
// no window on `display` (already gone).
bool detachChildWindow(void* display, unsigned long child);

// Tells the client of `display` (SDL) that `window` was unmapped: a synthetic
// UnmapNotify put at the head of its event queue, for the next read. For a
// window that is gone, which the X server will never report unmapped to a
// client that waits for it (SDL's hide before its destroy).
void queueUnmapNotice(void* display, unsigned long window);

// The window's current size; false (0 x 0) when the id names no window on
// `display` (gone, or never there): no X error reaches the process's handler.
bool x11WindowSize(void* display, unsigned long window, int* width, int* height);

// Resizes the embedded window right away and puts it back at its parent's
// top-left corner (XMoveResizeWindow + XFlush). SDL takes its window for a
// top-level one: resizing a window it made fixed-size, it also moves it to
// the root position it last saw, which inside the parent shifts the video by
// the play window's own place on the screen.
void x11ResizeWindow(void* display, unsigned long window, int width, int height);

// Events the server has sent on `display` that nobody has handled yet,
// including those still unread on the socket (XEventsQueued after reading);
// 0 without a display.
int x11QueuedEvents(void* display);

// Stops tracking a window handed to embedChildWindow (before it is destroyed).
void forgetEmbeddedWindow(unsigned long window);

// X errors against embedded windows (a parent destroyed first takes its
// children with it, and SDL then still talks to them) are logged and ignored
// instead of ending the process through Xlib's default handler. Errors about
// other windows go on to the handler installed before.
unsigned long embeddedWindowErrorCount();

}  // namespace vlplatform
