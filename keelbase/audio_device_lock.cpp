#include "keelbase/audio_device_lock.h"

#include <mutex>
#include <utility>
#include <vector>

namespace RV {

namespace {

struct State {
    std::timed_mutex device;
    std::mutex handedMutex;
    std::vector<std::function<void()>> handed;  // guarded by handedMutex
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void AudioDeviceLock::lock() { state().device.lock(); }

bool AudioDeviceLock::lockFor(std::chrono::milliseconds limit) { return state().device.try_lock_for(limit); }

void AudioDeviceLock::unlock() {
    State& s = state();
    for (;;) {
        for (;;) {
            std::vector<std::function<void()>> work;
            {
                std::lock_guard<std::mutex> lock(s.handedMutex);
                work.swap(s.handed);
            }
            if (work.empty()) break;
            for (auto& w : work) w();
        }
        s.device.unlock();
        // Work handed over between the last drain and the release found the
        // lock taken: run it unless another holder has come, who will.
        {
            std::lock_guard<std::mutex> lock(s.handedMutex);
            if (s.handed.empty()) return;
        }
        if (!s.device.try_lock()) return;
    }
}

bool AudioDeviceLock::runUnderLock(std::function<void()> work, std::chrono::milliseconds limit) {
    State& s = state();
    if (s.device.try_lock_for(limit)) {
        work();
        unlock();
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(s.handedMutex);
        s.handed.push_back(std::move(work));
    }
    // The holder may have let go between the wait and the hand-over: then
    // run it now.
    if (s.device.try_lock()) unlock();
    return false;
}

}  // namespace RV
