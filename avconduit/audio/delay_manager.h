// Delay estimation for the audio jitter buffer: DelayManager keeps a
// histogram of packet inter-arrival times (Q30 fractions, bins 0..64 packets)
// and derives the base and target levels; DelayPeakDetector spots recurring
// delay peaks and raises the target while they recur; BufferLevelFilter
// smooths the observed buffer level (Q8 packets).
//
// Not thread safe: the jitter buffer calls all three under its own lock.
// Wall-clock time comes from MediaClock, so tests move it by hand.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace RVAudioEngine {

class DelayPeakDetector {
public:
    struct Peak {
        int32_t periodMs;
        int32_t heightPackets;
    };
    static constexpr size_t kMaxPeaks = 8;

    DelayPeakDetector();
    virtual ~DelayPeakDetector();
    virtual void reset();
    virtual void setPacketLengthMs(int ms);
    virtual bool inPeakMode() const;
    virtual int highestPeak() const;
    virtual int longestPeakPeriod() const;
    virtual bool update(int iatPackets, int targetPackets);
    virtual void addElapsed(int ms);

    size_t peakCount() const { return m_peaks.size(); }
    int threshold() const { return m_threshold; }

private:
    std::deque<Peak> m_peaks;  // oldest first
    bool m_peakFound = false;
    int32_t m_threshold = 0;
    int64_t m_elapsedMs = -1;
    int64_t m_lastPeakTimeMs = -1;
};

class DelayManager {
public:
    static constexpr int kBins = 65;
    static constexpr int kMaxDelayMs = 700;

    explicit DelayManager(int maxPackets);
    ~DelayManager();

    int updateHistogram(uint32_t sequence, uint64_t timestamp, uint64_t arrivalMs);
    void reset();
    int setPacketLengthMs(int ms);
    int baseLevel() const { return m_baseLevel; }
    void levelLimits(int* lower, int* higher) const;
    void markArrival();
    void advanceClock(int ms);

    // For inspection: the target level in Q8 packets, the measured packet
    // length, the histogram (Q30) and the last inter-arrival count.
    int targetLevel() const { return m_targetLevel; }
    int packetLengthMs() const { return m_packetLengthMs; }
    const std::vector<int32_t>& histogram() const { return m_histogram; }
    int lastIatPackets() const { return m_lastIatPackets; }
    DelayPeakDetector& peakDetector() { return *m_peakDetector; }

private:
    uint64_t m_lastTimestamp = 0;
    int32_t m_lastSequence = 0;
    uint64_t m_lastArrivalMs = 0;
    bool m_started = false;
    std::vector<int32_t> m_histogram;
    int32_t m_maxPackets;
    int32_t m_baseLevel = 4;
    int32_t m_targetLevel = 1024;
    int32_t m_maxDelayMs = kMaxDelayMs;
    int32_t m_packetLengthMs = 0;
    int32_t m_forgetFactor = 0;  // Q15
    int32_t m_lastIatPackets = -1;
    std::shared_ptr<DelayPeakDetector> m_peakDetector;
};

class BufferLevelFilter {
public:
    BufferLevelFilter();
    virtual ~BufferLevelFilter();
    virtual void reset();
    virtual void update(int bufferPackets, int stretched, int packetLength);
    virtual void setTargetLevel(int targetPackets);
    virtual int filteredLevel() const;
    virtual int levelFactor() const;
    virtual int excessPackets(int limit) const;

private:
    int32_t m_levelFactor = 253;    // Q8
    int32_t m_filteredLevel = 0;    // Q8 packets
};

}  // namespace RVAudioEngine
