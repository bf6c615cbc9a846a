// The NAL-header probe of one Annex-B video packet: which codec it is, and
// whether it carries parameter sets or an intra picture.
//
// The two codecs' NAL headers overlap, so each unit is read both ways. H.264
// slices, IDRs, SPS and AUDs have odd type numbers, which an HEVC header
// (forbidden bit and top layer bit 0) cannot start with; an H.264 PPS never
// has 0x01 as its second byte, which every HEVC unit of layer 0, temporal id
// 0 has. The first unit that reads one way only decides the codec.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlplayer {

struct VideoPacketProbe {
    int codecId = 0;  // 27 H.264, 173 HEVC, 0 none recognised
    bool hasParameterSets = false;
    bool hasIntra = false;  // IDR; for HEVC IDR or CRA
    bool hasPicture = false;  // any slice of a picture
};

VideoPacketProbe probeVideoPacket(const uint8_t* data, size_t size);

}  // namespace vlplayer
