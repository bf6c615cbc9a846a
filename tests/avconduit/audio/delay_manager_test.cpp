// Delay estimation: histogram, base and target levels, level limits, the
// peak detector and the level filter, on a hand-moved wall clock.
#include <gtest/gtest.h>

#include <numeric>

#include "avconduit/audio/delay_manager.h"
#include "support/audio/audio_signal.h"

using namespace RVAudioEngine;

namespace {

class DelayManagerTest : public ::testing::Test {
protected:
    audiotest::ManualWallClock clock;
    DelayManager dm{500};
    uint32_t seq = 100;
    uint64_t ts = 1000;

    // One 10 ms packet arriving `gapMs` after the previous one.
    void packet(uint64_t gapMs, uint32_t seqStep = 1) {
        clock.advance(gapMs);
        seq += seqStep;
        ts += 10 * seqStep;
        dm.updateHistogram(seq, ts, clock.now());
    }
    void steady(int n) {
        for (int i = 0; i < n; ++i) packet(10);
    }
    int64_t total() const {
        const auto& h = dm.histogram();
        return std::accumulate(h.begin(), h.end(), int64_t{0});
    }
};

TEST_F(DelayManagerTest, ResetFillsHalvingWeightsTotallingOne) {
    dm.reset();
    const auto& h = dm.histogram();
    EXPECT_EQ(h[0], 0x2001 << 16);
    EXPECT_EQ(h[1], 0x1000 << 16);
    EXPECT_EQ(h[13], 1 << 16);
    EXPECT_EQ(h[14], 0);
    EXPECT_EQ(total(), int64_t{1} << 30);
    EXPECT_EQ(dm.baseLevel(), 4);
    EXPECT_EQ(dm.targetLevel(), 1024);
}

TEST_F(DelayManagerTest, SteadyTenMsPacketsSettleAtOnePacket) {
    dm.reset();
    dm.updateHistogram(seq, ts, clock.now());  // first packet only starts
    steady(50);
    EXPECT_EQ(dm.packetLengthMs(), 10);
    EXPECT_EQ(dm.lastIatPackets(), 1);
    EXPECT_EQ(dm.baseLevel(), 1);
    EXPECT_EQ(dm.targetLevel(), 256);
    EXPECT_EQ(total(), int64_t{1} << 30);  // the histogram stays normalised
}

TEST_F(DelayManagerTest, InterArrivalCounting) {
    struct Case {
        const char* name;
        uint64_t gapMs;
        uint32_t seqStep;  // 0 repeats the last sequence number
        int expected;
    };
    const Case cases[] = {
        {"onTime", 10, 1, 1},
        {"gap200ms", 200, 1, 20},
        {"gap640ms", 640, 1, 64},
        {"gap5s", 5000, 1, 64},
        // A jump by 3 takes 2 packets off: 50 ms counts 5 - 2.
        {"sequenceJump3", 50, 3, 3},
        {"sequenceJumpLargerThanGap", 10, 5, 0},
    };
    for (const Case& c : cases) {
        DelayManager fresh(500);
        fresh.reset();
        uint32_t s = 100;
        uint64_t t = 1000;
        fresh.updateHistogram(s, t, clock.now());
        for (int i = 0; i < 3; ++i) {
            clock.advance(10);
            fresh.updateHistogram(++s, t += 10, clock.now());
        }
        clock.advance(c.gapMs);
        s += c.seqStep;
        t += 10 * (c.seqStep ? c.seqStep : 1);
        fresh.updateHistogram(s, t, clock.now());
        EXPECT_EQ(fresh.lastIatPackets(), c.expected) << c.name;
    }
}

TEST_F(DelayManagerTest, RepeatedAndOlderSequenceNumbersAddBack) {
    dm.reset();
    dm.updateHistogram(seq, ts, clock.now());
    steady(3);
    // Same sequence number again, 10 ms later: 1 + (last - current + 1) = 2.
    clock.advance(10);
    dm.updateHistogram(seq, ts + 10, clock.now());
    EXPECT_EQ(dm.lastIatPackets(), 2);
    // Two older: 1 + 3 = 4.
    clock.advance(10);
    dm.updateHistogram(seq - 2, ts + 20, clock.now());
    EXPECT_EQ(dm.lastIatPackets(), 4);
}

TEST_F(DelayManagerTest, TargetCappedByMaxDelayAndQueueCapacity) {
    // Long gaps push the base level to the top bin; 700 ms of 10 ms
    // packets (70) caps the target.
    dm.reset();
    dm.updateHistogram(seq, ts, clock.now());
    for (int i = 0; i < 40; ++i) packet(1000);
    EXPECT_EQ(dm.baseLevel(), 64);
    EXPECT_LE(dm.targetLevel(), 70 * 256);

    // With 1 ms packets the delay cap is 700 packets; a queue of 500 caps
    // at three quarters, 375 packets. A small queue caps lower still.
    DelayManager small(20);
    small.reset();
    uint64_t t = 0;
    small.updateHistogram(1, t, clock.now());
    for (uint32_t s = 2; s < 40; ++s) {
        clock.advance(1000);
        t += 1;
        small.updateHistogram(s, t, clock.now());
    }
    EXPECT_EQ(small.targetLevel(), 20 * 192);  // 15 packets
    EXPECT_GE(small.targetLevel(), 256);
}

TEST_F(DelayManagerTest, LevelLimits) {
    int lower = 0, higher = 0;
    dm.levelLimits(&lower, &higher);  // no packet length yet: a window of 0x7fff
    EXPECT_EQ(lower, 768);
    EXPECT_EQ(higher, 768 + 0x7fff);
    dm.reset();
    dm.setPacketLengthMs(10);
    dm.levelLimits(&lower, &higher);
    EXPECT_EQ(lower, 768);
    EXPECT_EQ(higher, 1792);
    EXPECT_EQ(dm.setPacketLengthMs(0), -1);
}

TEST(DelayPeakDetector, PeakModeOnOffAndCleared) {
    audiotest::ManualWallClock clock;
    DelayPeakDetector pd;
    pd.reset();
    pd.setPacketLengthMs(10);
    EXPECT_EQ(pd.threshold(), 7);
    EXPECT_EQ(pd.highestPeak(), -1);

    clock.advance(1000);
    EXPECT_FALSE(pd.update(20, 1));  // first peak: one record
    clock.advance(1000);
    EXPECT_TRUE(pd.update(30, 1));   // second peak within 10 s: peak mode
    EXPECT_EQ(pd.peakCount(), 2u);
    EXPECT_EQ(pd.highestPeak(), 30);
    EXPECT_EQ(pd.longestPeakPeriod(), 1000);

    clock.advance(2000);
    EXPECT_TRUE(pd.update(1, 1));    // 2000 ms since the last peak: still on
    clock.advance(1);
    EXPECT_FALSE(pd.update(1, 1));   // past twice the longest period: off
    EXPECT_EQ(pd.peakCount(), 2u);

    clock.advance(25000);
    pd.update(40, 1);                // a peak after more than 20 s clears all
    EXPECT_EQ(pd.peakCount(), 0u);
    EXPECT_FALSE(pd.inPeakMode());

    // At most 8 records are kept.
    for (int i = 0; i < 12; ++i) {
        clock.advance(500);
        pd.update(20 + i, 1);
    }
    EXPECT_EQ(pd.peakCount(), 8u);
}

TEST(DelayPeakDetector, PeakBetweenTenAndTwentySecondsRestartsWithoutRecord) {
    audiotest::ManualWallClock clock;
    DelayPeakDetector pd;
    pd.reset();
    pd.setPacketLengthMs(10);
    clock.advance(15000);
    pd.update(30, 1);
    EXPECT_EQ(pd.peakCount(), 0u);
    clock.advance(500);
    pd.update(30, 1);
    EXPECT_EQ(pd.peakCount(), 1u);
}

TEST(DelayManagerPeaks, RecurringPeaksRaiseTheTarget) {
    audiotest::ManualWallClock clock;
    DelayManager dm(500);
    dm.reset();
    uint32_t seq = 1;
    uint64_t ts = 10;
    dm.updateHistogram(seq, ts, clock.now());
    auto packet = [&](uint64_t gap) {
        clock.advance(gap);
        dm.updateHistogram(++seq, ts += 10, clock.now());
    };
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; ++i) packet(10);
        packet(300);  // a 30-packet peak every ~800 ms
    }
    EXPECT_TRUE(dm.peakDetector().inPeakMode());
    EXPECT_EQ(dm.targetLevel(), 30 * 256);
}

