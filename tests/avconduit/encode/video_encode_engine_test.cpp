#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "avconduit/common/report_slots.h"
#include "avconduit/encode/video_encode_engine.h"
#include "avconduit/encode/x264_encoder.h"
#include "avconduit/mediasox/pack.h"
#include "../common/media_test_support.h"
#include "encode_test_support.h"
#include "../records/record_test_util.h"

using namespace RVMediaLibrary;
using enctest::Bytes;
using VideoCollector = enctest::Collector<MIEPushEncodedVideoData>;

namespace {

using avtest::kWallMs;

MIEVideoUploadConfig makeConfig(int fps, int minBps, int maxBps, int mirror = 0) {
    MIEVideoUploadConfig c;
    c.encodeWidth = 64;
    c.encodeHeight = 48;
    c.minVideoBitrateInbps = static_cast<uint32_t>(minBps);
    c.maxVideoBitrateInbps = static_cast<uint32_t>(maxBps);
    c.codecType = 21;
    c.fps = static_cast<uint32_t>(fps);
    c.mirror = static_cast<uint32_t>(mirror);
    return c;
}

class VideoEncodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_slotVESRate.generateReport();
        g_slotVEncode.generateReport();
    }
    // Pushes one picture a frame interval after the last, so the limiter
    // admits it.
    void push(VideoEncodeEngine& engine, const Bytes& pic, int w, int h, int format, int rotation = 0) {
        wall += 100;
        clock.setWall(wall);
        engine.pushRawFrame(pic.data(), static_cast<int>(pic.size()), w, h, rotation, 0, format);
    }
    // The VESRate reports made so far, as (ResCode, Msg).
    std::vector<std::pair<int64_t, std::string>> resultReports() {
        std::vector<std::pair<int64_t, std::string>> out;
        for (RV::Bundle& report : g_slotVESRate.generateReport()) {
            for (const RV::Bundle& b : report.getObjectArray("content")) {
                out.push_back({b.getInteger("ResCode"), b.getString("Msg")});
            }
        }
        return out;
    }

    avtest::ReportEnvironment& env = avtest::ReportEnvironment::get();
    uint64_t wall = kWallMs;
    avtest::FakeMediaClock clock{kWallMs, 50000};
    VideoCollector out;
};

