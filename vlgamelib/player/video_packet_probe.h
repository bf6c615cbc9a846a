// The NAL-header probe of one video packet: which codec it is, and whether it
// carries parameter sets or an intra picture. Used by the receive queue's
// anchor wait and by the decoder manager.
//
// Framing: a packet holding a start code anywhere is walked as Annex-B; any
// other packet as 4-byte big-endian length-prefixed units (the first length
// must be 1..size-4, and the walk stops at a length of 0 or one that runs past
// the end). The probe stops as soon as both flags are known.
//
// The two codecs' NAL headers overlap, so each unit is read both ways. H.264
// slices, IDRs, SPS and AUDs have odd type numbers, which an HEVC header
// (forbidden bit and top layer bit 0) cannot start with; an H.264 PPS never
// has 0x01 as its second byte, which every HEVC unit of layer 0, temporal id
// 0 has. The first unit that reads one way only decides the codec. Reading a
// header byte alone both ways would misfile common units: x264's P slices
// (0x41) would count as HEVC parameter sets and let non-anchor packets through
// the anchor wait, and an HEVC IDR_N_LP (0x28 0x01) would be taken for H.264.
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
