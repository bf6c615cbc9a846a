// Marshalled raw pictures into the video encode engine: any CaptureVideoFrame
// bytes with a picture buffer of any size (up to 64 KiB, filled), encoded by
// the real x264 path.
//
// Input: two bytes the picture buffer's size, then the frame description.
#include <cstdint>
#include <vector>

#include "avconduit/encode/video_encode_engine.h"
#include "keelbase/log.h"

using namespace RVMediaLibrary;

namespace {

void ignore(MIEPushEncodedVideoData& frame, void*) {
    volatile uint32_t sum = 0;
    for (char c : frame.payload) sum = sum + static_cast<uint8_t>(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static VideoEncodeEngine* engine = [] {
        RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
        auto* e = new VideoEncodeEngine(&ignore, nullptr, nullptr);
        e->Start();
        return e;
    }();
    if (size < 2) return 0;
    const size_t pictureSize = data[0] | (data[1] << 8);
    std::vector<uint8_t> picture(pictureSize);
    for (size_t i = 0; i < pictureSize; ++i) picture[i] = static_cast<uint8_t>(i * 7);
    engine->pushEncodeData(picture.data(), static_cast<int>(picture.size()), data + 2,
                           static_cast<int>(size - 2));
    engine->flush();
    return 0;
}
