// The update program as a whole process, copied into a temporary tree with
// its own data folder, runtime folder and the stand-in as its service; and
// the whole road from the client's update check to the redirect into the
// version the update program installed, for a first and a second update.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "standin/standin_server.h"
#include "standin/update_api.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"
#include "update_utils.h"
#include "zip_builder.h"

namespace {

using namespace std::chrono_literals;
using standin::Reply;
using ziptest::Entry;

constexpr int kUpdaterBuild = 142;
constexpr int kClientBuild = 242;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void copyProgram(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

class UpdaterProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.start()) << m_server.lastError();
        for (const char* dir : {"app", "appdata", "appdata/vlgame", "run", "home"}) {
            ASSERT_EQ(::mkdir(m_root.file(dir).c_str(), 0700), 0) << dir;
        }
        copyProgram(vltest::binDir() + "/updater", appFile("updater"));
        writeRootConfig("");
    }

    std::string appFile(const std::string& name) const { return m_root.file("app/" + name); }
    std::string dataFile(const std::string& name) const { return m_root.file("appdata/vlgame/" + name); }

    void writeRootConfig(const std::string& extra) {
        vltest::writeFile(dataFile("config.json"),
                          "{\"api_base_url\": \"" + m_server.url("/api/") + "\"" + extra + "}");
    }

    vltest::ProcessOptions options(std::vector<std::string> args = {}) const {
        vltest::ProcessOptions o;
        o.args = std::move(args);
        o.env["APPDATA"] = m_root.file("appdata");
        o.env["XDG_RUNTIME_DIR"] = m_root.file("run");
        o.env["HOME"] = m_root.file("home");
        o.env["QT_QPA_PLATFORM"] = std::string("offscreen");
        // Generous: a sanitizer build starts Qt programs slowly on a loaded machine.
        o.timeout = 120s;
        return o;
    }

    std::string logText() const { return vltest::readFile(dataFile("log/vlgame.log")); }

    vltest::TempDir m_root{"vlupd"};
    standin::StandinServer m_server;
    standin::UpdateApi m_api{m_server, "/api/"};
};

