// The proxy probe against stand-in proxies on loopback: one SignalPeer per
// proxy, each steered by its Ping echo (delay, silence, close, bad lengths,
// stamps from the future). Windows are shortened; the choice rules themselves
// are tabled in probe_choice_test.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cloudgame_client.pb.h"
#include "signal/ping-check.h"
#include "standin/signal_peer.h"
#include "support/log_capture.h"

namespace {

namespace pb = com::velarodn::proto;
using namespace std::chrono_literals;
using standin::SignalPeer;

// Only the window changes. The poll timeout and the gap between Pings keep their defaults, so a
// 300 ms window leaves room for only a few Pings per proxy.
PingChecker::Timings shortWindow(std::chrono::milliseconds window) {
    PingChecker::Timings t;
    t.window = window;
    return t;
}

std::shared_ptr<RESULT_CONFIGS_PROXY_LIST> listOf(std::vector<RESULT_PROXY_ITEM> entries) {
    auto list = std::make_shared<RESULT_CONFIGS_PROXY_LIST>();
    list->data = std::move(entries);
    return list;
}

RESULT_PROXY_ITEM at(const SignalPeer& peer) {
    return {"127.0.0.1", peer.port()};
}

std::string endpoint(const SignalPeer& peer) {
    return "127.0.0.1:" + std::to_string(peer.port());
}

// The output as the caller hands it over; a failed probe must leave it so.
std::shared_ptr<PingChecker::Address> freshOutput() {
    // No real average is negative, so an avg that is still -1 shows that the probe did not write
    // to the output.
    return std::make_shared<PingChecker::Address>(PingChecker::Address{"", 0, -1});
}

// Counts the Ping frames the peer has read on one connection, by default its first. The comparison
// adds 1 or 0, so frames with other commands are left out.
size_t pingsRead(const SignalPeer& peer, size_t conn = 0) {
    size_t n = 0;
    for (const auto& f : peer.frames(conn)) n += f.cmdId == pb::PING;
    return n;
}

// A loopback port with nothing listening on it.
uint16_t refusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // sin_port stays 0, so the kernel picks a free port at bind and getsockname reads it back. The
    // socket never listens and is closed before the return, so a connect to that port is refused.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The count also takes in the two dot entries and the descriptor that reads the directory. These
// add the same amount each time, so only the difference between two calls means something.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// Peers started with the given echo each.
struct Proxies {
    // Held by pointer so that each peer stays at one address while the vector grows.
    std::vector<std::unique_ptr<SignalPeer>> peers;
    explicit Proxies(const std::vector<SignalPeer::PingEcho>& echoes) {
        for (const auto& echo : echoes) {
            peers.push_back(std::make_unique<SignalPeer>());
            // The fatal ASSERT macros return from the function and cannot be used in a
            // constructor, so a peer that fails to start is reported here and the test goes on.
            EXPECT_TRUE(peers.back()->start());
            peers.back()->setPingEcho(echo);
        }
    }
    SignalPeer& operator[](size_t i) { return *peers[i]; }
    // Entries keep the order of the peers, so entry i of the list is proxies[i]. Tests rely on
    // this when they compare ports.
    std::shared_ptr<RESULT_CONFIGS_PROXY_LIST> list() const {
        std::vector<RESULT_PROXY_ITEM> entries;
        for (const auto& p : peers) entries.push_back(at(*p));
        return listOf(entries);
    }
};

SignalPeer::PingEcho delayed(std::chrono::milliseconds delay) {
    SignalPeer::PingEcho e;
    e.delay = delay;
    return e;
}

// The peer still accepts and reads Pings but never answers, so its channel gets a connect cost and
// no sample.
SignalPeer::PingEcho silent() {
    SignalPeer::PingEcho e;
    e.echo = false;
    return e;
}

TEST(Probe, FastestProxyIsChosenWithItsAverage) {
    vltest::LogCapture log;
    Proxies proxies({delayed(150ms), delayed(0ms), delayed(60ms)});
    auto out = freshOutput();
    ASSERT_TRUE(PingChecker::findBestAddress(proxies.list(), out, shortWindow(700ms)));
    EXPECT_EQ(out->ip, "127.0.0.1");
    EXPECT_EQ(out->port, proxies[1].port());

    // avg = (connect cost + sum of round trips) / (answers + 1), from what
    // the probe itself logged for that proxy.
    const std::string ep = endpoint(proxies[1]);
    std::smatch m;
    // -1 marks a missing connect line. A cost of 0 ms is normal on loopback and must pass the
    // check below.
    int64_t cost = -1;
    for (const auto& line : log.linesContaining(" connect OK " + ep + " cost=")) {
        if (std::regex_search(line, m, std::regex("cost=(\\d+)ms"))) cost = std::stoll(m[1]);
    }
    ASSERT_GE(cost, 0);
    int64_t sum = 0;
    int64_t answers = 0;
    // The port is closed off by the text behind it, so a proxy whose port merely begins with the
    // same digits is not counted.
    for (const auto& line : log.linesContaining(" ping RECV " + ep + " rtt=")) {
        ASSERT_TRUE(std::regex_search(line, m, std::regex("rtt=(\\d+)ms")));
        sum += std::stoll(m[1]);
        ++answers;
    }
    ASSERT_GT(answers, 0);
    // Recomputed with the same integer division the probe uses: a cost of 1 with round trips of 0,
    // 1 and 2 gives 4 / 4 = 1.
    EXPECT_EQ(out->avg, (cost + sum) / (answers + 1));
    EXPECT_EQ(log.count("[SignalProbe] BEST " + ep + " avg=" + std::to_string(out->avg) + "ms ping_count=" +
                        std::to_string(answers)),
              1u);
    EXPECT_EQ(log.count("[SignalProbe] START concurrent probe, count=3, window_ms=700, max_ping=15, ping_interval_ms=100"),
              1u);
    // Each proxy gets one result line, the ones not chosen as well.
    EXPECT_EQ(log.count("[SignalProbe] result "), 3u);
    EXPECT_EQ(log.count("[SignalProbe] END ok=1"), 1u);
    // The slow proxy still answered, and with a larger average.
    EXPECT_TRUE(log.contains(" ping RECV " + endpoint(proxies[0])));
}

TEST(Probe, SilentProxyIsNeverChosenHoweverFastItConnects) {
    Proxies proxies({silent(), delayed(80ms)});
    auto out = freshOutput();
    ASSERT_TRUE(PingChecker::findBestAddress(proxies.list(), out, shortWindow(500ms)));
    EXPECT_EQ(out->port, proxies[1].port());
    // One Ping went to the silent proxy and none after it: it stays unanswered.
    EXPECT_TRUE(proxies[0].waitForFrames(0, 1, 5s));
    // Several 100 ms gaps fit into the 500 ms window, so a second Ping would have shown up if the
    // probe sent one without waiting for the answer.
    EXPECT_EQ(pingsRead(proxies[0]), 1u);
}

TEST(Probe, AllSilentFailsAndLeavesTheOutputUntouched) {
    vltest::LogCapture log;
    Proxies proxies({silent(), silent()});
    auto out = freshOutput();
    // Values unlike the initial ones, so a probe that clears its output on failure is caught as
    // well as one that writes an address.
    out->ip = "10.9.9.9";
    out->port = 4242;
    EXPECT_FALSE(PingChecker::findBestAddress(proxies.list(), out, shortWindow(300ms)));
    EXPECT_EQ(out->ip, "10.9.9.9");
    EXPECT_EQ(out->port, 4242);
    EXPECT_EQ(out->avg, -1);
    EXPECT_EQ(log.count("[SignalProbe] no valid signaling ping result"), 1u);
    EXPECT_EQ(log.count("[SignalProbe] END ok=0"), 1u);
}

TEST(Probe, MissingOrEmptyListFailsAtOnce) {
    vltest::LogCapture log;
    auto out = freshOutput();
    EXPECT_FALSE(PingChecker::findBestAddress(nullptr, out));
    EXPECT_FALSE(PingChecker::findBestAddress(listOf({}), out));
    // A usable list with no place for the result fails in the same way and with the same log line
    // as a missing list, which is why three lines are expected.
    EXPECT_FALSE(PingChecker::findBestAddress(listOf({{"127.0.0.1", 1}}), nullptr));
    EXPECT_EQ(log.count("[SignalProbe] findBestAddress empty proxy list"), 3u);
    EXPECT_FALSE(log.contains(" START concurrent probe"));
    EXPECT_EQ(out->avg, -1);
}

TEST(Probe, UnusableEntriesAreSkippedByIndex) {
    vltest::LogCapture log;
    Proxies proxies({delayed(0ms)});
    const uint16_t port = proxies[0].port();
    auto out = freshOutput();
    // The older parser's short form reaches the same proxy, and the output
    // holds the dotted form a connection can use.
    ASSERT_TRUE(PingChecker::findBestAddress(
        listOf({{"256.1.1.1", port}, {"", port}, {"localhost", port}, {"127.0.0.1", 0}, {"127.1", port}}), out,
        shortWindow(300ms)));
    EXPECT_EQ(out->ip, "127.0.0.1");
    EXPECT_EQ(out->port, port);
    for (int index : {0, 1, 2, 3}) {
        EXPECT_EQ(log.count("[SignalProbe] skip proxy entry index=" + std::to_string(index) + " "), 1u) << index;
    }
    // The first three entries carry the live peer's port, so a second connection would mean that
    // an unusable address had been turned into loopback after all.
    EXPECT_EQ(proxies[0].connectionCount(), 1u);
}

TEST(Probe, OnlyUnusableEntriesEndTheWindowAtOnce) {
    vltest::LogCapture log;
    auto out = freshOutput();
    // No timings are passed, so the full default window applies. The early-end line checked below
    // shows that the probe does not sit it out with no channel left.
    EXPECT_FALSE(PingChecker::findBestAddress(listOf({{"256.1.1.1", 80}, {"", 80}, {"localhost", 80}}), out));
    EXPECT_TRUE(log.contains(" no active channels left, end window early"));
    EXPECT_TRUE(log.contains(" no valid signaling ping result"));
}

TEST(Probe, RefusedProxyFailsAloneAndTheOthersGoOn) {
    vltest::LogCapture log;
    Proxies proxies({delayed(0ms)});
    const uint16_t refused = refusedPort();
    auto out = freshOutput();
    ASSERT_TRUE(PingChecker::findBestAddress(listOf({{"127.0.0.1", refused}, at(proxies[0])}), out,
                                             shortWindow(300ms)));
    EXPECT_EQ(out->port, proxies[0].port());
    const std::string ep = "127.0.0.1:" + std::to_string(refused);
    // A refusal on loopback can come straight from connect() or later as the socket's pending
    // error. Either is accepted, but the two together must be reported exactly once.
    EXPECT_EQ(log.count(" connect FAILED " + ep + " so_error=" + std::to_string(ECONNREFUSED)) +
                  log.count(" connect() immediate fail " + ep),
              1u);
    EXPECT_TRUE(log.contains(" result " + ep + " connected=0 failed=1 ping_count=0"));
}

TEST(Probe, PeerCloseEndsTheChannel) {
    struct Row {
        const char* name;
        bool echo;
        size_t closeAfter;
        bool chosen;
        const char* closedLine;
    };
    const Row rows[] = {
        {"closes at the first Ping, unanswered", false, 1, false, " ping_count=0"},
        // Answers that arrived before the close still count.
        {"closes behind the second answer", true, 2, true, " ping_count=2"},
    };
    // closeAfter is also the number of Pings the peer should have read. The first row leaves the
    // channel without a sample and so without an average; the second keeps its two answers and can
    // still be chosen.
    for (const auto& row : rows) {
        vltest::LogCapture log;
        SignalPeer::PingEcho echo;
        echo.echo = row.echo;
        echo.closeAfterPings = row.closeAfter;
        Proxies proxies({echo});
        auto out = freshOutput();
        EXPECT_EQ(PingChecker::findBestAddress(proxies.list(), out, shortWindow(600ms)), row.chosen) << row.name;
        EXPECT_EQ(log.count("[SignalProbe] peer CLOSED " + endpoint(proxies[0]) + row.closedLine), 1u) << row.name;
        EXPECT_EQ(pingsRead(proxies[0]), row.closeAfter) << row.name;
    }
}

TEST(Probe, FrameLengthLimits) {
    struct Row {
        const char* name;
        std::string before;  // written ahead of every answer
        bool accepted;
        const char* logged;
        std::chrono::milliseconds window;  // a megabyte through loopback is slow under sanitizers and load
    };
    const Row rows[] = {
        {"length 7 closes", SignalPeer::rawHeader(99, 7), false, " invalid pack_len=7 ", 400ms},
        {"length 1048577 closes", SignalPeer::rawHeader(99, 1048577), false, " invalid pack_len=1048577 ", 400ms},
        {"length 8 accepted", SignalPeer::rawHeader(99, 8), true, " ignore cmdId=99 ", 400ms},
        {"length 1048576 accepted", SignalPeer::frameBytes(99, std::string(1048576 - 8, 'x')), true,
         " ignore cmdId=99 ", 2000ms},
    };
    for (const auto& row : rows) {
        vltest::LogCapture log;
        SignalPeer::PingEcho echo;
        // The extra bytes arrive ahead of each answer. With an accepted length the reader skips
        // command 99 and still finds the answer behind it; with a refused one it closes before
        // reaching that answer.
        echo.before = row.before;
        Proxies proxies({echo});
        auto out = freshOutput();
        EXPECT_EQ(PingChecker::findBestAddress(proxies.list(), out, shortWindow(row.window)), row.accepted) << row.name;
        EXPECT_TRUE(log.contains(row.logged + endpoint(proxies[0]))) << row.name;
        if (!row.accepted) {
            // The probe itself must hang up on a bad length. Only the first Ping was sent by then.
            EXPECT_TRUE(proxies[0].waitForClientClose(0, 5s)) << row.name;
            EXPECT_EQ(pingsRead(proxies[0]), 1u) << row.name;
        }
    }
}

TEST(Probe, FutureStampIsAbnormalAndStopsThatProxy) {
    vltest::LogCapture log;
    SignalPeer::PingEcho echo;
    // One hour is 3600 * 1000 ms, far more than the test takes, so the measured round trip is
    // negative by almost that much and is dropped.
    echo.reqTimestamp =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        3600 * 1000;
    Proxies proxies({echo});
    auto out = freshOutput();
    EXPECT_FALSE(PingChecker::findBestAddress(proxies.list(), out, shortWindow(500ms)));
    EXPECT_EQ(log.count("[SignalProbe] ping RTT abnormal="), 1u);
    // A dropped answer does not end the wait for a reply, so no second Ping follows although the
    // window has room for more.
    EXPECT_EQ(pingsRead(proxies[0]), 1u);
}

TEST(Probe, AtMostFifteenPingsPerProxy) {
    vltest::LogCapture log;
    Proxies proxies({delayed(0ms)});
    PingChecker::Timings t = shortWindow(800ms);
    // Even if every Ping had to wait out one 20 ms poll, 15 * 20 = 300 ms still fits into the 800
    // ms window.
    t.pingGap = 1ms;  // so the cap, not the window, ends the Pings
    auto out = freshOutput();
    ASSERT_TRUE(PingChecker::findBestAddress(proxies.list(), out, t));
    EXPECT_EQ(pingsRead(proxies[0]), 15u);
    EXPECT_EQ(log.count(" ping SEND " + endpoint(proxies[0])), 15u);
    EXPECT_EQ(log.count(" ping DONE " + endpoint(proxies[0])), 1u);
    EXPECT_TRUE(log.contains(" ping SEND " + endpoint(proxies[0]) + " seq=15/15"));
}

TEST(Probe, SixtyFiveEntriesProbeSixtyFour) {
    vltest::LogCapture log;
    Proxies proxies({silent()});
    // All 65 entries name the same peer. Duplicates are not merged: each one gets its own channel
    // and connection, so a single peer can count them.
    std::vector<RESULT_PROXY_ITEM> entries(65, at(proxies[0]));
    auto out = freshOutput();
    EXPECT_FALSE(PingChecker::findBestAddress(listOf(entries), out, shortWindow(400ms)));
    EXPECT_TRUE(proxies[0].waitForConnections(64, 5s));
    EXPECT_EQ(proxies[0].connectionCount(), 64u);
    EXPECT_EQ(log.count(" connecting " + endpoint(proxies[0])), 64u);
    EXPECT_TRUE(log.contains("[SignalProbe] probing the first 64 of 65 proxies"));
    // This count is the length of the list as given, 65, not the 64 that are probed.
    EXPECT_TRUE(log.contains("[SignalProbe] START concurrent probe, count=65,"));
}

// A send that takes only part of each Ping first, then as the test decides.
struct ShortSend {
    // Later lets the rest go from the third call on, Error fails every call after the first, and
    // Never keeps reporting a full socket buffer.
    enum class Tail { Later, Error, Never } tail;
    std::mutex mutex;
    // Calls are counted per descriptor, so each channel has its own first, short send. Under Later
    // only the first Ping is cut; those after it go out whole.
    std::map<int, int> calls;  // per descriptor

