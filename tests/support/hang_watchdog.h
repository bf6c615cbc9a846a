// Ends the test program with a message when a scope is not left within a
// bound: a call that would hang for good fails by its name, at once, instead
// of at ctest's time-out with nothing said.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace vltest {

class HangWatchdog {
public:
    HangWatchdog(std::string what, int boundMs)
        : m_thread([this, what = std::move(what), boundMs] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_cv.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return m_done; })) {
                  std::fprintf(stderr, "FAILED: %s did not return within %d ms\n", what.c_str(), boundMs);
                  std::fflush(stderr);
                  std::_Exit(3);
              }
          }) {}
    ~HangWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    HangWatchdog(const HangWatchdog&) = delete;
    HangWatchdog& operator=(const HangWatchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;  // guarded by m_mutex
    std::thread m_thread;  // last: it reads the members above
};

}  // namespace vltest
