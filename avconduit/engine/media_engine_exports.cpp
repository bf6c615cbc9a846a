// The exports of the C interface that stand on their own: camera list, media
// base time, decode configuration, the transport's debug switch and the
// screen-capture attachment.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "avconduit/capture/camera_source.h"
#include "avconduit/common/app_proxy.h"
#include "avconduit/engine/decode_config.h"
#include "avconduit/engine/engine_handle.h"
#include "avconduit/engine/media_processor.h"
#include "avconduit/engine/screen_capture_mgr.h"
#include "avconduit/include/media_engine.h"
#include "keelbase/log.h"
#include "rudp/rudp.h"

using namespace RVMediaLibrary;

namespace RVMediaLibrary {

DecodeConfig& decodeConfig() {
    static DecodeConfig config;
    return config;
}

}  // namespace RVMediaLibrary

namespace {

constexpr char kListTooSmall = static_cast<char>(255);

}  // namespace

extern "C" {

char media_engine_camera_list(char* buffer, int size) {
    // Even the empty list needs its terminator: a buffer of no bytes is too
    // small, never written.
    if (!buffer || size < 1) return kListTooSmall;
    const std::vector<std::string> names = cameraBackend().listDevices(kMaxCameraDevices);
    if (names.empty()) {
        buffer[0] = '\0';
        return 1;
    }
    // A name fits when it and the byte after it (';' or the terminator) do:
    // position + length + 1 <= size.
    const size_t capacity = static_cast<size_t>(size);
    size_t position = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (position + name.size() + 1 > capacity) return kListTooSmall;
        std::memcpy(buffer + position, name.data(), name.size());
        position += name.size();
        if (i + 1 < names.size()) buffer[position++] = ';';
    }
    buffer[position] = '\0';
    return 1;
}

uint64_t media_engine_get_media_base_time(void) { return AppProxy::instance().getMediaBaseTime(); }

void media_engine_set_decode_config(MediaEngineHandle, int value, bool flag) {
    decodeConfig().value.store(value);
    decodeConfig().flag.store(flag);
}

void media_engine_set_debug_env(bool on) { XmtpManager::instance().set_debug_env(on); }

void media_engine_start_screen_capture(MediaEngineHandle handle, int p1, int p2, int p3, int p4, int p5,
                                       int p6) {
    RV::Log::log("RV_ENGINE", RV::LOG_LEVEL_INFO, "startScreenCapture %p", static_cast<void*>(handle->screenCapture.get()));
    // Once per handle: a second start keeps the first manager and its
    // parameters.
    if (handle->screenCapture) return;
    MediaProcessor* processor = handle->processor.get();
    handle->screenCapture = std::make_unique<ScreenCaptureMgr>(processor, processor);
    handle->screenCapture->startScreenCapture(p1, p2, p3, p4, p5, p6);
}

void media_engine_stop_screen_capture(MediaEngineHandle handle) {
    RV::Log::log("RV_ENGINE", RV::LOG_LEVEL_INFO, "stopScreenCapture %p", static_cast<void*>(handle->screenCapture.get()));
    if (!handle->screenCapture) return;
    handle->screenCapture->stopScreenCapture();
    handle->screenCapture.reset();
}

}  // extern "C"
