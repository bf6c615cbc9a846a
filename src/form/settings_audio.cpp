#include "form/settings_audio.h"

#include <SDL.h>
#include <glog/logging.h>

#include <memory>

#include "player/SdlAudioRender.h"

namespace settings_audio {
namespace {

RendererSource& source() {
    static RendererSource s;
    return s;
}

std::unique_ptr<vlplayer::SdlAudioRender>& own() {
    static std::unique_ptr<vlplayer::SdlAudioRender> r;
    return r;
}

}  // namespace

void setRendererSource(RendererSource s) { source() = std::move(s); }

vlplayer::SdlAudioRender* renderer() {
    if (source()) return source()();
    if (!own()) {
        // The renderer lists and opens devices through SDL's audio subsystem;
        // main initialises it, but a dialog opened first must not fail.
        if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            LOG(ERROR) << "settings: SDL audio init failed: " << SDL_GetError();
            return nullptr;
        }
        own() = std::make_unique<vlplayer::SdlAudioRender>();
    }
    return own().get();
}

std::string currentDeviceName() {
    vlplayer::SdlAudioRender* r = renderer();
    return r != nullptr ? r->currentDeviceName() : std::string();
}

void releaseOwnRenderer() {
    if (own()) {
        own()->uninit(true);
        own().reset();
    }
}

}  // namespace settings_audio
