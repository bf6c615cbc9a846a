// When a video receiver that drops predicted frames after a gap in frame ids
// asks its sender for a key frame.
//
// A predicted frame after a gap cannot be decoded, and every later one until
// a key frame is dropped too; a sender that makes key frames only on request
// would leave the picture frozen for good. So while frames are being dropped
// the sender is asked, at most once per interval: the first time one
// interval after the last frame taken, then once per interval for as long
// as the drops last. A frame taken (a key frame, or the next in order)
// starts the interval again.
//
// Not thread-safe: one receive thread owns each pacer. Times are the
// caller's monotonic milliseconds (MediaClock), so tests move them by hand.
#pragma once

#include <cstdint>

namespace RVMediaLibrary {

class KeyFramePacer {
public:
    static constexpr uint64_t kIntervalMs = 500;

    // A frame was taken at nowMs.
    void taken(uint64_t nowMs) {
        m_sinceMs = nowMs;
        m_started = true;
    }
    // A predicted frame was dropped at nowMs: true when the sender is to be
    // asked for a key frame now.
    bool dropped(uint64_t nowMs) {
        if (!m_started) {
            taken(nowMs);
            return false;
        }
        if (nowMs - m_sinceMs < kIntervalMs) return false;
        m_sinceMs = nowMs;
        return true;
    }

private:
    uint64_t m_sinceMs = 0;
    bool m_started = false;
};

}  // namespace RVMediaLibrary
