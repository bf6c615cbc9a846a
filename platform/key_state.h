// The physical state of a key by Windows virtual-key code, as
// GetAsyncKeyState's sign bit gives it: the play window asks it whether Alt is
// held when a close request arrives, to tell Alt+F4 from the title-bar close.
//
// Linux layer: the X server's key map (xcb_query_keymap) on a connection of
// its own, the virtual key turned into keycodes through the server's keyboard
// mapping (each virtual key stands for one or more keysyms; VK_MENU is either
// Alt). What the X server reports is the physical keyboard (and XTEST), not
// what any window was told.
//
// Threads: any; the connection and the keysym table are guarded by one mutex
// (key-state lock), held for the round trip.
#pragma once

#include <cstdint>

namespace vlplatform {

// Virtual-key codes this layer knows.
constexpr int32_t kVkShift = 0x10;
constexpr int32_t kVkControl = 0x11;
constexpr int32_t kVkMenu = 0x12;  // Alt
constexpr int32_t kVkEscape = 0x1B;
constexpr int32_t kVkF4 = 0x73;
constexpr int32_t kVkLShift = 0xA0;
constexpr int32_t kVkRShift = 0xA1;
constexpr int32_t kVkLControl = 0xA2;
constexpr int32_t kVkRControl = 0xA3;
constexpr int32_t kVkLMenu = 0xA4;
constexpr int32_t kVkRMenu = 0xA5;

// True while the key is physically down. False for a virtual key without an X
// keysym here, and without an X display (logged once).
bool isKeyPhysicallyDown(int32_t virtualKey);

}  // namespace vlplatform
