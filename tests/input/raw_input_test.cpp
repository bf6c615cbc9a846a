// Qt's X11 key, mouse and wheel events into the raw-input records the host
// input messages are built from, and the scan-code mapping the key resolver
// uses to tell left from right modifiers.
#include "platform/raw_input.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <optional>
#include <string>

#include "signal/input_builders.h"
#include "support/log_capture.h"

namespace {

using vlplatform::RawKeyInput;
using vlplatform::RawMouseInput;

// The table rows hold evdev codes while the converter takes X keycodes, so a row's 30 travels as
// 38 and the log text below names 248 for evdev 240.
constexpr uint32_t kX11Offset = 8;  // X keycode = evdev code + 8

// A key event as Qt's xcb platform makes it: native scan code = X keycode,
// native virtual key = keysym.
QKeyEvent qtKey(QEvent::Type type, uint32_t evdev, uint32_t keysym, bool autoRepeat = false) {
    return QKeyEvent(type, Qt::Key_unknown, Qt::NoModifier, evdev + kX11Offset, keysym, 0, QString(), autoRepeat);
}

// One row serves a press and a release. evdev and keysym are the input; makeCode, prefixFlags and
// rawVkey are the record expected from it, and sentVkey is what the resolver must make of that
// record.
struct KeyCase {
    // Becomes the suffix of the test name, so GoogleTest needs it unique within the table and made
    // of letters, digits and underscores.
    const char* name;
    uint32_t evdev;
    uint32_t keysym;
    // The code without its prefix: both Ctrl keys have 0x1D here and differ only by E0 in
    // prefixFlags.
    uint16_t makeCode;
    uint16_t prefixFlags;  // kKeyE0 / kKeyE1
    uint16_t rawVkey;      // what raw input reports (generic for modifiers)
    // Differs from rawVkey only in the Shift, Ctrl and Alt rows, where for example 0x10 becomes
    // 0xA0 for the left key and 0xA1 for the right one.
    int32_t sentVkey;      // what the key message carries after resolution
};

// Keysyms used below (X11 keysymdef values).
constexpr uint32_t XK_Return = 0xFF0D, XK_Up = 0xFF52, XK_Left = 0xFF51, XK_Down = 0xFF54, XK_Right = 0xFF53,
                   XK_Home = 0xFF50, XK_End = 0xFF57, XK_Prior = 0xFF55, XK_Next = 0xFF56, XK_Insert = 0xFF63,
                   XK_Delete = 0xFFFF, XK_KP_Enter = 0xFF8D, XK_KP_8 = 0xFFB8, XK_KP_Up = 0xFF97,
                   XK_KP_0 = 0xFFB0, XK_KP_Insert = 0xFF9E, XK_KP_Decimal = 0xFFAE, XK_KP_Delete = 0xFF9F,
                   XK_KP_Divide = 0xFFAF, XK_KP_Multiply = 0xFFAA, XK_Shift_L = 0xFFE1, XK_Shift_R = 0xFFE2,
                   XK_Control_L = 0xFFE3, XK_Control_R = 0xFFE4, XK_Alt_L = 0xFFE9, XK_Alt_R = 0xFFEA,
                   XK_ISO_Level3_Shift = 0xFE03, XK_Pause = 0xFF13, XK_Print = 0xFF61, XK_Super_L = 0xFFEB,
                   XK_Super_R = 0xFFEC, XK_Menu = 0xFF67, XK_Caps_Lock = 0xFFE5, XK_Num_Lock = 0xFF7F,
                   XK_Scroll_Lock = 0xFF14, XK_F1 = 0xFFBE, XK_F11 = 0xFFC8, XK_F12 = 0xFFC9, XK_Escape = 0xFF1B,
                   XK_Cyrillic_ef = 0x6C6, XK_ampersand = 0x26, XK_eacute = 0xE9;

constexpr uint16_t E0 = vlplatform::kKeyE0;
constexpr uint16_t E1 = vlplatform::kKeyE1;

// Rows that share an evdev code show what the keysym may change. evdev 72 keeps make code 0x48 in
// both keypad 8 rows, but gives 0x68 with XK_KP_8 and 0x26 with XK_KP_Up; the Up arrow has the
// same 0x48 and 0x26 and is told apart by E0. For evdev 30 a Cyrillic keysym changes nothing,
// while on evdev 16 the keysym 'a' gives 0x41, the letter the layout names.
const KeyCase kKeys[] = {
    // Letters: the scan code names the key, the layout names the letter.
    {"A", 30, 'a', 0x1E, 0, 0x41, 0x41},
    {"ShiftedA", 30, 'A', 0x1E, 0, 0x41, 0x41},
    {"Z", 44, 'z', 0x2C, 0, 0x5A, 0x5A},
    {"W", 17, 'w', 0x11, 0, 0x57, 0x57},
    {"AzertyAOnQKey", 16, 'a', 0x10, 0, 0x41, 0x41},
    {"AzertyMOnSemicolonKey", 39, 'm', 0x27, 0, 0x4D, 0x4D},
    {"CyrillicKeepsUsPosition", 30, XK_Cyrillic_ef, 0x1E, 0, 0x41, 0x41},
    // Digits keep their virtual keys whatever the layout prints on them.
    {"Digit1", 2, '1', 0x02, 0, 0x31, 0x31},
    {"Digit0", 11, '0', 0x0B, 0, 0x30, 0x30},
    {"AzertyDigit1", 2, XK_ampersand, 0x02, 0, 0x31, 0x31},
    {"AzertyDigit2", 3, XK_eacute, 0x03, 0, 0x32, 0x32},
    // Function keys.
    {"F1", 59, XK_F1, 0x3B, 0, 0x70, 0x70},
    {"F10", 68, 0xFFC7, 0x44, 0, 0x79, 0x79},
    {"F11", 87, XK_F11, 0x57, 0, 0x7A, 0x7A},
    {"F12", 88, XK_F12, 0x58, 0, 0x7B, 0x7B},
    // Navigation block: E0 prefix.
    {"Up", 103, XK_Up, 0x48, E0, 0x26, 0x26},
    {"Down", 108, XK_Down, 0x50, E0, 0x28, 0x28},
    {"Left", 105, XK_Left, 0x4B, E0, 0x25, 0x25},
    {"Right", 106, XK_Right, 0x4D, E0, 0x27, 0x27},
    {"Insert", 110, XK_Insert, 0x52, E0, 0x2D, 0x2D},
    {"Delete", 111, XK_Delete, 0x53, E0, 0x2E, 0x2E},
    {"Home", 102, XK_Home, 0x47, E0, 0x24, 0x24},
    {"End", 107, XK_End, 0x4F, E0, 0x23, 0x23},
    {"PageUp", 104, XK_Prior, 0x49, E0, 0x21, 0x21},
    {"PageDown", 109, XK_Next, 0x51, E0, 0x22, 0x22},
    // Keypad: Num Lock (seen in the keysym) decides the virtual key.
    {"Enter", 28, XK_Return, 0x1C, 0, 0x0D, 0x0D},
    {"KeypadEnter", 96, XK_KP_Enter, 0x1C, E0, 0x0D, 0x0D},
    {"Keypad8NumLockOn", 72, XK_KP_8, 0x48, 0, 0x68, 0x68},
    {"Keypad8NumLockOff", 72, XK_KP_Up, 0x48, 0, 0x26, 0x26},
    {"Keypad0NumLockOn", 82, XK_KP_0, 0x52, 0, 0x60, 0x60},
    {"Keypad0NumLockOff", 82, XK_KP_Insert, 0x52, 0, 0x2D, 0x2D},
    {"KeypadDecimal", 83, XK_KP_Decimal, 0x53, 0, 0x6E, 0x6E},
    {"KeypadDeleteNumLockOff", 83, XK_KP_Delete, 0x53, 0, 0x2E, 0x2E},
    {"KeypadDivide", 98, XK_KP_Divide, 0x35, E0, 0x6F, 0x6F},
    {"KeypadMultiply", 55, XK_KP_Multiply, 0x37, 0, 0x6A, 0x6A},
    // Modifiers: raw input reports them generically, the resolver sides them.
    {"LeftShift", 42, XK_Shift_L, 0x2A, 0, 0x10, 0xA0},
    {"RightShift", 54, XK_Shift_R, 0x36, 0, 0x10, 0xA1},
    {"LeftCtrl", 29, XK_Control_L, 0x1D, 0, 0x11, 0xA2},
    {"RightCtrl", 97, XK_Control_R, 0x1D, E0, 0x11, 0xA3},
    {"LeftAlt", 56, XK_Alt_L, 0x38, 0, 0x12, 0xA4},
    {"RightAlt", 100, XK_Alt_R, 0x38, E0, 0x12, 0xA5},
    {"RightAltAsAltGr", 100, XK_ISO_Level3_Shift, 0x38, E0, 0x12, 0xA5},
    // The odd ones.
    {"Pause", 119, XK_Pause, 0x1D, E1, 0x13, 0x13},
    {"PrintScreen", 99, XK_Print, 0x37, E0, 0x2C, 0x2C},
    {"LeftWindows", 125, XK_Super_L, 0x5B, E0, 0x5B, 0x5B},
    {"RightWindows", 126, XK_Super_R, 0x5C, E0, 0x5C, 0x5C},
    {"Menu", 127, XK_Menu, 0x5D, E0, 0x5D, 0x5D},
    {"CapsLock", 58, XK_Caps_Lock, 0x3A, 0, 0x14, 0x14},
    {"NumLock", 69, XK_Num_Lock, 0x45, 0, 0x90, 0x90},
    {"ScrollLock", 70, XK_Scroll_Lock, 0x46, 0, 0x91, 0x91},
    {"Escape", 1, XK_Escape, 0x01, 0, 0x1B, 0x1B},
    {"Space", 57, ' ', 0x39, 0, 0x20, 0x20},
    // Punctuation (US-layout virtual keys).
    {"Minus", 12, '-', 0x0C, 0, 0xBD, 0xBD},
    {"Equal", 13, '=', 0x0D, 0, 0xBB, 0xBB},
    {"BracketLeft", 26, '[', 0x1A, 0, 0xDB, 0xDB},
    {"BracketRight", 27, ']', 0x1B, 0, 0xDD, 0xDD},
    {"Semicolon", 39, ';', 0x27, 0, 0xBA, 0xBA},
    {"Apostrophe", 40, '\'', 0x28, 0, 0xDE, 0xDE},
    {"Grave", 41, '`', 0x29, 0, 0xC0, 0xC0},
    {"Backslash", 43, '\\', 0x2B, 0, 0xDC, 0xDC},
    {"Comma", 51, ',', 0x33, 0, 0xBC, 0xBC},
    {"Period", 52, '.', 0x34, 0, 0xBE, 0xBE},
    {"Slash", 53, '/', 0x35, 0, 0xBF, 0xBF},
    {"Key102nd", 86, '<', 0x56, 0, 0xE2, 0xE2},
};

// The instantiated rows run under the suite name Keys/QtKeyToRecord, so the plain tests further
// down can use the bare name without sharing this fixture.
class QtKeyToRecord : public ::testing::TestWithParam<KeyCase> {};

// Sends each row through both stages in order: the Qt event becomes a raw record, and that same
// record is then given to the resolver with the scan-code mapper as its callback. A wrong record
// therefore shows up before the key derived from it.
TEST_P(QtKeyToRecord, PressAndReleaseGiveTheRawRecordAndTheSentKey) {
    const KeyCase& c = GetParam();
    for (const bool pressed : {true, false}) {
        // Both directions share the same checks, so the trace tells which one failed.
        SCOPED_TRACE(pressed ? "press" : "release");
        const QKeyEvent event = qtKey(pressed ? QEvent::KeyPress : QEvent::KeyRelease, c.evdev, c.keysym);
        const std::optional<RawKeyInput> record = vlplatform::rawKeyInputFromQt(event);
        // Stops here when there is no record, since the lines below dereference it.
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->makeCode, c.makeCode);
        // A release keeps the prefix and adds the break bit: right Ctrl expects E0 on press and E0
        // | kKeyBreak on release. The cast is needed because | on uint16_t values yields an int.
        EXPECT_EQ(record->flags, static_cast<uint16_t>(c.prefixFlags | (pressed ? 0 : vlplatform::kKeyBreak)));
        EXPECT_EQ(record->vkey, c.rawVkey);

        // The resolver gets the mapper as an argument, so this also checks that the two agree on
        // how prefixes are encoded. For right Shift the record holds make code 0x36 and virtual
        // key 0x10, and the result must be 0xA1. It must be the same for a release, or the host
        // would see another key go up than went down.
        const std::optional<int32_t> sent = vlsignal::resolveVirtualKey(*record, vlplatform::scanCodeToVirtualKey);
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(*sent, c.sentVkey);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, QtKeyToRecord, ::testing::ValuesIn(kKeys),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QtKeyToRecord, EventsWithoutARawKeyGiveNothing) {
    // Has to exist before the first conversion, because the message it is asked for below is
    // written during that call.
    vltest::LogCapture log;
    // A keycode no keyboard driver produces a set-1 code for.
    EXPECT_FALSE(vlplatform::rawKeyInputFromQt(qtKey(QEvent::KeyPress, 240, 0)));
    // The message names the X keycode and not the evdev code: 240 + 8 = 248.
    EXPECT_TRUE(log.contains("raw key input: no scan code for X keycode 248"));
    // Text from an input method: no native code at all.
    EXPECT_FALSE(vlplatform::rawKeyInputFromQt(
        QKeyEvent(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, 0, 0, 0, QStringLiteral("é"))));
    // Keycodes below the X offset and beyond the table.
    EXPECT_FALSE(vlplatform::rawKeyInputFromX11(3, 0, true));
    // Less the offset these are 0xFFFFFFF7 and 0xFFF8, both far past the 256 evdev codes the sweep
    // below covers, so a table lookup without a range check would read out of bounds.
    EXPECT_FALSE(vlplatform::rawKeyInputFromX11(0xFFFFFFFFu, 0, true));
    EXPECT_FALSE(vlplatform::rawKeyInputFromX11(0x10000u, 0, true));
    // A shortcut override is not a key transition.
    EXPECT_FALSE(vlplatform::rawKeyInputFromQt(qtKey(QEvent::ShortcutOverride, 30, 'a')));
}

// Holding a key, X repeats it and Qt's xcb platform delivers each repeat as
// a release and a press, both marked auto-repeat. Raw input repeats only the
// make; a break in between would tell the remote game the key was let go.
TEST(QtKeyToRecord, AutoRepeatSendsRepeatedPressesOnly) {
    // The event is a release of a key that does convert, so the auto-repeat mark alone is what
    // suppresses it.
    EXPECT_FALSE(vlplatform::rawKeyInputFromQt(qtKey(QEvent::KeyRelease, 17, 'w', true)));
    const auto repeat = vlplatform::rawKeyInputFromQt(qtKey(QEvent::KeyPress, 17, 'w', true));
    ASSERT_TRUE(repeat);
    // Zero means a make without prefix, the same record an ordinary first press of W gives;
    // nothing in it marks the repeat.
    EXPECT_EQ(repeat->flags, 0);
    EXPECT_EQ(repeat->vkey, 0x57);
    // The real release at the end of the burst goes out.
    const auto release = vlplatform::rawKeyInputFromQt(qtKey(QEvent::KeyRelease, 17, 'w', false));
    ASSERT_TRUE(release);
    // Only the break bit is set, as W has no prefix. If this release were dropped along with the
    // repeated ones, the key would stay down on the host.
    EXPECT_EQ(release->flags, vlplatform::kKeyBreak);
}

// Every key the adapter produces is one the mapper and the resolver know:
// a record the key message would drop, or a scan code without a virtual key,
// means the two tables disagree.
TEST(QtKeyToRecord, EveryProducedRecordResolvesToASendableKey) {
    // Counts the keycodes that gave a record, because the loop skips the others and would pass
    // with an empty table.
    int produced = 0;
    // X keycodes 8 to 263 are evdev codes 0 to 255. The keysym is 0 throughout, so each record has
    // to come from the keycode alone.
    for (uint32_t keycode = 8; keycode < 8 + 256; ++keycode) {
        const auto record = vlplatform::rawKeyInputFromX11(keycode, 0, true);
        if (!record) continue;
        ++produced;
        SCOPED_TRACE("X keycode " + std::to_string(keycode));
        // Rebuilds the form the mapper takes, with the prefix in the high byte. Pause has make
        // code 0x1D and the E1 flag, which gives 0xE11D; without the prefix it would be looked up
        // as left Ctrl.
        uint32_t extended = record->makeCode;
        if (record->flags & vlplatform::kKeyE0) extended |= 0xE000;
        if (record->flags & vlplatform::kKeyE1) extended |= 0xE100;
        // The mapper answers 0 for a code it does not know, as the Unknown rows of kScanCodes
        // show.
        EXPECT_NE(vlplatform::scanCodeToVirtualKey(extended), 0u);
        EXPECT_NE(record->makeCode, 255);
        EXPECT_GE(record->vkey, 1);
        EXPECT_LE(record->vkey, 254);
        const auto sent = vlsignal::resolveVirtualKey(*record, vlplatform::scanCodeToVirtualKey);
        ASSERT_TRUE(sent);
        // 0x10, 0x11 and 0x12 are the generic Shift, Ctrl and Alt keys of the record. One of them
        // coming out here would mean that the resolver could not tell the side.
        EXPECT_NE(*sent, 0x10);
        EXPECT_NE(*sent, 0x11);
        EXPECT_NE(*sent, 0x12);
    }
    // A full PC keyboard's worth.
    EXPECT_GE(produced, 104);
}

// Input and expected result for the mapper alone, without a Qt event or a record.
struct ScanCase {
    const char* name;
    // The prefix, if there is one, sits in the high byte: 0x1D is left Ctrl, 0xE01D right Ctrl and
    // 0xE11D Pause.
    uint32_t extendedScanCode;
    // 0 stands for a code without a virtual key.
    uint32_t vkey;
};

// Keypad7 and Home both give 0x24: the mapper sees no keysym and so cannot know the Num Lock
// state. OtherPrefix takes 0x1D, which is valid bare and with E0 or E1, and expects 0 for 0xE21D,
// so an unknown prefix must not be ignored. Huge checks that a value wider than 16 bits is not cut
// down to a known code.
const ScanCase kScanCodes[] = {
    {"LeftShift", 0x2A, 0xA0},     {"RightShift", 0x36, 0xA1},   {"LeftCtrl", 0x1D, 0xA2},
    {"RightCtrl", 0xE01D, 0xA3},   {"LeftAlt", 0x38, 0xA4},      {"RightAlt", 0xE038, 0xA5},
    {"Pause", 0xE11D, 0x13},       {"Enter", 0x1C, 0x0D},        {"KeypadEnter", 0xE01C, 0x0D},
    {"Slash", 0x35, 0xBF},         {"KeypadDivide", 0xE035, 0x6F}, {"KeypadMultiply", 0x37, 0x6A},
    {"PrintScreen", 0xE037, 0x2C}, {"Keypad7", 0x47, 0x24},      {"Home", 0xE047, 0x24},
    {"A", 0x1E, 0x41},             {"F12", 0x58, 0x7B},          {"LeftWindows", 0xE05B, 0x5B},
    {"Unknown", 0x7F, 0},          {"UnknownE0", 0xE0FF, 0},     {"UnknownE1", 0xE145, 0},
    {"OtherPrefix", 0xE21D, 0},    {"Huge", 0xFFFFFFFF, 0},
};

class ScanCodeMapping : public ::testing::TestWithParam<ScanCase> {};

// Unlike the record's virtual key, the mapper's answer for a modifier already names the side,
// which is what the resolver relies on.
TEST_P(ScanCodeMapping, GivesTheSidedVirtualKey) {
    EXPECT_EQ(vlplatform::scanCodeToVirtualKey(GetParam().extendedScanCode), GetParam().vkey);
}

INSTANTIATE_TEST_SUITE_P(Codes, ScanCodeMapping, ::testing::ValuesIn(kScanCodes),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Mouse -------------------------------------------------------------------

struct MouseButtonCase {
    const char* name;
    QEvent::Type type;
    Qt::MouseButton button;
    // No value means that the event must give no record; sentButton and sentDown are then not
    // looked at.
    std::optional<uint16_t> flags;
    vlsignal::pb::MouseButtonFlags sentButton;
    bool sentDown;
};

// Each button owns two neighbouring bits, the lower for press and the higher for release: right is
// 0x0004 and 0x0008. A double click expects the same 0x0001 as a press, since the record knows
// only down and up. The task button and plain movement have no flag here and expect no record.
const MouseButtonCase kMouseButtons[] = {
    {"LeftPress", QEvent::MouseButtonPress, Qt::LeftButton, 0x0001, vlsignal::pb::BUTTON_LEFT, true},
    {"LeftRelease", QEvent::MouseButtonRelease, Qt::LeftButton, 0x0002, vlsignal::pb::BUTTON_LEFT, false},
    {"LeftDoubleClick", QEvent::MouseButtonDblClick, Qt::LeftButton, 0x0001, vlsignal::pb::BUTTON_LEFT, true},
    {"RightPress", QEvent::MouseButtonPress, Qt::RightButton, 0x0004, vlsignal::pb::BUTTON_RIGHT, true},
    {"RightRelease", QEvent::MouseButtonRelease, Qt::RightButton, 0x0008, vlsignal::pb::BUTTON_RIGHT, false},
    {"MiddlePress", QEvent::MouseButtonPress, Qt::MiddleButton, 0x0010, vlsignal::pb::BUTTON_MIDDLE, true},
    {"MiddleRelease", QEvent::MouseButtonRelease, Qt::MiddleButton, 0x0020, vlsignal::pb::BUTTON_MIDDLE, false},
    {"BackPress", QEvent::MouseButtonPress, Qt::BackButton, 0x0040, vlsignal::pb::BUTTON_BACK, true},
    {"BackRelease", QEvent::MouseButtonRelease, Qt::BackButton, 0x0080, vlsignal::pb::BUTTON_BACK, false},
    {"ForwardPress", QEvent::MouseButtonPress, Qt::ForwardButton, 0x0100, vlsignal::pb::BUTTON_FORWARD, true},
    {"ForwardRelease", QEvent::MouseButtonRelease, Qt::ForwardButton, 0x0200, vlsignal::pb::BUTTON_FORWARD,
     false},
    {"TaskButton", QEvent::MouseButtonPress, Qt::TaskButton, std::nullopt, {}, false},
    {"Move", QEvent::MouseMove, Qt::NoButton, std::nullopt, {}, false},
};

class QtMouseButtonToRecord : public ::testing::TestWithParam<MouseButtonCase> {};

// Checks the record first and then the host message built from it, so a swapped button or
// direction is found at the stage that caused it.
TEST_P(QtMouseButtonToRecord, GivesRawFlagsAndTheSentButton) {
    const MouseButtonCase& c = GetParam();
    // Qt's buttons() holds the state after the event, so a release no longer lists its own button.
    // The position is non-zero on purpose: it must not turn up in the record.
    const QMouseEvent event(c.type, QPointF(10, 20), QPointF(110, 120), c.button,
                            c.type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(c.button),
                            Qt::NoModifier);
    const std::optional<RawMouseInput> record = vlplatform::rawMouseButtonFromQt(event);
    // Compares presence in both directions, so an unexpected record fails just as a missing one
    // does; after it the early return covers the rows without a record.
    ASSERT_EQ(record.has_value(), c.flags.has_value());
    if (!record) return;
    EXPECT_EQ(record->buttonFlags, *c.flags);
    // In a record the coordinates are motion, so a click carrying 10, 20 here would also move the
    // remote pointer.
    EXPECT_EQ(record->lastX, 0);
    EXPECT_EQ(record->lastY, 0);

    // What the host is told, in relative mode.
    vlsignal::MouseTarget target;
    // In relative mode the message is built from the record's own deltas; this target gives no
    // local pointer position.
    target.relative = true;
    target.cloudWidth = 1920;
    target.cloudHeight = 1080;
    const auto msg = vlsignal::makeMouseEvent(*record, target);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->button(), c.sentButton);
    EXPECT_EQ(msg->button_down(), c.sentDown);
    // A button message must not scroll as well.
    EXPECT_EQ(msg->wheel_delta_y(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Buttons, QtMouseButtonToRecord, ::testing::ValuesIn(kMouseButtons),
                         [](const auto& info) { return std::string(info.param.name); });

struct WheelCase {
    const char* name;
    // In Qt's unit of an eighth of a degree, where 120 is one notch of an ordinary wheel.
    QPoint angleDelta;
    // The signed amount stored in 16 unsigned bits: -120 is 0x10000 - 120 = 0xFF88. No value means
    // no record.
    std::optional<uint16_t> buttonData;
    float sentWheelY;
};

// The two burst rows need clamping and not a cast: 40000 cut to 16 bits reads as -25536 and would
// scroll the wrong way, so 32767 (0x7FFF) is expected, and -40000 stops at -32768 (0x8000). A
// diagonal turn keeps only its vertical part, and a purely horizontal one gives no record.
const WheelCase kWheels[] = {
    {"NotchAway", {0, 120}, 120, 120.0f},
    {"NotchTowards", {0, -120}, 0xFF88, -120.0f},
    {"TwoNotches", {0, 240}, 240, 240.0f},
    {"HighResolutionStep", {0, 15}, 15, 15.0f},
    {"DiagonalKeepsVertical", {120, -120}, 0xFF88, -120.0f},
    {"MergedBurstClampedUp", {0, 40000}, 0x7FFF, 32767.0f},
    {"MergedBurstClampedDown", {0, -40000}, 0x8000, -32768.0f},
    {"HorizontalOnly", {120, 0}, std::nullopt, 0.0f},
    {"NoMovement", {0, 0}, std::nullopt, 0.0f},
};

class QtWheelToRecord : public ::testing::TestWithParam<WheelCase> {};

// Follows the amount from Qt's angle through the unsigned field to the message's float, which is
// where a lost sign would show: 0xFF88 must arrive as -120 and not as 65416.
TEST_P(QtWheelToRecord, GivesTheWheelFlagAndSignedAmount) {
    const WheelCase& c = GetParam();
    // The pixel delta is left empty, so the amount can come only from the angle delta.
    const QWheelEvent event(QPointF(5, 5), QPointF(5, 5), QPoint(), c.angleDelta, Qt::NoButton, Qt::NoModifier,
                            Qt::NoScrollPhase, false);
    const std::optional<RawMouseInput> record = vlplatform::rawMouseWheelFromQt(event);
    ASSERT_EQ(record.has_value(), c.buttonData.has_value());
    if (!record) return;
    EXPECT_EQ(record->buttonFlags, vlplatform::kMouseWheelFlag);
    EXPECT_EQ(record->buttonData, *c.buttonData);

    vlsignal::MouseTarget target;
    target.relative = true;
    target.cloudWidth = 1920;
    target.cloudHeight = 1080;
    const auto msg = vlsignal::makeMouseEvent(*record, target);
    ASSERT_TRUE(msg);
    // A wheel record names no button, so the host must not take it for a click or a release.
    EXPECT_EQ(msg->button(), vlsignal::pb::BUTTON_UNDEFINED);
    EXPECT_FALSE(msg->button_down());
    EXPECT_EQ(msg->wheel_delta_y(), c.sentWheelY);
}

INSTANTIATE_TEST_SUITE_P(Wheel, QtWheelToRecord, ::testing::ValuesIn(kWheels),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
