// What reaches the C interface's processor and screen-capture point from
// outside: event payloads read by the records the exports call, the
// screen-capture audio events, ex-listener events 1001 and 11 (with per-user
// buffers in place for them to free) and received frame heads whose key/value
// map becomes the undecoded frame's pair array.
//
// Input: a list of operations. Each is a byte (operation), a 16-bit type, a
// 16-bit payload length and the payload. Operations (byte % 5):
//   0 the payload read as the record of send_event/get_event type `type`,
//     then sent through media_engine_send_event (and media_engine_get_event
//     for query types) on a real engine handle; 103 is left out because it
//     starts a session towards the payload's own server address
//   1 ScreenCaptureMgr::HandleMediaEvent(1000 + type % 1000 ...)
//   2 doUploadCallbackEx(type, payload) on channel "room"
//   3 a VideoHead read from the payload, then an undecoded delivery with it
//   4 a 4x2 frame of remote user `type` in channel "room" (a per-user buffer)
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "avconduit/engine/media_processor.h"
#include "avconduit/include/media_engine.h"
#include "avconduit/engine/screen_capture_mgr.h"
#include "avconduit/records/engine_records.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/records/video_head.h"
#include "avconduit/video/video_decoded_data.h"
#include "fuzz_reader.h"
#include "keelbase/log.h"

using namespace RVMediaLibrary;

namespace {

using vlfuzz::Reader;

struct Backend : IScreenCaptureBackend {
    void stop() override {}
};

bool onUndecoded(const UndecodedVideoFrame* frame, void*) {
    // Touch everything the host may read.
    volatile uint64_t sum = frame->size + frame->pts + frame->codec;
    if (frame->data && frame->size) sum = sum + frame->data[frame->size - 1];
    if (frame->pairs) {
        for (uint32_t i = 0; i < frame->pairs->count; ++i) sum = sum + frame->pairs->pairs[i].key;
    }
    (void)sum;
    return true;
}
int onH264(const uint8_t*, int, int, int, int, void*) { return 0; }
void onEx(int, const uint8_t* data, int length, const char*, int, uint64_t, void*) {
    volatile uint8_t sum = 0;
    for (int i = 0; i < length; ++i) sum = sum + data[i];
    (void)sum;
}
void onVideoEx(const uint8_t* f, int size, int, int, int, const char*, int, uint64_t, uint64_t, void*) {
    volatile uint8_t last = f[size - 1];
    (void)last;
}

std::unique_ptr<Marshallable> recordFor(uint32_t type) {
    switch (type) {
        case 10: return std::make_unique<WebSocketMessage>();
        case 11: return std::make_unique<AudioPlayerEvent>();
        case 80: return std::make_unique<MIEMuteMediaEvent>();
        case 90:
        case 103: return std::make_unique<MIEUploadConfig>();
        case 100: return std::make_unique<MIESoftDecodeEvent>();
        case 101: return std::make_unique<MIESurfaceChange>();
        case 2101: return std::make_unique<GetCameraDeviceBusyInfo>();
        case 1: return std::make_unique<RTCEngineConfig>();
        default: return std::make_unique<MultiChannelEventResult>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
        return true;
    }();
    (void)quiet;
    // One engine for the whole run: creating its manager per input would
    // dominate the time.
    static MediaEngineHandle engine = media_engine_create(nullptr, 0);
    MediaProcessor processor;
    processor.undecodedVideo.subscribe(onUndecoded, nullptr);
    processor.h264Video.subscribe(onH264, nullptr);
    processor.exListener.subscribe(onEx, nullptr);
    processor.videoEx.subscribe(onVideoEx, nullptr);
    ScreenCaptureMgr screen(&processor, &processor);
    screen.attachBackend(std::make_unique<Backend>());
    std::string room = "room";
    uint8_t y[8] = {}, u[2] = {}, v[2] = {};

    Reader in{data, size};
    while (in.more()) {
        const uint8_t op = in.byte();
        const uint16_t type = in.u16();
        const std::string payload = in.bytes(in.u16());
        const char* bytes = payload.empty() ? nullptr : payload.data();
        const int length = static_cast<int>(payload.size());
        switch (op % 5) {
            case 0: {
                auto record = recordFor(type);
                unmarshalPayload(*record, bytes, payload.size(), "media_engine_send_event", type);
                const auto* raw = reinterpret_cast<const uint8_t*>(bytes);
                if (type != 103) media_engine_send_event(engine, type, raw, length);
                if (type == 2101 || (type >= 1000 && type <= 1999)) {
                    int outLength = 0;
                    const uint8_t* reply = media_engine_get_event(engine, type, raw, length, &outLength);
                    volatile uint8_t last = reply && outLength > 0 ? reply[outLength - 1] : 0;
                    (void)last;
                }
                break;
            }
            case 1: screen.HandleMediaEvent(1000 + type % 1000, bytes, length); break;
            case 2: processor.doUploadCallbackEx(type, bytes, length, 1, room); break;
            case 3: {
                VideoHead head;
                if (unmarshalPayload(head, bytes, payload.size(), "onRecvVideoData", 1)) {
                    processor.deliverUndecoded(reinterpret_cast<const unsigned char*>(bytes),
                                               static_cast<uint32_t>(payload.size()), 1, head);
                }
                break;
            }
            default: {
                VideoDecodedData frame;
                frame.width = 4;
                frame.height = 2;
                frame.yStride = 4;
                frame.uvStride = 2;
                frame.yPlane = y;
                frame.uPlane = u;
                frame.vPlane = v;
                processor.onDecodedVideoData(&frame, type, 1, room);
                break;
            }
        }
    }
    return 0;
}
