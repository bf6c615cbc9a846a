/*
 * Computes the bytes a picture needs and the turn it gets, and reopens the encoder with the turned
 * sides when a job's size or rotation differs from the last one, which has to happen before that
 * job is encoded.
 */
#include "avconduit/encode/video_encode_job.h"

#include "keelbase/log.h"

namespace RVMediaLibrary {

// The range test relies on the enum values running from 1 to 5 without a gap.
bool isEncodablePixelFormat(int format) { return format >= kPixelABGR && format <= kPixelNV12; }

size_t pictureBytes(int format, int stride, int width, int height) {
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) return 0;
    if (stride < width || stride > kMaxPictureSide * 4) return 0;
    const size_t s = static_cast<size_t>(stride);
    const size_t h = static_cast<size_t>(height);
    // Stride 5 and height 3 give 2 * 3 * 2 = 12 chroma bytes, so I420 needs 15 + 12 = 27.
    const size_t chroma = 2 * ((s + 1) / 2) * ((h + 1) / 2);
    switch (format) {
        case kPixelABGR: return s * 4 * h;
        case kPixelRGB24: return s * 3 * h;
        case kPixelI420:
        case kPixelNV12:
        case kPixelNV21: return s * h + chroma;
        default: return 0;
    }
}

int effectiveRotation(int rotation) {
    int r = rotation % 360;
    if (r < 0) r += 360;
    if (r == 0 || r == 180 || r == 270) return r;
    return 90;
}

void IVideoEncoder::restartEncoderIfNeed(VideoNeedEncodeData& job) {
    if (job.width == m_curWidth && job.height == m_curHeight && job.rotation == m_curRotation) return;
    close();
    const int turned = effectiveRotation(job.rotation);
    if (turned == 0 || turned == 180) {
        init(job.width, job.height, job.format);
    } else {
        // A quarter turn swaps the sides: 640 x 480 at 90 degrees opens as 480 x 640.
        init(job.height, job.width, job.format);
    }
    RV::Log::log("RV_CODEC", RV::LOG_LEVEL_INFO, "restartEncoderIfNeed new: %d*%d %d, old: %d*%d %d ",
                 job.width, job.height, job.rotation, m_curWidth, m_curHeight, m_curRotation);
    m_curWidth = job.width;
    m_curHeight = job.height;
    m_curRotation = job.rotation;
}

}  // namespace RVMediaLibrary
