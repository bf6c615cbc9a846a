// Drives an AudioJitterBuffer through a network scenario on simulated time:
// real Opus packets sent every 10 ms, delivered after a seeded jitter, some
// lost, some held back by a stall and released at once; the manual render
// clock ticks every 10 ms of the hand-moved wall clock. Records every device
// period and, per packet, arrival and first playout.
#pragma once

#include <cstdint>
#include <vector>

#include "support/audio/audio_signal.h"

namespace audiotest {

struct ScenarioConfig {
    int packets = 500;      // after the calibration packet
    int jitterMs = 0;       // each arrival delayed by 0..jitterMs
    double lossRate = 0;    // share of packets never delivered
    int stallAtMs = -1;     // packets sent in [stallAt, stallAt + stallMs)
    int stallMs = 0;        //   arrive together at its end
    uint32_t seed = 1;
    int tailMs = 200;       // simulated time after the last send
};

struct ScenarioStep {
    uint64_t tMs;      // simulated time of the period
    bool silent;       // all samples zero
    double snrDb;      // against the 1 kHz sine (when not silent)
    size_t queued;     // packets queued after the period
    int higherLimit;   // Q8 packets
    int targetLevel;   // Q8 packets
};

struct ScenarioResult {
    std::vector<ScenarioStep> steps;
    std::vector<bool> lost;               // per sent packet (index 1..packets)
    std::vector<int64_t> arrivalToPlayMs; // per delivered packet that was played
    int stallEndMs = -1;
};

// `stream` holds the calibration packet at index 0, then the packets.
ScenarioResult runJitterScenario(const ScenarioConfig& config, const EncodedStream& stream);

}  // namespace audiotest
