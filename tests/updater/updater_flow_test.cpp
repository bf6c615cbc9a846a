// The update flow against the stand-in update service: a recording listener
// sees the notifications in order; the version folder, the record and the
// download folder show what was installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>

#include <memory>
#include <string>
#include <vector>

#include "common/utils-win.h"
#include "common/utils.h"
#include "network/HttpMgr.h"
#include "standin/standin_server.h"
#include "standin/test_pki.h"
#include "standin/update_api.h"
#include "support/log_capture.h"
#include "support/qt_pump.h"
#include "support/temp_data_dir.h"
#include "update_utils.h"
#include "updater.h"
#include "version_query.h"
#include "zip_builder.h"

namespace {

using standin::Reply;
using standin::UpdateApi;
using ziptest::Entry;

constexpr int kBuild = 142;

// Turns each notification into one string in arrival order, so a test can compare a whole flow
// with a plain list. The part after the colon carries the percent or the failure message.
class RecordingListener : public IUpdateListener {
public:
    void onProgress(int percent) override { events.push_back("progress:" + std::to_string(percent)); }
    void onDownloadComplete() override { events.push_back("downloaded"); }
    void onUpdateFailed(const std::string& message) override { events.push_back("failed:" + message); }
    void onVerifying() override { events.push_back("verifying"); }
    void onInstalling() override { events.push_back("installing"); }
    void onUpdateComplete() override { events.push_back("complete"); }
    // Called when a notification arrives (for tests that act mid-flow).
    std::function<void(const std::string&)> onEvent;

    // Looks at the last event only. Events from an earlier run that ended would make this true at
    // once, so a test that runs twice on one listener has to clear them in between.
    bool finished() const {
        return !events.empty() && (events.back() == "complete" || events.back().rfind("failed:", 0) == 0);
    }
    // The events with every run of progress values between the first 0 and
    // 100 folded into "progress:…", so tables need not know the chunking.
    std::vector<std::string> folded() const {
        std::vector<std::string> out;
        for (const std::string& e : events) {
            // The call rfind(prefix, 0) == 0 is a prefix test. The exact values 0 and 100 stay as
            // they are because they mark the two ends of a transfer.
            const bool progress = e.rfind("progress:", 0) == 0 && e != "progress:0" && e != "progress:100";
            const std::string item = progress ? "progress:…" : e;
            // The flow announces 0 and the transfer's start repeats it.
            if (item.rfind("progress:", 0) == 0 && !out.empty() && out.back() == item) continue;
            out.push_back(item);
        }
        return out;
    }
    std::vector<std::string> events;
};

class UpdaterFlowTest : public vltest::DataDirTest {
protected:
    // The digest is taken from the finished package, so the two stay in step as long as a test
    // that swaps m_package also renews m_md5. The ASSERT checks stop the test here if the window,
    // the server or the package could not be made.
    void SetUp() override {
        ASSERT_TRUE(utils::initUiMessageWindow());
        ASSERT_TRUE(m_server.start()) << m_server.lastError();
        m_package = ziptest::zipBytes({Entry::folder("250/"), Entry::file("vlgame", "#!/bin/sh\necho 250\n"),
                                       Entry::file("lib/libvl.so", ziptest::patternBytes(300000, 5))});
        ASSERT_FALSE(m_package.empty());
        m_md5 = md5Of(m_package);
    }

    // Goes through a scratch file because fileMd5Hex reads from a path. The file is removed again,
    // so the application folder holds nothing extra when the flow starts.
    std::string md5Of(const std::string& bytes) {
        const std::string path = m_app.file("digest.tmp");
        vltest::writeFile(path, bytes);
        const std::string digest = fileMd5Hex(path);
        std::remove(path.c_str());
        return digest;
    }

    // Describes m_package as it is at the time of the call: digest and size are copied now, not
    // when the query is answered. The text version names the zip, while the number names the
    // folder that gets installed, such as "2.5.0.zip" and "250".
    standin::VersionInfo info(const std::string& strVersion = "2.5.0", int intVersion = 250) {
        standin::VersionInfo v;
        v.md5 = m_md5;
        v.strVersion = strVersion;
        v.intVersion = intVersion;
        v.downloadUrl = m_api.packageUrl(strVersion + ".zip");
        v.fileSize = static_cast<int>(m_package.size());
        return v;
    }

