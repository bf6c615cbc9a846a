// Real encoded streams for the decoder tests, fuzz seeds and benchmarks:
// the ffmpeg CLI encodes a test pattern at test time (libx264 / libx265),
// next to the raw source pictures and the CLI's own decode of the stream.
// Files are cached in one folder per build and written atomically, so
// parallel test processes share them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace decodetest {

using Bytes = std::vector<uint8_t>;

struct FixtureSpec {
    std::string name;
    std::string encoder = "libx264";  // or libx265
    int width = 320;
    int height = 180;
    int fps = 30;
    int frames = 20;
    int gop = 10;
    std::string pixFmt = "yuv420p";
    int slices = 0;  // H.264 slices per picture (0: encoder default)
};

struct Fixture {
    FixtureSpec spec;
    std::vector<Bytes> packets;  // access units, Annex-B
    Bytes source;                // raw source pictures, spec.pixFmt, packed planes
    Bytes cliDecode;             // the ffmpeg CLI's decode, spec.pixFmt, packed planes
    size_t pictureBytes = 0;     // one raw picture in spec.pixFmt
};

// The cached fixture (made on first use). Fails the current test on error.
const Fixture& fixture(const FixtureSpec& spec);

// Common fixtures.
FixtureSpec h264Small();      // 320x180 yuv420p
FixtureSpec h2641080p60();    // 1920x1080 60 fps zerolatency, 4 slices
FixtureSpec hevcMain();       // 320x180 yuv420p
FixtureSpec hevc444();        // 320x180 yuv444p (Rext)
FixtureSpec h264422();        // 320x180 yuv422p (High 4:2:2)
FixtureSpec h264Large();      // 640x360 yuv420p, for the size change

// PSNR in dB of two equal-length byte planes (99 when identical).
double psnr(const uint8_t* a, const uint8_t* b, size_t n);

// The fuzz/replay format: one byte codec selector (even H.264, odd HEVC),
// then packets each as a 4-byte big-endian length and its bytes.
Bytes lengthPrefixed(bool hevc, const std::vector<Bytes>& packets);

}  // namespace decodetest
