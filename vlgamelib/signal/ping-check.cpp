/*
 * Probes the usable proxies of a list side by side on one thread and reports the one with the
 * lowest average delay. findBestAddress() builds one Probe, whose run() starts a non-blocking
 * connect per entry and lets window() drive them all with poll(). A finished connect sends the
 * first Ping, an accepted answer books the next, and a Channel holds the state of each connection.
 * When the window ends the averages are compared, and the remaining sockets are closed on leaving
 * run(). The window is timed on the monotonic clock, while Ping stamps, connect costs and due
 * times use the wall clock.
 */
#include "signal/ping-check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <glog/logging.h>

#include "cloudgame_client.pb.h"
#include "signal/frame_codec.h"
#include "signal/message_builders.h"
#include "signal/message_parser.h"

namespace {

namespace pb = com::velarodn::proto;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kTag = "[SignalProbe]";

// A peer that never stops sending must not hold one pass (and so the window)
// open: after this many chunks the rest waits for the next pass.
constexpr int kMaxChunksPerPass = 64;

// Skipped entries may carry any text; a log line shows only its start.
constexpr size_t kLoggedIpChars = 64;

int64_t nowMs() {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string dottedText(uint32_t addr) {
    in_addr a{};
    a.s_addr = addr;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

ssize_t plainSend(int fd, const void* data, size_t size) {
    // MSG_NOSIGNAL: a proxy that went away must fail the send, not raise SIGPIPE.
    return ::send(fd, data, size, MSG_NOSIGNAL);
}

// Ends a channel for the rest of the probe; it may also be one that never had a socket. ping_count
// and rtt_sum_ms are kept, so a proxy that answered before its connection broke still has an
// average and can still be chosen.
void closeChannel(PingChecker::Channel& ch) {
    ch.failed = true;
    if (ch.sock >= 0) ::close(ch.sock);
    ch.sock = -1;
    ch.connecting = false;
    ch.connected = false;
    ch.send_tail.clear();
}

// Every socket of a probe is closed on the way out, also when an allocation
// throws in between.
struct ChannelsGuard {
    std::vector<PingChecker::Channel>& channels;
    // Runs after run() has logged its results, so those lines still see the live flags. `failed`
    // is left alone, since being closed here is not a failure.
    ~ChannelsGuard() {
        for (auto& ch : channels) {
            if (ch.sock >= 0) ::close(ch.sock);
            ch.sock = -1;
            ch.connecting = false;
            ch.connected = false;
        }
    }
};

class Probe {
public:
    // An empty send function becomes plainSend, so flushTail() can call m_send without a check.
    Probe(const PingChecker::Timings& timings, PingChecker::SendFn send)
        : m_timings(timings), m_send(send ? std::move(send) : PingChecker::SendFn(plainSend)) {}

    bool run(const RESULT_CONFIGS_PROXY_LIST& list, PingChecker::Address& out);

private:
    bool startConnect(PingChecker::Channel& ch, uint32_t addr, int64_t now);
    void completeConnect(PingChecker::Channel& ch, int64_t now);
    bool sendPing(PingChecker::Channel& ch, int64_t now);
    bool flushTail(PingChecker::Channel& ch, bool firstAttempt);
    void receive(PingChecker::Channel& ch, int64_t now);
    void window();

    const PingChecker::Timings m_timings;
    const PingChecker::SendFn m_send;
    // The window counts from the first connect, so starting many connections
    // does not lengthen the probe past its window.
    SteadyClock::time_point m_start;
    // Sized once in run() before the first connect and not resized afterwards, so the indexes kept
    // by window() and by the averages stay valid.
    std::vector<PingChecker::Channel> m_channels;
};

// True means the connect is under way or completeConnect() has already dealt with it; false means
// the channel has failed and holds no socket. The socket must be non-blocking before connect(), or
// one unreachable proxy would hold up the thread that serves the others.
bool Probe::startConnect(PingChecker::Channel& ch, uint32_t addr, int64_t now) {
    ch.sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ch.sock < 0) {
        const int err = errno;  // read before logging, which may change it
        LOG(WARNING) << kTag << " socket() failed " << ch.endpoint() << " wsa_err=" << err;
        ch.failed = true;
        return false;
    }
    const int flags = ::fcntl(ch.sock, F_GETFL, 0);
    if (flags < 0 || ::fcntl(ch.sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        LOG(WARNING) << kTag << " FIONBIO failed " << ch.endpoint();
        closeChannel(ch);
        return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(ch.port));
    sa.sin_addr.s_addr = addr;
    ch.connect_start_ms = now;
    ch.connecting = true;
    LOG(INFO) << kTag << " connecting " << ch.endpoint();
    // A connect can finish at once, for instance to a local address. The time is read again here
    // so the cost covers the call itself.
    if (::connect(ch.sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        completeConnect(ch, nowMs());
        return true;
    }
    const int err = errno;
    // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the connect also
    // goes on in the background, so both cases wait for poll() instead of calling connect() again.
    if (err != EINPROGRESS && err != EINTR) {
        LOG(INFO) << kTag << " connect() immediate fail " << ch.endpoint() << " wsa_err=" << err;
        closeChannel(ch);
        return false;
    }
    return true;
}

// Settles a connect that has finished one way or the other. Being writable does not prove success,
// since a refused connect wakes poll() too; SO_ERROR holds the real outcome.
void Probe::completeConnect(PingChecker::Channel& ch, int64_t now) {
    if (!ch.connecting || ch.sock < 0) return;
    int soError = 0;
    socklen_t len = sizeof soError;
    const int rc = ::getsockopt(ch.sock, SOL_SOCKET, SO_ERROR, &soError, &len);
    const int err = rc != 0 ? errno : soError;
    if (rc != 0 || soError != 0) {
        LOG(INFO) << kTag << " connect FAILED " << ch.endpoint() << " so_error=" << soError << " wsa_err=" << err;
        closeChannel(ch);
        return;
    }
    // Each small Ping must leave at once, not wait for the previous one's ACK.
    int one = 1;
    ::setsockopt(ch.sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The flags and the done time must be set before sendPing(), which refuses a channel that is
    // not connected.
    ch.connecting = false;
    ch.connected = true;
    ch.connect_done_ms = now;
    LOG(INFO) << kTag << " connect OK " << ch.endpoint() << " cost=" << ch.connectCostMs() << "ms, start first ping";
    sendPing(ch, now);
}

// Builds a Ping stamped with `now` and starts sending it. The answer is expected to bring the
// stamp back, because onReceived() subtracts it from the arrival time.
bool Probe::sendPing(PingChecker::Channel& ch, int64_t now) {
    if (ch.sock < 0 || !ch.connected || ch.failed || ch.ping_count >= PingChecker::kMaxPings ||
        !ch.send_tail.empty()) {
        return false;
    }
    std::string frame;
    if (!vlsignal::appendMessageFrame(frame, pb::PING, vlsignal::makeProbePing(now))) return false;
    ch.send_tail = std::move(frame);
    // Set before the send, so the window loop does not start a second Ping while this one is out.
    // Clearing next_ping_ms drops the old due time, which would otherwise stay in the past.
    ch.awaiting_reply = true;
    ch.next_ping_ms = 0;
    return flushTail(ch, /*firstAttempt=*/true);
}

// Sends what is left of the channel's Ping. The Ping counts as sent (the SEND
// line) only once its last byte is out; a tail the socket would not take now
// waits for the socket to become writable.
bool Probe::flushTail(PingChecker::Channel& ch, bool firstAttempt) {
    // Decides what a full socket buffer means. On a first attempt that got no byte out, "would
    // block" closes the channel; otherwise the rest waits for POLLOUT. If 12 bytes of a 20-byte
    // frame are taken, 8 stay in send_tail and the call returns true.
    bool sentAny = !firstAttempt;
    while (!ch.send_tail.empty()) {
        const ssize_t n = m_send(ch.sock, ch.send_tail.data(), ch.send_tail.size());
        if (n > 0) {
            ch.send_tail.erase(0, static_cast<size_t>(n));
            sentAny = true;
            continue;
        }
        const int err = n < 0 ? errno : 0;
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK) && sentAny) return true;  // the rest when writable
        LOG(WARNING) << kTag << " ping send FAILED " << ch.endpoint() << " wsa_err=" << err
                     << " ping_count=" << ch.ping_count;
        closeChannel(ch);
        return false;
    }
    LOG(INFO) << kTag << " ping SEND " << ch.endpoint() << " seq=" << ch.ping_count + 1 << "/" << PingChecker::kMaxPings;
    return true;
}

// Reads at most 64 chunks of 4096 bytes (262144 bytes) in one pass. Answers read in the same pass
// share one arrival time, `now`. The loop also tests the socket, because a refused chunk closes
// the channel midway.
void Probe::receive(PingChecker::Channel& ch, int64_t now) {
    char chunk[PingChecker::kRecvChunkBytes];
    for (int i = 0; i < kMaxChunksPerPass && ch.sock >= 0; ++i) {
        const ssize_t n = ::recv(ch.sock, chunk, sizeof chunk, 0);
        if (n > 0) {
            if (!PingChecker::onReceived(ch, std::string_view(chunk, static_cast<size_t>(n)), now,
                                         m_timings.pingGap)) {
                closeChannel(ch);
            }
            // A short read drained the socket; poll() reports whatever comes
            // next, so the read that would only say "would block" is saved.
            if (static_cast<size_t>(n) < sizeof chunk) return;
            continue;
        }
        if (n == 0) {
            LOG(INFO) << kTag << " peer CLOSED " << ch.endpoint() << " ping_count=" << ch.ping_count;
            closeChannel(ch);
            return;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        LOG(WARNING) << kTag << " recv ERROR " << ch.endpoint() << " wsa_err=" << err << " ping_count=" << ch.ping_count;
        closeChannel(ch);
        return;
    }
}

// Runs the event loop until the window is over, the caller cancels, no socket is left or poll()
// fails. Each pass sends the Pings that are due, rebuilds the poll list without the closed
// channels, waits, and handles the events.
void Probe::window() {
    const auto start = m_start;
    std::vector<pollfd> fds;
    std::vector<size_t> owners;  // channel index of each pollfd
    fds.reserve(m_channels.size());
    owners.reserve(m_channels.size());
    for (;;) {
        const auto elapsed = SteadyClock::now() - start;
        if (elapsed >= m_timings.window) break;
        if (m_timings.cancelled && m_timings.cancelled()) {
            LOG(INFO) << kTag << " probe cancelled, end window early";
            break;
        }
        int64_t now = nowMs();
        fds.clear();
        owners.clear();
        for (size_t i = 0; i < m_channels.size(); ++i) {
            auto& ch = m_channels[i];
            if (ch.sock < 0 || ch.failed) continue;
            // A due time of 0 means none is booked, so it must not count as long past. The first
            // Ping does not come through here; completeConnect() sends it.
            if (ch.connected && !ch.awaiting_reply && ch.ping_count < PingChecker::kMaxPings && ch.next_ping_ms > 0 &&
                now >= ch.next_ping_ms) {
                sendPing(ch, now);
                if (ch.sock < 0) continue;
            }
            short events = 0;
            // POLLOUT is asked for only while a connect or a cut-off Ping is pending. An idle
            // connected socket is nearly always writable, so asking all the time would make poll()
            // return at once and spin the loop.
            if (ch.connecting || !ch.send_tail.empty()) events |= POLLOUT;
            if (ch.connected) events |= POLLIN;
            fds.push_back({ch.sock, events, 0});
            owners.push_back(i);
        }
        if (fds.empty()) {
            LOG(INFO) << kTag << " no active channels left, end window early";
            break;
        }
        // poll(), not select(): a descriptor of 1024 or more would overrun an fd_set.
        const auto left = std::chrono::duration_cast<milliseconds>(m_timings.window - elapsed);
        // Capped by the time left: at 990 ms of a 1000 ms window it waits 10 ms, not 20. The floor
        // of 1 matters in the last millisecond, where the cast gives 0 and poll() would not wait
        // at all.
        const auto wait = std::max<int64_t>(1, std::min(m_timings.pollTimeout, left).count());
        const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
        if (rc < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            // The line keeps its old name; the wait is poll().
            LOG(WARNING) << kTag << " select error wsa_err=" << err;
            break;
        }
        if (rc == 0) continue;
        // Read again after the wait, which may have lasted the whole timeout:
        // connect costs and round trips are taken when the event is handled.
        now = nowMs();
        for (size_t k = 0; k < fds.size(); ++k) {
            const short revents = fds[k].revents;
            if (revents == 0) continue;
            auto& ch = m_channels[owners[k]];
            // POLLERR and POLLHUP arrive without being asked for and also end a pending connect.
            // Data may be flagged in the same event, so reading is tested separately below.
            if (ch.connecting && ch.sock >= 0 && (revents & (POLLOUT | POLLERR | POLLHUP))) {
                completeConnect(ch, now);
            } else if (ch.connected && ch.sock >= 0 && !ch.send_tail.empty() && (revents & POLLOUT)) {
                flushTail(ch, /*firstAttempt=*/false);
            }
            // An error or hang-up goes to receive() too, where recv() gives the cause and the
            // channel is closed; left alone, it would wake poll() again on each pass.
            if (ch.connected && ch.sock >= 0 && (revents & (POLLIN | POLLERR | POLLHUP))) receive(ch, now);
        }
    }
    const auto elapsedMs = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start).count();
    LOG(INFO) << kTag << " window END elapsed=" << elapsedMs << "ms, evaluate candidates";
}

bool Probe::run(const RESULT_CONFIGS_PROXY_LIST& list, PingChecker::Address& out) {
    LOG(INFO) << kTag << " START concurrent probe" << ", count=" << list.data.size()
              << ", window_ms=" << m_timings.window.count() << ", max_ping=" << PingChecker::kMaxPings
              << ", ping_interval_ms=" << m_timings.pingGap.count();

    ChannelsGuard guard{m_channels};
    m_start = SteadyClock::now();
    const std::vector<RESULT_PROXY_ITEM> entries = PingChecker::probeableEntries(list);
    m_channels.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        auto& ch = m_channels[i];
        ch.ip = entries[i].ip;
        ch.port = entries[i].port;
        const std::optional<uint32_t> addr = PingChecker::parseIpv4(ch.ip);
        bool started = false;
        if (!addr) {
            LOG(WARNING) << kTag << " invalid ip " << ch.endpoint();
            closeChannel(ch);
        } else {
            started = startConnect(ch, *addr, nowMs());
        }
        if (!started) LOG(INFO) << kTag << " start connect failed " << ch.endpoint();
    }

    window();

    std::vector<std::optional<int64_t>> averages;
    averages.reserve(m_channels.size());
    // Closed channels are included, since an average depends on accepted answers alone. One push
    // per channel keeps averages[i] and m_channels[i] on the same proxy, so chooseBest() returns a
    // channel index.
    for (const auto& ch : m_channels) {
        averages.push_back(ch.averageMs());
        LOG(INFO) << kTag << " result " << ch.endpoint() << " connected=" << ch.connected << " failed=" << ch.failed
                  << " ping_count=" << ch.ping_count << " conn_cost=" << ch.connectCostMs()
                  << " avg=" << averages.back().value_or(-1);
    }
    const std::optional<size_t> best = PingChecker::chooseBest(averages);
    if (best) {
        const auto& ch = m_channels[*best];
        // The dotted form the probe connected to: the connection's own address
        // parser takes only that, not the older parser's short forms ("127.1").
        out.ip = dottedText(*PingChecker::parseIpv4(ch.ip));
        out.port = ch.port;
        out.avg = *averages[*best];
        LOG(INFO) << kTag << " BEST " << ch.endpoint() << " avg=" << out.avg << "ms" << " ping_count=" << ch.ping_count
                  << " conn_cost=" << ch.connectCostMs() << "ms";
    } else {
        LOG(ERROR) << kTag << " no valid signaling ping result";
    }
    return best.has_value();
}

}  // namespace

std::string PingChecker::Channel::endpoint() const {
    return ip + ":" + std::to_string(port);
}

// A channel that never connected has a done time of 0, which makes the difference negative and the
// cost 0. A wall clock set back during the connect has the same effect.
int64_t PingChecker::Channel::connectCostMs() const {
    const int64_t cost = connect_done_ms - connect_start_ms;
    return cost > 0 ? cost : 0;
}

// A connect cost of 20 ms with answers of 30 and 41 ms gives (20 + 71) / 3 = 30; the fraction is
// cut off.
std::optional<int64_t> PingChecker::Channel::averageMs() const {
    if (ping_count <= 0) return std::nullopt;
    return (connectCostMs() + rtt_sum_ms) / (int64_t(ping_count) + 1);
}

// A chunk may hold part of a frame or several frames; the channel's reader calls onFrame for those
// it can cut. Other commands and Pings that do not parse are skipped without closing the channel.
bool PingChecker::onReceived(Channel& ch, std::string_view chunk, int64_t now, milliseconds pingGap) {
    auto onFrame = [&](uint32_t cmdId, std::string_view body) {
        if (cmdId != pb::PING) {
            LOG(INFO) << kTag << " ignore cmdId=" << cmdId << " " << ch.endpoint();
            return;
        }
        pb::Ping ping;
        if (!vlsignal::parseBody(body, &ping)) {
            LOG(WARNING) << kTag << " ping parse failed " << ch.endpoint();
            return;
        }
        // Unsigned subtraction: a stamp from the future wraps far above the
        // limit instead of overflowing.
        const int64_t rtt = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(ping.req_timestamp()));
        // One unsigned comparison covers both ends of the range. With `now` 1000, a stamp of 970
        // gives 30 and is taken, while 1010 gives -10, a huge unsigned value, and is refused.
        if (static_cast<uint64_t>(rtt) > static_cast<uint64_t>(kMaxRttMs)) {
            // awaiting_reply stays set: no further Ping goes to this proxy.
            LOG(WARNING) << kTag << " ping RTT abnormal=" << rtt << " " << ch.endpoint();
            return;
        }
        ch.rtt_sum_ms += rtt;
        ch.ping_count += 1;
        ch.awaiting_reply = false;
        LOG(INFO) << kTag << " ping RECV " << ch.endpoint() << " rtt=" << rtt << "ms" << " count=" << ch.ping_count
                  << "/" << kMaxPings << " avg_so_far=" << ch.averageMs().value_or(-1);
        if (ch.ping_count >= kMaxPings) {
            // Further answers can push the count past the limit, so the summary is logged only
            // when it is reached exactly.
            if (ch.ping_count == kMaxPings) {
                LOG(INFO) << kTag << " ping DONE " << ch.endpoint() << " avg=" << ch.averageMs().value_or(-1) << "ms"
                          << " conn_cost=" << ch.connectCostMs() << "ms";
            }
        } else {
            // Saturated: a clock at the end of its range must not wrap to "due long ago".
            const int64_t gap = pingGap.count();
            ch.next_ping_ms = now > INT64_MAX - gap ? INT64_MAX : now + gap;
        }
    };
    vlsignal::FrameHeader bad;
    // After a bad length the start of the next frame is unknown, so nothing later in the stream
    // can be read.
    if (ch.recv_buffer.feed(chunk, onFrame, &bad)) return true;
    LOG(WARNING) << kTag << " invalid pack_len=" << bad.length << " " << ch.endpoint();
    return false;
}

