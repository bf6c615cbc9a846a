/*
 * Takes one cloud game session from the click on a game to its end: status query, queue, start
 * request, contact with the remote machine, stream negotiation, first picture, then keep-alives,
 * takeover by another device and shutdown. Signalling answers arrive as EventService events; the
 * handlers check them against the chosen game, the room and local_status_ before they send the
 * next request through TcpBiz. Worker threads run time limits, retries and keep-alives, and post
 * session changes to the UI thread with a generation or trace number, so that late tasks do
 * nothing. Room, window and start-up trace have mutexes because other threads read them too.
 */
#include "player/game_play_manager.h"

#include <pthread.h>

#include <glog/logging.h>

#include <ctime>
#include <exception>
#include <utility>

#include "cloudgame_host.pb.h"
#include "common/app_config.h"
#include "common/utils-win.h"
#include "common/video_decode_caps.h"
#include "http_biz/parsedata.h"
#include "player/rtc_client.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/signal-service.h"
#include "signal/message_builders.h"
#include "signal/tcpbiz.h"

namespace {

namespace pb = com::velarodn::proto;
using Clock = std::chrono::steady_clock;

constexpr int kToastMs = 2000;

// Status 7 before the stream's first picture: the play window's own words for
// that wait, short of done.
constexpr int kAwaitingPictureProgress = 90;
constexpr const char* kAwaitingPictureText = "正在等待视频数据...";

// The machine-ready confirmation is on screen. Process-wide: a second ready
// event that arrives inside the dialog's modal loop must not enter twice.
bool g_readyDialogShown = false;

// Linux takes at most 15 characters here and refuses a longer name with ERANGE. The result is not
// looked at, so a longer name would leave the thread unnamed without a trace. The longest names
// used below, such as "gpm_connretry", have 13.
void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// The object behind this reference is copied into the manager when instance() first runs. A change
// made through the reference after that has no effect, so the options must be filled in before
// anything calls instance().
GamePlayManagerOptions& GamePlayManager::instanceOptions() {
    static GamePlayManagerOptions options;
    return options;
}

// Built on first use, which is also the moment the bus subscriptions begin. As a function-local
// static it is destroyed at process exit, so its destructor runs while other statics are going
// away too.
GamePlayManager& GamePlayManager::instance() {
    static GamePlayManager manager(instanceOptions());
    return manager;
}

// Maps a status to the bar's position and words. Numbers that come from the service pass through
// here as well, so one without a case gives 0 and the unknown-status text. A 0 for an error does
// not pull the bar back, because setLocalStatus shows the highest value reached. For OCCUPIED the
// output progress is left untouched and the caller has to fill it in.
void GamePlayManager::statusProgress(int32_t status, int& progress, std::string& text) {
    switch (status) {
        case GAME_STATUS_LOCAL_NONE: progress = 0; text.clear(); return;
        case GAME_STATUS_LOCAL_QUEUING: progress = 15; text = "正在排队等待..."; return;
        case GAME_STATUS_LOCAL_READY: progress = 30; text = "准备进入游戏"; return;
        case GAME_STATUS_LOCAL_QUEUE_ERROR: progress = 0; text = "排队出错，请重试"; return;
        case GAME_STATUS_LOCAL_ENTERING: progress = 45; text = "正在进入游戏"; return;
        case GAME_STATUS_LOCAL_GAME_INGAME: progress = 75; text = "云端游戏启动中..."; return;
        case GAME_STATUS_LOCAL_GAME_STARTED: progress = 100; text = "游戏启动完成"; return;
        case GAME_STATUS_LOCAL_OCCUPIED: text = "其他设备正在游戏"; return;  // progress: the caller's maximum
        default: progress = 0; text = "未知状态"; return;
    }
}

GamePlayManager::GamePlayManager(GamePlayManagerOptions options) : m_options(std::move(options)) {
    // The media session is wired in only when the options bring no hook of their own. A hook
    // passed in must accept an empty callback, because the destructor calls it with nullptr to
    // take the handler off.
    if (!m_options.installOverflowCallback) {
        m_options.installOverflowCallback = [](std::function<void()> callback) {
            if (callback) {
                vlplayer::RTCClient::instance().setUndecodedVideoQueueOverflowCallback(std::move(callback));
            } else if (vlplayer::RTCClient* client = vlplayer::RTCClient::existing()) {
                // At exit: never make the media session only to clear it.
                client->setUndecodedVideoQueueOverflowCallback(nullptr);
            }
        };
    }
    connect_retry_max_ = m_options.timings.connectRetryMax;
    LOG(INFO) << "game play mananger init, my status is :" << local_status_.load();
    auto* bus = EventService::instance();
    // The bus is given a plain this, so the subscriptions must not outlive the object. The
    // destructor's unsubscribeAll(this) is their counterpart.
    bus->subscribe(kSignelConnectEventId, this, &GamePlayManager::onSignalConnectEvent);
    bus->subscribe(kQueryGameStatusEventId, this, &GamePlayManager::onQueryGameStatusEvent);
    bus->subscribe(kQueueResEventId, this, &GamePlayManager::onQueueResEvent);
    bus->subscribe(kQueueIndexEventId, this, &GamePlayManager::onQueueIndexEvent);
    bus->subscribe(kDeQueueEventId, this, &GamePlayManager::onDeQueueResEvent);
    bus->subscribe(kConnectedToCloudGameHostEventId, this, &GamePlayManager::onConnectedToCloudGameHostEvent);
    bus->subscribe(kCloudGameAVCodecEventId, this, &GamePlayManager::onCloudGameAVCodecEvent);
    bus->subscribe(kGameStartEventId, this, &GamePlayManager::onGameStartEvent);
    bus->subscribe(kGameStopedEventId, this, &GamePlayManager::onGameStopedEvent);
    bus->subscribe(kCloudGameExceptionEventId, this, &GamePlayManager::onCloudGameExceptionEvent);
    bus->subscribe(kChangeAvCodeEventId, this, &GamePlayManager::onChangeAvCodeEvent);
    bus->subscribe(kGameRoomOccupiedEventId, this, &GamePlayManager::onGameRoomOccupiedEvent);
    registerUndecodedQueueOverflowCallback();
}

// The order matters. The overflow callback goes first, so the receive thread gets no new way in;
// then the workers are joined, since they use the members below; then posted tasks are cut off and
// the bus is left. Only after that do the window, its factory and the UI service go, when no
// handler or thread of this object can still ask for them.
GamePlayManager::~GamePlayManager() {
    if (m_options.installOverflowCallback) m_options.installOverflowCallback(nullptr);
    shutdown();
    // Tasks already posted may run after this object is gone. They hold the Lifetime by shared
    // pointer, so the flag can still be read then, and they return before they touch the manager.
    m_lifetime->alive = false;
    EventService::instance()->unsubscribeAll(this);
    swapPlayWin(nullptr);
    game_player_wnd_factory_.reset();
    ui_service_.reset();
    game_info_.reset();
}

void GamePlayManager::setUIService(std::shared_ptr<IUIService> service) { ui_service_ = std::move(service); }

void GamePlayManager::setGamePlayerWndFactory(std::shared_ptr<IGamePlayerWndFactory> factory) {
    game_player_wnd_factory_ = std::move(factory);
}

// m_shutdown goes up first: launch() refuses new work from then on and sleepUntil() returns in
// whichever run is asleep. The stops and the join follow. It is final, because joinAll() sets quit
// flags that nothing clears. A second call, such as the destructor's after an explicit one, finds
// no joinable thread and returns.
void GamePlayManager::shutdown() {
    m_shutdown = true;
    stopHostKeepAliveTimer();
    stopStartupWatchdog();
    stopAvCodecRetryTimer();
    stopConnectRetry();
    joinAll();
}

// Takes the window down without ending the game: the lister is removed before the close, so
// onGamePlayerWndClosed does not run, no stop request is sent and the session fields stay as they
// are.
void GamePlayManager::releasePlayWindow() { endPlayWindow(false); }

// --- helpers ---

SignalService& GamePlayManager::signal() {
    return m_options.signal ? *m_options.signal : SignalService::instance();
}

TcpBiz& GamePlayManager::biz() { return signal().tcpBiz(); }

int64_t GamePlayManager::unixNow() const {
    return m_options.unixNowSec ? m_options.unixNowSec() : static_cast<int64_t>(std::time(nullptr));
}

// Nanoseconds on the steady clock; only differences between two of them mean anything. A clock
// given in the options changes what the start-up trace and the watchdog measure, but not how long
// the workers sleep, since they compute their deadlines from Clock::now() directly.
int64_t GamePlayManager::traceNowNs() const {
    const Clock::time_point now = m_options.steadyNow ? m_options.steadyNow() : Clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// Returns a copy, because the watchdog and keep-alive threads read the room while the UI thread
// may be replacing it. A reference would outlive the lock.
std::string GamePlayManager::roomId() const {
    std::lock_guard<std::mutex> lock(m_roomMutex);
    return current_runing_room_id_;
}

void GamePlayManager::setRoomId(const std::string& roomId) {
    std::lock_guard<std::mutex> lock(m_roomMutex);
    current_runing_room_id_ = roomId;
}

// Replaces all three values, empty ones included, so a caller that may hold an incomplete answer
// has to check first. Only the room has a lock; the token and the uid have none and belong to the
// UI thread.
void GamePlayManager::adoptCredentials(const std::string& roomId, const std::string& token, int32_t channelUid) {
    setRoomId(roomId);
    channel_token_ = token;
    channel_uid_ = channelUid;
}

// The returned pointer keeps the window alive for the caller even if play_win_ is swapped out
// meanwhile. The lock ends before the caller uses the window, so window callbacks that come back
// here do not meet a mutex their own thread holds.
std::shared_ptr<IGamePlayerWnd> GamePlayManager::playWin() const {
    std::lock_guard<std::mutex> lock(m_playWinMutex);
    return play_win_;
}

bool GamePlayManager::hasPlayWindow() const {
    std::lock_guard<std::mutex> lock(m_playWinMutex);
    return play_win_ != nullptr;
}

void GamePlayManager::swapPlayWin(std::shared_ptr<IGamePlayerWnd> window) {
    {
        // The inner scope ends before the old window can be destroyed. With the lock still held, a
        // window destructor that led back to playWin() would lock the same mutex twice on one
        // thread.
        std::lock_guard<std::mutex> lock(m_playWinMutex);
        play_win_.swap(window);
    }
    // `window` now holds the old one: it dies here, on the UI thread, never
    // on the receive thread that may have been using it under the lock.
}

// Stops the stream, closes the window and drops the reference; without a window it does nothing.
// With the lister left on, the close can come back as onGamePlayerWndClosed, which may send a stop
// request and resets the session. With withLister false it cannot. The local copy keeps the window
// alive until this function returns, whatever that callback does.
void GamePlayManager::endPlayWindow(bool withLister) {
    auto window = playWin();
    if (!window) return;
    window->Stop();
    if (!withLister) window->setGamePlayerWndLister(nullptr);
    window->Close();
    swapPlayWin(nullptr);
}

// Copies the session into the business layer, whose argument-free requests cannot be told the room
// or game any other way. Values not known yet (uid or game id of 0, empty room) are skipped, so
// they leave what is already stored there and do not erase it.
void GamePlayManager::fillBizSession() {
    TcpBiz& b = biz();
    const int64_t uid = DataService::instance().loginData.uid;
    if (uid > 0) b.setUid(uid);
    if (user_seted_game_id_ > 0) b.setGameId(user_seted_game_id_);
    const std::string room = roomId();
    if (!room.empty()) b.setRoomId(room);
}

// The way from a worker thread to the session fields. The lifetime check covers only the death of
// the manager; whether a task is still wanted is the task's own business, which is why the callers
// capture a generation, a trace number or a window pointer and compare it first.
void GamePlayManager::post(std::function<void(GamePlayManager&)> task) {
    std::shared_ptr<Lifetime> life = m_lifetime;
    utils::runOnUiThread([this, life, task = std::move(task)] {
        if (!life->alive) return;
        task(*this);
    });
}

// Returns true when the deadline was reached, and false when the run was stopped or replaced or
// the manager shuts down. The condition is checked again at the deadline, so a stop that falls
// together with it still counts as a stop. Wake-ups without cause go back to waiting, and a
// deadline already past returns at once.
bool GamePlayManager::sleepUntil(Sleeper& sleeper, Clock::time_point deadline, const std::atomic<bool>& running,
                                 const std::atomic<uint64_t>& gen, uint64_t myGen) {
    std::unique_lock<std::mutex> lock(sleeper.mutex);
    const bool stopped = sleeper.cv.wait_until(lock, deadline, [&] {
        return !running.load() || gen.load() != myGen || m_shutdown.load();
    });
    return !stopped;
}

// Raises the flag and the generation as one step under the sleeper's mutex, the same one endRun()
// takes. An old run that is just ending therefore sees both changes or neither. The returned
// number must be handed to the new run.
uint64_t GamePlayManager::beginRun(Sleeper& sleeper, std::atomic<bool>& running, std::atomic<uint64_t>& gen) {
    std::lock_guard<std::mutex> lock(sleeper.mutex);
    running = true;
    return ++gen;
}

void GamePlayManager::endRun(Sleeper& sleeper, std::atomic<bool>& running, const std::atomic<uint64_t>& gen,
                             uint64_t myGen) {
    std::lock_guard<std::mutex> lock(sleeper.mutex);
    // Only the latest run may clear the flag. Example: run 4 is finishing while the UI thread
    // begins run 5; the generation is now 5, so endRun for 4 leaves the flag up and run 5 goes on.
    if (myGen == gen) running = false;
}

// Hands a body to the worker's single thread, which is made on the first call and reused after
// that. It does not interrupt a body already running: the caller must have stopped that run or
// raised its generation, or the new body waits until the old one ends by itself. Called from one
// thread only, since worker.thread itself has no lock.
void GamePlayManager::launch(Worker& worker, const char* name, std::function<void()> body) {
    if (m_shutdown) return;  // joined for good: a new thread would never be joined
    // Counted before the body becomes visible to the worker, so the worker's decrement cannot come
    // first. Example: A waits (1), B replaces it before it ran (2, then back to 1), B finishes
    // (0).
    ++m_liveThreads;
    {
        std::lock_guard<std::mutex> lock(worker.sleep.mutex);
        if (worker.pending) --m_liveThreads;  // replaced before it ran
        worker.pending = std::move(body);
    }
    if (!worker.thread.joinable()) worker.thread = std::thread([this, &worker, name] { workerLoop(worker, name); });
    worker.sleep.cv.notify_all();
}

// One thread runs many bodies, one after the other. The body is taken out under the lock but
// called without it, because the bodies sleep on this same mutex through sleepUntil(). Quit wins
// over a waiting body, which is then dropped and counted off without having run.
void GamePlayManager::workerLoop(Worker& worker, const char* name) {
    nameThread(name);
    for (;;) {
        std::function<void()> body;
        {
            std::unique_lock<std::mutex> lock(worker.sleep.mutex);
            worker.sleep.cv.wait(lock, [&] { return worker.quit || worker.pending; });
            if (worker.quit) {
                if (worker.pending) --m_liveThreads;
                worker.pending = nullptr;
                return;
            }
            body = std::move(worker.pending);
            // A moved-from std::function has no specified content. Without the explicit null, the
            // wait condition could see a pending body that is no longer there.
            worker.pending = nullptr;
        }
        // An exception ends the run with a log line, never the process.
        try {
            body();
        } catch (const std::exception& e) {
            LOG(ERROR) << "GamePlayManager thread " << name << " failed: " << e.what();
        } catch (...) {
            LOG(ERROR) << "GamePlayManager thread " << name << " failed";
        }
        --m_liveThreads;
    }
}

void GamePlayManager::joinAll() {
    for (Worker* w : {&m_watchdogWorker, &m_connectWorker, &m_avCodecWorker, &m_keepAliveWorker}) {
        {
            std::lock_guard<std::mutex> lock(w->sleep.mutex);
            // Set under the worker's mutex so that a thread between its check and its wait cannot
            // miss it. The same lock also makes m_shutdown, raised earlier, visible to a body
            // asleep in sleepUntil().
            w->quit = true;
        }
        w->sleep.cv.notify_all();
        // A thread that joins itself gets a std::system_error, so the worker's own thread is left
        // out should the shutdown ever run on it.
        if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
    }
}

void GamePlayManager::wake(Sleeper& sleeper) {
    // Taken (and let go) after the flag changed, so a sleeper between its
    // check and its wait cannot miss the notification. Callers wake only on
    // a flag they cleared: the idle worker waits on the same condition, and a
    // wake for a kind already stopped made it (and the UI thread's futex call)
    // run for nothing on every click, answer and reset.
    { std::lock_guard<std::mutex> lock(sleeper.mutex); }
    sleeper.cv.notify_all();
}


// Counts bodies waiting or running, not system threads: a worker that has finished its body and
// idles adds 0, although its thread still exists until joinAll().
int GamePlayManager::liveThreadCount() const { return m_liveThreads.load(); }

// --- status ---

void GamePlayManager::setLocalStatus(int32_t status, int32_t gameId) {
    const int32_t old = local_status_.load();
    // Nothing new means no log line and no window update, so a caller that needs the text
    // refreshed under an unchanged status must go to the window itself. The game id serves only
    // this comparison and is not stored; the same status with a different id still refreshes the
    // window.
    if (status == old && gameId == user_seted_game_id_) return;
    LOG(INFO) << "change my Status " << old << " to " << status;
    local_status_ = status;
    int progress = 0;
    std::string text;
    statusProgress(status, progress, text);
    // The stream is asked for, but the start is done only at its first
    // picture: until then the bar says what it waits for.
    if (status == GAME_STATUS_LOCAL_GAME_STARTED && awaiting_first_picture_) {
        progress = kAwaitingPictureProgress;
        text = kAwaitingPictureText;
    }
    if (status == GAME_STATUS_LOCAL_OCCUPIED) progress = max_progress_;
    // The bar only moves forward within a session. With 75 reached, a late queue status worth 15
    // changes the words but the window still gets 75. The maximum goes back to 0 in startGame and
    // resetGameSession, and both do so before they set a status, or the old value would be shown
    // again.
    if (progress > max_progress_) max_progress_ = progress;
    auto window = playWin();
    if (window && !skip_progress_) window->updateProgress(max_progress_, text);
}

// False means the command is lost unless the caller remembers it: nothing here stores it. It asks
// for a connection and shows the connecting dialog; what follows once the link is up is decided in
// onSignalConnectEvent.
bool GamePlayManager::checkSignalReady() {
    SignalService& s = signal();
    if (s.isConnected()) return true;
    LOG(WARNING) << "signal not ready, skip command send and show connecting UI, local_status=" << local_status_;
    s.connect(false);
    if (ui_service_) ui_service_->showConnectingDlg();
    return false;
}

// Runs twice in an ordinary start, at the start request and again at AV ready; the second time it
// keeps the window, hands over the current skip flag and calls CreateWin again. It can leave
// play_win_ empty (no factory, or a factory that returns null), so callers have to test playWin()
// afterwards.
void GamePlayManager::createGamePlayerWnd() {
    if (!game_player_wnd_factory_) {
        LOG(ERROR) << " create game play manager not have game_player_wnd_factory_ ";
        return;
    }
    auto window = playWin();
    if (!window) {
        window = game_player_wnd_factory_->create();
        if (!window) {
            LOG(ERROR) << "createGamePlayerWnd factory returned null";
            return;
        }
        // Stored before the lister is set and the window is created, so a callback during creation
        // already finds it through playWin().
        swapPlayWin(window);
        window->setGamePlayerWndLister(this);
    }
    window->setSkipProgress(skip_progress_);
    if (!window->CreateWin()) LOG(ERROR) << "createGamePlayerWnd CreateWin failed";
}

// Must come before send_StartGameReq, which creates the window and passes the flag to it. While it
// is set, setLocalStatus sends the window no progress. It lasts until the next startGame or
// resetGameSession.
void GamePlayManager::markResumeInGameSession() {
    skip_progress_ = true;
    LOG(INFO) << "markResumeInGameSession: skip loading progress bar";
}

// The user closed the window. The stop request is built first, while the game id and the room are
// still there; resetGameSession at the end clears both. A game flagged as held is left running on
// the service, so only the local side ends.
void GamePlayManager::onGamePlayerWndClosed() {
    auto window = playWin();
    if (window) window->Stop();
    const int32_t gameId = user_seted_game_id_;
    // Only a real game gets a stop request: without one there is no room on
    // the service, and the request would name game 0.
    if (gameId > 0 && !DataService::instance().isGameHolding(gameId)) {
        send_StopGameReq(gameId, roomId());
    } else if (gameId > 0) {
        LOG(INFO) << "Game is holding, skip sending StopGameReq when window closed";
    }
    // The reference goes after the window's close has finished; a window made
    // in between (a new start) is not the one that closed and stays.
    IGamePlayerWnd* closed = window.get();
    post([closed](GamePlayManager& self) {
        if (self.playWin().get() == closed) self.swapPlayWin(nullptr);
    });
    resetGameSession();
}

void GamePlayManager::onGamePlayerWndFirstPicture() {
    // Only the picture of the stream the AV-ready notice began ends a start.
    if (!awaiting_first_picture_.exchange(false)) return;
    traceStartupStage("first_picture", "status=" + std::to_string(local_status_.load()));
    endStartupPhases();
    stopStartupWatchdog();
    // Another client may have taken the game between AV ready and this picture. The status is
    // OCCUPIED then, and the bar must not report a finished start.
    if (local_status_ != GAME_STATUS_LOCAL_GAME_STARTED) return;
    int progress = 0;
    std::string text;
    // setLocalStatus cannot do this, because the status is GAME_STARTED already and it would
    // return early. So the window is moved here from the waiting text at 90 to the done text at
    // 100.
    statusProgress(GAME_STATUS_LOCAL_GAME_STARTED, progress, text);
    if (progress > max_progress_) max_progress_ = progress;
    auto window = playWin();
    if (window && !skip_progress_) window->updateProgress(max_progress_, text);
}

// Brings the session back to idle: flags, room, credentials, chosen game, timers and the
// signalling address. The play window and game_info_ are not touched, so callers end the window
// themselves. It may run twice in a row, once from the window's close callback and once from the
// code that closed it; the second run finds the fields empty already.
void GamePlayManager::resetGameSession() {
    occupied_by_other_ = false;
    awaiting_first_picture_ = false;
    reclaim_pending_ = false;
    skip_progress_ = false;
    requery_after_reconnect_ = false;
    stopHostKeepAliveTimer();
    if (ui_service_) ui_service_->hideOccupiedFloatBall();
    // Setting the phase to idle also disarms a hard time-out that the watchdog has posted but the
    // UI thread has not run yet: onStartupHardTimeout returns when no phase is live.
    endStartupPhases();
    stopStartupWatchdog();
    setRoomId(std::string());
    channel_token_.clear();
    channel_uid_ = 0;
    user_seted_game_id_ = 0;
    DataService::instance().currentGameId = 0;
    // Has to come before setLocalStatus, which would otherwise send the old maximum to a window
    // that is still open.
    max_progress_ = 0;
    setLocalStatus(GAME_STATUS_LOCAL_NONE, 0);
    stopConnectRetry();
    stopAvCodecRetryTimer();
    if (m_options.switchSignalToDefault) {
        m_options.switchSignalToDefault();
    } else {
        signal().switchToDefault();
    }
}

// A text from the service wins over the table, even for the silent codes 0 and 1. Without one, the
// code selects a toast or a dialog (recharge, real-name check). A code with no case, such as 8, is
// shown to the user as a number.
void GamePlayManager::showStartErrorByCode(int32_t code, const std::string& errorMessage) {
    if (!ui_service_) return;
    if (!errorMessage.empty()) {
        ui_service_->showToast(errorMessage, kToastMs);
        return;
    }
    switch (code) {
        case 0:
        case 1: return;
        case 5: ui_service_->showToast("没有游戏资源，请联系客服", kToastMs); return;
        case 6:
        case 7: ui_service_->showRechargeDlg(); return;
        case 9: ui_service_->showToast("未成年人保护，当前不可以玩游戏", kToastMs); return;
        case 10: ui_service_->showRealNameAuthDlg(); return;
        default: ui_service_->showToast("游戏启动失败，错误码:" + std::to_string(code), kToastMs); return;
    }
}

// --- start, status query, queue ---

void GamePlayManager::startGame(std::shared_ptr<RESULT_GAME_LIST_ITEM> game) {
    const int32_t id = game ? game->id : 0;
    // Comes before anything is changed: a click while the link is down leaves the session, the
    // trace and the watchdog as they were.
    if (!checkSignalReady()) {
        LOG(INFO) << "[STARTUP_TRACE][UI] startGame blocked, local signal not connected, game_id=" << id;
        return;
    }
    int seq = 0;
    {
        std::lock_guard<std::mutex> lock(startup_trace_mutex_);
        // A new trace number makes tasks posted for the previous start stale, since isCurrentTrace
        // compares against it. The first start gets 1; 0 stands for no start so far.
        seq = ++startup_trace_seq_;
        startup_trace_stage_ = "startGame_requested";
        startup_trace_start_ = traceNowNs();
        setStageTimeLocked(startup_trace_start_);
        startup_stuck_handled_ = false;
        startup_phase_ = kStartupQueue;
    }
    awaiting_first_picture_ = false;
    // The watchdog starts only after the trace block above. It reads the start and stage times on
    // its own thread, and with the old ones it could report a stall or a time-out at its first
    // look. The raised generation ends an earlier run even if that run wakes when the flag is
    // already up again.
    stopStartupWatchdog();
    if (!m_shutdown) {
        const uint64_t gen = beginRun(m_watchdogWorker.sleep, startup_watchdog_running_, m_watchdogGen);
        launch(m_watchdogWorker, "gpm_watchdog", [this, gen] { startupWatchdogThread(gen); });
    }
    occupied_by_other_ = false;
    reclaim_pending_ = false;
    skip_progress_ = false;
    if (ui_service_) ui_service_->hideOccupiedFloatBall();
    user_seted_game_id_ = id;
    game_info_ = game;
    LOG(INFO) << "[STARTUP_TRACE][" << seq << "] user start game, game_id=" << id
              << ", game_name=" << (game ? game->name : std::string()) << ", prev_status=" << local_status_
              << ", prev_room_id=" << roomId();
    DataService::instance().currentGameId = id;
    if (ui_service_) ui_service_->hideQueueDlg();
    stopConnectRetry();
    stopAvCodecRetryTimer();
    setRoomId(std::string());
    channel_token_.clear();
    channel_uid_ = 0;
    max_progress_ = 0;
    // A status left from the last session would stand in this one's way: with OCCUPIED, for
    // example, onQueueResEvent and onQueueIndexEvent drop what they receive. max_progress_ is
    // already 0 here, so the bar starts from the beginning.
    if (local_status_ >= 2) setLocalStatus(GAME_STATUS_LOCAL_NONE, 0);
    // The click only asks how things stand. Whether the game is resumed, queued or refused is
    // decided by the answer in onQueryGameStatusEvent.
    send_QueryUserGameStatusReq();
}

void GamePlayManager::send_QueryUserGameStatusReq() {
    traceStartupStage("send_QueryUserGameStatusReq", "game_id=" + std::to_string(user_seted_game_id_));
    biz().doQueryUserGameStatusReq();
}

// The central decision after a status answer. The steps go from the most binding to the least: the
// hold flag, then errors, then a game taken by another device or a pending reclaim, then an open
// ready question, then a leftover in-game status, and only then the switch on the service's
// status. An early return leaves local_status_ as the branch set it; only a pass through the whole
// switch copies the service's status at the end.
bool GamePlayManager::onQueryGameStatusEvent(QueryGameStatusEvent* e) {
    traceStartupStage("recv_QueryUserGameStatusRes", "status=" + std::to_string(e->m_status) + ", errcode=" +
                                                         std::to_string(e->m_errcode) +
                                                         ", game_id=" + std::to_string(e->m_gameId));
    LOG(INFO) << "onQueryGameStatusEvent - game_id:" << e->m_gameId << ", status:" << e->m_status
              << ", errcode:" << e->m_errcode << ", has_hold_game:" << (e->m_holdGame ? 1 : 0)
              << ", my status:" << local_status_;
    DataService& data = DataService::instance();
    if (e->m_gameId >= 1) {
        if (!e->m_holdGame) {
            data.setGameHoldFlag(e->m_gameId, false);
        } else {
            data.setGameHoldFlag(e->m_gameId, true);
            LOG(INFO) << "onQueryGameStatusEvent - set hold game status for game_id:" << e->m_gameId;
            // The service holds a different game from the one just chosen. Keeping it ends this
            // handler without a queue request for the new game; giving it up sends a stop for the
            // held one and goes on with the answer below.
            if (user_seted_game_id_ != 0 && user_seted_game_id_ != e->m_gameId) {
                if (!ui_service_) return true;
                LOG(INFO) << "onQueryGameStatusEvent - detected other game holding, user_seted_game_id_:"
                          << user_seted_game_id_ << ", event->game_id:" << e->m_gameId;
                // Copied: the dialog's modal loop runs other events meanwhile.
                const int32_t gameId = e->m_gameId;
                const std::string room = e->m_roomId;
                if (!askUser("有其他游戏在挂机中", "检测到有其他游戏正在挂机中，请选择操作：", "结束挂机",
                             "继续挂机")) {
                    LOG(INFO) << "onQueryGameStatusEvent - user chose to continue hold game, returning";
                    return true;
                }
                LOG(INFO) << "onQueryGameStatusEvent - user chose to end hold game, sending StopGameReq";
                send_StopGameReq(gameId, room);
                data.setGameHoldFlag(gameId, false);
            }
        }
    }
    if (!ui_service_) return true;
    // 0, 1 and 2 are ordinary answers here, as in onQueueResEvent, where 1 also means queued and 2
    // means the game may start.
    if (e->m_errcode != 0 && e->m_errcode != 1 && e->m_errcode != 2) {
        if (reclaim_pending_) {
            // Taken down so the user can try again: reclaimOccupiedGame ignores a click as long as
            // a query is pending. occupied_by_other_ stays, since the failed query says nothing
            // about the room.
            reclaim_pending_ = false;
            LOG(INFO) << "handleReclaimQueryStatus failed, errcode:" << e->m_errcode;
            ui_service_->showToast("查询游戏状态失败，请重试", kToastMs);
        } else {
            showStartErrorByCode(e->m_errcode, std::string());
        }
        return true;
    }
    // While another device plays, an answer of 1 or 3 only says that the game still runs. Going on
    // to the switch would start it here and take it back without the user's request. Any other
    // status means that the session over there has ended, so the hidden window and the local
    // session go too.
    if (occupied_by_other_) {
        if (reclaim_pending_) {
            handleReclaimQueryStatus(e);
        } else if (e->m_status == 1 || e->m_status == 3) {
            LOG(INFO) << "onQueryGameStatusEvent - occupied by other client, skip auto start";
        } else {
            LOG(INFO) << "onQueryGameStatusEvent - occupied session ended, status:" << e->m_status;
            endPlayWindow();
            resetGameSession();
        }
        return true;
    }
    if (reclaim_pending_) {
        handleReclaimQueryStatus(e);
        return true;
    }
    if (g_readyDialogShown && e->m_gameId == user_seted_game_id_ &&
        (e->m_status == GAME_STATUS_LOCAL_IN_GAMING || e->m_status == GAME_STATUS_LOCAL_QUEUING ||
         e->m_status == GAME_STATUS_LOCAL_READY)) {
        // The ready question is open (an answer after a reconnect): the
        // queue dialog must not come over it, nor the game start behind it
        // (in game, queued or ready, each would). The user's answer decides.
        LOG(INFO) << "onQueryGameStatusEvent - ready question open, left to the user's answer, status:"
                  << e->m_status << ", index:" << e->m_queuingIndex;
        return true;
    }
    if (local_status_ == GAME_STATUS_LOCAL_GAME_INGAME) {
        if (hasPlayWindow()) {
            LOG(INFO) << "is in gameing just return GAME_STATUS_LOCAL_GAME_INGAME:" << 6
                      << ", my status:" << local_status_;
            return true;
        }
        // In-game without a window cannot be a running game on this side. The leftover room and
        // credentials are cleared so that the switch below can treat the answer as a new start.
        LOG(WARNING) << "onQueryGameStatusEvent - stale LOCAL_GAME_INGAME without play window, reset local session";
        setRoomId(std::string());
        channel_token_.clear();
        channel_uid_ = 0;
        setLocalStatus(GAME_STATUS_LOCAL_NONE, 0);
    }
    switch (e->m_status) {
        case 2:
            if (e->m_gameId == user_seted_game_id_) {
                LOG(INFO) << "onQueryGameStatusEvent in queue, game_id:" << e->m_gameId
                          << ", index:" << e->m_queuingIndex;
                setLocalStatus(GAME_STATUS_LOCAL_QUEUING, e->m_gameId);
                showQueueUI(e->m_gameId, e->m_queuingIndex);
            } else {
                // The service still has the user in the queue of another game. That place is given
                // up; the answer to this request comes back in onDeQueueResEvent.
                send_DequeueReq(e->m_gameId);
            }
            break;
        case 1:
            if (e->m_gameId == user_seted_game_id_) {
                adoptCredentials(e->m_roomId, e->m_channelToken, e->m_channelUid);
                markResumeInGameSession();
                send_StartGameReq();
            } else if (user_seted_game_id_ == 0) {
                // No game was chosen here, but the service reports one running, for instance after
                // the client was restarted. The values are copied because the question runs a
                // modal loop in which other events arrive. Refusing sends a stop in both cases,
                // and for a held game it also clears the hold flag.
                const int32_t gameId = e->m_gameId;
                const std::string room = e->m_roomId;
                const std::string token = e->m_channelToken;
                const int32_t channelUid = e->m_channelUid;
                const bool held = e->m_holdGame && gameId > 0;
                const bool ok = held ? askUser("游戏挂机中", "检测到游戏正在挂机中，请选择操作：", "进入游戏", "取消挂机")
                                     : askUser("游戏进行中", "是否进入游戏？", "确定", "取消");
                if (ok) {
                    // Set before the start request, because send_StartGameReq takes the game id
                    // and the room from the members and has no parameters.
                    user_seted_game_id_ = gameId;
                    adoptCredentials(room, token, channelUid);
                    markResumeInGameSession();
                    send_StartGameReq();
                } else if (!held) {
                    send_StopGameReq(gameId, room);
                } else {
                    LOG(INFO) << "onQueryGameStatusEvent - user chose to cancel hold game for game_id:" << gameId;
                    send_StopGameReq(gameId, room);
                    data.setGameHoldFlag(gameId, false);
                }
            }
            break;
        case 3:
            // Status 3 adopts no credentials from this answer. The request carries whatever room
            // is known here, and the start answer brings room, token and uid in onGameStartEvent.
            markResumeInGameSession();
            send_StartGameReq();
            break;
        case 4:
            setRoomId(std::string());
            if (user_seted_game_id_ != 0) showStartErrorByCode(e->m_errcode, std::string());
            break;
        default: {
            const std::string room = roomId();
            const bool window = hasPlayWindow();
            // The service's answer can cross a start that is already under way here. A window, or
            // a status from 5 up together with a room, shows such a start, and a second queue
            // request must not be sent for it. A room with a lower status is only a leftover and
            // is cleared before queuing.
            if (window || (local_status_ >= 5 && !room.empty())) {
                LOG(INFO) << "onQueryGameStatusEvent - status is NOPlayingGame, but local status is " << local_status_
                          << ", current_runing_room_id_:" << room << ", play_win:" << (window ? 1 : 0)
                          << " (already started game), ignore and not reqQueue";
                setLocalStatus(e->m_status, e->m_gameId);
                return true;
            }
            if (local_status_ < 5 && !room.empty()) {
                LOG(WARNING) << "onQueryGameStatusEvent - clear stale room_id before reqQueue: " << room;
            }
            setRoomId(std::string());
            if (user_seted_game_id_ != 0) {
                LOG(INFO) << "onQueryGameStatusEvent - status is NOPlayingGame, will reqQueue for game_id:"
                          << user_seted_game_id_;
                send_QueueGameReq(user_seted_game_id_);
            }
            break;
        }
    }
    // Local and service statuses share one scale: the service's number is stored as it is, and the
    // local steps of entering, in game and started are set by the handlers further down.
    setLocalStatus(e->m_status, e->m_gameId);
    return true;
}

void GamePlayManager::send_QueueGameReq(int32_t gameId) {
    if (!checkSignalReady()) return;
    traceStartupStage("send_QueueGameReq", "game_id=" + std::to_string(gameId));
    // The business layer reads the NAT text from the settings itself and logs
    // its size with the request.
    biz().doQueueGameReq(gameId);
}

// The first half filters: error codes, a game taken by another device, a game already running, an
// answer for a game no longer chosen, and another room. What passes either updates the queue
// dialog or goes straight to the start request.
bool GamePlayManager::onQueueResEvent(QueueResEvent* e) {
    traceStartupStage("recv_QueueGameRes", "status=" + std::to_string(e->m_status) + ", errcode=" +
                                               std::to_string(e->m_errcode) + ", game_id=" + std::to_string(e->m_gameId));
    LOG(INFO) << "onQueueResEvent - room_id:" << e->m_roomId << ", status:" << e->m_status
              << ", index:" << e->m_queuingIndex << ", game_id:" << e->m_gameId;
    if (!ui_service_) return true;
    if (e->m_errcode != 0 && e->m_errcode != 1 && e->m_errcode != 2) {
        LOG(INFO) << "onQueueStatusEvent error:" << e->m_errcode << ", errmsg:" << e->m_errmsg;
        showStartErrorByCode(e->m_errcode, e->m_errmsg);
        return true;
    }
    if (occupied_by_other_ || local_status_ == GAME_STATUS_LOCAL_OCCUPIED) {
        LOG(INFO) << "onQueueResEvent - occupied by other client, skip";
        return true;
    }
    if (local_status_ >= GAME_STATUS_LOCAL_GAME_INGAME) {
        if (hasPlayWindow()) {
            LOG(INFO) << "is in gameing just return" << e->m_roomId;
            return true;
        }
        LOG(WARNING) << "onQueueResEvent - stale high status without play window, continue. status=" << local_status_;
        // A high status without a window is left from a session that is gone. Lowering it lets
        // this answer through, where otherwise each start would be dropped here.
        setLocalStatus(GAME_STATUS_LOCAL_NONE, 0);
    }
    if (e->m_gameId != user_seted_game_id_) {
        LOG(INFO) << "game_id != user_seted_game_id_, game_id:" << user_seted_game_id_
                  << ",event->game_id:" << e->m_gameId;
        return true;
    }
    const std::string room = roomId();
    if (!room.empty() && room != e->m_roomId) {
        LOG(INFO) << "room_id mismatch, ignore queue res event. current:" << room << ", event:" << e->m_roomId;
        return true;
    }
    setLocalStatus(e->m_status, e->m_gameId);
    // Status and error code both carry the outcome, and the permission to go wins. Status 0 with
    // code 1 is queued; status 2 with code 2 sets both flags and starts the game; status 0 with
    // code 0 sets neither, and then only the local status changes.
    const bool queued = e->m_status == 2 || e->m_errcode == 1;
    const bool go = e->m_status == 1 || e->m_status == 3 || e->m_errcode == 2;
    if (!go) {
        if (queued) showQueueUI(e->m_gameId, e->m_queuingIndex);
        return true;
    }
    // Missing values are skipped and do not overwrite what is known. The start answer brings the
    // full set later.
    if (!e->m_roomId.empty()) setRoomId(e->m_roomId);
    if (!e->m_channelToken.empty()) channel_token_ = e->m_channelToken;
    if (e->m_channelUid > 0) channel_uid_ = e->m_channelUid;
    ui_service_->hideQueueDlg();
    // Status 1 or code 2 is treated as a return to a running game, so the loading bar is skipped.
    // Status 3 on its own is a fresh start and keeps the bar.
    if (e->m_status == 1 || e->m_errcode == 2) markResumeInGameSession();
    send_StartGameReq();
    return true;
}

void GamePlayManager::showQueueUI(int32_t gameId, int32_t index) {
    if (!ui_service_) return;
    const std::string name = game_info_ ? game_info_->name : std::string();
    if (name.empty()) LOG(WARNING) << "showQueueUI: game name unavailable, game_id=" << gameId;
    if (g_readyDialogShown) {
        // The ready question is modal: a queue dialog over it would take the
        // clicks the question waits for and get none of its own.
        LOG(INFO) << "showQueueUI: ready question open, queue dialog stays hidden, game_id=" << gameId
                  << ", index=" << index;
        return;
    }
    if (ui_service_->isQueueDlgVisible()) {
        LOG(INFO) << "showQueueUI: update queue index, game_id=" << gameId << ", index=" << index;
        ui_service_->updateQueueIndex(gameId, index);
    } else {
        LOG(INFO) << "showQueueUI: show queue dialog, game_id=" << gameId << ", index=" << index;
        ui_service_->showQueueDlg(gameId, index, name);
    }
}

// Pushed by the service while the user waits. Status 2 with index 4 shows or updates the queue
// dialog; status 1 or 3 with index 0 is the turn to play; status 2 with index 0 changes the local
// status and nothing else.
bool GamePlayManager::onQueueIndexEvent(QueueIndexEvent* e) {
    traceStartupStage("recv_QueueGameEvent", "status=" + std::to_string(e->m_status) + ", index=" +
                                                 std::to_string(e->m_queuingIndex) +
                                                 ", game_id=" + std::to_string(e->m_gameId));
    LOG(INFO) << "onQueueIndexEvent - room_id:" << e->m_roomId << ", index:" << e->m_queuingIndex
              << ", status:" << e->m_status << ", game_id:" << e->m_gameId;
    if (!ui_service_) return true;
    if (e->m_gameId != user_seted_game_id_) {
        LOG(INFO) << "game_id != user_seted_game_id_, game_id:" << user_seted_game_id_
                  << ",event->game_id:" << e->m_gameId;
        return true;
    }
    if (occupied_by_other_ || local_status_ == GAME_STATUS_LOCAL_OCCUPIED) {
        LOG(INFO) << "onQueueIndexEvent - occupied by other client, skip";
        return true;
    }
    const std::string room = roomId();
    if (!room.empty() && room != e->m_roomId) {
        LOG(INFO) << "room_id mismatch, ignore queue index event. current:" << room << ", event:" << e->m_roomId;
        return true;
    }
    if (local_status_ >= GAME_STATUS_LOCAL_ENTERING) {
        if (hasPlayWindow()) {
            LOG(INFO) << "is in gameing just return" << e->m_roomId;
            return true;
        }
        LOG(WARNING) << "onQueueIndexEvent - stale high status without play window, continue. status=" << local_status_;
        setLocalStatus(GAME_STATUS_LOCAL_NONE, 0);
    }
    setLocalStatus(e->m_status, e->m_gameId);
    if (e->m_status == 2 && e->m_queuingIndex > 0) showQueueUI(e->m_gameId, e->m_queuingIndex);
    if (e->m_queuingIndex != 0 || (e->m_status != 1 && e->m_status != 3)) return true;

    // Copied: the confirmation runs a modal loop in which other events arrive.
    const int32_t gameId = e->m_gameId;
    const int32_t status = e->m_status;
    const std::string eventRoom = e->m_roomId;
    // Captures copies only, because it may run after the modal question, when the event is no
    // longer to be relied on.
    auto enter = [this, gameId, status, eventRoom] {
        // From ENTERING on, the hard time-out no longer takes this start for a queued one, and
        // once send_StartGameReq has made the window, a repeated ready event is dropped at the top
        // of this handler.
        setLocalStatus(GAME_STATUS_LOCAL_ENTERING, gameId);
        setRoomId(eventRoom);
        if (status == 1) markResumeInGameSession();
        send_StartGameReq();
    };
    // The question is put only to a user who was waiting in the queue dialog. If no dialog is up,
    // the turn came right after the click and the game is entered without asking.
    if (ui_service_->isQueueDlgVisible()) {
        ui_service_->hideQueueDlg();
        // The flag spans the whole modal loop. The queue dialog is hidden by now, so a second
        // ready event would otherwise take the direct road and start the game behind the question.
        // showQueueUI and onQueryGameStatusEvent look at the flag as well.
        g_readyDialogShown = true;
        const bool ok = askUser("准备就绪", "机器已就绪", "确定", "取消");
        g_readyDialogShown = false;
        if (ok) {
            enter();
        } else {
            // Refusing only gives the place back. The local session is reset when the service
            // confirms this in onDeQueueResEvent.
            send_DequeueReq(gameId);
            LOG(INFO) << "user cancel the game, game_id:" << gameId;
        }
    } else if (!g_readyDialogShown) {
        enter();
    } else {
        LOG(INFO) << "show confirm dialog:" << (g_readyDialogShown ? 1 : 0);
    }
    return true;
}

void GamePlayManager::send_DequeueReq(int32_t gameId) {
    traceStartupStage("send_DequeueReq", "game_id=" + std::to_string(gameId));
    biz().doDequeueReq(gameId);
}

bool GamePlayManager::onDeQueueResEvent(DeQueueEvent* e) {
    LOG(INFO) << "onDeQueueResEvent - code:" << e->m_code << ", uid:" << e->m_uid;
    // A refused request leaves the local session as it is, since the service may still have the
    // user in its queue.
    if (e->m_code != 0) {
        LOG(WARNING) << "onDeQueueResEvent failed, code:" << e->m_code;
        return true;
    }
    const std::string room = roomId();
    // Rooms are compared only when both sides name one: a start that is still queued usually has
    // no room yet, and its confirmation must get through.
    if (!e->m_roomId.empty() && !room.empty() && e->m_roomId != room) {
        LOG(INFO) << "room_id mismatch, ignore dequeue event. current:" << room << ", event:" << e->m_roomId;
        return true;
    }
    LOG(INFO) << "onDeQueueResEvent success, clearing local game intent state";
    if (ui_service_) ui_service_->hideQueueDlg();
    resetGameSession();
    return true;
}

// The single road to a start request, whether from the queue, a resume or a reclaim. Game id, room
// and skip flag are read from the members, so callers set them first. The window is created before
// the request goes out, so progress can be shown while the answer is awaited.
void GamePlayManager::send_StartGameReq() {
    // The queue (and the status query before it) is over: however long the
    // user waited there, the start itself gets the whole hard timeout.
    beginStartupPhase(kStartupStart, "the start request");
    if (!checkSignalReady()) return;
    if (ui_service_) ui_service_->hideQueueDlg();
    createGamePlayerWnd();
    DataService::instance().currentGameId = user_seted_game_id_;
    const bool trial = AppConfig::instance().getGameTrail();
    const std::string room = roomId();
    traceStartupStage("send_StartGameReq",
                      "game_id=" + std::to_string(user_seted_game_id_) + ", room_id=" + room);
    biz().doStartGameReq(user_seted_game_id_, room, trial);
}

// Game and room are parameters, not the members, because the game to stop may be a held one or one
// refused in a question and not the one chosen here.
void GamePlayManager::send_StopGameReq(int32_t gameId, const std::string& roomId) {
    traceStartupStage("send_StopGameReq", "game_id=" + std::to_string(gameId) + ", room_id=" + roomId);
    biz().doStopGameReq(gameId, roomId);
}

// --- host connection, in-game events, takeover ---

bool GamePlayManager::onGameStartEvent(GameStartEvent* e) {
    traceStartupStage("recv_StartGameRes",
                      "errcode=" + std::to_string(e->m_errcode) + ", game_id=" + std::to_string(e->m_gameId));
    // The channel token is a secret: its length tells enough.
    LOG(INFO) << "onGameStartEvent - room_token:len=" << e->m_channelToken.size()
              << ", game_id:" << e->m_gameId << ", errcode:" << e->m_errcode;
    // The answers that follow are dropped if they are late or foreign. An accepted one must reach
    // this point below the in-game status, with no other device playing and for the chosen game.
    if (occupied_by_other_) {
        LOG(INFO) << "onGameStartEvent - occupied by other client, ignore StartGameRes";
        return true;
    }
    if (!ui_service_) return true;
    if (local_status_ >= GAME_STATUS_LOCAL_GAME_INGAME) {
        LOG(INFO) << "onGameStartEvent - status already past StartRes stage, ignore. status:" << local_status_
                  << ", room_id:" << e->m_roomId;
        return true;
    }
    if (e->m_gameId != user_seted_game_id_) {
        LOG(INFO) << " onGameStartEvent game_id != user_seted_game_id_, game_id:" << user_seted_game_id_
                  << ",event->game_id:" << e->m_gameId;
        return true;
    }
    // Accepting code 4 without a token would overwrite the stored credentials with empty ones, and
    // onCloudGameAVCodecEvent refuses to join without a token.
    if (e->m_errcode == 4 && e->m_channelToken.empty()) {
        LOG(INFO) << "onGameStartEvent - errcode=4 but room_token is empty, ignore this message";
        return true;
    }
    if (e->m_errcode == 0 || e->m_errcode == 4) {
        // Stored before the next request, because send_CloudGameClientInfo copies the room from
        // here into the business layer.
        adoptCredentials(e->m_roomId, e->m_channelToken, e->m_channelUid);
        send_CloudGameClientInfo();
        return true;
    }
    LOG(INFO) << "start game failed, errcode is:" << e->m_errcode << ", errmsg:" << e->m_errmsg;
    ui_service_->showToast("启动游戏失败：" + e->m_errmsg, kToastMs);
    // Uses the ids from the answer, since its credentials were not adopted and the local room may
    // be empty or older.
    send_StopGameReq(e->m_gameId, e->m_roomId);
    return true;
}

int GamePlayManager::send_CloudGameClientInfo() {
    traceStartupStage("send_CloudGameClientInfo", "room_id=" + roomId());
    // One retry thread at a time: an older one would share the counter and
    // halve the time the remote machine gets to answer.
    stopConnectRetry();
    // The generation is raised before the flag. The other way round, an old thread that wakes in
    // between would find the flag up and its own number still current, and would go on for another
    // round. This run has no endRun(), so no lock is needed for the pair.
    const uint64_t gen = ++m_connectRetryGen;
    connect_retry_count_ = 0;
    connect_retry_running_ = true;
    fillBizSession();
    // The first request goes out at once. The worker adds only repeats, the first one after a full
    // retry period. The return value is 0 in each case and carries no result.
    biz().doCloudGameClientInfo();
    if (!m_shutdown)
        launch(m_connectWorker, "gpm_connretry", [this, gen] { connectHostRetryThread(gen); });
    return 0;
}

// Reads settings and membership anew on each call, so a repeated request follows changes made
// since the first. logVip is false for repeats, which keeps the bitrate line from filling the log.
GamePlayManager::StreamParams GamePlayManager::streamParams(bool logVip) {
    const VideoSettings settings = AppConfig::instance().getVideoSettings();
    StreamParams p;
    p.width = settings.width;
    p.height = settings.height;
    p.fps = settings.fps;
    const auto& vip = DataService::instance().vipInfo;
    // Membership counts up to and including the second it expires. A member gets 10,000,000
    // whatever the settings say: a configured 6,000,000 is raised to it, and a configured
    // 20,000,000 is replaced by it as well.
    if (vip.is_vip == 1 && vip.vip_expire_time >= unixNow()) {
        if (logVip) LOG(INFO) << "VIP user detected, using 10Mbps bitrate";
        p.bitrate = 10000000;
    } else {
        if (logVip) LOG(INFO) << "Regular user, using configured bitrate: " << settings.bitrate;
        p.bitrate = settings.bitrate;
    }
    // A session limited to CPU decoding asks for type 0 and skips the selection, so the yuv444
    // setting has no effect there.
    p.encodeType = video_decode_caps::isSessionSoftDecodeOnly() ? 0
                                                                 : video_decode_caps::selectVideoEncodeType(settings.yuv444);
    return p;
}

// The remote machine has answered. This moves the session to in-game once: setting the status
// makes a later report, such as the one after a signalling reconnect, return at the check above
// it, so the stream is not negotiated twice.
bool GamePlayManager::onConnectedToCloudGameHostEvent(ConnectedToCloudGameHostEvent*) {
    traceStartupStage("recv_CGServerStatus", "connected=1");
    LOG(INFO) << "onConnectedToCloudGameHostEvent - connected to cloud game host";
    if (occupied_by_other_) {
        LOG(INFO) << "onConnectedToCloudGameHostEvent - occupied by other client, ignore";
        return true;
    }
    if (local_status_ >= GAME_STATUS_LOCAL_GAME_INGAME) {
        LOG(INFO) << "is in gameing just return" << roomId();
        return true;
    }
    // The business layer re-sends the client information on its own (after
    // the start answer and after a proxy change), so a host report can arrive
    // after the session ended; without a room it would start a session of
    // nothing (stream request, AV ready, keep-alive).
    if (roomId().empty()) {
        LOG(INFO) << "onConnectedToCloudGameHostEvent - no session room, ignore";
        return true;
    }
    stopConnectRetry();
    setLocalStatus(GAME_STATUS_LOCAL_GAME_INGAME, user_seted_game_id_);
    // Must happen before streamParams(), which reads the session's soft-decode-only switch.
    video_decode_caps::resetSessionCapabilities();
    // The reset also cleared the soft-decode-only switch that the window's CPU
    // decoder set; without it the first request would ask for the full frame
    // rate that the CPU decoder cannot keep up with.
    auto window = playWin();
    if (window && window->isDecoderOnCpu()) {
        video_decode_caps::setSessionSoftDecodeOnly(true);
        LOG(INFO) << "onConnectedToCloudGameHostEvent - play window decodes on the CPU, session stays soft-decode-only";
    }
    avcodec_response_received_ = false;
    const StreamParams p = streamParams(true);
    biz().doCloudGameAVCodec(p.width, p.height, p.fps, p.bitrate, p.encodeType);
    stopAvCodecRetryTimer();
    if (!m_shutdown) {
        const uint64_t gen = beginRun(m_avCodecWorker.sleep, avcodec_retry_running_, m_avCodecRetryGen);
        // A true left here would end the new run at its first look without a single repeat. Both
        // the run and this flag are prepared before the launch, as the worker reads them from its
        // own thread.
        avcodec_response_received_ = false;
        launch(m_avCodecWorker, "gpm_avcodec", [this, gen] { avCodecRetryThread(gen); });
    }
    return true;
}

bool GamePlayManager::onChangeAvCodeEvent(ChangeAvCodeEvent* e) {
    LOG(INFO) << "onChangeAvCodeEvent - code:" << e->m_result << ", game_id:" << e->m_gameId
              << ", room_id:" << e->m_roomId;
    avcodec_response_received_ = true;
    // Any answer ends the repeats, a refusal included. The stop clears the received flag again, so
    // a repeat already posted is held back by avcodec_retry_running_, which is down now.
    stopAvCodecRetryTimer();
    if (e->m_result != 0) {
        LOG(INFO) << "change av code failed, code:" << e->m_result;
        return true;
    }
    const std::string room = roomId();
    if (!e->m_roomId.empty() && !room.empty() && e->m_roomId != room) {
        LOG(INFO) << "onChangeAvCodeEvent room mismatch, skip decoder reset. current:" << room;
        return true;
    }
    if (auto window = playWin()) window->onStreamCodecParamsChanged();
    return true;
}

bool GamePlayManager::onCloudGameAVCodecEvent(CloudGameAVCodecEvent* e) {
    traceStartupStage("recv_NotifyAVReady", "code=" + std::to_string(e->m_code));
    const std::string room = roomId();
    LOG(INFO) << "onCloudGameAVCodecEvent - room_id:" << room;
    if (occupied_by_other_) {
        LOG(INFO) << "onCloudGameAVCodecEvent - occupied by other client, ignore AVReady";
        return true;
    }
    // The notice can come more than once, because the AV request is repeated until it is answered.
    // Only the first one may create the window and join; Play would otherwise run again on a live
    // stream.
    if (local_status_ == GAME_STATUS_LOCAL_GAME_STARTED) {
        LOG(INFO) << "is in gameing just return" << room;
        return true;
    }
    // A late notice of an ended session: nothing to play.
    if (room.empty()) {
        LOG(INFO) << "onCloudGameAVCodecEvent - no session room, ignore AVReady";
        return true;
    }
    // The play window asks for its stream parameters as soon as it exists
    // (a CPU-decode session renegotiates its frame rate there), which can
    // bring an AV ready before the start answer has named the channel: a
    // join without its uid and token is refused by the media host and the
    // window would wait for pictures for good. The start answer's own AV
    // request brings the notice again.
    if (channel_token_.empty()) {
        LOG(INFO) << "onCloudGameAVCodecEvent - start answer pending (no channel token yet), ignore AVReady";
        return true;
    }
    stopAvCodecRetryTimer();
    // The watchdog goes on: a stream with no picture is no start (the media
    // host may be gone or send nothing), and its hard timeout ends it as any
    // other. The window's first picture stops it.
    registerUndecodedQueueOverflowCallback();
    createGamePlayerWnd();
    startHostKeepAliveTimer();
    // Raised before Play and before the status changes. A picture reported during Play would be
    // ignored without it, setLocalStatus would show the start as done, and the watchdog would take
    // the started status for the end of its work.
    awaiting_first_picture_ = true;
    // The first picture gets a time-out of its own, as long as the start's,
    // on every road in: a slow AV ready leaves the picture no less time, and
    // a resume or a reclaim, which no start watches, gets one too.
    watchFirstPicture();
    if (auto window = playWin()) window->Play(room, channel_uid_, channel_token_);
    // Shows 90 with the waiting text while the picture is outstanding. If the picture was already
    // reported during Play, the flag is down again and this same call shows 100.
    setLocalStatus(GAME_STATUS_LOCAL_GAME_STARTED, user_seted_game_id_);
    return true;
}

bool GamePlayManager::onGameStopedEvent(GameStopedEvent* e) {
    LOG(INFO) << "onGameStopedEvent - room_id:" << e->m_roomId << ", game_id:" << e->m_gameId;
    const std::string room = roomId();
    // Stricter than the checks in the occupied and dequeue handlers: the rooms must be equal, so
    // an event without a room matches only a session without one.
    if (e->m_roomId != room) {
        LOG(INFO) << "room_id mismatch, ignore stop event. current:" << room << ", event:" << e->m_roomId;
        return true;
    }
    LOG(INFO) << "onGameStopedEvent - room_id matched, clearing local game state";
    // The session is over: the window goes too. A window kept after the reset
    // made the next start look already started, and that start was dropped.
    // The lister is taken off first, so the close sends no second stop.
    endPlayWindow(false);
    resetGameSession();
    return true;
}

bool GamePlayManager::onCloudGameExceptionEvent(CloudGameExceptionEvent* e) {
    traceStartupStage("recv_CloudGameException",
                      "code=" + std::to_string(e->m_errorType) + ", game_id=" + std::to_string(e->m_gameId));
    const std::string room = roomId();
    LOG(INFO) << "onCloudGameExceptionEvent - exception occurred code:" << e->m_errorType
              << " game_id:" << e->m_gameId << " room_id:" << e->m_roomId;
    if (e->m_roomId != room) {
        LOG(INFO) << "room_id mismatch, ignore exception event. current:" << room << ", event:" << e->m_roomId;
        return true;
    }
    stopAvCodecRetryTimer();
    endPlayWindow();
    resetGameSession();
    // Shown last, when the session is already idle, so events that arrive while the message is
    // open do not meet a half-closed game.
    if (ui_service_) ui_service_->showMessageDlg("游戏已停止", "游戏已停止游戏", "确定");
    return true;
}

// Decides how to go on after a connection came up; code 0 is success. A running game is bound
// again to the new link. Otherwise the order is: a query owed to the watchdog, a pending reclaim,
// the connecting dialog, and last a plain status query.
bool GamePlayManager::onSignalConnectEvent(SignelConnectEvent* e) {
    traceStartupStage("signal_connect_event", "code=" + std::to_string(e->m_code));
    LOG(INFO) << "onSignalConnectEvent - code:" << e->m_code << ", msg:" << e->m_message;
    if (e->m_code != 0) {
        LOG(INFO) << "connected failed,reconnecting status:" << e->m_code << ", msg:" << e->m_message;
        return true;
    }
    LOG(INFO) << "connected success ,status:" << e->m_code << ", msg:" << e->m_message;
    const int32_t status = local_status_;
    const std::string room = roomId();
    if ((status == GAME_STATUS_LOCAL_GAME_INGAME || status == GAME_STATUS_LOCAL_GAME_STARTED) &&
        !occupied_by_other_ && !room.empty()) {
        LOG(INFO) << "[STARTUP_TRACE] signal reconnected while IN-GAME, re-bind proxy and host session, room_id="
                  << room << ", game_id=" << user_seted_game_id_;
        fillBizSession();
        TcpBiz& b = biz();
        b.doCloudGameClientInfo();
        // Only a game whose stream is on needs these: focus, cursor data and input status are
        // asked for again because the new link has not carried them.
        if (status == GAME_STATUS_LOCAL_GAME_STARTED) {
            b.doClientOnFocus();
            b.doCloudCursorDataReq();
            b.doCloudInputStatusReq();
        }
        return true;
    }
    // Checked before the connecting dialog. That branch only tells the user to try again and sends
    // nothing, so the query that the watchdog's reconnect was made for would be lost while the
    // dialog is visible.
    if (requery_after_reconnect_) {
        requery_after_reconnect_ = false;
        LOG(INFO) << "[STARTUP_TRACE] signal reconnected after watchdog stuck, re-querying status now";
        send_QueryUserGameStatusReq();
    } else if (reclaim_pending_) {
        LOG(INFO) << "signal reconnected during reclaim, continue QueryUserGameStatus";
        if (ui_service_ && ui_service_->isConnectingDlgVisible()) ui_service_->showConnectedRetryTip();
        send_QueryUserGameStatusReq();
    } else if (ui_service_ && ui_service_->isConnectingDlgVisible()) {
        ui_service_->showConnectedRetryTip();
    } else {
        send_QueryUserGameStatusReq();
    }
    return true;
}

bool GamePlayManager::onGameRoomOccupiedEvent(GameRoomOccupiedEvent* e) {
    if (e->m_eventType != 1) {
        LOG(INFO) << "onGameRoomOccupiedEvent ignore event_type:" << e->m_eventType;
        return true;
    }
    const std::string room = roomId();
    LOG(INFO) << "onGameRoomOccupiedEvent - other client occupied, room_id:" << e->m_roomId << ", current:" << room
              << ", status:" << local_status_ << ", occupied:" << (occupied_by_other_ ? 1 : 0);
    if (!e->m_roomId.empty() && !room.empty() && e->m_roomId != room) {
        LOG(INFO) << "onGameRoomOccupiedEvent room mismatch, ignore";
        return true;
    }
    if (occupied_by_other_) {
        LOG(INFO) << "onGameRoomOccupiedEvent already occupied, ignore";
        return true;
    }
    // Without a window and below ENTERING there is nothing here that another device could have
    // taken, so a queued or idle client stays as it is.
    if (hasPlayWindow() || local_status_ >= GAME_STATUS_LOCAL_ENTERING) {
        occupyByOtherClient();
    } else {
        LOG(INFO) << "onGameRoomOccupiedEvent not in local play session, ignore";
    }
    return true;
}

// Gives way to another device. The flag goes up first, as the start, host and AV handlers test it.
// No stop request is sent, because that would end the game for the device that has it now. Game id
// and room stay, since reclaimOccupiedGame needs them to compare.
void GamePlayManager::occupyByOtherClient() {
    occupied_by_other_ = true;
    stopConnectRetry();
    stopAvCodecRetryTimer();
    endStartupPhases();
    stopStartupWatchdog();
    if (auto window = playWin()) {
        // The window is stopped and hidden but not closed, so no close callback resets the
        // session, and a reclaim can use the same window again.
        window->stopStreamKeepWindow();
        window->HideWin();
    }
    setLocalStatus(GAME_STATUS_LOCAL_OCCUPIED, user_seted_game_id_);
    if (ui_service_) {
        const std::string name = game_info_ ? game_info_->name : std::string();
        const std::string icon = !game_info_ ? std::string()
                                 : !game_info_->mobile_image_url.empty() ? game_info_->mobile_image_url
                                                                          : game_info_->web_image_url;
        ui_service_->showOccupiedFloatBall(name, icon);
        ui_service_->showToast("其他设备已接管游戏，本端已停止拉流", kToastMs);
    }
    LOG(INFO) << "occupyByOtherClient - stopped stream without StopGameReq, room_id:" << roomId();
}

// Does not start the game directly: the token kept here belongs to the earlier join, so a status
// query has to bring fresh credentials, which handleReclaimQueryStatus then checks.
void GamePlayManager::reclaimOccupiedGame() {
    if (!occupied_by_other_ && local_status_ != GAME_STATUS_LOCAL_OCCUPIED) {
        LOG(INFO) << "reclaimOccupiedGame ignored, not occupied. status:" << local_status_;
        if (ui_service_) ui_service_->hideOccupiedFloatBall();
        return;
    }
    if (reclaim_pending_) {
        LOG(INFO) << "reclaimOccupiedGame ignored, status query already pending";
        return;
    }
    LOG(INFO) << "reclaimOccupiedGame - query status before StartGame, game_id:" << user_seted_game_id_
              << ", room_id:" << roomId();
    // Set before the link is tested. If the link is down, this flag is what makes
    // onSignalConnectEvent send the query once it is up again.
    reclaim_pending_ = true;
    if (checkSignalReady()) {
        send_QueryUserGameStatusReq();
    } else {
        LOG(INFO) << "reclaimOccupiedGame - signal not ready, query after reconnect";
    }
}

void GamePlayManager::handleReclaimQueryStatus(QueryGameStatusEvent* e) {
    const bool stillInGame = e->m_status == 1 || e->m_status == 3;
    // A differing game rules the room out only when both ids are known. Chosen 12 against an
    // answer of 0 can be resumed, 12 against 15 cannot, and an answer without a room never can.
    const bool resumable = stillInGame && !e->m_roomId.empty() &&
                           !(user_seted_game_id_ != 0 && e->m_gameId != 0 && user_seted_game_id_ != e->m_gameId);
    LOG(INFO) << "handleReclaimQueryStatus stillInGame:" << stillInGame << ", room_id:" << e->m_roomId
              << ", token_empty:" << e->m_channelToken.empty() << ", channel_uid:" << e->m_channelUid
              << ", game_id:" << e->m_gameId;
    if (!resumable) {
        reclaim_pending_ = false;
        if (ui_service_) ui_service_->showToast("游戏房间已结束", kToastMs);
        endPlayWindow();
        resetGameSession();
        return;
    }
    // The room lives on but cannot be joined with these values. The session stays occupied and
    // only the pending flag falls, so the user can try the reclaim again.
    if (e->m_channelToken.empty() || e->m_channelUid <= 0) {
        reclaim_pending_ = false;
        LOG(WARNING) << "handleReclaimQueryStatus missing fresh channel credential, token_empty:"
                     << e->m_channelToken.empty() << ", channel_uid:" << e->m_channelUid;
        if (ui_service_) ui_service_->showToast("获取游戏频道凭证失败，请重试", kToastMs);
        return;
    }
    if (e->m_gameId > 0) {
        user_seted_game_id_ = e->m_gameId;
        DataService::instance().currentGameId = e->m_gameId;
    }
    adoptCredentials(e->m_roomId, e->m_channelToken, e->m_channelUid);
    // Both flags must be down before the start request: the handlers of its answers return early
    // while the game counts as occupied.
    occupied_by_other_ = false;
    reclaim_pending_ = false;
    if (ui_service_) ui_service_->hideOccupiedFloatBall();
    markResumeInGameSession();
    // Leaves OCCUPIED for a step below in-game, where onGameStartEvent and
    // onConnectedToCloudGameHostEvent accept answers again.
    setLocalStatus(GAME_STATUS_LOCAL_ENTERING, user_seted_game_id_);
    send_StartGameReq();
}

// --- the overflow bridge ---

void GamePlayManager::registerUndecodedQueueOverflowCallback() {
    std::shared_ptr<Lifetime> life = m_lifetime;
    // The callback runs on the media receive thread and is not posted, so it may touch only what
    // has its own lock. The shared Lifetime can still be read if the callback outlives the
    // manager.
    m_options.installOverflowCallback([this, life] {
        if (life->alive) handleUndecodedVideoQueueOverflow();
    });
    LOG(INFO) << "[VIDEO_RX_QUEUE] undecoded queue overflow callback registered";
}

void GamePlayManager::handleUndecodedVideoQueueOverflow() {
    // Held for the whole call: the UI thread cannot release the window while
    // the receive thread is inside it; the swap waits for this call.
    std::lock_guard<std::mutex> lock(m_playWinMutex);
    LOG(WARNING) << "[VIDEO_RX_QUEUE][OVERFLOW] GamePlayManager: ForceIFrame + onUndecodedVideoQueueOverflow"
                 << " play_win=" << (play_win_ ? 1 : 0);
    // Sent whether or not a window exists. m_playWinMutex is held here and is not recursive, so
    // neither this call nor the window's handler below may lead back to playWin(), hasPlayWindow()
    // or swapPlayWin() on this thread.
    biz().doForceIFrame();
    LOG(INFO) << "[VIDEO_RX_QUEUE][OVERFLOW] doForceIFrame(false) sent";
    if (play_win_) {
        play_win_->onUndecodedVideoQueueOverflow();
        LOG(INFO) << "[VIDEO_RX_QUEUE][OVERFLOW] onUndecodedVideoQueueOverflow() returned";
    } else {
        LOG(ERROR) << "[VIDEO_RX_QUEUE][OVERFLOW] play_win_ null, beginWaitForIntraAnchor skipped";
    }
}

// --- start-up trace and threads ---

void GamePlayManager::traceStartupStage(const std::string& stage, const std::string& detail) {
    std::lock_guard<std::mutex> lock(startup_trace_mutex_);
    // Before the first start there is no clock to measure against, so nothing is recorded. After
    // that, each stage restarts the idle time that the watchdog compares. With the start at
    // 5,000,000,000 ns and now at 6,250,000,000, the line reads t+1250ms. The mutex is taken here,
    // so callers must not hold it.
    if (startup_trace_seq_ == 0) return;
    const int64_t now = traceNowNs();
    startup_trace_stage_ = stage.empty() ? std::string("unknown") : stage;
    setStageTimeLocked(now);
    LOG(INFO) << "[STARTUP_TRACE][" << startup_trace_seq_ << "] stage=" << startup_trace_stage_ << ", t+"
              << (now - startup_trace_start_) / 1000000 << "ms" << (detail.empty() ? "" : ", ") << detail;
}

void GamePlayManager::beginUserWait(const std::string& question) {
    std::lock_guard<std::mutex> lock(startup_trace_mutex_);
    // Questions can nest, because a modal loop runs other events. Only the outermost one notes the
    // time, so overlapping waits are not taken off twice.
    if (startup_user_waits_++ > 0) return;
    startup_wait_since_ = traceNowNs();
    if (startup_trace_seq_ > 0)
        LOG(INFO) << "[STARTUP_TRACE][" << startup_trace_seq_ << "] waiting for the user: " << question;
}

// Shifts the clocks so that the wait does not count. Start at 10 s, stage at 12 s, question at 20
// s, answer at 50 s: 30 s are added, giving 40 and 42, so total and idle are 10 s and 8 s, as they
// were when the question came up. A clock set at 30 s, during the wait, becomes 50.
void GamePlayManager::endUserWait(const std::string& question) {
    std::lock_guard<std::mutex> lock(startup_trace_mutex_);
    if (startup_user_waits_ == 0 || --startup_user_waits_ > 0) return;
    const int64_t now = traceNowNs();
    const int64_t waited = now - startup_wait_since_;
    // A time from before the question moves on by the wait; one set during
    // it (a stage in the question's loop, a new start) counts from now.
    const auto skipWait = [&](int64_t& t) { t = t <= startup_wait_since_ ? t + waited : now; };
    skipWait(startup_trace_start_);
    int64_t stageTime = startup_trace_stage_time_;
    skipWait(stageTime);
    // Goes through the helper so that the move counter rises too. A stall posted before the
    // question was answered is then recognised as out of date in onStartupStageStuck.
    setStageTimeLocked(stageTime);
    if (startup_trace_seq_ > 0)
        LOG(INFO) << "[STARTUP_TRACE][" << startup_trace_seq_ << "] the user answered " << question << " after "
                  << waited / 1000000 << "ms, not counted as start-up time";
}

// The wrapper for questions that may fall within a start, so that the watchdog neither reconnects
// nor times out while the user thinks. ui_service_ must be set; the callers test it first. Members
// may have changed when it returns, as other events run during the dialog.
bool GamePlayManager::askUser(const std::string& title, const std::string& text, const std::string& ok,
                              const std::string& cancel) {
    beginUserWait(title);
    const bool answer = ui_service_->showConfirmDlg(title, text, ok, cancel);
    endUserWait(title);
    return answer;
}

// Looks at the trace once per period until the start ends, is replaced or times out. It changes no
// session state itself: it posts the reconnect and the time-out to the UI thread, which checks
// again whether they still apply.
void GamePlayManager::startupWatchdogThread(uint64_t gen) {
    const SessionTimings& t = m_options.timings;
    const int64_t unitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(t.idleUnit).count();
    const int64_t stallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(t.stallIdleAbove).count();
    const int64_t hardNs = std::chrono::duration_cast<std::chrono::nanoseconds>(t.hardTimeout).count();
    if (!startup_watchdog_running_ || gen != m_watchdogGen) return;
    for (;;) {
        if (!sleepUntil(m_watchdogWorker.sleep, Clock::now() + t.watchdogPeriod, startup_watchdog_running_, m_watchdogGen, gen)) return;
        int seq = 0;
        std::string stage;
        int64_t start = 0, stageTime = 0;
        uint64_t stageMoves = 0;
        int64_t now = 0;
        bool handled = false;
        bool userWaits = false;
        {
            // The time is read with the trace: a stage that moves on right
            // after the snapshot is never measured against a later clock.
            std::lock_guard<std::mutex> lock(startup_trace_mutex_);
            seq = startup_trace_seq_;
            stage = startup_trace_stage_;
            start = startup_trace_start_;
            stageTime = startup_trace_stage_time_;
            stageMoves = startup_trace_stage_moves_;
            handled = startup_stuck_handled_;
            userWaits = startup_user_waits_ > 0;
            now = traceNowNs();
        }
        // A start ends at its first picture, or when another client has the
        // game. Between the AV-ready notice and the picture only the hard
        // timeout counts: the signalling is not what waits there (the media
        // link retries on its own), so no stage is stuck.
        const int32_t status = local_status_;
        const bool awaitingPicture = status == GAME_STATUS_LOCAL_GAME_STARTED && awaiting_first_picture_;
        if (seq > 0 && status >= GAME_STATUS_LOCAL_GAME_STARTED && !awaitingPicture) {
            endRun(m_watchdogWorker.sleep, startup_watchdog_running_, m_watchdogGen, gen);
            return;
        }
        // While the user answers a question of the start nothing is stuck and
        // nothing is late: the answer takes the wait off both times.
        if (seq > 0 && !userWaits) {
            // Whole units, truncated, as the production log counts whole seconds.
            const int64_t idleUnits = unitNs > 0 ? (now - stageTime) / unitNs : 0;
            const int64_t totalUnits = unitNs > 0 ? (now - start) / unitNs : 0;
            const int64_t idleS = (now - stageTime) / 1000000000;
            const int64_t totalS = (now - start) / 1000000000;
            if (!awaitingPicture && idleUnits * unitNs > stallNs) {
                LOG(WARNING) << "[STARTUP_TRACE][" << seq << "] stage timeout: stage=" << stage << ", idle=" << idleS
                             << "s, total=" << totalS << "s" << ", game_id=" << user_seted_game_id_
                             << ", room_id=" << roomId();
                if (!handled) {
                    {
                        std::lock_guard<std::mutex> lock(startup_trace_mutex_);
                        // The warning above repeats at each look while the stall lasts, but the
                        // reconnect is posted once. The move count from the snapshot goes with it,
                        // so the UI thread can tell whether the start has moved since.
                        startup_stuck_handled_ = true;
                        startup_stuck_stage_moves_ = stageMoves;
                    }
                    post([seq](GamePlayManager& self) {
                        if (self.isCurrentTrace(seq)) self.onStartupStageStuck(seq);
                    });
                }
            }
            if (totalUnits * unitNs >= hardNs) {
                LOG(ERROR) << "[STARTUP_TRACE][" << seq << "] hard timeout, stop startup watchdog, total=" << totalS
                           << "s, last_stage=" << stage << ", status=" << local_status_ << ", room_id=" << roomId();
                // Ends the run before the post. The task may call ensureStartupWatchdog, which
                // does nothing while the flag is up; in the other order, a restarted clock could
                // be left without a watchdog.
                endRun(m_watchdogWorker.sleep, startup_watchdog_running_, m_watchdogGen, gen);
                post([seq, start](GamePlayManager& self) {
                    // The start time travels with the task: the trace number stays the same when a
                    // phase begins or a wait is taken off, so only the time shows that the clock
                    // was set anew.
                    if (self.isCurrentTrace(seq)) self.onStartupHardTimeout(seq, start);
                });
                ++m_watchdogLooks;
                return;
            }
        }
        ++m_watchdogLooks;
        if (!startup_watchdog_running_ || gen != m_watchdogGen) return;
    }
}

// The caller holds startup_trace_mutex_. The counter tells two stages apart even when both have
// the same time, which a comparison of the times could not.
void GamePlayManager::setStageTimeLocked(int64_t at) {
    startup_trace_stage_time_ = at;
    ++startup_trace_stage_moves_;
}

void GamePlayManager::onStartupStageStuck(int seq) {
    {
        // The stall was seen on the watchdog's thread; a busy UI thread may
        // come to it after the start has moved on (the queue let the game
        // start, the user answered a question). A reconnect then would only
        // cut the link under the start's next requests to the remote machine.
        std::lock_guard<std::mutex> lock(startup_trace_mutex_);
        if (startup_trace_stage_moves_ != startup_stuck_stage_moves_) {
            // Lowered so that a later stall in the new stage gets a reconnect of its own.
            startup_stuck_handled_ = false;
            LOG(INFO) << "[STARTUP_TRACE][" << seq << "] the start moved on to " << startup_trace_stage_
                      << " since the stall was seen, no reconnect";
            return;
        }
    }
    LOG(WARNING) << "[STARTUP_TRACE][" << seq << "] startup stage stuck, force reconnect signal and re-query status";
    // Set before the reconnect is forced, because onSignalConnectEvent reads it when the new
    // connection reports.
    requery_after_reconnect_ = true;
    signal().forceReconnect("startup_stage_stuck");
}

// Runs on the UI thread some time after the look that posted it, so it asks again whether the
// limit still applies: a phase must be live, its clock unchanged, the start past the queue and the
// picture outstanding. Only then is the session given up.
void GamePlayManager::onStartupHardTimeout(int seq, int64_t start) {
    bool live = false, restarted = false;
    {
        std::lock_guard<std::mutex> lock(startup_trace_mutex_);
        live = startup_phase_ != kStartupIdle;
        restarted = startup_trace_start_ != start;
    }
    // The start ended (picture, reset, another client took the game) while
    // this was on its way.
    if (!live) return;
    // Its clock started again after the look (the queue ended, AV ready, the
    // user answered): not late. The watchdog that looked has ended; another
    // watches the new clock.
    if (restarted) {
        LOG(INFO) << "[STARTUP_TRACE][" << seq << "] hard timeout dropped, the clock started again";
        ensureStartupWatchdog();
        return;
    }
    const std::string room = roomId();
    // Still queued: the queue is the user's wait, not the start's. The start
    // proper, when the queue lets it in, is timed from its own beginning.
    if (local_status_ < GAME_STATUS_LOCAL_ENTERING && room.empty()) return;
    // The first picture came while this was on its way: the start is done.
    if (local_status_ == GAME_STATUS_LOCAL_GAME_STARTED && !awaiting_first_picture_) return;
    LOG(WARNING) << "[STARTUP_TRACE][" << seq << "] hard timeout clear stale local session, status=" << local_status_
                 << ", room_id=" << room << (awaiting_first_picture_ ? ", no picture yet" : "");
    if (ui_service_) {
        ui_service_->hideQueueDlg();
        ui_service_->showToast("启动超时，请重试", kToastMs);
    }
    endPlayWindow();
    resetGameSession();
}

void GamePlayManager::beginStartupPhase(StartupPhase phase, const char* what) {
    {
        std::lock_guard<std::mutex> lock(startup_trace_mutex_);
        // Phases only go forward. Repeating the start request, or sending it when the picture is
        // already awaited, does not renew the time limit, and without a watched start nothing
        // happens at all.
        if (startup_trace_seq_ == 0 || startup_phase_ == kStartupIdle || startup_phase_ >= phase) return;
        startup_phase_ = phase;
        const int64_t now = traceNowNs();
        LOG(INFO) << "[STARTUP_TRACE][" << startup_trace_seq_ << "] " << what << " after "
                  << (now - startup_trace_start_) / 1000000 << "ms, its time limit counts from here";
        // Only the total restarts here. The stage time stays, so the stall limit still counts from
        // the last traced stage.
        startup_trace_start_ = now;
    }
    ensureStartupWatchdog();
}

void GamePlayManager::watchFirstPicture() {
    int seq = 0;
    {
        std::lock_guard<std::mutex> lock(startup_trace_mutex_);
        if (startup_phase_ == kStartupIdle) {
            // No start is watched: a resume that a status answer brought at a
            // signalling connect (after a restart of the client during a
            // game) or the reclaim of a game another client took. Its
            // picture is watched as a start's, on a trace of its own: a host
            // that sends none would otherwise leave a black window for good.
            seq = ++startup_trace_seq_;
            startup_trace_stage_ = "recv_NotifyAVReady";
            startup_trace_start_ = traceNowNs();
            setStageTimeLocked(startup_trace_start_);
            startup_stuck_handled_ = false;
            startup_phase_ = kStartupPicture;
        }
    }
    // A trace opened above has a number of at least 1, so 0 means that a start is already being
    // watched. It then only moves on to the picture phase with a new clock.
    if (seq == 0) {
        beginStartupPhase(kStartupPicture, "the first picture");
        return;
    }
    LOG(INFO) << "[STARTUP_TRACE][" << seq << "] the first picture of a game entered without a start, game_id="
              << user_seted_game_id_ << ", room_id=" << roomId() << ", its time limit counts from here";
    ensureStartupWatchdog();
}

// The trace number and the stage logging stay. What ends is the time limit: a posted hard time-out
// finds nothing live, and beginStartupPhase does nothing until a new start or watchFirstPicture
// opens a phase.
void GamePlayManager::endStartupPhases() {
    std::lock_guard<std::mutex> lock(startup_trace_mutex_);
    startup_phase_ = kStartupIdle;
}

void GamePlayManager::ensureStartupWatchdog() {
    // Only the UI thread starts a run, so a watchdog seen running either
    // keeps watching or posts a look that ensures one again.
    if (m_shutdown || startup_watchdog_running_) return;
    const uint64_t gen = beginRun(m_watchdogWorker.sleep, startup_watchdog_running_, m_watchdogGen);
    launch(m_watchdogWorker, "gpm_watchdog", [this, gen] { startupWatchdogThread(gen); });
}

void GamePlayManager::stopStartupWatchdog() {
    // The generation stays as it is, so the flag alone ends the run. Should a new run begin before
    // the old one has woken, beginRun raises the generation and the old one still leaves.
    if (startup_watchdog_running_.exchange(false)) wake(m_watchdogWorker.sleep);
}

// Turns the stored nanoseconds back into a time point of the same clock traceNowNs reads. The
// value moves on when a phase begins or a user's answer is taken off the time.
std::chrono::steady_clock::time_point GamePlayManager::startupLimitStart() const {
    std::lock_guard<std::mutex> lock(startup_trace_mutex_);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(startup_trace_start_)));
}

