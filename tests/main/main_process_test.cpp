// Starts the real vlgame program and watches it from outside.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "support/subprocess.h"
#include "support/temp_data_dir.h"

using namespace std::chrono_literals;

namespace {

vltest::ProcessOptions clientOptions(const vltest::TempDir& appData) {
    vltest::ProcessOptions options;
    options.env["APPDATA"] = appData.path();
    options.env["QT_QPA_PLATFORM"] = "offscreen";
    options.env["SDL_AUDIODRIVER"] = "dummy";
    options.env["SDL_VIDEODRIVER"] = "dummy";
    return options;
}

std::string client() { return vltest::binDir() + "/vlgame"; }

TEST(MainProcessTest, SdlFailureEndsWithMinusOneBeforeAnyWindow) {
    vltest::TempDir appData;
    auto options = clientOptions(appData);
    options.env["SDL_VIDEODRIVER"] = "nonexistent";
    auto r = vltest::runProcess(client(), options);
    EXPECT_EQ(r.exitCode, 255) << "main returned -1";
    EXPECT_NE(r.err.find("Failed to initialize SDL: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("High DPI environment variables set"), std::string::npos) << "stopped before Qt";
}

TEST(MainProcessTest, TerminationEndsTheEventLoopWithItsCodeAfterTeardown) {
    vltest::TempDir appData;
    vltest::ChildProcess child(client(), clientOptions(appData));
    ASSERT_TRUE(child.waitForStderr("High DPI environment variables set", 20s)) << child.stderrSoFar();
    // Give the event loop a moment to start; an early signal is kept until it runs.
    child.sendSignal(SIGTERM);
    auto r = child.wait(20s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.termSignal, 0) << "ended by the signal instead of the event loop";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto cleaning = r.err.find("Cleaning up SDL resources...");
    ASSERT_NE(cleaning, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("SDL cleanup completed", cleaning), std::string::npos) << r.err;
}

}  // namespace
