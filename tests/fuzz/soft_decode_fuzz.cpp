// Received video frames into the soft decode engine: any bytes, cut into
// frames of types 7, 4 and 1, go through OnVideoData, the key-frame gate, the
// decode thread, FFmpeg's H.264 decoder, the I420 copy or conversion and the
// delivery thread.
//
// Input: records of [selector u8][length u16 LE][payload]. Selector % 3 picks
// the frame type (7, 4, 1); bit 0x10 repeats the previous pts; bit 0x20 flips
// the head's size (both dimensions: the gate closes); bit 0x40 marks the frame
// H.265 (no decoder; the H.264 one is torn down). Bit 0x80 makes the record
// a decode event instead: its payload goes to a receive callback as event 100
// (soft decode on or off) or, with bit 0x01, 101 (surface change); while that
// callback has a decoder, every frame also reaches it as a received packet.
//
// Caps as FFmpeg's own decoder fuzzer: 4096 x 4096 pixels per picture, 8096
// frames per input, and a budget of that many pixels times frames.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/records/video_head.h"
#include "avconduit/transport/udp_callback.h"
#include "avconduit/video/video_decode_engine.h"
#include "avconduit/video/video_soft_decoder.h"
#include "keelbase/log.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace RVMediaLibrary;

namespace {

constexpr int64_t kMaxPixelsPerFrame = int64_t{4096} * 4096;
constexpr uint32_t kMaxIterations = 8096;
constexpr uint64_t kMaxPixels = uint64_t{kMaxPixelsPerFrame} * kMaxIterations;

std::atomic<uint64_t> g_pixels{0};

void onPicture(VideoDecodedData& picture, void*) {
    g_pixels += uint64_t{picture.width} * picture.height;
    // Touch the last byte of each plane: a wrong size or offset shows under ASan.
    volatile uint8_t sink = picture.yPlane[picture.yStride * picture.height - 1];
    sink = picture.vPlane[picture.uvStride * (picture.height / 2 ? picture.height / 2 : 1) - 1];
    (void)sink;
}

void onStatistics(DecodeStatistics&, void*) {}

// The receive callback's neighbours: pictures are touched like the engine's.
class PictureToucher : public IVideoProcessor {
public:
    void onDecodeVideoFrame(VideoDecodedData& frame) override { onPicture(frame, nullptr); }
    void onEncodedVideoData(MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char*, uint32_t, int, VideoHead&) override {}
    void doUploadCallback(uint32_t, const char*, uint32_t) override {}
    void onVideoHead(VideoHead&) override {}
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}
};

class QuietAudio : public IAudioProcessor {};

// [u32 head length][head][frame], as the transport hands a video packet on.
std::string videoPacket(const VideoHead& head, const uint8_t* frame, size_t length) {
    BlockBuffer buffer;
    Pack p(buffer);
    head.marshal(p);
    const auto headLength = static_cast<uint32_t>(p.size());
    std::string out(4, '\0');
    std::memcpy(&out[0], &headLength, 4);
    out.append(p.data(), p.size());
    out.append(reinterpret_cast<const char*>(frame), length);
    return out;
}

bool init() {
    av_log_set_level(AV_LOG_QUIET);
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    VideoSoftDecoder::setMaxPixels(kMaxPixelsPerFrame);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = init();
    (void)ready;
    VideoDecodeCallbacks callbacks;
    callbacks.onPicture = &onPicture;
    callbacks.onStatistics = &onStatistics;
    g_pixels = 0;
    VideoDecodeEngine engine(callbacks);
    engine.Start();
    PictureToucher video;
    QuietAudio audio;
    UDPCallback receive(&video, &audio, nullptr);
    receive.start();
    static const int kTypes[3] = {7, 4, 1};
    size_t at = 0;
    uint32_t pts = 1000;
    bool flipped = false;
    for (uint32_t frames = 0; at + 3 <= size && frames < kMaxIterations && g_pixels < kMaxPixels; ++frames) {
        const uint8_t selector = data[at];
        size_t length = data[at + 1] | (size_t{data[at + 2]} << 8);
        at += 3;
        if (length > size - at) length = size - at;
        if (selector & 0x80) {
            receive.handlerDecodeEvent((selector & 1) ? 101 : 100,
                                       std::string(reinterpret_cast<const char*>(data + at), length));
            at += length;
            continue;
        }
        if (!(selector & 0x10)) pts += 33;
        if (selector & 0x20) flipped = !flipped;
        VideoHead head;
        head.iFrameId = frames + 1;
        head.iPts = pts;
        head.iDts = pts;
        head.iWidth = flipped ? 640 : 320;
        head.iHeight = flipped ? 480 : 240;
        head.iEncodeType = (selector & 0x40) ? 1 : 0;
        head.ext2 = "x";
        head.iExt2Len = selector;
        head.stamps = {{6, 1}};
        engine.OnVideoData(data + at, static_cast<uint32_t>(length), kTypes[selector % 3], head);
        if (receive.hasSoftDecoder()) {
            head.iFrameType = static_cast<uint32_t>(kTypes[selector % 3] == 4 ? 0 : kTypes[selector % 3]);
            const std::string packet = videoPacket(head, data + at, length);
            receive.onRecvVideoData(packet.data(), static_cast<int>(packet.size()));
        }
        at += length;
        // One frame at a time, so every frame is decoded rather than shed by
        // a cache drop.
        while (engine.cacheCount() != 0) std::this_thread::yield();
    }
    receive.stop();
    engine.Stop();
    return 0;
}
