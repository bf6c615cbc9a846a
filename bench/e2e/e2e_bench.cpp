// The client's whole start and input path, run the way the program runs it:
// main's session wiring (media session, game session manager with the real
// play-window factory, signalling singletons) on a real X server, against
// the stand-in API, proxy and game service in process and the stand-in media
// host as a child process (x264 colour bars, Opus sine). Each figure sits
// beside its bare baseline from the same run:
//  - AV ready -> first picture presented, against the media host's send of
//    the first IDR (measured from the same AV-ready moment) plus a bare
//    libavcodec decode of that IDR; goal: at most 1.5x. Reported with its
//    parts: join (AV ready -> join request sent), first packet (-> the media
//    session's first video packet), decode (-> the decoded picture at the
//    render thread), present (-> drawn, swapped and reported to the window);
//  - click -> status 7 and click -> first picture over 20 starts, p50 and p99;
//  - an XTEST key (W) -> the key message read whole by the host's socket
//    (the stand-in proxy), p50 and p99, beside the in-process figure of the
//    same window (a Qt key event sent to it, as bench/input measures) and a
//    plain send() of the same frame bytes from the UI thread on a socket of
//    its own to the same proxy: the floor the stream's load leaves. Goal:
//    p99 at most 1 ms with the stream playing.
// The client asks the remote machine for its key frame (and its codec) over
// signalling; the game service forwards both to the host's command channel,
// as the stand-in service does, and the host starts its stream on that
// request. after_idr_p50_ms is the client's own share (first packet, decode,
// present);
// present_pipeline_build_p50_ms is reported only while the renderer builds
// its GL pipeline inside the present step (it builds it as its thread
// starts); window_*_p50_ms are the play window's share of click -> status 7.
// The boundaries are the product's own log lines, timed by a log sink on the
// thread that writes them. The media host's IDR time is when its "HOST IDR"
// line reaches this process, late by a pipe read and a thread's wake-up,
// which makes the baseline that much longer.
//
// Run it under xvfb-run (SDL_VIDEODRIVER=x11, QT_QPA_PLATFORM=xcb); without
// a display every benchmark reports a skip.
#include <benchmark/benchmark.h>

#include <SDL.h>
#include <glog/logging.h>
#include <json/json.h>

#include <QApplication>
#include <QKeyEvent>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../player/bare_decode.h"
#include "http_biz/HttpBiz.h"
#include "http_biz/parsedata.h"
#include "common/app_config.h"
#include "common/utils-win.h"
#include "form/gamedisplaywidget.h"
#include "input/xtest_driver.h"
#include "input_control.pb.h"
#include "main/session_wiring.h"
#include "platform/keyboard_locks.h"
#include "platform/x11_embed.h"
#include "player/game_play_manager.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/signal-service.h"
#include "service/user-service.h"
#include "signal/frame_codec.h"
#include "signal/input_builders.h"
#include "standin/business_api.h"
#include "standin/game_service.h"
#include "standin/signal_peer.h"
#include "standin/standin_server.h"
#include "standin/pattern_encoder.h"
#include "support/media_host_process.h"
#include "support/qt_pump.h"
#include "support/recording_ui_service.h"
#include "support/setup_skip.h"
#include "support/smoke.h"
#include "support/temp_data_dir.h"

