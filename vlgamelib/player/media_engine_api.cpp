#include "player/media_engine_api.h"

namespace vlplayer {

const MediaEngineApi& linkedMediaEngineApi() {
    static const MediaEngineApi api{
        media_engine_create,
        media_engine_destroy,
        media_engine_set_debug_env,
        media_engine_send_event,
        media_engine_subscribe_undecode_video,
        media_engine_subscribe_audio,
        media_engine_register_event_listener,
    };
    return api;
}

}  // namespace vlplayer
