// The callback hub: what a host receives from each notification, the packed
// layouts, the per-user buffers' lifetime and the slot rules.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "avconduit/engine/media_processor.h"
#include "avconduit/records/encoded_frame_records.h"
#include "avconduit/records/engine_records.h"
#include "avconduit/records/video_head.h"
#include "avconduit/video/video_decoded_data.h"
#include "keelbase/test_helpers.h"
#include "media_test_support.h"

using namespace RVMediaLibrary;

namespace {

// Has its top bit set, while pixelValue masks with 0x7F and stays at 127 or below. A padding byte
// that slips into the host's picture therefore cannot pass for a pixel.
constexpr uint8_t kPadding = 0xEE;

// A decoded picture with its own planes; pixel (r, c) of plane p holds
// pixelValue(p, r, c), padding bytes hold kPadding.
uint8_t pixelValue(int plane, size_t r, size_t c) {
    // Plane 1, row 2, column 3 gives 40 + 14 + 3 = 57. The same position differs by 40 from one
    // plane to the next, so swapped planes are noticed, and the 7 per row exposes a shifted row.
    return static_cast<uint8_t>((plane * 40 + r * 7 + c) & 0x7F);
}

// Owns the planes that frame points into, so it has to outlive every use of frame. A copy's frame
// would still point into the original's vectors; pass the picture's frame by reference as the
// tests do.
struct TestPicture {
    std::vector<uint8_t> y, u, v;
    VideoDecodedData frame;

