/*
 * Estimates how many packets the jitter buffer should hold from how unevenly they arrive.
 * updateHistogram turns the gap between arrivals into a count of packets, ages the histogram and
 * adds the new count, then reads the base level from its tail. The peak detector may raise the
 * target above that base, and caps for delay and capacity follow. levelLimits derives the working
 * band from the result. Arrivals are counted only once a packet length is known, either measured
 * from timestamps or set. The level filter shares no state with this and smooths the packet counts
 * it is given.
 */
#include "avconduit/audio/delay_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "avconduit/common/media_clock.h"
#include "keelbase/log.h"

namespace RVAudioEngine {

namespace {
constexpr const char* kTag = "AudioEngine";
constexpr int32_t kQ30One = 1 << 30;
// Just under 0.05 in Q30: the base level leaves less than 5 % of arrivals above it.
constexpr int64_t kBaseLevelTail = 53687091;

int64_t nowMs() {
    return static_cast<int64_t>(RVMediaLibrary::MediaClock::wallMs());
}
}  // namespace

// ---- DelayPeakDetector ----

DelayPeakDetector::DelayPeakDetector() = default;

DelayPeakDetector::~DelayPeakDetector() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "jitterBuffer ~DelayPeakDetector");
}

// The time of the last peak becomes now, not -1, so the first peak after a reset is stored with a
// period counted from the reset. The threshold is kept.
void DelayPeakDetector::reset() {
    m_elapsedMs = -1;
    m_peakFound = false;
    m_peaks.clear();
    m_lastPeakTimeMs = nowMs();
}

void DelayPeakDetector::setPacketLengthMs(int ms) {
    // Integer division: 20 ms packets give a threshold of 3 packets, 60 ms packets give 1.
    if (ms > 0) m_threshold = 78 / ms;
}

bool DelayPeakDetector::inPeakMode() const {
    return m_peakFound;
}

int DelayPeakDetector::highestPeak() const {
    int best = -1;
    for (const Peak& p : m_peaks) best = std::max(best, static_cast<int>(p.heightPackets));
    return best;
}

int DelayPeakDetector::longestPeakPeriod() const {
    int best = -1;
    for (const Peak& p : m_peaks) best = std::max(best, static_cast<int>(p.periodMs));
    return best;
}

void DelayPeakDetector::addElapsed(int ms) {
    m_elapsedMs += ms;
}

// A peak within 10 s of the last one is stored with its period; one within 20 s only restarts the
// timing; a later one clears the history. The unsigned casts send a clock that stepped back to
// that last case too.
bool DelayPeakDetector::update(int iatPackets, int targetPackets) {
    const int64_t now = nowMs();
    if (m_lastPeakTimeMs != -1) m_elapsedMs = now - m_lastPeakTimeMs;
    const bool isPeak =
        iatPackets > targetPackets + m_threshold || iatPackets > 2 * targetPackets;
    if (isPeak) {
        if (m_elapsedMs == -1) {
            m_elapsedMs = 0;
            m_lastPeakTimeMs = now;
        } else if (static_cast<uint64_t>(m_elapsedMs) <= 10000) {
            m_peaks.push_back(Peak{static_cast<int32_t>(now - m_lastPeakTimeMs), iatPackets});
            while (m_peaks.size() > kMaxPeaks) m_peaks.pop_front();
            m_elapsedMs = 0;
            m_lastPeakTimeMs = now;
        } else if (static_cast<uint64_t>(m_elapsedMs) <= 20000) {
            m_elapsedMs = 0;
            m_lastPeakTimeMs = now;
        } else {
            reset();
        }
    }
    // With stored periods of 400 and 600 ms, peak mode lasts until 1200 ms have passed since the
    // last peak.
    m_peakFound = m_peaks.size() >= 2 && m_elapsedMs <= 2 * static_cast<int64_t>(longestPeakPeriod());
    return m_peakFound;
}

// ---- DelayManager ----

DelayManager::DelayManager(int maxPackets)
    : m_histogram(kBins, 0),
      m_maxPackets(maxPackets),
      m_peakDetector(std::make_shared<DelayPeakDetector>()) {}

