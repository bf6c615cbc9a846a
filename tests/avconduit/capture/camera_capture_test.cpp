// WindowsCameraCapture over the synthetic camera on the virtual clock: the
// pacing per 1000-ms window, lookup by exact name, the 20-device limit, and
// stop's guarantees.
#include "avconduit/capture/camera_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "avconduit/capture/synthetic_camera.h"
#include "capture_test_support.h"

using namespace RVMediaLibrary;

namespace {

class CameraTest : public ::testing::Test {
protected:
    void useBackend(SyntheticCameraSettings settings) {
        m_backend = std::make_unique<SyntheticCameraBackend>(std::move(settings));
        setCameraBackendForTest(m_backend.get());
    }
    ~CameraTest() override { setCameraBackendForTest(nullptr); }
    std::unique_ptr<SyntheticCameraBackend> m_backend;
};

TEST_F(CameraTest, TakesFpsFramesPerWindowFromAFasterCamera) {
    captest::VirtualClock clock;
    SyntheticCameraSettings s;
    s.offeredFps = 60;
    useBackend(s);
    captest::RecordingSink sink;
    sink.keepBytes = false;
    WindowsCameraCapture capture;
    ASSERT_EQ(1, capture.setupDevice(&sink, "Synthetic Camera", 0, 640, 480, 30));
    ASSERT_TRUE(clock.runUntil(clock.start() + 3000));
    capture.stop();

    std::map<uint64_t, int> perWindow;
    for (const auto& f : sink.frames()) {
        EXPECT_EQ(4, f.format);
        EXPECT_EQ(180, f.rotation);  // bottom row first
        EXPECT_EQ(640 * 480 * 3, f.size);
        if (f.monotonicMs < clock.start() + 3000) perWindow[(f.monotonicMs - clock.start()) / 1000]++;
    }
    ASSERT_EQ(3u, perWindow.size());
    for (const auto& w : perWindow) EXPECT_EQ(30, w.second) << "window " << w.first;
}

TEST_F(CameraTest, FramesCarryThePicture) {
    captest::VirtualClock clock;
    useBackend({});
    captest::RecordingSink sink;
    WindowsCameraCapture capture;
    ASSERT_EQ(1, capture.setupDevice(&sink, "Synthetic Camera", 0, 64, 48, 30));
    ASSERT_TRUE(clock.runUntil(clock.start() + 100));
    capture.stop();
    ASSERT_FALSE(sink.frames().empty());
    // Bottom row first, as a DirectShow camera's 24-bit RGB.
    EXPECT_EQ(SyntheticCameraBackend::rowsReversed(SyntheticCameraBackend::picture(64, 48), 64, 48),
              sink.frames()[0].bytes);
    EXPECT_EQ(64, sink.frames()[0].width);
}

TEST_F(CameraTest, LookupByExactName) {
    SyntheticCameraSettings s;
    s.names.clear();
    for (int i = 0; i < 21; ++i) s.names.push_back("cam " + std::to_string(i));
    s.names[3] = "Kamera Überwachung ✓";
    s.names[4] = "USB Camera";
    useBackend(s);

    struct Case {
        const char* name;
        int index;
    } const cases[] = {
        {"cam 0", 0},
        {"Kamera Überwachung ✓", 3},
        {"USB Camera", 4},
        {"usb camera", -1},    // case matters
        {"USB Camera ", -1},   // so does every byte
        {"cam 19", 19},
        {"cam 20", -1},        // the 21st device is not listed
        {"", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.index, WindowsCameraCapture::getDeviceIDFromName(c.name)) << c.name;
    }
    EXPECT_EQ(-1, WindowsCameraCapture::getDeviceIDFromName(nullptr));
    const auto list = getCameraList();
    ASSERT_EQ(20u, list.size());
    EXPECT_EQ("Kamera Überwachung ✓", list[3]);

    WindowsCameraCapture capture;
    captest::RecordingSink sink;
    EXPECT_EQ(-1, capture.setupDevice(&sink, "cam 20", 0, 640, 480, 30));
    EXPECT_EQ(0, m_backend->opens());
}

TEST_F(CameraTest, StopJoinsAndNoFrameFollows) {
    captest::VirtualClock clock;
    useBackend({});
    captest::RecordingSink sink;
    sink.keepBytes = false;
    std::atomic<bool> inside{false};
    sink.onEach = [&] {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        inside = false;
    };
    WindowsCameraCapture capture;
    ASSERT_EQ(1, capture.setupDevice(&sink, "Synthetic Camera", 0, 32, 32, 30));
    clock.allow(clock.start() + 1000000);  // no limit in practice: frames flow
    ASSERT_TRUE(sink.waitFor(3));
    capture.stop();
    EXPECT_FALSE(inside.load());
    const size_t n = sink.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(n, sink.count());
}

TEST_F(CameraTest, RefusalsAndDevicesThatWillNotOpen) {
    captest::VirtualClock clock;
    SyntheticCameraSettings s;
    s.failOpen = true;
    useBackend(s);
    captest::RecordingSink sink;
    {
        // Set-up failed: stop has no thread to wait for.
        WindowsCameraCapture capture;
        EXPECT_EQ(-1, capture.setupDevice(&sink, "Nope", 0, 640, 480, 30));
        const auto t = std::chrono::steady_clock::now();
        capture.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(1));
    }
    for (int fps : {0, -5}) {
        WindowsCameraCapture capture;
        EXPECT_EQ(-1, capture.setupDevice(&sink, "Synthetic Camera", 0, 640, 480, fps));
        capture.stop();
    }
    // Found but not openable: the loop runs and nothing comes until stop;
    // a device that never opened is not tried again.
    WindowsCameraCapture capture;
    EXPECT_EQ(1, capture.setupDevice(&sink, "Synthetic Camera", 0, 640, 480, 30));
    clock.runUntil(clock.start() + 3000);
    capture.stop();
    EXPECT_EQ(0u, sink.count());
    EXPECT_EQ(1, m_backend->opens());
}

