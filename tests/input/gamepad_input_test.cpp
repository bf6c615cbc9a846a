// An SDL game controller read in XInput's layout, with a virtual controller
// on SDL's dummy drivers in place of hardware, and the gamepad message the
// host is sent for each state.
#include "platform/gamepad_input.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <functional>
#include <string>

#include "signal/input_builders.h"
#include "support/virtual_controller_desc.h"

namespace {

using vlplatform::GamepadState;

// Values set on the virtual joystick reach the controller only through an SDL update, so each test
// sets its inputs, calls poll() and compares the converted state. SetUp and TearDown run for each
// test and each table row, so no input carries over.
class VirtualController : public ::testing::Test {
protected:
    void SetUp() override {
        // Polling happens on our thread, as the client's poller does it.
        SDL_SetHint(SDL_HINT_JOYSTICK_THREAD, "0");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        SDL_VirtualJoystickDesc desc = vltest::virtualControllerDesc("virtual pad");
        m_index = SDL_JoystickAttachVirtualEx(&desc);
        // A negative index means that attaching failed. m_index also starts at -1, so TearDown,
        // which runs even after a failed SetUp, knows whether there is a device to detach.
        ASSERT_GE(m_index, 0) << SDL_GetError();
        ASSERT_TRUE(SDL_IsGameController(m_index));
        m_controller.reset(SDL_GameControllerOpen(m_index));
        ASSERT_TRUE(m_controller) << SDL_GetError();
        // Borrowed from the controller, so it is not closed separately and must not be used once
        // m_controller is reset.
        m_joystick = SDL_GameControllerGetJoystick(m_controller.get());
        // SDL maps a virtual trigger's full axis range onto 0..32767, so its
        // rest is the axis minimum.
        setAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, SDL_JOYSTICK_AXIS_MIN);
        setAxis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, SDL_JOYSTICK_AXIS_MIN);
    }

    void TearDown() override {
        // The controller is closed before its device is detached, and both before the subsystem is
        // released.
        m_controller.reset();
        if (m_index >= 0) SDL_JoystickDetachVirtual(m_index);
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }

    // The controller axis is passed as the joystick's raw axis number, which works only while the
    // virtual pad numbers its axes in SDL's controller order. The same holds for the buttons
    // below.
    void setAxis(SDL_GameControllerAxis axis, int16_t value) {
        ASSERT_EQ(SDL_JoystickSetVirtualAxis(m_joystick, axis, value), 0) << SDL_GetError();
    }
    void setButton(SDL_GameControllerButton button, bool down) {
        ASSERT_EQ(SDL_JoystickSetVirtualButton(m_joystick, button, down ? 1 : 0), 0) << SDL_GetError();
    }

    // The update comes first: without it the read would return the values of the previous poll.
    GamepadState poll() {
        SDL_GameControllerUpdate();
        return vlplatform::readGamepadState(m_controller.get());
    }

    int m_index = -1;
    vlplatform::GameControllerHandle m_controller;
    SDL_Joystick* m_joystick = nullptr;
};

// Compares field by field. A field added to GamepadState must be added here and in describe(), or
// a difference in it goes unnoticed.
bool sameState(const GamepadState& a, const GamepadState& b) {
    return a.buttons == b.buttons && a.leftTrigger == b.leftTrigger && a.rightTrigger == b.rightTrigger &&
           a.thumbLX == b.thumbLX && a.thumbLY == b.thumbLY && a.thumbRX == b.thumbRX && a.thumbRY == b.thumbRY;
}

// std::to_string turns the 8-bit triggers into numbers; streamed directly they would print as
// characters.
std::string describe(const GamepadState& s) {
    return "buttons=" + std::to_string(s.buttons) + " lt=" + std::to_string(s.leftTrigger) +
           " rt=" + std::to_string(s.rightTrigger) + " lx=" + std::to_string(s.thumbLX) +
           " ly=" + std::to_string(s.thumbLY) + " rx=" + std::to_string(s.thumbRX) +
           " ry=" + std::to_string(s.thumbRY);
}

TEST_F(VirtualController, AtRestReadsZeroAndSendsThirteenIdleInputs) {
    const GamepadState state = poll();
    EXPECT_TRUE(sameState(state, GamepadState{})) << describe(state);

    const auto msg = vlsignal::makeGamePadEvent(state, 0);
    ASSERT_EQ(msg.inputs_size(), 13);
    for (const auto& input : msg.inputs()) {
        EXPECT_EQ(input.press(), 0);
        EXPECT_EQ(input.v1(), 0);
        // At rest even the triggers carry a second value of 0, whereas a pulled trigger is sent
        // without one, as the full deflection test shows.
        EXPECT_TRUE(input.has_v2());
        EXPECT_EQ(input.v2(), 0);
    }
}