DelayManager::~DelayManager() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "jitterBuffer ~DelayManager");
}

int DelayManager::updateHistogram(uint32_t sequence, uint64_t timestamp, uint64_t arrivalMs) {
    if (!m_started) {
        m_started = true;
        m_lastArrivalMs = static_cast<uint64_t>(nowMs());
        m_lastTimestamp = timestamp;
        m_lastSequence = static_cast<int32_t>(sequence);
        return 0;
    }
    const uint16_t seq16 = static_cast<uint16_t>(sequence);
    const uint16_t lastSeq16 = static_cast<uint16_t>(m_lastSequence);
    if (static_cast<uint32_t>(timestamp) > static_cast<uint32_t>(m_lastTimestamp) &&
        seq16 > lastSeq16) {
        // Timestamps 1000 and 1040 with sequences 5 and 7 give 20 ms. The sequence test above also
        // keeps the divisor from being zero.
        const double span = std::fabs(static_cast<double>(timestamp) - static_cast<double>(m_lastTimestamp));
        const double seqs = static_cast<double>(static_cast<uint32_t>(sequence - static_cast<uint32_t>(m_lastSequence)));
        m_packetLengthMs = static_cast<int32_t>(span / seqs);
    }
    const uint64_t iat = arrivalMs - m_lastArrivalMs;
    if (m_packetLengthMs > 0) {
        // A huge value (an arrival before the last one wraps) only needs to
        // survive the clamp to the top bin.
        int64_t iatPackets = static_cast<int64_t>(
            std::min<uint64_t>(iat / static_cast<uint64_t>(m_packetLengthMs), 1u << 20));
        // Lost packets explain part of the gap: sequence 5 to 8 after three packet lengths counts
        // as 3 - 2 = 1. A late packet, 7 after 8, adds 2 instead.
        if (static_cast<int>(seq16) > static_cast<int>(lastSeq16) + 1) {
            iatPackets = std::max<int64_t>(0, iatPackets - (seq16 - lastSeq16 - 1));
        } else if (seq16 <= lastSeq16) {
            iatPackets += lastSeq16 - seq16 + 1;
        }
        iatPackets = std::clamp<int64_t>(iatPackets, 0, kBins - 1);
        m_lastIatPackets = static_cast<int32_t>(iatPackets);

        int64_t sum = 0;
        for (int32_t& bin : m_histogram) {
            bin = static_cast<int32_t>((static_cast<int64_t>(m_forgetFactor) * bin) >> 15);
            sum += bin;
        }
        // While the forget factor is 0 the old bins age to nothing, so the first measured arrival
        // carries the whole weight of 1.0.
        m_histogram[iatPackets] += (32768 - m_forgetFactor) << 15;
        // The aged bins plus the new weight must total exactly 1.0 (Q30);
        // rounding in the ageing leaves a small excess, spread over the bins.
        int64_t excess = sum - (static_cast<int64_t>(m_forgetFactor) << 15);
        for (int32_t& bin : m_histogram) {
            if (excess == 0) break;
            const int64_t c = std::min<int64_t>(std::llabs(excess), bin >> 4);
            if (excess > 0) {
                bin -= static_cast<int32_t>(c);
                excess -= c;
            } else {
                bin += static_cast<int32_t>(c);
                excess += c;
            }
        }
        // Rises 0, 8187, 14327 and settles at 32745, so early arrivals shape the histogram quickly
        // and later ones move it slightly.
        m_forgetFactor += (32748 - m_forgetFactor) >> 2;

        // s is the share of arrivals above bin i. With 0.9 in bin 1, 0.07 in bin 2 and 0.03 in bin
        // 3, it falls to 0.1, then 0.03, and the base level is 2. The result is at least 1.
        int64_t s = static_cast<int64_t>(kQ30One) - m_histogram[0];
        int i = 0;
        do {
            s -= m_histogram[i + 1];
            ++i;
        } while (s > kBaseLevelTail && i < kBins - 1);
        m_baseLevel = i;

        int target = m_baseLevel;
        if (m_peakDetector->update(static_cast<int>(iatPackets), m_baseLevel) &&
            m_peakDetector->highestPeak() > target)
            target = m_peakDetector->highestPeak();
        target = std::max(target, 1) * 256;
        // At 20 ms the delay cap is 700 * 256 / 20 = 8960, or 35 packets. The next cap is three
        // quarters of m_maxPackets in Q8. The floor of one packet comes last so that no cap can
        // undercut it.
        target = std::min(target, (m_maxDelayMs * 256) / m_packetLengthMs);
        target = std::min(target, m_maxPackets * 192);
        target = std::max(target, 256);
        m_targetLevel = target;
    }
    m_lastArrivalMs = arrivalMs;
    m_lastTimestamp = timestamp;
    m_lastSequence = static_cast<int32_t>(sequence);
    return 0;
}

