#include "network/loggable_url.h"

namespace {

// The path of the SMS-code request; the segment after it is the phone number.
constexpr char kPhonePath[] = "auth/smscode2/";
constexpr size_t kVisibleDigits = 4;

}  // namespace

std::string loggableUrl(const std::string& url) {
    std::string out = url.substr(0, url.find_first_of("?#"));
    const std::string phonePath = kPhonePath;
    for (size_t at = out.find(phonePath); at != std::string::npos; at = out.find(phonePath, at + 1)) {
        if (at > 0 && out[at - 1] != '/') {
            continue;  // "xauth/smscode2/" is another path
        }
        const size_t begin = at + phonePath.size();
        size_t end = out.find('/', begin);
        if (end == std::string::npos) {
            end = out.size();
        }
        const size_t length = end - begin;
        const size_t masked = length > kVisibleDigits ? length - kVisibleDigits : length;
        out.replace(begin, masked, masked, '*');
    }
    return out;
}
