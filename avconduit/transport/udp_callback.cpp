/*
 * Receives the peer's media and the link's events and passes them to players, decoders and the
 * manager. Audio goes through readMediaHead into a jitter buffer, or straight to the processor in
 * direct mode, and PCM returns through onDecodeData. Video must pass stages in onRecvVideoData: an
 * unbroken frame id, then parameter sets, then a first key frame; deliver then picks the soft
 * decoder or the video processor. A link-up, a reset event or a change of both dimensions sends
 * the stream back to the parameter-set stage. Bandwidth and quality reports become uploads and
 * bitrate requests.
 */
#include "avconduit/transport/udp_callback.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "avconduit/bitstream/h26x_bitstream.h"
#include "avconduit/common/media_clock.h"
#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/transport/bandwidth_estimator.h"
#include "avconduit/transport/trans_api.h"
#include "avconduit/video/video_decode_engine.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

const char kTag[] = "RV_MEDIA";
const char kAudioTag[] = "AudioEngine";
const char kVideoFunc[] = "RVMediaLibrary::UDPCallback::onRecvVideoData";
const char kDecodeEventFunc[] = "RVMediaLibrary::UDPCallback::handlerDecodeEvent";
const char kAudioFunc[] = "RVMediaLibrary::AudioCallback::onRevAudioData";
const char kMultiAudioFunc[] = "RVMediaLibrary::MultiAudioCallback::onRevAudioData";


RVAudioEngine::AudioPacketHead packetHead(const AudioHead& head) {
    RVAudioEngine::AudioPacketHead h;
    h.iPts = head.iPts;
    h.iCodecType = head.iCodecType;
    h.iSeq = head.iSeq;
    h.format = head.format;
    return h;
}

// A band of 3000000 kb/s is 3000000000 b/s, beyond int, and becomes 2147483647 instead of a
// negative rate.
int clampToInt(int64_t v) { return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, INT_MIN), INT_MAX)); }

}  // namespace

// Expects the bytes after the packet's kind: a u32 head length, the head, then the frame. With
// length 100 and a 60-byte head, the frame starts at offset 64 and has 36 bytes. The frame points
// into data, so it is valid only as long as data is. On false the outputs are not written.
bool readMediaHead(const char* data, int length, Marshallable& head, const char* funcName, uint32_t kind,
                   const char** frame, int* frameLength) {
    uint32_t headLength = 0;
    if (data && length >= 4) std::memcpy(&headLength, data, 4);
    headLength = rvtransfer::mediaSox::detail::littleEndian(headLength);
    // The head length is the peer's word: it must leave the head inside the
    // packet, or the head would be read from whatever follows it in memory.
    if (!data || length < 4 || uint64_t{4} + headLength > static_cast<uint64_t>(length)) {
        logUnmarshalError(funcName, kind);
        return false;
    }
    // The sum above was made in 64 bits; in 32 bits a head length of 0xFFFFFFFE plus 4 would wrap
    // to 2 and pass the test.
    if (!unmarshalPayload(head, data + 4, headLength, funcName, kind)) return false;
    *frame = data + 4 + headLength;
    *frameLength = length - 4 - static_cast<int>(headLength);
    return true;
}

// ---------------------------------------------------------------- AudioCallback

AudioCallback::AudioCallback(IAudioProcessor* processor) : m_processor(processor) {}

// Stops the buffer while this object is still whole, since the buffer calls back into it.
AudioCallback::~AudioCallback() { stop(); }

void AudioCallback::start() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_buffer) {
        m_buffer = std::make_unique<RVAudioEngine::AudioJitterBuffer>(this);
        // Events that came before the buffer existed were only stored in m_flags, so they are
        // applied now, before playback starts.
        m_buffer->applyPlayerEvent(m_flags);
    }
    m_buffer->start();
    m_started = true;
}

// The buffer is destroyed as well as stopped, so the next start begins with a new one and no old
// packets.
void AudioCallback::stop() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_started = false;
    if (m_buffer) {
        m_buffer->stop();
        m_buffer.reset();
    }
}

