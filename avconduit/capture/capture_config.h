// The packed configuration of a camera start with a configuration: six
// unsigned 32-bit fields, little-endian, 24 bytes and nothing else.
//
// Threads: a plain value.
#pragma once

#include <cstdint>

#include "avconduit/avconduit_export.h"
#include "avconduit/mediasox/marshallable.h"

namespace RVMediaLibrary {

struct AVCONDUIT_API CaptureConfig : public rvtransfer::mediaSox::Marshallable {
    uint32_t width = 0;      // target width in pixels
    uint32_t height = 0;     // target height in pixels
    uint32_t fps = 0;        // frame rate asked of the camera
    uint32_t landscape = 0;  // fit-XY only: 1 = larger side horizontal
    uint32_t fitXY = 0;      // non-zero: fit-XY mode; 0: crop mode
    uint32_t reserved = 0;   // the camera's unused option

    void marshal(rvtransfer::mediaSox::Pack& p) const override;
    void unmarshal(rvtransfer::mediaSox::Unpack& up) override;
};

}  // namespace RVMediaLibrary
