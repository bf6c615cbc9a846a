// The client on a real X server: the main window comes up without the GL
// driver, which only the play window's renderer needs and loads itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/subprocess.h"
#include "support/temp_data_dir.h"

using namespace std::chrono_literals;

TEST(StartupX11Test, TheMainWindowComesUpWithoutTheGlDriver) {
    vltest::TempDir appData;
    // No service: the first requests fail at once on a closed port.
    vltest::writeFile(appData.path() + "/vlgame/profiles/guest/config.json",
                      "{\"api_base_url\":\"http://127.0.0.1:9/\",\"dev_api_base_url\":\"http://127.0.0.1:9/\"}");
    vltest::ProcessOptions options;
    options.env["APPDATA"] = appData.path();
    options.env["QT_QPA_PLATFORM"] = "xcb";
    options.env["SDL_AUDIODRIVER"] = "dummy";
    options.env["SDL_VIDEODRIVER"] = "x11";
    vltest::ChildProcess child(vltest::binDir() + "/vlgame", options);

    const std::string log = appData.path() + "/vlgame/profiles/guest/log/vlgame.log";
    bool ready = false;
    for (int i = 0; i < 2000 && !ready; ++i) {
        ready = vltest::readFile(log).find("signal service init result is: 1") != std::string::npos;
        if (!ready) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ready) << vltest::readFile(log);
    // Shown, painted and answered by then.
    std::this_thread::sleep_for(300ms);
    const std::string maps = vltest::readFile("/proc/" + std::to_string(child.pid()) + "/maps");
    ASSERT_NE(maps.find("libQt5XcbQpa"), std::string::npos) << "runs on the X server";
    for (const char* library : {"libGLX_mesa", "_dri.so", "libLLVM", "libqxcb-glx-integration"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped at start";
    child.sendSignal(SIGTERM);
    const auto result = child.wait(20s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}
