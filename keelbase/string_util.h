// Static text helpers: hex dumps, number texts, version arrays, identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keelbase/keelbase_export.h"

namespace RV {

class KEELBASE_API StringUtil {
public:
    // "%02X " per byte; "NULL" for a null pointer.
    static std::string bytes2HexString(const uint8_t* data, uint64_t length);
    // "%02X" per byte; "NULL" for a null pointer.
    static std::string bytes2SimpleHexString(const uint8_t* data, uint64_t length);
    static std::string int2String(long value);
    static std::string long2String(int64_t value);
    // One byte per character, no hex decoding.
    static std::vector<uint8_t> string2Bytes(const std::string& text);
    // Leading '-' negates; every other character counts as (c - '0'), wrapping.
    static long string2Int(const std::string& text);
    // Stores the low 8 bits of each run of decimal digits, left to right, at
    // most maxCount of them; returns how many were stored.
    static uint8_t versionStr2Arr(const std::string& text, uint8_t* out, uint8_t maxCount);
    // A version-1 identifier in the RFC 4122 text layout, lower-case hex.
    static std::string getUUIDString();
};

}  // namespace RV
