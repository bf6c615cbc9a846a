// The decode engine on streams the ffmpeg CLI makes with libx264 at test time:
// the key-frame gate, pictures against libavcodec's own decode and against the
// source, the cache drop, lag reports, statistics, and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "../common/media_test_support.h"
#include "avconduit/video/video_decode_engine.h"
#include "avconduit/video/video_soft_decoder.h"
#include "decode_fakes.h"
#include "keelbase/test_helpers.h"

extern "C" {
#include <libavutil/frame.h>
}

using namespace RVMediaLibrary;
using namespace vdectest;

namespace {

using avtest::kWallMs;

// One stream per size and format for the whole program: encoding is the slow
// part, and every test reads the frames without changing them.
const std::vector<StreamFrame>& streamFrames(const StreamSpec& spec, bool separate,
                                             const EncodedStream** encoded = nullptr) {
    static vltest::TempDir dir{"vdec"};
    static std::map<std::string, EncodedStream> streams;
    static std::map<std::string, std::vector<StreamFrame>> cuts;
    const std::string key = std::to_string(spec.width) + "x" + std::to_string(spec.height) + "_" +
                            std::to_string(spec.frames) + "_" + std::to_string(spec.gop) + "_" + spec.pixFmt;
    if (!streams.count(key)) streams[key] = encodeStream(dir, key, spec);
    const std::string cutKey = key + (separate ? "_s" : "_c");
    if (!cuts.count(cutKey)) cuts[cutKey] = cutFrames(streams[key].annexB, separate);
    if (encoded) *encoded = &streams[key];
    return cuts[cutKey];
}

class EngineTest : public ::testing::Test {
protected:
    void feed(const StreamFrame& f, uint16_t width = 64, uint16_t height = 48, VideoHead* custom = nullptr) {
        ++m_fed;
        VideoHead head = custom ? *custom : makeHead(m_fed, 1000 + m_fed * 33, width, height);
        if (custom) {
            head.iFrameId = m_fed;
            head.iPts = 1000 + m_fed * 33;
        }
        engine.OnVideoData(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), f.type, head);
    }
    uint32_t fed() const { return m_fed; }

    avtest::FakeMediaClock clock{kWallMs, 10000};
    kbtest::RecordingLogger log;
    OwnerSink sink;
    CountingController controller;
    RecordingProcessor processor;
    VideoDecodeEngine engine{sink.callbacks()};

private:
    uint32_t m_fed = 0;
};

TEST_F(EngineTest, KeyFrameGate) {
    // Stream indices: 0 parameter sets, 1 key frame, 2.. the pictures after it.
    struct Feed {
        int index;
        uint16_t width, height;
    };
    struct Case {
        const char* name;
        std::vector<Feed> feeds;
        std::vector<uint32_t> delivered;  // frame ids, in feed order from 1
    };
    const Case cases[] = {
        {"frames before the first 7 or 4 are dropped",
         {{2, 64, 48}, {3, 64, 48}, {0, 64, 48}, {1, 64, 48}, {2, 64, 48}, {3, 64, 48}},
         {4, 5, 6}},
        {"a change of one dimension keeps the gate open",
         {{0, 64, 48}, {1, 64, 48}, {2, 64, 48}, {3, 64, 96}, {4, 32, 48}},
         {2, 3, 4, 5}},
        {"a change of both dimensions waits for the next key frame",
         {{0, 64, 48}, {1, 64, 48}, {2, 64, 48}, {3, 128, 96}, {4, 128, 96}, {0, 128, 96}, {1, 128, 96},
          {2, 128, 96}},
         {2, 3, 7, 8}},
    };
    const auto& frames = streamFrames(StreamSpec{}, true);
    ASSERT_GT(frames.size(), 6u);
    ASSERT_EQ(frames[0].type, 7);
    ASSERT_EQ(frames[1].type, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnerSink rowSink;
        VideoDecodeEngine rowEngine(rowSink.callbacks());
        rowEngine.Start();
        uint32_t id = 0;
        for (const Feed& f : c.feeds) {
            ++id;
            VideoHead head = makeHead(id, 1000 + id * 33, f.width, f.height);
            rowEngine.OnVideoData(frames[f.index].bytes.data(), static_cast<uint32_t>(frames[f.index].bytes.size()),
                                  frames[f.index].type, head);
        }
        ASSERT_TRUE(rowSink.waitPictures(c.delivered.size()));
        rowEngine.Stop();
        EXPECT_EQ(rowSink.frameIds(), c.delivered);
    }
}

