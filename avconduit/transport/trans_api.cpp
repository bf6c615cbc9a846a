/*
 * Builds link packets from encoded frames and hands them to the engine. A push checks m_started,
 * fills the head kept for its path, and sendMediaPacket joins kind, head length, head and frame
 * bytes in one block that lives only for the send. Video pushes stamp each head with the latest
 * echo result from onRemoteEcho, so the peer learns the delay with the frame. Formats and packet
 * sizes also go to m_statistic, which reportStatistics reads. The base start and stop leave
 * m_started alone, so pushes do nothing until a derived class sets it.
 */
#include "avconduit/transport/trans_api.h"

#include <cstring>

#include "avconduit/bitstream/h26x_bitstream.h"
#include "avconduit/common/guarded_alloc.h"
#include "avconduit/common/media_clock.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

// Shortest time between two count lines, kept separately for video and audio.
constexpr uint64_t kCountLineIntervalMs = 5000;

void putU32(unsigned char* at, uint32_t value) {
    // The wire is little-endian; so is every host we build for, and the
    // mediaSox writer makes the same assumption explicit.
    std::memcpy(at, &value, sizeof value);
}

}  // namespace

ITransApi::ITransApi(IMTransEngine* engine)
    : m_engine(engine), m_statistic(new TransStatistic()) {}

ITransApi::~ITransApi() = default;

// These defaults let the class work as a plain sender: echoes and queued packets vanish here, and
// a derived class that has a queue overrides them.
void ITransApi::sendEcho(uint32_t, uint32_t) {}
bool ITransApi::isStarted() { return m_started.load(); }
bool ITransApi::start(const MIETransferConfig&) { return true; }
bool ITransApi::stop() { return true; }
void ITransApi::queueRawPacket(const void*, uint32_t) {}
void ITransApi::queueTypedPacket(uint32_t, const void*, uint32_t) {}

void ITransApi::onRemoteEcho(const EchoPayload* echo) {
    if (!echo) {
        m_halfRoundTripMs = 0;
        m_echoFrameId = 0;
        return;
    }
    // Both sides keep only the low 32 bits of the wall clock; the signed
    // difference stays right across the wrap.
    const uint32_t now = static_cast<uint32_t>(MediaClock::wallMs());
    // With time 0xFFFFFFF0 and now 0x00000010 the unsigned difference is 32, so the half round
    // trip is 16 ms although the clock wrapped in between.
    const int32_t diff = static_cast<int32_t>(now - echo->timeMs);
    // Widened before the negation, because the lowest int32 value has no positive counterpart in
    // 32 bits.
    const int64_t magnitude = diff < 0 ? -static_cast<int64_t>(diff) : diff;
    m_halfRoundTripMs = static_cast<uint32_t>(magnitude / 2);
    m_echoFrameId = echo->frameId;
}

// isStarted is virtual, so a derived class can decide differently when reports are due.
bool ITransApi::reportStatistics(int bandsKbps, uint8_t quality) {
    if (!isStarted()) return false;
    return m_statistic->report(bandsKbps, quality);
}

void ITransApi::setChannelId(const std::string& channelId) { m_statistic->setChannelId(channelId); }

// A zero width or sample rate marks that half of the config as not given; the format already
// recorded then stays.
void ITransApi::applyUploadConfig(const MIEUploadConfig& config) {
    if (config.video.encodeWidth != 0) {
        m_statistic->setVideoFormat(config.video.encodeWidth, config.video.encodeHeight,
                                    config.video.codecType);
    }
    if (config.audio.sampleRate != 0) {
        m_statistic->setAudioFormat(config.audio.sampleRate, config.audio.channels,
                                    config.audio.codecType);
    }
}

