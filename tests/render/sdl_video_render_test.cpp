// The renderer on a real X server (Xvfb): SDL's window embedded in a Qt xcb
// native widget, GLES 3 over EGL on llvmpipe, frames handed over from this
// thread and drawn by the render thread; what shows is read back with a
// window grab.
#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/video_decode_caps.h"
#include "platform/x11_embed.h"
#include "player/SdlVideoRender.h"
#include "player/cuda_yuv444_interop.h"
#include "render_test_support.h"
#include "support/hang_watchdog.h"
#include "support/log_capture.h"
#include "support/qt_pump.h"

#include <ffnvcodec/dynlink_loader.h>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_cuda.h>
}

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>

using namespace vlplayer;
using rendertest::ReleaseCounter;

namespace caps = video_decode_caps;

// Before Qt and SDL open their X connections.
static const bool kX11Threads = (vlplatform::initX11Threads(), true);

namespace {

class Host : public QWidget {
public:
    // Mouse presses that reach the widget through the video.
    std::atomic<int> presses{0};

protected:
    void mousePressEvent(QMouseEvent*) override { presses.fetch_add(1); }
};

std::unique_ptr<Host> makeHost(int w, int h) {
    auto host = std::make_unique<Host>();
    host->setAttribute(Qt::WA_NativeWindow);
    host->setStyleSheet("background: white");
    host->resize(w, h);
    host->move(0, 0);
    host->show();
    vltest::pumpUntil([&] { return host->isVisible(); });
    vltest::pumpFor(50);
    return host;
}

AVFrame* solid(uint8_t r, uint8_t g, uint8_t b, int w, int h, ReleaseCounter* counter) {
    AVFrame* f = rendertest::makeFrame(AV_PIX_FMT_BGRA, w, h, counter);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = f->data[0] + y * f->linesize[0] + 4 * x;
            p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
        }
    return f;
}

QRgb grabAt(QWidget* host, int x, int y) {
    const QImage img = QGuiApplication::primaryScreen()->grabWindow(host->winId()).toImage();
    return img.pixel(x, y);
}

class SdlVideoRenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        s_sdl = SDL_Init(SDL_INIT_VIDEO) == 0;
    }
    void SetUp() override {
        if (!s_sdl) GTEST_SKIP() << "SDL video on X11 unavailable: " << SDL_GetError();
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs Qt's xcb platform";
        host = makeHost(320, 180);
        renderer = std::make_unique<SdlVideoRender>(host->winId());
        if (!renderer->hasGlContext()) GTEST_SKIP() << "no GLES 3 context over EGL on this X server";
        renderer->setFrameRenderTimeCallback([this](double) { drawn.fetch_add(1); });
    }
    void TearDown() override {
        renderer.reset();
        host.reset();
    }
    // A first frame drawn: the render thread owns its context and waits on
    // the queue, so holding the pipeline mutex can no longer stall its start.
    void warmUp(ReleaseCounter* counter) {
        const int before = drawn.load();
        renderer->presentFrame(solid(0, 0, 0, 16, 16, counter), nullptr);
        ASSERT_TRUE(waitDrawn(before + 1));
    }
    bool waitDrawn(int n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (drawn.load() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    static bool s_sdl;
    std::unique_ptr<Host> host;
    std::unique_ptr<SdlVideoRender> renderer;
    std::atomic<int> drawn{0};
};
bool SdlVideoRenderTest::s_sdl = false;

TEST_F(SdlVideoRenderTest, BlackFirstThenTheVideo) {
    vltest::pumpFor(50);
    EXPECT_EQ(grabAt(host.get(), 160, 90) & 0xffffff, 0x000000u);
    ReleaseCounter released;
    renderer->presentFrame(solid(255, 0, 0, 320, 180, &released), nullptr);
    ASSERT_TRUE(waitDrawn(1));
    vltest::pumpFor(50);
    EXPECT_EQ(grabAt(host.get(), 160, 90) & 0xffffff, 0xff0000u);
    EXPECT_EQ(grabAt(host.get(), 2, 2) & 0xffffff, 0xff0000u);
    renderer.reset();
    EXPECT_EQ(released.released.load(), 1);
}

// Two frames handed over while the thread is busy: the first is released at
// the second hand-over and never drawn.
TEST_F(SdlVideoRenderTest, NewerFrameReplacesTheWaitingOne) {
    ReleaseCounter warm, busy, first, second;
    warmUp(&warm);
    {
        std::lock_guard<PipelineMutex> hold(*renderer->pipelineMutex());
        renderer->presentFrame(solid(0, 0, 255, 320, 180, &busy), nullptr);
        // The thread takes it and waits for the pipeline mutex.
        while (renderer->hasPendingFrame()) std::this_thread::yield();
        renderer->presentFrame(solid(255, 0, 0, 320, 180, &first), nullptr);
        EXPECT_EQ(first.released.load(), 0);
        renderer->presentFrame(solid(0, 255, 0, 320, 180, &second), nullptr);
        EXPECT_EQ(first.released.load(), 1);
    }
    ASSERT_TRUE(waitDrawn(3));
    vltest::pumpFor(50);
    EXPECT_EQ(grabAt(host.get(), 160, 90) & 0xffffff, 0x00ff00u);
    EXPECT_EQ(drawn.load(), 3);
    EXPECT_EQ(busy.released.load(), 1);  // freed once the next frame was drawn
    renderer.reset();
    EXPECT_EQ(second.released.load(), 1);
}

TEST_F(SdlVideoRenderTest, PausedAfterOnSizeUntilResumed) {
    const int gen0 = renderer->layoutGeneration();
    renderer->OnSize(320, 180);
    EXPECT_EQ(renderer->layoutGeneration(), gen0 + 1);
    EXPECT_TRUE(renderer->renderingPaused());
    ReleaseCounter paused;
    renderer->presentFrame(solid(255, 0, 0, 320, 180, &paused), nullptr);
    EXPECT_EQ(paused.released.load(), 1);  // at once
    renderer->resizeChildWindow(320, 180);
    renderer->setRenderingPaused(false);
    ReleaseCounter after;
    renderer->presentFrame(solid(255, 0, 0, 320, 180, &after), nullptr);
    ASSERT_TRUE(waitDrawn(1));
    EXPECT_GT(renderer->layoutGeneration(), gen0 + 1);  // the first frame's size
    // The drawn frame stays current until the renderer goes; its counter
    // must outlive that release.
    renderer.reset();
    EXPECT_EQ(after.released.load(), 1);
}

TEST_F(SdlVideoRenderTest, StopWithAFramePendingReleasesIt) {
    ReleaseCounter warm, busy, pending, late;
    warmUp(&warm);
    std::thread teardown;
    {
        std::lock_guard<PipelineMutex> hold(*renderer->pipelineMutex());
        renderer->presentFrame(solid(0, 0, 255, 320, 180, &busy), nullptr);
        while (renderer->hasPendingFrame()) std::this_thread::yield();
        renderer->presentFrame(solid(255, 0, 0, 320, 180, &pending), nullptr);
        teardown = std::thread([this] { renderer->prepareForDecoderTeardown(); });
        while (renderer->renderThreadRunning() && !renderer->stopping()) std::this_thread::yield();
    }
    teardown.join();
    EXPECT_EQ(pending.released.load(), 1);
    EXPECT_EQ(busy.released.load(), 1);  // the current frame, by the teardown
    renderer->presentFrame(solid(0, 255, 0, 320, 180, &late), nullptr);
    EXPECT_EQ(late.released.load(), 1);
    // The renderer keeps its current frame, whose release counts on a
    // counter of this scope: it lets the frame go before the counter ends.
    renderer.reset();
}

// The current frame handed over again is never released by a drop path.
TEST_F(SdlVideoRenderTest, CurrentFrameSurvivesDropPaths) {
    ReleaseCounter counter;
    AVFrame* f = solid(255, 255, 0, 320, 180, &counter);
    renderer->presentFrame(f, nullptr);
    ASSERT_TRUE(waitDrawn(1));
    renderer->OnSize(320, 180);
    renderer->presentFrame(f, nullptr);  // paused drop path
    EXPECT_EQ(counter.released.load(), 0);
    // Teardown releases the current frame, once.
    renderer->prepareForDecoderTeardown();
    EXPECT_EQ(counter.released.load(), 1);
    // The renderer keeps its current frame, whose release counts on a
    // counter of this scope: it lets the frame go before the counter ends.
    renderer.reset();
}

TEST_F(SdlVideoRenderTest, OtherFormatsAreDroppedWithTheReason) {
    vltest::LogCapture log;
    ReleaseCounter counter;
    renderer->presentFrame(rendertest::makeFrame(AV_PIX_FMT_GRAY8, 64, 64, &counter), nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counter.released.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(counter.released.load(), 1);
    EXPECT_TRUE(log.contains("reason=not_d3d11_or_cuda avfmt=8 (gray)"));
    EXPECT_EQ(drawn.load(), 0);
    // The renderer keeps its current frame, whose release counts on a
    // counter of this scope: it lets the frame go before the counter ends.
    renderer.reset();
}

TEST_F(SdlVideoRenderTest, FirstFrameLoggedOnceAndMetricsOrRenderTime) {
    vltest::LogCapture log;
    // A second renderer: the first-frame line belongs to each renderer.
    auto host2 = makeHost(160, 90);
    SdlVideoRender second(host2->winId());
    ASSERT_TRUE(second.hasGlContext());
    std::atomic<int> renderTimes{0}, metrics{0};
    VideoPresentMetrics got;
    std::mutex gotMutex;
    second.setFrameRenderTimeCallback([&](double ms) {
        EXPECT_GE(ms, 0.0);
        renderTimes.fetch_add(1);
    });
    second.setPresentMetricsCallback([&](const VideoPresentMetrics& m) {
        std::lock_guard<std::mutex> lock(gotMutex);
        got = m;
        metrics.fetch_add(1);
    });
    ReleaseCounter counter;
    VideoPresentMetrics timing;
    timing.transmissionDelayMs = 17;
    timing.decodeMs = 2.5;
    timing.width = 160;
    timing.height = 90;
    timing.keyFrame = true;
    timing.backlog = 3;
    timing.handoffTimeNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    second.presentFrame(solid(1, 2, 3, 160, 90, &counter), &timing);
    ASSERT_TRUE(vltest::pumpUntil([&] { return metrics.load() == 1; }));
    second.presentFrame(solid(1, 2, 3, 160, 90, &counter), nullptr);
    ASSERT_TRUE(vltest::pumpUntil([&] { return renderTimes.load() == 1; }));
    second.presentFrame(solid(1, 2, 3, 160, 90, &counter), nullptr);
    ASSERT_TRUE(vltest::pumpUntil([&] { return renderTimes.load() == 2; }));
    EXPECT_EQ(metrics.load(), 1);
    {
        std::lock_guard<std::mutex> lock(gotMutex);
        EXPECT_EQ(got.transmissionDelayMs, 17);
        EXPECT_EQ(got.decodeMs, 2.5);
        EXPECT_EQ(got.backlog, 3);
        EXPECT_TRUE(got.keyFrame);
        EXPECT_GE(got.handoffToPresentMs, got.renderMs);
        EXPECT_GT(got.renderMs, 0.0);
    }
    EXPECT_EQ(log.count("[VIDEO_DRAW] first frame D3D11/NV12 path: "), 1u);
    second.prepareForDecoderTeardown();
    EXPECT_EQ(counter.released.load(), 3);
    EXPECT_EQ(drawn.load(), 0);  // the other renderer drew nothing
    // The renderer keeps its current frame, whose release counts on a
    // counter of this scope: it lets the frame go before the counter ends.
    renderer.reset();
}

// The shaders are compiled as the render thread starts, not at the first
// frame, and the first frame draws with that build instead of a second one.
TEST_F(SdlVideoRenderTest, PipelineBuiltBeforeTheFirstFrameAndReused) {
    // The fixture's renderer builds its own; its line stays out of the count.
    ASSERT_TRUE(vltest::pumpUntil([&] { return renderer->pipelineReady(); }, 10000));
    vltest::LogCapture log;
    auto host2 = makeHost(160, 90);
    SdlVideoRender second(host2->winId());
    ASSERT_TRUE(second.hasGlContext());
    std::atomic<int> drawnHere{0};
    second.setFrameRenderTimeCallback([&](double) { drawnHere.fetch_add(1); });
    ASSERT_TRUE(vltest::pumpUntil([&] { return second.pipelineReady(); }, 10000));
    EXPECT_EQ(log.count("[VIDEO_DEC] GLES zero-copy video pipeline created"), 1u);
    ReleaseCounter counter;
    second.presentFrame(solid(0, 255, 0, 160, 90, &counter), nullptr);
    ASSERT_TRUE(vltest::pumpUntil([&] { return drawnHere.load() == 1; }, 10000));
    vltest::pumpFor(50);
    EXPECT_EQ(grabAt(host2.get(), 80, 45) & 0xffffff, 0x00ff00u);
    EXPECT_EQ(log.count("[VIDEO_DEC] GLES zero-copy video pipeline created"), 1u);
    second.prepareForDecoderTeardown();
    EXPECT_EQ(counter.released.load(), 1);
    // The renderer keeps its current frame, whose release counts on a
    // counter of this scope: it lets the frame go before the counter ends.
    renderer.reset();
}

TEST_F(SdlVideoRenderTest, VideoRectFollowsFrameAndCanvas) {
    EXPECT_EQ(renderer->getVideoRect(), (VideoRect{0, 0, 320, 180}));  // no frame yet
    ReleaseCounter counter;
    renderer->presentFrame(solid(9, 9, 9, 120, 90, &counter), nullptr);  // 4:3 in 16:9
    ASSERT_TRUE(waitDrawn(1));
    EXPECT_EQ(renderer->getVideoRect(), (VideoRect{40, 0, 280, 180}));
    vltest::pumpFor(50);
    EXPECT_EQ(grabAt(host.get(), 10, 90) & 0xffffff, 0x000000u);   // bar
    EXPECT_EQ(grabAt(host.get(), 160, 90) & 0xffffff, 0x090909u);  // picture
    // The renderer keeps its current frame, whose release counts on a
    // counter of this scope: it lets the frame go before the counter ends.
    renderer.reset();
}

TEST_F(SdlVideoRenderTest, ResizeStormEndsAtTheLastSize) {
    ReleaseCounter counter;
    int frames = 0;
    for (int i = 0; i < 40; ++i) {
        const int w = 200 + (i * 37) % 200, h = 100 + (i * 53) % 150;
        host->resize(w, h);
        renderer->OnSize(w, h);
        renderer->resizeChildWindow(w, h);
        renderer->setRenderingPaused(false);
        renderer->presentFrame(solid(0, 128, 255, 64, 64, &counter), nullptr);
        ++frames;
        QCoreApplication::processEvents();
    }
    host->resize(300, 150);
    renderer->OnSize(300, 150);
    renderer->resizeChildWindow(300, 150);
    renderer->setRenderingPaused(false);
    vltest::pumpFor(100);
    const int before = drawn.load();
    renderer->presentFrame(solid(0, 128, 255, 64, 64, &counter), nullptr);
    ++frames;
    ASSERT_TRUE(waitDrawn(before + 1));
    EXPECT_EQ(renderer->getVideoRect(), (VideoRect{75, 0, 225, 150}));
    renderer.reset();
    EXPECT_EQ(counter.released.load(), frames);
}

TEST_F(SdlVideoRenderTest, DestroyWithoutTeardownReleasesEverything) {
    ReleaseCounter counter;
    renderer->presentFrame(solid(1, 1, 1, 64, 64, &counter), nullptr);
    ASSERT_TRUE(waitDrawn(1));
    renderer->presentFrame(solid(1, 1, 1, 64, 64, &counter), nullptr);
    renderer.reset();
    EXPECT_EQ(counter.released.load(), 2);
}

TEST_F(SdlVideoRenderTest, ParentDestroyedFirst) {
    ReleaseCounter counter;
    renderer->presentFrame(solid(1, 1, 1, 64, 64, &counter), nullptr);
    ASSERT_TRUE(waitDrawn(1));
    host.reset();  // takes SDL's window with it on the server
    QCoreApplication::processEvents();
    renderer->presentFrame(solid(1, 1, 1, 64, 64, &counter), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    renderer.reset();
    EXPECT_EQ(counter.released.load(), 2);
}

// The one SDL window that exists (the renderer's); null if none or more.
SDL_Window* onlySdlWindow() {
    SDL_Window* found = nullptr;
    for (Uint32 id = 1; id < 4096; ++id) {
        SDL_Window* window = SDL_GetWindowFromID(id);
        if (window == nullptr) continue;
        if (found != nullptr) return nullptr;
        found = window;
    }
    return found;
}

// Fills the stack below the caller with non-zero bytes, as a busy program
// leaves it.
[[gnu::noinline]] void dirtyStack() {
    volatile unsigned char junk[256 * 1024];
    for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xa5;
}

// As above, once SDL has read the video window's MapNotify (a resize pumps
// its events): SDL then takes the window for shown, and its destroy hides it
// first and waits for the UnmapNotify, which the X server never sends for a
// window already destroyed. Whether SDL goes on to wait turns on its check
// of the window's map state, which reads XGetWindowAttributes' answer
// without asking whether it failed: for a window that is gone, whatever the
// stack held. With the stack left as a busy program leaves it, that reads
// "mapped" (as in the client that froze). The renderer's end lets such a
// window go without that wait.
TEST_F(SdlVideoRenderTest, ParentDestroyedFirstAfterSdlSawTheVideoShown) {
    SDL_Window* window = onlySdlWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            renderer->resizeChildWindow(320, 180);
            return (SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN) != 0;
        },
        5000))
        << "SDL never read the video window's MapNotify";
    host.reset();  // takes SDL's window with it on the server
    QGuiApplication::sync();
    const vltest::HangWatchdog watchdog("the renderer's end", 20000);
    dirtyStack();
    renderer.reset();
}

