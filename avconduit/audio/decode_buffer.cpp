#include "avconduit/audio/decode_buffer.h"

#include <algorithm>
#include <cstring>

#include "keelbase/log.h"

namespace RVAudioEngine {

void DecodeBuffer::setFormat(int channels, int sampleRate) {
    m_channels = channels;
    m_sampleRate = sampleRate;
    makeReady();
}

void DecodeBuffer::makeReady() {
    m_capacity = std::max(0, m_sampleRate * m_channels / 100 * 5);
    // A new format may need a larger block than the first one had; a block
    // kept at the old size would be written past its end by the decoder.
    if (m_block.size() < static_cast<size_t>(m_capacity)) {
        m_block.assign(static_cast<size_t>(m_capacity), 0);
    } else if (!hasUnread()) {
        std::fill(m_block.begin(), m_block.end(), 0);
    }
}

int16_t* DecodeBuffer::writeBlock(int* capacitySamples) {
    makeReady();
    if (capacitySamples) *capacitySamples = m_capacity;
    return m_block.data();
}

int DecodeBuffer::bytesPerMs() const {
    return (m_sampleRate / 1000) * m_channels * 2;
}

void DecodeBuffer::load(int decodedBytes, uint64_t timestamp, int stepMs) {
    const int bytes = std::clamp(decodedBytes, 0, m_capacity * 2);
    m_stepTimestamp = timestamp;
    m_read = 0;
    m_end = bytes / 2;
    if (m_frameDurationMs == 0 && bytesPerMs() > 0) {
        m_frameDurationMs = bytes / bytesPerMs();
        m_stepsPerFrame = stepMs > 0 ? m_frameDurationMs / stepMs : 0;
    }
    m_nextTimestamp = m_stepsPerFrame > 1 ? timestamp + stepMs : timestamp;
}

// Whole steps from the step timestamp to `clock`, signed: a clock behind the
// step timestamp must not wrap into a huge forward jump.
int DecodeBuffer::stepIndex(uint64_t clock, int stepMs) const {
    if (stepMs <= 0) return 0;
    const int64_t diff = static_cast<int64_t>(clock - m_stepTimestamp);
    return static_cast<int>(std::clamp<int64_t>(diff / stepMs, -(1 << 20), 1 << 20));
}

void DecodeBuffer::advanceTo(int stepBytes, uint64_t clock, int stepMs) {
    makeReady();
    const int64_t pos = m_read + static_cast<int64_t>(stepIndex(clock, stepMs)) * (stepBytes / 2);
    m_read = static_cast<int>(std::clamp<int64_t>(pos, 0, m_end));
    m_stepTimestamp = clock;
    m_nextTimestamp = clock + stepMs;
}

uint32_t DecodeBuffer::endTimestamp() const {
    if (m_stepsPerFrame <= 1 || bytesPerMs() == 0) return static_cast<uint32_t>(m_stepTimestamp);
    // Samples divided by the byte rate: half the remaining duration ahead.
    return static_cast<uint32_t>(m_stepTimestamp + (m_end - m_read) / bytesPerMs());
}

const int16_t* DecodeBuffer::readStep(int stepBytes, uint64_t clock, int stepMs) {
    if (m_stepsPerFrame <= 1) {
        makeReady();
        return m_block.data();
    }
    const int stepSamples = stepBytes / 2;
    const int64_t pos = m_read + static_cast<int64_t>(stepIndex(clock, stepMs)) * stepSamples;
    // The whole step must lie inside what was decoded; a step past the end
    // would hand the device samples from beyond the decoded packet.
    if (pos >= 0 && pos < m_end && pos + stepSamples <= m_end) {
        m_stepTimestamp = m_nextTimestamp = clock + stepMs;
        m_read = static_cast<int>(pos) + stepSamples;
        return m_block.data() + pos;
    }
    RV::Log::log("AudioEngine", RV::LOG_LEVEL_INFO, "jitterBuffer m_outBuffer reset");
    reset();
    return nullptr;
}

int DecodeBuffer::remainingSamplesPerChannel() const {
    if (m_read < m_end && m_channels != 0 && m_stepsPerFrame > 1) return (m_end - m_read) / m_channels;
    return 0;
}

void DecodeBuffer::reset() {
    std::fill(m_block.begin(), m_block.end(), 0);
    m_read = m_end = 0;
    m_stepTimestamp = m_nextTimestamp = 0;
}

}  // namespace RVAudioEngine
