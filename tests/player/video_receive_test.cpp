// The video receive path: callback entry, bounded queue with its anchor wait,
// the worker's hand-off with delay and backlog, the timing window, and the
// packet probe's table. Packets are real ffmpeg-made access units where the
// content matters, hand-made NAL headers where only the header byte does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode_fixture.h"
#include "decode_test_support.h"
#include "player/payload_pool.h"
#include "player/video_packet_probe.h"
#include "player/video_receive_path.h"
#include "support/log_capture.h"

namespace {

using decodetest::Bytes;
using vlplayer::VideoDelayPair;
using vlplayer::VideoPacketRecord;
using vlplayer::VideoReceivePath;
using namespace std::chrono_literals;

// A hand-moved steady clock.
struct FakeClock {
    // Atomic because in the timing test the handler advances the clock on the worker thread, while
    // other tests advance it from their own thread.
    std::atomic<int64_t> nowNs{1000000000};
    VideoReceivePath::Clock fn() {
        // The function captures this rather than a copy of the time, so later advances are seen by
        // the path. The clock therefore has to outlive the path, which is why tests declare it
        // first.
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nowNs.load())); };
    }
    void advance(std::chrono::nanoseconds d) { nowNs += d.count(); }
};

// The record only borrows: data and delays point into the caller's vectors, so both must stay
// alive and unchanged for as long as the record is read. The default frameType 1 set here is also
// the one that the delay warning is expected to print.
VideoPacketRecord record(const Bytes& b, uint64_t pts = 0, const std::vector<VideoDelayPair>* delays = nullptr) {
    VideoPacketRecord r;
    r.data = b.data();
    r.size = int32_t(b.size());
    r.width = 320;
    r.height = 180;
    r.frameType = 1;
    r.pts = pts;
    r.codec = 7;
    if (delays) {
        r.delays = delays->data();
        r.delayCount = uint32_t(delays->size());
    }
    return r;
}

// The low five bits of an H.264 header byte give the unit type: 0x61 & 0x1f = 1, a non-IDR slice,
// which cannot end an anchor wait. The 8 bytes are the size expected in the reject line.
const Bytes kSlice61 = {0, 0, 0, 1, 0x61, 0x9a, 0x10, 0x20};
// Two units in one packet, 0x67 (type 7, SPS) and 0x68 (type 8, PPS), 16 bytes in all and no
// picture.
const Bytes kSpsPps = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80};
// 0x65 & 0x1f = 5, an IDR slice. It comes without parameter sets, so tests can show that the intra
// slice alone ends the wait.
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};

// Packets collected by the handler on the worker thread.
struct Sink {
    struct Got {
        Bytes bytes;
        int64_t pts;
        int64_t delayMs;
        int32_t backlog;
    };
    // Guards got while the worker runs. Tests index got without the lock only after shutdown(),
    // when the handler is no longer called.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Got> got;

    // The handler keeps a pointer to this sink. Tests declare the sink after the path, so it is
    // destroyed first; shutdown() has to come before that or the worker could call into a dead
    // sink.
    VideoReceivePath::UndecodedVideoHandler handler() {
        return [this](std::shared_ptr<vlplayer::RawVideoFrame> f, int64_t delay, int32_t backlog) {
            std::lock_guard<std::mutex> lock(mutex);
            // Copies the payload out instead of keeping the frame, so the frame can go back to the
            // pool as soon as the handler returns.
            got.push_back({f->payload, f->pts, delay, backlog});
            cv.notify_all();
        };
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked under the lock before sleeping, so packets that arrived before
        // the call count too. The result is false if fewer than n have arrived after ten seconds,
        // which keeps a stuck worker from hanging the test.
        return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
    }
};

