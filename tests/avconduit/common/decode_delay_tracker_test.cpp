#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "avconduit/common/decode_delay_tracker.h"
#include "avconduit/common/media_clock.h"
#include "avconduit/common/report_slots.h"
#include "keelbase/date_time.h"
#include "keelbase/system_util.h"
#include "media_test_support.h"

using namespace RVMediaLibrary;
using Stamps = std::map<uint64_t, uint64_t>;

namespace {

class RecordingDelayInfo : public OnDelayInfoCallback {
public:
    int onDelayInfo(int total, int decode, int queue, int display, int transfer, int stage17,
                    int fps) override {
        calls.push_back({total, decode, queue, display, transfer, stage17, fps});
        return 0;
    }
    std::vector<std::array<int, 7>> calls;
};

using avtest::kWallMs;  // low 32 bits: 3487918080

class DecodeDelayTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An unregistered slot keeps what is reported into it until a run
        // collects it, so each test starts from an empty slot and uploader.
        g_slotVDLStatistic.generateReport();
        env.uploader.take();
    }

    avtest::FakeMediaClock clock{kWallMs, 10000};
    avtest::ReportEnvironment& env = avtest::ReportEnvironment::get();
};

// A frame whose every stage is stamped, in milliseconds.
const Stamps kFullFrame = {{1, 1000}, {2, 1010}, {3, 1030}, {5, 1100}, {6, 1050},
                           {7, 1070}, {8, 1090}, {14, 5},   {16, 1020}, {17, 777}};

}  // namespace

