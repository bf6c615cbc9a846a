// The signalling TCP client against the stand-in proxy: what it writes, what
// it reads, how it fails, and its health limits.
#include "signal/tcpclient.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QTest>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloudgame_client.pb.h"
#include "common/utils-win.h"
#include "input_control.pb.h"
#include "platform/main_thread_dispatcher.h"
#include "platform/termination_signals.h"
#include "signal/frame_codec.h"
#include "signal/message_dispatcher.h"
#include "standin/signal_peer.h"
#include "support/log_capture.h"

namespace {

namespace pb = com::velarodn::proto;
using standin::SignalPeer;
using vlsignal::MessageDispatcher;
using vlsignal::MessageUnpackMethodWraper;
using namespace std::chrono_literals;

constexpr uint32_t kQueueEvent = pb::PROTOCOL_QUEUE_GAME_EVENT;  // 623114, handled on the UI thread
constexpr auto kWait = 10s;
constexpr int kWaitMs = 10000;

// What the registered handlers saw, in order.
struct Received {
    uint32_t cmdId;
    int64_t value;  // ping: req_timestamp; queue event: index (-1 absent); login: errmsg size
    bool operator==(const Received& o) const { return cmdId == o.cmdId && value == o.value; }
};

std::ostream& operator<<(std::ostream& os, const Received& r) {
    return os << "{" << r.cmdId << "," << r.value << "}";
}

// The handlers of the three kinds the tests push: PING on the connection
// thread, the queue event and the login answer on the UI thread. A ping can
// hold the connection thread until released, as a slow direct handler would.
struct Handlers {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Received> got;
    std::vector<bool> onUiThread;
    bool holdPings = false;
    bool pingHeld = false;
    std::string lastErrmsg;

    void record(uint32_t id, int64_t value) {
        std::lock_guard<std::mutex> lock(mutex);
        got.push_back({id, value});
        onUiThread.push_back(utils::isOnUiThread());
        cv.notify_all();
    }
    bool onPing(pb::Ping* msg) {
        record(pb::PING, msg->req_timestamp());
        std::unique_lock<std::mutex> lock(mutex);
        if (holdPings) {
            pingHeld = true;
            cv.notify_all();
            cv.wait(lock, [&] { return !holdPings; });
        }
        return true;
    }
    bool onQueue(pb::QueueGameEvent* msg) {
        record(kQueueEvent, msg->has_queuing_index() ? msg->queuing_index() : -1);
        return true;
    }
    bool onLogin(pb::LoginRes* msg) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            lastErrmsg = msg->errmsg().size() < 64 ? msg->errmsg() : std::string();
        }
        record(pb::LOGIN_RES, static_cast<int64_t>(msg->errmsg().size()));
        return true;
    }
    std::vector<Received> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return got;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size();
    }
    bool waitPingHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, [&] { return pingHeld; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        holdPings = false;
        cv.notify_all();
    }
};

struct Listener : TcpClientEvent {
    int connected = 0;
    std::vector<int> errors;
    std::vector<std::string> texts;
    bool allOnUiThread = true;
    void onConnected() override {
        allOnUiThread = allOnUiThread && utils::isOnUiThread();
        ++connected;
    }
    void onError(int code, const std::string& message) override {
        allOnUiThread = allOnUiThread && utils::isOnUiThread();
        errors.push_back(code);
        texts.push_back(message);
    }
};

// One client with its connection thread.
struct Conn {
    std::shared_ptr<TcpClient> client;
    std::thread thread;
    std::atomic<int> rc{INT_MIN};
    std::atomic<bool> done{false};

    void join() {
        if (thread.joinable()) thread.join();
    }
    ~Conn() {
        if (client) client->close();
        join();
    }
};

std::string hugeText(size_t size) {
    return std::string(size, 'a');
}

// Options whose queue and write limits never trip: for tests about order and
// integrity, where a busy machine would otherwise (rightly) call the link stuck.
TcpClientOptions withoutLimits() {
    TcpClientOptions options;
    options.maxQueuedFrames = SIZE_MAX;
    options.queueStallMs = INT64_MAX / 2;
    options.writeStallMs = INT64_MAX / 2;
    options.maxPendingWrites = UINT32_MAX;
    options.maxPendingBytes = UINT64_MAX;
    return options;
}

pb::LoginReq loginWithToken(size_t tokenBytes) {
    pb::LoginReq req;
    req.set_cmdid(pb::LOGIN_REQ);
    req.set_token(hugeText(tokenBytes));
    return req;
}

class TcpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(utils::initUiMessageWindow());
        ASSERT_TRUE(peer.start());
        auto& d = MessageDispatcher::instance();
        d.registerDirect(pb::PING, std::make_unique<MessageUnpackMethodWraper<Handlers, pb::Ping>>(&handlers, &Handlers::onPing));
        d.registerPosted(kQueueEvent, std::make_unique<MessageUnpackMethodWraper<Handlers, pb::QueueGameEvent>>(
                                          &handlers, &Handlers::onQueue));
        d.registerPosted(pb::LOGIN_RES,
                         std::make_unique<MessageUnpackMethodWraper<Handlers, pb::LoginRes>>(&handlers, &Handlers::onLogin));
    }

    void TearDown() override {
        handlers.release();
        conns.clear();  // closes and joins every connection thread
        drainUi();
        peer.stop();
        auto& d = MessageDispatcher::instance();
        d.registerDirect(pb::PING, nullptr);
        d.registerPosted(kQueueEvent, nullptr);
        d.registerPosted(pb::LOGIN_RES, nullptr);
    }

    static void drainUi() { vlplatform::MainThreadDispatcher::instance().drain(); }

    Conn& open(TcpClientOptions options = {}, const std::string& ip = "127.0.0.1", int32_t port = -1) {
        conns.push_back(std::make_unique<Conn>());
        Conn& c = *conns.back();
        c.client = std::make_shared<TcpClient>(std::move(options));
        c.client->setListener(&listener);
        auto address = std::make_shared<PingChecker::Address>(PingChecker::Address{ip, port < 0 ? peer.port() : port, 7});
        c.thread = std::thread([client = c.client, address, &c] {
            c.rc = client->connect(address);
            c.done = true;
        });
        return c;
    }

    // Opens a client and waits until both sides see the link; returns the
    // peer's index of it.
    size_t openConnected(Conn*& out, TcpClientOptions options = {}) {
        const size_t index = peer.connectionCount();
        const int before = listener.connected;
        out = &open(std::move(options));
        EXPECT_TRUE(QTest::qWaitFor([&] { return listener.connected > before; }, kWaitMs));
        EXPECT_TRUE(peer.waitForConnections(index + 1, kWait));
        return index;
    }

    bool waitErrors(size_t n) {
        return QTest::qWaitFor([&] { return listener.errors.size() >= n; }, kWaitMs);
    }

    // Senders write straight into an idle socket, so frames queue only when
    // the socket takes no more. This holds the loop thread (in a ping handler)
    // with the peer not reading, then sends 64 KiB logins until one stays in
    // the queue: the frames after it queue behind it. False when that did not
    // happen.
    bool queueBehindAFullSocket(Conn& c, size_t index) {
        peer.pauseReading(index, true);
        handlers.holdPings = true;
        pb::Ping ping;
        if (!peer.pushFrame(index, pb::PING, ping) || !handlers.waitPingHeld()) return false;
        const auto filler = loginWithToken(64 * 1024);
        for (int i = 0; i < 1000; ++i) {
            if (c.client->sendMsg(pb::LOGIN_REQ, filler) != 0) return false;
            if (c.client->stats().queuedFrames == 1) return true;
        }
        return false;
    }

    bool waitReceived(size_t n) {
        return QTest::qWaitFor([&] { return handlers.count() >= n; }, kWaitMs);
    }

    bool waitDone(Conn& c) {
        return QTest::qWaitFor([&] { return c.done.load(); }, kWaitMs);
    }

