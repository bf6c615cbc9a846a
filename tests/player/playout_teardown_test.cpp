// A process that streamed, ended by SIGTERM: the worker is joined and the
// audio device closed before SDL shuts down, and the process exits with 0.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace {

// The order of the teardown is read from the child's standard error: a line found at a lower
// offset was written earlier.
TEST(PlayoutTeardownTest, SigtermAfterStreamingJoinsTheWorkerClosesAudioThenQuitsSdl) {
    vltest::TempDir dir("vlteardown");
    vltest::ProcessOptions options;
    options.env["SDL_AUDIODRIVER"] = std::string("disk");
    options.env["SDL_DISKAUDIOFILE"] = dir.path() + "/out.raw";
    options.env["SDL_DISKAUDIODELAY"] = std::string("10");
    options.env["QT_QPA_PLATFORM"] = std::string("offscreen");
    vltest::ChildProcess child(VL_PLAYOUT_TEARDOWN_PROBE, options);
    // The probe prints this only after a packet was handled and an audio frame started, so the
    // signal meets a running worker and an open device.
    ASSERT_TRUE(child.waitForStderr("streaming", std::chrono::seconds(20))) << child.stderrSoFar();
    ASSERT_TRUE(child.sendSignal(SIGTERM));
    const vltest::ProcessResult result = child.wait(std::chrono::seconds(20));
    ASSERT_FALSE(result.timedOut);
    // SIGTERM's default action would show here as 15.
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string& err = result.err;
    const size_t worker = err.find("[VIDEO_WORKER] video worker stopped");
    const size_t closed = err.find("Audio device closed successfully");
    const size_t quit = err.find("SDL_Quit done");
    // npos is the largest size_t, so a missing quit line would pass the comparisons below unless
    // ruled out first.
    ASSERT_NE(worker, std::string::npos) << err;
    ASSERT_NE(closed, std::string::npos) << err;
    ASSERT_NE(quit, std::string::npos) << err;
    EXPECT_LT(worker, quit);
    EXPECT_LT(closed, quit);
}

}  // namespace
