// The signalling TCP client's two latencies over loopback, each against its
// bare form in the same run:
//  - a frame the peer writes, to its handler running on the UI thread;
//  - a sendMsg / sendHostMsg call, to the frame read whole by the peer,
//    beside a plain send() of the same bytes on a socket of its own.
// Counters are microseconds (p50/p99) and the p99 ratio to the baseline.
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
#include <vector>

#include "cloudgame_client.pb.h"
#include "common/utils-win.h"
#include "input_control.pb.h"
#include "signal/frame_codec.h"
#include "signal/message_dispatcher.h"
#include "signal/tcpclient.h"
#include "standin/signal_peer.h"

namespace {

namespace pb = com::velarodn::proto;
using Clock = std::chrono::steady_clock;
using standin::SignalPeer;
using namespace std::chrono_literals;

// Zero doubles as "not handled yet": BM_PeerWriteToUiHandler clears it before each write and waits
// until Sink has stored a time.
std::atomic<int64_t> g_handledAt{0};  // steady-clock ns of the last handler run

struct Sink {
    bool onQueue(pb::QueueGameEvent*) {
        // The raw tick count is stored and turned back into a Clock::duration by the benchmark, so
        // nothing is lost to rounding on the way.
        g_handledAt = Clock::now().time_since_epoch().count();
        return true;
    }
};
// Global because main hands its address to the dispatcher, which uses it while the benchmarks run.
Sink g_sink;

// Errors are ignored here, so a failed connect shows only as Link::open running into its deadline.
// The flag is atomic so that open may poll it whichever thread reports the connection.
struct Listener : TcpClientEvent {
    std::atomic<bool> connected{false};
    void onConnected() override { connected = true; }
    void onError(int, const std::string&) override {}
};

// A client connected to a fresh peer, with its connection thread.
struct Link {
    SignalPeer peer;
    Listener listener;
    std::shared_ptr<TcpClient> client = std::make_shared<TcpClient>();
    std::thread thread;

    bool open() {
        if (!peer.start()) return false;
        client->setListener(&listener);
        auto address = std::make_shared<PingChecker::Address>(PingChecker::Address{"127.0.0.1", peer.port(), 0});
        // The lambda holds its own reference to the client, so the object outlives the connect
        // call. A separate thread leaves this one free to pump events meanwhile.
        thread = std::thread([c = client, address] { c->connect(address); });
        const auto deadline = Clock::now() + 10s;
        while (!listener.connected && Clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        // The client may report its connection before the peer has accepted it. Waiting for the
        // peer too makes sure that connection 0, which both benchmarks address, is the client's.
        return listener.connected && peer.waitForConnections(1, 10s);
    }
    // The client is closed before the join so that its thread can finish; a std::thread destroyed
    // while still joinable would end the process. When open failed at peer.start there is no
    // thread, hence the check.
    ~Link() {
        client->close();
        if (thread.joinable()) thread.join();
        QCoreApplication::processEvents();
        peer.stop();
    }
};

// Sorts the caller's samples in place and picks one without interpolation: 200 samples at p = 99
// give index 198, 10 samples at p = 50 give index 5. The clamp matters for p = 100, and no samples
// give 0.
double percentile(std::vector<double>& v, int p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * p / 100)];
}