    TestPicture(uint32_t width, uint32_t height, uint32_t yStride, uint32_t uvStride) {
        // Chroma is rounded up here, so an odd size still has a sample for its last row and
        // column: 4097 gives 2049.
        const uint32_t chromaRows = (height + 1) / 2;
        const uint32_t chromaWidth = (width + 1) / 2;
        // One factor is widened before the multiplication, so the product is computed in size_t
        // and not in 32 bits.
        y.assign(size_t(yStride) * height, kPadding);
        u.assign(size_t(uvStride) * chromaRows, kPadding);
        v.assign(size_t(uvStride) * chromaRows, kPadding);
        for (size_t r = 0; r < height; ++r)
            for (size_t c = 0; c < width; ++c) y[r * yStride + c] = pixelValue(0, r, c);
        for (size_t r = 0; r < chromaRows; ++r) {
            for (size_t c = 0; c < chromaWidth; ++c) {
                u[r * uvStride + c] = pixelValue(1, r, c);
                v[r * uvStride + c] = pixelValue(2, r, c);
            }
        }
        frame.width = width;
        frame.height = height;
        frame.yStride = yStride;
        frame.uvStride = uvStride;
        // The pointers are taken after the vectors have their final size. Assigning a larger size
        // later could move the storage and leave them dangling.
        frame.yPlane = y.data();
        frame.uPlane = u.data();
        frame.vPlane = v.data();
    }
};

// The host's side of the video channels: one record per call.
struct VideoCall {
    std::vector<uint8_t> bytes;
    int size = 0, width = 0, height = 0, format = 0, pts = 0;
    std::map<uint64_t, uint64_t> timing;
    std::string channel;
    uint64_t remoteUid = 0, localUid = 0;
    void* user = nullptr;
};

// Everything the callbacks receive ends up here. Its address is handed over as the user pointer at
// subscription, and hostOf turns it back. Each callback appends, so the vector sizes double as
// call counts.
struct Host {
    std::vector<VideoCall> video, pts, timing, capture, videoEx;
    std::vector<UndecodedVideoFrame> undecoded;
    std::vector<std::vector<KeyValuePair>> undecodedPairs;
    // Kept apart from undecodedPairs, where a null pairs pointer and an array with no entries
    // would both appear as an empty vector.
    std::vector<bool> undecodedHadPairs;
    std::vector<std::vector<uint8_t>> h264;
    std::vector<std::pair<int, std::vector<uint8_t>>> events;
    struct ExEvent {
        int type;
        std::string channel;
        uint64_t uid;
    };
    std::vector<ExEvent> exEvents;
    std::vector<std::vector<int>> delays;
    // The results are values other than 0 and 1, which are what a returned flag looks like. A test
    // can then tell a callback's own answer from the processor's.
    int ptsResult = 42;
    int h264Result = 9;
};

Host* hostOf(void* user) { return static_cast<Host*>(user); }

VideoCall record(const uint8_t* frame, int size, int width, int height, int format, void* user) {
    VideoCall call;
    // The bytes are copied during the callback, so the tests can compare them after it has
    // returned without relying on the processor's buffer.
    call.bytes.assign(frame, frame + size);
    call.size = size;
    call.width = width;
    call.height = height;
    call.format = format;
    call.user = user;
    return call;
}

int onVideo(const uint8_t* f, int size, int w, int h, int format, void* user) {
    hostOf(user)->video.push_back(record(f, size, w, h, format, user));
    return 0;
}
int onVideoPts(const uint8_t* f, int size, int w, int h, int format, int pts, void* user) {
    VideoCall call = record(f, size, w, h, format, user);
    call.pts = pts;
    hostOf(user)->pts.push_back(call);
    return hostOf(user)->ptsResult;
}
int onVideoTiming(const uint8_t* f, int size, int w, int h, int format, const void* timing, void* user) {
    VideoCall call = record(f, size, w, h, format, user);
    // The timing argument arrives as an untyped pointer to a map with exactly this type. The cast
    // has to match it, and the map is copied while the call lasts.
    call.timing = *static_cast<const std::map<uint64_t, uint64_t>*>(timing);
    hostOf(user)->timing.push_back(call);
    return 0;
}
int onCapture(const uint8_t* f, int size, int w, int h, int format, void* user) {
    hostOf(user)->capture.push_back(record(f, size, w, h, format, user));
    return 5;
}
void onVideoEx(const uint8_t* f, int size, int w, int h, int format, const char* channel, int channelLength,
               uint64_t remoteUid, uint64_t localUid, void* user) {
    VideoCall call = record(f, size, w, h, format, user);
    // The length decides where the name ends, so no terminator is needed.
    call.channel.assign(channel, static_cast<size_t>(channelLength));
    call.remoteUid = remoteUid;
    call.localUid = localUid;
    hostOf(user)->videoEx.push_back(call);
}
bool onUndecoded(const UndecodedVideoFrame* frame, void* user) {
    Host* host = hostOf(user);
    // A shallow copy: the numbers stay usable, but the data and pairs pointers inside it should
    // not be followed after the callback. The pairs are therefore copied separately below.
    host->undecoded.push_back(*frame);
    host->undecodedHadPairs.push_back(frame->pairs != nullptr);
    std::vector<KeyValuePair> pairs;
    if (frame->pairs) pairs.assign(frame->pairs->pairs, frame->pairs->pairs + frame->pairs->count);
    host->undecodedPairs.push_back(pairs);
    return true;
}
int onH264(const uint8_t* data, int length, int, int, int codec, void* user) {
    EXPECT_EQ(codec, 7);
    hostOf(user)->h264.emplace_back(data, data + length);
    return hostOf(user)->h264Result;
}
void onEvent(int type, const uint8_t* data, int length, void* user) {
    hostOf(user)->events.emplace_back(type, std::vector<uint8_t>(data, data + length));
}
void onExEvent(int type, const uint8_t*, int, const char* channel, int channelLength, uint64_t uid, void* user) {
    hostOf(user)->exEvents.push_back({type, std::string(channel, static_cast<size_t>(channelLength)), uid});
}
int onDelay(int a, int b, int c, int d, int e, int f, int g, void* user) {
    hostOf(user)->delays.push_back({a, b, c, d, e, f, g});
    return 3;
}

// gtest builds a new fixture for each test, so neither subscriptions nor recorded calls carry over
// from one to the next.
class MediaProcessorTest : public ::testing::Test {
protected:
    MediaProcessor processor;
    Host host;
};

// ---- decoded main video ----

struct PackCase {
    const char* name;
    uint32_t width, height, yStride, uvStride;
};

class I420PackingTest : public ::testing::TestWithParam<PackCase> {};

// Whatever the strides, the host gets Y, U, V packed without padding:
// rows of width (luma) and width / 2 (chroma).
TEST_P(I420PackingTest, PacksWithoutPadding) {
    const PackCase& c = GetParam();
    TestPicture picture(c.width, c.height, c.yStride, c.uvStride);
    MediaProcessor processor;
    Host host;
    processor.video.subscribe(onVideo, &host);
    processor.onDecodedVideoFrame(picture.frame);
    ASSERT_EQ(host.video.size(), 1u);
    const VideoCall& call = host.video[0];
    const size_t luma = size_t(c.width) * c.height;
    // An ASSERT, because the loops below index call.bytes up to this size. For the 16 x 8 case it
    // is 128 + 2 * 32 = 192.
    ASSERT_EQ(call.size, static_cast<int>(luma + 2 * (luma / 4)));
    EXPECT_EQ(call.format, 2);
    EXPECT_EQ(call.width, static_cast<int>(c.width));
    const size_t halfWidth = c.width / 2;
    for (size_t r = 0; r < c.height; ++r)
        for (size_t col = 0; col < c.width; ++col)
            ASSERT_EQ(call.bytes[r * c.width + col], pixelValue(0, r, col)) << "Y " << r << "," << col;
    for (int plane = 1; plane <= 2; ++plane) {
        // U follows the luma directly and V a quarter of the luma size later: for 16 x 8 they
        // start at 128 and 160, each with 4 rows of 8 bytes.
        const size_t start = luma + (plane - 1) * (luma / 4);
        for (size_t r = 0; r < c.height / 2; ++r)
            for (size_t col = 0; col < halfWidth; ++col)
                ASSERT_EQ(call.bytes[start + r * halfWidth + col], pixelValue(plane, r, col))
                    << "plane " << plane << " " << r << "," << col;
    }
}

// The padding differs from case to case. At 1920 wide a stride of 2048 leaves 128 spare bytes per
// luma row, and 1024 leaves 64 per chroma row. At 1088 the luma has none, but the chroma rows are
// 544 bytes in a stride of 576, so testing the luma stride alone for padding would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Strides, I420PackingTest,
    ::testing::Values(PackCase{"Block1080p", 1920, 1080, 1920, 960},
                      PackCase{"PaddedLuma2048", 1920, 1080, 2048, 1024},
                      // 64-byte aligned decoder rows: luma needs none, chroma does.
                      PackCase{"PaddedChromaOnly", 1088, 64, 1088, 576},
                      PackCase{"Small", 16, 8, 32, 16}),
    [](const ::testing::TestParamInfo<PackCase>& info) { return std::string(info.param.name); });