TEST(VideoReceivePathTest, RealPacketsReachTheHandlerByteIdenticalInOrderWithPtsAndDelay) {
    const auto& h264 = decodetest::fixture(decodetest::h264Small());
    VideoReceivePath path;
    Sink sink;
    path.setUndecodedVideoHandler(sink.handler());
    path.start();
    const std::vector<VideoDelayPair> delays = {{1, 100}, {2, 130}, {5, 160}};  // |160-100| + |130-100| = 90
    // Odd packets carry the delay table and even ones none, so a delay left over from the previous
    // packet would show up as 90 where 0 is expected.
    for (size_t i = 0; i < h264.packets.size(); ++i)
        EXPECT_FALSE(path.onUndecodedVideo(record(h264.packets[i], 1000 + i, i % 2 ? &delays : nullptr)));
    ASSERT_TRUE(sink.waitFor(h264.packets.size()));
    path.shutdown();
    for (size_t i = 0; i < h264.packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sink.got[i].bytes, h264.packets[i]);
        EXPECT_EQ(sink.got[i].pts, int64_t(1000 + i));
        EXPECT_EQ(sink.got[i].delayMs, i % 2 ? 90 : 0);
        EXPECT_GE(sink.got[i].backlog, 0);
    }
    path.shutdown();  // twice is fine
}

TEST(VideoReceivePathTest, BacklogCountsWhatIsQueuedBehindEachPacket) {
    VideoReceivePath path;
    Sink sink;
    path.setUndecodedVideoHandler(sink.handler());
    // The worker is not started yet, so all five packets stay queued; starting first would let it
    // take them one by one and make the backlog depend on timing.
    for (int i = 0; i < 5; ++i) path.onUndecodedVideo(record(kIdr, uint64_t(i)));
    path.start();  // the worker finds five packets in one batch
    ASSERT_TRUE(sink.waitFor(5));
    path.shutdown();
    // Packet 0 has four behind it and packet 4 none, so the backlog runs 4, 3, 2, 1, 0. It counts
    // the rest of the batch the worker took, not just what is still in the queue.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sink.got[size_t(i)].backlog, 4 - i);
}

TEST(VideoReceivePathTest, OverflowClearsTheQueueDropsTheTriggerAndCallsBackOnce) {
    vltest::LogCapture log;
    VideoReceivePath path;
    // The handler blocks on the first packet, so nothing drains behind it.
    std::mutex gate;
    std::condition_variable gateCv;
    // Both flags are guarded by gate: entered tells the test that the worker is inside the
    // handler, released lets the handler return.
    bool entered = false, released = false;
    path.setUndecodedVideoHandler([&](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) {
        std::unique_lock<std::mutex> lock(gate);
        entered = true;
        gateCv.notify_all();
        gateCv.wait(lock, [&] { return released; });
    });
    path.setStreamFpsReference(60);
    ASSERT_EQ(path.queueLimit(), 1200u);
    int calls = 0;
    // A plain int is enough here because the callback is expected to have run by the time the
    // overflowing onUndecodedVideo() call returns.
    path.setOverflowCallback([&] { ++calls; });
    path.start();
    path.onUndecodedVideo(record(kSlice61, 9999));
    {
        std::unique_lock<std::mutex> lock(gate);
        // Packet 9999 must have left the queue before the fill starts. If it were still queued,
        // the 1200 packets below would overflow one push early.
        ASSERT_TRUE(gateCv.wait_for(lock, 10s, [&] { return entered; }));
    }
    for (int i = 0; i < 1200; ++i) ASSERT_FALSE(path.onUndecodedVideo(record(kSlice61, uint64_t(i))));
    EXPECT_EQ(path.queuedCount(), 1200u);
    // The return value reports an overflow, not acceptance: the 1200 pushes that fill the queue to
    // its limit return false, and the 1201st returns true.
    EXPECT_TRUE(path.onUndecodedVideo(record(kSlice61, 1200)));
    EXPECT_EQ(path.queuedCount(), 0u);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(path.isWaitingForAnchor());
    const auto lines = log.linesContaining("[VIDEO_RX_QUEUE][OVERFLOW] queue full -> CLEAR all");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" max=1200"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" queued_before=1200"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" queued_after=0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" trigger_pts=1200 (trigger packet NOT enqueued)"), std::string::npos) << lines[0];
    // The discarded frames went back to the pool, which keeps at most 160.
    EXPECT_LE(vlplayer::payloadPoolSpareCount(), vlplayer::kPayloadPoolMaxSpare);
    {
        // The handler waits without a timeout, so it has to be released before shutdown(); the
        // worker could not finish otherwise. Setting the flag under the lock keeps the wake-up
        // from being missed.
        std::lock_guard<std::mutex> lock(gate);
        released = true;
    }
    gateCv.notify_all();
    path.shutdown();
}

