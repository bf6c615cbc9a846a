/*
 * Turns the engine's notifications into host callbacks. A delivery tests its slot's flag, takes a
 * snapshot of callback and user pointer, reshapes the data where the host's layout differs, and
 * makes the call on the notifying thread before returning. The interface overrides for video are
 * mostly thin wrappers over the deliver methods, which also hand the host's answer back to direct
 * callers. Packed pictures go through buffers that live as long as their size stays the same;
 * video-ex pictures have one per remote user, dropped when that user or the whole channel leaves.
 */
#include "avconduit/engine/media_processor.h"

#include <libyuv/convert_argb.h>

#include <cstring>
#include <limits>

#include "avconduit/records/encoded_frame_records.h"
#include "avconduit/records/engine_records.h"
#include "avconduit/records/video_head.h"
#include "avconduit/video/video_decoded_data.h"
#include "keelbase/log.h"

using namespace RVMediaLibrary;

namespace {

constexpr int kFormatAbgr = MEDIA_ENGINE_FORMAT_ABGR;
constexpr int kFormatI420 = MEDIA_ENGINE_FORMAT_I420;

// Joined without a separator, so different pairs can give the same text. Finding a key is
// therefore no proof of identity: lookups that erase or report a buffer also compare the record's
// channel and uid.
std::string userKey(const std::string& channel, uint64_t uid) {
    return channel + std::to_string(uid);
}

// packI420 reads all three planes without checking them, so the decoded-video paths ask this
// first.
bool planesPresent(const VideoDecodedData& frame) {
    return frame.yPlane && frame.uPlane && frame.vPlane;
}

// The packed size of a decoded frame, or -1 when the frame's size cannot be
// delivered through the interface's int sizes (or is empty).
int deliverableI420Size(const VideoDecodedData& frame) {
    // Computed in 64 bits so that an oversized picture shows up before the narrowing: 40000 x
    // 40000 needs 2,400,000,000 bytes, above the int limit of 2,147,483,647, and gives -1.
    const int64_t size = MediaProcessor::i420Size(frame.width, frame.height);
    if (size <= 0 || size > std::numeric_limits<int>::max()) return -1;
    return static_cast<int>(size);
}

}  // namespace

MediaProcessor::MediaProcessor() = default;

MediaProcessor::~MediaProcessor() {
    // The tracker's timer may be reporting right now; unhook first so no
    // report reaches a half-destroyed processor.
    m_delayTracker.setDelayInfoCallback(nullptr);
    // A video-ex delivery holds this lock during its callback, so the buffers are freed only after
    // a running one has returned.
    std::lock_guard<std::recursive_mutex> lock(m_userLock);
    m_userBuffers.clear();
}

int64_t MediaProcessor::i420Size(int64_t width, int64_t height) {
    // Integers, not width * height * 1.5 in floating point: in single
    // precision that product comes out a byte short for odd pixel counts
    // above 2^24, and the host then reads a V plane one byte shorter than the
    // layout says.
    const int64_t luma = width * height;
    // Each chroma plane is rounded down on its own, before doubling, to agree with the offsets in
    // packI420. A 3 x 5 picture has luma 15 and two planes of 3, so 21 bytes; adding luma / 2
    // instead would give 22.
    return luma + 2 * (luma / 4);
}

