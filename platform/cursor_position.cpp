#include "platform/cursor_position.h"

#include <QCursor>
#include <QGuiApplication>
#include <QWindow>

namespace vlplatform {

std::optional<CursorPoint> cursorInWindow(uintptr_t window) {
    if (window == 0) return std::nullopt;
    for (QWindow* w : QGuiApplication::allWindows()) {
        // winId() would create a native window for one that has none yet;
        // only windows that already have one can be the caller's.
        if (!w->handle() || static_cast<uintptr_t>(w->winId()) != window) continue;
        const QPoint p = w->mapFromGlobal(QCursor::pos());
        return CursorPoint{p.x(), p.y()};
    }
    return std::nullopt;
}

}  // namespace vlplatform
