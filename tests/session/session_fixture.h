// The game session manager on the real event bus, with a real signalling
// service and business layer logged in on a stand-in proxy, a UI service that
// records every call and answers from a script, and play windows made by a
// factory that record every call too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd.pb.h"
#include "common/utils-win.h"
#include "common/video_decode_caps.h"
#include "http_biz/parsedata.h"
#include "platform/main_thread_dispatcher.h"
#include "player/IGamePlayerWnd.h"
#include "player/game_play_manager.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/signal-service.h"
#include "service/user-service.h"
#include "standin/business_api.h"
#include "standin/signal_peer.h"
#include "standin/standin_server.h"
#include "support/api_settings.h"
#include "support/log_capture.h"
#include "support/qt_pump.h"
#include "support/temp_data_dir.h"
#include "support/fixed_biz_services.h"

namespace sessiontest {

using namespace std::chrono_literals;
using standin::SignalPeer;

constexpr int kWaitMs = 10000;
// The quiet that ends a settle: 60 ms let frames of a loaded machine (8
// programs at once under ctest -j8) arrive after the check.
constexpr int kQuietMs = 250;
constexpr int64_t kUid = 20002;
const char* const kLoginToken = "login-tok-51d0c2";

// Answers confirm dialogs from a script (false once it runs out), keeps the
// queue dialog's and the connecting dialog's visibility, and runs a hook
// inside each confirm, where a real modal loop would deliver other events.
class ScriptedUIService : public IUIService {
public:
    std::deque<bool> confirmAnswers;
    bool queueVisible = false;
    bool connectingVisible = false;
    std::function<void()> duringConfirm;

