// The update check against the stand-in API server: the query on the wire,
// what each answer shows in manual and automatic checks, and, in a process of
// its own, the outcomes that start the update program or end the client.
#include "update/update-mgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/utils-win.h"
#include "common/utils.h"
#include "standin/standin_server.h"
#include "support/api_settings.h"
#include "support/log_capture.h"
#include "support/qt_pump.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"
#include "update_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using standin::RecordedRequest;
using standin::Reply;
using standin::StandinServer;
using updatetest::errorAnswer;
using updatetest::versionAnswer;

namespace {

// The build under test is 242, so every check asks for this path.
const char* const kQueryPath = "/api/configs/query_pc_last_version/242";

const char* const kLatestToast = "toast|当前版本已是最新|2000";
const char* const kNewVersionDialog = "confirm|发现新版本|发现新版本：1.3.1\n是否立即更新？|立即更新|稍后更新";

// One stand-in server and one settings file for the whole program: the
// request layer fixes its base URL at the first request.
class UpdateEnvironment : public ::testing::Environment {
public:
    static UpdateEnvironment* get();

    void SetUp() override {
        ASSERT_TRUE(utils::initUiMessageWindow());
        m_appData = std::make_unique<vltest::TempDir>("vlupdate");
        m_env = std::make_unique<vltest::ScopedEnv>("APPDATA", m_appData->path());
        m_server = std::make_unique<StandinServer>();
        ASSERT_TRUE(m_server->start()) << m_server->lastError();
        const std::string api = m_server->url("/api/");
        vltest::writeApiSettings({api, api, false, {}, {}});
    }

    void TearDown() override {
        m_server->stop();
        m_server.reset();
    }

    StandinServer& server() { return *m_server; }

private:
    std::unique_ptr<vltest::TempDir> m_appData;
    std::unique_ptr<vltest::ScopedEnv> m_env;
    std::unique_ptr<StandinServer> m_server;
};

UpdateEnvironment* const g_environment =
    static_cast<UpdateEnvironment*>(::testing::AddGlobalTestEnvironment(new UpdateEnvironment()));

UpdateEnvironment* UpdateEnvironment::get() { return g_environment; }

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().clearRoutes();
        server().clearRecords();
        UpdateMgr::instance().setUIService(std::shared_ptr<IUIService>(&m_ui, [](IUIService*) {}));
    }
    void TearDown() override { UpdateMgr::instance().setUIService(nullptr); }

    StandinServer& server() { return UpdateEnvironment::get()->server(); }

    // Runs `count` checks' answers to the end: each logs its one outcome line
    // inside the task that shows the outcome.
    bool waitHandled(size_t count) {
        return vltest::pumpUntil([&] {
            return m_log.count(updatetest::kSuccessLine) + m_log.count(updatetest::kFailureLine) >= count;
        });
    }

    updatetest::RecordingUIService m_ui;
    vltest::LogCapture m_log;
};

TEST_F(UpdateCheckTest, AsksForTheLastVersionWithTheBuildNumber) {
    server().reply("GET", kQueryPath, Reply::json(versionAnswer(242, "1.3.0", false)));
    UpdateMgr::instance().queryUpdateInfo(true);
    ASSERT_TRUE(waitHandled(1));

    const auto all = server().requests();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].requestLine(), "GET /api/configs/query_pc_last_version/242 HTTP/1.1");
    EXPECT_TRUE(all[0].body.empty());
    EXPECT_EQ(m_log.count("query update info, build version is:242"), 1u);
}

// One answer and what the user sees of it.
struct AnswerCase {
    const char* name;
    Reply reply;
    bool manual;
    bool withUi;
    std::vector<std::string> shown;
    std::vector<std::string> logged;  // texts of lines that must appear
};

std::ostream& operator<<(std::ostream& os, const AnswerCase& c) { return os << c.name; }

