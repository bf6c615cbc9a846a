/*
 * Builds Annex-B streams for the tests and takes them apart again, and runs the command line tools
 * the streams are checked with. BitWriter collects bits into bytes; writeSps drives it in the
 * syntax order of an H.264 SPS, then closes the unit with trailing() and returns the escaped()
 * bytes. That result has no start code, so unit() puts one in front and concat() joins units into
 * a stream. splitUnits() goes the other way.
 */
#include "annexb_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/subprocess.h"

namespace bitstream_test {

// The payload is copied as it is, without emulation prevention, so it must not contain a start
// code of its own.
Bytes unit(const Bytes& payload, bool fourByteCode) {
    Bytes out = fourByteCode ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Bytes> splitUnits(const Bytes& stream) {
    std::vector<size_t> starts;
    // Comparing i + 2 with the size, not i with size - 2, keeps the unsigned arithmetic from
    // wrapping on streams shorter than two bytes.
    for (size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            // One zero before 00 00 01 is counted as part of a four-byte code. For 00 00 00 01 67
            // 00 00 01 68 the match at 1 gives start 0 and the match at 5 gives start 5, so the
            // units are 5 and 4 bytes long. Bytes ahead of the first code belong to no unit.
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        units.emplace_back(stream.begin() + static_cast<long>(starts[k]), stream.begin() + static_cast<long>(end));
    }
    return units;
}

void BitWriter::u(int bits, uint64_t value) {
    for (int i = bits - 1; i >= 0; --i) {
        // A byte is added only when a bit needs it, so m_bitPos 0 means the last byte is full.
        // Writing u(3, 5) into an empty writer leaves the byte 0xa0 and m_bitPos 3.
        if (m_bitPos == 0) m_bytes.push_back(0);
        if ((value >> i) & 1) m_bytes.back() |= static_cast<uint8_t>(0x80 >> m_bitPos);
        m_bitPos = (m_bitPos + 1) % 8;
    }
}

void BitWriter::ue(uint64_t value) {
    // Exp-Golomb: as many zeros as there are bits after the leading 1 of value + 1, then value + 1
    // itself. For 3, coded is 100 in binary and length is 2, so 00100 is written. A value of 0
    // becomes the single bit 1.
    const uint64_t coded = value + 1;
    int length = 0;
    while ((coded >> length) > 1) ++length;
    u(length, 0);
    u(length + 1, coded);
}

void BitWriter::se(int64_t value) {
    // Positive values take the odd codes and the rest take the even ones: 1 becomes 1, -1 becomes
    // 2, 2 becomes 3 and -8 becomes 16.
    ue(value > 0 ? static_cast<uint64_t>(2 * value - 1) : static_cast<uint64_t>(-2 * value));
}

void BitWriter::trailing() {
    u(1, 1);
    while (m_bitPos != 0) u(1, 0);
}

Bytes BitWriter::escaped() const {
    Bytes out;
    int zeros = 0;
    for (uint8_t b : m_bytes) {
        // The zero count restarts after an inserted 03, so 00 00 00 00 becomes 00 00 03 00 00 and
        // 00 00 01 becomes 00 00 03 01.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

namespace {

void writeScalingList(BitWriter& w, const ScalingList& values) {
    if (values.empty()) {
        w.se(-8);  // next scale 0 at the first entry: the default list
        return;
    }
    int last = 8;
    for (int v : values) {
        int delta = v - last;
        // A reader adds the delta modulo 256, so a step outside -128..127 is sent the short way
        // round: from 4 to 250 is 246, written as -10. Values must lie in 1..255, as a next scale
        // of 0 ends the list.
        if (delta > 127) delta -= 256;
        if (delta < -128) delta += 256;
        w.se(delta);
        last = v;
    }
}

}  // namespace

Bytes writeSps(const SpsFields& f) {
    BitWriter w;
    w.u(8, f.header);
    w.u(8, static_cast<uint64_t>(f.profile));
    w.u(8, static_cast<uint64_t>(f.constraints));
    w.u(8, static_cast<uint64_t>(f.level));
    w.ue(0);  // seq_parameter_set_id
    // The chroma format and scaling fields exist in the syntax only for these profiles, so with
    // any other profile the matching SpsFields members have no effect.
    const bool high = f.profile == 100 || f.profile == 110 || f.profile == 122 || f.profile == 244;
    if (high) {
        w.ue(f.chromaFormat);
        if (f.chromaFormat == 3) w.u(1, 0);
        w.ue(0);
        w.ue(0);
        w.u(1, 0);
        w.u(1, f.scalingMatrix ? 1 : 0);
        if (f.scalingMatrix) {
            // 4:4:4 has six 8x8 lists instead of two, next to the six 4x4 lists. Each needs a
            // present flag even when the caller supplied fewer.
            const size_t lists = f.chromaFormat == 3 ? 12 : 8;
            for (size_t i = 0; i < lists; ++i) {
                const bool present = i < f.scalingLists.size();
                w.u(1, present ? 1 : 0);
                if (present) writeScalingList(w, f.scalingLists[i]);
            }
        }
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(f.pocType);
    if (f.pocType == 0) {
        w.ue(2);
    } else if (f.pocType == 1) {
        w.u(1, 0);
        w.se(-1);
        w.se(2);
        w.ue(f.pocCycle);
        // Ends the unit with a cycle count but no offsets, so a test can claim a huge cycle
        // without the loop below having to write it.
        if (f.cutAfterPocCycle) {
            w.trailing();
            return w.escaped();
        }
        // Offsets run through -3..3, so negative, zero and positive codes all occur in a long
        // cycle.
        for (uint64_t i = 0; i < f.pocCycle; ++i) w.se(static_cast<int64_t>(i % 7) - 3);
    }
    w.ue(1);    // max_num_ref_frames
    w.u(1, 0);  // gaps_in_frame_num_value_allowed_flag
    w.ue(f.widthMbsMinus1);
    w.ue(f.heightMapUnitsMinus1);
    w.u(1, static_cast<uint64_t>(f.frameMbsOnly));
    if (!f.frameMbsOnly) w.u(1, 1);
    w.u(1, 1);  // direct_8x8_inference_flag
    w.u(1, f.crop ? 1 : 0);
    if (f.crop) {
        w.ue(f.cropLeft);
        w.ue(f.cropRight);
        w.ue(f.cropTop);
        w.ue(f.cropBottom);
    }
    w.u(1, f.vui ? 1 : 0);
    if (f.vui) {
        w.u(1, f.aspectIdc >= 0 ? 1 : 0);
        if (f.aspectIdc >= 0) {
            w.u(8, static_cast<uint64_t>(f.aspectIdc));
            // 255 means the ratio is written out, here as 4:3 in two 16-bit fields.
            if (f.aspectIdc == 255) {
                w.u(16, 4);
                w.u(16, 3);
            }
        }
        w.u(1, 1);  // overscan info present
        w.u(1, 0);
        w.u(1, 1);  // video signal type present, with colour description
        w.u(3, 5);
        w.u(1, 0);
        w.u(1, 1);
        w.u(24, 0x010101);
        w.u(1, 1);  // chroma location
        w.ue(0);
        w.ue(0);
        w.u(1, f.timing ? 1 : 0);
        if (f.timing) {
            // H.264 counts two ticks per frame: 1 unit and a time scale of 50 mean 50 / (2 * 1) =
            // 25 frames per second.
            w.u(32, f.unitsInTick);
            w.u(32, f.timeScale);
            w.u(1, static_cast<uint64_t>(f.fixedFrameRate));
        }
        w.u(1, 0);  // nal_hrd_parameters_present_flag
        w.u(1, 0);  // vcl_hrd_parameters_present_flag
        w.u(1, 0);  // pic_struct_present_flag
        w.u(1, 0);  // bitstream_restriction_flag
    }
    w.trailing();
    return w.escaped();
}

std::string findTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t begin = 0;
    // The last entry has no colon after it, so its end is the string's size. For "/a:/b" begin
    // takes the values 0 and 3, then 6, which ends the loop.
    while (begin <= dirs.size()) {
        size_t end = dirs.find(':', begin);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(begin, end - begin) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return std::string();
}

std::string runTool(const std::string& program, const std::vector<std::string>& args) {
    vltest::ProcessOptions options = vltest::withArgs(args);
    options.timeout = std::chrono::milliseconds(60000);
    const vltest::ProcessResult result = vltest::runProcess(program, options);
    // EXPECT is used because the ASSERT macros need a function that returns void; the caller sees
    // the failure as an empty string.
    EXPECT_EQ(result.exitCode, 0) << program << " failed: " << result.err;
    return result.exitCode == 0 ? result.out : std::string();
}

Bytes readBytes(const std::string& path) {
    // A file that can't be opened gives an empty result, so callers check for that where it
    // matters.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace bitstream_test