TEST_F(EngineTest, PicturesMatchLibavcodecAndTheSource) {
    const EncodedStream* encoded = nullptr;
    const StreamSpec spec{320, 240, 30, 10, "yuv420p"};
    const auto& frames = streamFrames(spec, true, &encoded);
    const std::vector<Picture> reference = referenceDecode(frames);
    ASSERT_EQ(reference.size(), 30u);
    engine.Start();
    // At the stream's own pace: a whole stream queued at once is a decoder
    // 30 frames behind, which the engine answers with a cache drop.
    size_t pictures = 0;
    for (const StreamFrame& f : frames) {
        VideoHead head = makeHead(0, 0, 320, 240);
        head.stamps = {{6, 4242}};
        feed(f, 320, 240, &head);
        if (f.type != 7) {
            ASSERT_TRUE(sink.waitPictures(++pictures));
        }
    }
    engine.Stop();
    const auto delivered = sink.pictures();
    ASSERT_EQ(delivered.size(), 30u);
    for (size_t i = 0; i < delivered.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_TRUE(delivered[i].picture == reference[i]) << "differs from libavcodec's decode";
        EXPECT_GE(psnr(delivered[i].picture.y, encoded->source[i].y), 35.0);
        EXPECT_GE(psnr(delivered[i].picture.u, encoded->source[i].u), 35.0);
        EXPECT_GE(psnr(delivered[i].picture.v, encoded->source[i].v), 35.0);
        std::map<uint64_t, uint64_t> stamps(delivered[i].attributes.begin(), delivered[i].attributes.end());
        EXPECT_EQ(stamps[6], 4242u) << "the sender's stamp is carried";
        EXPECT_EQ(stamps[7], kWallMs);
        EXPECT_EQ(stamps[8], kWallMs);
        EXPECT_EQ(stamps[100], kWallMs);
        EXPECT_TRUE(stamps.count(17));
    }
    // Pictures keep the order and pts of their frames.
    for (size_t i = 1; i < delivered.size(); ++i) EXPECT_GT(delivered[i].pts, delivered[i - 1].pts);
}

