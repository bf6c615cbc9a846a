// The programs the tests start (jwm, xdotool, pulseaudio, ...), as listed in
// tests/programs.txt: scripts/check-setup makes sure scripts/setup installs
// each, and a test that needs one looks it up with VL_REQUIRE_PROGRAM, so a
// program lost from the machine fails the test with its name instead of
// passing unnoticed as a skip.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vltest {

// Whether tests/programs.txt lists `name` (CMake compiles the list in).
bool isListedProgram(const std::string& name);

// Where the listed program `name` is: the first executable of that name in a
// folder of PATH, then in /usr/sbin and /sbin (not on a user's PATH); an entry
// that starts with '/' when that file exists. Empty when it is missing or not
// listed.
std::string findProgram(const std::string& name);

// Whether this run lets a test whose program is missing skip instead of fail:
// VL_ALLOW_MISSING_TOOLS=1, for a local machine that lacks a package on
// purpose. CI never sets it.
bool missingProgramsSkip();

// What a test whose program is missing or not listed reports.
std::string missingProgramMessage(const std::string& name);

}  // namespace vltest

// VL_REQUIRE_PROGRAM(path, "jwm"): declares `const std::string path`, the
// program's path. When the program is missing the test fails naming it (skips
// under VL_ALLOW_MISSING_TOOLS=1) and the enclosing function returns; a name
// tests/programs.txt does not list always fails. For a test body or SetUp().
#define VL_REQUIRE_PROGRAM(path, name)                                          \
    const std::string path = ::vltest::findProgram(name);                       \
    if (path.empty()) {                                                         \
        if (::vltest::isListedProgram(name) && ::vltest::missingProgramsSkip()) { \
            GTEST_SKIP() << ::vltest::missingProgramMessage(name);              \
        }                                                                       \
        FAIL() << ::vltest::missingProgramMessage(name);                        \
    }