namespace {

namespace pb = com::velarodn::proto;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kUid = 50005;
constexpr int32_t kGameId = 11;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 60;
constexpr int kWaitMs = 20000;
constexpr unsigned kKeycodeW = 25;  // evdev W + 8
constexpr int32_t kUsbW = 0x57;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, int p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

// The boundaries of a start, as the product logs them.
// The marks after the chain split a step where the product logs inside it.
enum Mark : size_t {
    kAvReady, kJoinSent, kFirstPacket, kDecoded, kPresented,
    kQueueAnswer, kCreateWin, kStartSent, kPipelineBuilt, kSwapped, kUiReceived, kMarkCount
};
constexpr size_t kChainCount = kQueueAnswer;  // the marks every start passes in order
const std::array<const char*, kMarkCount> kMarkLines = {
    "onCloudGameAVCodecEvent - room_id:",      // the AV-ready notice on the UI thread
    "RTCClient::Init JOIN_CHANNEL ret=",       // Play's join request
    "=== First Video Frame Received ===",      // the media session's first video packet
    "[VIDEO_DRAW] first frame",                // the decoded picture reaches the render thread
    "[SignalStatus] first frame presented",    // presented and reported to the window
    "onQueueResEvent - room_id:",              // a machine is ready: the window is made next
    "GameDisplayWidget::CreateWin()",          // the window object exists; shown and set up next
    "stage=send_StartGameReq",                 // the window is up, the start request goes out
    "video pipeline created",                  // the renderer's GL pipeline is built
    nullptr,  // the first picture swapped (the render thread's own clock, in its present record)
    nullptr,  // that record reached the window on the UI thread
};

// Steps inside the figures, between two marks: {counter, from, to}.
struct Split {
    const char* counter;
    Mark from;
    Mark to;
};
const std::array<Split, 6> kSplits = {{
    {"window_object_p50_ms", kQueueAnswer, kCreateWin},           // in click -> status 7
    {"window_create_win_p50_ms", kCreateWin, kStartSent},         // in click -> status 7
    {"present_pipeline_build_p50_ms", kDecoded, kPipelineBuilt},  // in the present step
    {"present_draw_swap_p50_ms", kDecoded, kSwapped},             // the render thread's share
    {"present_to_ui_p50_ms", kSwapped, kUiReceived},              // the queued hand-off
    {"present_ui_work_p50_ms", kUiReceived, kPresented},          // the window's first-frame work
}};

// The time of the first line holding each mark since arm(). glog calls
// send() on the thread that logs, so each time is taken where the line is
// written; the times are guarded by m_mutex.
class MarkClock : public google::LogSink {
public:
    MarkClock() { google::AddLogSink(this); }
    ~MarkClock() override { google::RemoveLogSink(this); }
    MarkClock(const MarkClock&) = delete;
    MarkClock& operator=(const MarkClock&) = delete;

    void arm() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_at.fill(std::nullopt);
    }
    std::optional<Clock::time_point> at(Mark m) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_at[m];
    }
    void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char* message,
              size_t length) override {
        const auto now = Clock::now();
        const std::string_view line(message, length);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < kMarkCount; ++i)
            if (!m_at[i] && kMarkLines[i] && line.find(kMarkLines[i]) != std::string_view::npos) m_at[i] = now;
    }
    // A mark no log line carries; the first time since arm() counts.
    void note(Mark m, Clock::time_point t) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_at[m]) m_at[m] = t;
    }

private:
    mutable std::mutex m_mutex;
    std::array<std::optional<Clock::time_point>, kMarkCount> m_at;
};

// The real factory, remembering the last window it made so the benchmark can
// close it and give it the keyboard as a user would.
class WatchingFactory : public IGamePlayerWndFactory {
public:
    std::shared_ptr<IGamePlayerWnd> create() override {
        auto wnd = m_real.create();
        auto window = std::dynamic_pointer_cast<GameDisplayWidget>(wnd);
        // The present record carries the render thread's swap time; its
        // arrival on the UI thread splits the present step's hand-off off.
        if (window && m_marks) {
            MarkClock* marks = m_marks;
            window->presentObserverForTest = [marks](const vlplayer::VideoPresentMetrics& m) {
                const auto arrived = Clock::now();
                const auto swapNs = m.handoffTimeNs + static_cast<int64_t>(m.handoffToPresentMs * 1e6);
                marks->note(kSwapped, Clock::time_point(std::chrono::nanoseconds(swapNs)));
                marks->note(kUiReceived, arrived);
            };
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_last = window;
        return wnd;
    }
    void watchPresents(MarkClock* marks) { m_marks = marks; }
    std::shared_ptr<GameDisplayWidget> last() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last.lock();
    }

private:
    GamePlayWndFactory m_real;
    MarkClock* m_marks = nullptr;  // set before the first start
    mutable std::mutex m_mutex;
    std::weak_ptr<GameDisplayWidget> m_last;
};