// A parent id that names no window on the X server (one destroyed, or what
// Qt hands out on another platform than xcb) leaves the video hidden with an
// error line: Xlib's default handler would end the whole client.
TEST_F(SdlVideoRenderTest, ParentThatIsNoWindowLeavesTheVideoHidden) {
    auto gone = makeHost(64, 64);
    const unsigned long goneId = gone->winId();
    gone.reset();
    QGuiApplication::sync();  // the destroy has reached the server
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto parentOf = [&](Window window) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return Window{0};
        if (children != nullptr) XFree(children);
        return parent;
    };
    const auto mapState = [&](Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display, window, &attributes) != 0 ? attributes.map_state : -1;
    };

    vltest::LogCapture log;
    auto orphan = std::make_unique<SdlVideoRender>(goneId);
    EXPECT_TRUE(log.contains(" is no window on the X display: the video is not shown"));
    ASSERT_NE(orphan->childWindow(), 0u);
    EXPECT_EQ(parentOf(orphan->childWindow()), DefaultRootWindow(display));
    EXPECT_EQ(mapState(orphan->childWindow()), IsUnmapped);
    orphan.reset();

    // The platform layer's own answers for such a parent, on a connection
    // that is not SDL's.
    int w = -1, h = -1;
    EXPECT_FALSE(vlplatform::x11WindowSize(display, goneId, &w, &h));
    EXPECT_EQ(w, 0);
    const Window child = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 16, 8, 0, 0, 0);
    EXPECT_FALSE(vlplatform::embedChildWindow(display, child, goneId));
    EXPECT_TRUE(log.contains("the video window cannot go inside window 0x"));
    EXPECT_EQ(parentOf(child), DefaultRootWindow(display));
    EXPECT_EQ(mapState(child), IsUnmapped) << "mapped outside its parent, it would stand alone on the screen";
    // A window that is there still answers.
    EXPECT_TRUE(vlplatform::x11WindowSize(display, child, &w, &h));
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
    vlplatform::forgetEmbeddedWindow(child);
    XDestroyWindow(display, child);
    XCloseDisplay(display);
}

