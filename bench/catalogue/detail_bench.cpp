// The detail page's start click against the stand-in API and proxy, beside
// its baseline in the same run: a click on "启 动 游 戏" of an installed game
// until the game session manager's status query reaches the signalling peer
// (the page's save query, its answer on the UI thread, the manager's start),
// against one save query through the request object followed by a bare
// TcpBiz send of the same status query. Goal: at most 1.2x.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QSignalSpy>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "catalogue/gamedetailwidget.h"
#include "cloudgame_client.pb.h"
#include "common/utils-win.h"
#include "http_biz/HttpBiz.h"
#include "http_biz/RequestData.h"
#include "platform/main_thread_dispatcher.h"
#include "player/game_play_manager.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/signal-service.h"
#include "service/user-service.h"
#include "signal/tcpbiz.h"
#include "standin/business_api.h"
#include "standin/signal_peer.h"
#include "standin/standin_server.h"
#include "support/api_settings.h"
#include "support/fixed_biz_services.h"
#include "support/qt_pump.h"
#include "support/recording_ui_service.h"
#include "support/smoke.h"
#include "support/temp_data_dir.h"

namespace {

namespace pb = com::velarodn::proto;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kUid = 40104;
constexpr int kGame = 101;

// The stand-in API (saves without uploads), a proxy that answers nothing,
// a logged-in signalling service and a manager on it, and the page.
struct World {
    // Declared ahead of env, which takes its path from here. Members are destroyed in reverse
    // order, so the directory outlives every other member.
    vltest::TempDir appData{"vldetailbench"};
    vltest::ScopedEnv env{"APPDATA", appData.path()};
    standin::StandinServer server;
    std::unique_ptr<standin::BusinessApi> api;
    standin::SignalPeer proxy;
    std::unique_ptr<SignalService> service;
    std::unique_ptr<GamePlayManager> manager;
    std::unique_ptr<GameDetailWidget> page;
    // Stays false on each early return of the constructor, so a benchmark must check it before it
    // touches the pointers, some of which may then be null.
    bool ok = false;

    World() {
        // Both must be listening first, because the settings and the proxy list below are filled
        // from their URLs and port.
        if (!server.start() || !proxy.start()) return;
        api = std::make_unique<standin::BusinessApi>(server, "/api/");
        api->install();
        vltest::writeApiSettings({server.url("/api/"), server.url("/dev/"), false, "", ""});
        api->setProxyList({{"127.0.0.1", proxy.port()}});
        api->setSaveStates({{false, false}});
        // The token the API issues goes into both the login data and HttpBiz, so the page's
        // requests carry one it knows. The signalling login below uses its own fixed string
        // instead.
        const std::string token = api->issueToken(kUid);
        RESULT_AUTH_LOGIN login;
        login.uid = kUid;
        login.token = token;
        DataService::instance().setLoginData(login);
        UserService::instance().set_current_uid(kUid);
        HttpBiz::instance().setToken(token);
        DataService::instance().myGameIds.game_ids = {kGame};
        SignalServiceOptions options;
        options.bizServices = vltest::fixedBizServices();
        options.loginCredentials = [] { return std::make_pair(kUid, std::string("bench-token")); };
        options.timings.probe.window = 100ms;
        service = std::make_unique<SignalService>(options);
        EventService::instance()->publishLoginEvent(0, "", kUid);
        if (!vltest::pumpUntil([&] { return service->isConnected(); }, 10000)) return;
        // The status queries meet no answers: only their arrival is timed.
        proxy.setServeRequests(false);
        GamePlayManagerOptions o;
        o.signal = service.get();
        o.timings.watchdogPeriod = 60s;
        o.switchSignalToDefault = [] {};
        o.installOverflowCallback = [](std::function<void()>) {};
        manager = std::make_unique<GamePlayManager>(o);
        manager->setUIService(std::make_shared<vltest::RecordingUIService>());
        setDetailStartServices({service.get(), manager.get()});
        page = std::make_unique<GameDetailWidget>();
        RESULT_GAMES_DETAIL detail;
        detail.data.id = kGame;
        detail.data.name = "bench";
        DataService::instance().gameDetail = detail;
        // The spy is connected before the page is triggered, so the answer cannot slip past it.
        // Waiting for it here keeps the page's first save query out of the timed rounds.
        QSignalSpy saved(RequestData::instance(), &RequestData::sigQueryGameSaveInfoFinished);
        page->on_sigGetGamesDetailFinished();
        ok = vltest::pumpUntil([&] { return saved.count() > 0; }, 10000);
    }
    // Tears down users before what they use: the page, then the global start services while their
    // pointers are still valid, then the manager, which holds a raw pointer to the service. The
    // null checks cover a constructor that returned early.
    ~World() {
        page.reset();
        setDetailStartServices({});
        if (manager) manager->shutdown();
        manager.reset();
        if (service) {
            service->disconnect();
            service->shutdown();
            // Runs what is still queued for the main thread while the service object exists; it is
            // freed only after this body, with the other members.
            vlplatform::MainThreadDispatcher::instance().drain();
        }
        proxy.stop();
        server.stop();
    }