// The caller provides i420Size bytes at out and non-null planes; nothing is checked here. For 1280
// x 720, U starts at byte 921,600 and V at 1,152,000, and the picture ends at 1,382,400.
void MediaProcessor::packI420(const VideoDecodedData& frame, uint8_t* out) {
    const size_t width = frame.width;
    const size_t height = frame.height;
    const size_t luma = width * height;
    const size_t chroma = luma / 4;
    uint8_t* outU = out + luma;
    uint8_t* outV = outU + chroma;
    // One block per plane only when both strides are the packed row widths:
    // a decoder that pads chroma rows but not luma rows (width 1088 with
    // 64-byte alignment: strides 1088 and 576) would otherwise get its chroma
    // copied with the padding in it.
    if (frame.yStride == width && frame.uvStride == width / 2) {
        std::memcpy(out, frame.yPlane, luma);
        std::memcpy(outU, frame.uPlane, chroma);
        std::memcpy(outV, frame.vPlane, chroma);
        return;
    }
    // Source rows advance by the stride and packed rows by the width, which leaves the padding
    // behind. With width 1088 and a chroma stride of 576, the second U row is read at offset 576
    // and written at 544.
    for (size_t r = 0; r < height; ++r) {
        std::memcpy(out + r * width, frame.yPlane + r * frame.yStride, width);
    }
    const size_t halfWidth = width / 2;
    for (size_t r = 0; r < height / 2; ++r) {
        std::memcpy(outU + r * halfWidth, frame.uPlane + r * frame.uvStride, halfWidth);
        std::memcpy(outV + r * halfWidth, frame.vPlane + r * frame.uvStride, halfWidth);
    }
}

// The slot is filled before the tracker is pointed here, so the first report already finds its
// subscriber. Unsubscribing channel 56 clears only the slot; the tracker keeps reporting and
// onDelayInfo then just returns the flag.
void MediaProcessor::subscribeDelayInfo(MediaEngineDelayInfoCallback callback, void* user) {
    delayInfo.subscribe(callback, user);
    m_delayTracker.setDelayInfoCallback(this);
}

// A second call for the same channel gives 0, because the first has already cleared the flag. The
// slots for timing, pts, H.264 and the two event listeners have no channel number and cannot be
// cleared through here.
int MediaProcessor::unsubscribeChannel(int channel) {
    switch (channel) {
        case MEDIA_ENGINE_CHANNEL_MIC_AUDIO: return micAudio.unsubscribe();
        case MEDIA_ENGINE_CHANNEL_SUBMIX_AUDIO: return subMixAudio.unsubscribe();
        case MEDIA_ENGINE_CHANNEL_CAPTURE_AUDIO: return captureAudio.unsubscribe();
        case MEDIA_ENGINE_CHANNEL_AUDIO: return audio.unsubscribe();
        case MEDIA_ENGINE_CHANNEL_AUDIO_EX: return audioEx.unsubscribe();
        case MEDIA_ENGINE_CHANNEL_ENCODED_VIDEO: return encodedVideo.unsubscribe();
        case MEDIA_ENGINE_CHANNEL_VIDEO: return video.unsubscribe();
        case MEDIA_ENGINE_CHANNEL_CAPTURE_VIDEO: return captureVideo.unsubscribe();
        case MEDIA_ENGINE_CHANNEL_SCREEN_CAPTURE_VIDEO: return screenVideo.unsubscribe();
        case MEDIA_ENGINE_CHANNEL_VIDEO_EX: return videoEx.unsubscribe();
        case MEDIA_ENGINE_CHANNEL_UNDECODED_VIDEO: return undecodedVideo.unsubscribe();
        case MEDIA_ENGINE_CHANNEL_VIDEO_DELAY_INFO: return delayInfo.unsubscribe();
        default: return 0;
    }
}

