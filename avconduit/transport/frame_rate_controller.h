// Turns the remote decoder's statistics into a target frame rate for the
// local video encoder: steps down while frames wait in the remote decoder,
// climbs back while they do not, and never goes below half the configured
// rate (at least 15).
//
// Owned by the transfer manager and called only from the link's receive
// thread: no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>

namespace RVMediaLibrary {

class DecodeFrameRateController {
public:
    // Decode statistics keys (a missing key reads as 0).
    static constexpr uint16_t kDecodeCacheCount = 1;
    static constexpr uint16_t kDecodeFps = 2;
    static constexpr uint16_t kDecodeCost = 3;

    // The new target frame rate, or -1 for no change. The first call only
    // takes `configFrameRate` as the current target.
    int getFrameControlTargetFrameRate(int configFrameRate,
                                       const std::map<uint16_t, uint16_t>& decodeStatistics);
    // The integer mean of the last (at most 3) decode rates; 0 without any.
    uint32_t calculateAverageDecodeFrameRate();

    int lastTargetFrameRate() const { return m_lastTargetFrameRate; }

private:
    int32_t m_lastTargetFrameRate = 0;
    int32_t m_holdCount = 0;
    int32_t m_lastCacheCount = 0;
    int32_t m_LagCount = 0;
    std::deque<int32_t> fpsHistory;
};

}  // namespace RVMediaLibrary
