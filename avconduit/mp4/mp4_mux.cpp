/*
 * Feeds H.264 and AAC buffers to a movie writer and manages the life of the file around it.
 * Mp4Muxer is the outer layer: it checks the save and enable flags, waits for a key frame, adds
 * the video stream on demand and turns caller timestamps into start and stop times relative to the
 * first one. CMp4Mux below it maps stream numbers to tracks under one lock, builds the format
 * blocks and marks key frames from the NAL type. Streams should be removed before the mux is
 * closed, because removal is what queues a track's partial chunk.
 */
#include "avconduit/mp4/mp4_mux.h"

#include <cstring>

#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

const char* kTag = "RV_MEDIA";

// The NAL type is read at byte 4, after a 4-byte start code.
constexpr int32_t kShortestVideoBuffer = 5;

// The position in this table is the 4-bit sampling frequency index of MPEG-4 audio (48000 is 3),
// so the order must not change.
const uint32_t kSampleRates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                   24000, 22050, 16000, 12000, 11025, 8000};

// Packs values with the highest bit first. Unused bits of the last byte stay zero, and m_bits
// counts only the bits really written.
class BitWriter {
public:
    void put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (m_bits % 8 == 0) m_bytes.push_back(0);
            if ((value >> i) & 1) m_bytes.back() |= uint8_t(0x80 >> (m_bits % 8));
            ++m_bits;
        }
    }
    // A listed rate takes 4 bits. Any other is written as the escape index 15 followed by the rate
    // itself, 28 bits in total.
    void putRate(uint32_t rate) {
        for (uint32_t i = 0; i < 12; ++i) {
            if (kSampleRates[i] == rate) {
                put(i, 4);
                return;
            }
        }
        put(15, 4);
        put(rate, 24);
    }
    std::vector<uint8_t> m_bytes;
    int m_bits = 0;
};

void putLe16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Relies on putLe16 ignoring everything above the low 16 bits.
void putLe32(uint8_t* p, uint32_t v) {
    putLe16(p, v);
    putLe16(p + 2, v >> 16);
}

}  // namespace

// Eight channels map to configuration 7; seven, or more than eight, are refused with the outputs
// untouched. Without SBR, 44100 Hz mono gives 00010 0100 0001 000, which is 16 bits or the bytes
// 0x12 0x08.
bool BuildAudioSpecificConfig(uint32_t sampleRate, uint32_t channels, bool sbr,
                              uint32_t extensionRate, std::vector<uint8_t>* bytes, int* bitCount) {
    uint32_t channelConfig = channels;
    if (channels == 8)
        channelConfig = 7;
    else if (channels >= 7)
        return false;
    BitWriter w;
    w.put(sbr ? 5 : 2, 5);  // audioObjectType
    w.putRate(sampleRate);
    w.put(channelConfig, 4);
    if (sbr) {
        // An extension rate of 0 means twice the core rate, so 24000 signals 48000.
        w.putRate(extensionRate ? extensionRate : sampleRate * 2);
        w.put(2, 5);  // the core's audioObjectType: AAC LC
    }
    w.put(0, 3);  // frameLengthFlag, dependsOnCoreCoder, extensionFlag
    *bytes = w.m_bytes;
    *bitCount = w.m_bits;
    return true;
}

// ---- CMp4Mux

ICMp4Mux::~ICMp4Mux() = default;

CMp4Mux::CMp4Mux() = default;

CMp4Mux::~CMp4Mux() = default;

int32_t CMp4Mux::Open(const char* path) {
    return Open(std::unique_ptr<IWriterCallBack>(new CMuxOutputFile(path)));
}

int32_t CMp4Mux::Open(std::unique_ptr<IWriterCallBack> sink) {
    // Close takes m_lock itself, so Open must not hold it here. It also ends a previous movie
    // while its own output still exists.
    Close();
    m_output = std::move(sink);
    // The movie writer keeps a plain pointer to the output, which therefore has to outlive it.
    m_movie.reset(new MovieWriter(m_output.get()));
    return 0;
}

// The caller holds m_lock. The result is a position in m_streams, or -1 before Open or for a type
// without a handler.
int32_t CMp4Mux::addTrackLocked(const MuxMediaType& type, int32_t isAudio, int32_t codec) {
    if (!m_movie) return -1;
    TrackWriter* track = m_movie->AddTrack(type);
    if (!track) return -1;
    track->SetStartTime(0);
    m_streams.push_back(Stream{track, isAudio, codec});
    return int32_t(m_streams.size() - 1);
}

int32_t CMp4Mux::AddVideoStream(int32_t codec, int32_t width, int32_t height) {
    if (codec != kCodecH264) return -1;
    std::lock_guard<std::mutex> lock(m_lock);
    MuxMediaType type;
    type.majorType = kMuxVideo;
    type.subType = 1;
    // The block is little-endian: width at 0, height at 4, frame duration in milliseconds at 12,
    // and zeros elsewhere.
    type.format.assign(168, 0);
    putLe32(&type.format[0], uint32_t(width));
    putLe32(&type.format[4], uint32_t(height));
    putLe32(&type.format[12], kDefaultFrameDurationMs);
    return addTrackLocked(type, 0, codec);
}