TEST_F(EngineTest, CacheAtTheLimitDropsNewestAndRequestsAKeyFrame) {
    // One key frame at 0 and the next at 150: every frame fed here is a
    // picture that decodes against the ones before it.
    const auto& frames = streamFrames(StreamSpec{64, 48, 200, 150, "yuv420p"}, true);
    ASSERT_GE(frames.size(), 153u);
    ASSERT_EQ(frames[151].type, 7);
    ASSERT_EQ(frames[152].type, 4);
    engine.setControllers(&controller, &processor);
    engine.Start();
    // 60 pictures in the first second make the decoder report 60 fps.
    for (int i = 0; i <= 60; ++i) {
        feed(frames[i]);
        if (i > 0) {
            ASSERT_TRUE(sink.waitPictures(i));
        }
    }

    // The next second's first picture reports the window; the decode thread
    // is held in the owner's statistics call while 61 frames queue up.
    Gate gate;
    std::atomic<bool> first{true};
    sink.afterStatistics = [&] {
        if (first.exchange(false)) gate.pass();
    };
    clock.setWall(kWallMs + 1001);
    feed(frames[61]);
    ASSERT_TRUE(gate.waitForWaiter());
    EXPECT_EQ(engine.fps(), 60);
    const uint32_t batchFirstId = fed() + 1;
    for (int i = 62; i <= 122; ++i) feed(frames[i]);
    EXPECT_EQ(engine.cacheCount(), 61);
    gate.open();

    // The first of the batch sees 60 waiting: 48 are dropped from the newest
    // end, 12 are decoded, and frames wait for a key frame again.
    for (int tries = 0; tries < 3000 && controller.keyFrameRequests.load() == 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(controller.keyFrameRequests.load(), 1);
    feed(frames[123]);  // a picture while the gate is closed again: dropped
    feed(frames[151]);  // parameter sets
    feed(frames[152]);  // key frame
    const uint32_t keyId = fed();
    ASSERT_TRUE(sink.waitPictures(61));
    // Decoding resumes at the key frame. Its own picture is lost when the
    // eight pictures in flight are still the kept frames' (a slow delivery
    // thread), so the pictures after it are fed until one arrives.
    const auto resumed = [&] {
        const auto ids = sink.frameIds();
        return !ids.empty() && ids.back() >= keyId;
    };
    for (int tries = 0, next = 153; tries < 3000 && !resumed(); ++tries) {
        if (tries % 50 == 49 && next < static_cast<int>(frames.size())) feed(frames[next++]);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    engine.Stop();
    EXPECT_EQ(controller.keyFrameRequests.load(), 1);
    EXPECT_EQ(log.matching("VideoDecodeEngine:: drop cacheData limitCacheCount: 60 cacheCount 60 m_tempListCount 60")
                  .size(),
              1u);
    const auto ids = sink.frameIds();
    ASSERT_TRUE(resumed());
    for (uint32_t id : ids) {
        EXPECT_FALSE(id >= batchFirstId + 13 && id < keyId - 1) << "frame " << id << " should have been dropped";
    }
    // The 13 kept frames are decoded (unless the pool was full at that moment).
    const auto kept = std::count_if(ids.begin(), ids.end(), [&](uint32_t id) {
        return id >= batchFirstId && id < batchFirstId + 13;
    });
    EXPECT_GT(kept, 0);
}

TEST_F(EngineTest, FiveLagEventsWithinAMinuteReportOnce) {
    struct Case {
        const char* name;
        std::vector<int> minCacheCounts;  // key 1 of each statistics window
        uint64_t stepMs;                  // wall time between windows
        size_t uploads;
    };
    std::vector<int> fiveEvents(15, 1);
    std::vector<int> tenEvents(30, 2);
    std::vector<int> fourEvents(12, 1);
    std::vector<int> interrupted;
    for (int i = 0; i < 10; ++i) interrupted.insert(interrupted.end(), {1, 1, 0});
    const Case cases[] = {
        {"five events within 60 s", fiveEvents, 1000, 1},
        {"ten events: one report per five", tenEvents, 1000, 2},
        {"four events", fourEvents, 1000, 0},
        {"five events over more than 60 s", fiveEvents, 5100, 0},
        {"a window without lag starts the count again", interrupted, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnerSink rowSink;
        VideoDecodeEngine rowEngine(rowSink.callbacks());
        rowEngine.setControllers(&controller, &processor);
        uint64_t now = kWallMs;
        for (int minCache : c.minCacheCounts) {
            clock.setWall(now);
            DecodeStatistics stats{{1, static_cast<uint16_t>(minCache)}, {2, 30}, {3, 4}};
            rowEngine.handleDecoderStatistics(stats);
            now += c.stepMs;
        }
        const auto uploads = processor.takeUploads();
        ASSERT_EQ(uploads.size(), c.uploads);
        for (const auto& u : uploads) {
            EXPECT_EQ(u.first, 14u);
            EXPECT_EQ(u.second, "video decode lag in last 1 min");
            EXPECT_EQ(u.second.size(), 30u);
        }
        // Every map reaches the owner.
        EXPECT_EQ(rowSink.statistics().size(), c.minCacheCounts.size());
    }
}

TEST_F(EngineTest, LagClearsTheQueueAtTheNextKeyFrameWhichStillDecodes) {
    const auto& frames = streamFrames(StreamSpec{}, true);
    engine.Start();
    feed(frames[0]);
    feed(frames[1]);
    ASSERT_TRUE(sink.waitPictures(1));
    // Three lagging seconds in a row.
    for (int i = 0; i < 3; ++i) {
        DecodeStatistics stats{{1, 1}, {2, 30}, {3, 1}};
        engine.handleDecoderStatistics(stats);
    }
    feed(frames[0]);
    feed(frames[1]);
    const uint32_t keyId = fed();
    feed(frames[2]);
    ASSERT_TRUE(sink.waitPictures(3));
    engine.Stop();
    EXPECT_EQ(sink.frameIds(), (std::vector<uint32_t>{2, keyId, keyId + 1}));
}

TEST_F(EngineTest, EncodeTypeOneCreatesNoDecoderAndOtherTypesTearItDown) {
    const auto& frames = streamFrames(StreamSpec{}, true);
    VideoHead h265 = makeHead(0, 0, 64, 48, 1);
    engine.Start();
    feed(frames[0], 64, 48, &h265);
    feed(frames[1], 64, 48, &h265);
    feed(frames[2], 64, 48, &h265);
    for (int tries = 0; tries < 3000 && engine.cacheCount() != 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    engine.Stop();  // joins the decode thread: every frame taken is handled
    EXPECT_FALSE(log.contains("Decoder init success"));
    EXPECT_TRUE(sink.pictures().empty());

    engine.Start();
    feed(frames[0]);
    feed(frames[1]);
    ASSERT_TRUE(sink.waitPictures(1));
    EXPECT_EQ(log.matching("Decoder init success").size(), 1u);
    // An H.265 frame stops the H.264 decoder; the next H.264 key frame opens a new one.
    feed(frames[1], 64, 48, &h265);
    feed(frames[0]);
    feed(frames[1]);
    ASSERT_TRUE(sink.waitPictures(2));
    engine.Stop();
    EXPECT_EQ(log.matching("Decoder init success").size(), 2u);
    EXPECT_GE(log.matching("IVideoDecoder::Stop()").size(), 2u);
}

TEST_F(EngineTest, ExtraBytesNeverReadPastWhatArrived) {
    struct Case {
        const char* name;
        std::string ext2;
        uint32_t ext2Len;
        std::string extra;
    };
    const Case cases[] = {
        {"length beyond the text", "abc", 1000, "abc"},
        {"length within the text", "abcdef", 2, "ab"},
        {"length without text", "", 5, ""},
        {"length equal to the text", "xyz", 3, "xyz"},
    };
    const auto& frames = streamFrames(StreamSpec{}, false);
    engine.Start();
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoHead head = makeHead(0, 0, 64, 48);
        head.ext2 = c.ext2;
        head.iExt2Len = c.ext2Len;
        feed(frames[0], 64, 48, &head);  // a key frame with its parameter sets
        ASSERT_TRUE(sink.waitPictures(++n));
        EXPECT_EQ(sink.pictures().back().extra, c.extra);
    }
}

TEST_F(EngineTest, CorruptFramesAreSurvived) {
    const auto& frames = streamFrames(StreamSpec{}, true);
    std::mt19937 random(7);
    std::vector<StreamFrame> bad;
    Bytes noise(3000);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    bad.push_back({4, noise});
    Bytes withStart = noise;
    withStart[0] = 0, withStart[1] = 0, withStart[2] = 0, withStart[3] = 1, withStart[4] = 0x65;
    bad.push_back({4, withStart});
    bad.push_back({1, Bytes(frames[2].bytes.begin(), frames[2].bytes.begin() + frames[2].bytes.size() / 2)});
    Bytes flipped = frames[3].bytes;
    for (size_t i = 8; i < flipped.size(); i += 7) flipped[i] ^= 0x5a;
    bad.push_back({1, flipped});
    bad.push_back({7, Bytes(frames[0].bytes.begin(), frames[0].bytes.begin() + 6)});
    bad.push_back({1, Bytes{0, 0, 1}});

    engine.Start();
    feed(frames[0]);
    feed(frames[1]);
    for (const auto& f : bad) feed(f);
    feed(frames[0]);
    feed(frames[1]);
    const uint32_t keyId = fed();
    for (int tries = 0; tries < 3000; ++tries) {
        const auto ids = sink.frameIds();
        if (!ids.empty() && ids.back() == keyId) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    engine.Stop();
    const auto ids = sink.frameIds();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), 2u);
    EXPECT_EQ(ids.back(), keyId) << "the key frame after the damage decodes";
}

TEST_F(EngineTest, StopAndStartAgainWaitsForAKeyFrame) {
    const auto& frames = streamFrames(StreamSpec{}, true);
    engine.Start();
    feed(frames[0]);
    feed(frames[1]);
    ASSERT_TRUE(sink.waitPictures(1));
    engine.Stop();
    engine.OnVideoData(frames[2].bytes.data(), 10, 1, makeHead(99, 99, 64, 48));  // stopped: ignored
    engine.Start();
    feed(frames[2]);  // no key frame since Start: dropped
    feed(frames[0]);
    feed(frames[1]);
    const uint32_t keyId = fed();
    ASSERT_TRUE(sink.waitPictures(2));
    engine.Stop();
    EXPECT_EQ(sink.frameIds(), (std::vector<uint32_t>{2, keyId}));
    EXPECT_TRUE(log.contains("OnVideoData::size == 0 || !m_bStart return"));
}

}  // namespace
