// The input records the client was designed around, in the shape the
// Windows raw-input and XInput APIs report them: the play window and the
// gamepad poller fill them from our Linux sources (platform/raw_input.h,
// platform/keyboard_locks.h, platform/gamepad_input.h) and the host input
// messages are built from them. Plain values, no library types, so every
// layer can hold them.
#pragma once

#include <cstdint>

namespace vlplatform {

// A raw mouse record: button flags (low ten bits: left/right/middle/4th/5th
// down and up, 0x0400 vertical wheel, 0x0800 horizontal wheel), the wheel
// data (a signed 16-bit amount, 120 per notch, stored as raw input stores
// it) and the relative motion in mouse counts.
struct RawMouseInput {
    uint16_t buttonFlags = 0;
    uint16_t buttonData = 0;
    int32_t lastX = 0;
    int32_t lastY = 0;
};

constexpr uint16_t kMouseLeftDown = 0x0001;
constexpr uint16_t kMouseLeftUp = 0x0002;
constexpr uint16_t kMouseRightDown = 0x0004;
constexpr uint16_t kMouseRightUp = 0x0008;
constexpr uint16_t kMouseMiddleDown = 0x0010;
constexpr uint16_t kMouseMiddleUp = 0x0020;
constexpr uint16_t kMouseButton4Down = 0x0040;
constexpr uint16_t kMouseButton4Up = 0x0080;
constexpr uint16_t kMouseButton5Down = 0x0100;
constexpr uint16_t kMouseButton5Up = 0x0200;
constexpr uint16_t kMouseWheelFlag = 0x0400;
constexpr uint16_t kMouseHWheelFlag = 0x0800;
// One detent of a standard wheel.
constexpr int kWheelDeltaPerNotch = 120;

// A raw keyboard record: the set-1 make code without its prefix, flags
// (bit 0 break, bit 1 E0 prefix, bit 2 E1 prefix) and the virtual key as raw
// input reports it (generic 16/17/18 for Shift, Ctrl and Alt).
struct RawKeyInput {
    uint16_t makeCode = 0;
    uint16_t flags = 0;
    uint16_t vkey = 0;
};

constexpr uint16_t kKeyBreak = 0x1;
constexpr uint16_t kKeyE0 = 0x2;
constexpr uint16_t kKeyE1 = 0x4;

// The toggle state (GetKeyState's low bit) of the three lock keys.
struct LockToggles {
    bool capsLock = false;
    bool numLock = false;
    bool scrollLock = false;
};

// One poll of a controller in XInput's layout: button bits (D-pad up 0x0001,
// down 0x0002, left 0x0004, right 0x0008, Start 0x0010, Back 0x0020, left
// stick 0x0040, right stick 0x0080, shoulders 0x0100/0x0200, A 0x1000,
// B 0x2000, X 0x4000, Y 0x8000), triggers 0..255 and sticks with Y up
// positive.
struct GamepadState {
    uint16_t buttons = 0;
    uint8_t leftTrigger = 0;
    uint8_t rightTrigger = 0;
    int16_t thumbLX = 0;
    int16_t thumbLY = 0;
    int16_t thumbRX = 0;
    int16_t thumbRY = 0;
};

constexpr uint16_t kPadDPadUp = 0x0001;
constexpr uint16_t kPadDPadDown = 0x0002;
constexpr uint16_t kPadDPadLeft = 0x0004;
constexpr uint16_t kPadDPadRight = 0x0008;
constexpr uint16_t kPadStart = 0x0010;
constexpr uint16_t kPadBack = 0x0020;
constexpr uint16_t kPadLeftThumb = 0x0040;
constexpr uint16_t kPadRightThumb = 0x0080;
constexpr uint16_t kPadLeftShoulder = 0x0100;
constexpr uint16_t kPadRightShoulder = 0x0200;
constexpr uint16_t kPadA = 0x1000;
constexpr uint16_t kPadB = 0x2000;
constexpr uint16_t kPadX = 0x4000;
constexpr uint16_t kPadY = 0x8000;

}  // namespace vlplatform
