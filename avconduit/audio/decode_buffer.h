// The PCM of the packet being played, handed out one render step at a time.
// Positions count 16-bit samples across channels; times are media ms.
//
// Not thread safe: owned by the jitter buffer, used under its lock.
#pragma once

#include <cstdint>
#include <vector>

namespace RVAudioEngine {

class DecodeBuffer {
public:
    void setFormat(int channels, int sampleRate);
    // The block to decode into and its capacity in samples (50 ms of audio).
    int16_t* writeBlock(int* capacitySamples);
    void load(int decodedBytes, uint64_t timestamp, int stepMs);
    void advanceTo(int stepBytes, uint64_t clock, int stepMs);
    uint32_t endTimestamp() const;
    // The samples of the step at `clock`, or null when they lie past what
    // was decoded (the buffer is then emptied).
    const int16_t* readStep(int stepBytes, uint64_t clock, int stepMs);
    int remainingSamplesPerChannel() const;
    bool hasUnread() const { return m_read < m_end; }
    void reset();

    uint64_t nextTimestamp() const { return m_nextTimestamp; }
    uint64_t stepTimestamp() const { return m_stepTimestamp; }
    int frameDurationMs() const { return m_frameDurationMs; }
    int stepsPerFrame() const { return m_stepsPerFrame; }
    int capacitySamples() const { return m_capacity; }

private:
    void makeReady();
    int bytesPerMs() const;
    int stepIndex(uint64_t clock, int stepMs) const;

    int m_channels = 0;
    int m_sampleRate = 0;
    uint64_t m_stepTimestamp = 0;
    uint64_t m_nextTimestamp = 0;
    int m_frameDurationMs = 0;  // set by the first decoded packet, never cleared
    int m_stepsPerFrame = 0;
    int m_read = 0;
    int m_end = 0;
    std::vector<int16_t> m_block;
    int m_capacity = 0;
};

}  // namespace RVAudioEngine
