// Received video through UDPCallback, packets built the way the sender builds
// them: continuity, parameter sets before the first picture, the key-frame
// gate, the H.265 branches, size changes, the echo, and broken packets.
#include <gtest/gtest.h>

#include <cstring>

#include "../bitstream/annexb_test_util.h"
#include "../common/media_test_support.h"
#include "audioengine/audio_core.h"
#include "avconduit/transport/udp_callback.h"
#include "keelbase/test_helpers.h"
#include "transport_fakes.h"

using namespace RVMediaLibrary;
using namespace transtest;
using bitstream_test::Bytes;
using bitstream_test::concat;
using bitstream_test::unit;

namespace {

using avtest::kMonoMs;
using avtest::kWallMs;

// Small hand-made units: the receive path reads only the NAL headers and,
// for an unknown size, the SPS.
const Bytes kSps = unit(bitstream_test::writeSps({}));  // 1920 x 1088
const Bytes kPps = unit({0x68, 0xce, 0x38, 0x80});
const Bytes kIdr = unit({0x65, 0x88, 0x84, 0x00});
const Bytes kInter = unit({0x41, 0x9a, 0x02, 0x03});
const Bytes kKeyFrame = concat({kSps, kPps, kIdr});

const Bytes kVps265 = unit({0x40, 0x01, 0x0c, 0x01});
const Bytes kSps265 = unit({0x42, 0x01, 0x01, 0x01});
const Bytes kPps265 = unit({0x44, 0x01, 0xc1, 0x72});
const Bytes kIdr265 = unit({0x26, 0x01, 0xaf, 0x09});    // IDR_W_RADL
const Bytes kInter265 = unit({0x02, 0x01, 0xd0, 0x09});  // TRAIL_R
const Bytes kParams265 = concat({kVps265, kSps265, kPps265});

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

VideoHead head(uint32_t id, uint32_t type, uint32_t encodeType = 0, uint16_t width = 1280, uint16_t height = 720) {
    VideoHead h;
    h.iFrameId = id;
    h.iFrameType = type;
    h.iEncodeType = encodeType;
    h.iPts = id * 33;
    h.iDts = h.iPts;
    h.iWidth = width;
    h.iHeight = height;
    return h;
}

class ReceiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        RVAudioEngine::AudioCore::Instance()->setManualClock(true);
        cb.setEstimator(&estimator);
        cb.setPullStream(&pull);
        cb.start();
    }
    void TearDown() override { RVAudioEngine::AudioCore::Instance()->setManualClock(false); }

    int recv(const VideoHead& h, const Bytes& frame) {
        const std::string p = mediaPacket(h, str(frame));
        return cb.onRecvVideoData(p.data(), static_cast<int>(p.size()));
    }
    // Type and bytes of each delivery since the last call.
    std::vector<std::pair<int, std::string>> delivered() {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& f : video.takeFrames()) out.emplace_back(f.type, f.bytes);
        return out;
    }
    std::vector<uint32_t> deliveredIds() {
        std::vector<uint32_t> out;
        for (const auto& f : video.takeFrames()) out.push_back(f.frameId);
        return out;
    }

    avtest::FakeMediaClock clock{kWallMs, kMonoMs};
    kbtest::RecordingLogger log;
    RecordingVideoProcessor video;
    RecordingAudioProcessor audio;
    RecordingController manager;
    RecordingTransMgr owner;
    BandwidthEstimator estimator{&owner};
    RecordingPullStream pull;
    UDPCallback cb{&video, &audio, &manager};
};