// Waits (bounded, for a broken build) until the log holds the line.
bool waitForLine(mrtest::RecordingLogger& log, const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
        for (const auto& line : log.lines()) {
            if (line.text == text) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

CX264Encoder& x264Of(VideoEncodeEngine& engine) {
    return *static_cast<CX264Encoder*>(engine.encoder());
}

}  // namespace

TEST_F(VideoEncodeTest, LimiterAdmitsTheNthFrameAtNTimesIntervalLessASixth) {
    MIEVideoUploadConfig config = makeConfig(15, 800000, 2000000);
    VideoEncodeEngine engine(&VideoCollector::handler, &out, &config);
    ASSERT_TRUE(engine.Start());
    const Bytes pic = enctest::patternIn(kPixelI420, 16, 16);
    auto pushAt = [&](uint64_t t) {
        clock.setWall(t);
        engine.pushRawFrame(pic.data(), static_cast<int>(pic.size()), 16, 16, 0, t, kPixelI420);
    };
    // Frame 0 opens a window; at 15 fps (interval 66) frame n of the window is
    // due n x 66 - 11 ms after its start.
    const uint64_t start = kWallMs;
    pushAt(start);
    ASSERT_TRUE(out.waitFor(1));
    pushAt(start + 54);  // dropped
    pushAt(start + 55);  // frame 1
    ASSERT_TRUE(out.waitFor(2));
    pushAt(start + 120);  // dropped
    pushAt(start + 121);  // frame 2
    ASSERT_TRUE(out.waitFor(3));
    EXPECT_EQ(out.size(), 3u);

    // A steady 30 fps source over ten seconds gives about 15 frames a second.
    const size_t before = out.size();
    uint64_t t = start + 1100;
    for (int i = 0; i < 300; ++i, t += 33) pushAt(t);
    // A marker picture well after the rest opens a new window; the loop runs
    // in order, so once it is out every admitted picture is.
    const uint64_t marker = t + 5000;
    pushAt(marker);
    for (;;) {
        // One snapshot for the check and the count waited past.
        const auto frames = out.frames();
        if (!frames.empty() && frames.back().stamps.at(1) == marker) break;
        ASSERT_TRUE(out.waitFor(frames.size() + 1));
    }
    engine.Stop();
    const size_t admitted = out.size() - before - 1;
    EXPECT_GE(admitted, 145u);
    EXPECT_LE(admitted, 155u);
}

// The limiter paces by the interval it took from the first raw push; a later
// setFps is for the encoder's next open and leaves the pacing alone.
//
// A 60 fps source (push k at S + floor(50k / 3) ms) meets a 30 fps limiter:
// interval 1000 / 30 = 33 ms, a sixth of it 5 ms. The limiter starts with
// window start and last accepted time 0.
// - Wall clock of 2023: push 0 is more than 1000 ms after 0, so the window
//   restarts at the last accepted time (0) and push 0 is admitted (28 <= now).
//   Push 1 (S + 16) is again more than 1000 ms after 0: the window restarts at
//   S with no frames and 16 < 28 drops it. From then frame n of the window is
//   due at 33n - 5: even push 2n comes at 33n + floor(n / 3) and is admitted,
//   odd push 2n + 1 comes at most 33n + floor(n / 3) + 17, before 33n + 28
//   (n stays below 33 in a second), and is dropped. The last push of the
//   second, 59, is at 983 ms: no restart. So pushes 0 and 2..58: 30.
// - Low 32 bits just wrapped to 0: push 0 is at 0, within 1000 ms of the
//   window start 0, and 28 > 0 drops it; the rest goes as above: 29.
// Second second, after setFps(10) (interval still 33): push 60 at S + 1000 is
// not more than 1000 ms into the window, holds frame 30 of it, due at
// 30 x 33 - 5 = 985: admitted. Push 61 (S + 1016) restarts the window at
// S + 1000 and is dropped (16 < 28); even pushes 62..118 are admitted as
// before: 30 in both rows. A limiter that took the new interval (100 ms) would
// have let 10 through.
TEST_F(VideoEncodeTest, LimiterKeepsItsFirstIntervalWhenTheRateChanges) {
    struct Case {
        const char* name;
        uint64_t start;
        size_t firstSecond;
        size_t afterSetFps;
    };
    const Case cases[] = {
        {"wall clock of 2023", kWallMs, 30, 30},
        {"low 32 bits at 0", (kWallMs >> 32) << 32, 29, 30},
    };
    const Bytes pic = enctest::patternIn(kPixelI420, 16, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoCollector sink;
        MIEVideoUploadConfig config = makeConfig(30, 800000, 2000000);
        VideoEncodeEngine engine(&VideoCollector::handler, &sink, &config);
        ASSERT_TRUE(engine.Start());
        auto pushRange = [&](int from, int to) {
            for (int k = from; k < to; ++k) {
                const uint64_t t = c.start + static_cast<uint64_t>(50 * k / 3);
                clock.setWall(t);
                engine.pushRawFrame(pic.data(), static_cast<int>(pic.size()), 16, 16, 0, t, kPixelI420);
            }
            ASSERT_TRUE(engine.flush());
        };
        pushRange(0, 60);
        EXPECT_EQ(sink.size(), c.firstSecond);
        engine.setFps(10);
        EXPECT_EQ(engine.fps(), 10);
        pushRange(60, 120);
        EXPECT_EQ(sink.size() - c.firstSecond, c.afterSetFps);
        engine.Stop();
    }
}

TEST_F(VideoEncodeTest, BitrateRangeStartReopenAndReconfigure) {
    MIEVideoUploadConfig config = makeConfig(15, 800000, 2000000);
    VideoEncodeEngine engine(&VideoCollector::handler, &out, &config);
    CX264Encoder& x264 = x264Of(engine);
    ASSERT_TRUE(engine.Start());
    // Before the open only the wish is kept.
    EXPECT_FALSE(x264.settings().open);
    EXPECT_EQ(x264.settings().currentKbps, 1400);

    push(engine, enctest::patternIn(kPixelI420, 64, 48), 64, 48, kPixelI420);
    ASSERT_TRUE(out.waitFor(1));
    CX264Encoder::Settings s = x264.settings();
    EXPECT_TRUE(s.open);
    EXPECT_EQ(s.bitrateKbps, 2000);
    EXPECT_FLOAT_EQ(s.rateFactor, 23.0f);
    EXPECT_EQ(s.keyintMax, 3 * 15);

    x264.setBitrate(1400000);
    s = x264.settings();
    EXPECT_FLOAT_EQ(s.ratio, 0.7f);
    EXPECT_NEAR(s.rateFactor, 23.0 - 7.0 * std::log2(0.7), 0.01);
    EXPECT_NEAR(s.rateFactor, 26.6, 0.05);
    EXPECT_EQ(s.bitrateKbps, 1400);
    EXPECT_EQ(s.vbvMaxKbps, 1400);
    EXPECT_EQ(s.vbvBufferKbit, 2800);

    // Another size reopens at the maximum; the same ratio is not applied again.
    push(engine, enctest::patternIn(kPixelI420, 32, 32), 32, 32, kPixelI420);
    ASSERT_TRUE(out.waitFor(2));
    x264.setBitrate(1400000);
    s = x264.settings();
    EXPECT_EQ(s.bitrateKbps, 2000);
    EXPECT_FLOAT_EQ(s.rateFactor, 23.0f);
}

// The start-up rate is the middle of the bounds, also where their sum passes
// INT_MAX (both above about 1.07 Gbit/s).
TEST_F(VideoEncodeTest, StartRateIsTheMiddleOfTheBoundsEvenNearIntMax) {
    struct Case {
        int minBps, maxBps, kbps;
    };
    const Case cases[] = {
        {800000, 2000000, 1400},
        {1100000000, 1200000000, 1150000},
        {2147483000, 2147483647, 2147483},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxBps);
        MIEVideoUploadConfig config = makeConfig(15, c.minBps, c.maxBps);
        VideoEncodeEngine engine(&VideoCollector::handler, &out, &config);
        ASSERT_TRUE(engine.Start());
        EXPECT_EQ(x264Of(engine).settings().currentKbps, c.kbps);
    }
}