public:
    // See resetWhileAWriteWaitsThenExit.
    bool resetWhileAWriteWaits(int round) {
        peer.setSmallReceiveBuffer(true);
        Conn* c;
        const size_t index = openConnected(c, withoutLimits());
        peer.pauseReading(index, true);
        const auto filler = loginWithToken(64 * 1024);
        // Each time, the loop thread takes what queued and hands libuv what
        // the socket does not take.
        for (int i = 0; c->client->stats().pendingWrites == 0; ++i) {
            if (i == 1000 || c->client->sendMsg(pb::LOGIN_REQ, filler) != 0) return false;
            if (!QTest::qWaitFor([&] { return c->client->stats().queuedFrames == 0; }, kWaitMs)) return false;
        }
        if (!peer.sendReset(index)) return false;
        return waitErrors(static_cast<size_t>(round) + 1) && waitDone(*c);
    }

protected:
    SignalPeer peer;
    Handlers handlers;
    Listener listener;
    std::vector<std::unique_ptr<Conn>> conns;
};

// Runs in a process of its own (a death test's), which it ends. Starts with
// SIGPIPE at its default disposition, as a program started from a desktop,
// then installs the client's start-up signal set-up when asked. Each round
// fills the socket until libuv holds a write waiting for room and has the
// peer reset the link: the loop thread's next write meets the broken
// connection. Exits 0 when every round reported its link error.
[[noreturn]] void resetWhileAWriteWaitsThenExit(TcpClientTest* test, bool startUpSignals) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipeSet, nullptr);
    if (startUpSignals) vlplatform::ignoreBrokenPipes();
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        if (!test->resetWhileAWriteWaits(round)) std::_Exit(3);
    }
    std::_Exit(0);
}

// ---- what goes on the wire ----

TEST_F(TcpClientTest, ThePeerGetsTheCodecsExactBytesForRawBusinessAndHostSends) {
    peer.setLoginAnswer({true, 42, 0, "welcome", 0ms});
    Conn* c;
    const size_t index = openConnected(c);
    EXPECT_EQ(listener.connected, 1);
    EXPECT_EQ(c->client->state(), TcpClient::CS_CONNECTED);

    pb::LoginReq login;
    login.set_cmdid(pb::LOGIN_REQ);
    login.set_uid(42);
    login.set_token("t0k3n");
    login.set_request_id(9);
    pb::QueryUserGameStatusReq status;
    status.set_cmdid(pb::PROTOCOL_QUERY_GAME_STATUS_REQ);
    status.set_uid(42);
    pb::KeyEvent key;
    key.set_cmdid(pb::PROTOCOL_KEYBOARD_EVENT);
    key.set_pressed(true);
    key.set_usb_keycode(0x70004);

    ASSERT_EQ(c->client->sendMsg(pb::LOGIN_REQ, login), 0);
    ASSERT_EQ(c->client->sendBizMsg(pb::PROTOCOL_QUERY_GAME_STATUS_REQ, status), 0);
    ASSERT_EQ(c->client->sendHostMsg(pb::PROTOCOL_KEYBOARD_EVENT, key), 0);
    ASSERT_TRUE(peer.waitForFrames(index, 3, kWait));

    std::string raw, biz, host;
    ASSERT_TRUE(vlsignal::appendMessageFrame(raw, pb::LOGIN_REQ, login));
    ASSERT_TRUE(vlsignal::encodeRouteFrame(&biz, vlsignal::Route::Business, pb::PROTOCOL_QUERY_GAME_STATUS_REQ, status, "pc"));
    ASSERT_TRUE(vlsignal::encodeRouteFrame(&host, vlsignal::Route::Host, pb::PROTOCOL_KEYBOARD_EVENT, key, "pc"));
    const auto frames = peer.frames(index);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].bytes, raw);
    EXPECT_EQ(frames[1].bytes, biz);
    EXPECT_EQ(frames[2].bytes, host);
    // The peer's own reading of them.
    EXPECT_FALSE(frames[0].routed);
    ASSERT_TRUE(frames[0].message);
    EXPECT_EQ(frames[0].message->SerializeAsString(), login.SerializeAsString());
    EXPECT_EQ(frames[1].cmdId, 8199u);
    EXPECT_TRUE(frames[1].routed);
    EXPECT_EQ(frames[1].innerCmdId, uint32_t(pb::PROTOCOL_QUERY_GAME_STATUS_REQ));
    ASSERT_TRUE(frames[1].message);
    EXPECT_EQ(frames[1].message->SerializeAsString(), status.SerializeAsString());
    EXPECT_EQ(frames[2].cmdId, 8198u);
    EXPECT_EQ(frames[2].innerCmdId, uint32_t(pb::PROTOCOL_KEYBOARD_EVENT));
    ASSERT_TRUE(frames[2].envelope);
    EXPECT_EQ(frames[2].envelope->platform(), "pc");

    // The login answer comes back through the UI-thread handler.
    ASSERT_TRUE(waitReceived(1));
    EXPECT_EQ(handlers.snapshot()[0], (Received{pb::LOGIN_RES, 7}));
    EXPECT_TRUE(handlers.onUiThread[0]);
    EXPECT_TRUE(listener.allOnUiThread);
}