TEST(BufferLevelFilter, FactorsAndSmoothing) {
    BufferLevelFilter f;
    const std::pair<int, int> factors[] = {{0, 251}, {1, 251}, {2, 252}, {3, 252},
                                           {4, 253}, {7, 253}, {8, 254}, {100, 254}};
    for (auto [target, factor] : factors) {
        f.setTargetLevel(target);
        EXPECT_EQ(f.levelFactor(), factor) << target;
    }
    f.reset();
    EXPECT_EQ(f.levelFactor(), 253);
    f.update(4, 0, 1);
    EXPECT_EQ(f.filteredLevel(), 3 * 4);
    for (int i = 0; i < 2000; ++i) f.update(4, 0, 1);
    EXPECT_NEAR(f.filteredLevel(), 4 * 256, 256);
    const int before = f.filteredLevel();
    f.update(4, 2, 1);  // a stretch of 2 packets comes off at once
    EXPECT_LT(f.filteredLevel(), before - 256);
    f.update(0, 1000, 1);
    EXPECT_EQ(f.filteredLevel(), 0);  // never below 0
}

TEST(BufferLevelFilter, ExcessPackets) {
    BufferLevelFilter f;
    f.setTargetLevel(1);
    for (int i = 0; i < 3000; ++i) f.update(6, 0, 1);
    EXPECT_GE(f.excessPackets(256), 4);
    EXPECT_EQ(f.excessPackets(100000), 0);
}

}  // namespace
