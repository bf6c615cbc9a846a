// Turns pushed PCM into encoded audio frames: Opus (codec type 1) through the
// audio engine's RVOpusEncoder, AAC (any other type) through FdkAacEncoder.
// Each frame reaches the owner's handler as an MIEPushEncodedAudioData whose
// timestamp counts from the library's media base time.
//
// Threads: OnPCMData and adjustBitrate come from any thread and only copy and
// post (the pending bitrate is an atomic). The encoder, the output record and
// the handler call live on the task loop "audio_encode": the encoder is made
// there from the first job, so no other thread ever touches it. Start and
// Stop come from the owner's thread (not the loop); Stop stops the loop before
// it drops the encoder, so the next Start after a Stop makes a new one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audioengine/opus_codec.h"
#include "avconduit/records/encoded_frame_records.h"
#include "keelbase/task_loop.h"

namespace RVMediaLibrary {

typedef void (*EncodedAudioHandler)(MIEPushEncodedAudioData& frame, void* user);

struct AudioNeedEncodeData {
    std::vector<int16_t> pcm;
    int samplesPerChannel = 0;
    int sampleRate = 0;
    int channels = 0;
    uint64_t timestamp = 0;
};

class AudioEncodeEngine : public RVAudioEngine::IEncodeCallback {
public:
    static constexpr int kOpusCodec = 1;
    static constexpr int kEncoderBitrateBps = 80000;

    AudioEncodeEngine(EncodedAudioHandler handler, void* user, int codecType);
    ~AudioEncodeEngine() override;
    AudioEncodeEngine(const AudioEncodeEngine&) = delete;
    AudioEncodeEngine& operator=(const AudioEncodeEngine&) = delete;

    bool Start();
    void Stop();
    // Interleaved PCM; only 2 bytes per sample is encodable. Without a
    // timestamp the current wall-clock milliseconds are used.
    void OnPCMData(const void* pcm, int samplesPerChannel, int sampleRate, int channels,
                   int bytesPerSample);
    void OnPCMData(const void* pcm, int samplesPerChannel, int sampleRate, int channels,
                   int bytesPerSample, uint64_t timestamp);
    void adjustBitrate(int bitrateBps);

    void onEncodedFrame(const uint8_t* data, int length, uint64_t timestamp,
                        uint8_t headerFlag) override;

    int codecType() const { return m_codecType; }
    bool isStarted() const { return m_bStart.load(); }

protected:
    // Makes the encoder for the first PCM's format (loop thread). Tests put a
    // recording encoder here.
    virtual std::unique_ptr<RVAudioEngine::IAudioEncoder> createEncoder(int sampleRate, int channels);

private:
    void handleEncodeAudioData(std::shared_ptr<AudioNeedEncodeData>& job);

    RV::TaskLoop m_loop{"audio_encode"};
    std::atomic<bool> m_bStart{false};
    const int m_codecType;
    std::unique_ptr<RVAudioEngine::IAudioEncoder> m_encoder;  // loop thread
    int m_encoderRate = 0;                                    // loop thread
    int m_encoderChannels = 0;                                // loop thread
    std::atomic<int32_t> m_pendingBitrate{0};
    EncodedAudioHandler m_handler;
    void* m_user;
    std::unique_ptr<MIEPushEncodedAudioData> m_output;  // loop thread
    std::atomic<uint64_t> m_baseTime{0};
};

}  // namespace RVMediaLibrary