TEST_F(TcpClientTest, HeartbeatAnswersRunOnTheConnectionThread) {
    peer.setPingEcho({true, 0ms, int64_t{123456}});
    Conn* c;
    const size_t index = openConnected(c);
    pb::Ping ping;
    ping.set_cmdid(pb::PING);
    ping.set_req_timestamp(1);
    ASSERT_EQ(c->client->sendMsg(pb::PING, ping), 0);
    ASSERT_TRUE(peer.waitForFrames(index, 1, kWait));
    ASSERT_TRUE(waitReceived(1));
    EXPECT_EQ(handlers.snapshot()[0], (Received{pb::PING, 123456}));
    EXPECT_FALSE(handlers.onUiThread[0]);
}

// The client's own socket, found by the local port the peer saw.
int findClientSocket(uint16_t localPort) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        const int fd = atoi(entry->d_name);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
        if (addr.sin_family == AF_INET && ntohs(addr.sin_port) == localPort) {
            found = fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

TEST_F(TcpClientTest, SocketOptionsReadBack) {
    vltest::LogCapture log;
    Conn* c;
    const size_t index = openConnected(c);
    const int fd = findClientSocket(peer.clientPort(index));
    ASSERT_GE(fd, 0);
    auto intOpt = [fd](int level, int name) {
        int value = -1;
        socklen_t len = sizeof value;
        EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
        return value;
    };
    EXPECT_NE(intOpt(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(intOpt(SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(intOpt(IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(intOpt(IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(intOpt(IPPROTO_TCP, TCP_KEEPCNT), 10);
    for (int name : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval tv{};
        socklen_t len = sizeof tv;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, name, &tv, &len), 0);
        EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 5000);
    }
    EXPECT_TRUE(log.contains("TCP keepalive enabled: idle=10s, interval=2s"));
    EXPECT_TRUE(log.contains("[SignalStatus][TcpClient] connect BEGIN ip=127.0.0.1:" + std::to_string(peer.port()) +
                             " latency_hint=7 status=CS_INIT"));
    EXPECT_TRUE(log.contains("[SignalStatus][TcpClient] connect callback 127.0.0.1:" + std::to_string(peer.port()) +
                             " success"));
    EXPECT_TRUE(log.contains("[SignalStatus][TcpClient] TCP CONNECTED ip=127.0.0.1:" + std::to_string(peer.port()) +
                             ", notify SignalService"));
    EXPECT_TRUE(c->client->isSocketConnected());
}

// ---- refusals and failures ----

TEST_F(TcpClientTest, SendBeforeConnectIsRefusedAndClosesNothing) {
    vltest::LogCapture log;
    auto client = std::make_shared<TcpClient>();
    client->setListener(&listener);
    pb::Ping ping;
    EXPECT_EQ(client->sendMsg(pb::PING, ping), -1);
    EXPECT_EQ(client->sendBizMsg(pb::PROTOCOL_QUERY_GAME_STATUS_REQ, ping), -1);
    EXPECT_EQ(client->sendHostMsg(pb::PROTOCOL_KEYBOARD_EVENT, ping), -1);
    EXPECT_TRUE(log.contains("[SignalStatus][TcpClient] sendMsg failed: TCP not connected, cmdId=3, status=CS_INIT"));
    EXPECT_TRUE(log.contains("sendBizMsg failed: TCP not connected, cmdId=623115, status=CS_INIT"));
    EXPECT_TRUE(log.contains("sendHostMsg failed: TCP not connected, cmdId=590336, status=CS_INIT"));
    EXPECT_EQ(client->state(), TcpClient::CS_INIT);
    EXPECT_FALSE(client->isSocketConnected());
    drainUi();
    EXPECT_TRUE(listener.errors.empty());

    // The same object still connects afterwards.
    conns.push_back(std::make_unique<Conn>());
    Conn& c = *conns.back();
    c.client = client;
    auto address = std::make_shared<PingChecker::Address>(PingChecker::Address{"127.0.0.1", peer.port(), 0});
    c.thread = std::thread([client, address, &c] { c.rc = client->connect(address); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.connected == 1; }, kWaitMs));
    EXPECT_EQ(client->sendMsg(pb::PING, ping), 0);
}

uint16_t closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);  // nothing listens there now
    return ntohs(addr.sin_port);
}

TEST_F(TcpClientTest, RefusedConnectReportsTheLibuvCodeOnceAndNeverConnects) {
    vltest::LogCapture log;
    const uint16_t port = closedPort();
    Conn& c = open({}, "127.0.0.1", port);
    ASSERT_TRUE(waitDone(c));
    EXPECT_EQ(c.rc, 0) << "the loop ran and emptied";
    ASSERT_TRUE(waitErrors(1));
    drainUi();
    EXPECT_EQ(listener.errors, std::vector<int>{UV_ECONNREFUSED});
    EXPECT_EQ(listener.texts, std::vector<std::string>{"socket error"});
    EXPECT_EQ(listener.connected, 0);
    EXPECT_EQ(c.client->state(), TcpClient::CS_CLOSED);
    const std::string ep = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(log.count("[SignalStatus][TcpClient] _OnConnected FAILED ip=" + ep + " uv_err=ECONNREFUSED status=CS_CONNECTING"), 1u);
    EXPECT_TRUE(log.contains(" connect callback " + ep + " failed uv_err=ECONNREFUSED"));
    EXPECT_TRUE(log.contains(" on_error err=" + std::to_string(UV_ECONNREFUSED) + ", status=CS_CONNECTING, ip=127.0.0.1, port=" +
                             std::to_string(port)));
    EXPECT_FALSE(log.contains("TCP CONNECTED"));
    EXPECT_FALSE(log.contains("uv_read_start"));
    EXPECT_TRUE(log.contains(" connect uv_run EXIT ip=" + ep + " status=CS_CLOSED"));
}

TEST_F(TcpClientTest, BadAddressIsRefusedBeforeTheLoopRuns) {
    struct Case {
        const char* name;
        std::string ip;
        int32_t port;
    };
    const std::vector<Case> cases = {
        {"not an address", "proxy.example", 8000},
        {"octet out of range", "999.1.1.1", 8000},
        {"port above 16 bits", "127.0.0.1", 70000},
        {"negative port", "127.0.0.1", -5},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        vltest::LogCapture log;
        const size_t errorsBefore = listener.errors.size();
        auto client = std::make_shared<TcpClient>();
        client->setListener(&listener);
        EXPECT_EQ(client->connect(std::make_shared<PingChecker::Address>(PingChecker::Address{tc.ip, tc.port, 0})), -1);
        EXPECT_EQ(log.count("[SignalStatus][TcpClient] uv_ip4_addr error=" + std::to_string(UV_EINVAL) + " ip=" + tc.ip), 1u);
        ASSERT_TRUE(waitErrors(errorsBefore + 1));
        EXPECT_EQ(listener.errors.back(), UV_EINVAL);
        EXPECT_EQ(client->state(), TcpClient::CS_CLOSED);
    }
    auto client = std::make_shared<TcpClient>();
    vltest::LogCapture log;
    EXPECT_EQ(client->connect(nullptr), -1);
    EXPECT_TRUE(log.contains("[SignalStatus][TcpClient] connect aborted: invalid address or loop not initialized"));
}

TEST_F(TcpClientTest, PeerEndingTheLinkReportsErrorOne) {
    struct Case {
        const char* name;
        bool reset;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"end of stream", false, "[SignalStatus][TcpClient] recv UV_EOF ip=127.0.0.1:"},
        {"reset", true, "[SignalStatus][TcpClient] onRead error nread=" },
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        vltest::LogCapture log;
        const size_t errorsBefore = listener.errors.size();
        Conn* c;
        const size_t index = openConnected(c);
        ASSERT_TRUE(tc.reset ? peer.sendReset(index) : peer.sendFin(index));
        ASSERT_TRUE(waitErrors(errorsBefore + 1));
        EXPECT_EQ(listener.errors.back(), 1);
        ASSERT_TRUE(waitDone(*c));
        EXPECT_EQ(c->rc, 0);
        EXPECT_EQ(c->client->state(), TcpClient::CS_CLOSED);
        EXPECT_EQ(log.count(tc.line), 1u);
        EXPECT_EQ(log.count(" on_error err=1, status=CS_CONNECTED"), 1u);
        EXPECT_EQ(log.count("[SignalStatus][TcpClient] uv close socket"), 1u);
    }
}

TEST_F(TcpClientTest, CloseThenAnErrorReportsNothing) {
    Conn* c;
    const size_t index = openConnected(c);
    // The connection thread is held, so the reset reaches a socket that is
    // still open when the loop runs again.
    handlers.holdPings = true;
    pb::Ping ping;
    ASSERT_TRUE(peer.pushFrame(index, pb::PING, ping));
    ASSERT_TRUE(handlers.waitPingHeld());
    c->client->close();
    c->client->close();  // a second call does nothing
    EXPECT_EQ(c->client->state(), TcpClient::CS_CLOSED);
    ASSERT_TRUE(peer.sendReset(index));
    handlers.release();
    ASSERT_TRUE(waitDone(*c));
    EXPECT_EQ(c->rc, 0);
    drainUi();
    EXPECT_TRUE(listener.errors.empty());
    EXPECT_EQ(listener.connected, 1);
    EXPECT_EQ(c->client->sendMsg(pb::PING, ping), -1);
}

TEST_F(TcpClientTest, TwoErrorsMakeOneReport) {
    Conn* c;
    const size_t index = openConnected(c);
    // A bad frame, then the link torn under it: both are errors.
    peer.sendRaw(index, SignalPeer::rawHeader(kQueueEvent, 3));
    peer.sendReset(index);
    pb::Ping ping;
    c->client->sendMsg(pb::PING, ping);
    ASSERT_TRUE(waitDone(*c));
    drainUi();
    // Which error comes first is a race (the read of the bad header or the
    // send that finds the reset socket); either way it is the only report.
    ASSERT_EQ(listener.errors.size(), 1u);
    EXPECT_TRUE(listener.errors[0] == 1 || listener.errors[0] == 0) << listener.errors[0];
}

TEST_F(TcpClientTest, PostedCallsForADestroyedClientAreSkipped) {
    Conn& c = open();
    ASSERT_TRUE(peer.waitForConnections(1, kWait));
    peer.sendFin(0);
    // This (UI) thread runs no events until the client is gone: its
    // announcement and its error report are still queued.
    c.join();
    ASSERT_EQ(c.rc, 0);
    std::weak_ptr<TcpClient> watch = c.client;
    c.client.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_GE(vlplatform::MainThreadDispatcher::instance().drain(), 2u);
    EXPECT_EQ(listener.connected, 0);
    EXPECT_TRUE(listener.errors.empty());
}

TEST_F(TcpClientTest, ClearListenerOnlyClearsTheGivenOne) {
    auto client = std::make_shared<TcpClient>();
    Listener other;
    client->setListener(&listener);
    client->clearListener(&other);
    EXPECT_EQ(client->getListener(), &listener);
    client->clearListener(&listener);
    EXPECT_EQ(client->getListener(), nullptr);
    client->setListener(&listener);
    client->clearListener();
    EXPECT_EQ(client->getListener(), nullptr);
}

// ---- reading: the reassembly through a real connection ----

std::string queueEvent(int32_t index) {
    pb::QueueGameEvent event;
    event.set_queuing_index(index);
    return SignalPeer::frameBytes(kQueueEvent, event.SerializeAsString());
}

// A login answer whose frame is exactly `total` bytes long.
std::string loginAnswerOfSize(size_t total, size_t* errmsgSize) {
    for (size_t n = total - 16; n < total; ++n) {
        pb::LoginRes res;
        res.set_errmsg(hugeText(n));
        const std::string body = res.SerializeAsString();
        if (body.size() + 8 == total) {
            *errmsgSize = n;
            return SignalPeer::frameBytes(pb::LOGIN_RES, body);
        }
    }
    return {};
}

TEST_F(TcpClientTest, ReassemblyThroughAConnection) {
    const std::string a = queueEvent(1), b = queueEvent(2);
    size_t bigErrmsg = 0;
    const std::string big = loginAnswerOfSize(vlsignal::kMaxFrameBytes, &bigErrmsg);
    ASSERT_EQ(big.size(), vlsignal::kMaxFrameBytes);
    struct Step {
        std::string bytes;
        size_t receivedAfter;  // handler calls to wait for once these bytes are out
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool byteByByte;
        std::vector<Received> expected;
        const char* badLine;  // the invalid-length line, or null when the link stays up
    };
    const Received ra{kQueueEvent, 1}, rb{kQueueEvent, 2};
    const std::vector<Case> cases = {
        {"8-byte frame gives an empty message", {{SignalPeer::frameBytes(kQueueEvent, ""), 1}}, false, {{kQueueEvent, -1}}, nullptr},
        {"length 7", {{a + SignalPeer::rawHeader(kQueueEvent, 7) + b, 1}}, false, {ra}, "invalid pack_len=7 cmdId=623114"},
        {"length 0", {{a + SignalPeer::rawHeader(kQueueEvent, 0) + b, 1}}, false, {ra}, "invalid pack_len=0 cmdId=623114"},
        {"length read as negative",
         {{a + SignalPeer::rawHeader(kQueueEvent, 0xFFFFFFFFu) + b, 1}}, false, {ra}, "invalid pack_len=4294967295 cmdId=623114"},
        {"one past the limit", {{a + SignalPeer::rawHeader(5, 4194305) + b, 1}}, false, {ra}, "invalid pack_len=4194305 cmdId=5"},
        {"the limit itself is waited for",
         {{big.substr(0, 1 << 20), 0}, {big.substr(1 << 20) + a, 2}}, false,
         {{pb::LOGIN_RES, static_cast<int64_t>(bigErrmsg)}, ra}, nullptr},
        {"two frames in one chunk, in order", {{a + b, 2}}, false, {ra, rb}, nullptr},
        {"one frame over three chunks", {{a.substr(0, 3), 0}, {a.substr(3, 6), 0}, {a.substr(9), 1}}, false, {ra}, nullptr},
        {"seven left-over bytes completed later", {{a + b.substr(0, 7), 1}, {b.substr(7), 2}}, false, {ra, rb}, nullptr},
        {"byte by byte equals one chunk", {{a + b, 2}}, true, {ra, rb}, nullptr},
        {"route, unknown and malformed frames are consumed",
         {{SignalPeer::frameBytes(8199, "x") + SignalPeer::frameBytes(8198, "") + SignalPeer::frameBytes(777, "zz") +
               SignalPeer::frameBytes(kQueueEvent, "\xff") + a, 1}},
         false, {ra}, nullptr},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        vltest::LogCapture log;
        {
            std::lock_guard<std::mutex> lock(handlers.mutex);
            handlers.got.clear();
            handlers.onUiThread.clear();
        }
        const size_t errorsBefore = listener.errors.size();
        Conn* c;
        const size_t index = openConnected(c);
        for (const Step& step : tc.steps) {
            ASSERT_TRUE(tc.byteByByte ? peer.sendByteByByte(index, step.bytes, 100us) : peer.sendRaw(index, step.bytes));
            ASSERT_TRUE(waitReceived(step.receivedAfter));
        }
        if (tc.badLine) {
            ASSERT_TRUE(waitErrors(errorsBefore + 1));
            EXPECT_EQ(listener.errors.back(), 1);
            ASSERT_TRUE(waitDone(*c));
            EXPECT_EQ(log.count(std::string("[SignalStatus][TcpClient] ") + tc.badLine + " ip=127.0.0.1:" +
                                std::to_string(peer.port())),
                      1u);
        } else {
            c->client->close();
            ASSERT_TRUE(waitDone(*c));
            EXPECT_EQ(listener.errors.size(), errorsBefore);
        }
        drainUi();  // the connection thread has ended: every post is queued
        EXPECT_EQ(handlers.snapshot(), tc.expected);
    }
}

// ---- health ----

struct FakeClock {
    std::atomic<int64_t> now{1000000};
    std::function<int64_t()> fn() {
        return [this] { return now.load(); };
    }
};

TEST_F(TcpClientTest, QueueOverflowAcceptsTheThousandTwentyFifthAndRefusesTheNext) {
    vltest::LogCapture log;
    FakeClock clock;  // frozen: only the queue length can fail the check
    TcpClientOptions options;
    options.nowMs = clock.fn();
    peer.setSmallReceiveBuffer(true);
    Conn* c;
    const size_t index = openConnected(c, options);
    ASSERT_TRUE(queueBehindAFullSocket(*c, index));  // one queued, the loop busy

    const auto login = loginWithToken(4);
    for (int i = 1; i < 1025; ++i) ASSERT_EQ(c->client->sendMsg(pb::LOGIN_REQ, login), 0) << i;
    EXPECT_EQ(c->client->stats().queuedFrames, 1025u);
    EXPECT_EQ(c->client->sendMsg(pb::LOGIN_REQ, login), -1);
    EXPECT_EQ(log.count("[SignalStatus][TcpClient] sendMsg failed: send buffer queue overflow (1025), closing dead "
                        "connection, cmdId=1, ip=127.0.0.1, port=" + std::to_string(peer.port())),
              1u);
    EXPECT_EQ(log.count(" teardown dropped 1025 queued frames, cmdIds=1,1,1"), 1u);
    handlers.release();
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(listener.errors, std::vector<int>{0});
    ASSERT_TRUE(waitDone(*c));
    EXPECT_EQ(c->client->state(), TcpClient::CS_CLOSED);
    peer.pauseReading(index, false);  // reads what was written, then the close
    EXPECT_TRUE(peer.waitForClientClose(index, kWait));
    for (const auto& frame : peer.frames(index))
        EXPECT_GT(frame.bytes.size(), 64u * 1024) << "no queued frame was written after the teardown";
}

TEST_F(TcpClientTest, QueueStalledLongerThanTheLimitEndsTheLink) {
    vltest::LogCapture log;
    FakeClock clock;
    TcpClientOptions options;
    options.nowMs = clock.fn();
    peer.setSmallReceiveBuffer(true);
    Conn* c;
    const size_t index = openConnected(c, options);
    ASSERT_TRUE(queueBehindAFullSocket(*c, index));  // queued from now on
    pb::Ping ping;
    ASSERT_EQ(c->client->sendMsg(pb::PING, ping), 0);
    clock.now += 3000;
    EXPECT_EQ(c->client->sendMsg(pb::PING, ping), 0) << "3000 ms is still within the limit";
    clock.now += 1;
    EXPECT_EQ(c->client->sendMsg(pb::PING, ping), -1);
    EXPECT_EQ(log.count("[SignalStatus][TcpClient] isSocketConnected: async send queue stalled for 3001ms, "
                        "queued_buffers=3, ip=127.0.0.1:"),
              1u);
    EXPECT_EQ(log.count("[SignalStatus][TcpClient] sendMsg failed: socket unhealthy or stalled, cmdId=3"), 1u);
    handlers.release();
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(listener.errors, std::vector<int>{0});
}

// Sends 64 KiB frames to a peer that has stopped reading, each once the loop
// has taken the last, until a send is refused. Returns how many were accepted.
int fillUntilRefused(TcpClient& client, int limit) {
    const auto frame = loginWithToken(64 * 1024);
    for (int i = 0; i < limit; ++i) {
        if (client.sendMsg(pb::LOGIN_REQ, frame) != 0) return i;
        if (!QTest::qWaitFor([&] { return client.stats().queuedFrames == 0; }, kWaitMs)) return -1;
    }
    return limit;
}

TEST_F(TcpClientTest, PeerThatStopsReadingIsAWriteStallByBytes) {
    vltest::LogCapture log;
    peer.setSmallReceiveBuffer(true);
    TcpClientOptions options;
    options.writeStallMs = INT64_MAX / 2;  // only the bytes can trip the check
    options.maxPendingWrites = UINT32_MAX;
    Conn* c;
    const size_t index = openConnected(c, options);
    peer.pauseReading(index, true);
    const int accepted = fillUntilRefused(*c->client, 2000);
    ASSERT_GT(accepted, 8);
    ASSERT_LT(accepted, 2000);
    const auto lines = log.linesContaining("[SignalStatus][TcpClient] isSocketConnected: TCP write stall detected! stalled_ms=");
    ASSERT_EQ(lines.size(), 1u);
    const size_t at = lines[0].find("pending_bytes=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::stoull(lines[0].substr(at + 14)), 524288u);
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(listener.errors, std::vector<int>{0});
    ASSERT_TRUE(waitDone(*c));
    EXPECT_EQ(c->client->state(), TcpClient::CS_CLOSED);
}

TEST_F(TcpClientTest, PeerThatStopsReadingIsAWriteStallByTime) {
    vltest::LogCapture log;
    peer.setSmallReceiveBuffer(true);
    FakeClock clock;
    TcpClientOptions options;
    options.nowMs = clock.fn();
    options.maxPendingBytes = UINT64_MAX;  // only the time can trip the check
    options.maxPendingWrites = UINT32_MAX;
    options.writeStallMs = 200;  // shortened; the clock is moved by hand anyway
    Conn* c;
    const size_t index = openConnected(c, options);
    peer.pauseReading(index, true);
    const auto frame = loginWithToken(64 * 1024);
    // One pending write may be a write that finished but whose completion runs
    // on the loop's next turn, moving the progress time after the clock moved.
    // Writes leave in order, so a second pending one means the first is stuck
    // and no completion is outstanding.
    int sent = 0;
    while (c->client->stats().pendingWrites < 2 && sent < 2000) {
        ASSERT_EQ(c->client->sendMsg(pb::LOGIN_REQ, frame), 0);
        ++sent;
        ASSERT_TRUE(QTest::qWaitFor([&] { return c->client->stats().queuedFrames == 0; }, kWaitMs));
    }
    ASSERT_GE(c->client->stats().pendingWrites, 2u);
    clock.now += 200;
    EXPECT_EQ(c->client->sendMsg(pb::LOGIN_REQ, frame), 0) << "at the limit, not past it";
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->client->stats().queuedFrames == 0; }, kWaitMs));
    clock.now += 1;
    EXPECT_EQ(c->client->sendMsg(pb::LOGIN_REQ, frame), -1);
    EXPECT_EQ(log.count("[SignalStatus][TcpClient] isSocketConnected: TCP write stall detected! stalled_ms=201, "
                        "pending_writes="),
              1u);
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(listener.errors, std::vector<int>{0});
}

