// The business layer's per-send costs, each beside its bare form in the same
// run:
//  - the sampled-send counter (goal: at most 20 ns per send) against a bare
//    atomic increment;
//  - host input messages from one thread through TcpBiz::_sendHostMsg to the
//    stand-in (goal: 200,000 messages/s, every one read by the peer) against
//    plain send() calls of the same frame bytes on a socket of their own;
//  - one input call (mouse motion, key, gamepad) to its frame read whole by
//    the stand-in (goal: p99 at most 250 us) against a plain send() of the
//    same frame, in microseconds (p50, p99). A key reads the lock keys as the
//    product does, from the X server's keyboard: run it under xvfb-run (the
//    smoke run does); without a display the key case reports a skip.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <glog/logging.h>

#include "common/utils-win.h"
#include "input_control.pb.h"
#include "platform/keyboard_locks.h"
#include "signal/frame_codec.h"
#include "signal/input_builders.h"
#include "signal/tcpbiz.h"
#include "signal/tcpclient.h"
#include "standin/signal_peer.h"
#include "support/fixed_biz_services.h"
#include "support/setup_skip.h"
#include "support/smoke.h"

namespace {

namespace pb = com::velarodn::proto;
using Clock = std::chrono::steady_clock;
using standin::SignalPeer;
using namespace std::chrono_literals;

// A tick that moves 8 ms a call, so every motion record goes out; the lock
// keys are the platform's, as the product reads them for every key.
TcpBizInputServices benchInput() {
    TcpBizInputServices in;
    in.tickMs = [] {
        static uint32_t tick = 0;
        return tick += 8;
    };
    return in;
}

TcpBiz& bench() {
    static TcpBiz* biz = new TcpBiz(vltest::fixedBizServices(), benchInput());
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

// Two links to one stand-in peer: connection 0 is the business layer's
// TcpClient, connection 1 a plain socket, the baseline sender of the same
// frames. close() ends both; the destructor does it if the run did not.
struct PeerLinks {
    SignalPeer peer;
    Listener listener;
    std::shared_ptr<TcpClient> client = std::make_shared<TcpClient>();
    std::thread loop;
    int plain = -1;
    TcpBiz& biz = bench();

    // Null once both links are up, else why not.
    const char* open() {
        if (!peer.start()) return "no peer";
        client->setListener(&listener);
        auto address = std::make_shared<PingChecker::Address>(PingChecker::Address{"127.0.0.1", peer.port(), 0});
        loop = std::thread([c = client, address] { c->connect(address); });
        const auto deadline = Clock::now() + 10s;
        while (!listener.connected && Clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (listener.connected && peer.waitForConnections(1, 10s)) plain = standin::connectPlainLoopback(peer.port());
        if (plain < 0 || !peer.waitForConnections(2, 10s)) return "no connection";
        biz.setTcpClient(client);
        return nullptr;
    }

    void close() {
        if (!loop.joinable()) return;
        biz.resetTcpClient();
        client->close();
        loop.join();
        if (plain >= 0) ::close(plain);
        plain = -1;
        QCoreApplication::processEvents();
    }

    ~PeerLinks() { close(); }
};

// At most kWindow messages ahead of what the peer has read, looked at every
// kCheckEvery messages. A sender that outruns its reader for long is what the
// client's health limits are there to catch (more than 1024 frames queued for
// the loop, more than 512 KiB the socket has not taken); the window keeps
// the burst inside them, so the run measures the send path, not the limits.
// The plain sender keeps the same window, so the ratio compares like with like.
constexpr size_t kWindow = 512;
constexpr size_t kCheckEvery = 64;

// Each iteration sends `batch` mouse messages from this thread and waits until
// the peer has read them all; the rate is messages over that whole time.
void BM_HostMessagesToPeer(benchmark::State& state) {
    const size_t batch = static_cast<size_t>(state.range(0));
    PeerLinks links;
    if (const char* error = links.open()) {
        state.SkipWithError(error);
        return;
    }
    SignalPeer& peer = links.peer;
    const int plain = links.plain;
    TcpBiz& biz = links.biz;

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
            if (i % kCheckEvery == 0 && i >= kWindow && !peer.waitForFrames(0, sent + i - kWindow, 30s)) break;
            biz._sendHostMsg(pb::PROTOCOL_MOUSE_EVENT, &mouse);
        }
        if (!peer.waitForFrames(0, sent + batch, 30s)) {
            state.SkipWithError("the peer did not read every message");
            break;
        }
        bizSeconds += std::chrono::duration<double>(Clock::now() - start).count();

        start = Clock::now();
        for (size_t i = 0; i < batch; ++i) {
            if (i % kCheckEvery == 0 && i >= kWindow && !peer.waitForFrames(1, sent + i - kWindow, 30s)) break;
            if (send(plain, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) break;
        }
        if (!peer.waitForFrames(1, sent + batch, 30s)) {
            state.SkipWithError("the peer did not read every plain frame");
            break;
        }
        plainSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        sent += batch;
    }
    links.close();
    state.counters["msgs_per_s"] = bizSeconds > 0 ? static_cast<double>(sent) / bizSeconds : 0;
    state.counters["send_msgs_per_s"] = plainSeconds > 0 ? static_cast<double>(sent) / plainSeconds : 0;
    state.counters["rate_ratio"] = bizSeconds > 0 ? plainSeconds / bizSeconds : 0;
    state.counters["errors"] = links.listener.errors.load();
    state.counters["received"] = static_cast<double>(peer.frames(0).size());
}
BENCHMARK(BM_HostMessagesToPeer)->Arg(vlbench::workload(200000))->Iterations(vlbench::iterations(3))->UseRealTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double>& v, int p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * p / 100)];
}

