#include "player/SdlVideoRender.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <glog/logging.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/video_decode_caps.h"
#include "platform/x11_embed.h"
#include "player/AVFramePool.h"
#include "player/cuda_yuv444_interop.h"
#include "player/d3d11va_shared_lock.h"
#include "player/throttle.h"
#include "player/vaapi_egl_import.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace caps = video_decode_caps;

namespace vlplayer {
namespace {

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* fmtName(int f) {
    const char* n = av_get_pix_fmt_name(static_cast<AVPixelFormat>(f));
    return n ? n : "?";
}

// The render node behind an EGL display, when the driver says (Mesa does
// through EGL_EXT_device_query); empty for software rasterisers.
std::string drmRenderNodeOf(EGLDisplay display) {
    auto queryDisplay =
        reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(eglGetProcAddress("eglQueryDisplayAttribEXT"));
    auto queryDevice = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (!queryDisplay || !queryDevice || display == EGL_NO_DISPLAY) return {};
    EGLAttrib device = 0;
    if (!queryDisplay(display, EGL_DEVICE_EXT, &device) || !device) return {};
    const char* exts = queryDevice(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
    if (!exts || !std::strstr(exts, "EGL_EXT_device_drm_render_node")) return {};
    const char* node = queryDevice(reinterpret_cast<EGLDeviceEXT>(device), EGL_DRM_RENDER_NODE_FILE_EXT);
    return node ? node : "";
}

}  // namespace

SdlVideoRender::SdlVideoRender(unsigned long parentWindow)
    : m_parentWindow(parentWindow),
      m_cuda(std::make_unique<CudaYuv444Interop>()),
      m_vaapi(std::make_unique<VaapiFrameImporter>()) {
    LOG(INFO) << "SdlVideoRender constructor - SDL already initialized by main function";
    LOG(INFO) << "SDL video subsystem status: " << (SDL_WasInit(SDL_INIT_VIDEO) ? "initialized" : "not initialized");

    // EGL first: the GLES context and the VA-API EGLImage import both need it.
    SDL_SetHintWithPriority(SDL_HINT_VIDEO_X11_FORCE_EGL, "1", SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_RENDER_SCALE_QUALITY, "best", SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_RENDER_VSYNC, "0", SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_RENDER_LOGICAL_SIZE_MODE, "0", SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_RENDER_BATCHING, "1", SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0", SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_EVENT_LOGGING, "0", SDL_HINT_OVERRIDE);
    SDL_ClearError();

    // The parent's size comes from the X server through SDL's connection once
    // the window exists; until then a small size keeps the window valid.
    int pw = 0, ph = 0;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    const Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS;
    m_window = SDL_CreateWindow("", 0, 0, 64, 64, flags | SDL_WINDOW_OPENGL);
    if (!m_window) {
        LOG(ERROR) << "Failed to create SDL window: " << SDL_GetError() << " (GL); trying without GL";
        SDL_ClearError();
        m_window = SDL_CreateWindow("", 0, 0, 64, 64, flags);
    }
    if (!m_window) {
        LOG(ERROR) << "Failed to create SDL window: " << SDL_GetError();
        LOG(ERROR) << "Window handle: " << parentWindow;
        return;
    }
    LOG(INFO) << "SDL window created successfully";

    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(m_window, &info) && info.subsystem == SDL_SYSWM_X11) {
        m_xDisplay = info.info.x11.display;
        m_childWindow = info.info.x11.window;
    } else {
        LOG(ERROR) << "SDL_GetWindowWMInfo failed: " << SDL_GetError();
    }
    if (m_xDisplay && m_parentWindow) {
        // A parent that is no window on SDL's display (Qt on another
        // platform than xcb gives ids of its own) leaves the video hidden.
        if (!vlplatform::x11WindowSize(m_xDisplay, m_parentWindow, &pw, &ph)) {
            LOG(ERROR) << "[VIDEO_DRAW] window 0x" << std::hex << m_parentWindow << std::dec
                       << " is no window on the X display: the video is not shown";
        } else {
            if (pw > 0 && ph > 0) SDL_SetWindowSize(m_window, pw, ph);
            vlplatform::embedChildWindow(m_xDisplay, m_childWindow, m_parentWindow);
            LOG(INFO) << "Child window created successfully, handle: " << m_childWindow;
        }
    }
    SDL_SetWindowGrab(m_window, SDL_FALSE);
    SDL_SetWindowKeyboardGrab(m_window, SDL_FALSE);
    for (Uint32 type : {SDL_APP_TERMINATING, SDL_APP_WILLENTERBACKGROUND, SDL_APP_DIDENTERBACKGROUND,
                        SDL_APP_WILLENTERFOREGROUND, SDL_APP_DIDENTERFOREGROUND, SDL_KEYDOWN, SDL_KEYUP, SDL_TEXTINPUT,
                        SDL_TEXTEDITING, SDL_MOUSEMOTION, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP, SDL_MOUSEWHEEL,
                        SDL_SYSWMEVENT, SDL_QUIT})
        SDL_EventState(type, SDL_IGNORE);

    if (SDL_GetWindowFlags(m_window) & SDL_WINDOW_OPENGL) m_glContext = SDL_GL_CreateContext(m_window);
    if (m_glContext) {
        if (SDL_GL_SetSwapInterval(0) != 0) {
            LOG(WARNING) << "SDL_GL_SetSwapInterval(0) failed: " << SDL_GetError();
            SDL_ClearError();
        }
        m_device.eglDisplay = eglGetCurrentDisplay();
        m_device.drmRenderNode = drmRenderNodeOf(static_cast<EGLDisplay>(m_device.eglDisplay));
        LOG(INFO) << "Using renderer: GLES " << reinterpret_cast<const char*>(glGetString(GL_VERSION)) << " on "
                  << reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        LOG(INFO) << "[VIDEO_DEC] Using SDL GL context for zero-copy video render_node="
                  << (m_device.drmRenderNode.empty() ? "none" : m_device.drmRenderNode);
    } else {
        LOG(ERROR) << "Failed to create hardware accelerated renderer: " << SDL_GetError();
        SDL_ClearError();
        // The window's own X11 framebuffer: an accelerated framebuffer would
        // make SDL recreate the window (a new X window, outside the parent).
        SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_OVERRIDE);
        m_softwareRenderer = SDL_CreateRenderer(m_window, -1, SDL_RENDERER_SOFTWARE);
        if (!m_softwareRenderer) LOG(ERROR) << "Failed to create software renderer: " << SDL_GetError();
        else LOG(INFO) << "Using renderer: software";
    }
    if (pw > 0 && ph > 0) {
        m_canvasWidth.store(pw);
        m_canvasHeight.store(ph);
    }
    renderBackground();
    if (m_glContext) {
        // The context moves to the render thread for good.
        SDL_GL_MakeCurrent(m_window, nullptr);
        try {
            m_stop.store(false);
            m_thread = std::thread([this] { renderThreadMain(); });
            m_threadRunning.store(true);
            LOG(INFO) << "[VIDEO_DRAW] dedicated render thread started";
        } catch (const std::exception& e) {
            LOG(ERROR) << "[VIDEO_DRAW] failed to start render thread: " << e.what();
        }
    }
    static EveryN every(5000);
    if (every.hit())
        LOG(INFO) << "[VIDEO_DRAW] SdlVideoRender constructor done: hwnd=" << m_childWindow
                  << " renderer=" << (m_glContext ? "gles" : (m_softwareRenderer ? "software" : "none"))
                  << " canvasDefault=" << m_canvasWidth.load() << "x" << m_canvasHeight.load();
}

SdlVideoRender::~SdlVideoRender() {
    prepareForDecoderTeardown();
    if (m_glContext && m_window) {
        // The render thread has been joined: the GUI thread takes the context
        // to release what the thread left.
        std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
        SDL_GL_MakeCurrent(m_window, m_glContext);
        m_cuda->releaseResourcesGuarded(&m_glReleases);
        m_vaapi->release(&m_glReleases);
        drainGlReleases();
        m_pipeline.release();
        SDL_GL_MakeCurrent(m_window, nullptr);
        SDL_GL_DeleteContext(m_glContext);
        m_glContext = nullptr;
    }
    if (m_softwareRenderer) SDL_DestroyRenderer(m_softwareRenderer);
    if (m_window) {
        int w = 0, h = 0;
        if (m_xDisplay && m_childWindow && !vlplatform::x11WindowSize(m_xDisplay, m_childWindow, &w, &h)) {
            // SDL hides a window it takes for shown before destroying it, and
            // waits for the X server's UnmapNotify. A video window already gone
            // (a parent destroyed first took it along) is never reported
            // unmapped: the wait would hold the GUI thread for good. SDL reads
            // that it is unmapped from its own queue instead and lets it go.
            // What the server sent before (a MapNotify SDL has not read yet,
            // which would make it shown again) is read first: the size
            // query's answer came after it.
            LOG(WARNING) << "[VIDEO_DRAW] the video window 0x" << std::hex << m_childWindow << std::dec
                         << " is gone (its parent took it along): let go without waiting";
            SDL_PumpEvents();
            vlplatform::queueUnmapNotice(m_xDisplay, m_childWindow);
            SDL_PumpEvents();
            SDL_FlushEvent(SDL_WINDOWEVENT);
        }
        LOG(INFO) << "Destroying SDL window: " << static_cast<const void*>(m_window);
        SDL_DestroyWindow(m_window);
        SDL_ClearError();
        LOG(INFO) << "SDL window destroyed successfully";
    }
    // Errors about the window, if the parent took it along, are in by now.
    if (m_xDisplay) SDL_PumpEvents();
    vlplatform::forgetEmbeddedWindow(m_childWindow);
    SDL_ClearError();
    LOG(INFO) << "SdlVideoRender destructor - SDL resources cleaned up";
}

void SdlVideoRender::renderBackground() {
    std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
    if (m_glContext) {
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        SDL_GL_SwapWindow(m_window);
        return;
    }
    if (!m_softwareRenderer) {
        LOG(WARNING) << "[VIDEO_DRAW] renderBackground: m_sdlRenderer is null";
        return;
    }
    SDL_SetRenderDrawColor(m_softwareRenderer, 0, 0, 0, 255);
    SDL_RenderClear(m_softwareRenderer);
    SDL_RenderFillRect(m_softwareRenderer, nullptr);
    SDL_RenderPresent(m_softwareRenderer);
}

void SdlVideoRender::invalidateLayout() {
    m_rectValid.store(false);
    m_layoutGeneration.fetch_add(1);
}

void SdlVideoRender::OnSize(int width, int height) {
    m_renderingPaused.store(true);
    m_canvasWidth.store(width);
    m_canvasHeight.store(height);
    invalidateLayout();
    static EveryN every(5000);
    if (every.hit())
        LOG(INFO) << "[VIDEO_DRAW] OnSize: " << width << "x" << height
                  << " (rendering paused until setRenderingPaused(false))";
}

void SdlVideoRender::resizeChildWindow(int width, int height) {
    if (!m_window || width <= 0 || height <= 0) return;
    SDL_SetWindowSize(m_window, width, height);
    // SDL's window is not top-level any more: resize it on the server now,
    // not when a window manager would have answered.
    vlplatform::x11ResizeWindow(m_xDisplay, m_childWindow, width, height);
    pumpEvents();
}

bool SdlVideoRender::detachFromParent() {
    if (!m_xDisplay || !m_childWindow) return false;
    std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
    if (!vlplatform::detachChildWindow(m_xDisplay, m_childWindow)) {
        LOG(ERROR) << "[VIDEO_DRAW] the video window 0x" << std::hex << m_childWindow << std::dec
                   << " is gone: it cannot be set aside";
        return false;
    }
    m_parentWindow = 0;
    pumpEvents();
    return true;
}

bool SdlVideoRender::attachToParent(unsigned long parent) {
    if (!m_xDisplay || !m_childWindow || !parent) return false;
    std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
    int w = 0, h = 0;
    if (!vlplatform::x11WindowSize(m_xDisplay, m_childWindow, &w, &h)) {
        LOG(ERROR) << "[VIDEO_DRAW] the video window 0x" << std::hex << m_childWindow << std::dec
                   << " is gone: the video is not shown";
        return false;
    }
    if (!vlplatform::x11WindowSize(m_xDisplay, parent, &w, &h)) {
        LOG(ERROR) << "[VIDEO_DRAW] window 0x" << std::hex << parent << std::dec
                   << " is no window on the X display: the video is not shown";
        return false;
    }
    // False also for a server without SHAPE, where the window is inside all the same.
    vlplatform::embedChildWindow(m_xDisplay, m_childWindow, parent);
    m_parentWindow = parent;
    pumpEvents();
    LOG(INFO) << "[VIDEO_DRAW] video window 0x" << std::hex << m_childWindow << " inside window 0x" << parent;
    return true;
}

void SdlVideoRender::pumpEvents() {
    if (!m_window) return;
    SDL_PumpEvents();
    // The window events SDL makes of them are read by nobody either; SDL
    // keeps only the latest of each kind, but they would stay until exit.
    SDL_FlushEvent(SDL_WINDOWEVENT);
}

int SdlVideoRender::queuedXEvents() const { return vlplatform::x11QueuedEvents(m_xDisplay); }

VideoRect SdlVideoRender::getVideoRect() {
    const int cw = m_canvasWidth.load(), ch = m_canvasHeight.load();
    const int fw = m_currentWidth.load(), fh = m_currentHeight.load();
    const bool haveFrame = fw > 0 && fh > 0;
    if (m_window && haveFrame && m_cachedCanvasW == cw && m_cachedCanvasH == ch && m_cachedFrameW == fw &&
        m_cachedFrameH == fh && m_rectValid.load())
        return m_rectCache;
    m_rectCache = letterboxRect(haveFrame ? fw : 0, haveFrame ? fh : 0, cw, ch);
    m_cachedCanvasW = cw;
    m_cachedCanvasH = ch;
    m_cachedFrameW = haveFrame ? fw : 0;
    m_cachedFrameH = haveFrame ? fh : 0;
    m_rectValid.store(true);
    return m_rectCache;
}

void SdlVideoRender::updateBackbufferLetterbox(int frameW, int frameH, int bbW, int bbH) {
    if (bbW != m_canvasWidth.load() || bbH != m_canvasHeight.load()) {
        static EveryN every(30);
        if (every.hit())
            LOG(INFO) << "[VIDEO_DRAW] GL drawable size " << bbW << "x" << bbH << " vs canvas " << m_canvasWidth.load()
                      << "x" << m_canvasHeight.load() << " (re-letterbox to RTV)";
    }
    if (frameW <= 0 || frameH <= 0) return;
    int w = 0, h = 0;
    fitAspect(frameW, frameH, bbW, bbH, &w, &h);
    // Every store happens: a short-circuit here once left a stale height.
    const int ow = m_displayWidth.exchange(w), oh = m_displayHeight.exchange(h);
    const int ocw = m_canvasWidth.exchange(bbW), och = m_canvasHeight.exchange(bbH);
    if (ow != w || oh != h || ocw != bbW || och != bbH) invalidateLayout();
}

void SdlVideoRender::setFrameRenderTimeCallback(std::function<void(double)> cb) {
    std::lock_guard<std::mutex> lock(m_metricsMutex);
    m_frameRenderTimeCb = std::move(cb);
}

void SdlVideoRender::setPresentMetricsCallback(std::function<void(const VideoPresentMetrics&)> cb) {
    std::lock_guard<std::mutex> lock(m_metricsMutex);
    m_presentMetricsCb = std::move(cb);
}

bool SdlVideoRender::hasPendingFrame() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_pendingFrame != nullptr;
}

