#include "player/video_packet_probe.h"

#include "player/decoder_types.h"

namespace vlplayer {

namespace {

bool h264Header(uint8_t b0, uint8_t b1) {
    if (b0 & 0x80) return false;
    switch (b0 & 0x1f) {
        case 1:
        case 5:
        case 7:
        case 9:
            return true;
        case 6:
            return b0 == 0x06;  // SEI carries nal_ref_idc 0
        case 8:
            return b1 != 0x01;
        default:
            return false;
    }
}

bool hevcHeader(uint8_t b0, uint8_t b1) {
    if ((b0 & 0x81) != 0 || b1 != 0x01) return false;
    const int t = (b0 >> 1) & 0x3f;
    return t <= 9 || (t >= 16 && t <= 21) || (t >= 32 && t <= 35) || t == 39 || t == 40;
}

}  // namespace

VideoPacketProbe probeVideoPacket(const uint8_t* data, size_t size) {
    VideoPacketProbe probe;
    if (!data) return probe;
    size_t i = 0;
    while (i + 3 < size) {
        // Next start code (00 00 01; a 4-byte one ends the same way).
        if (!(data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)) {
            ++i;
            continue;
        }
        const size_t nal = i + 3;
        i = nal;
        if (nal + 1 >= size) break;
        const uint8_t b0 = data[nal], b1 = data[nal + 1];
        const bool asH264 = h264Header(b0, b1);
        const bool asHevc = hevcHeader(b0, b1);
        int codec = probe.codecId;
        if (codec == 0) {
            if (asH264 && !asHevc) codec = kCodecH264;
            else if (asHevc && !asH264) codec = kCodecHevc;
            else if (asH264 && asHevc) codec = kCodecH264;  // only SEI 06 01 reads both ways
            probe.codecId = codec;
        }
        if (codec == kCodecH264 && asH264) {
            const int t = b0 & 0x1f;
            if (t == 7 || t == 8) probe.hasParameterSets = true;
            if (t == 5) probe.hasIntra = true;
            if (t == 1 || t == 5) probe.hasPicture = true;
        } else if (codec == kCodecHevc && asHevc) {
            const int t = (b0 >> 1) & 0x3f;
            if (t >= 32 && t <= 34) probe.hasParameterSets = true;
            if (t >= 19 && t <= 21) probe.hasIntra = true;
            if (t <= 21) probe.hasPicture = true;
        }
    }
    return probe;
}

}  // namespace vlplayer
