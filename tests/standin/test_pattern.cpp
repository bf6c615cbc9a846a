/*
 * Computes synthetic I420 pictures and sine samples purely from the arguments, with no state kept
 * between calls, so two processes given the same size and timestamp get the same bytes.
 * patternPicture makes the smooth picture whose luma lumaPsnr can compare with a decoded plane.
 * barsPicture takes its layout from barsHeight and markerLeft, which callers can also ask for to
 * know where the bars end and the marker stands.
 */
#include "standin/test_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vlstandin {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

I420Picture patternPicture(int width, int height, uint32_t ptsMs) {
    I420Picture p;
    p.width = width;
    p.height = height;
    p.bytes.resize(static_cast<size_t>(width) * height * 3 / 2);
    // Smooth bands that drift with time plus a bright square that moves: an
    // encoder keeps them well above 35 dB, and two frames a few ms apart differ.
    const int shift = static_cast<int>(ptsMs / 8);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double band = std::sin((x + shift) * 2 * kPi / 64.0) * std::cos(y * 2 * kPi / 96.0);
            // band stays within -1..1, so luma stays within 48..208: it cannot wrap in the byte,
            // and the square at 235 is brighter than any band.
            p.y()[y * width + x] = static_cast<uint8_t>(128 + 80 * band);
        }
    }
    const int side = std::max(8, std::min(width, height) / 6) & ~1;
    // At least 1, because both spans are divisors below, and a picture no larger than the square
    // would give zero or less.
    const int spanX = std::max(1, width - side);
    const int spanY = std::max(1, height - side);
    // At 640x360 and 800 ms, shift is 100 and side 60, so the square starts at 300 % 580 = 300
    // across and 200 % 300 = 200 down.
    const int bx = (shift * 3) % spanX;
    const int by = (shift * 2) % spanY;
    for (int y = by; y < by + side && y < height; ++y) {
        for (int x = bx; x < bx + side && x < width; ++x) p.y()[y * width + x] = 235;
    }
    const int cw = width / 2;
    const int ch = height / 2;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            // Chroma ignores time: U climbs from 96 towards 160 left to right, V falls from 160
            // towards 96 top to bottom.
            p.u()[y * cw + x] = static_cast<uint8_t>(96 + (x * 64) / (cw ? cw : 1));
            p.v()[y * cw + x] = static_cast<uint8_t>(160 - (y * 64) / (ch ? ch : 1));
        }
    }
    return p;
}

const Rgb kBarColours[kBarCount] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

namespace {
// BT.601 limited range: Y in 16..235, U and V in 16..240.
uint8_t lumaOf(Rgb c) { return static_cast<uint8_t>(std::lround(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255)); }
// The three weights add up to zero here and in crOf, so any grey gives exactly 128; pure blue
// gives 240 and yellow 16.
uint8_t cbOf(Rgb c) { return static_cast<uint8_t>(std::lround(128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255)); }
uint8_t crOf(Rgb c) { return static_cast<uint8_t>(std::lround(128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255)); }
}  // namespace

// Rounded down to an even row so that no chroma sample straddles bars and strip: 360 gives 300,
// 100 gives 82 rather than 83.
int barsHeight(int height) { return (height * 5 / 6) & ~1; }

int markerLeft(int width, int height, uint32_t ptsMs) {
    const int side = (height - barsHeight(height)) & ~1;
    // At 640x360 the span is 580, so 200 ms gives 200 * 580 / 4000 = 29, made even as 28. The
    // product is 64-bit because 32 bits would overflow after about two hours of timestamps.
    const int span = std::max(2, width - side);
    // One full sweep every four seconds, on even columns.
    return static_cast<int>((uint64_t(ptsMs) * uint64_t(span) / 4000) % uint64_t(span)) & ~1;
}

I420Picture barsPicture(int width, int height, uint32_t ptsMs) {
    I420Picture p;
    p.width = width;
    p.height = height;
    p.bytes.resize(static_cast<size_t>(width) * height * 3 / 2);
    const int top = barsHeight(height);
    const int left = markerLeft(width, height, ptsMs);
    const int side = height - top;
    auto colourAt = [&](int x, int y) -> Rgb {
        if (y < top) return kBarColours[std::min(kBarCount - 1, x * kBarCount / width)];
        return x >= left && x < left + side ? kMarkerColour : kStripColour;
    };
    // Every row above `top` is the same, and every row below: each plane's
    // two rows are worked out once and copied (the stand-in host makes a
    // picture per frame, 30 a second, beside the client under test).
    const int cw = width / 2;
    // These point into p.bytes, which is already at full size; resizing it during the loops would
    // leave them dangling.
    const uint8_t* rows[2] = {nullptr, nullptr};
    for (int y = 0; y < height; ++y) {
        uint8_t* row = p.y() + static_cast<size_t>(y) * width;
        // A reference to the slot, so assigning `same` below records this row for the later ones
        // of its kind.
        const uint8_t*& same = rows[y < top ? 0 : 1];
        if (same) {
            std::memcpy(row, same, width);
            continue;
        }
        for (int x = 0; x < width; ++x) row[x] = lumaOf(colourAt(x, y));
        same = row;
    }
    const uint8_t* uRows[2] = {nullptr, nullptr};
    const uint8_t* vRows[2] = {nullptr, nullptr};
    for (int y = 0; y < height / 2; ++y) {
        uint8_t* u = p.u() + static_cast<size_t>(y) * cw;
        uint8_t* v = p.v() + static_cast<size_t>(y) * cw;
        // Chroma row y covers luma rows 2y and 2y + 1, and with top even both lie on the same side
        // of it.
        const int kind = 2 * y < top ? 0 : 1;
        if (uRows[kind]) {
            std::memcpy(u, uRows[kind], cw);
            std::memcpy(v, vRows[kind], cw);
            continue;
        }
        for (int x = 0; x < cw; ++x) {
            const Rgb c = colourAt(2 * x, 2 * y);
            u[x] = cbOf(c);
            v[x] = crOf(c);
        }
        uRows[kind] = u;
        vRows[kind] = v;
    }
    return p;
}

// `y` may have padded rows, hence its own stride, while the reference is packed. An error of 5 on
// every pixel gives a mean square of 25, about 34.2 dB.
double lumaPsnr(const I420Picture& reference, const uint8_t* y, int stride) {
    double sum = 0;
    for (int row = 0; row < reference.height; ++row) {
        for (int x = 0; x < reference.width; ++x) {
            const double d = double(reference.y()[row * reference.width + x]) - y[row * stride + x];
            sum += d * d;
        }
    }
    const double mse = sum / (double(reference.width) * reference.height);
    if (mse <= 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<int16_t> sineSamples(uint64_t firstSample, int count, int hz) {
    std::vector<int16_t> out(static_cast<size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
        // Phase comes from the absolute sample index, so blocks requested one after another join
        // without a jump. `count` is per channel; the result holds twice as many values.
        const double t = double(firstSample + static_cast<uint64_t>(i)) / 48000.0;
        const auto s = static_cast<int16_t>(12000 * std::sin(2 * kPi * hz * t));
        out[2 * i] = s;
        out[2 * i + 1] = s;
    }
    return out;
}

}  // namespace vlstandin