// A decoder slower than the stream: the worker has taken a batch and is
// handing it on one packet at a time when the queue overflows. The flush
// covers the taken batch too, so the next packet decoded is the intra packet
// the queue waited for, not a second of older ones.
TEST(VideoReceivePathTest, OverflowAlsoDropsTheBatchTheWorkerTookButHasNotHandedOn) {
    vltest::LogCapture log;
    VideoReceivePath path;
    std::mutex gate;
    std::condition_variable gateCv;
    size_t allowed = 0;  // packets the slow decoder may finish
    std::vector<int64_t> handled;
    path.setUndecodedVideoHandler([&](std::shared_ptr<vlplayer::RawVideoFrame> f, int64_t, int32_t) {
        std::unique_lock<std::mutex> lock(gate);
        handled.push_back(f->pts);
        gateCv.notify_all();
        // The n-th packet is held until allowed reaches n. With allowed at 0 the first packet
        // blocks, as 1 <= 0 is false; after allow(1) it returns and the second blocks, as 2 <= 1
        // is false.
        gateCv.wait(lock, [&] { return handled.size() <= allowed; });
    });
    // Waits until n packets have entered the handler, not until they have left it: the size grows
    // before the handler blocks.
    auto waitHandled = [&](size_t n) {
        std::unique_lock<std::mutex> lock(gate);
        return gateCv.wait_for(lock, 10s, [&] { return handled.size() >= n; });
    };
    auto allow = [&](size_t n) {
        std::lock_guard<std::mutex> lock(gate);
        allowed = n;
        gateCv.notify_all();
    };
    path.setStreamFpsReference(60);
    path.setOverflowCallback([] {});
    path.start();

    path.onUndecodedVideo(record(kIdr, 9999));
    ASSERT_TRUE(waitHandled(1));
    // A second of stream queues behind it; the worker takes it as one batch
    // once the first packet is done, and is slow on the batch's first packet.
    for (int i = 0; i < 1000; ++i) path.onUndecodedVideo(record(kSlice61, uint64_t(i)));
    allow(1);
    // The second packet in the handler is pts 0, the head of the 1000. The empty queue checked
    // next shows that the worker holds the other 999 itself.
    ASSERT_TRUE(waitHandled(2));
    EXPECT_EQ(path.queuedCount(), 0u);
    // The stream goes on until the queue overflows, then sends an intra packet.
    for (int i = 1000; i < 2200; ++i) ASSERT_FALSE(path.onUndecodedVideo(record(kSlice61, uint64_t(i))));
    // Packets 1000 to 2199 filled the queue to its limit of 1200, so 2200 is the one that
    // overflows it and is dropped with the rest.
    ASSERT_TRUE(path.onUndecodedVideo(record(kSlice61, 2200)));
    // Sent while the worker is still blocked on pts 0, so the intra packet is already queued when
    // the worker comes back and has to choose between it and its stale batch.
    ASSERT_FALSE(path.onUndecodedVideo(record(kIdr, 5000)));
    allow(SIZE_MAX);
    ASSERT_TRUE(waitHandled(3));
    // The worker has to stop before handled is read without the lock. The exact size is checked
    // after this, so a stale packet delivered behind the intra one would be counted too.
    path.shutdown();
    ASSERT_GE(handled.size(), 3u);
    EXPECT_EQ(handled[0], 9999);
    EXPECT_EQ(handled[1], 0);
    EXPECT_EQ(handled[2], 5000) << "decoded " << handled.size() - 2 << " stale packets before the intra one";
    EXPECT_EQ(handled.size(), 3u);
    // Of the 1000 packets taken, pts 0 was already in the handler and cannot be called back, which
    // leaves 999 to drop.
    EXPECT_TRUE(log.contains("[VIDEO_RX_QUEUE][OVERFLOW] worker drops 999 taken packets not yet decoded"));
}

