#include "player/video_packet_probe.h"

#include <cstring>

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

// Reads one unit's header into the probe. `b1` is the byte after the header
// (0 when there is none: such a unit cannot be an HEVC header).
// Returns true once both flags are known, so the walk can stop.
bool classify(VideoPacketProbe& probe, uint8_t b0, uint8_t b1) {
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
    // An intra picture is a picture, so hasPicture is known too.
    return probe.hasParameterSets && probe.hasIntra;
}

// Offset of the first 00 00 01 at or after `from`, or `size` when none. memchr
// finds the 01 bytes, which are rare in slice data, so a large key frame is
// crossed at memory speed rather than byte by byte.
size_t findStartCode(const uint8_t* data, size_t size, size_t from) {
    size_t i = from + 2;
    while (i < size) {
        const void* hit = std::memchr(data + i, 0x01, size - i);
        if (!hit) return size;
        const size_t one = size_t(static_cast<const uint8_t*>(hit) - data);
        if (data[one - 1] == 0 && data[one - 2] == 0) return one - 2;
        i = one + 1;
    }
    return size;
}

bool hasStartCode(const uint8_t* data, size_t size) { return findStartCode(data, size, 0) < size; }

uint32_t readBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void walkAnnexB(VideoPacketProbe& probe, const uint8_t* data, size_t size) {
    size_t i = 0;
    while (i + 3 < size) {
        // Next start code (00 00 01; a 4-byte one ends the same way).
        i = findStartCode(data, size, i);
        if (i + 3 >= size) break;
        const size_t nal = i + 3;
        i = nal;
        if (nal + 1 >= size) break;
        if (classify(probe, data[nal], data[nal + 1])) return;
    }
}

// Length-prefixed units (as MP4 and some senders carry them). Lengths come
// from the peer: each is checked against what is left before it is used.
void walkLengthPrefixed(VideoPacketProbe& probe, const uint8_t* data, size_t size) {
    if (size < 6) return;
    const uint32_t first = readBe32(data);
    if (first < 1 || first > size - 4) return;
    size_t pos = 0;
    while (size - pos >= 4) {
        const uint32_t len = readBe32(data + pos);
        pos += 4;
        if (len == 0 || len > size - pos) return;
        const uint8_t b1 = len >= 2 ? data[pos + 1] : 0;
        if (classify(probe, data[pos], b1)) return;
        pos += len;
    }
}

}  // namespace

VideoPacketProbe probeVideoPacket(const uint8_t* data, size_t size) {
    VideoPacketProbe probe;
    if (!data || size < 3) return probe;
    if (hasStartCode(data, size))
        walkAnnexB(probe, data, size);
    else
        walkLengthPrefixed(probe, data, size);
    return probe;
}

}  // namespace vlplayer
