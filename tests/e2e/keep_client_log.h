// A failed end-to-end run's client log outlives the run's data folder: it is
// copied beside the test's temporary files for a person to read.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/log_sink.h"
#include "support/temp_data_dir.h"

namespace e2etest {

// Copies the client's log (the file it writes now, else `fallback`) to
// `<temp dir><name>_<pid>.log` and says so on standard error.
inline void keepClientLog(const std::string& name, const std::string& fallback = std::string()) {
    const std::string current = Logger::currentLogFile();
    const std::string log = current.empty() ? fallback : current;
    if (log.empty() || !vltest::fileExists(log)) return;
    const std::string kept = ::testing::TempDir() + name + "_" + std::to_string(::getpid()) + ".log";
    vltest::writeFile(kept, vltest::readFile(log));
    std::fprintf(stderr, "e2e: the client's log is kept in %s\n", kept.c_str());
}

}  // namespace e2etest