TEST_F(ReceiveTest, ContinuityDropsInterFramesAfterAGap) {
    struct Step {
        uint32_t id, type;
        int result;
        bool delivered;
    };
    struct Case {
        const char* name;
        uint32_t firstId;  // of the key frame that opens the stream
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"gap at 4: 4 and 5 dropped, the key frame 6 takes",
         1,
         {{2, 1, 0, true}, {4, 1, -1, false}, {5, 1, -1, false}, {6, 0, 0, true}, {7, 1, 0, true}}},
        {"a non-inter frame is taken whatever its id", 10, {{3, 7, 0, true}, {4, 1, 0, true}}},
        // Ids wrap at 2^32: a signed compare would take 0x80000000 as a gap.
        {"ids past 2^31", 0x7FFFFFFF, {{0x80000000u, 1, 0, true}}},
        {"ids wrap to 0", 0xFFFFFFFF, {{0, 1, 0, true}, {1, 1, 0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cb.stop();
        cb.start();
        ASSERT_EQ(recv(head(c.firstId, 4), kKeyFrame), 0);
        ASSERT_EQ(delivered().size(), 2u);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.id);
            EXPECT_EQ(recv(head(s.id, s.type), s.type == 0 ? kIdr : kInter), s.result);
            EXPECT_EQ(video.takeFrames().size(), s.delivered ? 1u : 0u);
        }
    }
    const auto drops = log.matching("drop frame");
    ASSERT_EQ(drops.size(), 2u);
    EXPECT_EQ(drops[0], "drop frame m_lastFrameId = 2, videoHead.iFrameId 4");
    EXPECT_EQ(drops[1], "drop frame m_lastFrameId = 2, videoHead.iFrameId 5");
}

// While inter frames after a gap are dropped, the sender is asked for a key
// frame (over the link, not this side's encoder): first 500 ms after the last
// frame taken, then every 500 ms while the drops last; a taken key frame
// starts the interval again.
TEST_F(ReceiveTest, DroppedInterFramesAskTheSenderForAKeyFrameAtMostEvery500ms) {
    struct Step {
        uint64_t afterMs;  // clock moved on before the frame
        uint32_t id, type;
        bool delivered;
        bool asks;
    };
    const Step steps[] = {
        {0, 2, 1, true, false},     {100, 4, 1, false, false},  // the gap: 100 ms since 2 was taken
        {399, 5, 1, false, false},  {1, 6, 1, false, true},     // 500 ms since 2
        {499, 7, 1, false, false},  {1, 8, 1, false, true},     // 500 ms since the request
        {1, 8, 1, false, false},    {99, 9, 0, true, false},    // the key frame ends the drops
        {400, 11, 1, false, false}, {99, 12, 1, false, false},  // a new gap, 499 ms after 9
        {1, 13, 1, false, true},
    };
    ASSERT_EQ(recv(head(1, 4), kKeyFrame), 0);
    ASSERT_EQ(delivered().size(), 2u);
    manager.take();
    int asked = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.id);
        clock.advance(s.afterMs);
        EXPECT_EQ(recv(head(s.id, s.type), s.type == 0 ? kIdr : kInter), s.delivered ? 0 : -1);
        EXPECT_EQ(video.takeFrames().size(), s.delivered ? 1u : 0u);
        const auto calls = manager.take();
        EXPECT_EQ(calls, s.asks ? std::vector<std::string>{"remote key"} : std::vector<std::string>{});
        asked += s.asks;
    }
    EXPECT_EQ(log.matching("key frame asked for: inter frames dropped after frame id").size(),
              static_cast<size_t>(asked));

    // Each drop is logged; only the first of a streak as a warning, which
    // the client's terminal shows (a gap drops every inter frame up to the
    // next key frame).
    std::vector<int> levels, expected;
    bool dropping = false;
    for (const Step& s : steps) {
        if (!s.delivered) expected.push_back(dropping ? RV::LOG_LEVEL_INFO : RV::LOG_LEVEL_WARN);
        dropping = !s.delivered;
    }
    for (const auto& line : log.lines()) {
        if (line.text.find("drop frame m_lastFrameId") != std::string::npos) levels.push_back(line.level);
    }
    EXPECT_EQ(levels, expected);
}

