// Percentiles for latency benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kbbench {

// Sorts its own copy of the samples and picks by rank: p 0.5 of four samples takes index 2, and p
// 1 is clamped to the last.
inline double percentile(std::vector<int64_t> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t index = std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()));
    return static_cast<double>(samples[index]);
}

}  // namespace kbbench
