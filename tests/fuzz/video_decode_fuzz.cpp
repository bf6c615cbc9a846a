// Received video packets into the client's decoder manager on the CPU path:
// the packet probe, the stale-codec and intra-anchor rules, the rebuild,
// FFmpeg's H.264/HEVC decoders and the conversion for the renderer.
//
// Input: one byte whose low bit picks the configured codec (0 H.264, 1 HEVC),
// then packets of [length u32 BE][bytes] through sendVideoFrame. A length past
// the end takes what is left.
//
// Caps: 256 packets per input; pictures are bounded by the decoder's own
// max_pixels (8192 x 4352).
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/video_decode_caps.h"
#include "player/VideoDecoderManager.h"
#include "player/d3d11va_shared_lock.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

namespace {

bool init() {
    av_log_set_level(AV_LOG_QUIET);
    // No settings file in a fuzzer: true colour off, no hardware answers.
    video_decode_caps::setTrueColorSettingSource([] { return false; });
    return true;
}

int g_display;  // the renderer's EGLDisplay stand-in; never dereferenced

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = init();
    (void)ready;
    if (size < 1) return 0;
    vlplayer::DecoderConfig c;
    c.codecId = (data[0] & 1) ? vlplayer::kCodecHevc : vlplayer::kCodecH264;
    c.enableHardwareDecoder = false;
    c.threadCount = 1;
    c.renderDevice.eglDisplay = &g_display;
    vlplayer::VideoDecoderManager m;
    if (!m.initialize(c)) return 0;
    m.setFrameCallback([](AVFrame* f, int64_t, int32_t) {
        // Touch the last byte of the first plane: a wrong size shows under ASan.
        if (f->data[0] && f->linesize[0] > 0 && f->height > 0) {
            volatile uint8_t sink = f->data[0][f->linesize[0] * (f->height - 1) + f->linesize[0] - 1];
            (void)sink;
        }
        vlplayer::returnFrameToPool(f, nullptr);
    });
    size_t at = 1;
    for (int n = 0; n < 256 && at + 4 <= size; ++n) {
        uint32_t len = (uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) | (uint32_t(data[at + 2]) << 8) |
                       uint32_t(data[at + 3]);
        at += 4;
        if (len > size - at) len = static_cast<uint32_t>(size - at);
        auto raw = std::make_shared<vlplayer::RawVideoFrame>();
        raw->payload.assign(data + at, data + at + len);
        raw->pts = n;
        m.sendVideoFrame(raw, 0, 0);
        at += len;
    }
    m.cleanup();
    return 0;
}
