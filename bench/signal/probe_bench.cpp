// The proxy probe over loopback against 1, 16 and 64 stand-in proxies, each
// answering every Ping at once, with the service's one-second window.
// Counters: wall_ms and window_x (wall time over the window; the goal is at
// most 1.05), cpu_pct (CPU of the probing thread, from getrusage, as a share
// of one core over the wall time; the goal is below 5). The baseline is a bare
// thread that only sleeps through the same window in 20 ms poll() waits.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "signal/ping-check.h"
#include "standin/signal_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using standin::SignalPeer;

double threadCpuMs(bool sysOnly = false) {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    if (sysOnly) return r.ru_stime.tv_sec * 1e3 + r.ru_stime.tv_usec / 1e3;
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

void report(benchmark::State& state, double wallMs, double cpuMs) {
    const double n = static_cast<double>(state.iterations());
    const double windowMs = static_cast<double>(PingChecker::Timings{}.window.count());
    state.counters["wall_ms"] = wallMs / n;
    state.counters["window_x"] = wallMs / n / windowMs;
    state.counters["cpu_pct"] = wallMs > 0 ? 100.0 * cpuMs / wallMs : 0;
}

void BM_ProbeWindow(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    std::vector<std::unique_ptr<SignalPeer>> peers;
    auto list = std::make_shared<RESULT_CONFIGS_PROXY_LIST>();
    for (size_t i = 0; i < count; ++i) {
        peers.push_back(std::make_unique<SignalPeer>());
        if (!peers.back()->start()) {
            state.SkipWithError("stand-in proxy did not start");
            return;
        }
        list->data.push_back({"127.0.0.1", peers.back()->port()});
    }
    double wallMs = 0;
    double cpuMs = 0;
    double sysMs = 0;
    for (auto _ : state) {
        const double sys0 = threadCpuMs(true);
        auto out = std::make_shared<PingChecker::Address>();
        const double cpu0 = threadCpuMs();
        const auto t0 = Clock::now();
        const bool ok = PingChecker::findBestAddress(list, out);
        wallMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        cpuMs += threadCpuMs() - cpu0;
        sysMs += threadCpuMs(true) - sys0;
        if (!ok) state.SkipWithError("no proxy answered");
    }
    report(state, wallMs, cpuMs);
    state.counters["sys_share"] = cpuMs > 0 ? sysMs / cpuMs : 0;
}
BENCHMARK(BM_ProbeWindow)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareWindow(benchmark::State& state) {
    double wallMs = 0;
    double cpuMs = 0;
    const auto window = PingChecker::Timings{}.window;
    for (auto _ : state) {
        const double cpu0 = threadCpuMs();
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < window) ::poll(nullptr, 0, 20);
        wallMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        cpuMs += threadCpuMs() - cpu0;
    }
    report(state, wallMs, cpuMs);
}
BENCHMARK(BM_BareWindow)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The probe's lines go to a log file, as in the client, not to a terminal.
    google::InitGoogleLogging(argv[0]);
    char dir[] = "/tmp/probe_bench.XXXXXX";
    if (::mkdtemp(dir)) FLAGS_log_dir = dir;
    FLAGS_logtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_ERROR;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
