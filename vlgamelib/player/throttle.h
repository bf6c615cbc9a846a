// A per-site occurrence counter for frequent log lines: the 1st, (n+1)-th,
// (2n+1)-th ... occurrence is written. Counts are process-wide per site.
#pragma once

#include <atomic>
#include <cstdint>

namespace vlplayer {

class EveryN {
public:
    explicit constexpr EveryN(uint64_t n) : m_n(n) {}
    bool hit() { return m_count.fetch_add(1, std::memory_order_relaxed) % m_n == 0; }

private:
    const uint64_t m_n;
    std::atomic<uint64_t> m_count{0};
};

}  // namespace vlplayer
