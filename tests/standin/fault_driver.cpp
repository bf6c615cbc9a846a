/*
 * A seeded generator decides on a background thread when a link breaks, which one and how. Each
 * round waits a random gap and lists the open links that began with a login; if there are some, it
 * applies the drawn fault through the proxy and records it when the proxy reports success. The
 * lock covers the stop flag and the record, and is not held while a fault is applied.
 */
#include "standin/fault_driver.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "cloudgame_client.pb.h"

namespace standin {

const char* FaultDriver::kindName(Kind kind) {
    switch (kind) {
        case Kind::KillFin: return "kill-fin";
        case Kind::KillRst: return "kill-rst";
        case Kind::Stall: return "stall";
        case Kind::Reset: return "reset";
    }
    return "?";
}

uint64_t FaultDriver::seedFromEnvironment() {
    // An empty variable counts as unset, and text that is no number gives seed 0.
    if (const char* env = std::getenv("VL_FAULT_SEED"); env && *env) return std::strtoull(env, nullptr, 10);
    std::random_device rd;
    return (uint64_t(rd()) << 32) | rd();
}

FaultDriver::FaultDriver(std::vector<SignalPeer*> proxies, Options options)
    : m_proxies(std::move(proxies)), m_options(options) {}

FaultDriver::~FaultDriver() { stop(); }

void FaultDriver::start() {
    std::printf("fault schedule seed=%llu (VL_FAULT_SEED=%llu repeats it)\n",
                static_cast<unsigned long long>(m_options.seed), static_cast<unsigned long long>(m_options.seed));
    std::fflush(stdout);
    // A second start without a stop would assign over a joinable thread, which ends the process.
    m_thread = std::thread([this] { run(); });
}

void FaultDriver::stop() {
    {
        // Set under the lock, so the notify cannot fall between the schedule thread's check of the
        // flag and its sleep and leave it waiting out the gap.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
    // Not joinable if start never ran or an earlier stop has joined, so the destructor may call
    // this again. A fault under way is finished first, its settling wait included.
    if (m_thread.joinable()) m_thread.join();
}

std::vector<FaultDriver::Fault> FaultDriver::faults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

void FaultDriver::run() {
    std::mt19937_64 rng(m_options.seed);
    std::uniform_int_distribution<int64_t> gap(m_options.minGap.count(), m_options.maxGap.count());
    // Both bounds are inclusive: 0 to 3 covers the four values of Kind and must grow with them.
    std::uniform_int_distribution<int> kind(0, 3);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // True means a stop was asked for, false that the gap has passed.
            if (m_cv.wait_for(lock, Ms(gap(rng)), [this] { return m_stopping; })) return;
        }
        // The client's links: open connections that began with a login.
        struct Target {
            size_t proxy;
            size_t conn;
        };
        std::vector<Target> targets;
        for (size_t p = 0; p < m_proxies.size(); ++p) {
            for (size_t c = 0; c < m_proxies[p]->connectionCount(); ++c) {
                if (m_proxies[p]->firstCmdId(c) == com::velarodn::proto::LOGIN_REQ && m_proxies[p]->connectionOpen(c)) {
                    targets.push_back({p, c});
                }
            }
        }
        // Drawn whether or not there is a target, so one seed gives one
        // sequence of choices.
        const Kind k = static_cast<Kind>(kind(rng));
        const uint64_t pick = rng();
        if (targets.empty()) continue;
        // With 5 targets a pick of 17 takes index 2.
        const Target t = targets[pick % targets.size()];
        SignalPeer& peer = *m_proxies[t.proxy];
        Fault f{Clock::now(), t.proxy, t.conn, peer.clientPort(t.conn), k};
        std::function<bool()> delivered;
        if (m_options.delivered) delivered = [&] { return m_options.delivered(f); };
        const Ms killWait = delivered ? m_options.settleLimit : m_options.killGrace;
        bool done = false;
        switch (k) {
            case Kind::KillFin: done = peer.kill(t.conn, SignalPeer::KillMode::Fin, killWait, delivered); break;
            case Kind::KillRst: done = peer.kill(t.conn, SignalPeer::KillMode::Rst, killWait, delivered); break;
            case Kind::Stall: done = peer.stall(t.conn); break;
            case Kind::Reset:
                if (delivered) {
                    const auto until = Clock::now() + m_options.settleLimit;
                    while (!delivered() && Clock::now() < until) std::this_thread::sleep_for(Ms(2));
                }
                done = peer.sendReset(t.conn);
                break;
        }
        if (!done) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_faults.push_back(f);
    }
}

}  // namespace standin