TEST_F(MediaProcessorTest, Frame1080pHasTheDocumentedLayout) {
    TestPicture picture(1920, 1080, 1920, 960);
    processor.video.subscribe(onVideo, &host);
    processor.onDecodedVideoFrame(picture.frame);
    ASSERT_EQ(host.video.size(), 1u);
    const VideoCall& call = host.video[0];
    // 1920 * 1080 = 2,073,600 luma bytes plus two planes of 518,400 each.
    EXPECT_EQ(call.size, 3110400);
    EXPECT_EQ(call.user, &host);
    // U starts at 2,073,600 and V at 2,592,000.
    EXPECT_EQ(call.bytes[2073600 - 1], pixelValue(0, 1079, 1919));
    // The byte on each side of a plane border is checked, so a plane that is one byte too long or
    // too short is caught.
    EXPECT_EQ(call.bytes[2073600], pixelValue(1, 0, 0));
    EXPECT_EQ(call.bytes[2592000 - 1], pixelValue(1, 539, 959));
    EXPECT_EQ(call.bytes[2592000], pixelValue(2, 0, 0));
}

TEST_F(MediaProcessorTest, StridedPictureEqualsThePackedOne) {
    TestPicture tight(1920, 1080, 1920, 960);
    TestPicture strided(1920, 1080, 2048, 1024);
    processor.video.subscribe(onVideo, &host);
    processor.onDecodedVideoFrame(tight.frame);
    processor.onDecodedVideoFrame(strided.frame);
    ASSERT_EQ(host.video.size(), 2u);
    // The strides must leave no trace in what the host receives.
    EXPECT_EQ(host.video[0].bytes, host.video[1].bytes);
}

// Above 2^24 pixels with an odd count the floating-point size came out a
// byte short; the whole V plane must be there (and read in bounds, ASan).
TEST_F(MediaProcessorTest, OddHugeFrameSizeIsExact) {
    TestPicture picture(4097, 4097, 4097, 2049);
    processor.video.subscribe(onVideo, &host);
    processor.onDecodedVideoFrame(picture.frame);
    ASSERT_EQ(host.video.size(), 1u);
    // 4097 * 4097 = 16,785,409, and a quarter of it rounded down is 4,196,352; together that makes
    // 25,178,113. The test picture's chroma planes hold 2049 * 2049 = 4,198,401 bytes, so the
    // amount taken fits inside them.
    EXPECT_EQ(host.video[0].size, 16785409 + 2 * 4196352);
    EXPECT_EQ(MediaProcessor::i420Size(4097, 4097), 25178113);
}