// Keeps the buffer and resets only its clock; without a buffer there is nothing to do.
void AudioCallback::linkReset() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_buffer) m_buffer->resetClock();
}

void AudioCallback::handleAudioPlayerEvent(const AudioPlayerEvent& event) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Stored even when no buffer exists, for start to apply later.
    m_flags = event;
    m_directCallback = event.directCallback;
    if (m_buffer) {
        RV::Log::log(kAudioTag, RV::LOG_LEVEL_INFO, "AudioPlayerEvent callbackDecodeData %d, renderAudioData %d, directDecode %d",
                     event.callbackDecodeData, event.renderAudioData, event.directDecode);
        m_buffer->applyPlayerEvent(event);
    }
}

int AudioCallback::onRevAudioData(const char* data, int length) {
    if (!m_started) return 0;
    AudioHead head;
    const char* frame = nullptr;
    int frameLength = 0;
    if (!readMediaHead(data, length, head, kAudioFunc, kPacketAudio, &frame, &frameLength)) return 0;
    // Direct mode hands over the whole body, head length and head included, along with the decoded
    // head, and skips the jitter buffer.
    if (m_directCallback) {
        if (m_processor) m_processor->onRevAudioData(0, head, data, length);
        return 0;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // m_started was read without the lock, so stop may have removed the buffer since; hence the
    // second test under the lock.
    if (m_buffer) m_buffer->pushPacket(packetHead(head), reinterpret_cast<const uint8_t*>(frame), frameLength);
    return 0;
}

// Called by the jitter buffer. It does not take m_lock, so a callback made from inside a call that
// holds that lock cannot block on it. The cast is there because the processor's interface takes a
// non-const pointer.
void AudioCallback::onDecodeData(const uint8_t* pcm, int byteLength, uint64_t timestamp, int sampleRate,
                                 int channels, uint64_t streamId) {
    if (m_processor) {
        m_processor->onDecodeData(const_cast<uint8_t*>(pcm), byteLength, timestamp, sampleRate, channels, streamId);
    }
}

// ----------------------------------------------------------- MultiAudioCallback

MultiAudioCallback::MultiAudioCallback(IAudioProcessor* processor) : m_processor(processor) {}

MultiAudioCallback::~MultiAudioCallback() { stop(); }

void MultiAudioCallback::start() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_started = true;
    for (auto& entry : m_buffers) entry.second->start();
}

// Clearing the map means each stream gets a new buffer with its first packet after the next start.
void MultiAudioCallback::stop() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_started = false;
    for (auto& entry : m_buffers) entry.second->stop();
    m_buffers.clear();
}

void MultiAudioCallback::resetAll() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& entry : m_buffers) entry.second->resetClock();
}

void MultiAudioCallback::remove(uint64_t streamId) {
    std::lock_guard<std::mutex> guard(m_lock);
    // A place has become free, so the next time the channel is full deserves one new warning.
    if (m_buffers.erase(streamId) != 0) m_fullLogged = false;
}

size_t MultiAudioCallback::streamCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_buffers.size();
}

// The stored flags reach a buffer when onRevAudioData makes it; the direct setting takes effect
// with the next packet.
void MultiAudioCallback::handleAudioPlayerEvent(const AudioPlayerEvent& event) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_flags = event;
    m_directCallback = event.directCallback;
    RV::Log::log(kAudioTag, RV::LOG_LEVEL_INFO,
                 "MultiAudioCallback callbackDecodeData %d, renderAudioData %d, directDecode %d directCallback %d",
                 event.callbackDecodeData, event.renderAudioData, event.directDecode, event.directCallback);
}

