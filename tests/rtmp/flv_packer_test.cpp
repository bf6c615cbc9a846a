// The FLV message bodies rv-rtmp builds, against golden bytes, and the
// Annex-B and AudioSpecificConfig readers over a table of inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rv-rtmp/flv_packer.h"

using namespace rvrtmp;

namespace {

// Takes int rather than char so that values above 0x7f can stand in the list without a narrowing
// error. Appending one char at a time keeps zero bytes, which a string built from a C literal
// would stop at.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// Runs the splitter and copies each unit out by pointer and size, so that whole lists compare with
// == and zeros inside a unit survive.
std::vector<std::string> units(const std::string& annexB) {
    std::vector<std::string> out;
    for (const NalUnit& n : splitAnnexB(reinterpret_cast<const uint8_t*>(annexB.data()), annexB.size())) {
        out.emplace_back(reinterpret_cast<const char*>(n.data), n.size);
    }
    return out;
}

}  // namespace

TEST(FlvPacker, SplitsAnnexBUnits) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> expected;
    };
    // In the first case the units start at offsets 4, 9 and 14, right after codes of four, three
    // and three bytes. In the empty-unit case the second code follows the first directly, so
    // nothing lies between them and only 65 01 is returned.
    const std::vector<Case> cases = {
        {"four- and three-byte start codes",
         bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}),
         {bytes({0x67, 0x42}), bytes({0x68, 0xce}), bytes({0x65, 0x88})}},
        // The zero before a four-byte start code belongs to the code.
        {"trailing zero belongs to the next code", bytes({0, 0, 1, 0x41, 0x9a, 0, 0, 0, 1, 0x41, 0x9b}),
         {bytes({0x41, 0x9a}), bytes({0x41, 0x9b})}},
        {"bytes before the first code are skipped", bytes({0x12, 0x34, 0, 0, 1, 0x09, 0xf0}), {bytes({0x09, 0xf0})}},
        {"empty units are left out", bytes({0, 0, 1, 0, 0, 1, 0x65, 0x01}), {bytes({0x65, 0x01})}},
        // An emulation-prevented 00 00 03 is payload, not a code.
        {"emulation prevention stays", bytes({0, 0, 1, 0x65, 0, 0, 3, 1}), {bytes({0x65, 0, 0, 3, 1})}},
        {"no start code at all", bytes({0x65, 0x88, 0x84}), {}},
        {"a start code alone", bytes({0, 0, 0, 1}), {}},
        {"nothing", std::string(), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(units(c.input), c.expected) << c.name;
    }
    // The length is nonzero on purpose: a null pointer has to give an empty list whatever size
    // comes with it.
    EXPECT_TRUE(splitAnnexB(nullptr, 10).empty());
}

TEST(FlvPacker, AvcSequenceHeaderIsAnAvcDecoderConfigurationRecord) {
    const std::string sps = bytes({0x67, 0x64, 0x00, 0x1f, 0xac});
    const std::string pps = bytes({0x68, 0xeb, 0xe3});
    const std::string expected = bytes({
        0x17,              // key frame (1), AVC (7)
        0x00,              // AVC sequence header
        0x00, 0x00, 0x00,  // composition time
        0x01,              // configurationVersion
        0x64, 0x00, 0x1f,  // profile, compatibility, level: SPS bytes 1-3
        0xff,              // reserved bits, 4-byte NAL lengths
        0xe1,              // reserved bits, one SPS
        0x00, 0x05, 0x67, 0x64, 0x00, 0x1f, 0xac,  // SPS length and bytes
        0x01,                                      // one PPS
        0x00, 0x03, 0x68, 0xeb, 0xe3,              // PPS length and bytes
    });
    // The whole body is 24 bytes: 5 of tag header, 6 of fixed record fields, 2 + 5 for the SPS, 1
    // for the PPS count and 2 + 3 for the PPS.
    EXPECT_EQ(avcSequenceHeader(sps, pps), expected);
    // The record copies SPS bytes 1 to 3, and this SPS ends at index 2. Failure is an empty
    // string, not a partial record.
    EXPECT_EQ(avcSequenceHeader(bytes({0x67, 0x64, 0x00}), pps), "") << "SPS without its level byte";
    EXPECT_EQ(avcSequenceHeader(sps, ""), "") << "no PPS";
}