TEST_F(TcpClientTest, FramesCutWhereTheSocketFilledUpArriveWholeInOrderOnceThePeerReadsAgain) {
    peer.setSmallReceiveBuffer(true);
    TcpClientOptions options;
    options.writeStallMs = INT64_MAX / 2;
    options.maxPendingBytes = UINT64_MAX;
    Conn* c;
    const size_t index = openConnected(c, options);
    peer.pauseReading(index, true);
    // Frames of odd sizes, so the socket fills up in the middle of one, mixed
    // with small ones; once it is full, some more that queue behind the
    // pending write.
    auto tokenBytes = [](int i) { return size_t(i % 3 == 0 ? 60000 + i * 7 : 10 + i); };
    int count = 0;
    int extra = -1;
    while (count < 1000 && extra != 0) {
        pb::LoginReq req = loginWithToken(tokenBytes(count));
        req.set_uid(count);
        ASSERT_EQ(c->client->sendMsg(pb::LOGIN_REQ, req), 0) << count;
        ++count;
        ASSERT_TRUE(QTest::qWaitFor([&] { return c->client->stats().queuedFrames == 0; }, kWaitMs));
        if (extra > 0) {
            --extra;
        } else if (extra < 0 && c->client->stats().pendingWrites > 0) {
            extra = 10;
        }
    }
    ASSERT_EQ(extra, 0) << "the socket never filled up: nothing was cut";
    peer.pauseReading(index, false);
    ASSERT_TRUE(peer.waitForFrames(index, size_t(count), kWait));
    const auto frames = peer.frames(index);
    ASSERT_EQ(frames.size(), size_t(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(frames[i].message) << i;
        const auto& req = static_cast<const pb::LoginReq&>(*frames[i].message);
        EXPECT_EQ(req.uid(), i);
        EXPECT_EQ(req.token().size(), tokenBytes(i)) << i;
    }
    EXPECT_TRUE(peer.badFrame(index).empty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return c->client->stats().pendingWrites == 0; }, kWaitMs));
    EXPECT_EQ(c->client->stats().pendingBytes, 0u);
    drainUi();
    EXPECT_TRUE(listener.errors.empty());
}

