/*
 * Turns recorded samples into MP4 media data and builds the sample entry that describes them in
 * 'stsd'. CreateTypeHandler picks a handler from the media type, and the handler reads its
 * settings out of the format bytes copied at construction. For H.264, WriteSampleData replaces
 * start codes with 4-byte lengths and sets aside the first SPS and PPS; WriteSampleEntry later
 * puts these into 'avcC', so the samples must be written before the entry. The audio handlers
 * carry no such state: their samples are stored unchanged and the entry comes from the format
 * alone. The SPS reader supplies the profile and level bytes for 'avcC'.
 */
#include "avconduit/mp4/type_handlers.h"

#include <cstring>

#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

const char* kTag = "RV_MEDIA";

// Parameter-set buffer growth: SPS and PPS are tiny, the steps are coarse.
constexpr size_t kParameterSetStep = 64 * 1024;

// Big-endian, the byte order of MP4 fields: 1500000 (0x0016E360) goes in as 00 16 E3 60.
void addU32(std::vector<uint8_t>& v, uint32_t x) {
    const uint8_t b[4] = {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
    v.insert(v.end(), b, b + 4);
}

// Reads an RBSP (emulation-prevention bytes already removed); bits past the
// end read as 0 and mark the reader overrun.
class BitReader {
public:
    // Keeps a reference, so the vector must outlive the reader and stay unchanged while it is
    // read.
    explicit BitReader(const std::vector<uint8_t>& bytes) : m_bytes(bytes) {}

    // Highest bit first. With n of 0 the result is 0, which ue() relies on for the one-bit code.
    // With n above 32 the early bits are shifted out, so such calls only serve to skip.
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    uint32_t bit() {
        // The position stops at the end, so later reads keep returning 0 instead of running out of
        // the vector.
        if (m_pos >= m_bytes.size() * 8) {
            m_overrun = true;
            return 0;
        }
        // At position 10 this takes byte 1 and shifts it by 5, giving the third bit from the top.
        const uint32_t b = (m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1;
        ++m_pos;
        return b;
    }
    // Exp-Golomb; more than 31 leading zeros is not a valid code.
    uint64_t ue() {
        int zeros = 0;
        // The 1 that ends this loop is the marker bit and is already consumed. For 00101, zeros is
        // 2 and the two remaining bits read 1, so the value is 3 + 1 = 4.
        while (bit() == 0) {
            // A code with too many zeros sets the overrun flag as well, so ReadAvcSps reports a
            // corrupt set as incomplete just as it does a short one.
            if (m_overrun || ++zeros > 31) {
                m_overrun = true;
                return 0;
            }
        }
        // 64-bit, so that callers can add 1 to the result without wrapping.
        return ((uint64_t(1) << zeros) - 1) + bits(zeros);
    }
    int64_t se() {
        // Odd codes are positive and even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2.
        const uint64_t k = ue();
        return (k & 1) ? int64_t((k + 1) / 2) : -int64_t(k / 2);
    }
    bool overrun() const { return m_overrun; }

private:
    const std::vector<uint8_t>& m_bytes;
    size_t m_pos = 0;
    bool m_overrun = false;
};

// The values are not kept, but the fields must be consumed in order or every later field of the
// VUI would be read from the wrong bit.
void skipHrd(BitReader& r) {
    const uint64_t cpbCount = r.ue() + 1;
    r.bits(4);  // bit_rate_scale
    r.bits(4);  // cpb_size_scale
    // The count comes from the stream. The limit of 32 and the overrun test keep a corrupt count
    // from spinning the loop.
    for (uint64_t i = 0; i < cpbCount && i < 32 && !r.overrun(); ++i) {
        r.ue();  // bit_rate_value_minus1
        r.ue();  // cpb_size_value_minus1
        r.bit();  // cbr_flag
    }
    r.bits(5 * 4);  // four delay and length fields
}

// Walks the VUI without keeping any of it. The walk still matters, because ReadAvcSps sets
// `complete` from whether the reader ran past the end anywhere, including here.
void skipVui(BitReader& r) {
    if (r.bit()) {                       // aspect_ratio_info_present_flag
        if (r.bits(8) == 255) r.bits(32);  // Extended_SAR: sar_width, sar_height
    }
    if (r.bit()) r.bit();  // overscan_info_present_flag, overscan_appropriate_flag
    if (r.bit()) {         // video_signal_type_present_flag
        r.bits(3 + 1);     // video_format, video_full_range_flag
        if (r.bit()) r.bits(24);  // colour primaries, transfer, matrix
    }
    if (r.bit()) {  // chroma_loc_info_present_flag
        r.ue();
        r.ue();
    }
    if (r.bit()) r.bits(32 + 32 + 1);  // timing info
    // Both flags are kept, since the low-delay flag further down is present when either HRD block
    // was.
    const bool nalHrd = r.bit();
    if (nalHrd) skipHrd(r);
    const bool vclHrd = r.bit();
    if (vclHrd) skipHrd(r);
    if (nalHrd || vclHrd) r.bit();  // low_delay_hrd_flag
    r.bit();                        // pic_struct_present_flag
    if (r.bit()) {                  // bitstream_restriction_flag
        r.bit();
        for (int i = 0; i < 6; ++i) r.ue();
    }
}

// The number of coded deltas depends on their values, so the list has to be evaluated to find
// where it ends. Once next becomes 0 no more deltas are read and the remaining entries repeat
// last.
void skipScalingList(BitReader& r, int size) {
    int64_t last = 8, next = 8;
    for (int j = 0; j < size && !r.overrun(); ++j) {
        // The second modulo brings negative sums back into 0..255: last 8 with a delta of -10
        // gives -2, then 254.
        if (next != 0) next = ((last + r.se()) % 256 + 256) % 256;
        last = next == 0 ? last : next;
    }
}

}  // namespace

// ---- NAL unit search

namespace {

// The first 00 00 01 in data[from, size) whose position leaves at least 4
// bytes; size when there is none. memchr finds the 01 candidates: a frame is
// tens of KiB and is scanned once per unit, byte loops cost a third of the
// recorder's time.
size_t findCode(const uint8_t* data, size_t size, size_t from) {
    size_t k = from + 2;  // where the 01 of a code starting at `from` would be
    while (size >= 2 && k + 2 <= size) {
        // Searches k up to size - 2, so a hit has at least one byte after it. For size 4 and from
        // 0 that is the single index 2.
        const void* hit = std::memchr(data + k, 1, size - 1 - k);
        if (!hit) break;
        k = size_t(static_cast<const uint8_t*>(hit) - data);
        // k is at least from + 2, so the two bytes looked at lie inside the searched range and the
        // result is not before `from`.
        if (data[k - 1] == 0 && data[k - 2] == 0) return k - 2;
        ++k;
    }
    return size;
}

}  // namespace

// On failure the members keep their earlier values. Example: in 00 00 00 01 67 42 00 00 00 01 68
// the code is found at 1 and widened back to 0, the unit starts at 4, the next code is found at 7,
// and dropping the zero before it leaves a length of 2.
bool NALUnit::FindStartCode(const uint8_t* data, size_t size) {
    if (!data || size < 4) return false;
    const size_t i = findCode(data, size, 0);
    if (i == size) return false;
    size_t code = i;
    while (code > 0 && data[code - 1] == 0) --code;  // 00 00 00 01 is one start code
    const size_t unit = i + 3;

    // The next code may begin right at `unit`, which gives a length of 0 and still returns true.
    // Callers must therefore check the length before reading the header byte. With no further code
    // the unit runs to the end of the buffer.
    size_t end = findCode(data, size, unit);
    if (end != size) {
        while (end > unit && data[end - 1] == 0) --end;
    }
    codeStart = data + code;
    start = data + unit;
    length = end - unit;
    return true;
}

bool NALUnit::FindLengthPrefixed(const uint8_t* data, size_t size, int prefixBytes) {
    if (!data || prefixBytes <= 0 || size < size_t(prefixBytes)) return false;
    uint64_t n = 0;
    for (int i = 0; i < prefixBytes; ++i) n = (n << 8) | data[i];
    // Added in 64 bits, so a 4-byte length of 0xFFFFFFFF is compared at its full value and refused
    // instead of wrapping. A length of 0 is accepted and left to the caller.
    if (n + uint64_t(prefixBytes) > size) return false;
    codeStart = data;
    start = data + prefixBytes;
    length = size_t(n);
    return true;
}

// ---- SPS reader

AvcSpsInfo ReadAvcSps(const uint8_t* sps, size_t length) {
    AvcSpsInfo info;
    // Too short to hold more than the NAL header: the result stays all zero with complete false.
    if (!sps || length < 2) return info;
    // Drop emulation-prevention bytes (a 03 after two zero bytes).
    std::vector<uint8_t> rbsp;
    rbsp.reserve(length);
    int zeros = 0;
    // Starts at 1 to leave out the NAL header byte.
    for (size_t i = 1; i < length; ++i) {
        // 00 00 03 01 becomes 00 00 01. The zero count restarts after a dropped byte, so in 00 00
        // 03 00 00 03 both 03 bytes go.
        if (zeros >= 2 && sps[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = sps[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(sps[i]);
    }
    BitReader r(rbsp);
    info.profileIdc = uint8_t(r.bits(8));
    info.constraintFlags = uint8_t(r.bits(8));
    info.levelIdc = uint8_t(r.bits(8));
    r.ue();  // seq_parameter_set_id
    // 4:2:0 is what applies when the profile does not carry the field; the crop units below depend
    // on it.
    uint64_t chromaFormat = 1;
    // Only these profiles carry the chroma, bit depth and scaling fields. A wrong choice here
    // shifts every field that follows, the picture size included.
    switch (info.profileIdc) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134: case 135:
            chromaFormat = r.ue();
            if (chromaFormat == 3) r.bit();  // separate_colour_plane_flag
            r.ue();                           // bit_depth_luma_minus8
            r.ue();                           // bit_depth_chroma_minus8
            r.bit();                          // qpprime_y_zero_transform_bypass_flag
            if (r.bit()) {                    // seq_scaling_matrix_present_flag
                const int lists = chromaFormat != 3 ? 8 : 12;
                // The first six lists are 4x4 with 16 entries, the others 8x8 with 64. A clear
                // flag means the list has no data to skip.
                for (int i = 0; i < lists && !r.overrun(); ++i)
                    if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
            }
            break;
        default:
            break;
    }
    r.ue();  // log2_max_frame_num_minus4
    const uint64_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        r.bit();
        r.se();
        r.se();
        const uint64_t cycle = r.ue();
        // Bounded like the HRD loop, because the cycle length also comes from the stream.
        for (uint64_t i = 0; i < cycle && i < 256 && !r.overrun(); ++i) r.se();
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    // Sizes are coded as a count of 16-pixel macroblocks, minus one.
    const uint64_t widthMbs = r.ue() + 1;
    const uint64_t heightMapUnits = r.ue() + 1;
    const uint32_t frameMbsOnly = r.bit();
    if (!frameMbsOnly) r.bit();  // mb_adaptive_frame_field_flag
    r.bit();                     // direct_8x8_inference_flag
    uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.bit()) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    if (r.bit()) skipVui(r);

    // Crop offsets count chroma samples, so they are scaled to luma pixels: by 2 where chroma is
    // halved, and vertically by 2 again when the stream may hold field pictures.
    const uint64_t cropX = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
    const uint64_t cropY = (chromaFormat == 1 ? 2 : 1) * (2 - frameMbsOnly);
    // For 1920x1080, 120 macroblocks give width 1920 and 68 map units with frameMbsOnly 1 give
    // height 1088. A bottom crop of 4 in 4:2:0 makes cutY 8, which leaves 1080.
    const uint64_t width = widthMbs * 16, height = heightMapUnits * 16 * (2 - frameMbsOnly);
    const uint64_t cutX = (cropLeft + cropRight) * cropX, cutY = (cropTop + cropBottom) * cropY;
    // A crop that takes the whole picture, or a size beyond 32 bits, yields 0 instead of a wrapped
    // number.
    info.widthPx = cutX < width && width <= 0xFFFFFFFFull ? uint32_t(width - cutX) : 0;
    info.heightPx = cutY < height && height <= 0xFFFFFFFFull ? uint32_t(height - cutY) : 0;
    // The other fields are filled even when this is false, so a caller that needs trustworthy
    // sizes must test it.
    info.complete = !r.overrun();
    return info;
}

// ---- TypeHandler

TypeHandler::TypeHandler(const MuxMediaType& type)
    : m_majorType(type.majorType), m_subType(type.subType), m_format(type.format) {}

TypeHandler::~TypeHandler() = default;

uint16_t TypeHandler::formatU16(size_t at) const {
    if (at + 2 > m_format.size()) return 0;
    return uint16_t(m_format[at] | (m_format[at + 1] << 8));
}

// 80 BB 00 00 reads as 48000. All four bytes must be present: a 7-byte format gives 0 for offset
// 4, not a partial value.
uint32_t TypeHandler::formatU32(size_t at) const {
    if (at + 4 > m_format.size()) return 0;
    return uint32_t(m_format[at]) | (uint32_t(m_format[at + 1]) << 8) |
           (uint32_t(m_format[at + 2]) << 16) | (uint32_t(m_format[at + 3]) << 24);
}

// The default refuses and leaves the sample as it is. WaveHandler overrides this for PCM, where a
// cut can be made at any frame.
bool TypeHandler::TrimSampleStart(IMediaSample*, int64_t) { return false; }

// Stores the bytes verbatim. A negative status from Append is a failure and leaves `written` at 0,
// while an empty sample counts as success with nothing written.
int32_t TypeHandler::WriteSampleData(Atom* box, const uint8_t* data, int32_t size, int32_t,
                                     int32_t* written) {
    *written = 0;
    if (size <= 0) return 0;
    const int32_t status = box->Append(data, size);
    if (status >= 0) *written = size;
    return status;
}

TypeHandlerPtr CreateTypeHandler(const MuxMediaType& type) {
    if (type.majorType == kMuxAudio && type.subType == 0) return std::make_shared<AACHandler>(type);
    // The three subtypes share one class, which tells the encodings apart by the tag at the start
    // of the format and not by the subtype.
    if (type.majorType == kMuxAudio && type.subType >= 1 && type.subType <= 3)
        return std::make_shared<WaveHandler>(type);
    if (type.majorType == kMuxVideo && type.subType == 1)
        return std::make_shared<H264ByteStreamHandler>(type);
    return nullptr;
}

// ---- H.264

uint32_t H264Handler::TrackType() { return FourCC("vide"); }

// The video format has width at byte 0, height at 4 and frame duration at 12. A format shorter
// than 16 bytes leaves the duration at 0, as formatU32 does for any missing field.
H264ByteStreamHandler::H264ByteStreamHandler(const MuxMediaType& type)
    : H264Handler(type),
      m_frameDurationMs(int32_t(formatU32(12))),
      m_width(int32_t(formatU32(0))),
      m_height(int32_t(formatU32(4))) {}

// Copies the unit, because its pointers refer to the sample's buffer while WriteSampleEntry needs
// the bytes at a later call. The 4-byte length in front is the form FindLengthPrefixed reads back.
void H264ByteStreamHandler::keepParameterSet(const NALUnit& unit) {
    if (m_parameterSets.capacity() - m_parameterSets.size() < unit.length + 4) {
        const size_t need = m_parameterSets.size() + unit.length + 4;
        // Rounds up to a whole step above the need: 30 bytes reserve 65536, and a need of exactly
        // 65536 reserves 131072.
        m_parameterSets.reserve((need / kParameterSetStep + 1) * kParameterSetStep);
    }
    addU32(m_parameterSets, uint32_t(unit.length));
    m_parameterSets.insert(m_parameterSets.end(), unit.start, unit.start + unit.length);
}

int32_t H264ByteStreamHandler::WriteSampleData(Atom* box, const uint8_t* data, int32_t size,
                                               int32_t, int32_t* written) {
    *written = 0;
    if (!data || size <= 0) return 0;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    NALUnit unit;
    int32_t status = 0;
    // Each round continues behind the previous unit and the first failed append ends the loop.
    // Bytes ahead of the first start code are skipped, and a buffer without one stores nothing and
    // returns 0.
    while (status >= 0 && unit.FindStartCode(p, size_t(end - p))) {
        // Must move on before the empty-unit `continue`, or the same start code would be found
        // forever.
        p = unit.start + unit.length;
        if (unit.length == 0) continue;  // two start codes in a row: nothing to store
        // The low five bits are the unit type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS), 0x65 gives
        // 5 (IDR slice).
        const int type = unit.start[0] & 0x1F;
        // The flags hold for the handler's lifetime, not per sample. Later parameter sets, repeats
        // or changed ones, take the last branch and stay in the media data like any other unit.
        if (type == 7 && !m_seenSps) {
            keepParameterSet(unit);
            m_seenSps = true;
        } else if (type == 8 && !m_seenPps) {
            keepParameterSet(unit);
            m_seenPps = true;
        } else {
            const uint8_t len[4] = {uint8_t(unit.length >> 24), uint8_t(unit.length >> 16),
                                    uint8_t(unit.length >> 8), uint8_t(unit.length)};
            status = box->Append(len, 4);
            if (status >= 0) status = box->Append(unit.start, int32_t(unit.length));
            // Counts a unit once both its parts went in. A sample with the first SPS, the first
            // PPS and a 1000-byte slice reports 1004.
            if (status >= 0) *written += int32_t(unit.length) + 4;
        }
    }
    return status;
}

int32_t H264ByteStreamHandler::WriteSampleEntry(Atom* stsd, uint32_t, uint16_t dataReferenceIndex,
                                                int32_t) {
    NALUnit sps, pps;
    bool haveSps = false, havePps = false;
    const uint8_t* p = m_parameterSets.data();
    const uint8_t* end = p + m_parameterSets.size();
    NALUnit unit;
    // With no parameter set kept, the vector may give a null pointer and the size is 0;
    // FindLengthPrefixed returns false for that and the loop does not run.
    while (unit.FindLengthPrefixed(p, size_t(end - p), 4)) {
        p = unit.start + unit.length;
        if (unit.length == 0) continue;
        const int type = unit.start[0] & 0x1F;
        if (type == 7 && !haveSps) {
            sps = unit;
            haveSps = true;
        } else if (type == 8 && !havePps) {
            pps = unit;
            havePps = true;
        }
    }
    // The record's length fields are 16-bit; a longer set cannot be described.
    if (haveSps && sps.length > 0xFFFF) {
        RV::Log::log(kTag, 1, "H264ByteStreamHandler: SPS of %zu bytes dropped", sps.length);
        haveSps = false;
    }
    if (havePps && pps.length > 0xFFFF) {
        RV::Log::log(kTag, 1, "H264ByteStreamHandler: PPS of %zu bytes dropped", pps.length);
        havePps = false;
    }
    AvcSpsInfo info;
    // Without an SPS, info keeps its zeros and they go into the record. Just the profile,
    // constraint and level bytes are used here; the entry's width and height come from the media
    // format.
    if (haveSps) info = ReadAvcSps(sps.start, sps.length);

    AtomPtr avc1 = stsd->OpenChild(FourCC("avc1"));
    avc1->AppendZeros(6);
    avc1->AppendU16(dataReferenceIndex);
    avc1->AppendZeros(16);
    avc1->AppendU16(uint16_t(m_width));
    avc1->AppendU16(uint16_t(m_height));
    // 16.16 fixed point: 0x0048 is 72.
    avc1->AppendU32(0x00480000);  // 72 dpi
    avc1->AppendU32(0x00480000);
    avc1->AppendZeros(4);
    avc1->AppendU16(1);  // frame_count
    avc1->AppendZeros(32);  // compressorname
    // Depth 24, followed by the predefined value -1.
    avc1->AppendU16(0x0018);
    avc1->AppendU16(0xFFFF);
    // The marks count back from the end of what has been appended. From the width on there are 2 +
    // 2 + 4 + 4 + 4 + 2 + 32 + 2 + 2 = 54 bytes, so -54 is the width and -52 the height. Adding or
    // resizing a field above changes both numbers.
    avc1->SetMark(FourCC("av_w"), -54);
    avc1->SetMark(FourCC("av_h"), -52);

    AtomPtr avcC = avc1->OpenChild(FourCC("avcC"));
    // 0xFF is six reserved ones plus length size minus one (3), which must match the 4-byte
    // lengths WriteSampleData stores. 0xE1 is three reserved ones plus a count of 1.
    const uint8_t head[6] = {0x01, info.profileIdc, info.constraintFlags, info.levelIdc,
                             0xFF,   // 4-byte NAL lengths
                             0xE1};  // one SPS
    avcC->Append(head, 6);
    // Back from the end of the 6-byte head: -5 is the profile, -4 the constraint flags, -3 the
    // level.
    avcC->SetMark(FourCC("av_1"), -5);
    avcC->SetMark(FourCC("av_2"), -4);
    avcC->SetMark(FourCC("av_3"), -3);
    // A missing set is written as length 0 while its count stays 1, so the record keeps its
    // layout.
    avcC->AppendU16(haveSps ? uint16_t(sps.length) : 0);
    // Offset 0 is the current end, so the mark has to be set before the SPS is appended to point
    // at its first byte.
    avcC->SetMark(FourCC("sps_"), 0);
    if (haveSps) avcC->Append(sps.start, int32_t(sps.length));
    avcC->AppendU8(0x01);  // one PPS
    avcC->AppendU16(havePps ? uint16_t(pps.length) : 0);
    avcC->SetMark(FourCC("pps_"), 0);
    if (havePps) avcC->Append(pps.start, int32_t(pps.length));
    avcC->Finish();
    avcC.reset();

    // Opened after avcC is finished, so the two are siblings inside avc1. The colour values are
    // fixed; whatever the stream's VUI says is skipped by ReadAvcSps.
    AtomPtr colr = avc1->OpenChild(FourCC("colr"));
    colr->AppendU32(FourCC("nclx"));
    colr->AppendU16(6);  // colour_primaries
    colr->AppendU16(1);  // transfer_characteristics
    colr->AppendU16(6);  // matrix_coefficients
    colr->AppendU8(0);   // full_range_flag
    colr->Finish();
    return avc1->Finish();
}

// ---- Audio

namespace {

int32_t audioTimescale(uint32_t samplesPerSecond) {
    // The sample entry holds the rate as 16.16; faster rates use 45000.
    return samplesPerSecond <= 65535 ? int32_t(samplesPerSecond) : 45000;
}

// Expandable descriptor size (ISO/IEC 14496-1) with the fewest bytes.
void addDescriptor(std::vector<uint8_t>& out, uint8_t tag, size_t length) {
    // Writes the tag and size; the caller must then append exactly `length` bytes.
    out.push_back(tag);
    // Each size byte carries 7 bits, and its top bit says another follows: 200 is written as 81
    // 48.
    int groups = length < 0x80 ? 1 : length < 0x4000 ? 2 : length < 0x200000 ? 3 : 4;
    for (int g = groups - 1; g >= 0; --g)
        out.push_back(uint8_t(((length >> (7 * g)) & 0x7F) | (g > 0 ? 0x80 : 0)));
}

// The audio sample entry with its 'esds' ('mp4a', 'lpcm', 'ulaw', 'alaw').
int32_t writeDescribedAudioEntry(Atom* stsd, uint32_t type, uint32_t trackId,
                                 uint16_t dataReferenceIndex, int32_t timescale,
                                 const uint8_t* codec, size_t codecLength) {
    AtomPtr entry = stsd->OpenChild(type);
    entry->AppendZeros(6);
    entry->AppendU16(dataReferenceIndex);
    entry->AppendZeros(8);
    entry->AppendU16(2);   // channelcount, fixed whatever the format says
    entry->AppendU16(16);  // samplesize
    entry->AppendZeros(4);
    // 16.16 fixed point, which is why the handlers keep the timescale within 16 bits: 48000
    // becomes 0xBB800000.
    entry->AppendU32(uint32_t(timescale) << 16);

    // DecoderSpecificInfo only when there are codec bytes.
    std::vector<uint8_t> dsi;
    // The descriptors are built from the inside out, because each header states the length of
    // everything nested in it.
    if (codecLength > 0) {
        addDescriptor(dsi, 0x05, codecLength);
        dsi.insert(dsi.end(), codec, codec + codecLength);
    }
    std::vector<uint8_t> dcd;
    // 13 is the fixed part: type 1, stream byte 1, buffer size 3 and two bitrates of 4.
    addDescriptor(dcd, 0x04, 13 + dsi.size());
    dcd.push_back(0x40);  // objectTypeIndication: MPEG-4 audio
    dcd.push_back(0x15);  // audio stream, not upstream, reserved bit
    const uint8_t buffer[3] = {0x10, 0x00, 0x00};  // bufferSizeDB
    dcd.insert(dcd.end(), buffer, buffer + 3);
    addU32(dcd, 1500000);  // maxBitrate
    addU32(dcd, 0);        // avgBitrate
    dcd.insert(dcd.end(), dsi.begin(), dsi.end());
    const uint8_t sl[3] = {0x06, 0x01, 0x02};  // SLConfigDescriptor, predefined 2

    std::vector<uint8_t> es;
    // 3 is the ES_ID and flags. With 2 codec bytes dsi is 4 bytes, dcd is 2 + 17 = 19, and the
    // length here is 3 + 19 + 3 = 25.
    addDescriptor(es, 0x03, 3 + dcd.size() + sizeof sl);
    es.push_back(uint8_t(trackId >> 8));  // ES_ID
    es.push_back(uint8_t(trackId));
    es.push_back(0);  // flags
    es.insert(es.end(), dcd.begin(), dcd.end());
    es.insert(es.end(), sl, sl + sizeof sl);

    AtomPtr esds = entry->OpenChild(FourCC("esds"));
    esds->AppendU32(0);  // version and flags
    esds->Append(es.data(), int32_t(es.size()));
    esds->Finish();
    esds.reset();
    return entry->Finish();
}

}  // namespace

uint32_t AACHandler::TrackType() { return FourCC("soun"); }

int32_t AACHandler::Timescale() { return audioTimescale(formatU32(4)); }

int32_t AACHandler::WriteSampleEntry(Atom* stsd, uint32_t trackId, uint16_t dataReferenceIndex,
                                     int32_t timescale) {
    // The format is laid out like WAVEFORMATEX: an 18-byte header, then the codec's own bytes. A
    // format of 18 bytes or less has none.
    const size_t codecLength = m_format.size() > 18 ? m_format.size() - 18 : 0;
    // The offset is multiplied by 0 when there are no codec bytes, so the pointer does not move
    // past a short format.
    return writeDescribedAudioEntry(stsd, FourCC("mp4a"), trackId, dataReferenceIndex, timescale,
                                    m_format.data() + 18 * (codecLength > 0), codecLength);
}

uint32_t WaveHandler::TrackType() { return FourCC("soun"); }

int32_t WaveHandler::Timescale() { return audioTimescale(formatU32(4)); }

// The 'sowt' entry is chosen for PCM with at most two channels and a rate that fits its 16-bit
// integer part. 48000 Hz stereo qualifies; 96000 Hz or six channels go to 'lpcm'.
bool WaveHandler::UsesQuickTimeSound() {
    return formatU16(0) == 1 && formatU32(4) < 65536 && formatU16(2) <= 2;
}

int32_t WaveHandler::WriteSampleEntry(Atom* stsd, uint32_t trackId, uint16_t dataReferenceIndex,
                                      int32_t timescale) {
    if (UsesQuickTimeSound()) return writeSowt(stsd, dataReferenceIndex);
    const uint16_t tag = formatU16(0);
    const uint32_t type = tag == 1 ? FourCC("lpcm") : tag == 7 ? FourCC("ulaw")
                        : tag == 6 ? FourCC("alaw") : 0;
    const size_t codecLength = m_format.size() > 18 ? m_format.size() - 18 : 0;
    return writeDescribedAudioEntry(stsd, type, trackId, dataReferenceIndex, timescale,
                                    m_format.data() + 18 * (codecLength > 0), codecLength);
}

// A version 1 QuickTime sound entry: the usual fields up to the rate, then four 32-bit packet and
// frame sizes. It has no 'esds', and the rate is taken from the format instead of the timescale
// argument.
int32_t WaveHandler::writeSowt(Atom* stsd, uint16_t dataReferenceIndex) {
    const uint16_t channels = formatU16(2);
    const uint16_t bits = formatU16(14);
    AtomPtr entry = stsd->OpenChild(FourCC("sowt"));
    entry->AppendZeros(6);
    entry->AppendU16(dataReferenceIndex);
    entry->AppendU16(1);  // version
    entry->AppendU16(0);  // revision level
    entry->AppendU32(0);  // vendor
    entry->AppendU16(channels);
    entry->AppendU16(bits == 8 ? 8 : 16);
    entry->AppendU16(0xFFFF);  // compression ID
    entry->AppendU16(0);       // packet size
    // The shift loses nothing, because UsesQuickTimeSound admits rates below 65536 only.
    entry->AppendU32(formatU32(4) << 16);
    entry->AppendU32(1);  // samples per packet
    // 16-bit stereo gives 2 bytes per packet and 4 per frame.
    const uint32_t bytesPerPacket = bits / 8u;
    entry->AppendU32(bytesPerPacket);
    entry->AppendU32(bytesPerPacket * channels);  // bytes per frame
    entry->AppendU32(2);                          // bytes per sample
    return entry->Finish();
}

// Cuts the front off a PCM sample so that it begins at newStart, with its stop time unchanged.
// Whenever it returns false, the payload and times are as they were.
bool WaveHandler::TrimSampleStart(IMediaSample* sample, int64_t newStart) {
    int64_t start = 0, stop = 0;
    if (!IsPcm() || !sample || sample->GetTimes(&start, &stop) != 0 || newStart <= start)
        return false;
    // Times are in milliseconds. The division comes before the frame size is applied, so the cut
    // falls between frames: 5 ms at 44100 Hz is 220 whole frames, or 880 bytes at 4 bytes each.
    const int64_t drop = int64_t(BytesPerFrame()) * ((newStart - start) * formatU32(4) / 1000);
    const int32_t payload = sample->PayloadLength();
    // A cut equal to the payload is allowed and leaves an empty sample; a larger one is refused.
    if (drop <= 0 || drop > payload) return false;
    uint8_t* data = nullptr;
    sample->DataPointer(&data);
    if (!data) return false;
    // Source and destination can overlap, which memcpy does not permit.
    std::memmove(data, data + drop, size_t(payload - drop));
    sample->SetPayloadLength(int32_t(payload - drop));
    sample->SetTimes(newStart, stop);
    return true;
}

}  // namespace RVMediaLibrary
