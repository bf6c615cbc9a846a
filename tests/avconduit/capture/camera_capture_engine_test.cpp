// CameraCaptureEngine: crop and fit-XY geometry read back from output pixels,
// conversions, pass-through, statistics and configuration refusals.
#include "avconduit/capture/camera_capture_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "avconduit/capture/synthetic_camera.h"
#include "avconduit/mediasox/block_buffer.h"
#include "capture_test_support.h"
#include "keelbase/test_helpers.h"

using namespace RVMediaLibrary;
using captest::chromaSide;

namespace {

// Serialises the settings the way setupDevice expects them: six 32-bit fields, 24 bytes. The
// result is binary and contains zero bytes, so callers must pass its size along and never treat it
// as text.
std::string packConfig(uint32_t w, uint32_t h, uint32_t fps, uint32_t landscape, uint32_t fitXY,
                       uint32_t reserved = 0) {
    CaptureConfig c;
    c.width = w;
    c.height = h;
    c.fps = fps;
    c.landscape = landscape;
    c.fitXY = fitXY;
    c.reserved = reserved;
    rvtransfer::mediaSox::BlockBuffer buffer;
    rvtransfer::mediaSox::Pack pack(buffer);
    c.marshal(pack);
    return std::string(pack.data(), pack.size());
}

// Chroma sides round up, so odd sizes need more than w * h * 3 / 2. For 321x241 that is 77361 + 2
// * 161 * 121 = 116323 bytes.
size_t i420Bytes(int w, int h) { return size_t(w) * h + size_t(2) * chromaSide(w) * chromaSide(h); }

// No camera is present: the engine's camera finds no device and frames are
// fed to onNewFrame by the test, as the camera thread would.
class CaptureEngineTest : public ::testing::Test {
protected:
    CaptureEngineTest() : m_backend(SyntheticCameraSettings::noCameras()) {
        setCameraBackendForTest(&m_backend);
    }
    // The backend override is global and points into this fixture, so it is withdrawn before the
    // members are destroyed.
    ~CaptureEngineTest() override { setCameraBackendForTest(nullptr); }

    // Setup must report success even though the name "none" matches no device; these tests depend
    // on that to feed frames by hand.
    void setUp(const std::string& config) {
        ASSERT_EQ(0, engine.setupDevice(&sink, "none", config.data(), int(config.size())));
    }
    // Takes the frame by value because the engine is handed a mutable pointer. The caller's copy
    // stays as it was and can be compared with the output.
    void feed(std::vector<uint8_t> frame, int w, int h, int format, int rotation = 0) {
        engine.onNewFrame(frame.data(), int(frame.size()), w, h, rotation, 1234, format);
    }

