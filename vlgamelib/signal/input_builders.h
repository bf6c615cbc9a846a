// Builders of the host-bound input messages: mouse, keyboard, focus notices,
// gamepads, pasted text; and the size check of a received raw cursor image.
//
// The raw records mirror what the platform's raw-input and gamepad APIs
// report; the callers (play window, gamepad controller) fill them. The
// builders set exactly the fields the remote machine expects and leave the
// others absent.
//
// Stateless functions are callable from any thread. MouseMotionCoalescer is
// owned by the thread that handles raw input (the UI thread) and is not
// synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "input_control.pb.h"
#include "platform/input_records.h"

namespace vlsignal {

namespace pb = com::velarodn::proto;

// --- Key codes ---------------------------------------------------------------

// The Windows virtual-key code of a Qt key code (Qt::Key), the code the remote
// machine and the stored hotkey speak; 0 for a key without one. The shifted
// digit symbols (! @ # $ % ^ & * ( )) give the code of their digit key, as the
// keyboard sends them. Independent of the windowing system: X keysyms never
// reach a stored code.
int32_t qtKeyToVirtualKey(int qtKey);

// --- Mouse -----------------------------------------------------------------

// Raw mouse record: button flags (low ten bits: left/right/middle/4th/5th
// down and up, 0x0400 vertical wheel), the wheel data and the relative motion
// in mouse counts. One type with the platform layer that fills it.
using RawMouseInput = vlplatform::RawMouseInput;
using vlplatform::kMouseWheelFlag;

struct MouseButtonChange {
    pb::MouseButtonFlags button = pb::BUTTON_UNDEFINED;
    bool down = false;
};

// The lowest set flag among the first ten decides; none gives
// BUTTON_UNDEFINED, up.
MouseButtonChange mouseButtonFromFlags(uint16_t buttonFlags);

// Collects pure motion that comes less than `intervalMs` after the last sent
// motion, and adds it to the next record that goes out, so relative motion
// is never lost while at most one motion message leaves per interval.
class MouseMotionCoalescer {
public:
    static constexpr uint32_t kDefaultIntervalMs = 8;

    explicit MouseMotionCoalescer(uint32_t intervalMs = kDefaultIntervalMs) : m_intervalMs(intervalMs) {}

    // `nowMs` is the system tick count (it may wrap). Returns false when the
    // record was absorbed and must not be sent; otherwise the record now
    // carries the pending motion too.
    bool admit(RawMouseInput& record, uint32_t nowMs);

    int32_t pendingX() const { return m_pendingX; }
    int32_t pendingY() const { return m_pendingY; }

private:
    uint32_t m_intervalMs;
    int32_t m_pendingX = 0;
    int32_t m_pendingY = 0;
    uint32_t m_lastSentMs = 0;
};

// Where the event lands. In absolute mode the cursor position (client
// coordinates of the play window) is mapped into the remote screen through
// the video rectangle's origin and the ratios remote size / video size.
struct MouseTarget {
    bool relative = false;
    int32_t cursorX = 0;
    int32_t cursorY = 0;
    int32_t videoX = 0;
    int32_t videoY = 0;
    int32_t cloudWidth = 0;
    int32_t cloudHeight = 0;
    float ratioX = 0.0f;
    float ratioY = 0.0f;
};

// The MouseEvent for one admitted record, or nothing when the event is
// dropped: a ratio outside (0, 10] in absolute mode, a remote screen without
// a positive size (both logged), or a relative record with no motion and no
// button or wheel flag. cmdID, video_width and video_height stay absent;
// fields 2 to 11 are always present.
std::optional<pb::MouseEvent> makeMouseEvent(const RawMouseInput& record, const MouseTarget& target);

// --- Keyboard ----------------------------------------------------------------

// Raw keyboard record: make (scan) code, flags (bit 0 break, bit 1 E0
// prefix, bit 2 E1 prefix) and the generic virtual key.
using RawKeyInput = vlplatform::RawKeyInput;
using vlplatform::kKeyBreak;
using vlplatform::kKeyE0;
using vlplatform::kKeyE1;

// The platform's extended scan code (0xE0xx / 0xE1xx) to left/right-specific
// virtual-key mapping; returns 0 when it knows none. May be empty.
using ScanCodeToVirtualKey = std::function<uint32_t(uint32_t extendedScanCode)>;

// The virtual key to send for `record`, or nothing when the record is
// dropped (virtual key or scan code 255 silently; a key outside 1..255 with a
// warning). Generic Shift, Ctrl and Alt become their left or right codes.
std::optional<int32_t> resolveVirtualKey(const RawKeyInput& record, const ScanCodeToVirtualKey& mapScanCode);

using LockToggles = vlplatform::LockToggles;

// PROTOCOL_KEYBOARD_EVENT for one key transition; scan_code absent.
pb::KeyEvent makeKeyEvent(int32_t virtualKey, bool pressed, const LockToggles& toggles);

// The release sent for a held key when the play window loses the keyboard:
// pressed false and lock_states 0 whatever Scroll Lock shows.
pb::KeyEvent makeKeyReleaseEvent(int32_t virtualKey, const LockToggles& toggles);

// PROTOCOL_CLIENT_ON_FOCUS or PROTOCOL_CLIENT_KILL_FOCUS: a KeyEvent holding
// only cmdID.
pb::KeyEvent makeFocusNotice(bool gained);

// --- Gamepad -----------------------------------------------------------------

// One poll of a controller, in XInput's terms.
using GamepadState = vlplatform::GamepadState;

// PROTOCOL_GAMEPAD_EVENT with the whole pad state in 13 inputs, in the fixed
// order the host reads them (Guide is never sent).
pb::GamePadEvent makeGamePadEvent(const GamepadState& state, int32_t padId);

// The same into `msg`, replacing its content. A poller that keeps one message
// per pad reuses its 13 input objects instead of allocating them every poll.
void fillGamePadEvent(const GamepadState& state, int32_t padId, pb::GamePadEvent* msg);

// PROTOCOL_GAMEPAD_PLUGIN: sn = local index, type 3, detials empty.
pb::GamePadPlugInReq makeGamePadPlugInReq(int32_t localIndex);

// PROTOCOL_GAMEPAD_UNPLUG_ONE: id = local index of the pad that went away.
pb::GamePadUnPlugReq makeGamePadUnPlugReq(int32_t localIndex);

// --- Text ----------------------------------------------------------------------

// PROTOCOL_TEXT_EVENT with the pasted UTF-8 text, whole.
pb::TextEvent makeTextEvent(std::string text);

// --- Remote cursor -------------------------------------------------------------

// True when a raw-RGBA cursor answer (type "0") has a positive size and at
// least 4 * width * height bytes of data. The size comes from the peer, so it
// is checked in 64-bit arithmetic and never used to allocate.
bool rawCursorImageComplete(const pb::CloudCursorDataRes& answer);

}  // namespace vlsignal