// The expected value is a whole state and not one number, so an axis that also moves another field
// fails the case.
struct AxisCase {
    const char* name;
    SDL_GameControllerAxis axis;
    int16_t sdlValue;
    GamepadState expected;
};

// Each of these helpers sets one field and leaves the rest at their defaults, which must be zero
// for the comparison to hold.
GamepadState withLX(int16_t v) { GamepadState s; s.thumbLX = v; return s; }
GamepadState withLY(int16_t v) { GamepadState s; s.thumbLY = v; return s; }
GamepadState withRX(int16_t v) { GamepadState s; s.thumbRX = v; return s; }
GamepadState withRY(int16_t v) { GamepadState s; s.thumbRY = v; return s; }
GamepadState withLT(uint8_t v) { GamepadState s; s.leftTrigger = v; return s; }
GamepadState withRT(uint8_t v) { GamepadState s; s.rightTrigger = v; return s; }

// SDL's Y grows downwards, XInput's upwards; fully up (-32768) must become
// 32767, where a plain negation wraps back to -32768 (fully down).
const AxisCase kAxes[] = {
    {"LeftXMin", SDL_CONTROLLER_AXIS_LEFTX, -32768, withLX(-32768)},
    {"LeftXMax", SDL_CONTROLLER_AXIS_LEFTX, 32767, withLX(32767)},
    {"LeftYUp", SDL_CONTROLLER_AXIS_LEFTY, -32768, withLY(32767)},
    {"LeftYDown", SDL_CONTROLLER_AXIS_LEFTY, 32767, withLY(-32767)},
    {"LeftYSlightlyDown", SDL_CONTROLLER_AXIS_LEFTY, 1000, withLY(-1000)},
    {"RightXMin", SDL_CONTROLLER_AXIS_RIGHTX, -32768, withRX(-32768)},
    {"RightXMax", SDL_CONTROLLER_AXIS_RIGHTX, 32767, withRX(32767)},
    {"RightYUp", SDL_CONTROLLER_AXIS_RIGHTY, -32768, withRY(32767)},
    {"RightYDown", SDL_CONTROLLER_AXIS_RIGHTY, 32767, withRY(-32767)},
    {"LeftTriggerFull", SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767, withLT(255)},
    {"RightTriggerFull", SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, withRT(255)},
    // The axis midpoint is SDL's half pull, 16383 of 32767.
    {"LeftTriggerHalf", SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0, withLT(127)},
};

// Joins the controller fixture with a table row, so each row runs as its own test on a newly
// attached pad.
class ControllerAxis : public VirtualController, public ::testing::WithParamInterface<AxisCase> {};

TEST_P(ControllerAxis, ReadsInXInputLayout) {
    const AxisCase& c = GetParam();
    setAxis(c.axis, c.sdlValue);
    const GamepadState state = poll();
    EXPECT_TRUE(sameState(state, c.expected)) << describe(state) << " expected " << describe(c.expected);
}

// The row's name becomes part of the test name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Extremes, ControllerAxis, ::testing::ValuesIn(kAxes),
                         [](const auto& info) { return std::string(info.param.name); });

// A bit of 0 marks a button that XInput's layout has no place for; pressing it must leave the
// whole mask at 0.
struct ButtonCase {
    const char* name;
    SDL_GameControllerButton button;
    uint16_t bit;
};

const ButtonCase kButtons[] = {
    {"A", SDL_CONTROLLER_BUTTON_A, 0x1000},
    {"B", SDL_CONTROLLER_BUTTON_B, 0x2000},
    {"X", SDL_CONTROLLER_BUTTON_X, 0x4000},
    {"Y", SDL_CONTROLLER_BUTTON_Y, 0x8000},
    {"Start", SDL_CONTROLLER_BUTTON_START, 0x0010},
    {"Back", SDL_CONTROLLER_BUTTON_BACK, 0x0020},
    {"LeftStick", SDL_CONTROLLER_BUTTON_LEFTSTICK, 0x0040},
    {"RightStick", SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0x0080},
    {"LeftShoulder", SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0x0100},
    {"RightShoulder", SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x0200},
    {"DPadUp", SDL_CONTROLLER_BUTTON_DPAD_UP, 0x0001},
    {"DPadDown", SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0x0002},
    {"DPadLeft", SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x0004},
    {"DPadRight", SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x0008},
    // No XInput bit: never reaches the host.
    {"Guide", SDL_CONTROLLER_BUTTON_GUIDE, 0},
    {"Misc1", SDL_CONTROLLER_BUTTON_MISC1, 0},
};

class ControllerButton : public VirtualController, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(ControllerButton, SetsItsXInputBitAndClearsItOnRelease) {
    const ButtonCase& c = GetParam();
    setButton(c.button, true);
    // The whole mask is compared, so a button that sets a second bit fails too.
    EXPECT_EQ(poll().buttons, c.bit);
    // The release needs its own poll to be seen. A bit that stuck would look to the host like a
    // button held down.
    setButton(c.button, false);
    EXPECT_EQ(poll().buttons, 0);
}