// The stand-in service and the client's session as main wires it, signed in.
struct World {
    vltest::TempDir appData{"vle2ebench"};
    vltest::ScopedEnv env{"APPDATA", appData.path()};
    standin::StandinServer server;
    std::unique_ptr<standin::BusinessApi> api;
    standin::SignalPeer proxy;
    std::unique_ptr<standin::GameService> games;
    std::shared_ptr<vltest::RecordingUIService> ui = std::make_shared<vltest::RecordingUIService>();
    std::shared_ptr<WatchingFactory> factory = std::make_shared<WatchingFactory>();
    MarkClock marks;
    bool wired = false;
    std::string error;
    // The round's media host, for the game service's forwarder on the
    // proxy's reader thread; guarded by hostMutex.
    std::mutex hostMutex;
    std::weak_ptr<vltest::MediaHost> host;

    World() {
        factory->watchPresents(&marks);
        if (!server.start() || !proxy.start()) {
            error = "stand-in servers did not start";
            return;
        }
        api = std::make_unique<standin::BusinessApi>(server, "/api/");
        api->install();
        api->setProxyList({{"127.0.0.1", proxy.port()}});
        games = std::make_unique<standin::GameService>(proxy);
        games->setHostForwarder([this](const standin::GameService::Room&, const std::string& command) {
            std::shared_ptr<vltest::MediaHost> to;
            {
                std::lock_guard<std::mutex> lock(hostMutex);
                to = host.lock();
            }
            if (to) to->command(command);
        });
        writeSettings("");
        setUIService(ui);
        session_wiring::startGameSession(ui, factory);
        wired = true;
        UserService::instance().set_current_uid(kUid);
        DataService::instance().loginData.uid = kUid;
        // Signed in as the sign-in would leave it: the API's calls need the token.
        const std::string token = api->issueToken(kUid);
        DataService::instance().loginData.token = token;
        HttpBiz::instance().setToken(token);
        EventService::instance()->publishLoginEvent(0, "", kUid);
        if (!signalReady(20000)) error = "the signalling link did not log in";
        settle();
    }
    ~World() {
        if (wired) session_wiring::teardownGameSession();
        setUIService(nullptr);
        games.reset();
        proxy.stop();
        server.stop();
    }

    // The program's UI thread runs all the time; a benchmark's only between
    // its steps. Answers that arrived meanwhile (the idle status query's after
    // the login) are handled here, before a click, not taken by the click's
    // own query.
    static void settle() { vltest::pumpFor(300); }

    static bool signalReady(int timeoutMs) {
        return vltest::pumpUntil([] { return SignalService::instance().status() == SignalService::CS_WORKKING; },
                                 timeoutMs);
    }

    // The program's settings: the stand-in API, a 1280 x 720 stream at
    // 60 fps without overlays, and the media host to join.
    void writeSettings(const std::string& mediaServer) {
        Json::Value root(Json::objectValue);
        root[config_keys::kApiBaseUrl] = server.url("/api/");
        root[config_keys::kDevApiBaseUrl] = server.url("/dev/");
        root[config_keys::kVideoWidth] = kWidth;
        root[config_keys::kVideoHeight] = kHeight;
        root[config_keys::kFps] = kFps;
        root[config_keys::kShowFps] = false;
        root[config_keys::kShowLatency] = false;
        root[config_keys::kFullscreen] = false;
        root[config_keys::kYuv444] = false;
        root[config_keys::kRememberGameplayTip] = true;
        if (!mediaServer.empty()) root[config_keys::kMediaServer] = mediaServer;
        vltest::writeFile(getConfigPath(), Json::FastWriter().write(root));
    }
};

World* g_world = nullptr;
World& world() {
    if (!g_world) g_world = new World();
    return *g_world;
}

