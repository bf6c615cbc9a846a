/*
 * Tests how ScheduledTaskCenter numbers, orders, fires, re-arms and stops timers. All tests but
 * the last use a manual centre: fakeNow() sets the time, addTimer queues work, and runPass fires
 * what is due on the calling thread, which makes due times exact. Where stopping and firing must
 * overlap, the pass runs on a thread of the test and a gate or mutex holds the work in the middle.
 * The last test uses the shared instance in real time.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "keelbase/scheduled_task_center.h"
#include "keelbase/task_loop.h"
#include "test_helpers.h"

using namespace RV;
using kbtest::eventually;
using kbtest::fakeNow;
using kbtest::task;
using Access = RV::ScheduledTaskCenterTestAccess;

namespace {

// Work may run on a thread other than the test's, so the list of firings is locked and
// firedSoFar() returns a copy. The list keeps the order in which the work ran.
class ManualCenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow() = 1000;
        center = Access::makeManual(&kbtest::fakeClock);
    }
    void record(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        fired.push_back(what);
    }
    std::vector<std::string> firedSoFar() {
        std::lock_guard<std::mutex> lock(mutex);
        return fired;
    }
    std::unique_ptr<ScheduledTaskCenter> center;
    std::mutex mutex;
    std::vector<std::string> fired;
};

}  // namespace

TEST_F(ManualCenterTest, IdSequencesStartAtTheirFirstValues) {
    EXPECT_EQ(center->addTimer(task([] {}), 10, true), 1);
    EXPECT_EQ(center->addTimer(task([] {}), 10, true), 2);
    // Each kind counts on its own. Repeating ids stay below 10000000 and one-shot ids begin above
    // it, so fresh sequences do not hand out the same id twice.
    EXPECT_EQ(center->addTimer(task([] {}), 10, false), 10000001);
    EXPECT_EQ(center->addTimer(task([] {}), 10, false), 10000002);
}

TEST_F(ManualCenterTest, IdSequencesWrap) {
    kbtest::RecordingLogger logger;
    struct Case {
        const char* name;
        uint32_t repeatSeq;
        uint32_t oneShotSeq;
        bool repeat;
        long expected;
        const char* warning;
    };
    // A sequence holds the last id given out, so 9999998 yields 9999999. From 9999999 the next
    // step reaches the limit and restarts at 10000 with a warning. One-shot 2147483647 plus one
    // reads as -2147483648 and is still a valid id, so callers cannot take every negative result
    // for a refusal.
    const Case cases[] = {
        {"last repeating id before the limit", 9999998, 0, true, 9999999, nullptr},
        {"repeating id at the limit restarts at 10000", 9999999, 0, true, 10000,
         "STC_FUNC _repeatTimerIdSeq exceed 10000000"},
        {"one-shot id above int32 reads negative", 0, 2147483647u, false, -2147483647L - 1, nullptr},
        {"one-shot id wrapping to 0 restarts at 10000001", 0, 0xFFFFFFFFu, false, 10000001,
         "STC_FUNC _timerIdSeq exceed"},
    };
    for (const Case& c : cases) {
        Access::setSequences(*center, c.repeatSeq, c.oneShotSeq);
        EXPECT_EQ(center->addTimer(task([] {}), 10, c.repeat), c.expected) << c.name;
        if (c.warning) {
            EXPECT_TRUE(logger.contains(c.warning)) << c.name;
        }
    }
    // Counting goes on from the restart value.
    Access::setSequences(*center, 9999999, 0);
    center->addTimer(task([] {}), 10, true);
    EXPECT_EQ(center->addTimer(task([] {}), 10, true), 10001);
}

TEST_F(ManualCenterTest, RepeatingTimerWithIntervalZeroIsRefused) {
    kbtest::RecordingLogger logger;
    std::atomic<int> deleted{0};
    EXPECT_EQ(center->addTimer(task([] {}, nullptr, &deleted), 0, true), -1);
    // The centre owns the work even when it refuses the timer, so the caller must not delete it
    // again.
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_TRUE(logger.contains("interval 0 refused"));
    EXPECT_TRUE(Access::pending(*center).empty());
    // A one-shot timer with interval 0 is simply due at once.
    EXPECT_GT(center->addTimer(task([this] { record("now"); }), 0, false), 0);
    Access::runPass(*center);
    EXPECT_EQ(firedSoFar(), std::vector<std::string>{"now"});
}

TEST_F(ManualCenterTest, WaitTimes) {
    // With nothing pending the wait is capped at 3600000 ms, which is one hour; the timer two
    // hours away below meets the same cap.
    EXPECT_EQ(Access::waitTime(*center, 1000), 3600000u);
    center->addTimer(task([] {}), 250, false);
    EXPECT_EQ(Access::waitTime(*center, 1000), 250u);
    EXPECT_EQ(Access::waitTime(*center, 1250), 0u);
    // An overdue timer gives 0. A plain unsigned subtraction of 5000 from 1250 would wrap to a
    // huge wait.
    EXPECT_EQ(Access::waitTime(*center, 5000), 0u);
    auto far = Access::makeManual(&kbtest::fakeClock);
    far->addTimer(task([] {}), 7200000, false);
    EXPECT_EQ(Access::waitTime(*far, 1000), 3600000u);
}

TEST_F(ManualCenterTest, EqualDueTimesFireInInsertionOrder) {
    // Added first but due last, at 1020: the due time decides, and insertion order only settles
    // ties.
    center->addTimer(task([this] { record("late"); }), 20, false);
    for (const char* name : {"a", "b", "c", "d"}) {
        center->addTimer(task([this, name] { record(name); }), 10, false);
    }
    fakeNow() = 1010;
    Access::runPass(*center);
    EXPECT_EQ(firedSoFar(), (std::vector<std::string>{"a", "b", "c", "d"}));
    fakeNow() = 1020;
    Access::runPass(*center);
    EXPECT_EQ(firedSoFar().back(), "late");
    EXPECT_TRUE(Access::pending(*center).empty());
}

TEST_F(ManualCenterTest, DelayedRepeatingTimerFiresOnceAndReArmsOnItsSchedule) {
    std::atomic<int> runs{0};
    const long id = center->addTimer(task([&] { ++runs; }), 10, true);
    fakeNow() = 1035;  // three and a half intervals late
    Access::runPass(*center);
    EXPECT_EQ(runs.load(), 1);
    auto pending = Access::pending(*center);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, id);
    // Due times stay on the grid 1010, 1020, 1030 and so on set when the timer was added. At 1035
    // three of them have passed; the timer fires once and moves to 1040, not to 1035 plus 10.
    EXPECT_EQ(pending[0].dueMs, 1040u);
    EXPECT_EQ(Access::waitTime(*center, 1035), 5u);

    // Landing exactly on a due time leaves it due at once for the next pass.
    fakeNow() = 1050;
    Access::runPass(*center);
    // The firing due at 1040 moves on to 1050, which equals the current time. That point is kept
    // and not skipped in favour of 1060.
    EXPECT_EQ(Access::pending(*center)[0].dueMs, 1050u);
    EXPECT_EQ(Access::waitTime(*center, 1050), 0u);
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(ManualCenterTest, StoppingATimerWaitingInTheDueListPreventsItsFiring) {
    // Captured by reference, because the id is known only after the first timer's work has been
    // created.
    long second = 0;
    center->addTimer(task([&] {
                         record("first");
                         center->stopScheduledTasks(second);
                     }),
                     10, false);
    second = center->addTimer(task([this] { record("second"); }), 10, true);
    fakeNow() = 1010;
    // Both timers are due in this pass, so the second already waits in the due list while the
    // first runs. Stopping has to take it out of there as well as out of the pending timers.
    Access::runPass(*center);
    EXPECT_EQ(firedSoFar(), std::vector<std::string>{"first"});
    EXPECT_TRUE(Access::pending(*center).empty());
    EXPECT_EQ(Access::dueCount(*center), 0u);
}

TEST_F(ManualCenterTest, WorkThatStopsItsOwnTimerCompletesAndLosesNoOtherFiring) {
    long self = 0;
    self = center->addTimer(task([&] {
                                // A stop made from inside the timer's own work must not wait for
                                // that work, or it would wait for itself. The work object must
                                // also outlive this call, since the next statement still uses its
                                // captures.
                                center->stopScheduledTasks(self);
                                record("self done");
                            }),
                            10, true);
    center->addTimer(task([this] { record("other"); }), 10, false);
    fakeNow() = 1010;
    Access::runPass(*center);
    EXPECT_EQ(firedSoFar(), (std::vector<std::string>{"self done", "other"}));
    EXPECT_TRUE(Access::pending(*center).empty());
}

// The passes run on their own thread here, standing in for "stc_thread".
TEST_F(ManualCenterTest, StopFromAnotherThreadWaitsForTheRunningFiringOfThatTimer) {
    kbtest::Gate gate;
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};
    const long id = center->addTimer(task([&] {
                                         running = true;
                                         gate.wait();
                                         finished = true;
                                     }),
                                     10, true);
    fakeNow() = 1010;
    std::thread timerThread([&] { Access::runPass(*center); });
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    std::atomic<bool> finishedAtReturn{false};
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        center->stopScheduledTasks(id);
        // Read straight after the stop returns, so it is true only if the stop waited for the
        // work's last statement.
        finishedAtReturn = finished.load();
        returned = true;
    });
    // Gives a stop that fails to wait the time to return. A stopper thread that starts late cannot
    // cause a false failure, only a weaker check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    gate.open();
    stopper.join();
    timerThread.join();
    EXPECT_TRUE(finishedAtReturn.load());
    EXPECT_TRUE(Access::pending(*center).empty());
}

// Timer work runs without the centre's locks: while it waits for a lock that
// another thread holds, that thread can still add and stop other timers.
TEST_F(ManualCenterTest, WorkWaitingForALockDoesNotBlockOtherThreadsTimerCalls) {
    std::mutex ownerLock;
    std::atomic<bool> running{false};
    center->addTimer(task([&] {
                         running = true;
                         std::lock_guard<std::mutex> lock(ownerLock);
                         record("work");
                     }),
                     10, false);
    // Due at 1500, so the pass at 1010 leaves it alone and the calls below concern a timer that is
    // not firing.
    const long other = center->addTimer(task([] {}), 500, true);
    // Taken before the pass starts, so the work is certain to block on it.
    std::unique_lock<std::mutex> held(ownerLock);
    fakeNow() = 1010;
    std::thread timerThread([&] { Access::runPass(*center); });
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        center->stopScheduledTasks(other);
        center->addTimer(task([] {}), 500, false);
        returned = true;
    });
    // The limit turns a deadlock into a reported failure, where joining the threads would hang for
    // good.
    if (!eventually([&] { return returned.load(); }, std::chrono::milliseconds(20000))) {
        ADD_FAILURE() << "timer calls wait for timer work that waits for their caller";
        std::fflush(stdout);
        std::_Exit(1);  // both threads are stuck; nothing can be joined
    }
    held.unlock();
    caller.join();
    timerThread.join();
    EXPECT_EQ(firedSoFar(), std::vector<std::string>{"work"});
    // The fired one-shot and the stopped timer are gone; what remains is the timer added while the
    // work was blocked.
    EXPECT_EQ(Access::pending(*center).size(), 1u);
}

TEST_F(ManualCenterTest, OneShotWorkIsDeletedAfterFiringAndStoppedWorkAtOnce) {
    std::atomic<int> deleted{0};
    center->addTimer(task([] {}, nullptr, &deleted), 10, false);
    const long stopped = center->addTimer(task([] {}, nullptr, &deleted), 10, true);
    center->stopScheduledTasks(stopped);
    // Only the stopped timer's work is gone at this point, before any pass has run; the one-shot's
    // follows once it has fired.
    EXPECT_EQ(deleted.load(), 1);
    center->stopScheduledTasks(424242);  // unknown id: nothing happens
    fakeNow() = 1010;
    Access::runPass(*center);
    EXPECT_EQ(deleted.load(), 2);
}

TEST_F(ManualCenterTest, ResetReArmsToNowPlusInterval) {
    const long id = center->addTimer(task([] {}), 100, true);
    fakeNow() = 1070;
    Access::reset(*center, id);
    // Counted from the moment of the reset: 1070 plus 100 gives 1170, where the original due time
    // was 1100.
    EXPECT_EQ(Access::pending(*center)[0].dueMs, 1170u);
    Access::reset(*center, 999);  // absent: nothing
}

TEST_F(ManualCenterTest, StopForObjectRemovesEveryTimerOfTheObject) {
    int objectA = 0;
    int objectB = 0;
    center->addTimer(task([] {}, &objectA), 10, true);
    const long kept = center->addTimer(task([] {}, &objectB), 10, true);
    center->addTimer(task([] {}, &objectA), 20, false);
    Access::stopForObject(*center, &objectA);
    // A null object must not match everything; the timer of objectB has to survive this call.
    Access::stopForObject(*center, nullptr);
    const auto pending = Access::pending(*center);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, kept);
}

TEST_F(ManualCenterTest, LoopTimersPostCopiesToTheirLoop) {
    TaskLoop loop("kb_timer");
    TaskLoopTestAccess::setTimerCenter(loop, center.get());
    loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
    std::atomic<int> runs{0};
    std::atomic<int> deleted{0};
    const long id = TaskLoopTestAccess::addTimer(loop, task([&] { ++runs; }, nullptr, &deleted), 10,
                                                 true);
    ASSERT_GT(id, 0);
    fakeNow() = 1010;
    // The pass runs on this thread but only posts to the loop, so the results are waited for
    // below. A timer fires at most once per pass, hence two passes for two runs.
    Access::runPass(*center);
    fakeNow() = 1020;
    Access::runPass(*center);
    ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
    // Each firing posted a copy; the timer's own work is still held.
    ASSERT_TRUE(eventually([&] { return deleted.load() == 2; }));

    loop.stopTimer(id);
    EXPECT_TRUE(Access::pending(*center).empty());
    // Two posted copies plus the timer's own work, which is deleted by the time stopTimer returns.
    EXPECT_EQ(deleted.load(), 3);

    TaskLoopTestAccess::addTimer(loop, task([] {}), 10, true);
    loop.stop();  // a stopped loop keeps no timers
    EXPECT_TRUE(Access::pending(*center).empty());
}

// The work captures locals of this test while the centre outlives it, so the one-shot must have
// fired and the repeating timer must be stopped before the test returns.
TEST(TimerThreadTest, TimersFireOnStcThread) {
    std::mutex mutex;
    std::string threadName;
    int timerSlackNs = -1;
    std::atomic<int> oneShot{0};
    ScheduledTaskCenter::getInstance()->addTimer(task([&] {
                                                     char name[16] = {};
                                                     pthread_getname_np(pthread_self(), name,
                                                                        sizeof(name));
                                                     // Timer slack belongs to the calling thread, so it
                                                     // has to be read from inside the work.
                                                     const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
                                                     std::lock_guard<std::mutex> lock(mutex);
                                                     threadName = name;
                                                     timerSlackNs = slack;
                                                     ++oneShot;
                                                 }),
                                                 5, false);
    std::atomic<int> repeats{0};
    const long id = ScheduledTaskCenter::getInstance()->addTimer(task([&] { ++repeats; }), 2, true);
    ASSERT_TRUE(eventually([&] { return oneShot.load() == 1 && repeats.load() >= 3; }));
    ScheduledTaskCenter::getInstance()->stopScheduledTasks(id);
    // The counter is raised while the work still holds this lock, so taking it here also waits
    // until the work has let go of the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(threadName, "stc_thread");
    // The kernel's default slack would make every firing up to 50 us late.
    EXPECT_EQ(timerSlackNs, 1);
}
