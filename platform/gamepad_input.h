// A game controller's state in XInput's layout, read through SDL's game
// controller API (which maps any supported pad onto the Xbox layout that
// XInput reports).
//
// Threads: the thread that polls SDL (the UI thread); SDL's controller
// functions are not to be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>

#include <SDL_gamecontroller.h>

#include "platform/input_records.h"

namespace vlplatform {

struct GameControllerCloser {
    void operator()(SDL_GameController* c) const { SDL_GameControllerClose(c); }
};
using GameControllerHandle = std::unique_ptr<SDL_GameController, GameControllerCloser>;

// The pad's current state as SDL last updated it: the caller pumps SDL
// (SDL_GameControllerUpdate or its event loop) once per poll before reading
// its pads. A null controller reads as a pad at rest.
GamepadState readGamepadState(SDL_GameController* controller);

// SDL reports a stick's Y growing downwards, XInput upwards. Negating
// saturates: SDL's -32768 (fully up) becomes 32767, not a wrapped -32768.
int16_t xinputStickY(int16_t sdlY);

// SDL's trigger axis 0..32767 as XInput's 0..255, rounded; below 0 reads 0.
uint8_t xinputTrigger(int16_t sdlTrigger);

}  // namespace vlplatform
