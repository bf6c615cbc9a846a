// The encoded frames the encode engines hand to their owners, and the frame
// description that comes with a marshalled raw picture push.
//
// Plain values: copied deeply, owned by whoever holds them, no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "avconduit/records/record_decode.h"

namespace RVMediaLibrary {

// One encoded video frame. `payload` (the NAL units with their start codes)
// travels beside the encoded fields, never inside them.
struct MIEPushEncodedVideoData : Marshallable {
    uint32_t frameType = 0;   // 4 IDR, 0 I, 1 P, 2 B (5 SPS, 6 PPS inside the encoder)
    uint32_t encodeType = 0;  // 0 H.264
    uint32_t pts = 0;         // ms since the media base time
    uint32_t dts = 0;
    uint64_t extra64 = 0;  // carried, not consulted
    uint32_t width = 0;
    uint32_t height = 0;
    std::string ext;
    std::string ext2;
    std::map<uint64_t, uint64_t> stamps;  // stage -> ms
    std::string payload;                  // not encoded

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct MIEPushEncodedAudioData : Marshallable {
    uint64_t timestamp = 0;  // ms since the media base time
    uint32_t isHeader = 0;   // non-zero: the payload is the 2-byte stream format
    uint32_t codecType = 0;
    std::string payload;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

// The description of one pushed raw picture. Wire order: eight u32, the u64
// timestamp, one u32, a text with a 32-bit length, seven u32.
struct CaptureVideoFrame : Marshallable {
    uint32_t frameKind = 0;    // 3: an ABGR picture whatever pixelFormat says
    uint32_t pixelFormat = 0;  // 1 I420, 3 NV21, 8 NV12, anything else ABGR
    uint32_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rotation = 0;
    uint32_t reserved7 = 0;
    uint32_t textureFlag = 0;
    uint64_t timestamp = 0;
    uint32_t mirror = 0;
    std::string extra;
    uint32_t cropLeft = 0;
    uint32_t cropTop = 0;
    uint32_t cropRight = 0;
    uint32_t cropBottom = 0;
    uint32_t reserved15 = 0;
    uint32_t passA = 0;  // the last two are passed through to the encoder
    uint32_t passB = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

}  // namespace RVMediaLibrary
