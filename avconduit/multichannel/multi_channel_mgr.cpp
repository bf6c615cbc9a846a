/*
 * Turns numbered channel events into joins, leaves and switches on per-channel holders, and passes
 * local frames and settings on to the holders in one map. An event payload is decoded into a
 * record and matched by key, channel and uid, while an addressed push is matched by its key alone.
 * The latest upload configuration, player settings and audio header are remembered here, so a
 * channel joined later still gets them. Public methods take the lock themselves and the helpers
 * ending in Locked expect it held; the mutex is not recursive, so no method may call a locking one
 * while holding it.
 */
#include "avconduit/multichannel/multi_channel_mgr.h"

#include <vector>

#include "avconduit/multichannel/multi_channel_core.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {
constexpr char kTag[] = "ChannelEx";
constexpr char kFunc[] = "RVMediaLibrary::MultiChannelMgr::HandleMultiChannelEvent";
}  // namespace

MultiChannelMgr::MultiChannelMgr(IAudioProcessor* audio, IVideoProcessor* video)
    : m_audioProcessor(audio), m_videoProcessor(video) {
    // These two stay on for channels joined before the first handleAudioPlayerEvent; the
    // direct-mode fields keep the record's own defaults until then.
    m_audioSettings.callbackDecodeData = true;
    m_audioSettings.renderAudioData = true;
}

MultiChannelMgr::~MultiChannelMgr() {
    std::map<std::string, Filed> taken;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        taken.swap(m_holders);
    }
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "~MultiChannelMgr tempMap size %d", static_cast<int>(taken.size()));
    for (auto& entry : taken) {
        // Holders are stopped and destroyed one at a time in key order, so the time each Stop
        // takes adds up here.
        if (!entry.second.holder) continue;
        entry.second.holder->Stop();
        entry.second.holder.reset();
    }
}

// Serves pushes that carry nothing but a key. The pointer is borrowed: once m_lock is released,
// leave may destroy the holder, so callers finish using it under the lock.
MultiChannelCore* MultiChannelMgr::findLocked(const std::string& key) {
    auto it = m_holders.find(key);
    return it == m_holders.end() ? nullptr : it->second.holder.get();
}

MultiChannelCore* MultiChannelMgr::findLocked(const MultiChannelEvent& event) {
    auto it = m_holders.find(event.key);
    if (it == m_holders.end() || !it->second.holder) return nullptr;
    // A matching key is not enough, because different pairs can spell the same key; a mismatch
    // looks to the caller like a channel that was never joined.
    if (it->second.channel != event.channelId || it->second.uid != event.uid) return nullptr;
    return it->second.holder.get();
}

// Creates the record on first use, so a channel joined before any setUploadConfig starts from the
// record's defaults. The reference may be used only while m_lock is held.
MIEUploadConfig& MultiChannelMgr::uploadConfigLocked() {
    if (!m_uploadConfig) m_uploadConfig = std::make_unique<MIEUploadConfig>();
    return *m_uploadConfig;
}