bool SdlVideoRender::drawPending() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_pendingFrame != nullptr || m_redrawRequested || m_drawing;
}

void SdlVideoRender::injectShaderCompileFailure(ShaderStage stage) {
    std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
    m_pipeline.injectCompileFailure(stage);
}

void SdlVideoRender::releaseFrame(AVFrame* frame) {
    // The same release the decoders use: the frame object goes back to the
    // pool, its buffers (and VA surface) are unreferenced under the mutex.
    returnFrameToPool(frame, &m_pipelineMutex);
}

void SdlVideoRender::dropFrame(AVFrame* frame) {
    if (!frame) return;
    if (frame->hw_frames_ctx == nullptr) {
        // A frame in plain memory: only the render thread makes a frame
        // current (from the pending slot, which a dropped frame has left),
        // so the check needs no lock, and the release takes none either;
        // waiting on the pipeline mutex here waited for a whole draw.
        if (frame != m_currentFrame.load()) releaseFrame(frame);
        return;
    }
    std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
    if (frame == m_currentFrame.load()) return;
    releaseFrame(frame);
}

void SdlVideoRender::drainGlReleases() {
    if (!m_glReleases.empty()) {
        glDeleteTextures(static_cast<GLsizei>(m_glReleases.size()), m_glReleases.data());
        m_glReleases.clear();
    }
}

