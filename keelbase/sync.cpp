#include "keelbase/sync.h"

#include <chrono>

namespace RV {

namespace {

// Rounds (a few microseconds) a waiter without a time limit spins for a count
// before it blocks: a task loop that has just emptied its lists usually gets
// its next post sooner than a sleep and a wake-up take, and a post to a
// blocked waiter costs the poster a system call.
constexpr int kSpinRounds = 200;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

bool Semaphore::post() {
    int32_t old = m_count.load(std::memory_order_relaxed);
    do {
        if (old >= static_cast<int32_t>(kMaxCount)) return false;
    } while (!m_count.compare_exchange_weak(old, old + 1, std::memory_order_release,
                                            std::memory_order_relaxed));
    if (old < 0) {
        // A waiter is blocked, or about to block: hand it this count.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_wakeups;
        }
        m_cond.notify_one();
    }
    return true;
}

bool Semaphore::tryTake() {
    int32_t old = m_count.load(std::memory_order_relaxed);
    while (old > 0) {
        if (m_count.compare_exchange_weak(old, old - 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

int Semaphore::block(const std::chrono::steady_clock::time_point* deadline) {
    // Either takes a count that arrived meanwhile or counts this waiter in.
    if (m_count.fetch_sub(1, std::memory_order_acquire) > 0) return 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    auto handed = [this] { return m_wakeups > 0; };
    if (deadline && !m_cond.wait_until(lock, *deadline, handed)) {
        // Timed out: leave unless a post has already counted on this waiter;
        // that post adds its wake-up under this lock right after.
        int32_t old = m_count.load(std::memory_order_relaxed);
        while (old < 0) {
            if (m_count.compare_exchange_weak(old, old + 1, std::memory_order_relaxed)) return 1;
        }
    }
    m_cond.wait(lock, handed);
    --m_wakeups;
    return 0;
}

int Semaphore::wait(uint32_t timeoutMs) {
    return waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

int Semaphore::waitUntil(std::chrono::steady_clock::time_point deadline) {
    if (tryTake()) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return 1;
    return block(&deadline);
}

int Semaphore::wait() {
    for (int i = 0; i < kSpinRounds; ++i) {
        if (tryTake()) return 0;
        cpuRelax();
    }
    return block(nullptr);
}

}  // namespace RV