// The first IDR the media host sent: its encoder, fresh, on the same picture.
std::vector<uint8_t> hostIdr(uint32_t ptsMs) {
    vlstandin::PatternEncoder encoder(kWidth, kHeight, kFps, true);
    bool key = false;
    const std::string bytes = encoder.encode(ptsMs, true, &key);
    if (!key) return {};
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A decoder opened outside the timing, as the window's is opened at CreateWin.
double bareDecodeUs(const std::vector<uint8_t>& idr) {
    vlbench::BareDecoder decoder;
    const auto t0 = Clock::now();
    decoder.decode(idr, 0);
    return us(Clock::now() - t0);
}

// The room the game service mints next for the user: its media host is
// started before the click, as a real service's machine is up before a user
// starts, so the host's start-up stays out of the figures. The starter checks
// the guess.
standin::GameService::Room nextRoom(const standin::GameService& games) {
    const int n = static_cast<int>(games.rooms().size()) + 1;
    standin::GameService::Room r;
    r.roomId = "R" + std::to_string(n);
    r.channelUid = 1000 + n;
    r.token = "T" + std::to_string(n) + "-" + std::to_string(kUid) + "-c9f1";
    return r;
}

struct Round {
    double clickTo7Us = 0;
    double clickToPictureUs = 0;
    double avReadyToPictureUs = 0;
    double idrAfterAvReadyUs = 0;
    double bareDecodeUs = 0;
    size_t idrBytes = 0;
    std::array<double, kChainCount> partUs{};  // each mark of the chain after the one before it
    std::array<std::optional<double>, kSplits.size()> splitUs;
};

// One session through to the first presented picture, left playing; the
// returned host streams until it is destroyed.
const char* startAndPlay(World& w, Round* round, std::shared_ptr<vltest::MediaHost>* hostOut) {
    const auto room = nextRoom(*w.games);
    auto host = std::make_shared<vltest::MediaHost>(
        std::vector<std::string>{"--appid=" + std::to_string(standin::GameService::kChannelAppId),
                                 "--uid=" + std::to_string(room.channelUid), "--channel=" + room.roomId,
                                 "--token=" + room.token, "--pattern=bars", "--width=" + std::to_string(kWidth),
                                 "--height=" + std::to_string(kHeight), "--fps=" + std::to_string(kFps),
                                 "--duration=0"},
        true);
    if (host->port() == 0) return "the media host did not start";
    {
        std::lock_guard<std::mutex> lock(w.hostMutex);
        w.host = host;
    }
    w.writeSettings("127.0.0.1:" + std::to_string(host->port()));
    // Shared: the service calls a copy of the starter on its reader thread,
    // which a start answered after the round gave up may still run.
    auto roomMatched = std::make_shared<std::atomic<bool>>(true);
    w.games->setRoomStarter([roomMatched, room](const standin::GameService::Room& minted) {
        if (minted.roomId != room.roomId || minted.token != room.token) {
            LOG(ERROR) << "e2e bench: room " << minted.roomId << " minted, host started for " << room.roomId;
            *roomMatched = false;
        }
    });

    // The host's stderr is read by this thread alone until it is joined.
    std::optional<Clock::time_point> idrAt;
    std::string hostOutput;
    std::thread idrWatch([&] {
        if (host->waitFor("HOST IDR ", std::chrono::milliseconds(kWaitMs))) idrAt = Clock::now();
        hostOutput = host->output();
    });
    w.marks.arm();
    auto game = std::make_shared<RESULT_GAME_LIST_ITEM>();
    game->id = kGameId;
    GamePlayManager& manager = GamePlayManager::instance();
    const auto click = Clock::now();
    manager.startGame(game);
    const bool started = vltest::pumpUntil([&] { return manager.localStatus() == 7; }, kWaitMs);
    const auto status7 = Clock::now();
    const bool presented = started && vltest::pumpUntil([&] { return w.marks.at(kPresented).has_value(); }, kWaitMs);
    idrWatch.join();
    w.games->setRoomStarter(nullptr);
    *hostOut = std::move(host);
    if (!*roomMatched) return "the game service minted another room than the one its host was started for";
    if (!started) return "no status 7";
    if (!presented) return "no picture presented";
    if (!idrAt) return "the media host sent no IDR";
    std::array<Clock::time_point, kChainCount> at;
    for (size_t i = 0; i < kChainCount; ++i) {
        const auto t = w.marks.at(static_cast<Mark>(i));
        if (!t) return "a start-up line was not logged";
        at[i] = *t;
    }
    round->clickTo7Us = us(status7 - click);
    round->clickToPictureUs = us(at[kPresented] - click);
    round->avReadyToPictureUs = us(at[kPresented] - at[kAvReady]);
    round->idrAfterAvReadyUs = us(*idrAt - at[kAvReady]);
    for (size_t i = 1; i < kChainCount; ++i) round->partUs[i] = us(at[i] - at[i - 1]);
    for (size_t i = 0; i < kSplits.size(); ++i) {
        const auto from = w.marks.at(kSplits[i].from);
        const auto to = w.marks.at(kSplits[i].to);
        if (from && to && *to >= *from) round->splitUs[i] = us(*to - *from);
    }
    const size_t idrLine = hostOutput.find("HOST IDR ");
    const uint32_t idrPts = static_cast<uint32_t>(std::strtoul(hostOutput.c_str() + idrLine + 9, nullptr, 10));
    const std::vector<uint8_t> idr = hostIdr(idrPts);
    if (idr.empty()) return "x264 did not encode the IDR";
    round->bareDecodeUs = bareDecodeUs(idr);
    round->idrBytes = idr.size();
    return nullptr;
}

// The user closes the window: the session ends, the window goes, and the
// signalling link is back at work before the next click.
const char* closeSession(World& w) {
    GamePlayManager& manager = GamePlayManager::instance();
    std::weak_ptr<GameDisplayWidget> window = w.factory->last();
    if (auto shown = window.lock()) shown->Close();
    if (!vltest::pumpUntil([&] { return manager.localStatus() == 0 && window.expired(); }, kWaitMs))
        return "the session did not end";
    if (!World::signalReady(kWaitMs)) return "the signalling link did not come back";
    World::settle();
    w.games->resetUsers();
    return nullptr;
}

void BM_StartToFirstPicture(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs an X display (xvfb-run)");
        return;
    }
    World& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    std::vector<Round> rounds;
    for (auto _ : state) {
        Round r;
        std::shared_ptr<vltest::MediaHost> host;
        const char* error = startAndPlay(w, &r, &host);
        state.PauseTiming();
        const char* closeError = closeSession(w);
        host.reset();
        state.ResumeTiming();
        if (error || closeError) {
            state.SkipWithError(error ? error : closeError);
            break;
        }
        rounds.push_back(r);
    }
    auto column = [&](auto field) {
        std::vector<double> v;
        for (const Round& r : rounds) v.push_back(field(r) / 1000.0);
        return v;
    };
    const auto ours = column([](const Round& r) { return r.avReadyToPictureUs; });
    const auto base = column([](const Round& r) { return r.idrAfterAvReadyUs + r.bareDecodeUs; });
    std::vector<double> ratio;
    for (size_t i = 0; i < ours.size(); ++i) ratio.push_back(base[i] > 0 ? ours[i] / base[i] : 0);
    state.counters["av_to_picture_p50_ms"] = percentile(ours, 50);
    state.counters["baseline_p50_ms"] = percentile(base, 50);
    state.counters["ratio_p50"] = percentile(ratio, 50);
    state.counters["ratio_max"] = percentile(ratio, 100);
    // The client's own share: from the host's push of the IDR to the picture.
    state.counters["after_idr_p50_ms"] = percentile(
        column([](const Round& r) { return r.avReadyToPictureUs - r.idrAfterAvReadyUs; }), 50);
    state.counters["idr_sent_p50_ms"] = percentile(column([](const Round& r) { return r.idrAfterAvReadyUs; }), 50);
    if (!rounds.empty()) state.counters["idr_bytes"] = static_cast<double>(rounds.back().idrBytes);
    state.counters["bare_decode_p50_ms"] = percentile(column([](const Round& r) { return r.bareDecodeUs; }), 50);
    const std::array<const char*, kChainCount> partNames = {"", "join_p50_ms", "first_packet_p50_ms",
                                                            "decode_p50_ms", "present_p50_ms"};
    for (size_t i = 1; i < kChainCount; ++i)
        state.counters[partNames[i]] = percentile(column([i](const Round& r) { return r.partUs[i]; }), 50);
    for (size_t i = 0; i < kSplits.size(); ++i) {
        std::vector<double> v;
        for (const Round& r : rounds)
            if (r.splitUs[i]) v.push_back(*r.splitUs[i] / 1000.0);
        if (!v.empty()) state.counters[kSplits[i].counter] = percentile(v, 50);
    }
    const auto to7 = column([](const Round& r) { return r.clickTo7Us; });
    const auto toPicture = column([](const Round& r) { return r.clickToPictureUs; });
    state.counters["click_to_7_p50_ms"] = percentile(to7, 50);
    state.counters["click_to_7_p99_ms"] = percentile(to7, 99);
    state.counters["click_to_picture_p50_ms"] = percentile(toPicture, 50);
    state.counters["click_to_picture_p99_ms"] = percentile(toPicture, 99);
}
BENCHMARK(BM_StartToFirstPicture)->Iterations(vlbench::iterations(20))->Unit(benchmark::kMillisecond)->UseRealTime();

