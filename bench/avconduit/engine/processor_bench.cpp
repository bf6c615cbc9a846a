// The C interface's processor on its per-frame paths, each against a bare
// baseline in the same run:
//   I420 packing of a 1080p decoded frame vs a bare memcpy of the three planes
//     into a buffer allocated up front. Goal: p50 at most 1.10x, no heap
//     allocation after the first frame.
//   Camera I420 -> ABGR at 640x480 vs the bare libyuv call. Goal: p50 at most
//     1.05x.
//   Undecoded delivery of a frame whose head carries 8 key/value pairs. Goal:
//     0 heap allocations per frame after the first (every malloc counted).
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "avconduit/engine/media_processor.h"
#include "avconduit/records/video_head.h"
#include "avconduit/video/video_decoded_data.h"
#include "keelbase/log.h"
#include "malloc_counter.h"

using namespace RVMediaLibrary;

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Picture {
    int width, height;
    std::vector<uint8_t> y, u, v;
    VideoDecodedData frame;
    Picture(int w, int h) : width(w), height(h) {
        y.resize(size_t(w) * h);
        u.resize(size_t(w / 2) * (h / 2));
        v.resize(u.size());
        for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t(i * 31 + (i >> 11));
        for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(i * 7), v[i] = uint8_t(i * 13);
        frame.width = uint32_t(w);
        frame.height = uint32_t(h);
        frame.yStride = uint32_t(w);
        frame.uvStride = uint32_t(w / 2);
        frame.yPlane = y.data();
        frame.uPlane = u.data();
        frame.vPlane = v.data();
    }
};

int sinkVideo(const uint8_t* frame, int, int, int, int, void*) {
    benchmark::DoNotOptimize(frame);
    return 0;
}
bool sinkUndecoded(const UndecodedVideoFrame* frame, void*) {
    benchmark::DoNotOptimize(frame->pairs);
    return true;
}

double g_bareI420P50 = 0;
double g_bareAbgrP50 = 0;

void BM_BareMemcpyI420_1080p(benchmark::State& state) {
    Picture picture(1920, 1080);
    std::vector<uint8_t> out(picture.y.size() + 2 * picture.u.size());
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::memcpy(out.data(), picture.y.data(), picture.y.size());
        std::memcpy(out.data() + picture.y.size(), picture.u.data(), picture.u.size());
        std::memcpy(out.data() + picture.y.size() + picture.u.size(), picture.v.data(), picture.v.size());
        benchmark::DoNotOptimize(out.data());
        latencies.push_back(microsSince(start));
    }
    g_bareI420P50 = percentile(latencies, 0.5);
    state.counters["p50_us"] = g_bareI420P50;
}
BENCHMARK(BM_BareMemcpyI420_1080p);

void BM_ProcessorI420_1080p(benchmark::State& state) {
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    Picture picture(1920, 1080);
    MediaProcessor processor;
    processor.video.subscribe(sinkVideo, nullptr);
    processor.onDecodedVideoFrame(picture.frame);  // the first frame sizes the buffer
    std::vector<double> latencies;
    latencies.reserve(100000);
    const long before = vlbench::mallocCount();
    long frames = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        processor.onDecodedVideoFrame(picture.frame);
        latencies.push_back(microsSince(start));
        ++frames;
    }
    const long allocations = vlbench::mallocCount() - before;
    const double p50 = percentile(latencies, 0.5);
    state.counters["p50_us"] = p50;
    if (g_bareI420P50 > 0) state.counters["p50_ratio"] = p50 / g_bareI420P50;
    // The latency vector's own growth is the only allocation here when the
    // reserve runs out; the processor itself must add none.
    state.counters["allocs_per_frame"] = frames ? double(allocations) / double(frames) : 0;
}
BENCHMARK(BM_ProcessorI420_1080p);

void BM_BareLibyuvAbgr_640x480(benchmark::State& state) {
    const int w = 640, h = 480;
    std::vector<uint8_t> i420(size_t(w) * h * 3 / 2, 90);
    std::vector<uint8_t> out(size_t(w) * h * 4);
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = Clock::now();
        libyuv::I420ToABGR(i420.data(), w, i420.data() + w * h, w / 2, i420.data() + w * h * 5 / 4, w / 2,
                           out.data(), w * 4, w, h);
        benchmark::DoNotOptimize(out.data());
        latencies.push_back(microsSince(start));
    }
    g_bareAbgrP50 = percentile(latencies, 0.5);
    state.counters["p50_us"] = g_bareAbgrP50;
}
BENCHMARK(BM_BareLibyuvAbgr_640x480);

void BM_ProcessorCaptureAbgr_640x480(benchmark::State& state) {
    const int w = 640, h = 480;
    std::vector<uint8_t> i420(size_t(w) * h * 3 / 2, 90);
    MediaProcessor processor;
    processor.captureVideo.subscribe(sinkVideo, nullptr);
    processor.deliverCaptureVideo(i420.data(), w, h, 2);
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = Clock::now();
        processor.deliverCaptureVideo(i420.data(), w, h, 2);
        latencies.push_back(microsSince(start));
    }
    const double p50 = percentile(latencies, 0.5);
    state.counters["p50_us"] = p50;
    if (g_bareAbgrP50 > 0) state.counters["p50_ratio"] = p50 / g_bareAbgrP50;
}
BENCHMARK(BM_ProcessorCaptureAbgr_640x480);

void BM_UndecodedDelivery8Pairs(benchmark::State& state) {
    MediaProcessor processor;
    processor.undecodedVideo.subscribe(sinkUndecoded, nullptr);
    VideoHead head;
    for (uint64_t k = 0; k < 8; ++k) head.stamps[k] = k * 1000;
    std::vector<unsigned char> data(20000, 1);
    processor.deliverUndecoded(data.data(), uint32_t(data.size()), 1, head);  // sizes the array
    const long before = vlbench::mallocCount();
    long frames = 0;
    for (auto _ : state) {
        processor.deliverUndecoded(data.data(), uint32_t(data.size()), 1, head);
        ++frames;
    }
    state.counters["allocs_per_frame"] = frames ? double(vlbench::mallocCount() - before) / double(frames) : 0;
}
BENCHMARK(BM_UndecodedDelivery8Pairs);

}  // namespace