TEST(FlvPacker, NaluBodyCarriesLengthPrefixedUnits) {
    // One start code has four bytes and the other three, yet both units must come out behind a
    // four-byte length.
    const std::string au = bytes({0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88, 0x80});
    const auto nals = splitAnnexB(reinterpret_cast<const uint8_t*>(au.data()), au.size());
    // An ASSERT, because the buffer below is sized from this result and the writer gets only a raw
    // pointer, with no capacity to check. The sum is the 5-byte header, then a 4-byte length
    // before each of the units of 2 and 3 bytes.
    ASSERT_EQ(avcNaluBodySize(nals), 5u + 4 + 2 + 4 + 3);
    std::string body(avcNaluBodySize(nals), '\0');
    // Three different bytes in the composition time show a swapped byte order, which a value such
    // as 0 would hide.
    writeAvcNaluBody(reinterpret_cast<uint8_t*>(&body[0]), nals, true, 0x010203);
    EXPECT_EQ(body, bytes({
                        0x17,              // key frame, AVC
                        0x01,              // AVC NALU
                        0x01, 0x02, 0x03,  // composition time, 24 bits
                        0, 0, 0, 2, 0x06, 0x05,
                        0, 0, 0, 3, 0x65, 0x88, 0x80,
                    }));
    // The same buffer serves again, since the size depends on the units alone. The frame type sits
    // in the high nibble, so 1 becomes 2 while the codec nibble stays 7.
    writeAvcNaluBody(reinterpret_cast<uint8_t*>(&body[0]), nals, false, 0);
    EXPECT_EQ(static_cast<uint8_t>(body[0]), 0x27) << "inter frame, AVC";
}

TEST(FlvPacker, ReadsAudioSpecificConfigs) {
    struct Case {
        const char* name;
        std::string input;
        bool ok;
        AacConfig expected;
    };
    // The fields are 5 bits of object type, 4 of frequency index and 4 of channels: 0x11 0x90
    // reads 00010 0011 0010, so type 2, index 3 (48000) and 2 channels. Index 15 puts a 24-bit
    // rate before the channels, here 0x00bb80 = 48000. The nine-byte input begins with a readable
    // type 2, index 2, 2 channels, so only its length can reject it.
    const std::vector<Case> cases = {
        {"AAC-LC 48 kHz stereo", bytes({0x11, 0x90}), true, {2, 48000, 2}},
        {"AAC-LC 44.1 kHz mono", bytes({0x12, 0x08}), true, {2, 44100, 1}},
        {"HE-AAC 24 kHz stereo with extension bytes", bytes({0x2b, 0x10, 0x88, 0x00}), true, {5, 24000, 2}},
        {"explicit 24-bit rate", bytes({0x17, 0x80, 0x5d, 0xc0, 0x10}), true, {2, 48000, 2}},
        {"explicit rate cut short", bytes({0x17, 0x80, 0x5d}), false, {}},
        {"object type 0", bytes({0x01, 0x90}), false, {}},
        {"object type 31 (escape)", bytes({0xf9, 0x90}), false, {}},
        {"frequency index 13", bytes({0x16, 0x90}), false, {}},
        {"no channel configuration", bytes({0x11, 0x80}), false, {}},
        {"one byte", bytes({0x11}), false, {}},
        {"longer than any config", std::string(9, '\x11'), false, {}},
    };
    for (const Case& c : cases) {
        AacConfig got;
        const bool ok = parseAudioSpecificConfig(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size(), &got);
        EXPECT_EQ(ok, c.ok) << c.name;
        // Rejected inputs carry an empty expected config, so the fields are compared only when
        // parsing succeeded as planned; what a failed parse leaves in the output is not checked.
        if (ok && c.ok) {
            EXPECT_EQ(got.objectType, c.expected.objectType) << c.name;
            EXPECT_EQ(got.sampleRate, c.expected.sampleRate) << c.name;
            EXPECT_EQ(got.channels, c.expected.channels) << c.name;
        }
    }
    // Two bytes would be long enough for a config, so the refusal has to come from the null
    // pointers.
    EXPECT_FALSE(parseAudioSpecificConfig(nullptr, 2, nullptr));
}
