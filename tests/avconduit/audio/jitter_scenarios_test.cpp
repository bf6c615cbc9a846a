// Real Opus packets through the jitter buffer on simulated time: a steady
// stream, 20 ms jitter with 1 % loss and reordering, and a 200 ms stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "support/audio/jitter_scenario.h"

namespace {

using audiotest::ScenarioConfig;
using audiotest::ScenarioResult;

struct Summary {
    size_t played = 0, silent = 0, badSine = 0;
    int firstSoundMs = -1;
};

// Steps up to the last send time (the tail after it is silent by design).
Summary summarise(const ScenarioResult& r, const ScenarioConfig& c) {
    Summary s;
    for (const auto& step : r.steps) {
        if (step.tMs > static_cast<uint64_t>(c.packets) * 10) break;
        if (step.silent) {
            if (s.firstSoundMs >= 0) ++s.silent;
            continue;
        }
        if (s.firstSoundMs < 0) s.firstSoundMs = static_cast<int>(step.tMs);
        ++s.played;
        if (step.snrDb < 15) ++s.badSine;
    }
    return s;
}

class JitterScenario : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        stream = new audiotest::EncodedStream(audiotest::encodeSine(48000, 2, 1000, 10, 1201));
    }
    static void TearDownTestSuite() {
        delete stream;
        stream = nullptr;
    }
    static audiotest::EncodedStream* stream;
};
audiotest::EncodedStream* JitterScenario::stream = nullptr;

TEST_F(JitterScenario, SteadyStreamPlaysWithoutGaps) {
    ScenarioConfig c;
    c.packets = 600;
    auto r = audiotest::runJitterScenario(c, *stream);
    auto s = summarise(r, c);
    ASSERT_GE(s.firstSoundMs, 0);
    EXPECT_LE(s.firstSoundMs, 40);
    EXPECT_EQ(s.silent, 0u);
    EXPECT_EQ(s.badSine, 0u);
    EXPECT_GE(s.played, 595u);
}

TEST_F(JitterScenario, JitterLossAndReorderingKeepTheSine) {
    ScenarioConfig c;
    c.packets = 1200;
    c.jitterMs = 20;
    c.lossRate = 0.01;
    c.seed = 7;
    auto r = audiotest::runJitterScenario(c, *stream);
    auto s = summarise(r, c);
    const size_t lost = static_cast<size_t>(std::count(r.lost.begin(), r.lost.end(), true));
    std::printf("jitter: played %zu silent %zu lost %zu badSine %zu\n", s.played, s.silent, lost,
                s.badSine);
    ASSERT_GT(lost, 0u);
    // Every played step is the sine; silence only stands in for what never
    // arrived (a lost packet, or the wait that refills the buffer after it).
    EXPECT_LE(s.badSine, lost);
    EXPECT_LE(s.silent, lost + 5);
    EXPECT_GE(s.played + s.silent, 1150u);
}

TEST_F(JitterScenario, StallDelayComesBackAfterTheHighLevelHold) {
    ScenarioConfig c;
    c.packets = 1200;
    c.stallAtMs = 2000;
    c.stallMs = 200;
    auto r = audiotest::runJitterScenario(c, *stream);
    auto s = summarise(r, c);
    EXPECT_EQ(s.badSine, 0u);
    // During the stall the buffer runs dry: silence, about the stall's length.
    size_t silentDuringStall = 0;
    size_t peakQueued = 0, queuedAt4s = 0, queuedAt8s = 0, queuedBefore = 0;
    for (const auto& step : r.steps) {
        if (step.tMs >= 2000 && step.tMs < 2400 && step.silent) ++silentDuringStall;
        if (step.tMs == 1990) queuedBefore = step.queued;
        if (step.tMs > 2200) peakQueued = std::max(peakQueued, step.queued);
        if (step.tMs == 2200 + 4000) queuedAt4s = step.queued;
        if (step.tMs == 2200 + 8000) queuedAt8s = step.queued;
    }
    std::printf("stall: silent %zu before %zu peak %zu at4s %zu at8s %zu\n", silentDuringStall,
                queuedBefore, peakQueued, queuedAt4s, queuedAt8s);
    EXPECT_GE(silentDuringStall, 15u);
    EXPECT_LE(silentDuringStall, 25u);
    // The burst is held for the 5000 ms hold, then dropped back near the
    // target.
    EXPECT_GE(peakQueued, 15u);
    EXPECT_GE(queuedAt4s, 10u);
    EXPECT_LE(queuedAt8s, queuedBefore + 3);
}

}  // namespace
