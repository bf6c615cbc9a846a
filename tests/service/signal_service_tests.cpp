// The signalling service against the stand-in API ("configs/proxy_list") and
// the stand-in proxy, on the real event bus and the real UI-thread queue,
// with shortened periods: the road from LoginEvent to a working link, login
// refusals and time-outs, link errors and reconnects, the connect rules, every
// branch of the default-list answer, a clean shutdown, the heartbeat and the
// monitor, the best list and the seamless switch, and a game session's road
// from login to AV ready on the fastest of three proxies.
//
// The request context is filled once per process from the settings, so one
// environment points the profile's "config.json" at the stand-in server before
// any test runs; each test scripts the list and the proxy it needs.
#include "service/signal-service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cloudgame_client.pb.h"
#include "common/app_config.h"
#include "common/instance_context.h"
#include "common/utils-win.h"
#include "platform/main_thread_dispatcher.h"
#include "service/event_service.h"
#include "service/user-service.h"
#include "standin/business_api.h"
#include "standin/signal_peer.h"
#include "standin/standin_server.h"
#include "support/api_settings.h"
#include "support/log_capture.h"
#include "support/qt_pump.h"
#include "support/temp_data_dir.h"
#include "support/thread_names.h"
#include "support/fixed_biz_services.h"

namespace {

namespace pb = com::velarodn::proto;
using namespace std::chrono_literals;
using standin::BusinessApi;
using standin::SignalPeer;
using Shape = standin::BusinessApi::ProxyListShape;

constexpr int kWaitMs = 10000;
constexpr int64_t kUid = 10001;
const char* const kToken = "tok-3f9a1c77e2b54d0a";

class ServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(utils::initUiMessageWindow());
        m_appData = std::make_unique<vltest::TempDir>("vlsignal");
        m_env = std::make_unique<vltest::ScopedEnv>("APPDATA", m_appData->path());
        m_server = std::make_unique<standin::StandinServer>();
        ASSERT_TRUE(m_server->start()) << m_server->lastError();
        m_api = std::make_unique<BusinessApi>(*m_server, "/api/");
        m_api->install();
        vltest::writeApiSettings({m_server->url("/api/"), m_server->url("/dev/"), false, "", ""});
    }
    void TearDown() override {
        m_server->stop();
        m_api.reset();
        m_server.reset();
    }
    standin::StandinServer& server() { return *m_server; }
    BusinessApi& api() { return *m_api; }

private:
    std::unique_ptr<vltest::TempDir> m_appData;
    std::unique_ptr<vltest::ScopedEnv> m_env;
    std::unique_ptr<standin::StandinServer> m_server;
    std::unique_ptr<BusinessApi> m_api;
};

ServiceEnvironment* const g_env =
    static_cast<ServiceEnvironment*>(::testing::AddGlobalTestEnvironment(new ServiceEnvironment()));

// Every event the service publishes, in order (UI thread).
struct Recorder {
    Recorder() {
        auto* bus = EventService::instance();
        bus->subscribe(kSignelConnectEventId, this, &Recorder::onConnect);
        bus->subscribe(kSignelCloseEventId, this, &Recorder::onClose);
        bus->subscribe(kLoginOutEventId, this, &Recorder::onLoginOut);
    }
    ~Recorder() { EventService::instance()->unsubscribeAll(this); }
    bool onConnect(SignelConnectEvent* e) {
        seen.push_back("connect(" + std::to_string(e->m_code) + "," + e->m_message + ")");
        return true;
    }
    bool onClose(SignelCloseEvent* e) {
        seen.push_back("close(" + std::to_string(e->m_code) + "," + e->m_message + ")");
        return true;
    }
    bool onLoginOut(LoginOutEvent* e) {
        seen.push_back("loginout(" + std::to_string(e->m_code) + ")");
        return true;
    }
    size_t count(const std::string& what) const { return static_cast<size_t>(std::count(seen.begin(), seen.end(), what)); }
    std::vector<std::string> seen;
};

// Which thread wrote the lines containing a needle.
class ThreadOfLine : public google::LogSink {
public:
    explicit ThreadOfLine(std::string needle) : m_needle(std::move(needle)) { google::AddLogSink(this); }
    ~ThreadOfLine() override { google::RemoveLogSink(this); }
    void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char* message,
              size_t length) override {
        if (std::string(message, length).find(m_needle) == std::string::npos) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onUi.push_back(utils::isOnUiThread());
    }
    std::vector<bool> onUi() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_onUi;
    }

private:
    std::string m_needle;
    mutable std::mutex m_mutex;
    std::vector<bool> m_onUi;
};

class SignalServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(proxy.start());
        api().setProxyListShape(Shape::Ok);
        api().setProxyList({{"127.0.0.1", proxy.port()}});
        g_env->server().clearRecords();
        UserService::instance().set_current_uid(kUid);
        options.timings.reconnectDelay = 150ms;
        options.timings.loginTimeout = 400ms;
        options.timings.probe.window = 150ms;
        options.bizServices = vltest::fixedBizServices();
        options.loginCredentials = [] { return std::make_pair(kUid, std::string(kToken)); };
    }

    void TearDown() override {
        if (service) {
            service->disconnect();
            service->shutdown();
            drainUi();
            service.reset();
        }
        proxy.stop();
        api().setProxyListShape(Shape::Ok);
        g_env->server().releaseStalls();
        UserService::instance().set_current_uid(0);
    }

    static BusinessApi& api() { return g_env->api(); }
    static void drainUi() { vlplatform::MainThreadDispatcher::instance().drain(); }

    void make() { service = std::make_unique<SignalService>(options); }

    void login(int32_t code = 0, int64_t uid = kUid) {
        if (!service) make();
        EventService::instance()->publishLoginEvent(code, "", uid);
    }

    bool waitStatus(int status, int ms = kWaitMs) {
        return vltest::pumpUntil([&] { return service->status() == status; }, ms);
    }
    bool waitLog(const std::string& needle, size_t count = 1, int ms = kWaitMs) {
        return vltest::pumpUntil([&] { return log.count(needle) >= count; }, ms);
    }

    // The proxy connections the service logged in on (the probe's connections
    // send Pings first).
    std::vector<size_t> loginConnections() const {
        std::vector<size_t> out;
        for (size_t i = 0; i < proxy.connectionCount(); ++i) {
            auto frames = proxy.frames(i);
            if (!frames.empty() && frames[0].cmdId == pb::LOGIN_REQ) out.push_back(i);
        }
        return out;
    }
    bool waitLoginConnections(size_t n) {
        return vltest::pumpUntil([&] { return loginConnections().size() >= n; }, kWaitMs);
    }

    // The status changes logged so far, "OLD -> NEW" each.
    std::vector<std::string> transitions() const {
        std::vector<std::string> out;
        for (const auto& line : log.linesContaining("[SignalStatus] status ")) {
            const auto at = line.find(" status ") + 8;
            const auto end = line.find_first_of(",(", at);
            std::string t = line.substr(at, end - at);
            while (!t.empty() && t.back() == ' ') t.pop_back();
            out.push_back(t);
        }
        return out;
    }

    bool reachWorking() {
        login();
        return waitStatus(SignalService::CS_WORKKING);
    }

    vltest::LogCapture log;
    Recorder events;
    SignalPeer proxy;
    SignalServiceOptions options;
    std::unique_ptr<SignalService> service;
};

TEST(SignalTimingsTest, DefaultsAreTheServicePeriods) {
    const SignalTimings t;
    EXPECT_EQ(t.reconnectDelay, 2000ms);
    EXPECT_EQ(t.loginTimeout, 2000ms);
    EXPECT_EQ(t.pingWaitStep, 100ms);
    EXPECT_EQ(t.pingWaitSteps, 20);
    EXPECT_EQ(t.heartbeatMissLimit, 3);
    EXPECT_EQ(t.monitorPeriod, 5000ms);
    EXPECT_EQ(t.queryListStuck, 10s);
    EXPECT_EQ(t.pingReplyTimeout, 16s);
    EXPECT_EQ(t.probe.window, 1000ms);
    EXPECT_EQ(t.probe.pollTimeout, 20ms);
    EXPECT_EQ(t.probe.pingGap, 100ms);
}

