// The host input senders of the business layer on a real connection: what
// the stand-in host decodes for mouse motion (on an injected clock), the
// absolute cursor, keys and their release, a virtual SDL controller, pad
// plug-in and removal, pasted text and focus.
#include <SDL.h>

#include <cstdlib>
#include <optional>

#include "biz_fixture.h"
#include "support/log_capture.h"
#include "support/virtual_controller_desc.h"
#include "platform/gamepad_input.h"
#include "platform/raw_input.h"

namespace biztest {
namespace {

using vlplatform::RawKeyInput;
using vlplatform::RawMouseInput;

// An arbitrary handle that no real window needs to back: mouse() hands it to the business layer,
// and the absolute cursor test checks that the same value comes back to the fake.
constexpr uintptr_t kWindow = 0x4200017;

// What the input senders read of the machine, set per test.
struct FakeMachine {
    // Time moves just when a test adds to it, so an interval is exact however slowly the test
    // itself runs.
    uint32_t nowMs = 100000;
    // Left empty it stands for a window whose cursor position can't be had, which is what the
    // WindowNotFoundDropped row relies on.
    std::optional<vlplatform::CursorPoint> cursor;
    std::vector<uintptr_t> cursorWindows;  // the windows the cursor was asked for
    vlplatform::LockToggles toggles;
};

// Each lambda holds its own shared_ptr copy, so the fake lives as long as the services do, and a
// change a test makes after construction is seen at the next call. The scan code mapping is the
// real platform function: the side-specific key codes expected in the key test come from it and
// not from a table here.
TcpBizInputServices inputFor(const std::shared_ptr<FakeMachine>& m) {
    TcpBizInputServices in;
    in.tickMs = [m] { return m->nowMs; };
    in.cursorInWindow = [m](uintptr_t window) {
        m->cursorWindows.push_back(window);
        return m->cursor;
    };
    in.lockToggles = [m](int32_t) { return m->toggles; };
    in.scanCodeToVirtualKey = vlplatform::scanCodeToVirtualKey;
    return in;
}

class BizInputTest : public BizTest {
protected:
    void SetUp() override {
        BizTest::SetUp();
        // Gone before its successor registers, or its destructor would take
        // the successor's registrations out.
        biz.reset();
        // The base SetUp has already built a TcpBiz without the fake inputs; this one replaces it.
        // connect() follows the replacement so that the link is made with the object the tests
        // drive.
        biz = std::make_unique<TcpBiz>(servicesFor(settings), inputFor(machine));
        connect();
    }

    // The frames sent since the last call: a forced key frame marks the end.
    std::vector<SignalPeer::Frame> sent() {
        // The marker goes out on the same connection after whatever the test sent, so once it has
        // arrived, everything before it has arrived too. This lets a test prove that nothing was
        // sent without sleeping for a fixed time.
        biz->doForceIFrame();
        std::vector<SignalPeer::Frame> all;
        const bool got = QTest::qWaitFor(
            [&] {
                // The peer reports every frame since the connection began, so the search starts at
                // m_read; from zero it would stop at the marker of an earlier call.
                all = peer.frames(0);
                for (size_t i = m_read; i < all.size(); ++i) {
                    if (all[i].innerCmdId == pb::PROTOCOL_FORCE_I_FRAME) return true;
                }
                return false;
            },
            kWaitMs);
        // A timeout is recorded but does not stop the helper: the loop below is bounded by the
        // size as well, so it then returns whatever did arrive.
        EXPECT_TRUE(got) << "the end marker never arrived";
        std::vector<SignalPeer::Frame> out;
        size_t i = m_read;
        for (; i < all.size() && all[i].innerCmdId != pb::PROTOCOL_FORCE_I_FRAME; ++i) out.push_back(all[i]);
        // Steps over the marker itself. With two events and a marker at indexes 0 to 2, this call
        // returns two frames and leaves m_read at 3, where the next call begins.
        m_read = i + 1;
        return out;
    }

    void mouse(RawMouseInput record, bool relative = true, float ratioX = 1.0f, float ratioY = 1.0f,
               int32_t cloudWidth = 1920, int32_t cloudHeight = 1080, int32_t videoX = 0, int32_t videoY = 0) {
        // The defaults suit relative motion: no video offset and a ratio of 1. The 640 by 360 is
        // the same for all tests; the absolute cases vary the offset, the ratios and the cloud
        // size instead.
        biz->doMouseEvent(record, relative, videoX, videoY, 640, 360, cloudWidth, cloudHeight, ratioX, ratioY, kWindow);
    }

