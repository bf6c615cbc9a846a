// Turns pushed PCM into encoded audio frames: Opus (codec type 1) through the
// audio engine's RVOpusEncoder, AAC (any other type) through FdkAacEncoder.
// Each frame reaches the owner's handler as an MIEPushEncodedAudioData whose
// timestamp counts from the library's media base time.
//
// The first PCM fixes the stream's rate and channels. PCM that comes later
// in another format (the owner switched devices) is resampled to that format:
// the encoder reads every push as its own format, and the receiver was told
// that format once, in the stream header.
//
// Threads: OnPCMData and adjustBitrate come from any thread and only copy and
// post (the pending bitrate is an atomic). The encoder, the converter, the
// output record and the handler call live on the task loop "audio_encode":
// the encoder is made there from the first job, so no other thread ever
// touches it. Start and Stop come from the owner's thread (not the loop);
// Stop stops the loop before it drops the encoder, so the next Start after a
// Stop makes a new one.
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
    // The resampler's limits: libswresample's channel layouts used here go to
    // 8 channels; one push is never resampled into more than 16 Mi samples
    // (a push at 1 Hz would ask for 48000 times its length at 48 kHz).
    static constexpr int kMaxConvertChannels = 8;
    static constexpr int64_t kMaxConvertedSamples = int64_t{1} << 24;
    // Frames the filter may hand out beyond the push's own.
    static constexpr int kConvertSlack = 256;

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
    // Resamples a job in another format to the encoder's into m_converted;
    // the frames per channel made, 0 when none are ready yet, -1 when the
    // format cannot be converted.
    int convertToEncoderFormat(const AudioNeedEncodeData& job);

    RV::TaskLoop m_loop{"audio_encode"};
    std::atomic<bool> m_bStart{false};
    const int m_codecType;
    std::unique_ptr<RVAudioEngine::IAudioEncoder> m_encoder;  // loop thread
    int m_encoderRate = 0;                                    // loop thread
    int m_encoderChannels = 0;                                // loop thread
    // Resampling of PCM in another format than the encoder's (loop thread).
    // One converter per stretch of one format: its filter carries samples
    // from push to push.
    std::unique_ptr<RVAudioEngine::CAudioConvertEx> m_convert;
    int m_convertRate = 0;
    int m_convertChannels = 0;
    bool m_convertUsable = false;
    std::vector<int16_t> m_converted;
    std::atomic<int32_t> m_pendingBitrate{0};
    EncodedAudioHandler m_handler;
    void* m_user;
    std::unique_ptr<MIEPushEncodedAudioData> m_output;  // loop thread
    std::atomic<uint64_t> m_baseTime{0};
};

}  // namespace RVMediaLibrary
