/*
 * Carries datagrams between clients and the server on one thread, impairing them on the way. run()
 * polls the sockets and hands each datagram it reads to admit(), which either counts it as lost or
 * puts one or two copies on a heap with a release time; later turns of the loop send whatever is
 * due. The public calls share the settings, rewrites, counters and sightings with that thread
 * under m_mutex. Sessions, heap, queue times and random state have no lock of their own and must
 * stay with the relay thread while it runs.
 */
#include "standin/udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vlstandin {

using Clock = std::chrono::steady_clock;

// fd is borrowed from a Session or from the relay's client socket, so the session has to outlive
// its scheduled datagrams.
struct UdpRelay::Datagram {
    Clock::time_point release;
    uint64_t sequence;  // keeps equal release times in arrival order
    int fd;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
};

struct UdpRelay::Session {
    int upstreamFd = -1;
    sockaddr_in client{};
    ~Session() {
        if (upstreamFd >= 0) ::close(upstreamFd);
    }
};

namespace {

int udpSocket() {
    // Non-blocking, so the read loops in run() end with an error once a socket is drained instead
    // of hanging the only thread.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("relay: socket failed");
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // sin_port stays 0, which lets the kernel pick a free port.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        ::close(fd);
        throw std::runtime_error("relay: bind failed");
    }
    return fd;
}

}  // namespace

// The standard heap functions keep the largest element in front, so the comparison is turned
// round: of releases at 5 ms and 9 ms, the 9 ms one counts as smaller and the 5 ms one comes to
// the front.
bool UdpRelay::later(const std::unique_ptr<Datagram>& a, const std::unique_ptr<Datagram>& b) {
    if (a->release != b->release) return a->release > b->release;
    return a->sequence > b->sequence;
}

UdpRelay::UdpRelay(const std::string& serverHost, uint16_t serverPort, uint32_t seed) : m_rng(seed * 2654435761u + 1) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(serverPort);
    if (::inet_pton(AF_INET, serverHost.c_str(), &server.sin_addr) != 1)
        throw std::runtime_error("relay: server host must be a numeric IPv4 address");
    m_serverAddr.assign(reinterpret_cast<uint8_t*>(&server), reinterpret_cast<uint8_t*>(&server) + sizeof server);
    m_clientFd = udpSocket();
    // The kernel chose the port, so it has to be read back before port() can report it.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(m_clientFd, reinterpret_cast<sockaddr*>(&bound), &length);
    m_port = ntohs(bound.sin_port);
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because run() uses the sockets and the server address at once.
    m_thread = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
    const uint64_t one = 1;
    // Makes m_stopFd readable, which wakes poll() without waiting for its timeout. Datagrams still
    // on the heap are dropped.
    [[maybe_unused]] ssize_t n = ::write(m_stopFd, &one, sizeof one);
    m_thread.join();
    // Must follow the join, since run() holds raw pointers to the sessions.
    m_sessions.clear();
    ::close(m_clientFd);
    ::close(m_stopFd);
}

void UdpRelay::configure(RelayDirection direction, const RelayPathConfig& config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Applies to datagrams admitted from now on. Those already scheduled keep their release times,
    // and marker sightings and the queue backlog carry over.
    m_config[static_cast<int>(direction)] = config;
}

void UdpRelay::configureBoth(const RelayPathConfig& config) {
    // The lock is taken twice, so a datagram may be admitted between the two changes.
    configure(RelayDirection::ToServer, config);
    configure(RelayDirection::ToClient, config);
}

void UdpRelay::rewriteNext(RelayDirection direction,
                           std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> rewrite) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rewrite[static_cast<int>(direction)] = std::move(rewrite);
}

void UdpRelay::setBlackHole(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Changes this flag alone, but a later configure() overwrites it with the flag in its own
    // config.
    m_config[0].blackHole = on;
    m_config[1].blackHole = on;
}

RelayCounters UdpRelay::counters(RelayDirection direction) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters[static_cast<int>(direction)];
}

std::vector<std::chrono::steady_clock::time_point> UdpRelay::markerSightings(RelayDirection direction) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_markerSightings[static_cast<int>(direction)];
}

