// Builders for Annex-B test input: units with start codes, and an SPS written
// field by field (with emulation prevention) so each row of a table can bend
// one field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bitstream_test {

using Bytes = std::vector<uint8_t>;

// 00 00 00 01 (or 00 00 01) followed by `payload`.
Bytes unit(const Bytes& payload, bool fourByteCode = true);
Bytes concat(const std::vector<Bytes>& parts);

// Every unit of a whole Annex-B stream (no search window), each with its own
// start code as it appeared.
std::vector<Bytes> splitUnits(const Bytes& stream);

// MSB-first bit writer producing an RBSP.
class BitWriter {
public:
    void u(int bits, uint64_t value);
    void ue(uint64_t value);
    void se(int64_t value);
    // Adds the stop bit and pads to a byte.
    void trailing();
    // The written bytes with 03 inserted after every 00 00 that precedes a
    // byte of 3 or less.
    Bytes escaped() const;

private:
    Bytes m_bytes;
    int m_bitPos = 0;  // bits used in the last byte, 0 when it is full
};

// One scaling list as coded: the values, or empty for "use the default".
using ScalingList = std::vector<int>;

struct SpsFields {
    uint8_t header = 0x67;
    int profile = 100;
    int constraints = 0;
    int level = 40;
    uint64_t chromaFormat = 1;
    bool scalingMatrix = false;
    std::vector<ScalingList> scalingLists;  // flags for the first lists; missing ones are off
    uint64_t pocType = 0;
    uint64_t pocCycle = 0;
    uint64_t widthMbsMinus1 = 119;
    uint64_t heightMapUnitsMinus1 = 67;
    int frameMbsOnly = 1;
    bool crop = false;
    uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    bool vui = false;
    int aspectIdc = -1;  // -1: no aspect ratio info
    bool timing = false;
    uint32_t unitsInTick = 1;
    uint32_t timeScale = 50;
    int fixedFrameRate = 1;
    // Stop writing right after the POC cycle count (a unit cut short).
    bool cutAfterPocCycle = false;
};

// The SPS unit without its start code, header byte first.
Bytes writeSps(const SpsFields& f);

// Full path of a program on PATH, or empty.
std::string findTool(const std::string& name);

// Runs a program and returns its standard output; fails the calling test
// (and returns an empty string) when it does not exit 0.
std::string runTool(const std::string& program, const std::vector<std::string>& args);
Bytes readBytes(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);

}  // namespace bitstream_test