TEST(SignalStatusNames, EveryValue) {
    const std::vector<std::string> names = {"CS_INIT",    "CS_QUERY_LIST", "CS_PING_LIST", "CS_CONNECTING",
                                            "CS_WORKKING", "CS_FAIL",      "CS_CONNECTED", "CS_CLOSED",
                                            "CS_LOGIN_FAILD"};
    for (int i = 0; i < static_cast<int>(names.size()); ++i) EXPECT_EQ(SignalService::statusName(i), names[i]);
    EXPECT_STREQ(SignalService::statusName(9), "CS_UNKNOWN");
    EXPECT_STREQ(SignalService::statusName(-1), "CS_UNKNOWN");
}

TEST_F(SignalServiceTest, LoginEventReachesWorkingWithLoginReqFirst) {
    SignalPeer::LoginAnswer welcome;
    welcome.errmsg = "welcome";
    proxy.setLoginAnswer(welcome);
    ASSERT_TRUE(reachWorking());
    EXPECT_EQ(transitions(), (std::vector<std::string>{"CS_INIT -> CS_QUERY_LIST", "CS_QUERY_LIST -> CS_PING_LIST",
                                                        "CS_PING_LIST -> CS_CONNECTING",
                                                        "CS_CONNECTING -> CS_CONNECTED",
                                                        "CS_CONNECTED -> CS_WORKKING"}));
    ASSERT_TRUE(waitLoginConnections(1));
    const auto conns = loginConnections();
    ASSERT_EQ(conns.size(), 1u);
    const auto frames = proxy.frames(conns[0]);
    ASSERT_FALSE(frames.empty());
    ASSERT_FALSE(frames[0].routed);
    ASSERT_TRUE(frames[0].message);
    EXPECT_EQ(frames[0].message->ShortDebugString(),
              "cmdID: LOGIN_REQ uid: 10001 token: \"" + std::string(kToken) +
                  "\" device_type: \"win_pc\" request_id: 0 platform: \"pc\" version: \"" +
                  AppConfig::instance().getFullVersion() + "\"");
    EXPECT_EQ(events.seen, (std::vector<std::string>{"connect(0,welcome)"}));
    EXPECT_EQ(service->tcpBiz().uid(), kUid);

    // Asked on the UI thread and from another thread alike.
    EXPECT_TRUE(service->isConnected());
    EXPECT_TRUE(std::async(std::launch::async, [&] { return service->isConnected(); }).get());
    EXPECT_EQ(std::async(std::launch::async, [&] { return service->currentProxyPort(); }).get(), proxy.port());
    EXPECT_EQ(service->currentProxyIp(), "127.0.0.1");

    // A business request travels on the link.
    service->tcpBiz().doQueryUserGameStatusReq();
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            auto ids = proxy.innerIds(conns[0]);
            return std::find(ids.begin(), ids.end(), static_cast<uint32_t>(pb::PROTOCOL_QUERY_GAME_STATUS_REQ)) !=
                   ids.end();
        },
        kWaitMs));

    // The token went to the proxy and nowhere into the log.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(SignalServiceTest, LoginRefusedSignsOutWithoutReconnect) {
    SignalPeer::LoginAnswer refuse;
    refuse.errcode = 3;
    refuse.errmsg = "token expired";
    proxy.setLoginAnswer(refuse);
    login();
    ASSERT_TRUE(waitLog(" LoginRes FAILED, errcode=3, errmsg=token expired"));
    ASSERT_TRUE(waitStatus(SignalService::CS_INIT));
    EXPECT_EQ(events.count("loginout(0)"), 1u);
    auto t = transitions();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[t.size() - 2], "CS_CONNECTED -> CS_LOGIN_FAILD");
    EXPECT_EQ(t.back(), "CS_LOGIN_FAILD -> CS_INIT");
    const size_t connects = log.count(" connect() enter");
    vltest::pumpFor(3 * 150 + 100);
    EXPECT_EQ(log.count(" connect() enter"), connects);
    EXPECT_EQ(service->status(), SignalService::CS_INIT);
    EXPECT_FALSE(service->isConnected());
}

TEST_F(SignalServiceTest, LoginTimeoutReconnects) {
    SignalPeer::LoginAnswer silent;
    silent.answer = false;
    proxy.setLoginAnswer(silent);
    login();
    ASSERT_TRUE(waitLog(" LoginReq timeout 2s, gen="));
    ASSERT_TRUE(waitLog(" onLoginTimeout, close and reconnect"));
    ASSERT_TRUE(waitLog("(direct, reason=login_timeout)"));
    // A new connection to the proxy follows.
    ASSERT_TRUE(waitLoginConnections(2));
}

TEST_F(SignalServiceTest, LoginAnswerRacingTheTimeoutWins) {
    // The answer comes well inside the time-out, but only after the test has
    // stopped running the UI thread's queue.
    options.timings.loginTimeout = 600ms;
    SignalPeer::LoginAnswer late;
    late.delay = 200ms;
    proxy.setLoginAnswer(late);
    login();
    ASSERT_TRUE(waitLoginConnections(1));
    ASSERT_EQ(service->status(), SignalService::CS_CONNECTED);
    // The UI thread stays busy past the time-out: the answer and the time-out
    // action both wait in its queue, the answer first.
    std::this_thread::sleep_for(options.timings.loginTimeout + 300ms);
    ASSERT_TRUE(log.contains(" LoginReq timeout 2s, gen="));
    ASSERT_TRUE(waitLog(" skip stale login timeout, gen="));
    EXPECT_EQ(service->status(), SignalService::CS_WORKKING);
    EXPECT_FALSE(log.contains(" onLoginTimeout"));
}

TEST_F(SignalServiceTest, LateLoginResAfterSignOutIsDropped) {
    make();
    for (int32_t errcode : {0, 3}) {
        pb::LoginRes late;
        late.set_errcode(errcode);
        late.set_uid(kUid);
        service->onLoginRes(&late);
        EXPECT_EQ(service->status(), SignalService::CS_INIT);
    }
    EXPECT_EQ(log.count(" LoginRes without a connection, dropped"), 2u);
    EXPECT_TRUE(events.seen.empty());
}

TEST_F(SignalServiceTest, LoginResUidZeroKeepsUid) {
    struct Case {
        const char* name;
        std::optional<int64_t> answered;
        int64_t expected;
    };
    for (const Case& c : {Case{"zero keeps", int64_t{0}, kUid}, Case{"positive stores", int64_t{777}, 777}}) {
        SCOPED_TRACE(c.name);
        SignalPeer::LoginAnswer a;
        a.uid = c.answered;
        proxy.setLoginAnswer(a);
        if (service) {
            service->disconnect();
            service->shutdown();
            drainUi();
            service.reset();
        }
        ASSERT_TRUE(reachWorking());
        EXPECT_EQ(service->tcpBiz().uid(), c.expected);
    }
}

TEST_F(SignalServiceTest, ProxyResetClosesAndReconnects) {
    ASSERT_TRUE(reachWorking());
    ASSERT_TRUE(waitLoginConnections(1));
    ASSERT_TRUE(proxy.sendReset(loginConnections()[0]));
    ASSERT_TRUE(waitLog(" status CS_WORKKING -> CS_CLOSED"));
    // The code names the call that met the reset first: a read, or a
    // heartbeat write under way.
    EXPECT_EQ(events.count("close(1,socket error)") + events.count("close(0,socket error)"), 1u);
    ASSERT_TRUE(waitLog(" reconnect fire, generation="));
    ASSERT_TRUE(waitLoginConnections(2));
    ASSERT_TRUE(waitStatus(SignalService::CS_WORKKING));
    EXPECT_TRUE(service->isConnected());
}