// The connection the session's host messages travel on: the one that read
// the cursor request the first presented picture sends.
std::optional<size_t> sessionConnection(const standin::SignalPeer& proxy) {
    for (size_t c = proxy.connectionCount(); c-- > 0;) {
        if (!proxy.connectionOpen(c)) continue;
        for (const auto& f : proxy.frames(c))
            if (f.innerCmdId == pb::PROTOCOL_CLOUD_CURSOR_REQ) return c;
    }
    return std::nullopt;
}

// Key messages for W read on `conn` from frame `from` on.
size_t keyMessages(const standin::SignalPeer& proxy, size_t conn, size_t from, size_t* lastIndex) {
    const auto frames = proxy.frames(conn);
    size_t n = 0;
    for (size_t i = from; i < frames.size(); ++i) {
        const auto& f = frames[i];
        if (f.innerCmdId != pb::PROTOCOL_KEYBOARD_EVENT || !f.message) continue;
        if (static_cast<const pb::KeyEvent&>(*f.message).usb_keycode() != kUsbW) continue;
        ++n;
        *lastIndex = i;
    }
    return n;
}

// Sends one key change and waits until the host's socket read its message;
// the time from just before the send to that read, or nullopt.
template <class Send>
std::optional<double> keyToHost(standin::SignalPeer& proxy, size_t conn, Send send) {
    const size_t from = proxy.frames(conn).size();
    size_t index = 0;
    const auto t0 = Clock::now();
    send();
    if (!vltest::pumpUntil([&] { return keyMessages(proxy, conn, from, &index) > 0; }, kWaitMs)) return std::nullopt;
    return us(proxy.frameTime(conn, index) - t0);
}

