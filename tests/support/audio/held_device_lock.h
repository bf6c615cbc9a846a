// The process's sound device lock held by a thread of its own, as an open
// blocked in the sound server holds it, until the test lets it go (work handed
// over to the holder meanwhile runs on that thread as it lets go); and a count
// of SDL's audio threads, which shows whether a device is still open.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "keelbase/audio_device_lock.h"
#include "support/thread_names.h"

namespace audiotest {

// SDL's audio threads (one per open device) of this process.
inline int sdlAudioThreads() {
    const auto names = vltest::threadNames();
    return int(std::count_if(names.begin(), names.end(),
                             [](const std::string& name) { return name.rfind("SDLAudio", 0) == 0; }));
}

class HeldDeviceLock {
public:
    HeldDeviceLock() {
        std::promise<void> held;
        std::future<void> isHeld = held.get_future();
        m_thread = std::thread([this, &held] {
            RV::AudioDeviceLock::lock();
            held.set_value();
            m_release.get_future().wait();
            RV::AudioDeviceLock::unlock();
        });
        isHeld.wait();
    }
    ~HeldDeviceLock() { letGo(); }
    HeldDeviceLock(const HeldDeviceLock&) = delete;
    HeldDeviceLock& operator=(const HeldDeviceLock&) = delete;

    // Returns once the holder has let go and run what was handed to it.
    void letGo() {
        if (!m_thread.joinable()) return;
        m_release.set_value();
        m_thread.join();
    }

    // Runs `close` on a thread of its own while the lock is held: true when
    // it returned within the close's bound and a margin for a loaded
    // machine; otherwise the lock is let go so that it can end, and false.
    bool closesWithinItsBound(const std::function<void()>& close) {
        auto closing = std::async(std::launch::async, close);
        const bool returned =
            closing.wait_for(RV::AudioDeviceLock::kCloseWait + std::chrono::seconds(10)) == std::future_status::ready;
        if (!returned) {
            letGo();
            closing.wait();
        }
        return returned;
    }

private:
    std::promise<void> m_release;
    std::thread m_thread;
};

}  // namespace audiotest