TEST_F(UpdaterProgramTest, VersionOptionPrintsItsVersion) {
    vltest::ProcessResult r = vltest::runProcess(appFile("updater"), options({"--version"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("1.0.0"), std::string::npos) << r.out;
}

TEST_F(UpdaterProgramTest, RejectedAnswerEndsWithTheStatus) {
    m_api.setAnswer(kUpdaterBuild, Reply::text("maintenance", 503));
    vltest::ProcessResult r = vltest::runProcess(appFile("updater"), options());
    EXPECT_EQ(r.exitCode, 503 & 0xFF) << r.err;
    EXPECT_NE(logText().find("query update failed, code is:503"), std::string::npos);
    EXPECT_NE(logText().find("Velaro云电脑更新器启动"), std::string::npos);
}

TEST_F(UpdaterProgramTest, ForceAndUrlOptionsOnlyLog) {
    m_api.setAnswer(kUpdaterBuild, Reply::json(R"({"errcode":5,"errmsg":""})"));
    vltest::ProcessResult r =
        vltest::runProcess(appFile("updater"), options({"-f", "-u", "http://elsewhere.example/"}));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(m_server.hits("GET", m_api.queryPath(kUpdaterBuild)), 1u) << "the url option redirected the query";
    const std::string log = logText();
    EXPECT_NE(log.find("强制更新模式"), std::string::npos);
    EXPECT_NE(log.find("设置更新服务器URL: http://elsewhere.example/"), std::string::npos);
}

TEST_F(UpdaterProgramTest, SilentModeHidesTheWindowAndRunsTheUpdate) {
    m_api.setAnswer(kUpdaterBuild, Reply::json(R"({"errcode":5,"errmsg":""})"));
    vltest::ProcessResult r = vltest::runProcess(appFile("updater"), options({"-s"}));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(logText().find("silent mode: window hidden, tray icon shown"), std::string::npos) << logText();
    EXPECT_EQ(m_server.hits("GET", m_api.queryPath(kUpdaterBuild)), 1u);
}

TEST_F(UpdaterProgramTest, SecondInstanceIsRefusedAndAKilledOnesLockIsTakenOver) {
    // The first updater waits on a stalled answer.
    m_api.setAnswer(kUpdaterBuild, Reply::stall(300s, Reply::text("late", 200)));
    vltest::ChildProcess first(appFile("updater"), options());
    ASSERT_TRUE(m_server.waitForHits("GET", m_api.queryPath(kUpdaterBuild), 1, 120000ms));

    vltest::ProcessResult second = vltest::runProcess(appFile("updater"), options());
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("更新器已在运行！"), std::string::npos) << second.err;

    // A killed updater leaves its lock file; the next one takes it over.
    ASSERT_TRUE(first.sendSignal(SIGKILL));
    first.wait(30000ms);
    EXPECT_TRUE(vltest::fileExists(m_root.file("run/VLGameUpdater.lock")));
    m_server.releaseStalls();
    m_api.setAnswer(kUpdaterBuild, Reply::text("not json", 200));
    vltest::ProcessResult third = vltest::runProcess(appFile("updater"), options());
    EXPECT_EQ(third.exitCode, 200) << third.err;
}

// A write into a connection or pipe whose far end has gone fails instead of
// ending the updater half-way through an update.
TEST_F(UpdaterProgramTest, TheRunningUpdaterIgnoresBrokenPipes) {
    m_api.setAnswer(kUpdaterBuild, Reply::stall(300s, Reply::text("late", 200)));
    vltest::ChildProcess updater(appFile("updater"), options());
    ASSERT_TRUE(m_server.waitForHits("GET", m_api.queryPath(kUpdaterBuild), 1, 120000ms));
    EXPECT_TRUE(vltest::ignoresSignal(updater.pid(), SIGPIPE));
    ASSERT_TRUE(updater.sendSignal(SIGKILL));
    updater.wait(30000ms);
    m_server.releaseStalls();
}

TEST_F(UpdaterProgramTest, OversizedLogIsEmptiedAtStart) {
    ASSERT_EQ(::mkdir(dataFile("log").c_str(), 0700), 0);
    {
        // Sparse: 101 MiB of size, almost nothing on disk.
        vltest::writeFile(dataFile("log/vlgame.log"), "old line\n");
        ASSERT_EQ(::truncate(dataFile("log/vlgame.log").c_str(), 101ll << 20), 0);
    }
    m_api.setAnswer(kUpdaterBuild, Reply::text("x", 200));
    vltest::ProcessResult r = vltest::runProcess(appFile("updater"), options());
    EXPECT_EQ(r.exitCode, 200);
    const std::string log = logText();
    EXPECT_LT(log.size(), 1u << 20);
    EXPECT_EQ(log.find("old line"), std::string::npos);
    EXPECT_NE(log.find("Velaro云电脑更新器启动"), std::string::npos);
}

// The client's update check (the real UpdateMgr in its probe) gets a forced
// answer, starts the real update program from its folder, which installs 250;
// the next start from the tree is redirected into "<appdir>/250/vlgame".
TEST_F(UpdaterProgramTest, ClientCheckStartsTheUpdaterWhichInstallsTheNextClient) {
    copyProgram(vltest::binDir() + "/update_check_probe", appFile("update_check_probe"));
    copyProgram(vltest::binDir() + "/version_redirect_probe", appFile("version_redirect_probe"));
    // The redirect only runs an installation that has a client program.
    vltest::writeFile(appFile("vlgame"), "#!/bin/sh\nexit 0\n");
    const std::string marker = m_root.file("started_from");
    const std::string stub = "#!/bin/sh\ncd \"$(dirname \"$0\")\" && pwd > '" + marker + "'\n";
    const std::string package = ziptest::zipBytes({Entry::file("vlgame", stub), Entry::file("README", "2.5.0")});
    vltest::TempDir scratch;
    vltest::writeFile(scratch.file("p.zip"), package);
    standin::VersionInfo info;
    info.md5 = fileMd5Hex(scratch.file("p.zip"));
    info.strVersion = "2.5.0";
    info.intVersion = 250;
    info.lastVersion = true;  // forced: the client starts the updater and ends
    info.downloadUrl = m_api.packageUrl("2.5.0.zip");
    m_api.addPackage("2.5.0.zip", package);
    m_api.setVersion(info, kUpdaterBuild);
    m_api.setVersion(info, kClientBuild);

    // The updater inherits the probe's output pipes and outlives it, so the
    // probe is waited for only once the updater is gone.
    vltest::ChildProcess check(appFile("update_check_probe"), options({m_server.url("/api/"), "0", "1", "1"}));

    // The updater runs on by itself; it is done when the record names 250.
    const bool installed = waitFor(
        [&] {
            return vltest::readFile(dataFile("config.json")).find("\"version\" : 250") != std::string::npos &&
                   vltest::fileExists(appFile("250/vlgame"));
        },
        120000ms);
    // The updater then waits for its user; its lock file names its process.
    const std::string lock = vltest::readFile(m_root.file("run/VLGameUpdater.lock"));
    const int updaterPid = std::atoi(lock.c_str());
    if (updaterPid > 1) ::kill(updaterPid, SIGKILL);
    vltest::ProcessResult checkResult = check.wait(60000ms);
    ASSERT_TRUE(installed) << logText();
    ASSERT_GT(updaterPid, 1) << lock;
    EXPECT_EQ(checkResult.exitCode, 0) << checkResult.out << checkResult.err;
    EXPECT_EQ(m_api.downloads("2.5.0.zip"), 1u);

    vltest::ProcessResult redirect = vltest::runProcess(appFile("version_redirect_probe"), options());
    EXPECT_EQ(redirect.exitCode, 10) << redirect.out << redirect.err;
    ASSERT_TRUE(waitFor([&] { return vltest::readFile(marker).find('\n') != std::string::npos; }, 60000ms));
    EXPECT_EQ(vltest::readFile(marker), appFile("250") + "\n");
}

// The second update. The first one left "<app>/250" with its client and the
// record 250; the user now runs that client, and the update program is started
// from there: by the client's update check (the real UpdateMgr in its probe),
// or by hand from a version folder whose package carried an update program.
// Either way the next version must land in "<app>/260", beside the first, and
// the root's next start (the real client program) must reach it.
struct SecondUpdateCase {
    const char* name;
    bool byHand;  // the version folder's own update program, started directly
};

class SecondUpdateTest : public UpdaterProgramTest, public ::testing::WithParamInterface<SecondUpdateCase> {};

TEST_P(SecondUpdateTest, LandsBesideTheFirstAndTheRootsNextStartReachesIt) {
    copyProgram(vltest::binDir() + "/vlgame", appFile("vlgame"));
    // What the first update left behind.
    ASSERT_TRUE(std::filesystem::create_directories(appFile("250")));
    vltest::writeFile(appFile("250/vlgame"), "#!/bin/sh\nexit 0\n");
    ::chmod(appFile("250/vlgame").c_str(), 0755);
    writeRootConfig(", \"version\": 250");

    const std::string marker = m_root.file("started_from");
    const std::string stub = "#!/bin/sh\ncd \"$(dirname \"$0\")\" && pwd > '" + marker + "'\n";
    const std::string package = ziptest::zipBytes({Entry::file("vlgame", stub), Entry::file("README", "2.6.0")});
    vltest::TempDir scratch;
    vltest::writeFile(scratch.file("p.zip"), package);
    standin::VersionInfo info;
    info.md5 = fileMd5Hex(scratch.file("p.zip"));
    info.strVersion = "2.6.0";
    info.intVersion = 260;
    info.lastVersion = true;  // forced: the client starts the updater and ends
    info.downloadUrl = m_api.packageUrl("2.6.0.zip");
    m_api.addPackage("2.6.0.zip", package);
    m_api.setVersion(info, kUpdaterBuild);
    m_api.setVersion(info, kClientBuild);

    std::unique_ptr<vltest::ChildProcess> started;
    if (GetParam().byHand) {
        copyProgram(vltest::binDir() + "/updater", appFile("250/updater"));
        started = std::make_unique<vltest::ChildProcess>(appFile("250/updater"), options());
    } else {
        // Only the root has an update program: the check must start that one.
        copyProgram(vltest::binDir() + "/update_check_probe", appFile("250/update_check_probe"));
        started = std::make_unique<vltest::ChildProcess>(appFile("250/update_check_probe"),
                                                         options({m_server.url("/api/"), "0", "1", "1"}));
    }
    const bool recorded = waitFor(
        [&] { return vltest::readFile(dataFile("config.json")).find("\"version\" : 260") != std::string::npos; },
        120000ms);
    // The updater then waits for its user; its lock file names its process.
    const int updaterPid = std::atoi(vltest::readFile(m_root.file("run/VLGameUpdater.lock")).c_str());
    if (updaterPid > 1) ::kill(updaterPid, SIGKILL);
    started->wait(60000ms);
    ASSERT_TRUE(recorded) << logText();
    EXPECT_EQ(m_api.downloads("2.6.0.zip"), 1u);
    EXPECT_FALSE(vltest::fileExists(appFile("250/260/vlgame"))) << "unpacked inside the version folder";
    ASSERT_TRUE(vltest::fileExists(appFile("260/vlgame"))) << logText();

    vltest::ProcessOptions client = options();
    client.env["SDL_AUDIODRIVER"] = std::string("dummy");
    client.env["SDL_VIDEODRIVER"] = std::string("dummy");
    vltest::ProcessResult next = vltest::runProcess(appFile("vlgame"), client);
    EXPECT_EQ(next.exitCode, 0) << next.err;
    ASSERT_TRUE(waitFor([&] { return vltest::readFile(marker).find('\n') != std::string::npos; }, 60000ms));
    EXPECT_EQ(vltest::readFile(marker), appFile("260") + "\n");
}

INSTANTIATE_TEST_SUITE_P(StartedFromAVersionFolder, SecondUpdateTest,
                         ::testing::Values(SecondUpdateCase{"ByTheClientsCheck", false},
                                           SecondUpdateCase{"ByHand", true}),
                         [](const ::testing::TestParamInfo<SecondUpdateCase>& info) { return info.param.name; });

}  // namespace
