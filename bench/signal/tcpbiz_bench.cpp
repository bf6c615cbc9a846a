// The business layer's per-send costs, each beside its bare form in the same
// run:
//  - the sampled-send counter (goal: at most 20 ns per send) against a bare
//    atomic increment;
//  - host input messages from one thread through TcpBiz::_sendHostMsg to the
//    stand-in (goal: 200,000 messages/s, every one read by the peer) against
//    plain send() calls of the same frame bytes on a socket of their own.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <glog/logging.h>

#include "common/utils-win.h"
#include "input_control.pb.h"
#include "signal/frame_codec.h"
#include "signal/tcpbiz.h"
#include "signal/tcpclient.h"
#include "standin/signal_peer.h"

namespace {

namespace pb = com::velarodn::proto;
using Clock = std::chrono::steady_clock;
using standin::SignalPeer;
using namespace std::chrono_literals;

TcpBizServices benchServices() {
    TcpBizServices s;
    s.natInfo = [] { return std::string(); };
    s.platform = [] { return std::string("pc"); };
    s.fullVersion = [] { return std::string("1.3.0.242"); };
    s.steamAccount = [] { return std::string(); };
    s.steamPassword = [] { return std::string(); };
    s.yuv444Setting = [] { return false; };
    s.encryptSteamCredential = [](const std::string&, int64_t) { return std::string(); };
    return s;
}

TcpBiz& bench() {
    static TcpBiz* biz = new TcpBiz(benchServices());
    return *biz;
}

void BM_SampledCounter(benchmark::State& state) {
    TcpBiz& biz = bench();
    uint64_t n = 0;
    size_t logged = 0;
    for (auto _ : state) {
        logged += biz.countSampledSend(&n) ? 1 : 0;
        benchmark::DoNotOptimize(n);
    }
    benchmark::DoNotOptimize(logged);
}
BENCHMARK(BM_SampledCounter);

// Baseline: the bare atomic increment the counter is built on.
void BM_BareAtomicIncrement(benchmark::State& state) {
    std::atomic<uint64_t> counter{0};
    for (auto _ : state) benchmark::DoNotOptimize(counter.fetch_add(1, std::memory_order_relaxed));
}
BENCHMARK(BM_BareAtomicIncrement);

struct Listener : TcpClientEvent {
    std::atomic<bool> connected{false};
    std::atomic<int> errors{0};
    void onConnected() override { connected = true; }
    void onError(int, const std::string&) override { ++errors; }
};

constexpr size_t kWindow = 64;

// Each iteration sends `batch` mouse messages from this thread and waits until
// the peer has read them all; the rate is messages over that whole time. The
// plain sender keeps the same window, so the ratio compares like with like.
void BM_HostMessagesToPeer(benchmark::State& state) {
    const size_t batch = static_cast<size_t>(state.range(0));
    SignalPeer peer;
    Listener listener;
    auto client = std::make_shared<TcpClient>();
    if (!peer.start()) {
        state.SkipWithError("no peer");
        return;
    }
    client->setListener(&listener);
    auto address = std::make_shared<PingChecker::Address>(PingChecker::Address{"127.0.0.1", peer.port(), 0});
    std::thread loop([client, address] { client->connect(address); });
    const auto deadline = Clock::now() + 10s;
    while (!listener.connected && Clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const int plain = listener.connected && peer.waitForConnections(1, 10s) ? standin::connectPlainLoopback(peer.port()) : -1;
    if (plain < 0 || !peer.waitForConnections(2, 10s)) {
        state.SkipWithError("no connection");
        client->close();
        loop.join();
        return;
    }
    TcpBiz& biz = bench();
    biz.setTcpClient(client);

    pb::MouseEvent mouse;
    mouse.set_x(0);
    mouse.set_y(0);
    mouse.set_button(pb::BUTTON_UNDEFINED);
    mouse.set_button_down(false);
    mouse.set_delta_x(3);
    mouse.set_delta_y(-2);
    std::string bytes;
    vlsignal::encodeRouteFrame(&bytes, vlsignal::Route::Host, pb::PROTOCOL_MOUSE_EVENT, mouse, "pc");

    size_t sent = 0;
    double bizSeconds = 0, plainSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (size_t i = 0; i < batch; ++i) {
            // At most kWindow messages ahead of what the peer has read: the
            // TCP client writes each frame on its own and counts more than
            // 512 unfinished writes as a stalled link.
            if (i % kWindow == 0 && i >= kWindow && !peer.waitForFrames(0, sent + i - kWindow, 30s)) break;
            biz._sendHostMsg(pb::PROTOCOL_MOUSE_EVENT, &mouse);
        }
        if (!peer.waitForFrames(0, sent + batch, 30s)) {
            state.SkipWithError("the peer did not read every message");
            break;
        }
        bizSeconds += std::chrono::duration<double>(Clock::now() - start).count();

        start = Clock::now();
        for (size_t i = 0; i < batch; ++i) {
            if (i % kWindow == 0 && i >= kWindow && !peer.waitForFrames(1, sent + i - kWindow, 30s)) break;
            if (send(plain, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) break;
        }
        if (!peer.waitForFrames(1, sent + batch, 30s)) {
            state.SkipWithError("the peer did not read every plain frame");
            break;
        }
        plainSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        sent += batch;
    }
    biz.resetTcpClient();
    client->close();
    loop.join();
    close(plain);
    QCoreApplication::processEvents();
    state.counters["msgs_per_s"] = bizSeconds > 0 ? static_cast<double>(sent) / bizSeconds : 0;
    state.counters["send_msgs_per_s"] = plainSeconds > 0 ? static_cast<double>(sent) / plainSeconds : 0;
    state.counters["errors"] = listener.errors.load();
    state.counters["received"] = static_cast<double>(peer.frames(0).size());
}
BENCHMARK(BM_HostMessagesToPeer)->Arg(200000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    utils::initUiMessageWindow();
    // One sampled line per 500 sends still costs a write each; keep the
    // measurement about the send path.
    FLAGS_minloglevel = google::GLOG_WARNING;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
