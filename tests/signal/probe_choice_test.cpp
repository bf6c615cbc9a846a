// The proxy probe's pure parts: the average, the choice among averages, the
// entry filter, and one channel's reader fed the bytes a proxy sends.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloudgame_client.pb.h"
#include "signal/frame_codec.h"
#include "signal/message_builders.h"
#include "signal/ping-check.h"
#include "standin/signal_peer.h"
#include "support/log_capture.h"

namespace {

namespace pb = com::velarodn::proto;
using namespace std::chrono_literals;
using standin::SignalPeer;

// With these defaults the window, not the cap, normally ends the Pings: the next one is due 100 ms
// after an answer, so about ten fit into 1000 ms and fifteen do not.
TEST(ProbeConstants, PinTheServiceValues) {
    const PingChecker::Timings t;
    EXPECT_EQ(t.window, 1000ms);
    EXPECT_EQ(t.pollTimeout, 20ms);
    EXPECT_EQ(t.pingGap, 100ms);
    EXPECT_EQ(PingChecker::kMaxPings, 15);
    EXPECT_EQ(PingChecker::kMaxChannels, 64u);
    EXPECT_EQ(PingChecker::kRecvChunkBytes, 4096u);
    EXPECT_EQ(PingChecker::kMaxFrameBytes, 1048576u);
    EXPECT_EQ(PingChecker::kMaxRttMs, 59999);
}

// The average is (connect cost + sum of round trips) / (answers + 1), in whole milliseconds. Cost
// 10 and one answer of 30 give 40 / 2 = 20; cost 4 and three answers totalling 8 give 12 / 4 = 3.
// A connect time that ends before it starts counts as 0, so the row with 990 gives (0 + 40) / 2 =
// 20 and not 15.
TEST(ProbeAverage, ConnectCostCountsAsOneMoreSample) {
    struct Row {
        const char* name;
        int64_t start, done, rttSum;
        int32_t count;
        std::optional<int64_t> average;
    };
    const Row rows[] = {
        {"no answer has no average", 1000, 1010, 0, 0, std::nullopt},
        {"one answer: (cost + rtt) / 2", 1000, 1010, 30, 1, 20},
        {"integer division", 1000, 1001, 1, 2, 0},
        {"three answers", 1000, 1004, 8, 3, 3},
        {"clock step backwards costs 0", 1000, 990, 40, 1, 20},
        {"fifteen answers", 0, 16, 15 * 16, 15, 16},
    };
    for (const auto& row : rows) {
        PingChecker::Channel ch;
        ch.connect_start_ms = row.start;
        ch.connect_done_ms = row.done;
        ch.rtt_sum_ms = row.rttSum;
        ch.ping_count = row.count;
        EXPECT_EQ(ch.averageMs(), row.average) << row.name;
    }
}

// The result is an index into the averages as given, so list order settles ties. An empty optional
// means no answer and must not be mixed up with 0, which is the best possible average: {3, 0,
// none} picks index 1.
TEST(ProbeChoice, SmallestAverageEarliestAmongEquals) {
    using Avgs = std::vector<std::optional<int64_t>>;
    struct Row {
        const char* name;
        Avgs averages;
        std::optional<size_t> best;
    };
    const Row rows[] = {
        {"empty", {}, std::nullopt},
        {"none has an average", {std::nullopt, std::nullopt}, std::nullopt},
        {"single", {7}, 0},
        {"smallest wins", {30, 5, 12}, 1},
        {"tie: earliest wins", {9, 4, 4}, 1},
        {"tie at the front", {4, 4}, 0},
        {"no average never qualifies, however early", {std::nullopt, 50}, 1},
        {"zero is a valid average", {3, 0, std::nullopt}, 1},
        {"last strictly smaller replaces", {8, 8, 7}, 2},
    };
    for (const auto& row : rows) EXPECT_EQ(PingChecker::chooseBest(row.averages), row.best) << row.name;
}

TEST(ProbeEntries, AddressForms) {
    struct Row {
        const char* ip;
        const char* dotted;  // nullptr: refused
    };
    const Row rows[] = {
        {"127.0.0.1", "127.0.0.1"},  {"10.1.2.3", "10.1.2.3"}, {"127.1", "127.0.0.1"},
        {"256.1.1.1", nullptr},      {"", nullptr},            {"localhost", nullptr},
        {"::1", nullptr},            {"1.2.3.4.5", nullptr},   {"-1.0.0.0", nullptr},
    };
    for (const auto& row : rows) {
        const auto addr = PingChecker::parseIpv4(row.ip);
        if (!row.dotted) {
            EXPECT_FALSE(addr) << row.ip;
            continue;
        }
        ASSERT_TRUE(addr) << row.ip;
        // Both spellings go through the same parser, so the test compares addresses without
        // depending on how the parsed value is laid out. This is how 127.1 is shown to equal
        // 127.0.0.1.
        const auto want = PingChecker::parseIpv4(row.dotted);
        EXPECT_EQ(*addr, *want) << row.ip;
    }
}

TEST(ProbeEntries, SkipsUnusableAndKeepsTheFirst64) {
    vltest::LogCapture log;
    RESULT_CONFIGS_PROXY_LIST list;
    // Index 0 is usable and 1 to 5 are not. The last one is built with an explicit length of 10 to
    // keep the NUL and the x behind it; read as a C string it would pass for the valid 10.0.0.3.
    list.data = {{"10.0.0.1", 80}, {"256.1.1.1", 80}, {"", 80}, {"10.0.0.2", 0}, {"localhost", 80},
                 {std::string("10.0.0.3\0x", 10), 80}};
    for (int i = 0; i < 70; ++i) list.data.push_back({"10.1.0." + std::to_string(i), uint16_t(1000 + i)});
    const auto kept = PingChecker::probeableEntries(list);
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept[0].ip, "10.0.0.1");
    EXPECT_EQ(kept[1].ip, "10.1.0.0");
    EXPECT_EQ(kept[63].ip, "10.1.0.62");
    for (int index : {1, 2, 3, 4, 5}) {
        // The number is the position in the caller's list, not among the kept entries. The
        // trailing space stops index=1 from matching a longer number.
        EXPECT_EQ(log.count("[SignalProbe] skip proxy entry index=" + std::to_string(index) + " "), 1u) << index;
    }
    EXPECT_EQ(log.count(" skip proxy entry "), 5u);
    EXPECT_TRUE(log.contains("index=3 ip=\"10.0.0.2\" port=0: port 0"));
    EXPECT_TRUE(log.contains("[SignalProbe] probing the first 64 of 71 proxies"));
}