// A click over the video reaches the widget: the video window's input
// region is empty. XTest comes from the runtime library when present.
TEST_F(SdlVideoRenderTest, ClickOverTheVideoReachesTheWidget) {
    void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
    void* x11 = dlopen("libX11.so.6", RTLD_NOW);
    if (!xtst || !x11) GTEST_SKIP() << "libXtst.so.6 not installed";
    using OpenDisplay = void* (*)(const char*);
    using FakeMotion = int (*)(void*, int, int, int, unsigned long);
    using FakeButton = int (*)(void*, unsigned int, int, unsigned long);
    using Flush = int (*)(void*);
    using Close = int (*)(void*);
    auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
    auto motion = reinterpret_cast<FakeMotion>(dlsym(xtst, "XTestFakeMotionEvent"));
    auto button = reinterpret_cast<FakeButton>(dlsym(xtst, "XTestFakeButtonEvent"));
    auto flush = reinterpret_cast<Flush>(dlsym(x11, "XFlush"));
    auto close = reinterpret_cast<Close>(dlsym(x11, "XCloseDisplay"));
    ASSERT_TRUE(open && motion && button && flush && close);
    ReleaseCounter counter;
    renderer->presentFrame(solid(255, 0, 0, 320, 180, &counter), nullptr);
    ASSERT_TRUE(waitDrawn(1));
    void* dpy = open(nullptr);
    ASSERT_NE(dpy, nullptr);
    const QPoint at = host->mapToGlobal(QPoint(160, 90));
    motion(dpy, -1, at.x(), at.y(), 0);
    button(dpy, 1, 1, 0);
    button(dpy, 1, 0, 0);
    flush(dpy);
    EXPECT_TRUE(vltest::pumpUntil([&] { return host->presses.load() == 1; }));
    close(dpy);
    // The renderer keeps its current frame, whose release counts on a
    // counter of this scope: it lets the frame go before the counter ends.
    renderer.reset();
}

