// How long an audio device or stream that failed waits before the next
// attempt to open it: `base` after the first failure in a row, doubled for
// each further one, at most `max`. The remote sound's playout (an SDL output
// device) and the system mix (a stream of the sound server) both wait so, so
// a machine without sound, or a sound server that stays away, is not tried
// (and logged) every few seconds for a whole session.
//
// Header only: the audio engine depends on nothing of ours, and the client's
// playout, which does not link the engine, uses the same rule.
#pragma once

#include <algorithm>
#include <chrono>

namespace RVAudioEngine {

struct ReopenBackoff {
    std::chrono::milliseconds base{3000};
    std::chrono::milliseconds max{60000};

    // The wait after `failures` failures in a row (1: the first).
    std::chrono::milliseconds waitAfter(int failures) const {
        std::chrono::milliseconds wait = base;
        for (int i = 1; i < failures && wait > std::chrono::milliseconds::zero() && wait < max; ++i) wait *= 2;
        return std::min(wait, max);
    }
};

}  // namespace RVAudioEngine