// --- One channel's reader --------------------------------------------------

constexpr int64_t kNow = 1700000000000;
constexpr auto kGap = 100ms;

// A Ping frame as a proxy would echo it. The stamp is the time the request was sent, so a reader
// called at kNow measures kNow - reqTimestamp: answer(kNow - 4) is a round trip of 4 ms.
std::string answer(int64_t reqTimestamp) {
    std::string out;
    vlsignal::appendMessageFrame(out, pb::PING, vlsignal::makeProbePing(reqTimestamp));
    return out;
}

// A connected channel with one Ping outstanding. next_ping_ms keeps its initial 0, which the tests
// use to see whether an answer scheduled another Ping.
PingChecker::Channel awaitingChannel() {
    PingChecker::Channel ch;
    ch.ip = "127.0.0.1";
    ch.port = 9;
    ch.connected = true;
    ch.awaiting_reply = true;
    return ch;
}

TEST(ProbeReader, AnswersBecomeSamplesWithinTheLimits) {
    struct Row {
        const char* name;
        std::string bytes;
        bool keepOpen;
        int32_t count;
        int64_t rttSum;
        bool awaiting;
        const char* logged;
    };
    // The length field counts its own 8-byte header, so a body of the maximum minus 8 gives a
    // frame of exactly 1048576 bytes. For the same reason a length of 8 is a complete frame
    // without a body.
    const std::string bigBody(PingChecker::kMaxFrameBytes - 8, 'x');
    const Row rows[] = {
        {"rtt 0", answer(kNow), true, 1, 0, false, " ping RECV 127.0.0.1:9 rtt=0ms count=1/15 avg_so_far=0"},
        {"rtt 59999 is a sample", answer(kNow - 59999), true, 1, 59999, false, " ping RECV "},
        {"rtt 60000 is dropped", answer(kNow - 60000), true, 0, 0, true, " ping RTT abnormal=60000 127.0.0.1:9"},
        {"future stamp is dropped", answer(kNow + 5), true, 0, 0, true, " ping RTT abnormal=-5 127.0.0.1:9"},
        {"absent stamp is dropped", SignalPeer::frameBytes(pb::PING, ""), true, 0, 0, true, " ping RTT abnormal="},
        {"body that does not parse", SignalPeer::frameBytes(pb::PING, "\xff\xff\xff"), true, 0, 0, true,
         " ping parse failed 127.0.0.1:9"},
        {"other command ignored", SignalPeer::frameBytes(99, "abc") + answer(kNow - 4), true, 1, 4, false,
         " ignore cmdId=99 127.0.0.1:9"},
        {"length 8 accepted", SignalPeer::rawHeader(99, 8) + answer(kNow - 2), true, 1, 2, false, " ignore cmdId=99"},
        {"length 1048576 accepted", SignalPeer::frameBytes(99, bigBody) + answer(kNow - 3), true, 1, 3, false,
         " ignore cmdId=99"},
        {"length 7 closes", SignalPeer::rawHeader(99, 7) + answer(kNow), false, 0, 0, true,
         " invalid pack_len=7 127.0.0.1:9"},
        {"length 1048577 closes", SignalPeer::rawHeader(pb::PING, 1048577), false, 0, 0, true,
         " invalid pack_len=1048577 127.0.0.1:9"},
        {"answer after a bad length is not read", answer(kNow - 1) + SignalPeer::rawHeader(3, 0xFFFFFFFF), false, 1,
         1, false, " invalid pack_len=4294967295"},
    };
    // Where a bad length closes the channel, an answer placed behind it must not count, while one
    // placed ahead of it still does.
    for (const auto& row : rows) {
        vltest::LogCapture log;
        auto ch = awaitingChannel();
        EXPECT_EQ(PingChecker::onReceived(ch, row.bytes, kNow, kGap), row.keepOpen) << row.name;
        EXPECT_EQ(ch.ping_count, row.count) << row.name;
        EXPECT_EQ(ch.rtt_sum_ms, row.rttSum) << row.name;
        EXPECT_EQ(ch.awaiting_reply, row.awaiting) << row.name;
        // Only an accepted sample schedules the next Ping. A dropped answer leaves the time at 0
        // and awaiting_reply set, so the channel goes on waiting instead of sending again.
        EXPECT_EQ(ch.next_ping_ms, row.count > 0 ? kNow + 100 : 0) << row.name;
        EXPECT_TRUE(log.contains(row.logged)) << row.name;
    }
}

