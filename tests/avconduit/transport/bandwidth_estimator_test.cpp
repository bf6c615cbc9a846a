// The bandwidth estimator against a recording owner: the band split, the
// link grade, the remote cap, what goes to the remote side, and the input
// the transport may hand it short.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "../common/media_test_support.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/transport/bandwidth_estimator.h"
#include "keelbase/test_helpers.h"
#include "transport_fakes.h"

using namespace RVMediaLibrary;
using namespace transtest;

namespace {

using avtest::kMonoMs;
using avtest::kWallMs;

// Both values are in kb/s, while the rates that go in are bytes or bits per second. Video comes
// first, and the braces in the test table rely on that order.
struct Bands {
    uint32_t video;
    uint32_t audio;
};

// A missing entry would read as 0 here, because operator[] on the map adds it. The last two
// arguments of unmarshalPayload serve as labels for the log line of a refused payload.
Bands decodeBands(const std::string& bytes) {
    AvailableBands rec;
    EXPECT_TRUE(unmarshalPayload(rec, bytes.data(), bytes.size(), "test", 2));
    return {rec.bands[AvailableBands::kVideoBand], rec.bands[AvailableBands::kAudioBand]};
}

// Builds the 12-byte network report: three 32-bit numbers in the order rtt, loss, congestion. The
// string gets its full size first so that the copies stay inside it.
std::string report(int32_t rtt, int32_t loss, int32_t congestion) {
    std::string r(12, '\0');
    std::memcpy(&r[0], &rtt, 4);
    std::memcpy(&r[4], &loss, 4);
    std::memcpy(&r[8], &congestion, 4);
    return r;
}

// Each test gets its own clock, log, owner and estimator, so pacing and levels start afresh.
// Members are destroyed in reverse order, so the estimator goes before the owner it points to, and
// the clock and log outlive both.
class EstimatorTest : public ::testing::Test {
protected:
    // Sets rates in bits per second on the owner's configuration. Tests call it again between
    // estimator calls, and the new rates count from the next call on.
    void configure(uint32_t audioBps, uint32_t videoBps, uint32_t minVideoBps) {
        owner.config.audio.bitrate = audioBps;
        owner.config.video.realVideoBitrateInbps = videoBps;
        owner.config.video.minVideoBitrateInbps = minVideoBps;
    }

    avtest::FakeMediaClock clock{kWallMs, kMonoMs};
    kbtest::RecordingLogger log;
    RecordingTransMgr owner;
    BandwidthEstimator estimator{&owner};
};

TEST_F(EstimatorTest, SplitsTheBand) {
    struct Case {
        const char* name;
        uint32_t available;  // bytes/s
        int32_t cap;         // bytes/s, -1 none
        uint32_t audio, video, minVideo;  // bits/s
        Bands expected;
        bool sufficient;
        int reportedKbps;
    };
    // In the first row 1250000 bytes/s are 10000 kb/s. Of 4064 kb/s configured, video has 4000, so
    // it gets 10000 x 4000 / 4064 = 9842 and audio 157, both cut to whole numbers. In the second
    // row the same rule would leave audio 31 of 2000, so it is raised to 48 at the expense of
    // video. In the third, equal shares of 800 become 850 and 750 to meet the video minimum. In
    // the fourth the minimum of 1000 exceeds the whole 800.
    const Case cases[] = {
        {"room for both: proportional", 1250000, -1, 64000, 4000000, 0, {9842, 157}, true, 10000},
        {"short: audio raised to its floor", 250000, -1, 64000, 4000000, 1000000, {1951, 48}, false, 2000},
        {"short: video raised to its minimum", 200000, -1, 1000000, 1000000, 850000, {850, 750}, false, 1600},
        {"below floor + minimum: stays proportional", 100000, -1, 64000, 4000000, 1000000, {787, 12}, false, 800},
        {"remote cap lowers the band", 1250000, 125000, 64000, 4000000, 0, {951, 48}, false, 1000},
        {"cap of 0 is no cap", 1250000, 0, 64000, 4000000, 0, {9842, 157}, true, 10000},
        // 0xFFFFFFFF bytes/s x 8 wraps 32 bits; in 64 it is 34359738 kb/s.
        {"rate over 512 MB/s does not wrap", 0xFFFFFFFFu, -1, 0, 1000000, 0, {34359738, 0}, true, 34359738},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.audio, c.video, c.minVideo);
        // One estimator serves all rows, so the cap is set in each of them. The -1 also removes
        // the cap left by the row before.
        estimator.setBandCap(c.cap);
        owner.statistics.clear();
        std::string encoded;
        ASSERT_TRUE(estimator.calculateBan(c.available, encoded));
        const Bands b = decodeBands(encoded);
        EXPECT_EQ(b.video, c.expected.video);
        EXPECT_EQ(b.audio, c.expected.audio);
        EXPECT_EQ(estimator.videoBand(), c.expected.video);
        EXPECT_EQ(estimator.audioBand(), c.expected.audio);
        EXPECT_EQ(estimator.bandSufficient(), c.sufficient);
        ASSERT_EQ(owner.statistics.size(), 1u);
        // The owner is told the rate after the cap: with a cap of 125000 bytes/s it gets 1000,
        // although 10000 kb/s were available.
        EXPECT_EQ(owner.statistics[0].first, c.reportedKbps);
        EXPECT_EQ(owner.statistics[0].second, 1);  // local level before any network report
    }
}