INSTANTIATE_TEST_SUITE_P(Buttons, ControllerButton, ::testing::ValuesIn(kButtons),
                         [](const auto& info) { return std::string(info.param.name); });

// Everything at once, as the message the host reads.
TEST_F(VirtualController, FullDeflectionReachesTheGamepadMessage) {
    // Buttons, sticks and one trigger are set together, while B, the right trigger and the right
    // stick's click stay idle, to show that inputs do not leak into each other.
    setButton(SDL_CONTROLLER_BUTTON_A, true);
    setButton(SDL_CONTROLLER_BUTTON_DPAD_UP, true);
    setButton(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
    setButton(SDL_CONTROLLER_BUTTON_LEFTSTICK, true);
    setAxis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    setAxis(SDL_CONTROLLER_AXIS_LEFTY, -32768);
    setAxis(SDL_CONTROLLER_AXIS_RIGHTX, 32767);
    setAxis(SDL_CONTROLLER_AXIS_RIGHTY, 32767);
    setAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);

    const auto msg = vlsignal::makeGamePadEvent(poll(), 2);
    EXPECT_EQ(msg.pad_id(), 2);
    ASSERT_EQ(msg.inputs_size(), 13);
    namespace pb = vlsignal::pb;
    // Finds an input by its button, so the checks do not depend on the order in the message. A
    // missing one records a failure and returns the shared default instance, which keeps the
    // returned reference valid.
    auto input = [&](pb::GamePadBtnFlags btn) -> const pb::GamePadInput& {
        for (const auto& i : msg.inputs()) {
            if (i.btn() == btn) return i;
        }
        ADD_FAILURE() << "no input " << btn;
        return pb::GamePadInput::default_instance();
    };
    EXPECT_EQ(input(pb::GamePadBtn_A).press(), 1);
    EXPECT_EQ(input(pb::GamePadBtn_B).press(), 0);
    // For the D-pad, press holds the direction bits and not just 0 or 1: up 1 and right 8 give 9.
    EXPECT_EQ(input(pb::GamePadBtn_DPad).press(), 0x1 | 0x8);
    EXPECT_EQ(input(pb::GamePadBtn_LeftTrigger).press(), 1);
    // A trigger carries its pull, 0 to 255, in v1, and press turns 1 with it.
    EXPECT_EQ(input(pb::GamePadBtn_LeftTrigger).v1(), 255);
    EXPECT_FALSE(input(pb::GamePadBtn_LeftTrigger).has_v2());
    EXPECT_EQ(input(pb::GamePadBtn_RightTrigger).press(), 0);
    // For a stick, press is the click, v1 is X and v2 is Y. The right stick below is fully
    // deflected but not clicked, so its press stays 0.
    EXPECT_EQ(input(pb::GamePadBtn_LeftStick).press(), 1);
    EXPECT_EQ(input(pb::GamePadBtn_LeftStick).v1(), -32768);
    // SDL's -32768 for fully up arrives as 32767. The right stick's 32767, fully down, arrives as
    // -32767.
    EXPECT_EQ(input(pb::GamePadBtn_LeftStick).v2(), 32767);
    EXPECT_EQ(input(pb::GamePadBtn_RightStick).press(), 0);
    EXPECT_EQ(input(pb::GamePadBtn_RightStick).v1(), 32767);
    EXPECT_EQ(input(pb::GamePadBtn_RightStick).v2(), -32767);
}

TEST(GamepadConversions, StickYAndTriggerEdges) {
    EXPECT_EQ(vlplatform::xinputStickY(-32768), 32767);
    EXPECT_EQ(vlplatform::xinputStickY(32767), -32767);
    EXPECT_EQ(vlplatform::xinputStickY(0), 0);
    EXPECT_EQ(vlplatform::xinputStickY(-1), 1);
    // Negative axis values are clamped to 0 before scaling, so they cannot wrap in the unsigned
    // 8-bit result.
    EXPECT_EQ(vlplatform::xinputTrigger(-32768), 0);
    EXPECT_EQ(vlplatform::xinputTrigger(0), 0);
    EXPECT_EQ(vlplatform::xinputTrigger(64), 0);   // below half a step
    // The scale is value * 255 / 32767, rounded to nearest: 64 gives about 0.498 and becomes 0,
    // while 65 gives about 0.506 and becomes 1.
    EXPECT_EQ(vlplatform::xinputTrigger(65), 1);
    EXPECT_EQ(vlplatform::xinputTrigger(32767), 255);
    // No controller (unplugged between polls) reads as a pad at rest.
    EXPECT_TRUE(sameState(vlplatform::readGamepadState(nullptr), GamepadState{}));
}

}  // namespace
