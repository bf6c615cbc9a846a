// The test pump's own contract: an expensive condition is asked at most a
// tenth of the wait, and the answer at the deadline counts.
#include "support/qt_pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(QtPump, AnExpensiveConditionIsAskedAtMostATenthOfTheWait) {
    // Each ask costs 5 ms (a grab and a comparison on a loaded machine);
    // asked at every 2 ms wake it would be asked some 100 times in 600 ms
    // and hold the thread all along.
    int asks = 0;
    const bool met = vltest::pumpUntil(
        [&] {
            ++asks;
            std::this_thread::sleep_for(milliseconds(5));
            return false;
        },
        600);
    EXPECT_FALSE(met);
    // One ask per 5 ms + 45 ms at most, and the last at the deadline; a
    // loaded machine only makes each ask longer and so the asks fewer.
    EXPECT_LE(asks, 600 / 50 + 2);
    EXPECT_GE(asks, 2);
}

TEST(QtPump, AConditionMetAtTheDeadlineCounts) {
    const auto start = Clock::now();
    EXPECT_TRUE(vltest::pumpUntil([&] { return Clock::now() - start >= milliseconds(300); }, 300));
}

}  // namespace