    void showToast(const std::string& text, int durationMs) override {
        record("toast|" + text + "|" + std::to_string(durationMs));
    }
    void showQueueDlg(int gameId, int index, const std::string& name) override {
        queueVisible = true;
        record("showQueueDlg|" + std::to_string(gameId) + "|" + std::to_string(index) + "|" + name);
    }
    void updateQueueIndex(int gameId, int index) override {
        record("updateQueueIndex|" + std::to_string(gameId) + "|" + std::to_string(index));
    }
    void hideQueueDlg() override {
        queueVisible = false;
        record("hideQueueDlg");
    }
    bool isQueueDlgVisible() override { return queueVisible; }
    bool showConfirmDlg(const std::string& title, const std::string& text, const std::string& ok,
                        const std::string& cancel) override {
        record("confirm|" + title + "|" + text + "|" + ok + "|" + cancel);
        if (duringConfirm) {
            auto hook = std::move(duringConfirm);
            duringConfirm = nullptr;
            hook();
        }
        if (confirmAnswers.empty()) return false;
        const bool answer = confirmAnswers.front();
        confirmAnswers.pop_front();
        return answer;
    }
    void showMessageDlg(const std::string& title, const std::string& text, const std::string& button) override {
        record("message|" + title + "|" + text + "|" + button);
    }
    void showRealNameAuthDlg() override { record("showRealNameAuthDlg"); }
    void showLoginDlg() override { record("showLoginDlg"); }
    void showRechargeDlg() override { record("showRechargeDlg"); }
    GameQueueWidget* getQueueWidget() override { return nullptr; }
    void openShopPage() override { record("openShopPage"); }
    GameDisplayWidget* getGameWindow() override { return nullptr; }
    void setGameWindow(GameDisplayWidget*) override { record("setGameWindow"); }
    void showOccupiedFloatBall(const std::string& name, const std::string& icon) override {
        record("showOccupiedFloatBall|" + name + "|" + icon);
    }
    void hideOccupiedFloatBall() override { record("hideOccupiedFloatBall"); }
    void showConnectingDlg() override {
        connectingVisible = true;
        record("showConnectingDlg");
    }
    void showConnectedRetryTip() override { record("showConnectedRetryTip"); }
    bool isConnectingDlgVisible() override { return connectingVisible; }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Lines that begin with `prefix`.
    std::vector<std::string> linesStarting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    size_t count(const std::string& line) const {
        size_t n = 0;
        for (const auto& l : lines()) n += l == line ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    void record(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A play window that records every call ("Play|room|uid|<token length>"
// keeps the token itself out of the records) and closes as the real one
// does: Close tells the listener. Its first picture is drawn inside Play
// unless withheld; drawFirstPicture draws it later.
class RecordingWindow : public IGamePlayerWnd {
public:
    bool createResult = true;
    bool cpuDecoder = false;
    bool withholdPicture = false;
    // Called inside Play (the real window opens the media session there).
    std::function<void(const std::string&, int32_t, const std::string&)> onPlay;

    ~RecordingWindow() override { destroyedOnUi = utils::isOnUiThread(); }

    bool CreateWin() override {
        record("CreateWin");
        return createResult;
    }
    void setSkipProgress(bool skip) override { record(std::string("setSkipProgress|") + (skip ? "1" : "0")); }
    void updateProgress(int percent, const std::string& text) override {
        record("updateProgress|" + std::to_string(percent) + "|" + text);
    }
    void Play(const std::string& room, int32_t uid, const std::string& token) override {
        record("Play|" + room + "|" + std::to_string(uid) + "|" + std::to_string(token.size()));
        playToken = token;
        if (onPlay) onPlay(room, uid, token);
        if (!withholdPicture) drawFirstPicture();
    }
    void drawFirstPicture() {
        if (m_lister) m_lister->onGamePlayerWndFirstPicture();
    }
    void Stop() override { record("Stop"); }
    void Close() override {
        record("Close");
        if (m_lister) m_lister->onGamePlayerWndClosed();
    }
    void stopStreamKeepWindow() override { record("stopStreamKeepWindow"); }
    void HideWin() override { record("HideWin"); }
    void setGamePlayerWndLister(IGamePlayerWndLister* lister) override {
        m_lister = lister;
        record(std::string("setGamePlayerWndLister|") + (lister ? "1" : "0"));
    }
    void onStreamCodecParamsChanged() override { record("onStreamCodecParamsChanged"); }
    void onUndecodedVideoQueueOverflow() override {
        ++overflows;
        record("onUndecodedVideoQueueOverflow");
    }
    bool isDecoderOnCpu() const override { return cpuDecoder; }

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<std::string> callsStarting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : calls())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }
    IGamePlayerWndLister* lister() const { return m_lister; }

    std::string playToken;
    std::atomic<int> overflows{0};
    static inline bool destroyedOnUi = false;

private:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    IGamePlayerWndLister* m_lister = nullptr;
};

class RecordingFactory : public IGamePlayerWndFactory {
public:
    bool returnNull = false;
    bool cpuDecoder = false;
    bool withholdPicture = false;
    std::function<void(RecordingWindow&)> configure;
    std::shared_ptr<IGamePlayerWnd> create() override {
        ++made;
        if (returnNull) return nullptr;
        auto window = std::make_shared<RecordingWindow>();
        window->cpuDecoder = cpuDecoder;
        window->withholdPicture = withholdPicture;
        if (configure) configure(*window);
        last = window;
        return window;
    }
    int made = 0;
    std::weak_ptr<RecordingWindow> last;
};

inline std::shared_ptr<RESULT_GAME_LIST_ITEM> game(int id, const std::string& name = "Game") {
    auto g = std::make_shared<RESULT_GAME_LIST_ITEM>();
    g->id = id;
    g->name = name;
    g->mobile_image_url = "http://127.0.0.1/m.png";
    g->web_image_url = "http://127.0.0.1/w.png";
    return g;
}

// The stand-in API (proxy list) and a temporary profile folder, once per program.
class SessionEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(utils::initUiMessageWindow());
        m_appData = std::make_unique<vltest::TempDir>("vlsession");
        m_env = std::make_unique<vltest::ScopedEnv>("APPDATA", m_appData->path());
        m_server = std::make_unique<standin::StandinServer>();
        ASSERT_TRUE(m_server->start()) << m_server->lastError();
        m_api = std::make_unique<standin::BusinessApi>(*m_server, "/api/");
        m_api->install();
        vltest::writeApiSettings({m_server->url("/api/"), m_server->url("/dev/"), false, "", ""});
    }
    void TearDown() override {
        m_server->stop();
        m_api.reset();
        m_server.reset();
    }
    standin::StandinServer& server() { return *m_server; }
    standin::BusinessApi& api() { return *m_api; }

private:
    std::unique_ptr<vltest::TempDir> m_appData;
    std::unique_ptr<vltest::ScopedEnv> m_env;
    std::unique_ptr<standin::StandinServer> m_server;
    std::unique_ptr<standin::BusinessApi> m_api;
};

SessionEnvironment& env();

inline void drainUi() { vlplatform::MainThreadDispatcher::instance().drain(); }

// Short periods for the session's threads. The stall and the hard timeout
// stay far off (a loaded machine stretches a test well past any short
// limit, and a stall forces a reconnect); the timer tests shorten them.
inline SessionTimings shortTimings() {
    SessionTimings t;
    t.watchdogPeriod = 20ms;
    t.stallIdleAbove = 30s;
    t.hardTimeout = 60s;
    t.idleUnit = 1ms;
    t.connectRetryPeriod = 20ms;
    t.avCodecRetryPeriod = 30ms;
    t.keepAliveStep = 5ms;
    t.keepAliveSteps = 4;
    return t;
}

// A logged-in signalling service on `proxy` and a manager on it.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(proxy.start());
        env().api().setProxyListShape(standin::BusinessApi::ProxyListShape::Ok);
        env().api().setProxyList({{"127.0.0.1", proxy.port()}});
        UserService::instance().set_current_uid(kUid);
        DataService::instance().loginData.uid = kUid;
        DataService::instance().gameHoldFlags.clear();
        DataService::instance().vipInfo = RESULT_USER_INFO_IS_VIP{};
        video_decode_caps::resetSessionCapabilities();
        signalOptions.timings.reconnectDelay = 100ms;
        signalOptions.timings.loginTimeout = 1000ms;
        signalOptions.timings.probe.window = 100ms;
        signalOptions.bizServices = vltest::fixedBizServices();
        signalOptions.loginCredentials = [] { return std::make_pair(kUid, std::string(kLoginToken)); };
        managerOptions.timings = shortTimings();
        managerOptions.unixNowSec = [this] { return unixNow; };
        // The media session's slot; the road tests with a real session set their own.
        managerOptions.installOverflowCallback = [this](std::function<void()> callback) {
            std::lock_guard<std::mutex> lock(overflowMutex);
            overflowCallback = std::move(callback);
        };
    }

    void TearDown() override {
        if (manager) manager->shutdown();
        drainUi();
        manager.reset();
        if (service) {
            service->disconnect();
            service->shutdown();
            drainUi();
            service.reset();
        }
        proxy.stop();
        UserService::instance().set_current_uid(0);
        DataService::instance().loginData.uid = 0;
        DataService::instance().currentGameId = 0;
        video_decode_caps::resetSessionCapabilities();
    }

    // Signalling logged in (or not), then the manager with the UI service and
    // factory installed.
    void make(bool loggedIn = true) {
        service = std::make_unique<SignalService>(signalOptions);
        if (loggedIn) {
            EventService::instance()->publishLoginEvent(0, "", kUid);
            ASSERT_TRUE(vltest::pumpUntil([&] { return service->status() == SignalService::CS_WORKKING; }, kWaitMs));
            // The login's own status query (from the signalling login event) is
            // not the manager's: it is made after.
            ASSERT_TRUE(proxy.waitForFrames(conn(), 1, 2s));
        }
        managerOptions.signal = service.get();
        manager = std::make_unique<GamePlayManager>(managerOptions);
        manager->setUIService(ui);
        manager->setGamePlayerWndFactory(factory);
        drainUi();
        mark();
    }

    // The watchdog's production stall and hard time-out, measured on a
    // start-up trace clock that runs m_skewMs ahead of the real one: a test
    // moves it on to pass a limit without waiting. Before make().
    void productionWatchdogOnMovedClock() {
        const SessionTimings production;
        managerOptions.timings.stallIdleAbove = production.stallIdleAbove;
        managerOptions.timings.hardTimeout = production.hardTimeout;
        managerOptions.timings.idleUnit = production.idleUnit;
        managerOptions.steadyNow = [this] {
            return std::chrono::steady_clock::now() + std::chrono::milliseconds(m_skewMs.load());
        };
    }

    // Moves that clock on by `by`, lets the watchdog look twice more and
    // runs what it posted.
    void pass(std::chrono::milliseconds by) {
        m_skewMs += by.count();
        const int looks = manager->watchdogLooks();
        ASSERT_TRUE(vltest::pumpUntil([&] { return manager->watchdogLooks() >= looks + 2; }, kWaitMs))
            << "the watchdog stopped looking";
        drainUi();
    }

    // The proxy connection the service logged in on (the last one).
    size_t conn() const { return proxy.connectionCount() == 0 ? 0 : proxy.connectionCount() - 1; }
    // Frames of a connection that count for the tests: not the heartbeat,
    // not the host keep-alive (their periods are not the subject).
    size_t countedFrames(size_t c) const {
        size_t n = 0;
        for (const auto& f : proxy.frames(c)) n += f.routed && f.innerCmdId != 622594 ? 1 : 0;
        return n;
    }
    // Runs the UI thread until no counted frame has arrived for `quietMs`
    // (a loaded machine delays the client's sends by more than any fixed pause;
    // a push, its handling on the UI thread and the answer's write each wait
    // for a core there, so the quiet spans several of those waits).
    void settle(int quietMs = kQuietMs) {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        size_t last = countedFrames(conn());
        auto quietSince = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(quietMs) &&
               std::chrono::steady_clock::now() < deadline) {
            vltest::pumpFor(10);
            const size_t n = countedFrames(conn());
            if (n != last) {
                last = n;
                quietSince = std::chrono::steady_clock::now();
            }
        }
    }
    // startGame, then mark() once its status query is at the proxy: on a
    // loaded machine the query can take longer than the settle time, and a
    // late one would count as sent by what the test does next.
    void startAndMark(std::shared_ptr<RESULT_GAME_LIST_ITEM> g) {
        mark();
        manager->startGame(std::move(g));
        const std::vector<uint32_t> query{com::velarodn::proto::PROTOCOL_QUERY_GAME_STATUS_REQ};
        EXPECT_EQ(awaitSent(query), query);
        mark();
    }
    // Remembers how many frames have arrived, for sentSince().
    void mark() {
        settle();
        m_mark = proxy.frames(conn()).size();
        m_markConn = conn();
    }
    // Inner ids of the routed frames that arrived since mark() (pings left out).
    // The host keep-alive is left out unless asked for: its period is not
    // the test's subject.
    std::vector<uint32_t> sentSince(int settleMs = kQuietMs, bool withKeepAlive = false) {
        if (settleMs > 0) settle(settleMs);
        std::vector<uint32_t> out;
        const auto frames = proxy.frames(m_markConn);
        for (size_t i = m_mark; i < frames.size(); ++i) {
            if (!frames[i].routed) continue;
            if (!withKeepAlive && frames[i].innerCmdId == 622594) continue;
            out.push_back(frames[i].innerCmdId);
        }
        return out;
    }
    // sentSince() once at least as many frames as `expected` holds have
    // arrived (or the wait ran out): a loaded machine may take longer than
    // the settle time to pass a frame on, and extras still show.
    std::vector<uint32_t> awaitSent(const std::vector<uint32_t>& expected) {
        vltest::pumpUntil([&] { return sentSince(0).size() >= expected.size(); }, kWaitMs);
        return sentSince();
    }
    template <class Msg>
    std::vector<Msg> sentMessages(uint32_t innerId) {
        std::vector<Msg> out;
        const auto frames = proxy.frames(m_markConn);
        for (size_t i = m_mark; i < frames.size(); ++i) {
            if (!frames[i].routed || frames[i].innerCmdId != innerId) continue;
            if (const auto* m = dynamic_cast<const Msg*>(frames[i].message.get())) out.push_back(*m);
        }
        return out;
    }
    size_t countSent(uint32_t innerId, int settleMs = kQuietMs) {
        const auto ids = sentSince(settleMs, true);
        return static_cast<size_t>(std::count(ids.begin(), ids.end(), innerId));
    }
    bool waitSent(uint32_t innerId, size_t n, int ms = kWaitMs) {
        return vltest::pumpUntil([&] { return countSent(innerId, 0) >= n; }, ms);
    }

    template <class E, class Fill>
    void publish(Fill fill) {
        auto e = makeRef<E>();
        fill(*e);
        EventService::instance()->publish(e.get());
    }

    // Stopped threads end by themselves (a stop does not wait for them):
    // true once exactly `n` of the manager's threads are alive.
    bool threadsSettleAt(int n) {
        return vltest::pumpUntil([&] { return manager->liveThreadCount() == n; }, kWaitMs);
    }
    // The window the factory made last, kept alive by the caller.
    std::shared_ptr<RecordingWindow> window() const { return factory->last.lock(); }

    vltest::LogCapture log;
    SignalPeer proxy;
    SignalServiceOptions signalOptions;
    GamePlayManagerOptions managerOptions;
    std::unique_ptr<SignalService> service;
    std::shared_ptr<ScriptedUIService> ui = std::make_shared<ScriptedUIService>();
    std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
    std::unique_ptr<GamePlayManager> manager;
    int64_t unixNow = 1700000000;
    std::mutex overflowMutex;
    std::function<void()> overflowCallback;
    std::atomic<int64_t> m_skewMs{0};  // productionWatchdogOnMovedClock's lead

private:
    size_t m_mark = 0;
    size_t m_markConn = 0;
};

}  // namespace sessiontest
