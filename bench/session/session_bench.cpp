// The game session manager against the stand-in API, proxy and game service,
// each figure beside its baseline in the same run:
//  - UI-thread time of a click (startGame), the AV-ready handler and a reset
//    while the session's threads sleep on periods of a minute (every stop
//    must wake and join one), against the same calls on a manager whose
//    threads never start (after shutdown()); goal: each p99 within 1 ms of
//    its baseline;
//  - click to status 7 with an instant game service, against a bare blocking
//    socket client that logs in and exchanges the same frames in the same
//    order (both proxy-change and client-information pairs a start answer
//    causes, the re-announcement after each proxy-change answer), waiting
//    where the client waits; goal: at most 2x. Ours is timed to the window's
//    Play, which the AV-ready handler calls right before it sets status 7.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "cloudgame_client.pb.h"
#include "common/log_sink.h"
#include "common/utils-win.h"
#include "http_biz/parsedata.h"
#include "media.pb.h"
#include "platform/main_thread_dispatcher.h"
#include "player/IGamePlayerWnd.h"
#include "player/game_play_manager.h"
#include "proxy_route_main.pb.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/signal-service.h"
#include "service/user-service.h"
#include "signal/frame_codec.h"
#include "signal/input_builders.h"
#include "signal/message_builders.h"
#include "standin/business_api.h"
#include "standin/game_service.h"
#include "standin/signal_peer.h"
#include "standin/standin_server.h"
#include "support/api_settings.h"
#include "support/qt_pump.h"
#include "support/recording_ui_service.h"
#include "support/temp_data_dir.h"
#include "support/smoke.h"
#include "support/fixed_biz_services.h"

namespace {

namespace pb = com::velarodn::proto;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kUid = 40004;
constexpr int64_t kBareUid = 40005;

// When a window was last told to play: the AV-ready handler does that right
// before it sets status 7 (UI thread only).
Clock::time_point g_playingAt;

class BenchWindow : public IGamePlayerWnd {
public:
    bool CreateWin() override { return true; }
    void setSkipProgress(bool) override {}
    void updateProgress(int, const std::string&) override {}
    void Play(const std::string&, int32_t, const std::string&) override { g_playingAt = Clock::now(); }
    void Stop() override {}
    void Close() override {}
    void stopStreamKeepWindow() override {}
    void HideWin() override {}
    void setGamePlayerWndLister(IGamePlayerWndLister*) override {}
    void onStreamCodecParamsChanged() override {}
    void onUndecodedVideoQueueOverflow() override {}
    bool isDecoderOnCpu() const override { return false; }
};

class BenchFactory : public IGamePlayerWndFactory {
public:
    std::shared_ptr<IGamePlayerWnd> create() override { return std::make_shared<BenchWindow>(); }
};

// The stand-in API, a proxy with the game service, and a logged-in
// signalling service on it.
struct World {
    vltest::TempDir appData{"vlsessionbench"};
    vltest::ScopedEnv env{"APPDATA", appData.path()};
    standin::StandinServer server;
    std::unique_ptr<standin::BusinessApi> api;
    standin::SignalPeer proxy;
    std::unique_ptr<standin::GameService> games;
    std::unique_ptr<SignalService> service;
    bool ok = false;

