// Starts the real vlgame program and watches it from outside.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/instance_context.h"
#include "common/utils.h"
#include "service/data-service.h"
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

// Waits until the client's log holds `line`; false after 20 s.
bool waitForLogLine(const std::string& logPath, const std::string& line) {
    for (int i = 0; i < 2000; ++i) {
        if (vltest::readFile(logPath).find(line) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The client logs into the selected profile's log file; with no account that is the guest profile.
std::string guestLog(const vltest::TempDir& appData) {
    return appData.path() + "/vlgame/profiles/guest/log/vlgame.log";
}

TEST(MainProcessTest, SdlFailureEndsWithMinusOneBeforeAnyWindow) {
    vltest::TempDir appData;
    auto options = clientOptions(appData);
    options.env["SDL_VIDEODRIVER"] = "nonexistent";
    auto r = vltest::runProcess(client(), options);
    EXPECT_EQ(r.exitCode, 255) << "main returned -1";
    EXPECT_NE(r.err.find("Failed to initialize SDL: "), std::string::npos) << r.err;
    std::string log = vltest::readFile(guestLog(appData));
    EXPECT_NE(log.find("Failed to initialize SDL: "), std::string::npos) << log;
    EXPECT_NE(log.find("init crash pad client rs :"), std::string::npos) << "crash reporter started first";
    EXPECT_EQ(log.find("High DPI environment variables set"), std::string::npos) << "stopped before Qt";
}

// The profile selection logs before the log file exists: its lines go into
// that file once it opens, ahead of the start banner, and the terminal gets
// only the warning among them (a broken account list), as it does later.
TEST(MainProcessTest, LinesBeforeTheLogFileGoIntoItAndOnlyWarningsToTheTerminal) {
    vltest::TempDir appData;
    vltest::writeFile(appData.path() + "/vlgame/accounts.json", "{ not json");
    auto options = clientOptions(appData);
    options.env["SDL_VIDEODRIVER"] = "nonexistent";  // ends right after the log has opened
    auto r = vltest::runProcess(client(), options);
    ASSERT_EQ(r.exitCode, 255) << r.err;
    const std::string log = vltest::readFile(guestLog(appData));
    const struct {
        const char* line;
        bool onTerminal;
    } rows[] = {{"InstanceContext base_path=", false},
                {"loadAccounts: ", true},
                {"initFromArgs: selected_uid=0", false},
                {"vl z game start", false},
                {"Failed to initialize SDL: ", true}};
    size_t at = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const size_t found = log.find(row.line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order in the log:\n" << log;
        if (found != std::string::npos) at = found;
        EXPECT_EQ(r.err.find(row.line) != std::string::npos, row.onTerminal) << r.err;
    }
}

TEST(MainProcessTest, TerminationEndsTheEventLoopWithItsCodeAfterTeardown) {
    vltest::TempDir appData;
    vltest::ChildProcess child(client(), clientOptions(appData));
    const std::string logPath = guestLog(appData);
    waitForLogLine(logPath, "Instance profile uid=0");
    // A signal that arrives before the event loop runs is kept until it does.
    child.sendSignal(SIGTERM);
    auto r = child.wait(20s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.termSignal, 0) << "ended by the signal instead of the event loop";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string log = vltest::readFile(logPath);
    // Start-up and teardown in their order.
    size_t at = 0;
    for (const char* line : {"vl z game start", "init crash pad client rs :", "SDL initialized successfully",
                             "High DPI environment variables set", "Version check passed",
                             "Instance profile uid=0", "Creating signalling service...",
                             "Shutting down Qt UI before application exit...",
                             "[SignalStatus] disconnect() enter", "Cleaning up SDL resources...", "SDL cleanup completed"}) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found;
    }
    // The high-DPI attributes are set while Qt still reads them.
    const char* lateAttribute = "must be set before QCoreApplication is created";
    EXPECT_EQ(r.err.find(lateAttribute), std::string::npos) << r.err;
    EXPECT_EQ(log.find(lateAttribute), std::string::npos);
}

// A write into a connection a peer has reset fails instead of ending the
// client: the running program has SIGPIPE set aside though it started with
// the default action.
TEST(MainProcessTest, TheRunningClientIgnoresBrokenPipes) {
    vltest::TempDir appData;
    vltest::ChildProcess child(client(), clientOptions(appData));
    ASSERT_TRUE(waitForLogLine(guestLog(appData), "Instance profile uid=0"));
    EXPECT_TRUE(vltest::ignoresSignal(child.pid(), SIGPIPE));
    child.sendSignal(SIGTERM);
    EXPECT_EQ(child.wait(20s).exitCode, 0);
}

// The terminal that started the client gets warnings and errors; the log file
// gets every line: Qt's and qDebug's, and alsa-lib's own error lines (SDL's
// ALSA backend opening a card that does not exist, as the audio renderer does
// at start). With "debug" on, the terminal gets every line as well.
TEST(MainProcessTest, TheTerminalGetsWarningsAndAboveUnlessDebugIsOn) {
    const struct {
        const char* name;
        bool debug;
    } rows[] = {{"debug off", false}, {"debug on", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vltest::TempDir appData;
        if (row.debug) vltest::writeFile(appData.path() + "/vlgame/profiles/guest/config.json", "{\"debug\":true}");
        auto options = clientOptions(appData);
        options.env["SDL_AUDIODRIVER"] = "alsa";
        options.env["AUDIODEV"] = "hw:99,0";
        vltest::ChildProcess child(client(), options);
        ASSERT_TRUE(waitForLogLine(guestLog(appData), "Instance profile uid=0"));
        ASSERT_TRUE(waitForLogLine(guestLog(appData), "Failed to open any audio device asynchronously"))
            << vltest::readFile(guestLog(appData));
        child.sendSignal(SIGTERM);
        auto r = child.wait(20s);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string log = vltest::readFile(guestLog(appData));
        // An INFO line after start-up, alsa-lib's line, and the title bar's
        // qDebug at teardown.
        for (const char* line : {"Version check passed", "ALSA lib ", "~TopWidge"}) {
            EXPECT_NE(log.find(line), std::string::npos) << line;
            EXPECT_EQ(r.err.find(line) != std::string::npos, row.debug) << line << "\n" << r.err;
        }
    }
}

// The crash reporter reads the stored uid by decrypting the token file, before
// the settings are loaded: the profile's own token salt must already apply.
TEST(MainProcessTest, ProfileTokenSaltAppliesBeforeTheCrashReporterReadsTheToken) {
    vltest::TempDir appData;
    {
        vltest::ScopedEnv env("APPDATA", appData.path());
        utils::CipherKeys keys = utils::defaultCipherKeys();
        keys.tokenSalt = "profile-own-salt";
        utils::setCipherKeys(keys);
        RESULT_AUTH_LOGIN login;
        login.uid = 123;
        login.token = "secret-login-token-value";
        const bool saved = DataService::instance().saveLoginDataToLocal(login);
        utils::setCipherKeys(utils::defaultCipherKeys());
        instance_context::releaseInstanceLock();  // the client takes the account
        ASSERT_TRUE(saved);
        vltest::writeFile(appData.path() + "/vlgame/profiles/123/config.json",
                          "{\"token_cipher_salt\":\"profile-own-salt\"}");
    }

    auto options = clientOptions(appData);
    options.args = {"--uid=123"};
    vltest::ChildProcess child(client(), options);
    const std::string logPath = appData.path() + "/vlgame/profiles/123/log/vlgame.log";
    ASSERT_TRUE(waitForLogLine(logPath, "Instance profile uid=123")) << vltest::readFile(logPath);
    child.sendSignal(SIGSEGV);  // the crash handler writes its report as for a real fault
    auto r = child.wait(20s);
    EXPECT_EQ(r.termSignal, SIGSEGV) << r.err;

    std::string report;
    for (const auto& e : std::filesystem::directory_iterator(appData.path() + "/vlgame/profiles/123/crash"))
        if (e.path().filename().string().rfind("vlgame_crash_", 0) == 0) report = vltest::readFile(e.path().string());
    EXPECT_NE(report.find("\nuid=123\n"), std::string::npos) << report;
    const std::string log = vltest::readFile(logPath);
    for (const char* error : {"Failed to decrypt token", "Token decryption failed"}) {
        EXPECT_EQ(log.find(error), std::string::npos) << log;
        EXPECT_EQ(r.err.find(error), std::string::npos) << r.err;
    }
}

// A JSON file of the data folder nested deeper than the reader's limit reads
// as a broken file: the client starts and ends as usual.
TEST(MainProcessTest, DeeplyNestedDataFilesDoNotStopTheStart) {
    const std::string nested = std::string(2000, '[') + std::string(2000, ']');
    for (const char* file : {"accounts.json", "config.json", "token", "profiles/guest/config.json"}) {
        vltest::TempDir appData;
        vltest::writeFile(appData.path() + "/vlgame/" + file, nested);
        vltest::ChildProcess child(client(), clientOptions(appData));
        EXPECT_TRUE(waitForLogLine(guestLog(appData), "Instance profile uid=0")) << file;
        child.sendSignal(SIGTERM);
        auto r = child.wait(20s);
        EXPECT_EQ(r.termSignal, 0) << file << "\n" << r.err;
        EXPECT_EQ(r.exitCode, 0) << file << "\n" << r.err;
    }
}

// The newer client starts in its own folder, with the environment the user
// gave this one: the setting that keeps this client's widgets off OpenGL is
// its own and does not reach it, a value the user set does.
TEST(MainProcessTest, NewerInstalledVersionTakesOverAndThisOneEndsWithZero) {
    const struct {
        const char* name;
        const char* userGlSetting;  // null: not set
        const char* newerSees;
    } rows[] = {{"the client's own setting", nullptr, "unset"}, {"the user's setting", "xcb_egl", "xcb_egl"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vltest::TempDir install("vlinstall"), appData;
        std::filesystem::copy_file(client(), install.file("vlgame"));
        vltest::writeFile(install.file("250/vlgame"),
                          "#!/bin/sh\n{ pwd; echo \"${QT_XCB_GL_INTEGRATION-unset}\"; } > \"$VL_RECORD.tmp\"\n"
                          "mv \"$VL_RECORD.tmp\" \"$VL_RECORD\"\n");
        std::filesystem::permissions(install.file("250/vlgame"), std::filesystem::perms::owner_all);
        vltest::writeFile(appData.path() + "/vlgame/config.json", "{\"version\":250}");

        auto options = clientOptions(appData);
        options.env["VL_RECORD"] = install.file("record.txt");
        options.env["QT_XCB_GL_INTEGRATION"] =
            row.userGlSetting ? std::optional<std::string>(row.userGlSetting) : std::nullopt;
        auto r = vltest::runProcess(install.file("vlgame"), options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string log = vltest::readFile(guestLog(appData));
        EXPECT_NE(log.find("Version check indicates newer version should be running, exiting current process"),
                  std::string::npos) << log;
        EXPECT_EQ(log.find("Version check passed"), std::string::npos);
        for (int i = 0; i < 500 && !vltest::fileExists(install.file("record.txt")); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(vltest::readFile(install.file("record.txt")), install.file("250") + "\n" + row.newerSees + "\n");
    }
}

}  // namespace
