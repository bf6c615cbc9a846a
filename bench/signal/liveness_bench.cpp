// The signalling service's liveness work against the stand-in API and
// proxies, each beside its bare baseline in the same run:
//  - idle CPU of the heartbeat, the ping-check and the monitor (with the
//    connection thread reading the Ping answers) on a working link over a
//    window (10 s), beside the whole process idle for the same window
//    (goal: below 0.1 % of one core; the process figures are noisier, as
//    the stand-ins' own threads run in them too);
//  - a proxy that dies, to the client working on another proxy, against the
//    waits the rules impose: the reconnect delay and the probe window
//    (goal: at most 1.1x);
//  - request latency (handed to the business layer to read whole by the
//    proxy) across seamless switches, against the same requests on a steady
//    link between them (goal: p99 at most 2x).
// VL_SIGNAL_BENCH_QUICK=1 shortens the windows and periods for smoke runs.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <time.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include "cloudgame_client.pb.h"
#include "common/utils-win.h"
#include "service/event_service.h"
#include "service/signal-service.h"
#include "service/user-service.h"
#include "standin/business_api.h"
#include "standin/signal_peer.h"
#include "standin/standin_server.h"
#include "support/api_settings.h"
#include "support/qt_pump.h"
#include "support/temp_data_dir.h"
#include "support/smoke.h"
#include "support/fixed_biz_services.h"

namespace {

namespace pb = com::velarodn::proto;
using Clock = std::chrono::steady_clock;
using standin::SignalPeer;
using namespace std::chrono_literals;

constexpr int64_t kUid = 30003;

bool quick() {
    const char* q = std::getenv("VL_SIGNAL_BENCH_QUICK");
    return q && *q && *q != '0';
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds of this process's threads whose name begins with `prefix`
// (the scheduler's own nanosecond count, not the 10 ms tick).
double threadCpuSeconds(const std::string& prefix) {
    double total = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) != 0) continue;
        std::ifstream sched(base + "/schedstat");
        uint64_t ns = 0;
        sched >> ns;
        total += static_cast<double>(ns) / 1e9;
    }
    closedir(dir);
    return total;
}

// The API stand-in, created once; each benchmark scripts the list it needs.
struct Api {
    Api() : appData("vlsignalbench"), env("APPDATA", appData.path()) {
        server.start();
        api = std::make_unique<standin::BusinessApi>(server, "/api/");
        api->install();
        vltest::writeApiSettings({server.url("/api/"), server.url("/dev/"), false, "", ""});
        UserService::instance().set_current_uid(kUid);
    }
    vltest::TempDir appData;
    vltest::ScopedEnv env;
    standin::StandinServer server;
    std::unique_ptr<standin::BusinessApi> api;
};

Api& api() {
    static Api* a = new Api();
    return *a;
}

SignalServiceOptions serviceOptions() {
    SignalServiceOptions o;
    o.bizServices = vltest::fixedBizServices();
    o.loginCredentials = [] { return std::make_pair(kUid, std::string("tok-bench")); };
    if (quick()) {
        o.timings.reconnectDelay = 200ms;
        o.timings.probe.window = 150ms;
    }
    return o;
}

std::unique_ptr<SignalService> workingService(const SignalServiceOptions& options) {
    auto service = std::make_unique<SignalService>(options);
    EventService::instance()->publishLoginEvent(0, "", kUid);
    if (!vltest::pumpUntil([&] { return service->isConnected(); }, 15000)) return nullptr;
    return service;
}

void endService(std::unique_ptr<SignalService>& service) {
    service->disconnect();
    service->shutdown();
    vltest::pumpFor(20);
    service.reset();
}