TEST_F(VideoEncodeTest, AdjustBitrateClampsAndAppliesOnce) {
    mrtest::RecordingLogger log;
    MIEVideoUploadConfig config = makeConfig(15, 800000, 2000000);
    VideoEncodeEngine engine(&VideoCollector::handler, &out, &config);
    engine.adjustBitrate(3000000);
    engine.adjustBitrate(3000000);
    engine.adjustBitrate(100);
    int at2000 = 0, at800 = 0;
    for (const auto& line : log.lines()) {
        if (line.text == "VideoEncodeEngine::adjustBitrate 2000000") ++at2000;
        if (line.text == "VideoEncodeEngine::adjustBitrate 800000") ++at800;
    }
    EXPECT_EQ(at2000, 1);
    EXPECT_EQ(at800, 1);
    EXPECT_EQ(x264Of(engine).settings().currentKbps, 800);
}

TEST_F(VideoEncodeTest, FirstOutputAfterEachOpenIsTheIdrCarryingItsParameterSets) {
    MIEVideoUploadConfig config = makeConfig(15, 800000, 2000000);
    VideoEncodeEngine engine(&VideoCollector::handler, &out, &config);
    ASSERT_TRUE(engine.Start());
    const Bytes pic = enctest::patternIn(kPixelI420, 64, 48);
    for (int i = 0; i < 3; ++i) push(engine, pic, 64, 48, kPixelI420);
    push(engine, enctest::patternIn(kPixelI420, 48, 32), 48, 32, kPixelI420);
    ASSERT_TRUE(out.waitFor(4));
    const auto frames = out.frames();
    // Only pictures reach the handler, never SPS (5) or PPS (6) units alone.
    for (const auto& f : frames) EXPECT_TRUE(f.frameType == 4 || f.frameType == 1 || f.frameType == 0);
    EXPECT_EQ(frames[0].frameType, 4u);
    EXPECT_EQ(frames[3].frameType, 4u);
    const std::vector<int> first = enctest::nalTypes(frames[0].payload);
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0], 7);
    EXPECT_EQ(first[1], 8);
    EXPECT_EQ(first.back(), 5);
    EXPECT_EQ(frames[1].frameType, 1u);
    EXPECT_EQ(frames[3].width, 48u);
    EXPECT_EQ(frames[3].height, 32u);
    // Times count from the media base time; stages 1 to 3 are stamped.
    EXPECT_TRUE(frames[0].stamps.count(1) && frames[0].stamps.count(2) && frames[0].stamps.count(3));
    EXPECT_EQ(enctest::decodeFrames(frames).size(), 4u);
}

