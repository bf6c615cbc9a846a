// What the far end sees of a camera: the capture's frames, through the video
// encode engine (which turns them by the rotation they carry) and x264, then
// decoded by libavcodec. A camera preview is mirrored left to right and
// upright, so a picture that brightens to the right must arrive brightening
// to the left, its top row still on top.
//
// The picture is 4 x 2, the smallest that has a left and a right in each of
// two rows; x264 takes it (it pads to a macroblock and crops in the
// sequence header), so the test runs the whole path rather than stopping at
// the turn.
#include <gtest/gtest.h>
#include <libyuv.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avconduit/capture/camera_capture.h"
#include "avconduit/capture/synthetic_camera.h"
#include "avconduit/encode/video_encode_engine.h"
#include "avconduit/records/encoded_frame_records.h"
#include "avconduit/records/media_config_records.h"
#include "capture_test_support.h"

using namespace RVMediaLibrary;

namespace {

// Hands each camera frame to the encode engine as the transfer manager does,
// and keeps what the camera said about it.
class CameraToEncoder : public IVideoCaptureCallback {
public:
    explicit CameraToEncoder(VideoEncodeEngine& engine) : m_engine(engine) {}
    void onNewFrame(unsigned char* data, int size, int width, int height, int rotation,
                    uint64_t timestampMs, int format) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_rotations.push_back(rotation);
            m_formats.push_back(format);
        }
        m_engine.pushRawFrame(data, size, width, height, rotation, timestampMs, format);
    }
    std::vector<int> rotations() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rotations;
    }
    std::vector<int> formats() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_formats;
    }

private:
    VideoEncodeEngine& m_engine;
    std::mutex m_mutex;
    std::vector<int> m_rotations;
    std::vector<int> m_formats;
};

class EncodedPictures {
public:
    static void handler(MIEPushEncodedVideoData& frame, void* user) {
        auto* self = static_cast<EncodedPictures*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_payloads.push_back(frame.payload);
        self->m_cv.notify_all();
    }
    // Bounded for a broken build, not a timing.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_payloads.size() >= n; });
    }
    std::vector<std::string> payloads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_payloads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_payloads;
};

struct LumaPicture {
    int width = 0;
    int height = 0;
    std::vector<int> luma;  // rows packed
    int at(int x, int y) const { return luma[size_t(y) * size_t(width) + size_t(x)]; }
};

// The first picture libavcodec's H.264 decoder makes of the encoder's access
// units (each one a packet; x264 repeats the parameter sets before each IDR).
LumaPicture decodeFirstPicture(const std::vector<std::string>& units) {
    LumaPicture out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return out;
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                          [](AVPacket* p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                       [](AVFrame* f) { av_frame_free(&f); });
    if (!ctx || !packet || !frame || avcodec_open2(ctx.get(), codec, nullptr) < 0) return out;
    auto take = [&] {
        if (out.width > 0 || avcodec_receive_frame(ctx.get(), frame.get()) < 0) return;
        out.width = frame->width;
        out.height = frame->height;
        for (int y = 0; y < frame->height; ++y) {
            for (int x = 0; x < frame->width; ++x) {
                out.luma.push_back(frame->data[0][size_t(y) * size_t(frame->linesize[0]) + size_t(x)]);
            }
        }
    };
    for (const std::string& unit : units) {
        std::vector<uint8_t> bytes(unit.begin(), unit.end());
        bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet->data = bytes.data();
        packet->size = static_cast<int>(unit.size());
        if (avcodec_send_packet(ctx.get(), packet.get()) >= 0) take();
    }
    avcodec_send_packet(ctx.get(), nullptr);
    take();
    return out;
}

// BGR24, top row first: grey that brightens to the right, the lower row
// brighter than the upper one.
std::vector<uint8_t> brighteningToTheRight(int width, int height) {
    std::vector<uint8_t> bgr;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto grey = static_cast<uint8_t>(30 + 50 * x + 30 * y);
            bgr.insert(bgr.end(), {grey, grey, grey});
        }
    }
    return bgr;
}

TEST(CameraOrientationTest, TheFarEndSeesTheCameraMirroredAndUpright) {
    constexpr int kW = 4, kH = 2;
    captest::VirtualClock clock;
    SyntheticCameraSettings settings;
    settings.width = kW;
    settings.height = kH;
    settings.picture = brighteningToTheRight(kW, kH);
    SyntheticCameraBackend camera(settings);
    setCameraBackendForTest(&camera);

    MIEVideoUploadConfig config;
    config.encodeWidth = kW;
    config.encodeHeight = kH;
    config.minVideoBitrateInbps = 800000;
    config.maxVideoBitrateInbps = 4000000;
    config.fps = 30;
    EncodedPictures encoded;
    VideoEncodeEngine engine(&EncodedPictures::handler, &encoded, &config);
    ASSERT_TRUE(engine.Start());
    CameraToEncoder feed(engine);
    WindowsCameraCapture capture;
    ASSERT_EQ(1, capture.setupDevice(&feed, "Synthetic Camera", 0, kW, kH, 30));
    // A few frames' time; the engine's pacing admits the first.
    const bool gotOne = clock.runUntil(clock.start() + 200) && encoded.waitFor(1);
    capture.stop();
    engine.Stop();
    setCameraBackendForTest(nullptr);
    ASSERT_TRUE(gotOne);
    ASSERT_FALSE(feed.rotations().empty());
    EXPECT_EQ(180, feed.rotations()[0]);
    EXPECT_EQ(4, feed.formats()[0]);

    const LumaPicture seen = decodeFirstPicture(encoded.payloads());
    ASSERT_EQ(kW, seen.width);
    ASSERT_EQ(kH, seen.height);
    // The source's luma as libyuv reads it, then where each pixel must land.
    std::vector<uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
    libyuv::RGB24ToI420(settings.picture.data(), kW * 3, y.data(), kW, u.data(), kW / 2, v.data(),
                        kW / 2, kW, kH);
    for (int row = 0; row < kH; ++row) {
        for (int x = 0; x < kW; ++x) {
            EXPECT_NEAR(y[size_t(row) * kW + size_t(kW - 1 - x)], seen.at(x, row), 4)
                << "row " << row << " column " << x;
        }
        // The mirror, read plainly: brightness falls to the right.
        for (int x = 1; x < kW; ++x) EXPECT_LT(seen.at(x, row), seen.at(x - 1, row)) << "row " << row;
    }
    EXPECT_LT(seen.at(0, 0), seen.at(0, 1));  // upright: the brighter row stays below
}

}  // namespace
