// Reads a window's pixels back from the X server (xcb_get_image), as a
// person would see them on the screen: whatever the renderer presented into
// the window and its children. xcb stays in screen_grab.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2etest {

struct Pixel {
    int r = 0, g = 0, b = 0;
};

struct Grab {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB, row by row
    bool empty() const { return pixels.empty(); }
    Pixel at(int x, int y) const;
    // Writes a binary PPM, for a person to look at when a check fails.
    bool savePpm(const std::string& path) const;
};

// The window's whole area; empty when the server refused (unmapped window,
// or one of depth 32: a translucent window).
Grab grabWindow(uint32_t window);

// Whether the X server shows the window: mapped, and every ancestor mapped.
bool isViewable(uint32_t window);

}  // namespace e2etest
