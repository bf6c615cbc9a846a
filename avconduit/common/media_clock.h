// The media library's one clock: every wall-clock and monotonic millisecond it
// reads, and the timer centre its periodic work is armed on, come from here.
//
// Production reads RV::DateTime::currentTimeMillis, RV::SystemUtil::getCPUTime
// and the base library's timer centre. Tests replace the sources (a hand-moved
// clock, a timer centre whose passes they run themselves) so that behaviour
// measured in seconds is tested without waiting for it.
//
// Thread safety: the sources are atomics; any thread may read the clock while
// another replaces a source.
#pragma once

#include <cstdint>

namespace RV {
class ScheduledTaskCenter;
}

namespace RVMediaLibrary {

class MediaClock {
public:
    typedef uint64_t (*ClockFn)();

    // Unix milliseconds.
    static uint64_t wallMs();
    // Milliseconds that never go backwards; timers run on this clock.
    static uint64_t monotonicMs();
    // The same clock read at the kernel's tick (a few ms coarse), for rules
    // checked on every received packet whose intervals are hundreds of ms:
    // a full read costs as much as a third of a packet's head decode on a
    // virtual machine. A replaced monotonic source replaces this one too.
    static uint64_t monotonicCoarseMs();
    // Where the library's timers are added and stopped.
    static RV::ScheduledTaskCenter* timerCenter();

    // Replace a source; null restores the production one. Meant for tests.
    static void setWallClock(ClockFn clock);
    static void setMonotonicClock(ClockFn clock);
    static void setTimerCenter(RV::ScheduledTaskCenter* center);
};

}  // namespace RVMediaLibrary
