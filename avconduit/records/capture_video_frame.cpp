/*
 * Encodes and decodes the picture description in three runs: the fields before extra, extra with
 * its own length, then the crop and trailing values. Nothing on the wire names a field, so both
 * methods must change together.
 */
#include "avconduit/records/capture_video_frame.h"

namespace RVMediaLibrary {

void CaptureVideoFrame::marshal(Pack& p) const {
    p << frameKind << pixelFormat << stride << width << height << rotation << reserved7
      << textureFlag << timestamp << mirror;
    p.push_varstr32(extra);
    p << cropLeft << cropTop << cropRight << cropBottom << reserved15 << passA << passB;
}

void CaptureVideoFrame::unmarshal(Unpack& up) {
    up >> frameKind >> pixelFormat >> stride >> width >> height >> rotation >> reserved7 >>
        textureFlag >> timestamp >> mirror;
    up.pop_varstr32(extra);
    up >> cropLeft >> cropTop >> cropRight >> cropBottom >> reserved15 >> passA >> passB;
}

}  // namespace RVMediaLibrary
