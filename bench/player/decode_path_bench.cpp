// The client's frame path, 1080p60 H.264 and HEVC from memory: packets
// through VideoDecoderManager::sendVideoFrame to the frame callback holding a
// presentable frame (returned to the pool as the renderer does), against a
// bare avcodec_send_packet / avcodec_receive_frame loop with the same
// settings (slice threads, low delay) on the same packets, in the same run.
// Goal: p50 <= 1.05x, p99 <= 1.20x of the bare figures; heap allocations per
// frame in steady state (every malloc, FFmpeg's included) no more than the
// bare loop's own.
//
// BM_FramePathVsBare hands the packets to the decoder manager on this thread;
// BM_SessionFramePathVsBare runs the whole path: each packet enters the media
// session's undecoded-video callback as the library's C record, goes through
// the receive queue to the video worker, whose handler calls sendVideoFrame;
// the time ends when that handler returns (the frame callback has run). Same
// goals, same bare loop. Streams are made by the ffmpeg CLI on first use and
// cached in the build folder.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/video_decode_caps.h"
#include "bare_decode.h"
#include "malloc_counter.h"
#include "media_engine.h"
#include "player/VideoDecoderManager.h"
#include "player/d3d11va_shared_lock.h"
#include "player/rtc_client.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "support/smoke.h"

namespace {

using Clock = std::chrono::steady_clock;
using Packets = std::vector<std::vector<uint8_t>>;

constexpr int kWarmup = 30;  // frames before the steady state is measured

Packets load(bool hevc) {
    const std::string dir = VL_BENCH_STREAM_DIR;
    ::mkdir(dir.c_str(), 0755);
    const std::string file = dir + (hevc ? "/bench_1080p60.hevc" : "/bench_1080p60.h264");
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || st.st_size == 0) {
        const std::string tmp = file + ".tmp." + std::to_string(::getpid());
        const std::string enc =
            hevc ? "-c:v libx265 -preset ultrafast -tune zerolatency -x265-params "
                   "log-level=error:keyint=1000:bframes=0:bitrate=20000 -f hevc "
                 : "-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 1000 -sc_threshold 0 -slices 4 "
                   "-b:v 20M -f h264 ";
        const std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=60 "
                                "-frames:v 120 -pix_fmt yuv420p " + enc + tmp;
        if (std::system(cmd.c_str()) != 0 || std::rename(tmp.c_str(), file.c_str()) != 0) return {};
    }
    Packets out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), av_find_input_format(hevc ? "hevc" : "h264"), nullptr) < 0)
        return out;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        out.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

