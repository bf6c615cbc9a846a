// Crash reporting: what the annotations say, where reports go, and a real crash.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "crash/crash-mgr.h"
#include "service/data-service.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace {

// Tests crash reporting first in process, then with a real crash. The annotation cases turn a
// fixed source record into key and value text, or drop sources to see what remains. The process
// cases run crash_probe as a child, because a genuine SIGSEGV would end the test program too, and
// then read its output, its ending and the report files. APPDATA points each child at a temporary
// folder, so configuration has to be written there before the child starts.
crash::CrashSources sampleSources() {
    crash::CrashSources s;
    s.uid = 123;
    s.fullVersion = "1.3.0.242";
    s.buildNumber = 242;
    vlplatform::OsVersion os;
    os.major = 6;
    os.minor = 1;
    os.build = 0;
    os.release = "6.1.0-18-amd64";
    os.prettyName = "Debian GNU/Linux 12 (bookworm)";
    s.os = os;
    // Uneven gaps and a trailing tab are deliberate: the expected text has single spaces and no
    // blanks at either end.
    s.cpuBrandRaw = "  Intel(R)  Xeon(R)   CPU @ 2.20GHz \t ";
    s.processorCount = 8;
    // Sizes are bytes in binary units: 17179869184 / 1024^3 gives 16.0 GB, and / 1024^2 gives
    // 16384 MB. Available virtual memory is 10 MB below the total, so 134217728 and 134217718 show
    // whether the two were swapped.
    s.memory = vlplatform::MemoryStatus{17179869184ull, 8589934592ull, 140737488355328ull, 140737488355328ull - 1048576ull * 10};
    s.disks = {{"/", 268435456000ull, 85899345920ull}, {"/data", 1073741824ull, 536870912ull}};
    s.process = vlplatform::ProcessMemory{52428800ull, 104857600ull};
    s.localTime = "2026-12-13 18:46:00";
    s.processId = 4242;
    s.threadId = 4243;
    return s;
}

TEST(CrashAnnotationsTest, ValuesAndFormatsFromTheirSources) {
    auto a = crash::buildCrashAnnotations(sampleSources());
    // The whole map is compared, so an unexpected extra key fails just as a missing one does.
    // startup_time is absent because crash_probe adds it separately.
    const crash::Annotations expected = {
        {"uid", "123"},
        {"ver_str", "1.3.0.242"},
        {"ver_val", "242"},
        {"os", "Debian GNU/Linux 12 (bookworm) (64-bit) Build 6.1.0-18-amd64"},
        {"cpu", "Intel(R) Xeon(R) CPU @ 2.20GHz (8 cores)"},
        {"mem", "16.0 GB Total, 8.0 GB Available"},
        {"disk", "/: 250.0 GB Total, 80.0 GB Free; /data: 1.0 GB Total, 0.5 GB Free"},
        {"os_major_version", "6"},
        {"os_minor_version", "1"},
        {"os_build_number", "0"},
        {"os_platform_id", "2"},
        {"os_version_detection_method", "uname"},
        {"system_architecture", "9"},
        {"processor_count", "8"},
        {"total_physical_memory_mb", "16384"},
        {"available_physical_memory_mb", "8192"},
        {"total_virtual_memory_mb", "134217728"},
        {"available_virtual_memory_mb", "134217718"},
        {"process_working_set_mb", "50"},
        {"process_private_usage_mb", "100"},
        {"crash_time", "2026-12-13 18:46:00"},
        {"process_id", "4242"},
        {"thread_id", "4243"},
    };
    EXPECT_EQ(a, expected);
}

TEST(CrashAnnotationsTest, MissingSourcesFallBackOrLeaveTheirKeysOut) {
    crash::CrashSources s = sampleSources();
    s.uid.reset();
    s.os.reset();
    s.memory.reset();
    s.disks.clear();
    s.process.reset();
    auto a = crash::buildCrashAnnotations(s);
    EXPECT_EQ(a["os"], "Unknown OS");
    EXPECT_EQ(a["mem"], "Unknown Memory");
    EXPECT_EQ(a["disk"], "Unknown Disk");
    // These keys must be absent, not empty or zero. They are looked up with count because the
    // index operator would insert a missing key.
    for (const char* key : {"uid", "os_major_version", "os_version_detection_method", "total_physical_memory_mb",
                            "available_virtual_memory_mb", "process_working_set_mb", "process_private_usage_mb"})
        EXPECT_EQ(a.count(key), 0u) << key;

    s.uid = 0;  // only a positive uid names a user
    EXPECT_EQ(crash::buildCrashAnnotations(s).count("uid"), 0u);
}

TEST(CrashAnnotationsTest, CpuBrandIsNormalised) {
    EXPECT_EQ(crash::cpuDescription("AMD  Ryzen   7\t", 16), "AMD Ryzen 7 (16 cores)");
    // An empty brand still leaves the separating space in front of the bracket.
    EXPECT_EQ(crash::cpuDescription("", 2), " (2 cores)");
}

