// From a chosen proxy to a working link: applyBestProxy until the service is
// CS_WORKKING (new TcpClient and its thread, connect, LoginReq, LoginRes
// handled on the UI thread), against a plain blocking connect that writes the
// same LoginReq and reads the LoginRes whole, with the same stand-in proxy in
// the same run, one of each per iteration. Counters are microseconds: the
// p50 and p99 of each, and the p50 difference (the goal: within 1000).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "cloudgame_client.pb.h"
#include "common/utils-win.h"
#include "service/signal-service.h"
#include "service/user-service.h"
#include "signal/message_builders.h"
#include "standin/signal_peer.h"
#include "support/smoke.h"
#include "support/fixed_biz_services.h"

namespace {

using Clock = std::chrono::steady_clock;
using standin::SignalPeer;

constexpr int64_t kUid = 10001;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// One LoginReq out, one LoginRes read whole, on a plain blocking socket.
bool plainLogin(uint16_t port, const std::string& frame) {
    const int fd = standin::connectPlainLoopback(port);
    if (fd < 0) return false;
    bool ok = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    std::string in;
    char buf[512];
    while (ok) {
        if (in.size() >= 8) {
            const uint32_t len = static_cast<uint8_t>(in[4]) | static_cast<uint8_t>(in[5]) << 8 |
                                 static_cast<uint8_t>(in[6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(in[7])) << 24;
            if (in.size() >= len) break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) ok = false;
        else in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

void BM_ApplyBestProxyToWorking(benchmark::State& state) {
    SignalPeer peer;
    if (!peer.start()) {
        state.SkipWithError("stand-in proxy did not start");
        return;
    }
    UserService::instance().set_current_uid(kUid);
    SignalServiceOptions options;
    options.bizServices = vltest::fixedBizServices();
    options.loginCredentials = [] { return std::make_pair(kUid, std::string("bench-token")); };
    auto service = std::make_unique<SignalService>(options);
    const auto target = std::make_shared<PingChecker::Address>(PingChecker::Address{"127.0.0.1", peer.port(), 1});
    const auto req = vlsignal::makeLoginReq(kUid, "bench-token", "win_pc", "pc", "1.3.0.242");
    const std::string frame = SignalPeer::frameBytes(com::velarodn::proto::LOGIN_REQ, req.SerializeAsString());

    std::vector<double> serviceUs;
    std::vector<double> plainUs;
    std::vector<double> connectedUs;  // the CS_CONNECTED step of the service's road
    for (auto _ : state) {
        state.PauseTiming();
        service->disconnect();
        // The last link's thread winds down outside the measurement.
        while (service->liveThreadCount() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents);
        state.ResumeTiming();

        auto t0 = Clock::now();
        service->applyBestProxy(service->reconnectGeneration(), target);
        const auto deadline = t0 + std::chrono::seconds(5);
        bool sawConnected = false;
        while (service->status() != SignalService::CS_WORKKING && Clock::now() < deadline) {
            // Sleeps until a post arrives, as the client's event loop does.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            if (!sawConnected && service->status() == SignalService::CS_CONNECTED) {
                sawConnected = true;
                connectedUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        }
        serviceUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (service->status() != SignalService::CS_WORKKING) {
            state.SkipWithError("the service did not reach CS_WORKKING");
            break;
        }

        t0 = Clock::now();
        if (!plainLogin(peer.port(), frame)) {
            state.SkipWithError("plain login failed");
            break;
        }
        plainUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    service->disconnect();
    service->shutdown();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    service.reset();
    peer.stop();
    UserService::instance().set_current_uid(0);

    state.counters["service_p50_us"] = percentile(serviceUs, 0.5);
    state.counters["service_p99_us"] = percentile(serviceUs, 0.99);
    state.counters["connected_p50_us"] = percentile(connectedUs, 0.5);
    state.counters["plain_p50_us"] = percentile(plainUs, 0.5);
    state.counters["plain_p99_us"] = percentile(plainUs, 0.99);
    state.counters["p50_diff_us"] = percentile(serviceUs, 0.5) - percentile(plainUs, 0.5);
}
BENCHMARK(BM_ApplyBestProxyToWorking)->Iterations(vlbench::iterations(200))->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Every step logs a line; the comparison is of the link, not of the log.
    FLAGS_minloglevel = google::GLOG_WARNING;
    utils::initUiMessageWindow();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
