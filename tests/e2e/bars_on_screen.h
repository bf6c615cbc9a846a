// The stand-in host's colour bars as the X server shows them in the play
// window: for the on-screen roads through the program's own windows.
#pragma once

#include <cstdlib>
#include <string>

#include "e2e/screen_grab.h"
#include "form/gamedisplaywidget.h"
#include "standin/test_pattern.h"

namespace e2etest {

inline bool nearColour(const Pixel& got, const vlstandin::Rgb& want) {
    return std::abs(got.r - want.r) <= 8 && std::abs(got.g - want.g) <= 8 && std::abs(got.b - want.b) <= 8;
}

// Every colour bar of the stand-in host's 640 x 360 picture, fitted into the
// window's client area, at the centre of its column; `why` names the first
// that is not.
inline bool barsShown(GameDisplayWidget& window, std::string* why) {
    const QSize client = window.clientSize();
    const Grab grab = grabWindow(static_cast<uint32_t>(window.winId()));
    if (grab.width != client.width() || grab.height != client.height()) {
        *why = "grab " + std::to_string(grab.width) + "x" + std::to_string(grab.height);
        return false;
    }
    int w = client.width(), h = client.width() * 360 / 640;
    if (h > client.height()) {
        h = client.height();
        w = client.height() * 640 / 360;
    }
    const int x0 = (client.width() - w) / 2, y0 = (client.height() - h) / 2;
    const int y = y0 + h * vlstandin::barsHeight(360) / 720;
    for (int bar = 0; bar < vlstandin::kBarCount; ++bar) {
        const int x = x0 + (2 * bar + 1) * w / 16;
        const Pixel p = grab.at(x, y);
        if (!nearColour(p, vlstandin::kBarColours[bar])) {
            *why = "bar " + std::to_string(bar) + " at " + std::to_string(x) + "," + std::to_string(y) + " is " +
                   std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
            return false;
        }
    }
    return true;
}

}  // namespace e2etest
