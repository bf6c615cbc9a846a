/*
 * Takes the received audio and video packets of one channel and passes them on per sender. Video
 * goes to a MultiVideoCallback made on a sender's first readable packet; it drops predicted frames
 * after a gap and releases parameter sets, then a key frame, then the rest to the decoder and the
 * processor. Audio of all senders goes to one MultiAudioCallback that exists between start and
 * stop. Audio and video state have a lock each. The blocked senders have their own locks, with the
 * set sizes mirrored in atomics so that packets skip those locks while nobody is blocked.
 */
#include "avconduit/multichannel/multi_channel.h"

#include "avconduit/bitstream/h26x_bitstream.h"
#include "avconduit/common/media_clock.h"
#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/transport/trans_api.h"
#include "avconduit/transport/udp_callback.h"
#include "avconduit/video/video_decode_engine.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

constexpr char kTag[] = "MultiChannel";
constexpr char kVideoFunc[] = "RVMediaLibrary::MultiVideoCallback::onRevVideoData";
constexpr uint32_t kCodecH264 = 0;
constexpr uint32_t kCodecH265 = 1;
// Frame types as they stand in the packet head. The kKind values below are what the decoder is
// told, where both key types become kKindKey.
constexpr uint32_t kTypeParamSets = 7;
constexpr uint32_t kTypePredicted = 1;
constexpr int kKindParamSets = 7;
constexpr int kKindKey = 4;

// Types 0 and 4 both mean a key frame. A packet of parameter sets, type 7, does not count as one.
bool keyType(uint32_t type) { return type == 0 || type == 4; }

}  // namespace

// ---------------------------------------------------------- MultiVideoCallback

MultiVideoCallback::MultiVideoCallback(IVideoProcessor* processor, uint64_t sender, uint64_t localUid,
                                       const std::string& channel)
    : m_processor(processor), m_sender(sender), m_localUid(localUid), m_channel(channel) {
    m_decodeCallbacks.onPicture = &MultiVideoCallback::onPicture;
    // The decoder's callback gets this raw pointer back, so the object must stay at its address
    // and the decoder must be stopped before it goes away.
    m_decodeCallbacks.user = this;
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MultiVideoCallback initialized");
}

MultiVideoCallback::~MultiVideoCallback() {
    m_paramsSent = false;
    m_firstKeySent = false;
    // Stopped explicitly while the members onPicture uses still exist.
    if (m_decoder) {
        m_decoder->Stop();
        m_decoder.reset();
    }
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MultiVideoCallback destroy");
}

void MultiVideoCallback::start(const ChannelMediaOptions& options) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MultiVideoCallback start");
    m_started = true;
    // A new run has to begin with parameter sets and a key frame again, also when the decoder is
    // reused.
    m_paramsSent = false;
    m_firstKeySent = false;
    if (m_decoder) {
        m_decoder->Start();
    } else if (!options.skipRemoteVideoDecode) {
        m_decoder = std::make_unique<VideoDecodeEngine>(m_decodeCallbacks);
        m_decoder->Start();
    }
}

void MultiVideoCallback::stop() {
    // Cleared before the decoder is stopped, so pictures that still arrive during Stop are
    // discarded by onPicture.
    m_started = false;
    m_paramsSent = false;
    m_firstKeySent = false;
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MultiVideoCallback stop");
    if (m_decoder) {
        m_decoder->Stop();
        m_decoder.reset();
    }
}

// Keeps the decoder and the last frame id. The stream stays silent until parameter sets and a key
// frame have come through again.
void MultiVideoCallback::reset() {
    m_paramsSent = false;
    m_firstKeySent = false;
}

void MultiVideoCallback::onPicture(VideoDecodedData& picture, void* user) {
    // The callback is static; `user` is the object registered in the constructor.
    auto* self = static_cast<MultiVideoCallback*>(user);
    if (self == nullptr || !self->m_started.load() || self->m_processor == nullptr) return;
    self->m_processor->onDecodedVideoData(&picture, self->m_sender, self->m_localUid, self->m_channel);
}

// Gives the same bytes to the decoder and the processor. The decoder is told `kind`, the processor
// the frame type from the head, so parameter sets cut out of a key frame reach the processor under
// that frame's type.
void MultiVideoCallback::handOn(const char* bytes, int length, int kind, const VideoHead& head) {
    if (m_decoder) m_decoder->OnVideoData(reinterpret_cast<const uint8_t*>(bytes), static_cast<uint32_t>(length), kind, head);
    if (m_processor) {
        m_processor->relCallDecodeDataCallback(m_sender, m_localUid, m_channel, bytes, length,
                                               static_cast<int>(head.iFrameType), head);
    }
}