TEST_F(DecodeDelayTrackerTest, StampsIntoTheSevenFigures) {
    struct Case {
        const char* name;
        Stamps stamps;
        // TDelay, DDelay, EDelay, TranDelay, DCache, ECache, display delay
        std::array<int64_t, 7> figures;
        int64_t stage17;
    };
    const Case cases[] = {
        // decode |8-7| 20, transfer 5, queue |3-16| 10, a |5-1| 100, b |8-6| 40,
        // render |7-6| 20, cache |2-1| 10; TDelay = transfer + a + b.
        {"every stage", kFullFrame, {145, 20, 10, 5, 20, 10, 40}, 777},
        {"stage 16 without stage 3 adds no queue delay", {{16, 1020}, {2, 1010}}, {0, 0, 0, 0, 0, 0, 0}, 0},
        {"without stage 16 the queue is |3-2|", {{2, 1010}, {3, 1030}}, {0, 0, 20, 0, 0, 0, 0}, 0},
        // Stage 3 counts as 0: the difference is a whole clock reading, kept
        // to its low 32 bits (a float-to-int conversion would be undefined).
        {"without stages 16 and 3 the queue is the stage-2 stamp",
         {{2, 1700000000123ull}},
         {0, 0, 3487918203, 0, 0, 0, 0},
         0},
        {"stage 5 without stage 1 adds nothing to the total", {{5, 1100}, {6, 1050}, {8, 1090}},
         {40, 0, 0, 0, 0, 0, 40}, 0},
        {"decode and render only", {{6, 1000}, {7, 1004}, {8, 1010}}, {10, 6, 0, 0, 4, 0, 10}, 0},
        {"a transfer stamp alone", {{14, 33}}, {33, 0, 0, 33, 0, 0, 0}, 0},
        {"no stamps still count a frame", {}, {0, 0, 0, 0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDelayInfo listener;
        CDecodeDelayTracker tracker;
        tracker.setDelayInfoCallback(&listener);
        tracker.addFrameStamps(c.stamps);
        tracker.report();
        EXPECT_EQ(tracker.getInteger("TDelay"), c.figures[0]);
        EXPECT_EQ(tracker.getInteger("DDelay"), c.figures[1]);
        EXPECT_EQ(tracker.getInteger("EDelay"), c.figures[2]);
        EXPECT_EQ(tracker.getInteger("TranDelay"), c.figures[3]);
        EXPECT_EQ(tracker.getInteger("DCache"), c.figures[4]);
        EXPECT_EQ(tracker.getInteger("ECache"), c.figures[5]);
        ASSERT_EQ(listener.calls.size(), 1u);
        const auto& call = listener.calls[0];
        EXPECT_EQ(call[0], static_cast<int>(c.figures[0]));
        EXPECT_EQ(call[1], static_cast<int>(c.figures[1]));
        EXPECT_EQ(call[2], static_cast<int>(c.figures[2]));
        EXPECT_EQ(call[3], static_cast<int>(c.figures[6]));
        EXPECT_EQ(call[4], static_cast<int>(c.figures[3]));
        EXPECT_EQ(call[5], static_cast<int>(c.stage17));
    }
}

TEST_F(DecodeDelayTrackerTest, AveragesPerPeriodAndFrameRate) {
    RecordingDelayInfo listener;
    CDecodeDelayTracker tracker;
    tracker.setDelayInfoCallback(&listener);
    for (uint64_t i = 0; i < 10; ++i) tracker.addFrameStamps({{7, 1000}, {8, 1000 + i}});
    tracker.report();
    EXPECT_EQ(tracker.getInteger("DDelay"), 4);  // 45 / 10
    // A quirk of the design, kept: the first report divides the frame count by
    // the whole wall-clock reading (nothing was reported before), which gives
    // 0 and so falls back to n frames per 2000 ms, n / 2.
    EXPECT_EQ(tracker.getInteger("Fps"), 5);

    clock.setWall(kWallMs + 2000);
    for (int i = 0; i < 30; ++i) tracker.addFrameStamps({});
    tracker.report();
    EXPECT_EQ(tracker.getInteger("Fps"), 15);
    EXPECT_EQ(tracker.getInteger("DDelay"), 0);  // the period started from zero

    clock.setWall(kWallMs + 2500);
    for (int i = 0; i < 4; ++i) tracker.addFrameStamps({});
    tracker.report();
    EXPECT_EQ(tracker.getInteger("Fps"), 8);  // 4 frames in 500 ms

    // Two reports in one millisecond: the fallback, not a division by zero.
    tracker.addFrameStamps({});
    tracker.report();
    EXPECT_EQ(tracker.getInteger("Fps"), 0);  // 1 * 1000 / 2000
    ASSERT_EQ(listener.calls.size(), 4u);
    EXPECT_EQ(listener.calls[0][6], 5);
    EXPECT_EQ(listener.calls[1][6], 15);
    EXPECT_EQ(listener.calls[2][6], 8);
}

TEST_F(DecodeDelayTrackerTest, NoReportWithoutFrames) {
    RecordingDelayInfo listener;
    CDecodeDelayTracker tracker;
    tracker.setDelayInfoCallback(&listener);
    tracker.report();
    EXPECT_EQ(tracker.size(), 0u);
    EXPECT_TRUE(listener.calls.empty());

    tracker.addFrameStamps(kFullFrame);
    tracker.report();
    const std::string after = tracker.toString();
    env.run();
    EXPECT_EQ(env.uploader.take().size(), 1u);

    tracker.report();  // a period without frames
    EXPECT_EQ(tracker.toString(), after);
    EXPECT_EQ(listener.calls.size(), 1u);
    env.run();
    EXPECT_TRUE(env.uploader.take().empty());
}

TEST_F(DecodeDelayTrackerTest, ReportTextThroughTheReportCenter) {
    CDecodeDelayTracker tracker;
    tracker.addFrameStamps(kFullFrame);
    tracker.report();
    ASSERT_TRUE(tracker.hasKey("ts"));
    env.run();
    const auto calls = env.uploader.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0],
              "upload {\"data\":{\"common\":null,\"data\":[{\"Level\":\"I\",\"Tag\":\"VDLStatistic\","
              "\"content\":[{\"DCache\":20,\"DDelay\":20,\"ECache\":10,\"EDelay\":10,\"Fps\":0,"
              "\"TDelay\":145,\"TranDelay\":5,\"ts\":" +
                  std::to_string(tracker.getInteger("ts")) + "}]}]},\"type\":\"metric\"}");
}