TEST(VideoReceivePathTest, AMissingOrThrowingOverflowCallbackIsLoggedAndTheRouteGoesOn) {
    struct Row {
        const char* name;
        // An empty function stands for a callback that was never usefully set; the other two rows
        // throw from inside it.
        std::function<void()> callback;
        const char* line;
    };
    const std::vector<Row> rows = {
        {"missing", nullptr, "[VIDEO_RX_QUEUE][OVERFLOW] overflow callback is null"},
        {"std exception", [] { throw std::runtime_error("boom"); }, "[VIDEO_RX_QUEUE][OVERFLOW] callback exception: boom"},
        {"other exception", [] { throw 7; }, "[VIDEO_RX_QUEUE][OVERFLOW] callback unknown exception"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        vltest::LogCapture log;
        VideoReceivePath path;
        path.setUndecodedVideoHandler([](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) {});
        path.setOverflowCallback(r.callback);
        path.setStreamFpsReference(0);
        // The path is never started, so nothing drains: with a rate of 0 the limit is 1200, these
        // packets fill it and the next one overflows.
        for (int i = 0; i < 1200; ++i) path.onUndecodedVideo(record(kIdr));
        // The throwing rows also check that the exception stops inside the path: if it came out of
        // this call, the test would fail here.
        EXPECT_TRUE(path.onUndecodedVideo(record(kIdr)));
        EXPECT_EQ(log.count(r.line), 1u);
        EXPECT_FALSE(path.onUndecodedVideo(record(kIdr)));  // the next anchor is queued
        EXPECT_EQ(path.queuedCount(), 1u);
    }
}

TEST(VideoReceivePathTest, AnchorWaitRejectsSlicesKeepsWaitingOnParameterSetsAndResumesOnIdr) {
    vltest::LogCapture log;
    VideoReceivePath path;
    path.setUndecodedVideoHandler([](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) {});
    path.setOverflowCallback([] {});
    path.setStreamFpsReference(0);
    // One more than the limit of 1200, with no worker running: the last slice clears the queue and
    // leaves the path waiting for an anchor.
    for (int i = 0; i < 1201; ++i) path.onUndecodedVideo(record(kSlice61));
    ASSERT_TRUE(path.isWaitingForAnchor());

    // A rejected packet also returns false, since nothing overflowed; the queue count below is
    // what shows that it was not kept.
    for (int i = 0; i < 31; ++i) EXPECT_FALSE(path.onUndecodedVideo(record(kSlice61, uint64_t(500 + i))));
    EXPECT_EQ(path.queuedCount(), 0u);
    const auto rejects = log.linesContaining("[VIDEO_RX_QUEUE][ANCHOR_WAIT] reject non-anchor packet");
    // Rejects are logged once in every 30, so 31 of them give two lines: pts 500 for the first and
    // 500 + 30 = 530 for the last.
    ASSERT_EQ(rejects.size(), 2u);  // the 1st and the 31st
    EXPECT_NE(rejects[0].find(" pts=500 bytes=8 queued=0"), std::string::npos) << rejects[0];
    EXPECT_NE(rejects[1].find(" pts=530 "), std::string::npos) << rejects[1];

    // Parameter sets are kept because the decoder needs them for the coming IDR, but they hold no
    // picture to start from, so the wait goes on.
    EXPECT_FALSE(path.onUndecodedVideo(record(kSpsPps, 600)));
    EXPECT_EQ(path.queuedCount(), 1u);
    EXPECT_TRUE(path.isWaitingForAnchor());
    EXPECT_TRUE(log.contains("[VIDEO_RX_QUEUE][ANCHOR_WAIT] accept candidate pts=600 bytes=16 param_sets=1 intra=0 "
                             "queued_before=0"));

    EXPECT_FALSE(path.onUndecodedVideo(record(kIdr, 601)));
    EXPECT_EQ(path.queuedCount(), 2u);
    EXPECT_FALSE(path.isWaitingForAnchor());
    EXPECT_TRUE(log.contains("[VIDEO_RX_QUEUE][ANCHOR_WAIT] intra anchor enqueued; resume normal accept pts=601 queued=2"));
    EXPECT_FALSE(path.onUndecodedVideo(record(kSlice61, 602)));  // normal accept again
    EXPECT_EQ(path.queuedCount(), 3u);
}

TEST(VideoReceivePathTest, QueueLimitFollowsTheStreamRate) {
    struct Row {
        int32_t fps;
        uint64_t limit;
        int32_t loggedFps;
    };
    // The rows fit four seconds of frames with a floor of 1200 below 300 fps and of 1600 from 300
    // on. 299 * 4 = 1196 is raised to 1200, 300 * 4 = 1200 is raised to 1600, and 401 * 4 = 1604
    // is the first row above its floor. Zero and negative rates are taken as 144.
    const std::vector<Row> rows = {{0, 1200, 144},   {-5, 1200, 144},  {144, 1200, 144}, {299, 1200, 299},
                                   {300, 1600, 300}, {400, 1600, 400}, {401, 1604, 401}, {500, 2000, 500}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fps);
        vltest::LogCapture log;
        VideoReceivePath path;
        EXPECT_EQ(path.queueLimit(), 1600u);  // before any rate is known
        path.setStreamFpsReference(r.fps);
        EXPECT_EQ(path.queueLimit(), r.limit);
        EXPECT_TRUE(log.contains("[VIDEO_RX_QUEUE] setStreamFpsReference: fps=" + std::to_string(r.loggedFps) +
                                 " -> queue_max=" + std::to_string(r.limit) + " (~4.0s buffer)"));
    }
}