void BM_KeyToHostSocket(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs an X display (xvfb-run)");
        return;
    }
    World& w = world();
    vltest::XTestDriver x;
    if (!w.error.empty() || !x.connected()) {
        vlbench::skipFailedSetUp(state, w.error.empty() ? "no XTEST connection" : w.error.c_str());
        return;
    }
    Round r;
    std::shared_ptr<vltest::MediaHost> host;
    if (const char* error = startAndPlay(w, &r, &host)) {
        closeSession(w);
        vlbench::skipFailedSetUp(state, error);
        return;
    }
    const auto conn = sessionConnection(w.proxy);
    // Held only while keys are sent: closeSession waits for the window to go,
    // and a reference kept across it would leave the session running into the
    // next repetition, which then resumes the old room.
    std::shared_ptr<GameDisplayWidget> window = w.factory->last();
    if (window) window->activateWindow();
    if (!conn || !window || !vltest::pumpUntil([&] { return window->isActiveWindow(); }, kWaitMs)) {
        window.reset();
        closeSession(w);
        vlbench::skipFailedSetUp(state, "the play window did not get the keyboard");
        return;
    }
    // The baseline's socket, and the frame the window sends for a W press.
    const size_t plainConn = w.proxy.connectionCount();
    const int plain = standin::connectPlainLoopback(w.proxy.port());
    std::string bytes;
    vlsignal::encodeRouteFrame(&bytes, vlsignal::Route::Host, pb::PROTOCOL_KEYBOARD_EVENT,
                               vlsignal::makeKeyEvent(kUsbW, true, vlplatform::currentLockToggles()), "pc");
    if (plain < 0 || !w.proxy.waitForConnections(plainConn + 1, std::chrono::milliseconds(kWaitMs))) {
        if (plain >= 0) ::close(plain);
        window.reset();
        closeSession(w);
        vlbench::skipFailedSetUp(state, "no plain connection to the proxy");
        return;
    }
    std::vector<double> xtest, inProcess, bare;
    for (auto _ : state) {
        for (bool press : {true, false}) {
            auto t = keyToHost(w.proxy, *conn, [&] {
                x.key(kKeycodeW, press);
            });
            if (!t) break;
            xtest.push_back(*t);
        }
        for (bool press : {true, false}) {
            auto t = keyToHost(w.proxy, *conn, [&] {
                QKeyEvent key(press ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_W, Qt::NoModifier, kKeycodeW,
                              0x77, 0, "w");
                QCoreApplication::sendEvent(window.get(), &key);
            });
            if (!t) break;
            inProcess.push_back(*t);
        }
        for (int i = 0; i < 2; ++i) {
            const size_t from = w.proxy.frames(plainConn).size();
            const auto t0 = Clock::now();
            if (::send(plain, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()) ||
                !vltest::pumpUntil([&] { return w.proxy.frames(plainConn).size() > from; }, kWaitMs))
                break;
            bare.push_back(us(w.proxy.frameTime(plainConn, from) - t0));
        }
        if (xtest.size() != inProcess.size() || bare.size() != xtest.size()) {
            state.SkipWithError("a key message did not reach the host");
            break;
        }
    }
    ::close(plain);
    window.reset();
    const char* closeError = closeSession(w);
    host.reset();
    if (closeError) state.SkipWithError(closeError);
    state.counters["xtest_p50_us"] = percentile(xtest, 50);
    state.counters["xtest_p99_us"] = percentile(xtest, 99);
    state.counters["in_process_p50_us"] = percentile(inProcess, 50);
    state.counters["in_process_p99_us"] = percentile(inProcess, 99);
    state.counters["send_p50_us"] = percentile(bare, 50);
    state.counters["send_p99_us"] = percentile(bare, 99);
}
BENCHMARK(BM_KeyToHostSocket)->Iterations(vlbench::iterations(200))->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Before SDL and Qt open their X connections: the renderer swaps on
    // SDL's connection from its own thread.
    vlplatform::initX11Threads();
    const bool display = std::getenv("DISPLAY") != nullptr;
    if (display) ::setenv("SDL_VIDEODRIVER", "x11", 0);
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    SDL_Init(SDL_INIT_AUDIO | (display ? SDL_INIT_VIDEO : 0));
    QApplication app(argc, argv);
    utils::initUiMessageWindow();
    // The boundaries are INFO lines, so INFO stays on for the sink; the lines
    // themselves go nowhere unless VL_BENCH_LOG=1 asks for them on stderr.
    google::InitGoogleLogging(argv[0]);
    for (int severity = google::GLOG_INFO; severity < google::NUM_SEVERITIES; ++severity)
        google::SetLogDestination(severity, "");
    FLAGS_stderrthreshold = google::GLOG_FATAL;
    if (std::getenv("VL_BENCH_LOG")) FLAGS_alsologtostderr = true;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_world;
    return 0;
}
