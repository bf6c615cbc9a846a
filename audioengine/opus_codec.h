// Opus coding over libopus: a synchronous decoder, a decoder with its own
// thread, and an encoder that frames and resamples what it is pushed.
//
// PCM is interleaved signed 16-bit throughout. Opus itself runs at 8, 12, 16,
// 24 or 48 kHz with one or two channels; other rates are converted on the way
// (the decoders resample their 48 kHz output, the encoder resamples its input
// to 48 kHz and says so in its stream header).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audioengine/audio_convert.h"

struct OpusDecoder;
struct OpusEncoder;

namespace RVAudioEngine {

class IDecodeCallback {
public:
    virtual ~IDecodeCallback();
    virtual void onDecodedFrame(const uint8_t* pcm, int byteLength, uint64_t timestamp) = 0;
    virtual void onDecodeFailed(int code);
};

// True for the rates libopus runs at natively.
bool isOpusRate(int sampleRate);
// Index of a rate in the stream header's table (0 = 96000 ... 11 = 8000), -1
// when the rate is not in it.
int audioRateIndex(int sampleRate);
// The rate of a stream header index; 0 for indices outside 0..11.
int audioRateFromIndex(int index);

// Decodes one packet at a time on the caller's thread. Not thread safe.
class RVOpusSyncDecoder {
public:
    RVOpusSyncDecoder();
    ~RVOpusSyncDecoder();
    RVOpusSyncDecoder(const RVOpusSyncDecoder&) = delete;
    RVOpusSyncDecoder& operator=(const RVOpusSyncDecoder&) = delete;

    // 0 on success, -1 for a rate or channel count it cannot produce.
    // Restarting replaces the previous decoder state.
    int startDecode(IDecodeCallback* callback, int sampleRate, int channels);
    // `capacity` counts samples across channels. Returns the PCM bytes
    // written, 0 or less when nothing was decoded. The callback (if any)
    // gets the PCM with timestamp 0.
    int decodeFrame(const uint8_t* packet, int length, int16_t* out, int capacity);
    void stopDecode();

    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }

private:
    struct OpusDecoderDeleter {
        void operator()(OpusDecoder* d) const;
    };
    std::unique_ptr<OpusDecoder, OpusDecoderDeleter> m_decoder;
    IDecodeCallback* m_callback = nullptr;
    int m_sampleRate = 0;
    int m_channels = 0;
    int m_opusRate = 0;
    std::vector<int16_t> m_opusPcm;  // 48 kHz output before resampling
    std::unique_ptr<CAudioConvertEx> m_convert;
};

// Decodes on its own thread ("OpusDecoder"), in the order packets are handed
// over; each packet's PCM reaches the callback with that packet's timestamp.
// The destructor joins the thread: no callback runs once it has returned.
// The callback must not delete the decoder.
class RVOpusDecoder {
public:
    RVOpusDecoder();
    ~RVOpusDecoder();
    RVOpusDecoder(const RVOpusDecoder&) = delete;
    RVOpusDecoder& operator=(const RVOpusDecoder&) = delete;

    int startDecode(IDecodeCallback* callback, int sampleRate, int channels);
    // Copies the packet and queues it; -1 before startDecode or when the
    // queue is full (the packet is dropped, the decoder keeps up later).
    int decodeFrame(const uint8_t* packet, int length, uint64_t timestamp);
    void stopDecode();

    static constexpr size_t kMaxQueued = 500;

private:
    struct Packet {
        std::vector<uint8_t> bytes;
        uint64_t timestamp;
    };
    void run();

    std::mutex m_lock;  // the queue and the stop flag; the decoder is the thread's
    std::condition_variable m_wake;
    std::deque<Packet> m_queue;
    bool m_stop = false;
    bool m_started = false;
    IDecodeCallback* m_callback = nullptr;
    RVOpusSyncDecoder m_decoder;
    std::vector<int16_t> m_pcm;
    std::thread m_thread;
};

class IEncodeCallback {
public:
    virtual ~IEncodeCallback();
    // headerFlag 1: `data` is the 2-byte stream header [rate index, channels].
    virtual void onEncodedFrame(const uint8_t* data, int length, uint64_t timestamp,
                                uint8_t headerFlag) = 0;
};

class AEncodeTracker {
public:
    virtual ~AEncodeTracker();
    virtual void onEncodeConfig(int sampleRate, int channels, int bitrateBps);
    virtual void relReportEvent(int code, const std::string& text);
};

class IAudioEncoder {
public:
    IAudioEncoder(int sampleRate, int channels, int bitrateBps);
    virtual ~IAudioEncoder();
    virtual int startEncode(IEncodeCallback* callback) = 0;
    virtual int encodeAudioFrame(const int16_t* pcm, int samplesPerChannel,
                                 uint64_t timestamp) = 0;
    virtual void stopEncode() = 0;
    virtual int adjustEncodeBitrate(int bitrateBps) = 0;
    virtual void trySendHeader(uint64_t timestamp) = 0;
    virtual void setChannelId(const std::string& channelId) = 0;

    void setTracker(AEncodeTracker* tracker) { m_tracker = tracker; }

protected:
    int m_sampleRate;
    int m_channels;
    int m_bitrateBps;
    AEncodeTracker* m_tracker = nullptr;
};

// Encodes 10 ms frames (by default). Pushes of any length are buffered up to whole frames;
// each frame carries the timestamp of its first sample. The stream header
// goes out (flag 1) before the first packet and on every trySendHeader.
// Called from one encode thread.
class RVOpusEncoder : public IAudioEncoder {
public:
    RVOpusEncoder(int sampleRate, int channels, int bitrateBps);
    ~RVOpusEncoder() override;

    int startEncode(IEncodeCallback* callback) override;
    int encodeAudioFrame(const int16_t* pcm, int samplesPerChannel, uint64_t timestamp) override;
    void stopEncode() override;
    int adjustEncodeBitrate(int bitrateBps) override;
    void trySendHeader(uint64_t timestamp) override;
    void setChannelId(const std::string& channelId) override;

    // The rate the stream is encoded (and announced) at.
    int encodedRate() const { return m_encodedRate; }
    const std::string& channelId() const { return m_channelId; }

    // Frame length: 10 ms unless set to another length Opus takes (2.5 ms
    // excluded: 5, 10, 20, 40 or 60) before startEncode.
    int setFrameDurationMs(int ms);
    int frameDurationMs() const { return m_frameMs; }

    static constexpr int kDefaultFrameMs = 10;
    static constexpr int kMaxPacketBytes = 1500;

private:
    struct OpusEncoderDeleter {
        void operator()(OpusEncoder* e) const;
    };
    std::unique_ptr<OpusEncoder, OpusEncoderDeleter> m_encoder;
    IEncodeCallback* m_callback = nullptr;
    int m_encodedRate;
    int m_frameMs = kDefaultFrameMs;
    bool m_headerSent = false;
    std::string m_channelId;
    std::unique_ptr<CAudioConvertEx> m_convert;
    std::vector<int16_t> m_resampled;
    std::vector<int16_t> m_pending;  // samples not yet making a whole frame
    uint64_t m_pendingTimestamp = 0;
    std::vector<uint8_t> m_packet;
};

}  // namespace RVAudioEngine
