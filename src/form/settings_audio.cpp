#include "form/settings_audio.h"

#include <SDL.h>
#include <glog/logging.h>

#include <exception>
#include <memory>

#include "player/SdlAudioRender.h"
#include "player/rtc_client.h"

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

// The renderer lists and opens devices through SDL's audio subsystem; main
// initialises it, but a dialog opened first must not fail.
bool ensureSdlAudio() {
    if (SDL_WasInit(SDL_INIT_AUDIO) != 0 || SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) return true;
    LOG(ERROR) << "settings: SDL audio init failed: " << SDL_GetError();
    return false;
}

}  // namespace

void setRendererSource(RendererSource s) { source() = std::move(s); }

void useMediaSessionRenderer() {
    setRendererSource([]() -> vlplayer::SdlAudioRender* {
        if (!ensureSdlAudio()) return nullptr;
        try {
            return vlplayer::RTCClient::instance().getAudioRenderer();
        } catch (const std::exception& e) {
            // The session's worker thread could not start: the dialog shows
            // no devices instead of ending the process.
            LOG(ERROR) << "settings: media session unavailable: " << e.what();
            return nullptr;
        }
    });
}

vlplayer::SdlAudioRender* renderer() {
    if (source()) return source()();
    if (!own()) {
        if (!ensureSdlAudio()) return nullptr;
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
