// The receive side of one extra channel. MultiChannel takes every media
// packet the channel's holder gets, with the sender's uid: audio goes to one
// MultiAudioCallback (a jitter buffer per sender), video to one
// MultiVideoCallback per sender, which checks continuity by frame id, hands
// the parameter sets and then a key frame before anything else, and feeds a
// decoder and the application's video processor. Senders can be blocked and
// unblocked one by one.
//
// Packets come from peers: head lengths and heads are checked before use and
// every search stays within the frame. A sender gets its decoder only with a
// packet whose head reads, at most kMaxExtraChannelMembers senders at once,
// and loses it when it leaves the channel.
//
// Threads and locks: onRecvAudio and onRecvVideo run on the transport's
// thread; subscribe and unsubscribe on the manager's callers'; start, stop and
// onLinkUp on the holder's callers'. Each blocked set has its own lock, taken
// alone. m_audioLock guards the audio callback, m_videoLock the video map;
// onLinkUp holds the audio lock while it takes the video lock, and no path
// takes them the other way round. Decoded frames reach the application on the
// decoder's threads; undecoded ones on the transport's thread under
// m_videoLock. The 500 ms request interval and the 5 s count line read
// MediaClock, so tests move time by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "avconduit/multichannel/multichannel_records.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/records/video_head.h"
#include "avconduit/video/key_frame_pacer.h"
#include "avconduit/video/video_decoder.h"

namespace RVMediaLibrary {

class IAudioProcessor;
class IVideoProcessor;
class MultiAudioCallback;
class VideoDecodeEngine;

class MultiVideoCallback {
public:
    // A predicted frame after a gap asks for a key frame at most this often.
    static constexpr uint64_t kKeyFrameRequestIntervalMs = KeyFramePacer::kIntervalMs;
    static constexpr uint64_t kCountLogIntervalMs = 5000;
    // onRevVideoData's results.
    static constexpr int kDropped = -1;
    static constexpr int kRequestKeyFrame = 7;

    MultiVideoCallback(IVideoProcessor* processor, uint64_t sender, uint64_t localUid, const std::string& channel);
    ~MultiVideoCallback();
    MultiVideoCallback(const MultiVideoCallback&) = delete;
    MultiVideoCallback& operator=(const MultiVideoCallback&) = delete;

    void start(const ChannelMediaOptions& options);
    void stop();
    void reset();
    // A packet {u32 head length, VideoHead, frame}: 0 taken or dropped,
    // kDropped for a predicted frame after a gap, kRequestKeyFrame when the
    // sender should be asked for a key frame.
    int onRevVideoData(const char* data, int length);

    bool hasDecoder() const { return m_decoder != nullptr; }

private:
    static void onPicture(VideoDecodedData& picture, void* user);
    void handOn(const char* bytes, int length, int kind, const VideoHead& head);

    IVideoProcessor* const m_processor;
    std::unique_ptr<VideoDecodeEngine> m_decoder;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    std::atomic<bool> m_paramsSent{false};
    std::atomic<bool> m_firstKeySent{false};
    std::atomic<bool> m_started{false};
    const uint64_t m_sender;
    const uint64_t m_localUid;
    std::string m_channel;
    VideoDecodeCallbacks m_decodeCallbacks;
    std::atomic<uint32_t> m_lastFrameId{0};
    uint64_t m_lastCountLogMs = 0;
    uint32_t m_frameCount = 0;
    uint32_t m_keyFrameCount = 0;
    KeyFramePacer m_keyFramePacer;
};

class MultiChannel {
public:
    MultiChannel(IAudioProcessor* audio, IVideoProcessor* video, const JoinChannelExConfig& config);
    ~MultiChannel();
    MultiChannel(const MultiChannel&) = delete;
    MultiChannel& operator=(const MultiChannel&) = delete;

    void start(const AudioPlayerEvent& settings);
    void stop();
    void onLinkUp();
    void onRecvAudio(uint64_t sender, const char* data, int length);
    int onRecvVideo(uint64_t sender, const char* data, int length);
    void subscribeAVStream(uint64_t sender, bool isVideo);
    void unsubscribeAVStream(uint64_t sender, bool isVideo);
    // A member left the channel: its decoder and jitter buffer go.
    void removeMember(uint64_t sender);

    size_t videoSenderCount();
    size_t audioSenderCount();

private:
    std::unique_ptr<MultiAudioCallback> m_audioCallback;  // m_audioLock
    IAudioProcessor* const m_audioProcessor;
    IVideoProcessor* const m_videoProcessor;
    const JoinChannelExConfig m_config;
    std::atomic<bool> m_started{false};
    const std::string m_channel;
    std::mutex m_videoLock;
    std::mutex m_audioLock;
    std::map<uint64_t, std::unique_ptr<MultiVideoCallback>> m_video;  // m_videoLock
    bool m_videoFullLogged = false;                                   // m_videoLock
    std::mutex m_blockedVideoLock;
    std::mutex m_blockedAudioLock;
    const uint64_t m_localUid;
    std::set<uint64_t> m_blockedVideo;  // m_blockedVideoLock
    std::set<uint64_t> m_blockedAudio;  // m_blockedAudioLock
    // Sizes of the two sets, written under their locks: the per-packet
    // check skips the lock while nobody is blocked (the usual case).
    std::atomic<size_t> m_blockedVideoCount{0};
    std::atomic<size_t> m_blockedAudioCount{0};
};

}  // namespace RVMediaLibrary
