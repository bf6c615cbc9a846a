/*
 * Each window query opens its own X connection, waits for each reply in turn and disconnects on
 * return. A grab that fails at any step comes back empty, so callers test empty() before at(),
 * which checks no bounds. The pixels are copied out, so a Grab outlives both connection and
 * window.
 */
#include "e2e/screen_grab.h"

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace e2etest {

Pixel Grab::at(int x, int y) const {
    // Row-major index: in a grab 1280 wide, (5, 2) is pixel 2 * 1280 + 5 = 2565.
    const uint32_t p = pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    return {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
}

bool Grab::savePpm(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::fprintf(f, "P6\n%d %d\n255\n", width, height);
    for (uint32_t p : pixels) {
        // P6 wants red first; the casts keep the low eight bits, so 0x00102030 is written as 10 20
        // 30.
        const unsigned char rgb[3] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
        std::fwrite(rgb, 1, 3, f);
    }
    return std::fclose(f) == 0;
}

Grab grabWindow(uint32_t window) {
    Grab grab;
    // A connection of its own: the grab never waits behind Qt's or SDL's requests.
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> c(xcb_connect(nullptr, nullptr), xcb_disconnect);
    // xcb_connect returns a non-null object even on failure, so the error state is tested, not the
    // pointer.
    if (xcb_connection_has_error(c.get())) return grab;
    std::unique_ptr<xcb_get_geometry_reply_t, void (*)(void*)> geometry(
        xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), window), nullptr), std::free);
    if (!geometry || geometry->width == 0 || geometry->height == 0) return grab;
    std::unique_ptr<xcb_get_image_reply_t, void (*)(void*)> image(
        xcb_get_image_reply(c.get(),
                            xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width,
                                          geometry->height, ~0u),
                            nullptr),
        std::free);
    // Depth 24 on Xvfb: 32 bits a pixel, blue in the lowest byte.
    if (!image || image->depth != 24) return grab;
    const size_t count = size_t(geometry->width) * geometry->height;
    // Guards the loop's reads: 1280 x 720 needs 3686400 bytes.
    if (size_t(xcb_get_image_data_length(image.get())) < count * 4) return grab;
    const uint8_t* data = xcb_get_image_data(image.get());
    grab.width = geometry->width;
    grab.height = geometry->height;
    grab.pixels.resize(count);
    // Bytes 30 20 10 become 0x00102030; the fourth is dropped.
    for (size_t i = 0; i < count; ++i)
        grab.pixels[i] = uint32_t(data[i * 4 + 2]) << 16 | uint32_t(data[i * 4 + 1]) << 8 | data[i * 4];
    return grab;
}

bool isViewable(uint32_t window) {
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> c(xcb_connect(nullptr, nullptr), xcb_disconnect);
    if (xcb_connection_has_error(c.get())) return false;
    std::unique_ptr<xcb_get_window_attributes_reply_t, void (*)(void*)> attributes(
        xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), window), nullptr), std::free);
    // A window that no longer exists yields a null reply, hence false.
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

}  // namespace e2etest
