// Another client of the test's X server that plays the user's keyboard and
// mouse through XTEST: key and button presses, absolute and relative
// pointer motion. Its events reach the server's input path as a real
// device's do (raw events, barriers, focus).
// Xlib stays in xtest_driver.cpp: its macros break the protobuf headers.
#pragma once

#include <cstdint>
#include <memory>

namespace vltest {

class XTestDriver {
public:
    XTestDriver();  // connects to $DISPLAY
    ~XTestDriver();
    bool connected() const;

    // X keycodes (evdev + 8) of the server's keyboard.
    bool key(unsigned keycode, bool press);
    bool button(unsigned button, bool press);
    bool click(unsigned b) { return button(b, true) && button(b, false); }
    bool moveTo(int x, int y);
    bool moveBy(int dx, int dy);
    // The pointer in root coordinates.
    bool pointer(int* x, int* y) const;
    // Waits until the server has handled everything sent so far.
    void sync();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Keycodes of the evdev keymap Xvfb uses.
namespace keycode {
constexpr unsigned kEscape = 9, k1 = 10, kA = 38, kP = 33, kReturn = 36, kControlL = 37, kShiftL = 50,
                   kShiftR = 62, kAltL = 64, kCapsLock = 66, kNumLock = 77, kScrollLock = 78, kKpEnter = 104,
                   kControlR = 105, kAltR = 108, kUp = 111, kLeft = 113;
}

// The three lock keys: their keycode here and their Windows virtual key.
struct LockKey {
    const char* name;
    unsigned keycode;
    int32_t vk;
};
inline constexpr LockKey kLockKeys[] = {{"Caps Lock", keycode::kCapsLock, 0x14},
                                        {"Num Lock", keycode::kNumLock, 0x90},
                                        {"Scroll Lock", keycode::kScrollLock, 0x91}};

}  // namespace vltest
