/*
 * Works in two passes: units() finds each start code and the span up to the next one, then
 * splitAccessUnits() reads the header of each span and groups the spans into pictures. Bytes ahead
 * of the first start code are dropped, and the last picture is closed after the loop.
 */
#include "standin/annexb_frames.h"

namespace vlstandin {

namespace {

struct Unit {
    size_t begin;    // the start code
    size_t payload;  // the header byte
    size_t end;
};

std::vector<Unit> units(const std::string& s) {
    std::vector<Unit> out;
    size_t i = 0;
    auto startCodeAt = [&](size_t at, size_t* length) {
        // A four-byte code 00 00 00 01 fails this test at its first zero, since the third byte is
        // 0, and passes the next one. It is so taken whole, and its leading zero is not left on
        // the unit before.
        if (at + 3 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1) {
            *length = 3;
            return true;
        }
        if (at + 4 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 0 && s[at + 3] == 1) {
            *length = 4;
            return true;
        }
        return false;
    };
    while (i < s.size()) {
        size_t codeLength = 0;
        if (!startCodeAt(i, &codeLength)) {
            ++i;
            continue;
        }
        Unit u{i, i + codeLength, s.size()};
        size_t j = u.payload;
        while (j < s.size()) {
            size_t next = 0;
            if (startCodeAt(j, &next)) break;
            ++j;
        }
        u.end = j;
        out.push_back(u);
        i = j;
    }
    return out;
}

}  // namespace

std::vector<AccessUnit> splitAccessUnits(const std::string& annexB, bool h265) {
    std::vector<AccessUnit> out;
    AccessUnit current;
    bool hasPicture = false;
    auto close = [&] {
        if (!current.bytes.empty()) out.push_back(current);
        current = AccessUnit();
        hasPicture = false;
    };
    for (const Unit& u : units(annexB)) {
        const size_t headerBytes = h265 ? 2 : 1;
        if (u.payload + headerBytes > u.end) continue;
        const auto header = static_cast<uint8_t>(annexB[u.payload]);
        // H.264 byte 0x65 & 0x1f gives 5, an IDR slice; H.265 byte 0x26 >> 1 gives 19, also an
        // IDR.
        const int type = h265 ? (header >> 1) & 0x3f : header & 0x1f;
        const bool vcl = h265 ? type <= 31 : (type >= 1 && type <= 5);
        // The top bit after the header marks a picture's first slice: H.265 has a flag there, and
        // H.264 codes macroblock 0 as a single 1 bit.
        const bool firstSlice = u.payload + headerBytes < u.end &&
                                (static_cast<uint8_t>(annexB[u.payload + headerBytes]) & 0x80) != 0;
        // Units that begin a picture's prefix: parameter sets, delimiters,
        // prefix SEI. A suffix SEI (H.265 type 40) stays with its picture.
        const bool prefix = h265 ? (type >= 32 && type <= 39) : (type == 6 || type == 7 || type == 8 || type == 9);
        // Without a picture in hand nothing is closed, so parameter sets gather in front of the
        // picture they precede.
        if ((vcl && firstSlice && hasPicture) || (prefix && hasPicture)) close();
        current.bytes.append(annexB, u.begin, u.end - u.begin);
        if (vcl) {
            hasPicture = true;
            if (h265 ? (type >= 16 && type <= 21) : type == 5) current.key = true;
        }
    }
    close();
    return out;
}

}  // namespace vlstandin
