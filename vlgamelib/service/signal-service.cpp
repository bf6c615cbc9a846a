/*
 * Keeps one logged-in TCP link to a proxy alive for the signed-in user. A connect asks over HTTP
 * for a proxy list, probes the addresses on a worker thread, connects to the best one and sends a
 * LoginReq; the link counts as working once a successful LoginRes arrives. Worker threads wait,
 * probe, connect or send pings, and hand their decisions to the UI thread through post(). m_status
 * tells how far the flow has come, while m_reconnectGeneration and one generation per timer let
 * late results be recognised and dropped. When a live link is being replaced, it waits in
 * m_oldTcpClient until the new one has logged in, and comes back if the new one fails.
 */
#include "service/signal-service.h"

#include <pthread.h>

#include <glog/logging.h>

#include <exception>
#include <system_error>
#include <utility>

#include "cloudgame_client.pb.h"
#include "common/app_config.h"
#include "common/utils-win.h"
#include "http_biz/HttpBiz.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/user-service.h"
#include "signal/message_builders.h"
#include "signal/message_dispatcher.h"

namespace pb = com::velarodn::proto;
using SteadyClock = std::chrono::steady_clock;

namespace {

const char* const kTag = "[SignalStatus]";

constexpr uint32_t kLoginReqCmd = pb::LOGIN_REQ;
constexpr int32_t kLoginResCmd = pb::LOGIN_RES;
constexpr int32_t kPingCmd = pb::PING;

// Statuses after which the link is gone and a reconnect is scheduled.
bool wantsReconnect(int status) {
    // The comparison is strict, so CS_LOGIN_FAILD itself schedules nothing: onLoginRes answers a
    // refused login with a sign-out, not with a retry.
    return status == SignalService::CS_INIT || status == SignalService::CS_FAIL ||
           status == SignalService::CS_CLOSED || status > SignalService::CS_LOGIN_FAILD;
}

// An attempt is already under way in these statuses, so connect(false) and fireReconnect leave it
// alone. CS_WORKKING is missing on purpose for callers: they judge it together with the state of
// the socket.
bool isBusy(int status) {
    return status == SignalService::CS_QUERY_LIST || status == SignalService::CS_PING_LIST ||
           status == SignalService::CS_CONNECTING || status == SignalService::CS_CONNECTED;
}

}  // namespace

// ---------------------------------------------------------------------------
// ServiceThreads

ServiceThreads::~ServiceThreads() { stop(); }

// The caller holds m_mutex. Finished entries move to the caller's list so that they can be joined
// after the lock is released.
void ServiceThreads::reapLocked(std::list<Entry>& finished) {
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (it->done->load()) {
            // splice relinks the node without copying the thread. The iterator must step on before
            // the node leaves, or the loop would go on inside `finished`.
            finished.splice(finished.end(), m_threads, it++);
        } else {
            ++it;
        }
    }
}

// Returns false when the service is stopping or the system refuses a thread; the body then never
// runs, and the caller has to undo or report what it prepared. Each call also joins threads that
// have finished since, so the list does not grow with every timer. The name is kept as a plain
// pointer and must outlive the thread; the callers here pass literals.
bool ServiceThreads::start(const char* name, std::function<void()> body) {
    std::list<Entry> finished;
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        reapLocked(finished);
        if (m_stopping) {
            LOG(WARNING) << kTag << " service stopped, thread " << name << " not started";
        } else {
            // Shared between the thread and its list entry, because a short body can finish before
            // the entry is even pushed.
            auto done = std::make_shared<std::atomic<bool>>(false);
            try {
                std::thread t([name, done, body = std::move(body)] {
                    // The platform takes at most 15 characters here; a longer name makes the call
                    // fail and leaves the thread unnamed.
                    pthread_setname_np(pthread_self(), name);
                    // An exception leaving a thread function would end the process. Catching it
                    // also lets the line after it set `done`, without which the entry would not be
                    // reaped before stop().
                    try {
                        body();
                    } catch (const std::exception& e) {
                        LOG(ERROR) << kTag << " thread " << name << " failed: " << e.what();
                    }
                    done->store(true);
                });
                // Pushed under the same lock that stop() takes to empty the list: either stop()
                // finds this thread and joins it, or this call has already seen m_stopping.
                m_threads.push_back(Entry{std::move(t), done});
                started = true;
            } catch (const std::system_error& e) {
                LOG(ERROR) << kTag << " cannot start thread " << name << ": " << e.what();
            }
        }
    }
    // Joined outside the lock: a finished body only has its exit left.
    for (auto& e : finished) e.thread.join();
    return started;
}

// Returns true when the deadline came while `wanted` still held and no stop was asked for; false
// means the wait was cut short. `wanted` runs with m_mutex held, so it must not call start, wake,
// stop or liveCount; the predicates used here read atomics or return a constant. A deadline
// already past returns at once.
bool ServiceThreads::sleepUntil(SteadyClock::time_point deadline, const std::function<bool()>& wanted) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping && wanted()) {
        // A wake-up without a timeout goes round the loop, checks again and waits for the same
        // deadline, so waking one timer does not shorten the others. After a timeout both
        // conditions are read once more, since they may have changed while the lock was released.
        if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout) return !m_stopping && wanted();
    }
    return false;
}

// Callers change their flag or generation first and call this afterwards. A sleeper that had just
// found `wanted` true but was not yet waiting would otherwise miss the notification and sleep on
// to its deadline.
void ServiceThreads::wake() {
    // Taking the lock orders the caller's flag change before a sleeper's check.
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cv.notify_all();
}

// Final: m_stopping is not cleared again, so later starts are refused. It waits for each thread to
// end and must therefore not run on one of them. A body blocked elsewhere than in sleepUntil holds
// it up, which is why shutdown closes the clients first and a probe is given a cancel check. A
// second call finds an empty list.
void ServiceThreads::stop() {
    std::list<Entry> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_stopFlag.store(true);
        // Joining happens without the lock, because a thread on its way out may still need m_mutex
        // in sleepUntil; joining under it would deadlock.
        all.swap(m_threads);
    }
    m_cv.notify_all();
    for (auto& e : all) {
        if (e.thread.joinable()) e.thread.join();
    }
}

// Counts threads whose body has not yet ended. Finished ones are taken out and joined first, so
// they do not inflate the number.
size_t ServiceThreads::liveCount() {
    std::list<Entry> finished;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        reapLocked(finished);
        n = m_threads.size();
    }
    for (auto& e : finished) e.thread.join();
    return n;
}

// ---------------------------------------------------------------------------
// SignalService: construction, names, helpers

const char* SignalService::statusName(int status) {
    switch (status) {
        case CS_INIT: return "CS_INIT";
        case CS_QUERY_LIST: return "CS_QUERY_LIST";
        case CS_PING_LIST: return "CS_PING_LIST";
        case CS_CONNECTING: return "CS_CONNECTING";
        case CS_WORKKING: return "CS_WORKKING";
        case CS_FAIL: return "CS_FAIL";
        case CS_CONNECTED: return "CS_CONNECTED";
        case CS_CLOSED: return "CS_CLOSED";
        case CS_LOGIN_FAILD: return "CS_LOGIN_FAILD";
        default: return "CS_UNKNOWN";
    }
}

SignalService& SignalService::instance() {
    // Never destroyed: the command registry and closures posted to the UI
    // thread keep plain pointers to it until the process ends.
    static SignalService* service = new SignalService();
    return *service;
}