void UdpRelay::admit(RelayDirection direction, int fd, const void* to, unsigned toLength, std::vector<uint8_t> bytes) {
    const int d = static_cast<int>(direction);
    // xorshift64*: the same seed gives the same impairments for the same traffic.
    auto uniform = [this] {
        m_rng ^= m_rng >> 12;
        m_rng ^= m_rng << 25;
        m_rng ^= m_rng >> 27;
        // The shift leaves 53 bits, and dividing by 2^53 gives a value from 0 up to but not
        // including 1. So a rate of 0 percent never hits and 100 percent always does.
        return static_cast<double>((m_rng * 2685821657736338717ull) >> 11) / 9007199254740992.0;
    };
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    const RelayPathConfig& c = m_config[d];
    RelayCounters& counters = m_counters[d];
    if (m_rewrite[d]) {
        // Runs before any loss is decided: the marker, size and lose checks see the rewritten
        // bytes, and a rewrite is used up even if its datagram is then lost. It is called with
        // m_mutex held, as c.lose is, so neither may call back into the relay's locking methods.
        bytes = m_rewrite[d](bytes);
        m_rewrite[d] = nullptr;
    }
    bool markedLoss = false;
    if (!c.marker.empty() &&
        std::search(bytes.begin(), bytes.end(), c.marker.begin(), c.marker.end()) != bytes.end()) {
        std::vector<Clock::time_point>& seen = m_markerSightings[d];
        // The size before this sighting is added is the number seen so far: with markedLosses at
        // 2, sightings 0 and 1 are lost and the third passes this check. max() keeps a negative
        // setting from turning into a huge unsigned limit.
        markedLoss = seen.size() < static_cast<size_t>(std::max(c.markedLosses, 0));
        seen.push_back(now);
    }
    // The order matters for repeatable runs: a marked loss or a black hole draws no random number,
    // while other datagrams draw one here even at 0 percent loss.
    if (markedLoss || c.blackHole || uniform() * 100.0 < c.lossPercent ||
        (c.dropLongerThan > 0 && bytes.size() > c.dropLongerThan) || (c.lose && c.lose(bytes))) {
        ++counters.lost;
        return;
    }
    Clock::time_point leave = now;
    if (c.rateBytesPerSec > 0) {
        // A bottleneck link: datagrams leave one after another at the rate;
        // one that would wait behind more than the queue limit is dropped.
        if (m_busyUntil[d] < now) m_busyUntil[d] = now;
        // The time until the link falls idle, turned into bytes: busy for another 50 ms at 100000
        // bytes per second means 5000 bytes queued.
        const double queuedBytes =
            std::chrono::duration<double>(m_busyUntil[d] - now).count() * static_cast<double>(c.rateBytesPerSec);
        if (queuedBytes + static_cast<double>(bytes.size()) > static_cast<double>(c.queueLimitBytes)) {
            ++counters.lost;
            return;
        }
        // The link stays busy for this datagram's own sending time too: 1000 bytes at that rate
        // add 10 ms, so it leaves 60 ms from now.
        m_busyUntil[d] += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes.size()) / static_cast<double>(c.rateBytesPerSec)));
        leave = m_busyUntil[d];
    }
    auto delay = std::chrono::duration_cast<Clock::duration>(c.delay);
    if (c.jitter.count() > 0)
        delay += std::chrono::duration_cast<Clock::duration>(c.jitter * (2.0 * uniform() - 1.0));
    // Jitter larger than the delay could otherwise release a datagram before it has left the
    // bottleneck.
    if (delay.count() < 0) delay = Clock::duration::zero();
    if (c.reorderPercent > 0 && uniform() * 100.0 < c.reorderPercent) {
        std::chrono::microseconds hold = c.reorderHold;
        // A hold of 3 ms with a maximum of 20 ms and a draw of 0.5 waits 11.5 ms. A maximum at or
        // below the hold leaves the hold fixed.
        if (c.reorderHoldMax > hold)
            hold += std::chrono::duration_cast<std::chrono::microseconds>((c.reorderHoldMax - hold) * uniform());
        delay += std::chrono::duration_cast<Clock::duration>(hold);
        ++counters.reordered;
    }
    if (c.bitFlipPercent > 0 && !bytes.empty() && uniform() * 100.0 < c.bitFlipPercent) {
        // In a 1200-byte datagram a draw of 0.5 picks bit 4800 of 9600, the lowest bit of byte
        // 600. Flipping comes before copying, so a duplicate carries the same damage.
        const size_t bit = static_cast<size_t>(uniform() * static_cast<double>(bytes.size() * 8)) % (bytes.size() * 8);
        bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ++counters.flipped;
    }
    const int copies = (c.duplicatePercent > 0 && uniform() * 100.0 < c.duplicatePercent) ? 2 : 1;
    if (copies == 2) ++counters.duplicated;
    ++counters.forwarded;
    for (int i = 0; i < copies; ++i) {
        auto datagram = std::make_unique<Datagram>();
        datagram->release = leave + delay;
        if (i == 1 && c.duplicateGapMax.count() > 0)
            datagram->release += std::chrono::duration_cast<Clock::duration>(c.duplicateGapMax * uniform());
        // Each copy takes its own number, so without a gap the original still leaves before its
        // duplicate.
        datagram->sequence = m_sequence++;
        datagram->fd = fd;
        std::memcpy(&datagram->to, to, std::min<size_t>(toLength, sizeof datagram->to));
        // Only the last copy may take the buffer; an earlier move would leave the duplicate empty.
        datagram->bytes = i + 1 == copies ? std::move(bytes) : bytes;
        m_scheduled.push_back(std::move(datagram));
        std::push_heap(m_scheduled.begin(), m_scheduled.end(), later);
    }
}