// The CUDA path over a fake driver: the planes come from host memory, the
// fake registration fails (flags 0, then 2), so the staging upload runs.
namespace fakecuda {
std::atomic<int> registerCalls{0};
std::atomic<int> pushCalls{0};
std::atomic<bool> failPush{false};
CUresult CUDAAPI push(CUcontext) {
    pushCalls.fetch_add(1);
    return failPush.load() ? static_cast<CUresult>(201) : CUDA_SUCCESS;
}
CUresult CUDAAPI pop(CUcontext* c) {
    if (c) *c = nullptr;
    return CUDA_SUCCESS;
}
CUresult CUDAAPI reg(CUgraphicsResource*, GLuint, GLenum, unsigned int) {
    registerCalls.fetch_add(1);
    return static_cast<CUresult>(801);
}
CUresult CUDAAPI streamCreate(CUstream* s, unsigned int) {
    *s = reinterpret_cast<CUstream>(0x5);
    return CUDA_SUCCESS;
}
CUresult CUDAAPI streamSync(CUstream) { return CUDA_SUCCESS; }
CUresult CUDAAPI streamDestroy(CUstream) { return CUDA_SUCCESS; }
CUresult CUDAAPI unreg(CUgraphicsResource) { return CUDA_SUCCESS; }
CUresult CUDAAPI copy2d(const CUDA_MEMCPY2D* c, CUstream) {
    for (size_t y = 0; y < c->Height; ++y)
        std::memcpy(static_cast<uint8_t*>(c->dstHost) + y * c->dstPitch,
                    reinterpret_cast<const uint8_t*>(c->srcDevice) + y * c->srcPitch, c->WidthInBytes);
    return CUDA_SUCCESS;
}
CUresult CUDAAPI errName(CUresult, const char** s) {
    *s = "CUDA_ERROR_FAKE";
    return CUDA_SUCCESS;
}

CudaFunctions table() {
    CudaFunctions t{};
    t.cuCtxPushCurrent = push;
    t.cuCtxPopCurrent = pop;
    t.cuGraphicsGLRegisterImage = reg;
    t.cuGraphicsUnregisterResource = unreg;
    t.cuStreamCreate = streamCreate;
    t.cuStreamSynchronize = streamSync;
    t.cuStreamDestroy = streamDestroy;
    t.cuMemcpy2DAsync = copy2d;
    t.cuGetErrorName = errName;
    t.cuGetErrorString = errName;
    return t;
}
}  // namespace fakecuda

