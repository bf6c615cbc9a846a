// The renderer without a GL driver: EGL's vendor list points nowhere (set by
// ctest for this program), so SDL cannot make a GL window; the software SDL
// renderer paints black and every frame is dropped.
#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/x11_embed.h"
#include "player/SdlVideoRender.h"
#include "render_test_support.h"
#include "support/log_capture.h"

// Last: Xlib's macros (None, Status...) clash with GoogleTest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

TEST(DegradedRenderTest, NoGlMeansSoftwareBlackAndDroppedFrames) {
    vlplatform::initX11Threads();
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_NE(::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "SDL video on X11 unavailable: " << SDL_GetError();
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    Window parent = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 100, 0, 0, 0xffffff);
    XMapWindow(dpy, parent);
    XSync(dpy, False);

    vltest::LogCapture log;
    rendertest::ReleaseCounter counter;
    {
        vlplayer::SdlVideoRender renderer(parent);
        EXPECT_FALSE(renderer.hasGlContext());
        EXPECT_FALSE(renderer.renderDevice().present());
        EXPECT_TRUE(log.contains("Using renderer: software"));
        renderer.presentFrame(rendertest::makeFrame(AV_PIX_FMT_BGRA, 16, 16, &counter), nullptr);
        EXPECT_EQ(counter.released.load(), 1);  // dropped at once
        EXPECT_TRUE(log.contains("[VIDEO_DRAW] SKIP enqueue"));
        XSync(dpy, False);
        // The video window, embedded in the parent, is black over its white.
        XImage* img = XGetImage(dpy, parent, 100, 50, 1, 1, AllPlanes, ZPixmap);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(XGetPixel(img, 0, 0) & 0xffffff, 0u);
        XDestroyImage(img);
    }
    XDestroyWindow(dpy, parent);
    XCloseDisplay(dpy);
    SDL_Quit();
}

}  // namespace
