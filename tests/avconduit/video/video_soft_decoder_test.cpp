// The soft decoder driven directly from the test thread (which plays the
// engine's "SoftDecoder" thread): the picture pool's limit, statistics
// windows, duplicate timestamps and pictures that are not 4:2:0.
#include <gtest/gtest.h>

#include "../common/media_test_support.h"
#include "avconduit/video/video_soft_decoder.h"
#include "decode_fakes.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

using namespace RVMediaLibrary;
using namespace vdectest;

namespace {

using avtest::kWallMs;

const std::vector<StreamFrame>& frames64(bool separate) {
    static vltest::TempDir dir{"vsoft"};
    static EncodedStream stream = encodeStream(dir, "s", StreamSpec{64, 48, 20, 250, "yuv420p"});
    static std::vector<StreamFrame> combined = cutFrames(stream.annexB, false);
    static std::vector<StreamFrame> split = cutFrames(stream.annexB, true);
    return separate ? split : combined;
}

EncodedFramePtr record(const StreamFrame& f, int32_t pts, int32_t frameId) {
    EncodedFramePtr r(new EncodedVideoFrame);
    r->frameType = f.type;
    r->pts = pts;
    r->dts = pts;
    r->size = static_cast<int32_t>(f.bytes.size());
    r->data.reset(new uint8_t[f.bytes.size()]);
    std::copy(f.bytes.begin(), f.bytes.end(), r->data.get());
    r->frameId = frameId;
    return r;
}

struct StatisticsRecorder {
    static void fn(DecodeStatistics& s, void* user) { static_cast<StatisticsRecorder*>(user)->maps.push_back(s); }
    DecodeStatisticsSink sink() { return DecodeStatisticsSink{&StatisticsRecorder::fn, this}; }
    std::vector<DecodeStatistics> maps;
};

class SoftDecoderTest : public ::testing::Test {
protected:
    avtest::FakeMediaClock clock{kWallMs, 10000};
    OwnerSink owner;
    StatisticsRecorder statistics;
};

TEST_F(SoftDecoderTest, NinthWaitingPictureIsCountedFailed) {
    const auto& frames = frames64(false);
    Gate gate;
    std::atomic<bool> first{true};
    owner.beforePicture = [&] {
        if (first.exchange(false)) gate.pass();
    };
    VideoSoftDecoder decoder(statistics.sink(), owner.callbacks());
    ASSERT_TRUE(decoder.StartDecode());
    decoder.decode(record(frames[0], 100, 1));
    ASSERT_TRUE(gate.waitForWaiter());  // picture 1 is with the owner, its slot still taken
    for (int i = 1; i <= 8; ++i) decoder.decode(record(frames[i], 100 + i, i + 1));
    EXPECT_EQ(decoder.failedCount(), 1u) << "eight pictures wait: the ninth has no slot";
    gate.open();
    ASSERT_TRUE(owner.waitPictures(8));
    decoder.Stop();
    EXPECT_EQ(owner.frameIds(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(decoder.inputCount(), 9u);
    EXPECT_EQ(decoder.outputCount(), 8u);
}

TEST_F(SoftDecoderTest, PoolHoldsEightPictures) {
    CacheDecodedDataPool pool;
    std::vector<CacheVideoDecodedData*> taken;
    for (int i = 0; i < 8; ++i) {
        taken.push_back(pool.take(100 + i));
        ASSERT_NE(taken.back(), nullptr);
    }
    EXPECT_EQ(pool.take(10), nullptr);
    taken[3]->extra = "x";
    taken[3]->setAttribute(7, 1);
    pool.giveBack(taken[3]);
    CacheVideoDecodedData* again = pool.take(5000);  // the freed slot, grown
    ASSERT_EQ(again, taken[3]);
    EXPECT_TRUE(again->extra.empty());
    EXPECT_TRUE(again->attributes.empty());
    again->buffer.get()[4999] = 1;  // the grown buffer holds the size asked for
    EXPECT_EQ(pool.inUse(), 8u);
}

TEST_F(SoftDecoderTest, StatisticsEachSecond) {
    const auto& frames = frames64(false);
    VideoSoftDecoder decoder(statistics.sink(), owner.callbacks());
    decoder.StartDecode();
    struct Step {
        uint64_t atMs;    // wall time of the frame, from the start
        int cacheCount;   // the engine's cache count after it, -1 none
    };
    const Step steps[] = {{0, 3}, {400, 2}, {1001, 5}, {2002, -1}, {3003, -1}};
    int i = 0;
    for (const Step& s : steps) {
        clock.setWall(kWallMs + s.atMs);
        decoder.decode(record(frames[i], 100 + i, i + 1));
        if (s.cacheCount >= 0) decoder.setCacheCount(s.cacheCount);
        ++i;
    }
    decoder.Stop();
    // The first frame opens the first window; each later roll reports the
    // window before it: frames (2), smallest cache count (1, 0 when none
    // arrived), mean decode cost (3; the test clock stands still in a decode).
    const std::vector<DecodeStatistics> expected = {
        {{1, 2}, {2, 2}, {3, 0}},
        {{1, 5}, {2, 1}, {3, 0}},
        {{1, 0}, {2, 1}, {3, 0}},
    };
    EXPECT_EQ(statistics.maps, expected);
}

TEST_F(SoftDecoderTest, DuplicateTimestampsNeitherLeakNorDoubleFree) {
    const auto& frames = frames64(true);  // 0 parameter sets, 1 key frame, 2.. pictures
    VideoSoftDecoder decoder(statistics.sink(), owner.callbacks());
    decoder.StartDecode();
    // Parameter sets and key frame under one pts: the parameter sets' record
    // is displaced and counted failed.
    decoder.decode(record(frames[0], 100, 1));
    decoder.decode(record(frames[1], 100, 2));
    EXPECT_EQ(decoder.failedCount(), 1u);
    // Two pictures with one pts, each out before the next goes in.
    decoder.decode(record(frames[2], 200, 3));
    decoder.decode(record(frames[3], 200, 4));
    decoder.decode(record(frames[4], 300, 5));
    EXPECT_EQ(decoder.pendingCount(), 0u);
    // Frames that never give a picture do not pile up.
    for (int i = 0; i < 200; ++i) decoder.decode(record(frames[0], 1000 + i, 100 + i));
    EXPECT_LE(decoder.pendingCount(), 64u);
    EXPECT_GE(decoder.failedCount(), 1u + 200u - 64u);
    ASSERT_TRUE(owner.waitPictures(4));
    decoder.Stop();
    EXPECT_EQ(owner.frameIds(), (std::vector<uint32_t>{2, 3, 4, 5}));
}

TEST_F(SoftDecoderTest, PicturesThatAreNotFourTwoZeroArriveAsI420) {
    struct Case {
        const char* pixFmt;
    };
    const Case cases[] = {{"yuv444p"}, {"yuv422p"}, {"yuv420p10le"}};
    static vltest::TempDir dir{"vfmt"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixFmt);
        const EncodedStream stream = encodeStream(dir, c.pixFmt, StreamSpec{96, 64, 6, 250, c.pixFmt});
        const auto frames = cutFrames(stream.annexB, false);
        ASSERT_EQ(frames.size(), 6u);
        const auto reference = referenceDecode(frames);
        OwnerSink rowOwner;
        VideoSoftDecoder decoder(statistics.sink(), rowOwner.callbacks());
        decoder.StartDecode();
        for (size_t i = 0; i < frames.size(); ++i) {
            decoder.decode(record(frames[i], static_cast<int32_t>(100 + i), static_cast<int32_t>(i + 1)));
        }
        ASSERT_TRUE(rowOwner.waitPictures(6));
        decoder.Stop();
        EXPECT_EQ(decoder.failedCount(), 0u);
        const auto pictures = rowOwner.pictures();
        for (size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_EQ(pictures[i].picture.width, 96);
            EXPECT_EQ(pictures[i].picture.u.size(), 48u * 32u);
            EXPECT_TRUE(pictures[i].picture == reference[i]);
            EXPECT_GE(psnr(pictures[i].picture.y, stream.source[i].y), 35.0);
            // Chroma went through two different downsamplings (the source's
            // and ours), which differ at the pattern's sharp colour edges.
            EXPECT_GE(psnr(pictures[i].picture.u, stream.source[i].u), 25.0);
        }
    }
}

TEST_F(SoftDecoderTest, AFormatThatCannotBecomeI420IsRefused) {
    VideoSoftDecoder decoder(statistics.sink(), owner.callbacks());
    CacheDecodedDataPool pool;
    CacheVideoDecodedData* picture = pool.take(64 * 16 * 3 / 2);
    ASSERT_NE(picture, nullptr);
    picture->yPlane = picture->buffer.get();
    picture->uPlane = picture->yPlane + 64 * 16;
    picture->vPlane = picture->uPlane + 32 * 8;
    AVFrame* frame = av_frame_alloc();
    frame->width = 16;
    frame->height = 16;
    frame->format = AV_PIX_FMT_VDPAU;  // a hardware surface: no bytes to convert
    EXPECT_FALSE(decoder.fillPlanes(*frame, *picture, 64));
    frame->format = AV_PIX_FMT_NONE;
    EXPECT_FALSE(decoder.fillPlanes(*frame, *picture, 64));
    av_frame_free(&frame);
}

}  // namespace
