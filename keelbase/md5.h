// MD5 (RFC 1321), used only to stir the identifier generator's random bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace RV {
namespace detail {

void md5(const void* data, size_t length, uint8_t digest[16]);

}  // namespace detail
}  // namespace RV