// A camera that goes wrong while capturing is opened again by its name, a
// second after its last open and then with the wait doubled for each refused
// open, until it opens; its frames then flow at the asked rate again.
TEST_F(CameraTest, ACameraThatFailsOrFreezesIsOpenedAgain) {
    struct Case {
        const char* name;
        int failAfter, freezeAfter, refusedReopens;
        int opens;            // set-up's open included
        uint64_t resumeFrom;  // ms after the start, where the first frame after the fault may come
        uint64_t resumeBy;
    } const cases[] = {
        // Fails after five frames (~150 ms): the next open is a second after set-up's.
        {"fails once", 5, -1, 0, 2, 1000, 1100},
        // Not back for two attempts (1 s, then 2 s after that): the third,
        // 4 s after the second, opens it.
        {"fails, away for two attempts", 5, -1, 2, 4, 7000, 7100},
        // Silent for five seconds after its fifth frame: opened again at once.
        {"freezes once", -1, 5, 0, 2, 5100, 5250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        captest::VirtualClock clock;
        SyntheticCameraSettings s;
        s.failAfterFrames = c.failAfter;
        s.freezeAfterFrames = c.freezeAfter;
        s.refusedReopens = c.refusedReopens;
        useBackend(s);
        captest::RecordingSink sink;
        sink.keepBytes = false;
        WindowsCameraCapture capture;
        ASSERT_EQ(1, capture.setupDevice(&sink, "Synthetic Camera", 0, 64, 48, 30));
        const bool ran = clock.runUntil(clock.start() + c.resumeBy + 1000);
        capture.stop();
        ASSERT_TRUE(ran);
        EXPECT_EQ(c.opens, m_backend->opens());
        const auto frames = sink.frames();
        ASSERT_GT(frames.size(), 5u);
        const uint64_t resumed = frames[5].monotonicMs - clock.start();
        EXPECT_GE(resumed, c.resumeFrom);
        EXPECT_LT(resumed, c.resumeBy);
        // A full second after the reopen: the asked rate again, as before the fault.
        size_t after = 0;
        for (const auto& f : frames) {
            const uint64_t at = f.monotonicMs - clock.start();
            if (at >= c.resumeBy && at < c.resumeBy + 1000) after += 1;
            EXPECT_EQ(180, f.rotation);
        }
        EXPECT_NEAR(30, double(after), 2);
    }
}

// A device that opens but never gives a frame (a capture card without a
// signal) freezes after every open. It is opened again with the wait between
// opens doubling from a second up to a minute (the first waits are shorter
// than the 5 s it takes to call it frozen), and the log names the first
// failure and each longer wait, not every attempt.
TEST_F(CameraTest, ADeviceThatNeverGivesAFrameIsOpenedEverMoreRarely) {
    captest::VirtualClock clock;
    SyntheticCameraSettings s;
    s.freezeAfterFrames = 0;
    s.faultEveryOpen = true;
    useBackend(s);
    captest::RecordingLog log;
    captest::RecordingSink sink;
    WindowsCameraCapture capture;
    ASSERT_EQ(1, capture.setupDevice(&sink, "Synthetic Camera", 0, 64, 48, 30));
    // Ten minutes: 120 opens and 240 log lines before the waits doubled.
    const bool ran = clock.runUntil(clock.start() + 600000);
    capture.stop();
    ASSERT_TRUE(ran);
    EXPECT_EQ(0u, sink.count());

    const std::vector<uint64_t> opens = m_backend->openTimesMs();
    std::vector<int64_t> gapsMs;
    for (size_t i = 1; i < opens.size(); ++i) gapsMs.push_back(int64_t(opens[i] - opens[i - 1]));
    const std::vector<int64_t> expected = {5000,  5000,  5000,  8000,  16000, 32000, 60000,
                                           60000, 60000, 60000, 60000, 60000, 60000, 60000};
    ASSERT_EQ(expected.size(), gapsMs.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(expected[i], gapsMs[i], 100) << i;

    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) {
        if (line.find("camera 0 (Synthetic Camera)") != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(7u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("froze")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("reopening")) << lines[0];
    const char* const waits[] = {"every 2000 ms",  "every 4000 ms",  "every 8000 ms",
                                 "every 16000 ms", "every 32000 ms", "every 60000 ms"};
    for (size_t i = 0; i < 6; ++i) EXPECT_NE(std::string::npos, lines[i + 1].find(waits[i])) << lines[i + 1];
}

// A device that gives some frames after each open and then freezes: the
// streak of fruitless opens ends only when frames flowed for longer than it
// takes to call the device frozen (5 s). One "no signal" picture per open, or
// four seconds of pictures, backs off as a device that gives none; six
// seconds at a time is a device that works, opened again a second after its
// last open each time.
TEST_F(CameraTest, FramesEndTheBackOffOnlyOnceTheyFlowLongerThanTheFreezeLimit) {
    struct Case {
        const char* name;
        int framesPerOpen;  // at 30 fps
        uint64_t runMs;
        std::vector<int64_t> gapsMs;  // between opens
        size_t againLines;            // "gives frames again"
    } const cases[] = {
        {"one picture per open", 1, 600000,
         {5000, 5000, 5000, 8000, 16000, 32000, 60000, 60000, 60000, 60000, 60000, 60000, 60000, 60000}, 0},
        // The last of 120 frames at 3967 ms, frozen 5 s later.
        {"four seconds per open", 120, 300000, {8967, 8967, 8967, 8967, 16000, 32000, 60000, 60000, 60000}, 0},
        // The last of 180 frames at 5967 ms: each open ends the streak.
        {"six seconds per open", 180, 64000, {10967, 10967, 10967, 10967, 10967}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        captest::VirtualClock clock;
        SyntheticCameraSettings s;
        s.freezeAfterFrames = c.framesPerOpen;
        s.faultEveryOpen = true;
        useBackend(s);
        captest::RecordingLog log;
        captest::RecordingSink sink;
        sink.keepBytes = false;
        WindowsCameraCapture capture;
        ASSERT_EQ(1, capture.setupDevice(&sink, "Synthetic Camera", 0, 64, 48, 30));
        const bool ran = clock.runUntil(clock.start() + c.runMs);
        capture.stop();
        ASSERT_TRUE(ran);

        const std::vector<uint64_t> opens = m_backend->openTimesMs();
        EXPECT_EQ(opens.size() * c.framesPerOpen, sink.count());
        std::vector<int64_t> gapsMs;
        for (size_t i = 1; i < opens.size(); ++i) gapsMs.push_back(int64_t(opens[i] - opens[i - 1]));
        ASSERT_EQ(c.gapsMs.size(), gapsMs.size());
        for (size_t i = 0; i < gapsMs.size(); ++i) EXPECT_NEAR(c.gapsMs[i], gapsMs[i], 100) << i;
        size_t again = 0;
        for (const std::string& line : log.lines()) again += line.find("gives frames again") != std::string::npos;
        EXPECT_EQ(c.againLines, again);
    }
}

TEST_F(CameraTest, NativePathHandsOnI420) {
    captest::VirtualClock clock;
    useBackend({});
    captest::RecordingSink sink;
    NativeCameraCapture capture(&sink);
    ASSERT_TRUE(capture.start("Synthetic Camera", 64, 48, 30));
    clock.runUntil(clock.start() + 100);
    ASSERT_TRUE(sink.waitFor(1));
    capture.stop();
    const auto f = sink.frames()[0];
    EXPECT_EQ(2, f.format);
    EXPECT_EQ(0, f.rotation);
    EXPECT_EQ(64 * 48 * 3 / 2, f.size);
    EXPECT_NEAR(81, f.bytes[0], 2);  // top-left red
    EXPECT_FALSE(capture.start("Nope", 64, 48, 30));
}

TEST(CaptureSinkFilterTest, ConvertsAndKeepsHandingOn) {
    captest::RecordingSink sink;
    CaptureSinkFilter filter(&sink);
    // YUYV grey 4x2.
    std::vector<uint8_t> yuyv = {90, 128, 90, 128, 90, 128, 90, 128,
                                 90, 128, 90, 128, 90, 128, 90, 128};
    filter.onSample(yuyv.data(), yuyv.size(), 4, 2, 0x56595559 /* 'YUYV' */);
    // An unknown FOURCC leaves the buffer; it is handed on anyway.
    filter.onSample(yuyv.data(), yuyv.size(), 4, 2, 0xFFFFFFFF);
    // Sizes beyond any camera are dropped.
    filter.onSample(yuyv.data(), yuyv.size(), 100000, 2, 0x56595559);
    const auto frames = sink.frames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(2, frames[0].format);
    EXPECT_EQ(12, frames[0].size);
    EXPECT_EQ(90, frames[0].bytes[0]);
    EXPECT_EQ(frames[0].bytes, frames[1].bytes);
}

}  // namespace