// Handles one packet of this sender, with the channel's video lock held by the caller. Returns 0
// both for a frame passed on and for one quietly skipped while waiting for parameter sets or a key
// frame; a frame dropped for a gap returns kDropped or kRequestKeyFrame.
int MultiVideoCallback::onRevVideoData(const char* data, int length) {
    if (!m_started.load()) return 0;
    VideoHead head;
    const char* frame = nullptr;
    int frameLength = 0;
    // The head length is the peer's word: readMediaHead refuses one that
    // leaves the packet, with the unmarshal line.
    if (!readMediaHead(data, length, head, kVideoFunc, kPacketVideo, &frame, &frameLength)) return 0;
    // The monotonic clock measures intervals and is not affected by changes of the wall time,
    // which goes into the receive stamp when the head has none.
    const uint64_t now = MediaClock::monotonicCoarseMs();
    if (head.stamps.find(kStampReceive) == head.stamps.end()) head.stamps[kStampReceive] = MediaClock::wallMs();

    // Counted before the gap check, so the log includes frames that are then dropped.
    ++m_frameCount;
    if (keyType(head.iFrameType)) ++m_keyFrameCount;
    if (now - m_lastCountLogMs >= kCountLogIntervalMs) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "onRecvVideoData  count v:%d %d %p", static_cast<int>(m_frameCount),
                     static_cast<int>(m_keyFrameCount), static_cast<void*>(this));
        m_frameCount = 0;
        m_keyFrameCount = 0;
        m_lastCountLogMs = now;
    }

    // Unsigned: the id after 0xffffffff is 0, not a gap.
    // Guarded by m_videoLock like the rest of the per-sender state; the
    // atomic only serves readers outside it, so no fence per packet.
    const uint32_t expected = m_lastFrameId.load(std::memory_order_relaxed) + 1u;
    // Only predicted frames are dropped, and the last id stays put. After 10, a predicted 12 is
    // dropped and so is 13; a key frame 14 is accepted whatever its id, and predicted 15 then
    // follows on.
    if (expected != head.iFrameId && head.iFrameType == kTypePredicted) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "drop frame m_lastFrameId = %d, videoHead.iFrameId %d",
                     static_cast<int>(m_lastFrameId.load()), static_cast<int>(head.iFrameId));
        // The pacer decides whether this drop also asks the sender for a key frame, so a run of
        // drops need not send a request for each.
        if (m_keyFramePacer.dropped(now)) {
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "onRevVideoData REQUEST_I_FRAME");
            return kRequestKeyFrame;
        }
        return kDropped;
    }
    m_keyFramePacer.taken(now);
    // Stored before the checks below, so a frame skipped for lack of parameter sets still counts
    // in the sequence.
    m_lastFrameId.store(head.iFrameId, std::memory_order_relaxed);

    const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
    bool isKey = keyType(head.iFrameType);
    // For H.264 the bitstream is examined when the head does not say key; for H.265 the head alone
    // decides.
    if (!isKey && head.iEncodeType == kCodecH264) isKey = isH264KeyFrame(bytes, frameLength);

    uint32_t width = head.iWidth;
    uint32_t height = head.iHeight;
    // When the head lacks a size, it is taken from the SPS of a key or parameter-set packet. If
    // that cannot be parsed, the head's values stay in use.
    if ((width == 0 || height == 0) && head.iEncodeType == kCodecH264 && (isKey || head.iFrameType == kTypeParamSets)) {
        int32_t spsLength = 0;
        auto sps = extractSps(bytes, frameLength, &spsLength);
        SpsInfo info;
        if (sps && parseSps(sps.get(), spsLength, &info) && info.width > 0 && info.height > 0) {
            width = static_cast<uint32_t>(info.width);
            height = static_cast<uint32_t>(info.height);
        }
    }
    if (width != m_width && height != m_height) {
        m_width = width;
        m_height = height;
        m_paramsSent = false;
        m_firstKeySent = false;
    }

    // Nothing is handed on before the parameter sets. The same packet can then continue below, so
    // an H.264 key frame that contains its sets is sent twice over: first the sets, then the whole
    // frame.
    if (!m_paramsSent.load()) {
        // Owns the extracted bytes that `params` points into, so it has to live until handOn
        // returns.
        std::unique_ptr<ParameterSets> owned;
        const char* params = nullptr;
        int paramsLength = 0;
        if (head.iEncodeType == kCodecH264) {
            owned = findParameterSetsH264(bytes, frameLength);
            if (owned) {
                params = reinterpret_cast<const char*>(owned->data.get());
                paramsLength = owned->length;
            }
        } else if (head.iEncodeType == kCodecH265) {
            // H.265 sets come either as a packet of their own, used whole, or in the head of a key
            // frame.
            if (head.iFrameType == kTypeParamSets) {
                params = frame;
                paramsLength = frameLength;
            } else if (isKey) {
                if (head.header.empty()) {
                    RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, "H265 not set header");
                    return 0;
                }
                params = head.header.data();
                paramsLength = static_cast<int>(head.header.size());
            }
        }
        // This frame brought no sets: it is skipped and the next one is tried.
        if (params == nullptr || paramsLength <= 0) return 0;
        handOn(params, paramsLength, kKindParamSets, head);
        m_paramsSent = true;
    }
    if (!m_firstKeySent.load()) {
        // The decoder has to start from a key frame. A packet that held just parameter sets ends
        // here too, so it is not handed on a second time.
        if (!isKey) return 0;
        handOn(frame, frameLength, kKindKey, head);
        m_firstKeySent = true;
        return 0;
    }
    handOn(frame, frameLength, isKey ? kKindKey : static_cast<int>(head.iFrameType), head);
    return 0;
}