void SdlVideoRender::presentFrame(AVFrame* frame, const VideoPresentMetrics* timing) {
    if (!frame) return;
    if (m_stop.load()) {
        dropFrame(frame);
        return;
    }
    if (m_renderingPaused.load()) {
        static EveryN every(5000);
        if (every.hit()) LOG(INFO) << "[VIDEO_DRAW] SKIP: Rendering paused, skipping frame processing";
        dropFrame(frame);
        return;
    }
    if (!m_window || !m_glContext || !m_threadRunning.load()) {
        LOG(WARNING) << "[VIDEO_DRAW] SKIP enqueue: invalid window/renderer or render thread not running hwnd="
                     << m_childWindow << " renderer=" << m_glContext << " joinable=" << (m_thread.joinable() ? 1 : 0);
        dropFrame(frame);
        return;
    }
    AVFrame* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        old = m_pendingFrame;
        m_pendingFrame = frame;
        m_pendingTimingPresent = timing != nullptr;
        if (timing) m_pendingTiming = *timing;
    }
    m_queueCv.notify_one();
    // The newer frame wins; the replaced one is released outside the queue
    // mutex, under the pipeline mutex.
    if (old && old != frame) dropFrame(old);
}

void SdlVideoRender::redrawCurrentFrame() {
    if (!m_threadRunning.load()) return;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_redrawRequested = true;
    }
    m_queueCv.notify_one();
}

