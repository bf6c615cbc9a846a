#include "avconduit/bitstream/h26x_bitstream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

const char* const kTag = "RV_MEDIA";

// One unit found by the walk: where its start code begins, how long the start
// code is, and its header byte (kAbsentNalHeader when the buffer ends there).
struct NalStart {
    int32_t pos = -1;
    int32_t codeLength = 0;
    uint8_t header = kAbsentNalHeader;
};

NalStart nalAt(const uint8_t* bytes, int32_t pos, int32_t length) {
    NalStart nal;
    nal.pos = pos;
    const bool four = pos + 3 < length && bytes[pos + 2] == 0 && bytes[pos + 3] == 1;
    nal.codeLength = four ? 4 : 3;
    const int32_t headerPos = pos + nal.codeLength;
    if (headerPos < length) nal.header = bytes[headerPos];
    return nal;
}

// A unit ends where the next start code begins, or with the buffer.
int32_t unitEnd(const uint8_t* bytes, const NalStart& nal, int32_t length) {
    const int32_t next = nextStartCode(bytes, nal.pos + nal.codeLength, length);
    return next >= 0 ? next : length;
}

// Walks the units in the search window; `visit` returns false to stop. The
// next start code is searched only when the walk goes on, so a key-frame test
// that stops at the first slice does not scan the rest of the window.
template <typename Visit>
void walkUnits(const uint8_t* bytes, int32_t length, Visit visit) {
    if (!bytes || length <= 0) return;
    int32_t pos = nextStartCode(bytes, 0, length);
    while (pos >= 0) {
        const NalStart nal = nalAt(bytes, pos, length);
        if (!visit(nal)) return;
        pos = nextStartCode(bytes, pos + nal.codeLength, length);
    }
}

int h264Type(uint8_t header) { return header & 0x1f; }
int h265Type(uint8_t header) { return (header >> 1) & 0x3f; }

// A unit's span inside the caller's buffer, start code included.
struct Span {
    int32_t begin = -1;
    int32_t end = -1;
    bool found() const { return begin >= 0; }
    int32_t size() const { return end - begin; }
};

std::unique_ptr<ParameterSets> copySpans(const uint8_t* bytes, std::initializer_list<Span> spans) {
    auto result = std::make_unique<ParameterSets>();
    int32_t total = 0;
    for (const Span& s : spans) total += s.size();
    result->data.reset(new uint8_t[static_cast<size_t>(total)]);
    result->length = total;
    uint8_t* out = result->data.get();
    for (const Span& s : spans) {
        std::memcpy(out, bytes + s.begin, static_cast<size_t>(s.size()));
        out += s.size();
    }
    return result;
}

// Reads the bits of an SPS payload, dropping emulation-prevention bytes (an
// 03 after 00 00) as it goes, so the unit is never copied. Reads past the end
// give 0 bits.
class RbspReader {
public:
    RbspReader(const uint8_t* data, int32_t size) : m_data(data), m_size(size) {}

    uint32_t bit() {
        if (m_bitsLeft == 0) {
            if (!loadByte()) return 0;
        }
        --m_bitsLeft;
        return (m_byte >> m_bitsLeft) & 1u;
    }

    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }

    void skip(int n) {
        for (int i = 0; i < n; ++i) bit();
    }

    // Exp-Golomb. Past the data every bit is 0, so the leading-zero count
    // stops at 32 and the value tops out at 2^33 - 2: 64 bits hold it.
    uint64_t ue() {
        int zeros = 0;
        while (zeros < 32 && bit() == 0) ++zeros;
        return ((uint64_t{1} << zeros) - 1) + bits(zeros);
    }

    int64_t se() {
        const uint64_t k = ue();
        const int64_t magnitude = static_cast<int64_t>((k + 1) / 2);
        return (k & 1) ? magnitude : -magnitude;
    }

private:
    bool loadByte() {
        while (m_pos < m_size) {
            const uint8_t b = m_data[m_pos++];
            if (m_zeros >= 2 && b == 3) {
                m_zeros = 0;
                continue;
            }
            m_zeros = b == 0 ? m_zeros + 1 : 0;
            m_byte = b;
            m_bitsLeft = 8;
            return true;
        }
        return false;
    }

    const uint8_t* m_data;
    int32_t m_size;
    int32_t m_pos = 0;
    int m_zeros = 0;
    uint8_t m_byte = 0;
    int m_bitsLeft = 0;
};

bool isHighProfile(uint32_t profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86:
        case 118: case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

// A scaling list's contents are delta-coded; the values do not matter here,
// but they must be read or every later field is misread.
void skipScalingList(RbspReader& r, int size) {
    int64_t last = 8;
    int64_t next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            next = ((last + r.se()) % 256 + 256) % 256;
        }
        if (next != 0) last = next;
    }
}

// No level of the standard allows a side longer than sqrt(8 × MaxFS) for
// MaxFS = 139264 macroblocks: 1055 macroblocks (16880 pixels). Checking this
// before multiplying keeps a peer's 32-bit counts from wrapping the size.
constexpr uint64_t kMaxSideInMbs = 1055;

