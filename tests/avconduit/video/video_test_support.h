// Fixtures for the soft decoder: H.264 streams that the ffmpeg CLI encodes
// with libx264 at test time (with the source pictures beside them), the
// stream cut into the frames the receive path delivers, libavcodec's own
// decode of the same bytes, and picture comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_data_dir.h"

namespace RVMediaLibrary {
struct VideoDecodedData;
}

namespace vdectest {

using Bytes = std::vector<uint8_t>;

// One frame as the receive path hands it on: 7 parameter sets, 4 key frame,
// 1 other picture.
struct StreamFrame {
    int type = 1;
    Bytes bytes;
};

// Visible planes of one I420 picture, rows packed.
struct Picture {
    int width = 0;
    int height = 0;
    Bytes y, u, v;
    bool operator==(const Picture& o) const {
        return width == o.width && height == o.height && y == o.y && u == o.u && v == o.v;
    }
};

struct EncodedStream {
    Bytes annexB;
    std::vector<Picture> source;  // the encoder's input, as I420
    int width = 0;
    int height = 0;
};

struct StreamSpec {
    int width = 64;
    int height = 48;
    int frames = 30;
    int gop = 250;
    std::string pixFmt = "yuv420p";
};

// Encodes the moving test pattern with libx264 (zerolatency, no B-frames).
EncodedStream encodeStream(vltest::TempDir& dir, const std::string& name, const StreamSpec& spec);

// The stream's access units as frames. With separateParameterSets an IDR's
// parameter sets (and SEI) become a frame of their own (type 7) before it;
// otherwise they ride in the key frame.
std::vector<StreamFrame> cutFrames(const Bytes& annexB, bool separateParameterSets);

// libavcodec's "h264" decoder, single-threaded, fed the same packets, every
// picture converted to I420 only when it is not already.
std::vector<Picture> referenceDecode(const std::vector<StreamFrame>& frames);

Picture copyPicture(const RVMediaLibrary::VideoDecodedData& decoded);

// PSNR of one plane in dB (99 for identical planes).
double psnr(const Bytes& a, const Bytes& b);

}  // namespace vdectest
