// VL_REQUIRE_PROGRAM, the one way a test looks up a program it starts: a
// missing program fails the test and names it, and only a local run that asks
// for it (VL_ALLOW_MISSING_TOOLS=1) turns that into a skip.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_data_dir.h"
#include "support/test_programs.h"

namespace {

// Where the last require...() found its program ("" when the macro returned
// early).
std::string g_found;

void requireJwm() {
    g_found.clear();
    VL_REQUIRE_PROGRAM(jwm, "jwm");
    g_found = jwm;
}

void requireUnlisted() {
    g_found.clear();
    VL_REQUIRE_PROGRAM(program, "vl-no-such-program");
    g_found = program;
}

// What one call reported: the results it recorded, intercepted so that the
// test itself neither fails nor skips.
std::vector<testing::TestPartResult> outcomeOf(void (*call)()) {
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        call();
    }
    std::vector<testing::TestPartResult> out;
    for (int i = 0; i < results.size(); ++i) out.push_back(results.GetTestPartResult(i));
    return out;
}

// A PATH that holds one folder: jwm there or not. (It is not in /usr/sbin or
// /sbin, the two folders also searched.)
class RequireProgram : public ::testing::Test {
protected:
    void pathWith(bool withJwm) {
        if (withJwm) {
            vltest::writeFile(m_bin.file("jwm"), "#!/bin/sh\n");
            ::chmod(m_bin.file("jwm").c_str(), 0755);
        }
        m_path.emplace("PATH", m_bin.path());
    }

    vltest::TempDir m_bin{"vlprograms"};
    std::optional<vltest::ScopedEnv> m_path;
};

TEST_F(RequireProgram, FindsAListedProgramOnPath) {
    pathWith(true);
    vltest::ScopedEnv allow("VL_ALLOW_MISSING_TOOLS", std::nullopt);
    EXPECT_TRUE(outcomeOf(requireJwm).empty());
    EXPECT_EQ(g_found, m_bin.file("jwm"));
}

struct MissingCase {
    const char* name;
    void (*call)();
    std::optional<std::string> allow;  // VL_ALLOW_MISSING_TOOLS
    testing::TestPartResult::Type want;
    const char* named;                 // in the message
};

TEST_F(RequireProgram, AMissingProgramFailsUnlessTheRunAllowsSkips) {
    pathWith(false);
    const MissingCase cases[] = {
        {"missing, CI", requireJwm, std::nullopt, testing::TestPartResult::kFatalFailure, "jwm"},
        {"missing, switch set to 0", requireJwm, "0", testing::TestPartResult::kFatalFailure, "jwm"},
        {"missing, local run allows skips", requireJwm, "1", testing::TestPartResult::kSkip, "jwm"},
        {"not listed, CI", requireUnlisted, std::nullopt, testing::TestPartResult::kFatalFailure,
         "tests/programs.txt does not list"},
        {"not listed, even when skips are allowed", requireUnlisted, "1", testing::TestPartResult::kFatalFailure,
         "tests/programs.txt does not list"},
    };
    for (const MissingCase& c : cases) {
        SCOPED_TRACE(c.name);
        vltest::ScopedEnv allow("VL_ALLOW_MISSING_TOOLS", c.allow);
        g_found = "untouched";
        const std::vector<testing::TestPartResult> results = outcomeOf(c.call);
        ASSERT_EQ(results.size(), 1u);
        const testing::TestPartResult& r = results.front();
        EXPECT_EQ(r.type(), c.want) << r.message();
        EXPECT_NE(std::string(r.message()).find(c.named), std::string::npos) << r.message();
        EXPECT_TRUE(g_found.empty()) << "the function went on past the missing program";
    }
}

TEST(TestPrograms, TheListNamesWhatTheTestsStart) {
    for (const char* name : {"xvfb-run", "jwm", "xdotool", "pulseaudio", "ffmpeg", "nginx"}) {
        EXPECT_TRUE(vltest::isListedProgram(name)) << name;
    }
    EXPECT_FALSE(vltest::isListedProgram("vl-no-such-program"));
    EXPECT_FALSE(vltest::isListedProgram(""));
}

}  // namespace
