// The description of one pushed raw picture, marshalled beside its pixels.
//
// Plain value: copied deeply, owned by whoever holds it, no lock.
#pragma once

#include <cstdint>
#include <string>

#include "avconduit/records/record_decode.h"

namespace RVMediaLibrary {

// Wire order: eight u32, the u64 timestamp, one u32, a text with a 32-bit
// length, seven u32.
struct CaptureVideoFrame : Marshallable {
    uint32_t frameKind = 0;    // 3: an ABGR picture whatever pixelFormat says
    uint32_t pixelFormat = 0;  // 1 I420, 3 NV21, 8 NV12, anything else ABGR
    uint32_t stride = 0;       // pixels per row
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
