// AAC-LC encoding behind the audio engine's encoder interface, on FFmpeg's
// native "aac" encoder (the platform has no fdk-aac). Frames are 1024
// samples per channel, raw (no ADTS); before the first frame's bytes the
// stream header [rate index, channels] (flag 1) and the 2-byte
// AudioSpecificConfig (flag 0) go out, which is what the receive side reads.
//
// Thread: one encode thread (the audio encode engine's loop) calls
// everything; nothing here is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audioengine/opus_codec.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace RVMediaLibrary {

class FdkAacEncoder : public RVAudioEngine::IAudioEncoder {
public:
    static constexpr int kHeaderReserve = 7;
    static constexpr int kObjectTypeLc = 2;

    FdkAacEncoder(int sampleRate, int channels, int bitrateBps);
    ~FdkAacEncoder() override;

    int startEncode(RVAudioEngine::IEncodeCallback* callback) override;
    int encodeAudioFrame(const int16_t* pcm, int samplesPerChannel, uint64_t timestamp) override;
    void stopEncode() override;
    int adjustEncodeBitrate(int bitrateBps) override;
    void trySendHeader(uint64_t timestamp) override;
    void setChannelId(const std::string& channelId) override;

    int frameLength() const { return m_frameLength; }

    // Position of a rate in the AAC sampling-frequency table, -1 when absent.
    static int rateIndex(int sampleRate);
    // The stream header: [rate index or 0xff, channels].
    static void headerBytes(int sampleRate, int channels, uint8_t out[2]);
    // The AudioSpecificConfig (index 0 for a rate outside the table).
    static void audioSpecificConfig(int sampleRate, int channels, int objectType, uint8_t out[2]);

private:
    bool initEncoder();
    void encodeFrame(uint64_t timestamp);
    void closeEncoder();

    struct CodecDeleter {
        void operator()(AVCodecContext* c) const;
    };
    struct FrameDeleter {
        void operator()(AVFrame* f) const;
    };
    struct PacketDeleter {
        void operator()(AVPacket* p) const;
    };
    std::unique_ptr<AVCodecContext, CodecDeleter> m_codec;
    std::unique_ptr<AVFrame, FrameDeleter> m_frame;
    std::unique_ptr<AVPacket, PacketDeleter> m_packet;
    int m_frameLength = 0;
    int m_objectType = kObjectTypeLc;
    uint8_t m_asc[2] = {0, 0};
    std::vector<int16_t> m_input;  // one frame of interleaved samples
    size_t m_inputFill = 0;        // samples (all channels) in m_input
    int64_t m_nextPts = 0;
    std::atomic<bool> m_headerSent{false};
    RVAudioEngine::IEncodeCallback* m_callback = nullptr;
    RVAudioEngine::AEncodeTracker m_tracker;
};

}  // namespace RVMediaLibrary
