// Ending a run whose set-up failed, for benchmarks with a fixed iteration
// count. Google Benchmark 1.7 reports a run skipped before its timed loop
// with another iteration count than the fixed one, and under
// --benchmark_repetitions its statistics check that every repetition ran as
// many iterations: one repetition that failed its set-up then aborts the whole
// program, losing the figures of the others. Skipped inside the loop, the
// run keeps its count and is only marked as failed.
#pragma once

#include <benchmark/benchmark.h>

namespace vlbench {

inline void skipFailedSetUp(benchmark::State& state, const char* why) {
    for (auto _ : state) {
        state.SkipWithError(why);
        break;
    }
}

}  // namespace vlbench