    // Created by the member initializer, so it already exists when SetUp passes it to inputFor().
    std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
    size_t m_read = 0;
};

// Reads a frame as message type M. A wrong type fails the test but still yields a usable object,
// the default instance, so the caller's checks go on with unset fields instead of a null
// reference. The result points into the frame's message, so the frames must be kept while it is
// used.
template <class M>
const M& as(const SignalPeer::Frame& f) {
    const auto* msg = dynamic_cast<const M*>(f.message.get());
    if (!msg) {
        ADD_FAILURE() << "frame " << f.innerCmdId << " did not decode as " << M::descriptor()->name();
        return M::default_instance();
    }
    return *msg;
}

// ---- mouse ----

TEST_F(BizInputTest, RelativeMotionAtOneKilohertzLeavesAtMostOncePer8MsAndLosesNothing) {
    int64_t sumX = 0;
    int64_t sumY = 0;
    for (int i = 0; i < 1000; ++i) {
        // An uneven sequence with both signs: 4 for i = 0, then 0, 1, -1, and so on. A steady
        // value could hide a record that was dropped or counted twice in its place.
        const int32_t dy = (i % 3) - 1 + (i % 17 == 0 ? 5 : 0);
        mouse({0, 0, 1, dy});
        sumX += 1;
        sumY += dy;
        ++machine->nowMs;
    }
    // A still record after the interval flushes what was held back.
    machine->nowMs += 8;
    // The last regular message leaves at i = 992, so the 7 records from 993 to 999 are still held.
    // This record adds no motion of its own but comes late enough to carry them out.
    mouse({0, 0, 0, 0});

    const auto frames = sent();
    int64_t gotX = 0;
    int64_t gotY = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].innerCmdId, uint32_t(pb::PROTOCOL_MOUSE_EVENT));
        const auto& m = as<pb::MouseEvent>(frames[i]);
        gotX += m.delta_x();
        gotY += m.delta_y();
        EXPECT_EQ(m.x(), 0);
        EXPECT_EQ(m.button(), pb::BUTTON_UNDEFINED);
        // One call a millisecond: every message between the first and the
        // flush carries exactly the 8 calls of its interval.
        if (i > 0 && i + 1 < frames.size()) {
            EXPECT_EQ(m.delta_x(), 8) << "message " << i;
        }
    }
    // The first record leaves at once with a delta of 1, then one message goes every 8 calls up to
    // i = 992, which makes 125, and the flush is the 126th. In x that adds up to 1 + 124 * 8 + 7 =
    // 1000.
    EXPECT_EQ(frames.size(), 1000u / 8 + 1);
    EXPECT_EQ(gotX, sumX);
    EXPECT_EQ(gotY, sumY);
}

TEST_F(BizInputTest, ButtonsAndWheelGoOutAtOnceCarryingHeldMotion) {
    // The clock stands still for the rest of the test apart from the single millisecond added
    // below, so whatever leaves after this record does so because of a button or the wheel, not
    // because the interval has passed.
    mouse({0, 0, 5, 0});  // sent, starts the interval
    machine->nowMs += 1;
    mouse({0, 0, 5, 1});  // held
    mouse({0, 0, 5, 1});  // held
    mouse({vlplatform::kMouseLeftDown, 0, 2, 0});
    // The wheel amount travels in an unsigned 16-bit field: -120 is stored as 65416, and the
    // sender has to read it back as signed for the host to see -120.
    mouse({vlplatform::kMouseWheelFlag, static_cast<uint16_t>(-120), 0, 0});
    mouse({vlplatform::kMouseRightUp, 0, 0, 0});
    mouse({0, 0, 0, 0});  // nothing moved: nothing to send

    const auto frames = sent();
    ASSERT_EQ(frames.size(), 4u);
    const auto& first = as<pb::MouseEvent>(frames[0]);
    EXPECT_EQ(first.delta_x(), 5);
    const auto& click = as<pb::MouseEvent>(frames[1]);
    EXPECT_EQ(click.button(), pb::BUTTON_LEFT);
    EXPECT_TRUE(click.button_down());
    // The two held records and the click's own motion: 5 + 5 + 2 = 12 in x and 1 + 1 + 0 = 2 in y.
    // The 5 of the first message is not repeated.
    EXPECT_EQ(click.delta_x(), 12);
    EXPECT_EQ(click.delta_y(), 2);
    const auto& wheel = as<pb::MouseEvent>(frames[2]);
    EXPECT_EQ(wheel.button(), pb::BUTTON_UNDEFINED);
    EXPECT_FALSE(wheel.button_down());
    EXPECT_EQ(wheel.wheel_delta_y(), -120.0f);
    // Presence is checked apart from the value, because an unset field reads as its default and
    // looks the same as one sent with zero. The horizontal wheel field is on the wire although
    // there was no such motion, while cmdid and video_width are left out.
    EXPECT_TRUE(wheel.has_wheel_delta_x());
    EXPECT_TRUE(wheel.has_wheel_ticks_y());
    EXPECT_FALSE(wheel.has_cmdid());
    EXPECT_FALSE(wheel.has_video_width());
    const auto& up = as<pb::MouseEvent>(frames[3]);
    EXPECT_EQ(up.button(), pb::BUTTON_RIGHT);
    EXPECT_FALSE(up.button_down());
}

