// Counts every C++ heap allocation of a benchmark program. Linking this
// replaces the global operator new; benchmarks read the count around their
// measured loops to show which paths allocate.
#pragma once

namespace vlbench {

// Allocations through operator new since the program started.
long allocationCount();

}  // namespace vlbench
