// The renderer's geometry and timing records: the letterbox of a frame inside
// the drawable, the UV crop of decoder padding, and the per-frame timing
// handed over with a decoded frame and reported back after presenting.
#pragma once

#include <cstdint>

namespace vlplayer {

struct VideoPresentMetrics {
    int64_t transmissionDelayMs = 0;
    double decodeMs = 0;
    int64_t handoffTimeNs = 0;  // steady clock
    int32_t width = 0;
    int32_t height = 0;
    bool keyFrame = false;
    double handoffToPresentMs = 0;  // written by the renderer
    int32_t backlog = 0;
    double renderMs = 0;  // written by the renderer
};

struct VideoRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool operator==(const VideoRect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};

// The picture's size inside a cw x ch target, aspect kept: width-bound when
// the frame is wider than the target, else (equal aspects included)
// height-bound. Single-precision, rounded by +0.5 and truncation, so the
// input mapping and the drawing agree to the pixel.
inline void fitAspect(int fw, int fh, int cw, int ch, int* w, int* h) {
    const float aspect = static_cast<float>(fw) / static_cast<float>(fh);
    if (aspect > static_cast<float>(cw) / static_cast<float>(ch)) {
        *w = cw;
        *h = static_cast<int>(static_cast<float>(cw) / aspect + 0.5f);
    } else {
        *h = ch;
        *w = static_cast<int>(static_cast<float>(ch) * aspect + 0.5f);
    }
}

// The letterbox rectangle in canvas pixels; the whole canvas without a frame
// size. Margins by integer division, the odd pixel to the rectangle.
inline VideoRect letterboxRect(int fw, int fh, int cw, int ch) {
    if (fw <= 0 || fh <= 0 || cw <= 0 || ch <= 0) return VideoRect{0, 0, cw, ch};
    int w = 0, h = 0;
    fitAspect(fw, fh, cw, ch, &w, &h);
    const int left = (cw - w) / 2;
    const int top = (ch - h) / 2;
    return VideoRect{left, top, cw - left, ch - top};
}

// The valid part of a texture holding decoder padding: content / texture,
// and 1 for anything outside (0, 1] (a frame larger than its texture).
inline float uvCropScale(int content, int texture) {
    if (texture == 0 || content <= 0) return 1.0f;
    const float s = static_cast<float>(content) / static_cast<float>(texture);
    return (s > 0.0f && s <= 1.0f) ? s : 1.0f;
}

}  // namespace vlplayer