    ssize_t operator()(int fd, const void* data, size_t size) {
        int call;
        {
            // The lock covers the counter alone and is released before the real send.
            std::lock_guard<std::mutex> lock(mutex);
            call = calls[fd]++;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error return. Without it SIGPIPE
        // would end the whole test program.
        if (call == 0) return ::send(fd, data, std::min<size_t>(size, 3), MSG_NOSIGNAL);
        if (tail == Tail::Error) {
            errno = ECONNRESET;
            return -1;
        }
        if (tail == Tail::Never || call == 1) {
            // EAGAIN means "not now" rather than failure, so the caller has to keep the unsent
            // bytes and try again when the socket is writable.
            errno = EAGAIN;
            return -1;
        }
        return ::send(fd, data, size, MSG_NOSIGNAL);
    }
};

TEST(Probe, PartlySentPingIsFinishedOrTheChannelClosed) {
    struct Row {
        const char* name;
        ShortSend::Tail tail;
        bool chosen;
        uint64_t peerBytes;  // 0: more than the first three
    };
    const Row rows[] = {
        {"tail finished when writable", ShortSend::Tail::Later, true, 0},
        {"tail fails: channel closed", ShortSend::Tail::Error, false, 3},
        {"tail never goes: never counted as sent", ShortSend::Tail::Never, false, 3},
    };
    for (const auto& row : rows) {
        vltest::LogCapture log;
        Proxies proxies({delayed(0ms)});
        // Shared, because the probe gets the lambda by value: every copy of it must count on the
        // same map.
        auto shortSend = std::make_shared<ShortSend>();
        shortSend->tail = row.tail;
        auto out = freshOutput();
        EXPECT_EQ(PingChecker::findBestAddress(proxies.list(), out, shortWindow(300ms),
                                               [shortSend](int fd, const void* d, size_t n) { return (*shortSend)(fd, d, n); }),
                  row.chosen)
            << row.name;
        const std::string ep = endpoint(proxies[0]);
        if (row.chosen) {
            // Whole Pings only: the peer read every one as a frame.
            EXPECT_TRUE(proxies[0].badFrame(0).empty()) << row.name;
            // The SEND line stands for a Ping that has left completely; the Never row sends three
            // bytes and must not log it. That makes the number of lines comparable with the frames
            // the peer read.
            const size_t sent = log.count(" ping SEND " + ep);
            EXPECT_GE(sent, 1u) << row.name;
            // The last Ping may still be on its way when the window ends.
            EXPECT_TRUE(proxies[0].waitForFrames(0, sent, 5s)) << row.name;
            EXPECT_EQ(pingsRead(proxies[0]), sent) << row.name;
        } else {
            EXPECT_FALSE(log.contains(" ping SEND " + ep)) << row.name;
            EXPECT_EQ(pingsRead(proxies[0]), 0u) << row.name;
            // The three bytes may still be on their way when the probe returns, so they get up to
            // 100 * 10 ms to arrive. The exact comparison after the loop then also catches any
            // byte too many.
            for (int i = 0; i < 100 && proxies[0].bytesRead(0) < row.peerBytes; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_EQ(proxies[0].bytesRead(0), row.peerBytes) << row.name;
        }
        EXPECT_EQ(log.count(" ping send FAILED " + ep), row.tail == ShortSend::Tail::Error ? 1u : 0u) << row.name;
    }
}

TEST(Probe, DescriptorsAbove1024AreWatched) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // The fillers go up to about 1030 and the sockets need room above that, so 1200 is the least
    // that will do. The soft limit can be raised only as far as the hard one, so a lower hard
    // limit skips the test.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 1200) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
    const rlimit saved = lim;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 1200) {
        lim.rlim_cur = 1200;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    // Started before the low numbers are used up. What has to land high are the sockets the probe
    // opens afterwards.
    Proxies proxies({delayed(0ms)});
    // Fill the low descriptors so the probe's sockets land above 1024, where
    // an fd_set would be written past its end.
    std::vector<int> fillers;
    // open returns the lowest free descriptor, so repeating it closes every gap until the numbers
    // reach 1030.
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1030;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        fillers.push_back(fd);
    }
    vltest::LogCapture log;
    auto out = freshOutput();
    const bool ok = PingChecker::findBestAddress(proxies.list(), out, shortWindow(300ms));
    // The descriptors and the limit are given back before the checks, so a failure here does not
    // leave later tests short of them.
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out->port, proxies[0].port());
}

TEST(Probe, NoDescriptorOutlivesTheProbe) {
    // The first log line may open the log's own files; let it happen first.
    PingChecker::findBestAddress(nullptr, freshOutput());
    const size_t before = openDescriptors();
    {
        Proxies proxies({delayed(0ms), silent(), delayed(30ms)});
        auto list = proxies.list();
        // The refused port adds a channel that fails to connect, so its socket is covered next to
        // those that answered or stayed silent.
        list->data.push_back({"127.0.0.1", refusedPort()});
        auto out = freshOutput();
        EXPECT_TRUE(PingChecker::findBestAddress(list, out, shortWindow(300ms)));
        // Waiting for each peer to see the close shows that the probe ended its connections
        // itself, before the peers are destroyed.
        for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(proxies[i].waitForClientClose(0, 5s)) << i;
    }
    // The peers are gone with the block above, so a higher count can only come from something that
    // was opened inside it and left behind.
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