TEST(VideoReceivePathTest, TransmissionDelayTable) {
    struct Row {
        const char* name;
        std::vector<VideoDelayPair> pairs;
        int64_t delayMs;
    };
    // The largest unsigned value, which a plain cast to a signed 64-bit integer would turn into
    // -1.
    const uint64_t big = ~uint64_t(0);
    // In the "all stages" row the values, key 14 aside, are each one less than a power of two, so
    // no two pairs have the same difference and each term names its pair: 64 is |t8-t7|, 4 is
    // |t3-t2|, 14 is |t5-t1|, 96 is |t8-t6|, 32 is |t7-t6|, 2 is |t2-t1| and 128 is |t100-t8|. Key
    // 14 is added as it stands, 1000.
    const std::vector<Row> rows = {
        {"none", {}, 0},
        {"stages 1 2 5", {{1, 100}, {2, 130}, {5, 160}}, 60 + 30},
        {"key 16 present: |t3-t16| instead of |t3-t2|", {{2, 10}, {3, 50}, {16, 45}}, 5},
        {"key 16 absent: |t3-t2|", {{2, 10}, {3, 50}}, 40},
        {"key 16 zero: |t3-t2|", {{2, 10}, {3, 50}, {16, 0}}, 40},
        {"key 16 without key 3", {{2, 10}, {16, 45}}, 0},
        {"all stages",
         {{1, 1}, {2, 3}, {3, 7}, {5, 15}, {6, 31}, {7, 63}, {8, 127}, {14, 1000}, {100, 255}},
         64 + 1000 + 4 + 14 + 96 + 32 + 2 + 128},
        {"repeated key keeps the later value", {{1, 100}, {5, 120}, {5, 200}}, 100},
        {"hostile values saturate, never negative", {{14, big}, {1, 0}, {5, big}}, INT64_MAX},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto info = vlplayer::acquireDelayDataInfo();
        // Pairs are set in row order, which is what the repeated-key row depends on: 200 replaces
        // 120, so |200-100| = 100.
        for (const auto& p : r.pairs) info->set(p.key, p.value);
        // The empty row passes null instead of an empty table, so it covers a packet that came
        // without delay data.
        EXPECT_EQ(vlplayer::computeTransmissionDelayMs(r.pairs.empty() ? nullptr : info.get()), r.delayMs);
    }
}

TEST(VideoReceivePathTest, UnreasonableDelayIsLoggedFrom10000AndThePacketStillDelivered) {
    vltest::LogCapture log;
    VideoReceivePath path;
    Sink sink;
    path.setUndecodedVideoHandler(sink.handler());
    path.start();
    // Key 14 enters the sum unchanged and no other key is present, so the two packets have delays
    // of exactly 9999 and 10000 ms, either side of the limit.
    const std::vector<VideoDelayPair> d9999 = {{14, 9999}};
    const std::vector<VideoDelayPair> d10000 = {{14, 10000}};
    path.onUndecodedVideo(record(kIdr, 1, &d9999));
    path.onUndecodedVideo(record(kIdr, 2, &d10000));
    ASSERT_TRUE(sink.waitFor(2));
    path.shutdown();
    EXPECT_EQ(log.count("Unreasonable transmission delay: "), 1u);
    EXPECT_TRUE(log.contains("Unreasonable transmission delay: 10000ms, frame type: 1"));
    EXPECT_EQ(sink.got[1].delayMs, 10000);
}