TEST_F(SignalServiceTest, TwoClosesInOnePeriodConnectOnce) {
    ASSERT_TRUE(reachWorking());
    const size_t connects = log.count(" connect() enter");
    service->onError(5, "first");
    service->onError(5, "second");
    ASSERT_TRUE(waitLog(" skip stale reconnect, generation="));
    ASSERT_TRUE(waitLog(" reconnect fire, generation="));
    ASSERT_TRUE(waitStatus(SignalService::CS_WORKKING));
    EXPECT_EQ(log.count(" skip stale reconnect, generation="), 1u);
    EXPECT_EQ(log.count(" connect() enter"), connects + 1);
}

TEST_F(SignalServiceTest, ConnectRules) {
    // A failed sign-in does not connect.
    login(401);
    vltest::pumpFor(100);
    EXPECT_TRUE(log.contains(" onLoginEvent failed, code=401, status=CS_INIT"));
    EXPECT_EQ(g_env->server().hits("GET", "/api/configs/proxy_list"), 0u);

    // Busy: a list fetch that never answers.
    api().setProxyListShape(Shape::NeverAnswers);
    EXPECT_TRUE(service->connect(false));
    ASSERT_TRUE(g_env->server().waitForHits("GET", "/api/configs/proxy_list", 1));
    EXPECT_EQ(service->status(), SignalService::CS_QUERY_LIST);
    EXPECT_TRUE(service->connect(false));
    EXPECT_TRUE(log.contains(" connect() skip: busy status=CS_QUERY_LIST"));

    // Forced without a user: cleans up, then refuses.
    UserService::instance().set_current_uid(0);
    EXPECT_FALSE(service->connect(true));
    EXPECT_TRUE(log.contains(" connect(): force reconnect requested, cleanup and reconnect"));
    EXPECT_TRUE(log.contains("(direct, reason=force_reconnect)"));
    EXPECT_TRUE(log.contains(" connect() abort: not logged in"));
    EXPECT_EQ(service->status(), SignalService::CS_INIT);
}

TEST_F(SignalServiceTest, WorkingWithLiveSocketSkipsConnect) {
    ASSERT_TRUE(reachWorking());
    EXPECT_TRUE(service->connect(false));
    EXPECT_TRUE(log.contains(" connect() skip: already WORKING and socket alive"));
    EXPECT_EQ(service->status(), SignalService::CS_WORKKING);
}

