// One joined extra channel (its log lines say "ChannelHolder"): owns the
// channel's encoders and packetiser, its transport, its receiver and its
// bandwidth estimator; decides which local media go into the channel; and
// turns the transport's events into key frames, bitrates and the reports the
// application hears through its video processor, with the channel's name and
// local uid.
//
// Threads and locks:
// - the manager calls in under its own lock (joins, pushes, configuration);
//   the codec's encoders call onEncodedAudio/onEncodedVideo on their loops;
//   the transport calls onRudpEvent/onExtEvent on its service thread;
// - the flags are atomics, written with exchanges;
// - m_transportMutex guards the transport pointer: send uses it under the
//   lock, Stop takes it out under the lock and stops it after releasing it
//   (stopping joins the service thread, whose callbacks send);
// - m_pusherMutex guards the pusher: it is created, fed and released under
//   it, so two encoders never pack at once and a frame never reaches a
//   released pusher. Under it only send (and so m_transportMutex) is taken;
// - m_configMutex guards the upload configuration; a leaf lock. The
//   estimator reads a copy (m_estimatorConfig) made under it while the
//   estimator holds its own lock, which alone guards that copy;
// - codec and receiver are created by Start before the transport exists and
//   released by Stop after it is gone, so no transport callback reaches a
//   released one; encoder callbacks end with the codec's stop.
// Lock order: estimator lock, m_pusherMutex, m_transportMutex, the
// transport's engine lock; m_configMutex alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/multichannel/multi_channel_codec.h"
#include "avconduit/multichannel/multi_trans_engine.h"
#include "avconduit/multichannel/multichannel_records.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/transport/bandwidth_estimator.h"
#include "avconduit/transport/trans_engine_interface.h"

namespace RVMediaLibrary {

class MultiChannel;

// Data sub-types of the control packets between members.
enum ChannelControlKind : uint32_t {
    kChannelVideo = 1,
    kChannelAudio = 2,
    kChannelKeyFrameRequest = 7,  // u64 uid: that member (0: every member) sends a key frame
    kChannelJoinNotice = 8,       // u64 uid: that member just linked up
};

// Makes a channel's transport, joined (started) already. Tests put a
// recording transport here; null restores MultiTransEngine.
using ChannelTransportFactory = std::unique_ptr<IMTransEngine> (*)(ITransCallback* callback,
                                                                   const JoinChannelExConfig& config);
void setChannelTransportFactory(ChannelTransportFactory factory);

class MultiChannelCore : public IMTransEngine,
                         public IAudioProcessor,
                         public ITransCallback,
                         public UDPCalculateCallback,
                         public IOnEncodeCallback {
public:
    MultiChannelCore(const JoinChannelExConfig& config, IAudioProcessor* audio, IVideoProcessor* video);
    ~MultiChannelCore() override;
    MultiChannelCore(const MultiChannelCore&) = delete;
    MultiChannelCore& operator=(const MultiChannelCore&) = delete;

    // IMTransEngine: the channel's packets go out here.
    int send(uint32_t type, const void* data, int length) override;
    // IAudioProcessor: decoded PCM of a remote member, to the application
    // with the channel's name; direct-mode packets likewise.
    int onDecodeData(void* pcm, int length, uint64_t timestamp, int sampleRate, int channels,
                     uint64_t streamId) override;
    void onRevAudioData(uint64_t streamId, AudioHead& head, const char* data, int length) override;
    // ITransCallback.
    void onExtEvent(int type, const char* data, unsigned length, int value) override;
    void onRudpEvent(rudp_cb_type type, int64_t remoteUid, std::string& channel, const char* data,
                     int length) override;
    // UDPCalculateCallback.
    MIEUploadConfig* getUploadConfig() override;
    void sendRaw(const char*, int) override {}
    void reportStatistics(int bandsKbps, uint8_t localLevel) override;
    // IOnEncodeCallback.
    void onEncodedAudio(MIEPushEncodedAudioData& frame) override;
    void onEncodedVideo(MIEPushEncodedVideoData& frame) override;

    void SetUploadConfig(const MIEUploadConfig& config);
    void setAudioPlayerEvent(const AudioPlayerEvent& event);
    int Start();
    int Stop();
    int setVideoPublishOff(bool off);
    int setAudioPublishOff(bool off);
    int setVideoReceiveOff(bool off);
    int setAudioReceiveOff(bool off);

    void pushAudioFrame(const int8_t* pcm, int samples, int sampleRate, int channels, int bytesPerSample);
    void pushVideoFrame(const char* pixels, int size, const char* frameRecord, int recordLength, int extra);
    void onCameraFrame(unsigned char* frame, int size, int width, int height, int rotation, uint64_t timestampMs,
                       int format);
    void pushRawFrame(const char* pixels, int size, const char* frameRecord, int recordLength);
    void pushEncodedAudioData(MIEPushEncodedAudioData& frame, const std::string& header);
    void requestRemoteKeyFrame(uint64_t remoteUid);
    void subscribeAVStream(uint64_t remoteUid, bool isVideo);
    void unsubscribeAVStream(uint64_t remoteUid, bool isVideo);

    const JoinChannelExConfig& config() const { return m_config; }
    bool linkOk() const { return m_linkOk.load(); }
    bool started() const { return m_started.load(); }
    MultiChannelCodec* codec() { return m_codec.get(); }
    MultiChannel* receiver() { return m_receiver.get(); }
    bool hasPusher();

private:
    // Sends {kind, u64 uid} into the channel.
    void sendControl(uint32_t kind, uint64_t uid);
    void makeKeyFrame();
    void handleData(int64_t remoteUid, const char* data, int length);
    void handleLink(int type, const char* data, int length);
    void handleBandwidth(int type, const char* data, int length);
    void reportEx(int type, const char* data, int length);
    void report(uint32_t type, const char* data, uint32_t length);
    // Creates and starts the pusher when there is none; m_pusherMutex held.
    void ensurePusherLocked();

    std::mutex m_transportMutex;
    std::unique_ptr<IMTransEngine> m_transport;  // m_transportMutex
    const JoinChannelExConfig m_config;
    std::unique_ptr<MultiChannel> m_receiver;
    IAudioProcessor* const m_audioProcessor;
    IVideoProcessor* const m_videoProcessor;
    std::atomic<bool> m_linkOk{false};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_audioHeaderSent{false};
    std::atomic<bool> m_audioPublishOff{false};
    std::atomic<bool> m_videoPublishOff{false};
    std::atomic<bool> m_audioReceiveOff{false};
    std::atomic<bool> m_videoReceiveOff{false};
    std::mutex m_configMutex;
    MIEUploadConfig m_uploadConfig;  // m_configMutex
    MIEUploadConfig m_estimatorConfig;  // the estimator's lock
    AudioPlayerEvent m_audioSettings;   // m_configMutex
    std::unique_ptr<MultiChannelCodec> m_codec;
    std::atomic<bool> m_joinNotified{false};
    std::mutex m_pusherMutex;
    std::unique_ptr<MultiChannelPusher> m_pusher;  // m_pusherMutex
    std::unique_ptr<BandwidthEstimator> m_estimator;
};

}  // namespace RVMediaLibrary
