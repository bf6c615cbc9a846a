/*
 * Writes and reads the six fields in one order, which both methods must share for values to
 * survive a round trip.
 */
#include "avconduit/capture/capture_config.h"

namespace RVMediaLibrary {

void CaptureConfig::marshal(rvtransfer::mediaSox::Pack& p) const {
    p << width << height << fps << landscape << fitXY << reserved;
}

void CaptureConfig::unmarshal(rvtransfer::mediaSox::Unpack& up) {
    up >> width >> height >> fps >> landscape >> fitXY >> reserved;
}

}  // namespace RVMediaLibrary