// Streams need no announcement: the first valid packet of an unknown id creates its buffer.
// Returns 1 when not started, 0 for a bad head, direct mode or a full channel, and otherwise the
// buffer's own result.
int MultiAudioCallback::onRevAudioData(uint64_t streamId, const char* data, int length) {
    if (!m_started) return 1;
    AudioHead head;
    const char* frame = nullptr;
    int frameLength = 0;
    if (!readMediaHead(data, length, head, kMultiAudioFunc, kPacketAudio, &frame, &frameLength)) return 0;
    if (m_directCallback) {
        if (m_processor) m_processor->onRevAudioData(streamId, head, data, length);
        return 0;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_buffers.find(streamId);
    if (it == m_buffers.end()) {
        // Only new ids are refused; streams that already have a buffer play on. The flag limits
        // the warning to one line, as a refused stream comes back here with each packet.
        if (m_buffers.size() >= kMaxExtraChannelMembers) {
            if (!m_fullLogged) {
                RV::Log::log("MultiChannel", RV::LOG_LEVEL_WARN,
                             "audio of uid %llu dropped: the channel already plays %zu members",
                             static_cast<unsigned long long>(streamId), m_buffers.size());
                m_fullLogged = true;
            }
            return 0;
        }
        auto buffer = std::make_unique<RVAudioEngine::AudioJitterBuffer>(this);
        // The id and the flags must be set before start, since decoded data is reported with the
        // stream id.
        buffer->setStreamId(streamId);
        buffer->applyPlayerEvent(m_flags);
        buffer->start();
        it = m_buffers.emplace(streamId, std::move(buffer)).first;
    }
    return it->second->pushPacket(packetHead(head), reinterpret_cast<const uint8_t*>(frame), frameLength);
}

void MultiAudioCallback::onDecodeData(const uint8_t* pcm, int byteLength, uint64_t timestamp, int sampleRate,
                                      int channels, uint64_t streamId) {
    if (m_processor) {
        m_processor->onDecodeData(const_cast<uint8_t*>(pcm), byteLength, timestamp, sampleRate, channels, streamId);
    }
}

// ------------------------------------------------------------------ UDPCallback

UDPCallback::UDPCallback(IVideoProcessor* videoProcessor, IAudioProcessor* audioProcessor,
                         IAVMgrController* manager)
    : m_manager(manager), m_videoProcessor(videoProcessor),
      m_audioCallback(std::make_unique<AudioCallback>(audioProcessor)) {
    // The decoder calls plain functions, so this object travels as the user pointer and the static
    // handlers cast it back.
    m_decodedFrameDelegate.onPicture = &UDPCallback::onDecodedPicture;
    m_decodedFrameDelegate.onStatistics = &UDPCallback::onDecodeStatistics;
    m_decodedFrameDelegate.user = this;
}

// m_started goes false first, so pictures finished during the shutdown are not passed on. The
// decoder is stopped while the members are still alive, because its delegate holds a pointer to
// this object.
UDPCallback::~UDPCallback() {
    m_hasSendSpsPps = false;
    m_hasSendFirstFrame = false;
    m_started = false;
    m_linkOkReported = false;
    stopSoftDecoder();
    m_audioCallback.reset();
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "~UDPCallback successful");
}

// With the flags cleared, the first frames must bring parameter sets and a key frame again, and
// the link-up may be uploaded once more.
void UDPCallback::start() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "UDPCallback start");
    m_started = true;
    m_hasSendSpsPps = false;
    m_hasSendFirstFrame = false;
    m_linkOkReported = false;
    m_audioCallback->start();
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "UDPCallback end");
}

// The soft decoder stays as it is; pictures it still finishes are held back by the m_started test
// in onDecodedPicture.
void UDPCallback::stop() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "UDPCallback stop");
    m_started = false;
    m_hasSendSpsPps = false;
    m_hasSendFirstFrame = false;
    m_linkOkReported = false;
    m_audioCallback->stop();
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "UDPCallback stop end");
}

bool UDPCallback::hasSoftDecoder() {
    std::lock_guard<std::mutex> guard(m_decoderLock);
    return m_softDecoder != nullptr;
}

// The pointer is moved out under the lock, so of two callers just one gets the decoder, and
// deliver sees either a working decoder or none.
void UDPCallback::stopSoftDecoder() {
    std::unique_ptr<VideoDecodeEngine> decoder;
    {
        std::lock_guard<std::mutex> guard(m_decoderLock);
        decoder = std::move(m_softDecoder);
        m_hasSoftDecoder = false;
    }
    // Stopped outside the lock: Stop joins the decoder's threads, whose
    // delegate calls must not wait for a frame being delivered.
    if (decoder) decoder->Stop();
}

