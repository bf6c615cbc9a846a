// Start codes, key-frame tests and parameter-set searches over hand-made
// access units, where each row bends one thing: the order of units, the start
// code form, where a unit sits relative to the 200-byte search window.
#include <gtest/gtest.h>

#include <optional>

#include "annexb_test_util.h"
#include "avconduit/bitstream/h26x_bitstream.h"

namespace RVMediaLibrary {
namespace {

using bitstream_test::Bytes;
using bitstream_test::concat;
using bitstream_test::unit;

// H.264 payloads, header byte first.
const Bytes kSps = {0x67, 0x42, 0x00, 0x1e, 0xab, 0x40};
const Bytes kPps = {0x68, 0xce, 0x38, 0x80};
// The low five bits of the first byte are the type: 0x65 gives 5 (IDR slice), 0x41 gives 1 (other
// slice) and 0x09 gives 9 (access unit delimiter).
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kSlice = {0x41, 0x9a, 0x02};
const Bytes kAud = {0x09, 0xf0};

// An SEI unit whose payload is `size` bytes long (no zero bytes, so no start
// code hides inside).
Bytes sei(size_t size) {
    Bytes payload = {0x06, 0x05};
    // The size includes the two bytes above. With a four-byte start code, sei(246) makes a unit of
    // 250 bytes, which is how rows place the next unit at an exact offset.
    payload.resize(size, 0xaa);
    return payload;
}

// H.265 payloads: two header bytes, type in bits 1-6 of the first.
Bytes hevc(int type) { return {static_cast<uint8_t>(type << 1), 0x01, 0xaf, 0x09}; }
// The type is shifted left by one, so the first bytes of these three are 0x40, 0x42 and 0x44.
const Bytes kVps = hevc(32);
const Bytes kHevcSps = hevc(33);
const Bytes kHevcPps = hevc(34);

// 0xff can't be part of a start code, so this moves the next unit along without adding anything
// the search could find.
Bytes filler(size_t size) { return Bytes(size, 0xff); }

int32_t len(const Bytes& b) { return static_cast<int32_t>(b.size()); }

// `expected` is the offset of the first zero of the start code, or -1 when none is found.
struct StartCodeCase {
    const char* name;
    Bytes bytes;
    int32_t from;
    int32_t expected;
};

// The window limits where a code may start, not where it ends: one at 199 is found although its
// last two bytes are at 200 and 201, and one at 200 is not. Starting inside a four-byte code still
// finds its last three bytes, so from 1 gives 1.
TEST(NextStartCode, FindsCodesInsideTheWindowOnly) {
    const std::vector<StartCodeCase> cases = {
        {"four-byte code at 0", unit(kIdr), 0, 0},
        {"three-byte code at 2", concat({{0xaa, 0xbb}, unit(kIdr, false)}), 0, 2},
        {"search starts at from", concat({unit(kSps), unit(kPps)}), 4, len(unit(kSps))},
        {"from inside a four-byte code", concat({unit(kSps), unit(kPps)}), 1, 1},
        {"negative from counts as 0", unit(kIdr), -5, 0},
        {"no code", {0xaa, 0xbb, 0xcc, 0x00, 0x00}, 0, -1},
        {"empty buffer", {}, 0, -1},
        {"code at 199 is seen", concat({filler(199), unit(kIdr, false)}), 0, 199},
        {"four-byte code at 198 is seen", concat({filler(198), unit(kIdr)}), 0, 198},
        {"code at 200 is not", concat({filler(200), unit(kIdr, false)}), 0, -1},
        {"code that ends the buffer", {0xff, 0x00, 0x00, 0x01}, 0, 1},
        {"two zeros at the end", {0xff, 0x00, 0x00}, 0, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nextStartCode(c.bytes.data(), c.from, len(c.bytes)), c.expected) << c.name;
    }
    // A null buffer gives -1 even when the length claims 10 bytes.
    EXPECT_EQ(nextStartCode(nullptr, 0, 10), -1);
}

// Two expectations per row, because the functions disagree when no slice is visible:
// isH264KeyFrame says false while h264FrameType still says 4.
struct H264KeyCase {
    const char* name;
    Bytes bytes;
    bool key;
    int32_t frameType;
};

// The first slice settles the answer, so an IDR behind an ordinary slice does not count; parameter
// sets, SEI and delimiters are passed over. In the row at 196 the code fills bytes 196 to 199 and
// the header is byte 200, which is still read because the code starts inside the window.
TEST(H264KeyFrame, FirstSliceInTheWindowDecides) {
    const std::vector<H264KeyCase> cases = {
        {"SPS PPS IDR", concat({unit(kSps), unit(kPps), unit(kIdr)}), true, 4},
        {"IDR then slice", concat({unit(kIdr), unit(kSlice)}), true, 4},
        {"slice then IDR", concat({unit(kSlice), unit(kIdr)}), false, 1},
        {"AUD SEI slice", concat({unit(kAud), unit(sei(20)), unit(kSlice)}), false, 1},
        {"three-byte codes", concat({unit(kAud, false), unit(kIdr, false)}), true, 4},
        {"parameter sets only", concat({unit(kSps), unit(kPps)}), false, 4},
        {"empty", {}, false, 4},
        {"start code without header", {0x00, 0x00, 0x00, 0x01}, false, 4},
        // The only slice starts at byte 250: past the window, so unseen.
        {"IDR at byte 250", concat({unit(sei(246)), unit(kIdr)}), false, 4},
        {"IDR code at byte 196", concat({unit(sei(192)), unit(kIdr)}), true, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isH264KeyFrame(c.bytes.data(), len(c.bytes)), c.key) << c.name;
        EXPECT_EQ(h264FrameType(c.bytes.data(), len(c.bytes)), c.frameType) << c.name;
    }
    const Bytes at250 = concat({unit(sei(246)), unit(kIdr)});
    // Guards the arithmetic of the row above: 4 + 246 puts the IDR's start code at byte 250.
    // Without it, a change to sei() could move the IDR and the row would test something else.
    ASSERT_EQ(at250.size(), 250u + unit(kIdr).size());
}

struct H265KeyCase {
    const char* name;
    Bytes bytes;
    bool key;
};

// Types 16, 19, 20 and 21 count as key frames here and the reserved 22 does not. TRAIL_R (1) ends
// the search with false, whereas TRAIL_N (0) is passed over. In the window row the SEI's first
// byte 0x06 reads as H.265 type 3, which decides nothing, so the result rests on the window alone.
TEST(H265KeyFrame, RandomAccessPictureBeforeAnyTrailR) {
    const std::vector<H265KeyCase> cases = {
        {"VPS SPS PPS IDR_W_RADL", concat({unit(kVps), unit(kHevcSps), unit(kHevcPps), unit(hevc(19))}), true},
        {"BLA_W_LP", unit(hevc(16)), true},
        {"CRA", unit(hevc(21)), true},
        {"reserved IRAP 22", unit(hevc(22)), false},
        {"TRAIL_R", unit(hevc(1)), false},
        {"TRAIL_R then IDR", concat({unit(hevc(1)), unit(hevc(19))}), false},
        {"TRAIL_N is skipped", concat({unit(hevc(0)), unit(hevc(20))}), true},
        {"parameter sets only", concat({unit(kVps), unit(kHevcSps), unit(kHevcPps)}), false},
        {"IDR past the window", concat({unit(sei(246)), unit(hevc(19))}), false},
        {"start code without header", {0x00, 0x00, 0x01}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isH265KeyFrame(c.bytes.data(), len(c.bytes)), c.key) << c.name;
    }
}

// Shared by the three searches below. An absent value means the search must return null, which is
// different from an empty result.
struct SearchCase {
    const char* name;
    Bytes bytes;
    std::optional<Bytes> expected;  // nullopt: no result
};

void expectResult(const char* name, const std::unique_ptr<ParameterSets>& got,
                  const std::optional<Bytes>& expected) {
    if (!expected) {
        EXPECT_EQ(got, nullptr) << name;
        return;
    }
    // Protects the dereference that follows. A failed ASSERT leaves only this helper, so the
    // calling test goes on with its next row.
    ASSERT_NE(got, nullptr) << name;
    EXPECT_EQ(Bytes(got->data.get(), got->data.get() + got->length), *expected) << name;
}

// The SPS ends at the next start code found in the window, or at the end of the buffer. A unit
// whose header byte is 0 stops the search, so an SPS behind it is not returned.
TEST(ExtractSps, FirstSpsWithoutItsStartCode) {
    const std::vector<SearchCase> cases = {
        {"SPS PPS IDR", concat({unit(kSps), unit(kPps), unit(kIdr)}), kSps},
        {"three-byte codes", concat({unit(kAud, false), unit(kSps, false), unit(kPps, false)}), kSps},
        {"SPS ends the buffer", concat({unit(kPps), unit(kSps)}), kSps},
        {"header byte 0 first", concat({unit({0x00}), unit(kSps)}), std::nullopt},
        {"no SPS", concat({unit(kPps), unit(kIdr)}), std::nullopt},
        {"SPS past the window", concat({filler(200), unit(kSps)}), std::nullopt},
        // Nothing in the window ends the SPS, so it runs to the buffer's end.
        {"next code past the window", concat({filler(190), unit(kSps), filler(10), unit(kPps)}),
         concat({kSps, filler(10), unit(kPps)})},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that the check for 0 shows extractSps writes the length on failure too.
        int32_t length = -1;
        const std::unique_ptr<uint8_t[]> sps = extractSps(c.bytes.data(), len(c.bytes), &length);
        if (!c.expected) {
            EXPECT_EQ(sps, nullptr) << c.name;
            EXPECT_EQ(length, 0) << c.name;
            continue;
        }
        ASSERT_NE(sps, nullptr) << c.name;
        EXPECT_EQ(Bytes(sps.get(), sps.get() + length), *c.expected) << c.name;
    }
}

// Both sets are required, and the result is the SPS unit followed by the PPS unit whatever their
// order in the buffer. Each keeps the start code form it had, three bytes or four.
TEST(FindParameterSetsH264, CopiesTheSpsAndPpsUnits) {
    const std::vector<SearchCase> cases = {
        {"SPS PPS IDR", concat({unit(kSps), unit(kPps), unit(kIdr)}), concat({unit(kSps), unit(kPps)})},
        {"three-byte codes", concat({unit(kSps, false), unit(kPps, false), unit(kIdr)}),
         concat({unit(kSps, false), unit(kPps, false)})},
        {"PPS ends the buffer", concat({unit(kAud), unit(kSps), unit(kPps)}), concat({unit(kSps), unit(kPps)})},
        // A unit between the two is left out: the decoder gets exactly the two sets.
        {"SEI between SPS and PPS", concat({unit(kSps), unit(sei(40)), unit(kPps), unit(kIdr)}),
         concat({unit(kSps), unit(kPps)})},
        // The SPS comes last here; copying "SPS length + PPS length" from the SPS
        // start code would run past the buffer.
        {"PPS before SPS", concat({unit(kPps), unit(sei(30)), unit(kSps)}), concat({unit(kSps), unit(kPps)})},
        {"SPS only", concat({unit(kSps), unit(kIdr)}), std::nullopt},
        {"PPS only", concat({unit(kPps), unit(kIdr)}), std::nullopt},
        {"header byte 0 before the sets", concat({unit({0x00, 0x11}), unit(kSps), unit(kPps)}), std::nullopt},
        {"PPS past the window", concat({unit(kSps), unit(sei(200)), unit(kPps)}), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        expectResult(c.name, findParameterSetsH264(c.bytes.data(), len(c.bytes)), c.expected);
    }
}

TEST(FindParameterSetsH265, CopiesFromTheVpsToThePpsEnd) {
    // Named here because most rows reuse them, both in the input and in the expected span.
    const Bytes vps = unit(kVps), sps = unit(kHevcSps), pps = unit(kHevcPps), idr = unit(hevc(19));
    // 0x4e is type 39, a prefix SEI, which may stand between parameter sets.
    const Bytes prefixSei = unit({0x4e, 0x01, 0x05, 0x10});
    // Unlike the H.264 search, this one copies a single stretch of the buffer, so a unit between
    // the sets stays in and the sets keep their order. The VPS may be missing; without an SPS or a
    // PPS there is no result.
    const std::vector<SearchCase> cases = {
        {"VPS SPS PPS IDR_W_RADL", concat({vps, sps, pps, idr}), concat({vps, sps, pps})},
        {"no VPS", concat({sps, pps, idr}), concat({sps, pps})},
        {"SEI between is kept", concat({vps, prefixSei, sps, pps, idr}), concat({vps, prefixSei, sps, pps})},
        {"PPS ends the buffer", concat({vps, sps, pps}), concat({vps, sps, pps})},
        // PPS first: the span from the SPS to the PPS end would be negative;
        // the copy covers every set found instead.
        {"PPS before the SPS", concat({pps, vps, sps, idr}), concat({pps, vps, sps})},
        {"no PPS", concat({vps, sps, idr}), std::nullopt},
        {"no SPS", concat({vps, pps, idr}), std::nullopt},
        {"start code without header", concat({vps, sps, {0x00, 0x00, 0x01}}), std::nullopt},
    };
    for (const auto& c : cases) {
        expectResult(c.name, findParameterSetsH265(c.bytes.data(), len(c.bytes)), c.expected);
    }
}

}  // namespace
}  // namespace RVMediaLibrary
