/*
 * Copies PCM bytes into a frame and works out how many whole samples per channel they hold.
 * createPcmFrame rejects bad parameters before it builds the shared frame.
 */
#include "player/AudioFrame.h"

#include <glog/logging.h>

#include <exception>

namespace vlplayer {

AudioFrame::AudioFrame(const uint8_t* audioData, int32_t size, uint64_t pts, int32_t sampleRate, int32_t channels)
    : m_pts(pts), m_sampleRate(sampleRate), m_channels(channels) {
    if (!audioData || size <= 0) {
        LOG(ERROR) << "Invalid audio data parameters: audioData=" << static_cast<const void*>(audioData)
                   << ", size=" << size;
        return;
    }
    m_data.assign(audioData, audioData + size);
    // 64-bit: channels x 2 overflows 32 bits for a hostile channel count.
    const int64_t perSampleFrame = int64_t(channels) * 2;
    // Rounds down: 4102 bytes of stereo give 4102 / 4 = 1025 samples, with two bytes left over.
    m_samples = perSampleFrame > 0 ? int32_t(int64_t(size) / perSampleFrame) : 0;
}

std::shared_ptr<AudioFrame> createPcmFrame(const uint8_t* pcm, int32_t length, uint64_t pts, int32_t sampleRate,
                                           int32_t channels) {
    if (!pcm || length <= 0 || sampleRate <= 0 || channels <= 0) {
        LOG(ERROR) << "Invalid parameters for PCM frame creation";
        return nullptr;
    }
    try {
        // Copying the data can throw when memory runs out; the handler turns that into null.
        return std::make_shared<AudioFrame>(pcm, length, pts, sampleRate, channels);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Failed to create PCM frame: " << e.what();
        return nullptr;
    }
}

}  // namespace vlplayer
