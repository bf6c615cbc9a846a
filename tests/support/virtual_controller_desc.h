// The description of an SDL virtual joystick that SDL treats as a game
// controller with every controller axis and button: what the virtual pads of
// the tests and benchmarks attach.
#pragma once

#include <SDL.h>

namespace vltest {

inline SDL_VirtualJoystickDesc virtualControllerDesc(const char* name) {
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = name;
    return desc;
}

}  // namespace vltest