// A sender that never sends the key frame asked for: the requests go on every
// 500 ms, but the terminal (warnings) hears of the first and then of the count
// once every 30 s, not of each; the log has every request. A key frame ends
// the streak, and the next gap is told again.
TEST_F(ReceiveTest, KeyFrameRequestsToASilentSenderReachTheTerminalAsACountNowAndThen) {
    ASSERT_EQ(recv(head(1, 4), kKeyFrame), 0);
    ASSERT_EQ(delivered().size(), 2u);
    manager.take();
    // A gap at 3, then predicted frames every 100 ms for 65 s.
    uint32_t id = 3;
    for (int i = 0; i < 650; ++i) {
        clock.advance(100);
        EXPECT_EQ(recv(head(id++, 1), kInter), -1);
    }
    const size_t asked = manager.take().size();
    EXPECT_EQ(asked, 130u);
    std::vector<std::string> warnings;
    size_t inLog = 0;
    for (const auto& line : log.lines()) {
        if (line.text.find("key frame") == std::string::npos) continue;
        ++inLog;
        if (line.level <= RV::LOG_LEVEL_WARN) warnings.push_back(line.text);
    }
    EXPECT_EQ(inLog, asked);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "key frame asked for: inter frames dropped after frame id 1 (request 1)",
                            "key frame still missing: asked for 61 times, inter frames dropped after frame id 1",
                            "key frame still missing: asked for 121 times, inter frames dropped after frame id 1",
                        }));

    // The key frame ends the streak; the next gap's first request is told.
    clock.advance(100);
    ASSERT_EQ(recv(head(id++, 0), kIdr), 0);
    EXPECT_TRUE(log.contains("drops ended after 130 key-frame requests"));
    ++id;
    for (int i = 0; i < 5; ++i) {
        clock.advance(100);
        EXPECT_EQ(recv(head(id++, 1), kInter), -1);
    }
    EXPECT_EQ(manager.take().size(), 1u);
    const auto last = log.lines().back();
    EXPECT_EQ(last.text, "key frame asked for: inter frames dropped after frame id 653 (request 1)");
    EXPECT_EQ(last.level, RV::LOG_LEVEL_WARN);
}

TEST_F(ReceiveTest, H264ParameterSetsThenKeyFrameThenPictures) {
    // Before any parameter set an inter frame is dropped without a line.
    EXPECT_EQ(recv(head(1, 1), kInter), -1);
    EXPECT_TRUE(delivered().empty());

    // SPS + PPS + IDR: the parameter sets as 7, then the whole frame as 4.
    EXPECT_EQ(recv(head(2, 4), kKeyFrame), 0);
    const auto first = delivered();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].first, 7);
    EXPECT_EQ(first[0].second, str(concat({kSps, kPps})));
    EXPECT_EQ(first[1].first, 4);
    EXPECT_EQ(first[1].second, str(kKeyFrame));

    EXPECT_EQ(recv(head(3, 1), kInter), 0);
    EXPECT_EQ(recv(head(4, 1), kIdr), 0);  // an IDR sent as type 1 still goes as 4
    const auto later = delivered();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0], std::make_pair(1, str(kInter)));
    EXPECT_EQ(later[1], std::make_pair(4, str(kIdr)));
}

TEST_F(ReceiveTest, SeparateParameterSetFrameWaitsForTheKeyFrame) {
    EXPECT_EQ(recv(head(1, 7), concat({kSps, kPps})), 0);
    EXPECT_EQ(recv(head(2, 1), kInter), 0);  // sets known, still no key frame
    EXPECT_EQ(recv(head(3, 4), kIdr), 0);
    EXPECT_EQ(recv(head(4, 1), kInter), 0);
    const auto d = delivered();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].first, 7);
    EXPECT_EQ(d[1], std::make_pair(4, str(kIdr)));
    EXPECT_EQ(d[2], std::make_pair(1, str(kInter)));
}

