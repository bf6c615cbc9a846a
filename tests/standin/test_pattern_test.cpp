// The colour bars the media host streams for screen-grab tests: read back
// the way a player shows BT.601 video, each bar is its colour and the marker
// moves in the strip below them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "standin/test_pattern.h"

namespace {

using vlstandin::Rgb;

// BT.601 limited range back to RGB, as a renderer without colour description does.
Rgb rgbAt(const vlstandin::I420Picture& p, int x, int y) {
    const double Y = p.y()[y * p.width + x] - 16.0;
    const double U = p.u()[(y / 2) * (p.width / 2) + x / 2] - 128.0;
    const double V = p.v()[(y / 2) * (p.width / 2) + x / 2] - 128.0;
    auto clamp = [](double v) { return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v)))); };
    return {clamp(1.164 * Y + 1.596 * V), clamp(1.164 * Y - 0.392 * U - 0.813 * V), clamp(1.164 * Y + 2.017 * U)};
}

bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

TEST(ColourBars, EveryBarReadsBackAsItsColourAndTheMarkerMoves) {
    const int w = 640, h = 360;
    const auto picture = vlstandin::barsPicture(w, h, 0);
    const int top = vlstandin::barsHeight(h);
    for (int bar = 0; bar < vlstandin::kBarCount; ++bar) {
        // The middle of each bar, away from the chroma of its neighbours.
        const int x = bar * w / vlstandin::kBarCount + w / vlstandin::kBarCount / 2;
        const Rgb got = rgbAt(picture, x, top / 2);
        const Rgb want = vlstandin::kBarColours[bar];
        EXPECT_TRUE(near(got, want, 3)) << "bar " << bar << ": " << int(got.r) << "," << int(got.g) << ","
                                        << int(got.b);
    }
    const int stripY = top + (h - top) / 2;
    const int left0 = vlstandin::markerLeft(w, h, 0);
    const int left200 = vlstandin::markerLeft(w, h, 200);
    EXPECT_NE(left0, left200) << "two grabs 200 ms apart see the marker moved";
    EXPECT_TRUE(near(rgbAt(picture, left0 + 2, stripY), vlstandin::kMarkerColour, 3));
    const int away = left0 + (h - top) + 8 < w ? left0 + (h - top) + 8 : left0 - 8;
    EXPECT_TRUE(near(rgbAt(picture, away, stripY), vlstandin::kStripColour, 3));
    const auto later = vlstandin::barsPicture(w, h, 200);
    EXPECT_TRUE(near(rgbAt(later, left200 + 2, stripY), vlstandin::kMarkerColour, 3));
}

TEST(ColourBars, EveryPixelHoldsThePatternsColourThere) {
    // Each chroma sample covers the pixel at its even corner exactly.
    for (const auto& [w, h, pts] : {std::tuple{640, 360, 0u}, std::tuple{320, 180, 1234u}, std::tuple{1280, 720, 99u}}) {
        const auto picture = vlstandin::barsPicture(w, h, pts);
        const int top = vlstandin::barsHeight(h);
        const int left = vlstandin::markerLeft(w, h, pts);
        for (int y = 0; y < h; y += 2) {
            for (int x = 0; x < w; x += 2) {
                const Rgb want = y < top ? vlstandin::kBarColours[std::min(vlstandin::kBarCount - 1,
                                                                            x * vlstandin::kBarCount / w)]
                                 : x >= left && x < left + (h - top) ? vlstandin::kMarkerColour
                                                                     : vlstandin::kStripColour;
                const Rgb got = rgbAt(picture, x, y);
                ASSERT_TRUE(near(got, want, 3)) << w << "x" << h << " at " << x << "," << y;
            }
        }
    }
}

}  // namespace
