#include "platform/raw_input.h"

#include <algorithm>
#include <array>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <glog/logging.h>

namespace vlplatform {

namespace {

// Virtual keys this file names (Windows values, which travel to the host).
constexpr uint8_t kVkShift = 0x10;
constexpr uint8_t kVkControl = 0x11;
constexpr uint8_t kVkMenu = 0x12;

constexpr uint8_t kPrefixNone = 0;
constexpr uint8_t kPrefixE0 = 1;
constexpr uint8_t kPrefixE1 = 2;

// X keycodes are the kernel's evdev codes shifted by this much.
constexpr uint32_t kX11KeycodeOffset = 8;

struct ScanEntry {
    uint8_t makeCode = 0;
    uint8_t prefix = kPrefixNone;
};

uint32_t extendedScanCode(const ScanEntry& e) {
    if (e.prefix == kPrefixE0) return 0xE000u | e.makeCode;
    if (e.prefix == kPrefixE1) return 0xE100u | e.makeCode;
    return e.makeCode;
}

// evdev code -> set-1 scan code. The AT keyboard driver numbered evdev codes
// 1..83 after the set-1 make codes, so those map to themselves; the rest are
// listed.
std::array<ScanEntry, 256> makeEvdevTable() {
    std::array<ScanEntry, 256> t{};
    for (uint8_t code = 1; code <= 83; ++code) t[code] = {code, kPrefixNone};
    struct Row {
        uint8_t evdev;
        ScanEntry scan;
    };
    static constexpr Row kRows[] = {
        {86, {0x56, kPrefixNone}},   // KEY_102ND, the extra key left of Z
        {87, {0x57, kPrefixNone}},   // F11
        {88, {0x58, kPrefixNone}},   // F12
        {96, {0x1C, kPrefixE0}},     // keypad Enter
        {97, {0x1D, kPrefixE0}},     // right Ctrl
        {98, {0x35, kPrefixE0}},     // keypad /
        {99, {0x37, kPrefixE0}},     // Print Screen (SysRq)
        {100, {0x38, kPrefixE0}},    // right Alt
        {102, {0x47, kPrefixE0}},    // Home
        {103, {0x48, kPrefixE0}},    // Up
        {104, {0x49, kPrefixE0}},    // Page Up
        {105, {0x4B, kPrefixE0}},    // Left
        {106, {0x4D, kPrefixE0}},    // Right
        {107, {0x4F, kPrefixE0}},    // End
        {108, {0x50, kPrefixE0}},    // Down
        {109, {0x51, kPrefixE0}},    // Page Down
        {110, {0x52, kPrefixE0}},    // Insert
        {111, {0x53, kPrefixE0}},    // Delete
        {113, {0x20, kPrefixE0}},    // Mute
        {114, {0x2E, kPrefixE0}},    // Volume Down
        {115, {0x30, kPrefixE0}},    // Volume Up
        {119, {0x1D, kPrefixE1}},    // Pause: raw input reports E1 1D
        {125, {0x5B, kPrefixE0}},    // left Windows
        {126, {0x5C, kPrefixE0}},    // right Windows
        {127, {0x5D, kPrefixE0}},    // Menu
        {163, {0x19, kPrefixE0}},    // Next track
        {164, {0x22, kPrefixE0}},    // Play/Pause
        {165, {0x10, kPrefixE0}},    // Previous track
        {166, {0x24, kPrefixE0}},    // Stop
        {183, {0x64, kPrefixNone}},  // F13 .. F23
        {184, {0x65, kPrefixNone}},
        {185, {0x66, kPrefixNone}},
        {186, {0x67, kPrefixNone}},
        {187, {0x68, kPrefixNone}},
        {188, {0x69, kPrefixNone}},
        {189, {0x6A, kPrefixNone}},
        {190, {0x6B, kPrefixNone}},
        {191, {0x6C, kPrefixNone}},
        {192, {0x6D, kPrefixNone}},
        {193, {0x6E, kPrefixNone}},
        {194, {0x76, kPrefixNone}},  // F24
    };
    for (const Row& row : kRows) t[row.evdev] = row.scan;
    return t;
}

const std::array<ScanEntry, 256>& evdevTable() {
    static const std::array<ScanEntry, 256> table = makeEvdevTable();
    return table;
}

// Plain set-1 make code -> virtual key, US layout. The keypad's codes give
// the Num Lock off keys, as the layout tables behind MapVirtualKey do.
std::array<uint8_t, 128> makePlainVkTable() {
    std::array<uint8_t, 128> t{};
    static constexpr char kRowQ[] = "QWERTYUIOP";
    static constexpr char kRowA[] = "ASDFGHJKL";
    static constexpr char kRowZ[] = "ZXCVBNM";
    t[0x01] = 0x1B;                                                  // Escape
    for (int i = 0; i < 9; ++i) t[0x02 + i] = static_cast<uint8_t>('1' + i);
    t[0x0B] = '0';
    t[0x0C] = 0xBD;                                                  // - _
    t[0x0D] = 0xBB;                                                  // = +
    t[0x0E] = 0x08;                                                  // Backspace
    t[0x0F] = 0x09;                                                  // Tab
    for (int i = 0; i < 10; ++i) t[0x10 + i] = static_cast<uint8_t>(kRowQ[i]);
    t[0x1A] = 0xDB;                                                  // [ {
    t[0x1B] = 0xDD;                                                  // ] }
    t[0x1C] = 0x0D;                                                  // Enter
    t[0x1D] = 0xA2;                                                  // left Ctrl
    for (int i = 0; i < 9; ++i) t[0x1E + i] = static_cast<uint8_t>(kRowA[i]);
    t[0x27] = 0xBA;                                                  // ; :
    t[0x28] = 0xDE;                                                  // ' "
    t[0x29] = 0xC0;                                                  // ` ~
    t[0x2A] = 0xA0;                                                  // left Shift
    t[0x2B] = 0xDC;                                                  // \ |
    for (int i = 0; i < 7; ++i) t[0x2C + i] = static_cast<uint8_t>(kRowZ[i]);
    t[0x33] = 0xBC;                                                  // , <
    t[0x34] = 0xBE;                                                  // . >
    t[0x35] = 0xBF;                                                  // / ?
    t[0x36] = 0xA1;                                                  // right Shift
    t[0x37] = 0x6A;                                                  // keypad *
    t[0x38] = 0xA4;                                                  // left Alt
    t[0x39] = 0x20;                                                  // Space
    t[0x3A] = 0x14;                                                  // Caps Lock
    for (int i = 0; i < 10; ++i) t[0x3B + i] = static_cast<uint8_t>(0x70 + i);  // F1 .. F10
    t[0x45] = 0x90;                                                  // Num Lock
    t[0x46] = 0x91;                                                  // Scroll Lock
    t[0x47] = 0x24;                                                  // keypad 7 / Home
    t[0x48] = 0x26;                                                  // keypad 8 / Up
    t[0x49] = 0x21;                                                  // keypad 9 / Page Up
    t[0x4A] = 0x6D;                                                  // keypad -
    t[0x4B] = 0x25;                                                  // keypad 4 / Left
    t[0x4C] = 0x0C;                                                  // keypad 5 / Clear
    t[0x4D] = 0x27;                                                  // keypad 6 / Right
    t[0x4E] = 0x6B;                                                  // keypad +
    t[0x4F] = 0x23;                                                  // keypad 1 / End
    t[0x50] = 0x28;                                                  // keypad 2 / Down
    t[0x51] = 0x22;                                                  // keypad 3 / Page Down
    t[0x52] = 0x2D;                                                  // keypad 0 / Insert
    t[0x53] = 0x2E;                                                  // keypad . / Delete
    t[0x56] = 0xE2;                                                  // 102nd key
    t[0x57] = 0x7A;                                                  // F11
    t[0x58] = 0x7B;                                                  // F12
    for (int i = 0; i < 11; ++i) t[0x64 + i] = static_cast<uint8_t>(0x7C + i);  // F13 .. F23
    t[0x76] = 0x87;                                                  // F24
    return t;
}

uint32_t e0VirtualKey(uint32_t makeCode) {
    switch (makeCode) {
    case 0x10: return 0xB1;  // Previous track
    case 0x19: return 0xB0;  // Next track
    case 0x1C: return 0x0D;  // keypad Enter
    case 0x1D: return 0xA3;  // right Ctrl
    case 0x20: return 0xAD;  // Mute
    case 0x22: return 0xB3;  // Play/Pause
    case 0x24: return 0xB2;  // Stop
    case 0x2E: return 0xAE;  // Volume Down
    case 0x30: return 0xAF;  // Volume Up
    case 0x35: return 0x6F;  // keypad /
    case 0x37: return 0x2C;  // Print Screen
    case 0x38: return 0xA5;  // right Alt
    case 0x46: return 0x03;  // Ctrl+Break
    case 0x47: return 0x24;  // Home
    case 0x48: return 0x26;  // Up
    case 0x49: return 0x21;  // Page Up
    case 0x4B: return 0x25;  // Left
    case 0x4D: return 0x27;  // Right
    case 0x4F: return 0x23;  // End
    case 0x50: return 0x28;  // Down
    case 0x51: return 0x22;  // Page Down
    case 0x52: return 0x2D;  // Insert
    case 0x53: return 0x2E;  // Delete
    case 0x5B: return 0x5B;  // left Windows
    case 0x5C: return 0x5C;  // right Windows
    case 0x5D: return 0x5D;  // Menu (Apps)
    default: return 0;
    }
}

// Keypad keysyms say what Num Lock (and Shift) made of the key, which raw
// input's VKey reflects: keypad 8 is VK_NUMPAD8 with Num Lock on, VK_UP off.
uint32_t keypadKeysymVirtualKey(uint32_t keysym) {
    if (keysym >= 0xFFB0 && keysym <= 0xFFB9) return 0x60 + (keysym - 0xFFB0);  // KP_0 .. KP_9
    switch (keysym) {
    case 0xFF8D: return 0x0D;  // KP_Enter
    case 0xFF95: return 0x24;  // KP_Home
    case 0xFF96: return 0x25;  // KP_Left
    case 0xFF97: return 0x26;  // KP_Up
    case 0xFF98: return 0x27;  // KP_Right
    case 0xFF99: return 0x28;  // KP_Down
    case 0xFF9A: return 0x21;  // KP_Prior
    case 0xFF9B: return 0x22;  // KP_Next
    case 0xFF9C: return 0x23;  // KP_End
    case 0xFF9D: return 0x0C;  // KP_Begin
    case 0xFF9E: return 0x2D;  // KP_Insert
    case 0xFF9F: return 0x2E;  // KP_Delete
    case 0xFFAA: return 0x6A;  // KP_Multiply
    case 0xFFAB: return 0x6B;  // KP_Add
    case 0xFFAC: return 0x6C;  // KP_Separator
    case 0xFFAD: return 0x6D;  // KP_Subtract
    case 0xFFAE: return 0x6E;  // KP_Decimal
    case 0xFFAF: return 0x6F;  // KP_Divide
    default: return 0;
    }
}

// Keys of the typing block, whose virtual key follows the layout on Windows
// (an AZERTY keyboard's first letter key is VK 'A').
bool isTypingKey(uint32_t vk) {
    return (vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z') || (vk >= 0xBA && vk <= 0xC0) ||
           (vk >= 0xDB && vk <= 0xDF) || vk == 0xE2;
}

uint32_t latinLetterVirtualKey(uint32_t keysym) {
    if (keysym >= 'a' && keysym <= 'z') return keysym - 'a' + 'A';
    if (keysym >= 'A' && keysym <= 'Z') return keysym;
    return 0;
}

// Raw input reports both Shifts, both Ctrls and both Alts by their generic
// virtual key; the key resolver tells the sides apart by the scan code.
uint32_t genericModifier(const ScanEntry& e) {
    if (e.prefix == kPrefixNone && (e.makeCode == 0x2A || e.makeCode == 0x36)) return kVkShift;
    if (e.prefix != kPrefixE1 && e.makeCode == 0x1D) return kVkControl;
    if (e.prefix != kPrefixE1 && e.makeCode == 0x38) return kVkMenu;
    return 0;
}

}  // namespace

uint32_t scanCodeToVirtualKey(uint32_t extendedScanCode) {
    static const std::array<uint8_t, 128> plain = makePlainVkTable();
    const uint32_t prefix = extendedScanCode & 0xFF00u;
    const uint32_t make = extendedScanCode & 0xFFu;
    if (prefix == 0) return make < plain.size() ? plain[make] : 0;
    if (prefix == 0xE000u) return e0VirtualKey(make);
    if (prefix == 0xE100u) return make == 0x1D ? 0x13 : 0;  // Pause
    return 0;
}

std::optional<RawKeyInput> rawKeyInputFromX11(uint32_t x11KeyCode, uint32_t keysym, bool pressed) {
    const uint32_t evdev = x11KeyCode - kX11KeycodeOffset;
    if (x11KeyCode < kX11KeycodeOffset || evdev >= evdevTable().size() || evdevTable()[evdev].makeCode == 0) {
        LOG(INFO) << "raw key input: no scan code for X keycode " << x11KeyCode << " keysym 0x" << std::hex
                  << keysym;
        return std::nullopt;
    }
    const ScanEntry& scan = evdevTable()[evdev];

    uint32_t vk = genericModifier(scan);
    if (vk == 0) vk = keypadKeysymVirtualKey(keysym);
    if (vk == 0) {
        vk = scanCodeToVirtualKey(extendedScanCode(scan));
        if (isTypingKey(vk)) {
            const uint32_t letter = latinLetterVirtualKey(keysym);
            if (letter != 0) vk = letter;
        }
    }

    RawKeyInput record;
    record.makeCode = scan.makeCode;
    if (!pressed) record.flags |= kKeyBreak;
    if (scan.prefix == kPrefixE0) record.flags |= kKeyE0;
    if (scan.prefix == kPrefixE1) record.flags |= kKeyE1;
    record.vkey = static_cast<uint16_t>(vk);
    return record;
}

std::optional<RawKeyInput> rawKeyInputFromQt(const QKeyEvent& event) {
    const bool pressed = event.type() == QEvent::KeyPress;
    if (!pressed && event.type() != QEvent::KeyRelease) return std::nullopt;
    if (event.isAutoRepeat() && !pressed) return std::nullopt;
    // Text committed by an input method comes without a key behind it.
    if (event.nativeScanCode() == 0) return std::nullopt;
    return rawKeyInputFromX11(event.nativeScanCode(), event.nativeVirtualKey(), pressed);
}

std::optional<RawMouseInput> rawMouseButtonFromQt(const QMouseEvent& event) {
    bool down = false;
    switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: down = true; break;
    case QEvent::MouseButtonRelease: down = false; break;
    default: return std::nullopt;
    }
    uint16_t downFlag = 0;
    switch (event.button()) {
    case Qt::LeftButton: downFlag = kMouseLeftDown; break;
    case Qt::RightButton: downFlag = kMouseRightDown; break;
    case Qt::MiddleButton: downFlag = kMouseMiddleDown; break;
    case Qt::BackButton: downFlag = kMouseButton4Down; break;
    case Qt::ForwardButton: downFlag = kMouseButton5Down; break;
    default: return std::nullopt;
    }
    RawMouseInput record;
    // Each button's up flag is the bit above its down flag.
    record.buttonFlags = down ? downFlag : static_cast<uint16_t>(downFlag << 1);
    return record;
}

std::optional<RawMouseInput> rawMouseWheelFromQt(const QWheelEvent& event) {
    const int dy = event.angleDelta().y();
    if (dy == 0) return std::nullopt;
    RawMouseInput record;
    record.buttonFlags = kMouseWheelFlag;
    // Raw input keeps the signed amount in an unsigned 16-bit field; a burst
    // that Qt merged beyond that range is cut, not wrapped into the other
    // direction.
    const int clamped = std::clamp(dy, -32768, 32767);
    record.buttonData = static_cast<uint16_t>(static_cast<int16_t>(clamped));
    return record;
}

}  // namespace vlplatform
