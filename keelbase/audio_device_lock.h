// One lock for every sound device the process opens or closes, whichever
// library does it: the client's playout, and the media library's render clock,
// microphone and mixing player all go through SDL, whose table of open devices
// is not safe against an open and a close (or two opens) at the same time: a
// close frees a device that an open is still looking at, and two opens can take
// one id. The lock lives here, in the base library both load, so the process
// has one of it: each library keeps its own code and neither depends on the
// other.
//
// Opens may block in the sound server for a long time, so waits are bounded:
// an open gives up after its limit and reports a failure, and a close that
// cannot wait is handed to the holder, who runs it before it lets go (the
// caller pauses the device first, so nothing plays meanwhile).
//
// Threads: any. Never take it while holding a lock that a device's callback
// takes: a close waits for the callback, and the holder runs handed-over
// closes.
#pragma once

#include <chrono>
#include <functional>

#include "keelbase/keelbase_export.h"

namespace RV {

class KEELBASE_API AudioDeviceLock {
public:
    // How long an open waits for the lock before it fails: longer than a
    // sound server's usual connect, short enough that a user's pick behind a
    // blocked open is told it failed.
    static constexpr std::chrono::milliseconds kOpenWait{5000};
    // How long a close waits before it hands the device over to the holder:
    // short, since closes run on threads that must not stall (the UI
    // thread, a game's teardown).
    static constexpr std::chrono::milliseconds kCloseWait{200};

    static void lock();
    // False when the lock stayed taken for `limit`.
    static bool lockFor(std::chrono::milliseconds limit);
    // Runs the work handed over meanwhile, then lets go.
    static void unlock();
    // Runs `work` under the lock: now, when it comes free within `limit`;
    // else the holder runs it as it lets go. True when it ran now.
    static bool runUnderLock(std::function<void()> work, std::chrono::milliseconds limit);
};

// Holds the lock for a scope.
class KEELBASE_API AudioDeviceLockGuard {
public:
    AudioDeviceLockGuard() { AudioDeviceLock::lock(); }
    ~AudioDeviceLockGuard() { AudioDeviceLock::unlock(); }
    AudioDeviceLockGuard(const AudioDeviceLockGuard&) = delete;
    AudioDeviceLockGuard& operator=(const AudioDeviceLockGuard&) = delete;
};

}  // namespace RV