// POC cycles longer than this are invalid and would cost one read each.
constexpr uint64_t kMaxPocCycle = 255;

bool fail(const char* why) {
    RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "parseSps failed: %s", why);
    return false;
}

}  // namespace

int32_t nextStartCode(const uint8_t* bytes, int32_t from, int32_t length) {
    if (!bytes || length <= 0) return -1;
    const int32_t limit = std::min(length, kStartCodeWindow);
    int32_t i = std::max(from, 0);
    while (i < limit) {
        // Every start code begins with a zero; memchr skips slice bytes fast.
        const void* zero = std::memchr(bytes + i, 0, static_cast<size_t>(limit - i));
        if (!zero) return -1;
        i = static_cast<int32_t>(static_cast<const uint8_t*>(zero) - bytes);
        if (i + 2 >= length) return -1;
        if (bytes[i + 1] == 0) {
            if (bytes[i + 2] == 1) return i;
            if (bytes[i + 2] == 0 && i + 3 < length && bytes[i + 3] == 1) return i;
        }
        ++i;
    }
    return -1;
}

int32_t h264FrameType(const uint8_t* bytes, int32_t length) {
    int32_t type = kFrameTypeKey;
    walkUnits(bytes, length, [&](const NalStart& nal) {
        const int t = h264Type(nal.header);
        if (t == kH264NalIdrSlice) {
            type = kFrameTypeKey;
            return false;
        }
        if (t == kH264NalSlice) {
            type = kFrameTypeInter;
            return false;
        }
        return true;
    });
    return type;
}

bool isH264KeyFrame(const uint8_t* bytes, int32_t length) {
    bool key = false;
    walkUnits(bytes, length, [&](const NalStart& nal) {
        const int t = h264Type(nal.header);
        if (t == kH264NalIdrSlice) key = true;
        return t != kH264NalIdrSlice && t != kH264NalSlice;
    });
    return key;
}

bool isH265KeyFrame(const uint8_t* bytes, int32_t length) {
    bool key = false;
    walkUnits(bytes, length, [&](const NalStart& nal) {
        if (nal.header == kAbsentNalHeader) return true;
        const int t = h265Type(nal.header);
        if (t >= kH265NalFirstRap && t <= kH265NalLastRap) {
            key = true;
            return false;
        }
        return t != kH265NalTrailR;
    });
    return key;
}

std::unique_ptr<uint8_t[]> extractSps(const uint8_t* bytes, int32_t length, int32_t* outLength) {
    if (outLength) *outLength = 0;
    Span sps;
    walkUnits(bytes, length, [&](const NalStart& nal) {
        if (nal.header == 0) return false;
        if (h264Type(nal.header) != kH264NalSps) return true;
        sps.begin = nal.pos + nal.codeLength;  // the header byte: an SPS header is never absent
        sps.end = unitEnd(bytes, nal, length);
        return false;
    });
    if (!sps.found()) return nullptr;
    std::unique_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(sps.size())]);
    std::memcpy(out.get(), bytes + sps.begin, static_cast<size_t>(sps.size()));
    if (outLength) *outLength = sps.size();
    return out;
}

std::unique_ptr<ParameterSets> findParameterSetsH264(const uint8_t* bytes, int32_t length) {
    Span sps;
    Span pps;
    bool zeroHeader = false;
    walkUnits(bytes, length, [&](const NalStart& nal) {
        if (nal.header == 0) {
            zeroHeader = true;
            return false;
        }
        const int t = h264Type(nal.header);
        if (t == kH264NalSps) {
            sps = {nal.pos, unitEnd(bytes, nal, length)};
        } else if (t == kH264NalPps) {
            pps = {nal.pos, unitEnd(bytes, nal, length)};
            if (sps.found()) return false;
        }
        return true;
    });
    if (zeroHeader || !sps.found() || !pps.found()) return nullptr;
    // Each unit is copied from its own span, so a unit lying between them (an
    // SEI, an AUD) is left out and nothing past either unit is read.
    return copySpans(bytes, {sps, pps});
}

std::unique_ptr<ParameterSets> findParameterSetsH265(const uint8_t* bytes, int32_t length) {
    Span vps;
    Span sps;
    Span pps;
    walkUnits(bytes, length, [&](const NalStart& nal) {
        if (nal.header == kAbsentNalHeader) return true;
        const int t = h265Type(nal.header);
        if (t == kH265NalVps) vps = {nal.pos, unitEnd(bytes, nal, length)};
        else if (t == kH265NalSps) sps = {nal.pos, unitEnd(bytes, nal, length)};
        else if (t == kH265NalPps) pps = {nal.pos, unitEnd(bytes, nal, length)};
        return !(sps.found() && pps.found());
    });
    if (!sps.found() || !pps.found()) return nullptr;
    // In the usual order VPS, SPS, PPS this is the VPS start code to the PPS
    // end. A stream that sends the PPS first would make that span negative;
    // covering every set found keeps the copy inside the buffer and whole.
    Span all = sps;
    for (const Span& s : {vps, pps}) {
        if (!s.found()) continue;
        all.begin = std::min(all.begin, s.begin);
        all.end = std::max(all.end, s.end);
    }
    return copySpans(bytes, {all});
}