// Packs the picture once and offers the same bytes to up to three subscribers. Only the pts
// callback's answer is returned; without that subscription the result is its flag, so a host with
// just the plain video callback normally sees 0.
int MediaProcessor::onDecodedVideoFrame(VideoDecodedData& frame) {
    if (!video.isOne() && !videoWithTiming.isOne() && !videoWithPts.isOne()) {
        return videoWithPts.enabled.load();
    }
    // A picture with a missing plane, no pixels or too many bytes reaches no callback and gives 1.
    if (!planesPresent(frame)) return 1;
    const int size = deliverableI420Size(frame);
    if (size < 0) return 1;
    // Reallocated only when the picture size changes. Emptying the vector first avoids copying old
    // pixels into the new block and asks for the old memory back before the larger request.
    if (m_i420.size() != static_cast<size_t>(size)) {
        m_i420.clear();
        m_i420.shrink_to_fit();
        m_i420.resize(static_cast<size_t>(size));
    }
    packI420(frame, m_i420.data());
    const int width = static_cast<int>(frame.width);
    const int height = static_cast<int>(frame.height);

    if (video.isOne()) {
        if (auto fn = video.snapshot()) fn(m_i420.data(), size, width, height, kFormatI420);
    }
    if (videoWithTiming.isOne()) {
        if (auto fn = videoWithTiming.snapshot()) {
            // The attributes are copied into an ordered map only when a timing callback exists.
            // The map is local, so the pointer the host receives is valid only during the call.
            const std::map<uint64_t, uint64_t> timing(frame.attributes.begin(), frame.attributes.end());
            fn(m_i420.data(), size, width, height, kFormatI420, &timing);
        }
    }
    // Handled last because its answer becomes the return value and ends the method.
    if (videoWithPts.isOne()) {
        if (auto fn = videoWithPts.snapshot()) {
            return fn(m_i420.data(), size, width, height, kFormatI420, frame.pts);
        }
        // The flag was set but the callback was already cleared, as happens when an unsubscription
        // falls between the two reads.
        return 1;
    }
    return videoWithPts.enabled.load();
}

// The interface method returns nothing, so the host's answer is dropped here.
void MediaProcessor::onDecodeVideoFrame(VideoDecodedData& frame) { onDecodedVideoFrame(frame); }

void MediaProcessor::onDecodedVideoData(VideoDecodedData* frame, uint64_t remoteUid,
                                        uint64_t localUid, std::string& channel) {
    // The snapshot is tested before the lock so that no user record is created or filled when
    // there is nobody to receive it.
    if (!frame || !videoEx.isOne() || !videoEx.snapshot() || !planesPresent(*frame)) return;
    const int size = deliverableI420Size(*frame);
    if (size < 0) return;
    std::lock_guard<std::recursive_mutex> lock(m_userLock);
    // The first frame of a user creates the record. Channel and uid are rewritten on each frame
    // because two users with the same key text share one record, and it has to name the one whose
    // picture it holds now.
    UserBuffer& record = m_userBuffers[userKey(channel, remoteUid)];
    record.channel = channel;
    record.uid = remoteUid;
    if (record.bytes.size() != static_cast<size_t>(size)) {
        record.bytes.clear();
        record.bytes.shrink_to_fit();
        record.bytes.resize(static_cast<size_t>(size));
    }
    packI420(*frame, record.bytes.data());
    // Taken again, since the subscription may have changed while this thread waited for the lock
    // or packed the picture. The lock stays held through the call, so a leave notification on
    // another thread waits before erasing these bytes.
    if (auto fn = videoEx.snapshot()) {
        fn(record.bytes.data(), size, static_cast<int>(frame->width), static_cast<int>(frame->height),
           kFormatI420, channel.c_str(), static_cast<int>(channel.size()), remoteUid, localUid);
    }
}

// The payload is passed on without a copy, so the host's pointer depends on the frame staying
// alive during the call. A disabled slot returns its flag; an enabled one without a callback
// returns 0.
int MediaProcessor::deliverEncoded(const MIEPushEncodedVideoData& frame) {
    if (!encodedVideo.isOne()) return encodedVideo.enabled.load();
    auto fn = encodedVideo.snapshot();
    if (!fn) return 0;
    return fn(reinterpret_cast<const uint8_t*>(frame.payload.data()), static_cast<int>(frame.payload.size()),
              static_cast<int>(frame.width), static_cast<int>(frame.height), static_cast<int>(frame.frameType));
}

void MediaProcessor::onEncodedVideoData(MIEPushEncodedVideoData& frame) { deliverEncoded(frame); }