TEST_F(MediaProcessorTest, ResultsAndNonDelivery) {
    TestPicture picture(16, 8, 16, 8);
    // None of the three subscribed: 0, nothing delivered.
    EXPECT_EQ(processor.onDecodedVideoFrame(picture.frame), 0);

    // Only the pts channel: its callback's result, with the frame's pts.
    picture.frame.pts = 123456;
    processor.videoWithPts.subscribe(onVideoPts, &host);
    // The 42 is ptsResult from Host, so the return value really came from the callback.
    EXPECT_EQ(processor.onDecodedVideoFrame(picture.frame), 42);
    ASSERT_EQ(host.pts.size(), 1u);
    EXPECT_EQ(host.pts[0].pts, 123456);

    // A null chroma plane: not delivered, 1.
    picture.frame.vPlane = nullptr;
    EXPECT_EQ(processor.onDecodedVideoFrame(picture.frame), 1);
    EXPECT_EQ(host.pts.size(), 1u);

    // Video only: delivered, and the result is the pts flag.
    picture.frame.vPlane = picture.v.data();
    // Channel 51 has no subscription at this point and clearing it is harmless. The pts slot must
    // be cleared too, since its flag is what the last call of this test returns.
    processor.unsubscribeChannel(51);
    processor.videoWithPts.unsubscribe();
    processor.video.subscribe(onVideo, &host);
    EXPECT_EQ(processor.onDecodedVideoFrame(picture.frame), 0);
    EXPECT_EQ(host.video.size(), 1u);
}

TEST_F(MediaProcessorTest, TimingChannelGetsTheFramesStamps) {
    TestPicture picture(16, 8, 16, 8);
    // The later stamp is set first, and the comparison below is with the whole map, so a missing,
    // additional or altered stamp fails the test.
    picture.frame.setAttribute(kStampDecodeOut, 300);
    picture.frame.setAttribute(kStampReceived, 100);
    processor.videoWithTiming.subscribe(onVideoTiming, &host);
    processor.onDecodedVideoFrame(picture.frame);
    ASSERT_EQ(host.timing.size(), 1u);
    const std::map<uint64_t, uint64_t> expected = {{kStampReceived, 100}, {kStampDecodeOut, 300}};
    EXPECT_EQ(host.timing[0].timing, expected);
}

// ---- camera frames ----

TEST_F(MediaProcessorTest, CameraFrameBecomesLibyuvsAbgr) {
    const int w = 640, h = 480;
    std::vector<uint8_t> i420(size_t(w) * h * 3 / 2);
    // Neighbouring bytes differ by 31, with wraparound at 256, so wrong offsets or strides in the
    // conversion change the result.
    for (size_t i = 0; i < i420.size(); ++i) i420[i] = static_cast<uint8_t>(i * 31 + 7);
    processor.captureVideo.subscribe(onCapture, &host);
    EXPECT_EQ(processor.deliverCaptureVideo(i420.data(), w, h, 2), 5);
    ASSERT_EQ(host.capture.size(), 1u);
    // 640 * 480 pixels at four bytes each. The input is I420 with 460,800 bytes.
    EXPECT_EQ(host.capture[0].size, 1228800);
    EXPECT_EQ(host.capture[0].format, 1);

    std::vector<uint8_t> expected(size_t(w) * h * 4);
    // In the packed input U starts at 307,200 and V at 384,000, which is w * h * 5 / 4; both have
    // rows of 320 bytes. The same libyuv call serves as the reference, so the processor's output
    // must match it byte for byte.
    libyuv::I420ToABGR(i420.data(), w, i420.data() + w * h, w / 2, i420.data() + w * h * 5 / 4, w / 2,
                       expected.data(), w * 4, w, h);
    EXPECT_EQ(host.capture[0].bytes, expected);
    // Bytes R, G, B, 255 in memory.
    EXPECT_EQ(host.capture[0].bytes[3], 255);

    // Format 1 is not converted nor delivered; the flag comes back.
    EXPECT_EQ(processor.deliverCaptureVideo(i420.data(), w, h, 1), 1);
    EXPECT_EQ(host.capture.size(), 1u);
}

// ---- undecoded frames ----