TEST_F(DecodeDelayTrackerTest, TimerEveryTwoSecondsStoppedAndSlotUnregisteredAtDestruction) {
    {
        RecordingDelayInfo listener;
        CDecodeDelayTracker tracker;
        tracker.setDelayInfoCallback(&listener);
        EXPECT_EQ(tracker.timerId(), -1);
        EXPECT_TRUE(RV::ScheduledTaskCenterTestAccess::pending(clock.timers()).empty());

        tracker.addFrameStamps(kFullFrame);
        tracker.addFrameStamps(kFullFrame);  // one timer only
        const auto pending = RV::ScheduledTaskCenterTestAccess::pending(clock.timers());
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].id, tracker.timerId());
        EXPECT_EQ(pending[0].intervalMs, 2000u);
        EXPECT_TRUE(pending[0].repeat);

        clock.advance(1999);
        EXPECT_TRUE(listener.calls.empty());
        clock.advance(1);
        ASSERT_EQ(listener.calls.size(), 1u);
        env.run();
        const auto calls = env.uploader.take();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_NE(calls[0].find("\"Tag\":\"VDLStatistic\""), std::string::npos);

        tracker.addFrameStamps(kFullFrame);
        clock.advance(2000);  // repeats
        EXPECT_EQ(listener.calls.size(), 2u);
    }
    EXPECT_TRUE(RV::ScheduledTaskCenterTestAccess::pending(clock.timers()).empty());

    // The slot is off the report centre: a record put into it is not sent.
    RV::Bundle stray;
    stray.setInteger("v", 1);
    RV::ReportCenter::instance().report(&g_slotVDLStatistic, stray);
    env.run();
    EXPECT_TRUE(env.uploader.take().empty());
}

TEST(MediaClockTest, ProductionSourcesAreTheBaseLibrarys) {
    const uint64_t wallBefore = RV::DateTime::currentTimeMillis();
    const uint64_t monoBefore = RV::SystemUtil::getCPUTime();
    const uint64_t wall = MediaClock::wallMs();
    const uint64_t mono = MediaClock::monotonicMs();
    EXPECT_GE(wall, wallBefore);
    EXPECT_LE(wall, RV::DateTime::currentTimeMillis());
    EXPECT_GE(mono, monoBefore);
    EXPECT_LE(mono, RV::SystemUtil::getCPUTime());
    EXPECT_EQ(MediaClock::timerCenter(), RV::ScheduledTaskCenter::getInstance());
    EXPECT_EQ(CDecodeDelayTracker::kReportIntervalMs, 2000u);
}

// The coarse read is the monotonic clock at the kernel's tick: never ahead of
// it, behind by at most a tick; a replaced source replaces it too, so the
// per-packet rules built on it are driven by hand in tests.
TEST(MediaClockTest, CoarseReadIsTheMonotonicClockAtTickResolution) {
    const uint64_t before = RV::SystemUtil::getCPUTime();
    const uint64_t coarse = MediaClock::monotonicCoarseMs();
    const uint64_t after = RV::SystemUtil::getCPUTime();
    EXPECT_LE(coarse, after);
    // Read after `before`, it lags that by a tick at most (10 ms at 100 Hz).
    EXPECT_LE(before, coarse + 50);
    MediaClock::setMonotonicClock([]() -> uint64_t { return 123456; });
    EXPECT_EQ(MediaClock::monotonicCoarseMs(), 123456u);
    MediaClock::setMonotonicClock(nullptr);
    EXPECT_GE(MediaClock::monotonicCoarseMs(), coarse);
}