SignalService::SignalService(SignalServiceOptions options) : m_options(std::move(options)) {
    // With bizServices set, the service owns a separate TcpBiz; otherwise it shares the
    // process-wide one. The rest of the code uses m_tcpBiz and need not know which it is.
    if (m_options.bizServices) {
        m_ownedBiz = std::make_unique<TcpBiz>(*m_options.bizServices);
        m_tcpBiz = m_ownedBiz.get();
    } else {
        m_tcpBiz = &TcpBiz::instance();
    }
    m_statusTime.store(nowNs());

    auto& registry = vlsignal::MessageDispatcher::instance();
    // onPing touches atomics alone, so it can be registered for direct dispatch. onLoginRes swaps
    // clients and restarts timers, so it goes through the UI queue. Both registrations hold a
    // plain `this`, which the destructor has to take back.
    registry.registerDirect(kPingCmd, std::make_unique<vlsignal::MessageUnpackMethodWraper<SignalService, pb::Ping>>(
                                          this, &SignalService::onPing));
    registry.registerPosted(kLoginResCmd,
                            std::make_unique<vlsignal::MessageUnpackMethodWraper<SignalService, pb::LoginRes>>(
                                this, &SignalService::onLoginRes));

    auto* bus = EventService::instance();
    bus->subscribe(kLoginEventId, this, &SignalService::onLoginEvent);
    bus->subscribe(kLoginOutEventId, this, &SignalService::onLoginOutEvent);
}

SignalService::~SignalService() {
    // Only test instances end, on the UI thread, after their connections are
    // over; the registry and the bus must not keep pointers to them.
    shutdown();
    // shutdown has joined the worker threads by now, so none of them can use the service while its
    // registrations and clients are taken away.
    EventService::instance()->unsubscribeAll(this);
    auto& registry = vlsignal::MessageDispatcher::instance();
    registry.registerDirect(kPingCmd, nullptr);
    registry.registerPosted(kLoginResCmd, nullptr);
    if (m_tcpClient) releaseClient(m_tcpClient);
    if (m_oldTcpClient) releaseClient(m_oldTcpClient);
}

// The order matters: the flag goes up first, so actions already waiting in the UI queue return
// without acting and connect() refuses new attempts. Then the timers stop and the clients close,
// and the threads are joined last. The client pointers are kept; the destructor releases them.
void SignalService::shutdown() {
    m_lifetime->stopped.store(true);
    stopLoginTimer();
    stopKeepPing();
    stopPingCheck();
    stopMonitor();
    // A connection thread ends only when its client is closed.
    if (m_tcpClient) m_tcpClient->close();
    if (m_oldTcpClient) m_oldTcpClient->close();
    m_threads.stop();
}

// Taken from the steady clock, so a change of the wall clock cannot fake a timeout or hide one.
// The value has meaning only as a difference to another nowNs().
int64_t SignalService::nowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Runs the action on the UI thread unless the service has been stopped or destroyed by then.
// Locking the weak pointer keeps the flag alive, not the service; that is enough because the
// destructor runs on the UI thread too and cannot fall between the check and the action.
void SignalService::post(std::function<void()> action) {
    std::weak_ptr<Lifetime> weak = m_lifetime;
    utils::runOnUiThread([weak, action = std::move(action)] {
        auto life = weak.lock();
        if (!life || life->stopped.load()) return;
        action();
    });
}

// A null client counts as dead, so callers can pass m_tcpClient or m_oldTcpClient without testing
// them first.
bool SignalService::isAlive(const std::shared_ptr<TcpClient>& client) const {
    return client && client->isSocketConnected();
}

// m_tcpClient has no lock and belongs to the UI thread, so the thread is tested before the pointer
// is read. Other threads get the client the business layer holds. During a switch the two differ:
// the UI thread sees the new link, a worker the old one.
std::shared_ptr<TcpClient> SignalService::chosenClient() {
    if (utils::isOnUiThread() && m_tcpClient) return m_tcpClient;
    return m_tcpBiz ? m_tcpBiz->tcpClient() : nullptr;
}

std::string SignalService::currentProxyIp() {
    auto client = chosenClient();
    return client ? client->ip() : std::string();
}

uint16_t SignalService::currentProxyPort() {
    auto client = chosenClient();
    return client ? client->port() : 0;
}

// Without a client this gives ":0", from an empty address and port 0.
std::string SignalService::proxyText() { return currentProxyIp() + ":" + std::to_string(currentProxyPort()); }

// Both checks are needed: the status stays CS_WORKKING after the socket has died until an error
// report or the monitor changes it.
bool SignalService::isConnected() {
    if (m_status.load() != CS_WORKKING) return false;
    return isAlive(chosenClient());
}

// ---------------------------------------------------------------------------
// Status setters and the reconnect timer

void SignalService::touchStatusTime(int status) {
    // Steps that bring the link forward renew the time. CS_QUERY_LIST does not, so the monitor
    // measures a stuck query from the last renewal and not from the start of the query.
    if (status == CS_PING_LIST || status == CS_CONNECTING || status == CS_WORKKING || status == CS_CONNECTED) {
        m_statusTime.store(nowNs());
    }
}

// Changes the status and, for those that wantsReconnect names, also schedules a new attempt. It
// reads m_oldTcpClient for the log, so it belongs on the UI thread.
void SignalService::setStatus(int status) {
    const int old = m_status.exchange(status);
    const bool willReconnect = wantsReconnect(status);
    LOG(INFO) << kTag << " status " << statusName(old) << " -> " << statusName(status) << ", proxy=" << proxyText()
              << ", has_old_client=" << (m_oldTcpClient ? 1 : 0) << ", ping_loop=" << (m_pingLoop.load() ? 1 : 0)
              << ", will_reconnect=" << (willReconnect ? 1 : 0);
    touchStatusTime(status);
    if (!willReconnect) return;

    // Moving the generation leaves only the newest timer valid. If CS_FAIL makes it 5 and a later
    // CS_CLOSED makes it 6, the timer carrying 5 still fires but is logged as stale. Proxy-list
    // answers and probe results from before the change are dropped in the same way.
    const uint64_t gen = ++m_reconnectGeneration;
    LOG(INFO) << kTag << " schedule reconnect in 2s, generation=" << gen << ", status=" << statusName(status);
    // Fixed before the thread starts, so a slow thread start does not lengthen the delay.
    const auto deadline = SteadyClock::now() + m_options.timings.reconnectDelay;
    m_threads.start("sig_reconnect", [this, gen, deadline] {
        // Fires whatever happened meanwhile: fireReconnect tells a stale
        // generation apart and says so.
        if (m_threads.sleepUntil(deadline, [] { return true; })) post([this, gen] { fireReconnect(gen); });
    });
}

// Sets the status without scheduling anything, even for CS_INIT. It serves callers that connect by
// themselves right afterwards, and disconnect, which wants no new attempt; setStatus would start a
// timer in both cases.
void SignalService::setStatusDirect(int status, const char* reason) {
    const int old = m_status.exchange(status);
    LOG(INFO) << kTag << " status " << statusName(old) << " -> " << statusName(status) << " (direct, reason=" << reason
              << ")" << ", proxy=" << proxyText() << ", has_old_client=" << (m_oldTcpClient ? 1 : 0)
              << ", ping_loop=" << (m_pingLoop.load() ? 1 : 0);
    touchStatusTime(status);
}