TEST_F(MediaProcessorTest, UndecodedFramesAndTheH264Callback) {
    processor.undecodedVideo.subscribe(onUndecoded, &host);
    processor.h264Video.subscribe(onH264, &host);
    // The length is given because the text starts with zeros: five bytes and then the six of "
    // frame". The space also ends the \x65 escape; an f right after it would be read as another
    // hex digit.
    const std::string bytes("\x00\x00\x00\x01\x65 frame", 11);

    VideoHead h264;
    // Encode type 0 reaches the host as codec 7, and type 1, used further down, as codec 8.
    h264.iEncodeType = 0;
    // The top bit is set on purpose. Widening through a signed int would turn this into
    // 0xFFFFFFFFFFFFFFF0, which the check on first.pts would catch.
    h264.iPts = 0xFFFFFFF0u;
    h264.iWidth = 1280;
    h264.iHeight = 720;
    // Listed out of order; the host must get the pairs by ascending key, so 2, 5, 9, and the value
    // 90 comes last.
    h264.stamps = {{9, 90}, {2, 20}, {5, 50}};
    EXPECT_EQ(processor.deliverUndecoded(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         static_cast<uint32_t>(bytes.size()), 4, h264),
              9);

    VideoHead h265;
    h265.iEncodeType = 1;
    h265.iPts = 77;
    EXPECT_EQ(processor.deliverUndecoded(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         static_cast<uint32_t>(bytes.size()), 1, h265),
              1);  // the H.264 flag

    ASSERT_EQ(host.undecoded.size(), 2u);
    const UndecodedVideoFrame& first = host.undecoded[0];
    EXPECT_EQ(first.codec, 7u);
    EXPECT_EQ(first.size, bytes.size());
    EXPECT_EQ(first.width, 1280u);
    EXPECT_EQ(first.height, 720u);
    EXPECT_EQ(first.frameType, 4);
    EXPECT_EQ(first.pts, 0xFFFFFFF0ull);  // zero-extended
    ASSERT_EQ(host.undecodedPairs[0].size(), 3u);
    EXPECT_EQ(host.undecodedPairs[0][0].key, 2u);
    EXPECT_EQ(host.undecodedPairs[0][1].key, 5u);
    EXPECT_EQ(host.undecodedPairs[0][2].value, 90u);

    EXPECT_EQ(host.undecoded[1].codec, 8u);
    EXPECT_EQ(host.undecoded[1].pts, 77u);
    EXPECT_FALSE(host.undecodedHadPairs[1]);  // no pairs: null
    // H.265 never reaches the H.264 callback.
    EXPECT_EQ(host.h264.size(), 1u);
}

TEST_F(MediaProcessorTest, UndecodedNullSubscriptionSwitchesOff) {
    processor.undecodedVideo.subscribe(onUndecoded, &host);
    processor.undecodedVideo.subscribe(nullptr, nullptr, false);
    VideoHead head;
    processor.deliverUndecoded(reinterpret_cast<const unsigned char*>("x"), 1, 1, head);
    EXPECT_TRUE(host.undecoded.empty());
    // The null subscription has already cleared the flag, so unsubscribing finds nothing to switch
    // off.
    EXPECT_EQ(processor.unsubscribeChannel(55), 0);
}

// ---- extra channels' users ----

TEST_F(MediaProcessorTest, LeavingFreesExactlyThatChannelsUsers) {
    kbtest::RecordingLogger logger;
    processor.videoEx.subscribe(onVideoEx, &host);
    processor.exListener.subscribe(onExEvent, &host);
    TestPicture picture(16, 8, 16, 8);
    // One name is a prefix of the other. Joined to the uid, room1's user 2 reads "room12", which
    // also begins with "room", so clearing a channel by comparing prefixes would remove too much.
    std::string room = "room", room1 = "room1";
    processor.onDecodedVideoData(&picture.frame, 42, 1, room);
    processor.onDecodedVideoData(&picture.frame, 7, 1, room);
    processor.onDecodedVideoData(&picture.frame, 2, 1, room1);
    ASSERT_EQ(host.videoEx.size(), 3u);
    EXPECT_EQ(host.videoEx[0].channel, "room");
    EXPECT_EQ(host.videoEx[0].remoteUid, 42u);
    EXPECT_EQ(host.videoEx[0].localUid, 1u);
    EXPECT_EQ(host.videoEx[0].size, 16 * 8 * 3 / 2);
    // Buffers are kept per channel and remote user: (room, 42), (room, 7) and (room1, 2).
    EXPECT_EQ(processor.userBufferCount(), 3u);

    // A remote user without a buffer leaving: nothing logged, nothing freed.
    MultiChannelEventResult left;
    left.uid = 99;
    // Packs a record into a string that owns its bytes, so the local buffer may go before the
    // payload is used.
    const auto encoded = [](const MultiChannelEventResult& r) {
        BlockBuffer buffer;
        Pack pack(buffer);
        r.marshal(pack);
        return std::string(pack.data(), pack.size());
    };
    std::string payload = encoded(left);
    processor.doUploadCallbackEx(1001, payload.data(), static_cast<int>(payload.size()), 1, room);
    EXPECT_FALSE(logger.contains("onRemoteLeave"));
    EXPECT_EQ(processor.userBufferCount(), 3u);

    // User 42 leaves room: its buffer goes, the listener heard it.
    left.uid = 42;
    payload = encoded(left);
    processor.doUploadCallbackEx(1001, payload.data(), static_cast<int>(payload.size()), 1, room);
    EXPECT_TRUE(logger.contains("onRemoteLeave room42"));
    EXPECT_FALSE(processor.hasUserBuffer("room", 42));
    EXPECT_EQ(processor.userBufferCount(), 2u);
    // Its next frame gets a new buffer.
    processor.onDecodedVideoData(&picture.frame, 42, 1, room);
    EXPECT_TRUE(processor.hasUserBuffer("room", 42));

    // Leaving "room" frees room42 and room7, not room1's user 2.
    processor.doUploadCallbackEx(11, nullptr, 0, 1, room);
    EXPECT_FALSE(processor.hasUserBuffer("room", 42));
    EXPECT_FALSE(processor.hasUserBuffer("room", 7));
    // This is the check that a prefix match on the channel name would fail.
    EXPECT_TRUE(processor.hasUserBuffer("room1", 2));
    EXPECT_EQ(processor.userBufferCount(), 1u);

    // Three events reached the listener: the leave of user 99, that of user 42 and the end of the
    // room. The first is passed on although there was no buffer to free.
    ASSERT_EQ(host.exEvents.size(), 3u);
    EXPECT_EQ(host.exEvents[2].type, 11);
    EXPECT_EQ(host.exEvents[2].channel, "room");
    // The uid that comes with the event is the local one from the call, 1, and not that of the
    // remote user who left.
    EXPECT_EQ(host.exEvents[2].uid, 1u);
}

