/*
 * Gathers request headers in a sorted map, renders them as one text block, and encodes strings
 * byte by byte for use in URLs. Header entries and rendering share the map, so the order of calls
 * decides which value a name ends up with. The two encoders keep no state and differ in the bytes
 * they leave alone and in how they write white space.
 */
#include "network/HttpHeader.h"

namespace {

struct DefaultHeader {
    const char* name;
    const char* value;
};

// Every request carries these unless the caller chose its own value.
constexpr DefaultHeader kDefaultHeaders[] = {
    {"User-Agent",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/80.0.4044.92 "
     "Safari/537.36"},
    {"Accept", "*/*"},
    {"Connection", "Keep-Alive"},
    {"Accept-Language", "zh-CN,zh;q=0.9"},
};

// Compares ranges instead of asking the locale, so bytes from 0x80 up never count as letters.
bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// White space of the "C" locale.
bool isCSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

void CHttpHeader::addHeader(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty()) {
        return;
    }
    m_headers.emplace(name, value);  // emplace keeps an existing entry: the first value wins
}

std::string& CHttpHeader::toString(std::string& out) {
    // Runs after the caller's additions, so a caller's "Accept" wins over the default. Once
    // rendered, the defaults occupy their names and a later addHeader for one is ignored.
    for (const auto& header : kDefaultHeaders) {
        addHeader(header.name, header.value);
    }
    out.clear();
    for (const auto& [name, value] : m_headers) {
        out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("\r\n");
    return out;
}

std::string urlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Worst case: every byte becomes three characters.
    out.reserve(text.size() * 3);
    for (char ch : text) {
        // Where char is signed, 0xE4 would be negative and index kHex out of range; unsigned, it
        // gives kHex[14] and kHex[4], "%E4".
        unsigned char c = static_cast<unsigned char>(ch);
        if (isAsciiAlnum(c)) {
            out.push_back(ch);
        } else if (isCSpace(c)) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string urlEncodePathSegment(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            // A space (0x20) becomes "%20" here, where urlEncode writes "+".
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}
