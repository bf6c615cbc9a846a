// One picture on its way to the video encoder, and the encoder interface the
// video encode engine drives. A job is made on the pushing thread and read on
// the encode loop only; it is not shared while it changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "avconduit/records/encoded_frame_records.h"

namespace RVMediaLibrary {

// Pixel formats a job may carry.
enum VideoPixelFormat : int {
    kPixelABGR = 1,
    kPixelI420 = 2,
    kPixelNV21 = 3,
    kPixelRGB24 = 4,
    kPixelNV12 = 5,
};

bool isEncodablePixelFormat(int format);
// The bytes one picture of this format takes with a row stride of `stride`
// pixels (chroma planes rounded up for odd sizes); 0 for an unknown format or
// a size out of range.
size_t pictureBytes(int format, int stride, int width, int height);

// Pictures larger than this on either side are refused before any copy.
constexpr int kMaxPictureSide = 8192;

struct VideoNeedEncodeData {
    std::vector<uint8_t> data;  // empty for a texture push
    int stride = 0;             // pixels per row of the source
    int width = 0;
    int height = 0;
    int format = 0;
    int rotation = 0;  // degrees
    int textureFlag = -1;
    int mirror = 0;
    uint32_t passA = 0;
    uint32_t passB = 0;
    bool hasCrop = false;
    int32_t crop[4] = {0, 0, 0, 0};
    std::map<uint64_t, uint64_t> attrs;  // key 1: the picture's timestamp in ms
};

typedef void (*EncodedVideoHandler)(MIEPushEncodedVideoData& frame, void* user);

// Slot order matters to code that holds an encoder through this base.
class IVideoEncoder {
public:
    virtual ~IVideoEncoder() = default;
    virtual void start() = 0;
    virtual void close() = 0;
    virtual void encode(VideoNeedEncodeData& job) = 0;
    virtual int init(int width, int height, int format) = 0;
    virtual void setBitrate(int bitsPerSecond) = 0;
    virtual void ForceKeyFrame() = 0;
    virtual void restartEncoderIfNeed(VideoNeedEncodeData& job);
    virtual void setBitRateRange(int minBps, int maxBps) = 0;
    virtual void reserved() {}

    void setFps(int fps) { m_fps = fps; }
    void setKeyFrameInterval(int seconds) { m_keyFrameIntervalS = seconds; }

protected:
    int m_fps = 30;
    int m_keyFrameIntervalS = 3;
    int m_curWidth = 0;  // encode thread
    int m_curHeight = 0;
    int m_curRotation = 0;
};

// 0, 90, 180 or 270: how far (clockwise) a picture is turned for `rotation`
// degrees. Values 360 apart name one turn: -90 is 270, not a quarter turn the
// other way, and a multiple of 180 never swaps the sides the encoder was
// opened with. Any value that is not a multiple of 90 is taken as 90.
int effectiveRotation(int rotation);

}  // namespace RVMediaLibrary
