// One undecoded video packet as the receive path hands it to the decoder
// manager: the payload bytes (Annex-B or 4-byte length-prefixed NAL units),
// the presentation timestamp and what the media library reported with it.
//
// The receive path hands frames out through a shared pointer whose deleter
// gives the frame and its payload capacity back to a pool (payload_pool.h), so
// steady streaming allocates nothing per packet.
#pragma once

#include <cstdint>
#include <vector>

namespace vlplayer {

struct RawVideoFrame {
    std::vector<uint8_t> payload;
    int64_t pts = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t frameType = 0;
    int32_t format = 0;  // the media library's codec code: 7 H.264, 8 H.265
};

}  // namespace vlplayer