TEST_F(TcpClientTest, PeerThatStopsReadingIsAWriteStallByCount) {
    vltest::LogCapture log;
    peer.setSmallReceiveBuffer(true);
    TcpClientOptions options;
    options.writeStallMs = INT64_MAX / 2;  // only the count can trip the check
    options.maxPendingBytes = UINT64_MAX;
    Conn* c;
    const size_t index = openConnected(c, options);
    peer.pauseReading(index, true);
    // Fill the socket until a write stays pending...
    const auto big = loginWithToken(64 * 1024);
    for (int i = 0; i < 2000 && c->client->stats().pendingWrites < 2; ++i) {
        ASSERT_EQ(c->client->sendMsg(pb::LOGIN_REQ, big), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return c->client->stats().queuedFrames == 0; }, kWaitMs));
    }
    ASSERT_GE(c->client->stats().pendingWrites, 2u);
    // ... then each flush of the loop is one more write that cannot finish.
    // Polled without the 10 ms steps of the event-loop wait: 500 of them add up.
    // Each send waits until its own write is pending, so the count the
    // refused send reads is exact.
    const uint32_t base = c->client->stats().pendingWrites;
    int accepted = 0;
    auto flushed = [&] {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (c->client->stats().pendingWrites < base + static_cast<uint32_t>(accepted)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50us);
        }
        return true;
    };
    pb::Ping ping;
    while (accepted < 1000 && c->client->sendMsg(pb::PING, ping) == 0) {
        ++accepted;
        ASSERT_TRUE(flushed());
    }
    EXPECT_LT(accepted, 1000);
    EXPECT_EQ(log.count("isSocketConnected: TCP write stall detected! stalled_ms="), 1u);
    EXPECT_TRUE(log.contains(", pending_writes=513, pending_bytes="));
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(listener.errors, std::vector<int>{0});
}

