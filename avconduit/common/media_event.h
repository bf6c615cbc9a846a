// The waitable event the library's worker threads sleep on.
//
// A wait returns only once the event is signalled: its time-out bounds each
// single sleep on the condition, not the wait, so a worker that loops on
// wait(5000) wakes exactly when its owner calls set(). With manualReset the
// event stays signalled after a wait; otherwise the wait clears it.
//
// Thread safety: any number of setters and waiters; m_mutex guards m_signalled.
#pragma once

#include <condition_variable>
#include <mutex>

namespace RVMediaLibrary {

class MediaEvent {
public:
    MediaEvent(bool manualReset, bool initiallySignalled);
    virtual ~MediaEvent();
    MediaEvent(const MediaEvent&) = delete;
    MediaEvent& operator=(const MediaEvent&) = delete;

    // Marks the event signalled and wakes every waiter. Returns true.
    bool set();
    // Blocks until the event is signalled; -1 sleeps on the condition without
    // a limit, another value sleeps at most that long before looking again.
    // Returns true.
    bool wait(int timeoutMs);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    const bool m_manualReset;
    bool m_signalled;
};

}  // namespace RVMediaLibrary