void UdpRelay::run() {
    // Larger than any UDP payload over IPv4, so no datagram is cut short.
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        // Send what is due.
        Clock::time_point now = Clock::now();
        while (!m_scheduled.empty() && m_scheduled.front()->release <= now) {
            std::pop_heap(m_scheduled.begin(), m_scheduled.end(), later);
            std::unique_ptr<Datagram> d = std::move(m_scheduled.back());
            m_scheduled.pop_back();
            ::sendto(d->fd, d->bytes.data(), d->bytes.size(), 0, reinterpret_cast<sockaddr*>(&d->to), sizeof d->to);
        }
        int timeoutMs = 100;
        if (!m_scheduled.empty()) {
            // Rounded up to whole milliseconds, 2300 microseconds becoming 3 ms. Rounding down
            // would make the loop spin through the last fraction before a release.
            const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(m_scheduled.front()->release - now);
            timeoutMs = static_cast<int>(std::max<int64_t>(0, (wait.count() + 999) / 1000));
        }
        // Rebuilt each turn: slot 0 is the stop signal, slot 1 the client socket, and slot s + 2
        // belongs to owners[s].
        std::vector<pollfd> fds;
        std::vector<Session*> owners;
        fds.push_back({m_stopFd, POLLIN, 0});
        fds.push_back({m_clientFd, POLLIN, 0});
        for (auto& entry : m_sessions) {
            fds.push_back({entry.second->upstreamFd, POLLIN, 0});
            owners.push_back(entry.second.get());
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0) continue;
        if (fds[0].revents & POLLIN) return;
        if (fds[1].revents & POLLIN) {
            // The cap keeps one busy socket from holding up the others and the sends that are due;
            // poll() reports what is left on the next turn.
            for (int i = 0; i < 256; ++i) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(m_clientFd, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < 0) break;
                // The raw address bytes serve as the key, which is why from is zeroed first: stray
                // padding would split one client into several sessions.
                const std::string key(reinterpret_cast<const char*>(&from), sizeof from);
                auto it = m_sessions.find(key);
                if (it == m_sessions.end()) {
                    auto session = std::make_unique<Session>();
                    session->upstreamFd = udpSocket();
                    session->client = from;
                    // The new socket is not in fds yet and is first polled on the next turn. The
                    // pointers in owners stay valid, because the map holds sessions through
                    // unique_ptr.
                    it = m_sessions.emplace(key, std::move(session)).first;
                }
                admit(RelayDirection::ToServer, it->second->upstreamFd, m_serverAddr.data(),
                      static_cast<unsigned>(m_serverAddr.size()), std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            }
        }
        for (size_t s = 0; s < owners.size(); ++s) {
            if (!(fds[s + 2].revents & POLLIN)) continue;
            for (int i = 0; i < 256; ++i) {
                const ssize_t n = ::recv(owners[s]->upstreamFd, buffer.data(), buffer.size(), 0);
                if (n < 0) break;
                // Replies go out through the client socket, so a client sees them come from the
                // port it sent to.
                admit(RelayDirection::ToClient, m_clientFd, &owners[s]->client, sizeof owners[s]->client,
                      std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            }
        }
    }
}

}  // namespace vlstandin
