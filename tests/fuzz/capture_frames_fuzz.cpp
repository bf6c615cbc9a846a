// Camera frames of any size, dimensions and format into CameraCaptureEngine,
// in crop and fit-XY mode, after a CaptureConfig made of the input's bytes.
//
// Input: [config length u8][config bytes], then records of
// [width u16 LE][height u16 LE][format u8][flags u8][payload length u16 LE][payload].
// Flags bit 0 tiles the payload up to the bytes the format needs (so whole
// frames reach the scaler); bit 1 then trims one byte (a frame one byte
// short); the claimed size is otherwise the payload's.
//
// Caps: targets above 2048 pixels a side are skipped (the engine's own limit
// is 8192; larger ones only make runs slow), frames are at most 2048 a side.
#include <cstdint>
#include <cstring>
#include <vector>

#include "avconduit/capture/camera_capture_engine.h"
#include "avconduit/capture/synthetic_camera.h"
#include "keelbase/log.h"

using namespace RVMediaLibrary;

namespace {

class TouchingSink : public IVideoCaptureCallback {
public:
    void onNewFrame(unsigned char* data, int size, int, int, int, uint64_t, int) override {
        // Touch the whole frame: a wrong size or pointer shows under ASan.
        volatile uint8_t sum = 0;
        for (int i = 0; i < size; i += 61) sum = sum + data[i];
        if (size > 0) sum = sum + data[size - 1];
        (void)sum;
    }
};

bool init() {
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    // No devices: the engine's camera finds nothing, the test feeds the frames.
    static SyntheticCameraBackend backend(SyntheticCameraSettings::noCameras());
    setCameraBackendForTest(&backend);
    return true;
}

uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = init();
    (void)ready;
    if (size < 1) return 0;
    const size_t configLength = data[0];
    if (size < 1 + configLength) return 0;
    const char* config = reinterpret_cast<const char*>(data + 1);
    if (configLength >= 8) {
        uint32_t w, h;
        std::memcpy(&w, config, 4);
        std::memcpy(&h, config + 4, 4);
        if (w > 2048 || h > 2048) return 0;
    }
    TouchingSink sink;
    CameraCaptureEngine engine;
    if (engine.setupDevice(&sink, "none", config, int(configLength)) != 0) return 0;

    size_t at = 1 + configLength;
    std::vector<uint8_t> frame;
    while (size - at >= 8) {
        const int width = u16(data + at) % 2049;
        const int height = u16(data + at + 2) % 2049;
        const int format = data[at + 4];
        const uint8_t flags = data[at + 5];
        size_t length = u16(data + at + 6);
        at += 8;
        if (length > size - at) length = size - at;
        frame.assign(data + at, data + at + length);
        at += length;
        if (flags & 1) {
            size_t need = CameraCaptureEngine::frameBytes(format, width, height);
            if (need == 0) need = size_t(width) * height * 4;
            if (flags & 2 && need > 0) need -= 1;
            if (frame.empty()) frame.push_back(0x80);
            const size_t seed = frame.size();
            frame.resize(need);
            for (size_t i = seed; i < need; ++i) frame[i] = frame[i % seed];
        }
        engine.onNewFrame(frame.empty() ? nullptr : frame.data(), int(frame.size()), width, height,
                          0, 0, format);
    }
    engine.stop();
    return 0;
}