void SignalService::fireReconnect(uint64_t gen) {
    const int status = m_status.load();
    // CS_WORKKING on a dead socket does not count as working: the reconnect goes ahead, and
    // connect(false) then cleans up the dead link.
    const bool reallyWorking = status == CS_WORKKING && isAlive(m_tcpClient);
    const uint64_t current = m_reconnectGeneration.load();
    // The generation alone is not enough. When the monitor calls connect(false) from a
    // disconnected status, the generation stays the same, and the busy check is what keeps this
    // timer from acting on top of that attempt.
    if (gen == current && !reallyWorking && !isBusy(status)) {
        LOG(INFO) << kTag << " reconnect fire, generation=" << gen << ", status=" << statusName(status);
        connect(false);
        return;
    }
    LOG(INFO) << kTag << " skip stale reconnect, generation=" << gen << ", current_generation=" << current
              << ", status=" << statusName(status) << ", really_working=" << (reallyWorking ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Clients

void SignalService::releaseClient(std::shared_ptr<TcpClient>& client) {
    // The argument is the caller's own member, so m_tcpClient or m_oldTcpClient is null after the
    // call. An empty one is left alone, which spares callers the check.
    if (!client) return;
    // Cleared first, so nothing this client reports later reaches the service.
    client->clearListener(this);
    client->close();
    // Drops just this reference. The connection thread holds its own, so the object lasts until
    // connect() has returned there.
    client.reset();
}

void SignalService::closeWhenWritten(std::shared_ptr<TcpClient> client) {
    client->clearListener(this);
    // Requests queued on the old link just before the hand-over still go out:
    // it closes once its queue and writes are empty, or after one login period.
    const auto deadline = SteadyClock::now() + m_options.timings.loginTimeout;
    // The closure holds the client by value, because the caller has already cleared m_oldTcpClient
    // and nothing else in the service refers to it.
    auto drain = [this, client, deadline] {
        for (;;) {
            const auto st = client->stats();
            if (st.queuedFrames == 0 && st.pendingWrites == 0) break;
            if (SteadyClock::now() >= deadline) break;
            // Looks again every 5 ms. A false result means the service is stopping: the loop ends
            // and closes the link at once, even with frames left, so that stop() is not held up.
            if (!m_threads.sleepUntil(SteadyClock::now() + std::chrono::milliseconds(5), [] { return true; })) break;
        }
        client->close();
    };
    // With no thread to wait for the queue, the link is closed right away; nobody else would close
    // it later.
    if (!m_threads.start("sig_olddrain", drain)) client->close();
}

// Makes a link set aside earlier the current one again. The client must not be null. Its listener
// was cleared when it was set aside, so it has to be set anew, or its errors would no longer reach
// onError.
void SignalService::adoptClient(std::shared_ptr<TcpClient> client) {
    // The comparison prevents closing the very client that is being adopted.
    if (m_tcpClient && m_tcpClient != client) releaseClient(m_tcpClient);
    m_tcpClient = std::move(client);
    m_tcpClient->setListener(this);
    m_tcpBiz->setTcpClient(m_tcpClient);
}

// The caller must already have released m_tcpClient or moved it to m_oldTcpClient, since it is
// overwritten here without being closed. The listener is set before the thread starts, so no
// report is lost. The business layer is not told yet: it receives the new client in onLoginRes,
// after the login has succeeded.
void SignalService::startConnection(const PingChecker::Address& target) {
    setStatus(CS_CONNECTING);
    auto client = std::make_shared<TcpClient>(m_options.clientOptions);
    m_tcpClient = client;
    client->setListener(this);
    LOG(INFO) << kTag << " start TcpClient connect to " << target.ip << ":" << target.port
              << ", has_old_client=" << (m_oldTcpClient ? 1 : 0);
    // The thread needs an address of its own, because `target` is a reference that may be gone
    // before connect() has read it.
    auto address = std::make_shared<PingChecker::Address>(target);
    if (!m_threads.start("sig_conn", [client, address] { client->connect(address); })) {
        // No thread, no connection: report it as the client would, so the
        // failure takes the ordinary error road (CS_CLOSED and a reconnect).
        post([this, client] {
            // Another client may have taken this one's place before the action runs; its link must
            // not be torn down for this failure.
            if (m_tcpClient == client) onError(-1, "connection thread not started");
        });
    }
}

// ---------------------------------------------------------------------------
// Heartbeat, ping-check and connection monitor

MonitorDecision decideMonitorTick(const MonitorInputs& in, const SignalTimings& timings) {
    // Works from its arguments alone, with no clock, lock or service state, so the same inputs
    // give the same decision. The paths that find nothing to do return `d` with its default
    // action.
    MonitorDecision d;
    // With nobody signed in there is no link to keep up, whatever the status says.
    if (in.uid <= 0) return d;
    constexpr int64_t kNsPerSec = 1000000000;
    switch (in.status) {
        case SignalService::CS_INIT:
        case SignalService::CS_FAIL:
        case SignalService::CS_CLOSED:
        case SignalService::CS_LOGIN_FAILD:
            // Backs up the reconnect timer: in these statuses no attempt is running.
            // CS_LOGIN_FAILD is included here although setStatus schedules nothing for it.
            d.action = MonitorDecision::Connect;
            return d;
        case SignalService::CS_QUERY_LIST:
            // The division drops the fraction and the test is strict. With a limit of 30 s, 30.9 s
            // counts as 30 and is left alone, while 31.0 s triggers the fallback.
            d.seconds = (in.nowNs - in.statusTimeNs) / kNsPerSec;
            if (d.seconds > timings.queryListStuck.count()) d.action = MonitorDecision::SwitchToDefault;
            return d;
        case SignalService::CS_WORKKING:
        case SignalService::CS_CONNECTED:
            break;
        default:
            return d;
    }
    if (!in.pingLoop) {
        // keepPing starts only with the login answer: during a fresh login
        // (CS_CONNECTED) the loop is rightly off, and the login timer guards
        // that wait. Acting here would close every link answered late.
        if (in.status == SignalService::CS_WORKKING) d.action = MonitorDecision::SocketDisconnected;
        return d;
    }
    if (!in.socketAlive) {
        d.action = MonitorDecision::SocketDead;
        return d;
    }
    // Reached when the ping loop runs and the socket is up. The time is renewed even if the
    // silence below leads to a forced reconnect.
    d.touchStatusTime = true;
    const int64_t silentNs = in.nowNs - in.lastPingReplyNs;
    // Compared in nanoseconds, so nothing is rounded and silence of exactly the limit already
    // counts. The seconds are for the log. This catches a link whose socket still looks connected
    // while no replies come through.
    if (silentNs >= std::chrono::duration_cast<std::chrono::nanoseconds>(timings.pingReplyTimeout).count()) {
        d.action = MonitorDecision::ForceReconnect;
        d.seconds = silentNs / kNsPerSec;
    }
    return d;
}

// Starts the heartbeat unless one is running. The exchange lets a single caller turn the flag from
// false to true; a second one leaves the running loop as it is.
void SignalService::keepPing() {
    bool expected = false;
    if (!m_pingLoop.compare_exchange_strong(expected, true)) {
        LOG(INFO) << kTag << " keepPing already running, skip";
        return;
    }
    const uint64_t gen = ++m_keepPingGen;
    LOG(INFO) << kTag << " keepPing START, gen=" << gen << ", status=" << statusName(m_status.load())
              << ", proxy=" << proxyText();
    // If no thread could start, the flag must go back to false, or each later keepPing would take
    // the loop for running and skip.
    if (!m_threads.start("sig_keepping", [this, gen] { keepPingLoop(gen); })) m_pingLoop.store(false);
}

void SignalService::keepPingLoop(uint64_t gen) {
    // The flag alone would not do: a stop followed by a new start sets it to true again while the
    // old thread is still asleep. The old thread then sees a different generation and ends.
    const auto current = [this, gen] { return m_pingLoop.load() && m_keepPingGen.load() == gen; };
    while (current() && !m_threads.stopping()) {
        // The first ping goes out at once, the next after a full period. It is sent through
        // m_tcpBiz, so it follows whichever client the business layer holds.
        if (m_tcpBiz->doPing() < 0) {
            // A failure after a stop comes from a link that is being taken down on purpose and
            // must not trigger a reconnect.
            if (!current()) break;
            m_pingLoop.store(false);
            LOG(WARNING) << kTag << " keepPing STOP: send failed, trigger reconnect" << ", gen=" << gen
                         << ", status=" << statusName(m_status.load());
            // Checked again on the UI thread: a stop or restart has moved the generation by then,
            // and outside the two link statuses another attempt is already being handled.
            post([this, gen] {
                const int status = m_status.load();
                if (m_keepPingGen.load() == gen && (status == CS_WORKKING || status == CS_CONNECTED)) {
                    onSocketDisconnected();
                }
            });
            return;
        }
        // One wait for the whole period: every stop wakes the sleepers at
        // once (ServiceThreads::wake), so a stopped loop still ends at once,
        // without twenty wake-ups a period on an idle link.
        m_threads.sleepUntil(SteadyClock::now() + heartbeatPeriod(), current);
    }
    LOG(INFO) << kTag << " keepPing EXIT, gen=" << gen << ", status=" << statusName(m_status.load());
}

// Step times count: a step of 500 ms and 20 steps, for example, give 10 s. Both the ping loop and
// the ping-check use it, so about one ping goes out for each check.
std::chrono::milliseconds SignalService::heartbeatPeriod() const {
    return m_options.timings.pingWaitStep * m_options.timings.pingWaitSteps;
}

// Ends an earlier loop and starts counting afresh. The counters are reset before the thread
// starts, so silence on a former link is not held against this one. The reply time is also what
// the monitor measures from.
void SignalService::startPingCheckTimer() {
    stopPingCheck();
    m_heartbeatMissCount.store(0);
    const uint64_t gen = ++m_pingCheckGen;
    m_pingCheckActive.store(true);
    m_heartbeatMissCount.store(0);
    m_lastPingReplyTime.store(nowNs());
    LOG(INFO) << kTag << " ping-check timer START, gen=" << gen << ", status=" << statusName(m_status.load());
    m_threads.start("sig_pingcheck", [this, gen] { pingCheckLoop(gen); });
}

void SignalService::pingCheckLoop(uint64_t gen) {
    const auto current = [this, gen] { return m_pingCheckActive.load() && m_pingCheckGen.load() == gen; };
    const auto period = heartbeatPeriod();
    for (;;) {
        // One wait a period, ended at once by a stop (as in keepPingLoop).
        if (!m_threads.sleepUntil(SteadyClock::now() + period, current)) return;
        const int status = m_status.load();
        // While a list is fetched or a new connection is being made, the loop keeps waiting but
        // counts nothing.
        if (status != CS_WORKKING && status != CS_CONNECTED) continue;
        // Adds one per period, and onPing sets it back to 0. With a limit of 3 and a period of 10
        // s, three silent checks read 0, 1 and 2; at the third, 2 + 1 reaches the limit and the
        // log shows 10 * 3 = 30 s.
        const int32_t missed = m_heartbeatMissCount.fetch_add(1);
        if (missed > 0) {
            LOG(INFO) << kTag << " heartbeat no-reply count=" << missed << ", status=" << statusName(status)
                      << ", gen=" << gen << ", proxy=" << proxyText();
        }
        if (missed + 1 < m_options.timings.heartbeatMissLimit) continue;
        if (!current()) return;
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(period * (missed + 1)).count();
        LOG(WARNING) << kTag << " heartbeat timeout count=" << (missed + 1) << " (~" << waited << "s), reconnect";
        // Dropped when the loop was stopped or restarted meanwhile (a new
        // login, a fallback): closing then would take down a link that has
        // just proven itself.
        post([this, gen] {
            if (m_pingCheckGen.load() != gen) {
                LOG(INFO) << kTag << " drop stale ping-check timeout, gen=" << gen
                          << ", current_gen=" << m_pingCheckGen.load();
                return;
            }
            onPingCheckTimeout();
        });
        // The loop ends after one timeout. The next successful login or fallback starts another.
        return;
    }
}

// Called after each successful login, so no monitor runs before the first one. It lives on through
// reconnects, because reconnectDeadLink and connect do not stop it; disconnect and shutdown do.
void SignalService::startConnectionMonitor() {
    stopMonitor();
    const uint64_t gen = ++m_monitorGen;
    m_monitorActive.store(true);
    // Without this, a fetch of the list soon afterwards could be measured from a much older time.
    m_statusTime.store(nowNs());
    LOG(INFO) << kTag << " connection monitor START, gen=" << gen << ", status=" << statusName(m_status.load());
    m_threads.start("sig_monitor", [this, gen] { monitorLoop(gen); });
}

void SignalService::monitorLoop(uint64_t gen) {
    const auto current = [this, gen] { return m_monitorActive.load() && m_monitorGen.load() == gen; };
    while (m_threads.sleepUntil(SteadyClock::now() + m_options.timings.monitorPeriod, current)) monitorTick(gen);
    LOG(INFO) << kTag << " connection monitor EXIT, gen=" << gen;
}

// Runs on the monitor thread, so it reads atomics and the business layer's client but not
// m_tcpClient. The values are read one after another and may not belong to the same moment, which
// is one more reason why the posted actions look again.
void SignalService::monitorTick(uint64_t gen) {
    MonitorInputs in;
    in.uid = UserService::instance().current_uid();
    in.status = m_status.load();
    in.nowNs = nowNs();
    in.statusTimeNs = m_statusTime.load();
    in.lastPingReplyNs = m_lastPingReplyTime.load();
    in.pingLoop = m_pingLoop.load();
    // The client the business layer holds: during a seamless switch, the old one.
    auto client = m_tcpBiz->tcpClient();
    in.socketAlive = client && client->isSocketConnected();
    const MonitorDecision d = decideMonitorTick(in, m_options.timings);
    if (d.touchStatusTime) m_statusTime.store(in.nowNs);
    const char* name = statusName(in.status);
    // Every posted teardown re-checks the status, and drops when the monitor
    // was stopped or restarted before it runs (a sign-out, a new login).
    const auto stillMine = [this, gen] { return m_monitorGen.load() == gen && m_monitorActive.load(); };
    const auto linkStatus = [](int s) { return s == CS_WORKKING || s == CS_CONNECTED; };
    switch (d.action) {
        case MonitorDecision::None:
            return;
        case MonitorDecision::Connect:
            LOG(WARNING) << kTag << " monitor: disconnected status=" << name << ", trigger reconnect";
            post([this, stillMine] {
                const int s = m_status.load();
                // All four disconnected statuses are tested again, because the reconnect timer may
                // have started an attempt in the meantime.
                if (stillMine() && (s == CS_INIT || s == CS_FAIL || s == CS_CLOSED || s == CS_LOGIN_FAILD)) {
                    connect(false);
                }
            });
            return;
        case MonitorDecision::SwitchToDefault:
            LOG(WARNING) << kTag << " monitor: stuck in QUERY_LIST for " << d.seconds
                         << "s, fallback to default proxy";
            post([this, stillMine] {
                if (stillMine() && m_status.load() == CS_QUERY_LIST) switchToDefault();
            });
            return;
        case MonitorDecision::SocketDisconnected:
            LOG(WARNING) << kTag << " monitor: ping loop inactive while status=" << name << ", trigger reconnect";
            post([this, stillMine] {
                // The ping loop is tested too: a login or a resumed link may have started it since
                // the tick, and that link must not be closed.
                if (stillMine() && m_status.load() == CS_WORKKING && !m_pingLoop.load()) onSocketDisconnected();
            });
            return;
        case MonitorDecision::SocketDead:
            LOG(WARNING) << kTag << " monitor: socket dead while status=" << name << ", trigger reconnect";
            post([this, stillMine, linkStatus] {
                if (stillMine() && linkStatus(m_status.load())) onSocketDisconnected();
            });
            return;
        case MonitorDecision::ForceReconnect:
            LOG(WARNING) << kTag << " monitor: no ping reply for " << d.seconds
                         << "s, socket likely dead/half-open, trigger force reconnect";
            post([this, stillMine, linkStatus] {
                if (stillMine() && linkStatus(m_status.load())) forceReconnect("monitor_ping_reply_timeout");
            });
            return;
    }
}

// Stops both loops before releasing the client, so the dying link cannot report a second failure.
// CS_INIT is set directly because connect(true) follows at once and a timer would be one attempt
// too many. That call also releases an old link and moves the generation. The result is false when
// the service is stopped or nobody is signed in.
bool SignalService::reconnectDeadLink(const char* what, const char* reason) {
    LOG(WARNING) << kTag << " " << what << ", close and reconnect" << ", status=" << statusName(m_status.load())
                 << ", proxy=" << proxyText();
    stopKeepPing();
    stopPingCheck();
    releaseClient(m_tcpClient);
    m_tcpBiz->resetTcpClient();
    setStatusDirect(CS_INIT, reason);
    return connect(true);
}

bool SignalService::onPingCheckTimeout() { return reconnectDeadLink("onPingCheckTimeout", "ping_check_timeout"); }

bool SignalService::onSocketDisconnected() {
    return reconnectDeadLink("onSocketDisconnected", "socket_disconnected");
}

// Needs no cleanup of its own, since connect(true) stops the loops and releases both clients.
bool SignalService::forceReconnect(const std::string& reason) {
    LOG(WARNING) << kTag << " forceReconnect requested, reason=" << reason;
    return connect(true);
}

// Clears the flag, moves the generation and then wakes the sleepers; the other stop functions
// follow the same order. It does not wait for the thread. The new generation also voids actions
// the loop has already posted, and tells a thread that is still leaving apart from the next loop.
void SignalService::stopKeepPing() {
    m_pingLoop.store(false);
    ++m_keepPingGen;
    m_threads.wake();
}

void SignalService::stopPingCheck() {
    m_pingCheckActive.store(false);
    ++m_pingCheckGen;
    m_heartbeatMissCount.store(0);
    m_threads.wake();
}

void SignalService::stopMonitor() {
    m_monitorActive.store(false);
    ++m_monitorGen;
    m_threads.wake();
}

// Resets both measures of silence: the miss count read by the ping-check and the reply time read
// by the monitor. Resetting one alone would let the other close a link that has just been taken
// back.
void SignalService::resetHeartbeatCounters() {
    m_heartbeatMissCount.store(0);
    m_lastPingReplyTime.store(nowNs());
}

// Returns to CS_WORKKING on a link that never went down, after a search for a better proxy had
// moved the status on. The ping loop usually still runs then; if it had stopped, it is started
// again together with the ping-check.
void SignalService::resumeWorking(const char* reason) {
    setStatusDirect(CS_WORKKING, reason);
    resetHeartbeatCounters();
    if (!m_pingLoop.load()) {
        keepPing();
        startPingCheckTimer();
    }
}

// The content of the message does not matter: its arrival proves that the link carries data both
// ways. It may run outside the UI thread, so it must keep to atomics.
bool SignalService::onPing(pb::Ping*) {
    m_heartbeatMissCount.store(0);
    m_lastPingReplyTime.store(nowNs());
    return true;
}

// ---------------------------------------------------------------------------
// Connect, login and errors

void SignalService::onConnected() {
    // TCP is up, but the link is not yet usable: CS_WORKKING has to wait for the LoginRes. During
    // a switch the business layer still uses the old link.
    setStatus(CS_CONNECTED);
    m_statusTime.store(nowNs());
    // The client may have been released before this report was handled; there is nothing to log in
    // on then.
    if (!m_tcpClient) return;
    LOG(INFO) << kTag << " TCP connected, send LoginReq" << ", ip=" << m_tcpClient->ip()
              << ", port=" << m_tcpClient->port() << ", has_old_client=" << (m_oldTcpClient ? 1 : 0);
    std::pair<int64_t, std::string> credentials;
    // Functions given in the options replace the global login data and configuration. Each is
    // asked anew for every connection, so a renewed token is picked up at the next reconnect.
    if (m_options.loginCredentials) {
        credentials = m_options.loginCredentials();
    } else {
        const auto& login = DataService::instance().loginData;
        credentials = {login.uid, login.token};
    }
    const auto& config = AppConfig::instance();
    const std::string deviceType = m_options.deviceType ? m_options.deviceType() : config.loginDevice;
    const std::string platform = m_options.platform ? m_options.platform() : config.clientPlatform;
    const std::string version = m_options.fullVersion ? m_options.fullVersion() : config.getFullVersion();
    // The token travels in clear on this link because the proxies read it so;
    // it never reaches a log.
    const auto req = vlsignal::makeLoginReq(credentials.first, credentials.second, deviceType, platform, version);
    m_tcpClient->sendMsg(kLoginReqCmd, req);
    // Limits the wait for the answer. The monitor does not cover a fresh login, as it takes no
    // action in CS_CONNECTED while the ping loop is off.
    startLoginTimer();
}

void SignalService::stopLoginTimer() {
    m_loginTimerActive.store(false);
    ++m_loginTimerGen;
    m_threads.wake();
}

void SignalService::startLoginTimer() {
    stopLoginTimer();
    const uint64_t gen = ++m_loginTimerGen;
    m_loginTimerActive.store(true);
    LOG(INFO) << kTag << " login timeout timer START, gen=" << gen << ", proxy=" << proxyText();
    const auto deadline = SteadyClock::now() + m_options.timings.loginTimeout;
    m_threads.start("sig_login", [this, gen, deadline] {
        auto current = [this, gen] { return m_loginTimerActive.load() && m_loginTimerGen.load() == gen; };
        if (!m_threads.sleepUntil(deadline, current)) return;
        LOG(WARNING) << kTag << " LoginReq timeout 2s, gen=" << gen;
        post([this, gen, current] {
            // The LoginRes may have been handled between the deadline and this action; it has then
            // moved the timer generation, and the link must stay.
            if (current() && m_status.load() != CS_WORKKING) {
                onLoginTimeout();
            } else {
                LOG(INFO) << kTag << " skip stale login timeout, gen=" << gen << ", status=" << statusName(m_status.load());
            }
        });
    });
}

void SignalService::onLoginTimeout() {
    LOG(WARNING) << kTag << " onLoginTimeout, close and reconnect" << ", status=" << statusName(m_status.load())
                 << ", proxy=" << proxyText() << ", has_old_client=" << (m_oldTcpClient ? 1 : 0);
    releaseClient(m_tcpClient);
    // With no live old link there is nothing to fall back to, so the search starts from the
    // beginning.
    if (!isAlive(m_oldTcpClient)) {
        m_tcpBiz->resetTcpClient();
        setStatusDirect(CS_INIT, "login_timeout");
        connect(true);
        return;
    }
    LOG(INFO) << kTag << " LoginReq timeout on new proxy, fallback to old connection" << ", old="
              << m_oldTcpClient->ip() << ":" << m_oldTcpClient->port();
    // The old link is still logged in, so it needs no new LoginReq and goes straight back to
    // CS_WORKKING.
    adoptClient(std::move(m_oldTcpClient));
    m_oldTcpClient.reset();
    setStatusDirect(CS_WORKKING, "fallback_old_on_login_timeout");
    resetHeartbeatCounters();
    // Does nothing if the heartbeat kept running on the old link during the switch, and starts it
    // if it had stopped.
    keepPing();
    startPingCheckTimer();
}

bool SignalService::onLoginRes(pb::LoginRes* msg) {
    if (m_lifetime->stopped.load() || !msg) return true;
    // The answer may have waited in the UI queue while its link was released
    // (sign-out, cleanup): it must not declare a link working that is gone.
    if (!m_tcpClient) {
        LOG(WARNING) << kTag << " LoginRes without a connection, dropped, errcode=" << msg->errcode()
                     << ", status=" << statusName(m_status.load());
        return true;
    }
    // The answer names the link it came from. One of a link that has been
    // replaced while the answer waited in the UI queue (its login timed out
    // and the old link came back, or a newer connect began) must not act on
    // the current link: a refusal would close it and sign the user out.
    const uint64_t source = vlsignal::dispatchSource();
    if (source != 0 && source != m_tcpClient->serial()) {
        LOG(WARNING) << kTag << " LoginRes from a replaced connection, dropped, errcode=" << msg->errcode()
                     << ", status=" << statusName(m_status.load()) << ", proxy=" << proxyText();
        return true;
    }
    // Placed after the checks above: an answer that is dropped must not switch off the timer
    // guarding the current link's own login.
    stopLoginTimer();
    if (msg->errcode() != 0) {
        LOG(ERROR) << kTag << " LoginRes FAILED, errcode=" << msg->errcode() << ", errmsg=" << msg->errmsg()
                   << ", status=" << statusName(m_status.load()) << ", proxy=" << proxyText();
        // This status schedules no reconnect, so the refused credentials are not sent again by a
        // timer before the sign-out below.
        setStatus(CS_LOGIN_FAILD);
        if (m_tcpClient) m_tcpClient->close();
        // The bus is synchronous: this service's own handler disconnects
        // within the publish, ending in CS_INIT.
        EventService::instance()->publishLoginOutEvent(0);
        return true;
    }
    LOG(INFO) << kTag << " LoginRes SUCCESS, uid=" << msg->uid() << ", status=" << statusName(m_status.load())
              << ", proxy=" << proxyText() << ", has_old_client=" << (m_oldTcpClient ? 1 : 0);
    // A uid of 0 or less leaves the one set earlier in place.
    if (msg->uid() > 0) m_tcpBiz->setUid(msg->uid());
    if (m_oldTcpClient) {
        LOG(INFO) << kTag << " seamless switch COMPLETE: close old connection" << ", old=" << m_oldTcpClient->ip()
                  << ":" << m_oldTcpClient->port() << ", new="
                  << (m_tcpClient ? m_tcpClient->ip() + ":" + std::to_string(m_tcpClient->port()) : std::string(":0"));
        // The business layer gets the new client before the old one is closed, so new requests
        // have a working link throughout and none joins the queue that is being drained.
        m_tcpBiz->setTcpClient(m_tcpClient);
        std::shared_ptr<TcpClient> old = std::move(m_oldTcpClient);
        m_oldTcpClient.reset();
        closeWhenWritten(std::move(old));
    } else {
        m_tcpBiz->setTcpClient(m_tcpClient);
    }
    setStatus(CS_WORKKING);
    ++m_reconnectGeneration;  // a pending reconnect or probe result is now stale
    // After a switch the loop is usually still running and is left alone: its pings go through
    // m_tcpBiz and so move to the new link without a restart.
    keepPing();
    startPingCheckTimer();
    startConnectionMonitor();

    auto event = makeRef<SignelConnectEvent>();
    event->m_code = 0;
    event->m_message = msg->errmsg();
    // The bus is given a plain pointer; `event` holds the reference until publish has returned.
    EventService::instance()->publish(event.get());
    return true;
}

// Handles a failure of the current client and of a connection thread that did not start. If an old
// link is still alive it takes over, no close event is published and no reconnect is scheduled.
// Otherwise everything is released and CS_CLOSED schedules the next attempt.
void SignalService::onError(int code, const std::string& message) {
    LOG(ERROR) << kTag << " onError code=" << code << ", msg=" << message << ", status=" << statusName(m_status.load())
               << ", proxy=" << proxyText() << ", has_old_client=" << (m_oldTcpClient ? 1 : 0);
    // The loops stop first, so they cannot report the same failure again. This may also stop a
    // heartbeat that was serving the old link, which is why the fallback below starts it anew.
    stopLoginTimer();
    stopKeepPing();
    stopPingCheck();
    if (m_oldTcpClient && isAlive(m_oldTcpClient)) {
        LOG(INFO) << kTag << " new connect fail, fallback to old connection" << ", old=" << m_oldTcpClient->ip() << ":"
                  << m_oldTcpClient->port();
        adoptClient(std::move(m_oldTcpClient));
        m_oldTcpClient.reset();
        setStatusDirect(CS_WORKKING, "fallback_old_on_error");
        resetHeartbeatCounters();
        keepPing();
        startPingCheckTimer();
        return;
    }
    if (m_oldTcpClient) {
        LOG(WARNING) << kTag << " new connect fail and old dead, cleanup + reconnect";
        releaseClient(m_oldTcpClient);
    }
    releaseClient(m_tcpClient);
    setStatus(CS_CLOSED);
    m_tcpBiz->resetTcpClient();
    // Published last, so a handler that asks the service already finds CS_CLOSED and no client.
    EventService::instance()->publishSignelCloseEvent(code, message);
}

// Returns true when an attempt was started, is already running or is not needed, and false when
// the service is stopped or nobody is signed in. True does not mean connected: the outcome arrives
// later through onLoginRes, onLoginTimeout or onError. `force` drops a working link and also
// overrides an attempt in progress.
bool SignalService::connect(bool force) {
    const int64_t uid = UserService::instance().current_uid();
    LOG(INFO) << kTag << " connect() enter, force=" << (force ? 1 : 0) << ", status=" << statusName(m_status.load())
              << ", proxy=" << proxyText() << ", socket_alive=" << (isAlive(m_tcpClient) ? 1 : 0)
              << ", logged_in=" << (uid > 0 ? 1 : 0);
    if (m_lifetime->stopped.load()) {
        LOG(WARNING) << kTag << " connect() abort: service stopped";
        return false;
    }
    bool cleanup = force;
    if (!force && m_status.load() == CS_WORKKING) {
        if (isAlive(m_tcpClient)) {
            LOG(INFO) << kTag << " connect() skip: already WORKING and socket alive";
            return true;
        }
        // The status says working but the socket is dead, so the remains must go even without
        // `force`.
        cleanup = true;
    }
    if (cleanup) {
        LOG(WARNING) << kTag << " connect(): " << (force ? "force reconnect requested" : "WORKING but socket dead")
                     << ", cleanup and reconnect" << ", has_client=" << (m_tcpClient ? 1 : 0);
        stopKeepPing();
        stopPingCheck();
        stopLoginTimer();
        releaseClient(m_oldTcpClient);
        releaseClient(m_tcpClient);
        m_tcpBiz->resetTcpClient();
        setStatusDirect(CS_INIT, force ? "force_reconnect" : "working_but_socket_dead");
        // Voids waiting reconnect timers, list answers and probe results of the attempt just
        // dropped. It has to come before the list is requested below, because that request records
        // the current generation.
        ++m_reconnectGeneration;
    }
    if (!force && isBusy(m_status.load())) {
        LOG(INFO) << kTag << " connect() skip: busy status=" << statusName(m_status.load());
        return true;
    }
    // Checked after the cleanup, so a forced reconnect without a user still ends with both clients
    // released and the status at CS_INIT.
    if (uid < 1) {
        LOG(WARNING) << kTag << " connect() abort: not logged in";
        return false;
    }
    // Set before the request goes out, because a request that cannot be run may be answered before
    // the call returns; its CS_FAIL would otherwise be overwritten here.
    setStatus(CS_QUERY_LIST);
    const int32_t gameStatus = m_options.localGameStatus ? m_options.localGameStatus() : 0;
    // 1 and values from 6 upwards ask for the best list; 0, 2 to 5 and negative values take the
    // default list. Without a function the value is 0.
    if (gameStatus == 1 || gameStatus > 5) {
        LOG(INFO) << kTag << " connect() path=switchToBest, game_status=" << gameStatus;
        switchToBest();
    } else {
        LOG(INFO) << kTag << " connect() path=switchToDefault, game_status=" << gameStatus;
        switchToDefault();
    }
    return true;
}

void SignalService::setLocalGameStatus(std::function<int32_t()> localGameStatus) {
    m_options.localGameStatus = std::move(localGameStatus);
}

// Ends the link for good until something calls connect again: loops and login timer stop, both
// clients are released, and no reconnect is scheduled. Calling it without a link does no more than
// move the generations.
bool SignalService::disconnect() {
    LOG(INFO) << kTag << " disconnect() enter, status=" << statusName(m_status.load()) << ", proxy=" << proxyText()
              << ", has_old_client=" << (m_oldTcpClient ? 1 : 0);
    stopKeepPing();
    stopLoginTimer();
    stopPingCheck();
    stopMonitor();
    // Without this, a list answer, probe result or reconnect timer still on its way would open a
    // new link after the sign-out.
    ++m_reconnectGeneration;
    if (m_oldTcpClient) {
        LOG(INFO) << kTag << " disconnect: close old_tcp_client" << ", ip=" << m_oldTcpClient->ip()
                  << ", port=" << m_oldTcpClient->port();
        releaseClient(m_oldTcpClient);
    }
    if (m_tcpClient) {
        LOG(INFO) << kTag << " disconnect: close tcp_client" << ", ip=" << m_tcpClient->ip()
                  << ", port=" << m_tcpClient->port();
        releaseClient(m_tcpClient);
    }
    m_tcpBiz->resetTcpClient();
    setStatusDirect(CS_INIT, "disconnect");
    return true;
}

bool SignalService::onLoginEvent(LoginEvent* event) {
    if (event->m_code != 0) {
        LOG(WARNING) << kTag << " onLoginEvent failed, code=" << event->m_code
                     << ", status=" << statusName(m_status.load());
        return true;
    }
    LOG(INFO) << kTag << " onLoginEvent success, uid=" << event->m_uid << ", status=" << statusName(m_status.load())
              << ", start connect";
    if (event->m_uid > 0) m_tcpBiz->setUid(event->m_uid);
    // Not forced, so a repeated login event leaves a working link or a running attempt as it is.
    connect(false);
    return true;
}

bool SignalService::onLoginOutEvent(LoginOutEvent*) {
    LOG(INFO) << kTag << " onLoginOutEvent, status=" << statusName(m_status.load()) << ", proxy=" << proxyText();
    stopKeepPing();
    stopPingCheck();
    stopMonitor();
    // Stops the same loops once more, which merely moves their generations on, and also covers the
    // login timer and the clients.
    disconnect();
    return true;
}

// ---------------------------------------------------------------------------
// The default proxy list

bool SignalService::switchToBest() {
    LOG(INFO) << kTag << " switchToBest START, status=" << statusName(m_status.load()) << ", proxy=" << proxyText();
    // Travels with the request, so that the answer can be matched against the generation valid
    // when it arrives.
    const uint64_t gen = m_reconnectGeneration.load();
    std::weak_ptr<Lifetime> weak = m_lifetime;
    // As with the default list: every answer is handled on the UI thread.
    HttpBiz::instance().configsBestProxyList([this, weak, gen](int code, const std::string& body) {
        utils::runOnUiThreadNowOrPost([this, weak, gen, code, body] {
            auto life = weak.lock();
            if (!life || life->stopped.load()) return;
            onBestProxyListResult(gen, code, body);
        });
    });
    return true;
}

// Each way of failing, from an HTTP error to an empty list, ends in switchToBestFallback with its
// own reason, which goes to the log and becomes the reason of the status change.
void SignalService::onBestProxyListResult(uint64_t requestGen, int code, const std::string& body) {
    if (requestGen != m_reconnectGeneration.load()) {
        LOG(INFO) << kTag << " ignore stale best_proxy_list answer, request_gen=" << requestGen
                  << ", current_gen=" << m_reconnectGeneration.load() << ", code=" << code;
        return;
    }
    if (code != 200) {
        LOG(ERROR) << kTag << " switchToBest COMPLETE: HTTP error code=" << code;
        switchToBestFallback("best_list_http_err");
        return;
    }
    RESULT_CONFIGS_BEST_PROXY_LIST best;
    if (!parseConfigsBestProxyList(body, best)) {
        LOG(ERROR) << kTag << " switchToBest COMPLETE: parse best_proxy_list failed";
        switchToBestFallback("best_list_parse_err");
        return;
    }
    LOG(INFO) << kTag << " best_proxy_list HTTP ok" << ", errcode=" << best.errcode << ", errmsg=" << best.errmsg
              << ", is_optimal=" << (best.is_optimal ? 1 : 0) << ", proxy_count=" << best.data.size()
              << ", status=" << statusName(m_status.load());
    if (best.errcode != 0) {
        LOG(ERROR) << kTag << " switchToBest COMPLETE: biz errcode=" << best.errcode;
        switchToBestFallback("best_list_biz_err");
        return;
    }
    // Being told that the proxy is already the best one helps only while the link is up; with a
    // dead one the listed addresses are probed.
    if (best.is_optimal && isAlive(m_tcpClient)) {
        LOG(INFO) << kTag << " switchToBest COMPLETE: already optimal, keep current" << ", ip=" << m_tcpClient->ip()
                  << ", port=" << m_tcpClient->port();
        resumeWorking("best_list_already_optimal");
        return;
    }
    if (best.data.empty()) {
        LOG(INFO) << kTag << " best_proxy_list is empty (is_optimal=" << (best.is_optimal ? 1 : 0) << "), fallback";
        switchToBestFallback("best_list_empty");
        return;
    }
    for (size_t i = 0; i < best.data.size(); ++i) {
        LOG(INFO) << kTag << " best_proxy[" << i << "]=" << best.data[i].ip << ":" << best.data[i].port;
    }
    setStatus(CS_PING_LIST);
    // The probe takes the other list type, so the entries are copied into a shared list, which
    // also stays valid on the probe thread after this function has returned.
    auto list = std::make_shared<RESULT_CONFIGS_PROXY_LIST>();
    list->data = best.data;
    spawnProbeThread(list);
}

// Keeps the current link if it is alive, else brings back the old one, else asks for the default
// list. A failed search for a better proxy therefore never costs a link that still works.
void SignalService::switchToBestFallback(const char* reason) {
    if (isAlive(m_tcpClient)) {
        LOG(INFO) << kTag << " switchToBest keep current active connection, reason=" << reason
                  << ", ip=" << m_tcpClient->ip() << ", port=" << m_tcpClient->port();
    } else if (isAlive(m_oldTcpClient)) {
        LOG(INFO) << kTag << " switchToBest restore old_tcp_client, reason=" << reason
                  << ", ip=" << m_oldTcpClient->ip() << ", port=" << m_oldTcpClient->port();
        adoptClient(std::move(m_oldTcpClient));
        m_oldTcpClient.reset();
    } else {
        LOG(WARNING) << kTag << " switchToBest has no active connection (reason=" << reason
                     << "), fallback to default proxy_list";
        setStatusDirect(CS_QUERY_LIST, reason);
        switchToDefault();
        return;
    }
    resumeWorking(reason);
}

void SignalService::spawnProbeThread(std::shared_ptr<const RESULT_CONFIGS_PROXY_LIST> list) {
    LOG(INFO) << kTag << " spawn probe thread (best_list), count=" << list->data.size();
    spawnProbe(std::move(list), true);
}

// Returns what HttpBiz returned for the request. The outcome itself arrives in onProxyListResult.
int SignalService::switchToDefault() {
    LOG(INFO) << kTag << " switchToDefault START, status=" << statusName(m_status.load()) << ", proxy=" << proxyText();
    const uint64_t gen = m_reconnectGeneration.load();
    std::weak_ptr<Lifetime> weak = m_lifetime;
    // Answers arrive on the UI thread; a request that cannot be run reports
    // -1 on whatever thread found out, so every answer is re-posted there.
    return HttpBiz::instance().configsProxyList([this, weak, gen](int code, const std::string& body) {
        utils::runOnUiThreadNowOrPost([this, weak, gen, code, body] {
            auto life = weak.lock();
            if (!life || life->stopped.load()) return;
            onProxyListResult(gen, code, body);
        });
    });
}

void SignalService::onProxyListResult(uint64_t requestGen, int code, const std::string& body) {
    // A disconnect or cleanup since the request makes its answer meaningless:
    // acting on it would reconnect a user who has signed out.
    if (requestGen != m_reconnectGeneration.load()) {
        LOG(INFO) << kTag << " ignore stale proxy_list answer, request_gen=" << requestGen
                  << ", current_gen=" << m_reconnectGeneration.load() << ", code=" << code;
        return;
    }
    if (code != 200) {
        LOG(ERROR) << kTag << " switchToDefault HTTP error code=" << code;
        // There is no further list to fall back to, so this failure and the two below end in
        // CS_FAIL, which schedules a new attempt.
        setStatus(CS_FAIL);
        return;
    }
    auto list = std::make_shared<RESULT_CONFIGS_PROXY_LIST>();
    if (!parseConfigsProxyList(body, *list)) {
        LOG(ERROR) << kTag << " switchToDefault parse proxy_list failed";
        setStatus(CS_FAIL);
        return;
    }
    LOG(INFO) << kTag << " proxy_list HTTP ok" << ", errcode=" << list->errcode << ", errmsg=" << list->errmsg
              << ", proxy_count=" << list->data.size() << ", status=" << statusName(m_status.load());
    if (list->errcode != 0) {
        LOG(ERROR) << kTag << " switchToDefault biz errcode=" << list->errcode << " errmsg=" << list->errmsg;
        setStatus(CS_FAIL);
        return;
    }
    for (size_t i = 0; i < list->data.size(); ++i) {
        LOG(INFO) << kTag << " default_proxy[" << i << "]=" << list->data[i].ip << ":" << list->data[i].port;
    }
    // Applies when the link is working by the time the answer is handled. On a listed, live proxy
    // there is nothing to do. The other cases just log why and go on to the probe, where
    // applyBestProxy decides what happens to the link.
    if (m_status.load() == CS_WORKKING && m_tcpClient) {
        const std::string ip = m_tcpClient->ip();
        const uint16_t port = m_tcpClient->port();
        bool listed = false;
        for (const auto& entry : list->data) {
            if (entry.ip == ip && entry.port == port) listed = true;
        }
        const bool alive = isAlive(m_tcpClient);
        if (listed && alive) {
            LOG(INFO) << kTag << " switchToDefault COMPLETE: already on default proxy" << ", ip=" << ip
                      << ", port=" << port;
            return;
        }
        if (listed) {
            LOG(WARNING) << kTag << " on default proxy but socket dead, will reconnect" << ", ip=" << ip
                         << ", port=" << port;
        } else if (alive) {
            LOG(INFO) << kTag << " switchToDefault: current not in default list, will reconnect" << ", ip=" << ip
                      << ", port=" << port;
        }
    }
    setStatus(CS_PING_LIST);
    spawnProbe(list, false);
}

// Expects to be called on the UI thread, since a failed start is handled on the spot instead of
// being posted.
void SignalService::spawnProbe(std::shared_ptr<const RESULT_CONFIGS_PROXY_LIST> list, bool fromBestList) {
    // The generation this probe belongs to: anything that moves it before the
    // result is applied makes the result stale.
    const uint64_t gen = m_reconnectGeneration.load();
    PingChecker::Timings timings = m_options.timings.probe;
    // Lets a running probe end early during a shutdown, which would otherwise have to wait for it
    // in the join.
    timings.cancelled = [this] { return m_threads.stopping(); };
    const bool started = m_threads.start("sig_probe", [this, list, fromBestList, gen, timings] {
        LOG(INFO) << kTag << " probe START in thread, proxy_count=" << list->data.size()
                  << ", from_best_list=" << (fromBestList ? 1 : 0) << ", status=" << statusName(m_status.load());
        auto best = std::make_shared<PingChecker::Address>();
        best->avg = -1;
        // An empty list skips the probe and is treated like one in which no address answered.
        if (!list->data.empty() && PingChecker::findBestAddress(list, best, timings)) {
            LOG(INFO) << kTag << " probe SUCCESS, best=" << best->ip << ":" << best->port << ", avg=" << best->avg
                      << "ms";
            post([this, gen, best] { applyBestProxy(gen, best); });
        } else {
            post([this, fromBestList, gen] { onProbeFailed(fromBestList, gen); });
        }
    });
    if (!started) onProbeFailed(fromBestList, gen);
}

void SignalService::applyBestProxy(uint64_t gen, std::shared_ptr<PingChecker::Address> target) {
    const uint64_t current = m_reconnectGeneration.load();
    if (gen != current) {
        LOG(INFO) << kTag << " ignore stale probe result, probe_gen=" << gen << ", current_gen=" << current;
        return;
    }
    const bool alive = isAlive(m_tcpClient);
    LOG(INFO) << kTag << " apply best on UI, status=" << statusName(m_status.load()) << ", current=" << proxyText()
              << ", target=" << target->ip << ":" << target->port << ", socket_alive=" << (alive ? 1 : 0);
    // Compared as 32-bit numbers, so a listed port out of range cannot match by wrapping: 70000
    // stays 70000 and does not become 4464.
    const bool sameTarget =
        m_tcpClient && m_tcpClient->ip() == target->ip && static_cast<int32_t>(m_tcpClient->port()) == target->port;
    if (sameTarget && alive) {
        LOG(INFO) << kTag << " already on target proxy, skip reconnect" << ", ip=" << target->ip
                  << ", port=" << target->port;
        resumeWorking("same_proxy_alive");
        return;
    }
    if (sameTarget) {
        LOG(WARNING) << kTag << " same proxy but socket dead, will reconnect" << ", ip=" << target->ip
                     << ", port=" << target->port;
    }
    const int status = m_status.load();
    // CS_PING_LIST is the usual status here, as the search itself has set it. A live link in any
    // other status is closed before the new connection starts.
    if (alive && (status == CS_WORKKING || status == CS_PING_LIST)) {
        // The working link keeps carrying requests and the heartbeat (the
        // business layer still holds it) until the new one has logged in; its
        // own reports no longer reach the service.
        if (m_oldTcpClient && m_oldTcpClient != m_tcpClient) releaseClient(m_oldTcpClient);
        m_oldTcpClient = std::move(m_tcpClient);
        m_oldTcpClient->clearListener(this);
        LOG(INFO) << kTag << " seamless switch: save old connection" << ", old=" << m_oldTcpClient->ip() << ":"
                  << m_oldTcpClient->port() << ", status=" << statusName(status);
    } else if (m_tcpClient) {
        LOG(INFO) << kTag << " close existing before new connect" << ", ip=" << m_tcpClient->ip()
                  << ", port=" << m_tcpClient->port() << ", status=" << statusName(status);
        releaseClient(m_tcpClient);
    }
    m_tcpClient.reset();
    // From here the old link has three ways to go: onLoginRes closes it after its queue has been
    // written, while onLoginTimeout and onError bring it back if it is still alive.
    startConnection(*target);
}

void SignalService::onProbeFailed(bool fromBestList, uint64_t gen) {
    // A newer attempt, a disconnect or a scheduled reconnect has taken over, so this failure no
    // longer concerns the current state.
    if (gen != m_reconnectGeneration.load()) return;
    LOG(ERROR) << kTag << " probe FAILED, from_best_list=" << (fromBestList ? 1 : 0)
               << ", status=" << statusName(m_status.load()) << ", current=" << proxyText();
    if (isAlive(m_tcpClient)) {
        LOG(INFO) << kTag << " probe failed, keep current connection" << ", ip=" << m_tcpClient->ip()
                  << ", port=" << m_tcpClient->port();
        resumeWorking("probe_fail_keep_current");
        return;
    }
    if (isAlive(m_oldTcpClient)) {
        adoptClient(std::move(m_oldTcpClient));
        m_oldTcpClient.reset();
        resumeWorking("probe_fail_restore_old");
        return;
    }
    // Happens at most once per search: the probe of the default list comes back with fromBestList
    // false and ends in CS_FAIL below, so the two lists cannot call each other in a circle.
    if (fromBestList) {
        LOG(WARNING) << kTag
                     << " best_proxy_list probe failed with no active connection, fallback to default proxy_list";
        setStatusDirect(CS_QUERY_LIST, "best_probe_fail_fallback_default");
        switchToDefault();
        return;
    }
    setStatus(CS_FAIL);
}
