// A plain QWidget standing in for the play window behind the input object:
// its geometry and mouse mapping are set by the test, and the window actions
// the input steps call are counted.
#pragma once

#include <QWidget>

#include <optional>

#include "form/gamedisplay_input_window.h"

namespace inputtest {

class FakeInputWindow : public IGameInputWindow {
public:
    FakeInputWindow() {
        widget.resize(640, 360);
        widget.setWindowTitle("play window stand-in");
        // The video fills the window 1:1 and the remote screen is 3x it.
        geometry.awaitingFirstFrame = false;
        geometry.decodedWidth = 1920;
        geometry.decodedHeight = 1080;
        geometry.videoRectWidth = 640;
        geometry.videoRectHeight = 360;
        geometry.cxRatio = 3.0f;
        geometry.cyRatio = 3.0f;
        geometry.desktopWidth = 1920;
        geometry.desktopHeight = 1080;
    }

    QWidget* inputWidget() override { return &widget; }
    GameInputGeometry inputGeometry() const override { return geometry; }
    std::optional<uint64_t> rendererLayoutGeneration() const override { return rendererGeneration; }
    bool isCursorOutsideWindow(const QPoint& cursorGlobal) const override {
        if (outsideOverride) return *outsideOverride;
        return !widget.rect().contains(widget.mapFromGlobal(cursorGlobal));
    }
    std::optional<QSize> getCloudDesktopSize() const override { return cloudSize; }
    void updateRatio() override { ++updateRatioCalls; }
    void onActivationClick() override { ++activationClicks; }
    void requestCloudCursor() override { ++cursorRequests; }

    QWidget widget;
    GameInputGeometry geometry;
    std::optional<uint64_t> rendererGeneration = 0;
    std::optional<QSize> cloudSize = QSize(1920, 1080);
    std::optional<bool> outsideOverride;
    int updateRatioCalls = 0;
    int activationClicks = 0;
    int cursorRequests = 0;
};

}  // namespace inputtest