void UDPCallback::onDecodedPicture(VideoDecodedData& picture, void* user) {
    auto* self = static_cast<UDPCallback*>(user);
    if (self->m_started && self->m_videoProcessor) self->m_videoProcessor->onDecodeVideoFrame(picture);
}

// The estimator is loaded once, so the null test and the call see the same pointer.
void UDPCallback::onDecodeStatistics(DecodeStatistics& statistics, void* user) {
    auto* self = static_cast<UDPCallback*>(user);
    if (BandwidthEstimator* estimator = self->m_estimator.load()) estimator->cacheDecodeStatistic(statistics);
}

// The flag spares the lock when no soft decoder is in use. The pointer is tested again under the
// lock because stopSoftDecoder may have taken it in between; the frame then goes to the video
// processor. The lock keeps the decoder alive during OnVideoData.
void UDPCallback::deliver(const uint8_t* bytes, int length, int type, VideoHead& head) {
    if (m_hasSoftDecoder) {
        std::lock_guard<std::mutex> guard(m_decoderLock);
        if (m_softDecoder) {
            m_softDecoder->OnVideoData(bytes, static_cast<uint32_t>(length), type, head);
            return;
        }
    }
    if (m_videoProcessor) m_videoProcessor->onUndecodedVideoData(bytes, static_cast<uint32_t>(length), type, head);
}