// The caller owns the buffer and must keep other threads off it for the whole call: the video
// pushes do so with m_videoMutex, audio by pushing from one thread. The payload is copied, so it
// need only live until the return.
bool ITransApi::sendMediaPacket(uint32_t kind, const Marshallable& head, BlockBuffer& buffer,
                                const void* payload, size_t payloadLength, const char* what) {
    // Drops the previous head's bytes, otherwise the new head would be appended to them and the
    // length below would cover both.
    buffer.resize(0);
    Pack pack(buffer);
    head.marshal(pack);
    if (pack.error()) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR, "%s head encode failed, kind %u, not sent",
                     what, kind);
        return false;
    }
    // Summed in 64 bits so the limit test sees the true size. A 60-byte head and a 1000-byte frame
    // give 1068, with the frame starting at offset 68.
    const uint64_t total = uint64_t{8} + buffer.size() + payloadLength;
    // The link takes an int length; a larger packet could never be sent whole.
    unsigned char* packet = total <= 0x7FFFFFFF
                                ? guardedAlloc(static_cast<uint32_t>(total), false)
                                : nullptr;
    if (!packet) {
        // The allocator has said why; this line says what was lost.
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR,
                     "%s alloc failed, kind %u packet of %llu bytes dropped", what, kind,
                     static_cast<unsigned long long>(total));
        return true;
    }
    putU32(packet, kind);
    putU32(packet + 4, static_cast<uint32_t>(buffer.size()));
    if (buffer.size() > 0) std::memcpy(packet + 8, buffer.data(), buffer.size());
    if (payloadLength > 0) std::memcpy(packet + 8 + buffer.size(), payload, payloadLength);
    // Loaded once, so the null test and the call use the same pointer even if the engine is
    // forgotten meanwhile. The block is freed right after, so send must be done with the bytes
    // when it returns.
    if (IMTransEngine* engine = m_engine.load()) engine->send(kind, packet, static_cast<int>(total));
    guardedFree(packet);
    return true;
}

// Needs m_videoMutex held. The id is spent before the packet is built, so a packet lost later
// leaves a gap in the ids, which is how UDPCallback notices the loss.
void ITransApi::countVideoFrame(bool keyFrameLine) {
    ++m_frameId;
    ++m_videoLogCount;
    if (keyFrameLine) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "pushEncodedVideoData  kVideoIFrame v:%d",
                     static_cast<int>(m_frameId));
    }
    // The stored time starts at 0, so the first frame writes a count line at once.
    const uint64_t now = MediaClock::wallMs();
    if (now - m_videoLogTimeMs >= kCountLineIntervalMs) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "pushEncodedVideoData  count v:%d",
                     static_cast<int>(m_videoLogCount));
        m_videoLogCount = 0;
        m_videoLogTimeMs = now;
    }
}

// Must run after the stamps map has been replaced or cleared, or its four entries would be lost
// with the old map.
void ITransApi::fillEchoStamps(uint64_t nowMs) {
    m_videoHead.stamps[kStampSendEchoed] = nowMs;
    m_videoHead.stamps[kStampSend4] = nowMs;
    m_videoHead.stamps[kStampHalfRoundTrip] = m_halfRoundTripMs.load();
    m_videoHead.stamps[kStampEchoFrameId] = m_echoFrameId.load();
}

int ITransApi::pushEncodedVideoData(MIEPushEncodedVideoData frame) {
    if (!m_started.load() || frame.payload.empty()) return 0;
    std::lock_guard<std::mutex> lock(m_videoMutex);
    countVideoFrame(frame.frameType == 0 || frame.frameType == 4);
    // Whole kilobits: 12500 bytes count as 100, and a payload under 125 bytes counts as 0.
    m_statistic->addVideoPacket(static_cast<uint32_t>(frame.payload.size() * 8 / 1000));

    VideoHead& head = m_videoHead;
    head.iFrameType = frame.frameType;
    head.iEncodeType = frame.encodeType;
    head.iPts = frame.pts;
    head.iDts = frame.dts;
    head.iWidth = static_cast<uint16_t>(frame.width);
    head.iHeight = static_cast<uint16_t>(frame.height);
    head.iFrameId = m_frameId;
    // Encode type 1 is H.265. Its header frame (type 7) is remembered and copied into the head of
    // each key frame, so a receiver that missed the header frame can still start at a key frame.
    if (head.iEncodeType == 1) {
        if (frame.frameType == 7) {
            m_h265ParamSets = frame.payload;
        } else if (frame.frameType == 0 || frame.frameType == 4) {
            head.header = m_h265ParamSets;
        }
    }
    // The record was passed by value, so its strings can be moved. The lengths below are read from
    // the head because the moved-from strings no longer hold the data.
    head.ext = std::move(frame.ext);
    head.ext2 = std::move(frame.ext2);
    head.iExtLen = static_cast<uint32_t>(head.ext.size());
    head.iExt2Len = static_cast<uint32_t>(head.ext2.size());
    head.stamps = std::move(frame.stamps);
    fillEchoStamps(MediaClock::wallMs());
    sendMediaPacket(kPacketVideo, head, m_videoBuffer, frame.payload.data(), frame.payload.size(),
                    "pushEncodedVideoData");
    return 0;
}

