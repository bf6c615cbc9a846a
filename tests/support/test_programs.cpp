/*
 * Looks up external programs for tests against a list compiled in as VL_TEST_PROGRAMS. findProgram
 * returns an empty string both for an unlisted name and for a missing program;
 * missingProgramMessage checks the list again to tell the two apart.
 */
#include "support/test_programs.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#ifndef VL_TEST_PROGRAMS
#error "VL_TEST_PROGRAMS (tests/programs.txt, comma-separated) comes from tests/CMakeLists.txt"
#endif

namespace vltest {
namespace {

// Keeps empty parts between separators but adds none after a final one: "a,,b" gives a, an empty
// part and b, while "a," gives only a.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

}  // namespace

bool isListedProgram(const std::string& name) {
    for (const std::string& listed : split(VL_TEST_PROGRAMS, ',')) {
        if (listed == name) return true;
    }
    return false;
}

std::string findProgram(const std::string& name) {
    if (name.empty() || !isListedProgram(name)) return std::string();
    if (name.front() == '/') return ::access(name.c_str(), F_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    // An unset PATH yields no folders, which leaves the two added below.
    std::vector<std::string> dirs = split(path ? path : "", ':');
    dirs.push_back("/usr/sbin");
    dirs.push_back("/sbin");
    for (const std::string& dir : dirs) {
        // An empty PATH entry, which a shell takes as the current folder, is left out.
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

bool missingProgramsSkip() {
    const char* allow = std::getenv("VL_ALLOW_MISSING_TOOLS");
    return allow != nullptr && std::string(allow) == "1";
}

std::string missingProgramMessage(const std::string& name) {
    if (!isListedProgram(name)) {
        return "the test starts " + name +
               ", which tests/programs.txt does not list (scripts/check-setup checks every program listed there)";
    }
    std::string message = "the test needs " + name + ", which is missing: scripts/setup installs it";
    if (missingProgramsSkip()) message += " (skipped: VL_ALLOW_MISSING_TOOLS=1)";
    return message;
}

}  // namespace vltest