TEST_F(EstimatorTest, NoSplitWithoutSomethingToSplit) {
    // A marker that shows whether a refused call writes to its output.
    std::string encoded = "untouched";
    owner.hasConfig = false;
    EXPECT_FALSE(estimator.calculateBan(1250000, encoded));
    EXPECT_EQ(owner.statistics.size(), 1u) << "the statistics report needs no configuration";

    owner.hasConfig = true;
    configure(0, 0, 0);  // 0/0 would be no number at all
    EXPECT_FALSE(estimator.calculateBan(1250000, encoded));
    EXPECT_EQ(encoded, "untouched");

    // From here on the owner must not be called. The rates are valid again, yet the call is
    // refused and the count stays at the 2 reports of the calls before.
    estimator.clearCallback();
    configure(64000, 4000000, 0);
    EXPECT_FALSE(estimator.calculateBan(1250000, encoded));
    EXPECT_EQ(owner.statistics.size(), 2u);
}

TEST_F(EstimatorTest, GradesTheLink) {
    struct Case {
        const char* name;
        bool sufficient;
        int32_t rtt, loss, congestion;
        uint8_t grade;
    };
    // The rows sit on both sides of each limit. With congestion 0, grade 1 needs rtt below 40,
    // loss of at most 5 and a sufficient band, otherwise it is 2. Congestion 1 gives 2, or 3 once
    // rtt reaches 80. Congestion 2 gives 3, or 4 once loss exceeds 25. Other congestion values,
    // negative ones included, give 4. An rtt of -1 overrides all this with 5.
    const Case cases[] = {
        {"no rtt: 5 whatever else", true, -1, 0, 0, 5},
        {"calm, band sufficient", true, 39, 5, 0, 1},
        {"calm, band short", false, 39, 5, 0, 2},
        {"calm, rtt 40", true, 40, 5, 0, 2},
        {"calm, loss 6", true, 39, 6, 0, 2},
        {"congestion 1 good", true, 79, 10, 1, 2},
        {"congestion 1 slow", true, 80, 10, 1, 3},
        {"congestion 2 good", true, 119, 25, 2, 3},
        {"congestion 2 lossy", true, 119, 26, 2, 4},
        {"congestion 3", true, 1, 0, 3, 4},
        {"negative congestion", true, 1, 0, -1, 4},
    };
    configure(64000, 4000000, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ignored;
        // Has to run before calculateNet, which grades with the band result stored here. Against
        // 4064 kb/s configured, 1250000 bytes/s (10000 kb/s) is enough and 250000 (2000 kb/s) is
        // not.
        estimator.calculateBan(c.sufficient ? 1250000 : 250000, ignored);
        ASSERT_EQ(estimator.bandSufficient(), c.sufficient);
        const std::string r = report(c.rtt, c.loss, c.congestion);
        std::string encoded;
        // The result is not checked, because the clock stands still and the two-second pacing
        // holds back later records. The grade is updated all the same.
        estimator.calculateNet(r.data(), r.size(), false, encoded);
        EXPECT_EQ(estimator.localLevel(), c.grade);
    }
}

