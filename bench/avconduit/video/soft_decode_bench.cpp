// Soft decode of a 1080p H.264 stream: OnVideoData -> the owner's picture
// callback through the decode engine, against bare avcodec_send_packet /
// avcodec_receive_frame plus one copy of the picture into a preallocated
// buffer, on the same packets in the same run. Goal: p50 at most 1.05x and p99
// at most 1.20x of the bare figures; C++ heap allocations per frame are
// counted on both sides (FFmpeg's own av_malloc is not, on either side).
//
// The stream is made by the ffmpeg CLI (libx264, zerolatency, one key frame)
// when the program starts. Per-frame latency is wall time from handing the
// frame over to the picture being in the owner's hands; each side feeds one
// frame at a time, as a live stream would.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "avconduit/records/video_head.h"
#include "avconduit/video/video_decode_engine.h"
#include "support/alloc_counter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include "support/smoke.h"

namespace {

using namespace RVMediaLibrary;
using Clock = std::chrono::steady_clock;

struct Frame {
    int type;
    std::vector<uint8_t> bytes;
};

int nalType(const uint8_t* unit) { return unit[0] & 0x1f; }

// Access units of an Annex-B stream; parameter sets and SEI ride with the key
// frame after them (type 4), every other picture is type 1.
std::vector<Frame> cut(const std::vector<uint8_t>& s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
    }
    std::vector<Frame> frames;
    std::vector<uint8_t> prefix;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t begin = starts[k] >= 4 && s[starts[k] - 4] == 0 ? starts[k] - 4 : starts[k] - 3;
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        if (k + 1 < starts.size() && s[end - 1] == 0) --end;
        const int type = nalType(&s[starts[k]]);
        const bool slice = type == 1 || type == 5;
        const bool firstSlice = slice && starts[k] + 1 < s.size() && (s[starts[k] + 1] & 0x80);
        if (slice && firstSlice) {
            Frame f{type == 5 ? 4 : 1, prefix};
            prefix.clear();
            f.bytes.insert(f.bytes.end(), s.begin() + begin, s.begin() + end);
            frames.push_back(std::move(f));
        } else if (slice && !frames.empty()) {
            frames.back().bytes.insert(frames.back().bytes.end(), s.begin() + begin, s.begin() + end);
        } else {
            prefix.insert(prefix.end(), s.begin() + begin, s.begin() + end);
        }
    }
    return frames;
}

const std::vector<Frame>& stream1080p() {
    static const std::vector<Frame> frames = [] {
        char dir[] = "/tmp/vdecbenchXXXXXX";
        if (!mkdtemp(dir)) return std::vector<Frame>();
        const std::string file = std::string(dir) + "/s.h264";
        const std::string cmd =
            "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v 120 "
            "-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 1000 -sc_threshold 0 -b:v 20M "
            "-pix_fmt yuv420p -f h264 " + file;
        std::vector<Frame> out;
        if (std::system(cmd.c_str()) == 0) {
            std::ifstream in(file, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            out = cut(bytes);
        }
        std::remove(file.c_str());
        rmdir(dir);
        return out;
    }();
    return frames;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

double g_bareP50 = 0;
double g_bareP99 = 0;

void report(benchmark::State& state, const std::vector<double>& latencies, long allocations, size_t frames) {
    const double p50 = percentile(latencies, 0.50);
    const double p99 = percentile(latencies, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["allocs_per_frame"] = frames ? double(allocations) / double(frames) : 0;
    if (g_bareP50 > 0) {
        state.counters["p50_ratio"] = p50 / g_bareP50;
        state.counters["p99_ratio"] = p99 / g_bareP99;
    }
}

// One frame at a time through plain libavcodec with the decoder's settings,
// each picture copied once into a buffer allocated up front.
void BM_BareLibavcodec1080p(benchmark::State& state) {
    av_log_set_level(AV_LOG_QUIET);
    const auto& frames = stream1080p();
    if (frames.empty()) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder_by_name("h264");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 4;
    ctx->thread_type = FF_THREAD_SLICE;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<uint8_t> picture(1920 * 1088 * 3 / 2 + 4096);
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    size_t next = 0;
    size_t handled = 0;
    const long allocationsBefore = vlbench::allocationCount();
    for (auto _ : state) {
        const Frame& f = frames[next];
        next = (next + 1) % frames.size();
        const auto t0 = Clock::now();
        pkt->data = const_cast<uint8_t*>(f.bytes.data());
        pkt->size = static_cast<int>(f.bytes.size());
        pkt->pts = static_cast<int64_t>(handled);
        avcodec_send_packet(ctx, pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            const int ys = frame->linesize[0];
            uint8_t* y = picture.data();
            uint8_t* u = y + ys * frame->height;
            uint8_t* v = u + (ys / 2) * (frame->height / 2);
            av_image_copy_plane(y, ys, frame->data[0], frame->linesize[0], ys, frame->height);
            av_image_copy_plane(u, ys / 2, frame->data[1], frame->linesize[1], ys / 2, frame->height / 2);
            av_image_copy_plane(v, ys / 2, frame->data[2], frame->linesize[2], ys / 2, frame->height / 2);
            benchmark::DoNotOptimize(picture.data());
            av_frame_unref(frame);
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        latencies.push_back(us);
        state.SetIterationTime(us / 1e6);
        ++handled;
    }
    const long allocations = vlbench::allocationCount() - allocationsBefore;
    g_bareP50 = percentile(latencies, 0.50);
    g_bareP99 = percentile(latencies, 0.99);
    report(state, latencies, allocations, handled);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_BareLibavcodec1080p)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(vlbench::iterations(360));

struct Delivered {
    std::atomic<uint64_t> count{0};
    std::atomic<int64_t> lastNs{0};
};

void onPicture(VideoDecodedData& picture, void* user) {
    auto* d = static_cast<Delivered*>(user);
    benchmark::DoNotOptimize(picture.yPlane);
    d->lastNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    d->count.fetch_add(1, std::memory_order_release);
}

void BM_EngineOnVideoData1080p(benchmark::State& state) {
    av_log_set_level(AV_LOG_QUIET);
    const auto& frames = stream1080p();
    if (frames.empty()) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    Delivered delivered;
    VideoDecodeCallbacks callbacks;
    callbacks.onPicture = &onPicture;
    callbacks.user = &delivered;
    VideoDecodeEngine engine(callbacks);
    engine.Start();
    VideoHead head;
    head.iWidth = 1920;
    head.iHeight = 1080;
    head.stamps = {{4, 1}, {5, 1}, {6, 1}};
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    size_t next = 0;
    uint32_t pts = 0;
    uint64_t expected = 0;
    long allocations = 0;
    for (auto _ : state) {
        const Frame& f = frames[next];
        next = (next + 1) % frames.size();
        head.iPts = pts += 16;
        head.iFrameId = pts;
        const long before = vlbench::allocationCount();
        const auto t0 = Clock::now();
        engine.OnVideoData(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), f.type, head);
        ++expected;
        while (delivered.count.load(std::memory_order_acquire) < expected) std::this_thread::yield();
        const double us = (delivered.lastNs.load() - t0.time_since_epoch().count()) / 1e3;
        allocations += vlbench::allocationCount() - before;
        latencies.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    engine.Stop();
    report(state, latencies, allocations, latencies.size());
}
BENCHMARK(BM_EngineOnVideoData1080p)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(vlbench::iterations(360));

}  // namespace
