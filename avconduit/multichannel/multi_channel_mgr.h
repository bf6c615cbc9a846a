// The extra channels of one engine: events 200-209 join, leave and switch
// them; local media from the main stream and pushes addressed to one channel
// fan out to the channel holders, filed by key (channel name followed by the
// decimal local uid).
//
// Threads and locks: calls come from the application's threads, the camera's
// capture thread and the main stream's encoder loops. m_lock guards the map
// and every call made into a holder through the manager, the upload
// configuration, the audio player settings and the audio header; a holder is
// created and started under it. Leaving and destruction take holders out of
// the map under the lock and stop them after releasing it, so a holder being
// stopped is out of every push's reach.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/multichannel/multichannel_records.h"
#include "avconduit/records/encoded_frame_records.h"
#include "avconduit/records/receive_records.h"

namespace RVMediaLibrary {

class MultiChannelCore;

class MultiChannelMgr : public IChannelExProcessor {
public:
    MultiChannelMgr(IAudioProcessor* audio, IVideoProcessor* video);
    ~MultiChannelMgr() override;
    MultiChannelMgr(const MultiChannelMgr&) = delete;
    MultiChannelMgr& operator=(const MultiChannelMgr&) = delete;

    int pushEncodedAudioData(MIEPushEncodedAudioData& frame) override;
    int pushEncodedVideoData(MIEPushEncodedVideoData& frame) override;

    // Events 200-299; always 0.
    int HandleMultiChannelEvent(int type, const std::string& payload, int length);
    void setUploadConfig(const MIEUploadConfig& config);
    void handleAudioPlayerEvent(const AudioPlayerEvent& event);
    void onNewFrame(unsigned char* frame, int size, int width, int height, int rotation, uint64_t timestampMs,
                    int format);
    void pushYUVData(const char* pixels, int size, const char* frameRecord, int recordLength);
    void pushAudioFrameEx(const int8_t* pcm, int samples, int sampleRate, int channels, int bytesPerSample,
                          const char* key);
    void pushVideoFrameEx(const char* pixels, int size, const char* frameRecord, int recordLength, int extra,
                          const char* key);
    void requestRemoteKeyFrameEx(uint64_t remoteUid);
    void subscribeAVStream(const SubscriberStreamEvent& event, bool isVideo);
    void unsubscribeAVStream(const SubscriberStreamEvent& event, bool isVideo);

    size_t holderCount();
    // For tests: runs `fn` on the holder filed under `key` (null when none), under the lock.
    template <class Fn>
    void withHolder(const std::string& key, Fn fn) {
        std::lock_guard<std::mutex> lock(m_lock);
        fn(findLocked(key));
    }

private:
    struct Filed {
        std::unique_ptr<MultiChannelCore> holder;
        // The pair the key was made from: "abc4" with uid 2 and "abc" with
        // uid 42 give the same key, and the second must not reach the first's holder.
        std::string channel;
        uint64_t uid = 0;
    };
    MultiChannelCore* findLocked(const std::string& key);
    MultiChannelCore* findLocked(const MultiChannelEvent& event);
    void join(const JoinChannelExConfig& config);
    void leave(const MultiChannelEvent& event);
    MIEUploadConfig& uploadConfigLocked();

    std::mutex m_lock;
    std::map<std::string, Filed> m_holders;  // m_lock
    std::unique_ptr<MIEUploadConfig> m_uploadConfig;  // m_lock
    AudioPlayerEvent m_audioSettings;  // m_lock
    std::string m_audioHeader;         // m_lock
    IAudioProcessor* const m_audioProcessor;
    IVideoProcessor* const m_videoProcessor;
};

}  // namespace RVMediaLibrary
