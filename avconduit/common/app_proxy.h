// The process-wide link status of the media library: how many transport links
// are up (with listeners that hear of every change) and the media base time,
// the wall-clock millisecond from which encoders and the audio manager count
// their timestamps. One object exists from load to unload (instance()), shared
// by every engine handle.
//
// Thread safety: any thread may call anything. The link count and the base
// time are atomics; m_lock guards the listener list, and listeners are called
// with it held: removal waits for a notification in flight, so a listener must
// not add or remove listeners from inside notifyTransStatus, and no caller of
// OnTransStatusChange may hold a lock a listener takes. An unset base time is
// set by compare-exchange from 0, so threads that ask at the same moment all
// get the one value that won.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace RVMediaLibrary {

// Hears every change of the link count. Not owned by AppProxy.
class ITransStatusMonitor {
public:
    virtual void notifyTransStatus(bool up, int connectedCount) = 0;

protected:
    ~ITransStatusMonitor() = default;
};

class AppProxy {
public:
    static AppProxy& instance();

    AppProxy();
    ~AppProxy();
    AppProxy(const AppProxy&) = delete;
    AppProxy& operator=(const AppProxy&) = delete;

    // The base time; the first call after it was cleared sets it to the
    // current wall-clock milliseconds.
    uint64_t getMediaBaseTime();
    // Link count and base time back to 0 (every engine create and destroy);
    // the listeners stay. Returns the count before.
    int reset();
    // One link went up or down. The count may go below 0 when downs outnumber
    // ups; when it reaches 0 the base time is cleared, so the next session
    // starts a new time base. Every listener then hears (up, count).
    void OnTransStatusChange(bool up);
    // A listener added twice is held, and notified, twice.
    void AddTransStatusMonitor(ITransStatusMonitor* listener);
    // Removes every entry equal to `listener`.
    void RemoveTransStatusMonitor(ITransStatusMonitor* listener);
    bool isConnected() const;
    int connectedCount() const;

    static AppProxy s_theObj;

private:
    std::atomic<uint64_t> m_baseTimeMs{0};
    std::mutex m_lock;
    std::vector<ITransStatusMonitor*> m_monitors;
    std::atomic<int32_t> m_connectedCount{0};
};

}  // namespace RVMediaLibrary