TEST(VideoReceivePathTest, WithoutAHandlerPacketsAreDroppedBeforeTheCopyWarningOnceASecond) {
    vltest::LogCapture log;
    FakeClock clock;
    VideoReceivePath path(clock.fn());
    // The packets arrive at 0, 500, 999, 1000, 1500 and 2100 ms. 999 is one millisecond too early
    // and 1000 is just enough; the next period then counts from the line at 1000, so 1500 stays
    // silent and 2100 logs.
    const std::vector<std::chrono::milliseconds> steps = {0ms, 500ms, 499ms, 1ms, 500ms, 600ms};  // logs at 0, 1000, 2100
    for (auto s : steps) {
        clock.advance(s);
        EXPECT_FALSE(path.onUndecodedVideo(record(kIdr)));
    }
    EXPECT_EQ(path.queuedCount(), 0u);
    EXPECT_EQ(log.count("on_undecode_video_data_callback: undecoded video handler is null, dropping video packet"),
              3u);
    EXPECT_FALSE(log.contains("=== First Video Frame Received ==="));  // never reached the copy
}

TEST(VideoReceivePathTest, BadPacketRecordsAreDroppedWithALine) {
    vltest::LogCapture log;
    VideoReceivePath path;
    path.setUndecodedVideoHandler([](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) {});
    VideoPacketRecord negative = record(kIdr);
    // The data pointer stays valid here, so the negative size alone has to get the packet refused.
    negative.size = -1;
    // Relies on the record's default null data pointer: a size of 16 then promises bytes that are
    // not there.
    VideoPacketRecord nullWithSize;
    nullWithSize.size = 16;
    VideoPacketRecord empty;  // null and 0: an empty packet, queued
    EXPECT_FALSE(path.onUndecodedVideo(negative));
    EXPECT_FALSE(path.onUndecodedVideo(nullWithSize));
    EXPECT_EQ(path.queuedCount(), 0u);
    EXPECT_EQ(log.count("on_undecode_video_data_callback: bad packet record"), 2u);
    EXPECT_FALSE(path.onUndecodedVideo(empty));
    EXPECT_EQ(path.queuedCount(), 1u);
}

TEST(VideoReceivePathTest, FirstPacketBlockOncePerSession) {
    vltest::LogCapture log;
    VideoReceivePath path;
    path.setUndecodedVideoHandler([](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) {});
    const std::vector<VideoDelayPair> d = {{1, 1}, {2, 2}};
    path.onUndecodedVideo(record(kIdr, 77, &d));
    path.onUndecodedVideo(record(kIdr, 78));
    EXPECT_EQ(log.count("=== First Video Frame Received ==="), 1u);
    EXPECT_TRUE(log.contains("Video data size: 8 bytes"));
    EXPECT_TRUE(log.contains("Video PTS: 77"));
    EXPECT_TRUE(log.contains("Delay data count: 2"));
    // Arms the block again without a new path, as a new session would; packet 78 above showed that
    // it stays silent until then.
    path.resetFirstPacketLog();
    path.onUndecodedVideo(record(kIdr, 79));
    EXPECT_EQ(log.count("=== First Video Frame Received ==="), 2u);
}