    // Offers the package and the answer that points to it. Only the text version is passed on to
    // info(), so the number stays 250 whatever name is given. A later setVersion or setAnswer call
    // can replace the answer while the package stays available.
    void serve(const std::string& strVersion = "2.5.0",
               UpdateApi::Delivery delivery = UpdateApi::Delivery::Whole) {
        m_api.addPackage(strVersion + ".zip", m_package, delivery);
        m_api.setVersion(info(strVersion), kBuild);
    }

    // Settings are copied into the configuration here, so a test has to change m_lowSpeedTimeMs
    // before this call. The returned updater reports to m_listener and m_exits of this fixture and
    // must not outlive them.
    std::unique_ptr<Updater> makeUpdater() {
        UpdaterConfig config;
        config.appDir = m_app.path();
        config.dataDir = getDataDir();
        config.rootConfigPath = getRootConfigPath();
        config.buildNumber = kBuild;
        const std::string base = m_server.url("/api/");
        // The base address is captured by value because the query runs after this function has
        // returned. The fixture is captured by pointer for m_http.
        config.query = [this, base](HttpCallback callback) {
            sendVersionQuery(m_http, VersionQuerySettings{base, ""}, kBuild, std::move(callback));
        };
        // Records the exit code instead of ending the process, which would take the whole test run
        // down. A flow that ends this way may give no notification at all.
        config.exitProgram = [this](int code) { m_exits.push_back(code); };
        config.lowSpeedTimeMs = m_lowSpeedTimeMs;
        auto updater = std::make_unique<Updater>(config);
        updater->setListener(&m_listener);
        return updater;
    }

    // Runs a whole flow; true when it ended (notification or exit) in time.
    bool run() {
        m_updater = makeUpdater();
        m_updater->start();
        return vltest::pumpUntil([this] { return m_listener.finished() || !m_exits.empty(); }, 20000);
    }

    std::string zipPath(const std::string& strVersion = "2.5.0") {
        return getDataDir() + "/download/" + strVersion + ".zip";
    }
    // Reads the same file that tests prepare through getRootConfigPath(), so text written there
    // before a run can be compared with what is left afterwards.
    std::string recordText() { return vltest::readFile(getDataDir() + "/config.json"); }