int MultiChannelMgr::HandleMultiChannelEvent(int type, const std::string& payload, int length) {
    // The payload may carry anything, so only its size goes to the log.
    RV::Log::log("HandleMultiChannelEvent", RV::LOG_LEVEL_INFO, "type %d length %d", type, length);
    if (type < 200 || type > 209) return 0;
    // Keeps the decoder inside the payload whatever length the caller states: 50 with a 20-byte
    // payload gives 20, and -1 gives 0.
    const size_t size = length < 0 ? 0 : std::min(static_cast<size_t>(length), payload.size());
    const auto t = static_cast<uint32_t>(type);
    switch (type) {
    case 200: {
        JoinChannelExConfig config;
        if (!unmarshalPayload(config, payload.data(), size, kFunc, t)) return 0;
        join(config);
        return 0;
    }
    case 201: {
        MultiChannelEvent event;
        if (!unmarshalPayload(event, payload.data(), size, kFunc, t)) return 0;
        leave(event);
        return 0;
    }
    case 202:
    case 203:
    case 204:
    case 205: {
        MultiChannelEnableEvent event;
        if (!unmarshalPayload(event, payload.data(), size, kFunc, t)) return 0;
        // Held from the lookup through the switch, so a concurrent leave cannot destroy the holder
        // in between.
        std::lock_guard<std::mutex> lock(m_lock);
        MultiChannelCore* holder = findLocked(event);
        if (holder == nullptr) return 0;
        if (type == 202) holder->setVideoPublishOff(event.disabled);
        if (type == 203) holder->setAudioPublishOff(event.disabled);
        if (type == 204) holder->setVideoReceiveOff(event.disabled);
        if (type == 205) holder->setAudioReceiveOff(event.disabled);
        return 0;
    }
    // The range check above leaves 206 to 209 for this branch: 206 and 207 subscribe and
    // unsubscribe audio, 208 and 209 do the same for video. No lock is taken here because the two
    // methods called take it.
    default: {
        SubscriberStreamEvent event;
        if (!unmarshalPayload(event, payload.data(), size, kFunc, t)) return 0;
        const bool isVideo = type >= 208;
        if (type == 206 || type == 208)
            subscribeAVStream(event, isVideo);
        else
            unsubscribeAVStream(event, isVideo);
        return 0;
    }
    }
}

void MultiChannelMgr::join(const JoinChannelExConfig& config) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "JoinChannelEx %s", config.key.c_str());
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_holders.find(config.key);
    // Joining again with the same pair changes nothing: the running holder keeps the configuration
    // it was first joined with. A different pair under the same key is refused, so it cannot
    // replace a live channel.
    if (it != m_holders.end() && it->second.holder) {
        if (it->second.channel == config.channelId && it->second.uid == config.uid) {
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "JoinChannelEx mHolders[config.key] != nullptr");
        } else {
            RV::Log::log(kTag, RV::LOG_LEVEL_ERROR,
                         "JoinChannelEx %s refused: the key is filed for another channel and uid", config.key.c_str());
        }
        return;
    }
    auto holder = std::make_unique<MultiChannelCore>(config, m_audioProcessor, m_videoProcessor);
    // Both settings go in before Start, so the channel begins with the current values instead of
    // waiting for the next change.
    holder->SetUploadConfig(uploadConfigLocked());
    holder->setAudioPlayerEvent(m_audioSettings);
    holder->Start();
    // Fills a new entry, or one whose holder is null. The lock is still held, so other threads
    // never see the entry half filled.
    Filed& filed = m_holders[config.key];
    filed.holder = std::move(holder);
    filed.channel = config.channelId;
    filed.uid = config.uid;
}

void MultiChannelMgr::leave(const MultiChannelEvent& event) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "LeaveChannelEx %s", event.key.c_str());
    std::unique_ptr<MultiChannelCore> holder;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_holders.find(event.key);
        if (it == m_holders.end()) return;
        if (it->second.holder && (it->second.channel != event.channelId || it->second.uid != event.uid)) return;
        // Moved out before the erase, which would otherwise destroy the holder while the lock is
        // held; it is destroyed when this function returns.
        holder = std::move(it->second.holder);
        m_holders.erase(it);
    }
    if (holder) holder->Stop();
}

void MultiChannelMgr::setUploadConfig(const MIEUploadConfig& config) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The stored copy serves later joins, while the loop below updates the channels that already
    // exist.
    uploadConfigLocked().copy(config);
    for (auto& entry : m_holders)
        if (entry.second.holder) entry.second.holder->SetUploadConfig(config);
}

void MultiChannelMgr::handleAudioPlayerEvent(const AudioPlayerEvent& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Just these four fields are taken from the event, and holders receive the merged settings
    // rather than the event itself.
    m_audioSettings.callbackDecodeData = event.callbackDecodeData;
    m_audioSettings.renderAudioData = event.renderAudioData;
    m_audioSettings.directDecode = event.directDecode;
    m_audioSettings.directCallback = event.directCallback;
    for (auto& entry : m_holders)
        if (entry.second.holder) entry.second.holder->setAudioPlayerEvent(m_audioSettings);
}