TEST_F(MediaProcessorTest, TruncatedLeaveRecordsNeverFreeAnotherUser) {
    processor.videoEx.subscribe(onVideoEx, &host);
    TestPicture picture(16, 8, 16, 8);
    std::string room = "room";
    processor.onDecodedVideoData(&picture.frame, 42, 1, room);
    MultiChannelEventResult left;
    left.uid = 42;
    BlockBuffer buffer;
    Pack pack(buffer);
    left.marshal(pack);
    const std::string whole(pack.data(), pack.size());
    // Cut before the uid is whole: it reads as 0 and matches nobody.
    for (size_t cut = 0; cut < 12; ++cut) {
        processor.doUploadCallbackEx(1001, whole.data(), static_cast<int>(cut), 1, room);
        EXPECT_TRUE(processor.hasUserBuffer("room", 42)) << cut;
    }
    // Twelve bytes complete the uid, and that is enough to free the buffer. This also shows that
    // the loop above left it in place because of the missing bytes and not for some other reason.
    processor.doUploadCallbackEx(1001, whole.data(), 12, 1, room);
    EXPECT_FALSE(processor.hasUserBuffer("room", 42));
}

// ---- events, audio, delay figures ----

TEST_F(MediaProcessorTest, VolumeBecomesEvent9) {
    processor.onCaptureVolume(300);  // no listener: nothing
    processor.listener.subscribe(onEvent, &host);
    processor.onCaptureVolume(300);
    // An event coming from elsewhere passes with its own type, while the volume is packed into a
    // record and sent as event 9. The call made before the subscription is not delivered later.
    processor.doUploadCallback(12, "\x01\x00\x00\x00", 4);
    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.events[0].first, 9);
    // kind 0, volume 300, empty text.
    const std::vector<uint8_t> volume = {0, 0, 0, 0, 0x2C, 0x01, 0, 0, 0, 0};
    // 300 is 0x012C and is stored low byte first as 2C 01 00 00. The final two zeros are the
    // length of the empty text.
    EXPECT_EQ(host.events[0].second, volume);
    EXPECT_EQ(host.events[1].first, 12);
}

// The timestamp starts at 1, so the 0 that the microphone channel delivers is seen to have been
// written.
struct AudioHost {
    int calls = 0;
    int length = 0;
    uint64_t timestamp = 1;
    bool answer = true;
};
bool onAudio(const uint8_t*, int length, uint64_t timestamp, int, int, void* user) {
    auto* host = static_cast<AudioHost*>(user);
    ++host->calls;
    host->length = length;
    host->timestamp = timestamp;
    return host->answer;
}

