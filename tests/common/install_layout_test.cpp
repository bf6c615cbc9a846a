// The installation root over real folder trees: which numbered folder counts
// as a version folder, and which folder names may become part of a path.
#include "common/install_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_data_dir.h"

namespace {

// Zero means "not a version folder". A name counts when it is the plain decimal form of a number
// from 1 to 2147483647; one more gives 0 instead of wrapping round. Signs, blanks, leading zeros,
// path parts and the full-width digits of the last row, which are not ASCII, are refused.
TEST(InstallLayoutNames, OnlyPlainBuildNumbersNameVersionFolders) {
    const struct {
        const char* name;
        int32_t build;
    } cases[] = {
        {"250", 250},       {"1", 1},         {"2147483647", 2147483647},
        {"2147483648", 0},  {"99999999999", 0}, {"0", 0},
        {"0250", 0},        {"-1", 0},        {"+1", 0},
        {"..", 0},          {"25a", 0},       {" 250", 0},
        {"", 0},            {"250/..", 0},    {"２５０", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(install_layout::buildOfFolderName(c.name), c.build) << c.name;

    // The answer is an empty string unless the root is non-empty and the build positive, so
    // callers must test for it before they use the path.
    EXPECT_EQ(install_layout::versionFolder("/opt/vl", 260), "/opt/vl/260");
    EXPECT_EQ(install_layout::versionFolder("/opt/vl", 0), "");
    EXPECT_EQ(install_layout::versionFolder("/opt/vl", -5), "");
    EXPECT_EQ(install_layout::versionFolder("", 260), "");
}

// The parent is the root when three things hold: the folder's name is a plain build number, the
// folder holds vlgame, and the parent holds vlgame too. With vlgame and 250/vlgame, 250 leads to
// the tree; without either program, 250 stays its own root.
TEST(InstallLayoutRoot, VersionFoldersBelongToTheRootAboveThem) {
    struct Case {
        const char* name;
        std::vector<const char*> programs;  // client programs in the tree, relative to it
        std::vector<const char*> folders;   // other folders
        const char* runFrom;                // the running program's folder
        const char* root;                   // expected, relative to the tree ("." for the tree)
    };
    const std::vector<Case> cases = {
        {"root itself", {"vlgame"}, {}, ".", "."},
        {"beside the root's client", {"vlgame", "250/vlgame"}, {}, "250", "."},
        {"beside the root's client and other versions", {"vlgame", "250/vlgame", "260/vlgame"}, {"3"}, "250", "."},
        {"small build beside the root's client", {"vlgame", "3/vlgame"}, {"5"}, "3", "."},
        // An installation of its own that has a number for a name: other
        // numbered folders or clients beside it do not make it a version.
        {"small-numbered installation beside a numbered folder", {"3/vlgame"}, {"5"}, "3", "3"},
        {"small-numbered installation beside folders 1 to 10", {"3/vlgame"}, {"1", "2", "4", "10"}, "3", "3"},
        {"numbered installation beside another client", {"250/vlgame", "260/vlgame"}, {"3"}, "250", "250"},
        {"no client in the folder", {"vlgame"}, {"250", "3"}, "250", "250"},
        {"only sibling is itself", {"7/vlgame"}, {}, "7", "7"},
        {"leading zero", {"vlgame", "0250/vlgame"}, {}, "0250", "0250"},
        {"zero", {"vlgame", "0/vlgame"}, {"3"}, "0", "0"},
        {"too large for a build", {"vlgame", "4294967296/vlgame"}, {}, "4294967296", "4294967296"},
        {"not a number", {"vlgame", "v250/vlgame"}, {}, "v250", "v250"},
    };
    for (const Case& c : cases) {
        vltest::TempDir tree("vlroot");
        for (const char* program : c.programs) vltest::writeFile(tree.file(program), "#!/bin/sh\n");
        for (const char* folder : c.folders) std::filesystem::create_directories(tree.file(folder));
        // Results are compared as text, so "." has to become the tree's own path and not a path
        // with a dot at its end.
        const std::string runDir = std::string(c.runFrom) == "." ? tree.path() : tree.file(c.runFrom);
        const std::string expected = std::string(c.root) == "." ? tree.path() : tree.file(c.root);
        EXPECT_EQ(install_layout::installRootOf(runDir), expected) << c.name;
    }
}

// Neither name has a usable folder above it, so the input comes back unchanged, the empty string
// included.
TEST(InstallLayoutRoot, FolderWithoutSeparatorOrRightUnderTheTopStays) {
    EXPECT_EQ(install_layout::installRootOf("250"), "250");
    EXPECT_EQ(install_layout::installRootOf("/250"), "/250");
    EXPECT_EQ(install_layout::installRootOf(""), "");
}

// recordedBuild takes no path and reads config.json from the data folder, so each test needs a
// temporary one.
class InstallLayoutRecord : public vltest::DataDirTest {};

// Every failure gives 0: no file, broken JSON, a top level that is not an object, or a version of
// the wrong type. The text "260" is not converted to a number.
TEST_F(InstallLayoutRecord, ReadsTheUpdateProgramsRecord) {
    const struct {
        const char* name;
        const char* text;  // nullptr: no file
        int32_t build;
    } cases[] = {
        {"no file", nullptr, 0},
        {"recorded", R"({"api_base_url": "x", "version": 260})", 260},
        {"no member", R"({"debug": true})", 0},
        {"text, not a number", R"({"version": "260"})", 0},
        {"not an object", "[260]", 0},
        {"not json", "{\"version\": 26", 0},
    };
    for (const auto& c : cases) {
        const std::string path = dataDir() + "/config.json";
        // Clears the previous row's file. Removing a file that does not exist is no error, so the
        // first row passes here too.
        std::filesystem::remove(path);
        if (c.text) vltest::writeFile(path, c.text);
        EXPECT_EQ(install_layout::recordedBuild(), c.build) << c.name;
    }
}

}  // namespace
