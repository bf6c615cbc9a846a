// Screen capture under Xvfb: a four-colour window at the top-left, grabs
// only on change, the region and its colours as I420, and the pacing.
#include "avconduit/capture/screen_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "capture_test_support.h"
#include "keelbase/test_helpers.h"
#include "x11_test_window.h"

using namespace RVMediaLibrary;

namespace {

struct Yuv {
    int y, u, v;
};
// BT.601 limited range, as libyuv's ARGBToI420 gives them.
constexpr Yuv kRed{82, 90, 240}, kGreen{145, 54, 34}, kBlue{41, 240, 110}, kWhite{235, 128, 128};

// Reads one pixel from the three planes laid end to end: Y, then U, then V, with chroma halved
// both ways and rounded up. In a 640 x 480 frame U starts at 307200 and V at 384000; pixel (480,
// 100) has its luma at 64480 and its chroma at 50 * 320 + 240 = 16240 in each plane. Nothing
// checks bounds, so the point must lie inside the frame and the sink must have kept the bytes.
Yuv yuvAt(const captest::Frame& f, int x, int y) {
    const int cw = (f.width + 1) / 2, ch = (f.height + 1) / 2;
    const uint8_t* u = f.bytes.data() + size_t(f.width) * f.height;
    const uint8_t* v = u + size_t(cw) * ch;
    return {f.bytes[size_t(y) * f.width + x], u[size_t(y / 2) * cw + x / 2],
            v[size_t(y / 2) * cw + x / 2]};
}

void expectColour(const captest::Frame& f, int x, int y, Yuv want, const char* what) {
    const Yuv got = yuvAt(f, x, y);
    EXPECT_NEAR(want.y, got.y, 2) << what << " Y at " << x << "," << y;
    EXPECT_NEAR(want.u, got.u, 2) << what << " U at " << x << "," << y;
    EXPECT_NEAR(want.v, got.v, 2) << what << " V at " << x << "," << y;
}

// Each test gets a freshly painted window that stays up until the test ends. A failed assertion in
// SetUp keeps the test body from running, so the bodies can rely on the window.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(window.open()) << "no X display: " << (getenv("DISPLAY") ? getenv("DISPLAY") : "unset"); }
    captest::X11TestWindow window;
};

TEST_F(ScreenTest, GrabsOnlyWhenTheScreenChanged) {
    kbtest::RecordingLogger logger;
    DXGICapture capture;
    ASSERT_TRUE(capture.hasDisplay());
    std::vector<uint8_t> bgra(kScreenCaptureBytes);
    // The first grab is the screen as it is; drain what the painting reported.
    ASSERT_TRUE(capture.CaptureRgb32(bgra.data(), int(bgra.size())));
    // Painting may have left several change reports behind. Grabbing until one attempt returns
    // false uses them up, with 20 as a bound, so that the later check for "no change" starts from
    // a quiet screen.
    for (int i = 0; i < 20 && capture.CaptureRgb32(bgra.data(), int(bgra.size())); ++i) {
    }
    EXPECT_EQ(0, bgra[0]);
    EXPECT_EQ(0, bgra[1]);
    EXPECT_EQ(255, bgra[2]);  // red, as B, G, R
    // Nothing has been painted since the drain, so this grab has to time out and leave the log
    // line checked next.
    EXPECT_FALSE(capture.CaptureRgb32(bgra.data(), int(bgra.size())));
    EXPECT_TRUE(logger.contains("AcquireNextFrame TimeOut"));

    window.paintTopLeft(0x0000FF);
    bool got = false;
    // A single grab may time out before the change is noticed, hence up to five tries.
    for (int i = 0; i < 5 && !got; ++i) got = capture.CaptureRgb32(bgra.data(), int(bgra.size()));
    ASSERT_TRUE(got);
    EXPECT_EQ(255, bgra[0]);
    EXPECT_EQ(0, bgra[2]);
    EXPECT_TRUE(logger.contains("AcquireNextFrame Successful cost:"));
    // A short buffer gets the first bytes of the region.
    window.paintTopLeft(0x00FF00);
    // Eight bytes hold two pixels of B, G, R, A, so index 1 is the green of the very first pixel.
    std::vector<uint8_t> few(8);
    got = false;
    for (int i = 0; i < 5 && !got; ++i) got = capture.CaptureRgb32(few.data(), int(few.size()));
    ASSERT_TRUE(got);
    EXPECT_EQ(255, few[1]);
}