bool parseSps(const uint8_t* sps, int32_t length, SpsInfo* out) {
    if (!sps || length <= 0 || !out) return fail("no data");
    RbspReader r(sps, length);

    r.skip(3);  // forbidden_zero_bit, nal_ref_idc
    if (r.bits(5) != kH264NalSps) return fail("not an SPS unit");
    const uint32_t profile = r.bits(8);
    r.skip(8);  // constraint_set flags and reserved bits
    const uint32_t level = r.bits(8);
    r.ue();  // seq_parameter_set_id

    uint64_t chromaFormat = 1;
    if (isHighProfile(profile)) {
        chromaFormat = r.ue();
        if (chromaFormat == 3) r.skip(1);  // separate_colour_plane_flag
        r.ue();                            // bit_depth_luma_minus8
        r.ue();                            // bit_depth_chroma_minus8
        r.skip(1);                         // qpprime_y_zero_transform_bypass_flag
        if (r.bit()) {                     // seq_scaling_matrix_present_flag
            const int lists = chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
            }
        }
    }

    r.ue();  // log2_max_frame_num_minus4
    const uint64_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        r.skip(1);  // delta_pic_order_always_zero_flag
        r.se();     // offset_for_non_ref_pic
        r.se();     // offset_for_top_to_bottom_field
        const uint64_t cycle = r.ue();
        if (cycle > kMaxPocCycle) return fail("pic order count cycle above 255");
        for (uint64_t i = 0; i < cycle; ++i) r.se();
    }

    r.ue();     // max_num_ref_frames
    r.skip(1);  // gaps_in_frame_num_value_allowed_flag
    const uint64_t widthMbs = r.ue() + 1;
    const uint64_t heightMapUnits = r.ue() + 1;
    const uint32_t frameMbsOnly = r.bit();
    const uint64_t heightMbs = heightMapUnits * (2 - frameMbsOnly);
    if (widthMbs > kMaxSideInMbs || heightMbs > kMaxSideInMbs) return fail("picture size out of range");
    int64_t width = static_cast<int64_t>(widthMbs) * 16;
    int64_t height = static_cast<int64_t>(heightMbs) * 16;
    if (!frameMbsOnly) r.skip(1);  // mb_adaptive_frame_field_flag
    r.skip(1);                     // direct_8x8_inference_flag

    if (r.bit()) {  // frame_cropping_flag
        const uint64_t left = r.ue();
        const uint64_t right = r.ue();
        const uint64_t top = r.ue();
        const uint64_t bottom = r.ue();
        uint64_t unitX = 1;
        uint64_t unitY = 2 - frameMbsOnly;
        if (chromaFormat == 1) {
            unitX = 2;
            unitY = 2 * (2 - frameMbsOnly);
        } else if (chromaFormat == 2) {
            unitX = 2;
        }
        // Each offset is below 2^34, so these products cannot wrap.
        const uint64_t cropX = unitX * (left + right);
        const uint64_t cropY = unitY * (top + bottom);
        if (cropX >= static_cast<uint64_t>(width) || cropY >= static_cast<uint64_t>(height)) {
            return fail("crop reaches the picture size");
        }
        width -= static_cast<int64_t>(cropX);
        height -= static_cast<int64_t>(cropY);
    }

    int32_t frameRate = 0;
    if (r.bit()) {      // vui_parameters_present_flag
        if (r.bit()) {  // aspect_ratio_info_present_flag
            if (r.bits(8) == 255) r.skip(32);  // Extended_SAR: sar_width, sar_height
        }
        if (r.bit()) r.skip(1);  // overscan_info_present_flag, overscan_appropriate_flag
        if (r.bit()) {           // video_signal_type_present_flag
            r.skip(4);           // video_format, video_full_range_flag
            if (r.bit()) r.skip(24);  // colour primaries, transfer, matrix
        }
        if (r.bit()) {  // chroma_loc_info_present_flag
            r.ue();
            r.ue();
        }
        if (r.bit()) {  // timing_info_present_flag
            const uint32_t unitsInTick = r.bits(32);
            const uint32_t timeScale = r.bits(32);
            r.skip(1);  // fixed_frame_rate_flag
            // A frame lasts two ticks whether or not the rate is fixed: x264 as
            // ffmpeg drives it marks its streams variable-rate, and halving only
            // fixed ones would report 48 for a 24 fps stream.
            // A zero tick is invalid timing, not an infinite frame rate.
            if (unitsInTick != 0) {
                const float rate = static_cast<float>(timeScale) / static_cast<float>(unitsInTick);
                // 2^31 is the first float the conversion cannot hold.
                frameRate = (rate >= 2147483648.0f ? INT32_MAX : static_cast<int32_t>(rate)) / 2;
            }
        }
    }

    out->width = static_cast<int32_t>(width);
    out->height = static_cast<int32_t>(height);
    out->frameRate = frameRate;
    out->profile = static_cast<int32_t>(profile);
    out->level = static_cast<int32_t>(level);
    return true;
}

}  // namespace RVMediaLibrary
