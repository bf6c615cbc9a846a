// The signalling connection manager: the one link of the client to a proxy.
//
// SignalService fetches a proxy list over HTTP (the best list while a game
// runs, else the default one), has the proxies probed, opens a TcpClient to
// the fastest one, logs in on it and keeps the link in service; a failed link
// schedules a new connect after a short delay.
// It owns the business layer (TcpBiz) and hands it the client in use.
//
// One process-wide instance (instance()), created by `main` before the event
// loop and never destroyed: the command registry and posted closures point at
// it. At exit `main` calls disconnect() and shutdown(). Tests build their own
// instances with shortened periods.
//
// Threads: every state change runs on the UI thread. The event handlers run
// on the publisher's thread (the UI thread in this client), the TCP client's
// listener calls and the LoginRes handler are posted there, list answers
// arrive there (failures the HTTP layer reports from other threads are
// re-posted) and every timer and probe thread only posts its result there.
// `m_tcpClient` and `m_oldTcpClient` are UI-thread only; `m_status`,
// `m_statusTime` and `m_lastPingReplyTime` are atomics; code off the UI thread
// reads the business layer's client (copied under the business lock). The
// service has no lock of its own; ServiceThreads has one (see below), never
// held while any other lock is taken. onPing runs on the connection thread and
// touches atomics only.
//
// Every thread the service starts (reconnect and login timers, heartbeat,
// ping-check, monitor, probes, connections) is kept in m_threads, wakes at once when it is stopped, and is
// joined by shutdown(); posted closures do nothing once shutdown() has begun.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http_biz/parsedata.h"
#include "service/events.h"
#include "signal/ping-check.h"
#include "signal/tcpbiz.h"
#include "signal/tcpclient.h"

namespace com::velarodn::proto {
class LoginRes;
class Ping;
}  // namespace com::velarodn::proto

// Every period of the signalling service. The defaults are the production
// values (one test pins them); tests shorten them.
struct SignalTimings {
    // From a status that wants a reconnect (CS_INIT, CS_FAIL, CS_CLOSED) to the connect.
    std::chrono::milliseconds reconnectDelay{2000};
    // From LoginReq to giving up on the LoginRes.
    std::chrono::milliseconds loginTimeout{2000};
    // The heartbeat: a Ping, then a period of pingWaitSteps steps of
    // pingWaitStep (waited as one: a stop wakes the loop at once); the
    // ping-check counts once a period.
    std::chrono::milliseconds pingWaitStep{100};
    int pingWaitSteps = 20;
    // Ping-check ticks without an answer before the link counts as dead.
    int heartbeatMissLimit = 3;
    // The connection monitor's tick, how long a list fetch may hang, and how
    // old the last Ping answer may get on a socket that looks alive.
    std::chrono::milliseconds monitorPeriod{5000};
    std::chrono::seconds queryListStuck{10};
    std::chrono::seconds pingReplyTimeout{16};
    // The proxy probe's window, poll timeout and gap between Pings.
    PingChecker::Timings probe;
};

// The threads one service starts. start() runs a body on a new named thread
// and keeps it; finished threads are joined at the next start. sleepUntil()
// is the only way those bodies wait, so stop() wakes every one of them at
// once; stop() then joins them all, and no thread starts afterwards.
//
// Threads: m_mutex guards m_threads and m_stopping; never held while a body
// runs or while another lock is taken.
class ServiceThreads {
public:
    ServiceThreads() = default;
    ~ServiceThreads();
    ServiceThreads(const ServiceThreads&) = delete;
    ServiceThreads& operator=(const ServiceThreads&) = delete;

    // False (logged) when stopping or when the system refuses a thread.
    bool start(const char* name, std::function<void()> body);
    // Waits until `deadline`; returns early with false once stop() began or,
    // after wake(), when `wanted` no longer holds. True at the deadline.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& wanted);
    // Makes sleepers re-check `wanted` (after a flag or generation changed).
    void wake();
    void stop();
    bool stopping() const { return m_stopFlag.load(); }
    // Threads started and not yet joined (for tests).
    size_t liveCount();

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapLocked(std::list<Entry>& finished);

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopping = false;  // guarded by m_mutex
    std::atomic<bool> m_stopFlag{false};
    std::list<Entry> m_threads;  // guarded by m_mutex
};

