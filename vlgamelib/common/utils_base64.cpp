/*
 * Converts between bytes and Base64 text cut into lines. Encoding builds the whole unbroken text
 * first and cuts it afterwards; decoding shifts six bits per character into an accumulator and
 * emits three bytes after every fourth one, so line breaks may fall anywhere. Both directions must
 * agree on the alphabet order, held once in kAlphabet and once in decodeChar.
 */
#include "common/utils_base64.h"

#include <cstdint>

namespace utils {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineChars = 64;

int decodeChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
    std::string plain;
    plain.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        plain += kAlphabet[(v >> 18) & 63];
        plain += kAlphabet[(v >> 12) & 63];
        plain += kAlphabet[(v >> 6) & 63];
        plain += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    // One or two bytes remain, and the absent ones count as zero bits. A lone byte 0x4D gives v =
    // 0x4D0000, indices 19 and 16, hence "TQ==".
    if (rest > 0) {
        uint32_t v = uint32_t{p[i]} << 16;
        if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
        plain += kAlphabet[(v >> 18) & 63];
        plain += kAlphabet[(v >> 12) & 63];
        plain += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        plain += '=';
    }

    std::string out;
    out.reserve(plain.size() + (plain.size() / kLineChars + 1) * 2);
    for (size_t pos = 0; pos < plain.size(); pos += kLineChars) {
        out.append(plain, pos, kLineChars);
        out += "\r\n";
    }
    return out;
}

bool base64Decode(const std::string& text, std::string* bytes) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    size_t count = 0;    // data characters seen
    size_t padding = 0;  // '=' seen
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        int v = decodeChar(c);
        if (v < 0 || padding > 0) return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        ++count;
        if (count % 4 == 0) {
            out += static_cast<char>((acc >> 16) & 0xFF);
            out += static_cast<char>((acc >> 8) & 0xFF);
            out += static_cast<char>(acc & 0xFF);
            acc = 0;
        }
    }
    // A single leftover character holds six bits, too few for a byte.
    size_t tail = count % 4;
    // Whole quads only, as every encoder in this layout writes them.
    if (tail == 1 || padding > 2 || (tail + padding) % 4 != 0) return false;
    // Two characters carry 12 bits, the low 4 being filler; three carry 18 with 2 of filler, which
    // the shifts drop. "TQ" gives 19 * 64 + 16 = 1232, and 1232 >> 4 is 0x4D.
    if (tail == 2) {
        out += static_cast<char>((acc >> 4) & 0xFF);
    } else if (tail == 3) {
        out += static_cast<char>((acc >> 10) & 0xFF);
        out += static_cast<char>((acc >> 2) & 0xFF);
    }
    // Reached only on success, so a failed decode leaves the caller's string untouched; a null
    // pointer merely checks the text.
    if (bytes) *bytes = std::move(out);
    return true;
}

}  // namespace utils