TEST(CrashAnnotationsTest, StartupTimeIsAFileTimeNumber) {
    std::string t = crash::fileTimeNowText();
    EXPECT_EQ(t.size(), 18u) << t;
    EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos) << t;
    // A file time counts 100 ns ticks from 1601, so 134000000000000000 ticks are about 424.6 years
    // and fall in 2025.
    EXPECT_GT(std::stoull(t), 134000000000000000ull) << "after 2025";
}

class CrashDirTest : public vltest::DataDirTest {};

TEST_F(CrashDirTest, ProfileCrashFolderUnlessCrashPathIsSet) {
    EXPECT_EQ(crash::getCrashDir(), dataDir() + "/profiles/guest/crash");
    // Written after the first call, so the second one passes only if the folder is worked out
    // again from the configuration.
    vltest::writeFile(dataDir() + "/profiles/guest/config.json", "{\"crash_path\":\"/elsewhere/dumps/\"}");
    EXPECT_EQ(crash::getCrashDir(), "/elsewhere/dumps/") << "returned unchanged, separator included";
}

std::vector<std::string> reportsIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that does not exist yields an empty list instead of an
    // exception, and the caller's size check reports it. The rfind at position 0 is a prefix test.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("vlgame_crash_", 0) == 0) out.push_back(e.path().string());
    return out;
}

TEST(CrashProcessTest, WithoutHandlerProgramStartUpGoesOnAndLogsZero) {
    vltest::TempDir appData;
    vltest::ProcessOptions options;
    options.env["APPDATA"] = appData.path();
    auto r = vltest::runProcess(vltest::binDir() + "/crash_probe", options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The child prints this line to stdout while its log goes to stderr, which is why the two are
    // checked in different streams.
    EXPECT_EQ(r.out, "started=0 dir=" + appData.path() + "/vlgame/profiles/guest/crash\n");
    EXPECT_NE(r.err.find("init crash pad client rs :0"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_directory(appData.path() + "/vlgame/profiles/guest/crash"));
}

TEST(CrashProcessTest, CrashLeavesReportWithAnnotationsInConfiguredFolder) {
    vltest::TempDir appData, dumps;
    vltest::writeFile(appData.path() + "/vlgame/profiles/guest/config.json",
                      "{\"crash_path\":\"" + dumps.path() + "\"}");
    vltest::ProcessOptions options = vltest::withArgs({"crash"});
    options.env["APPDATA"] = appData.path();
    auto r = vltest::runProcess(vltest::binDir() + "/crash_probe", options);
    // The child has to die of the signal itself: writing the report must not turn the crash into
    // an ordinary exit.
    EXPECT_EQ(r.termSignal, SIGSEGV) << r.err;
    auto reports = reportsIn(dumps.path());
    ASSERT_EQ(reports.size(), 1u);
    std::string text = vltest::readFile(reports[0]);
    // The line breaks on both sides pin whole lines, so ver_val=242 cannot match inside a longer
    // value. startup_time is left open at the end because its value changes with each run.
    for (const char* line : {"\nver_str=1.3.0.242\n", "\nver_val=242\n", "\nstartup_time=", "\nsystem_architecture=9\n",
                             "\nsignal=11 (SIGSEGV)\n", "\nbacktrace:\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("\nuid="), std::string::npos) << "no token file, no uid";
}

TEST(CrashProcessTest, SignedInProfileNamesItsUidButNeverTheToken) {
    vltest::TempDir appData;
    // Set in this process too, before the login is saved, so that the profile lands in the folder
    // the child will read.
    vltest::ScopedEnv env("APPDATA", appData.path());
    RESULT_AUTH_LOGIN login;
    login.uid = 123;
    login.token = "secret-login-token-value";
    ASSERT_TRUE(DataService::instance().saveLoginDataToLocal(login));
    instance_context::releaseInstanceLock();  // the child takes the account

    // The word crash has to come last, since the probe looks only at its final argument.
    vltest::ProcessOptions options = vltest::withArgs({"--uid=123", "crash"});
    options.env["APPDATA"] = appData.path();
    auto r = vltest::runProcess(vltest::binDir() + "/crash_probe", options);
    EXPECT_EQ(r.termSignal, SIGSEGV) << r.err;
    auto reports = reportsIn(appData.path() + "/vlgame/profiles/123/crash");
    ASSERT_EQ(reports.size(), 1u) << r.out << r.err;
    std::string text = vltest::readFile(reports[0]);
    EXPECT_NE(text.find("\nuid=123\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-login-token-value"), std::string::npos);
    // The child logs to stderr, so the token is searched for there as well as in the report.
    EXPECT_EQ(r.err.find("secret-login-token-value"), std::string::npos);
}

}  // namespace
