// The other process of the rudp tests: one link, client or listening, that
// sends pattern messages from three threads and verifies what it receives.
// It reports on standard error, one line each:
//   "PEER PORT <n>"       the listening link's bound port
//   "PEER EVENT <type>"   every callback but data and reports
//   "PEER VERIFIED <n>"   all expected messages arrived whole and in order
//   "PEER BAD <text>"     a received message did not match
//   "PEER SENT <n>"       every message was queued and the queue has drained
// --link-timeout-ms=MIN:MAX replaces the short link time-outs of the tests.
// --send-size=N sends every message at N bytes instead of the schedule's sizes.
// --send-interval-ms=N paces each sender thread: one message every N ms, a
// stream that goes on for a while rather than a burst.
// --send-on-signal holds the senders until SIGUSR1 comes, so a test starts
// the stream once both ends have the link.
// SIGTERM (or SIGINT) destroys the link, which tells the remote it left.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rudp/rudp.h"
#include "rudp_test_config.h"
#include "message_pattern.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
volatile std::sig_atomic_t g_go = 0;
void onGo(int) { g_go = 1; }

struct Options {
    bool client = true;
    std::string server = "127.0.0.1:0";
    int64_t appId = 1001;
    std::string uid = "42";
    std::string channel = "room";
    std::string token = "secret-token";
    uint32_t seed = 1;
    uint32_t sendPerThread = 0;
    uint32_t sendThreads = 3;
    size_t sendSize = 0;  // 0: the schedule's sizes
    uint32_t sendIntervalMs = 0;
    uint32_t expectPerThread = 0;
    uint32_t expectThreads = 3;
    bool sendOnSignal = false;
};

struct Peer {
    rudptest::Verifier* verifier = nullptr;
    std::atomic<bool> verifiedPrinted{false};
    std::atomic<bool> badPrinted{false};
};

void line(const std::string& text) {
    std::fprintf(stderr, "PEER %s\n", text.c_str());
    std::fflush(stderr);
}

int onData(rudp_cb_type type, const char* data, int length, void* user) {
    auto* peer = static_cast<Peer*>(user);
    if (type == RUDP_CB_DATA) {
        if (peer->verifier == nullptr) return 0;
        peer->verifier->onMessage(data, length);
        const std::string error = peer->verifier->firstError();
        if (!error.empty() && !peer->badPrinted.exchange(true)) line("BAD " + error);
        if (peer->verifier->complete() && !peer->verifiedPrinted.exchange(true))
            line("VERIFIED " + std::to_string(peer->verifier->received()));
        return 0;
    }
    if (type != RUDP_CB_BANDWIDTH && type != RUDP_CB_NETWORK_REPORT) line("EVENT " + std::to_string(type));
    return 0;
}

bool argValue(const char* arg, const char* name, std::string* out) {
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    *out = arg + n + 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    rudp::RudpConfig config = rudptest::fastConfig();
    // A client here sends bulk data of its own and takes the messages the
    // other end sends back, then nothing: no live stream, whose stopping
    // the silence rule would take for a dead one.
    config.receiveSilenceTimeout = std::chrono::milliseconds(0);
    for (int i = 1; i < argc; ++i) {
        std::string v;
        if (argValue(argv[i], "--role", &v)) o.client = v == "client";
        else if (argValue(argv[i], "--server", &v)) o.server = v;
        else if (argValue(argv[i], "--app", &v)) o.appId = std::stoll(v);
        else if (argValue(argv[i], "--uid", &v)) o.uid = v;
        else if (argValue(argv[i], "--channel", &v)) o.channel = v;
        else if (argValue(argv[i], "--token", &v)) o.token = v;
        else if (argValue(argv[i], "--seed", &v)) o.seed = static_cast<uint32_t>(std::stoul(v));
        else if (argValue(argv[i], "--send-per-thread", &v)) o.sendPerThread = static_cast<uint32_t>(std::stoul(v));
        else if (argValue(argv[i], "--send-threads", &v)) o.sendThreads = static_cast<uint32_t>(std::stoul(v));
        else if (argValue(argv[i], "--send-size", &v)) o.sendSize = std::stoul(v);
        else if (argValue(argv[i], "--send-interval-ms", &v)) o.sendIntervalMs = static_cast<uint32_t>(std::stoul(v));
        else if (argValue(argv[i], "--expect-per-thread", &v)) o.expectPerThread = static_cast<uint32_t>(std::stoul(v));
        else if (argValue(argv[i], "--expect-threads", &v)) o.expectThreads = static_cast<uint32_t>(std::stoul(v));
        else if (std::strcmp(argv[i], "--send-on-signal") == 0) o.sendOnSignal = true;
        else if (argValue(argv[i], "--link-timeout-ms", &v)) {  // MIN:MAX
            config.linkTimeoutMin = std::chrono::milliseconds(std::stol(v));
            config.linkTimeoutMax = std::chrono::milliseconds(std::stol(v.substr(v.find(':') + 1)));
        }
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGUSR1, onGo);
    if (!o.sendOnSignal) g_go = 1;

    RudpManager& manager = RudpManager::instance();
    manager.setConfig(config);
    rudptest::Verifier verifier(o.seed, o.expectThreads, o.expectPerThread);
    Peer peer;
    if (o.expectPerThread > 0) peer.verifier = &verifier;

    RudpGroupInfo group;
    group.groupId = o.appId;
    group.uidText = o.uid;
    group.groupChannel = o.channel;
    group.serverText = o.server;
    RudpProxy* proxy = manager.createRudp(o.client, 0, onData, RUDP_MODE_RELIABLE, &peer, group);
    if (proxy == nullptr) {
        line("BAD createRudp failed");
        return 1;
    }
    manager.joinChannel(o.appId, o.uid, o.channel, RUDP_MODE_RELIABLE, o.token, 0);
    if (!o.client) {
        while (proxy->boundPort() == 0 && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        line("PORT " + std::to_string(proxy->boundPort()));
    }

    std::vector<std::thread> senders;
    std::atomic<uint32_t> sendersDone{0};
    for (uint32_t t = 0; t < o.sendThreads && o.sendPerThread > 0; ++t) {
        senders.emplace_back([&, t] {
            while (!g_go && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            auto next = std::chrono::steady_clock::now();
            for (uint32_t seq = 0; seq < o.sendPerThread && !g_stop; ++seq) {
                if (o.sendIntervalMs > 0) {
                    std::this_thread::sleep_until(next);
                    next += std::chrono::milliseconds(o.sendIntervalMs);
                }
                const std::vector<char> message = o.sendSize != 0 ? rudptest::makeMessage(o.seed, t, seq, o.sendSize)
                                                                  : rudptest::makeMessage(o.seed, t, seq);
                // Stay under the queue limit rather than have messages discarded.
                while (!g_stop && proxy->queuedBytes() + message.size() > config.queueLimitBytes / 2)
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                if (proxy->send(message.data(), static_cast<int>(message.size())) < 0) --seq;
            }
            ++sendersDone;
        });
    }
    bool sentPrinted = senders.empty();
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!sentPrinted && sendersDone.load() == senders.size() && proxy->queuedBytes() == 0) {
            line("SENT " + std::to_string(o.sendPerThread * o.sendThreads));
            sentPrinted = true;
        }
    }
    for (std::thread& t : senders) t.join();
    manager.destroyRudp(proxy);
    line("BYE");
    return 0;
}