// One row of the cursor mapping. Rows with sent set are judged by x and y, the others by the
// warning, which must be non-null there.
struct AbsoluteCase {
    const char* name;
    std::optional<vlplatform::CursorPoint> cursor;
    float ratioX, ratioY;
    int32_t cloudWidth, cloudHeight;
    bool sent;
    int32_t x, y;         // when sent
    const char* warning;  // when dropped
};

// The test puts the video at (10, 15). The expected point is the cursor minus that origin, times
// the ratio, cut to an integer and held between 0 and the cloud size. For the first row, (110 -
// 10) * 2.0 = 200 and (60 - 15) * 1.5 = 67.5, which becomes 67. The upper limit is the size
// itself, 1920 and not 1919. A ratio of 10 still passes, while 0 and 10.01 are refused.
const AbsoluteCase kAbsolute[] = {
    {"InsideTheVideo", vlplatform::CursorPoint{110, 60}, 2.0f, 1.5f, 1920, 1080, true, 200, 67, nullptr},
    {"TruncatedTowardZero", vlplatform::CursorPoint{13, 22}, 1.5f, 1.7f, 1920, 1080, true, 4, 11, nullptr},
    {"LeftOfAndAboveTheVideo", vlplatform::CursorPoint{-40, 2}, 2.0f, 2.0f, 1920, 1080, true, 0, 0, nullptr},
    {"BeyondTheRightAndBottom", vlplatform::CursorPoint{5000, 9000}, 3.0f, 3.0f, 1920, 1080, true, 1920, 1080,
     nullptr},
    {"RatioTenAccepted", vlplatform::CursorPoint{30, 30}, 10.0f, 10.0f, 1920, 1080, true, 200, 150, nullptr},
    {"RatioAboveTenDropped", vlplatform::CursorPoint{30, 30}, 10.01f, 1.0f, 1920, 1080, false, 0, 0,
     "[MOUSE_DEBUG] TcpBiz: Invalid coordinate ratio, skipping mouse event - cxRatio: 10.01, cyRatio: 1"},
    {"RatioZeroDropped", vlplatform::CursorPoint{30, 30}, 1.0f, 0.0f, 1920, 1080, false, 0, 0,
     "[MOUSE_DEBUG] TcpBiz: Invalid coordinate ratio, skipping mouse event - cxRatio: 1, cyRatio: 0"},
    {"NoRemoteScreenDropped", vlplatform::CursorPoint{30, 30}, 1.0f, 1.0f, 0, 1080, false, 0, 0,
     "[MOUSE_DEBUG] Invalid cloud bounds 0x1080, skip mouse send"},
    {"WindowNotFoundDropped", std::nullopt, 1.0f, 1.0f, 1920, 1080, false, 0, 0,
     "[MOUSE_DEBUG] cursor position unavailable for window"},
};

class BizAbsoluteMouseTest : public BizInputTest, public ::testing::WithParamInterface<AbsoluteCase> {};