    // Declared before the engine, so it is destroyed after it.
    SyntheticCameraBackend m_backend;
    captest::RecordingSink sink;
    CameraCaptureEngine engine;
};

// The expected numbers are worked out by hand. Covering 640x480 from 320x180 takes the larger
// scale, 480 / 180, giving 853x480 and a crop of (853 - 640) / 2 = 106. Fitting 1280x720 into
// 640x480 takes the smaller, 1 / 2, giving 640x360 with bars of (480 - 360) / 2 = 60.
struct GeometryCase {
    const char* name;
    uint32_t cfgW, cfgH, landscape, fitXY;
    int srcW, srcH;
    int outW, outH;
    int scaledW, scaledH;  // the covering or fitting size
    int cropX, cropY;      // crop mode: offsets into the scaled picture
    int placeX, placeY;    // fit-XY: where the scaled picture sits
};

// Picks coordinates where an off-by-one would show: the ends of the output, both sides of each
// picture edge, and an even spread between. The set sorts them and removes duplicates. Points
// outside the output are dropped, so callers may pass an edge that lies beyond it.
std::vector<int> samplePoints(int extent, int place, int size) {
    std::set<int> pts = {0, 1, extent / 2, extent - 2, extent - 1};
    for (int p : {place - 1, place, place + 1, place + size - 1, place + size}) pts.insert(p);
    for (int p = 0; p < extent; p += std::max(1, extent / 9)) pts.insert(p);
    std::vector<int> out;
    for (int p : pts) {
        if (p >= 0 && p < extent) out.push_back(p);
    }
    return out;
}

TEST_F(CaptureEngineTest, GeometryOnOutputPixels) {
    // Two rows need care. A 640x480 source already covers 320x240, so crop mode cuts its centre
    // without shrinking. In fit mode, landscape 0 turns the configured 640x480 into a 480x640
    // output.
    const GeometryCase cases[] = {
        {"crop_320x180_covers_853x480", 640, 480, 0, 0, 320, 180, 640, 480, 853, 480, 106, 0, 0, 0},
        {"crop_176x144_covers_640x523", 640, 480, 0, 0, 176, 144, 640, 480, 640, 523, 0, 21, 0, 0},
        {"crop_640x480_centre_320x240", 320, 240, 0, 0, 640, 480, 320, 240, 640, 480, 160, 120, 0, 0},
        {"fit_1280x720_landscape", 640, 480, 1, 1, 1280, 720, 640, 480, 640, 360, 0, 0, 0, 60},
        {"fit_1280x720_portrait", 640, 480, 0, 1, 1280, 720, 480, 640, 480, 270, 0, 0, 0, 185},
        {"fit_640x480_into_1280x720", 1280, 720, 1, 1, 640, 480, 1280, 720, 960, 720, 0, 0, 160, 0},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        captest::RecordingSink caseSink;
        // A new engine for each row, so no scaling state from the previous geometry can carry
        // over.
        CameraCaptureEngine caseEngine;
        const std::string config = packConfig(c.cfgW, c.cfgH, 30, c.landscape, c.fitXY);
        ASSERT_EQ(0, caseEngine.setupDevice(&caseSink, "none", config.data(), int(config.size())));
        std::vector<uint8_t> src = captest::rampI420(c.srcW, c.srcH);
        // Rotation 90 and timestamp 77 are passed only to be found again on the output: the engine
        // reports the rotation but does not turn the pixels.
        caseEngine.onNewFrame(src.data(), int(src.size()), c.srcW, c.srcH, 90, 77, 2);
        const auto frames = caseSink.frames();
        ASSERT_EQ(1u, frames.size());
        const captest::Frame& f = frames[0];
        EXPECT_EQ(2, f.format);
        EXPECT_EQ(90, f.rotation);
        EXPECT_EQ(77u, f.timestampMs);
        ASSERT_EQ(c.outW, f.width);
        ASSERT_EQ(c.outH, f.height);
        ASSERT_EQ(i420Bytes(c.outW, c.outH), f.bytes.size());
        const bool scaled = c.scaledW != c.srcW || c.scaledH != c.srcH;
        // A pure crop copies samples and must match exactly. Only scaling is allowed rounding
        // error.
        const int tolerance = scaled ? 3 : 0;

        // Luma: a horizontal ramp, black (0) outside the placed picture.
        for (int oy : samplePoints(c.outH, c.placeY, c.scaledH - 2 * c.cropY)) {
            for (int ox : samplePoints(c.outW, c.placeX, c.scaledW - 2 * c.cropX)) {
                // Goes from an output pixel back to the scaled picture: remove the placement, then
                // add the crop. In crop mode the placement is 0, in fit mode the crop is.
                const int sx = ox - c.placeX + c.cropX, sy = oy - c.placeY + c.cropY;
                const int got = f.bytes[size_t(oy) * c.outW + ox];
                if (sx < 0 || sy < 0 || sx >= c.scaledW || sy >= c.scaledH) {
                    EXPECT_EQ(0, got) << "bar at " << ox << "," << oy;
                    continue;
                }
                // Maps pixel centres, hence the halves. In the 853 wide case output column 0 is
                // scaled column 106, and 106.5 * 320 / 853 - 0.5 is about 39.45 in the source.
                const double fx = (sx + 0.5) * c.srcW / c.scaledW - 0.5;
                EXPECT_NEAR(captest::rampValue(fx, c.srcW), got, tolerance)
                    << "luma at " << ox << "," << oy;
            }
        }
        // U: a vertical ramp over chroma rows, 128 outside the picture.
        const int ocw = chromaSide(c.outW), och = chromaSide(c.outH);
        const int scw = chromaSide(c.scaledW), sch = chromaSide(c.scaledH);
        const uint8_t* u = f.bytes.data() + size_t(c.outW) * c.outH;
        for (int cy = 0; cy < och; cy += std::max(1, och / 11)) {
            // Chroma offsets are half the luma ones, rounded down: a bar of 185 lines is 92 chroma
            // rows.
            const int sy = cy - c.placeY / 2 + c.cropY / 2;
            const int cx = ocw / 2;
            const int got = u[size_t(cy) * ocw + cx];
            // The rows directly at the picture's edge, -1, 0, sch - 1 and sch, fall into neither
            // branch, because filtering and rounding may blend them.
            if (sy < -1 || sy > sch) {
                EXPECT_EQ(128, got) << "chroma bar at row " << cy;
            } else if (sy >= 1 && sy < sch - 1) {
                const double fy = (sy + 0.5) * chromaSide(c.srcH) / sch - 0.5;
                EXPECT_NEAR(captest::rampValue(fy, chromaSide(c.srcH)), got, scaled ? 4 : 0)
                    << "chroma at row " << cy;
            }
            (void)scw;
        }

        // Sharp edges at 5/8 of the source (luma column, chroma row) must
        // land where the scale and offsets put them, to the pixel.
        const int edgeX = c.srcW * 5 / 8, edgeCY = chromaSide(c.srcH) * 5 / 8;
        // Filling with 128 leaves the V plane neutral, since only luma and U are overwritten
        // below.
        std::vector<uint8_t> edges(i420Bytes(c.srcW, c.srcH), 128);
        for (int y = 0; y < c.srcH; ++y) {
            for (int x = 0; x < c.srcW; ++x) edges[size_t(y) * c.srcW + x] = x < edgeX ? 16 : 216;
        }
        uint8_t* eu = edges.data() + size_t(c.srcW) * c.srcH;
        for (int cy = 0; cy < chromaSide(c.srcH); ++cy) {
            for (int cx = 0; cx < chromaSide(c.srcW); ++cx) {
                eu[size_t(cy) * chromaSide(c.srcW) + cx] = cy < edgeCY ? 16 : 216;
            }
        }
        caseEngine.onNewFrame(edges.data(), int(edges.size()), c.srcW, c.srcH, 0, 0, 2);
        ASSERT_EQ(2u, caseSink.count());
        const captest::Frame g = caseSink.frames()[1];
        const int midRow = c.placeY + (c.scaledH - 2 * c.cropY) / 2;
        int column = -1;
        for (int x = 0; x < c.outW && column < 0; ++x) {
            // 116 lies halfway between 16 and 216, so the first brighter pixel marks the edge even
            // when scaling has softened it. Black bars stay under it and cannot trigger early.
            if (g.bytes[size_t(midRow) * c.outW + x] > 116) column = x;
        }
        // For the 320 wide source the edge at 200 lands at 200 * 853 / 320 - 106, about 427.
        EXPECT_NEAR(double(edgeX) * c.scaledW / c.srcW - c.cropX + c.placeX, column, 1.0);
        const uint8_t* gu = g.bytes.data() + size_t(c.outW) * c.outH;
        int row = -1;
        // Starts inside the picture because chroma bars hold 128, which is already above the
        // threshold and would be taken for the edge.
        for (int cy = c.placeY / 2 + 1; cy < och && row < 0; ++cy) {
            if (gu[size_t(cy) * ocw + ocw / 2] > 116) row = cy;
        }
        EXPECT_NEAR(double(edgeCY) * sch / chromaSide(c.srcH) - c.cropY / 2 + c.placeY / 2, row, 1.0);
    }
}

TEST_F(CaptureEngineTest, ConversionsAndPassThrough) {
    setUp(packConfig(640, 480, 30, 0, 0));
    // BGR24 red: converted to I420 (BT.601), handed on with the camera's rotation.
    std::vector<uint8_t> red(640 * 480 * 3);
    // The third byte of a BGR24 pixel is red. In limited range BT.601 full red becomes about Y 81,
    // U 90, V 240, the values expected below.
    for (size_t i = 0; i < red.size(); i += 3) red[i + 2] = 255;
    feed(red, 640, 480, 4, 180);
    // NV12 of the target size: handed on untouched.
    std::vector<uint8_t> nv12(i420Bytes(640, 480));
    // A changing pattern instead of a flat fill, so moved or swapped bytes would show in the
    // comparison.
    for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = uint8_t(i * 7);
    feed(nv12, 640, 480, 5);
    // A format without conversion: as it came at the target size, dropped otherwise.
    std::vector<uint8_t> other(640 * 480 * 4, 9);
    feed(other, 640, 480, 9);
    feed(other, 320, 240, 9);
    // YUY2 grey of another size: converted, then cropped.
    std::vector<uint8_t> yuy2(size_t(1280) * 720 * 2);
    for (size_t i = 0; i < yuy2.size(); i += 2) {
        // YUY2 alternates luma and chroma bytes. Chroma 128 is neutral, so luma has to come out as
        // exactly 100.
        yuy2[i] = 100;
        yuy2[i + 1] = 128;
    }
    feed(yuy2, 1280, 720, 6);

    const auto frames = sink.frames();
    // Five frames went in. The missing one is the unconvertible format at 320x240.
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ(2, frames[0].format);
    EXPECT_EQ(180, frames[0].rotation);
    EXPECT_EQ(int(i420Bytes(640, 480)), frames[0].size);
    EXPECT_NEAR(81, frames[0].bytes[0], 2);
    EXPECT_NEAR(90, frames[0].bytes[640 * 480], 2);
    // The U plane starts after 640 * 480 luma bytes and takes a quarter as many, so V begins at
    // 5/4 of the luma size.
    EXPECT_NEAR(240, frames[0].bytes[640 * 480 * 5 / 4], 2);
    EXPECT_EQ(5, frames[1].format);
    EXPECT_EQ(nv12, frames[1].bytes);
    EXPECT_EQ(9, frames[2].format);
    EXPECT_EQ(other, frames[2].bytes);
    EXPECT_EQ(2, frames[3].format);
    EXPECT_EQ(640, frames[3].width);
    EXPECT_EQ(100, frames[3].bytes[100]);
}

TEST_F(CaptureEngineTest, NvCropsAtTheCentre) {
    setUp(packConfig(320, 240, 30, 0, 0));
    // The two layouts differ only in the order of the chroma pair, so the same picture must come
    // out of both.
    for (int format : {3, 5}) {
        SCOPED_TRACE(format);
        std::vector<uint8_t> frame = captest::rampI420(640, 480);
        // Interleave the ramp's chroma as NV12 (U first) or NV21 (V first).
        std::vector<uint8_t> nv(frame.begin(), frame.begin() + 640 * 480);
        const uint8_t* u = frame.data() + 640 * 480;
        const uint8_t* v = u + 320 * 240;
        for (int i = 0; i < 320 * 240; ++i) {
            nv.push_back(format == 5 ? u[i] : v[i]);
            nv.push_back(format == 5 ? v[i] : u[i]);
        }
        feed(nv, 640, 480, format);
    }
    const auto frames = sink.frames();
    ASSERT_EQ(2u, frames.size());
    for (const auto& f : frames) {
        EXPECT_EQ(2, f.format);
        // Cropping 320x240 from the centre of 640x480 starts at column 160, and the chroma at row
        // 120 / 2 = 60.
        EXPECT_EQ(captest::rampValue(160, 640), f.bytes[0]);
        EXPECT_EQ(captest::rampValue(160 + 319, 640), f.bytes[319]);
        EXPECT_EQ(captest::rampValue(60, 240), f.bytes[320 * 240]);  // U row 0 = source row 60
        // The ramp picture keeps V flat at 128. If U and V were swapped, the ramp would turn up
        // here.
        EXPECT_EQ(128, f.bytes[320 * 240 + 160 * 120]);              // V
    }
}

// Frames that can't be what they claim are dropped, never read past.
TEST_F(CaptureEngineTest, BadFramesAreDropped) {
    // Each short buffer is below what its format needs: 307200 of 460800 bytes for the I420 row,
    // and a single byte missing for RGB24. The engine has to derive the need from the claimed size
    // before it touches the data.
    setUp(packConfig(640, 480, 30, 0, 0));
    struct Bad {
        const char* name;
        int w, h, format;
        size_t bytes;
    } const cases[] = {
        {"short_i420", 640, 480, 2, 640 * 480},
        {"short_rgb24", 640, 480, 4, 640 * 480 * 3 - 1},
        {"short_nv12_smaller", 320, 180, 5, 320 * 180},
        {"short_yuy2", 320, 240, 6, 320 * 240},
        {"zero_width", 0, 480, 2, 1000},
        {"negative_height", 640, -2, 2, 1000},
        {"huge", 100000, 2, 2, 16},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> frame(c.bytes, 50);
        engine.onNewFrame(frame.data(), int(frame.size()), c.w, c.h, 0, 0, c.format);
    }
    EXPECT_EQ(0u, sink.count());
    // Odd sizes carry rounded-up chroma planes and come out whole.
    std::vector<uint8_t> odd = captest::rampI420(321, 181);
    feed(odd, 321, 181, 2);
    ASSERT_EQ(1u, sink.count());
    EXPECT_EQ(640, sink.frames()[0].width);
}

TEST_F(CaptureEngineTest, OddTargetsKeepTheirChroma) {
    // Rounding the chroma sides down would give 115761 bytes instead of 116323, which the size
    // check would catch.
    setUp(packConfig(321, 241, 30, 1, 1));
    std::vector<uint8_t> frame = captest::rampI420(640, 480);
    feed(frame, 640, 480, 2);
    ASSERT_EQ(1u, sink.count());
    EXPECT_EQ(int(i420Bytes(321, 241)), sink.frames()[0].size);
}

TEST_F(CaptureEngineTest, StatisticsAfterTwoSeconds) {
    // In place before setup, so the engine's statistics period begins on the virtual clock too.
    captest::VirtualClock clock(5000000);
    kbtest::RecordingLogger logger;
    setUp(packConfig(640, 480, 30, 0, 0));
    std::vector<uint8_t> frame = captest::rampI420(640, 480);
    const uint64_t t0 = clock.now();
    // These frames run from t0 to t0 + 1740 ms, inside the two second period, so no report is due
    // yet.
    for (int i = 0; i < 59; ++i) {
        clock.set(t0 + uint64_t(i) * 30);
        feed(frame, 640, 480, 2);
    }
    EXPECT_FALSE(logger.contains("video capture tracker:"));
    // The 60th frame arrives exactly at two seconds: 60 frames over 2 s give the 30 expected. The
    // clock stands still while a frame is processed, so the cost is 0.
    clock.set(t0 + 2000);
    feed(frame, 640, 480, 2);
    const auto lines = logger.matching("video capture tracker:");
    ASSERT_EQ(1u, lines.size());
    for (const char* key : {"\"CVFps\":30", "\"CVPFps\":30", "\"CVCost\":0", "\"CVType\":0"}) {
        EXPECT_NE(std::string::npos, lines[0].find(key)) << lines[0];
    }
}

TEST_F(CaptureEngineTest, ConfigurationRefusals) {
    kbtest::RecordingLogger logger;
    EXPECT_EQ(-1, engine.setupDevice(&sink, "none", nullptr, 24));
    EXPECT_TRUE(logger.contains("CameraCaptureEngine !config"));
    const std::string config = packConfig(640, 480, 30, 0, 0);
    // One byte short of the six packed fields, so unmarshalling fails at the last one.
    EXPECT_EQ(-1, engine.setupDevice(&sink, "none", config.data(), 23));
    EXPECT_TRUE(logger.contains("unmarshal ERROR in func CameraCaptureEngine::setupDevice"));
    // The same engine then accepts the full 24 bytes, so the earlier refusals left nothing in the
    // way.
    EXPECT_EQ(0, engine.setupDevice(&sink, "none", config.data(), 24));
}

TEST(CaptureEngineCameraTest, PortraitConfigurationOpensTheCameraLandscape) {
    captest::VirtualClock clock;
    // Lives outside the inner block, so the engine is destroyed before the backend it opened the
    // camera through.
    SyntheticCameraBackend backend(SyntheticCameraSettings{});
    setCameraBackendForTest(&backend);
    captest::RecordingSink sink;
    {
        CameraCaptureEngine engine;
        const std::string config = packConfig(480, 640, 30, 0, 0);
        ASSERT_EQ(0, engine.setupDevice(&sink, "Synthetic Camera", config.data(), 24));
        // The configured 480x640 is swapped for the open call only; the delivered frames below
        // keep the portrait size.
        EXPECT_EQ(640, backend.lastOpenWidth());
        EXPECT_EQ(480, backend.lastOpenHeight());
        ASSERT_TRUE(clock.runUntil(clock.start() + 500));
        engine.stop();
        // Counted after stop has returned, which makes it the final number.
        const size_t n = sink.count();
        ASSERT_GT(n, 0u);
        for (const auto& f : sink.frames()) {
            EXPECT_EQ(480, f.width);  // cropped from the landscape camera
            EXPECT_EQ(640, f.height);
            EXPECT_EQ(2, f.format);
        }
        // Waits in real time, not on the virtual clock, to give a capture thread still running a
        // chance to deliver one more frame and be noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(n, sink.count());
    }
    setCameraBackendForTest(nullptr);
}

}  // namespace