// Every pixel format, turn and mirror decodes to what libyuv makes of the
// source, so conversion, turning and mirroring all happen once and in order.
TEST_F(VideoEncodeTest, EveryFormatTurnAndMirrorDecodesToTheSource) {
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{64, 48}, {33, 25}};
    for (const Size size : sizes) {
        for (int format = kPixelABGR; format <= kPixelNV12; ++format) {
            for (int rotation : {0, 90, 180, 270}) {
                for (int mirror : {0, 1}) {
                    SCOPED_TRACE("format " + std::to_string(format) + " rotation " +
                                 std::to_string(rotation) + " mirror " + std::to_string(mirror) +
                                 " size " + std::to_string(size.w) + "x" + std::to_string(size.h));
                    VideoCollector sink;
                    MIEVideoUploadConfig config = makeConfig(15, 800000, 4000000, mirror);
                    VideoEncodeEngine engine(&VideoCollector::handler, &sink, &config);
                    ASSERT_TRUE(engine.Start());
                    const Bytes pic = enctest::patternIn(format, size.w, size.h);
                    push(engine, pic, size.w, size.h, format, rotation);
                    ASSERT_TRUE(sink.waitFor(1));
                    engine.Stop();
                    const auto frames = sink.frames();
                    const bool swap = rotation == 90 || rotation == 270;
                    EXPECT_EQ(frames[0].width, static_cast<uint32_t>((swap ? size.h : size.w) & ~1));
                    EXPECT_EQ(frames[0].height, static_cast<uint32_t>((swap ? size.w : size.h) & ~1));
                    const auto decoded = enctest::decodeFrames(frames);
                    ASSERT_EQ(decoded.size(), 1u);
                    const vdectest::Picture want =
                        enctest::referenceI420(format, pic, size.w, size.h, rotation, mirror == 1);
                    ASSERT_EQ(decoded[0].width, want.width);
                    ASSERT_EQ(decoded[0].height, want.height);
                    EXPECT_GE(vdectest::psnr(decoded[0].y, want.y), 35.0);
                    EXPECT_GE(vdectest::psnr(decoded[0].u, want.u), 35.0);
                    EXPECT_GE(vdectest::psnr(decoded[0].v, want.v), 35.0);
                }
            }
        }
    }
}

// Rotation counts clockwise degrees, so a value names the same turn as the
// one 360 apart: -90 is the quarter turn 270 is (turned by 90 it would arrive
// upside down against a picture pushed at 270), and multiples of 180 never
// swap the sides the encoder opened with. Values that are not a multiple of
// 90 turn by 90. Each row is decoded and held against libyuv's turn, and
// against the half turn from it, which a wrong direction would give.
TEST_F(VideoEncodeTest, RotationValuesTurnByTheirDegrees) {
    struct Case {
        int rotation;
        int turn;  // what libyuv is asked for
    };
    const Case cases[] = {
        {-90, 270}, {-270, 90}, {-180, 180}, {360, 0}, {450, 90}, {540, 180}, {45, 90},
    };
    const int w = 64, h = 48;
    const Bytes pic = enctest::patternIn(kPixelABGR, w, h);
    for (const Case& c : cases) {
        SCOPED_TRACE("rotation " + std::to_string(c.rotation));
        VideoCollector sink;
        MIEVideoUploadConfig config = makeConfig(15, 800000, 4000000);
        VideoEncodeEngine engine(&VideoCollector::handler, &sink, &config);
        ASSERT_TRUE(engine.Start());
        push(engine, pic, w, h, kPixelABGR, c.rotation);
        ASSERT_TRUE(sink.waitFor(1));
        engine.Stop();
        const auto decoded = enctest::decodeFrames(sink.frames());
        ASSERT_EQ(decoded.size(), 1u);
        const vdectest::Picture want = enctest::referenceI420(kPixelABGR, pic, w, h, c.turn, false);
        const vdectest::Picture opposite =
            enctest::referenceI420(kPixelABGR, pic, w, h, (c.turn + 180) % 360, false);
        ASSERT_EQ(decoded[0].width, want.width);
        ASSERT_EQ(decoded[0].height, want.height);
        EXPECT_GE(vdectest::psnr(decoded[0].y, want.y), 35.0);
        EXPECT_GE(vdectest::psnr(decoded[0].u, want.u), 35.0);
        EXPECT_LT(vdectest::psnr(decoded[0].y, opposite.y), 25.0);
    }
}

