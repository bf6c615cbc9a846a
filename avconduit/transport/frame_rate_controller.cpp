/*
 * Chooses a frame rate the decoder can keep up with from its own statistics: a filled decode cache
 * lowers the target, an empty one lets it climb back towards the configured rate. Each call works
 * from the target and counters left by the previous one, so the calls must come in report order.
 * Nothing here takes a lock.
 */
#include "avconduit/transport/frame_rate_controller.h"

#include <algorithm>
#include <string>

#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

constexpr size_t kHistoryLength = 3;
constexpr int kLowestMinFrameRate = 15;
constexpr int kLagsBeforeAverage = 2;

// A missing key reads as 0, which for the decode rate means the same as no measurement.
int valueOf(const std::map<uint16_t, uint16_t>& stats, uint16_t key) {
    auto it = stats.find(key);
    return it == stats.end() ? 0 : it->second;
}

}  // namespace

uint32_t DecodeFrameRateController::calculateAverageDecodeFrameRate() {
    if (fpsHistory.empty()) return 0;
    std::string text;
    int64_t sum = 0;
    for (int32_t fps : fpsHistory) {
        sum += fps;
        text += std::to_string(fps) + ",";
    }
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "calculateAverageDecodeFrameRate %s", text.c_str());
    return static_cast<uint32_t>(sum / static_cast<int64_t>(fpsHistory.size()));
}

int DecodeFrameRateController::getFrameControlTargetFrameRate(
    int configFrameRate, const std::map<uint16_t, uint16_t>& decodeStatistics) {
    // The first call only sets the baseline; -1 tells the caller to change nothing.
    if (m_lastTargetFrameRate == 0) {
        m_lastTargetFrameRate = configFrameRate;
        return -1;
    }
    const int minFrameRate = std::max(configFrameRate / 2, kLowestMinFrameRate);
    const int cache = valueOf(decodeStatistics, kDecodeCacheCount);
    const int decodeFps = valueOf(decodeStatistics, kDecodeFps);
    const int decodeCost = valueOf(decodeStatistics, kDecodeCost);

    // Without a decode rate the target returns to the configured one, and the history and counters
    // stay as they are.
    int target = configFrameRate;
    if (decodeFps != 0) {
        target = m_lastTargetFrameRate;
        fpsHistory.push_back(decodeFps);
        while (fpsHistory.size() > kHistoryLength) fpsHistory.pop_front();

        if (cache == 0) {
            m_holdCount = 0;
            m_LagCount = 0;
            if (m_lastTargetFrameRate < configFrameRate && m_lastTargetFrameRate <= decodeFps) {
                // Climbs halfway to the measured rate, by at least 1: from 20 with 26 decoded to
                // 23, from 20 with 20 decoded to 21.
                target = std::max(m_lastTargetFrameRate + 1, (decodeFps + m_lastTargetFrameRate) / 2);
            }
        } else {
            if (cache <= 2) {
                target -= 1;
            } else if (cache <= 4) {
                target -= 2;
            } else if (m_holdCount < 1 || cache > m_lastCacheCount) {
                // A deep cache steps down hard once, then holds two reports
                // unless it keeps growing, so one burst is not punished twice.
                m_holdCount = 2;
                target -= cache <= 8 ? 3 : (cache <= 16 ? 5 : 7);
            }
            m_holdCount -= 1;
            m_LagCount += 1;
            // The third lagging report without an empty cache between them swaps the step for the
            // average of the last three decode rates: 22, 20 and 18 give 20.
            if (m_LagCount > kLagsBeforeAverage) {
                m_LagCount = 0;
                target = std::max(minFrameRate,
                                  static_cast<int>(calculateAverageDecodeFrameRate()));
            }
        }
        if (target < minFrameRate) {
            RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO,
                         "getFrameControlTargetFrameRate targetFrameRate <= minFrameRate "
                         "targetFrameRate %d,decodeFps %d, decodeCacheCount %d, decodeCost %d "
                         "configFrameRate %d, m_lastTargetFrameRate %d minFrameRate %d "
                         "m_lastCacheCount %d",
                         minFrameRate, decodeFps, cache, decodeCost, configFrameRate,
                         m_lastTargetFrameRate, minFrameRate, m_lastCacheCount);
            target = minFrameRate;
        }
        // The cap comes after the floor so that it wins: with a configured rate of 10 the floor is
        // 15, yet the target ends at 10.
        target = std::min(target, configFrameRate);
        m_lastCacheCount = cache;
    }
    if (target != m_lastTargetFrameRate) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO,
                     "getFrameControlTargetFrameRate targetFrameRate %d,decodeFps %d, "
                     "decodeCacheCount %d, decodeCost %d configFrameRate %d,m_lastTargetFrameRate "
                     "%d m_LagCount %d",
                     target, decodeFps, cache, decodeCost, configFrameRate, m_lastTargetFrameRate,
                     m_LagCount);
        m_lastTargetFrameRate = target;
        return target;
    }
    return -1;
}

}  // namespace RVMediaLibrary