TEST_P(BizAbsoluteMouseTest, CursorMappedThroughTheVideoAreaAndClamped) {
    const AbsoluteCase& c = GetParam();
    machine->cursor = c.cursor;
    vltest::LogCapture log;
    // A click, and a motion once the interval has passed: both carry the
    // cursor and no relative motion.
    mouse({vlplatform::kMouseLeftDown, 0, 7, 7}, false, c.ratioX, c.ratioY, c.cloudWidth, c.cloudHeight, 10, 15);
    // Without this step the motion below would fall into the interval started by the click and be
    // held back, and the test would see one frame instead of two.
    machine->nowMs += 8;
    mouse({0, 0, 3, 3}, false, c.ratioX, c.ratioY, c.cloudWidth, c.cloudHeight, 10, 15);

    const auto frames = sent();
    if (!c.sent) {
        EXPECT_TRUE(frames.empty());
        // One warning for the click and one for the motion: a dropped click is not quietly merged
        // into the next record.
        EXPECT_EQ(log.count(c.warning), 2u) << c.warning;
        return;
    }
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) {
        const auto& m = as<pb::MouseEvent>(f);
        EXPECT_EQ(m.x(), c.x);
        EXPECT_EQ(m.y(), c.y);
        EXPECT_EQ(m.delta_x(), 0);
        EXPECT_EQ(m.delta_y(), 0);
    }
    EXPECT_EQ(as<pb::MouseEvent>(frames[0]).button(), pb::BUTTON_LEFT);
    // The cursor is asked for once per record and for the window given in the call, so a position
    // from the click is not reused for the later motion.
    EXPECT_EQ(machine->cursorWindows, (std::vector<uintptr_t>{kWindow, kWindow}));
}

INSTANTIATE_TEST_SUITE_P(Cases, BizAbsoluteMouseTest, ::testing::ValuesIn(kAbsolute),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- keys ----

TEST_F(BizInputTest, HeldKeysAreReleasedOnceWithTheLockStates) {
    // The order is Caps, Num, Scroll, as the lock checks on the frames below show.
    machine->toggles = {true, false, true};  // Caps and Scroll Lock on
    biz->dealWithKeyBDRawInput({0x11, 0, 0x57});               // W down
    // Records hold scan code, flags and virtual key. Both Shift keys arrive as 0x10 and both Ctrl
    // keys as 0x11; the scan code, with the E0 flag for Ctrl, tells the sides apart. So 0x2A
    // becomes 0xA0, 0x36 becomes 0xA1, and 0x1D with E0 becomes 0xA3.
    biz->dealWithKeyBDRawInput({0x2A, 0, 0x10});               // left Shift down
    biz->dealWithKeyBDRawInput({0x1D, vlplatform::kKeyE0, 0x11});  // right Ctrl down
    biz->dealWithKeyBDRawInput({0x1D, vlplatform::kKeyE0 | vlplatform::kKeyBreak, 0x11});  // ... and up
    biz->dealWithKeyBDRawInput({0x36, 0, 0x10});               // right Shift down
    biz->dealWithKeyBDRawInput({0x36, vlplatform::kKeyBreak, 0x10});
    biz->dealWithKeyBDRawInput({0xFF, 0, 0x41});               // no scan code: ignored
    EXPECT_TRUE(biz->isKeyPressed(0x57));
    // The held state is kept under the side-specific code, so the question has to be asked with
    // 0xA0 and not with the 0x10 of the record.
    EXPECT_TRUE(biz->isKeyPressed(0xA0));
    EXPECT_FALSE(biz->isKeyPressed(0xA3));

    auto frames = sent();
    // Seven records went in and six frames come out, since the one with scan code 0xFF sends
    // nothing even though its virtual key is valid.
    ASSERT_EQ(frames.size(), 6u);
    const std::pair<int32_t, bool> expected[] = {{0x57, true},  {0xA0, true}, {0xA3, true},
                                                 {0xA3, false}, {0xA1, true}, {0xA1, false}};
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& k = as<pb::KeyEvent>(frames[i]);
        EXPECT_EQ(k.usb_keycode(), expected[i].first) << i;
        EXPECT_EQ(k.pressed(), expected[i].second) << i;
        // This includes the two ordinary releases, frames 3 and 5: a key let go on the keyboard
        // still reports Scroll Lock, unlike the releases made by releaseAllKeys() further down.
        EXPECT_EQ(k.lock_states(), 1) << i;
        EXPECT_TRUE(k.caps_lock_state()) << i;
        EXPECT_FALSE(k.num_lock_state()) << i;
        EXPECT_FALSE(k.has_scan_code()) << i;
    }

    // Changed between press and release, so the checks below fail if the releases reuse the lock
    // states seen when the keys went down.
    machine->toggles = {false, true, true};
    biz->releaseAllKeys();
    frames = sent();
    // Right Ctrl and right Shift have already gone up, which leaves W and left Shift.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(as<pb::KeyEvent>(frames[0]).usb_keycode(), 0x57);
    EXPECT_EQ(as<pb::KeyEvent>(frames[1]).usb_keycode(), 0xA0);
    for (const auto& f : frames) {
        const auto& k = as<pb::KeyEvent>(f);
        EXPECT_EQ(k.cmdid(), pb::PROTOCOL_KEYBOARD_EVENT);
        EXPECT_FALSE(k.pressed());
        EXPECT_EQ(k.lock_states(), 0) << "a release never claims Scroll Lock";
        EXPECT_FALSE(k.caps_lock_state());
        EXPECT_TRUE(k.num_lock_state());
    }
    EXPECT_FALSE(biz->isKeyPressed(0x57));

    biz->releaseAllKeys();
    EXPECT_TRUE(sent().empty()) << "a second release has nothing left to release";
}