    standin::StandinServer m_server;
    UpdateApi m_api{m_server, "/api/"};
    vltest::TempDir m_app{"vlapp"};
    HttpMgr m_http{HttpMgrConfig{1, 1, 1}};
    RecordingListener m_listener;
    std::vector<int> m_exits;
    std::string m_package;
    std::string m_md5;
    // Declared after the server, the HTTP manager, the listener and the exit list. Members are
    // destroyed in reverse order, so the updater goes first, while everything it calls into still
    // exists.
    std::unique_ptr<Updater> m_updater;
    // The stall cases wait this long before the transfer gives up.
    int m_lowSpeedTimeMs = 5000;
};

TEST_F(UpdaterFlowTest, FreshDownloadInstallsAndRecords) {
    serve();
    // Has to exist before the flow starts, because the counts below rely on it seeing every line
    // the flow logs.
    vltest::LogCapture log;
    ASSERT_TRUE(run());
    const std::vector<std::string> expected = {"progress:0", "progress:…", "progress:100", "downloaded",
                                               "verifying",  "installing", "complete"};
    std::vector<std::string> folded = m_listener.folded();
    // A small package may arrive in one piece: then there is no run to fold.
    folded.erase(std::remove(folded.begin(), folded.end(), "progress:…"), folded.end());
    std::vector<std::string> want = expected;
    want.erase(std::remove(want.begin(), want.end(), "progress:…"), want.end());
    EXPECT_EQ(folded, want);
    EXPECT_EQ(vltest::readFile(m_app.file("250/vlgame")), "#!/bin/sh\necho 250\n");
    struct stat st {};
    ASSERT_EQ(::stat(m_app.file("250/vlgame").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The search text includes the spaces around the colon, so it depends on the layout the record
    // is written in, not just on its value.
    EXPECT_NE(recordText().find("\"version\" : 250"), std::string::npos) << recordText();
    EXPECT_EQ(m_api.downloads("2.5.0.zip"), 1u);
    // One verification, one unpack, one record write per download.
    EXPECT_EQ(log.count("verifying update file"), 1u);
    EXPECT_EQ(log.count("update file unzip success"), 1u);
    EXPECT_EQ(log.count("install files complete"), 1u);
    // No staging or set-aside folder is left beside the version folder.
    EXPECT_FALSE(vltest::fileExists(m_app.file(".250.staging")));
    EXPECT_FALSE(vltest::fileExists(m_app.file(".250.old")));
    // The query carried the update program's identity.
    auto query = m_server.lastRequest("GET", m_api.queryPath(kBuild));
    ASSERT_TRUE(query);
    EXPECT_EQ(query->header("version-code"), "142");
    EXPECT_EQ(query->header("appversion"), "1.0.1.142");
}

TEST_F(UpdaterFlowTest, CachedMatchingPackageIsNotDownloadedAgain) {
    serve();
    utils::createDirectories(getDataDir() + "/download");
    vltest::writeFile(zipPath(), m_package);
    ASSERT_TRUE(run());
    // Compares the raw events, not the folded ones. No transfer starts, so there is no
    // "progress:0", and "verifying" comes twice here against once for a fresh download.
    EXPECT_EQ(m_listener.events, (std::vector<std::string>{"progress:100", "downloaded", "verifying", "verifying",
                                                           "installing", "complete"}));
    EXPECT_EQ(m_api.downloads("2.5.0.zip"), 0u);
}

TEST_F(UpdaterFlowTest, CachedMismatchingPackageIsReplacedOnce) {
    serve();
    utils::createDirectories(getDataDir() + "/download");
    vltest::writeFile(zipPath(), "stale bytes");
    ASSERT_TRUE(run());
    EXPECT_EQ(m_listener.events.back(), "complete");
    EXPECT_EQ(m_api.downloads("2.5.0.zip"), 1u);
    // The good package takes the place of the stale one under the same name and is still there
    // after the install.
    EXPECT_EQ(vltest::readFile(zipPath()), m_package);
}

TEST_F(UpdaterFlowTest, ExistingVersionFolderIsReplacedWhole) {
    serve();
    // The package has no entry of this name, so the file would survive if the new files were
    // merely unpacked over the old folder.
    vltest::writeFile(m_app.file("250/leftover"), "from an older unpack");
    ASSERT_TRUE(run());
    EXPECT_EQ(m_listener.events.back(), "complete");
    EXPECT_FALSE(vltest::fileExists(m_app.file("250/leftover")));
    EXPECT_TRUE(vltest::fileExists(m_app.file("250/vlgame")));
}

struct FailureCase {
    const char* label;
    UpdateApi::Delivery delivery;
    const char* message;
};

class UpdaterDownloadFailureTest : public UpdaterFlowTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdaterDownloadFailureTest, EndsWithTheMessageAndInstallsNothing) {
    serve("2.5.0", GetParam().delivery);
    // The stall (4000 ms) is longer than the updater's patience (1000 ms), so the updater gives up
    // before the server moves on. Both have to be set before run(), which builds the updater from
    // them.
    m_api.stallTime = std::chrono::milliseconds(4000);
    m_lowSpeedTimeMs = 1000;
    ASSERT_TRUE(run());
    EXPECT_EQ(m_listener.events.back(), std::string("failed:") + GetParam().message);
    EXPECT_FALSE(vltest::fileExists(zipPath())) << "a partial package stays behind";
    EXPECT_FALSE(vltest::fileExists(m_app.file("250/vlgame")));
    EXPECT_EQ(recordText().find("version"), std::string::npos);
    m_server.releaseStalls();
}

// A missing package has a message of its own; the other deliveries share the general download
// failure.
INSTANTIATE_TEST_SUITE_P(Deliveries, UpdaterDownloadFailureTest,
                         ::testing::Values(FailureCase{"NotFound", UpdateApi::Delivery::NotFound, "资源不存在"},
                                           FailureCase{"ServerError", UpdateApi::Delivery::ServerError, "下载失败"},
                                           FailureCase{"Stall", UpdateApi::Delivery::Stall, "下载失败"},
                                           FailureCase{"CutOff", UpdateApi::Delivery::CutOff, "下载失败"},
                                           // Longer than the answer's file_size: stopped there.
                                           FailureCase{"Oversized", UpdateApi::Delivery::Oversized, "下载失败"},
                                           FailureCase{"GzipBomb", UpdateApi::Delivery::GzipBomb, "下载失败"}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

// The package itself is intact and only the letter case of the announced digest differs, which
// shows that digests are compared exactly as text. The second setVersion replaces the answer that
// serve() registered.
TEST_F(UpdaterFlowTest, UpperCaseDigestNeverMatches) {
    serve();
    standin::VersionInfo v = info();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (char& c : v.md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m_api.setVersion(v, kBuild);
    ASSERT_TRUE(run());
    EXPECT_EQ(m_listener.events.back(), "failed:下载文件文件校验失败");
    EXPECT_FALSE(vltest::fileExists(m_app.file("250")));
}

// Answers that end the program, and the exit code each gives.
struct AnswerCase {
    const char* label;
    Reply reply;
    int exitCode;
};

class UpdaterAnswerTest : public UpdaterFlowTest, public ::testing::WithParamInterface<AnswerCase> {};

// The empty event list shows that such an answer ends the program before the listener hears
// anything, even the first progress value. The comparison with a one-element list also catches a
// second exit call.
TEST_P(UpdaterAnswerTest, EndsTheProgramWithTheCode) {
    m_api.setAnswer(kBuild, GetParam().reply);
    ASSERT_TRUE(run());
    EXPECT_EQ(m_exits, std::vector<int>{GetParam().exitCode});
    EXPECT_TRUE(m_listener.events.empty());
}

// The first answer parses, and the program ends with 1, not with the errcode 3. In the others the
// answer is refused, so the HTTP status itself becomes the exit code.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpdaterAnswerTest,
    ::testing::Values(
        AnswerCase{"ErrcodeWithoutMessage", Reply::json(R"({"errcode":3,"errmsg":""})"), 1},
        // An error text makes the parser refuse the answer: the status is the code.
        AnswerCase{"ErrcodeWithMessage", Reply::json(R"({"errcode":3,"errmsg":"no"})"), 200},
        AnswerCase{"NotJson", Reply::text("<html>busy</html>", 200), 200},
        AnswerCase{"NotJsonWithStatus", Reply::text("bad gateway", 502), 502}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.label; });

TEST_F(UpdaterFlowTest, ServerDownEndsWithOneNotZero) {
    m_server.stop();
    ASSERT_TRUE(run());
    EXPECT_EQ(m_exits, std::vector<int>{1}) << "a missing answer must not exit as success";
}

// Needs no fixture because the mapping is a static function. Zero is the boundary: it would read
// as success to whoever started the program, so it becomes 1 as negative values do.
TEST(UpdaterExitCode, StatusesAtOrBelowZeroBecomeOne) {
    EXPECT_EQ(Updater::exitCodeForStatus(-1), 1);
    EXPECT_EQ(Updater::exitCodeForStatus(0), 1);
    EXPECT_EQ(Updater::exitCodeForStatus(200), 200);
    EXPECT_EQ(Updater::exitCodeForStatus(502), 502);
}

// Hostile or odd answers that must not write or delete outside "download/".
class UpdaterHostileAnswerTest : public UpdaterFlowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UpdaterHostileAnswerTest, RefusesTheVersionName) {
    // A file the name would reach ("../x" from the download folder).
    vltest::writeFile(getDataDir() + "/x.zip", "user data");
    standin::VersionInfo v = info();
    v.strVersion = GetParam();
    m_api.setVersion(v, kBuild);
    ASSERT_TRUE(run());
    // A lone failure with no "progress:0" before it shows that the name was refused ahead of any
    // transfer, which a plain failed download would not show.
    EXPECT_EQ(m_listener.events, std::vector<std::string>{"failed:下载失败"});
    EXPECT_EQ(vltest::readFile(getDataDir() + "/x.zip"), "user data");
}

// Covers both kinds of slash, a bare parent folder, a trailing space, an empty name and characters
// outside ASCII. The download address stays valid throughout, so the name is the only odd part of
// the answer.
INSTANTIATE_TEST_SUITE_P(Names, UpdaterHostileAnswerTest,
                         ::testing::Values("../x", "..", "a/b", "2.5.0 ", "", "..\\x", "名字"));

// A version number that names no version folder: nothing is downloaded or
// unpacked, and the record of the version in use stays.
class UpdaterVersionNumberTest : public UpdaterFlowTest, public ::testing::WithParamInterface<int> {};

TEST_P(UpdaterVersionNumberTest, RefusesANumberThatNamesNoVersionFolder) {
    // The package can be fetched, so the number alone is what stops the flow, and the download
    // count of 0 below has a meaning.
    m_api.addPackage("2.5.0.zip", m_package);
    standin::VersionInfo v = info();
    v.intVersion = GetParam();
    m_api.setVersion(v, kBuild);
    vltest::writeFile(getRootConfigPath(), R"({"version": 250})");
    ASSERT_TRUE(run());
    EXPECT_EQ(m_listener.events, std::vector<std::string>{"failed:下载失败"});
    EXPECT_NE(recordText().find("250"), std::string::npos) << recordText();
    EXPECT_FALSE(vltest::fileExists(m_app.file(std::to_string(GetParam()) + "/vlgame")));
    EXPECT_EQ(m_api.downloads("2.5.0.zip"), 0u);
}

// The last value is the smallest int. It is written as a subtraction because the literal
// 2147483648 does not fit an int before the minus sign is applied.
INSTANTIATE_TEST_SUITE_P(Numbers, UpdaterVersionNumberTest, ::testing::Values(0, -1, -2147483647 - 1));

TEST_F(UpdaterFlowTest, FileUrlIsRefused) {
    // The file exists and matches the announced digest and size, so only the address scheme is
    // left as a reason to refuse it.
    vltest::writeFile(m_app.file("local.zip"), m_package);
    standin::VersionInfo v = info();
    v.downloadUrl = "file://" + m_app.file("local.zip");
    m_api.setVersion(v, kBuild);
    ASSERT_TRUE(run());
    EXPECT_EQ(m_listener.events, std::vector<std::string>{"failed:下载失败"});
}

TEST_F(UpdaterFlowTest, WrongTypesInTheAnswerDoNotThrow) {
    m_api.setAnswer(kBuild, Reply::json(R"({"errcode":0,"errmsg":"","version_info":{"md5":5,"download_url":[],
        "str_version":{"a":1},"int_version":"250","file_size":true}})"));
    // Each member of version_info has a type other than the expected one, such as the text "250"
    // for a number. The answer is refused as a whole, and its HTTP status 200 becomes the exit
    // code.
    ASSERT_TRUE(run());
    // The parser refuses such an answer (no exception reaches the UI thread).
    EXPECT_EQ(m_exits, std::vector<int>{200});
    EXPECT_TRUE(m_listener.events.empty());
}

TEST_F(UpdaterFlowTest, RecordKeepsItsOtherMembers) {
    serve();
    vltest::writeFile(getRootConfigPath(), R"({"debug": false, "api_base_url": "https://x/", "version": 7})");
    ASSERT_TRUE(run());
    EXPECT_EQ(m_listener.events.back(), "complete");
    const std::string record = recordText();
    EXPECT_NE(record.find("\"version\" : 250"), std::string::npos) << record;
    EXPECT_NE(record.find("\"api_base_url\" : \"https://x/\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"debug\" : false"), std::string::npos) << record;
    struct stat st {};
    ASSERT_EQ(::stat(getRootConfigPath().c_str(), &st), 0);
    // Whatever access the file was created with, after the update only its owner can read and
    // write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UpdaterFlowTest, RecordThatIsNoObjectFailsTheCheck) {
    serve();
    // Nested past jsoncpp's stack limit: a broken record, not a thrown
    // exception that ended the program.
    const std::string deep = std::string(1100, '[') + std::string(1100, ']');
    for (const std::string& text : {std::string("[1, 2]"), std::string("not json {"), deep}) {
        vltest::writeFile(getRootConfigPath(), text);
        // Without this the failure from the previous round would still be the last event, and
        // run() would return before the new flow had done anything. Deleting the zip makes each
        // round fetch the package afresh.
        m_listener.events.clear();
        utils::deleteFile(zipPath());
        ASSERT_TRUE(run()) << text;
        EXPECT_EQ(m_listener.events.back(), "failed:检查版本信息异常") << text;
        EXPECT_EQ(recordText(), text) << "the record was rewritten";
    }
}

// Two servers take part: the plain one answers the version query, and the TLS one holds the
// package under a certificate that the trusted authority did not issue.
TEST_F(UpdaterFlowTest, UntrustedTlsServerIsADownloadFailure) {
    standin::StandinServer::Options options = standin::StandinServer::Options::httpsWith(
        standin::TestPki::untrusted().serverCertPath, standin::TestPki::untrusted().serverKeyPath);
    standin::StandinServer tls(options);
    ASSERT_TRUE(tls.start()) << tls.lastError();
    tls.reply("GET", "/packages/2.5.0.zip", Reply::bytes(m_package));
    HttpTransferOptions transfer = httpTransferDefaults();
    // The transfer defaults are shared by the whole process, so the old ones are kept in
    // "transfer" and put back right after the run. The result is asserted only after that, because
    // a failed ASSERT returns at once and would leave the changed defaults to later tests.
    HttpTransferOptions trusting = transfer;
    trusting.caBundlePath = standin::TestPki::shared().caCertPath;
    setHttpTransferDefaults(trusting);
    standin::VersionInfo v = info();
    v.downloadUrl = tls.url("/packages/2.5.0.zip");
    m_api.setVersion(v, kBuild);
    const bool ended = run();
    setHttpTransferDefaults(transfer);
    ASSERT_TRUE(ended);
    EXPECT_EQ(m_listener.events.back(), "failed:下载失败");
    // No request reached the server, so the connection was given up during the handshake and not
    // after the package had been sent.
    EXPECT_EQ(tls.hits("GET", "/packages/2.5.0.zip"), 0u);
}

TEST_F(UpdaterFlowTest, DeletingTheUpdaterMidUnpackIsSafe) {
    // A package large enough that the unpack is still running when the
    // window goes; the worker is joined and its result is dropped.
    m_package = ziptest::zipBytes({Entry::file("big1", ziptest::patternBytes(24 << 20, 9)),
                                   Entry::file("big2", ziptest::patternBytes(24 << 20, 10))});
    // Has to come before serve(), which copies the digest into the answer. With the digest of the
    // old package the flow would end at verification and no unpack would start.
    m_md5 = md5Of(m_package);
    serve();
    int verifying = 0;
    m_updater = makeUpdater();
    m_updater->start();
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            verifying = static_cast<int>(std::count(m_listener.events.begin(), m_listener.events.end(), "verifying"));
            return verifying >= 1 || m_listener.finished();
        },
        20000));
    ASSERT_EQ(verifying, 1) << ::testing::PrintToString(m_listener.events);  // the unpack has just started
    m_updater.reset();
    // Counted after the reset, so events delivered while the updater was being destroyed are not
    // held against it. The pumping that follows gives any notification still queued a chance to
    // arrive.
    const size_t seen = m_listener.events.size();
    vltest::pumpFor(200);
    EXPECT_EQ(m_listener.events.size(), seen) << "a notification after the updater was gone";
}

