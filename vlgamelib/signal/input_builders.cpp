/*
 * Turns raw mouse, keyboard and gamepad records into the protobuf messages sent to the host, and
 * maps Qt keys to virtual-key codes. A mouse record passes MouseMotionCoalescer::admit first,
 * which may absorb it or add held-back motion, and then makeMouseEvent, which may still drop it. A
 * key record goes through resolveVirtualKey, whose result feeds makeKeyEvent. Only the coalescer
 * keeps state between calls; the other functions work from their arguments alone. An empty
 * optional means there is nothing to send.
 */
#include "signal/input_builders.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <glog/logging.h>

#include <Qt>

namespace vlsignal {

namespace {

constexpr float kMaxCoordinateRatio = 10.0f;

// Generic and left/right-specific modifier virtual keys.
constexpr uint32_t kVkShift = 0x10;
constexpr uint32_t kVkControl = 0x11;
constexpr uint32_t kVkMenu = 0x12;
constexpr uint32_t kVkLShift = 0xA0;
constexpr uint32_t kVkRShift = 0xA1;
constexpr uint32_t kVkLControl = 0xA2;
constexpr uint32_t kVkRControl = 0xA3;
constexpr uint32_t kVkLMenu = 0xA4;
constexpr uint32_t kVkRMenu = 0xA5;
constexpr uint32_t kVkCapital = 20;
// Right Shift is told from left by its scan code and not by an E0 prefix, so the fallback in
// resolveVirtualKey compares against this value.
constexpr uint16_t kRightShiftScanCode = 0x36;

bool validRatio(float ratio) {
    // Written so that NaN fails too: a NaN ratio would make the coordinate
    // conversion undefined.
    return ratio > 0.0f && ratio <= kMaxCoordinateRatio;
}

// (cursor - origin) * ratio in single precision, truncated toward zero and
// clamped to 0..limit. Clamping before the integer conversion keeps a far-off
// cursor from overflowing it; the result is the same as clamping after.
int32_t mapAxis(int32_t cursor, int32_t origin, float ratio, int32_t limit) {
    // The subtraction runs in 64 bits because two distant 32-bit positions could overflow. Cursor
    // 500, origin 100 and ratio 1.5 give 600.
    const float v = static_cast<float>(static_cast<int64_t>(cursor) - origin) * ratio;
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(limit)) return limit;
    return static_cast<int32_t>(v);
}

// Adds in 64 bits and clips to the 32-bit range, so INT32_MAX plus 1 stays INT32_MAX instead of
// overflowing.
void addSaturating(int32_t& into, int32_t delta) {
    const int64_t sum = static_cast<int64_t>(into) + delta;
    into = static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

// Leaves v2 absent and returns the new input, still owned by `event`, so that each caller decides
// whether v2 is set.
pb::GamePadInput* addInput(pb::GamePadEvent& event, pb::GamePadBtnFlags btn, int32_t press, int32_t v1) {
    pb::GamePadInput* input = event.add_inputs();
    input->set_btn(btn);
    input->set_press(press);
    input->set_v1(v1);
    return input;
}

void addButton(pb::GamePadEvent& event, pb::GamePadBtnFlags btn, bool pressed) {
    addInput(event, btn, pressed ? 1 : 0, 0)->set_v2(0);
}

// There is no threshold: a value of 1 already counts as pressed. A released trigger, unlike a
// pressed one, carries an explicit v2 of 0.
void addTrigger(pb::GamePadEvent& event, pb::GamePadBtnFlags btn, uint8_t value, const char* logName) {
    if (value > 0) {
        // The host reads a pressed trigger from v1 alone; v2 stays absent.
        LOG(INFO) << logName << " value=" << static_cast<int>(value);
        addInput(event, btn, 1, value);
    } else {
        addInput(event, btn, 0, 0)->set_v2(0);
    }
}

}  // namespace

// The table index is the bit number: even bits are presses, odd bits releases. Flags 0x0006 have
// bits 1 and 2 set, and bit 1 wins, giving left up. A pure wheel record (0x0400) matches none of
// the ten.
MouseButtonChange mouseButtonFromFlags(uint16_t buttonFlags) {
    static constexpr MouseButtonChange kByBit[10] = {
        {pb::BUTTON_LEFT, true},    {pb::BUTTON_LEFT, false},    {pb::BUTTON_RIGHT, true},
        {pb::BUTTON_RIGHT, false},  {pb::BUTTON_MIDDLE, true},   {pb::BUTTON_MIDDLE, false},
        {pb::BUTTON_BACK, true},    {pb::BUTTON_BACK, false},    {pb::BUTTON_FORWARD, true},
        {pb::BUTTON_FORWARD, false},
    };
    for (int bit = 0; bit < 10; ++bit) {
        if (buttonFlags & (1u << bit)) return kByBit[bit];
    }
    return {};
}

// With an interval of 8 and the last send at 100, motion of 3 at 104 is absorbed, and motion of 2
// at 109 goes out as 5. Button and wheel records have nonzero flags and pass at once. Held-back
// motion has no timer: it waits in the pending fields until a later call returns true.
bool MouseMotionCoalescer::admit(RawMouseInput& record, uint32_t nowMs) {
    const bool motionOnly = record.buttonFlags == 0;
    // Unsigned subtraction gives the right elapsed time across a tick wrap: last 0xFFFFFFFE and
    // now 3 give 5.
    if (motionOnly && nowMs - m_lastSentMs < m_intervalMs) {
        addSaturating(m_pendingX, record.lastX);
        addSaturating(m_pendingY, record.lastY);
        return false;
    }
    // Every record that goes out carries the held-back motion. The interval
    // restarts with a sent motion-only record, and with a button record that
    // carried held-back motion (that motion has just left).
    const bool carriesPending = m_pendingX != 0 || m_pendingY != 0;
    // The pending motion is merged into the caller's record before it is cleared, so the caller
    // must send the changed record and not an earlier copy.
    addSaturating(record.lastX, m_pendingX);
    addSaturating(record.lastY, m_pendingY);
    m_pendingX = m_pendingY = 0;
    if (motionOnly || carriesPending) m_lastSentMs = nowMs;
    return true;
}

// Drop checks come before any message is built. Relative mode fills only the deltas and absolute
// mode only x and y; the other pair goes out as 0.
std::optional<pb::MouseEvent> makeMouseEvent(const RawMouseInput& record, const MouseTarget& target) {
    const MouseButtonChange change = mouseButtonFromFlags(record.buttonFlags);
    float wheelY = 0.0f;
    if (record.buttonFlags & kMouseWheelFlag) {
        // The wheel data is an unsigned 16-bit field holding a signed amount: 0xFF88 becomes -120.
        // Without the cast through int16_t, scrolling backwards would read as a large forward
        // step.
        wheelY = static_cast<float>(static_cast<int16_t>(record.buttonData));
    }

    // Relative mode does not use the ratios, so they are checked only for absolute positions.
    if (!target.relative && (!validRatio(target.ratioX) || !validRatio(target.ratioY))) {
        LOG(WARNING) << "[MOUSE_DEBUG] TcpBiz: Invalid coordinate ratio, skipping mouse event - cxRatio: "
                     << target.ratioX << ", cyRatio: " << target.ratioY;
        return std::nullopt;
    }
    // Applies in both modes, so relative motion is dropped too while the remote size is unknown or
    // zero.
    if (target.cloudWidth <= 0 || target.cloudHeight <= 0) {
        LOG(WARNING) << "[MOUSE_DEBUG] Invalid cloud bounds " << target.cloudWidth << "x" << target.cloudHeight
                     << ", skip mouse send";
        return std::nullopt;
    }

    int32_t x = 0;
    int32_t y = 0;
    int32_t deltaX = 0;
    int32_t deltaY = 0;
    if (target.relative) {
        // A record with any flag set still goes out with zero deltas, so clicks and wheel steps
        // without motion get through.
        if (record.lastX == 0 && record.lastY == 0 && record.buttonFlags == 0) return std::nullopt;
        deltaX = record.lastX;
        deltaY = record.lastY;
    } else {
        // Cursor 300 with the video at 100 and ratio 2 maps to 400. Positions left of or above the
        // video become 0, and those beyond the far edge become the remote size.
        x = mapAxis(target.cursorX, target.videoX, target.ratioX, target.cloudWidth);
        y = mapAxis(target.cursorY, target.videoY, target.ratioY, target.cloudHeight);
    }

    pb::MouseEvent msg;
    msg.set_x(x);
    msg.set_y(y);
    msg.set_button(change.button);
    msg.set_button_down(change.down);
    msg.set_wheel_delta_x(0.0f);
    msg.set_wheel_delta_y(wheelY);
    msg.set_wheel_ticks_x(0.0f);
    msg.set_wheel_ticks_y(0.0f);
    msg.set_delta_x(deltaX);
    msg.set_delta_y(deltaY);
    return msg;
}

// Three stages: drop code 255, replace a generic modifier by its sided code, then check the range.
// Other keys keep the virtual key they came with.
std::optional<int32_t> resolveVirtualKey(const RawKeyInput& record, const ScanCodeToVirtualKey& mapScanCode) {
    if (record.vkey == 255 || record.makeCode == 255) return std::nullopt;

    uint32_t key = record.vkey;
    if (key == kVkShift || key == kVkControl || key == kVkMenu) {
        uint32_t scan = record.makeCode;
        // The prefix flags are folded into the scan code in the form the mapper expects: make code
        // 0x1D with E0 becomes 0xE01D.
        if (record.flags & kKeyE1) scan += 0xE100;
        if (record.flags & kKeyE0) scan += 0xE000;
        uint32_t mapped = mapScanCode ? mapScanCode(scan) : 0;
        // A generic code from the mapper is treated like no answer, because it would not tell the
        // sides apart. The fallback then decides from the record itself: Shift with make code 0x36
        // becomes 0xA1, and Ctrl with E0 becomes 0xA3.
        if (mapped == 0 || mapped == kVkShift || mapped == kVkControl || mapped == kVkMenu) {
            const bool e0 = (record.flags & kKeyE0) != 0;
            if (key == kVkShift) mapped = record.makeCode == kRightShiftScanCode ? kVkRShift : kVkLShift;
            else if (key == kVkControl) mapped = e0 ? kVkRControl : kVkLControl;
            else mapped = e0 ? kVkRMenu : kVkLMenu;
        }
        key = mapped;
    } else if (key == kVkCapital) {
        // Caps Lock is only logged here; its code is passed on unchanged.
        LOG(INFO) << "capital key " << ((record.flags & kKeyBreak) ? "up" : "press");
    }

    // Catches a record whose virtual key is 0 and a mapper answer above 255.
    if (key < 1 || key > 255) {
        LOG(WARNING) << "dealWithKeyBDRawInput: skip invalid virtual_key=" << key << " VKey=" << record.vkey
                     << " MakeCode=" << record.makeCode;
        return std::nullopt;
    }
    return static_cast<int32_t>(key);
}

// usb_keycode carries the virtual-key code, not a USB usage. lock_states reflects Scroll Lock
// alone, as 0 or 1; Caps Lock and Num Lock have fields of their own.
pb::KeyEvent makeKeyEvent(int32_t virtualKey, bool pressed, const LockToggles& toggles) {
    pb::KeyEvent msg;
    msg.set_cmdid(pb::PROTOCOL_KEYBOARD_EVENT);
    msg.set_pressed(pressed);
    msg.set_usb_keycode(virtualKey);
    msg.set_lock_states(toggles.scrollLock ? 1 : 0);
    msg.set_caps_lock_state(toggles.capsLock);
    msg.set_num_lock_state(toggles.numLock);
    return msg;
}

// Only lock_states is overridden; the Caps Lock and Num Lock states are still those in `toggles`.
pb::KeyEvent makeKeyReleaseEvent(int32_t virtualKey, const LockToggles& toggles) {
    pb::KeyEvent msg = makeKeyEvent(virtualKey, false, toggles);
    msg.set_lock_states(0);
    return msg;
}

pb::KeyEvent makeFocusNotice(bool gained) {
    pb::KeyEvent msg;
    msg.set_cmdid(gained ? pb::PROTOCOL_CLIENT_ON_FOCUS : pb::PROTOCOL_CLIENT_KILL_FOCUS);
    return msg;
}

pb::GamePadEvent makeGamePadEvent(const GamepadState& state, int32_t padId) {
    pb::GamePadEvent msg;
    fillGamePadEvent(state, padId, &msg);
    return msg;
}

// Writes the complete state each time, released buttons included, so a message does not depend on
// an earlier one. For the direction pad, `press` holds the four-bit value instead of 0 or 1: up
// and right together give 1 + 8 = 9.
void fillGamePadEvent(const GamepadState& state, int32_t padId, pb::GamePadEvent* out) {
    // Clear keeps the input objects for reuse by add_inputs.
    out->Clear();
    pb::GamePadEvent& msg = *out;
    msg.set_cmdid(pb::PROTOCOL_GAMEPAD_EVENT);
    msg.set_pad_id(padId);
    // Eight buttons, the direction pad, two triggers and two sticks make 13. Reserving up front
    // avoids regrowth while they are added.
    msg.mutable_inputs()->Reserve(13);
    const uint16_t b = state.buttons;
    // The masked value converts to bool, so any set bit becomes press 1, whatever its position.
    addButton(msg, pb::GamePadBtn_A, b & 0x1000);
    addButton(msg, pb::GamePadBtn_B, b & 0x2000);
    addButton(msg, pb::GamePadBtn_X, b & 0x4000);
    addButton(msg, pb::GamePadBtn_Y, b & 0x8000);
    addButton(msg, pb::GamePadBtn_Start, b & 0x0010);
    addButton(msg, pb::GamePadBtn_Back, b & 0x0020);
    addButton(msg, pb::GamePadBtn_LeftShoulder, b & 0x0100);
    addButton(msg, pb::GamePadBtn_RightShoulder, b & 0x0200);
    // The direction pad travels as its four bits: up 1, down 2, left 4, right 8.
    addInput(msg, pb::GamePadBtn_DPad, b & 0x000F, 0)->set_v2(0);
    addTrigger(msg, pb::GamePadBtn_LeftTrigger, state.leftTrigger, "bLeftTrigger");
    addTrigger(msg, pb::GamePadBtn_RightTrigger, state.rightTrigger, "bRightTrigger");
    // For a stick, `press` is its click bit, while v1 and v2 carry the horizontal and vertical
    // axes unscaled, with no dead zone applied.
    addInput(msg, pb::GamePadBtn_LeftStick, (b & 0x0040) ? 1 : 0, state.thumbLX)->set_v2(state.thumbLY);
    addInput(msg, pb::GamePadBtn_RightStick, (b & 0x0080) ? 1 : 0, state.thumbRX)->set_v2(state.thumbRY);
}

pb::GamePadPlugInReq makeGamePadPlugInReq(int32_t localIndex) {
    pb::GamePadPlugInReq msg;
    msg.set_cmdid(pb::PROTOCOL_GAMEPAD_PLUGIN);
    msg.set_sn(localIndex);
    msg.set_type(3);
    return msg;
}

pb::GamePadUnPlugReq makeGamePadUnPlugReq(int32_t localIndex) {
    pb::GamePadUnPlugReq msg;
    msg.set_cmdid(pb::PROTOCOL_GAMEPAD_UNPLUG_ONE);
    msg.set_id(localIndex);
    return msg;
}

// Taken by value and moved on, so a caller that hands over a temporary pays for no copy of the
// text.
pb::TextEvent makeTextEvent(std::string text) {
    pb::TextEvent msg;
    msg.set_cmdid(pb::PROTOCOL_TEXT_EVENT);
    msg.set_text(std::move(text));
    return msg;
}

bool rawCursorImageComplete(const pb::CloudCursorDataRes& answer) {
    // Must come before the casts below, where a negative size would turn into a huge unsigned one.
    if (answer.width() <= 0 || answer.height() <= 0) return false;
    // Four bytes per pixel: a 32 x 32 cursor needs 4096 bytes. For 32-bit sizes the product stays
    // below 2^64, so it cannot wrap to a small number. Extra data is accepted.
    const uint64_t needed = 4ull * static_cast<uint64_t>(answer.width()) * static_cast<uint64_t>(answer.height());
    return answer.cursor_image_data().size() >= needed;
}

// Letters, digits and function keys are consecutive in both code sets, so an offset is enough: C
// gives 0x43, 7 gives 0x37 and F5 gives 0x74. Everything else is looked up one by one.
int32_t qtKeyToVirtualKey(int qtKey) {
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return 0x41 + (qtKey - Qt::Key_A);
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return 0x30 + (qtKey - Qt::Key_0);
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) return 0x70 + (qtKey - Qt::Key_F1);
    switch (qtKey) {
        // Shifted digits on a US keyboard.
        case Qt::Key_Exclam: return 0x31;
        case Qt::Key_At: return 0x32;
        case Qt::Key_NumberSign: return 0x33;
        case Qt::Key_Dollar: return 0x34;
        case Qt::Key_Percent: return 0x35;
        case Qt::Key_AsciiCircum: return 0x36;
        case Qt::Key_Ampersand: return 0x37;
        case Qt::Key_Asterisk: return 0x38;
        case Qt::Key_ParenLeft: return 0x39;
        case Qt::Key_ParenRight: return 0x30;
        case Qt::Key_Backspace: return 0x08;
        case Qt::Key_Tab:
        // Qt reports Shift+Tab as Backtab, although it is the same physical key.
        case Qt::Key_Backtab: return 0x09;
        case Qt::Key_Return:
        // Qt tells the keypad Enter from Return; both share one virtual key.
        case Qt::Key_Enter: return 0x0D;
        // Shift, Control and Alt give the generic codes here, whereas resolveVirtualKey gives the
        // left or right ones. Code that compares the two results has to allow for that.
        case Qt::Key_Shift: return 0x10;
        case Qt::Key_Control: return 0x11;
        case Qt::Key_Alt: return 0x12;
        case Qt::Key_Pause: return 0x13;
        case Qt::Key_CapsLock: return 0x14;
        case Qt::Key_Escape: return 0x1B;
        case Qt::Key_Space: return 0x20;
        case Qt::Key_PageUp: return 0x21;
        case Qt::Key_PageDown: return 0x22;
        case Qt::Key_End: return 0x23;
        case Qt::Key_Home: return 0x24;
        case Qt::Key_Left: return 0x25;
        case Qt::Key_Up: return 0x26;
        case Qt::Key_Right: return 0x27;
        case Qt::Key_Down: return 0x28;
        case Qt::Key_Print: return 0x2C;
        case Qt::Key_Insert: return 0x2D;
        case Qt::Key_Delete: return 0x2E;
        case Qt::Key_Meta: return 0x5B;
        case Qt::Key_Menu: return 0x5D;
        case Qt::Key_NumLock: return 0x90;
        case Qt::Key_ScrollLock: return 0x91;
        case Qt::Key_Semicolon:
        // Qt names the symbol and not the key, so from here on the plain and shifted symbols of
        // one US-layout key share a code: both ; and : give 0xBA.
        case Qt::Key_Colon: return 0xBA;
        case Qt::Key_Equal:
        case Qt::Key_Plus: return 0xBB;
        case Qt::Key_Comma:
        case Qt::Key_Less: return 0xBC;
        case Qt::Key_Minus:
        case Qt::Key_Underscore: return 0xBD;
        case Qt::Key_Period:
        case Qt::Key_Greater: return 0xBE;
        case Qt::Key_Slash:
        case Qt::Key_Question: return 0xBF;
        case Qt::Key_QuoteLeft:
        case Qt::Key_AsciiTilde: return 0xC0;
        case Qt::Key_BracketLeft:
        case Qt::Key_BraceLeft: return 0xDB;
        case Qt::Key_Backslash:
        case Qt::Key_Bar: return 0xDC;
        case Qt::Key_BracketRight:
        case Qt::Key_BraceRight: return 0xDD;
        case Qt::Key_Apostrophe:
        case Qt::Key_QuoteDbl: return 0xDE;
        // 0 cannot be mistaken for a key, since resolveVirtualKey returns only codes from 1 to
        // 255.
        default: return 0;
    }
}

}  // namespace vlsignal