AVFrame* SdlVideoRender::takePendingFrame() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    AVFrame* pending = m_pendingFrame;
    m_pendingFrame = nullptr;
    m_pendingTimingPresent = false;
    return pending;
}

void SdlVideoRender::clearPicture() {
    AVFrame* pending = takePendingFrame();
    {
        // The render thread draws the current frame under this mutex: it is
        // released only between draws.
        std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
        if (pending) releaseFrame(pending);
        AVFrame* current = m_currentFrame.exchange(nullptr);
        m_currentWidth.store(0);
        m_currentHeight.store(0);
        if (current) releaseFrame(current);
    }
    if (m_threadRunning.load()) {
        redrawCurrentFrame();
    } else if (!m_glContext) {
        // The software renderer: its background is all it ever draws.
        renderBackground();
    }
}

void SdlVideoRender::executeRedraw() {
    std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
    // Paused: a resize is under way, and the draw after it comes anyway.
    if (m_renderingPaused.load() || !m_window || !m_glContext) return;
    drainGlReleases();
    int bw = 0, bh = 0;
    SDL_GL_GetDrawableSize(m_window, &bw, &bh);
    if (bw <= 0 || bh <= 0) return;
    AVFrame* current = m_currentFrame.load();
    if (current == nullptr) {
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        SDL_GL_SwapWindow(m_window);
        m_redrawsDone.fetch_add(1);
        return;
    }
    int guard = 1;
    const bool ok = drawFrame(current, bw, bh, &guard);
    if (guard == -1) runCudaDegrade();
    if (ok) {
        SDL_GL_SwapWindow(m_window);
        m_redrawsDone.fetch_add(1);
        return;
    }
    // The frame stays current: the next presented frame replaces it and
    // reports a failure of its own if drawing is broken.
    static EveryN every(120);
    if (every.hit()) LOG(WARNING) << "[VIDEO_DRAW] redraw of the current frame failed avfmt=" << current->format;
}