TEST_F(UpdaterFlowTest, DeletingTheUpdaterMidDownloadStopsTheTransfer) {
    serve("2.5.0", UpdateApi::Delivery::Stall);
    m_lowSpeedTimeMs = 1000;
    m_updater = makeUpdater();
    m_updater->start();
    // Waits for the request to reach the server, not for an event, because "progress:0" is
    // announced before the transfer starts.
    ASSERT_TRUE(vltest::pumpUntil([&] { return m_server.hits("GET", "/packages/2.5.0.zip") > 0; }, 10000));
    m_updater.reset();  // joins the download worker (the stall ends at the low-speed limit)
    m_server.releaseStalls();
    vltest::pumpFor(100);
    // The transfer failed at its low-speed limit while the updater was being destroyed, yet no
    // failure is reported to the listener.
    EXPECT_EQ(m_listener.events, std::vector<std::string>{"progress:0"});
}

}  // namespace

namespace {

// Only a real true value selects the development address; the text "yes" counts as off. An address
// without a closing slash gets one. When the chosen member is absent, the built-in address for
// that mode is used, and a file that is missing or is not a JSON object gives the production one.
TEST(VersionQuerySettings, BaseUrlFollowsTheRootConfigsDebugFlag) {
    vltest::TempDir dir;
    struct Case {
        const char* config;
        const char* baseUrl;
    } cases[] = {
        {R"({"api_base_url":"http://prod/","dev_api_base_url":"http://dev"})", "http://prod/"},
        {R"({"debug":true,"api_base_url":"http://prod/","dev_api_base_url":"http://dev"})", "http://dev/"},
        {R"({"debug":"yes","api_base_url":"http://prod/"})", "http://prod/"},
        {R"({"debug":true})", "https://api-dev.velaro.example/"},
        {"[1,2]", "https://api.velaro.example/"},
        {"not json", "https://api.velaro.example/"},
    };
    for (const Case& c : cases) {
        vltest::writeFile(dir.file("config.json"), c.config);
        EXPECT_EQ(readVersionQuerySettings(dir.file("config.json")).baseUrl, c.baseUrl) << c.config;
    }
    EXPECT_EQ(readVersionQuerySettings(dir.file("missing.json")).baseUrl, "https://api.velaro.example/");
    // Nested past jsoncpp's stack limit: read as broken, not thrown.
    vltest::writeFile(dir.file("config.json"),
                      "{\"debug\":true,\"x\":" + std::string(1100, '[') + std::string(1100, ']') + "}");
    // The text does contain a true debug flag, but the file as a whole cannot be parsed, so the
    // flag has no effect and the production default applies.
    EXPECT_EQ(readVersionQuerySettings(dir.file("config.json")).baseUrl, "https://api.velaro.example/");
}

}  // namespace
