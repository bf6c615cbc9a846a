// Task loop: cross-thread post-to-run latency (goal: p50 < 20 us, p99 < 200 us)
// and items per second with one and four producers (goal: at least 1M items/s
// with one producer).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "keelbase/task_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures a task loop from the posting side: tasks run on the loop and report back through
// atomics that live in the benchmark function. For latency, one stamped task is in flight at a
// time, so no sample includes waiting behind another. For throughput, producers post in bulk and a
// shared counter tells when the loop has caught up. The tasks hold raw pointers to locals, so an
// iteration ends only after its tasks have reported.
class StampTask : public RV::Runnable {
public:
    StampTask(Clock::time_point posted, std::vector<int64_t>* samples, std::atomic<bool>* done)
        : m_posted(posted), m_samples(samples), m_done(done) {}
    void run() override {
        m_samples->push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - m_posted).count());
        // Stored last: the release pairs with the waiter's acquire, so the sample is already in
        // place when the waiter moves on and its flag goes out of scope.
        m_done->store(true, std::memory_order_release);
    }
    const char* getClassInfo() override { return "StampTask"; }

private:
    Clock::time_point m_posted;
    std::vector<int64_t>* m_samples;
    std::atomic<bool>* m_done;
};

class CountTask : public RV::Runnable {
public:
    explicit CountTask(std::atomic<int64_t>* count) : m_count(count) {}
    // Relaxed order is enough because the counter publishes no other data.
    void run() override { m_count->fetch_add(1, std::memory_order_relaxed); }
    const char* getClassInfo() override { return "CountTask"; }

private:
    std::atomic<int64_t>* m_count;
};

void BM_TaskLoopPostToRunLatency(benchmark::State& state) {
    RV::TaskLoop loop("bench_latency");
    loop.start(RV::THREAD_PRIORITY_NORMAL_LEVEL);
    std::vector<int64_t> samples;
    // Room for 1,048,576 samples up front, so regrowing the vector does not disturb the run.
    samples.reserve(1 << 20);
    for (auto _ : state) {
        std::atomic<bool> done{false};
        loop.postItem(new StampTask(Clock::now(), &samples, &done), false, false, 0);
        while (!done.load(std::memory_order_acquire)) {
        }
    }
    loop.stop();
    // Samples are in nanoseconds, so 15000 is reported as 15 us.
    state.counters["p50_us"] = kbbench::percentile(samples, 0.50) / 1000.0;
    state.counters["p99_us"] = kbbench::percentile(samples, 0.99) / 1000.0;
}
BENCHMARK(BM_TaskLoopPostToRunLatency)->UseRealTime();

void BM_TaskLoopThroughput(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    constexpr int kItemsPerProducer = 5000;
    RV::TaskLoop loop("bench_items");
    loop.start(RV::THREAD_PRIORITY_NORMAL_LEVEL);
    // Keep the backlog warnings out of the measurement.
    loop.setQueueMonitorParam(1u << 30, 10);
    std::atomic<int64_t> count{0};
    int64_t total = 0;
    for (auto _ : state) {
        // The count is not reset between iterations, so the target is relative: four producers
        // starting at 20,000 wait for 40,000.
        const int64_t target = count.load() + int64_t{producers} * kItemsPerProducer;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                for (int i = 0; i < kItemsPerProducer; ++i) {
                    loop.postItem(new CountTask(&count), false, false, 0);
                }
            });
        }
        // Joining proves only that everything was posted; the loop may still have items to run,
        // hence the wait on the count.
        for (auto& t : threads) t.join();
        while (count.load(std::memory_order_relaxed) < target) std::this_thread::yield();
        total += int64_t{producers} * kItemsPerProducer;
    }
    loop.stop();
    state.SetItemsProcessed(total);
}
BENCHMARK(BM_TaskLoopThroughput)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