TEST_F(EstimatorTest, QualityEveryTwoSecondsRemoteEveryReport) {
    estimator.cacheDecodeStatistic({{CommonStatistic::kDecodeFps, 30}, {CommonStatistic::kDecodeCacheCount, 2}});
    const std::uint8_t remote = 3;
    estimator.onRemoteQuality(&remote, 1);
    // Congestion 1 with rtt 20 and no loss gives grade 2, which is the local level expected in the
    // record and in the packets below.
    const std::string r = report(20, 0, 1);

    std::string encoded;
    ASSERT_TRUE(estimator.calculateNet(r.data(), r.size(), false, encoded));
    NetworkQuality q;
    ASSERT_TRUE(unmarshalPayload(q, encoded.data(), encoded.size(), "test", 7));
    EXPECT_EQ(q.localLevel, 2);
    EXPECT_EQ(q.remoteLevel, 3);
    EXPECT_TRUE(log.contains("calculateNet: remote: 3, local: 2, congest 1, lost 0, rtt 20"));

    // At 1999 ms no record is returned, but the two packets still go to the remote side. The next
    // millisecond completes the two seconds.
    clock.advance(1999);
    EXPECT_FALSE(estimator.calculateNet(r.data(), r.size(), false, encoded));
    clock.advance(1);
    EXPECT_TRUE(estimator.calculateNet(r.data(), r.size(), false, encoded));
    // Skipping the send still grades and still paces the record.
    clock.advance(2000);
    EXPECT_TRUE(estimator.calculateNet(r.data(), r.size(), true, encoded));

    // Three sent reports, two packets each: [u32 4][level], [u32 5][CommonStatistic].
    const auto sent = owner.takeSent();
    // Four calls were made and the last one skipped the send, so three calls with two packets each
    // give 6.
    ASSERT_EQ(sent.size(), 6u);
    for (size_t i = 0; i < sent.size(); i += 2) {
        EXPECT_EQ(sent[i], std::string("\x04\x00\x00\x00\x02", 5));
        ASSERT_GE(sent[i + 1].size(), 4u);
        EXPECT_EQ(sent[i + 1].substr(0, 4), std::string("\x05\x00\x00\x00", 4));
        CommonStatistic s;
        // The packet starts with a 4-byte type, which is not part of the record and has to be
        // stepped over.
        ASSERT_TRUE(unmarshalPayload(s, sent[i + 1].data() + 4, sent[i + 1].size() - 4, "test", 5));
        EXPECT_EQ(s.stats.at(CommonStatistic::kDecodeFps), 30);
        EXPECT_EQ(s.stats.at(CommonStatistic::kDecodeCacheCount), 2);
    }
}

TEST_F(EstimatorTest, ShortInputIsDroppedWithItsType) {
    const std::string r = report(20, 0, 1);
    std::string encoded;
    // Tries each length below a whole report. The string itself is complete, so only the length
    // passed in can cause the refusal.
    for (size_t len = 0; len < BandwidthEstimator::kNetworkReportBytes; ++len) {
        EXPECT_FALSE(estimator.calculateNet(r.data(), len, false, encoded));
    }
    EXPECT_FALSE(estimator.calculateNet(nullptr, 12, false, encoded));
    EXPECT_TRUE(owner.takeSent().empty());
    // Still the starting level, so a refused report does not change the grade either.
    EXPECT_EQ(estimator.localLevel(), 1);
    EXPECT_TRUE(log.contains("type 7"));

    const int32_t cap = 125000;
    // Three of four bytes are not used as a partial number: the cap stays at -1, which means none.
    // With the fourth byte it becomes 125000.
    estimator.onBandCap(&cap, 3);
    EXPECT_EQ(estimator.bandCap(), -1);
    EXPECT_TRUE(log.contains("sub-type 6"));
    estimator.onBandCap(&cap, 4);
    EXPECT_EQ(estimator.bandCap(), 125000);

    // The pointer leads to a valid level 4, but the length says there is nothing, so the remote
    // level keeps its starting value 1.
    estimator.onRemoteQuality("\x04", 0);
    EXPECT_EQ(estimator.remoteLevel(), 1);
    EXPECT_TRUE(log.contains("sub-type 4"));
}