// An H.264 frame can go to both slots: first as a record to the undecoded one, whose answer is
// ignored, then to the H.264 one, whose answer is returned.
int MediaProcessor::deliverUndecoded(const unsigned char* data, uint32_t length, int frameType,
                                     const VideoHead& head) {
    // Zero selects H.264; every other encode type is reported to the host as H.265 and skips the
    // H.264 slot.
    const bool h264 = head.iEncodeType == 0;
    if (undecodedVideo.isOne()) {
        if (auto fn = undecodedVideo.snapshot()) {
            std::lock_guard<std::mutex> lock(m_undecodedLock);
            UndecodedVideoFrame record;
            record.data = data;
            record.size = length;
            record.width = head.iWidth;
            record.height = head.iHeight;
            record.frameType = frameType;
            record.pts = head.iPts;
            record.codec = h264 ? MEDIA_ENGINE_CODEC_H264 : MEDIA_ENGINE_CODEC_H265;
            record.pairs = nullptr;
            if (!head.stamps.empty()) {
                // One array per processor, kept between frames: once it has
                // grown to a stream's pair count, delivery allocates nothing.
                m_pairs.clear();
                // The addresses in m_pairArray are taken after this loop because growing the
                // vector can move its elements.
                for (const auto& entry : head.stamps) m_pairs.push_back({entry.first, entry.second});
                m_pairArray.pairs = m_pairs.data();
                m_pairArray.count = static_cast<uint32_t>(m_pairs.size());
                record.pairs = &m_pairArray;
            }
            // The record lives on this stack frame and its data pointer is the caller's, so the
            // host has to copy whatever it wants to keep.
            fn(&record);
            // The pair array is shared by successive frames; resetting it leaves no pointer to
            // entries that the next frame will overwrite.
            m_pairArray = {nullptr, 0};
        }
    }
    if (h264Video.isOne() && h264) {
        if (auto fn = h264Video.snapshot()) {
            return fn(data, static_cast<int>(length), head.iWidth, head.iHeight, MEDIA_ENGINE_CODEC_H264);
        }
        return 1;
    }
    return h264Video.enabled.load();
}

void MediaProcessor::onUndecodedVideoData(const unsigned char* data, uint32_t length, int frameType,
                                          VideoHead& head) {
    deliverUndecoded(data, length, frameType, head);
}

void MediaProcessor::doUploadCallback(uint32_t type, const char* data, uint32_t length) {
    if (!listener.isSet()) return;
    if (auto fn = listener.snapshot()) {
        fn(static_cast<int>(type), reinterpret_cast<const uint8_t*>(data), static_cast<int>(length));
    }
}