TEST(VideoReceivePathTest, TimingWindowWritesBothLinesWithTheSlowestPacketsBreakdown) {
    // The real periods; the test shortens the window so that six packets of
    // one batch, timed by a hand-moved clock, span it.
    EXPECT_EQ(VideoReceivePath::Timing{}.workerWindow, 5000ms);
    EXPECT_EQ(VideoReceivePath::Timing{}.noHandlerWarningEvery, 1000ms);
    vltest::LogCapture log;
    FakeClock clock;
    VideoReceivePath::Timing timing;
    // The window starts with the first record at 20 ms. The fifth record, at 130, is 110 ms in and
    // too early; the sixth, at 150, is 130 ms in and closes the window, so all six packets are in
    // the one line.
    timing.workerWindow = 125ms;
    VideoReceivePath path(clock.fn(), timing);
    Sink sink;
    path.setUndecodedVideoHandler([&](std::shared_ptr<vlplayer::RawVideoFrame> f, int64_t d, int32_t b) {
        // The packet with pts 3 takes 50 ms in the handler, the others 20 ms:
        // records at 20, 40, 60, 110, 130, 150 ms; the window starts at 20.
        clock.advance(f->pts == 3 ? 50ms : 20ms);
        // The sink is told only after the clock has moved, and the frame is moved out last because
        // its pts is read above.
        sink.handler()(std::move(f), d, b);
    });
    std::atomic<int> providerCalls{0};
    path.setPipelineBreakdownProvider([&] {
        vlplayer::VideoFramePipelineBreakdown b;
        // The first packet's 20 ms is a new maximum and makes the first call; the 50 ms of pts 3
        // makes the second. Later packets take 20 ms and make none, so the 7.5 must survive until
        // the window is written.
        b.decSendMs = ++providerCalls == 2 ? 7.5 : 1;  // the 2nd call is for the 50 ms packet
        b.recvAvcodecReceiveFrameMs = 0.25;
        return b;
    });
    for (int i = 0; i < 6; ++i) path.onUndecodedVideo(record(kIdr, uint64_t(i)));
    path.start();
    ASSERT_TRUE(sink.waitFor(6));
    // The sixth packet reaches the sink from inside the handler, before its time can be recorded.
    // Shutting down lets the worker finish that packet, so the window lines are there to be read.
    path.shutdown();
    const auto window = log.linesContaining("[VIDEO_WORKER] 5s window per-packet: ");
    ASSERT_EQ(window.size(), 1u);
    // Five packets of 20 ms and one of 50 make 150 ms, an average of 25 over six. The clock moves
    // only in the handler, so the preparation time is 0 and the total equals the enqueue time.
    EXPECT_NE(window[0].find("avg_decode_enqueue_ms=25 max_decode_enqueue_ms=50 avg_delay_prep_ms=0 "
                             "avg_worker_total_ms=25 (n=6)"),
              std::string::npos)
        << window[0];
    EXPECT_EQ(providerCalls.load(), 2);  // only for a new largest enqueue time
    EXPECT_TRUE(log.contains("[VIDEO_WORKER] breakdown for max_decode_enqueue packet: dec_send_ms=7.5 dec_recv_ms=0 "
                             "(recv_AVFramePool_get_ms=0 recv_avcodec_receive_frame_ms=0.25 "
                             "recv_processDecodedFrame_ms=0) frame_cb_total_ms=0 onVideoData_ms=0 "
                             "processFrameDirectly_other_ms=0"));
}

TEST(VideoReceivePathTest, PoolKeepsAtMost160SpareFrames) {
    std::vector<std::shared_ptr<vlplayer::RawVideoFrame>> held;
    // All 300 frames are held at once, so none can be reused within the loop and their release
    // offers the pool more than it may keep.
    for (int i = 0; i < 300; ++i) {
        held.push_back(vlplayer::acquireRawVideoFrame());
        held.back()->payload.assign(size_t(1000 + i), uint8_t(i));
    }
    held.clear();
    EXPECT_EQ(vlplayer::payloadPoolSpareCount(), vlplayer::kPayloadPoolMaxSpare);
    auto again = vlplayer::acquireRawVideoFrame();
    EXPECT_TRUE(again->payload.empty());
    // The smallest payload assigned above was 1000 bytes, so any of the recycled frames has at
    // least that capacity. Size and pts must be reset, or an old packet would leak into the next
    // one.
    EXPECT_GE(again->payload.capacity(), 1000u);  // recycled with its capacity
    EXPECT_EQ(again->pts, 0);
}

