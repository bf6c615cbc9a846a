// The capture loops' sleep, behind a seam. The loops read time from
// MediaClock; tests replace both, so a loop paced in seconds runs on a clock
// that moves only when the loop sleeps and needs no real waiting.
//
// Thread safety: the source is an atomic; any thread may sleep while another
// replaces it.
#pragma once

#include <cstdint>

namespace RVMediaLibrary {

class CaptureTiming {
public:
    typedef void (*SleepFn)(uint32_t ms);

    static void sleepMs(uint32_t ms);
    // Null restores the real sleep. Meant for tests.
    static void setSleep(SleepFn fn);

    // How long a loop waits on a device before it looks at its running flag
    // again, and how long a loop without a device rests between looks.
    static constexpr int kDeviceWaitMs = 50;
    static constexpr int kIdleRestMs = 20;
    // A camera that failed is opened again at most this often after its
    // last open (the device layer's own frame wait is as long), and one
    // silent this long counts as frozen: far beyond the slowest frame a dark
    // scene makes a camera take.
    static constexpr int kReopenIntervalMs = 1000;
    static constexpr int kFrozenAfterMs = 5000;
    // Each further attempt in a row that brings no frame (an open that
    // fails, or a device that opens and then fails or stays silent, as a
    // capture card without a signal) doubles the wait between opens, up to
    // this.
    static constexpr int kMaxReopenIntervalMs = 60000;
};

}  // namespace RVMediaLibrary