void SdlVideoRender::renderThreadMain() {
    pthread_setname_np(pthread_self(), "video_render");
    {
        std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
        if (SDL_GL_MakeCurrent(m_window, m_glContext) != 0)
            LOG(ERROR) << "[VIDEO_DRAW] render thread: SDL_GL_MakeCurrent failed: " << SDL_GetError();
    }
    prebuildPipeline();
    for (;;) {
        AVFrame* frame = nullptr;
        VideoPresentMetrics timing;
        bool haveTiming = false;
        bool stopped = false;
        bool redraw = false;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_queueCv.wait(lock,
                           [this] { return m_stop.load() || m_pendingFrame != nullptr || m_redrawRequested; });
            frame = m_pendingFrame;
            m_pendingFrame = nullptr;
            stopped = m_stop.load();
            haveTiming = !stopped && m_pendingTimingPresent;
            if (haveTiming) timing = m_pendingTiming;
            m_pendingTimingPresent = false;
            redraw = m_redrawRequested;
            m_redrawRequested = false;
            m_drawing = !stopped;
        }
        if (stopped) {
            dropFrame(frame);
            break;
        }
        // A new frame draws the whole window anyway.
        if (frame != nullptr) {
            executeVideoFrameRender(frame, haveTiming ? &timing : nullptr);
        } else if (redraw) {
            executeRedraw();
        }
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_drawing = false;
    }
    {
        std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
        SDL_GL_MakeCurrent(m_window, nullptr);
    }
    // SDL keeps the current window and context in thread-local storage that
    // it frees only for threads it made itself; this one is ours, so each
    // renderer's thread would leave its storage behind.
    SDL_TLSCleanup();
}

