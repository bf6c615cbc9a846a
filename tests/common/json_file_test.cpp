// readJsonFile against real files in a temporary folder.
#include "common/json_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_data_dir.h"

namespace {

using utils::JsonFileState;

// The expected states split three ways: no file, a file that parses to any JSON value, and one
// that does not parse. A valid array root is therefore Ok although it is no object, so callers
// that need an object must check the root themselves.
TEST(JsonFileTest, StatesOfTheFile) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        // The flag matters only for content made of nothing but whitespace: "{not json" stays
        // Broken with it set.
        bool blankIsEmptyObject;
        JsonFileState state;
        bool rootIsObject;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, false, JsonFileState::Missing, false},
        {"object", R"({"a":1})", false, JsonFileState::Ok, true},
        {"array root", "[1,2]", false, JsonFileState::Ok, false},
        {"with comment", "// note\n{\"a\":1}", false, JsonFileState::Ok, true},
        {"cut off", R"({"a":)", false, JsonFileState::Broken, false},
        {"not json", "{not json", true, JsonFileState::Broken, false},
        {"empty", "", false, JsonFileState::Broken, false},
        {"blank", " \r\n\t", false, JsonFileState::Broken, false},
        {"empty as object", "", true, JsonFileState::Ok, true},
        {"blank as object", " \r\n\t", true, JsonFileState::Ok, true},
        // jsoncpp throws beyond its stack limit of 1000 levels.
        {"nested too deep", std::string(2000, '[') + std::string(2000, ']'), true, JsonFileState::Broken, false},
    };
    for (const Case& c : cases) {
        // A new folder for each row, so the document of one row cannot be found by the next.
        vltest::TempDir dir;
        const std::string path = dir.file("doc.json");
        // An empty string still creates a file, which keeps "empty" apart from "missing".
        if (c.content) vltest::writeFile(path, *c.content);
        const utils::JsonFile file = utils::readJsonFile(path, c.blankIsEmptyObject);
        EXPECT_EQ(file.state, c.state) << c.name;
        EXPECT_EQ(file.root.isObject(), c.rootIsObject) << c.name;
        // A Broken result must explain itself and hold a null root, so no half-parsed values reach
        // a caller.
        if (c.state == JsonFileState::Broken) {
            EXPECT_FALSE(file.errors.empty()) << c.name;
            EXPECT_TRUE(file.root.isNull()) << c.name;
        }
    }
}

TEST(JsonFileTest, ParsedValuesArePassedOn) {
    vltest::TempDir dir;
    vltest::writeFile(dir.file("doc.json"), R"({"version": 250, "name": "x"})");
    const utils::JsonFile file = utils::readJsonFile(dir.file("doc.json"));
    ASSERT_EQ(file.state, JsonFileState::Ok);
    EXPECT_EQ(file.root["version"].asInt(), 250);
    EXPECT_EQ(file.root["name"].asString(), "x");
}

// The path exists, yet the answer is Missing and not Unreadable.
TEST(JsonFileTest, AFolderIsNoFile) {
    vltest::TempDir dir;
    EXPECT_EQ(utils::readJsonFile(dir.path()).state, JsonFileState::Missing);
}

TEST(JsonFileTest, AFileThatDoesNotOpenIsUnreadable) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens files whatever their mode";
    vltest::TempDir dir;
    const std::string path = dir.file("doc.json");
    vltest::writeFile(path, "{}");
    // Mode 0 takes away even the owner's right to read. The file still exists, so the result must
    // differ from Missing.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_EQ(utils::readJsonFile(path).state, JsonFileState::Unreadable);
}

}  // namespace