int32_t CMp4Mux::AddAudioStream(int32_t codec, int32_t sampleRate, int32_t channels) {
    if (codec != kCodecAac) return -1;
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<uint8_t> asc;
    int bits = 0;
    BuildAudioSpecificConfig(uint32_t(sampleRate), 1, true, 0, &asc, &bits);
    MuxMediaType type;
    type.majorType = kMuxAudio;
    type.subType = 0;
    // These 18 bytes follow the WAVEFORMATEX layout, and the decoder configuration is appended
    // behind them.
    type.format.assign(18, 0);
    putLe16(&type.format[0], 1);  // format tag
    putLe16(&type.format[2], uint32_t(channels));
    putLe32(&type.format[4], uint32_t(sampleRate));
    // Bytes per second for 16-bit samples: 44100 Hz stereo gives 176400.
    putLe32(&type.format[8], 2u * uint16_t(channels) * uint32_t(sampleRate));
    putLe16(&type.format[12], 2u * uint32_t(channels));
    putLe16(&type.format[14], 16);
    putLe16(&type.format[16], channels <= 2 ? 0 : 22);
    type.format.insert(type.format.end(), asc.begin(), asc.end());
    return addTrackLocked(type, 1, codec);
}

// Returns the given length on acceptance, and also for a dropped SEI buffer, so a positive result
// does not prove that something was stored.
int32_t CMp4Mux::WriteSample(int32_t stream, const uint8_t* data, int32_t length, int64_t start,
                             int64_t stop) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (stream < 0 || stream >= int32_t(m_streams.size())) return -1;
    const Stream& entry = m_streams[size_t(stream)];
    if (length < 0 || (length > 0 && !data)) return -1;
    // Audio samples all count as key frames; only video is inspected.
    bool key = true;
    if (!entry.isAudio) {
        if (length < kShortestVideoBuffer) {
            RV::Log::log(kTag, 1, "CMp4Mux:WriteSample: video buffer of %d bytes refused", length);
            return -1;
        }
        // The low five bits are the NAL type: 0x65 gives 5, an IDR slice, and 0x67 gives 7, an
        // SPS. A buffer with a 3-byte start code would be read one byte too far.
        const int nalType = data[4] & 0x1F;
        if (nalType == 6) return length;  // SEI first: dropped without error
        // Only the unit right after the start code decides: an IDR that
        // starts with its SPS is stored as a sample that is not a key frame.
        key = nalType == 5;
    }
    MediaSamplePtr sample(new CMediaSample);
    sample->SetKeyFrame(key);
    sample->AssignData(data, length);
    sample->SetTimes(start, stop);
    entry.track->AddSample(std::move(sample));
    return length;
}

int32_t CMp4Mux::RemoveStream(int32_t stream) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (stream < 0 || stream >= int32_t(m_streams.size())) return -1;
    TrackWriter* track = m_streams[size_t(stream)].track;
    // Stop has to queue the partial chunk instead of discarding it, and EndOfStream then lifts the
    // interleaving hold. The track itself stays with the movie writer, so its tables are still
    // written at Close.
    track->Stop(false);  // the partial chunk joins the queue
    track->EndOfStream();
    // Streams behind the erased one move down by one number.
    m_streams.erase(m_streams.begin() + stream);
    return 0;
}

void CMp4Mux::Close() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Entries still registered point at tracks the movie writer is about to
    // destroy: they are dropped without being called.
    m_streams.clear();
    if (m_movie) {
        // The order matters: interleaved writing is stopped, queued chunks are drained, and only
        // then can the movie box be written with complete tables. The output goes last because the
        // movie writer still uses it while being destroyed.
        m_movie->Stop();
        m_movie->FlushQueued();
        int64_t durationMs = 0;
        m_movie->Close(&durationMs);
        m_movie.reset();
    }
    m_output.reset();
}

// ---- Mp4Muxer

IMp4Muxer::~IMp4Muxer() = default;

Mp4Muxer::Mp4Muxer() = default;

Mp4Muxer::~Mp4Muxer() {
    RV::Log::log(kTag, 2, "Mp4Muxer:~Mp4Muxer: %d %p", m_videoIndex, static_cast<void*>(m_mux.get()));
    destroyMuxer();
}

void Mp4Muxer::destroyMuxer() {
    RV::Log::log(kTag, 2, "Mp4Muxer:destroyMuxer type: %d %p", m_videoIndex,
                 static_cast<void*>(m_mux.get()));
    // Cleared even without a mux, so the next recording again has to begin with a key frame.
    m_gotKeyFrame.store(0);
    if (!m_mux) return;
    // An index of -1 is simply refused by RemoveStream, so a stream that was never added needs no
    // check here.
    m_mux->RemoveStream(m_videoIndex);
    m_mux->RemoveStream(m_audioIndex);
    m_mux->Close();
    m_mux.reset();
}