// The host hears of the event first, with m_userLock not taken by this method. The buffer
// housekeeping after it runs whether or not a listener is set.
void MediaProcessor::doUploadCallbackEx(int type, const char* data, int length, uint64_t uid,
                                        std::string& channel) {
    if (exListener.isSet()) {
        if (auto fn = exListener.snapshot()) {
            fn(type, reinterpret_cast<const uint8_t*>(data), length, channel.c_str(),
               static_cast<int>(channel.size()), uid);
        }
    }
    if (type == MEDIA_ENGINE_NOTIFY_REMOTE_LEFT) {
        std::lock_guard<std::recursive_mutex> lock(m_userLock);
        // Missing fields read as 0 or empty: only the uid is used, and a
        // short payload leaves it 0, which matches no user.
        MultiChannelEventResult left;
        // A null pointer or a length of zero or less becomes an empty payload, so a negative
        // length never turns into a huge size_t.
        Unpack up(data, data && length > 0 ? static_cast<size_t>(length) : 0);
        left.unmarshal(up);
        const std::string key = userKey(channel, left.uid);
        auto it = m_userBuffers.find(key);
        // If "room12" user 3 filled the shared record "room123" last, a leave of "room1" user 23
        // finds the key but not the pair, and the buffer stays.
        if (it != m_userBuffers.end() && it->second.channel == channel && it->second.uid == left.uid) {
            RV::Log::log("RV_RTC", RV::LOG_LEVEL_INFO, "onRemoteLeave %s", key.c_str());
            m_userBuffers.erase(it);
        }
    } else if (type == MEDIA_ENGINE_NOTIFY_CHANNEL_LEFT) {
        std::lock_guard<std::recursive_mutex> lock(m_userLock);
        // Exactly this channel's users: a prefix match on the key text would
        // also drop "room12"'s users when "room1" is left.
        for (auto it = m_userBuffers.begin(); it != m_userBuffers.end();) {
            if (it->second.channel == channel) {
                // erase returns the next element, so the iterator advances here or in the else
                // branch, never in both.
                it = m_userBuffers.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void MediaProcessor::onVideoHead(VideoHead&) {}

// Only I420 input is converted; another format returns the flag without a call. Null data, an
// empty picture or one too large for an int size gives 0.
int MediaProcessor::deliverCaptureVideo(const unsigned char* data, int width, int height, int format) {
    if (!captureVideo.isSet() || format != kFormatI420) return captureVideo.enabled.load();
    auto fn = captureVideo.snapshot();
    if (!fn || !data || width <= 0 || height <= 0) return 0;
    // Four bytes per pixel, widened before multiplying: 1920 x 1080 gives 8,294,400.
    const int64_t size = int64_t(width) * height * 4;
    if (size > std::numeric_limits<int>::max()) return 0;
    if (m_abgr.size() != static_cast<size_t>(size)) {
        m_abgr.clear();
        m_abgr.shrink_to_fit();
        m_abgr.resize(static_cast<size_t>(size));
    }
    // The input planes are expected back to back. At 1920 x 1080, U starts at 2,073,600 and V at
    // 2,592,000, which is five quarters of the luma size.
    const size_t luma = size_t(width) * size_t(height);
    // libyuv's "ABGR" is little-endian word order: bytes R, G, B, A in memory.
    libyuv::I420ToABGR(data, width, data + luma, width / 2, data + luma * 5 / 4, width / 2, m_abgr.data(),
                       width * 4, width, height);
    return fn(m_abgr.data(), static_cast<int>(size), width, height, kFormatAbgr);
}

void MediaProcessor::onCaptureVideoData(unsigned char* data, int, int width, int height, int format) {
    deliverCaptureVideo(data, width, height, format);
}

// Bytes and numbers go through unchanged, with no format test or conversion. If the callback is
// gone by the time of the snapshot, the flag is returned.
int MediaProcessor::deliverScreenVideo(unsigned char* data, int a, int b, int c, int d) {
    if (screenVideo.isOne()) {
        if (auto fn = screenVideo.snapshot()) return fn(data, a, b, c, d);
    }
    return screenVideo.enabled.load();
}

void MediaProcessor::onScreenCaptureVideo(unsigned char* data, int a, int b, int c, int d) {
    deliverScreenVideo(data, a, b, c, d);
}

int MediaProcessor::onDecodeData(void* pcm, int length, uint64_t timestamp, int sampleRate, int channels,
                                 uint64_t) {
    if (audio.isOne()) {
        if (auto fn = audio.snapshot()) {
            fn(static_cast<const uint8_t*>(pcm), length, timestamp, sampleRate, channels);
        }
    }
    // The result is 1 with or without a subscriber, and the host's own answer is ignored;
    // onDecodeDataEx gives 0 in the same way.
    return 1;
}

int MediaProcessor::onDecodeDataEx(void* pcm, int length, uint64_t timestamp, int sampleRate, int channels,
                                   uint64_t streamId, std::string& channel) {
    if (audioEx.isOne()) {
        if (auto fn = audioEx.snapshot()) {
            fn(static_cast<const uint8_t*>(pcm), length, timestamp, sampleRate, channels, channel.c_str(),
               static_cast<int>(channel.size()), streamId);
        }
    }
    return 0;
}

void MediaProcessor::onDecodeError(int) { RV::Log::log("RV_RTC", RV::LOG_LEVEL_ERROR, "onDecodeError"); }

// Shared by the three capture sources, which differ only in the slot they pass. The host's answer
// is reduced to 0 or 1, and no subscriber means 0.
int MediaProcessor::deliverCapturedAudio(CallbackSlot<MediaEngineAudioCallback>& slot, void* pcm,
                                         int samplesPerChannel, int channels, int bytesPerSample,
                                         int sampleRate) {
    if (!slot.isOne()) return 0;
    auto fn = slot.snapshot();
    if (!fn) return 0;
    // For example, 480 samples on 2 channels at 2 bytes each make 1920 bytes. The 0 passed after
    // it fills the callback's timestamp, which the capture notifications do not carry.
    const int bytes = samplesPerChannel * channels * bytesPerSample;
    return fn(static_cast<const uint8_t*>(pcm), bytes, 0, sampleRate, channels) ? 1 : 0;
}

int MediaProcessor::onCaptureData(void* pcm, int samplesPerChannel, int channels, int bytesPerSample,
                                  int sampleRate) {
    return deliverCapturedAudio(captureAudio, pcm, samplesPerChannel, channels, bytesPerSample, sampleRate);
}

int MediaProcessor::onCaptureMicData(void* pcm, int samplesPerChannel, int channels, int bytesPerSample,
                                     int sampleRate) {
    return deliverCapturedAudio(micAudio, pcm, samplesPerChannel, channels, bytesPerSample, sampleRate);
}

int MediaProcessor::onCaptureSubMixData(void* pcm, int samplesPerChannel, int channels, int bytesPerSample,
                                        int sampleRate) {
    return deliverCapturedAudio(subMixAudio, pcm, samplesPerChannel, channels, bytesPerSample, sampleRate);
}

// Packs the volume into an event and sends it through the general listener. The bytes belong to a
// local buffer and are valid only until the callback returns.
void MediaProcessor::onCaptureVolume(int volume) {
    if (!listener.isSet()) return;
    auto fn = listener.snapshot();
    if (!fn) return;
    AudioVolumeEvent event;
    event.volume = static_cast<uint32_t>(volume);
    BlockBuffer buffer;
    Pack pack(buffer);
    event.marshal(pack);
    fn(MEDIA_ENGINE_NOTIFY_AUDIO_VOLUME, reinterpret_cast<const uint8_t*>(pack.data()),
       static_cast<int>(pack.size()));
}

// Can still be called after the host has unsubscribed, because the tracker stays attached until
// destruction; the flag is then the answer.
int MediaProcessor::onDelayInfo(int totalDelay, int decodeDelay, int queueDelay, int displayDelay,
                                int transferDelay, int lastStage17, int fps) {
    if (!delayInfo.isOne()) return delayInfo.enabled.load();
    auto fn = delayInfo.snapshot();
    if (!fn) return 0;
    return fn(totalDelay, decodeDelay, queueDelay, displayDelay, transferDelay, lastStage17, fps);
}

size_t MediaProcessor::userBufferCount() {
    std::lock_guard<std::recursive_mutex> lock(m_userLock);
    return m_userBuffers.size();
}

// True only if the record was last filled for exactly this pair. Once "room12" user 3 has taken
// over the key "room123", asking for "room1" user 23 gives false.
bool MediaProcessor::hasUserBuffer(const std::string& channel, uint64_t uid) {
    std::lock_guard<std::recursive_mutex> lock(m_userLock);
    auto it = m_userBuffers.find(userKey(channel, uid));
    return it != m_userBuffers.end() && it->second.channel == channel && it->second.uid == uid;
}
