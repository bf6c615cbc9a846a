// Breaks the links of several stand-in proxies on a seeded random schedule:
// every few hundred milliseconds it picks one open login connection (the
// client's link, not a probe) on any proxy and kills it (FIN or RST after
// reading what had arrived), stalls it, or resets it. The seed is printed, so
// a failing run is repeated by setting VL_FAULT_SEED.
//
// Threads: one schedule thread of its own; m_mutex guards the fault record.
// Each connection is faulted at most once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "standin/signal_peer.h"

namespace standin {

class FaultDriver {
public:
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::milliseconds;

    enum class Kind { KillFin, KillRst, Stall, Reset };
    static const char* kindName(Kind kind);

    struct Fault {
        Clock::time_point at;  // when it began (before the link was touched)
        size_t proxy = 0;      // index into the proxies given
        size_t conn = 0;       // the proxy's connection number
        uint16_t clientPort = 0;
        Kind kind = Kind::KillFin;
    };

    struct Options {
        uint64_t seed = 0;
        Ms minGap{150};
        Ms maxGap{450};
        Ms killGrace{20};
        // When set: true once everything the client had handed to the
        // fault's link before the fault began has reached the proxy (called
        // on the schedule thread). Kills read and resets wait until then,
        // settleLimit at most, before they cut the link, so how soon the
        // client's own thread writes (on a loaded machine, under a sanitizer)
        // does not decide what a fault loses. Unset, a kill reads killGrace
        // longer and a reset strikes at once.
        std::function<bool(const Fault&)> delivered;
        Ms settleLimit{3000};
    };

    // VL_FAULT_SEED when set, else a fresh random seed.
    static uint64_t seedFromEnvironment();

    FaultDriver(std::vector<SignalPeer*> proxies, Options options);
    ~FaultDriver();
    FaultDriver(const FaultDriver&) = delete;
    FaultDriver& operator=(const FaultDriver&) = delete;

    // Prints the seed and starts the schedule.
    void start();
    // Ends the schedule; no fault begins afterwards.
    void stop();
    std::vector<Fault> faults() const;

private:
    void run();

    std::vector<SignalPeer*> m_proxies;
    Options m_options;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopping = false;     // guarded by m_mutex
    std::vector<Fault> m_faults;  // guarded by m_mutex
};

}  // namespace standin