// The calls fall at 0, 4999 and 5000 ms. The first writes a line, the second is too early and the
// third comes exactly five seconds after the first, which makes two lines.
TEST_F(EstimatorTest, BandLineEveryFiveSeconds) {
    configure(64000, 4000000, 0);
    std::string encoded;
    estimator.calculateBan(1250000, encoded);
    clock.advance(4999);
    estimator.calculateBan(1250000, encoded);
    clock.advance(1);
    estimator.calculateBan(1250000, encoded);
    const auto lines = log.matching("calculateBan:videoBitrate");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "calculateBan:videoBitrate 4000 kb/s totalRate 4064 kb/s videoBans: 9842 kb/s, "
              "audioBans: 157 kb/s, availableBan 10000 kb/s");
}

// The client's join carries no rates and the transport reports every second
// for the whole session: the log file's note comes once per link, not once a
// report nor once every few seconds. A link started anew notes it again, and
// so does a link whose rates came and went.
TEST_F(EstimatorTest, NoRateWarningOncePerLink) {
    std::string encoded;
    // Plays one call per second on the fake clock, so ten minutes pass without waiting.
    auto reportFor = [&](int seconds) {
        for (int second = 0; second < seconds; ++second) {
            estimator.calculateBan(1250000, encoded);
            clock.advance(1000);
        }
    };
    configure(0, 0, 0);
    // Starting a link makes the note available once. The 600 calls that follow share a single
    // line.
    estimator.linkStarted();
    reportFor(600);  // ten minutes of play
    EXPECT_FALSE(estimator.calculateBan(1250000, encoded));
    auto lines = log.matching("no configured rate");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "calculateBan: no configured rate, availableBan 10000 kb/s");
    // In the log file, not on the terminal: it asks nothing of the user.
    for (const auto& line : log.lines()) {
        // Other lines may have other levels, so just the note itself is checked.
        if (line.text.find("no configured rate") == std::string::npos) continue;
        EXPECT_EQ(line.level, RV::LOG_LEVEL_INFO);
    }

    estimator.linkStarted();  // the engine started again, with a new link
    reportFor(60);
    EXPECT_EQ(log.matching("no configured rate").size(), 2u);

    // No link is started here. Ten seconds with rates are enough for the note to come back when
    // the rates return to 0, which makes the third line.
    configure(64000, 4000000, 0);
    reportFor(10);
    configure(0, 0, 0);
    reportFor(60);
    EXPECT_EQ(log.matching("no configured rate").size(), 3u);
}

// Two report threads at once: each gets a whole record of its own call,
// never one the other thread is writing into the shared buffer.
TEST_F(EstimatorTest, TwoReportThreadsGetWholeRecords) {
    configure(64000, 4000000, 1000000);
    const uint32_t rates[2] = {1250000, 250000};
    // The same splits as in the table of SplitsTheBand. The first row there has no video minimum,
    // but 9842 is well above the 1000 kb/s set here, so the result is the same. The two pairs
    // share no value, so a record of the other thread, or a mixture of both, is recognised.
    const std::pair<uint32_t, uint32_t> expected[2] = {{9842, 157}, {1951, 48}};
    // Both threads count into it, so it has to be atomic.
    std::atomic<int> bad{0};
    auto run = [&](int which) {
        // Each thread has its own output text, so what they share is the estimator and its owner.
        std::string encoded;
        for (int i = 0; i < 2000; ++i) {
            if (!estimator.calculateBan(rates[which], encoded)) {
                ++bad;
                continue;
            }
            AvailableBands rec;
            Unpack up(encoded.data(), encoded.size());
            rec.unmarshal(up);
            // The size is checked before the entries are read, since operator[] would add a
            // missing key with value 0.
            if (up.error() || rec.bands.size() != 2) {
                ++bad;
                continue;
            }
            const auto got = std::make_pair(rec.bands[AvailableBands::kVideoBand], rec.bands[AvailableBands::kAudioBand]);
            if (got != expected[which]) ++bad;
        }
    };
    std::thread a(run, 0), b(run, 1);
    // Both threads must be finished before the count is read and before the locals that the lambda
    // refers to go out of scope.
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