// Calls must not overlap: m_spareStamp is a plain map used here without a lock. Returns -1 when a
// frame is dropped for a gap or for missing parameter sets, and 0 otherwise, also when not started
// or when the head is bad.
int UDPCallback::onRecvVideoData(const char* data, int length) {
    if (!m_started) return 0;
    const uint64_t nowWallMs = MediaClock::wallMs();
    const uint64_t nowMonoMs = MediaClock::monotonicMs();
    const uint32_t now = static_cast<uint32_t>(nowMonoMs);

    VideoHead head;
    // Gives the head's receive-stamp node back to m_spareStamp when the frame
    // is done (declared after the head, so it runs first).
    struct StampRecycler {
        std::map<uint64_t, uint64_t>& spare;
        VideoHead& head;
        ~StampRecycler() {
            // One spare node is enough, as one frame is handled at a time; reusing it saves an
            // allocation per frame.
            if (!spare.empty()) return;
            auto node = head.stamps.extract(kStampReceive);
            if (!node.empty()) spare.insert(std::move(node));
        }
    } recycler{m_spareStamp, head};
    const char* frameBytes = nullptr;
    int frameLength = 0;
    if (!readMediaHead(data, length, head, kVideoFunc, kPacketVideo, &frameBytes, &frameLength)) return 0;
    const auto* frame = reinterpret_cast<const uint8_t*>(frameBytes);

    ++m_frameCount;
    if (head.iFrameType == 0 || head.iFrameType == 4) ++m_keyFrameCount;
    // Both values are the low 32 bits of the monotonic clock, so the unsigned difference stays
    // right when they wrap.
    if (now - m_countLineMs >= kCountLineIntervalMs) {
        m_countLineMs = now;
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "onRecvVideoData  count v:%d %d %p", m_frameCount, m_keyFrameCount,
                     static_cast<void*>(this));
        m_frameCount = 0;
        m_keyFrameCount = 0;
    }

    if (ITransApi* pullStream = m_pullStream.load()) {
        // The sender measures its round trip from the send time it put in
        // key 5; an absent key is echoed (and kept) as 0.
        const uint64_t sendTime = head.stamps[kStampSendEchoed];
        pullStream->sendEcho(static_cast<uint32_t>(sendTime), head.iFrameId);
    }

    const uint32_t lastId = m_lastFrameId.load();
    // Only type 1 frames depend on the frame before them. After id 41, an inter frame 43 is
    // dropped, and so is 44, because the last id stays 41. A key frame 50 passes whatever its id,
    // and then 51 follows on.
    if (lastId + 1 != head.iFrameId && head.iFrameType == 1) {
        // One gap drops every inter frame up to the next key frame: the
        // terminal hears of the first, the log of each.
        RV::Log::log(kTag, m_dropping ? RV::LOG_LEVEL_INFO : RV::LOG_LEVEL_WARN,
                     "drop frame m_lastFrameId = %d, videoHead.iFrameId %d", static_cast<int>(lastId),
                     static_cast<int>(head.iFrameId));
        m_dropping = true;
        // Nothing but a key frame ends the drops, and a host may make one
        // only when asked.
        if (m_keyFramePacer.dropped(nowMonoMs)) {
            // The first request of a streak and then the count now and
            // then reach the terminal; a sender that never answers would
            // otherwise put a line there every interval.
            ++m_keyFrameAsks;
            const bool first = m_keyFrameAsks == 1;
            const bool countDue = !first && nowMonoMs - m_keyFrameAskLineMs >= kKeyFrameAskLineIntervalMs;
            // The time is set for the first request too, so the first count line comes a full
            // interval after it.
            if (first || countDue) m_keyFrameAskLineMs = nowMonoMs;
            if (countDue) {
                RV::Log::log(kTag, RV::LOG_LEVEL_WARN,
                             "key frame still missing: asked for %u times, inter frames dropped after frame id %u",
                             m_keyFrameAsks, lastId);
            } else {
                RV::Log::log(kTag, first ? RV::LOG_LEVEL_WARN : RV::LOG_LEVEL_INFO,
                             "key frame asked for: inter frames dropped after frame id %u (request %u)", lastId,
                             m_keyFrameAsks);
            }
            if (m_manager) m_manager->requestRemoteKeyFrame();
        }
        return -1;
    }
    // Any accepted frame becomes the new base for the gap test and ends the streak: the pacer is
    // told, and the request count starts again at 0.
    m_lastFrameId = head.iFrameId;
    m_keyFramePacer.taken(nowMonoMs);
    if (m_keyFrameAsks > 1) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "drops ended after %u key-frame requests at frame id %u",
                     m_keyFrameAsks, head.iFrameId);
    }
    m_keyFrameAsks = 0;
    m_dropping = false;

    if (head.stamps.find(kStampReceive) == head.stamps.end()) {
        if (m_spareStamp.empty()) {
            head.stamps.emplace(kStampReceive, nowWallMs);
        } else {
            auto node = m_spareStamp.extract(m_spareStamp.begin());
            node.key() = kStampReceive;
            // The recycled node still carries the previous frame's time, so it must be overwritten
            // before it goes into the map.
            node.mapped() = nowWallMs;
            head.stamps.insert(std::move(node));
        }
    }
    // The processor sees the head here before a missing size is filled in below, and also for
    // frames that are later held back for want of parameter sets or a key frame.
    if (m_videoProcessor) m_videoProcessor->onVideoHead(head);

    // Either sign is enough: the sender's frame type or the NAL units in the bytes. A frame marked
    // as inter that really holds a key picture can therefore still start the decoder.
    const bool keyByType = head.iFrameType == 0 || head.iFrameType == 4;
    bool key = false;
    if (head.iEncodeType != 0) {
        const bool keyByNal = isH265KeyFrame(frame, frameLength);
        if (head.iEncodeType == 1 && keyByType != keyByNal) {
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "H265 keyFrame mismatch: frameType=%u keyByType=%d keyByNal=%d frameId=%u",
                         head.iFrameType, keyByType, keyByNal, head.iFrameId);
        }
        key = keyByType || keyByNal;
    } else {
        key = keyByType || isH264KeyFrame(frame, frameLength);
    }

    if (head.iEncodeType == 1 && now - m_h265LineMs >= kH265LineIntervalMs) {
        m_h265LineMs = now;
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO,
                     "H265 recv frameId=%u frameType=%u keyFrame=%d hasSendSpsPps=%d hasSendFirstFrame=%d "
                     "headerLen=%zu realLen=%d %dx%d",
                     head.iFrameId, head.iFrameType, key, m_hasSendSpsPps.load(), m_hasSendFirstFrame.load(),
                     head.header.size(), frameLength, head.iWidth, head.iHeight);
    }

    // An H.264 sender may leave the size at 0; it is then read from the SPS, which only a key or
    // header frame is expected to carry. Sizes that do not fit the head's 16-bit fields are
    // ignored, so the zeros stay.
    if (head.iEncodeType == 0 && (head.iWidth == 0 || head.iHeight == 0) && (key || head.iFrameType == 7)) {
        int32_t spsLength = 0;
        std::unique_ptr<uint8_t[]> sps = extractSps(frame, frameLength, &spsLength);
        SpsInfo info;
        if (sps && parseSps(sps.get(), spsLength, &info) && info.width > 0 && info.height > 0 &&
            info.width <= UINT16_MAX && info.height <= UINT16_MAX) {
            head.iWidth = static_cast<uint16_t>(info.width);
            head.iHeight = static_cast<uint16_t>(info.height);
        }
    }

    // Both dimensions must change: a sender that only crops or pads one side
    // keeps its decoder state.
    if (head.iWidth != m_lastWidth && head.iHeight != m_lastHeight) {
        // A turn from 1280x720 to 720x1280 comes here, while 1280x720 to 1280x704 does not. From
        // here on, this frame is treated like the first of a stream and needs parameter sets
        // again.
        m_lastWidth = head.iWidth;
        m_lastHeight = head.iHeight;
        m_hasSendSpsPps = false;
        m_hasSendFirstFrame = false;
    }

    // Parameter sets go out before any picture, since a decoder cannot start without them. H.264
    // takes them from the frame itself. H.265 tries three sources in turn: a header frame's whole
    // payload, the copy in the key frame's head, and last the key frame's bitstream.
    if (!m_hasSendSpsPps) {
        const uint8_t* paramSets = nullptr;
        int paramLength = 0;
        std::unique_ptr<ParameterSets> found;
        if (head.iEncodeType == 0) {
            found = findParameterSetsH264(frame, frameLength);
            // This drops every H.264 frame without parameter sets in its bytes, key frames
            // included, until one brings them.
            if (!found) return -1;
        } else if (head.iEncodeType == 1) {
            if (head.iFrameType == 7 || head.iFrameType == 9) {
                paramSets = frame;
                paramLength = frameLength;
                RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "H265 use header frame as param sets, len=%d frameId=%u",
                             paramLength, head.iFrameId);
            } else if (!key) {
                RV::Log::log(kTag, RV::LOG_LEVEL_INFO,
                             "H265 wait param sets: frameId=%u frameType=%u keyFrame=%d (need header frame or I frame)",
                             head.iFrameId, head.iFrameType, key);
                RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "H265 drop frame before param sets ready, frameId=%u frameType=%u keyFrame=%d",
                             head.iFrameId, head.iFrameType, key);
                return -1;
            } else if (!head.header.empty()) {
                paramSets = reinterpret_cast<const uint8_t*>(head.header.data());
                paramLength = static_cast<int>(head.header.size());
                RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "H265 use VideoHead.header as param sets, len=%d frameId=%u",
                             paramLength, head.iFrameId);
            } else {
                found = findParameterSetsH265(frame, frameLength);
                if (!found) {
                    RV::Log::log(kTag, RV::LOG_LEVEL_ERROR,
                                 "H265 key frame missing param sets: VideoHead.header empty and no VPS/SPS/PPS in "
                                 "bitstream, frameId=%u frameType=%u realLen=%d",
                                 head.iFrameId, head.iFrameType, frameLength);
                    return -1;
                }
                RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "H265 parse VPS/SPS/PPS from key frame bitstream, len=%d frameId=%u",
                             found->length, head.iFrameId);
            }
        } else {
            // For other encode types there is no way here to find parameter sets, so their frames
            // never get further.
            return -1;
        }
        // paramSets points into the block owned by found, which therefore has to live until
        // deliver returns.
        if (found) {
            paramSets = found->data.get();
            paramLength = found->length;
        }
        if (head.iEncodeType == 1) {
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "H265 handleVideoFrame param sets -> %s, len=%d",
                         m_hasSoftDecoder ? "soft decode" : "undecode callback", paramLength);
        }
        // Sent as type 7 whatever the frame's own type, so the receiver of the bytes can tell
        // setup data from pictures.
        deliver(paramSets, paramLength, 7, head);
        m_hasSendSpsPps = true;
        if (head.iEncodeType == 1) {
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "H265 param sets sent, frameId=%u", head.iFrameId);
        }
    }

    // The first picture must be a key frame, as inter frames would refer to pictures the decoder
    // never had. A key frame that just supplied the parameter sets goes on here and is delivered
    // whole, so its bytes may contain them a second time.
    if (m_hasSendSpsPps && !m_hasSendFirstFrame) {
        if (key) {
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "H265 send first video frame, frameId=%u frameType=%u realLen=%d",
                         head.iFrameId, head.iFrameType, frameLength);
            // Key frames arrive as type 0 or 4 and are delivered as 4, here and below.
            deliver(frame, frameLength, 4, head);
            m_hasSendFirstFrame = true;
            return 0;
        }
        if (head.iEncodeType == 1 && now - m_keyWaitLineMs >= kH265LineIntervalMs) {
            m_keyWaitLineMs = now;
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO,
                         "H265 param sets ready, waiting for key frame, frameId=%u frameType=%u keyFrame=%d",
                         head.iFrameId, head.iFrameType, key);
        }
        return 0;
    }

    // Tested again because a link-up or a reset event on another thread can clear the flags during
    // this call; the frame is then left out, and the next one starts at the parameter sets.
    if (m_hasSendSpsPps && m_hasSendFirstFrame) {
        if (head.iEncodeType == 1 && !key && head.iFrameType == 7) {
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "H265 handleVideoFrame param sets -> %s, len=%d",
                         m_hasSoftDecoder ? "soft decode" : "undecode callback", frameLength);
        }
        // Later header frames keep type 7, and inter frames keep the type the sender gave them.
        deliver(frame, frameLength, key ? 4 : static_cast<int>(head.iFrameType), head);
    }
    return 0;
}

