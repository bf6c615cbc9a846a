// The game session manager: the client's one owner of the play session, from
// the user's start of a game through the status query, the queue and the
// start request to a running stream, and then stop, hold, exceptions and the
// takeover of the session by another device with the user's reclaim.
//
// It turns the business server's and the remote machine's events (event bus)
// into one local status with a never-falling progress, sends the requests that
// move the session on (business layer of the signalling service), creates the
// play window through the factory, shows toasts and dialogs through the UI
// service and runs four threads of its own: the start-up watchdog, the connect
// retry, the AV-codec retry and the host keep-alive.
//
// Threads: the event handlers, the calls from the pages and every decision of
// the four threads run on the UI thread (the threads post them). Shared with
// the threads and the media receive thread:
//   - local_status_, user_seted_game_id_ and the retry flags are atomics;
//   - m_roomMutex guards current_runing_room_id_ for writes (UI thread) and
//     for reads off the UI thread (roomId());
//   - m_playWinMutex guards the play_win_ pointer against its swap while the
//     overflow callback uses the window; the old window is released on the UI
//     thread after the lock is let go;
//   - startup_trace_mutex_ guards the start-up trace;
//   - each kind of thread sleeps on its own Sleeper (mutex and condition)
//     until its period ends or its running flag is cleared (a stop wakes
//     that kind only, at once).
// A stop clears the running flag and wakes the thread without waiting for
// it, and a start raises the kind's generation: the UI thread never waits on
// a sleeping thread, and a thread whose flag or generation moved ends by
// itself. Each kind has one thread, made at its first start, that runs one
// run after another; shutdown() joins the four. What the threads post carries their generation (the
// trace number for the watchdog) and is dropped once a newer run has begun.
// No code holds two of these locks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "player/IGamePlayerWnd.h"
#include "service/events.h"

class IUIService;
class SignalService;
class TcpBiz;
struct RESULT_GAME_LIST_ITEM;

// Every period and limit of the session's threads. The defaults are the
// production values (one test pins them); tests shorten them.
struct SessionTimings {
    // The start-up watchdog wakes this often.
    std::chrono::milliseconds watchdogPeriod{2000};
    // Stall: the whole units of `idleUnit` since the last stage exceed this.
    std::chrono::milliseconds stallIdleAbove{11000};
    // Hard timeout: the start proper (from its request to AV ready) and then
    // the stream's first picture on the screen each get this long (status 7
    // alone is not the end: the media host may never send one). The status
    // query and the queue before are the user's wait: their timeout is
    // silent, and the start proper's clock starts when the queue lets it in.
    // A game entered without a start (the resume a status answer brings at a
    // signalling connect, a reclaim) gets as long for its first picture.
    std::chrono::milliseconds hardTimeout{45000};
    // Idle and total times are truncated to whole units before they are
    // compared (whole seconds in production).
    std::chrono::milliseconds idleUnit{1000};
    // The connect retry: one re-send of the client information per period,
    // at most connectRetryMax of them.
    std::chrono::milliseconds connectRetryPeriod{1000};
    int connectRetryMax = 10;
    // The AV-codec retry re-sends the stream parameters every period.
    std::chrono::milliseconds avCodecRetryPeriod{1000};
    // The host keep-alive: keepAliveSteps waits of keepAliveStep each.
    std::chrono::milliseconds keepAliveStep{100};
    int keepAliveSteps = 50;
};

struct GamePlayManagerOptions {
    SessionTimings timings;
    // Null: SignalService::instance() (and its business layer).
    SignalService* signal = nullptr;
    // The Unix time in seconds for the VIP check; empty: the system clock.
    std::function<int64_t()> unixNowSec;
    // The clock of the start-up trace, which the watchdog's stall and hard
    // timeout are measured on; empty: steady_clock. The watchdog still wakes
    // on the real clock every watchdogPeriod, so a test moves this clock and
    // waits a few periods. Called on the UI thread and the watchdog's thread.
    std::function<std::chrono::steady_clock::time_point()> steadyNow;
    // The reset's return of the signalling link to a default proxy; empty:
    // SignalService::switchToDefault (fuzzing has no proxy list to fetch).
    std::function<void()> switchSignalToDefault;
    // Installs the overflow callback with the media session (null clears it).
    // Empty: the process-wide RTCClient.
    std::function<void(std::function<void()>)> installOverflowCallback;
};

