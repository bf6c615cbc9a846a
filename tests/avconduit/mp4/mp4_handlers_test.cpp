// Stream handlers: handler choice, NAL unit search, the Annex B conversion
// with its parameter-set capture, and golden sample entries ('avc1'/'avcC',
// 'mp4a'/'esds', 'sowt', 'lpcm', 'ulaw', 'alaw').
#include <gtest/gtest.h>

#include "avconduit/mp4/type_handlers.h"
#include "tests/avconduit/mp4/mp4_test_support.h"

namespace {

using namespace RVMediaLibrary;
using mp4test::be16;
using mp4test::be32;
using mp4test::MemorySink;

typedef std::vector<uint8_t> Bytes;

// Joins the parts in order and adds nothing between them, so a test can spell out a stream as
// start codes and units. An empty part contributes no bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kStart4 = {0, 0, 0, 1};
const Bytes kStart3 = {0, 0, 1};
// The low five bits of the first byte give the NAL type: 0x67 & 0x1F = 7, an SPS. The next three
// bytes (profile, flags, level) come back in the 'avcC' record and its marks.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50};
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};
// NAL type 5 (0x65 & 0x1F), an IDR slice, held without a start code so that each test can choose
// its own framing.
const Bytes kBareIdr = {0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes kBareSlice = {0x41, 0x9A, 0x02};

// Fills the 16-byte video format: width at byte 0, height at 4 and frame duration at 12, each
// little-endian. Bytes 8 to 11 stay zero. A width of 1280 (0x500) is stored as 00 05 00 00.
MuxMediaType videoType(int width, int height, int frameMs) {
    MuxMediaType t;
    t.majorType = kMuxVideo;
    t.subType = 1;
    t.format.assign(16, 0);
    for (int i = 0; i < 4; ++i) {
        t.format[size_t(i)] = uint8_t(width >> (8 * i));
        t.format[size_t(4 + i)] = uint8_t(height >> (8 * i));
        t.format[size_t(12 + i)] = uint8_t(frameMs >> (8 * i));
    }
    return t;
}

// An 18-byte little-endian wave header, then the codec bytes.
MuxMediaType audioType(int subType, int tag, int channels, int rate, int bits, Bytes codec = {}) {
    MuxMediaType t;
    t.majorType = kMuxAudio;
    t.subType = subType;
    // Bytes in one frame over all channels: 2 channels of 16 bits give 2 * 16 / 8 = 4. The byte
    // rate below is this times the sample rate.
    const int align = channels * bits / 8;
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) t.format.push_back(uint8_t(v >> (8 * i)));
    };
    le(uint32_t(tag), 2);
    le(uint32_t(channels), 2);
    le(uint32_t(rate), 4);
    le(uint32_t(rate * align), 4);
    le(uint32_t(align), 2);
    le(uint32_t(bits), 2);
    // The size field counts the codec bytes behind the 18-byte header. It is 0 when the default
    // empty codec is used.
    le(uint32_t(codec.size()), 2);
    t.format.insert(t.format.end(), codec.begin(), codec.end());
    return t;
}

// The sample entry the handler writes into an 'stsd', without the stsd header.
Bytes sampleEntry(TypeHandler& h, MemorySink* sink = nullptr) {
    MemorySink local;
    // A caller passes its own sink when it also needs the marks, which are offsets into the whole
    // sink. That sink must start out empty, because the entry is cut out from byte 8 on.
    MemorySink& s = sink ? *sink : local;
    {
        AtomPtr stsd = OpenAtom(&s, FourCC("stsd"));
        h.WriteSampleEntry(stsd.get(), 1, 1, h.Timescale());
        stsd->Finish();
    }
    // Skips the size and type of the 'stsd' box. The bytes are read after the inner block, once
    // the atom is finished and released.
    return Bytes(s.bytes.begin() + 8, s.bytes.end());
}