void SdlVideoRender::prebuildPipeline() {
    // Compiling the shaders, and a software rasteriser's draw-time variants
    // at the first draw, take 100-250 ms each; done here, while the session
    // is still joining, they are off the first picture's path. The compile
    // holds no lock: the context is current on this thread alone and the
    // objects belong to a local pipeline until one swap under the pipeline
    // mutex installs them, so decoder threads releasing frames never wait
    // on a compile. A failure leaves the build to the first frame
    // (which logs it again and retries, as before); a test's injected
    // failure is kept for that build.
    {
        std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
        if (m_pipeline.ready() || m_pipeline.compileFailureInjected()) return;
    }
    if (m_stop.load()) return;
    GlVideoPipeline built;
    if (!built.ensure()) return;
    int bw = 0, bh = 0;
    SDL_GL_GetDrawableSize(m_window, &bw, &bh);
    built.warmUpDraws(bw, bh);
    {
        std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
        if (!m_pipeline.ready() && !m_pipeline.compileFailureInjected()) m_pipeline.swap(built);
    }
    // Whatever was not installed goes now, with the context still current.
    built.release();
}

bool SdlVideoRender::pipelineReady() {
    std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
    return m_pipeline.ready();
}

bool SdlVideoRender::drawFrame(AVFrame* frame, int bbW, int bbH, int* guardResult) {
    *guardResult = 1;
    int cw = 0, ch = 0;
    GlVideoPipeline::contentSize(frame, &cw, &ch);
    updateBackbufferLetterbox(cw, ch, bbW, bbH);
    const int dw = m_displayWidth.load(), dh = m_displayHeight.load();
    if (frame->format == AV_PIX_FMT_CUDA) {
        *guardResult = m_cuda->renderGuarded(frame, m_pipeline, bbW, bbH, dw, dh);
        return *guardResult == 1;
    }
    if (!m_pipeline.ensure()) return false;
    if (frame->format == AV_PIX_FMT_VAAPI) return m_vaapi->draw(frame, m_pipeline, bbW, bbH, dw, dh);
    return m_pipeline.drawFrame(frame, bbW, bbH, dw, dh);
}

