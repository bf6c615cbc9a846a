// A deterministic moving picture, the same in every process: the stand-in
// media host encodes it live, and a receiver rebuilds the picture of any
// frame from its pts alone to compare what it decoded.
#pragma once

#include <cstdint>
#include <vector>

namespace vlstandin {

// One I420 picture, planes packed without padding (Y, then U, then V).
struct I420Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;
    uint8_t* y() { return bytes.data(); }
    uint8_t* u() { return bytes.data() + width * height; }
    uint8_t* v() { return u() + (width / 2) * (height / 2); }
    const uint8_t* y() const { return bytes.data(); }
    const uint8_t* u() const { return bytes.data() + width * height; }
    const uint8_t* v() const { return u() + (width / 2) * (height / 2); }
};

// The picture shown at `ptsMs`. Width and height must be even.
I420Picture patternPicture(int width, int height, uint32_t ptsMs);

// Colour bars for tests that read the picture back from the screen: eight
// full-intensity bars (white, yellow, cyan, green, magenta, red, blue, black)
// across the top five sixths, and below them a dark strip in which a white
// marker square moves with time, so two grabs a few hundred ms apart differ
// there and nowhere else. BT.601 limited range, as an H.264 stream without
// colour description is decoded and shown.
struct Rgb {
    uint8_t r, g, b;
};
constexpr int kBarCount = 8;
extern const Rgb kBarColours[kBarCount];
constexpr Rgb kStripColour{32, 32, 32};
constexpr Rgb kMarkerColour{255, 255, 255};
// Width and height must be even; bars fall on even columns when the width
// is a multiple of 16.
I420Picture barsPicture(int width, int height, uint32_t ptsMs);
// Rows [0, barsHeight) hold the bars; the strip is the rest.
int barsHeight(int height);
// The marker's left column at `ptsMs` (it is strip-high and square).
int markerLeft(int width, int height, uint32_t ptsMs);

// PSNR in dB of a luma plane against the pattern's (99 when identical).
double lumaPsnr(const I420Picture& reference, const uint8_t* y, int stride);

// A 48 kHz stereo sine of `hz`, interleaved, for the samples starting at `firstSample`.
// The host's tone: 1 kHz at 48000 Hz stereo.
constexpr int kSineHz = 1000;
std::vector<int16_t> sineSamples(uint64_t firstSample, int count, int hz = kSineHz);

}  // namespace vlstandin
