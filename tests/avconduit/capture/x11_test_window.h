// A window at the screen's top-left for screen capture tests, drawn with
// plain xcb (X headers stay in their own file).
#pragma once

#include <cstdint>
#include <memory>

namespace captest {

class X11TestWindow {
public:
    X11TestWindow();
    ~X11TestWindow();
    // Maps a 640 x 480 window at (0, 0) and paints four quadrants: red,
    // green / blue, white (0xRRGGBB colours). False without a display.
    bool open();
    // Fills the top-left quadrant with `rgb` and flushes (a change XDamage sees).
    void paintTopLeft(uint32_t rgb);
    void paintQuadrants();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace captest
