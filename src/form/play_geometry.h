// The play window's arithmetic, kept free of widgets so that each rule can be
// checked on its own: the mouse-mapping ratios, which desktop size counts,
// where a centred window goes, what an fps advice sends, and whether HEVC can
// be decoded in hardware.
//
// Pure functions except hevcHardwareDecodeAvailable, which reads the
// process-wide decode switches and probes (any thread).
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <cstdint>

struct VideoSettings;

namespace playgeom {

// Ratios above this (or 0 and below) block mouse mapping.
constexpr float kMaxRatio = 10.0f;
// The frame rate a CPU-decoded session may ask for.
constexpr int kSoftDecodeMaxFps = 60;
// The cap used when neither the window nor the settings name a positive fps.
constexpr int kDefaultFps = 144;

enum class RatioOutcome { Ok, RectInvalid, NoDecodedSize, OutOfRange };

struct RatioResult {
    RatioOutcome outcome = RatioOutcome::Ok;
    float cx = 0.0f;
    float cy = 0.0f;
    // The desktop size to record; -1 x -1 when none was known.
    int desktopWidth = -1;
    int desktopHeight = -1;
    bool desktopUpdated = false;  // false: keep the recorded desktop size
};

// videoWidth/Height: the letterboxed picture in client pixels; decoded: the
// last decoded frame (0 before the first); desktopKnown with desktopW/H: the
// cloud desktop size, when any is known.
RatioResult computeRatios(int videoWidth, int videoHeight, int decodedWidth, int decodedHeight, bool desktopKnown,
                          int desktopWidth, int desktopHeight);

// The resolution last requested from the remote machine, else the configured
// one; false when neither is positive in both dimensions.
bool cloudDesktopSize(int requestedWidth, int requestedHeight, int configuredWidth, int configuredHeight, int* width,
                      int* height);

// Centred in `available`, clamped so a window larger than it sits at its
// top-left corner.
QPoint centredPosition(const QRect& available, const QSize& window);

struct WindowFit {
    QSize size;     // the window's client size, logical pixels
    QSize minimum;  // its minimum size, logical pixels
};

// The play window's first size: a stream of `streamPixels` device pixels
// shown 1:1 (so `streamPixels` / `dpr` logical pixels, the unit of the
// screen), raised to `minimum` and then kept within `room`, the screen's
// available area less the window frame. The minimum gives way to a room
// smaller than itself. The picture is letterboxed in whatever size results.
WindowFit fitWindow(const QSize& streamPixels, double dpr, const QSize& minimum, const QSize& room);

// The user's cap: maxFps, else the configured fps, else 144.
int fpsCap(int maxFps, int configuredFps);

struct FpsAdvice {
    bool send = false;
    int fps = 0;
    int cap = 0;
};

// What an fps advice from the stream asks for: min(cap, advised), at least 1;
// nothing is sent when that is the cap and the stream already runs at it.
FpsAdvice adviseFps(int maxFps, int configuredFps, int streamFps, int advisedFps);

// The user's frame-rate choice in a soft-decode-only session: at most 60.
// *clamped tells whether it was lowered.
int clampChosenFps(int fps, bool softDecodeOnly, bool* clamped);

// The stream's codec rule: HEVC decodes in hardware for these settings with
// the session's switches and probes.
bool hevcHardwareDecodeAvailable(const VideoSettings& settings);

}  // namespace playgeom
