// Package archives of arbitrary bytes through the unpacker, each into a fresh
// folder beside a canary: whatever the bytes, nothing may appear outside the
// destination and nothing may crash.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "update_utils.h"

namespace {

std::string makeRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vlzipfuzzXXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.insert(entry.path().filename());
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The unpacker's error lines would drown the fuzzer's own output.
    static const bool quiet = (std::cerr.rdbuf(nullptr), true);
    (void)quiet;
    static const std::string root = makeRoot();
    const std::string work = root + "/case";
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    if (!std::filesystem::create_directories(work + "/inst", ec)) std::abort();
    std::filesystem::create_directories(work + "/canary", ec);
    {
        std::ofstream out(work + "/package.zip", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    (void)unzipArchive(work + "/package.zip", work + "/inst/dest");

    const std::set<std::string> top = namesIn(work);
    const std::set<std::string> inst = namesIn(work + "/inst");
    if (top != std::set<std::string>{"canary", "inst", "package.zip"} || !namesIn(work + "/canary").empty() ||
        (inst != std::set<std::string>{"dest"} && !inst.empty())) {
        std::fprintf(stderr, "an entry was written outside the destination\n");
        std::abort();
    }
    std::filesystem::remove_all(work, ec);
    return 0;
}