// What the connection monitor does after one tick. A pure function of what
// the tick read, so its bounds are tested without threads or clocks.
struct MonitorInputs {
    int64_t uid = 0;
    int status = 0;
    int64_t nowNs = 0;              // steady clock
    int64_t statusTimeNs = 0;       // when the status last moved (or the monitor last found the link sound)
    int64_t lastPingReplyNs = 0;    // the last Ping answer (or heartbeat reset)
    bool pingLoop = false;
    bool socketAlive = false;       // the business layer holds a client and it passes the socket check
};

struct MonitorDecision {
    enum Action { None, Connect, SwitchToDefault, SocketDisconnected, SocketDead, ForceReconnect };
    Action action = None;
    bool touchStatusTime = false;  // the link looked sound: the status time moves to now
    int64_t seconds = 0;           // the whole seconds the log line names
};

MonitorDecision decideMonitorTick(const MonitorInputs& in, const SignalTimings& timings);

struct SignalServiceOptions {
    SignalTimings timings;
    // Empty: the process-wide TcpBiz::instance(). Set: the service makes a
    // business layer of its own with these services (tests).
    std::optional<TcpBizServices> bizServices;
    // The game session manager's local session status, which picks the list
    // connect() fetches; empty reads 0 (no session). The process-wide service
    // gets it from the session wiring (setLocalGameStatus).
    std::function<int32_t()> localGameStatus;
    // LoginReq fields from the settings; empty reads the settings object
    // ("win_pc", "pc", the full version).
    std::function<std::string()> deviceType;
    std::function<std::string()> platform;
    std::function<std::string()> fullVersion;
    // The uid and token of the signed-in user; empty reads DataService's login data.
    std::function<std::pair<int64_t, std::string>()> loginCredentials;
    // The TCP client's limits for each new connection.
    TcpClientOptions clientOptions;
};

class SignalService : public TcpClientEvent {
public:
    enum Status : int {
        CS_INIT = 0,
        CS_QUERY_LIST = 1,
        CS_PING_LIST = 2,
        CS_CONNECTING = 3,
        CS_WORKKING = 4,
        CS_FAIL = 5,
        CS_CONNECTED = 6,
        CS_CLOSED = 7,
        CS_LOGIN_FAILD = 8,
    };
    static const char* statusName(int status);

    // Created on first call; never destroyed.
    static SignalService& instance();

    explicit SignalService(SignalServiceOptions options = {});
    ~SignalService() override;
    SignalService(const SignalService&) = delete;
    SignalService& operator=(const SignalService&) = delete;

    // --- TCP client listener (UI thread) ---
    void onConnected() override;
    void onError(int code, const std::string& message) override;

    // --- operations (UI thread) ---
    // Starts a new connection unless one works or is under way; false only
    // when nobody is signed in.
    bool connect(bool force);
    // Stops every timer and releases both clients; no reconnect follows.
    bool disconnect();
    // Wakes and joins every thread the service started; posted closures and
    // new connects do nothing afterwards. Call disconnect() first.
    void shutdown();
    // Fetches "configs/best_proxy_list"; always true.
    bool switchToBest();
    // Fetches "configs/proxy_list"; what the request layer answered for it
    // (0 once handed on), the outcome comes to onProxyListResult.
    int switchToDefault();
    // Replaces the local-status accessor of the options; empty reads 0.
    // Whatever it reads must live until it is replaced or shutdown() ran.
    void setLocalGameStatus(std::function<int32_t()> localGameStatus);
    // Closes the link and connects anew; `reason` goes to the log.
    bool forceReconnect(const std::string& reason);
    // The heartbeat's teardowns: close the link and connect with force.
    bool onPingCheckTimeout();
    bool onSocketDisconnected();

    // --- queries (any thread) ---
    bool isConnected();
    std::string currentProxyIp();
    uint16_t currentProxyPort();
    int status() const { return m_status.load(); }
    TcpBiz& tcpBiz() { return *m_tcpBiz; }
    const SignalTimings& timings() const { return m_options.timings; }
    size_t liveThreadCount() { return m_threads.liveCount(); }

