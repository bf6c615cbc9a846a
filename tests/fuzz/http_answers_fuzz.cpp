// Answer bodies of the service's API through their parsers. The first byte
// picks the parser, the rest is the body.
#include <cstdint>
#include <string>

#include "common/json_file.h"
#include "http_biz/parsedata.h"

namespace {

// The record type is deduced from the parser's own signature, so any function of the form
// bool(const std::string&, Record&) fits. Each call starts from a fresh record, and the result is
// dropped because a refused body is a normal outcome.
template <typename Record>
void parseWith(bool (*parser)(const std::string&, Record&), const std::string& body) {
    Record record;
    (void)parser(body, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The modulus must equal the number of cases, or some parsers are never picked. A first byte
    // of 20 gives 20 % 18 = 2, the home list.
    switch (data[0] % 18) {
        case 0: parseWith(parseConfigs, body); break;
        case 1: parseWith(parseAuthLogin, body); break;
        case 2: parseWith(parseHomeList, body); break;
        case 3: parseWith(parseGameList, body); break;
        case 4: parseWith(parseGamesSearch, body); break;
        case 5: parseWith(parseGamesDetail, body); break;
        case 6: parseWith(parseGamesCategory, body); break;
        case 7: parseWith(parseHotSearchList, body); break;
        case 8: parseWith(parseUserInfoIsVip, body); break;
        case 9: parseWith(parseUserInfoSimple, body); break;
        case 10: parseWith(parseArchiveList, body); break;
        case 11: parseWith(parseConfigsProxyList, body); break;
        case 12: parseWith(parseConfigsBestProxyList, body); break;
        case 13: parseWith(parseLastVersion, body); break;
        case 14: parseWith(parseFeedbackQueryType, body); break;
        case 15: parseWith(parseGenUploadUrls, body); break;
        case 16: parseWith(parseHoldGameInfo, body); break;
        // parseBaseParam takes a parsed document instead of text, so it cannot go through
        // parseWith and runs only when the text parsed.
        case 17: {
            Json::Value root;
            RESULT_BASE_PARAM base;
            if (utils::parseJsonText(body, root)) (void)parseBaseParam(root, base);
            break;
        }
    }
    return 0;
}
