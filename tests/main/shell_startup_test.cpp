// The whole client against the stand-in service: start-up through the main
// window and the signalling singletons, SIGTERM teardown in order, and the
// guest fallback when every stored account is in use elsewhere.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/instance_context.h"
#include "service/data-service.h"
#include "standin/business_api.h"
#include "standin/standin_server.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

using namespace std::chrono_literals;

namespace {

class ShellStartup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        api.install();
        // Every profile the client may pick talks to the stand-in.
        for (const char* profile : {"guest", "321"})
            vltest::writeFile(appData.path() + "/vlgame/profiles/" + profile + "/config.json",
                              "{\"api_base_url\":\"" + server.url("/api/") + "\",\"dev_api_base_url\":\"" +
                                  server.url("/api/") + "\"}");
    }

    vltest::ProcessOptions options() const {
        vltest::ProcessOptions o;
        o.env["APPDATA"] = appData.path();
        o.env["QT_QPA_PLATFORM"] = "offscreen";
        o.env["SDL_AUDIODRIVER"] = "dummy";
        o.env["SDL_VIDEODRIVER"] = "dummy";
        return o;
    }

    std::string guestLog() const { return appData.path() + "/vlgame/profiles/guest/log/vlgame.log"; }

    bool waitForLogLine(const std::string& line) const {
        for (int i = 0; i < 2000; ++i) {
            if (vltest::readFile(guestLog()).find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Each line after the previous one; the first one missing, or "".
    static std::string firstOutOfOrder(const std::string& log, const std::vector<std::string>& lines) {
        size_t at = 0;
        for (const auto& line : lines) {
            const size_t found = log.find(line, at);
            if (found == std::string::npos) return line;
            at = found;
        }
        return "";
    }

    // GET requests whose path begins with `prefix`.
    size_t hits(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& request : server.requests())
            n += request.method == "GET" && request.path.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    standin::StandinServer server;
    standin::BusinessApi api{server, "/api/"};
    vltest::TempDir appData;
};

TEST_F(ShellStartup, StartsInOrderAndSigtermTearsDownInOrder) {
    vltest::ChildProcess child(vltest::binDir() + "/vlgame", options());
    ASSERT_TRUE(waitForLogLine("signal service init result is: 1")) << vltest::readFile(guestLog());
    // The main window's first requests reach the service.
    for (int i = 0; i < 500 && hits("/api/configs/query_pc_last_version/") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    child.sendSignal(SIGTERM);
    auto r = child.wait(20s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;

    const std::string log = vltest::readFile(guestLog());
    EXPECT_EQ(firstOutOfOrder(log, {"vl z game start", "SDL initialized successfully", "Version check passed",
                                    "Instance profile uid=0", "main widget inti view",
                                    "Creating signalling service...", "signal service init result is: 1",
                                    "Shutting down Qt UI before application exit...",
                                    "[SignalStatus] disconnect() enter", "MainWidget::shutdownApplication()",
                                    "GameAreaWidget::unInit() called", "GameAreaWidget destructor called",
                                    "GameAreaWidget destructor completed", "Cleaning up SDL resources...",
                                    "SDL cleanup completed"}),
              "")
        << log;
    // Home list, client configuration, silent update check: once each.
    EXPECT_EQ(hits("/api/home/list/"), 1u);
    EXPECT_EQ(hits("/api/configs/android_features"), 1u);
    EXPECT_EQ(hits("/api/configs/query_pc_last_version/"), 1u) << [&] {
        std::string seen;
        for (const auto& request : server.requests()) seen += request.requestLine() + "\n";
        return seen;
    }();
}

// The media library and FFmpeg's codec libraries (with the ninety-odd codec
// libraries libavcodec links) are loaded by the first session, not at start.
TEST_F(ShellStartup, StartsWithoutMappingTheMediaLibraryOrTheCodecLibraries) {
    vltest::ChildProcess child(vltest::binDir() + "/vlgame", options());
    ASSERT_TRUE(waitForLogLine("signal service init result is: 1")) << vltest::readFile(guestLog());
    // The main window's first answers have arrived by then as well.
    for (int i = 0; i < 500 && hits("/api/configs/query_pc_last_version/") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    const std::string maps = vltest::readFile("/proc/" + std::to_string(child.pid()) + "/maps");
    ASSERT_NE(maps.find("/vlgame"), std::string::npos) << "the client's own maps were read";
    for (const char* library : {"libavconduit", "libavcodec", "libavformat", "libswscale", "libswresample"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped at start";
    child.sendSignal(SIGTERM);
    EXPECT_EQ(child.wait(20s).exitCode, 0);
}

TEST_F(ShellStartup, EveryAccountInUseStartsAsGuestWithTheWindow) {
    {
        vltest::ScopedEnv env("APPDATA", appData.path());
        RESULT_AUTH_LOGIN login;
        login.uid = 321;
        login.token = api.issueToken(321);
        // Stores the account and takes its lock: this process is "the other client".
        ASSERT_TRUE(DataService::instance().saveLoginDataToLocal(login));
    }
    vltest::ChildProcess child(vltest::binDir() + "/vlgame", options());
    ASSERT_TRUE(waitForLogLine("signal service init result is: 1")) << vltest::readFile(guestLog());
    child.sendSignal(SIGTERM);
    auto r = child.wait(20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string log = vltest::readFile(guestLog());
    EXPECT_EQ(firstOutOfOrder(log, {"Instance profile uid=0", "main widget inti view"}), "") << log;
    EXPECT_FALSE(vltest::fileExists(appData.path() + "/vlgame/profiles/321/log/vlgame.log"))
        << "the account in use elsewhere was not taken";
    {
        vltest::ScopedEnv env("APPDATA", appData.path());
        instance_context::releaseInstanceLock();
    }
}

}  // namespace
