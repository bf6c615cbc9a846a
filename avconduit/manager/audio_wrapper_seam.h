// The device object the audio device managers of transfer managers get, for
// tests and the stand-in: event 105 creates the manager inside the library,
// where no caller can hand it a wrapper. Empty (the default): SDL's.
// Process-wide; guarded by its own lock. Not exported.
#pragma once

#include "avconduit/audio/media_audio_mgr.h"

namespace RVMediaLibrary {

void setAudioWrapperFactory(MediaAudioMgr::WrapperFactory factory);
MediaAudioMgr::WrapperFactory audioWrapperFactory();

}  // namespace RVMediaLibrary