bool GamePlayManager::isCurrentTrace(int seq) const {
    std::lock_guard<std::mutex> lock(startup_trace_mutex_);
    return seq == startup_trace_seq_;
}

void GamePlayManager::connectHostRetryThread(uint64_t gen) {
    const SessionTimings& t = m_options.timings;
    // What it posts carries its generation: a task that runs after a newer
    // send (or a stop) does nothing.
    for (;;) {
        if (!sleepUntil(m_connectWorker.sleep, Clock::now() + t.connectRetryPeriod, connect_retry_running_, m_connectRetryGen, gen)) return;
        if (!connect_retry_running_ || gen != m_connectRetryGen) return;
        // With a maximum of 3, the first request is followed by repeats after one, two and three
        // periods, and the failure is reported after the fourth. So the last repeat also gets a
        // whole period for its answer.
        if (connect_retry_count_ >= connect_retry_max_) {
            LOG(ERROR) << "Failed to connect to cloud game host after " << connect_retry_max_ << " attempts";
            post([gen](GamePlayManager& self) {
                // The thread leaves without lowering the flag, because this task needs it: if the
                // host answers or the session is reset before the task runs, stopConnectRetry has
                // taken the flag down and the failure is dropped.
                if (gen == self.m_connectRetryGen && self.connect_retry_running_) self.onConnectHostFailed();
            });
            return;
        }
        const int attempt = ++connect_retry_count_;
        LOG(INFO) << "Retrying connect to cloud game host, attempt " << attempt;
        post([gen](GamePlayManager& self) {
            if (gen == self.m_connectRetryGen) self.resendCloudGameClientInfo();
        });
    }
}

