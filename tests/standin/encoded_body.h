// Answer bodies in an HTTP content encoding ("gzip", or "deflate", which HTTP
// means as the zlib format), made with zlib, for replies sent with a
// Content-Encoding header (Reply::encoded). zeroBomb makes a compression bomb:
// zeros that deflate about a thousand to one, so a few hundred kilobytes on
// the wire become hundreds of megabytes once decoded.
#pragma once

#include <cstdint>
#include <string>

namespace standin {

// `plain` in the encoding; empty for an encoding other than gzip or deflate.
std::string encodeBody(const std::string& plain, const std::string& encoding);
// `inflatedBytes` zero bytes in the encoding, made a megabyte at a time.
std::string zeroBomb(uint64_t inflatedBytes, const std::string& encoding = "gzip");

}  // namespace standin
