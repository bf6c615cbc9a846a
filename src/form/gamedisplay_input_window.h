// What the play window's input object reads of and asks of its window: the
// video geometry and the mouse mapping, the border test, and the few window
// actions the input steps call. The play window implements it; tests give a
// plain QWidget behind it.
//
// Threads: the UI thread.
#pragma once

#include <QPoint>
#include <QSize>

#include <cstdint>
#include <optional>

class QWidget;

struct GameInputGeometry {
    bool awaitingFirstFrame = true;  // m_awaitingFirstFrame
    int32_t decodedWidth = 0;        // m_decodedWidth
    int32_t decodedHeight = 0;       // m_decodedHeight
    int32_t videoRectX = 0;          // the video rectangle, client coordinates
    int32_t videoRectY = 0;
    int32_t videoRectWidth = 0;
    int32_t videoRectHeight = 0;
    float cxRatio = 0.0f;            // remote size / video size
    float cyRatio = 0.0f;
    uint64_t layoutGeneration = 0;   // the renderer layout the ratios were made for
    int32_t desktopWidth = 0;        // the remote size the ratios were made for
    int32_t desktopHeight = 0;
};

class IGameInputWindow {
public:
    virtual ~IGameInputWindow() = default;

    // The window whose input is read.
    virtual QWidget* inputWidget() = 0;
    virtual GameInputGeometry inputGeometry() const = 0;
    // The renderer's current layout generation; nothing without a renderer.
    virtual std::optional<uint64_t> rendererLayoutGeneration() const = 0;
    // Not borderless full screen and the pointer, at `cursorGlobal` (the
    // caller reads it once for all its steps), outside the client area.
    virtual bool isCursorOutsideWindow(const QPoint& cursorGlobal) const = 0;
    // The remote screen size; nothing while it is not known.
    virtual std::optional<QSize> getCloudDesktopSize() const = 0;
    virtual void updateRatio() = 0;
    virtual void onActivationClick() = 0;
    virtual void requestCloudCursor() = 0;
};
