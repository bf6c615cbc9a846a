/*
 * Exercises the keelbase thread, semaphore, mutex, shared pointer and runnable wrappers with real
 * Linux threads. Most thread tests start a body that records what the kernel says about it in a
 * BodyState and then blocks on a gate. The test waits for the run counter, inspects the live
 * thread, opens the gate and joins with waitForStop(). That join has to come before the state
 * leaves scope, because the body holds a plain pointer to it. The semaphore tests rely on wait()
 * returning 0 for a count taken and 1 for a time-out.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "keelbase/sync.h"
#include "keelbase/thread.h"
#include "test_helpers.h"

using namespace RV;
using kbtest::Gate;
using kbtest::eventually;

namespace {

// Shared between a test and its body. The plain fields have no lock: the body writes them before
// it raises `runs`, so a test may read them only after it has seen `runs` at 1 or has joined the
// thread.
struct BodyState {
    Gate gate;
    std::atomic<long> seenId{0};
    std::atomic<int> runs{0};
    std::string comm;
    int policy = -1;
    int nice = 0;
};

void* blockingBody(void* arg) {
    auto* state = static_cast<BodyState*>(arg);
    state->seenId = ::gettid();
    // The name is kept per thread, so the path goes through the thread's own id; /proc/self/comm
    // would give the main thread's name.
    std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
    std::getline(in, state->comm);
    state->policy = sched_getscheduler(0);
    // Linux keeps the nice value per thread, which is why a thread id is passed where the call
    // speaks of a process.
    state->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    // Must follow the writes above: the atomic increment publishes them to the waiting test.
    ++state->runs;
    state->gate.wait();
    return nullptr;
}

void* countingBody(void* arg) {
    ++*static_cast<std::atomic<int>*>(arg);
    return nullptr;
}

}  // namespace

TEST(ThreadTest, IdFollowsTheThreadThroughItsLife) {
    Thread thread;
    // Zero means there is nothing to join: the id reads so before the first start and again after
    // waitForStop().
    EXPECT_EQ(thread.getThreadID(), 0);
    EXPECT_TRUE(thread.isStopped());

    BodyState state;
    ASSERT_TRUE(thread.start(&blockingBody, &state, "kb_life", THREAD_PRIORITY_NORMAL_LEVEL));
    ASSERT_TRUE(eventually([&] { return state.runs.load() == 1; }));
    EXPECT_EQ(thread.getThreadID(), state.seenId.load());
    EXPECT_GT(thread.getThreadID(), 0);
    EXPECT_TRUE(thread.isStart());
    EXPECT_FALSE(thread.isStopped());
    EXPECT_EQ(thread.getName(), "kb_life");
    EXPECT_EQ(state.comm, "kb_life");

    thread.stop();
    // stop() is only a request. The gate is still shut, so the body is still running while
    // isStopped() already reads true; isStart() is the one that follows the body's real end.
    EXPECT_TRUE(thread.isStopping());
    EXPECT_TRUE(thread.isStopped());
    state.gate.open();
    // The body ends by itself: the id reads -1 until somebody joins.
    ASSERT_TRUE(eventually([&] { return !thread.isStart(); }));
    EXPECT_EQ(thread.getThreadID(), Thread::INVALID_THREAD_ID);
    // The name goes when the body ends, before the join, unlike the id, which needs waitForStop()
    // to return to zero.
    EXPECT_EQ(thread.getName(), "");
    thread.waitForStop();
    EXPECT_EQ(thread.getThreadID(), 0);

    // A joined thread can be started again.
    std::atomic<int> count{0};
    // The earlier stop() does not carry over into the new run. No polling is needed here, since
    // the join guarantees the body has finished before `count` is read.
    ASSERT_TRUE(thread.start(&countingBody, &count, "kb_again", THREAD_PRIORITY_NORMAL_LEVEL));
    thread.waitForStop();
    EXPECT_EQ(count.load(), 1);
    EXPECT_EQ(thread.getThreadID(), 0);
}

TEST(ThreadTest, SecondStartIsRefusedWithBothNames) {
    kbtest::RecordingLogger logger;
    Thread thread;
    BodyState state;
    ASSERT_TRUE(thread.start(&blockingBody, &state, "kb_first", THREAD_PRIORITY_NORMAL_LEVEL));
    std::atomic<int> count{0};
    // The first body is held by its gate, so this refusal does not depend on timing. The checks
    // after the join show that the refused body never ran and the first ran once.
    EXPECT_FALSE(thread.start(&countingBody, &count, "kb_second", THREAD_PRIORITY_NORMAL_LEVEL));
    EXPECT_TRUE(logger.contains("start thread kb_second failed, already started as kb_first"));
    EXPECT_TRUE(thread.isStart());
    EXPECT_EQ(thread.getName(), "kb_first");
    state.gate.open();
    thread.waitForStop();
    EXPECT_EQ(count.load(), 0);
    EXPECT_EQ(state.runs.load(), 1);
}

TEST(ThreadTest, WaitForStopOnANeverStartedThreadReturnsAtOnce) {
    Thread thread;
    thread.waitForStop();
    EXPECT_EQ(thread.getThreadID(), 0);
    EXPECT_FALSE(thread.isStart());
}

TEST(ThreadTest, LongNamesAreCutToWhatLinuxKeeps) {
    Thread thread;
    BodyState state;
    ASSERT_TRUE(thread.start(&blockingBody, &state, "fr_a_rather_long_loop_name",
                             THREAD_PRIORITY_NORMAL_LEVEL));
    ASSERT_TRUE(eventually([&] { return state.runs.load() == 1; }));
    // Linux keeps 15 characters and a terminator, so the 26-character name loses its last 11; the
    // Thread object still reports it whole.
    EXPECT_EQ(state.comm, "fr_a_rather_lon");
    EXPECT_EQ(thread.getName(), "fr_a_rather_long_loop_name");
    state.gate.open();
    thread.waitForStop();  // the body still uses `state` until it ends
}

TEST(ThreadTest, PrioritiesMapToLinuxScheduling) {
    {
        Thread thread;
        BodyState state;
        ASSERT_TRUE(thread.start(&blockingBody, &state, "kb_idle", THREAD_PRIORITY_IDLE_LEVEL));
        ASSERT_TRUE(eventually([&] { return state.runs.load() == 1; }));
        EXPECT_EQ(state.policy, SCHED_IDLE);
        state.gate.open();
        thread.waitForStop();
    }
    {
        // Created before the start so that a warning logged while the thread is being set up is
        // captured.
        kbtest::RecordingLogger logger;
        Thread thread;
        BodyState state;
        ASSERT_TRUE(thread.start(&blockingBody, &state, "kb_critical",
                                 THREAD_PRIORITY_TIME_CRITICAL_LEVEL));
        ASSERT_TRUE(eventually([&] { return state.runs.load() == 1; }));
        state.gate.open();
        thread.waitForStop();
        // Either the process may raise priorities, or it is told it may not.
        const bool warned = logger.contains("update thread kb_critical priority failed");
        EXPECT_TRUE(state.nice == -20 || warned) << "nice=" << state.nice;
        // Even the highest level stays in the normal scheduling class; it is expressed through the
        // nice value, not a real-time policy.
        EXPECT_EQ(state.policy, SCHED_OTHER);
    }
}

namespace {
struct Worker {
    std::atomic<int> calls{0};
    void work() { ++calls; }
};
}  // namespace

TEST(ThreadTest, MemberFunctionFormRunsTheMember) {
    Worker worker;
    Thread thread;
    ASSERT_TRUE(thread.start(&worker, &Worker::work, "kb_member", THREAD_PRIORITY_NORMAL_LEVEL));
    thread.waitForStop();
    EXPECT_EQ(worker.calls.load(), 1);
}

TEST(SemaphoreTest, TimedWaits) {
    Semaphore sem;
    EXPECT_EQ(sem.wait(0), 1);
    sem.post();
    EXPECT_EQ(sem.wait(0), 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sem.wait(30), 1);
    // The clock is read before the wait begins, so a wait that gives up early fails here, while a
    // slow machine can only lengthen the span.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sem.post();
    });
    // The limit is just a ceiling: the post comes after about 5 ms and must end the wait with 0
    // long before 10 s.
    EXPECT_EQ(sem.wait(10000), 0);
    poster.join();
    sem.post();
    EXPECT_EQ(sem.wait(), 0);
}

TEST(SemaphoreTest, CountStopsAtTheMaximum) {
    Semaphore sem;
    for (uint32_t i = 0; i < Semaphore::kMaxCount; ++i) ASSERT_TRUE(sem.post());
    EXPECT_FALSE(sem.post());
    // Exactly kMaxCount counts come out, so the refused post neither added one nor wrapped the
    // counter.
    for (uint32_t i = 0; i < Semaphore::kMaxCount; ++i) ASSERT_EQ(sem.wait(0), 0);
    EXPECT_EQ(sem.wait(0), 1);
}

// Posters and waiters race, the waiters with limits short enough to time out
// while posts arrive: every count posted is taken exactly once, by a waiter or
// by the final sweep.
TEST(SemaphoreTest, CountsSurviveRacingPostsAndTimeOuts) {
    // 60000 posts in all stay below the maximum even if no waiter keeps up.
    constexpr int kPosters = 3;
    constexpr int kPostsEach = 20000;
    constexpr int kWaiters = 3;
    Semaphore sem;
    std::atomic<int> taken{0};
    std::atomic<bool> postingDone{false};
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        // `w` is captured by value because the loop changes it while the thread is running.
        waiters.emplace_back([&, w] {
            while (!postingDone.load()) {
                // Two waiters block and time out; one only takes what is there.
                const int result = w < 2 ? sem.wait(1) : sem.wait(0);
                if (result == 0) ++taken;
            }
        });
    }
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&] {
            // A failed ASSERT in a lambda leaves only that lambda, so one poster stops and the
            // final total shows the shortfall.
            for (int i = 0; i < kPostsEach; ++i) ASSERT_TRUE(sem.post());
        });
    }
    for (auto& t : posters) t.join();
    // Set only after every poster has joined. A waiter may then leave with counts still in the
    // semaphore, and the sweep collects them once no other thread touches it.
    postingDone = true;
    for (auto& t : waiters) t.join();
    while (sem.wait(0) == 0) ++taken;
    EXPECT_EQ(taken.load(), kPosters * kPostsEach);
    EXPECT_EQ(sem.wait(0), 1);
}

TEST(SemaphoreTest, BlockedWaitersAreEachWokenByOnePost) {
    Semaphore sem;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(sem.wait(), 0);
            ++woken;
        });
    }
    // Long enough for the waiters to spin out and block.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 0);
    for (int i = 1; i <= 4; ++i) {
        sem.post();
        // Waiting for each wake before the next post ties one post to one waiter; a lost wake-up
        // shows as a time-out at that step.
        EXPECT_TRUE(eventually([&] { return woken.load() == i; }));
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(sem.wait(0), 1);
}

TEST(MutexTest, IsRecursive) {
    Mutex mutex;
    EXPECT_TRUE(mutex.lock());
    EXPECT_TRUE(mutex.lock());
    EXPECT_TRUE(mutex.unlock());
    EXPECT_TRUE(mutex.unlock());
    // Both locks are held at once by this thread, one built from a reference and one from a
    // pointer, and are released in reverse order before the mutex goes.
    ScopedLock a(mutex);
    ScopedLock b(&mutex);
}

TEST(SharedPtrTest, LastCopyOnAnyThreadDeletesOnce) {
    std::atomic<int> deleted{0};
    {
        SharedPtr<Runnable> ptr(kbtest::task([] {}, nullptr, &deleted));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // Each closure holds its own copy of `ptr`, and each pass adds two more references and
            // drops them, so four threads change the count concurrently.
            threads.emplace_back([ptr] {
                for (int i = 0; i < 1000; ++i) {
                    SharedPtr<Runnable> copy(ptr);
                    SharedPtr<Runnable> other;
                    other = copy;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(ptr.useCount(), 1);
        EXPECT_EQ(deleted.load(), 0);
    }
    EXPECT_EQ(deleted.load(), 1);
}

TEST(RunnableTest, StandardWrappers) {
    int arg = 0;
    CFuncWrapper wrapper([](void* p) -> void* { ++*static_cast<int*>(p); return nullptr; }, &arg);
    EXPECT_EQ(wrapper.getObject(), &arg);
    EXPECT_STREQ(wrapper.getClassInfo(), "RV::CFuncWrapper::getClassInfo");
    std::unique_ptr<Runnable> copy(wrapper.clone());
    copy->run();
    wrapper.run();
    // The clone carries the same `arg` pointer, so both runs raise the one integer: 0 to 1 to 2.
    EXPECT_EQ(arg, 2);

    Worker worker;
    Functor0<Worker> f0(&worker, &Worker::work);
    EXPECT_EQ(f0.getObject(), &worker);
    EXPECT_NE(std::string(f0.getClassInfo()).find("Worker"), std::string::npos);
    std::unique_ptr<Runnable> f0copy(f0.clone());
    f0copy->run();
    EXPECT_EQ(worker.calls.load(), 1);

    struct Sink {
        int total = 0;
        void take(std::shared_ptr<int>& value) { total += *value; }
    } sink;
    auto payload = std::make_shared<int>(5);
    std::unique_ptr<Runnable> f1(makeFunctor1(&sink, &Sink::take, payload));
    std::unique_ptr<Runnable> f1copy(f1->clone());
    // One reference is the local, one is stored in f1 and one in its clone: the functor keeps the
    // argument by value and clone() copies it.
    EXPECT_EQ(payload.use_count(), 3);
    f1->run();
    f1copy->run();
    // Running does not use up the stored argument: each functor adds 5, and the references go only
    // when the functors are deleted.
    EXPECT_EQ(sink.total, 10);
    EXPECT_EQ(f1->getObject(), &sink);
    f1.reset();
    f1copy.reset();
    EXPECT_EQ(payload.use_count(), 1);
}