void BM_IdleLivenessCpu(benchmark::State& state) {
    const auto window = quick() ? 1s : 10s;
    SignalPeer proxy;
    proxy.start();
    api().api->setProxyList({{"127.0.0.1", proxy.port()}});
    for (auto _ : state) {
        // The CPU share of the whole process over one window.
        const auto share = [&] {
            const double c0 = cpuSeconds();
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(window);
            return (cpuSeconds() - c0) / seconds(Clock::now() - t0);
        };
        // The process idle before and after: the baseline.
        const double idleBefore = share();
        auto service = workingService(serviceOptions());
        if (!service) {
            state.SkipWithError("no working link");
            return;
        }
        // Nothing is posted to the UI thread on a sound link: it sleeps too.
        vltest::pumpFor(200);  // the start-up's last posted work
        // The service's own threads: heartbeat, ping-check, monitor and the
        // connection that reads the Ping answers.
        const double sig0 = threadCpuSeconds("sig_");
        const auto w0 = Clock::now();
        const double workingShare = share();
        const double serviceShare = (threadCpuSeconds("sig_") - sig0) / seconds(Clock::now() - w0);
        endService(service);
        const double idleShare = (idleBefore + share()) / 2;

        state.counters["idle_pct"] = idleShare * 100;
        state.counters["working_pct"] = workingShare * 100;
        state.counters["process_delta_pct"] = (workingShare - idleShare) * 100;
        state.counters["liveness_pct"] = serviceShare * 100;
    }
    proxy.stop();
}
BENCHMARK(BM_IdleLivenessCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_ProxyKillToWorkingElsewhere(benchmark::State& state) {
    const SignalServiceOptions options = serviceOptions();
    const auto imposed = options.timings.reconnectDelay + options.timings.probe.window;
    std::vector<double> ratios;
    for (auto _ : state) {
        // Two proxies; the one the probe chose dies, the other stays.
        auto a = std::make_unique<SignalPeer>();
        auto b = std::make_unique<SignalPeer>();
        a->start();
        b->start();
        b->setPingEcho(SignalPeer::PingEcho(true, 3ms));
        api().api->setProxyList({{"127.0.0.1", a->port()}, {"127.0.0.1", b->port()}});
        auto service = workingService(options);
        if (!service) {
            state.SkipWithError("no working link");
            return;
        }
        const bool onA = service->currentProxyPort() == a->port();
        SignalPeer& dying = onA ? *a : *b;
        const uint16_t other = onA ? b->port() : a->port();
        const auto t0 = Clock::now();
        dying.stop();  // the proxy dies: its links end and its port refuses
        const bool ok = vltest::pumpUntil(
            [&] { return service->isConnected() && service->currentProxyPort() == other; }, 30000);
        const auto elapsed = Clock::now() - t0;
        state.SetIterationTime(seconds(elapsed));
        endService(service);
        a->stop();
        b->stop();
        if (!ok) {
            state.SkipWithError("never worked on the other proxy");
            return;
        }
        ratios.push_back(seconds(elapsed) / seconds(imposed));
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["imposed_ms"] = std::chrono::duration<double, std::milli>(imposed).count();
    state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["ratio_max"] = ratios.empty() ? 0 : ratios.back();
}
BENCHMARK(BM_ProxyKillToWorkingElsewhere)->Iterations(vlbench::iterations(3))->UseManualTime()->Unit(benchmark::kMillisecond);

// Sends numbered dequeue requests, one every `gap`, while `more` holds;
// returns number -> when it was handed over.
std::map<int64_t, Clock::time_point> sendWhile(SignalService& service, int64_t& next,
                                               const std::function<bool()>& more, std::chrono::microseconds gap) {
    std::map<int64_t, Clock::time_point> sent;
    while (more()) {
        const int64_t n = next++;
        const auto at = Clock::now();
        service.tcpBiz().doDequeueReq(static_cast<int32_t>(n));
        sent[n] = at;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        std::this_thread::sleep_for(gap);
    }
    return sent;
}

// Microseconds from hand-over to the proxy's read of each number in `sent`,
// appended to `out`; returns how many never arrived.
size_t latenciesUs(const std::map<int64_t, Clock::time_point>& sent, const std::vector<SignalPeer*>& peers,
                   std::vector<double>& out) {
    std::map<int64_t, Clock::time_point> read;
    for (SignalPeer* p : peers) {
        for (size_t c = 0; c < p->connectionCount(); ++c) {
            for (const auto& f : p->frames(c)) {
                if (f.routed && f.innerCmdId == pb::PROTOCOL_DEQUEUE_GAME_REQ && f.message) {
                    read[static_cast<const pb::DequeueReq&>(*f.message).game_id()] = f.at;
                }
            }
        }
    }
    size_t missing = 0;
    for (const auto& [n, at] : sent) {
        auto it = read.find(n);
        if (it == read.end()) {
            ++missing;
            continue;
        }
        out.push_back(std::chrono::duration<double, std::micro>(it->second - at).count());
    }
    return missing;
}

double p99(std::vector<double> us) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_RequestLatencyAcrossSeamlessSwitch(benchmark::State& state) {
    const auto gap = 500us;
    const int rounds = quick() ? 1 : 4;
    for (auto _ : state) {
        SignalPeer a, b;
        a.start();
        b.start();
        api().api->setProxyList({{"127.0.0.1", a.port()}});
        auto service = workingService(serviceOptions());
        if (!service) {
            state.SkipWithError("no working link");
            return;
        }
        int64_t next = 1;
        std::vector<double> steadyUs, acrossUs;
        size_t lost = 0, acrossCount = 0;
        // Rounds of a steady window on the current link, then a switch to the
        // other proxy with requests going on throughout; samples are pooled,
        // so one scheduler hiccup weighs as little in one set as in the other.
        for (int r = 0; r < rounds; ++r) {
            const auto steadyEnd = Clock::now() + (quick() ? 400ms : 1000ms);
            const auto steady = sendWhile(*service, next, [&] { return Clock::now() < steadyEnd; }, gap);
            const uint16_t target = service->currentProxyPort() == a.port() ? b.port() : a.port();
            api().api->setBestProxyList({{"127.0.0.1", target}});
            // The switch: list, probe, the new link's connect and login, the
            // hand-over, the old link closed once written.
            service->switchToBest();
            Clock::time_point doneAt{};
            const auto across = sendWhile(
                *service, next,
                [&] {
                    if (doneAt == Clock::time_point{} && service->status() == SignalService::CS_WORKKING &&
                        service->currentProxyPort() == target) {
                        doneAt = Clock::now();
                    }
                    return (doneAt == Clock::time_point{} && Clock::now() < steadyEnd + 10s) ||
                           Clock::now() < doneAt + 200ms;
                },
                gap);
            vltest::pumpFor(200);
            lost += latenciesUs(steady, {&a, &b}, steadyUs);
            lost += latenciesUs(across, {&a, &b}, acrossUs);
            acrossCount += across.size();
            if (doneAt == Clock::time_point{}) {
                state.SkipWithError("the switch never completed");
                break;
            }
        }
        endService(service);
        a.stop();
        b.stop();

        const double steadyP99 = p99(steadyUs), acrossP99 = p99(acrossUs);
        state.counters["steady_p99_us"] = steadyP99;
        state.counters["switch_p99_us"] = acrossP99;
        state.counters["p99_ratio"] = steadyP99 > 0 ? acrossP99 / steadyP99 : 0;
        state.counters["switch_requests"] = static_cast<double>(acrossCount);
        state.counters["lost"] = static_cast<double>(lost);
    }
    api().api->setBestProxyList({});
}
BENCHMARK(BM_RequestLatencyAcrossSeamlessSwitch)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    utils::initUiMessageWindow();
    // The service logs every status change and send; keep the measurement
    // about the work itself.
    FLAGS_minloglevel = google::GLOG_WARNING;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
