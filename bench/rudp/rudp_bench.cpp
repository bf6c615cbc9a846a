// The reliable-UDP layer over loopback, each measure against plain UDP
// datagrams (1400 bytes, ENet's MTU) carrying the same bytes in the same run:
//  - throughput of 64 KiB messages (Mbit/s, and the ratio to plain UDP);
//  - one-way latency of 100 KB messages sent 144 times a second (p50/p99 us);
//  - CPU of the whole process (both ends of the link) at 30 Mbit/s, % of a core.
// Both ends live in this process, so one steady clock times the one-way path.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rudp/rudp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kDatagram = 1400;

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, size_t p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * p / 100)];
}

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Receiving side shared by both transports: bytes, messages, and one-way
// latencies of messages that carry their send time in their first 8 bytes.
struct Sink {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> messages{0};
    std::atomic<int64_t> lastAt{0};
    std::mutex mutex;
    std::vector<double> latencyUs;
    bool timed = false;
    void take(const char* data, size_t length) {
        const int64_t at = nowNs();
        if (timed && length >= 8) {
            int64_t sentAt = 0;
            std::memcpy(&sentAt, data, 8);
            std::lock_guard<std::mutex> lock(mutex);
            latencyUs.push_back(static_cast<double>(at - sentAt) / 1000.0);
        }
        bytes += length;
        ++messages;
        lastAt = at;
    }
};

int onData(rudp_cb_type type, const char* data, int length, void* user) {
    if (type == RUDP_CB_DATA) static_cast<Sink*>(user)->take(data, static_cast<size_t>(length));
    return 0;
}
int ignore(rudp_cb_type, const char*, int, void*) { return 0; }