// ---------------------------------------------------------------- MultiChannel

MultiChannel::MultiChannel(IAudioProcessor* audio, IVideoProcessor* video, const JoinChannelExConfig& config)
    : m_audioProcessor(audio), m_videoProcessor(video), m_config(config), m_channel(config.channelId),
      m_localUid(config.uid) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "initialized");
}

MultiChannel::~MultiChannel() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "destroy");
    // Does nothing when the channel was not started or has already been stopped.
    stop();
}

void MultiChannel::start(const AudioPlayerEvent& settings) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "start");
    // The exchange lets one caller through; a second start neither replaces the running audio
    // callback nor applies its settings.
    if (m_started.exchange(true)) return;
    std::lock_guard<std::mutex> lock(m_audioLock);
    m_audioCallback = std::make_unique<MultiAudioCallback>(m_audioProcessor);
    m_audioCallback->handleAudioPlayerEvent(settings);
    m_audioCallback->start();
}

void MultiChannel::stop() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "stop");
    // The flag goes down first, so new packets are turned away at the door while the callbacks are
    // taken apart. A repeated stop returns here.
    if (!m_started.exchange(false)) return;
    {
        std::lock_guard<std::mutex> lock(m_audioLock);
        if (m_audioCallback) {
            m_audioCallback->stop();
            m_audioCallback.reset();
        }
    }
    // Taken after the audio lock has been released by the block above. Each sender is stopped
    // before the map lets go of it.
    std::lock_guard<std::mutex> lock(m_videoLock);
    for (auto& entry : m_video) entry.second->stop();
    m_video.clear();
}

// After a reconnect, streams cannot be assumed to continue where they broke off, so each video
// sender waits for parameter sets and a key frame again. This is the one place here that holds
// both locks; other code that needs both must take audio first too.
void MultiChannel::onLinkUp() {
    std::lock_guard<std::mutex> audio(m_audioLock);
    if (m_audioCallback) m_audioCallback->resetAll();
    std::lock_guard<std::mutex> video(m_videoLock);
    for (auto& entry : m_video) entry.second->reset();
}

void MultiChannel::onRecvAudio(uint64_t sender, const char* data, int length) {
    if (!m_started.load()) return;
    // The atomic count spares each packet the lock while the set is empty. The set itself decides.
    if (m_blockedAudioCount.load() != 0) {
        std::lock_guard<std::mutex> lock(m_blockedAudioLock);
        if (m_blockedAudio.count(sender)) return;
    }
    std::lock_guard<std::mutex> lock(m_audioLock);
    if (m_audioCallback) m_audioCallback->onRevAudioData(sender, data, length);
}