void GamePlayManager::stopConnectRetry() {
    const bool wasRunning = connect_retry_running_.exchange(false);
    connect_retry_count_ = 0;
    if (wasRunning) wake(m_connectWorker.sleep);
}

void GamePlayManager::resendCloudGameClientInfo() {
    // The generation check in the posted task catches a newer run, but a plain stop does not raise
    // the generation. The flag catches that case.
    if (connect_retry_running_) biz().doCloudGameClientInfo();
}

void GamePlayManager::onConnectHostFailed() {
    stopAvCodecRetryTimer();
    // The session is taken down before the toast, so the user is told to try again only when a new
    // start is possible.
    endPlayWindow();
    resetGameSession();
    if (ui_service_) ui_service_->showToast("启动游戏失败，请重试", kToastMs);
    connect_retry_running_ = false;
    connect_retry_count_ = 0;
    LOG(INFO) << "Game startup failed after " << connect_retry_max_ << " connection attempts";
}

// Repeats the stream request once per period, the first time one period after the original. There
// is no limit on attempts: the run ends with an answer, with the AV-ready notice or with the end
// of the session, each of which stops it from the UI thread.
void GamePlayManager::avCodecRetryThread(uint64_t gen) {
    const auto period = m_options.timings.avCodecRetryPeriod;
    int count = 0;
    while (avcodec_retry_running_ && gen == m_avCodecRetryGen) {
        if (period.count() > 0) sleepUntil(m_avCodecWorker.sleep, Clock::now() + period, avcodec_retry_running_, m_avCodecRetryGen, gen);
        if (!avcodec_retry_running_ || gen != m_avCodecRetryGen) break;
        if (avcodec_response_received_) {
            LOG(INFO) << "AVCodec response received, stopping retry timer";
            break;
        }
        ++count;
        LOG(INFO) << "AVCodec response not received, retrying (attempt " << count << ")";
        post([gen](GamePlayManager& self) {
            if (gen == self.m_avCodecRetryGen) self.resendAvCodec();
        });
    }
    // Only its own run ends here; a newer thread's flag stays.
    endRun(m_avCodecWorker.sleep, avcodec_retry_running_, m_avCodecRetryGen, gen);
    LOG(INFO) << "AVCodec retry timer stopped, total retries: " << count;
}

