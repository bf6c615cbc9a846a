// The audio receive path against bare libopus, and its delays on simulated
// time.
//
// - Buffered mode, per 10 ms of output: one packet pushed, one render call
//   (which decodes it), against bare opus_decode of the same packets measured
//   in the same run, both in thread CPU time (counter x_bare; goal at most
//   1.3).
// - Direct mode: packet pushed -> PCM handed to the owner, p50/p99 in us
//   (goal p99 at most 1 ms).
// - Simulated clock: arrival -> first sample handed to the device, p50 in ms
//   (goal at most 30 ms); after a 200 ms stall, the time until the queue is
//   back under the buffer's upper limit (the project's goal is 1 s; the
//   5000 ms high-level hold makes buffered mode slower by design).
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <string>
#include <vector>

#include "audioengine/audio_core.h"
#include "avconduit/audio/audio_jitter_buffer.h"
#include "keelbase/log.h"
#include "support/audio/audio_signal.h"
#include "support/audio/jitter_scenario.h"

using namespace RVAudioEngine;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of this thread: the machines running the benchmarks are shared,
// and wall time there measures the neighbours as much as us.
double threadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

const audiotest::EncodedStream& stream() {
    static const audiotest::EncodedStream s = audiotest::encodeSine(48000, 2, 1000, 10, 1001, 64000);
    return s;
}

// Bare libopus: ns per packet decoded, over all packets of the stream.
double bareDecodeNsPerPacket(int rounds) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    std::vector<int16_t> pcm(960 * 2);
    const auto& packets = stream().packets;
    const double t0 = threadCpuNs();
    for (int r = 0; r < rounds; ++r)
        for (const auto& p : packets) {
            int n = opus_decode(dec, p.data(), static_cast<int>(p.size()), pcm.data(), 960, 0);
            benchmark::DoNotOptimize(n);
        }
    const double ns = threadCpuNs() - t0;
    opus_decoder_destroy(dec);
    return ns / (rounds * static_cast<double>(packets.size()));
}

void BM_BareOpusDecode(benchmark::State& state) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    std::vector<int16_t> pcm(960 * 2);
    const auto& packets = stream().packets;
    size_t i = 0;
    for (auto _ : state) {
        const auto& p = packets[i++ % packets.size()];
        benchmark::DoNotOptimize(opus_decode(dec, p.data(), static_cast<int>(p.size()), pcm.data(), 960, 0));
    }
    opus_decoder_destroy(dec);
}
BENCHMARK(BM_BareOpusDecode);

struct NullOwner : IJitterBufferOwner {
    void onDecodeData(const uint8_t*, int, uint64_t, int, int, uint64_t) override {}
};

AudioPacketHead head(uint32_t seq) {
    AudioPacketHead h;
    h.iSeq = seq;
    h.iPts = seq * 10ull;
    h.format = std::string("\x03\x02", 2);
    return h;
}

void BM_BufferedPushRenderPer10ms(benchmark::State& state) {
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    audiotest::ManualWallClock clock;
    AudioCore::Instance()->setManualClock(true);
    const auto& packets = stream().packets;
    const double bareNs = bareDecodeNsPerPacket(5);
    NullOwner owner;
    {
        AudioJitterBuffer jb(&owner);
        jb.applyPlayerFlags(true, true, false);
        jb.start();
        std::vector<int16_t> out(AudioCore::kPeriodFrames * 2);
        uint32_t seq = 0;
        auto push = [&] {
            const auto& p = packets[seq % packets.size()];
            jb.pushPacket(head(++seq), p.data(), static_cast<int>(p.size()));
        };
        for (int i = 0; i < 4; ++i) push();
        jb.onRender(out.data(), 2, 48000, AudioCore::kPeriodBytes);
        const double t0 = threadCpuNs();
        for (auto _ : state) {
            push();
            clock.advance(10);
            benchmark::DoNotOptimize(jb.onRender(out.data(), 2, 48000, AudioCore::kPeriodBytes));
        }
        const double ns = threadCpuNs() - t0;
        if (state.iterations() > 0) {
            state.counters["bare_ns"] = bareNs;
            state.counters["x_bare"] = ns / static_cast<double>(state.iterations()) / bareNs;
        }
        jb.stop();
    }
    AudioCore::Instance()->setManualClock(false);
}
BENCHMARK(BM_BufferedPushRenderPer10ms);

struct WaitingOwner : IJitterBufferOwner {
    std::mutex lock;
    std::condition_variable cv;
    uint64_t delivered = 0;
    void onDecodeData(const uint8_t*, int, uint64_t, int, int, uint64_t) override {
        {
            std::lock_guard<std::mutex> g(lock);
            ++delivered;
        }
        cv.notify_one();
    }
};

void BM_DirectPacketToPcm(benchmark::State& state) {
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    const auto& packets = stream().packets;
    WaitingOwner owner;
    std::vector<double> latenciesUs;
    {
        AudioJitterBuffer jb(&owner);
        jb.applyPlayerFlags(true, false, true);
        jb.start();
        uint32_t seq = 0;
        for (auto _ : state) {
            const auto& p = packets[seq % packets.size()];
            const auto t0 = Clock::now();
            jb.pushPacket(head(++seq), p.data(), static_cast<int>(p.size()));
            std::unique_lock<std::mutex> g(owner.lock);
            owner.cv.wait(g, [&] { return owner.delivered == seq; });
            latenciesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        jb.stop();
    }
    if (!latenciesUs.empty()) {
        std::sort(latenciesUs.begin(), latenciesUs.end());
        state.counters["p50_us"] = latenciesUs[latenciesUs.size() / 2];
        state.counters["p99_us"] = latenciesUs[latenciesUs.size() * 99 / 100];
    }
}
BENCHMARK(BM_DirectPacketToPcm);

void BM_SimulatedArrivalToFirstSample(benchmark::State& state) {
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    audiotest::ScenarioConfig c;
    c.packets = 1000;
    c.jitterMs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto r = audiotest::runJitterScenario(c, stream());
        auto& v = r.arrivalToPlayMs;
        std::sort(v.begin(), v.end());
        if (!v.empty()) {
            state.counters["p50_ms"] = static_cast<double>(v[v.size() / 2]);
            state.counters["p99_ms"] = static_cast<double>(v[v.size() * 99 / 100]);
        }
    }
}
BENCHMARK(BM_SimulatedArrivalToFirstSample)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SimulatedStallRecovery(benchmark::State& state) {
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    audiotest::ScenarioConfig c;
    c.packets = 1000;
    c.stallAtMs = 2000;
    c.stallMs = 200;
    for (auto _ : state) {
        auto r = audiotest::runJitterScenario(c, stream());
        // Back at the target: the queue under the buffer's upper limit for
        // the rest of the run.
        int64_t backAt = -1;
        for (const auto& step : r.steps) {
            if (step.tMs < static_cast<uint64_t>(r.stallEndMs)) continue;
            const bool within = static_cast<int64_t>(step.queued) * 256 <= step.higherLimit;
            if (within && backAt < 0) backAt = static_cast<int64_t>(step.tMs);
            if (!within) backAt = -1;
        }
        state.counters["recovery_ms"] = backAt < 0 ? -1.0 : static_cast<double>(backAt - r.stallEndMs);
    }
}
BENCHMARK(BM_SimulatedStallRecovery)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
