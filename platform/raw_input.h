// Raw keyboard and mouse records from Qt's X11 input events, in the form
// Windows raw input delivers them, and the scan-code to virtual-key mapping
// (MapVirtualKey with MAPVK_VSC_TO_VK_EX) the key resolver asks for.
//
// The host expects Windows virtual keys and set-1 scan codes whatever the
// client's platform is. Qt's xcb events carry the X keycode (the kernel's
// evdev code + 8) and the keysym; the evdev code fixes the physical key, so
// the scan code comes from a table, and the keysym supplies what depends on
// the keyboard layout and the Num Lock state, as raw input's VKey does.
// Punctuation keys keep their US-layout virtual keys.
//
// Stateless functions, callable from any thread; the play window calls them
// on the UI thread from its event handlers.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/input_records.h"

class QKeyEvent;
class QMouseEvent;
class QWheelEvent;

namespace vlplatform {

// The virtual key of an extended scan code (0x00xx plain, 0xE0xx with the E0
// prefix, 0xE1xx with the E1 prefix) on the US layout, left/right-specific
// for Shift, Ctrl and Alt (0x2A -> 0xA0, 0x36 -> 0xA1, 0x1D -> 0xA2,
// 0xE01D -> 0xA3, 0x38 -> 0xA4, 0xE038 -> 0xA5); 0 when there is none.
// Fits vlsignal::ScanCodeToVirtualKey.
uint32_t scanCodeToVirtualKey(uint32_t extendedScanCode);

// The record for one X11 key transition: `x11KeyCode` is the X keycode
// (evdev code + 8), `keysym` the keysym the event carries (0 when unknown).
// Nothing for a keycode without a set-1 scan code; that is logged.
std::optional<RawKeyInput> rawKeyInputFromX11(uint32_t x11KeyCode, uint32_t keysym, bool pressed);

// The same from a Qt key event (nativeScanCode, nativeVirtualKey). Nothing
// for events that are not key presses or releases, for events without a
// native code (text from an input method) and for the release Qt
// synthesises inside an auto-repeat burst: raw input repeats only the make,
// and a break in between would let the remote machine see the key go up.
std::optional<RawKeyInput> rawKeyInputFromQt(const QKeyEvent& event);

// A button press, double click (raw input knows no double clicks: it is
// a second press) or release of the left, right, middle, back or forward
// button, as raw input's button flags; no motion. Nothing for other buttons
// and other events.
std::optional<RawMouseInput> rawMouseButtonFromQt(const QMouseEvent& event);

// The vertical wheel as flag 0x0400 with the signed amount (120 per notch,
// finer for high-resolution wheels, clamped to 16 bits) in the button data.
// Nothing for an event without vertical movement: the horizontal wheel is
// not forwarded.
std::optional<RawMouseInput> rawMouseWheelFromQt(const QWheelEvent& event);

}  // namespace vlplatform
