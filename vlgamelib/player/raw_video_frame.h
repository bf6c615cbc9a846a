// One undecoded video packet as the receive path hands it to the decoder
// manager: Annex-B payload bytes and the presentation timestamp.
#pragma once

#include <cstdint>
#include <vector>

namespace vlplayer {

struct RawVideoFrame {
    std::vector<uint8_t> payload;
    int64_t pts = 0;
};

}  // namespace vlplayer
