// Base64 in the layout the service's peers and the stored token file use: the
// standard alphabet with '=' padding, cut into lines of 64 characters, every
// line (the last included) ended by CR LF.
#pragma once

#include <string>

namespace utils {

// Encodes the bytes; "" for empty input.
std::string base64Encode(const std::string& bytes);

// Decodes text in the layout above (CR, LF, space and tab are skipped). False
// on any other character, on '=' before the end, or on missing padding.
bool base64Decode(const std::string& text, std::string* bytes);

}  // namespace utils
