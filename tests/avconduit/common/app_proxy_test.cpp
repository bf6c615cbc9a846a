/*
 * Checks how AppProxy counts links going up and down, when it drops its media base time, and whom
 * it tells. Most tests drive one proxy by hand under a fake wall clock: they read the base time,
 * move the clock, change the link state and read again, so an unchanged value means the base was
 * kept and the new clock value means it was cleared. Two more tests use real threads, one for the
 * first read of the base time and one for removing a listener during a notification.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "avconduit/common/app_proxy.h"
#include "avconduit/common/media_clock.h"
#include "keelbase/test_helpers.h"
#include "media_test_support.h"

using namespace RVMediaLibrary;

namespace {

// Keeps the calls in order and without a lock, so it suits only the tests that notify from their
// own thread.
class RecordingMonitor : public ITransStatusMonitor {
public:
    void notifyTransStatus(bool up, int connectedCount) override {
        calls.emplace_back(up, connectedCount);
    }
    std::vector<std::pair<bool, int>> calls;
};

class AppProxyTest : public ::testing::Test {
protected:
    // Declared before the proxy, so the fake clock is in place when the proxy is built and
    // outlives it.
    avtest::FakeMediaClock clock{1700000000000ull, 5000};
    AppProxy proxy;
};

}  // namespace

// Two ups and a down leave the count at 1 and the base untouched; the second down reaches 0 and
// clears it. The wall clock was moved 500 ms on beforehand, so the kept base and a new one can be
// told apart.
TEST_F(AppProxyTest, CountFollowsUpsAndDownsAndZeroClearsTheBaseTime) {
    const uint64_t base = proxy.getMediaBaseTime();
    EXPECT_EQ(base, 1700000000000ull);
    clock.setWall(1700000000500ull);
    EXPECT_EQ(proxy.getMediaBaseTime(), base);  // kept while set

    proxy.OnTransStatusChange(true);
    proxy.OnTransStatusChange(true);
    proxy.OnTransStatusChange(false);
    EXPECT_EQ(proxy.connectedCount(), 1);
    EXPECT_TRUE(proxy.isConnected());
    EXPECT_EQ(proxy.getMediaBaseTime(), base);

    proxy.OnTransStatusChange(false);
    EXPECT_EQ(proxy.connectedCount(), 0);
    EXPECT_FALSE(proxy.isConnected());
    // The last link went down: the next session starts a new time base.
    EXPECT_EQ(proxy.getMediaBaseTime(), 1700000000500ull);
}

// The count is not held at zero: a stray down gives -1, which does not count as connected, and the
// next up gives 0 rather than 1. The base read at the start is gone by then, as the last check
// gets the clock's new value.
TEST_F(AppProxyTest, DownWithoutUpGoesNegativeAndTheNextUpReturnsToZero) {
    proxy.getMediaBaseTime();
    proxy.OnTransStatusChange(false);
    EXPECT_EQ(proxy.connectedCount(), -1);
    EXPECT_FALSE(proxy.isConnected());
    clock.setWall(1700000009000ull);
    proxy.OnTransStatusChange(true);
    EXPECT_EQ(proxy.connectedCount(), 0);
    EXPECT_EQ(proxy.getMediaBaseTime(), 1700000009000ull);
}

TEST_F(AppProxyTest, ListenerAddedTwiceHearsTwiceAndOneRemoveDropsBoth) {
    RecordingMonitor twice;
    RecordingMonitor once;
    proxy.AddTransStatusMonitor(&twice);
    proxy.AddTransStatusMonitor(&once);
    proxy.AddTransStatusMonitor(&twice);

    proxy.OnTransStatusChange(true);
    proxy.OnTransStatusChange(false);
    // Two registrations mean two calls per change, each with the count as it is after that change.
    const std::vector<std::pair<bool, int>> heardTwice = {{true, 1}, {true, 1}, {false, 0}, {false, 0}};
    const std::vector<std::pair<bool, int>> heardOnce = {{true, 1}, {false, 0}};
    EXPECT_EQ(twice.calls, heardTwice);
    EXPECT_EQ(once.calls, heardOnce);

    proxy.RemoveTransStatusMonitor(&twice);
    proxy.OnTransStatusChange(true);
    // The count of 4 stays as it was, since one remove took out both entries, while the other
    // listener gets its third call.
    EXPECT_EQ(twice.calls.size(), 4u);
    EXPECT_EQ(once.calls.size(), 3u);
}

TEST_F(AppProxyTest, LogLines) {
    kbtest::RecordingLogger logger;
    RecordingMonitor monitor;
    proxy.AddTransStatusMonitor(&monitor);
    proxy.AddTransStatusMonitor(&monitor);
    proxy.OnTransStatusChange(true);
    proxy.RemoveTransStatusMonitor(&monitor);

    // Adding and removing both log the list size from before the change: 0 and 1 for the two adds,
    // 2 for the remove. The expected lines carry the listener's address, so they are built at run
    // time.
    char add0[128], add1[128], remove2[128];
    std::snprintf(add0, sizeof add0, "AppProxy: AddTransStatusMonitor notify  %p, listSize 0",
                  static_cast<void*>(&monitor));
    std::snprintf(add1, sizeof add1, "AppProxy: AddTransStatusMonitor notify  %p, listSize 1",
                  static_cast<void*>(&monitor));
    std::snprintf(remove2, sizeof remove2, "AppProxy: RemoveTransStatusMonitor notify  %p, listSize 2",
                  static_cast<void*>(&monitor));
    std::vector<std::string> texts;
    for (const auto& line : logger.lines()) {
        // The logger may also pick up lines with other tags; only this tag is compared, and with
        // the header cut off, since just the text after it is fixed.
        if (line.tag != "RV_MEDIA") continue;
        EXPECT_EQ(line.level, RV::LOG_LEVEL_INFO);
        texts.push_back(line.text.substr(line.headerLength));
    }
    const std::vector<std::string> expected = {
        add0, add1, "AppProxy: OnTransStatusChange status  1, connnected count  1 listSize 2", remove2};
    // The lines must match character for character and in order, double spaces and spelling
    // included.
    EXPECT_EQ(texts, expected);
}

// Unlike a run of downs, reset() takes the count straight from 2 to 0 and hands back the 2. A
// second reset returns 0.
TEST_F(AppProxyTest, ResetReturnsTheOldCountAndKeepsTheListeners) {
    RecordingMonitor monitor;
    proxy.AddTransStatusMonitor(&monitor);
    proxy.OnTransStatusChange(true);
    proxy.OnTransStatusChange(true);
    proxy.getMediaBaseTime();
    EXPECT_EQ(proxy.reset(), 2);
    EXPECT_EQ(proxy.connectedCount(), 0);
    // The base time was cleared: the next read takes the clock again.
    clock.setWall(1700000001234ull);
    EXPECT_EQ(proxy.getMediaBaseTime(), 1700000001234ull);
    EXPECT_EQ(proxy.reset(), 0);
    proxy.OnTransStatusChange(true);
    EXPECT_EQ(monitor.calls.back(), std::make_pair(true, 1));
    // Two ups before the reset and one after it make three calls, so the reset itself told the
    // listener nothing, and the listener stayed registered.
    EXPECT_EQ(monitor.calls.size(), 3u);
}

// Eight threads asking for an unset base time at once all get one value,
// though each reads a different clock value.
uint64_t tickingClock() {
    // Every call returns a new value, one higher than the last, even across threads. Two threads
    // that each took their own base time would therefore end up with different values.
    static std::atomic<uint64_t> now{1800000000000ull};
    return now.fetch_add(1);
}

TEST(AppProxyBaseTimeTest, EightThreadsGetOneBaseTime) {
    MediaClock::setWallClock(tickingClock);
    // A race need not show in a single try, so it is run 50 times, each with a new proxy whose
    // base time is still unset.
    for (int round = 0; round < 50; ++round) {
        AppProxy proxy;
        std::atomic<int> ready{0};
        std::vector<uint64_t> seen(8, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                // A starting gate: each thread spins until all eight have arrived, so that the
                // reads below happen as close together as possible.
                while (ready.load() < 8) {
                }
                // Each thread writes only its own element and the vector is not resized, so no
                // lock is needed; the values are read after the joins.
                seen[static_cast<size_t>(t)] = proxy.getMediaBaseTime();
            });
        }
        for (auto& thread : threads) thread.join();
        for (uint64_t value : seen) ASSERT_EQ(value, seen[0]) << "round " << round;
        EXPECT_EQ(proxy.getMediaBaseTime(), seen[0]);
    }
    // The replaced clock is shared by the whole process and would otherwise carry over into later
    // tests.
    MediaClock::setWallClock(nullptr);
}

// A listener is called with the lock held, so removing it waits for a
// notification in flight: once Remove returns, it is never called again.
class SlowMonitor : public ITransStatusMonitor {
public:
    // Holds the notifying thread inside the callback until the test sets `release`; `inside` tells
    // the test that the thread has got there.
    void notifyTransStatus(bool, int) override {
        inside.store(true);
        while (!release.load()) std::this_thread::yield();
        ++calls;
    }
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
};

TEST_F(AppProxyTest, RemovalWaitsForANotificationInFlight) {
    SlowMonitor monitor;
    proxy.AddTransStatusMonitor(&monitor);
    std::thread notifier([&] { proxy.OnTransStatusChange(true); });
    while (!monitor.inside.load()) std::this_thread::yield();
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        proxy.RemoveTransStatusMonitor(&monitor);
        removed.store(true);
    });
    // Gives the remover time to reach the lock. If it starts late the check still passes, so a
    // slow machine cannot make this test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(removed.load());
    // Must come before the joins: the notifier waits for this flag and the remover waits for the
    // notifier.
    monitor.release.store(true);
    notifier.join();
    remover.join();
    EXPECT_TRUE(removed.load());
    proxy.OnTransStatusChange(false);
    // The one call is the notification that was in flight; the change made after the removal did
    // not reach the listener.
    EXPECT_EQ(monitor.calls.load(), 1);
}

// Compares addresses: instance() hands out the static member itself, not a copy or a second
// object.
TEST(AppProxyInstanceTest, OneObjectForTheProcess) {
    EXPECT_EQ(&AppProxy::instance(), &AppProxy::s_theObj);
}
