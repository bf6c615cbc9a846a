/*
 * Each reader loads one atomic pointer and uses the replacement it finds there, or the production
 * source when it is null. The setters store with release order to match the readers' acquire, so
 * data prepared before a source is installed is visible to the thread that calls it.
 */
#include "avconduit/common/media_clock.h"

#include <time.h>

#include <atomic>

#include "keelbase/date_time.h"
#include "keelbase/scheduled_task_center.h"
#include "keelbase/system_util.h"

namespace RVMediaLibrary {

namespace {

// Constant-initialised, so the clock is usable while other objects of the
// library are constructed at load.
std::atomic<MediaClock::ClockFn> g_wallClock{nullptr};
std::atomic<MediaClock::ClockFn> g_monotonicClock{nullptr};
std::atomic<RV::ScheduledTaskCenter*> g_timerCenter{nullptr};

}  // namespace

uint64_t MediaClock::wallMs() {
    // Loaded once, so a concurrent reset to null cannot come between the test and the call.
    const ClockFn clock = g_wallClock.load(std::memory_order_acquire);
    return clock ? clock() : RV::DateTime::currentTimeMillis();
}

uint64_t MediaClock::monotonicMs() {
    const ClockFn clock = g_monotonicClock.load(std::memory_order_acquire);
    return clock ? clock() : RV::SystemUtil::getCPUTime();
}

uint64_t MediaClock::monotonicCoarseMs() {
    const ClockFn clock = g_monotonicClock.load(std::memory_order_acquire);
    if (clock) return clock();
    struct timespec ts {};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return RV::SystemUtil::getCPUTime();
    // Both parts are widened before the arithmetic, and the nanoseconds round down: 12 s and
    // 345678901 ns give 12345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

RV::ScheduledTaskCenter* MediaClock::timerCenter() {
    RV::ScheduledTaskCenter* center = g_timerCenter.load(std::memory_order_acquire);
    // CDecodeDelayTracker asks again when it stops its timer, so the centre must stay the same
    // while a timer is armed.
    return center ? center : RV::ScheduledTaskCenter::getInstance();
}

void MediaClock::setWallClock(ClockFn clock) { g_wallClock.store(clock, std::memory_order_release); }

void MediaClock::setMonotonicClock(ClockFn clock) {
    g_monotonicClock.store(clock, std::memory_order_release);
}

void MediaClock::setTimerCenter(RV::ScheduledTaskCenter* center) {
    g_timerCenter.store(center, std::memory_order_release);
}

}  // namespace RVMediaLibrary
