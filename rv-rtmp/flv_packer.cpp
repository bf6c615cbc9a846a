/*
 * Turns Annex-B video into the AVC message bodies that FLV uses and tests whether bytes read as an
 * AAC configuration. splitAnnexB returns views into the caller's buffer, which must stay alive and
 * unchanged while the units are in use. avcNaluBodySize then gives the room that writeAvcNaluBody
 * fills exactly. avcSequenceHeader announces the 4-byte unit lengths those bodies use, so the two
 * must change together.
 */
#include "rv-rtmp/flv_packer.h"

#include <algorithm>

namespace rvrtmp {

namespace {

// Start code at `i`: 3 for 00 00 01, 0 otherwise (a fourth leading zero is
// trimmed from the unit before it).
inline bool startCodeAt(const uint8_t* d, size_t size, size_t i) {
    // The size test comes first, which keeps the three reads inside the buffer.
    return i + 3 <= size && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1;
}

void put24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    put24(p + 1, v);
}

// The position is the frequency index of the configuration, so the order is fixed: index 4 means
// 44100.
const int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

// In 00 00 00 01 67 42 00 00 00 01 68 the first start code is found at offset 1 and the second at
// 7. The unit between them is trimmed to 67 42, and the last unit is 68.
std::vector<NalUnit> splitAnnexB(const uint8_t* data, size_t size) {
    std::vector<NalUnit> out;
    if (!data) return out;
    size_t i = 0;
    while (i < size && !startCodeAt(data, size, i)) ++i;
    while (i < size) {
        const size_t begin = i + 3;
        size_t end = begin;
        while (end < size && !startCodeAt(data, size, end)) ++end;
        // Saved before trimming, because the outer loop must resume at the start code and not at
        // the trimmed end.
        const size_t next = end;
        while (end > begin && data[end - 1] == 0) --end;
        if (end > begin) out.push_back(NalUnit{data + begin, end - begin});
        i = next;
    }
    return out;
}

std::string avcSequenceHeader(const std::string& sps, const std::string& pps) {
    // Bytes 1 to 3 of the SPS are copied below, and both lengths are written in 16 bits.
    if (sps.size() < 4 || pps.empty() || sps.size() > 0xffff || pps.size() > 0xffff) return {};
    std::string out;
    out.reserve(kAvcTagHeaderSize + 11 + sps.size() + pps.size());
    out += '\x17';  // key frame, AVC
    out += '\x00';  // AVC sequence header
    out.append(3, '\0');
    out += '\x01';   // configurationVersion
    out += sps[1];   // AVCProfileIndication
    out += sps[2];   // profile_compatibility
    out += sps[3];   // AVCLevelIndication
    out += '\xff';   // 6 reserved bits, lengthSizeMinusOne = 3
    out += '\xe1';   // 3 reserved bits, one SPS
    out += static_cast<char>(sps.size() >> 8);
    out += static_cast<char>(sps.size());
    out += sps;
    out += '\x01';  // one PPS
    out += static_cast<char>(pps.size() >> 8);
    out += static_cast<char>(pps.size());
    out += pps;
    return out;
}

size_t avcNaluBodySize(const std::vector<NalUnit>& nals) {
    size_t size = kAvcTagHeaderSize;
    for (const NalUnit& n : nals) size += 4 + n.size;
    return size;
}

void writeAvcNaluBody(uint8_t* out, const std::vector<NalUnit>& nals, bool key, int32_t compositionMs) {
    out[0] = key ? 0x17 : 0x27;
    out[1] = 0x01;  // AVC NALU
    // The mask keeps a negative offset in 24-bit two's complement: -40 becomes ff ff d8.
    put24(out + 2, static_cast<uint32_t>(compositionMs) & 0xffffff);
    uint8_t* p = out + kAvcTagHeaderSize;
    for (const NalUnit& n : nals) {
        put32(p, static_cast<uint32_t>(n.size));
        std::copy(n.data, n.data + n.size, p + 4);
        p += 4 + n.size;
    }
}

bool parseAudioSpecificConfig(const uint8_t* data, size_t size, AacConfig* out) {
    if (!data || size < 2 || size > 8) return false;
    // Five bits of object type, then four of rate index across the byte border. The bytes 12 10
    // give type 2, index 4 (44100 Hz) and 2 channels.
    const int objectType = data[0] >> 3;
    const int rateIndex = ((data[0] & 0x07) << 1) | (data[1] >> 7);
    if (objectType < 1 || objectType > 30) return false;
    int rate = 0;
    int channels = 0;
    if (rateIndex == 15) {
        // 24-bit explicit rate after the index, then the channel configuration.
        if (size < 5) return false;
        // The 24 bits are spread over four bytes as 7 + 8 + 8 + 1.
        rate = ((data[1] & 0x7f) << 17) | (data[2] << 9) | (data[3] << 1) | (data[4] >> 7);
        channels = (data[4] >> 3) & 0x0f;
    } else {
        if (rateIndex >= 13) return false;
        rate = kSampleRates[rateIndex];
        channels = (data[1] >> 3) & 0x0f;
    }
    if (rate <= 0 || channels < 1 || channels > 7) return false;
    if (out) *out = AacConfig{objectType, rate, channels};
    return true;
}

}  // namespace rvrtmp
