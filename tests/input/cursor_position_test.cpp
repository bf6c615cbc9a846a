// The cursor in a window's client coordinates, for the absolute-mode mouse
// messages, from a real Qt window on the offscreen platform.
#include "platform/cursor_position.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QWindow>

namespace {

TEST(CursorInWindow, MapsTheScreenCursorIntoTheWindowFoundByItsNativeId) {
    QWindow window;
    window.setGeometry(100, 50, 320, 240);
    window.show();
    ASSERT_TRUE(window.handle());
    const uintptr_t id = static_cast<uintptr_t>(window.winId());

    struct Row {
        const char* name;
        QPoint screen;
        int32_t x, y;
    };
    const Row rows[] = {
        {"inside", {130, 70}, 30, 20},
        {"left of and above it", {40, 10}, -60, -40},
        {"beyond its far corner", {900, 700}, 800, 650},
    };
    for (const Row& r : rows) {
        QCursor::setPos(r.screen);
        const auto p = vlplatform::cursorInWindow(id);
        ASSERT_TRUE(p.has_value()) << r.name;
        EXPECT_EQ(p->x, r.x) << r.name;
        EXPECT_EQ(p->y, r.y) << r.name;
    }
}

TEST(CursorInWindow, UnknownOrUncreatedWindowsGiveNothing) {
    EXPECT_FALSE(vlplatform::cursorInWindow(0).has_value());
    EXPECT_FALSE(vlplatform::cursorInWindow(0x7fffff01).has_value());
    // A window never shown has no native window; asking must not create one.
    QWindow hidden;
    EXPECT_FALSE(vlplatform::cursorInWindow(1).has_value());
    EXPECT_EQ(hidden.handle(), nullptr);
}

}  // namespace
