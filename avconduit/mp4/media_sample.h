// One sample handed to the MP4 recorder, and the description of a stream to
// be added. A sample owns its copy of the data; the track writer takes the
// sample over when it accepts it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace RVMediaLibrary {

class IMediaSample {
public:
    virtual ~IMediaSample();
    virtual int32_t AssignData(const uint8_t* source, int32_t length) = 0;
    virtual int32_t DataPointer(uint8_t** out) = 0;
    virtual int32_t BufferSize() = 0;
    // Times in milliseconds; both read 0 when never set.
    virtual int32_t GetTimes(int64_t* start, int64_t* stop) = 0;
    virtual int32_t SetTimes(int64_t start, int64_t stop) = 0;
    // 0 for a key frame, -1 otherwise.
    virtual int32_t IsKeyFrame() = 0;
    virtual int32_t SetKeyFrame(bool key) = 0;
    virtual int32_t PayloadLength() = 0;
    // -1 when n exceeds the buffer size.
    virtual int32_t SetPayloadLength(int32_t n) = 0;
};

typedef std::unique_ptr<IMediaSample> MediaSamplePtr;

class CMediaSample : public IMediaSample {
public:
    int32_t AssignData(const uint8_t* source, int32_t length) override;
    int32_t DataPointer(uint8_t** out) override;
    int32_t BufferSize() override { return m_bufferSize; }
    int32_t GetTimes(int64_t* start, int64_t* stop) override;
    int32_t SetTimes(int64_t start, int64_t stop) override;
    int32_t IsKeyFrame() override { return m_keyFrame ? 0 : -1; }
    int32_t SetKeyFrame(bool key) override;
    int32_t PayloadLength() override { return m_payloadLength; }
    int32_t SetPayloadLength(int32_t n) override;

private:
    std::unique_ptr<uint8_t[]> m_data;
    int32_t m_bufferSize = 0;
    int64_t m_start = 0;
    int64_t m_stop = 0;
    bool m_keyFrame = false;
    int32_t m_payloadLength = 0;
};

// Major types of MuxMediaType.
enum : int32_t { kMuxVideo = 0, kMuxAudio = 1 };

// A stream to be added. Video (0, 1): H.264 Annex B, format = width (int32 at
// 0), height (at 4), default frame duration in ms (at 12). Audio (1, 0) AAC,
// (1, 1..3) wave: an 18-byte little-endian wave-format header followed by the
// codec-specific bytes (the AudioSpecificConfig for AAC).
struct MuxMediaType {
    int32_t majorType = 0;
    int32_t subType = 0;
    std::vector<uint8_t> format;
};

}  // namespace RVMediaLibrary