class GamePlayManager final : public IGamePlayerWndLister {
public:
    // Local status; 0..4 are the server's EUserGameStatus values.
    enum LocalStatus : int32_t {
        GAME_STATUS_LOCAL_NONE = 0,
        GAME_STATUS_LOCAL_IN_GAMING = 1,
        GAME_STATUS_LOCAL_QUEUING = 2,
        GAME_STATUS_LOCAL_READY = 3,
        GAME_STATUS_LOCAL_QUEUE_ERROR = 4,
        GAME_STATUS_LOCAL_ENTERING = 5,
        GAME_STATUS_LOCAL_GAME_INGAME = 6,
        GAME_STATUS_LOCAL_GAME_STARTED = 7,
        GAME_STATUS_LOCAL_OCCUPIED = 8,
    };

    // The process-wide manager, made on the first call with instanceOptions().
    static GamePlayManager& instance();
    // The options instance() makes the manager with: the production ones
    // unless changed before its first call (tests through main's start-up
    // move the watchdog's clock here).
    static GamePlayManagerOptions& instanceOptions();
    // The progress and text a status shows (8 takes the current maximum).
    static void statusProgress(int32_t status, int& progress, std::string& text);

    // Tests make their own (one at a time: each subscribes to the bus).
    explicit GamePlayManager(GamePlayManagerOptions options = {});
    ~GamePlayManager();
    GamePlayManager(const GamePlayManager&) = delete;
    GamePlayManager& operator=(const GamePlayManager&) = delete;

    void setUIService(std::shared_ptr<IUIService> service);
    void setGamePlayerWndFactory(std::shared_ptr<IGamePlayerWndFactory> factory);

    // --- calls from the pages (UI thread) ---
    void startGame(std::shared_ptr<RESULT_GAME_LIST_ITEM> game);
    bool checkSignalReady();
    void send_DequeueReq(int32_t gameId);
    void resetGameSession();
    void reclaimOccupiedGame();
    void onGamePlayerWndClosed() override;
    // The end of a start: the watchdog stops, the progress reaches 100.
    void onGamePlayerWndFirstPicture() override;

    // Stops and joins the four threads; `main` calls it in its teardown before
    // the signalling service and SDL go. Nothing is started afterwards.
    void shutdown();
    // The end of the process, after shutdown(): stops and closes a play
    // window still held, without telling this manager (no stop request goes
    // out at exit), and lets go of it. Its renderer needs SDL, so this runs
    // before SDL_Quit.
    void releasePlayWindow();

    // --- queries (any thread) ---
    int32_t localStatus() const { return local_status_.load(); }
    int32_t currentGameId() const { return user_seted_game_id_.load(); }
    std::string roomId() const;
    int maxProgress() const { return max_progress_; }
    bool occupiedByOther() const { return occupied_by_other_; }
    bool skipProgress() const { return skip_progress_; }
    // The AV-ready notice started the stream and no picture of it is drawn yet.
    bool awaitingFirstPicture() const { return awaiting_first_picture_.load(); }
    bool hasPlayWindow() const;
    const SessionTimings& timings() const { return m_options.timings; }
    // Thread bodies started and not yet returned (for tests).
    int liveThreadCount() const;
    // The start-up watchdog's looks at the trace so far, each with what it
    // posted already posted (for tests: a wait on the trace's clock spans
    // some of them).
    int watchdogLooks() const { return m_watchdogLooks.load(); }
    // Where the hard timeout of the current part of the start counts from,
    // on the trace's clock (for tests that move that clock near the limit).
    std::chrono::steady_clock::time_point startupLimitStart() const;

    // --- event handlers (UI thread) ---
    bool onSignalConnectEvent(SignelConnectEvent* e);
    bool onQueryGameStatusEvent(QueryGameStatusEvent* e);
    bool onQueueResEvent(QueueResEvent* e);
    bool onQueueIndexEvent(QueueIndexEvent* e);
    bool onDeQueueResEvent(DeQueueEvent* e);
    bool onConnectedToCloudGameHostEvent(ConnectedToCloudGameHostEvent* e);
    bool onCloudGameAVCodecEvent(CloudGameAVCodecEvent* e);
    bool onGameStartEvent(GameStartEvent* e);
    bool onGameStopedEvent(GameStopedEvent* e);
    bool onCloudGameExceptionEvent(CloudGameExceptionEvent* e);
    bool onChangeAvCodeEvent(ChangeAvCodeEvent* e);
    bool onGameRoomOccupiedEvent(GameRoomOccupiedEvent* e);

