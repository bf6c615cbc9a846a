// The video receive path and the audio playout, each against a bare baseline
// measured in the same run:
// - callback entry for a 20 KB packet (record check, pooled copy, queue push)
//   vs a bare memcpy into a reused buffer plus a mutex-guarded push of the same
//   bytes. Goal: p50 <= 1.5x.
// - push -> handler start on the worker vs a bare condition-variable hand-off
//   of the same bytes. Goal: p50 <= 1.2x, p99 <= 1.5x.
// - 1 KB packets with a no-op handler: packets per second (goal >= 100k) and
//   heap allocations per packet after warm-up (goal 0).
// - the packet probe of a 2 KB P packet and a 200 KB key frame vs a bare
//   start-code scan of the same bytes. Goal: <= 1.5x.
// - audio: play() of a 10 ms frame -> the fill callback starting that frame,
//   SDL's dummy driver, steady 10 ms frames. Goal: p50 <= 30 ms; after a
//   200 ms delivery stall (frames lost, or delivered in a burst after it),
//   the time until the latency is back to what it was before the stall.
// Ratios are reported as counters (ratio_p50, ratio_p99); nothing is asserted.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "malloc_counter.h"
#include "player/AudioFrame.h"
#include "player/SdlAudioRender.h"
#include "player/video_packet_probe.h"
#include "player/video_receive_path.h"
#include "support/smoke.h"

namespace {

using Clock = std::chrono::steady_clock;
using vlplayer::VideoPacketRecord;
using vlplayer::VideoReceivePath;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, size_t(p * double(v.size())))]);
}

std::vector<uint8_t> packet(size_t bytes, uint8_t nal) {
    std::vector<uint8_t> p(bytes);
    std::mt19937 rng(7);
    for (auto& b : p) b = uint8_t(rng() | 0x80);  // no stray start codes
    const uint8_t head[] = {0, 0, 0, 1, nal};
    std::memcpy(p.data(), head, sizeof(head));
    return p;
}

VideoPacketRecord recordOf(const std::vector<uint8_t>& p, uint64_t pts) {
    VideoPacketRecord r;
    r.data = p.data();
    r.size = int32_t(p.size());
    r.pts = pts;
    r.codec = 7;
    return r;
}

// The bare form: a reused buffer, memcpy, a mutex-guarded push, a consumer
// thread that takes everything at once.
class BareQueue {
public:
    BareQueue() : m_worker([this] { run(); }) {}
    ~BareQueue() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_one();
        m_worker.join();
    }
    void push(const uint8_t* data, size_t n) {
        std::vector<uint8_t> buf;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_spare.empty()) {
                buf = std::move(m_spare.back());
                m_spare.pop_back();
            }
        }
        buf.assign(data, data + n);
        bool wake;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            wake = m_items.empty();
            m_items.push_back(std::move(buf));
        }
        if (wake) m_cv.notify_one();
    }

