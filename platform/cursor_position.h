// The mouse cursor in a window's client coordinates, as GetCursorPos and
// ScreenToClient give it to a DPI-aware program on Windows: in device pixels,
// the unit of the video rectangle and of the ratios the absolute-mode mouse
// messages map it through.
//
// Threads: the UI thread (it reads Qt's cursor and window geometry).
#pragma once

#include <cstdint>
#include <optional>

namespace vlplatform {

struct CursorPoint {
    int32_t x = 0;
    int32_t y = 0;
};

// The cursor relative to the client area of the window whose native id
// (QWindow::winId, QWidget::winId) is `window`, in device pixels; may lie
// outside the window. On Qt's xcb platform the X server's own position (one
// round trip, exact); elsewhere Qt's logical position times the window's
// device pixel ratio. Nothing when no created window of this process has
// that id.
std::optional<CursorPoint> cursorInWindow(uintptr_t window);

}  // namespace vlplatform
