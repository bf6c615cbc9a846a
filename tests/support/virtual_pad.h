// A virtual game controller for tests: SDL's virtual joystick with every
// controller axis and button, attached on construction and detached on
// destruction; its rumble callback records every motor setting SDL hands it.
// Header-only: only programs that link SDL include it.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/virtual_controller_desc.h"

namespace vltest {

struct Rumble {
    uint16_t low;
    uint16_t high;
};

// Motor settings are recorded on the thread that asks SDL for the rumble.
class VirtualPad {
public:
    VirtualPad() {
        SDL_VirtualJoystickDesc desc = vltest::virtualControllerDesc("virtual pad");
        desc.userdata = this;
        desc.Rumble = [](void* self, Uint16 low, Uint16 high) -> int {
            static_cast<VirtualPad*>(self)->rumbles.push_back({low, high});
            return 0;
        };
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        m_instance = SDL_JoystickGetDeviceInstanceID(index);
        // A handle of our own to set its inputs; the controller opens its own.
        m_joystick = SDL_JoystickOpen(index);
        EXPECT_NE(m_joystick, nullptr) << SDL_GetError();
    }
    ~VirtualPad() { detach(); }
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;

    void detach() {
        if (!m_joystick) return;
        SDL_JoystickClose(m_joystick);
        m_joystick = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == m_instance) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
        }
    }
    void axis(SDL_GameControllerAxis a, int16_t v) { SDL_JoystickSetVirtualAxis(m_joystick, a, v); }
    void button(SDL_GameControllerButton b, bool down) { SDL_JoystickSetVirtualButton(m_joystick, b, down ? 1 : 0); }

    std::vector<Rumble> rumbles;

private:
    SDL_Joystick* m_joystick = nullptr;
    SDL_JoystickID m_instance = -1;
};

}  // namespace vltest