// Returns 1 only when a soft decoder is asked for and one already runs; otherwise 0, also for
// unknown types and for text that does not decode, which change nothing.
int UDPCallback::handlerDecodeEvent(int type, const std::string& text) {
    switch (type) {
        case kDecodeEventResetStream:
            // The next frame must bring parameter sets and then a key frame, as after a start.
            m_hasSendSpsPps = false;
            m_hasSendFirstFrame = false;
            return 0;
        case kDecodeEventSoftDecode: {
            MIESoftDecodeEvent event;
            if (!unmarshalPayload(event, text.data(), text.size(), kDecodeEventFunc, static_cast<uint32_t>(type))) {
                return 0;
            }
            if (event.disable != 0) {
                // Must come before the guard below: stopSoftDecoder locks m_decoderLock itself,
                // and a std::mutex cannot be locked twice by one thread.
                stopSoftDecoder();
                return 0;
            }
            std::lock_guard<std::mutex> guard(m_decoderLock);
            if (m_softDecoder) return 1;
            auto decoder = std::make_unique<VideoDecodeEngine>(m_decodedFrameDelegate);
            decoder->setControllers(m_manager, m_videoProcessor);
            // Controllers are set before Start, and the decoder is published only once it runs.
            // The flag comes last, so deliver looks for the decoder when it is ready for frames.
            decoder->Start();
            m_softDecoder = std::move(decoder);
            m_hasSoftDecoder = true;
            return 0;
        }
        case kDecodeEventSurfaceChange: {
            MIESurfaceChange change;
            if (!unmarshalPayload(change, text.data(), text.size(), kDecodeEventFunc, static_cast<uint32_t>(type))) {
                return 0;
            }
            std::lock_guard<std::mutex> guard(m_decoderLock);
            // Under the lock, so the decoder cannot be stopped and destroyed during the call.
            // Without a soft decoder the change is ignored.
            if (m_softDecoder) m_softDecoder->onSurfaceChange(change);
            return 0;
        }
        default:
            return 0;
    }
}