// A CUDA frame whose "device" planes are host memory of `sw` (a frames
// context left uninitialised: nothing of it reaches a real driver). The frame
// holds its own small buffer, so `counter` sees the renderer's release.
struct CudaFrame {
    AVBufferRef* device = nullptr;
    AVBufferRef* frames = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* planes = nullptr;
    CudaFrame(AVPixelFormat sw, int w, int h, void* ctx, ReleaseCounter* counter) {
        device = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_CUDA);
        auto* dev = reinterpret_cast<AVHWDeviceContext*>(device->data);
        static_cast<AVCUDADeviceContext*>(dev->hwctx)->cuda_ctx = static_cast<CUcontext>(ctx);
        frames = av_hwframe_ctx_alloc(device);
        auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
        fc->format = AV_PIX_FMT_CUDA;
        fc->sw_format = sw;
        fc->width = w;
        fc->height = h;
        planes = rendertest::makeFrame(sw, w, h);
        frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_CUDA;
        frame->width = w;
        frame->height = h;
        for (int i = 0; i < 3; ++i) {
            frame->data[i] = planes->data[i];
            frame->linesize[i] = planes->linesize[i];
        }
        frame->buf[0] = av_buffer_create(static_cast<uint8_t*>(av_malloc(16)), 16, rendertest::countingFree, counter, 0);
        frame->hw_frames_ctx = av_buffer_ref(frames);
    }
    ~CudaFrame() {
        av_frame_free(&frame);
        av_frame_free(&planes);
        av_buffer_unref(&frames);
        av_buffer_unref(&device);
    }
    AVFrame* take() {
        AVFrame* f = frame;
        frame = nullptr;
        return f;
    }
};

