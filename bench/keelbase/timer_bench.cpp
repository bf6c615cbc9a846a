// Timer thread: firing jitter (goal: p99 < 1 ms) and the cost of adding a
// timer while 1000 others are live.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "bench_util.h"
#include "keelbase/scheduled_task_center.h"
#include "keelbase/system_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures a timer centre in two ways: how late a short timer fires, and what one add costs among
// many live timers. For lateness, the task stores the time it ran in an atomic and the benchmark
// thread spins on it, then compares that time with the expected due time. For the add cost, the
// timers do nothing and are stopped by id.
class FireTask : public RV::Runnable {
public:
    explicit FireTask(std::atomic<int64_t>* firedNs) : m_firedNs(firedNs) {}
    void run() override {
        m_firedNs->store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    }
    const char* getClassInfo() override { return "FireTask"; }

private:
    std::atomic<int64_t>* m_firedNs;
};

class IdleTask : public RV::Runnable {
public:
    void run() override {}
    const char* getClassInfo() override { return "IdleTask"; }
};

void BM_TimerFiringJitter(benchmark::State& state) {
    auto* center = RV::ScheduledTaskCenter::getInstance();
    constexpr uint32_t kIntervalMs = 2;
    std::vector<int64_t> lateUs;
    for (auto _ : state) {
        // Zero means not fired yet; the task overwrites it with the clock's tick count.
        std::atomic<int64_t> fired{0};
        // The centre's due time: its millisecond clock at the add plus the interval.
        const uint64_t dueMs = RV::SystemUtil::getCPUTime() + kIntervalMs;
        center->addTimer(new FireTask(&fired), kIntervalMs, false);
        while (fired.load(std::memory_order_acquire) == 0) {
        }
        const auto firedAt = Clock::time_point(Clock::duration(fired.load()));
        // The difference holds only while getCPUTime and steady_clock count from the same starting
        // point. A timer that fires early gives a negative value.
        const auto late = firedAt - Clock::time_point(std::chrono::milliseconds(dueMs));
        lateUs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(late).count());
    }
    state.counters["p50_late_us"] = kbbench::percentile(lateUs, 0.50);
    state.counters["p99_late_us"] = kbbench::percentile(lateUs, 0.99);
}
BENCHMARK(BM_TimerFiringJitter)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TimerAddWith1000Live(benchmark::State& state) {
    auto* center = RV::ScheduledTaskCenter::getInstance();
    std::vector<long> live;
    // An interval of 3,600,000 ms is one hour, so these timers stay pending during the run.
    for (int i = 0; i < 1000; ++i) live.push_back(center->addTimer(new IdleTask(), 3600000, true));
    for (auto _ : state) {
        const long id = center->addTimer(new IdleTask(), 3600000, false);
        // Stopping the new timer is left out of the timing and brings the live set back to 1000
        // before the next add.
        state.PauseTiming();
        center->stopScheduledTasks(id);
        state.ResumeTiming();
    }
    // The centre comes from getInstance and is not owned here, so the timers are removed
    // explicitly.
    for (long id : live) center->stopScheduledTasks(id);
}
BENCHMARK(BM_TimerAddWith1000Live);

}  // namespace