void DelayManager::reset() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "jitterBuffer DelayManager reset");
    m_started = false;
    m_packetLengthMs = 0;
    m_peakDetector->reset();
    // Halving weights from bin 0: 0x2001, 0x1000, ... down to 1, each << 16,
    // totalling exactly 1.0 in Q30.
    uint16_t v = 0x4002;
    for (int32_t& bin : m_histogram) {
        v = static_cast<uint16_t>(v >> 1);
        bin = static_cast<int32_t>(v) << 16;
    }
    m_baseLevel = 4;
    m_targetLevel = 1024;
    m_forgetFactor = 0;
    m_lastArrivalMs = static_cast<uint64_t>(nowMs());
}

int DelayManager::setPacketLengthMs(int ms) {
    if (ms < 1) return -1;
    m_packetLengthMs = ms;
    m_peakDetector->setPacketLengthMs(ms);
    // Unless markArrival or a first packet sets this again, the next gap is measured from zero and
    // lands in the top bin.
    m_lastArrivalMs = 0;
    return 0;
}

void DelayManager::levelLimits(int* lower, int* higher) const {
    // With base 4, target 1024 and 20 ms packets the window is 512, so the limits are 768 and
    // 1280. An unknown length gives a very wide window instead of a division by zero.
    const int window =
        m_packetLengthMs == 0 ? 0x7fff : std::max(m_baseLevel, 3) * 2560 / m_packetLengthMs;
    const int lo = m_targetLevel * 3 / 4;
    if (lower) *lower = lo;
    if (higher) *higher = std::max(m_targetLevel, lo + window);
}

void DelayManager::markArrival() {
    m_lastArrivalMs = static_cast<uint64_t>(nowMs());
}

void DelayManager::advanceClock(int ms) {
    m_peakDetector->addElapsed(ms);
}

// ---- BufferLevelFilter ----

BufferLevelFilter::BufferLevelFilter() = default;
BufferLevelFilter::~BufferLevelFilter() = default;

void BufferLevelFilter::reset() {
    m_levelFactor = 253;
    m_filteredLevel = 0;
}

// The weight on whole packets already yields Q8: at factor 253, four packets lift the level from 0
// to 12, then to 23. Stretched audio is taken off at once, and packetLength must be in the same
// unit as stretched.
void BufferLevelFilter::update(int bufferPackets, int stretched, int packetLength) {
    m_filteredLevel = (256 - m_levelFactor) * bufferPackets + ((m_levelFactor * m_filteredLevel) >> 8);
    if (stretched != 0 && packetLength > 0)
        m_filteredLevel = std::max(0, m_filteredLevel - (stretched * 256) / packetLength);
}

void BufferLevelFilter::setTargetLevel(int targetPackets) {
    if (targetPackets <= 1)
        m_levelFactor = 251;
    else if (targetPackets <= 3)
        m_levelFactor = 252;
    else if (targetPackets <= 7)
        m_levelFactor = 253;
    else
        m_levelFactor = 254;
}

int BufferLevelFilter::filteredLevel() const {
    return m_filteredLevel;
}

int BufferLevelFilter::levelFactor() const {
    return m_levelFactor;
}

// Counts a started packet as a full one unless it is under 10/256: level 1600 against limit 1024
// gives 3.
int BufferLevelFilter::excessPackets(int limit) const {
    int c = 0;
    while (m_filteredLevel - 256 * c > 0 && m_filteredLevel - limit - 256 * c >= 10) ++c;
    return c;
}

}  // namespace RVAudioEngine
