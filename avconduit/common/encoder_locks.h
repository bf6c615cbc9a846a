// The two process-wide encoder locks shared by every transfer manager of the
// process: one held around each use, creation and removal of the video encode
// engine, the other the same for the audio encode engine. They exist from
// load to unload. No code holds both at once.
#pragma once

#include "keelbase/sync.h"

namespace RVMediaLibrary {

extern RV::Mutex g_videoEncoderLock;
extern RV::Mutex g_audioEncoderLock;

}  // namespace RVMediaLibrary
