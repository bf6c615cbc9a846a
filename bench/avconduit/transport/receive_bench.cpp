// The video receive path per frame (UDPCallback::onRecvVideoData: head
// decode, echo, continuity, receive stamp, key-frame test, delivery) against
// its bare baseline, the VideoHead decode of the same packet. Goal: at most
// 5 us more than the baseline per frame at 20 KB and 300 KB, and no heap
// allocation beyond the baseline's except the echo item (which the pull
// stream makes; the stand-in here makes none, so the extra count must be 0).
//
// The packets are what the sender makes: a head with the send stamps 1..5
// and an H.264 inter frame; each pass bumps the frame id so continuity holds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "avconduit/records/video_head.h"
#include "avconduit/transport/trans_api.h"
#include "avconduit/transport/udp_callback.h"
#include "keelbase/log.h"
#include "support/alloc_counter.h"

namespace {

using namespace RVMediaLibrary;

// Offset of iFrameId in a packet: the head length word, then four u32.
constexpr size_t kFrameIdOffset = 4 + 4 * 4;

struct NullVideo : IVideoProcessor {
    uint64_t bytes = 0;
    void onDecodeVideoFrame(VideoDecodedData&) override {}
    void onEncodedVideoData(MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char*, uint32_t length, int, VideoHead&) override { bytes += length; }
    void doUploadCallback(uint32_t, const char*, uint32_t) override {}
    void onVideoHead(VideoHead&) override {}
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}
};

struct NullManager : IAVMgrController {
    void adjustVideoBitrate(int) override {}
    void adjustAudioBitrate(int) override {}
    void requestKeyFrame(int) override {}
    void requestRemoteKeyFrame() override {}
    void onTransConnected() override {}
    void onCommonStatistics(CommonStatistic) override {}
};

struct CountingPull : ITransApi {
    CountingPull() : ITransApi(nullptr) {}
    uint64_t echoes = 0;
    void sendEcho(uint32_t, uint32_t) override { ++echoes; }
};

std::string packet(size_t frameBytes, uint32_t frameType, uint32_t frameId) {
    VideoHead head;
    head.iFrameType = frameType;
    head.iFrameId = frameId;
    head.iPts = head.iDts = frameId * 16;
    head.iWidth = 1920;
    head.iHeight = 1080;
    for (uint64_t k = 1; k <= 5; ++k) head.stamps[k] = 1700000000000ull + k;
    BlockBuffer buffer;
    Pack p(buffer);
    head.marshal(p);
    const uint32_t headLength = static_cast<uint32_t>(p.size());
    std::string out(4, '\0');
    std::memcpy(&out[0], &headLength, 4);
    out.append(p.data(), p.size());
    std::string frame(frameBytes, '\x5a');
    static const char kSlice[] = "\x00\x00\x00\x01\x41\x9a";
    std::memcpy(&frame[0], kSlice, 6);
    if (frameType == 4) {
        static const char kKey[] = "\x00\x00\x00\x01\x67\x42\x00\x1e\x00\x00\x00\x01\x68\xce\x38\x80\x00\x00\x00\x01\x65";
        std::memcpy(&frame[0], kKey, sizeof kKey - 1);
    }
    return out + frame;
}

void setFrameId(std::string& p, uint32_t id) { std::memcpy(&p[kFrameIdOffset], &id, 4); }

void BM_BareHeadDecode(benchmark::State& state) {
    std::string p = packet(static_cast<size_t>(state.range(0)), 1, 2);
    uint32_t headLength = 0;
    std::memcpy(&headLength, p.data(), 4);
    long allocations = 0;
    int64_t n = 0;
    for (auto _ : state) {
        const long before = vlbench::allocationCount();
        VideoHead head;
        const bool ok = unmarshalPayload(head, p.data() + 4, headLength, "bench", 1);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(head.iFrameId);
        allocations += vlbench::allocationCount() - before;
        ++n;
    }
    state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(n);
}

void BM_ReceivePath(benchmark::State& state) {
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    NullVideo video;
    NullManager manager;
    CountingPull pull;
    UDPCallback cb(&video, nullptr, &manager);
    cb.setPullStream(&pull);
    cb.start();
    // Parameter sets and the first key frame go first, outside the loop.
    std::string key = packet(static_cast<size_t>(state.range(0)), 4, 1);
    cb.onRecvVideoData(key.data(), static_cast<int>(key.size()));
    std::string p = packet(static_cast<size_t>(state.range(0)), 1, 2);
    uint32_t id = 2;
    long allocations = 0;
    int64_t n = 0;
    for (auto _ : state) {
        setFrameId(p, id++);
        const long before = vlbench::allocationCount();
        const int result = cb.onRecvVideoData(p.data(), static_cast<int>(p.size()));
        allocations += vlbench::allocationCount() - before;
        benchmark::DoNotOptimize(result);
        ++n;
    }
    if (video.bytes == 0 || pull.echoes != static_cast<uint64_t>(n) + 1) state.SkipWithError("frames not delivered");
    state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(n);
    cb.stop();
}

}  // namespace

BENCHMARK(BM_BareHeadDecode)->Arg(20 * 1024)->Arg(300 * 1024);
BENCHMARK(BM_ReceivePath)->Arg(20 * 1024)->Arg(300 * 1024);