// A joined pair of links over loopback.
struct RudpPair {
    Sink sink;
    RudpProxy* listener = nullptr;
    RudpProxy* client = nullptr;
    bool open() {
        RudpManager& m = RudpManager::instance();
        RudpGroupInfo group;
        group.groupId = 77;
        group.uidText = "1";
        group.groupChannel = "bench";
        group.serverText = "127.0.0.1:0";
        listener = m.createRudp(false, 0, onData, RUDP_MODE_RELIABLE, &sink, group);
        m.joinChannel(77, "1", "bench", RUDP_MODE_RELIABLE, "bench-token", 0);
        const auto until = Clock::now() + 5s;
        while (listener->boundPort() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
        group.serverText = "127.0.0.1:" + std::to_string(listener->boundPort());
        group.uidText = "2";
        client = m.createRudp(true, 0, ignore, RUDP_MODE_RELIABLE, nullptr, group);
        m.joinChannel(77, "2", "bench", RUDP_MODE_RELIABLE, "bench-token", 0);
        // Joined once a probe message arrives.
        const char probe = 'p';
        while (Clock::now() < until) {
            client->send(&probe, 1);
            std::this_thread::sleep_for(5ms);
            if (sink.messages.load() > 0) break;
        }
        std::this_thread::sleep_for(20ms);
        sink.bytes = 0;
        sink.messages = 0;
        return listener->boundPort() != 0 && client->queuedBytes() == 0;
    }
    ~RudpPair() {
        RudpManager::instance().destroyRudp(client);
        RudpManager::instance().destroyRudp(listener);
    }
    void sendPaced(const char* data, size_t size) {
        const size_t limit = RudpManager::instance().config().queueLimitBytes / 2;
        while (client->queuedBytes() + size > limit) std::this_thread::sleep_for(50us);
        client->send(data, static_cast<int>(size));
    }
};

// Plain UDP: a sender socket and a receiving thread.
struct UdpPair {
    Sink sink;
    int rx = -1;
    int tx = -1;
    sockaddr_in to{};
    std::atomic<bool> stop{false};
    std::thread reader;
    bool open() {
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 4 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
        socklen_t length = sizeof to;
        getsockname(rx, reinterpret_cast<sockaddr*>(&to), &length);
        timeval tv{0, 20000};
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        reader = std::thread([this] {
            std::vector<char> buffer(65536);
            while (!stop.load()) {
                const ssize_t n = recv(rx, buffer.data(), buffer.size(), 0);
                if (n > 0) sink.take(buffer.data(), static_cast<size_t>(n));
            }
        });
        return true;
    }
    ~UdpPair() {
        stop = true;
        if (reader.joinable()) reader.join();
        close(rx);
        close(tx);
    }
    // The message as datagrams; the first carries the send time when timed.
    void send(const char* data, size_t size) {
        for (size_t at = 0; at < size; at += kDatagram)
            sendto(tx, data + at, std::min(kDatagram, size - at), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

// Waits until `expected` bytes arrived or nothing came for 50 ms.
void drain(Sink& sink, uint64_t expected) {
    int64_t lastSeen = sink.lastAt.load();
    auto quietSince = Clock::now();
    while (sink.bytes.load() < expected) {
        std::this_thread::sleep_for(200us);
        if (sink.lastAt.load() != lastSeen) {
            lastSeen = sink.lastAt.load();
            quietSince = Clock::now();
        } else if (Clock::now() - quietSince > 50ms) {
            break;
        }
    }
}

void BM_Throughput64KiB(benchmark::State& state) {
    RudpPair link;
    UdpPair plain;
    if (!link.open() || !plain.open()) {
        state.SkipWithError("no link");
        return;
    }
    constexpr size_t kMessage = 64 * 1024;
    constexpr int kBatch = 256;  // 16 MiB per iteration
    const std::vector<char> message(kMessage, 'm');
    double rudpSeconds = 0, udpSeconds = 0;
    uint64_t rudpBytes = 0, udpBytes = 0;
    for (auto _ : state) {
        const uint64_t base = link.sink.bytes.load();
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) link.sendPaced(message.data(), message.size());
        drain(link.sink, base + kMessage * kBatch);
        rudpSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        rudpBytes += link.sink.bytes.load() - base;

        const uint64_t udpBase = plain.sink.bytes.load();
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) plain.send(message.data(), message.size());
        drain(plain.sink, udpBase + kMessage * kBatch);
        // Up to the last datagram that arrived, not the quiet wait after it.
        udpSeconds += std::chrono::duration<double>(Clock::duration(plain.sink.lastAt.load()) - start.time_since_epoch()).count();
        udpBytes += plain.sink.bytes.load() - udpBase;
    }
    const double rudpMbps = rudpBytes * 8 / rudpSeconds / 1e6;
    const double udpMbps = udpBytes * 8 / udpSeconds / 1e6;
    state.counters["rudp_Mbps"] = rudpMbps;
    state.counters["udp_Mbps"] = udpMbps;
    state.counters["ratio"] = udpMbps > 0 ? rudpMbps / udpMbps : 0;
    state.counters["udp_delivered_pct"] = 100.0 * udpBytes / (double(kMessage) * kBatch * state.iterations());
}
BENCHMARK(BM_Throughput64KiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// One iteration is one 100 KB message, paced at 144 a second (run with
// --benchmark_min_time=10 for a steady p99).
void BM_Latency100KB_144Hz(benchmark::State& state) {
    RudpPair link;
    UdpPair plain;
    if (!link.open() || !plain.open()) {
        state.SkipWithError("no link");
        return;
    }
    link.sink.timed = true;
    plain.sink.timed = true;
    std::vector<char> message(100 * 1000, 'l');
    const auto period = std::chrono::nanoseconds(1'000'000'000 / 144);
    std::vector<double> udpUs;
    auto next = Clock::now();
    for (auto _ : state) {
        next += period;
        std::this_thread::sleep_until(next);
        const uint64_t have = link.sink.messages.load();
        const int64_t sentAt = nowNs();
        std::memcpy(message.data(), &sentAt, 8);
        link.client->send(message.data(), static_cast<int>(message.size()));
        while (link.sink.messages.load() == have && Clock::now() < next + 1s) std::this_thread::yield();

        // Plain UDP: until the last datagram of the same bytes arrived.
        const uint64_t before = plain.sink.bytes.load();
        const int64_t udpStart = nowNs();
        plain.send(message.data(), message.size());
        while (plain.sink.bytes.load() < before + message.size() && nowNs() - udpStart < 20'000'000)
            std::this_thread::yield();
        udpUs.push_back(static_cast<double>(plain.sink.lastAt.load() - udpStart) / 1000.0);
    }
    std::lock_guard<std::mutex> lock(link.sink.mutex);
    state.counters["rudp_p50_us"] = percentile(link.sink.latencyUs, 50);
    state.counters["rudp_p99_us"] = percentile(link.sink.latencyUs, 99);
    state.counters["udp_p50_us"] = percentile(udpUs, 50);
    state.counters["udp_p99_us"] = percentile(udpUs, 99);
}
BENCHMARK(BM_Latency100KB_144Hz)->UseRealTime()->Unit(benchmark::kMillisecond);

// One iteration streams 30 Mbit/s (26 KB at 144 Hz) for one second over each
// transport; CPU is the whole process's (sender, receiver and service threads).
void BM_Cpu30Mbps(benchmark::State& state) {
    RudpPair link;
    UdpPair plain;
    if (!link.open() || !plain.open()) {
        state.SkipWithError("no link");
        return;
    }
    const std::vector<char> message(30'000'000 / 8 / 144, 'c');
    const auto period = std::chrono::nanoseconds(1'000'000'000 / 144);
    auto stream = [&](auto&& sendOne) {
        const double cpu0 = processCpuSeconds();
        const auto start = Clock::now();
        auto next = start;
        for (int i = 0; i < 144; ++i) {
            next += period;
            std::this_thread::sleep_until(next);
            sendOne();
        }
        std::this_thread::sleep_for(20ms);
        return 100.0 * (processCpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - start).count();
    };
    double rudpPct = 0, udpPct = 0;
    for (auto _ : state) {
        rudpPct += stream([&] { link.client->send(message.data(), static_cast<int>(message.size())); });
        udpPct += stream([&] { plain.send(message.data(), message.size()); });
    }
    state.counters["rudp_cpu_pct"] = rudpPct / state.iterations();
    state.counters["udp_cpu_pct"] = udpPct / state.iterations();
}
BENCHMARK(BM_Cpu30Mbps)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