int32_t Mp4Muxer::Open(const char* path) {
    RV::Log::log(kTag, 2, "Mp4Muxer:Open: %d %p", m_videoIndex, static_cast<void*>(m_mux.get()));
    destroyMuxer();
    // A new file gets its own streams and time bases; the old indexes point
    // into the closed mux.
    m_videoIndex = -1;
    m_audioIndex = -1;
    // Zero marks a time base as not yet taken; the next write sets it from its own timestamp.
    m_firstVideoTime = m_lastVideoTime = 0;
    m_firstAudioTime = m_lastAudioTime = 0;
    m_mux.reset(new CMp4Mux);
    return m_mux->Open(path);
}

// Only sets a flag. The stream is added by WriteVideo, where the dimensions are known.
int32_t Mp4Muxer::EnableVideo() {
    m_videoEnabled.store(1);
    return 0;
}

int32_t Mp4Muxer::EnableAudio() {
    m_audioEnabled.store(1);
    return 0;
}

int32_t Mp4Muxer::WriteVideo(const uint8_t* data, int32_t frameType, int32_t width,
                             int32_t height, int32_t length, int64_t timestamp) {
    if (m_saveType.load() == 0) return -1;
    if (!data || length < kShortestVideoBuffer) {
        RV::Log::log(kTag, 1, "Mp4Muxer:WriteVideo: buffer of %d bytes refused", length);
        return -1;
    }
    if (!m_gotKeyFrame.load()) {
        // Until a key frame has been seen, other frames are refused, since they could not be
        // decoded at the start of a file. The caller's frameType decides this, not the NAL type.
        if (frameType != kKeyFrameType) return -1;
        m_gotKeyFrame.store(1);
    }
    if (!m_videoEnabled.load()) return -1;
    if (m_videoIndex == -1 && m_mux) m_videoIndex = m_mux->AddVideoStream(CMp4Mux::kCodecH264, width, height);
    const uint32_t now = uint32_t(timestamp);
    // Each sample spans from the previous timestamp to its own. Timestamps 1000, 1040 and 1080
    // yield 0 to 0, 0 to 40 and 40 to 80.
    if (m_firstVideoTime == 0) m_firstVideoTime = m_lastVideoTime = now;
    if (m_mux) {
        // A timestamp below the first one would wrap to days in unsigned
        // arithmetic; it counts as the start instead.
        const uint32_t start = m_lastVideoTime >= m_firstVideoTime ? m_lastVideoTime - m_firstVideoTime : 0;
        const uint32_t stop = now >= m_firstVideoTime ? now - m_firstVideoTime : 0;
        m_mux->WriteSample(m_videoIndex, data, length, start, stop);
    }
    m_lastVideoTime = now;
    return 0;
}

int32_t Mp4Muxer::WriteAudio(const uint8_t* data, int32_t length, int32_t, int32_t,
                             int64_t timestamp) {
    if (m_saveType.load() == 0 || !m_audioEnabled.load() || m_audioIndex == -1 || !m_mux) return -1;
    const uint32_t now = uint32_t(timestamp);
    if (m_firstAudioTime == 0) m_firstAudioTime = m_lastAudioTime = now;
    // Counted from audio's own first timestamp, independently of video: 500 and 523 yield 0 to 0
    // and 0 to 23.
    const uint32_t start = m_lastAudioTime >= m_firstAudioTime ? m_lastAudioTime - m_firstAudioTime : 0;
    const uint32_t stop = now >= m_firstAudioTime ? now - m_firstAudioTime : 0;
    m_mux->WriteSample(m_audioIndex, data, length, start, stop);
    m_lastAudioTime = now;
    return 0;
}

int32_t Mp4Muxer::Close() {
    RV::Log::log(kTag, 2, "Mp4Muxer:Close: %d %p", m_videoIndex, static_cast<void*>(m_mux.get()));
    destroyMuxer();
    return 0;
}

// Type 1 opens a file only if none is in progress; otherwise the running one continues and path is
// ignored. Any other type finishes the file. The type is stored first, so with 0 new writes are
// already refused while the mux is torn down.
int32_t Mp4Muxer::SaveMP4(int32_t type, const char* path) {
    m_saveType.store(uint8_t(type));
    RV::Log::log(kTag, 2, "Mp4Muxer:SaveMP4 type: %d %s %p", type, path ? path : "(null)",
                 static_cast<void*>(m_mux.get()));
    if (type == 1) {
        if (!m_mux) return Open(path);
        return 0;
    }
    destroyMuxer();
    return 0;
}

}  // namespace RVMediaLibrary
