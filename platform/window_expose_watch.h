// Tells when the X server asks for part of a window to be drawn again.
//
// Stands in for the WM_PAINT a Windows child window gets when a window that
// covered it goes away. The renderer's SDL window is drawn only when a frame
// arrives and nobody reads SDL's events, so without this a dialog or panel
// closed over a paused stream stays on the screen until the next frame. The
// watch selects Expose on the window from a connection of its own (each X
// client selects its own events, so SDL's stay as they are) and reads it with
// a socket notifier on the thread that made it.
//
// Threads: made, used and destroyed on one thread with a Qt event loop (the
// UI thread); `onExposed` runs there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vlplatform {

class WindowExposeWatch {
public:
    // Watches X window `window`; `onExposed` runs once per run of Expose
    // events (the last of a series), not per rectangle.
    WindowExposeWatch(uint32_t window, std::function<void()> onExposed);
    ~WindowExposeWatch();
    WindowExposeWatch(const WindowExposeWatch&) = delete;
    WindowExposeWatch& operator=(const WindowExposeWatch&) = delete;

    // False without an X display or when the window could not be watched.
    bool active() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vlplatform