TEST_F(SdlVideoRenderTest, CudaStagingAfterTwoFailedRegistrations) {
    static CudaFunctions fake = fakecuda::table();
    renderer->cudaInterop().setDriverTable(&fake);
    vltest::LogCapture log;
    ReleaseCounter counter;
    CudaFrame cf(AV_PIX_FMT_YUV444P, 320, 180, reinterpret_cast<void*>(0x1000), &counter);
    // BT.709 limited-range red-ish: Y 63, U 102, V 240
    std::memset(cf.planes->data[0], 63, cf.planes->linesize[0] * 180);
    std::memset(cf.planes->data[1], 102, cf.planes->linesize[1] * 180);
    std::memset(cf.planes->data[2], 240, cf.planes->linesize[2] * 180);
    fakecuda::registerCalls = 0;
    renderer->presentFrame(cf.take(), nullptr);
    ASSERT_TRUE(waitDrawn(1));
    EXPECT_EQ(fakecuda::registerCalls.load(), 2);
    EXPECT_TRUE(log.contains("use staging upload"));
    vltest::pumpFor(50);
    const rendertest::Rgba want =
        rendertest::kernelPixel(63, 102, 240, yuv444Coefficients(AVCOL_SPC_UNSPECIFIED, false));
    const QRgb got = grabAt(host.get(), 160, 90);
    EXPECT_NEAR(qRed(got), want.r, 1);
    EXPECT_NEAR(qGreen(got), want.g, 1);
    EXPECT_NEAR(qBlue(got), want.b, 1);

    // A rebuilt decoder brings a new context: everything is made again.
    CudaFrame next(AV_PIX_FMT_YUV444P, 320, 180, reinterpret_cast<void*>(0x2000), &counter);
    renderer->presentFrame(next.take(), nullptr);
    ASSERT_TRUE(waitDrawn(2));
    EXPECT_TRUE(log.contains("CUDA context changed after decoder rebuild; recreate YUV444 interop resources old=0x1000 "
                             "new=0x2000"));
    EXPECT_EQ(fakecuda::registerCalls.load(), 4);
    renderer.reset();
}

