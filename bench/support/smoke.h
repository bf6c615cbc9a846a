// Brief runs for ctest. A benchmark program run as a smoke test (ctest sets
// VL_BENCH_SMOKE) only has to show that every benchmark still runs to its end:
// fixed iteration counts and message counts, chosen so that percentiles mean
// something when a person reads them, shrink to a couple of rounds there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace vlbench {

inline bool smokeRun() {
    static const bool smoke = [] {
        const char* v = std::getenv("VL_BENCH_SMOKE");
        return v != nullptr && *v != '\0' && *v != '0';
    }();
    return smoke;
}

// A benchmark's fixed iteration count: `n`, or at most 2 in a smoke run.
inline int64_t iterations(int64_t n) { return smokeRun() ? std::min<int64_t>(n, 2) : n; }

// A workload size (messages, frames) inside one iteration: `n`, or a
// hundredth of it (at least 1) in a smoke run.
inline int64_t workload(int64_t n) { return smokeRun() ? std::max<int64_t>(n / 100, 1) : n; }

}  // namespace vlbench
