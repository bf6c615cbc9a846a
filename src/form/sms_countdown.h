// The get-code buttons' countdown after a code was sent: its length and its
// tick. Tests replace the tick so they can drive the ticks themselves (one
// test pins the real values). UI thread only.
#pragma once

struct SmsCountdownTiming {
    int seconds = 60;
    int tickMs = 1000;
};

// The timing every countdown started from now on uses.
SmsCountdownTiming& smsCountdownTiming();
