#include "keelbase/sync.h"

#include <chrono>

namespace RV {

bool Semaphore::post() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count >= kMaxCount) return false;
        ++m_count;
    }
    m_cond.notify_one();
    return true;
}

int Semaphore::wait(uint32_t timeoutMs) {
    return waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

int Semaphore::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cond.wait_until(lock, deadline, [this] { return m_count > 0; })) return 1;
    --m_count;
    return 0;
}

int Semaphore::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_count > 0; });
    --m_count;
    return 0;
}

}  // namespace RV