int ITransApi::pushEncodedH264Data(const uint8_t* data, int length) {
    if (!m_started.load()) return -1;
    if (!data || length <= 0) return -1;
    // Touches no member, so it runs before the lock and keeps the other push waiting for less
    // time.
    int32_t type = h264FrameType(data, length);
    std::lock_guard<std::mutex> lock(m_videoMutex);
    int32_t spsLength = 0;
    std::unique_ptr<uint8_t[]> sps = extractSps(data, length, &spsLength);
    if (sps) {
        // An SPS that does not parse leaves the last known size in place, and later frames without
        // an SPS use that size too.
        SpsInfo info;
        if (parseSps(sps.get(), spsLength, &info)) {
            m_spsWidth = static_cast<uint32_t>(info.width);
            m_spsHeight = static_cast<uint32_t>(info.height);
        }
        // An access unit with an SPS and a key picture stays a key frame; an SPS without one goes
        // out as type 7, a parameter-set frame.
        type = type == kFrameTypeKey ? kFrameTypeKey : 7;
    }
    // Returns before countVideoFrame, so frames refused for lack of a size use no id and the
    // receiver sees no gap.
    if (m_spsWidth == 0) return -1;
    countVideoFrame(false);
    m_statistic->addVideoPacket(static_cast<uint32_t>(static_cast<uint64_t>(length) * 8 / 1000));

    const uint64_t now = MediaClock::wallMs();
    VideoHead& head = m_videoHead;
    head.iFrameType = static_cast<uint32_t>(type);
    head.iEncodeType = 0;
    head.iPts = static_cast<uint32_t>(now);
    head.iDts = static_cast<uint32_t>(now);
    head.iWidth = static_cast<uint16_t>(m_spsWidth);
    head.iHeight = static_cast<uint16_t>(m_spsHeight);
    head.iFrameId = m_frameId;
    head.stamps.clear();
    head.stamps[kStampRawSend1] = now;
    head.stamps[kStampRawSend2] = now;
    head.stamps[kStampRawSend3] = now;
    fillEchoStamps(now);
    sendMediaPacket(kPacketVideo, head, m_videoBuffer, data, static_cast<size_t>(length),
                    "pushEncodedH264Data");
    return 0;
}

int ITransApi::pushEncodedAudioData(const MIEPushEncodedAudioData& frame) {
    if (!m_started.load() || frame.payload.empty()) return 0;
    const uint64_t now = MediaClock::wallMs();
    // Counts the packets since the last line without the current one, so the very first line shows
    // 0.
    if (now - m_audioLogTimeMs >= kCountLineIntervalMs) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "pushEncodedAudioData  count v:%d %p",
                     static_cast<int>(m_audioLogCount), static_cast<void*>(this));
        m_audioLogCount = 0;
        m_audioLogTimeMs = now;
    }
    ++m_audioLogCount;
    // Bits, not kilobits: a 100-byte packet is 800 bits and would round down to 0.
    m_statistic->addAudioPacket(static_cast<uint32_t>(frame.payload.size() * 8));
    ++m_audioSeq;

    m_audioHead.iPts = frame.timestamp;
    if (frame.isHeader != 0) {
        m_audioFormat = frame.payload;
        m_haveAudioFormat = true;
        // The payload is not empty here, so byte 0 exists. It holds the sample-rate index, looked
        // up only from 0 to 15; byte 1, when present, is the channel count.
        const auto index = static_cast<uint8_t>(m_audioFormat[0]);
        if (index <= 15) m_statistic->setAudioSampleRate(audioSampleRateOfIndex(index));
        if (m_audioFormat.size() > 1) {
            m_statistic->setAudioChannels(static_cast<uint8_t>(m_audioFormat[1]));
        }
        m_statistic->setAudioCodec(frame.codecType);
    }
    // Until a header frame has come there is no format to put in the head, and the receiver could
    // not set up its decoder. A header frame itself passes and is sent like any other.
    if (!m_haveAudioFormat) return -2;
    m_audioHead.format = m_audioFormat;
    m_audioHead.iCodecType = frame.codecType;
    m_audioHead.iSeq = m_audioSeq;
    if (!sendMediaPacket(kPacketAudio, m_audioHead, m_audioBuffer, frame.payload.data(),
                         frame.payload.size(), "pushEncodedAudioData")) {
        return -1;
    }
    return 0;
}

}  // namespace RVMediaLibrary