TEST_F(BizInputTest, AKeyHeldWhileTheLinkIsDownIsStillReleasedLater) {
    // This copy keeps the client, and with it the connection, alive while the business layer has
    // none.
    auto kept = biz->tcpClient();
    biz->resetTcpClient();
    biz->dealWithKeyBDRawInput({0x11, 0, 0x57});
    biz->setTcpClient(kept);
    biz->releaseAllKeys();
    const auto frames = sent();
    // One frame, the release: the press was noted as held although it could not be sent, and it is
    // not sent afterwards either.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(as<pb::KeyEvent>(frames[0]).usb_keycode(), 0x57);
    EXPECT_FALSE(as<pb::KeyEvent>(frames[0]).pressed());
}

// ---- pads, text, focus ----

TEST_F(BizInputTest, PlugTextAndFocusRequestsCarryTheirFields) {
    vltest::LogCapture log;
    biz->doGamePadPlugInReq(2);
    biz->doGamePadUnPlugReq(1);
    // The text is 7 + 3 + 7 = 17 bytes, because the check mark takes three in UTF-8. The log line
    // is expected to count bytes, not characters.
    biz->doTextEvent("pasted \xE2\x9C\x93 secret");
    biz->doClientOnFocus();
    biz->doClientKillFocus();
    const auto frames = sent();
    struct Row {
        uint32_t id;
        const char* body;
    };
    // Rows stand in the order of the calls above. The pad type of 3 is filled in by the sender, as
    // the caller passes just the number 2, and the check mark appears as octal escapes in
    // protobuf's text form.
    const Row rows[] = {
        {pb::PROTOCOL_GAMEPAD_PLUGIN, "cmdID: PROTOCOL_GAMEPAD_PLUGIN sn: 2 type: 3"},
        {pb::PROTOCOL_GAMEPAD_UNPLUG_ONE, "cmdID: PROTOCOL_GAMEPAD_UNPLUG_ONE id: 1"},
        {pb::PROTOCOL_TEXT_EVENT, "cmdID: PROTOCOL_TEXT_EVENT text: \"pasted \\342\\234\\223 secret\""},
        {pb::PROTOCOL_CLIENT_ON_FOCUS, "cmdID: PROTOCOL_CLIENT_ON_FOCUS"},
        {pb::PROTOCOL_CLIENT_KILL_FOCUS, "cmdID: PROTOCOL_CLIENT_KILL_FOCUS"},
    };
    ASSERT_EQ(frames.size(), std::size(rows));
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].cmdId, 8198u) << i;
        EXPECT_EQ(frames[i].innerCmdId, rows[i].id) << i;
        EXPECT_EQ(body(frames[i]), rows[i].body) << i;
    }
    EXPECT_TRUE(log.contains("doGamePadPlugInReq treadid="));
    EXPECT_TRUE(log.contains("doTextEvent bytes=17"));
    EXPECT_FALSE(log.contains("secret")) << "pasted text never reaches the log";
    EXPECT_TRUE(log.contains("on focus"));
    EXPECT_TRUE(log.contains("on kill focus"));
}