TEST_F(VideoEncodeTest, PushesThatCannotBeEncodedAreRefused) {
    mrtest::RecordingLogger log;
    MIEVideoUploadConfig config = makeConfig(15, 800000, 2000000);
    VideoEncodeEngine engine(&VideoCollector::handler, &out, &config);
    const Bytes pic = enctest::patternIn(kPixelI420, 64, 48);
    // Before Start nothing is taken.
    push(engine, pic, 64, 48, kPixelI420);
    ASSERT_TRUE(engine.Start());
    struct Case {
        const char* name;
        int size;
        int w, h, format;
    };
    const Case cases[] = {
        {"one byte short", static_cast<int>(pic.size()) - 1, 64, 48, kPixelI420},
        {"ABGR size for an I420 buffer", static_cast<int>(pic.size()), 64, 48, kPixelABGR},
        {"YUY2 is not encodable", static_cast<int>(pic.size()), 64, 48, 6},
        {"unknown format", static_cast<int>(pic.size()), 64, 48, 99},
        {"negative width", static_cast<int>(pic.size()), -64, 48, kPixelI420},
        {"huge height", static_cast<int>(pic.size()), 64, 1 << 20, kPixelI420},
        {"zero size", 0, 64, 48, kPixelI420},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wall += 100;
        clock.setWall(wall);
        engine.pushRawFrame(pic.data(), c.size, c.w, c.h, 0, 0, c.format);
    }
    // A texture push has no pixels to check, but its size still opens x264.
    engine.pushTextureFrame(nullptr, 1 << 20, 48, 0, kPixelABGR);
    // A good picture after them still goes through, and is the only one.
    push(engine, pic, 64, 48, kPixelI420);
    ASSERT_TRUE(out.waitFor(1));
    engine.Stop();
    EXPECT_EQ(out.size(), 1u);
    int beforeStart = 0;
    for (const auto& line : log.lines()) {
        if (line.text == "OnEncodeData::size == 0 || !m_bStart returned size 4608 0") ++beforeStart;
    }
    EXPECT_EQ(beforeStart, 1);
    int hugeTexture = 0, reopened = 0;
    for (const auto& line : log.lines()) {
        if (line.text == "OnEncodeData picture size 1048576x48 refused") ++hugeTexture;
        if (line.text.rfind("restartEncoderIfNeed", 0) == 0) ++reopened;
    }
    EXPECT_EQ(hugeTexture, 1);
    EXPECT_EQ(reopened, 1);

    // Rates below one frame a second are refused; 0 keeps the rate.
    engine.setFps(0);
    EXPECT_EQ(engine.fps(), 15);
    engine.setFps(-3);
    EXPECT_EQ(engine.fps(), 15);
    engine.setFps(25);
    EXPECT_EQ(engine.fps(), 25);
}

TEST_F(VideoEncodeTest, MarshalledPushReadsTheFrameDescription) {
    MIEVideoUploadConfig config = makeConfig(15, 800000, 4000000);
    VideoEncodeEngine engine(&VideoCollector::handler, &out, &config);
    ASSERT_TRUE(engine.Start());
    CaptureVideoFrame info;
    info.pixelFormat = 8;  // NV12
    info.stride = 64;
    info.width = 64;
    info.height = 48;
    info.rotation = 90;
    info.mirror = 1;
    info.timestamp = kWallMs + 40;
    BlockBuffer buffer;
    Pack pack(buffer);
    info.marshal(pack);
    const Bytes pic = enctest::patternIn(kPixelNV12, 64, 48);
    engine.pushEncodeData(pic.data(), static_cast<int>(pic.size()), pack.data(), static_cast<int>(pack.size()));
    // A description cut short is refused whole.
    engine.pushEncodeData(pic.data(), static_cast<int>(pic.size()), pack.data(), static_cast<int>(pack.size()) - 1);
    ASSERT_TRUE(out.waitFor(1));
    engine.Stop();
    const auto frames = out.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].width, 48u);
    EXPECT_EQ(frames[0].height, 64u);
    EXPECT_EQ(frames[0].stamps.at(1), kWallMs + 40);
    const auto decoded = enctest::decodeFrames(frames);
    ASSERT_EQ(decoded.size(), 1u);
    const auto want = enctest::referenceI420(kPixelNV12, pic, 64, 48, 90, true);
    EXPECT_GE(vdectest::psnr(decoded[0].y, want.y), 35.0);
}