TEST_F(MediaProcessorTest, AudioChannels) {
    AudioHost decoded, mic;
    int16_t pcm[960] = {};
    // Decoded audio returns 1 even with nobody subscribed, unlike the capture channels below,
    // which return 0 then and the callback's answer otherwise.
    EXPECT_EQ(processor.onDecodeData(pcm, 1920, 55, 48000, 2, 0), 1);  // always 1
    processor.audio.subscribe(onAudio, &decoded);
    EXPECT_EQ(processor.onDecodeData(pcm, 1920, 55, 48000, 2, 0), 1);
    EXPECT_EQ(decoded.calls, 1);
    EXPECT_EQ(decoded.timestamp, 55u);

    EXPECT_EQ(processor.onCaptureMicData(pcm, 480, 2, 2, 48000), 0);  // not subscribed
    processor.micAudio.subscribe(onAudio, &mic);
    EXPECT_EQ(processor.onCaptureMicData(pcm, 480, 2, 2, 48000), 1);
    // The callback's length is in bytes: 480 * 2 * 2 = 1920.
    EXPECT_EQ(mic.length, 480 * 2 * 2);
    EXPECT_EQ(mic.timestamp, 0u);
    mic.answer = false;
    EXPECT_EQ(processor.onCaptureMicData(pcm, 480, 2, 2, 48000), 0);
    // Another channel's subscription is not this one.
    EXPECT_EQ(processor.onCaptureSubMixData(pcm, 480, 2, 2, 48000), 0);
    // Two microphone deliveries; the sub-mix call in between must not have reached this callback.
    EXPECT_EQ(mic.calls, 2);
}

TEST_F(MediaProcessorTest, DelayTrackerReportsReachChannel56) {
    avtest::FakeMediaClock clock(1700000000000ull, 1000);
    // The fixture's own processor was built before the fake clock was installed, so this test
    // makes a second one that has the clock from the start.
    MediaProcessor tracked;
    tracked.subscribeDelayInfo(onDelay, &host);
    tracked.delayTracker().addFrameStamps({{6, 1000}, {7, 1010}, {8, 1030}});
    // Moving the clock by one interval must have delivered the report by the time the call
    // returns, because the next line reads it without waiting.
    clock.advance(CDecodeDelayTracker::kReportIntervalMs);
    ASSERT_EQ(host.delays.size(), 1u);
    EXPECT_EQ(host.delays[0].size(), 7u);
    // Called directly, the function returns what onDelay answered, 3. After channel 56 is
    // unsubscribed the same call gives 0 and does not reach the host.
    EXPECT_EQ(tracked.onDelayInfo(1, 2, 3, 4, 5, 6, 7), 3);
    EXPECT_EQ(tracked.unsubscribeChannel(56), 1);
    EXPECT_EQ(tracked.onDelayInfo(1, 2, 3, 4, 5, 6, 7), 0);
}

struct EncodedHost {
    std::string bytes;
    int width = 0, height = 0, frameType = -1;
};
int onEncoded(const uint8_t* data, int length, int width, int height, int frameType, void* user) {
    auto* host = static_cast<EncodedHost*>(user);
    host->bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    host->width = width;
    host->height = height;
    host->frameType = frameType;
    return 17;
}
// Returns the sum of its first and last number, so 1, 2, 3, 4 gives 5, and the test sees that both
// arrived in their places.
int onScreenFrame(uint8_t*, int a, int, int, int d, void*) { return a + d; }

TEST_F(MediaProcessorTest, EncodedAndScreenFramesPassThrough) {
    MIEPushEncodedVideoData frame;
    frame.payload = std::string("\x00\x00\x01\x65xyz", 7);
    frame.width = 1280;
    frame.height = 720;
    frame.frameType = 4;
    EXPECT_EQ(processor.deliverEncoded(frame), 0);  // not subscribed: the flag
    EncodedHost encoded;
    processor.encodedVideo.subscribe(onEncoded, &encoded);
    EXPECT_EQ(processor.deliverEncoded(frame), 17);
    EXPECT_EQ(encoded.bytes, frame.payload);
    EXPECT_EQ(encoded.width, 1280);
    EXPECT_EQ(encoded.height, 720);
    EXPECT_EQ(encoded.frameType, 4);

    uint8_t pixels[4] = {};
    EXPECT_EQ(processor.deliverScreenVideo(pixels, 1, 2, 3, 4), 0);
    processor.screenVideo.subscribe(onScreenFrame, nullptr);
    EXPECT_EQ(processor.deliverScreenVideo(pixels, 1, 2, 3, 4), 5);
}

// ---- slots ----

struct ExAudioHost {
    int calls = 0;
};
void onAudioEx(const uint8_t*, int, uint64_t, int, int, const char*, int, uint64_t, void* user) {
    ++static_cast<ExAudioHost*>(user)->calls;
}