TEST_F(BizInputTest, PastedTextTooLargeForOneFrameIsRefusedAndTheLinkKept) {
    vltest::LogCapture log;
    biz->doTextEvent(std::string(5 * 1024 * 1024, 'x'));
    biz->doTextEvent("small");
    // Checked before sent() runs the event loop, so the refusal has to happen inside the call
    // itself.
    EXPECT_TRUE(log.contains("sendMsg refused: frame too large, cmdId=590592"));
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(body(frames[0]), "cmdID: PROTOCOL_TEXT_EVENT text: \"small\"");
    EXPECT_EQ(client->state(), TcpClient::CS_CONNECTED);
}

// A virtual controller on SDL's dummy drivers, read as the gamepad poller
// reads it and sent through the business layer.
class BizGamepadTest : public BizInputTest {
protected:
    void SetUp() override {
        BizInputTest::SetUp();
        // Set ahead of the init below, since the joystick code takes the hint into account when it
        // starts. The tests update the controller themselves in pollAndSend().
        SDL_SetHint(SDL_HINT_JOYSTICK_THREAD, "0");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        SDL_VirtualJoystickDesc desc = vltest::virtualControllerDesc("virtual pad");
        m_index = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(m_index, 0) << SDL_GetError();
        m_controller.reset(SDL_GameControllerOpen(m_index));
        ASSERT_TRUE(m_controller) << SDL_GetError();
        // Borrowed from the controller and valid while that is open, so it is not closed
        // separately.
        m_joystick = SDL_GameControllerGetJoystick(m_controller.get());
        // A virtual trigger rests at the axis minimum.
        setAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, SDL_JOYSTICK_AXIS_MIN);
        // SDL maps the full raw range of a trigger axis onto 0 to 32767, so a raw value of 0 would
        // read as a half-pulled trigger and the rest state expected by the pad tests would not
        // hold.
        setAxis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, SDL_JOYSTICK_AXIS_MIN);
    }

    void TearDown() override {
        // The controller is closed before its device is detached, and both happen while the
        // subsystem is still running. The index stays negative if attaching failed, and there is
        // then nothing to detach.
        m_controller.reset();
        if (m_index >= 0) SDL_JoystickDetachVirtual(m_index);
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        BizInputTest::TearDown();
    }

    void setAxis(SDL_GameControllerAxis axis, int16_t value) {
        // SDL applies the new value at its next update, so a change is seen by the pollAndSend()
        // that follows. The controller axis number serves as the raw axis number as well. A failed
        // ASSERT leaves this helper but not the calling test.
        ASSERT_EQ(SDL_JoystickSetVirtualAxis(m_joystick, axis, value), 0) << SDL_GetError();
    }

    void pollAndSend(int32_t padId) {
        SDL_GameControllerUpdate();
        biz->doGamePadEvent(vlplatform::readGamepadState(m_controller.get()), padId);
    }

    int m_index = -1;
    vlplatform::GameControllerHandle m_controller;
    SDL_Joystick* m_joystick = nullptr;
};

// The 13 inputs as "btn:press:v1:v2" ("-" for an absent v2), in wire order.
std::string inputsOf(const pb::GamePadEvent& e) {
    std::string out;
    for (const auto& i : e.inputs()) {
        // An absent v2 is written differently from a zero one because the two differ on the wire:
        // a full trigger gives 9:1:255:- while a resting one gives 9:0:0:0.
        out += std::to_string(i.btn()) + ":" + std::to_string(i.press()) + ":" + std::to_string(i.v1()) + ":" +
               (i.has_v2() ? std::to_string(i.v2()) : std::string("-")) + " ";
    }
    return out;
}

// Buttons 0-7 and the D-pad idle, then the triggers and the sticks.
std::string idleButtons() {
    // The D-pad, number 13, comes ninth, ahead of the triggers, and takes the place a button 8
    // would have. That is why inputs 9 to 12 sit at the index equal to their number.
    return "0:0:0:0 1:0:0:0 2:0:0:0 3:0:0:0 4:0:0:0 5:0:0:0 6:0:0:0 7:0:0:0 13:0:0:0 ";
}

struct PadAxisCase {
    const char* name;
    SDL_GameControllerAxis axis;
    int16_t sdlValue;
    const char* tail;  // triggers and sticks as the host decodes them
};

