// The media library's C exports that the media session calls, gathered in one
// table of function pointers. The client reaches the library only through its
// public C header; the table is filled from the linked library, and tests hand
// the session a table of their own (a create that fails, a recorder that
// forwards to the real exports).
#pragma once

#include "media_engine.h"

namespace vlplayer {

struct MediaEngineApi {
    MediaEngineHandle (*create)(const uint8_t* config, int length);
    void (*destroy)(MediaEngineHandle handle);
    void (*setDebugEnv)(bool on);
    int (*sendEvent)(MediaEngineHandle handle, uint32_t type, const uint8_t* data, int length);
    void (*subscribeUndecodedVideo)(MediaEngineHandle handle, MediaEngineUndecodedVideoCallback callback,
                                    void* user);
    void (*subscribeAudio)(MediaEngineHandle handle, MediaEngineAudioCallback callback, void* user);
    void (*registerEventListener)(MediaEngineHandle handle, MediaEngineEventListener listener, void* user);
};

// The exports of the linked libavconduit.so.
const MediaEngineApi& linkedMediaEngineApi();

}  // namespace vlplayer