TEST_F(MediaProcessorTest, UnsubscribeClearsOnlyItsChannel) {
    ExAudioHost audioHost;
    processor.videoEx.subscribe(onVideoEx, &host);
    processor.audioEx.subscribe(onAudioEx, &audioHost);
    EXPECT_EQ(processor.unsubscribeChannel(54), 1);
    EXPECT_EQ(processor.unsubscribeChannel(54), 0);
    // The user pointer has to be cleared along with the callback, so that nothing of the old
    // subscription stays behind in the slot.
    EXPECT_EQ(processor.videoEx.callback.load(), nullptr);
    EXPECT_EQ(processor.videoEx.user.load(), nullptr);
    // 6 and 57 are no channels: nothing changes.
    EXPECT_EQ(processor.unsubscribeChannel(6), 0);
    EXPECT_EQ(processor.unsubscribeChannel(57), 0);

    TestPicture picture(16, 8, 16, 8);
    std::string room = "room";
    processor.onDecodedVideoData(&picture.frame, 1, 2, room);
    EXPECT_TRUE(host.videoEx.empty());
    int16_t pcm[4] = {};
    // The extra audio channel still has its subscription, so this frame arrives although the video
    // frame just before it did not.
    processor.onDecodeDataEx(pcm, 8, 0, 48000, 2, 3, room);
    EXPECT_EQ(audioHost.calls, 1);
}

// Subscriptions changing from four threads while frames and events are
// dispatched: no crash, no data race (ThreadSanitizer), and a callback is
// only ever called with its own subscription's user pointer, never with the
// other subscription's or with the null an unsubscription left.
struct StormToken {
    std::atomic<int> calls{0};
};
// Just their addresses matter for the comparison: each callback knows which token belongs to it,
// so a pair mixed from two subscriptions is recognised at once.
StormToken g_tokenA, g_tokenB;
std::atomic<int> g_mismatches{0};

void onEventA(int, const uint8_t*, int, void* user) {
    if (user != &g_tokenA) g_mismatches.fetch_add(1);
    // The listener callbacks count their calls and the video callbacks below do not, so the end of
    // the dispatch loop and the final check depend on events alone.
    g_tokenA.calls.fetch_add(1);
}
void onEventB(int, const uint8_t*, int, void* user) {
    if (user != &g_tokenB) g_mismatches.fetch_add(1);
    g_tokenB.calls.fetch_add(1);
}
int onVideoA(const uint8_t*, int, int, int, int, void* user) {
    if (user != &g_tokenA) g_mismatches.fetch_add(1);
    return 0;
}
int onVideoB(const uint8_t*, int, int, int, int, void* user) {
    if (user != &g_tokenB) g_mismatches.fetch_add(1);
    return 0;
}

TEST_F(MediaProcessorTest, SubscribeStormDuringDispatch) {
    TestPicture picture(16, 8, 16, 8);
    g_mismatches = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> storm;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before these locals
        // go.
        storm.emplace_back([&, t] {
            started.fetch_add(1);
            for (int i = 0; !stop.load(); ++i) {
                // Offsetting by t makes the threads start at different steps: for i = 0 they take
                // cases 0, 1, 2 and 0, so subscribing and unsubscribing collide from the
                // beginning.
                switch ((i + t) % 3) {
                    case 0:
                        processor.video.subscribe(onVideoA, &g_tokenA);
                        processor.listener.subscribe(onEventA, &g_tokenA);
                        break;
                    case 1:
                        processor.video.subscribe(onVideoB, &g_tokenB);
                        processor.listener.subscribe(onEventB, &g_tokenB);
                        break;
                    default:
                        processor.unsubscribeChannel(51);
                        processor.listener.unsubscribe();
                        break;
                }
            }
        });
    }
    while (started.load() < 4) std::this_thread::yield();
    // At least 20000 dispatches, and on until a subscription was called
    // (bounded, for a loaded machine).
    for (int i = 0; i < 2000000; ++i) {
        processor.onDecodedVideoFrame(picture.frame);
        processor.doUploadCallback(4, "ok", 2);
        if (i >= 20000 && g_tokenA.calls.load() + g_tokenB.calls.load() > 0) break;
    }
    // Has to precede the joins, since the threads loop until they see it. Destroying a thread that
    // is still joinable would end the process.
    stop.store(true);
    for (auto& thread : storm) thread.join();
    EXPECT_EQ(g_mismatches.load(), 0);
    // Without at least one call, a mismatch count of zero would say nothing.
    EXPECT_GT(g_tokenA.calls.load() + g_tokenB.calls.load(), 0);
}

}  // namespace
