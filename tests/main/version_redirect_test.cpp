// The start-up redirect over real install trees: the probe program is copied in
// as the client, fake newer clients record how they were started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/named_lock.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kFakeClient =
    "#!/bin/sh\n"
    "{ pwd; echo \"args:$*\"; \"$VL_PROBE\" is-held \"$VL_LOCK\"; } > \"$VL_RECORD.tmp\"\n"
    "mv \"$VL_RECORD.tmp\" \"$VL_RECORD\"\n";

struct Case {
    const char* name;
    const char* runFrom;          // folder of the running client, relative to the install root
    std::vector<const char*> versionFolders;  // folders holding a fake client
    std::vector<const char*> emptyFolders;    // other folders
    int profileRecord;            // "version" in the profile's config.json (0: none)
    int dataRecord;               // "version" in the data folder's config.json (0: none)
    const char* expectedLaunch;   // folder of the client that must start, or nullptr
    const char* expectedLog;
    bool rootClient = false;      // a client program in the install root too (the root build)
    std::vector<std::pair<const char*, const char*>> links = {};  // symbolic links made: path, target
    bool redirected = false;      // the client was itself started by a redirect
};

class VersionRedirectTest : public ::testing::TestWithParam<Case> {};

TEST_P(VersionRedirectTest, StartsTheNewestInstalledClientOrRunsOn) {
    const Case& c = GetParam();
    vltest::TempDir install("vlinstall"), appData("vlappdata");
    const std::string dataDir = appData.path() + "/vlgame";
    const std::string profile = dataDir + "/profiles/77";
    const std::string record = install.file("launched.txt");

    // The account 77 is signed in (token file present), so the client locks it.
    vltest::writeFile(profile + "/token", "{}");
    if (c.profileRecord) vltest::writeFile(profile + "/config.json", "{\"version\":" + std::to_string(c.profileRecord) + "}");
    if (c.dataRecord) vltest::writeFile(dataDir + "/config.json", "{\"version\":" + std::to_string(c.dataRecord) + "}");

    const std::string runDir = install.file(c.runFrom);
    fs::create_directories(runDir);
    fs::copy_file(vltest::binDir() + "/version_redirect_probe", runDir + "/vlgame");
    for (const char* v : c.versionFolders) {
        vltest::writeFile(install.file(std::string(v) + "/vlgame"), kFakeClient);
        ::chmod(install.file(std::string(v) + "/vlgame").c_str(), 0755);
    }
    for (const char* v : c.emptyFolders) fs::create_directories(install.file(v));
    for (const auto& [link, target] : c.links) fs::create_symlink(target, install.file(link));
    if (c.rootClient && std::string(c.runFrom) != ".") {
        vltest::writeFile(install.file("vlgame"), kFakeClient);
        ::chmod(install.file("vlgame").c_str(), 0755);
    }

    vltest::ProcessOptions options =
        c.redirected ? vltest::withArgs({"--uid=77", "--redirected"}) : vltest::withArgs({"--uid=77"});
    options.env["APPDATA"] = appData.path();
    options.env["VL_RECORD"] = record;
    options.env["VL_PROBE"] = vltest::binDir() + "/platform_probe";
    options.env["VL_LOCK"] = vlplatform::NamedLock::pathFor(dataDir, "Global\\VLGame_Instance_Uid_77");
    auto r = vltest::runProcess(runDir + "/vlgame", options);
    EXPECT_NE(r.err.find(c.expectedLog), std::string::npos) << r.err;

    if (c.expectedLaunch) {
        EXPECT_EQ(r.exitCode, 10) << r.err;
        EXPECT_EQ(r.out, "continue=0\n");
        for (int i = 0; i < 500 && !vltest::fileExists(record); ++i) std::this_thread::sleep_for(10ms);
        // Started in its own folder, marked as redirected, with the account's lock free to take.
        EXPECT_EQ(vltest::readFile(record), install.file(c.expectedLaunch) + "\nargs:--redirected\nfree\n");
    } else {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "continue=1\n");
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(vltest::fileExists(record));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, VersionRedirectTest,
    ::testing::Values(
        Case{"NoRecord", ".", {"250"}, {}, 0, 0, nullptr, "No latest version configured, using current version"},
        Case{"SameVersion", ".", {"250"}, {}, 242, 0, nullptr, "Current version is latest, continuing execution"},
        Case{"OlderRecorded", ".", {"200"}, {}, 200, 0, nullptr, "Current version is latest, continuing execution"},
        Case{"NewerPresent", ".", {"250"}, {}, 250, 0, "250", "Latest version launched successfully"},
        Case{"NewerRecordedButMissing", ".", {}, {}, 250, 0, nullptr, "Version file not found: "},
        Case{"RunningFromVersionFolder", "250", {"251"}, {"3"}, 251, 0, "251", "Detected version directory: 250",
             true},
        Case{"VersionFolderWithoutTheRootBuild", "250", {"251"}, {}, 251, 0, nullptr,
             "Not a version directory (no client in it or in the folder above): 250"},
        // An installation of its own named "3", beside another numbered
        // folder: the newer client beside it belongs to no one.
        Case{"SmallNumberedInstallation", "3", {"251"}, {"5"}, 251, 0, nullptr,
             "Not a version directory (no client in it or in the folder above): 3"},
        // Started from the version folder of an earlier update: the root is the
        // folder with the root build, where the newer version was unpacked.
        Case{"VersionFolderBesideTheRootBuild", "250", {"260"}, {}, 0, 260, "260", "Detected version directory: 250",
             true},
        // The record names the running folder, whose program is older than
        // the record says: it must not start itself over and over.
        Case{"RecordNamesThisProgramsFolder", "250", {}, {}, 0, 250, nullptr,
             "Version 250 is this program, not starting it again: ", true},
        Case{"DataFolderRecordOnly", ".", {"260"}, {}, 0, 260, "260", "Launching version 260 from path: "},
        Case{"NewerOfBothRecords", ".", {"250", "260"}, {}, 250, 260, "260", "Launching version 260 from path: "},
        // Links that would lead out of "<root>/250": two pointing at each other
        // (each client would start the other for ever), a version folder or a
        // program elsewhere.
        Case{"LinkLoop", ".", {"x"}, {}, 250, 0, nullptr,
             "Version 250 is not in its own folder of the installation, not starting it: ", false,
             {{"250", "x"}, {"x/250", ".."}}},
        Case{"FolderLinkOutOfTheInstallation", "app", {"outside/x"}, {}, 250, 0, nullptr,
             "Version 250 is not in its own folder of the installation, not starting it: ", false,
             {{"app/250", "../outside/x"}}},
        Case{"ProgramLinkOutOfTheInstallation", "app", {"outside"}, {"app/250"}, 250, 0, nullptr,
             "Version 250 is not in its own folder of the installation, not starting it: ", false,
             {{"app/250/vlgame", "../../outside/vlgame"}}},
        // A client started by a redirect runs on, whatever is recorded.
        Case{"StartedByARedirect", ".", {"250"}, {}, 250, 0, nullptr,
             "Started by the version check of another version, continuing execution", false, {}, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
