// What a MediaEngineHandle points to: the engine's parts, owned by the
// handle. The transfer manager goes first so that, on destruction, it and the
// threads that produce callbacks are gone before the processor.
//
// Threads: the exports hold no lock; a host must not overlap
// media_engine_destroy, screen-capture start/stop or send_event with other
// calls on the same handle. `reply` belongs to media_engine_get_event.
#pragma once

#include <memory>
#include <string>

#include "avconduit/engine/media_processor.h"
#include "avconduit/engine/screen_capture_mgr.h"

namespace RVMediaLibrary {
class AVTransMgr;
}  // namespace RVMediaLibrary

struct MediaEngineObject {
    // Owned; deleted by media_engine_destroy before the processor.
    RVMediaLibrary::AVTransMgr* manager = nullptr;
    std::unique_ptr<MediaProcessor> processor;
    // Null until media_engine_start_screen_capture, null again after stop.
    std::unique_ptr<RVMediaLibrary::ScreenCaptureMgr> screenCapture;
    // The last media_engine_get_event reply, valid until the next call.
    std::string reply;
};
