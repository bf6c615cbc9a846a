// The encoders and the packetiser of one extra channel. MultiChannelCodec
// owns one Opus and one H.264 encode engine and hands their frames to the
// holder (IOnEncodeCallback); it accepts frames only once the channel has
// linked up. MultiChannelPusher packs encoded frames as the main stream does
// and sends them through the holder.
//
// Threads: the holder calls the codec from the manager's callers and from the
// transport's thread; the engines call the encode callbacks on their task
// loops ("audio_encode", "video_encode"). `started` is atomic. The engine
// pointers change only in start, stop and the destructor, which the holder
// calls when no other thread can reach the codec (its transport stopped,
// the manager's map no longer holding it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "avconduit/records/encoded_frame_records.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/transport/trans_api.h"

namespace RVMediaLibrary {

class AudioEncodeEngine;
class IAudioProcessor;
class IVideoProcessor;
class VideoEncodeEngine;

class IOnEncodeCallback {
public:
    virtual ~IOnEncodeCallback() = default;
    virtual void onEncodedAudio(MIEPushEncodedAudioData& frame) = 0;
    virtual void onEncodedVideo(MIEPushEncodedVideoData& frame) = 0;
};

class MultiChannelCodec {
public:
    MultiChannelCodec(IAudioProcessor* audio, IVideoProcessor* video, IOnEncodeCallback* callback);
    ~MultiChannelCodec();
    MultiChannelCodec(const MultiChannelCodec&) = delete;
    MultiChannelCodec& operator=(const MultiChannelCodec&) = delete;

    void start(const MIEVideoUploadConfig& config);
    void setStarted();
    bool started() const { return m_started.load(); }
    void pushAudio(const int8_t* pcm, int samples, int sampleRate, int channels, int bytesPerSample);
    void pushVideo(unsigned char* frame, int size, int width, int height, int rotation, uint64_t timestampMs,
                   int format);
    void pushEncodeData(const char* pixels, int size, const char* frameRecord, int recordLength);
    void adjustAudioBitrate(int bitsPerSecond);
    void adjustVideoBitrate(int bitsPerSecond);
    void requestKeyFrame();
    void updateVideoConfig(const MIEVideoUploadConfig& config);
    void stop();

    VideoEncodeEngine* videoEncoder() { return m_videoEncoder.get(); }
    AudioEncodeEngine* audioEncoder() { return m_audioEncoder.get(); }

private:
    static void onAudioFrame(MIEPushEncodedAudioData& frame, void* user);
    static void onVideoFrame(MIEPushEncodedVideoData& frame, void* user);
    void release();

    IOnEncodeCallback* const m_callback;
    std::unique_ptr<AudioEncodeEngine> m_audioEncoder;
    std::unique_ptr<VideoEncodeEngine> m_videoEncoder;
    [[maybe_unused]] IAudioProcessor* const m_audioProcessor;  // kept, not used
    [[maybe_unused]] IVideoProcessor* const m_videoProcessor;  // kept, not used
    std::atomic<bool> m_started{false};
};

class MultiChannelPusher : public ITransApi {
public:
    explicit MultiChannelPusher(IMTransEngine* owner) : ITransApi(owner) {}
    ~MultiChannelPusher() override = default;
    bool start(const MIETransferConfig& config) override;
    bool stop() override;
};

}  // namespace RVMediaLibrary
