// RTMP push.
//  - write_h264 (the copy and the post to the push loop) for 5 KB and 100 KB
//    frames against a bare copy plus a mutex-queue push of the same bytes to
//    a consumer thread, in the same run, interleaved (goal: p50 <= 1.5x,
//    p99 <= 2x). The engine's sends go to a stand-in that drops them, so only
//    the write path is measured.
//  - push-loop throughput to a local nginx-rtmp in frames per second
//    (reported, no goal).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avconduit/include/avconduit/rtmp_engine.h"
#include "avconduit/rtmp/rtmp_engine.h"
#include "keelbase/log.h"
#include "rtmp/rtmp_test_support.h"
#include "standin/nginx_rtmp.h"
#include "support/temp_data_dir.h"
#include "support/smoke.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<int64_t> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return static_cast<double>(samples[std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()))]);
}

std::atomic<int64_t> g_dropped{0};

// rv-rtmp's place taken by a sender that accepts and drops every frame.
const RtmpEngine::SenderOps kDroppingSender = {
    [](const char*, int, int) { return 0; },
    [] { return 1; },
    [](const uint8_t*, int, uint64_t, int, int) {
        g_dropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    },
    [](const uint8_t*, int, uint64_t, int) {
        g_dropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    },
    [] {},
};

// The baseline: the same bytes copied and pushed on a mutex-guarded queue
// that a consumer thread drains.
class BareQueue {
public:
    BareQueue() : m_consumer([this] { drain(); }) {}
    ~BareQueue() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_cv.notify_one();
        m_consumer.join();
    }
    void push(const char* data, int length) {
        std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_queue.push_back(std::move(copy));
        }
        m_cv.notify_one();
    }

private:
    void drain() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_cv.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty() && m_stop) return;
            std::vector<uint8_t> item = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            benchmark::DoNotOptimize(item.data());
            item = {};  // freed outside the lock, as the push loop frees its frame
            lock.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::vector<uint8_t>> m_queue;
    bool m_stop = false;
    std::thread m_consumer;
};

void BM_WriteH264VsBareQueue(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const std::string frame(static_cast<size_t>(size), '\x5a');
    // The push loop's backlog warnings are lines, not work being measured.
    const int oldLevel = RV::Log::getLogLevel();
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    RtmpEngine::setSenderOps(&kDroppingSender);
    if (rtmp_engine_open("rtmp://127.0.0.1/live/bench", 640, 360, 30, 0) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<int64_t> engine, bare;
    {
        BareQueue queue;
        auto timed = [](auto&& call) {
            const auto t0 = Clock::now();
            call();
            return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        };
        auto writeOne = [&] { rtmp_engine_write_h264(frame.data(), size, 0); };
        auto pushOne = [&] { queue.push(frame.data(), size); };
        bool engineFirst = true;
        for (auto _ : state) {
            // Both in every iteration, each first in turn, so they meet the
            // same machine state (the other side's consumer just woken).
            if (engineFirst) {
                engine.push_back(timed(writeOne));
                bare.push_back(timed(pushOne));
            } else {
                bare.push_back(timed(pushOne));
                engine.push_back(timed(writeOne));
            }
            engineFirst = !engineFirst;
        }
    }
    rtmp_engine_close();
    RtmpEngine::setSenderOps(nullptr);
    RV::Log::setLogLevel(oldLevel);
    const double e50 = percentile(engine, 0.50), e99 = percentile(engine, 0.99);
    const double b50 = percentile(bare, 0.50), b99 = percentile(bare, 0.99);
    state.counters["write_p50_ns"] = e50;
    state.counters["write_p99_ns"] = e99;
    state.counters["bare_p50_ns"] = b50;
    state.counters["bare_p99_ns"] = b99;
    state.counters["p50_ratio"] = b50 > 0 ? e50 / b50 : 0;
    state.counters["p99_ratio"] = b99 > 0 ? e99 / b99 : 0;
}
BENCHMARK(BM_WriteH264VsBareQueue)->Arg(5 * 1024)->Arg(100 * 1024)->UseRealTime();

// Frames per second the push loop sends to nginx-rtmp on loopback.
void BM_PushLoopThroughputToNginx(benchmark::State& state) {
    static vltest::TempDir dir("rtmp_bench_media");
    static rtmptest::EncodedMedia media;
    if (media.units.empty() &&
        !rtmptest::makeEncodedMedia(dir.path(), 640, 360, 30, 2.0, 30, 48000, 440, &media)) {
        state.SkipWithError("ffmpeg could not make the media");
        return;
    }
    vlstandin::NginxRtmp server;
    if (!server.running()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    const int oldLevel = RV::Log::getLogLevel();
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    int64_t frames = 0;
    double seconds = 0;
    for (auto _ : state) {
        rtmptest::RecordingSender sender;
        if (rtmp_engine_open(server.url("bench").c_str(), 640, 360, 30, 0) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        const auto t0 = Clock::now();
        for (const auto& au : media.units) {
            rtmp_engine_write_h264(au.bytes.data(), static_cast<int>(au.bytes.size()), 0);
        }
        sender.waitForSent(media.units.size());
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        frames += static_cast<int64_t>(media.units.size());
        rtmp_engine_close();
    }
    RV::Log::setLogLevel(oldLevel);
    state.counters["frames_per_s"] = seconds > 0 ? frames / seconds : 0;
}
BENCHMARK(BM_PushLoopThroughputToNginx)->Iterations(vlbench::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
