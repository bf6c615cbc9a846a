/*
 * Plans every delivery up front from the seed, then replays the plan one simulated millisecond at
 * a time. Each millisecond first hands the buffer the packets that are due, then on every tenth
 * renders and records one device period, and last moves the wall clock. PlayoutOwner notes when a
 * media timestamp is first decoded, and the run ends by matching those times with the arrivals.
 * The AudioCore instance is shared, so its manual clock is switched off again at the end.
 */
#include "support/audio/jitter_scenario.h"

#include <algorithm>
#include <map>
#include <string>
#include <mutex>
#include <random>

#include "audioengine/audio_core.h"
#include "avconduit/audio/audio_jitter_buffer.h"

namespace audiotest {

namespace {

struct PlayoutOwner : RVAudioEngine::IJitterBufferOwner {
    std::mutex lock;
    std::map<uint64_t, uint64_t> firstPlay;  // media timestamp -> simulated ms
    uint64_t now = 0;
    void onDecodeData(const uint8_t*, int, uint64_t timestamp, int, int, uint64_t) override {
        std::lock_guard<std::mutex> g(lock);
        firstPlay.emplace(timestamp, now);
    }
};

struct Delivery {
    int64_t arrivalMs;
    int index;
};

}  // namespace

ScenarioResult runJitterScenario(const ScenarioConfig& config, const EncodedStream& stream) {
    using namespace RVAudioEngine;
    ScenarioResult result;
    ManualWallClock clock;
    AudioCore* core = AudioCore::Instance();
    core->setManualClock(true);

    std::mt19937 rng(config.seed);
    // The upper bound is clamped because the distribution needs min <= max; a negative jitterMs
    // acts as 0.
    std::uniform_int_distribution<int> jitter(0, std::max(0, config.jitterMs));
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<Delivery> deliveries;
    result.lost.assign(static_cast<size_t>(config.packets) + 1, false);
    deliveries.push_back(Delivery{0, 0});
    for (int i = 1; i <= config.packets; ++i) {
        const int64_t sent = static_cast<int64_t>(i) * 10;
        int64_t arrival = sent + jitter(rng);
        // With stallAtMs 1000 and stallMs 200, packets sent at 1000 to 1190 arrive at 1200,
        // replacing their drawn jitter, while one sent at 990 still arrives on its own delay.
        if (config.stallAtMs >= 0 && sent >= config.stallAtMs &&
            sent < config.stallAtMs + config.stallMs)
            arrival = config.stallAtMs + config.stallMs;
        // No number is drawn when lossRate is 0, so turning loss on also changes the jitter that
        // later packets get from the same seed.
        if (config.lossRate > 0 && unit(rng) < config.lossRate) {
            result.lost[i] = true;
            continue;
        }
        deliveries.push_back(Delivery{arrival, i});
    }
    // Stability keeps send order among equal arrivals, as in the burst that a stall releases.
    std::stable_sort(deliveries.begin(), deliveries.end(),
                     [](const Delivery& a, const Delivery& b) { return a.arrivalMs < b.arrivalMs; });
    if (config.stallAtMs >= 0) result.stallEndMs = config.stallAtMs + config.stallMs;

    PlayoutOwner owner;
    {
        // Declared after owner and in a scope of its own, so it is destroyed while owner still
        // lives and before the manual clock is switched off.
        AudioJitterBuffer jb(&owner);
        jb.applyPlayerFlags(true, true, false);
        jb.start();
        // The buffer numbers queued packets itself, in arrival order: the
        // k-th queued packet plays at media time k * 10 ms.
        std::map<uint64_t, int64_t> arrivalByMediaTs;
        uint64_t queuedCount = 0;
        size_t next = 0;
        const int64_t end = static_cast<int64_t>(config.packets) * 10 + config.tailMs;
        std::vector<int16_t> out(AudioCore::kPeriodFrames * AudioCore::kChannels);
        for (int64_t t = 0; t <= end; ++t) {
            owner.now = static_cast<uint64_t>(t);
            while (next < deliveries.size() && deliveries[next].arrivalMs <= t) {
                const auto& p = stream.packets.at(static_cast<size_t>(deliveries[next].index));
                AudioPacketHead head;
                head.iPts = static_cast<uint64_t>(deliveries[next].index) * 10;
                head.iSeq = static_cast<uint32_t>(deliveries[next].index);
                head.format = std::string(stream.header.begin(), stream.header.end());
                jb.pushPacket(head, p.data(), static_cast<int>(p.size()));
                // Lost packets take no number: if packet 1 is lost, packet 2 is the first queued
                // and gets key 10. The calibration packet is left out of the count.
                if (deliveries[next].index != 0) arrivalByMediaTs[++queuedCount * 10] = t;
                ++next;
            }
            if (t % 10 == 0) {
                core->tickManual(out.data());
                ScenarioStep step;
                step.tMs = static_cast<uint64_t>(t);
                step.silent = std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; });
                step.snrDb = step.silent ? 0
                                         : sineSnrDb(channel(out.data(), AudioCore::kPeriodFrames, 2, 0),
                                                     48000, 1000);
                auto st = jb.state();
                step.queued = st.queued;
                step.higherLimit = st.higherLimit;
                step.targetLevel = st.targetLevel;
                result.steps.push_back(step);
            }
            clock.advance(1);
        }
        for (const auto& [ts, playedAt] : owner.firstPlay) {
            // Timestamps with no recorded arrival are skipped. Arrival at 23 and first play at 60
            // give 37.
            auto it = arrivalByMediaTs.find(ts);
            if (it != arrivalByMediaTs.end())
                result.arrivalToPlayMs.push_back(static_cast<int64_t>(playedAt) - it->second);
        }
        jb.stop();
    }
    core->setManualClock(false);
    return result;
}

}  // namespace audiotest