TEST_F(TcpClientTest, OversizedFrameIsRefusedAndTheLinkKept) {
    vltest::LogCapture log;
    Conn* c;
    const size_t index = openConnected(c);
    // Token sized so the frame is one byte past the limit.
    size_t token = vlsignal::kMaxFrameBytes - 8 - 1 - 4 - 2 + 1;
    auto req = loginWithToken(token);
    while (req.ByteSizeLong() + 8 < vlsignal::kMaxFrameBytes + 1) req = loginWithToken(++token);
    while (req.ByteSizeLong() + 8 > vlsignal::kMaxFrameBytes + 1) req = loginWithToken(--token);
    ASSERT_EQ(req.ByteSizeLong() + 8, vlsignal::kMaxFrameBytes + 1);
    EXPECT_EQ(c->client->sendMsg(pb::LOGIN_REQ, req), -1);
    EXPECT_EQ(log.count("[SignalStatus][TcpClient] sendMsg refused: frame too large, cmdId=1, size=4194305"), 1u);
    EXPECT_EQ(c->client->sendHostMsg(pb::PROTOCOL_KEYBOARD_EVENT, req), -1);
    EXPECT_EQ(c->client->state(), TcpClient::CS_CONNECTED);

    // One byte less is the limit itself and goes through whole.
    req = loginWithToken(token - 1);
    ASSERT_EQ(c->client->sendMsg(pb::LOGIN_REQ, req), 0);
    ASSERT_TRUE(peer.waitForFrames(index, 1, kWait));
    EXPECT_EQ(peer.frames(index)[0].bytes.size(), vlsignal::kMaxFrameBytes);
    EXPECT_TRUE(peer.badFrame(index).empty());
    drainUi();
    EXPECT_TRUE(listener.errors.empty());
}

