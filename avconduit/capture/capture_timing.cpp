/*
 * Sends each sleep to the installed function, or to the system sleep when none is set; the pointer
 * is loaded once per call, so a reset to null can't fall between check and call.
 */
#include "avconduit/capture/capture_timing.h"

#include <atomic>

#include "keelbase/system_util.h"

namespace RVMediaLibrary {

namespace {
std::atomic<CaptureTiming::SleepFn> g_sleep{nullptr};
}

void CaptureTiming::sleepMs(uint32_t ms) {
    const SleepFn fn = g_sleep.load(std::memory_order_acquire);
    if (fn) {
        fn(ms);
    } else {
        RV::SystemUtil::sleep(ms);
    }
}

void CaptureTiming::setSleep(SleepFn fn) { g_sleep.store(fn, std::memory_order_release); }

}  // namespace RVMediaLibrary
