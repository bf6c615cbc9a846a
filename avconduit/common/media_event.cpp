/*
 * A mutex-guarded flag carries the signal and the condition variable only wakes sleepers, so a
 * set() that comes before wait() is not lost.
 */
#include "avconduit/common/media_event.h"

#include <chrono>

namespace RVMediaLibrary {

MediaEvent::MediaEvent(bool manualReset, bool initiallySignalled)
    : m_manualReset(manualReset), m_signalled(initiallySignalled) {}

MediaEvent::~MediaEvent() = default;

bool MediaEvent::set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = true;
    m_cond.notify_all();
    return true;
}

bool MediaEvent::wait(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_signalled) {
        if (timeoutMs < 0) {
            m_cond.wait(lock);
        } else {
            m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs));
        }
    }
    // Cleared under the lock that saw it set, so one set() releases one waiter.
    if (!m_manualReset) m_signalled = false;
    return true;
}

}  // namespace RVMediaLibrary