void SdlVideoRender::runCudaDegrade() {
    LOG(ERROR) << "[VIDEO_DRAW] SEH exception caught in RenderCudaYuv444Frame! Auto-degrading TrueColor/NVDEC.";
    m_cuda->releaseResourcesGuarded(&m_glReleases);
    caps::disableSessionCapability(caps::SessionCapability::NvdecYuv444, "SEH exception in RenderCudaYuv444Frame");
    caps::disableSessionCapability(caps::SessionCapability::Yuv444, "SEH exception in RenderCudaYuv444Frame");
    caps::reportRuntimeFailure(caps::RuntimeFailureYuv444, "SEH crash in RenderCudaYuv444Frame");
}

void SdlVideoRender::executeVideoFrameRender(AVFrame* frame, const VideoPresentMetrics* timing) {
    std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
    static std::atomic<uint64_t> calls{0};
    const uint64_t n = ++calls;
    if (n <= 3 || n % 500 == 0) {
        static EveryN every(5000);
        if (every.hit())
            LOG(INFO) << "[VIDEO_DRAW] executeVideoFrameRender: frame=" << frame->width << "x" << frame->height
                      << " format=" << frame->format << " canvas=" << m_canvasWidth.load() << "x"
                      << m_canvasHeight.load() << " n=" << n;
    }
    if (m_renderingPaused.load()) {
        static EveryN every(5000);
        if (every.hit()) LOG(INFO) << "[VIDEO_DRAW] SKIP: Rendering paused, skipping frame processing";
        dropFrame(frame);
        return;
    }
    if (!m_firstFrameLogged.exchange(true))
        LOG(INFO) << "[VIDEO_DRAW] first frame D3D11/NV12 path: " << frame->width << "x" << frame->height
                  << " format=" << frame->format << " pts=" << frame->pts;
    if (!m_window || !m_glContext) {
        LOG(WARNING) << "[VIDEO_DRAW] SKIP: Invalid window or renderer hwnd=" << m_childWindow
                     << " IsWindow=" << (m_window ? 1 : 0) << " renderer=" << m_glContext;
        dropFrame(frame);
        return;
    }
    drainGlReleases();
    const int64_t t0 = steadyNs();
    int bw = 0, bh = 0;
    SDL_GL_GetDrawableSize(m_window, &bw, &bh);
    if (bw > 0 && bh > 0) {
        const int ow = m_canvasWidth.exchange(bw), oh = m_canvasHeight.exchange(bh);
        if (ow != bw || oh != bh) {
            invalidateLayout();
            static EveryN every(300);
            if (every.hit())
                LOG(INFO) << "[VIDEO_DRAW] Canvas resized by renderer output: " << ow << "x" << oh << " -> " << bw
                          << "x" << bh;
        }
    } else {
        LOG(WARNING) << "[VIDEO_DRAW] Invalid canvas size, using default: 1920x1080";
        bw = 1920;
        bh = 1080;
    }
    AVFrame* current = m_currentFrame.load();
    if (!current || m_currentWidth.load() != frame->width || m_currentHeight.load() != frame->height)
        invalidateLayout();

    const int fmt = frame->format;
    const bool known = fmt == AV_PIX_FMT_VAAPI || fmt == AV_PIX_FMT_CUDA || GlVideoPipeline::canDraw(fmt);
    if (!known) {
        static EveryN every(120);
        if (every.hit())
            LOG(WARNING) << "[VIDEO_DRAW] expected D3D11/CUDA presentable frame from decode pipeline, reason="
                         << "not_d3d11_or_cuda" << " avfmt=" << fmt << " (" << fmtName(fmt) << ")";
        dropFrame(frame);
        return;
    }

    AVFrame* previous = nullptr;
    if (frame != current) {
        previous = current;
        m_currentFrame.store(frame);
        m_currentWidth.store(frame->width);
        m_currentHeight.store(frame->height);
    }
    int guard = 1;
    const bool ok = drawFrame(frame, bw, bh, &guard);
    if (guard == -1) runCudaDegrade();
    if (ok) {
        const int64_t t1 = steadyNs();
        SDL_GL_SwapWindow(m_window);
        const int64_t t2 = steadyNs();
        if (previous) releaseFrame(previous);
        const double drawMs = ((t1 - t0) / 1000) / 1000.0;
        const double presentMs = ((t2 - t1) / 1000) / 1000.0;
        const double totalMs = ((t2 - t0) / 1000) / 1000.0;
        static EveryN every(240);
        if (every.hit())
            LOG(INFO) << "[VIDEO_DRAW] render_stage_ms draw=" << drawMs << " present=" << presentMs
                      << " total=" << totalMs;
        if (!timing) {
            std::function<void(double)> cb;
            {
                std::lock_guard<std::mutex> mlock(m_metricsMutex);
                cb = m_frameRenderTimeCb;
            }
            if (cb) cb(totalMs);
            return;
        }
        VideoPresentMetrics metrics = *timing;
        metrics.handoffToPresentMs = static_cast<double>(t2 - timing->handoffTimeNs) / 1000000.0;
        metrics.renderMs = totalMs;
        std::function<void(const VideoPresentMetrics&)> cb;
        {
            std::lock_guard<std::mutex> mlock(m_metricsMutex);
            cb = m_presentMetricsCb;
        }
        if (cb) cb(metrics);
        return;
    }
    if (fmt == AV_PIX_FMT_CUDA) {
        caps::reportRuntimeFailure(caps::RuntimeFailureYuv444, "cuda444 render failed");
    } else if (caps::isTrueColorDecodeUsable(nullptr) && fmt == AV_PIX_FMT_VAAPI) {
        caps::reportRuntimeFailure(caps::RuntimeFailureYuv444, "d3d11 true-color present failed");
        static EveryN every(60);
        if (every.hit()) LOG(WARNING) << "[VIDEO_DRAW] D3D11 true-color present failed, report runtime failure";
    }
    static EveryN every(120);
    if (every.hit())
        LOG(WARNING) << "[VIDEO_DRAW] render failed avfmt=" << fmt << " branch="
                     << (fmt == AV_PIX_FMT_CUDA ? "cuda444" : "gles");
    if (previous) releaseFrame(previous);
    m_currentFrame.store(nullptr);
    m_currentWidth.store(0);
    m_currentHeight.store(0);
    releaseFrame(frame);
}