class UpdateAnswerTest : public UpdateCheckTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(UpdateAnswerTest, ShowsWhatTheAnswerCallsFor) {
    const AnswerCase& c = GetParam();
    server().reply("GET", kQueryPath, c.reply);
    if (!c.withUi) {
        UpdateMgr::instance().setUIService(nullptr);
    }
    UpdateMgr::instance().queryUpdateInfo(c.manual);
    ASSERT_TRUE(waitHandled(1));

    EXPECT_EQ(m_ui.lines(), c.shown);
    for (const auto& text : c.logged) {
        EXPECT_EQ(m_log.count(text), 1u) << "log line: " << text;
    }
    // No dialog here ever leads to the update program.
    EXPECT_EQ(m_log.count("start update, cmd is:"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UpdateAnswerTest,
    ::testing::Values(
        AnswerCase{"SameVersionManual", Reply::json(versionAnswer(242, "1.3.0", false)), true, true,
                   {kLatestToast}, {"query update success{\"errcode\":0,\"errmsg\":\"\",\"version_info\":{"}},
        AnswerCase{"SameVersionAutomatic", Reply::json(versionAnswer(242, "1.3.0", false)), false, true, {}, {}},
        AnswerCase{"OlderVersionManual", Reply::json(versionAnswer(241, "1.2.9", true)), true, true,
                   {kLatestToast}, {}},
        // A newer optional version in an automatic check: logged, not shown.
        AnswerCase{"NewerOptionalAutomatic", Reply::json(versionAnswer(243, "1.3.1", false)), false, true, {},
                   {"update version is:1.3.1, force update is:0, int version is:243, build version is:242"}},
        // The service says "no newer version" with errcode 1.
        AnswerCase{"LatestByCodeManual", Reply::json(errorAnswer(1, "已是最新版本")), true, true, {kLatestToast},
                   {"query update failed, biz code is:1,err msg is 已是最新版本"}},
        AnswerCase{"LatestByCodeAutomatic", Reply::json(errorAnswer(1, "已是最新版本")), false, true, {}, {}},
        AnswerCase{"BusinessErrorAutomatic", Reply::json(errorAnswer(1003, "版本信息不存在")), false, true,
                   {"toast|检查更新失败，错误码：1003，错误信息：版本信息不存在|2000"},
                   {"query update failed, biz code is:1003,err msg is 版本信息不存在"}},
        AnswerCase{"ServerErrorAutomatic", Reply::json(errorAnswer(500, "internal error"), 500), false, true,
                   {"toast|检查更新失败，错误码：500|2000"}, {"query update failed, code is:500"}},
        AnswerCase{"BadGatewayPageManual", Reply::text("<html>502 Bad Gateway</html>", 502, "text/html"), true,
                   true, {"toast|检查更新失败，错误码：502|2000"}, {"query update failed, code is:502"}},
        // A 200 that is no version answer is a success without a newer version.
        AnswerCase{"NotJsonManual", Reply::text("<html>maintenance</html>", 200, "text/html"), true, true,
                   {kLatestToast}, {"query update success<html>maintenance</html>"}},
        AnswerCase{"NoVersionInfoManual", Reply::json(R"({"errcode":0,"errmsg":""})"), true, true, {kLatestToast},
                   {}},
        AnswerCase{"ServerErrorWithoutUiService", Reply::withStatus(500), true, false, {},
                   {"query update failed, code is:500"}}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// An automatic and a manual check under way at once are answered each on its own.
TEST_F(UpdateCheckTest, ConcurrentChecksAreHandledApart) {
    server().reply("GET", kQueryPath, Reply::stall(100ms, Reply::json(versionAnswer(242, "1.3.0", false))));
    UpdateMgr::instance().queryUpdateInfo(false);
    UpdateMgr::instance().queryUpdateInfo(true);
    ASSERT_TRUE(waitHandled(2));
    EXPECT_EQ(server().hits("GET", kQueryPath), 2u);
    EXPECT_EQ(m_ui.lines(), std::vector<std::string>{kLatestToast});
}

// ---------------------------------------------------------------------------
// In a process of its own: the probe is copied into an install folder whose
// name is not ASCII, beside a fake update program that records how it was run.

constexpr int kKeptRunning = 7;  // the probe's code when the client runs on

constexpr const char* kFakeUpdater =
    "#!/bin/sh\n"
    "{ pwd; echo \"args:$#\"; } > \"$VL_RECORD.tmp\"\n"
    "mv \"$VL_RECORD.tmp\" \"$VL_RECORD\"\n";

struct ProcessCase {
    const char* name;
    std::string answer;  // body of a 200 answer
    bool manual;
    bool confirm;
    bool withUi;
    int exitCode;
    std::string shown;  // the probe's standard output
    bool updaterStarted;
};

std::ostream& operator<<(std::ostream& os, const ProcessCase& c) { return os << c.name; }

class UpdateProcessTest : public ::testing::Test {
protected:
    UpdateProcessTest() {
        fs::create_directories(m_installDir);
        fs::create_directories(m_workDir);
        // The probe is built beside this program.
        fs::copy_file(utils::getAppDir() + "/update_check_probe", m_installDir + "/vlgame");
        vltest::writeFile(m_installDir + "/updater", kFakeUpdater);
        ::chmod((m_installDir + "/updater").c_str(), 0755);
    }

    // `installDir`: the folder the client runs from; empty for m_installDir.
    vltest::ProcessResult runProbe(const std::string& apiBaseUrl, bool manual, bool confirm, bool withUi,
                                   const std::string& installDir = {}) {
        vltest::ProcessOptions options =
            vltest::withArgs({apiBaseUrl, manual ? "1" : "0", confirm ? "1" : "0", withUi ? "1" : "0"});
        options.env["APPDATA"] = m_appData.path();
        options.env["VL_RECORD"] = m_record;
        options.workDir = m_workDir;
        options.timeout = 20s;
        return vltest::runProcess((installDir.empty() ? m_installDir : installDir) + "/vlgame", options);
    }

    // The updater runs on its own, so its record may come after the probe ended.
    bool waitForRecord() {
        for (int i = 0; i < 500 && !vltest::fileExists(m_record); ++i) std::this_thread::sleep_for(10ms);
        return vltest::fileExists(m_record);
    }

    vltest::TempDir m_root{"vlupdproc"};
    vltest::TempDir m_appData{"vlupdappdata"};
    const std::string m_installDir = m_root.file("Velaro 云电脑");
    const std::string m_workDir = m_root.file("work");
    const std::string m_record = m_root.file("updater-ran.txt");
};

class UpdateOutcomeTest : public UpdateProcessTest, public ::testing::WithParamInterface<ProcessCase> {};

TEST_P(UpdateOutcomeTest, StartsTheUpdaterAndExitsAsTheAnswerCallsFor) {
    const ProcessCase& c = GetParam();
    StandinServer api;
    ASSERT_TRUE(api.start()) << api.lastError();
    api.reply("GET", kQueryPath, Reply::json(c.answer));

    const auto r = runProbe(api.url("/api/"), c.manual, c.confirm, c.withUi);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.shown) << r.err;
    EXPECT_EQ(api.hits("GET", kQueryPath), 1u);

    const std::string updater = m_installDir + "/updater";
    if (c.updaterStarted) {
        ASSERT_TRUE(waitForRecord()) << r.err;
        // From the client's folder, without arguments, in the client's working folder.
        EXPECT_EQ(vltest::readFile(m_record), m_workDir + "\nargs:0\n");
        EXPECT_NE(r.err.find("start update, cmd is:" + updater), std::string::npos) << r.err;
    } else {
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(vltest::fileExists(m_record));
        EXPECT_EQ(r.err.find("start update, cmd is:"), std::string::npos) << r.err;
    }
    if (c.exitCode == 0) {
        EXPECT_NE(r.err.find("force update, exit process"), std::string::npos) << r.err;
        // The normal exit ran the request manager's shutdown.
        EXPECT_NE(r.err.find("HTTP request pool 0 remaining tasks: "), std::string::npos) << r.err;
    }
}

const std::string kOptional = versionAnswer(243, "1.3.1", false);
const std::string kForced = versionAnswer(243, "1.3.1", true);
const std::string kDialogLine = std::string(kNewVersionDialog) + "\n";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpdateOutcomeTest,
    ::testing::Values(
        ProcessCase{"ForcedConfirmed", kForced, true, true, true, 0, kDialogLine, true},
        // "Later" does not keep a forced update from happening.
        ProcessCase{"ForcedPostponed", kForced, true, false, true, 0, kDialogLine, true},
        ProcessCase{"ForcedAutomatic", kForced, false, false, true, 0, kDialogLine, true},
        // Before the UI service is set a forced update does nothing.
        ProcessCase{"ForcedWithoutUiService", kForced, false, true, false, kKeptRunning, "", false},
        ProcessCase{"OptionalManualConfirmed", kOptional, true, true, true, kKeptRunning, kDialogLine, true},
        ProcessCase{"OptionalManualDeclined", kOptional, true, false, true, kKeptRunning, kDialogLine, false},
        ProcessCase{"OptionalAutomatic", kOptional, false, true, true, kKeptRunning, "", false}),
    [](const ::testing::TestParamInfo<ProcessCase>& info) { return std::string(info.param.name); });

// An installation of its own whose folder has a number for a name, beside
// another numbered folder or named like the recorded build, is no version
// folder: the folder above holds no client. Its own update program starts.
struct NumberedInstallCase {
    const char* name;
    const char* folder;   // the installation, in the test's folder
    const char* besides;  // another folder beside it, or null
    int record;           // "version" in the data folder's config.json (0: none)
};

class NumberedInstallTest : public UpdateProcessTest, public ::testing::WithParamInterface<NumberedInstallCase> {};

TEST_P(NumberedInstallTest, StartsItsOwnUpdateProgram) {
    const NumberedInstallCase& c = GetParam();
    const std::string installDir = m_root.file(c.folder);
    fs::create_directories(installDir);
    fs::copy_file(utils::getAppDir() + "/update_check_probe", installDir + "/vlgame");
    vltest::writeFile(installDir + "/updater", kFakeUpdater);
    ::chmod((installDir + "/updater").c_str(), 0755);
    if (c.besides) fs::create_directories(m_root.file(c.besides));
    if (c.record)
        vltest::writeFile(m_appData.file("vlgame/config.json"), "{\"version\": " + std::to_string(c.record) + "}");

    StandinServer api;
    ASSERT_TRUE(api.start()) << api.lastError();
    api.reply("GET", kQueryPath, Reply::json(kForced));
    const auto r = runProbe(api.url("/api/"), false, false, true, installDir);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("start update, cmd is:" + installDir + "/updater"), std::string::npos) << r.err;
    ASSERT_TRUE(waitForRecord()) << r.err;
    EXPECT_EQ(vltest::readFile(m_record), m_workDir + "\nargs:0\n");
}

INSTANTIATE_TEST_SUITE_P(Installations, NumberedInstallTest,
                         ::testing::Values(NumberedInstallCase{"SmallNumberBesideANumberedFolder", "3", "5", 0},
                                           NumberedInstallCase{"NamedLikeTheRecord", "250", nullptr, 250}),
                         [](const ::testing::TestParamInfo<NumberedInstallCase>& info) {
                             return std::string(info.param.name);
                         });

// No server to answer: the failure toast carries status 0, in the automatic
// start-up check too.
TEST_F(UpdateProcessTest, ServerDownShowsTheFailureWithStatusZero) {
    int deadPort = 0;
    {
        StandinServer gone;
        ASSERT_TRUE(gone.start()) << gone.lastError();
        deadPort = gone.port();
        gone.stop();
    }
    const auto r = runProbe("http://127.0.0.1:" + std::to_string(deadPort) + "/api/", false, true, true);
    EXPECT_EQ(r.exitCode, kKeptRunning) << r.err;
    EXPECT_EQ(r.out, "toast|检查更新失败，错误码：0|2000\n");
    EXPECT_NE(r.err.find("query update failed, code is:0"), std::string::npos) << r.err;
}

}  // namespace
