// Stream handlers of the MP4 recorder: for each kind of stream, the track and
// handler types, the timescale, how many samples make a chunk, the sample
// entry written into 'stsd', and how a sample's bytes are stored.
//
// Threads: a handler belongs to its track; WriteSampleData runs under the
// track's lock, WriteSampleEntry when the movie is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "avconduit/mp4/media_sample.h"
#include "avconduit/mp4/mux_atom.h"

namespace RVMediaLibrary {

// One NAL unit found in a buffer.
struct NALUnit {
    const uint8_t* codeStart = nullptr;  // its start code (or length field)
    const uint8_t* start = nullptr;      // its header byte
    size_t length = 0;

    // Start-code mode: the first unit in [data, data + size). Zeros before the
    // next start code (and the first zero of a 4-byte code) are not part of
    // the unit; zeros at the very end of the buffer are.
    bool FindStartCode(const uint8_t* data, size_t size);
    // Length-prefixed mode with a `prefixBytes` big-endian length.
    bool FindLengthPrefixed(const uint8_t* data, size_t size, int prefixBytes);
};

// What the 'avcC' record takes from a sequence parameter set. The reader walks
// the whole set and its VUI; a set that ends early reads as zero bits.
struct AvcSpsInfo {
    uint8_t profileIdc = 0;
    uint8_t constraintFlags = 0;
    uint8_t levelIdc = 0;
    uint32_t widthPx = 0;
    uint32_t heightPx = 0;
    bool complete = false;  // every field was inside the unit
};
// `sps` is the unit from its NAL header byte on.
AvcSpsInfo ReadAvcSps(const uint8_t* sps, size_t length);

class TypeHandler {
public:
    explicit TypeHandler(const MuxMediaType& type);
    virtual ~TypeHandler();
    TypeHandler(const TypeHandler&) = delete;
    TypeHandler& operator=(const TypeHandler&) = delete;

    virtual uint32_t TrackType() = 0;
    virtual void AddTrackBoxes(Atom* trak) = 0;
    virtual bool IsVideoTrack() = 0;
    virtual bool IsAudioTrack() = 0;
    virtual bool UsesQuickTimeSound() { return false; }
    virtual int32_t WriteSampleEntry(Atom* stsd, uint32_t trackId, uint16_t dataReferenceIndex,
                                     int32_t timescale) = 0;
    virtual int32_t SamplesPerChunkLimit() = 0;
    virtual int32_t Timescale() = 0;
    virtual int32_t FrameWidth() = 0;
    virtual int32_t FrameHeight() = 0;
    virtual int32_t BytesPerFrame() { return 1; }
    virtual bool IsPcm() { return false; }
    virtual bool TrimSampleStart(IMediaSample* sample, int64_t newStart);
    virtual int64_t DefaultFrameDurationMs() { return 1000 / SamplesPerChunkLimit(); }
    // Stores a sample's bytes in the media data; `written` is what went in.
    virtual int32_t WriteSampleData(Atom* box, const uint8_t* data, int32_t size,
                                    int32_t payloadLength, int32_t* written);

protected:
    // Little-endian format fields; bytes beyond the format read as 0.
    uint16_t formatU16(size_t at) const;
    uint32_t formatU32(size_t at) const;

    int32_t m_majorType;
    int32_t m_subType;
    std::vector<uint8_t> m_format;
};

typedef std::shared_ptr<TypeHandler> TypeHandlerPtr;

// Null for a media type without a handler.
TypeHandlerPtr CreateTypeHandler(const MuxMediaType& type);

class H264Handler : public TypeHandler {
public:
    using TypeHandler::TypeHandler;
    uint32_t TrackType() override;
    void AddTrackBoxes(Atom*) override {}
    bool IsVideoTrack() override { return true; }
    bool IsAudioTrack() override { return false; }
    int32_t SamplesPerChunkLimit() override { return 20; }
    int32_t Timescale() override { return 600; }
};

// H.264 from an Annex B byte stream: units are stored with 4-byte lengths;
// the stream's first SPS and PPS are kept for the 'avcC' record instead.
class H264ByteStreamHandler : public H264Handler {
public:
    explicit H264ByteStreamHandler(const MuxMediaType& type);
    int32_t WriteSampleEntry(Atom* stsd, uint32_t trackId, uint16_t dataReferenceIndex,
                             int32_t timescale) override;
    int32_t FrameWidth() override { return m_width; }
    int32_t FrameHeight() override { return m_height; }
    int64_t DefaultFrameDurationMs() override { return m_frameDurationMs; }
    int32_t WriteSampleData(Atom* box, const uint8_t* data, int32_t size, int32_t payloadLength,
                            int32_t* written) override;

private:
    void keepParameterSet(const NALUnit& unit);

    int64_t m_frameDurationMs;
    int32_t m_width;
    int32_t m_height;
    std::vector<uint8_t> m_parameterSets;  // units, each after a 4-byte length
    bool m_seenSps = false;
    bool m_seenPps = false;
};

class AACHandler : public TypeHandler {
public:
    using TypeHandler::TypeHandler;
    uint32_t TrackType() override;
    void AddTrackBoxes(Atom*) override {}
    bool IsVideoTrack() override { return false; }
    bool IsAudioTrack() override { return true; }
    int32_t WriteSampleEntry(Atom* stsd, uint32_t trackId, uint16_t dataReferenceIndex,
                             int32_t timescale) override;
    int32_t SamplesPerChunkLimit() override { return 50; }
    int32_t Timescale() override;
    int32_t FrameWidth() override { return 0; }
    int32_t FrameHeight() override { return 0; }
    int64_t DefaultFrameDurationMs() override { return 20; }
};

// Uncompressed ('sowt' or 'lpcm') and companded ('ulaw', 'alaw') wave audio.
class WaveHandler : public TypeHandler {
public:
    using TypeHandler::TypeHandler;
    uint32_t TrackType() override;
    void AddTrackBoxes(Atom*) override {}
    bool IsVideoTrack() override { return false; }
    bool IsAudioTrack() override { return true; }
    bool UsesQuickTimeSound() override;
    int32_t WriteSampleEntry(Atom* stsd, uint32_t trackId, uint16_t dataReferenceIndex,
                             int32_t timescale) override;
    int32_t SamplesPerChunkLimit() override { return 50; }
    int32_t Timescale() override;
    int32_t FrameWidth() override { return 0; }
    int32_t FrameHeight() override { return 0; }
    int32_t BytesPerFrame() override { return formatU16(12); }
    bool IsPcm() override { return formatU16(0) == 1; }
    bool TrimSampleStart(IMediaSample* sample, int64_t newStart) override;
    int64_t DefaultFrameDurationMs() override { return 20; }

private:
    int32_t writeSowt(Atom* stsd, uint16_t dataReferenceIndex);
};

}  // namespace RVMediaLibrary