    World() {
        if (!server.start() || !proxy.start()) return;
        api = std::make_unique<standin::BusinessApi>(server, "/api/");
        api->install();
        vltest::writeApiSettings({server.url("/api/"), server.url("/dev/"), false, "", ""});
        api->setProxyList({{"127.0.0.1", proxy.port()}});
        games = std::make_unique<standin::GameService>(proxy);
        UserService::instance().set_current_uid(kUid);
        DataService::instance().loginData.uid = kUid;
        SignalServiceOptions options;
        options.bizServices = vltest::fixedBizServices();
        options.loginCredentials = [] { return std::make_pair(kUid, std::string("bench-token")); };
        options.timings.probe.window = 100ms;
        service = std::make_unique<SignalService>(options);
        EventService::instance()->publishLoginEvent(0, "", kUid);
        ok = vltest::pumpUntil([&] { return service->status() == SignalService::CS_WORKKING; }, 10000);
    }
    ~World() {
        if (service) {
            service->disconnect();
            service->shutdown();
            vlplatform::MainThreadDispatcher::instance().drain();
        }
        games.reset();
        proxy.stop();
        server.stop();
    }
};

// One world for the whole run: the HTTP layer keeps the API address it read first.
World* g_world = nullptr;
World& world() {
    if (!g_world) g_world = new World();
    return *g_world;
}

std::unique_ptr<GamePlayManager> makeManager(World& w, std::chrono::milliseconds period) {
    GamePlayManagerOptions o;
    o.signal = w.service.get();
    o.timings.watchdogPeriod = period;
    o.timings.connectRetryPeriod = period;
    o.timings.avCodecRetryPeriod = period;
    o.timings.keepAliveStep = period;
    o.switchSignalToDefault = [] {};
    o.installOverflowCallback = [](std::function<void()>) {};
    auto m = std::make_unique<GamePlayManager>(o);
    m->setGamePlayerWndFactory(std::make_shared<BenchFactory>());
    return m;
}

template <class E, class Fill>
void publish(Fill fill) {
    auto e = makeRef<E>();
    fill(*e);
    EventService::instance()->publish(e.get());
}

double p99(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
}

double p50(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// One session driven by published events (the game service is left out:
// the answers are what the handlers are given). Times the three UI calls.
void uiRound(GamePlayManager& m, std::vector<double>& click, std::vector<double>& avReady,
             std::vector<double>& reset) {
    auto game = std::make_shared<RESULT_GAME_LIST_ITEM>();
    game->id = 11;
    auto t0 = Clock::now();
    m.startGame(game);
    click.push_back(since(t0));
    publish<GameStartEvent>([](GameStartEvent& e) {
        e.m_gameId = 11;
        e.m_roomId = "RB";
        e.m_channelToken = "tb";
        e.m_channelUid = 3;
    });
    publish<ConnectedToCloudGameHostEvent>([](ConnectedToCloudGameHostEvent&) {});
    t0 = Clock::now();
    publish<CloudGameAVCodecEvent>([](CloudGameAVCodecEvent&) {});
    avReady.push_back(since(t0));
    t0 = Clock::now();
    m.resetGameSession();
    reset.push_back(since(t0));
}

void BM_UiCallsWhileThreadsSleep(benchmark::State& state) {
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("stand-in world did not come up");
        return;
    }
    // The proxy answers nothing: the measured calls meet no answers.
    w.proxy.setServeRequests(false);
    auto sleeping = makeManager(w, 60s);
    std::vector<double> sc, sa, sr, nc, na, nr;
    for (auto _ : state) {
        uiRound(*sleeping, sc, sa, sr);
        state.PauseTiming();
        vlplatform::MainThreadDispatcher::instance().drain();
        state.ResumeTiming();
    }
    sleeping.reset();
    auto idle = makeManager(w, 60s);
    idle->shutdown();  // from here on no thread starts
    for (size_t i = 0; i < sc.size(); ++i) uiRound(*idle, nc, na, nr);
    idle.reset();
    w.proxy.setServeRequests(true);
    vlplatform::MainThreadDispatcher::instance().drain();
    state.counters["click_p50_us"] = p50(sc);
    state.counters["avready_p50_us"] = p50(sa);
    state.counters["reset_p50_us"] = p50(sr);
    state.counters["click_p99_us"] = p99(sc);
    state.counters["click_base_p99_us"] = p99(nc);
    state.counters["avready_p99_us"] = p99(sa);
    state.counters["avready_base_p99_us"] = p99(na);
    state.counters["reset_p99_us"] = p99(sr);
    state.counters["reset_base_p99_us"] = p99(nr);
    state.counters["worst_delta_p99_us"] =
        std::max({p99(sc) - p99(nc), p99(sa) - p99(na), p99(sr) - p99(nr)});
}
BENCHMARK(BM_UiCallsWhileThreadsSleep)->Iterations(vlbench::iterations(200))->Unit(benchmark::kMicrosecond);

// A blocking client on its own connection: login, then each request in turn,
// reading frames until its answer arrives.
class BareClient {
public:
    explicit BareClient(uint16_t port) : m_fd(standin::connectPlainLoopback(port)) {}
    ~BareClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool login() {
        std::string out;
        vlsignal::appendMessageFrame(out, pb::LOGIN_REQ,
                                     vlsignal::makeLoginReq(kBareUid, "bare", "win_pc", "pc", "1.3.0.242"));
        return send(out) && waitFor(pb::LOGIN_RES);
    }
    template <class Msg>
    bool request(vlsignal::Route route, uint32_t id, const Msg& msg, uint32_t answer) {
        std::string out;
        return vlsignal::encodeRouteFrame(&out, route, id, msg, "pc") && send(out) && (answer == 0 || waitFor(answer));
    }
    // Frames that arrived while another was awaited; a later wait takes
    // them first (answers on the two routes may pass each other).
    bool waitFor(uint32_t id) {
        const auto early = m_early.find(id);
        if (early != m_early.end()) {
            m_early.erase(early);
            return true;
        }
        for (;;) {
            vlsignal::FrameView f;
            size_t used = 0;
            while (vlsignal::decodeFrame(m_in, &f, &used) == vlsignal::FrameStatus::Ok) {
                const uint32_t got = f.cmdId;
                m_in.erase(0, used);
                if (got == id) return true;
                m_early.insert(got);
            }
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            m_in.append(buf, static_cast<size_t>(n));
        }
    }
    bool ok() const { return m_fd >= 0; }
    void forgetEarly() { m_early.clear(); }

private:
    bool send(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    int m_fd;
    std::string m_in;
    std::multiset<uint32_t> m_early;
};

bool bareStart(BareClient& c, uint16_t proxyPort) {
    using vlsignal::Route;
    c.forgetEarly();
    pb::QueryUserGameStatusReq query;
    query.set_cmdid(pb::PROTOCOL_QUERY_GAME_STATUS_REQ);
    query.set_uid(kBareUid);
    pb::QueueGameReq queue;
    queue.set_cmdid(pb::PROTOCOL_QUEUE_GAME_REQ);
    queue.set_uid(kBareUid);
    queue.set_game_id(11);
    pb::StartGameReq start;
    start.set_cmdid(pb::PROTOCOL_START_GAME_REQ);
    start.set_uid(kBareUid);
    start.set_game_id(11);
    const pb::CloudGameProxyChange proxyChange =
        vlsignal::makeProxyChange("R", "127.0.0.1", proxyPort, kBareUid, 11, "pc");
    const pb::CloudGameClientInfo info = vlsignal::makeClientInfo("pc", "1.3.0.242");
    const auto focus = vlsignal::makeFocusNotice(true);
    const auto cursor = vlsignal::makeCursorDataReq();
    const auto input = vlsignal::makeInputStatusQuery();
    pb::CloudGameAVCodec codec;
    codec.set_cmdid(pb::PROTOCOL_ENCODE_PARAMS);
    // What the client sends on each proxy-change answer.
    auto reannounce = [&] {
        return c.request(Route::Host, pb::PROTOCOL_COMMAND_REQUEST, info, 0) &&
               c.request(Route::Host, pb::PROTOCOL_CLIENT_ON_FOCUS, focus, 0) &&
               c.request(Route::Host, pb::PROTOCOL_CLOUD_CURSOR_REQ, cursor, 0) &&
               c.request(Route::Host, pb::PROTOCOL_QUERY_INPUT_STATUS, input, 0);
    };
    return c.request(Route::Business, pb::PROTOCOL_QUERY_GAME_STATUS_REQ, query, pb::PROTOCOL_QUERY_GAME_STATUS_RES) &&
           c.request(Route::Business, pb::PROTOCOL_QUEUE_GAME_REQ, queue, pb::PROTOCOL_QUEUE_GAME_RES) &&
           c.request(Route::Business, pb::PROTOCOL_START_GAME_REQ, start, pb::PROTOCOL_START_GAME_RES) &&
           // The manager's and the business layer's pair after the start answer.
           c.request(Route::Business, pb::CMD_Cloud_Game_Proxy_Change, proxyChange, 0) &&
           c.request(Route::Host, pb::PROTOCOL_COMMAND_REQUEST, info, 0) &&
           c.request(Route::Business, pb::CMD_Cloud_Game_Proxy_Change, proxyChange, 0) &&
           c.request(Route::Host, pb::PROTOCOL_COMMAND_REQUEST, info, 0) &&
           c.waitFor(pb::CMD_Cloud_Game_Proxy_Change_Res) && reannounce() &&
           c.waitFor(pb::PROTOCOL_COMMAND_REQUEST_RES) &&
           c.request(Route::Host, pb::PROTOCOL_ENCODE_PARAMS, codec, 0) &&
           c.waitFor(pb::CMD_Cloud_Game_Proxy_Change_Res) && reannounce() &&
           c.waitFor(pb::PROTOCOL_NOTIFY_AVREADY);
}

void BM_ClickToPlayingVsBareSocket(benchmark::State& state) {
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("stand-in world did not come up");
        return;
    }
    auto manager = makeManager(w, 1s);
    manager->setUIService(std::make_shared<vltest::RecordingUIService>());
    BareClient bare(w.proxy.port());
    if (!bare.ok() || !bare.login()) {
        state.SkipWithError("bare client cannot log in");
        return;
    }
    std::vector<double> ours, base;
    for (auto _ : state) {
        state.PauseTiming();
        // The user closes the window: the session ends and the window goes.
        manager->onGamePlayerWndClosed();
        vlplatform::MainThreadDispatcher::instance().drain();
        vltest::pumpFor(5);
        w.games->resetUsers();
        state.ResumeTiming();

        auto game = std::make_shared<RESULT_GAME_LIST_ITEM>();
        game->id = 11;
        auto t0 = Clock::now();
        manager->startGame(game);
        if (!vltest::pumpUntil([&] { return manager->localStatus() == 7; }, 10000) || g_playingAt < t0) {
            state.SkipWithError("no status 7");
            return;
        }
        // Timed to the status change itself, as the bare client is timed to
        // the frame it waits for: the answers queued behind the AV-ready
        // notice, handled in the same turn of the loop, are not part of it.
        ours.push_back(std::chrono::duration<double, std::micro>(g_playingAt - t0).count());

        state.PauseTiming();
        w.games->resetUsers();
        state.ResumeTiming();
        t0 = Clock::now();
        if (!bareStart(bare, w.proxy.port())) {
            state.SkipWithError("bare exchange failed");
            return;
        }
        base.push_back(since(t0));
    }
    manager->shutdown();
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    };
    state.counters["click_to_7_p50_us"] = median(ours);
    state.counters["bare_p50_us"] = median(base);
    state.counters["ratio_p50"] = median(base) > 0 ? median(ours) / median(base) : 0;
}
BENCHMARK(BM_ClickToPlayingVsBareSocket)->Iterations(vlbench::iterations(50))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // As the client's main does first: a log line's stamp reads the zone once.
    Logger::pinLocalTimeZone();
    QCoreApplication app(argc, argv);
    utils::initUiMessageWindow();
    // The manager logs every step; VL_BENCH_LOG=1 keeps those lines.
    if (!std::getenv("VL_BENCH_LOG")) FLAGS_minloglevel = google::GLOG_WARNING;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_world;
    return 0;
}