const Packets& stream(bool hevc) {
    static const Packets h264 = load(false);
    static const Packets h265 = load(true);
    return hevc ? h265 : h264;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

int g_display;  // the renderer's EGLDisplay stand-in

using vlbench::BareDecoder;
using vlbench::Side;

// Both paths in one loop, packet by packet in turn, so the load of a shared
// machine falls on both alike; the iteration time is ours.
void BM_FramePathVsBare(benchmark::State& state) {
    const bool hevc = state.range(0) != 0;
    av_log_set_level(AV_LOG_QUIET);
    const Packets& packets = stream(hevc);
    if (packets.empty()) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    video_decode_caps::setTrueColorSettingSource([] { return false; });
    vlplayer::DecoderConfig c;
    c.codecId = hevc ? vlplayer::kCodecHevc : vlplayer::kCodecH264;
    c.enableHardwareDecoder = false;  // no GPU here: the CPU rung
    c.renderDevice.eglDisplay = &g_display;
    vlplayer::PipelineMutex pipeline;
    c.pipelineMutex = &pipeline;
    vlplayer::VideoDecoderManager m;
    if (!m.initialize(c)) {
        state.SkipWithError("decoder did not start");
        return;
    }
    int64_t delivered = 0;
    m.setFrameCallback([&delivered, &pipeline](AVFrame* f, int64_t, int32_t) {
        benchmark::DoNotOptimize(f->data[0]);
        ++delivered;
        vlplayer::returnFrameToPool(f, &pipeline);
    });
    BareDecoder bare(hevc);
    // The payloads as the receive path holds them, built before the run.
    std::vector<std::shared_ptr<vlplayer::RawVideoFrame>> raws;
    for (size_t i = 0; i < packets.size(); ++i) {
        auto r = std::make_shared<vlplayer::RawVideoFrame>();
        r->payload = packets[i];
        r->pts = int64_t(i);
        raws.push_back(std::move(r));
    }
    Side ours, base;
    size_t n = 0;
    for (auto _ : state) {
        const size_t i = n % packets.size();
        const bool steady = n >= kWarmup;
        base.measure(steady, [&] { bare.decode(packets[i], int64_t(n)); });
        ours.measure(steady, [&] { m.sendVideoFrame(raws[i], 0, 0); });
        state.SetIterationTime(ours.us.empty() ? 1e-6 : ours.us.back() / 1e6);
        ++n;
    }
    const double frames = double(ours.us.size());
    const double p50 = percentile(ours.us, 0.5), p99 = percentile(ours.us, 0.99);
    const double b50 = percentile(base.us, 0.5), b99 = percentile(base.us, 0.99);
    state.counters["frames"] = double(delivered);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["bare_p50_us"] = b50;
    state.counters["bare_p99_us"] = b99;
    state.counters["p50_ratio"] = b50 > 0 ? p50 / b50 : 0;
    state.counters["p99_ratio"] = b99 > 0 ? p99 / b99 : 0;
    state.counters["mallocs_per_frame"] = frames > 0 ? double(ours.allocs) / frames : 0;
    state.counters["bare_mallocs_per_frame"] = frames > 0 ? double(base.allocs) / frames : 0;
    m.cleanup();
}

BENCHMARK(BM_FramePathVsBare)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(vlbench::iterations(480));
BENCHMARK(BM_FramePathVsBare)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(vlbench::iterations(240));

void BM_SessionFramePathVsBare(benchmark::State& state) {
    const bool hevc = state.range(0) != 0;
    av_log_set_level(AV_LOG_QUIET);
    const Packets& packets = stream(hevc);
    if (packets.empty()) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    // The session's audio renderer needs SDL's audio subsystem (dummy driver).
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        state.SkipWithError("SDL audio did not start");
        return;
    }
    video_decode_caps::setTrueColorSettingSource([] { return false; });
    vlplayer::DecoderConfig c;
    c.codecId = hevc ? vlplayer::kCodecHevc : vlplayer::kCodecH264;
    c.enableHardwareDecoder = false;
    c.renderDevice.eglDisplay = &g_display;
    vlplayer::PipelineMutex pipeline;
    c.pipelineMutex = &pipeline;
    vlplayer::VideoDecoderManager m;
    if (!m.initialize(c)) {
        state.SkipWithError("decoder did not start");
        return;
    }
    int64_t delivered = 0;  // worker thread only
    m.setFrameCallback([&delivered, &pipeline](AVFrame* f, int64_t, int32_t) {
        benchmark::DoNotOptimize(f->data[0]);
        ++delivered;
        vlplayer::returnFrameToPool(f, &pipeline);
    });
    {
        vlplayer::RTCClient session;
        std::atomic<int64_t> handled{0};
        std::atomic<int64_t> handledAtNs{0};
        // This thread sleeps while the worker decodes: a spinning waiter
        // would take a core from the decoder's slice threads, which the bare
        // loop, decoding on this thread, never has to share.
        std::mutex doneMutex;
        std::condition_variable doneCv;
        session.setUndecodedVideoHandler(
            [&](std::shared_ptr<vlplayer::RawVideoFrame> f, int64_t delayMs, int32_t backlog) {
                m.sendVideoFrame(std::move(f), delayMs, backlog);
                handledAtNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
                {
                    std::lock_guard<std::mutex> lock(doneMutex);
                    handled.fetch_add(1, std::memory_order_release);
                }
                doneCv.notify_one();
            });
        BareDecoder bare(hevc);
        Side ours, base;
        size_t n = 0;
        for (auto _ : state) {
            const size_t i = n % packets.size();
            const bool steady = n >= kWarmup;
            base.measure(steady, [&] { bare.decode(packets[i], int64_t(n)); });
            UndecodedVideoFrame record{packets[i].data(), uint32_t(packets[i].size()), 1920, 1080, 1, uint64_t(n),
                                       hevc ? 8u : 7u, nullptr};
            const int64_t before = handled.load();
            const long mallocsBefore = vlbench::mallocCount();
            const auto t0 = Clock::now();
            session.onUndecodedVideo(&record);
            {
                std::unique_lock<std::mutex> lock(doneMutex);
                doneCv.wait(lock, [&] { return handled.load(std::memory_order_acquire) != before; });
            }
            const double t = double(handledAtNs.load(std::memory_order_relaxed) - t0.time_since_epoch().count()) / 1000.0;
            if (steady) {
                ours.us.push_back(t);
                ours.allocs += vlbench::mallocCount() - mallocsBefore;
            }
            state.SetIterationTime(t / 1e6);
            ++n;
        }
        const double frames = double(ours.us.size());
        const double p50 = percentile(ours.us, 0.5), p99 = percentile(ours.us, 0.99);
        const double b50 = percentile(base.us, 0.5), b99 = percentile(base.us, 0.99);
        state.counters["frames"] = double(handled.load());
        state.counters["p50_us"] = p50;
        state.counters["p99_us"] = p99;
        state.counters["bare_p50_us"] = b50;
        state.counters["bare_p99_us"] = b99;
        state.counters["p50_ratio"] = b50 > 0 ? p50 / b50 : 0;
        state.counters["p99_ratio"] = b99 > 0 ? p99 / b99 : 0;
        state.counters["mallocs_per_frame"] = frames > 0 ? double(ours.allocs) / frames : 0;
        state.counters["bare_mallocs_per_frame"] = frames > 0 ? double(base.allocs) / frames : 0;
        session.shutdown();
    }
    m.cleanup();
    vlplayer::SdlAudioRender::waitForOpenTasks(std::chrono::seconds(2));
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

BENCHMARK(BM_SessionFramePathVsBare)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(vlbench::iterations(480));
BENCHMARK(BM_SessionFramePathVsBare)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(vlbench::iterations(240));

}  // namespace
