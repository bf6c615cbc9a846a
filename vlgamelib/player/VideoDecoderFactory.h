// Chooses the decoding back end for a configuration.
#pragma once

#include <memory>

#include "player/decoder_types.h"

namespace vlplayer {

class VideoDecoderFactory {
public:
    // Null for codecs other than H.264 and HEVC.
    static std::unique_ptr<IVideoDecoder> createDecoder(const DecoderConfig& config);
};

}  // namespace vlplayer
