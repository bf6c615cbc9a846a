// The decode frame-rate controller, driven report by report.
#include <gtest/gtest.h>

#include "avconduit/transport/frame_rate_controller.h"

using RVMediaLibrary::DecodeFrameRateController;

namespace {

// Builds one decoder report. The cost stays at 5 unless given, so the sequences differ only in
// decode rate and cache depth.
std::map<uint16_t, uint16_t> stats(int fps, int cache, int cost = 5) {
    return {{DecodeFrameRateController::kDecodeCacheCount, static_cast<uint16_t>(cache)},
            {DecodeFrameRateController::kDecodeFps, static_cast<uint16_t>(fps)},
            {DecodeFrameRateController::kDecodeCost, static_cast<uint16_t>(cost)}};
}

struct Step {
    int fps;
    int cache;
    // The new target rate, or -1 when the target stays as it is.
    int expected;
};

}  // namespace

TEST(FrameRateControllerTest, Sequences) {
    struct Row {
        const char* name;
        int config;
        std::vector<Step> steps;  // after the first call, which only stores config
    } rows[] = {
        {"steady decoder changes nothing", 30, {{30, 0, -1}, {30, 0, -1}}},
        // -3 and a hold of two; held while the cache does not grow; the third
        // lag takes the history's average.
        {"deep cache steps, holds, averages", 30, {{25, 6, 27}, {25, 6, -1}, {25, 6, 25}}},
        {"shallow cache, average floored at half the config", 60, {{20, 1, 59}, {20, 1, 58}, {20, 1, 30}}},
        {"a growing cache is not held", 30, {{25, 6, 27}, {25, 9, 22}}},
        {"caches 3 and 4 step by two", 30, {{30, 3, 28}, {30, 4, 26}}},
        {"17 or more steps by seven", 30, {{30, 17, 23}}},
        {"floor is 15 for config 20", 20, {{30, 17, 15}}},
        {"floor is 25 for config 50", 50, {{30, 17, 43}, {30, 17, -1}, {30, 17, 30}, {30, 40, 25}}},
        {"recovery climbs to the decoder's pace", 30, {{25, 6, 27}, {30, 0, 28}, {30, 0, 29}, {30, 0, 30}, {30, 0, -1}}},
        {"no decode rate goes back to the config", 30, {{25, 6, 27}, {0, 0, 30}}},
    };
    // Each row gets a fresh controller, as a result depends on the reports before it. The floor is
    // the larger of 15 and half the config: for 20 the step 20 - 7 = 13 is raised to 15, for 50
    // the step 30 - 7 = 23 is raised to 25. A growing cache steps again at once, so 6 then 9 gives
    // 30 - 3 = 27 and 27 - 5 = 22.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DecodeFrameRateController c;
        EXPECT_EQ(c.getFrameControlTargetFrameRate(row.config, stats(30, 0)), -1);
        EXPECT_EQ(c.lastTargetFrameRate(), row.config);
        int n = 0;
        for (const Step& s : row.steps) {
            EXPECT_EQ(c.getFrameControlTargetFrameRate(row.config, stats(s.fps, s.cache)), s.expected)
                << "step " << n++;
        }
    }
}

TEST(FrameRateControllerTest, AverageOfTheLastThreeDecodeRates) {
    DecodeFrameRateController c;
    EXPECT_EQ(c.calculateAverageDecodeFrameRate(), 0u);
    // The first call only stores the config, so its empty report adds nothing to the history.
    c.getFrameControlTargetFrameRate(30, {});
    // Four rates go into a history of three, so the 10 must drop out. The remaining sum is 82, and
    // whole-number division gives 27.
    for (int fps : {10, 25, 27, 30}) c.getFrameControlTargetFrameRate(30, stats(fps, 0));
    EXPECT_EQ(c.calculateAverageDecodeFrameRate(), 27u);  // (25 + 27 + 30) / 3
    DecodeFrameRateController missingKeys;
    missingKeys.getFrameControlTargetFrameRate(30, {});
    // The target already equals the config of 30, so going back to it is no change and gives -1.
    // In the table's last row the target was 27, so the same rule returns 30.
    EXPECT_EQ(missingKeys.getFrameControlTargetFrameRate(30, {}), -1);  // fps 0: back to config
}