TEST_F(SdlVideoRenderTest, CudaFailuresAndTheGuard) {
    static CudaFunctions fake = fakecuda::table();
    renderer->cudaInterop().setDriverTable(&fake);
    caps::resetSessionCapabilities();
    caps::takeRuntimeFailures();
    ReleaseCounter counter;
    auto waitReleased = [&](int n) {
        return vltest::pumpUntil([&] { return counter.released.load() >= n; });
    };
    {
        vltest::LogCapture log;
        CudaFrame f420(AV_PIX_FMT_YUV420P, 64, 64, reinterpret_cast<void*>(0x1000), &counter);
        renderer->presentFrame(f420.take(), nullptr);
        ASSERT_TRUE(waitReleased(1));
        EXPECT_TRUE(log.contains("[VIDEO_DEC][DRAW] CUDA frame is not planar 4:4:4, sw_fmt=yuv420p(0) depth=8"));
        EXPECT_EQ(caps::takeRuntimeFailures(), static_cast<uint32_t>(caps::RuntimeFailureYuv444));
    }
    {
        vltest::LogCapture log;
        fakecuda::failPush = true;
        CudaFrame f(AV_PIX_FMT_YUV444P, 64, 64, reinterpret_cast<void*>(0x1000), &counter);
        renderer->presentFrame(f.take(), nullptr);
        ASSERT_TRUE(waitReleased(2));
        fakecuda::failPush = false;
        EXPECT_TRUE(log.contains("[VIDEO_DEC][DRAW] cuCtxPushCurrent failed CUDA_ERROR_FAKE CUDA_ERROR_FAKE"));
        EXPECT_EQ(drawn.load(), 0);
        caps::takeRuntimeFailures();
    }
    {
        vltest::LogCapture log;
        renderer->cudaInterop().tripGuardOnce();
        CudaFrame f(AV_PIX_FMT_YUV444P, 64, 64, reinterpret_cast<void*>(0x1000), &counter);
        renderer->presentFrame(f.take(), nullptr);
        ASSERT_TRUE(waitReleased(3));
        EXPECT_EQ(log.count("SEH exception caught in RenderCudaYuv444Frame"), 1u);
        EXPECT_EQ(log.count("session capability disabled cap=NvdecYuv444"), 1u);
        EXPECT_EQ(log.count("session capability disabled cap=Yuv444"), 1u);
        EXPECT_TRUE(log.contains("SEH crash in RenderCudaYuv444Frame"));
        // The second report of the same kind is silent.
        EXPECT_FALSE(log.contains("cuda444 render failed"));
        EXPECT_TRUE(caps::isSessionCapabilityDisabled(caps::SessionCapability::Yuv444));
        EXPECT_TRUE(caps::isSessionCapabilityDisabled(caps::SessionCapability::NvdecYuv444));
    }
    caps::resetSessionCapabilities();
    caps::takeRuntimeFailures();
    // The renderer keeps its current frame, whose release counts on a
    // counter of this scope: it lets the frame go before the counter ends.
    renderer.reset();
}

}  // namespace
