/*
 * Computes sizes, positions, ratios and frame rates for the play window from plain values, and
 * answers one hardware question from the decode switches and probes. Results come back as values
 * or through out parameters, so the caller applies them. Bad input yields an outcome, a fallback
 * or a clamp.
 */
#include "form/play_geometry.h"

#include <algorithm>
#include <cmath>

#include "common/app_config.h"
#include "common/video_decode_caps.h"

namespace playgeom {

RatioResult computeRatios(int videoWidth, int videoHeight, int decodedWidth, int decodedHeight, bool desktopKnown,
                          int desktopWidth, int desktopHeight) {
    RatioResult r;
    if (videoWidth <= 0 || videoHeight <= 0) {
        r.outcome = RatioOutcome::RectInvalid;
        return r;
    }
    if (decodedWidth <= 0 || decodedHeight <= 0) {
        // Until the first frame the desktop size is still recorded, so the
        // mouse path can tell when the layout becomes usable.
        r.outcome = RatioOutcome::NoDecodedSize;
        r.desktopUpdated = true;
        r.desktopWidth = desktopKnown ? desktopWidth : -1;
        r.desktopHeight = desktopKnown ? desktopHeight : -1;
        return r;
    }
    // Before any desktop size is known, the decoded frame's size stands in. A 1920 x 1080 desktop
    // in a 960 x 540 picture gives ratios of 2 and 2; in a picture 160 wide, cx would be 12 and is
    // rejected.
    const int dw = desktopKnown ? desktopWidth : decodedWidth;
    const int dh = desktopKnown ? desktopHeight : decodedHeight;
    r.desktopUpdated = true;
    r.desktopWidth = dw;
    r.desktopHeight = dh;
    const float cx = static_cast<float>(dw) / static_cast<float>(videoWidth);
    const float cy = static_cast<float>(dh) / static_cast<float>(videoHeight);
    if (cx <= 0.0f || cy <= 0.0f || cx > kMaxRatio || cy > kMaxRatio) {
        r.outcome = RatioOutcome::OutOfRange;
        r.cx = cx;  // reported in the warning; the caller stores 0
        r.cy = cy;
        return r;
    }
    r.cx = cx;
    r.cy = cy;
    return r;
}

bool cloudDesktopSize(int requestedWidth, int requestedHeight, int configuredWidth, int configuredHeight, int* width,
                      int* height) {
    int w = requestedWidth;
    int h = requestedHeight;
    // The pair is replaced as a whole: a request of 1920 x 0 with 1280 x 720 configured gives 1280
    // x 720, not a mix.
    if (w <= 0 || h <= 0) {
        w = configuredWidth;
        h = configuredHeight;
    }
    *width = w;
    *height = h;
    return w > 0 && h > 0;
}

QPoint centredPosition(const QRect& a, const QSize& window) {
    // In a 1920-wide area at 0, a 1280-wide window gets x = 320. One 2000 wide gets min(-40, -80)
    // = -80, which the outer max raises to 0.
    const int x = std::max(a.left(), std::min(a.left() + (a.width() - window.width()) / 2,
                                              a.left() + a.width() - window.width()));
    const int y = std::max(a.top(), std::min(a.top() + (a.height() - window.height()) / 2,
                                             a.top() + a.height() - window.height()));
    return {x, y};
}

WindowFit fitWindow(const QSize& streamPixels, double dpr, const QSize& minimum, const QSize& room) {
    const double scale = dpr > 0.0 ? dpr : 1.0;
    const QSize logical(static_cast<int>(std::lround(streamPixels.width() / scale)),
                        static_cast<int>(std::lround(streamPixels.height() / scale)));
    WindowFit fit;
    // The minimum is cut to the room first, so the final cut cannot push the size below it. 2560 x
    // 1440 at dpr 1.5 becomes 1707 x 960, and a room of 1536 x 824 reduces that to 1536 x 824. An
    // empty room sets no limit.
    fit.minimum = room.isEmpty() ? minimum : minimum.boundedTo(room);
    fit.size = logical.expandedTo(fit.minimum);
    if (!room.isEmpty()) fit.size = fit.size.boundedTo(room);
    return fit;
}

int fpsCap(int maxFps, int configuredFps) {
    if (maxFps > 0) return maxFps;
    return configuredFps > 0 ? configuredFps : kDefaultFps;
}

FpsAdvice adviseFps(int maxFps, int configuredFps, int streamFps, int advisedFps) {
    FpsAdvice a;
    a.cap = fpsCap(maxFps, configuredFps);
    a.fps = std::max(1, std::min(a.cap, advisedFps));
    // With a cap of 60 and a stream at 60, advice of 90 becomes 60 and is not sent, while 45 is
    // sent.
    a.send = !(a.fps == a.cap && streamFps == a.cap);
    return a;
}

int clampChosenFps(int fps, bool softDecodeOnly, bool* clamped) {
    *clamped = softDecodeOnly && fps > kSoftDecodeMaxFps;
    return *clamped ? kSoftDecodeMaxFps : fps;
}

bool hevcHardwareDecodeAvailable(const VideoSettings& settings) {
    using namespace video_decode_caps;
    if (isSessionSoftDecodeOnly()) return false;
    // A failed 4:4:4 check does not settle the answer: control falls through to the HevcHw switch
    // and the low byte of the same probe.
    if (settings.yuv444 && !isSessionCapabilityDisabled(SessionCapability::Yuv444)) {
        if (isNvdecHevc444Supported() && !isSessionCapabilityDisabled(SessionCapability::NvdecYuv444)) return true;
        if ((getD3d11HevcDecodeCaps(nullptr) & 0xFF00) != 0) return true;
    }
    if (!isSessionCapabilityDisabled(SessionCapability::HevcHw))
        return (getD3d11HevcDecodeCaps(nullptr) & 0x00FF) != 0;
    return false;
}

}  // namespace playgeom