TEST_F(ScreenTest, RegionAndColoursAsI420) {
    struct Case {
        const char* name;
        int w, h;
    } const cases[] = {{"whole_640x480", 640, 480}, {"quarter_320x240", 320, 240}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        captest::RecordingSink sink;
        PCScreenCapture capture;
        ASSERT_EQ(0, capture.setupDevice(&sink, "", 0, c.w, c.h, 30));
        ASSERT_TRUE(sink.waitFor(1));
        capture.stop();
        // The capture is stopped before the first frame is read; both sizes are checked against
        // that one frame.
        const captest::Frame f = sink.frames()[0];
        EXPECT_EQ(2, f.format);
        EXPECT_EQ(0, f.rotation);
        ASSERT_EQ(c.w, f.width);
        ASSERT_EQ(c.h, f.height);
        // A full-size luma plane plus two quarter-size chroma planes: 640 x 480 gives 460800
        // bytes, 320 x 240 gives 115200.
        ASSERT_EQ(c.w * c.h * 3 / 2, f.size);
        expectColour(f, 10, 10, kRed, "top-left");
        // The window's quadrants meet at (320, 240), so these three points and the one above fall
        // in one quadrant each.
        if (c.w == 640) {
            expectColour(f, 480, 100, kGreen, "top-right");
            expectColour(f, 100, 400, kBlue, "bottom-left");
            expectColour(f, 630, 470, kWhite, "bottom-right");
        } else {
            // Unscaled: the quarter is the red quadrant alone.
            expectColour(f, 318, 238, kRed, "quarter's far corner");
        }
    }
}

TEST_F(ScreenTest, PacedToFpsPerWindow) {
    captest::VirtualClock clock;
    captest::RecordingSink sink;
    sink.keepBytes = false;
    std::atomic<bool> painting{true};
    // Repaints about every real millisecond, alternating two colours, so that the screen keeps
    // changing and the frame rate is held down by the pacing rather than by a lack of changes.
    std::thread painter([&] {
        // A window of its own: xcb connections are not shared across threads here.
        captest::X11TestWindow other;
        if (!other.open()) return;
        for (uint32_t i = 0; painting; ++i) {
            other.paintTopLeft(i % 2 ? 0xFF0000 : 0x00FF00);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    PCScreenCapture capture;
    ASSERT_EQ(0, capture.setupDevice(&sink, "", 0, 64, 64, 15));
    // The result is kept and only asserted after the painter is joined: a failed ASSERT returns
    // from the test, and destroying a thread that is still joinable ends the process.
    const bool reached = clock.runUntil(clock.start() + 3000);
    capture.stop();
    painting = false;
    painter.join();
    ASSERT_TRUE(reached);
    std::map<uint64_t, int> perWindow;
    for (const auto& f : sink.frames()) {
        // Sorts frames into one-second windows of virtual time by arrival: a frame at start + 1500
        // counts in window 1. The clock stands still at start + 3000 until stop(), so frames
        // arriving then belong to no full window and are left out.
        if (f.monotonicMs < clock.start() + 3000) perWindow[(f.monotonicMs - clock.start()) / 1000]++;
    }
    ASSERT_FALSE(perWindow.empty());
    // Only the upper bound is checked, because how many changes get noticed depends on how fast
    // the painter runs in real time.
    for (const auto& w : perWindow) EXPECT_LE(w.second, 15) << "window " << w.first;
}

// Runs on the real clock: the test is about real repaints arriving, not about counting virtual
// time.
TEST_F(ScreenTest, StillScreenGivesNoFrameUntilARepaint) {
    captest::RecordingSink sink;
    PCScreenCapture capture;
    ASSERT_EQ(0, capture.setupDevice(&sink, "", 0, 64, 64, 30));
    ASSERT_TRUE(sink.waitFor(1));
    // Let what the window's painting reported pass, then watch a still screen.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Frames caused by the first painting may still trickle in after the first one, so the count
    // is taken as the baseline only after the pause.
    const size_t settled = sink.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(settled, sink.count());
    // The captured 64 x 64 region lies wholly inside the top-left quadrant, so this one fill
    // changes all of it.
    window.paintTopLeft(0xFFFFFF);
    EXPECT_TRUE(sink.waitFor(settled + 1));
    capture.stop();
    const auto frames = sink.frames();
    expectColour(frames.back(), 10, 10, kWhite, "repainted");
}

}  // namespace
