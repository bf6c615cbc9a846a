// Turns one received Opus stream into an even stream of s16 PCM.
//
// Buffered mode: packets are queued and decoded one per render step on the
// audio render thread (AudioCore), paced by the delay estimators. Direct
// mode: each packet goes to an RVOpusDecoder and its PCM straight to the
// owner.
//
// Threads: pushPacket runs on the transport's receive thread, onRender on the
// render thread (with AudioCore's render lock held), onDecodedFrame on the
// direct decoder's thread. m_lock (recursive) is held through each pushPacket
// and each onRender: both change the playout clock, m_outBuffer, the
// estimators and the decoder. Lock order: AudioCore's render lock, then
// m_lock, then the packet buffer's lock. So enableRender (which takes the
// render lock) always runs with m_lock released, and onDecodedFrame never
// takes m_lock (the destructor joins the decoder thread while holding it);
// what it reads is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audioengine/audio_convert.h"
#include "audioengine/audio_core.h"
#include "audioengine/opus_codec.h"
#include "avconduit/audio/decode_buffer.h"
#include "avconduit/audio/delay_manager.h"
#include "avconduit/audio/packet_buffer.h"

namespace RVMediaLibrary {
struct AudioPlayerEvent;
}

namespace RVAudioEngine {

// The fields of a received audio packet's head that the buffer reads.
struct AudioPacketHead {
    uint64_t iPts = 0;
    uint32_t iCodecType = 0;
    uint32_t iSeq = 0;
    std::string format;  // [rate index, channel count]
};

// The owner: receives decoded PCM (pcm, byte length, media timestamp, sample
// rate, channels, stream id).
class IJitterBufferOwner {
public:
    virtual ~IJitterBufferOwner();
    virtual void onDecodeData(const uint8_t* pcm, int byteLength, uint64_t timestamp,
                              int sampleRate, int channels, uint64_t streamId) = 0;
};

class AudioJitterBuffer : public IRenderNotify, public IDecodeCallback {
public:
    static constexpr int kQueueCapacity = 500;
    static constexpr int kMaxPacketAgeMs = 3000;
    // How long the level must stay too high before queued audio is dropped.
    static constexpr uint64_t kHighLevelHoldMs = 5000;

    explicit AudioJitterBuffer(IJitterBufferOwner* owner);
    ~AudioJitterBuffer() override;
    AudioJitterBuffer(const AudioJitterBuffer&) = delete;
    AudioJitterBuffer& operator=(const AudioJitterBuffer&) = delete;

    void applyPlayerEvent(const RVMediaLibrary::AudioPlayerEvent& event);
    void applyPlayerFlags(bool callbackDecodeData, bool renderAudioData, bool directDecode);
    void start();
    void stop();
    void resetClock();
    void setStreamId(uint64_t id) { m_streamId = id; }

    int pushPacket(const AudioPacketHead& head, const uint8_t* payload, int length);
    bool onRender(void* buffer, int channels, int sampleRate, int byteLength) override;
    void onDecodedFrame(const uint8_t* pcm, int byteLength, uint64_t timestamp) override;

    // Observation for tests and statistics (take m_lock).
    struct State {
        int sampleRate, channels, outputSampleCount, packetTimeLen, rebuffering;
        size_t queued;
        uint64_t timeStamp, inputPts;
        int baseLevel, targetLevel, filteredLevel, lowerLimit, higherLimit;
        bool rendering;
    };
    State state();

private:
    bool parseAudioFormat(const AudioPacketHead& head, int length);
    int pushDirect(const AudioPacketHead& head, const uint8_t* payload, int length);
    int pushBuffered(const AudioPacketHead& head, const uint8_t* payload, int length,
                     bool* startRender);
    bool renderLocked(int16_t* buffer, int channels, int sampleRate, int byteLength);
    void renderSilence(int16_t* buffer, int byteLength, int referenceLevel, int stepMs,
                       int stepsPerPacket);
    void doAudioRender(int16_t* buffer, int stepBytes, int byteLength, int stepMs, int deviceRate,
                       int deviceChannels);
    void dropPacket(int targetLevel, int stepsPerPacket);
    void enableRender(bool enabled);
    uint32_t frontTimestampOrZero();

    const int m_renderStepMs = AudioCore::kPeriodFrames * 1000 / AudioCore::kSampleRate;
    std::shared_ptr<RVOpusSyncDecoder> m_decoder;
    std::shared_ptr<DelayManager> m_delayManager;
    std::shared_ptr<BufferLevelFilter> m_levelFilter;
    std::shared_ptr<PacketBuffer> m_packetBuffer;
    std::shared_ptr<DecodeBuffer> m_outBuffer;
    std::unique_ptr<CAudioConvertEx> m_converter;
    std::unique_ptr<RVOpusDecoder> m_directDecoder;
    std::recursive_mutex m_lock;

    bool m_calibrated = false;
    std::atomic<int> m_sampleRate{0};
    std::atomic<int> m_channels{0};
    uint64_t m_firstInsertTime = 0;
    bool m_firstPullSeen = false;
    uint64_t m_timeStamp = 0;
    bool m_formatChanged = false;
    int m_outputSampleCount = 0;
    int m_maxPacketAgeMs = kMaxPacketAgeMs;
    int m_packetTimeLen = 0;
    uint64_t m_inputPts = 0;
    int m_rebuffering = 0;
    std::atomic<IJitterBufferOwner*> m_owner;
    std::atomic<bool> m_callbackDecodeData{false};
    std::atomic<bool> m_renderAudioData{false};
    std::atomic<bool> m_directDecode{false};
    int m_cooldown = 10;
    bool m_stretched = false;
    float m_dropFraction = 0;
    bool m_highLevel = false;
    uint64_t m_highLevelSince = 0;
    std::atomic<bool> m_started{false};
    std::atomic<uint64_t> m_streamId{0};
    std::atomic<bool> m_rendering{false};
};

}  // namespace RVAudioEngine