// Returns -1 when the packet is refused here, otherwise the result of the sender's callback.
int MultiChannel::onRecvVideo(uint64_t sender, const char* data, int length) {
    if (!m_started.load()) return -1;
    if (m_blockedVideoCount.load() != 0) {
        std::lock_guard<std::mutex> lock(m_blockedVideoLock);
        if (m_blockedVideo.count(sender)) return -1;
    }
    std::lock_guard<std::mutex> lock(m_videoLock);
    auto it = m_video.find(sender);
    if (it == m_video.end()) {
        // A decoder thread per sender: only for a packet that reads, and
        // not past the member limit.
        VideoHead head;
        const char* frame = nullptr;
        int frameLength = 0;
        // Read here just to decide whether the sender deserves a callback; onRevVideoData reads
        // the head again for its own use.
        if (!readMediaHead(data, length, head, kVideoFunc, kPacketVideo, &frame, &frameLength)) return -1;
        if (m_video.size() >= kMaxExtraChannelMembers) {
            // Logged once, not per packet. removeMember arms the message again when it frees a
            // place.
            if (!m_videoFullLogged) {
                RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "video of uid %llu dropped: the channel already shows %zu members",
                             static_cast<unsigned long long>(sender), m_video.size());
                m_videoFullLogged = true;
            }
            return -1;
        }
        auto callback = std::make_unique<MultiVideoCallback>(m_videoProcessor, sender, m_localUid, m_channel);
        // Started before it enters the map, because onRevVideoData ignores packets until then.
        callback->start(m_config.options);
        it = m_video.emplace(sender, std::move(callback)).first;
    }
    // Still under the video lock, so stop, unsubscribe and removal cannot destroy the callback
    // during the call.
    return it->second->onRevVideoData(data, length);
}

void MultiChannel::subscribeAVStream(uint64_t sender, bool isVideo) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "subscribeAVStream isVideo %d uid: %lu", isVideo ? 1 : 0,
                 static_cast<unsigned long>(sender));
    // Lifts the block and nothing more. A video sender gets a fresh callback from its next
    // readable packet.
    if (isVideo) {
        std::lock_guard<std::mutex> lock(m_blockedVideoLock);
        m_blockedVideo.erase(sender);
        // Updated inside the lock, so the count agrees with the set whenever the lock is free.
        m_blockedVideoCount = m_blockedVideo.size();
    } else {
        std::lock_guard<std::mutex> lock(m_blockedAudioLock);
        m_blockedAudio.erase(sender);
        m_blockedAudioCount = m_blockedAudio.size();
    }
}

void MultiChannel::unsubscribeAVStream(uint64_t sender, bool isVideo) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "unsubscribeAVStream isVideo %d uid: %lu", isVideo ? 1 : 0,
                 static_cast<unsigned long>(sender));
    // Blocks first and removes afterwards. In the other order, a packet arriving between the two
    // steps would create the sender again.
    if (isVideo) {
        {
            std::lock_guard<std::mutex> lock(m_blockedVideoLock);
            m_blockedVideo.insert(sender);
            m_blockedVideoCount = m_blockedVideo.size();
        }
        std::lock_guard<std::mutex> lock(m_videoLock);
        auto it = m_video.find(sender);
        if (it != m_video.end()) {
            it->second->stop();
            m_video.erase(it);
        }
    } else {
        {
            std::lock_guard<std::mutex> lock(m_blockedAudioLock);
            m_blockedAudio.insert(sender);
            m_blockedAudioCount = m_blockedAudio.size();
        }
        std::lock_guard<std::mutex> lock(m_audioLock);
        if (m_audioCallback) m_audioCallback->remove(sender);
    }
}

// Drops the sender's video and audio state but leaves the block lists alone, so a blocked member
// that comes back is still blocked.
void MultiChannel::removeMember(uint64_t sender) {
    {
        std::lock_guard<std::mutex> lock(m_videoLock);
        auto it = m_video.find(sender);
        if (it != m_video.end()) {
            it->second->stop();
            m_video.erase(it);
            m_videoFullLogged = false;
        }
    }
    std::lock_guard<std::mutex> lock(m_audioLock);
    if (m_audioCallback) m_audioCallback->remove(sender);
}

size_t MultiChannel::audioSenderCount() {
    std::lock_guard<std::mutex> lock(m_audioLock);
    // 0 before start and after stop, when there is no audio callback.
    return m_audioCallback ? m_audioCallback->streamCount() : 0;
}

size_t MultiChannel::videoSenderCount() {
    std::lock_guard<std::mutex> lock(m_videoLock);
    return m_video.size();
}

}  // namespace RVMediaLibrary
