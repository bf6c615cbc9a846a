// The process-wide decode configuration media_engine_set_decode_config
// writes. Nothing else in the library reads it yet; it is kept for hosts
// and later readers.
//
// Threads: any thread; both fields are atomics.
#pragma once

#include <atomic>
#include <cstdint>

namespace RVMediaLibrary {

struct DecodeConfig {
    std::atomic<int32_t> value{0};
    std::atomic<bool> flag{false};
};

DecodeConfig& decodeConfig();

}  // namespace RVMediaLibrary
