/*
 * Reads an SDL game controller and gives its state in XInput's form. readGamepadState maps the
 * buttons through a table and passes triggers and vertical stick axes through two converters,
 * while horizontal axes go over unchanged.
 */
#include "platform/gamepad_input.h"

namespace vlplatform {

namespace {

struct ButtonBit {
    SDL_GameControllerButton button;
    uint16_t bit;
};

// The Guide button has no XInput bit and the host is never sent one.
constexpr ButtonBit kButtons[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, kPadDPadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kPadDPadDown},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kPadDPadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kPadDPadRight},
    {SDL_CONTROLLER_BUTTON_START, kPadStart},
    {SDL_CONTROLLER_BUTTON_BACK, kPadBack},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, kPadLeftThumb},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kPadRightThumb},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kPadLeftShoulder},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kPadRightShoulder},
    {SDL_CONTROLLER_BUTTON_A, kPadA},
    {SDL_CONTROLLER_BUTTON_B, kPadB},
    {SDL_CONTROLLER_BUTTON_X, kPadX},
    {SDL_CONTROLLER_BUTTON_Y, kPadY},
};

constexpr int kSdlAxisMax = 32767;

}  // namespace

// SDL counts down as positive, XInput up. Negating -32768 would give 32768, which int16_t can't
// hold, so it becomes 32767.
int16_t xinputStickY(int16_t sdlY) {
    return sdlY == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-sdlY);
}

// Scales 0..32767 to 0..255, rounding to nearest by adding half the divisor: 16384 gives 4194303 /
// 32767 = 128, and 32767 gives 255.
uint8_t xinputTrigger(int16_t sdlTrigger) {
    if (sdlTrigger <= 0) return 0;
    return static_cast<uint8_t>((sdlTrigger * 255 + kSdlAxisMax / 2) / kSdlAxisMax);
}

GamepadState readGamepadState(SDL_GameController* controller) {
    GamepadState state;
    // Without a controller the caller gets the default state rather than an error.
    if (!controller) return state;
    for (const ButtonBit& b : kButtons) {
        if (SDL_GameControllerGetButton(controller, b.button)) state.buttons |= b.bit;
    }
    state.leftTrigger = xinputTrigger(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    state.rightTrigger = xinputTrigger(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    state.thumbLX = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTX);
    state.thumbLY = xinputStickY(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTY));
    state.thumbRX = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_RIGHTX);
    state.thumbRY = xinputStickY(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_RIGHTY));
    return state;
}

}  // namespace vlplatform