TEST(Mp4Handlers, CreatedByMajorTypeAndSubtype) {
    struct Case {
        int major, sub;
        const char* kind;  // null: no handler
    } cases[] = {
        {1, 0, "aac"}, {1, 1, "wave"}, {1, 2, "wave"}, {1, 3, "wave"}, {0, 1, "h264"},
        {1, 4, nullptr}, {0, 0, nullptr}, {0, 2, nullptr}, {2, 0, nullptr}, {-1, 1, nullptr},
    };
    for (const Case& c : cases) {
        // The format is built first and the two type numbers are overwritten afterwards. A refused
        // pair such as 2/0 or 0/2 therefore carries a well-formed format, and the refusal can come
        // from the numbers alone.
        MuxMediaType t = c.major == 0 ? videoType(64, 48, 40) : audioType(c.sub, 1, 2, 48000, 16);
        t.majorType = c.major;
        t.subType = c.sub;
        TypeHandlerPtr h = CreateTypeHandler(t);
        SCOPED_TRACE(std::to_string(c.major) + "/" + std::to_string(c.sub));
        if (!c.kind) {
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        const std::string kind = c.kind;
        EXPECT_EQ(h->IsVideoTrack(), kind == "h264");
        EXPECT_EQ(h->TrackType(), kind == "h264" ? FourCC("vide") : FourCC("soun"));
        // The limit is one less than the size of a full video chunk: the movie tests see a chunk
        // close with its 21st sample.
        EXPECT_EQ(h->SamplesPerChunkLimit(), kind == "h264" ? 20 : 50);
        EXPECT_EQ(h->Timescale(), kind == "h264" ? 600 : 48000);
        EXPECT_EQ(h->DefaultFrameDurationMs(), kind == "h264" ? 40 : 20);
        EXPECT_EQ(h->FrameWidth(), kind == "h264" ? 64 : 0);
        // Wave frames have a real size, 2 channels * 16 bits / 8 = 4 bytes. The other two handlers
        // report 1.
        EXPECT_EQ(h->BytesPerFrame(), kind == "wave" ? 4 : 1);
        EXPECT_EQ(dynamic_cast<WaveHandler*>(h.get()) != nullptr, kind == "wave");
    }
}

// 65535 is the largest rate that fits the integer part of a 16.16 field, and it is still used
// unchanged. 96000 is beyond it and falls back to 45000, for AAC and wave alike.
TEST(Mp4Handlers, AudioAbove65535HzUsesTimescale45000) {
    EXPECT_EQ(CreateTypeHandler(audioType(0, 1, 2, 96000, 16))->Timescale(), 45000);
    EXPECT_EQ(CreateTypeHandler(audioType(1, 1, 2, 96000, 16))->Timescale(), 45000);
    EXPECT_EQ(CreateTypeHandler(audioType(1, 1, 2, 65535, 16))->Timescale(), 65535);
}

TEST(Mp4NalSearch, StartCodesOfThreeAndFourBytes) {
    struct Case {
        const char* name;
        Bytes buffer;
        std::vector<size_t> lengths;  // of the units found, in order
    } cases[] = {
        {"four-byte codes", cat({kStart4, kSps, kStart4, kPps, kStart4, kBareIdr}), {8, 4, 5}},
        {"three-byte codes", cat({kStart3, kSps, kStart3, kPps, kStart3, kBareIdr}), {8, 4, 5}},
        {"zeros before a code are not the unit's", cat({kStart3, kPps, {0, 0}, kStart4, kBareIdr}), {4, 5}},
        {"zeros at the very end are", cat({kStart4, kBareIdr, {0, 0}}), {7}},
        {"three bytes", {0, 0, 1}, {}},
        {"no start code", {0x65, 0x88, 0x84, 0x00, 0x21}, {}},
        {"a code in the last three bytes", {0x11, 0x22, 0, 0, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> found;
        const uint8_t* p = c.buffer.data();
        const uint8_t* end = p + c.buffer.size();
        NALUnit unit;
        // Each search covers what is left of the buffer, and the loop ends at the first failure. A
        // code with too little behind it, like a bare 0 0 1, therefore yields no unit.
        while (unit.FindStartCode(p, size_t(end - p))) {
            found.push_back(unit.length);
            // Continues right behind the unit found. With three-byte codes the SPS covers bytes 3
            // to 10, so the next search starts at byte 11, on the following code. Zeros left out
            // of a unit are skipped by that next search.
            p = unit.start + unit.length;
        }
        EXPECT_EQ(found, c.lengths);
    }
}

TEST(Mp4NalSearch, LengthPrefixedUnitsMustFit) {
    NALUnit unit;
    // The prefix is big-endian and says 2, so the unit is 68 EE. The trailing 0x99 belongs to no
    // unit and must not be counted.
    const Bytes ok = {0, 0, 0, 2, 0x68, 0xEE, 0x99};
    ASSERT_TRUE(unit.FindLengthPrefixed(ok.data(), ok.size(), 4));
    EXPECT_EQ(unit.length, 2u);
    EXPECT_EQ(unit.start, ok.data() + 4);
    // The prefix promises 9 bytes but one follows. The second check offers 3 bytes, fewer than the
    // prefix itself needs.
    const Bytes over = {0, 0, 0, 9, 0x68};
    EXPECT_FALSE(unit.FindLengthPrefixed(over.data(), over.size(), 4));
    EXPECT_FALSE(unit.FindLengthPrefixed(over.data(), 3, 4));
    // Guards the length check against wrapping: 0xFFFFFFFF + 4 in 32 bits is 3, which would seem
    // to fit into these 5 bytes.
    const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x68};
    EXPECT_FALSE(unit.FindLengthPrefixed(huge.data(), huge.size(), 4));
}

// Keeps the count the handler reports apart from the bytes that really reached the sink, so a test
// can compare the two.
struct Converted {
    int32_t written = 0;
    Bytes media;
};

// Passes one sample through the handler into an 'mdat' of its own. The handler remembers parameter
// sets between calls, so the order of calls on one handler decides what is stored.
Converted convert(H264ByteStreamHandler& h, const Bytes& sample) {
    MemorySink sink;
    Converted out;
    {
        AtomPtr mdat = OpenAtom(&sink, FourCC("mdat"));
        h.WriteSampleData(mdat.get(), sample.data(), int32_t(sample.size()), int32_t(sample.size()),
                          &out.written);
    }
    // Drops the 8-byte 'mdat' header. What remains is the stored form of the sample, taken from
    // the sink and not from the reported count.
    out.media.assign(sink.bytes.begin() + 8, sink.bytes.end());
    return out;
}

TEST(Mp4H264Handler, AnnexBBecomesLengthPrefixedAndTheFirstParameterSetsAreKept) {
    H264ByteStreamHandler h(videoType(1280, 720, 33));
    // First sample: SPS and PPS go to the 'avcC' record, only the IDR is stored.
    Converted first = convert(h, cat({kStart4, kSps, kStart4, kPps, kStart4, kBareIdr}));
    // The count includes the 4-byte length in front of the unit: 5 + 4 = 9.
    EXPECT_EQ(first.written, int32_t(kBareIdr.size() + 4));
    EXPECT_EQ(first.media, cat({{0, 0, 0, 5}, kBareIdr}));
    // Later SPS and PPS are stored like any other unit.
    Converted second = convert(h, cat({kStart3, kSps, kStart3, kPps, kStart3, kBareSlice}));
    // The length field has 4 bytes even though these start codes have 3, so the stored sample
    // grows: 12 + 8 + 7 = 27 bytes from 24.
    EXPECT_EQ(second.media, cat({{0, 0, 0, 8}, kSps, {0, 0, 0, 4}, kPps, {0, 0, 0, 3}, kBareSlice}));
    EXPECT_EQ(second.written, int32_t(second.media.size()));
    // Nothing recognisable: nothing written.
    EXPECT_EQ(convert(h, {0, 0, 1}).written, 0);
    EXPECT_EQ(convert(h, kBareSlice).written, 0);
}

// A sample can vanish completely into the 'avcC' record. The handler must then report 0 and still
// store the next sample in the normal way, here 9 bytes.
TEST(Mp4H264Handler, ASampleOfOnlyTheFirstParameterSetsWritesNothing) {
    H264ByteStreamHandler h(videoType(64, 48, 40));
    EXPECT_EQ(convert(h, cat({kStart4, kSps, kStart4, kPps})).written, 0);
    EXPECT_EQ(convert(h, cat({kStart4, kBareIdr})).written, int32_t(kBareIdr.size() + 4));
}

TEST(Mp4H264Handler, Avc1WithAvcCAndColrAndItsMarks) {
    H264ByteStreamHandler h(videoType(1280, 720, 33));
    // Run for its side effect: the SPS and PPS have to be captured before the sample entry is
    // written, or the record would hold empty sets.
    convert(h, cat({kStart4, kSps, kStart4, kPps, kStart4, kBareIdr}));
    MemorySink sink;
    const Bytes entry = sampleEntry(h, &sink);
    ASSERT_EQ(be32(&entry[4]), FourCC("avc1"));
    ASSERT_EQ(be32(&entry[0]), entry.size());
    // Skips size and type, so the offsets below count from the start of the entry's 78 bytes of
    // fixed fields. The child boxes follow those.
    const uint8_t* e = entry.data() + 8;
    EXPECT_EQ(be16(e + 6), 1) << "data reference index";
    EXPECT_EQ(be16(e + 24), 1280);
    EXPECT_EQ(be16(e + 26), 720);
    // 72 dpi as a 16.16 number. The depth further down is 0x18, or 24 bits.
    EXPECT_EQ(be32(e + 28), 0x00480000u);
    EXPECT_EQ(be16(e + 40), 1) << "frame_count";
    EXPECT_EQ(be16(e + 74), 0x0018);
    EXPECT_EQ(be16(e + 76), 0xFFFF);
    // The record takes 31 bytes: 8 of header, 6 of fixed fields, 2 + 8 for the SPS with its
    // length, 1 for the PPS count and 2 + 4 for the PPS.
    const Bytes avcC(entry.begin() + 8 + 78, entry.begin() + 8 + 78 + 31);
    EXPECT_EQ(avcC, cat({{0, 0, 0, 31, 'a', 'v', 'c', 'C'},
                         {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1},  // version, profile, flags, level, 4-byte lengths, one SPS
                         {0, 8}, kSps,
                         {0x01, 0, 4}, kPps}));
    const Bytes colr(entry.begin() + 8 + 78 + 31, entry.end());
    EXPECT_EQ(colr, (Bytes{0, 0, 0, 19, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'x', 0, 6, 0, 1, 0, 6, 0}));

    // The marks point at the fields they name (stsd header is 8 bytes).
    auto at = [&](const char(&tag)[5]) { return sink.bytes[size_t(sink.marks[FourCC(tag)])]; };
    EXPECT_EQ(be16(&sink.bytes[size_t(sink.marks[FourCC("av_w")])]), 1280);
    EXPECT_EQ(be16(&sink.bytes[size_t(sink.marks[FourCC("av_h")])]), 720);
    EXPECT_EQ(at("av_1"), 0x64);
    EXPECT_EQ(at("av_2"), 0x00);
    EXPECT_EQ(at("av_3"), 0x1F);
    // The two set marks point at the NAL header byte of each set, behind its 16-bit length.
    EXPECT_EQ(at("sps_"), 0x67);
    EXPECT_EQ(at("pps_"), 0x68);
}

TEST(Mp4H264Handler, WithoutParameterSetsTheRecordIsEmpty) {
    H264ByteStreamHandler h(videoType(64, 48, 40));
    convert(h, cat({kStart4, kBareIdr}));
    const Bytes entry = sampleEntry(h);
    // Without sets the record shrinks to 8 + 6 + 2 + 1 + 2 = 19 bytes. Both counts still say one
    // set, each with length 0, and profile and level are 0.
    const Bytes avcC(entry.begin() + 8 + 78, entry.begin() + 8 + 78 + 19);
    EXPECT_EQ(avcC, (Bytes{0, 0, 0, 19, 'a', 'v', 'c', 'C', 1, 0, 0, 0, 0xFF, 0xE1, 0, 0, 1, 0, 0}));
}

TEST(Mp4H264Handler, SpsReaderToleratesEveryTruncation) {
    // A 1280x720 High-profile set with VUI as x264 writes it.
    const Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x6A,
                       0x02, 0x02, 0x02, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x1E,
                       0x07, 0x8C, 0x18, 0xCB};
    const AvcSpsInfo full = ReadAvcSps(sps.data(), sps.size());
    EXPECT_EQ(full.profileIdc, 0x64);
    EXPECT_EQ(full.levelIdc, 0x1F);
    EXPECT_EQ(full.widthPx, 1280u);
    EXPECT_EQ(full.heightPx, 720u);
    EXPECT_TRUE(full.complete);
    // Tries each shorter length, starting with the empty input, where nothing may be read. From 4
    // bytes on, the NAL header, profile, flags and level are there, so the profile must be right
    // however early the rest breaks off.
    for (size_t n = 0; n < sps.size(); ++n) {
        const AvcSpsInfo cut = ReadAvcSps(sps.data(), n);
        if (n >= 4) {
            EXPECT_EQ(cut.profileIdc, 0x64) << n;
        }
    }
    // Ten bytes end before the set can be read through, so the reader must not claim a complete
    // result.
    EXPECT_FALSE(ReadAvcSps(sps.data(), 10).complete);
}

TEST(Mp4AacHandler, Mp4aWithEsdsForATwoByteConfig) {
    // 0x1208 is an AudioSpecificConfig: object type 2, rate index 4 (44100) and one channel, in 5
    // + 4 + 4 bits.
    AACHandler h(audioType(0, 1, 1, 44100, 16, {0x12, 0x08}));
    const Bytes entry = sampleEntry(h);
    ASSERT_EQ(be32(&entry[4]), FourCC("mp4a"));
    const uint8_t* e = entry.data() + 8;
    EXPECT_EQ(be16(e + 16), 2) << "channelcount is always 2";
    EXPECT_EQ(be16(e + 18), 16);
    // The rate is in 16.16. The unsigned literal matters, since 44100 << 16 is 2890137600 and does
    // not fit a signed 32-bit int.
    EXPECT_EQ(be32(e + 24), 44100u << 16);
    const Bytes esds(entry.begin() + 8 + 28, entry.end());
    // The lengths nest: 13 fixed bytes plus 2 + 2 for the config give 17, and 3 + (2 + 17) + (2 +
    // 1) give 25. With its own tag and length the descriptor takes 27 bytes.
    EXPECT_EQ(esds, (Bytes{0, 0, 0, 8 + 4 + 27, 'e', 's', 'd', 's', 0, 0, 0, 0,
                           0x03, 25, 0x00, 0x01, 0x00,                 // ES_Descriptor, ES_ID = track 1
                           0x04, 17, 0x40, 0x15, 0x10, 0x00, 0x00,     // DecoderConfig: MPEG-4 audio
                           0x00, 0x16, 0xE3, 0x60, 0, 0, 0, 0,         // max 1500000, avg 0
                           0x05, 0x02, 0x12, 0x08,                     // DecoderSpecificInfo
                           0x06, 0x01, 0x02}));                        // SLConfig predefined 2
}

TEST(Mp4WaveHandler, SampleEntriesByFormat) {
    // 48 kHz stereo 16-bit PCM: QuickTime sound.
    WaveHandler sowt(audioType(1, 1, 2, 48000, 16));
    EXPECT_TRUE(sowt.UsesQuickTimeSound());
    // The entry has 16 bytes up to the data reference index, 20 of version 1 sound fields and four
    // 32-bit counts, 52 in total. Bytes per packet is 2, one channel's sample, while bytes per
    // frame covers both channels: 4.
    EXPECT_EQ(sampleEntry(sowt),
              (Bytes{0, 0, 0, 52, 's', 'o', 'w', 't', 0, 0, 0, 0, 0, 0, 0, 1,
                     0, 1, 0, 0, 0, 0, 0, 0,      // version 1, revision, vendor
                     0, 2, 0, 16, 0xFF, 0xFF, 0, 0,  // channels, sample size, compression ID, packet size
                     0xBB, 0x80, 0, 0,             // 48000 in 16.16
                     0, 0, 0, 1, 0, 0, 0, 2,       // samples per packet, bytes per packet
                     0, 0, 0, 4, 0, 0, 0, 2}));    // bytes per frame, bytes per sample

    // Six channels: 'lpcm' with the fixed channel count 2 and no DecoderSpecificInfo.
    WaveHandler lpcm(audioType(1, 1, 6, 48000, 16));
    EXPECT_FALSE(lpcm.UsesQuickTimeSound());
    const Bytes entry = sampleEntry(lpcm);
    EXPECT_EQ(be32(&entry[4]), FourCC("lpcm"));
    EXPECT_EQ(be16(&entry[8 + 16]), 2);
    const Bytes esds(entry.begin() + 8 + 28, entry.end());
    // Without a DecoderSpecificInfo the lengths drop by 4: 13 for the decoder config, 21 for the
    // outer descriptor, 35 for the box.
    EXPECT_EQ(esds, (Bytes{0, 0, 0, 35, 'e', 's', 'd', 's', 0, 0, 0, 0, 0x03, 21, 0, 1, 0,
                           0x04, 13, 0x40, 0x15, 0x10, 0, 0, 0x00, 0x16, 0xE3, 0x60, 0, 0, 0, 0,
                           0x06, 0x01, 0x02}));

    struct Case {
        int tag;
        uint32_t type;
    } companded[] = {{7, FourCC("ulaw")}, {6, FourCC("alaw")}, {3, 0}};
    // Tag 3 has no sample type here. The handler still writes an entry, with type 0, and does not
    // fail.
    for (const Case& c : companded) {
        WaveHandler h(audioType(1, c.tag, 1, 8000, 8));
        EXPECT_FALSE(h.UsesQuickTimeSound());
        // The temporary entry lives until the end of the full expression, so taking the address of
        // its byte 4 is valid inside this call.
        EXPECT_EQ(be32(&sampleEntry(h)[4]), c.type) << c.tag;
    }
}

TEST(Mp4WaveHandler, TrimSampleStartDropsLeadingFrames) {
    WaveHandler h(audioType(1, 1, 2, 48000, 16));
    CMediaSample s;
    // 960 frames of 4 bytes are 20 ms at 48 kHz, matching the times set below.
    Bytes pcm(4 * 960);
    // Each byte holds its frame number modulo 256, which shows where the data starts after the
    // cut: frame 480 reads as 224.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i / 4);
    s.AssignData(pcm.data(), int32_t(pcm.size()));
    s.SetTimes(1000, 1020);
    ASSERT_TRUE(h.TrimSampleStart(&s, 1010));  // 480 frames of 4 bytes
    EXPECT_EQ(s.PayloadLength(), 4 * 480);
    uint8_t* data = nullptr;
    s.DataPointer(&data);
    EXPECT_EQ(data[0], uint8_t(480));
    int64_t start = 0, stop = 0;
    s.GetTimes(&start, &stop);
    EXPECT_EQ(start, 1010);
    EXPECT_FALSE(h.TrimSampleStart(&s, 1100)) << "past the sample's end";
    // The AAC handler declines even though 1015 lies behind the sample's new start of 1010.
    EXPECT_FALSE(AACHandler(audioType(0, 1, 2, 48000, 16)).TrimSampleStart(&s, 1015));
}

TEST(Mp4MediaSample, PayloadLengthStaysWithinTheBuffer) {
    CMediaSample s;
    // Both start at 1, so the zeros checked below must have been written by GetTimes.
    int64_t start = 1, stop = 1;
    s.GetTimes(&start, &stop);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(stop, 0);
    // A status code and not a bool: 0 means key frame and -1 means not. Testing it for truth would
    // invert the answer.
    EXPECT_EQ(s.IsKeyFrame(), -1);
    s.SetKeyFrame(true);
    EXPECT_EQ(s.IsKeyFrame(), 0);
    s.AssignData(kBareIdr.data(), 5);
    EXPECT_EQ(s.BufferSize(), 5);
    // Six bytes exceed the 5-byte buffer, so the call is refused. Shrinking to 3 is accepted.
    EXPECT_EQ(s.SetPayloadLength(6), -1);
    EXPECT_EQ(s.SetPayloadLength(3), 0);
    EXPECT_EQ(s.PayloadLength(), 3);
}

}  // namespace