TEST(ProbeReader, FramesSplitAnywhereCountTheSame) {
    const std::string stream = answer(kNow - 7) + SignalPeer::frameBytes(99, "zz") + answer(kNow - 9);
    // Both ends are included, so each half is empty once. For the cuts between, the channel itself
    // must hold the incomplete frame from the first call to the second. The sum is always 7 + 9 =
    // 16.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        auto ch = awaitingChannel();
        ASSERT_TRUE(PingChecker::onReceived(ch, std::string_view(stream).substr(0, cut), kNow, kGap));
        ASSERT_TRUE(PingChecker::onReceived(ch, std::string_view(stream).substr(cut), kNow, kGap));
        EXPECT_EQ(ch.ping_count, 2) << cut;
        EXPECT_EQ(ch.rtt_sum_ms, 16) << cut;
    }
}

TEST(ProbeReader, FifteenthAnswerEndsTheSchedule) {
    vltest::LogCapture log;
    auto ch = awaitingChannel();
    ch.connect_start_ms = kNow - 100;
    ch.connect_done_ms = kNow - 84;  // cost 16
    for (int i = 0; i < 15; ++i) {
        // Every earlier answer sets this to kNow + 100. Clearing it each round makes the 0 checked
        // after the loop show that the fifteenth answer scheduled nothing.
        ch.next_ping_ms = 0;
        ASSERT_TRUE(PingChecker::onReceived(ch, answer(kNow - 16), kNow, kGap));
    }
    EXPECT_EQ(ch.ping_count, 15);
    EXPECT_EQ(ch.next_ping_ms, 0);
    // (16 + 15 * 16) / 16 = 16: the connect cost is the sixteenth sample.
    EXPECT_EQ(ch.averageMs(), 16);
    EXPECT_EQ(log.count(" ping DONE 127.0.0.1:9 avg=16ms conn_cost=16ms"), 1u);
}

TEST(ProbeReader, ScheduleAtTheEndOfTheClockDoesNotWrap) {
    auto ch = awaitingChannel();
    constexpr int64_t kLast = INT64_MAX;
    ASSERT_TRUE(PingChecker::onReceived(ch, answer(kLast - 5), kLast, kGap));
    EXPECT_EQ(ch.ping_count, 1);
    // Adding the 100 ms gap to INT64_MAX would overflow a signed integer, which is undefined
    // behaviour, so the next time has to stop at the maximum.
    EXPECT_EQ(ch.next_ping_ms, kLast);
}

}  // namespace