// The probe rows of the receive queue's anchor wait. Header bytes that read
// both ways are decided by the byte after them, as real streams need.
TEST(VideoPacketProbeTest, ReceiveQueueTable) {
    struct Row {
        const char* name;
        Bytes packet;
        // 27 in the rows recognised as H.264, 173 in the HEVC ones, and 0 where the probe finds no
        // usable unit.
        int codec;
        bool paramSets, intra;
    };
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Joins units with a four-byte big-endian length before each instead of a start code: {0x68,
    // 0xee} becomes 00 00 00 02 68 ee.
    auto lp = [](std::vector<Bytes> units) {
        Bytes out;
        for (const auto& u : units) {
            const uint32_t n = uint32_t(u.size());
            out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
            out.insert(out.end(), u.begin(), u.end());
        }
        return out;
    };
    // H.264 keeps the type in the low five bits, HEVC in the six bits above the lowest. So 0x28 is
    // a PPS (8) or an IDR_N_LP (20), and 0x41 a slice (1) or a VPS (32); a following 0x01 is the
    // usual second HEVC header byte and settles it. With a bad length, units already read still
    // count: the row with a broken second length keeps its SPS.
    const std::vector<Row> rows = {
        {"h264 SPS PPS IDR", {0, 0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x68, 0xee, 0, 0, 1, 0x65, 0x88}, 27, true, true},
        {"hevc VPS SPS PPS IDR_W_RADL",
         {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x44, 0x01, 0, 0, 1, 0x26, 0x01},
         173, true, true},
        {"h264 non-IDR slices 0x61", {0, 0, 1, 0x61, 0x9a, 0, 0, 1, 0x61, 0x9b}, 27, false, false},
        {"length-prefixed, first length 0", {0, 0, 0, 0, 0x65, 0x88, 0x84}, 0, false, false},
        {"length-prefixed SPS PPS IDR", lp({{0x67, 0x64, 0x1f}, {0x68, 0xee}, {0x65, 0x88, 0x84}}), 27, true, true},
        {"length-prefixed hevc IDR", lp({{0x26, 0x01, 0xaf}}), 173, false, true},
        {"length past the end", {0, 0, 0, 9, 0x65, 0x88}, 0, false, false},
        {"second length past the end", cat(lp({{0x67, 0x64}}), {0xff, 0xff, 0xff, 0xff, 0x65}), 27, true, false},
        {"0xFFFFFFFF length", {0xff, 0xff, 0xff, 0xff, 0x65, 0x88, 0x84}, 0, false, false},
        {"0x28 then 0x01: hevc IDR_N_LP", {0, 0, 1, 0x28, 0x01, 0xaf}, 173, false, true},
        {"0x28 otherwise: h264 PPS", {0, 0, 1, 0x28, 0xee}, 27, true, false},
        {"0x41: x264 P slice, not an HEVC VPS", {0, 0, 1, 0x41, 0x9a, 0x02}, 27, false, false},
        {"0x45: h264 IDR of ref 2", {0, 0, 1, 0x45, 0x88, 0x84}, 27, false, true},
        {"two bytes", {0, 0}, 0, false, false},
        {"start code at the very end", {0x65, 0x88, 0, 0, 1}, 0, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto p = vlplayer::probeVideoPacket(r.packet.data(), r.packet.size());
        EXPECT_EQ(p.codecId, r.codec);
        EXPECT_EQ(p.hasParameterSets, r.paramSets);
        EXPECT_EQ(p.hasIntra, r.intra);
    }
    // Every truncation of a real key frame stays in bounds.
    const auto& h264 = decodetest::fixture(decodetest::h264Small());
    const Bytes& key = h264.packets[0];
    // The results are ignored, since a cut may fall inside a start code, a header or a payload. n
    // runs from an empty packet up to and including the whole one.
    for (size_t n = 0; n <= key.size(); ++n) vlplayer::probeVideoPacket(key.data(), n);
    std::vector<Bytes> units = decodetest::nalUnits(key);
    // Exactly four bytes are removed, so each unit has to begin with the long start code 00 00 00
    // 01; a shorter one would cost the unit its header byte.
    for (auto& u : units) u.erase(u.begin(), u.begin() + 4);  // drop the start codes
    const Bytes lpKey = lp(units);
    // The same cuts in length-prefixed form, where most leave a length that points past the end of
    // the packet.
    for (size_t n = 0; n <= lpKey.size(); ++n) vlplayer::probeVideoPacket(lpKey.data(), n);
}

}  // namespace