double us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void BM_PeerWriteToUiHandler(benchmark::State& state) {
    Link link;
    if (!link.open()) {
        state.SkipWithError("no connection");
        return;
    }
    pb::QueueGameEvent event;
    event.set_queuing_index(3);
    // Encoded once ahead of the loop, so building the frame is not part of the latency.
    const std::string frame = SignalPeer::frameBytes(pb::PROTOCOL_QUEUE_GAME_EVENT, event.SerializeAsString());
    std::vector<double> latencies;
    for (auto _ : state) {
        // Must precede the wait: a time left from the previous round would end it at once and
        // yield a negative latency.
        g_handledAt = 0;
        const auto sent = Clock::now();
        link.peer.sendRaw(0, frame);
        while (g_handledAt == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // The end point was taken inside the handler, so the event loop's return to this line is
        // not counted.
        latencies.push_back(us(Clock::duration(g_handledAt.load()) - sent.time_since_epoch()));
    }
    state.counters["p50_us"] = percentile(latencies, 50);
    state.counters["p99_us"] = percentile(latencies, 99);
}
BENCHMARK(BM_PeerWriteToUiHandler)->UseRealTime();

// Arg 0: sendMsg of a login request; arg 1: sendHostMsg of a key event.
void BM_SendToPeerRead(benchmark::State& state) {
    const bool host = state.range(0) == 1;
    Link link;
    if (!link.open()) {
        state.SkipWithError("no connection");
        return;
    }
    // Opened only after the client's connection is confirmed, which makes this socket connection 1
    // at the peer.
    const int plain = standin::connectPlainLoopback(link.peer.port());
    if (plain < 0 || !link.peer.waitForConnections(2, 10s)) {
        state.SkipWithError("no plain socket");
        return;
    }
    pb::LoginReq login;
    login.set_cmdid(pb::LOGIN_REQ);
    login.set_uid(123456789);
    login.set_token(std::string(64, 't'));
    pb::KeyEvent key;
    key.set_cmdid(pb::PROTOCOL_KEYBOARD_EVENT);
    key.set_pressed(true);
    key.set_usb_keycode(0x70004);
    // Encoded from the same message the client sends. The plain send starts from finished bytes,
    // while the client's figure includes its own encoding.
    std::string bytes;
    if (host) {
        vlsignal::encodeRouteFrame(&bytes, vlsignal::Route::Host, pb::PROTOCOL_KEYBOARD_EVENT, key, "pc");
    } else {
        vlsignal::appendMessageFrame(bytes, pb::LOGIN_REQ, login);
    }
    // The peer answers logins; nothing here is to be answered.
    link.peer.setLoginAnswer({false, std::nullopt, 0, "", 0ms});

    std::vector<double> client, bare;
    // Rounds completed so far, which is also the index of the next frame on both connections; the
    // waits therefore ask for n + 1 frames.
    size_t n = 0;
    for (auto _ : state) {
        auto sent = Clock::now();
        const int rc = host ? link.client->sendHostMsg(pb::PROTOCOL_KEYBOARD_EVENT, key)
                            : link.client->sendMsg(pb::LOGIN_REQ, login);
        if (rc != 0 || !link.peer.waitForFrames(0, n + 1, 10s)) {
            state.SkipWithError("send failed");
            // SkipWithError does not leave a range-for loop by itself. Breaking rather than
            // returning still reaches the close below.
            break;
        }
        // Uses the time the peer noted for the frame, so waking this thread after waitForFrames
        // adds nothing.
        client.push_back(us(link.peer.frameTime(0, n) - sent));

        sent = Clock::now();
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
        // would end the program. A short write counts as failure, since the peer would never see a
        // whole frame.
        if (send(plain, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()) ||
            !link.peer.waitForFrames(1, n + 1, 10s)) {
            state.SkipWithError("plain send failed");
            break;
        }
        bare.push_back(us(link.peer.frameTime(1, n) - sent));
        ++n;
    }
    close(plain);
    state.counters["p50_us"] = percentile(client, 50);
    state.counters["p99_us"] = percentile(client, 99);
    state.counters["send_p50_us"] = percentile(bare, 50);
    state.counters["send_p99_us"] = percentile(bare, 99);
    const double bareP99 = state.counters["send_p99_us"];
    // Without samples both percentiles are 0, and the guard avoids dividing by that. A client p99
    // of 30 against a plain 20 gives 1.5.
    state.counters["p99_ratio"] = bareP99 > 0 ? state.counters["p99_us"] / bareP99 : 0;
}
BENCHMARK(BM_SendToPeerRead)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The benchmarks run on this thread, which makes it the UI thread whose events they pump. The
    // application object has to exist before that.
    QCoreApplication app(argc, argv);
    utils::initUiMessageWindow();
    vlsignal::MessageDispatcher::instance().registerPosted(
        pb::PROTOCOL_QUEUE_GAME_EVENT,
        std::make_unique<vlsignal::MessageUnpackMethodWraper<Sink, pb::QueueGameEvent>>(&g_sink, &Sink::onQueue));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