    // --- used inside the session (UI thread) ---
    void setLocalStatus(int32_t status, int32_t gameId);
    void createGamePlayerWnd();
    void markResumeInGameSession();
    void showStartErrorByCode(int32_t code, const std::string& errorMessage);
    void traceStartupStage(const std::string& stage, const std::string& detail);
    // The user is answering a question of the start (the ready machine, a
    // held game): the watchdog neither calls the stage stuck nor counts the
    // wait towards the hard timeout, and the answer moves the stage's and the
    // start's times on by the wait. A question asked inside another's modal
    // loop is part of the same wait.
    void beginUserWait(const std::string& question);
    void endUserWait(const std::string& question);
    // The UI service's confirm dialog, as such a wait.
    bool askUser(const std::string& title, const std::string& text, const std::string& ok,
                 const std::string& cancel);
    void send_QueryUserGameStatusReq();
    void send_QueueGameReq(int32_t gameId);
    void send_StartGameReq();
    void send_StopGameReq(int32_t gameId, const std::string& roomId);
    int send_CloudGameClientInfo();
    void showQueueUI(int32_t gameId, int32_t index);
    void occupyByOtherClient();
    void handleReclaimQueryStatus(QueryGameStatusEvent* e);
    void registerUndecodedQueueOverflowCallback();
    // Media receive thread.
    void handleUndecodedVideoQueueOverflow();

    // --- thread control (a stop wakes the thread and does not wait) ---
    void stopStartupWatchdog();
    void stopAvCodecRetryTimer();
    void stopHostKeepAliveTimer();
    void stopConnectRetry();

    // --- UI-thread tasks the threads post ---
    void onStartupStageStuck(int seq);
    // `start` is the start time the watchdog measured the limit from: a clock
    // started again since (the queue ended, AV ready) makes the look stale.
    void onStartupHardTimeout(int seq, int64_t start);
    void resendCloudGameClientInfo();
    void onConnectHostFailed();
    void resendAvCodec();

private:
    struct Lifetime {
        std::atomic<bool> alive{true};
    };
    struct StreamParams {
        int32_t width = 0;
        int32_t height = 0;
        int32_t fps = 0;
        int32_t bitrate = 0;
        int32_t encodeType = 0;
    };

    SignalService& signal();
    TcpBiz& biz();
    int64_t unixNow() const;
    // The start-up trace's clock (steadyNow), in nanoseconds.
    int64_t traceNowNs() const;
    StreamParams streamParams(bool logVip);
    void setRoomId(const std::string& roomId);
    void adoptCredentials(const std::string& roomId, const std::string& token, int32_t channelUid);
    std::shared_ptr<IGamePlayerWnd> playWin() const;
    // Replaces play_win_ under its lock; the old window is released on the
    // calling (UI) thread once the lock is let go.
    void swapPlayWin(std::shared_ptr<IGamePlayerWnd> window);
    // Stop, Close (telling the lister unless withLister is false), release.
    void endPlayWindow(bool withLister = true);
    void fillBizSession();
    // Runs `task` on the UI thread while this manager lives.
    void post(std::function<void(GamePlayManager&)> task);
    // Where one kind of thread sleeps; the mutex guards the wait and the
    // hand-over of a run (beginRun/endRun).
    struct Sleeper {
        std::mutex mutex;
        std::condition_variable cv;
    };
    // Sleeps until `deadline` or until `running` is cleared (or shutdown);
    // true when the deadline came with `running` still set.
    bool sleepUntil(Sleeper& sleeper, std::chrono::steady_clock::time_point deadline,
                    const std::atomic<bool>& running, const std::atomic<uint64_t>& gen, uint64_t myGen);
    void wake(Sleeper& sleeper);
    // A run's flag and generation change together under the sleeper's mutex:
    // an older run ending just as a newer one begins must not clear the
    // newer run's flag (it would stop before its first period).
    static uint64_t beginRun(Sleeper& sleeper, std::atomic<bool>& running, std::atomic<uint64_t>& gen);
    static void endRun(Sleeper& sleeper, std::atomic<bool>& running, const std::atomic<uint64_t>& gen, uint64_t myGen);
    // One of the four kinds of thread: one long-lived thread per kind, made
    // at its first start, runs each start's body in turn. A start hands the
    // body over and wakes it; the UI thread never creates or joins a thread
    // after the first start (a join waited for a scheduler slice on a loaded
    // machine). `pending` and `quit` are guarded by the sleeper's mutex.
    struct Worker {
        std::thread thread;
        Sleeper sleep;
        std::function<void()> pending;
        bool quit = false;
    };
    // Runs `body` on the worker's thread (made on first use) once its
    // current body, stopped by the caller, has returned. A body handed over
    // and not yet taken is replaced.
    void launch(Worker& worker, const char* name, std::function<void()> body);
    void workerLoop(Worker& worker, const char* name);
    void joinAll();

