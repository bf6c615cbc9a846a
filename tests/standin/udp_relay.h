// A UDP relay between clients and one server, standing in for the service's
// media relays. Each client address gets its own upstream socket, so the
// server sees one peer per client. Each direction has its own impairments:
// seeded loss, delay with jitter, reordering, duplication, bit flips, a rate
// limit with a bottleneck queue, a size above which datagrams are lost, and a
// black hole switched on command.
//
// Threads: one relay thread does all socket work; configure() and the other
// calls may come from any thread (m_mutex guards the settings and counters).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlstandin {

enum class RelayDirection { ToServer = 0, ToClient = 1 };

struct RelayPathConfig {
    double lossPercent = 0;
    std::chrono::microseconds delay{0};
    std::chrono::microseconds jitter{0};     // uniform +/- around the delay
    double reorderPercent = 0;               // held back by reorderHold, so later ones overtake
    std::chrono::microseconds reorderHold{3000};
    // Above reorderHold: each held datagram waits a uniform time between the
    // two (Wi-Fi and mobile links hold some datagrams for tens of ms).
    std::chrono::microseconds reorderHoldMax{0};
    double duplicatePercent = 0;
    // A duplicate leaves a uniform time up to this after its original (0:
    // with it).
    std::chrono::microseconds duplicateGapMax{0};
    // A datagram picked at this rate leaves with one of its bits inverted (a
    // seeded position), the damage a faulty NIC, router or driver does.
    double bitFlipPercent = 0;
    uint64_t rateBytesPerSec = 0;            // 0: no limit
    size_t queueLimitBytes = 256 * 1024;     // bottleneck queue under a rate limit
    bool blackHole = false;
    // Datagrams longer than this are lost (0: none): the large pieces of a
    // stream stop while the small datagrams (pings, acknowledgements, short
    // messages) still pass, so the link stays up and its channel stuck.
    size_t dropLongerThan = 0;
    // The first markedLosses datagrams that carry these bytes (anywhere in
    // the datagram) are lost: one piece lost again and again. The relay
    // keeps the time of every datagram that carries them (markerSightings).
    std::string marker;
    int markedLosses = 0;
    // Datagrams this picks are lost (unset: none): a loss by what a
    // datagram carries, which the relay itself does not read. Called on the
    // relay thread.
    std::function<bool(const std::vector<uint8_t>&)> lose;
};

struct RelayCounters {
    uint64_t forwarded = 0;
    uint64_t lost = 0;        // seeded loss, black hole and full bottleneck queue
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t flipped = 0;     // forwarded with one bit inverted
};

class UdpRelay {
public:
    // Forwards to serverHost:serverPort (numeric IPv4); listens on 127.0.0.1.
    UdpRelay(const std::string& serverHost, uint16_t serverPort, uint32_t seed);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    uint16_t port() const { return m_port; }
    void configure(RelayDirection direction, const RelayPathConfig& config);
    void configureBoth(const RelayPathConfig& config);
    void setBlackHole(bool on);  // both directions
    RelayCounters counters(RelayDirection direction) const;
    // When each datagram carrying the direction's marker came in, lost or not.
    std::vector<std::chrono::steady_clock::time_point> markerSightings(RelayDirection direction) const;
    // The next datagram in `direction` leaves as `rewrite` makes it of the
    // original, once: a crafted datagram in the place of a real one.
    void rewriteNext(RelayDirection direction, std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> rewrite);

private:
    struct Datagram;
    struct Session;
    void run();
    // Heap order: the earliest release first, then arrival order.
    static bool later(const std::unique_ptr<Datagram>& a, const std::unique_ptr<Datagram>& b);
    void admit(RelayDirection direction, int fd, const void* to, unsigned toLength, std::vector<uint8_t> bytes);

    int m_clientFd = -1;
    int m_stopFd = -1;
    uint16_t m_port = 0;
    std::vector<uint8_t> m_serverAddr;  // sockaddr_in

    mutable std::mutex m_mutex;
    RelayPathConfig m_config[2];
    RelayCounters m_counters[2];
    std::vector<std::chrono::steady_clock::time_point> m_markerSightings[2];
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> m_rewrite[2];  // guarded by m_mutex

    // Relay thread only.
    std::map<std::string, std::unique_ptr<Session>> m_sessions;  // by client address bytes
    std::vector<std::unique_ptr<Datagram>> m_scheduled;          // heap by release time
    std::chrono::steady_clock::time_point m_busyUntil[2];
    uint64_t m_rng;
    uint64_t m_sequence = 0;
    std::thread m_thread;
};

}  // namespace vlstandin
