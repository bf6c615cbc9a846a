// A frame of decoded PCM from the media library: interleaved signed 16-bit
// samples, with its rate and channel count. Created by createPcmFrame on the
// library's audio thread and held through shared pointers until the audio
// renderer has played it. Immutable after construction, so any thread reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vlplayer {

class IAVframe {
public:
    virtual int32_t getChannels() const = 0;
    virtual int32_t getSampleRate() const = 0;
    virtual int32_t getChannelLayout() const = 0;
    virtual int32_t getSamples() const = 0;
    virtual const uint8_t* getData() const = 0;
    virtual int32_t getSize() const = 0;
    virtual ~IAVframe() = default;
};

class AudioFrame : public IAVframe {
public:
    // Copies `size` bytes. A null pointer or a size of 0 or less gives a frame
    // without data (samples 0), with an error line.
    AudioFrame(const uint8_t* audioData, int32_t size, uint64_t pts, int32_t sampleRate, int32_t channels);

    int32_t getChannels() const override { return m_channels; }
    int32_t getSampleRate() const override { return m_sampleRate; }
    int32_t getChannelLayout() const override { return 0; }
    int32_t getSamples() const override { return m_samples; }
    const uint8_t* getData() const override { return m_data.data(); }
    int32_t getSize() const override { return int32_t(m_data.size()); }
    uint64_t getPts() const { return m_pts; }
    // Bytes of whole sample frames (samples x channels x 2): what the device
    // plays. A trailing partial sample frame would shift every later frame.
    int32_t playableBytes() const { return int32_t(int64_t(m_samples) * m_channels * 2); }

private:
    std::vector<uint8_t> m_data;
    uint64_t m_pts;
    int32_t m_sampleRate;
    int32_t m_channels;
    int32_t m_samples = 0;
};

// A frame of the delivered PCM, or null (with an error line) when the pointer
// is null or the length, rate or channel count is not above 0.
std::shared_ptr<AudioFrame> createPcmFrame(const uint8_t* pcm, int32_t length, uint64_t pts, int32_t sampleRate,
                                           int32_t channels);

}  // namespace vlplayer