void UDPCallback::upload(uint32_t type, const char* data, uint32_t length) {
    if (m_videoProcessor) m_videoProcessor->doUploadCallback(type, data, length);
}

// The encoded bytes live in a local buffer, so the processor's upload callback can use them only
// until it returns.
void UDPCallback::uploadRecord(uint32_t type, const Marshallable& record, const char* what) {
    BlockBuffer buffer;
    Pack p(buffer);
    record.marshal(p);
    if (p.error()) {
        RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, "%s not encoded, upload type %u dropped", what, type);
        return;
    }
    upload(type, p.data(), static_cast<uint32_t>(p.size()));
}

void UDPCallback::onLinkEvent(int kind, const char* data, int length) {
    // A null pointer or a length of zero or less counts as an empty event, so the upload never
    // gets a huge unsigned length.
    const uint32_t eventLength = data && length > 0 ? static_cast<uint32_t>(length) : 0;
    if (kind == kLinkEventLinkOk) {
        // After a link-up the stream may resume anywhere, so video waits for parameter sets and a
        // key frame again, and audio timing starts afresh.
        m_hasSendSpsPps = false;
        m_hasSendFirstFrame = false;
        m_audioCallback->linkReset();
        // exchange lets a single caller through, so the link-up is uploaded once per start however
        // often the link comes back.
        if (!m_linkOkReported.exchange(true)) upload(kUploadLinkOk, data, eventLength);
    }
    // Every link-up and every packet the link lost asks for a key frame: an
    // ordinary event, for the log file only.
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "RUDP_CB_TYPE_REQUEST_I_FRAME kind=%d", kind);
    upload(kUploadKeyFrameRequest, data, eventLength);
    if (m_manager) m_manager->requestKeyFrame(kind);
}