    // Counts on the newest connection only, so two readings can be compared only while that
    // connection stays the same. Without a connection the count is 0.
    size_t statusQueries() const {
        if (proxy.connectionCount() == 0) return 0;
        const auto ids = proxy.innerIds(proxy.connectionCount() - 1);
        return static_cast<size_t>(std::count(ids.begin(), ids.end(), pb::PROTOCOL_QUERY_GAME_STATUS_REQ));
    }
};

double since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// Takes a copy because sorting reorders it. An even count gives the upper middle value: 1, 2, 3, 4
// yields index 2, so 3.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Each round times the click and then its baseline with its own clock. The time the library
// reports spans both halves, so the goal is read from the counters.
void BM_StartClickVsBareSendAndSaveQuery(benchmark::State& state) {
    World w;
    if (!w.ok) {
        state.SkipWithError("stand-in world did not come up");
        return;
    }
    std::vector<double> ours, base;
    for (auto _ : state) {
        state.PauseTiming();
        // Every click has to start from a session-free manager, and work left from the last round
        // is run before the count is read.
        w.manager->resetGameSession();
        vlplatform::MainThreadDispatcher::instance().drain();
        size_t before = w.statusQueries();
        state.ResumeTiming();

        auto t0 = Clock::now();
        w.page->onStartButtonClicked();
        if (!vltest::pumpUntil([&] { return w.statusQueries() > before; }, 10000)) {
            state.SkipWithError("no status query from the click");
            return;
        }
        ours.push_back(since(t0));

        state.PauseTiming();
        // The click has already raised the count. Going from 5 to 6 and keeping the old 5 would
        // end the baseline's wait at once.
        before = w.statusQueries();
        QSignalSpy saved(RequestData::instance(), &RequestData::sigQueryGameSaveInfoFinished);
        state.ResumeTiming();
        t0 = Clock::now();
        RequestData::instance()->doQueryGameSaveInfo(kGame);
        if (!vltest::pumpUntil([&] { return saved.count() > 0; }, 10000)) {
            state.SkipWithError("no save answer");
            return;
        }
        // Sent only after the save answer, the same order as in the click's path; t0 is not
        // restarted, so the sample covers both steps.
        w.service->tcpBiz().doQueryUserGameStatusReq();
        if (!vltest::pumpUntil([&] { return w.statusQueries() > before; }, 10000)) {
            state.SkipWithError("no bare status query");
            return;
        }
        base.push_back(since(t0));
    }
    state.counters["click_p50_us"] = median(ours);
    state.counters["bare_p50_us"] = median(base);
    // A ratio of 1.2 means, for example, 1200 us for the click against 1000 us bare. Without
    // baseline samples the median is 0 and the ratio is reported as 0.
    state.counters["ratio_p50"] = median(base) > 0 ? median(ours) / median(base) : 0;
}
// Real time is used because much of a round is spent waiting on sockets, which CPU time would
// leave out.
BENCHMARK(BM_StartClickVsBareSendAndSaveQuery)
    ->Iterations(vlbench::iterations(100))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    utils::initUiMessageWindow();
    // The start path logs every step; VL_BENCH_LOG=1 keeps those lines.
    if (!std::getenv("VL_BENCH_LOG")) FLAGS_minloglevel = google::GLOG_WARNING;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