TEST_F(ReceiveTest, H265Branches) {
    struct Case {
        const char* name;
        VideoHead head;
        Bytes frame;
        int result;
        std::vector<std::pair<int, std::string>> delivered;
        std::vector<std::string> lines;
    };
    VideoHead withHeader = head(1, 4, 1);
    withHeader.header = str(kParams265);
    const Case cases[] = {
        {"inter frame before any parameter set", head(1, 1, 1), kInter265, -1, {},
         {"H265 wait param sets: frameId=1 frameType=1 keyFrame=0 (need header frame or I frame)",
          "H265 drop frame before param sets ready, frameId=1 frameType=1 keyFrame=0"}},
        {"header frame (type 9) is the parameter sets", head(1, 9, 1), kParams265, 0, {{7, str(kParams265)}},
         {"H265 use header frame as param sets, len=" + std::to_string(kParams265.size()) + " frameId=1",
          "H265 param sets sent, frameId=1"}},
        {"key frame with VideoHead.header", withHeader, kIdr265, 0, {{7, str(kParams265)}, {4, str(kIdr265)}},
         {"H265 use VideoHead.header as param sets", "H265 send first video frame, frameId=1 frameType=4"}},
        {"key frame carrying VPS/SPS/PPS", head(1, 4, 1), concat({kParams265, kIdr265}), 0,
         {{7, str(kParams265)}, {4, str(concat({kParams265, kIdr265}))}},
         {"H265 parse VPS/SPS/PPS from key frame bitstream, len=" + std::to_string(kParams265.size())}},
        {"key frame without any parameter set", head(1, 4, 1), kIdr265, -1, {},
         {"H265 key frame missing param sets: VideoHead.header empty and no VPS/SPS/PPS in bitstream, "
          "frameId=1 frameType=4 realLen=" + std::to_string(kIdr265.size())}},
        // Type says inter, NAL says IDR: key by either, and the mismatch is told.
        {"IDR units in a type-1 frame", head(2, 1, 1), concat({kParams265, kIdr265}), 0,
         {{7, str(kParams265)}, {4, str(concat({kParams265, kIdr265}))}},
         {"H265 keyFrame mismatch: frameType=1 keyByType=0 keyByNal=1 frameId=2"}},
        {"unknown codec", head(1, 4, 2), kIdr, -1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cb.stop();
        cb.start();
        EXPECT_EQ(recv(c.head, c.frame), c.result);
        EXPECT_EQ(delivered(), c.delivered);
        for (const auto& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
    }
}

TEST_F(ReceiveTest, H265WaitsForKeyFrameAfterHeaderFrame) {
    EXPECT_EQ(recv(head(1, 9, 1), kParams265), 0);
    EXPECT_EQ(recv(head(2, 1, 1), kInter265), 0);
    EXPECT_EQ(recv(head(3, 1, 1), kInter265), 0);
    EXPECT_EQ(recv(head(4, 4, 1), kIdr265), 0);
    EXPECT_EQ(recv(head(5, 1, 1), kInter265), 0);
    const auto d = delivered();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].first, 7);
    EXPECT_EQ(d[1], std::make_pair(4, str(kIdr265)));
    EXPECT_EQ(d[2], std::make_pair(1, str(kInter265)));
    // The waiting line is paced: two inter frames within 3 s, one line.
    EXPECT_EQ(log.matching("H265 param sets ready, waiting for key frame").size(), 1u);
}

TEST_F(ReceiveTest, SizeChangeInBothDimensionsResets) {
    struct Case {
        const char* name;
        uint16_t width, height;
        bool resets;
    };
    const Case cases[] = {
        {"1280x720 -> 1920x1080", 1920, 1080, true},
        {"1280x720 -> 1280x1024", 1280, 1024, false},
        {"1280x720 -> 640x720", 640, 720, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cb.stop();
        cb.start();
        // Each case starts from a size that differs in both from the last.
        ASSERT_EQ(recv(head(1, 4, 0, 100, 100), kKeyFrame), 0);
        ASSERT_EQ(recv(head(2, 4), kKeyFrame), 0);
        delivered();
        EXPECT_EQ(recv(head(3, 1, 0, c.width, c.height), kInter), c.resets ? -1 : 0);
        EXPECT_EQ(delivered().size(), c.resets ? 0u : 1u);
        // After a reset the next key frame sends the parameter sets again.
        EXPECT_EQ(recv(head(4, 4, 0, c.width, c.height), kKeyFrame), 0);
        EXPECT_EQ(delivered().size(), c.resets ? 2u : 1u);
    }
}

TEST_F(ReceiveTest, UnknownSizeIsReadFromTheSps) {
    EXPECT_EQ(recv(head(1, 4, 0, 0, 0), kKeyFrame), 0);
    const auto frames = video.takeFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].width, 1920);
    EXPECT_EQ(frames[1].height, 1088);
}

