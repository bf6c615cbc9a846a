// The mouse cursor in a window's client coordinates, as GetCursorPos and
// ScreenToClient give it on Windows: the absolute-mode mouse messages map it
// into the remote screen.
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
// (QWindow::winId, QWidget::winId) is `window`; may lie outside the window.
// Nothing when no created window of this process has that id.
std::optional<CursorPoint> cursorInWindow(uintptr_t window);

}  // namespace vlplatform