// For {none, 30, 20, 20} the result is index 2. An empty list gives no index.
std::optional<size_t> PingChecker::chooseBest(const std::vector<std::optional<int64_t>>& averages) {
    std::optional<size_t> best;
    for (size_t i = 0; i < averages.size(); ++i) {
        if (!averages[i]) continue;
        // Strictly smaller only: among equal averages the earliest entry wins.
        if (!best || *averages[i] < *averages[*best]) best = i;
    }
    return best;
}

// inet_aton() puts the last number of a short form into the remaining bytes, so "127.1" becomes
// 127.0.0.1.
std::optional<uint32_t> PingChecker::parseIpv4(const std::string& ip) {
    in_addr addr{};
    if (::inet_pton(AF_INET, ip.c_str(), &addr) == 1) return addr.s_addr;
    if (::inet_aton(ip.c_str(), &addr) != 0) return addr.s_addr;
    return std::nullopt;
}

std::vector<RESULT_PROXY_ITEM> PingChecker::probeableEntries(const RESULT_CONFIGS_PROXY_LIST& list) {
    std::vector<RESULT_PROXY_ITEM> kept;
    for (size_t i = 0; i < list.data.size(); ++i) {
        const auto& entry = list.data[i];
        const char* reason = nullptr;
        // parseIpv4() reads only up to the first zero byte, so text with one inside is refused
        // before it is parsed; otherwise whatever follows the zero would go unnoticed.
        if (entry.port == 0) {
            reason = "port 0";
        } else if (entry.ip.find('\0') != std::string::npos || !parseIpv4(entry.ip)) {
            reason = "not a dotted IPv4 address";
        }
        if (reason) {
            LOG(WARNING) << kTag << " skip proxy entry index=" << i << " ip=\"" << entry.ip.substr(0, kLoggedIpChars)
                         << "\" port=" << entry.port << ": " << reason;
            continue;
        }
        kept.push_back(entry);
    }
    // The cap comes after the filter, so skipped entries take no place: of 70 entries with 10
    // unusable, the other 60 are all probed.
    if (kept.size() > kMaxChannels) {
        LOG(WARNING) << kTag << " probing the first " << kMaxChannels << " of " << kept.size() << " proxies";
        kept.resize(kMaxChannels);
    }
    return kept;
}

// With the default 1000 ms window and 100 ms gap about ten Pings fit at best, so the window
// normally ends a default probe before kMaxPings is reached.
bool PingChecker::findBestAddress(std::shared_ptr<const RESULT_CONFIGS_PROXY_LIST> list,
                                  std::shared_ptr<Address> out) {
    return findBestAddress(std::move(list), std::move(out), Timings{});
}

// A null or empty list, or a null `out`, ends the call before any socket is made.
bool PingChecker::findBestAddress(std::shared_ptr<const RESULT_CONFIGS_PROXY_LIST> list,
                                  std::shared_ptr<Address> out, const Timings& timings, SendFn send) {
    if (!list || !out || list->data.empty()) {
        LOG(ERROR) << kTag << " findBestAddress empty proxy list";
        return false;
    }
    // POSIX sockets need no start-up or shut-down, so the socket interface's
    // start-up failure cannot happen here.
    Probe probe(timings, std::move(send));
    const bool ok = probe.run(*list, *out);
    LOG(INFO) << kTag << " END ok=" << ok;
    return ok;
}