TEST_F(ReceiveTest, EchoesTheSendTimeAndStampsTheReceiveTime) {
    VideoHead h = head(1, 4);
    h.stamps[kStampSendEchoed] = kWallMs - 100;
    recv(h, kKeyFrame);
    VideoHead stamped = head(2, 1);
    stamped.stamps[kStampReceive] = 42;  // a receive time already there stays
    recv(stamped, kInter);
    clock.setWall(kWallMs + 5);
    recv(head(3, 1), kInter);  // its receive stamp reuses the first frame's node
    recv(head(5, 1), kInter);  // dropped for continuity, still echoed

    const auto echoes = pull.takeEchoes();
    ASSERT_EQ(echoes.size(), 4u);
    EXPECT_EQ(echoes[0], std::make_pair(static_cast<uint32_t>(kWallMs - 100), 1u));
    EXPECT_EQ(echoes[1], std::make_pair(0u, 2u));
    EXPECT_EQ(echoes[3], std::make_pair(0u, 5u));

    const auto heads = video.takeHeads();
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(heads[0].stamps.at(kStampReceive), kWallMs);
    EXPECT_EQ(heads[1].stamps.at(kStampReceive), 42u);
    EXPECT_EQ(heads[1].stamps.at(kStampSendEchoed), 0u);
    EXPECT_EQ(heads[2].stamps.at(kStampReceive), kWallMs + 5);
    EXPECT_EQ(heads[2].stamps.size(), 2u);  // 5 (added as 0) and 6
}

TEST_F(ReceiveTest, BrokenPacketsAreLoggedAndDropped) {
    const std::string good = mediaPacket(head(1, 4), str(kKeyFrame));
    uint32_t headLength = 0;
    std::memcpy(&headLength, good.data(), 4);

    struct Case {
        const char* name;
        std::string packet;
    };
    std::string pastEnd = good.substr(0, 4 + headLength);
    const uint32_t longer = headLength + 1;
    std::memcpy(&pastEnd[0], &longer, 4);
    std::string huge = good;
    const uint32_t max = 0xFFFFFFFF;
    std::memcpy(&huge[0], &max, 4);
    const Case cases[] = {
        {"empty", ""},
        {"shorter than the head length word", good.substr(0, 3)},
        {"head length past the packet's end", pastEnd},
        {"head length 2^32 - 1", huge},
        {"head cut inside its fields", std::string("\x08\0\0\0", 4) + std::string(8, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cb.onRecvVideoData(c.packet.data(), static_cast<int>(c.packet.size())), 0);
    }
    EXPECT_EQ(cb.onRecvVideoData(nullptr, 100), 0);
    EXPECT_TRUE(video.takeFrames().empty());
    EXPECT_TRUE(video.takeHeads().empty());
    EXPECT_TRUE(pull.takeEchoes().empty());
    // The decode-failure line names the packet kind, 1.
    EXPECT_EQ(log.matching("unmarshal ERROR in func RVMediaLibrary::UDPCallback::onRecvVideoData, type 1").size(), 6u);

    // Every truncation of a good packet: nothing is read past it (ASan
    // watches), and only a whole head gets through.
    for (size_t n = 0; n <= good.size(); ++n) {
        std::vector<char> exact(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        cb.onRecvVideoData(exact.data(), static_cast<int>(n));
    }
}

TEST_F(ReceiveTest, NothingBeforeStartOrAfterStop) {
    cb.stop();
    EXPECT_EQ(recv(head(1, 4), kKeyFrame), 0);
    EXPECT_TRUE(video.takeFrames().empty());
    EXPECT_TRUE(pull.takeEchoes().empty());
    cb.start();
    EXPECT_EQ(recv(head(1, 4), kKeyFrame), 0);
    EXPECT_EQ(video.takeFrames().size(), 2u);
}

TEST_F(ReceiveTest, CountLineEveryFiveSeconds) {
    recv(head(1, 4), kKeyFrame);
    recv(head(2, 1), kInter);
    clock.advance(5000);
    recv(head(3, 1), kInter);
    const auto lines = log.matching("onRecvVideoData  count v:");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("onRecvVideoData  count v:2 0 ", 0), 0u) << lines[1];
}

}  // namespace