double us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Arg 0: doMouseEvent with relative motion; 1: dealWithKeyBDRawInput (W down);
// 2: doGamePadEvent with a deflected stick and a pulled trigger.
void BM_InputCallToPeerRead(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    if (kind == 1 && !vlplatform::KeyboardLockState::instance().hasDisplay()) {
        // Without a display the lock keys read as off at no cost, which is
        // not the path a key takes in the product.
        state.SkipWithError("needs an X display (xvfb-run)");
        return;
    }
    PeerLinks links;
    if (const char* error = links.open()) {
        vlbench::skipFailedSetUp(state, error);
        return;
    }
    SignalPeer& peer = links.peer;
    const int plain = links.plain;
    TcpBiz& biz = links.biz;

    const vlplatform::RawMouseInput motion{0, 0, 3, -2};
    const vlplatform::RawKeyInput keyW{0x11, 0, 0x57};
    vlplatform::GamepadState pad;
    pad.thumbLX = 12000;
    pad.rightTrigger = 200;
    pad.buttons = vlplatform::kPadA;
    // The same frame the call sends, for the plain sender.
    std::string bytes;
    if (kind == 0) {
        vlsignal::MouseTarget target;
        target.relative = true;
        target.cloudWidth = 1920;
        target.cloudHeight = 1080;
        vlsignal::encodeRouteFrame(&bytes, vlsignal::Route::Host, pb::PROTOCOL_MOUSE_EVENT,
                                   *vlsignal::makeMouseEvent(motion, target), "pc");
    } else if (kind == 1) {
        // The locks as the display shows them now: the call sends the same.
        vlsignal::encodeRouteFrame(&bytes, vlsignal::Route::Host, pb::PROTOCOL_KEYBOARD_EVENT,
                                   vlsignal::makeKeyEvent(0x57, true, vlplatform::currentLockToggles()), "pc");
    } else {
        vlsignal::encodeRouteFrame(&bytes, vlsignal::Route::Host, pb::PROTOCOL_GAMEPAD_EVENT,
                                   vlsignal::makeGamePadEvent(pad, 0), "pc");
    }

    std::vector<double> call, bare;
    size_t n = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (kind == 0) {
            biz.doMouseEvent(motion, true, 0, 0, 1280, 720, 1920, 1080, 1.0f, 1.0f, 0);
        } else if (kind == 1) {
            biz.dealWithKeyBDRawInput(keyW);
        } else {
            biz.doGamePadEvent(pad, 0);
        }
        if (!peer.waitForFrames(0, n + 1, 10s)) {
            state.SkipWithError("the peer did not read the message");
            break;
        }
        call.push_back(us(peer.frameTime(0, n) - start));

        start = Clock::now();
        if (send(plain, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()) ||
            !peer.waitForFrames(1, n + 1, 10s)) {
            state.SkipWithError("plain send failed");
            break;
        }
        bare.push_back(us(peer.frameTime(1, n) - start));
        ++n;
    }
    links.close();
    const auto frames = peer.frames(0);
    if (!frames.empty() && frames.back().bytes != bytes) state.SkipWithError("the call sent other bytes than the baseline");
    state.counters["p50_us"] = percentile(call, 50);
    state.counters["p99_us"] = percentile(call, 99);
    state.counters["send_p50_us"] = percentile(bare, 50);
    state.counters["send_p99_us"] = percentile(bare, 99);
    const double bareP99 = state.counters["send_p99_us"];
    state.counters["p99_ratio"] = bareP99 > 0 ? state.counters["p99_us"] / bareP99 : 0;
}
// A fixed count: chosen by time, a loaded machine left a handful of calls, and
// their p99 said nothing.
BENCHMARK(BM_InputCallToPeerRead)->Arg(0)->Arg(1)->Arg(2)->Iterations(vlbench::iterations(2000))->UseRealTime();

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