struct ListCase {
    const char* name;
    Shape shape;
    const char* line;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class DefaultListTest : public SignalServiceTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DefaultListTest, FailureEndsInFailAndReconnects) {
    api().setProxyListShape(GetParam().shape);
    login();
    ASSERT_TRUE(waitLog(GetParam().line));
    ASSERT_TRUE(waitLog(" -> CS_FAIL"));
    ASSERT_TRUE(waitLog(" reconnect fire, generation="));
    EXPECT_FALSE(service->isConnected());
    EXPECT_TRUE(loginConnections().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DefaultListTest,
    ::testing::Values(ListCase{"http500", Shape::HttpError, " switchToDefault HTTP error code=500"},
                      ListCase{"notJson", Shape::NotJson, " switchToDefault parse proxy_list failed"},
                      ListCase{"errmsg", Shape::ErrMsg, " switchToDefault parse proxy_list failed"},
                      ListCase{"errcode", Shape::ErrCode, " switchToDefault biz errcode=5003 errmsg="},
                      ListCase{"empty", Shape::Empty, " probe FAILED, from_best_list=0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignalServiceTest, ListedAndAliveKeepsTheLink) {
    ASSERT_TRUE(reachWorking());
    service->switchToDefault();
    ASSERT_TRUE(waitLog(" switchToDefault COMPLETE: already on default proxy, ip=127.0.0.1, port=" +
                        std::to_string(proxy.port())));
    EXPECT_EQ(service->status(), SignalService::CS_WORKKING);
    vltest::pumpFor(300);
    EXPECT_EQ(loginConnections().size(), 1u);
}

TEST_F(SignalServiceTest, ApiDownIsHandledOnTheUiThread) {
    ThreadOfLine where(" switchToDefault HTTP error code=");
    g_env->server().stop();
    login();
    ASSERT_TRUE(waitLog(" switchToDefault HTTP error code="));
    ASSERT_TRUE(g_env->server().restartOnSamePort());
    ASSERT_FALSE(where.onUi().empty());
    for (bool onUi : where.onUi()) EXPECT_TRUE(onUi);
    // The next reconnect finds the API back and works.
    ASSERT_TRUE(waitStatus(SignalService::CS_WORKKING));
}

TEST_F(SignalServiceTest, StaleProbeResultIsIgnored) {
    options.timings.probe.window = 400ms;
    login();
    ASSERT_TRUE(waitStatus(SignalService::CS_PING_LIST));
    service->disconnect();
    ASSERT_TRUE(waitLog(" ignore stale probe result, probe_gen="));
    vltest::pumpFor(200);
    EXPECT_EQ(service->status(), SignalService::CS_INIT);
    EXPECT_TRUE(loginConnections().empty());
}

TEST_F(SignalServiceTest, ListAnswerAfterSignOutIsIgnored) {
    api().setProxyListShape(Shape::NeverAnswers);
    login();
    ASSERT_TRUE(g_env->server().waitForHits("GET", "/api/configs/proxy_list", 1));
    EventService::instance()->publishLoginOutEvent(0);
    ASSERT_EQ(service->status(), SignalService::CS_INIT);
    g_env->server().releaseStalls();
    ASSERT_TRUE(waitLog(" ignore stale proxy_list answer, request_gen="));
    vltest::pumpFor(300);
    EXPECT_EQ(service->status(), SignalService::CS_INIT);
    EXPECT_FALSE(log.contains(" probe START in thread"));
}

TEST_F(SignalServiceTest, ProbeChoosingTheCurrentProxyKeepsTheLink) {
    ASSERT_TRUE(reachWorking());
    auto target = std::make_shared<PingChecker::Address>(PingChecker::Address{"127.0.0.1", proxy.port(), 1});
    service->applyBestProxy(service->reconnectGeneration(), target);
    EXPECT_TRUE(log.contains(" already on target proxy, skip reconnect"));
    EXPECT_TRUE(log.contains("(direct, reason=same_proxy_alive)"));
    EXPECT_EQ(loginConnections().size(), 1u);
}

TEST_F(SignalServiceTest, ShutdownLeavesNoThreadOrConnection) {
    ASSERT_TRUE(reachWorking());
    service->disconnect();
    service->shutdown();
    EXPECT_EQ(service->liveThreadCount(), 0u);
    for (const auto& name : vltest::threadNames()) EXPECT_NE(name.rfind("sig_", 0), 0u) << name;
    // Every connection the service or its probes opened was closed by the client.
    for (size_t i = 0; i < proxy.connectionCount(); ++i) EXPECT_TRUE(proxy.waitForClientClose(i, 5s)) << i;
    // After shutdown nothing starts again.
    EXPECT_FALSE(service->connect(true));
}

// ---------------------------------------------------------------------------
// Heartbeat, ping-check and the connection monitor

TEST(MonitorDecisionTest, Table) {
    using D = MonitorDecision;
    const SignalTimings t;
    constexpr int64_t kSec = 1000000000;
    constexpr int64_t kNow = 1000 * kSec;
    struct Row {
        const char* name;
        MonitorInputs in;
        D::Action action;
        bool touch;
    };
    const auto at = [](int64_t uid, int status, int64_t statusAgo, int64_t replyAgo, bool loop, bool alive) {
        MonitorInputs in;
        in.uid = uid;
        in.status = status;
        in.nowNs = kNow;
        in.statusTimeNs = kNow - statusAgo;
        in.lastPingReplyNs = kNow - replyAgo;
        in.pingLoop = loop;
        in.socketAlive = alive;
        return in;
    };
    using S = SignalService;
    const std::vector<Row> rows = {
        {"no user, closed", at(0, S::CS_CLOSED, 0, 0, false, false), D::None, false},
        {"no user, silent link", at(0, S::CS_WORKKING, 0, 99 * kSec, true, true), D::None, false},
        {"init", at(1, S::CS_INIT, 0, 0, false, false), D::Connect, false},
        {"fail", at(1, S::CS_FAIL, 0, 0, false, false), D::Connect, false},
        {"closed", at(1, S::CS_CLOSED, 0, 0, false, false), D::Connect, false},
        {"login failed", at(1, S::CS_LOGIN_FAILD, 0, 0, false, false), D::Connect, false},
        {"query list 10.9s", at(1, S::CS_QUERY_LIST, 10 * kSec + kSec * 9 / 10, 0, false, false), D::None, false},
        {"query list 11s", at(1, S::CS_QUERY_LIST, 11 * kSec, 0, false, false), D::SwitchToDefault, false},
        {"ping list", at(1, S::CS_PING_LIST, 99 * kSec, 99 * kSec, false, false), D::None, false},
        {"connecting", at(1, S::CS_CONNECTING, 99 * kSec, 99 * kSec, false, false), D::None, false},
        {"working, loop off", at(1, S::CS_WORKKING, 0, 0, false, true), D::SocketDisconnected, false},
        // A fresh login: keepPing starts only with its answer; the login timer guards it.
        {"connected, loop off", at(1, S::CS_CONNECTED, 0, 0, false, true), D::None, false},
        {"working, socket dead", at(1, S::CS_WORKKING, 0, 0, true, false), D::SocketDead, false},
        {"switching, old socket dead", at(1, S::CS_CONNECTED, 0, 0, true, false), D::SocketDead, false},
        {"working, answer 15.9s ago", at(1, S::CS_WORKKING, 0, 15 * kSec + kSec * 9 / 10, true, true), D::None, true},
        {"working, answer 16s ago", at(1, S::CS_WORKKING, 0, 16 * kSec, true, true), D::ForceReconnect, true},
        {"switching, answer 16s ago", at(1, S::CS_CONNECTED, 0, 16 * kSec, true, true), D::ForceReconnect, true},
    };
    for (const auto& r : rows) {
        const auto d = decideMonitorTick(r.in, t);
        EXPECT_EQ(d.action, r.action) << r.name;
        EXPECT_EQ(d.touchStatusTime, r.touch) << r.name;
    }
    EXPECT_EQ(decideMonitorTick(at(1, S::CS_QUERY_LIST, 11 * kSec + kSec / 2, 0, false, false), t).seconds, 11);
    EXPECT_EQ(decideMonitorTick(at(1, S::CS_WORKKING, 0, 16 * kSec + kSec / 2, true, true), t).seconds, 16);
}

// A listener whose accept queue is full: a connect to it stays pending.
class HungListener {
public:
    HungListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(m_fd, 0);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // Never accepted: these fill the queue, so later SYNs are dropped.
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            m_fillers.push_back(fd);
        }
    }
    ~HungListener() {
        for (int fd : m_fillers) {
            if (fd >= 0) ::close(fd);
        }
        ::close(m_fd);
    }
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

class HeartbeatTest : public SignalServiceTest {
protected:
    void SetUp() override {
        SignalServiceTest::SetUp();
        options.timings.pingWaitStep = 20ms;
        options.timings.pingWaitSteps = 5;  // a Ping every 100 ms
    }
    std::vector<SignalPeer::Frame> pings(size_t conn) const {
        std::vector<SignalPeer::Frame> out;
        for (auto& f : proxy.frames(conn)) {
            if (!f.routed && f.cmdId == pb::PING) out.push_back(f);
        }
        return out;
    }
};

TEST_F(HeartbeatTest, PingsAtOnceThenEveryPeriodWithFileTimeStamps) {
    // A period of a second, so "at once" and "a period later" stay apart by
    // far more than a loaded machine's delay between the login answer and
    // the first Ping (143 ms was seen).
    options.timings.pingWaitStep = 20ms;
    options.timings.pingWaitSteps = 50;
    constexpr int64_t kPeriodFileTime = 10'000'000;  // 1 s in 100 ns units
    ASSERT_TRUE(reachWorking());
    ASSERT_TRUE(waitLoginConnections(1));
    const size_t conn = loginConnections()[0];
    ASSERT_TRUE(vltest::pumpUntil([&] { return pings(conn).size() >= 4; }, kWaitMs));
    const auto got = pings(conn);
    // The first Ping follows the login answer at once, not a period later.
    const auto frames = proxy.frames(conn);
    EXPECT_LT(got[0].at - frames[0].at, 500ms);
    // One period apart as the client stamped them (100 ns units): the
    // proxy's read times also carry the delivery jitter of a loaded machine.
    for (size_t i = 1; i < got.size(); ++i) {
        ASSERT_TRUE(got[i].message && got[i - 1].message);
        const auto& a = static_cast<const pb::Ping&>(*got[i - 1].message);
        const auto& b = static_cast<const pb::Ping&>(*got[i].message);
        EXPECT_GE(b.req_timestamp() - a.req_timestamp(), kPeriodFileTime * 99 / 100) << i;
    }
    // File times of now: a wrong epoch or unit would be years or ages off.
    const int64_t now = instance_context::nowFileTime();
    for (const auto& f : got) {
        ASSERT_TRUE(f.message);
        const auto& ping = static_cast<const pb::Ping&>(*f.message);
        EXPECT_NEAR(static_cast<double>(ping.req_timestamp()), static_cast<double>(now), 1e8);
        EXPECT_GE(ping.res_timestamp(), ping.req_timestamp());
    }
    // A fresh service: keepPing takes gen 1; the ping-check and the monitor
    // stop a previous instance first, so theirs is 2.
    EXPECT_TRUE(log.contains(" keepPing START, gen=1, status=CS_WORKKING"));
    EXPECT_TRUE(log.contains(" ping-check timer START, gen=2, status=CS_WORKKING"));
    EXPECT_TRUE(log.contains(" connection monitor START, gen=2, status=CS_WORKKING"));
    // Answered Pings never count as missed.
    vltest::pumpFor(400);
    EXPECT_FALSE(log.contains(" heartbeat no-reply count=2"));

    service->disconnect();
    ASSERT_TRUE(waitLog(" keepPing EXIT, gen=1"));
    ASSERT_TRUE(waitLog(" connection monitor EXIT, gen=2"));
}

TEST_F(HeartbeatTest, SilentProxyTimesOutAndReconnects) {
    // The first proxy stops answering Pings once logged in; the list then
    // names a second one (a silent proxy would also fail the probe).
    SignalPeer second;
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(reachWorking());
    proxy.setPingEcho(SignalPeer::PingEcho(false));
    api().setProxyList({{"127.0.0.1", second.port()}});
    ASSERT_TRUE(waitLog(" heartbeat no-reply count=1"));
    ASSERT_TRUE(waitLog(" heartbeat no-reply count=2"));
    ASSERT_TRUE(waitLog(" heartbeat timeout count=3 (~0s), reconnect"));
    ASSERT_TRUE(waitLog("[SignalStatus] onPingCheckTimeout, close and reconnect, status=CS_WORKKING"));
    ASSERT_TRUE(waitLog("-> CS_INIT (direct, reason=ping_check_timeout)"));
    ASSERT_TRUE(waitLog(" LoginRes SUCCESS", 2));
    EXPECT_EQ(service->status(), SignalService::CS_WORKKING);
    EXPECT_EQ(service->currentProxyPort(), second.port());
    // Generations: the ping-check moves by 2 per start and 1 per stop (the
    // timeout's and connect's cleanup), keepPing by 1 per start and per stop.
    EXPECT_TRUE(log.contains(" keepPing START, gen=4,"));
    EXPECT_TRUE(log.contains(" ping-check timer START, gen=6,"));
    // The silent link was closed.
    EXPECT_TRUE(proxy.waitForClientClose(loginConnections()[0], 5s));
    service->disconnect();
    service->shutdown();
    second.stop();
}

TEST_F(HeartbeatTest, FailedPingSendStopsTheLoopAndReconnects) {
    ASSERT_TRUE(reachWorking());
    ASSERT_TRUE(waitLog(" keepPing START, gen=1"));
    // The business layer without a client: the next Ping cannot be queued.
    service->tcpBiz().resetTcpClient();
    ASSERT_TRUE(waitLog("doPing failed: unable to send heartbeat, tcp may be disconnected"));
    ASSERT_TRUE(waitLog(" keepPing STOP: send failed, trigger reconnect, gen=1, status=CS_WORKKING"));
    ASSERT_TRUE(waitLog("[SignalStatus] onSocketDisconnected, close and reconnect"));
    ASSERT_TRUE(waitLog("(direct, reason=socket_disconnected)"));
    ASSERT_TRUE(waitLog(" LoginRes SUCCESS", 2));
    EXPECT_TRUE(waitStatus(SignalService::CS_WORKKING));
    // The stopped loop ended without its exit line.
    EXPECT_FALSE(log.contains(" keepPing EXIT, gen=1,"));
}

TEST_F(HeartbeatTest, MonitorRefetchesAStuckList) {
    options.timings.monitorPeriod = 200ms;
    options.timings.queryListStuck = 0s;
    ASSERT_TRUE(reachWorking());
    api().setProxyListShape(Shape::NeverAnswers);
    service->forceReconnect("test_stuck_list");
    EXPECT_TRUE(log.contains(" forceReconnect requested, reason=test_stuck_list"));
    ASSERT_TRUE(waitLog(" monitor: stuck in QUERY_LIST for 1s, fallback to default proxy"));
    ASSERT_TRUE(
        vltest::pumpUntil([] { return g_env->server().hits("GET", "/api/configs/proxy_list") >= 3; }, kWaitMs));
    EXPECT_EQ(service->status(), SignalService::CS_QUERY_LIST);
}

TEST_F(HeartbeatTest, LoginAnsweredAfterAMonitorTickIsKept) {
    options.timings.monitorPeriod = 100ms;
    options.timings.loginTimeout = 1500ms;
    ASSERT_TRUE(reachWorking());
    SignalPeer::LoginAnswer slow;
    slow.delay = 500ms;
    proxy.setLoginAnswer(slow);
    service->forceReconnect("test_slow_login");
    ASSERT_TRUE(waitLog(" LoginRes SUCCESS", 2));
    // Monitor ticks ran during CS_CONNECTED, when keepPing is rightly off.
    EXPECT_FALSE(log.contains(" monitor: ping loop inactive while status=CS_CONNECTED"));
    EXPECT_FALSE(log.contains(" onLoginTimeout"));
    EXPECT_EQ(service->status(), SignalService::CS_WORKKING);
    EXPECT_EQ(loginConnections().size(), 2u);
}

TEST_F(HeartbeatTest, NoCountingWhileProbingOrConnecting) {
    // A stops answering Pings; the status is held for many check periods in
    // each case. Only CS_WORKKING (the control) counts and times out.
    SignalPeer second;
    ASSERT_TRUE(second.start());
    HungListener hung;
    struct Case {
        const char* name;
        int status;
        bool counts;
    };
    for (const Case& c : {Case{"probing", SignalService::CS_PING_LIST, false},
                          Case{"connecting", SignalService::CS_CONNECTING, false},
                          Case{"working", SignalService::CS_WORKKING, true}}) {
        SCOPED_TRACE(c.name);
        options.timings.probe.window = 1500ms;
        ASSERT_TRUE(reachWorking());
        if (c.status == SignalService::CS_PING_LIST) {
            api().setBestProxyList({{"127.0.0.1", second.port()}});
            service->switchToBest();
        } else if (c.status == SignalService::CS_CONNECTING) {
            auto target = std::make_shared<PingChecker::Address>(PingChecker::Address{"127.0.0.1", hung.port(), 1});
            service->applyBestProxy(service->reconnectGeneration(), target);
        }
        ASSERT_TRUE(waitStatus(c.status));
        // A falls silent once the status is held.
        const size_t before = log.count(" heartbeat ");
        proxy.setPingEcho(SignalPeer::PingEcho(false));
        // Six check periods (100 ms each); three uncounted misses would time out.
        vltest::pumpFor(600);
        if (c.counts) {
            // The control: its third miss must come, by then on a quiet
            // machine; a loaded one may hold the check timer past the six
            // periods, so it is awaited with a margin.
            EXPECT_TRUE(vltest::pumpUntil([&] { return log.contains(" heartbeat timeout count=3"); }, 10000));
        } else {
            EXPECT_EQ(service->status(), c.status);
            EXPECT_EQ(log.count(" heartbeat "), before);
        }
        proxy.setPingEcho(SignalPeer::PingEcho(true));
        service->disconnect();
        service->shutdown();
        drainUi();
        service.reset();
        api().setBestProxyList({});
    }
    second.stop();
}

TEST_F(HeartbeatTest, TeardownsPostedBeforeASignOutDoNothing) {
    // The UI thread is held while a loop posts its teardown; the user signs
    // out before it runs. Acting then would reconnect a signed-out user.
    struct Case {
        const char* name;
        const char* posted;
        const char* dropped;  // the action's own line, or null when it drops silently
    };
    for (const Case& c : {Case{"ping-check", " heartbeat timeout count=3", " drop stale ping-check timeout, gen="},
                          Case{"monitor", " monitor: socket dead while status=CS_WORKKING", nullptr}}) {
        SCOPED_TRACE(c.name);
        const bool monitor = std::string(c.name) == "monitor";
        options.timings.monitorPeriod = monitor ? 100ms : 5000ms;
        options.timings.pingWaitSteps = monitor ? 1000 : 5;  // the monitor case sends no Ping meanwhile
        ASSERT_TRUE(reachWorking());
        if (monitor) {
            // After the first Ping: a Ping that fails first stops the loop,
            // and the monitor then reports that instead.
            ASSERT_TRUE(waitLoginConnections(1));
            const size_t conn = loginConnections().back();
            ASSERT_TRUE(vltest::pumpUntil([&] { return !pings(conn).empty(); }, kWaitMs));
            service->tcpBiz().resetTcpClient();
        } else {
            proxy.setPingEcho(SignalPeer::PingEcho(false));
        }
        const size_t posted = log.count(c.posted);
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (log.count(c.posted) == posted && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GT(log.count(c.posted), posted);
        service->disconnect();
        const size_t connects = log.count(" connect() enter");
        vltest::pumpFor(300);
        if (c.dropped) {
            EXPECT_TRUE(log.contains(c.dropped));
        }
        EXPECT_EQ(log.count(" connect() enter"), connects);
        EXPECT_FALSE(log.contains(" close and reconnect"));
        EXPECT_EQ(service->status(), SignalService::CS_INIT);
        proxy.setPingEcho(SignalPeer::PingEcho(true));
        service->shutdown();
        drainUi();
        service.reset();
    }
}

TEST_F(HeartbeatTest, MonitorConnectPostedForClosedDoesNothingOnceAListIsAsked) {
    options.timings.monitorPeriod = 100ms;
    options.timings.reconnectDelay = 10s;  // only the monitor reconnects here
    // No reconnect mends a first probe that fails, so it gets production's
    // window: a loaded machine can hold the probe's thread past 150 ms before
    // its connect is even polled.
    options.timings.probe.window = SignalTimings().probe.window;
    ASSERT_TRUE(reachWorking());
    api().setProxyListShape(Shape::NeverAnswers);
    service->onError(5, "test");
    ASSERT_EQ(service->status(), SignalService::CS_CLOSED);
    // Held: the monitor's action for CS_CLOSED waits in the UI queue while
    // the status moves on to CS_QUERY_LIST.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!log.contains(" monitor: disconnected status=CS_CLOSED, trigger reconnect") &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(log.contains(" monitor: disconnected status=CS_CLOSED, trigger reconnect"));
    const size_t connects = log.count(" connect() enter");
    EXPECT_TRUE(service->connect(false));
    ASSERT_EQ(service->status(), SignalService::CS_QUERY_LIST);
    drainUi();
    EXPECT_EQ(log.count(" connect() enter"), connects + 1) << "the posted action entered connect()";
    EXPECT_EQ(service->status(), SignalService::CS_QUERY_LIST);
}

TEST_F(HeartbeatTest, MonitorReconnectsADeadSocket) {
    options.timings.monitorPeriod = 100ms;
    options.timings.pingWaitSteps = 1000;  // no Ping send finds the gap first
    ASSERT_TRUE(reachWorking());
    ASSERT_TRUE(waitLoginConnections(1));
    const size_t conn = loginConnections()[0];
    ASSERT_TRUE(vltest::pumpUntil([&] { return !pings(conn).empty(); }, kWaitMs));
    service->tcpBiz().resetTcpClient();
    ASSERT_TRUE(waitLog(" monitor: socket dead while status=CS_WORKKING, trigger reconnect"));
    ASSERT_TRUE(waitLog("(direct, reason=socket_disconnected)"));
    ASSERT_TRUE(waitLog(" LoginRes SUCCESS", 2));
}

// ---------------------------------------------------------------------------
// The best list and the seamless switch

// A loopback port with no listener: connects to it are refused.
uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class BestListTest : public SignalServiceTest {
protected:
    void TearDown() override {
        SignalServiceTest::TearDown();
        api().setBestProxyListShape(Shape::Ok);
        api().setBestProxyList({});
    }
};

TEST_F(BestListTest, OptimalWithALiveLinkKeepsIt) {
    ASSERT_TRUE(reachWorking());
    api().setBestProxyList({{"127.0.0.1", proxy.port()}}, true);
    EXPECT_TRUE(service->switchToBest());
    ASSERT_TRUE(waitLog("(direct, reason=best_list_already_optimal)"));
    EXPECT_TRUE(log.contains(" switchToBest COMPLETE: already optimal, keep current, ip=127.0.0.1"));
    vltest::pumpFor(200);
    EXPECT_EQ(loginConnections().size(), 1u);
    EXPECT_FALSE(log.contains(" spawn probe thread (best_list)"));
}

TEST_F(BestListTest, OptimalWithoutALinkIsProbed) {
    options.localGameStatus = [] { return 1; };
    api().setBestProxyList({{"127.0.0.1", proxy.port()}}, true);
    ASSERT_TRUE(reachWorking());
    EXPECT_TRUE(log.contains(" connect() path=switchToBest, game_status=1"));
    EXPECT_TRUE(log.contains(" spawn probe thread (best_list), count=1"));
    EXPECT_TRUE(log.contains(" probe START in thread, proxy_count=1, from_best_list=1"));
    EXPECT_EQ(g_env->server().hits("GET", "/api/configs/proxy_list"), 0u);
}

struct BestCase {
    const char* name;
    Shape shape;
    const char* reason;
};
void PrintTo(const BestCase& c, std::ostream* os) { *os << c.name; }

class BestListFailureTest : public BestListTest, public ::testing::WithParamInterface<BestCase> {};

TEST_P(BestListFailureTest, KeepsALiveLinkElseTakesTheDefaultList) {
    const auto& c = GetParam();
    api().setBestProxyListShape(c.shape);
    // With a live link: kept.
    ASSERT_TRUE(reachWorking());
    service->switchToBest();
    ASSERT_TRUE(waitLog(std::string(" switchToBest keep current active connection, reason=") + c.reason));
    EXPECT_EQ(service->status(), SignalService::CS_WORKKING);
    EXPECT_EQ(loginConnections().size(), 1u);
    // Without one: the default list.
    service->disconnect();
    drainUi();
    options.localGameStatus = [] { return 6; };
    service->shutdown();
    drainUi();
    service.reset();
    make();
    EXPECT_TRUE(service->connect(false));
    ASSERT_TRUE(waitLog(std::string(" switchToBest has no active connection (reason=") + c.reason +
                        "), fallback to default proxy_list"));
    ASSERT_TRUE(waitLog(std::string("-> CS_QUERY_LIST (direct, reason=") + c.reason + ")"));
    ASSERT_TRUE(waitStatus(SignalService::CS_WORKKING));
}

INSTANTIATE_TEST_SUITE_P(Shapes, BestListFailureTest,
                         ::testing::Values(BestCase{"http500", Shape::HttpError, "best_list_http_err"},
                                           BestCase{"notJson", Shape::NotJson, "best_list_parse_err"},
                                           BestCase{"errcode", Shape::ErrCode, "best_list_biz_err"},
                                           BestCase{"empty", Shape::Empty, "best_list_empty"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BestListTest, FailedBestProbeWithoutALinkTakesTheDefaultList) {
    options.localGameStatus = [] { return 1; };
    api().setBestProxyList({{"127.0.0.1", closedPort()}});
    login();
    ASSERT_TRUE(waitLog(" best_proxy_list probe failed with no active connection, fallback to default proxy_list"));
    ASSERT_TRUE(waitLog("-> CS_QUERY_LIST (direct, reason=best_probe_fail_fallback_default)"));
    ASSERT_TRUE(waitStatus(SignalService::CS_WORKKING));
    EXPECT_EQ(service->currentProxyPort(), proxy.port());
}

class SeamlessSwitchTest : public BestListTest {
protected:
    void SetUp() override {
        BestListTest::SetUp();
        // Each case needs the probe of B to find it: production's window.
        // In 150 ms a loaded sanitizer build had not even connected to B,
        // and the failed probe kept A without a switch.
        options.timings.probe.window = 1000ms;
        ASSERT_TRUE(second.start());
    }
    void TearDown() override {
        BestListTest::TearDown();
        second.stop();
    }
    SignalPeer second;
};

TEST_F(SeamlessSwitchTest, NewLinkTakesOverAfterItsLogin) {
    options.timings.loginTimeout = 2000ms;
    ASSERT_TRUE(reachWorking());
    ASSERT_TRUE(waitLoginConnections(1));
    const size_t connA = loginConnections()[0];
    SignalPeer::LoginAnswer slow;
    slow.delay = 300ms;
    second.setLoginAnswer(slow);
    api().setBestProxyList({{"127.0.0.1", second.port()}});
    service->switchToBest();
    ASSERT_TRUE(waitStatus(SignalService::CS_CONNECTED));
    EXPECT_TRUE(log.contains(" seamless switch: save old connection, old=127.0.0.1:" + std::to_string(proxy.port())));
    // Mid-switch: not connected, yet requests still travel on A, and the
    // ones queued there when B's login lands are written before A closes.
    EXPECT_FALSE(service->isConnected());
    size_t sent = 0;
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            if (service->status() == SignalService::CS_WORKKING) return true;
            if (!service->isConnected()) {
                for (int i = 0; i < 20; ++i, ++sent) service->tcpBiz().doQueryUserGameStatusReq();
            }
            return false;
        },
        kWaitMs));
    ASSERT_GT(sent, 0u);
    const auto queryIds = [&](size_t conn) {
        auto ids = proxy.innerIds(conn);
        return static_cast<size_t>(
            std::count(ids.begin(), ids.end(), static_cast<uint32_t>(pb::PROTOCOL_QUERY_GAME_STATUS_REQ)));
    };
    ASSERT_TRUE(proxy.waitForClientClose(connA, 5s));
    EXPECT_EQ(queryIds(connA), sent);
    EXPECT_TRUE(log.contains(" seamless switch COMPLETE"));
    EXPECT_EQ(service->currentProxyPort(), second.port());
    EXPECT_TRUE(service->isConnected());
    EXPECT_TRUE(proxy.waitForClientClose(connA, 5s));
    // Requests now reach B.
    service->tcpBiz().doQueryUserGameStatusReq();
    EXPECT_TRUE(vltest::pumpUntil(
        [&] {
            for (size_t i = 0; i < second.connectionCount(); ++i) {
                if (second.firstCmdId(i) != pb::LOGIN_REQ) continue;
                auto ids = second.innerIds(i);
                if (std::count(ids.begin(), ids.end(), static_cast<uint32_t>(pb::PROTOCOL_QUERY_GAME_STATUS_REQ))) {
                    return true;
                }
            }
            return false;
        },
        kWaitMs));
    const auto t = transitions();
    const std::vector<std::string> tail = {"CS_WORKKING -> CS_PING_LIST", "CS_PING_LIST -> CS_CONNECTING",
                                           "CS_CONNECTING -> CS_CONNECTED", "CS_CONNECTED -> CS_WORKKING"};
    ASSERT_GE(t.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(t.end() - tail.size(), t.end()), tail);
}

TEST_F(SeamlessSwitchTest, RefusedNewLinkFallsBackToTheOld) {
    ASSERT_TRUE(reachWorking());
    auto target = std::make_shared<PingChecker::Address>(PingChecker::Address{"127.0.0.1", closedPort(), 1});
    service->applyBestProxy(service->reconnectGeneration(), target);
    ASSERT_TRUE(waitLog("(direct, reason=fallback_old_on_error)"));
    EXPECT_EQ(service->status(), SignalService::CS_WORKKING);
    EXPECT_EQ(service->currentProxyPort(), proxy.port());
    EXPECT_TRUE(service->isConnected());
}

TEST_F(SeamlessSwitchTest, SilentNewLinkFallsBackToTheOld) {
    ASSERT_TRUE(reachWorking());
    SignalPeer::LoginAnswer none;
    none.answer = false;
    second.setLoginAnswer(none);
    api().setBestProxyList({{"127.0.0.1", second.port()}});
    service->switchToBest();
    ASSERT_TRUE(waitLog("(direct, reason=fallback_old_on_login_timeout)"));
    EXPECT_EQ(service->status(), SignalService::CS_WORKKING);
    EXPECT_EQ(service->currentProxyPort(), proxy.port());
    EXPECT_TRUE(service->isConnected());
    // The heartbeat went on over A during the switch: the fallback's start is a no-op.
    EXPECT_TRUE(log.contains(" keepPing already running, skip"));
}

TEST_F(SeamlessSwitchTest, BothLinksDeadEndsClosedOrInAForcedConnect) {
    // B is under way (CS_CONNECTED, its login unanswered) when A dies; then
    // B fails too, by a reset or by its login timer.
    struct Case {
        const char* name;
        bool resetB;
        std::vector<const char*> lines;
    };
    const std::vector<Case> cases = {
        {"B reset", true,
         {" new connect fail and old dead, cleanup + reconnect", " status CS_CONNECTED -> CS_CLOSED",
          " reconnect fire, generation="}},
        {"B silent", false,
         {" onLoginTimeout, close and reconnect", "-> CS_INIT (direct, reason=login_timeout)",
          " connect(): force reconnect requested, cleanup and reconnect"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.timings.loginTimeout = 1500ms;
        // One Ping at the login, none during the case: a failed Ping send
        // would find A's death first.
        options.timings.pingWaitSteps = 1000;
        ASSERT_TRUE(reachWorking());
        const size_t connA = loginConnections().back();
        SignalPeer::LoginAnswer none;
        none.answer = false;
        second.setLoginAnswer(none);
        api().setBestProxyList({{"127.0.0.1", second.port()}});
        const size_t bConns = second.connectionCount();
        service->switchToBest();
        ASSERT_TRUE(waitStatus(SignalService::CS_CONNECTED));
        ASSERT_TRUE(proxy.kill(connA, SignalPeer::KillMode::Rst));
        // A's failure does not reach the service (its listener is cleared);
        // the heartbeat or the fallback finds it.
        vltest::pumpFor(100);
        EXPECT_EQ(service->status(), SignalService::CS_CONNECTED);
        if (c.resetB) {
            size_t connB = bConns;
            ASSERT_TRUE(vltest::pumpUntil(
                [&] {
                    for (connB = bConns; connB < second.connectionCount(); ++connB) {
                        if (second.firstCmdId(connB) == pb::LOGIN_REQ) return true;
                    }
                    return false;
                },
                kWaitMs));
            ASSERT_TRUE(second.sendReset(connB));
        }
        for (const char* line : c.lines) ASSERT_TRUE(waitLog(line)) << line;
        EXPECT_FALSE(log.contains("reason=fallback_old_on"));
        // Both links are closed and the service recovers through the default list.
        ASSERT_TRUE(waitStatus(SignalService::CS_WORKKING));
        EXPECT_EQ(service->currentProxyPort(), proxy.port());
        service->disconnect();
        service->shutdown();
        drainUi();
        service.reset();
        api().setBestProxyList({});
    }
}

TEST_F(SeamlessSwitchTest, ProbePickingTheWorkingProxyKeepsIt) {
    // The best list names A and a slower B; the probe picks A, which is in use.
    // B is slower by far more than a busy machine delays one answer; the
    // window lets it answer a few times.
    ASSERT_TRUE(reachWorking());
    second.setPingEcho(SignalPeer::PingEcho(true, 300ms));
    api().setBestProxyList({{"127.0.0.1", second.port()}, {"127.0.0.1", proxy.port()}});
    service->switchToBest();
    ASSERT_TRUE(waitLog("(direct, reason=same_proxy_alive)"));
    EXPECT_TRUE(log.contains(" already on target proxy, skip reconnect, ip=127.0.0.1, port=" +
                             std::to_string(proxy.port())));
    const auto t = transitions();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[t.size() - 2], "CS_WORKKING -> CS_PING_LIST");
    EXPECT_EQ(t.back(), "CS_PING_LIST -> CS_WORKKING");
    vltest::pumpFor(200);
    EXPECT_EQ(loginConnections().size(), 1u);
    for (size_t i = 0; i < second.connectionCount(); ++i) EXPECT_NE(second.firstCmdId(i), static_cast<uint32_t>(pb::LOGIN_REQ));
    EXPECT_TRUE(service->isConnected());
}

TEST_F(SeamlessSwitchTest, SecondProbeResultAfterTheSwitchIsDropped) {
    // Two probes of one generation: the best list's picks B and the switch
    // completes; the default list's, started later, arrives after B's login
    // and must not tear B down for a fresh link to A. The default list is
    // asked for half a second after the best probe starts: the list's answer
    // (some 250 ms on a busy machine) and the default probe's start have a
    // second to come before B's login, and B's link and login half a second
    // plus that answer to come before the default probe's result.
    options.timings.probe.window = 1500ms;
    ASSERT_TRUE(reachWorking());
    api().setBestProxyList({{"127.0.0.1", second.port()}});
    service->switchToBest();
    ASSERT_TRUE(waitStatus(SignalService::CS_PING_LIST));
    const uint64_t gen = service->reconnectGeneration();
    vltest::pumpFor(500);
    service->switchToDefault();
    ASSERT_TRUE(waitLog(" seamless switch COMPLETE"));
    ASSERT_TRUE(waitLog(" ignore stale probe result, probe_gen=" + std::to_string(gen)));
    vltest::pumpFor(200);
    EXPECT_EQ(service->status(), SignalService::CS_WORKKING);
    EXPECT_EQ(service->currentProxyPort(), second.port());
    EXPECT_EQ(loginConnections().size(), 1u) << "no new link to A";
}

TEST_F(SeamlessSwitchTest, LoginAnswerOfAReplacedLinkIsDropped) {
    // B answers its login only after its time-out has fired; the UI thread is
    // held meanwhile, so the time-out (fallback to A) runs first and B's
    // answer, queued behind it, finds A in service.
    struct Case {
        const char* name;
        int32_t errcode;
    };
    for (const Case& c : {Case{"accepted", 0}, Case{"refused", 3}}) {
        SCOPED_TRACE(c.name);
        options.timings.loginTimeout = 300ms;
        const size_t fallbacks = log.count("(direct, reason=fallback_old_on_login_timeout)");
        const size_t successes = log.count(" LoginRes SUCCESS");
        ASSERT_TRUE(reachWorking());
        SignalPeer::LoginAnswer late;
        late.delay = 700ms;
        late.errcode = c.errcode;
        second.setLoginAnswer(late);
        api().setBestProxyList({{"127.0.0.1", second.port()}});
        service->switchToBest();
        ASSERT_TRUE(waitStatus(SignalService::CS_CONNECTED));
        std::this_thread::sleep_for(options.timings.loginTimeout + late.delay + 300ms);
        ASSERT_TRUE(waitLog("(direct, reason=fallback_old_on_login_timeout)", fallbacks + 1));
        vltest::pumpFor(300);
        EXPECT_TRUE(log.contains(" LoginRes from a replaced connection, dropped, errcode=" + std::to_string(c.errcode)));
        EXPECT_EQ(service->status(), SignalService::CS_WORKKING);
        EXPECT_EQ(service->currentProxyPort(), proxy.port());
        EXPECT_TRUE(service->isConnected());
        EXPECT_EQ(log.count(" LoginRes SUCCESS"), successes + 1);
        EXPECT_FALSE(log.contains(" LoginRes FAILED"));
        EXPECT_EQ(events.count("loginout(0)"), 0u);
        EXPECT_EQ(events.count("connect(0,)"), 1u);

        service->disconnect();
        service->shutdown();
        drainUi();
        service.reset();
        events.seen.clear();
    }
}

// ---------------------------------------------------------------------------
// The signalling road end to end: three proxies, the fastest chosen, and the
// requests a game session makes answered as the game service answers them.

// The first time each event id is seen, in order (UI thread).
struct FirstSeen {
    explicit FirstSeen(const std::vector<int32_t>& ids) {
        for (int32_t id : ids) EventService::instance()->subscribe(id, this, &FirstSeen::onEvent);
    }
    ~FirstSeen() { EventService::instance()->unsubscribeAll(this); }
    bool onEvent(VLEvent* e) {
        if (std::find(order.begin(), order.end(), e->eventId()) == order.end()) order.push_back(e->eventId());
        return false;  // never consumes: the other subscribers see it too
    }
    bool seen(int32_t id) const { return std::find(order.begin(), order.end(), id) != order.end(); }
    std::vector<int32_t> order;
};

TEST_F(SignalServiceTest, RoadFromLoginToAvReadyOnTheFastestOfThreeProxies) {
    constexpr int32_t kGameId = 3301;
    const std::vector<int32_t> road = {kSignelConnectEventId, kQueryGameStatusEventId, kQueueResEventId,
                                       kQueueIndexEventId,    kGameStartEventId,       kConnectedToCloudGameHostEventId,
                                       kChangeAvCodeEventId,  kCloudGameAVCodecEventId};
    FirstSeen first(road);

    // Distinct round trips: the middle one of the list is the fastest. The
    // gaps are far wider than a loaded sanitizer build's scheduling noise
    // (a single echo of the fastest was seen at 71 ms).
    SignalPeer slow, fast, middle;
    const std::vector<std::pair<SignalPeer*, std::chrono::milliseconds>> peers = {
        {&slow, 300ms}, {&fast, 0ms}, {&middle, 150ms}};
    for (auto& [peer, delay] : peers) {
        ASSERT_TRUE(peer->start());
        peer->setPingEcho(SignalPeer::PingEcho(true, delay));
        peer->setServeRequests(true);
    }
    // The queue moves twice before the player's turn comes.
    {
        pb::QueueGameEvent step;
        step.set_cmdid(pb::PROTOCOL_QUEUE_GAME_EVENT);
        step.set_status(pb::InQueuing);
        step.set_game_id(kGameId);
        step.set_uid(kUid);
        step.set_room_id(SignalPeer::kRoomId);
        pb::QueueGameReq asked;
        asked.set_game_id(kGameId);
        asked.set_uid(kUid);
        SignalPeer::Reply queue;
        queue.frames = SignalPeer::builtInReplies(pb::PROTOCOL_QUEUE_GAME_REQ, &asked);
        for (int index : {1, 0}) {
            step.set_queuing_index(index);
            queue.frames.push_back(SignalPeer::push(pb::PROTOCOL_QUEUE_GAME_EVENT, step));
        }
        fast.setReply(pb::PROTOCOL_QUEUE_GAME_REQ, queue);
    }
    api().setProxyList({{"127.0.0.1", slow.port()}, {"127.0.0.1", fast.port()}, {"127.0.0.1", middle.port()}});
    options.timings.probe.window = 1000ms;  // several echoes from each

    ASSERT_TRUE(reachWorking());
    EXPECT_EQ(service->currentProxyPort(), fast.port());
    EXPECT_TRUE(log.contains("[SignalProbe] BEST 127.0.0.1:" + std::to_string(fast.port())));
    for (SignalPeer* p : {&slow, &fast, &middle}) EXPECT_GE(p->connectionCount(), 1u) << "every proxy was probed";

    const auto waitEvent = [&](int32_t id) { return vltest::pumpUntil([&] { return first.seen(id); }, kWaitMs); };
    auto& biz = service->tcpBiz();
    biz.doQueryUserGameStatusReq();
    ASSERT_TRUE(waitEvent(kQueryGameStatusEventId));
    biz.doQueueGameReq(kGameId);
    ASSERT_TRUE(waitEvent(kQueueIndexEventId));
    ASSERT_TRUE(waitEvent(kQueueResEventId));
    // Its turn: start. The answer makes the business layer tell the game
    // machine where the client is and who it is.
    biz.doStartGameReq(kGameId, SignalPeer::kRoomId, false);
    ASSERT_TRUE(waitEvent(kGameStartEventId));
    ASSERT_TRUE(waitEvent(kConnectedToCloudGameHostEventId));
    biz.doCloudGameAVCodec(1920, 1080, 60, 20000000, 0);
    ASSERT_TRUE(waitEvent(kCloudGameAVCodecEventId));
    ASSERT_TRUE(waitEvent(kChangeAvCodeEventId));
    EXPECT_EQ(first.order, road);

    // Every request went on the fastest proxy's link, in the road's order.
    std::vector<uint32_t> asked;
    for (size_t i = 0; i < fast.connectionCount(); ++i) {
        if (fast.firstCmdId(i) != pb::LOGIN_REQ) continue;
        for (uint32_t id : fast.innerIds(i)) {
            if (id != pb::PING && id != pb::LOGIN_REQ) asked.push_back(id);
        }
    }
    const std::vector<uint32_t> requests = {pb::PROTOCOL_QUERY_GAME_STATUS_REQ, pb::PROTOCOL_QUEUE_GAME_REQ,
                                            pb::PROTOCOL_START_GAME_REQ, pb::CMD_Cloud_Game_Proxy_Change};
    ASSERT_GE(asked.size(), requests.size());
    EXPECT_EQ(std::vector<uint32_t>(asked.begin(), asked.begin() + requests.size()), requests);
    EXPECT_NE(std::find(asked.begin(), asked.end(), static_cast<uint32_t>(pb::PROTOCOL_COMMAND_REQUEST)), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), static_cast<uint32_t>(pb::PROTOCOL_ENCODE_PARAMS)), asked.end());
    for (SignalPeer* p : {&slow, &middle}) {
        for (size_t i = 0; i < p->connectionCount(); ++i) EXPECT_NE(p->firstCmdId(i), static_cast<uint32_t>(pb::LOGIN_REQ));
    }

    service->disconnect();
    service->shutdown();
    drainUi();
    service.reset();
    for (SignalPeer* p : {&slow, &fast, &middle}) p->stop();
}

}  // namespace
