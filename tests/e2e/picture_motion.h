// Waits for a play window's picture to move again after a fault: a frozen
// last frame still shows every bar, so only a change between two grabs
// (the host's moving marker) tells that new pictures arrive.
#pragma once

#include <QPointer>

#include "e2e/e2e_fixture.h"
#include "e2e/screen_grab.h"
#include "form/gamedisplaywidget.h"
#include "support/qt_pump.h"

namespace e2etest {

inline bool waitPictureMoving(GameDisplayWidget& window, int timeoutMs = kWaitMs) {
    // The session may end the game and close the window while this waits:
    // that ends the wait as a failure, never a read through a dangling
    // reference.
    const QPointer<GameDisplayWidget> alive(&window);
    bool moved = false;
    vltest::pumpUntil(
        [&] {
            if (!alive) return true;
            const Grab first = grabWindow(static_cast<uint32_t>(window.winId()));
            vltest::pumpFor(200);
            if (!alive) return true;
            const Grab second = grabWindow(static_cast<uint32_t>(window.winId()));
            moved = !first.empty() && first.width == second.width && first.pixels != second.pixels;
            return moved;
        },
        timeoutMs);
    return alive && moved;
}

}  // namespace e2etest
