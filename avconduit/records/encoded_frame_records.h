// The encoded frames the encode engines hand to the send path. The encoded
// form (declaration order) is what crosses the C interface; `payload` of the
// video record is the frame itself and never encoded.
//
// Plain values: copied deeply, owned by whoever holds them, no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "avconduit/records/record_decode.h"

namespace RVMediaLibrary {

struct MIEPushEncodedVideoData : Marshallable {
    uint32_t frameType = 0;   // 0 or 4 key frame, 1 other picture, 7 parameter sets
    uint32_t encodeType = 0;  // 0 H.264, 1 H.265
    uint32_t pts = 0;         // ms
    uint32_t dts = 0;         // ms
    uint64_t extra64 = 0;     // carried, not consulted
    uint32_t width = 0;
    uint32_t height = 0;
    std::string ext;   // u32 length + bytes
    std::string ext2;  // u32 length + bytes
    std::map<uint64_t, uint64_t> stamps;
    // Not encoded: the frame bytes.
    std::string payload;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct MIEPushEncodedAudioData : Marshallable {
    uint64_t timestamp = 0;
    uint32_t isHeader = 0;  // non-zero: payload is the 2-byte stream format
    uint32_t codecType = 0;
    std::string payload;  // u32 length + bytes

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

}  // namespace RVMediaLibrary
