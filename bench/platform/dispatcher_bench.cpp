// Cross-thread runOnUiThread: post-to-run latency and throughput.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/utils-win.h"

namespace {

using Clock = std::chrono::steady_clock;

// One worker posts a closure stamped with its post time; the UI thread (this
// one) runs its event loop until the closure has run. Reports p50/p99 in us.
void BM_PostToRunLatency(benchmark::State& state) {
    std::vector<double> latenciesUs;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        double latency = 0;
        std::thread poster([&] {
            auto posted = Clock::now();
            utils::runOnUiThread([&, posted] {
                latency = std::chrono::duration<double, std::micro>(Clock::now() - posted).count();
                done = true;
            });
        });
        while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        poster.join();
        latenciesUs.push_back(latency);
    }
    std::sort(latenciesUs.begin(), latenciesUs.end());
    if (!latenciesUs.empty()) {
        state.counters["p50_us"] = latenciesUs[latenciesUs.size() / 2];
        state.counters["p99_us"] = latenciesUs[std::min(latenciesUs.size() - 1, latenciesUs.size() * 99 / 100)];
    }
}
BENCHMARK(BM_PostToRunLatency)->UseRealTime();

// `threads` workers post 10,000 closures in all; items/s is the throughput.
void BM_PostThroughput(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    constexpr int kTotal = 10000;
    for (auto _ : state) {
        int ran = 0;
        std::vector<std::thread> posters;
        for (int t = 0; t < threads; ++t)
            posters.emplace_back([&] {
                for (int i = 0; i < kTotal / threads; ++i) utils::runOnUiThread([&] { ++ran; });
            });
        while (ran < (kTotal / threads) * threads) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        for (auto& p : posters) p.join();
    }
    state.SetItemsProcessed(state.iterations() * (kTotal / threads) * threads);
}
BENCHMARK(BM_PostThroughput)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    utils::initUiMessageWindow();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
