/*
 * Converts bytes and numbers to text and back and makes version-1 identifiers. The conversions
 * keep no state, and the parsers report no errors: odd input still yields a number or a shorter
 * list. Identifiers depend on one process-wide record: the generator locks it, hashes its counter
 * together with the clocks, and writes the new clock sequence and, once, the node back for later
 * calls.
 */
#include "keelbase/string_util.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "keelbase/date_time.h"
#include "keelbase/md5.h"
#include "keelbase/system_util.h"

namespace RV {

namespace {

// `fmt` may print at most three characters per byte, as the buffer holds those plus the
// terminator: "%02X " turns 0x0A into "0A " and fills it exactly. A zero length gives an empty
// text, unlike the "NULL" of a null pointer.
std::string hexDump(const uint8_t* data, uint64_t length, const char* fmt) {
    if (!data) return "NULL";
    std::string out;
    char buffer[4];
    for (uint64_t i = 0; i < length; ++i) {
        std::snprintf(buffer, sizeof(buffer), fmt, data[i]);
        out += buffer;
    }
    return out;
}

// The identifier generator's process-wide state; the lock keeps concurrent
// callers from reading a half-updated clock sequence or node.
struct UuidState {
    std::mutex lock;
    uint32_t callCounter = 0;
    uint16_t clockSequence = 0;
    uint8_t node[6] = {};
};

UuidState& uuidState() {
    static UuidState state;
    return state;
}

// Fills `out` with bytes drawn from MD5 digests of a record of counters,
// addresses and the monotonic clock, stirred with the destination's old content.
void randomBytes(UuidState& state, uint8_t* out, size_t length) {
    for (size_t offset = 0, loop = 0; offset < length; offset += 16, ++loop) {
        // The counter rises for each 16-byte block, so blocks drawn within one clock tick still
        // hash different records. The caller must hold the state's lock, because the counter
        // changes here.
        struct {
            uint32_t callCounter;
            uint32_t loop;
            uint64_t offset;
            const void* stateAddress;
            const void* outAddress;
            uint64_t cpuTimeUs;
            uint64_t wallMs;
        } record{++state.callCounter, static_cast<uint32_t>(loop), offset, &state, out,
                 SystemUtil::getCPUTimeInMicroseconds(), DateTime::currentTimeMillis()};
        const size_t count = length - offset < 16 ? length - offset : 16;
        uint8_t input[sizeof(record) + 16] = {};
        std::memcpy(input, &record, sizeof(record));
        std::memcpy(input + sizeof(record), out + offset, count);
        uint8_t digest[16];
        detail::md5(input, sizeof(input), digest);
        std::memcpy(out + offset, digest, count);
    }
}

}  // namespace

std::string StringUtil::bytes2HexString(const uint8_t* data, uint64_t length) {
    return hexDump(data, length, "%02X ");
}

std::string StringUtil::bytes2SimpleHexString(const uint8_t* data, uint64_t length) {
    return hexDump(data, length, "%02X");
}

std::string StringUtil::int2String(long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%ld", value);
    return buffer;
}

std::string StringUtil::long2String(int64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(value));
    return buffer;
}

std::vector<uint8_t> StringUtil::string2Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

long StringUtil::string2Int(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        i = 1;
    }
    // Unsigned arithmetic keeps overflow defined: "2147483648" comes out as -2147483648. "1a"
    // gives 1 * 10 + (97 - 48) = 59, and an empty text or a lone '-' gives 0.
    uint32_t value = 0;
    for (; i < text.size(); ++i) {
        value = value * 10u + static_cast<uint32_t>(static_cast<unsigned char>(text[i]) - '0');
    }
    const int32_t signedValue = static_cast<int32_t>(negative ? 0u - value : value);
    return static_cast<long>(signedValue);
}

// Any non-digit separates runs, so "v1.2.300" stores 1, 2 and 44, the last being 300 - 256.
// Entries of `out` beyond the returned count stay untouched.
uint8_t StringUtil::versionStr2Arr(const std::string& text, uint8_t* out, uint8_t maxCount) {
    if (!out) return 0;
    uint8_t count = 0;
    size_t i = 0;
    while (i < text.size() && count < maxCount) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        // The low 8 bits of the run's value, computed digit by digit so a run
        // of any length neither overflows nor throws.
        uint32_t low = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            low = (low * 10u + static_cast<uint32_t>(text[i] - '0')) & 0xFFu;
        }
        out[count++] = static_cast<uint8_t>(low);
    }
    return count;
}

std::string StringUtil::getUUIDString() {
    UuidState& state = uuidState();
    std::lock_guard<std::mutex> lock(state.lock);

    // 100-nanosecond intervals since 15 October 1582.
    const uint64_t timestamp = DateTime::currentTimeMillis() * 10000ull + 0x01B21DD213814000ull;

    uint8_t sequenceBytes[2];
    std::memcpy(sequenceBytes, &state.clockSequence, sizeof(sequenceBytes));
    // A fresh sequence is drawn for each identifier because the timestamp moves in whole
    // milliseconds: two calls within one millisecond share it, and the node too.
    randomBytes(state, sequenceBytes, sizeof(sequenceBytes));
    std::memcpy(&state.clockSequence, sequenceBytes, sizeof(sequenceBytes));
    ++state.clockSequence;

    static const uint8_t kZeroNode[6] = {};
    // All zeros means no node has been drawn yet. The bit set below keeps a drawn node from being
    // all zeros, so it is made once and kept for the life of the process.
    if (std::memcmp(state.node, kZeroNode, sizeof(kZeroNode)) == 0) {
        randomBytes(state, state.node, sizeof(state.node));
        state.node[0] |= 0x01;  // multicast bit: not a real hardware address
    }

    char buffer[64];
    // The time's low 32 bits come first, then the next 16, then the top 12 behind the version
    // digit 1. The sequence keeps 13 bits under 0x8000, so the fourth group runs from 8000 to
    // 9fff.
    std::snprintf(buffer, sizeof(buffer), "%08lx-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(timestamp & 0xFFFFFFFFull),
                  static_cast<unsigned>((timestamp >> 32) & 0xFFFF),
                  static_cast<unsigned>(((timestamp >> 48) & 0x0FFF) | 0x1000),
                  static_cast<unsigned>((state.clockSequence & 0x1FFF) | 0x8000), state.node[0],
                  state.node[1], state.node[2], state.node[3], state.node[4], state.node[5]);
    return buffer;
}

}  // namespace RV