void GamePlayManager::resendAvCodec() {
    // Looked at again on the UI thread, since the answer or a stop may have come while this task
    // was waiting in the queue.
    if (!avcodec_retry_running_ || avcodec_response_received_) return;
    const StreamParams p = streamParams(false);
    biz().doCloudGameAVCodec(p.width, p.height, p.fps, p.bitrate, p.encodeType);
}

void GamePlayManager::stopAvCodecRetryTimer() {
    if (avcodec_retry_running_.exchange(false)) wake(m_avCodecWorker.sleep);
    avcodec_response_received_ = false;
}

void GamePlayManager::startHostKeepAliveTimer() {
    stopHostKeepAliveTimer();
    if (m_shutdown) return;
    // A new generation ends a run that has not yet noticed the stop above, even though the flag
    // goes up again right after. So two runs never send side by side.
    const uint64_t gen = ++m_keepAliveGen;
    host_keep_alive_running_ = true;
    LOG(INFO) << "[HOST_KEEP_ALIVE] startHostKeepAliveTimer, room_id=" << roomId();
    launch(m_keepAliveWorker, "gpm_keepalive", [this, gen] { hostKeepAliveThread(gen); });
}

// Runs from AV ready to the end of the session. The message is sent from this thread and not
// posted, so a busy UI thread does not hold it back.
void GamePlayManager::hostKeepAliveThread(uint64_t gen) {
    const SessionTimings& t = m_options.timings;
    auto mine = [&] { return host_keep_alive_running_ && gen == m_keepAliveGen; };
    while (mine()) {
        // The interval is the product of steps and step length: 5 steps of 2 s give one message
        // every 10 s. A stop during a step breaks out of this inner loop only, which is why mine()
        // is asked again before sending.
        for (int i = 0; i < t.keepAliveSteps; ++i) {
            if (!sleepUntil(m_keepAliveWorker.sleep, Clock::now() + t.keepAliveStep, host_keep_alive_running_, m_keepAliveGen, gen)) break;
        }
        if (!mine()) break;
        TcpBiz& b = biz();
        // Read once, so the checks and the message use the same values.
        const auto session = b.sessionValues();
        // The timer starts shortly before the status becomes started, and the room can be cleared
        // while this thread is between two checks. Nothing is sent unless the manager has a
        // started game with a room and the business layer knows a room and a game id as well.
        if (mine() && local_status_ >= GAME_STATUS_LOCAL_GAME_STARTED && !roomId().empty() &&
            !session.roomId.empty() && session.gameId != 0) {
            const auto msg = vlsignal::makeKeepAlive(session.gameId, session.roomId, session.uid);
            b._sendHostMsg(pb::PROTOCOL_HOST_KEEP_ALIVE, &msg);
        }
    }
    LOG(INFO) << "[HOST_KEEP_ALIVE] host_keep_alive_thread exit";
}

void GamePlayManager::stopHostKeepAliveTimer() {
    // Called from each reset and before each new timer, often with nothing running. Returning here
    // spares the wake-up and the log line.
    if (!host_keep_alive_running_) return;
    host_keep_alive_running_ = false;
    wake(m_keepAliveWorker.sleep);
    LOG(INFO) << "[HOST_KEEP_ALIVE] stopHostKeepAliveTimer";
}