void UDPCallback::onLinkStatus(int result) {
    LinkStatusEvent event;
    event.result = static_cast<uint32_t>(result);
    uploadRecord(kUploadLinkStatus, event, "LinkStatusEvent");
}

// The first four bytes are the available bandwidth, little-endian; anything after them is ignored.
// Nothing is uploaded or adjusted without an estimator or when calculateBan returns false.
void UDPCallback::onBandwidth(const char* data, int length) {
    if (!data || length < 4) {
        RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "bandwidth report dropped: len %d", data ? length : 0);
        return;
    }
    uint32_t available = 0;
    std::memcpy(&available, data, 4);
    available = rvtransfer::mediaSox::detail::littleEndian(available);
    BandwidthEstimator* estimator = m_estimator.load();
    if (!estimator) return;
    std::string bands;
    if (!estimator->calculateBan(available, bands)) return;
    upload(kUploadAvailableBands, bands.data(), static_cast<uint32_t>(bands.size()));
    if (m_manager) {
        // The estimator's bands are multiplied by 1000 for the manager, so 800 becomes 800000. The
        // product is formed in 64 bits and then clamped, since in int it could overflow.
        m_manager->adjustAudioBitrate(clampToInt(int64_t{estimator->audioBand()} * 1000));
        m_manager->adjustVideoBitrate(clampToInt(int64_t{estimator->videoBand()} * 1000));
    }
}

void UDPCallback::onNetworkReport(const char* data, int length) {
    BandwidthEstimator* estimator = m_estimator.load();
    if (!estimator) return;
    std::string quality;
    // A null or empty report still reaches the estimator, with length 0. An upload needs both a
    // true result and a non-empty text.
    if (estimator->calculateNet(data, data && length > 0 ? static_cast<size_t>(length) : 0, false, quality) &&
        !quality.empty()) {
        upload(kUploadNetworkQuality, quality.data(), static_cast<uint32_t>(quality.size()));
    }
}

void UDPCallback::sendWebMessage(const std::string& cmd, const std::string& msg) {
    WebSocketMessage message;
    message.cmd = cmd;
    message.msg = msg;
    uploadRecord(kUploadWebMessage, message, "WebSocketMessage");
}

}  // namespace RVMediaLibrary
