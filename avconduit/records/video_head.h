// The head that travels in front of every video frame on the link (packet
// kind 1: u32 head length, this head, the frame bytes). The receive side reads
// exactly what the sender writes; fields are encoded in declaration order.
//
// Plain value: copied deeply, owned by whoever holds it, no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "avconduit/records/record_decode.h"

namespace RVMediaLibrary {

struct VideoHead : Marshallable {
    uint32_t iFrameType = 0;  // 0 or 4 key frame, 1 other picture, 7 parameter sets (9: H.265's)
    uint32_t iEncodeType = 0;  // 0 H.264, 1 H.265
    uint32_t iPts = 0;  // ms
    uint32_t iDts = 0;  // ms
    uint32_t iFrameId = 0;
    uint32_t iExtLen = 0;
    // The sender's word for the length of ext2: a reader takes at most
    // ext2.size() bytes whatever it says.
    uint32_t iExt2Len = 0;
    std::string ext;   // u32 length + bytes
    std::string ext2;  // u32 length + bytes
    std::map<uint64_t, uint64_t> stamps;  // stage -> wall-clock ms
    // Optional tail: read only when bytes follow `stamps`, so an older
    // sender's short head decodes with these defaults.
    uint16_t iWidth = 720;
    uint16_t iHeight = 1280;
    std::string header;  // u16 length + bytes: H.265 parameter sets on key frames

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

}  // namespace RVMediaLibrary
