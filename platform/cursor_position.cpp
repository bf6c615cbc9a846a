#include "platform/cursor_position.h"

#include <QCursor>
#include <QGuiApplication>
#include <QWindow>

#include <cmath>

#include "platform/x11_pointer.h"

namespace vlplatform {

std::optional<CursorPoint> cursorInWindow(uintptr_t window) {
    if (window == 0) return std::nullopt;
    for (QWindow* w : QGuiApplication::allWindows()) {
        // winId() would create a native window for one that has none yet;
        // only windows that already have one can be the caller's.
        if (!w->handle() || static_cast<uintptr_t>(w->winId()) != window) continue;
        // Qt's position is rounded to whole logical pixels: scaled back up
        // it would be off by up to half a logical pixel, and only every
        // other device pixel could be reached at a ratio of 2.
        CursorPoint p;
        if (QGuiApplication::platformName() == QLatin1String("xcb") &&
            x11PointerInWindow(static_cast<uint32_t>(window), &p.x, &p.y))
            return p;
        const QPointF logical = w->mapFromGlobal(QCursor::pos());
        const qreal dpr = w->devicePixelRatio();
        p.x = static_cast<int32_t>(std::lround(logical.x() * dpr));
        p.y = static_cast<int32_t>(std::lround(logical.y() * dpr));
        return p;
    }
    return std::nullopt;
}

}  // namespace vlplatform
