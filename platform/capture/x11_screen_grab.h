// Screen grabs over X11 in place of DXGI desktop duplication.
//
// The first screen's top-left region (at most its size) is read through
// MIT-SHM (xcb_shm_get_image into a System V segment). As duplication hands
// out a frame only when the desktop changed, a grab is taken only after
// XDamage has reported a change on the root window; the first grab after
// open is the current screen, as duplication's first frame is.
//
// Threads: one thread at a time (the capture thread). Xlib/xcb types stay in
// the .cpp; callers see none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vlplatform {

class X11ScreenGrab {
public:
    enum class Result { Frame, Timeout, Failed };

    X11ScreenGrab();
    ~X11ScreenGrab();
    X11ScreenGrab(const X11ScreenGrab&) = delete;
    X11ScreenGrab& operator=(const X11ScreenGrab&) = delete;

    // Connects to `display` ($DISPLAY when empty) for a region of
    // width x height at the screen's origin. False with `error` set when
    // there is no display, no MIT-SHM or XDamage, or the screen is not 32 bits
    // per pixel.
    bool open(int width, int height, const std::string& display, std::string* error);
    bool isOpen() const;

    // Waits up to timeoutMs for a change, then copies the region into `out`
    // as width x height pixels of B, G, R, A (stride width x 4). Screen rows
    // are read with the image's own bytes per line; a part of the region
    // beyond the screen stays black.
    Result grab(uint8_t* out, size_t outBytes, int timeoutMs);

    // The same copy without waiting for a change (for comparisons).
    Result grabNow(uint8_t* out, size_t outBytes);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace vlplatform