// AtRest has to stay first, as the tests below take element 0 as the rest state. X values pass
// unchanged, while Y is turned round because SDL counts downward as positive: 32767 becomes
// -32767, and -32768 becomes 32767 since 32768 does not fit in 16 bits. A trigger at 32767 becomes
// 255.
const PadAxisCase kPadAxes[] = {
    {"AtRest", SDL_CONTROLLER_AXIS_LEFTX, 0, "9:0:0:0 10:0:0:0 11:0:0:0 12:0:0:0 "},
    {"LeftXMin", SDL_CONTROLLER_AXIS_LEFTX, -32768, "9:0:0:0 10:0:0:0 11:0:-32768:0 12:0:0:0 "},
    {"LeftXMax", SDL_CONTROLLER_AXIS_LEFTX, 32767, "9:0:0:0 10:0:0:0 11:0:32767:0 12:0:0:0 "},
    {"LeftYUp", SDL_CONTROLLER_AXIS_LEFTY, -32768, "9:0:0:0 10:0:0:0 11:0:0:32767 12:0:0:0 "},
    {"LeftYDown", SDL_CONTROLLER_AXIS_LEFTY, 32767, "9:0:0:0 10:0:0:0 11:0:0:-32767 12:0:0:0 "},
    {"RightXMin", SDL_CONTROLLER_AXIS_RIGHTX, -32768, "9:0:0:0 10:0:0:0 11:0:0:0 12:0:-32768:0 "},
    {"RightXMax", SDL_CONTROLLER_AXIS_RIGHTX, 32767, "9:0:0:0 10:0:0:0 11:0:0:0 12:0:32767:0 "},
    {"RightYUp", SDL_CONTROLLER_AXIS_RIGHTY, -32768, "9:0:0:0 10:0:0:0 11:0:0:0 12:0:0:32767 "},
    {"RightYDown", SDL_CONTROLLER_AXIS_RIGHTY, 32767, "9:0:0:0 10:0:0:0 11:0:0:0 12:0:0:-32767 "},
    {"LeftTriggerFull", SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767, "9:1:255:- 10:0:0:0 11:0:0:0 12:0:0:0 "},
    {"RightTriggerFull", SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, "9:0:0:0 10:1:255:- 11:0:0:0 12:0:0:0 "},
};

class BizPadAxisTest : public BizGamepadTest, public ::testing::WithParamInterface<PadAxisCase> {};

TEST_P(BizPadAxisTest, TheHostDecodesThePadState) {
    const PadAxisCase& c = GetParam();
    pollAndSend(3);  // at rest first: the reused message must not keep anything
    setAxis(c.axis, c.sdlValue);
    pollAndSend(3);
    const auto frames = sent();
    // Two polls give two frames even in the AtRest row, where nothing changed between them: an
    // unchanged state is sent again.
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) {
        EXPECT_EQ(f.innerCmdId, uint32_t(pb::PROTOCOL_GAMEPAD_EVENT));
        EXPECT_EQ(as<pb::GamePadEvent>(f).cmdid(), pb::PROTOCOL_GAMEPAD_EVENT);
        EXPECT_EQ(as<pb::GamePadEvent>(f).pad_id(), 3);
    }
    EXPECT_EQ(inputsOf(as<pb::GamePadEvent>(frames[0])), idleButtons() + kPadAxes[0].tail);
    EXPECT_EQ(inputsOf(as<pb::GamePadEvent>(frames[1])), idleButtons() + c.tail);
}

INSTANTIATE_TEST_SUITE_P(Extremes, BizPadAxisTest, ::testing::ValuesIn(kPadAxes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BizGamepadTest, EachPadKeepsItsOwnMessage) {
    setAxis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
    pollAndSend(0);
    setAxis(SDL_CONTROLLER_AXIS_LEFTX, 0);
    // Sent straight from a default state, without a poll, so that pad 1 has a message of its own
    // between the two of pad 0.
    biz->doGamePadEvent(vlplatform::GamepadState{}, 1);
    pollAndSend(0);
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(as<pb::GamePadEvent>(frames[0]).pad_id(), 0);
    EXPECT_EQ(as<pb::GamePadEvent>(frames[0]).inputs(11).v1(), 32767);
    EXPECT_EQ(as<pb::GamePadEvent>(frames[1]).pad_id(), 1);
    EXPECT_EQ(as<pb::GamePadEvent>(frames[2]).pad_id(), 0);
    // Pad 0 had sent 32767 for the left stick; its second message must show the stick back at 0
    // and nothing left over from the first.
    EXPECT_EQ(inputsOf(as<pb::GamePadEvent>(frames[2])), idleButtons() + kPadAxes[0].tail);
}

}  // namespace
}  // namespace biztest
