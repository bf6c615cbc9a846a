// How long an end-to-end test waits for a start to reach its first picture.
#pragma once

#include "player/game_play_manager.h"

namespace e2etest {

// From the start request to the first picture on the screen: the session
// gives the start proper (up to AV ready) and then the first picture each its
// hard time-out, so a start that is merely slow ends within twice that; the
// margin is for a loaded machine. A start that fails ends sooner with its
// toast, which the waiting test then reports.
inline const int kStartWaitMs = static_cast<int>(2 * SessionTimings{}.hardTimeout.count()) + 15000;

}  // namespace e2etest
