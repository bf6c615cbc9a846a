// Logging: a call dropped by the level filter (goal: < 10 ns) and a written line.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "keelbase/log.h"

namespace {

// Times one log call on three paths: dropped by level, handed to a custom sink, and written to a
// file. Each benchmark changes log settings that belong to the whole process and puts them back at
// its end, because the next one runs in the same process. The sink does no output and only keeps
// the message from being optimised away.
class DiscardLogger : public RV::Logger {
public:
    void log(const char*, RV::LogLevel, std::string& message, uint8_t, long) override {
        benchmark::DoNotOptimize(message.data());
    }
};

void BM_LogDropped(benchmark::State& state) {
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    int i = 0;
    for (auto _ : state) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_DEBUG, "frame %d size %d", ++i, 1200);
    }
    // The benchmarks after this one log at INFO, which the ERROR threshold would drop.
    RV::Log::setLogLevel(RV::LOG_LEVEL_DEBUG);
}
BENCHMARK(BM_LogDropped);

void BM_LogWrittenToCustomSink(benchmark::State& state) {
    DiscardLogger sink;
    RV::Log::setLogger(&sink);
    int i = 0;
    for (auto _ : state) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "frame %d size %d", ++i, 1200);
    }
    // The sink is a local, so it is unregistered before it goes out of scope.
    RV::Log::setLogger(nullptr);
}
BENCHMARK(BM_LogWrittenToCustomSink);

void BM_LogWrittenToFile(benchmark::State& state) {
    char dir[] = "/tmp/kblogbenchXXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    char old[4096];
    // The log file lands in the working directory, so the run moves into its own folder and
    // remembers the old one.
    if (!getcwd(old, sizeof(old)) || chdir(dir) != 0) {
        state.SkipWithError("cannot enter the temporary folder");
        return;
    }
    RV::Log::enableLogFile(true);
    int i = 0;
    for (auto _ : state) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "frame %d size %d", ++i, 1200);
    }
    RV::Log::enableLogFile(false);
    const std::string file = std::string(dir) + "/debug_unity.txt";
    // rmdir removes only an empty folder, so the log file goes first.
    unlink(file.c_str());
    if (chdir(old) != 0) state.SkipWithError("cannot go back");
    rmdir(dir);
}
BENCHMARK(BM_LogWrittenToFile);

}  // namespace