TEST_F(VideoEncodeTest, EncoderResultIsReportedOnce) {
    {
        MIEVideoUploadConfig config = makeConfig(15, 800000, 2000000);
        VideoEncodeEngine engine(&VideoCollector::handler, &out, &config);
        ASSERT_TRUE(engine.Start());
        const Bytes pic = enctest::patternIn(kPixelI420, 64, 48);
        for (int i = 0; i < 3; ++i) push(engine, pic, 64, 48, kPixelI420);
        ASSERT_TRUE(out.waitFor(3));
        engine.Stop();
        // The timeout that the open armed is gone with the first success.
        clock.advance(VEncodeTracker::kTimeoutMs + 1);
    }
    auto reports = resultReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, 0);
    EXPECT_EQ(reports[0].second, "视频编码成功");
}

TEST_F(VideoEncodeTest, OpenFailureAndTimeoutAreReported) {
    {
        // A 1x1 picture has no even size to encode: the open fails.
        MIEVideoUploadConfig config = makeConfig(15, 800000, 2000000);
        VideoEncodeEngine engine(&VideoCollector::handler, &out, &config);
        ASSERT_TRUE(engine.Start());
        const Bytes tiny = enctest::patternIn(kPixelI420, 1, 1);
        push(engine, tiny, 1, 1, kPixelI420);
        // The next size opens again, and that open reports its own result.
        const Bytes pic = enctest::patternIn(kPixelI420, 64, 48);
        push(engine, pic, 64, 48, kPixelI420);
        ASSERT_TRUE(out.waitFor(1));
        engine.Stop();
        clock.advance(VEncodeTracker::kTimeoutMs + 1);
    }
    auto reports = resultReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].first, -1);
    EXPECT_EQ(reports[0].second, "视频编码失败");
    EXPECT_EQ(reports[1].first, 0);

    {
        // A texture push opens the encoder but gives it nothing to encode.
        MIEVideoUploadConfig config = makeConfig(15, 800000, 2000000);
        VideoEncodeEngine engine(&VideoCollector::handler, &out, &config);
        ASSERT_TRUE(engine.Start());
        mrtest::RecordingLogger log;
        engine.pushTextureFrame(nullptr, 64, 48, 0, kPixelABGR);
        ASSERT_TRUE(waitForLine(log, "restartEncoderIfNeed new: 64*48 0, old: 0*0 0 "));
        engine.Stop();
        clock.advance(VEncodeTracker::kTimeoutMs - 1);
        EXPECT_TRUE(resultReports().empty());
        clock.advance(2);
    }
    reports = resultReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, 200);
    EXPECT_EQ(reports[0].second, "超时");
    EXPECT_EQ(out.size(), 1u);  // only the 64x48 picture of the first engine
}

TEST_F(VideoEncodeTest, UnsupportedCodecTypeMakesNoEncoder) {
    MIEVideoUploadConfig config = makeConfig(15, 800000, 2000000);
    config.codecType = 1;
    VideoEncodeEngine engine(&VideoCollector::handler, &out, &config);
    EXPECT_EQ(engine.encoder(), nullptr);
    ASSERT_TRUE(engine.Start());
    push(engine, enctest::patternIn(kPixelI420, 64, 48), 64, 48, kPixelI420);
    engine.Stop();
    EXPECT_EQ(out.size(), 0u);
    VideoEncodeEngine plain(&VideoCollector::handler, &out, nullptr);
    EXPECT_NE(plain.encoder(), nullptr);
    EXPECT_EQ(plain.minBitrate(), 500000);
    EXPECT_EQ(plain.maxBitrate(), 1500000);
}

// The tracker's timeout acts on the tracker: an engine destroyed first takes
// the timer with it.
TEST_F(VideoEncodeTest, EngineDestroyedBeforeTheTimeoutReportsNothing) {
    {
        mrtest::RecordingLogger log;
        MIEVideoUploadConfig config = makeConfig(15, 800000, 2000000);
        VideoEncodeEngine engine(&VideoCollector::handler, &out, &config);
        ASSERT_TRUE(engine.Start());
        engine.pushTextureFrame(nullptr, 64, 48, 0, kPixelABGR);
        ASSERT_TRUE(waitForLine(log, "restartEncoderIfNeed new: 64*48 0, old: 0*0 0 "));
    }
    EXPECT_TRUE(RV::ScheduledTaskCenterTestAccess::pending(clock.timers()).empty());
    clock.advance(VEncodeTracker::kTimeoutMs + 1);
    EXPECT_TRUE(resultReports().empty());
}
