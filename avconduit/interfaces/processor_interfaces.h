// The processor interfaces through which all received or produced media and
// every event leave the library (IVideoProcessor, IAudioProcessor, implemented
// by the C interface's processor), and through which encoded media reaches the
// extra channels (IChannelExProcessor). Virtual operations are declared in slot
// order; callers depend on that order, so new operations go at the end. The
// operations that are not pure have exported defaults that do nothing and
// return 0 where they return an int.
//
// Threads: each slot is called on the thread that produced the data (receive,
// decode, delivery, encode or capture threads); implementations accept calls
// from several threads at once. Data pointers are valid only during the call.
#pragma once

#include <cstdint>
#include <string>

#include "avconduit/avconduit_export.h"
#include "avconduit/interfaces/media_records_fwd.h"

namespace RVMediaLibrary {

class AVCONDUIT_API IVideoProcessor {
public:
    IVideoProcessor();
    IVideoProcessor(const IVideoProcessor& other);
    IVideoProcessor& operator=(const IVideoProcessor& other);
    // slot 0
    virtual ~IVideoProcessor();
    // slot 1: a decoded frame of an extra channel.
    virtual void onDecodedVideoData(VideoDecodedData* frame, uint64_t uid, uint64_t streamId,
                                    std::string& channel);
    // slot 2: a decoded frame of the main stream.
    virtual void onDecodeVideoFrame(VideoDecodedData& frame) = 0;
    // slot 3: each frame the library encodes or records.
    virtual void onEncodedVideoData(MIEPushEncodedVideoData& frame) = 0;
    // slot 4: a raw received frame with its head.
    virtual void relCallDecodeDataCallback(uint64_t uid, uint64_t streamId, std::string& channel,
                                           const char* data, int length, int frameType,
                                           const VideoHead& head);
    // slot 5: a received frame before decoding (the frame's bytes, its length,
    // its type: 7 parameter sets, 4 key frame, else the head's frame type).
    virtual void onUndecodedVideoData(const unsigned char* data, uint32_t length, int frameType,
                                      VideoHead& head) = 0;
    // slot 6: an event for the application's event listener.
    virtual void doUploadCallback(uint32_t type, const char* data, uint32_t length) = 0;
    // slot 7: an event with channel information.
    virtual void doUploadCallbackEx(int type, const char* data, int length, uint64_t uid,
                                    std::string& channel);
    // slot 8: the head of each accepted received video packet.
    virtual void onVideoHead(VideoHead& head) = 0;
    // slot 9: each captured camera frame.
    virtual void onCaptureVideoData(unsigned char* data, int length, int width, int height,
                                    int format) = 0;
    // slot 10: a screen capture frame.
    virtual void onScreenCaptureVideo(unsigned char* data, int length, int width, int height,
                                      int format);
};

class AVCONDUIT_API IAudioProcessor {
public:
    IAudioProcessor();
    IAudioProcessor(const IAudioProcessor& other);
    IAudioProcessor& operator=(const IAudioProcessor& other);
    // slot 0
    virtual ~IAudioProcessor();
    // slot 1: decoded PCM (timestamp, sample rate, channels, stream id).
    virtual int onDecodeData(void* pcm, int length, uint64_t timestamp, int sampleRate,
                             int channels, uint64_t streamId);
    // slot 2: the same for an extra channel.
    virtual int onDecodeDataEx(void* pcm, int length, uint64_t timestamp, int sampleRate,
                               int channels, uint64_t streamId, std::string& channel);
    // slot 3
    virtual void onDecodeError(int error);
    // slot 4: an encoded audio frame.
    virtual int onEncodedData(void* data, int length, uint64_t timestamp, int sampleRate,
                              int channels, bool isHeader, int codecType);
    // slot 5
    virtual void onEncodeError(int error);
    // slot 6: captured PCM, one frame of samplesPerChannel x channels x
    // bytesPerSample bytes.
    virtual int onCaptureData(void* pcm, int samplesPerChannel, int channels, int bytesPerSample,
                              int sampleRate);
    // slot 7
    virtual void onCaptureError(int error);
    // slot 8
    virtual void onCaptureVolume(int volume);
    // slot 9: a received audio packet with its head.
    virtual void onRevAudioData(uint64_t streamId, AudioHead& head, const char* data, int length);
    // slot 10: captured microphone PCM (as slot 6).
    virtual int onCaptureMicData(void* pcm, int samplesPerChannel, int channels, int bytesPerSample,
                                 int sampleRate);
    // slot 11: captured system-sound PCM (as slot 6).
    virtual int onCaptureSubMixData(void* pcm, int samplesPerChannel, int channels, int bytesPerSample,
                                    int sampleRate);
};

class AVCONDUIT_API IChannelExProcessor {
public:
    IChannelExProcessor();
    IChannelExProcessor(const IChannelExProcessor& other);
    IChannelExProcessor& operator=(const IChannelExProcessor& other);
    virtual ~IChannelExProcessor();                                    // slot 0
    virtual int pushEncodedAudioData(MIEPushEncodedAudioData& frame);  // slot 1
    virtual int pushEncodedVideoData(MIEPushEncodedVideoData& frame);  // slot 2
};

}  // namespace RVMediaLibrary