private:
    void run() {
        std::vector<std::vector<uint8_t>> batch;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (true) {
            m_cv.wait(lock, [this] { return m_stop || !m_items.empty(); });
            if (m_stop) return;
            batch.swap(m_items);
            for (auto& b : batch) {
                b.clear();
                if (m_spare.size() < 160) m_spare.push_back(std::move(b));
            }
            batch.clear();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::vector<uint8_t>> m_items, m_spare;
    bool m_stop = false;
    std::thread m_worker;
};

void BM_CallbackEntry20KB(benchmark::State& state) {
    const auto p = packet(20 * 1024, 0x41);
    VideoReceivePath path;
    path.setUndecodedVideoHandler([](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) {});
    path.start();
    BareQueue bare;
    std::vector<int64_t> ours, base;
    uint64_t pts = 0;
    for (auto _ : state) {
        int64_t t0 = nowNs();
        path.onUndecodedVideo(recordOf(p, pts++));
        int64_t t1 = nowNs();
        bare.push(p.data(), p.size());
        int64_t t2 = nowNs();
        ours.push_back(t1 - t0);
        base.push_back(t2 - t1);
        if (path.queuedCount() > 1000) std::this_thread::yield();
    }
    path.shutdown();
    state.counters["ours_p50_ns"] = percentile(ours, 0.5);
    state.counters["bare_p50_ns"] = percentile(base, 0.5);
    state.counters["ratio_p50"] = percentile(ours, 0.5) / std::max(1.0, percentile(base, 0.5));
}
BENCHMARK(BM_CallbackEntry20KB)->Iterations(vlbench::iterations(20000))->UseRealTime();

void BM_HandOffToHandler(benchmark::State& state) {
    const auto p = packet(1024, 0x41);
    std::atomic<int64_t> pushedAt{0}, latency{-1};
    VideoReceivePath path;
    path.setUndecodedVideoHandler([&](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) {
        latency.store(nowNs() - pushedAt.load());
    });
    path.start();

    // The bare hand-off: the same bytes copied into a reused buffer, then a
    // time stamp under a mutex and a condition variable.
    std::vector<uint8_t> bareBuf;
    bareBuf.reserve(p.size());
    std::mutex m;
    std::condition_variable cv;
    int64_t stamp = 0;
    bool stop = false;
    std::atomic<int64_t> bareLatency{-1};
    std::thread consumer([&] {
        std::unique_lock<std::mutex> lock(m);
        while (true) {
            cv.wait(lock, [&] { return stop || stamp != 0; });
            if (stop) return;
            bareLatency.store(nowNs() - stamp);
            stamp = 0;
        }
    });

    std::vector<int64_t> ours, base, entry;
    uint64_t pts = 0;
    for (auto _ : state) {
        latency = -1;
        pushedAt = nowNs();
        path.onUndecodedVideo(recordOf(p, pts++));
        entry.push_back(nowNs() - pushedAt.load());
        while (latency.load() < 0) {
        }
        ours.push_back(latency.load());

        bareLatency = -1;
        const int64_t bareStart = nowNs();
        bareBuf.assign(p.begin(), p.end());
        benchmark::DoNotOptimize(bareBuf.data());
        {
            std::lock_guard<std::mutex> lock(m);
            stamp = bareStart;
        }
        cv.notify_one();
        while (bareLatency.load() < 0) {
        }
        base.push_back(bareLatency.load());
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_one();
    consumer.join();
    path.shutdown();
    state.counters["ours_p50_ns"] = percentile(ours, 0.5);
    state.counters["bare_p50_ns"] = percentile(base, 0.5);
    // The delivery thread's share: the callback entry up to its return.
    state.counters["ours_entry_p50_ns"] = percentile(entry, 0.5);
    state.counters["ours_p99_ns"] = percentile(ours, 0.99);
    state.counters["bare_p99_ns"] = percentile(base, 0.99);
    state.counters["ratio_p50"] = percentile(ours, 0.5) / std::max(1.0, percentile(base, 0.5));
    state.counters["ratio_p99"] = percentile(ours, 0.99) / std::max(1.0, percentile(base, 0.99));
}
BENCHMARK(BM_HandOffToHandler)->Iterations(vlbench::iterations(5000))->UseRealTime();

void BM_Throughput1KBNoOpHandler(benchmark::State& state) {
    const auto p = packet(1024, 0x41);
    std::atomic<uint64_t> handled{0};
    VideoReceivePath path;
    path.setUndecodedVideoHandler([&](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) { ++handled; });
    path.setOverflowCallback([] {});
    path.start();
    uint64_t sent = 0;
    auto sendBatch = [&](int n) {
        for (int i = 0; i < n; ++i) path.onUndecodedVideo(recordOf(p, sent++));
        // Paced by the worker so the queue never overflows (overflow logs).
        while (handled.load() + 64 < sent) std::this_thread::yield();
    };
    for (int i = 0; i < 50; ++i) sendBatch(64);  // warm-up: pools, queue capacity
    while (handled.load() < sent) std::this_thread::yield();
    const long mallocsBefore = vlbench::mallocCount();
    const uint64_t sentBefore = sent;
    for (auto _ : state) sendBatch(64);
    while (handled.load() < sent) std::this_thread::yield();
    const long mallocs = vlbench::mallocCount() - mallocsBefore;
    path.shutdown();
    const double packets = double(sent - sentBefore);
    state.SetItemsProcessed(int64_t(packets));
    state.counters["allocs_per_packet"] = double(mallocs) / std::max(1.0, packets);
}
BENCHMARK(BM_Throughput1KBNoOpHandler)->Iterations(vlbench::iterations(2000))->UseRealTime();

// A bare scan for start codes over the same bytes: the least any probe does.
size_t bareStartCodeScan(const uint8_t* d, size_t n) {
    size_t found = 0;
    for (size_t i = 0; i + 3 < n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) ++found;
    return found;
}

void BM_Probe(benchmark::State& state) {
    const bool key = state.range(0) != 0;
    std::vector<uint8_t> p;
    if (key) {
        // SPS, PPS, then 200 KB of IDR slice data.
        const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac};
        const uint8_t pps[] = {0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80};
        p.insert(p.end(), std::begin(sps), std::end(sps));
        p.insert(p.end(), std::begin(pps), std::end(pps));
        const auto idr = packet(200 * 1024, 0x65);
        p.insert(p.end(), idr.begin(), idr.end());
    } else {
        p = packet(2048, 0x41);
    }
    std::vector<int64_t> ours, base;
    for (auto _ : state) {
        int64_t t0 = nowNs();
        benchmark::DoNotOptimize(vlplayer::probeVideoPacket(p.data(), p.size()));
        int64_t t1 = nowNs();
        benchmark::DoNotOptimize(bareStartCodeScan(p.data(), p.size()));
        int64_t t2 = nowNs();
        ours.push_back(t1 - t0);
        base.push_back(t2 - t1);
    }
    state.counters["ours_p50_ns"] = percentile(ours, 0.5);
    state.counters["bare_p50_ns"] = percentile(base, 0.5);
    state.counters["ratio_p50"] = percentile(ours, 0.5) / std::max(1.0, percentile(base, 0.5));
}
BENCHMARK(BM_Probe)->Arg(0)->Arg(1)->ArgNames({"key_frame"})->Iterations(vlbench::iterations(2000))->UseRealTime();

// SDL's dummy driver, steady 10 ms frames; each frame's latency is the time
// from play() to the fill callback taking it. A 200 ms delivery stall after
// 1.5 s: with burst=0 the stalled frames never come (lost on the way); with
// burst=1 they arrive at once when delivery resumes, as a link that held them
// back delivers them. recovery_ms is the time from the end of the stall until
// a frame's latency is back within the latency just before the stall (+20%,
// +2 ms); -1 when it never came back within the run.
void BM_AudioPlayToFill(benchmark::State& state) {
    const bool burst = state.range(0) != 0;
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    std::vector<int64_t> steady, afterStall;
    int64_t recoveryMs = -1;
    double driftMsPerS = 0;
    double preStallMs = 0;
    {
        vlplayer::SdlAudioRender render;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (render.deviceId() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<uint8_t> pcm(1920, 1);
        // Steady delivery: one frame every 10 ms, latency observed by a
        // watcher so the delivery pace is not held up.
        struct Sent {
            int64_t at;
            uint64_t index;
        };
        std::mutex m;
        std::deque<Sent> pending;
        std::vector<std::pair<int64_t, int64_t>> latencies;  // (sent at, latency)
        std::atomic<bool> stop{false};
        std::thread watcher([&] {
            while (!stop.load()) {
                const uint64_t started = render.framesStarted();
                const int64_t now = nowNs();
                {
                    std::lock_guard<std::mutex> lock(m);
                    while (!pending.empty() && pending.front().index < started) {
                        latencies.push_back({pending.front().at, now - pending.front().at});
                        pending.pop_front();
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const uint64_t base = render.framesStarted();
        uint64_t index = base;
        int64_t stallEnd = 0;
        for (auto _ : state) {
            auto next = Clock::now();
            for (int i = 0; i < 300; ++i) {
                if (i == 150) {
                    next += std::chrono::milliseconds(200);  // the delivery stall
                    std::this_thread::sleep_until(next);
                    stallEnd = nowNs();
                    for (int k = 0; burst && k < 20; ++k) {
                        {
                            std::lock_guard<std::mutex> lock(m);
                            pending.push_back({nowNs(), index++});
                        }
                        render.play(vlplayer::createPcmFrame(pcm.data(), int32_t(pcm.size()), 0, 48000, 2));
                    }
                }
                {
                    std::lock_guard<std::mutex> lock(m);
                    pending.push_back({nowNs(), index++});
                }
                render.play(vlplayer::createPcmFrame(pcm.data(), int32_t(pcm.size()), 0, 48000, 2));
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
        watcher.join();
        for (const auto& l : latencies) (l.first < stallEnd ? steady : afterStall).push_back(l.second);
        // SDL's dummy device paces itself by sleeping, a little slower than
        // the sender's 10 ms: the queue, and with it the latency, creeps up.
        std::vector<std::pair<int64_t, int64_t>> before;
        for (const auto& l : latencies)
            if (l.first < stallEnd) before.push_back(l);
        if (before.size() > 20) {
            const auto& a = before[5];
            const auto& b = before.back();
            driftMsPerS = double(b.second - a.second) / 1e6 / (double(b.first - a.first) / 1e9);
        }
        // The reference is the latency just before the stall (the median of
        // the last 20 frames), not the whole steady run's: the dummy device's
        // drift raises it over the run.
        std::vector<int64_t> lastBefore;
        for (size_t k = before.size() > 20 ? before.size() - 20 : 0; k < before.size(); ++k)
            lastBefore.push_back(before[k].second);
        preStallMs = percentile(lastBefore, 0.5) / 1e6;
        // Recovered at the first frame after the stall from which on every
        // frame's latency stays within the band.
        const double band = percentile(lastBefore, 0.5) * 1.2 + 2e6;
        int64_t candidate = -1;
        for (const auto& l : latencies) {
            if (l.first < stallEnd) continue;
            if (double(l.second) <= band) {
                if (candidate < 0) candidate = (l.first - stallEnd) / 1000000;
            } else {
                candidate = -1;
            }
        }
        recoveryMs = candidate;
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    state.counters["steady_p50_ms"] = percentile(steady, 0.5) / 1e6;
    state.counters["steady_p99_ms"] = percentile(steady, 0.99) / 1e6;
    state.counters["after_stall_p50_ms"] = percentile(afterStall, 0.5) / 1e6;
    state.counters["pre_stall_p50_ms"] = preStallMs;
    state.counters["recovery_ms"] = double(recoveryMs);
    state.counters["drift_ms_per_s"] = driftMsPerS;
}
BENCHMARK(BM_AudioPlayToFill)->Arg(0)->Arg(1)->ArgNames({"burst"})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