void MultiChannelMgr::onNewFrame(unsigned char* frame, int size, int width, int height, int rotation,
                                 uint64_t timestampMs, int format) {
    // Holders run one after another on the calling thread, so a slow one delays the others as well
    // as any join or leave.
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& entry : m_holders)
        if (entry.second.holder)
            entry.second.holder->onCameraFrame(frame, size, width, height, rotation, timestampMs, format);
}

void MultiChannelMgr::pushYUVData(const char* pixels, int size, const char* frameRecord, int recordLength) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& entry : m_holders)
        if (entry.second.holder) entry.second.holder->pushRawFrame(pixels, size, frameRecord, recordLength);
}

void MultiChannelMgr::pushAudioFrameEx(const int8_t* pcm, int samples, int sampleRate, int channels,
                                       int bytesPerSample, const char* key) {
    // Checked before the key becomes a std::string, since building one from a null pointer is
    // undefined.
    if (key == nullptr) return;
    std::lock_guard<std::mutex> lock(m_lock);
    if (MultiChannelCore* holder = findLocked(std::string(key)))
        holder->pushAudioFrame(pcm, samples, sampleRate, channels, bytesPerSample);
}

void MultiChannelMgr::pushVideoFrameEx(const char* pixels, int size, const char* frameRecord, int recordLength,
                                       int extra, const char* key) {
    if (key == nullptr) return;
    std::lock_guard<std::mutex> lock(m_lock);
    // An unknown key drops the frame without a log line or an error.
    if (MultiChannelCore* holder = findLocked(std::string(key)))
        holder->pushVideoFrame(pixels, size, frameRecord, recordLength, extra);
}

int MultiChannelMgr::pushEncodedAudioData(MIEPushEncodedAudioData& frame) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Stored before the fan-out, so a header frame arrives together with itself as the header.
    // Later frames carry the last one stored, which lets a channel joined after the header still
    // receive it; until the first header the string is empty.
    if (frame.isHeader != 0) m_audioHeader = frame.payload;
    for (auto& entry : m_holders)
        if (entry.second.holder) entry.second.holder->pushEncodedAudioData(frame, m_audioHeader);
    return 0;
}

int MultiChannelMgr::pushEncodedVideoData(MIEPushEncodedVideoData& frame) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Enters through the same method the channel's own encoders call, so frames encoded elsewhere
    // take the same path from there on.
    for (auto& entry : m_holders)
        if (entry.second.holder) entry.second.holder->onEncodedVideo(frame);
    return 0;
}

void MultiChannelMgr::requestRemoteKeyFrameEx(uint64_t remoteUid) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The request names no channel, so it goes to every holder, whichever channel the member is
    // in.
    for (auto& entry : m_holders)
        if (entry.second.holder) entry.second.holder->requestRemoteKeyFrame(remoteUid);
}

void MultiChannelMgr::subscribeAVStream(const SubscriberStreamEvent& event, bool isVideo) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The event selects the findLocked overload that also compares channel and uid, so a
    // mismatched pair subscribes nothing.
    if (MultiChannelCore* holder = findLocked(event)) holder->subscribeAVStream(event.remoteUid, isVideo);
}

void MultiChannelMgr::unsubscribeAVStream(const SubscriberStreamEvent& event, bool isVideo) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (MultiChannelCore* holder = findLocked(event)) holder->unsubscribeAVStream(event.remoteUid, isVideo);
}

size_t MultiChannelMgr::holderCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Counts entries with a live holder rather than the map's size, in line with the null checks
    // in the loops above.
    size_t n = 0;
    for (auto& entry : m_holders)
        if (entry.second.holder) ++n;
    return n;
}

}  // namespace RVMediaLibrary