TEST_F(TcpClientTest, CloseWithFramesQueuedLogsWhatItDrops) {
    vltest::LogCapture log;
    peer.setSmallReceiveBuffer(true);
    Conn* c;
    const size_t index = openConnected(c);
    ASSERT_TRUE(queueBehindAFullSocket(*c, index));  // the rest of a login queued
    pb::Ping ping;
    pb::QueryUserGameStatusReq status;
    ASSERT_EQ(c->client->sendMsg(pb::PING, ping), 0);
    ASSERT_EQ(c->client->sendBizMsg(pb::PROTOCOL_QUERY_GAME_STATUS_REQ, status), 0);
    c->client->close();
    EXPECT_EQ(log.count("[SignalStatus][TcpClient] teardown dropped 3 queued frames, cmdIds=1,3,8199, ip=127.0.0.1:"),
              1u);
    handlers.release();
    ASSERT_TRUE(waitDone(*c));
    drainUi();
    EXPECT_TRUE(listener.errors.empty());
}

// ---- a peer that resets the link while writes wait ----

// The client's start-up sets SIGPIPE aside, so the loop thread's write into
// a connection the peer has reset fails and takes the link's error path;
// without that set-up the same write ends the process.
TEST_F(TcpClientTest, APeerResetWhileWritesWaitIsALinkErrorWithTheStartUpSignalSetUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(resetWhileAWriteWaitsThenExit(this, true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(resetWhileAWriteWaitsThenExit(this, false), ::testing::KilledBySignal(SIGPIPE), "")
        << "without it the broken pipe ends the process";
}

// ---- sending without the loop thread ----

// A frame sent into an idle socket leaves from the sending thread: it reaches
// the peer while the loop thread is still busy elsewhere.
TEST_F(TcpClientTest, AFrameLeavesWhileTheLoopThreadIsBusy) {
    Conn* c;
    const size_t index = openConnected(c);
    handlers.holdPings = true;
    pb::Ping ping;
    ASSERT_TRUE(peer.pushFrame(index, pb::PING, ping));
    ASSERT_TRUE(handlers.waitPingHeld());
    const size_t before = peer.frames(index).size();
    ASSERT_EQ(c->client->sendMsg(pb::LOGIN_REQ, loginWithToken(16)), 0);
    EXPECT_TRUE(peer.waitForFrames(index, before + 1, kWait)) << "the frame waited for the loop thread";
    EXPECT_EQ(c->client->stats().queuedFrames, 0u);
    handlers.release();
}

// Frames that go out partly from the senders and partly from the loop thread
// (a socket that fills and drains, frames of every size, two threads) reach
// the peer whole and, per sender, in the order sent.
TEST_F(TcpClientTest, FramesStayWholeAndInOrderAcrossDirectAndQueuedWrites) {
    peer.setSmallReceiveBuffer(true);
    Conn* c;
    const size_t index = openConnected(c, withoutLimits());
    peer.pauseReading(index, true);
    constexpr int kPerThread = 150;
    const size_t sizes[] = {3, 70000, 40, 9000, 200000, 1};
    auto sender = [&](char who) {
        for (int i = 0; i < kPerThread; ++i) {
            pb::LoginReq login;
            login.set_cmdid(pb::LOGIN_REQ);
            login.set_token(std::string(1, who) + std::to_string(i) + ":" + std::string(sizes[i % 6], who));
            ASSERT_EQ(c->client->sendMsg(pb::LOGIN_REQ, login), 0) << who << i;
            // The peer reads now and then, so the socket drains and fills again.
            if (who == 'a' && i % 20 == 10) {
                peer.pauseReading(index, false);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                peer.pauseReading(index, true);
            }
        }
    };
    std::thread other(sender, 'b');
    sender('a');
    other.join();
    peer.pauseReading(index, false);
    ASSERT_TRUE(peer.waitForFrames(index, 2 * kPerThread, std::chrono::seconds(20)));
    int next[2] = {0, 0};
    for (const auto& frame : peer.frames(index)) {
        const auto* login = dynamic_cast<const pb::LoginReq*>(frame.message.get());
        ASSERT_NE(login, nullptr) << "a frame that does not parse: the stream was cut or mixed";
        const std::string& token = login->token();
        const int who = token[0] - 'a';
        ASSERT_TRUE(who == 0 || who == 1) << token.substr(0, 20);
        const size_t colon = token.find(':');
        const int seq = std::stoi(token.substr(1, colon - 1));
        EXPECT_EQ(seq, next[who]) << "out of order for sender " << token[0];
        EXPECT_EQ(token.size() - colon - 1, sizes[seq % 6]);
        next[who] = seq + 1;
    }
    EXPECT_EQ(next[0], kPerThread);
    EXPECT_EQ(next[1], kPerThread);
}

// ---- many senders ----

TEST_F(TcpClientTest, OneThreadBurstOfSmallFramesIsNotAWriteStall) {
    TcpClientOptions options;
    // The pending-writes limit at its default is what this test is about; a
    // loaded machine may keep the loop thread off the CPU for a while, which
    // the queue limits would (rightly) call stuck.
    options.maxQueuedFrames = SIZE_MAX;
    options.queueStallMs = INT64_MAX / 2;
    options.maxPendingBytes = UINT64_MAX;
    Conn* c;
    const size_t index = openConnected(c, options);
    vltest::LogCapture log;
    constexpr int kFrames = 50000;
    pb::MouseEvent mouse;
    mouse.set_delta_x(3);
    for (int i = 0; i < kFrames; ++i) {
        mouse.set_delta_y(i);
        ASSERT_EQ(c->client->sendHostMsg(pb::PROTOCOL_MOUSE_EVENT, mouse), 0) << "frame " << i;
    }
    ASSERT_TRUE(peer.waitForFrames(index, kFrames, 60s));
    const auto frames = peer.frames(index);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(frames[i].message) << i;
        ASSERT_EQ(static_cast<const pb::MouseEvent&>(*frames[i].message).delta_y(), i) << "in order";
    }
    EXPECT_FALSE(log.contains("write stall"));
    drainUi();
    EXPECT_TRUE(listener.errors.empty());
    EXPECT_EQ(c->client->state(), TcpClient::CS_CONNECTED);
}

TEST_F(TcpClientTest, EightThreadsTenThousandFramesEachArriveIntactInOrder) {
    peer.setPingEcho({false, 0ms, std::nullopt});
    // Eight senders outrun one writer for a while: the limits here are not
    // what this test is about.
    Conn* c;
    const size_t index = openConnected(c, withoutLimits());
    constexpr int kThreads = 8, kFrames = 10000;
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                const int64_t tag = (int64_t(t) << 32) | i;
                int rc;
                if (t % 3 == 0) {
                    pb::Ping ping;
                    ping.set_req_timestamp(tag);
                    rc = c->client->sendMsg(pb::PING, ping);
                } else if (t % 3 == 1) {
                    pb::KeyEvent key;
                    key.set_usb_keycode(t);
                    key.set_scan_code(i);
                    rc = c->client->sendHostMsg(pb::PROTOCOL_KEYBOARD_EVENT, key);
                } else {
                    pb::QueryUserGameStatusReq status;
                    status.set_uid(tag);
                    rc = c->client->sendBizMsg(pb::PROTOCOL_QUERY_GAME_STATUS_REQ, status);
                }
                if (rc != 0) ++failures;
            }
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_EQ(failures, 0);
    ASSERT_TRUE(peer.waitForFrames(index, size_t(kThreads) * kFrames, 60s));
    std::vector<int64_t> next(kThreads, 0);
    size_t unreadable = 0;
    for (const auto& f : peer.frames(index)) {
        if (!f.message) {
            ++unreadable;
            continue;
        }
        int t = -1;
        int64_t i = -1;
        if (f.cmdId == pb::PING) {
            const auto& m = static_cast<const pb::Ping&>(*f.message);
            t = int(m.req_timestamp() >> 32);
            i = m.req_timestamp() & 0xFFFFFFFF;
        } else if (f.innerCmdId == pb::PROTOCOL_KEYBOARD_EVENT) {
            const auto& m = static_cast<const pb::KeyEvent&>(*f.message);
            t = m.usb_keycode();
            i = m.scan_code();
        } else {
            const auto& m = static_cast<const pb::QueryUserGameStatusReq&>(*f.message);
            t = int(m.uid() >> 32);
            i = m.uid() & 0xFFFFFFFF;
        }
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
    EXPECT_EQ(unreadable, 0u);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kFrames);
    EXPECT_TRUE(peer.badFrame(index).empty());
    EXPECT_EQ(peer.frames(index).size(), size_t(kThreads) * kFrames);
}

}  // namespace