    void startupWatchdogThread(uint64_t gen);
    // The parts of a start, each timed on its own from its beginning: the
    // status query and the queue (the user's wait: a hard timeout there is
    // silent), the start proper up to AV ready, and the first picture.
    enum StartupPhase : int { kStartupIdle = 0, kStartupQueue, kStartupStart, kStartupPicture };
    // Moves a live start on to `phase` (once: a later or equal phase stays)
    // and starts the hard timeout's clock again, with a watchdog to watch it.
    void beginStartupPhase(StartupPhase phase, const char* what);
    // AV ready: the first picture's phase of the start that led here, or,
    // on a road into the game that no start opened (a resume at a signalling
    // connect, a reclaim), a trace of its own with that phase alone.
    void watchFirstPicture();
    void endStartupPhases();
    // Starts the watchdog again for the current trace when it has ended.
    void ensureStartupWatchdog();
    void connectHostRetryThread(uint64_t gen);
    void avCodecRetryThread(uint64_t gen);
    bool isCurrentTrace(int seq) const;
    // The stage's time moves (a new stage, a start, a user's wait taken off);
    // each move counts, so a stall seen before it is known as stale.
    // startup_trace_mutex_ held.
    void setStageTimeLocked(int64_t at);
    void hostKeepAliveThread(uint64_t gen);
    void startHostKeepAliveTimer();

    GamePlayManagerOptions m_options;

    // --- shared with the session's threads ---
    std::atomic<int32_t> connect_retry_count_{0};
    int32_t connect_retry_max_ = 10;
    std::atomic<bool> connect_retry_running_{false};
    std::atomic<uint64_t> m_connectRetryGen{0};  // one per client-information send
    Worker m_connectWorker;
    std::atomic<bool> avcodec_retry_running_{false};
    std::atomic<bool> avcodec_response_received_{false};
    Worker m_avCodecWorker;
    std::atomic<uint64_t> m_avCodecRetryGen{0};  // one per "connected"
    std::atomic<bool> startup_watchdog_running_{false};
    std::atomic<uint64_t> m_watchdogGen{0};  // one per accepted start
    Worker m_watchdogWorker;
    std::atomic<int> m_watchdogLooks{0};
    mutable std::mutex startup_trace_mutex_;
    int startup_trace_seq_ = 0;                    // guarded by startup_trace_mutex_
    std::string startup_trace_stage_ = "idle";     // guarded by startup_trace_mutex_
    int64_t startup_trace_start_ = 0;              // guarded by startup_trace_mutex_
    int64_t startup_trace_stage_time_ = 0;         // guarded by startup_trace_mutex_
    uint64_t startup_trace_stage_moves_ = 0;       // guarded by startup_trace_mutex_: each new stage or wait skipped
    bool startup_stuck_handled_ = false;           // guarded by startup_trace_mutex_
    uint64_t startup_stuck_stage_moves_ = 0;       // guarded by startup_trace_mutex_: the stall seen last, at which stage
    int startup_user_waits_ = 0;                   // guarded by startup_trace_mutex_: open questions
    int64_t startup_wait_since_ = 0;               // guarded by startup_trace_mutex_
    StartupPhase startup_phase_ = kStartupIdle;    // guarded by startup_trace_mutex_
    std::atomic<bool> host_keep_alive_running_{false};
    std::atomic<uint64_t> m_keepAliveGen{0};  // one per AV ready
    Worker m_keepAliveWorker;
    std::atomic<bool> requery_after_reconnect_{false};
    std::atomic<int32_t> local_status_{0};
    // Set as the AV-ready notice starts the stream, cleared by its first
    // picture and by a reset; the watchdog reads it.
    std::atomic<bool> awaiting_first_picture_{false};
    mutable std::mutex m_roomMutex;
    std::string current_runing_room_id_;  // written under m_roomMutex (UI thread)

    // --- UI thread ---
    std::string channel_token_;
    int32_t channel_uid_ = 0;
    std::shared_ptr<RESULT_GAME_LIST_ITEM> game_info_;
    mutable std::mutex m_playWinMutex;
    std::shared_ptr<IGamePlayerWnd> play_win_;  // swapped under m_playWinMutex
    std::shared_ptr<IGamePlayerWndFactory> game_player_wnd_factory_;
    std::shared_ptr<IUIService> ui_service_;
    std::atomic<int32_t> user_seted_game_id_{0};
    int max_progress_ = 0;
    bool occupied_by_other_ = false;
    bool reclaim_pending_ = false;
    bool skip_progress_ = false;

    std::atomic<bool> m_shutdown{false};
    std::atomic<int> m_liveThreads{0};
    std::shared_ptr<Lifetime> m_lifetime = std::make_shared<Lifetime>();
};
