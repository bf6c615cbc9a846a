// Screen capture without a display, its refusals, and the exported
// conversion; no X server needed.
#include <gtest/gtest.h>

#include "avconduit/capture/screen_capture.h"
#include "capture_test_support.h"
#include "keelbase/test_helpers.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"
#include "support/test_programs.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace RVMediaLibrary;

namespace {

// With DISPLAY unset the capture still sets up and its loop still runs; it just has nothing to
// hand to the sink. The clock moves only when a loop sleeps, so reaching start + 2000 proves the
// loop kept turning for two virtual seconds.
TEST(ScreenNoDisplayTest, LoopRunsAndDeliversNothingUntilStop) {
    vltest::ScopedEnv display("DISPLAY", std::nullopt);
    captest::VirtualClock clock;
    captest::RecordingSink sink;
    PCScreenCapture capture;
    ASSERT_EQ(0, capture.setupDevice(&sink, "", 0, 640, 480, 30));
    ASSERT_TRUE(clock.runUntil(clock.start() + 2000));  // the loop keeps going
    capture.stop();
    EXPECT_EQ(0u, sink.count());
    // A direct grab fails the same way, by returning false rather than touching a display that is
    // not there.
    DXGICapture2 second;
    std::vector<uint8_t> buffer(16);
    EXPECT_FALSE(second.CaptureRgb32(buffer.data(), int(buffer.size())));
}

TEST(ScreenNoDisplayTest, RefusesWhatItCannotCapture) {
    captest::RecordingSink sink;
    // 640 x 480 is the largest size accepted. The next cases each break one limit by the smallest
    // step (641 wide, 481 high, 0 fps, 0 wide), and stop() must be harmless after a setup that
    // failed.
    struct Case {
        const char* name;
        int w, h, fps;
    } const cases[] = {{"800x600", 800, 600, 30}, {"wider", 641, 480, 30}, {"taller", 640, 481, 30},
                       {"fps_0", 640, 480, 0},    {"empty", 0, 480, 30}};
    for (const Case& c : cases) {
        PCScreenCapture capture;
        EXPECT_EQ(-1, capture.setupDevice(&sink, "", 0, c.w, c.h, c.fps)) << c.name;
        capture.stop();
    }
}

TEST(ScreenNoDisplayTest, ExportedConversion) {
    // 2x2 ARGB (bytes B, G, R, A) blue; the stride argument is ignored.
    std::vector<uint8_t> argb = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
    uint8_t y[4] = {}, u[1] = {}, v[1] = {};
    CaptureARGBToI420(argb.data(), 12345, y, 2, u, 1, v, 1, 2, 2);
    // These are the values kBlue has in the Xvfb tests; the margin of 2 leaves room for rounding
    // in the conversion.
    EXPECT_NEAR(41, y[0], 2);
    EXPECT_NEAR(240, u[0], 2);
    EXPECT_NEAR(110, v[0], 2);
    uint8_t y2[4] = {}, u2[1] = {}, v2[1] = {};
    YUVTest().CaptureARGBToI420(argb.data(), 0, y2, 2, u2, 1, v2, 1, 2, 2);
    EXPECT_EQ(y[3], y2[3]);
    EXPECT_EQ(u[0], u2[0]);
}

// An X server that goes away under a running capture: every grab fails,
// and each failure waits the change time-out instead of returning at once.
TEST(ScreenNoDisplayTest, BrokenConnectionWaitsInsteadOfSpinning) {
    // The display number comes from the process id, so it lies between 300 and 899 and test
    // processes running side by side seldom pick the same one.
    const int number = 300 + int(getpid() % 600);
    const std::string name = ":" + std::to_string(number);
    VL_REQUIRE_PROGRAM(xvfb, "Xvfb");
    vltest::ChildProcess server(xvfb,
                                vltest::withArgs({name, "-screen", "0", "640x480x24", "-nolisten",
                                                  "tcp"}));
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    struct stat st {};
    // The server makes its socket once it listens, so this polls for up to 500 x 10 ms, five
    // seconds, before connecting.
    for (int i = 0; i < 500 && stat(socket.c_str(), &st) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    vltest::ScopedEnv display("DISPLAY", name);
    DXGICapture capture;
    if (!capture.hasDisplay()) GTEST_SKIP() << "private Xvfb " << name << " did not come up";
    // The capture is already connected here. Waiting for the killed server to end makes sure the
    // first grab below meets a dead connection.
    server.sendSignal(SIGKILL);
    server.wait();

    captest::VirtualClock clock;
    kbtest::RecordingLogger logger;
    std::vector<uint8_t> bgra(kScreenCaptureBytes);
    for (int i = 0; i < 3; ++i) {
        const uint64_t before = clock.now();
        // The limit is raised by exactly one time-out per grab. A grab that returned at once would
        // leave the clock at `before` and fail the check below.
        clock.allow(before + kScreenChangeWaitMs);
        EXPECT_FALSE(capture.CaptureRgb32(bgra.data(), int(bgra.size())));
        EXPECT_EQ(before + kScreenChangeWaitMs, clock.now());
    }
    EXPECT_TRUE(logger.contains("AcquireNextFrame faile"));
}

}  // namespace