    // --- event bus handlers (publisher's thread) ---
    bool onLoginEvent(LoginEvent* event);
    bool onLoginOutEvent(LoginOutEvent* event);

    // --- command handlers ---
    bool onLoginRes(com::velarodn::proto::LoginRes* msg);  // UI thread
    bool onPing(com::velarodn::proto::Ping* msg);          // connection thread

    // --- proxy list road (UI thread) ---
    // `requestGen` is the reconnect generation when the list was asked for.
    void onProxyListResult(uint64_t requestGen, int code, const std::string& body);
    void onBestProxyListResult(uint64_t requestGen, int code, const std::string& body);
    void applyBestProxy(uint64_t gen, std::shared_ptr<PingChecker::Address> target);
    void onProbeFailed(bool fromBestList, uint64_t gen);
    uint64_t reconnectGeneration() const { return m_reconnectGeneration.load(); }

private:
    struct Lifetime {
        std::atomic<bool> stopped{false};
    };

    void setStatus(int status);
    void setStatusDirect(int status, const char* reason);
    void touchStatusTime(int status);
    void fireReconnect(uint64_t gen);
    void startConnection(const PingChecker::Address& target);
    void releaseClient(std::shared_ptr<TcpClient>& client);
    void adoptClient(std::shared_ptr<TcpClient> client);
    // Shuts the replaced link down once what was queued on it is written.
    void closeWhenWritten(std::shared_ptr<TcpClient> client);
    void startLoginTimer();
    void stopLoginTimer();
    void onLoginTimeout();
    void spawnProbe(std::shared_ptr<const RESULT_CONFIGS_PROXY_LIST> list, bool fromBestList);
    void spawnProbeThread(std::shared_ptr<const RESULT_CONFIGS_PROXY_LIST> list);
    void switchToBestFallback(const char* reason);
    // A live connection stays (or is back) in service without a new login.
    void resumeWorking(const char* reason);

    // Heartbeat, ping-check and monitor: their loops are added with the
    // heartbeat; the stops keep their flags and generations current.
    void keepPing();
    void startPingCheckTimer();
    void startConnectionMonitor();
    void stopKeepPing();
    void stopPingCheck();
    void stopMonitor();
    void resetHeartbeatCounters();
    // The keepPing and ping-check period: pingWaitSteps steps of pingWaitStep.
    std::chrono::milliseconds heartbeatPeriod() const;
    void keepPingLoop(uint64_t gen);
    void pingCheckLoop(uint64_t gen);
    void monitorLoop(uint64_t gen);
    void monitorTick(uint64_t gen);
    bool reconnectDeadLink(const char* what, const char* reason);

    // Runs `action` on the UI thread unless the service has shut down (or, in
    // tests, is gone) by then.
    void post(std::function<void()> action);
    bool isAlive(const std::shared_ptr<TcpClient>& client) const;
    std::shared_ptr<TcpClient> chosenClient();
    std::string proxyText();
    int64_t nowNs() const;

    SignalServiceOptions m_options;
    std::atomic<int> m_status{CS_INIT};
    std::unique_ptr<TcpBiz> m_ownedBiz;
    TcpBiz* m_tcpBiz = nullptr;
    std::shared_ptr<TcpClient> m_tcpClient;     // UI thread
    std::shared_ptr<TcpClient> m_oldTcpClient;  // UI thread

    std::atomic<bool> m_loginTimerActive{false};
    std::atomic<uint64_t> m_loginTimerGen{0};
    std::atomic<bool> m_pingCheckActive{false};
    std::atomic<uint64_t> m_pingCheckGen{0};
    std::atomic<int32_t> m_heartbeatMissCount{0};
    std::atomic<bool> m_pingLoop{false};
    std::atomic<uint64_t> m_keepPingGen{0};
    std::atomic<bool> m_monitorActive{false};
    std::atomic<uint64_t> m_monitorGen{0};
    std::atomic<int64_t> m_statusTime{0};        // steady clock, ns
    std::atomic<int64_t> m_lastPingReplyTime{0};  // steady clock, ns
    std::atomic<uint64_t> m_reconnectGeneration{0};

    std::shared_ptr<Lifetime> m_lifetime = std::make_shared<Lifetime>();
    ServiceThreads m_threads;  // last: its destructor joins before the members above go
};
