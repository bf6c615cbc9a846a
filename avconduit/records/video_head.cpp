/*
 * Encodes the full video head, but on decoding also accepts a shorter one that ends after stamps
 * or after the width and height.
 */
#include "avconduit/records/video_head.h"

namespace RVMediaLibrary {

void VideoHead::marshal(Pack& p) const {
    p << iFrameType << iEncodeType << iPts << iDts << iFrameId << iExtLen << iExt2Len;
    p.push_varstr32(ext);
    p.push_varstr32(ext2);
    p << stamps << iWidth << iHeight << header;
}

void VideoHead::unmarshal(Unpack& up) {
    up >> iFrameType >> iEncodeType >> iPts >> iDts >> iFrameId >> iExtLen >> iExt2Len;
    up.pop_varstr32(ext);
    up.pop_varstr32(ext2);
    up >> stamps;
    // With no bytes left, the head ends here without an error, and the sizes and header keep their
    // previous values. A single leftover byte is not an end, so reading goes on.
    if (up.error() || up.size() == 0) return;
    up >> iWidth >> iHeight;
    if (up.error() || up.size() == 0) return;
    up >> header;
}

}  // namespace RVMediaLibrary