void SdlVideoRender::releaseBorrowedCudaInterop() {
    AVFrame* pending = takePendingFrame();
    std::lock_guard<PipelineMutex> lock(m_pipelineMutex);
    if (pending) releaseFrame(pending);
    // GL textures of the interop go to the release list: only the render
    // thread (or the GUI thread after the join) touches GL.
    m_cuda->releaseResourcesGuarded(&m_glReleases);
    // The images hold the decoder's surfaces (and its frames context).
    m_vaapi->release(&m_glReleases);
    AVFrame* current = m_currentFrame.exchange(nullptr);
    m_currentWidth.store(0);
    m_currentHeight.store(0);
    if (current) releaseFrame(current);
    m_cuda->releaseRetainedContext();
}

void SdlVideoRender::prepareForDecoderTeardown() {
    {
        // Not the pipeline mutex: a decoder thread may hold it while the
        // render thread still has to finish its frame.
        std::lock_guard<std::mutex> lock(m_metricsMutex);
        m_frameRenderTimeCb = nullptr;
        m_presentMetricsCb = nullptr;
    }
    {
        // Set under the queue mutex so the waiter cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_stop.store(true);
    }
    m_queueCv.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
        m_threadRunning.store(false);
    }
    releaseBorrowedCudaInterop();
    LOG(INFO) << "[VIDEO_DEC] SdlVideoRender::prepareForDecoderTeardown done";
}

}  // namespace vlplayer
