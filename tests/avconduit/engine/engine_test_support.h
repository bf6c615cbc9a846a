// What the C interface's tests share: an engine made and destroyed through
// the C calls, and record bytes as the calls take them.
#pragma once

#include <cstdint>
#include <string>

#include "avconduit/engine/engine_handle.h"
#include "avconduit/include/media_engine.h"
#include "avconduit/manager/av_trans_mgr.h"

namespace enginetest {

inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct Engine {
    MediaEngineHandle h = media_engine_create(nullptr, 0);
    ~Engine() { media_engine_destroy(h); }
    RVMediaLibrary::AVTransMgr& mgr() { return *h->manager; }
};

}  // namespace enginetest
