// The play window's video presenter: SDL's own X window reparented into the
// play window's widget (input-transparent through an empty XShape input
// region), a GLES 3.0 context over EGL made current on a dedicated render
// thread, a one-slot queue from the decoder thread, and the drawing routes of
// GlVideoPipeline and the CUDA 4:4:4 path.
//
// Without a GL context a software SDL renderer paints the black background
// only; frames are then dropped as not presentable ("renderer_own_d3d11_device",
// the name the statistics already use for a renderer without its device).
//
// Threads and locks:
//  - GUI thread: construction, destruction, OnSize, resizeChildWindow,
//    detachFromParent, attachToParent, parentWindow,
//    setRenderingPaused, getVideoRect, the callback setters, pumpEvents,
//    prepareForDecoderTeardown, releaseBorrowedCudaInterop (which also runs on
//    the decoding thread, possibly with the pipeline mutex held).
//  - Decoder thread: presentFrame. Any thread: redrawCurrentFrame, clearPicture.
//    Render thread ("video_render"): all GL;
//    it builds the drawing pipeline as it starts, into a local object
//    without any lock, and installs it under the pipeline mutex.
//  - m_pipelineMutex (recursive): the GL context's use, the current frame, the
//    GL release list and every release of a frame handed to the renderer.
//    Frames go back through returnFrameToPool, so the frame pool's mutex
//    nests inside it.
//  - m_queueMutex: the pending slot, the redraw request and the render
//    thread's "drawing" flag only; never held while waiting for
//    another lock (a frame taken out is released after it is unlocked). It
//    may be taken with the pipeline mutex held.
//  - m_metricsMutex: both callbacks, held only to copy or replace them.
//  Lock order: decoder manager lock, pipeline mutex, frame pool mutex; the
//  queue and metrics mutexes are leaves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "player/decoder_types.h"
#include "player/gl_video_pipeline.h"
#include "player/video_layout.h"

struct SDL_Window;
struct SDL_Renderer;
extern "C" {
struct AVFrame;
}

namespace vlplayer {

class CudaYuv444Interop;
class VaapiFrameImporter;

class SdlVideoRender {
public:
    // `parentWindow`: the X window id of the play window's native widget.
    explicit SdlVideoRender(unsigned long parentWindow);
    ~SdlVideoRender();
    SdlVideoRender(const SdlVideoRender&) = delete;
    SdlVideoRender& operator=(const SdlVideoRender&) = delete;

    // Ownership of `frame` passes to the renderer. `timing` may be null.
    void presentFrame(AVFrame* frame, const VideoPresentMetrics* timing);
    // Draws the frame on screen again (the background before the first), on
    // the render thread, when its window was uncovered: a stalled or idle
    // stream sends no frame that would. Not a presentation: no statistics,
    // no callbacks. Any thread; requests before the draw merge into one.
    void redrawCurrentFrame();
    // Forgets the current and the pending frame and draws the background in
    // their place, as a new renderer shows before its first frame (any
    // thread): a window played again must not show an earlier stream's
    // last picture while it waits for the new stream's first.
    void clearPicture();

    // canvas := size, layout invalidated, rendering paused until
    // setRenderingPaused(false).
    void OnSize(int width, int height);
    // SDL_SetWindowSize on the embedded window (GUI thread, after OnSize),
    // then pumpEvents: nobody else reads SDL's events, and each resize leaves
    // a few X events (configure, expose) on SDL's connection that would stay
    // queued for the life of the window. The play window calls it with the
    // pipeline mutex held, so the size SDL takes from those events never
    // changes under a draw.
    void resizeChildWindow(int width, int height);
    // The video window set aside while the play window is hidden, and put
    // back under `parent`, the play window's native window as it is now: a
    // platform may destroy a top-level's X window and make a new one at a
    // show (Qt's X11 backend does when some flags changed), and an X window
    // destroyed takes the windows inside it along. Detached, the window is
    // unmapped on the root; attached, it is mapped at the parent's corner
    // (the caller sizes it with resizeChildWindow). Both take the pipeline
    // mutex, so no draw is under way while the window moves. False when the
    // video window is gone or, for attach, `parent` is no window.
    bool detachFromParent();
    bool attachToParent(unsigned long parent);
    // The X window the video window is inside (0: detached, or never embedded).
    unsigned long parentWindow() const { return m_parentWindow; }
    void setRenderingPaused(bool paused) { m_renderingPaused.store(paused); }
    bool renderingPaused() const { return m_renderingPaused.load(); }
    VideoRect getVideoRect();
    int32_t layoutGeneration() const { return m_layoutGeneration.load(); }
    // Drains SDL's X event queue and drops the window events SDL makes of
    // them (GUI thread; SDL's window events only, nobody reads them).
    void pumpEvents();
    // X events waiting on SDL's connection for the next pumpEvents.
    int queuedXEvents() const;

    // Device access: the drawing device only while a GL context exists.
    RenderDevice renderDevice() const { return m_device; }
    PipelineMutex* pipelineMutex() { return &m_pipelineMutex; }
    unsigned long childWindow() const { return m_childWindow; }
    bool hasGlContext() const { return m_glContext != nullptr; }
    bool renderThreadRunning() const { return m_threadRunning.load(); }
    bool stopping() const { return m_stop.load(); }
    bool hasPendingFrame();
    // Whether a frame or a redraw waits for the render thread or is being
    // drawn, and how many redraws have reached the screen (swapped): a test
    // knows from them when the window shows what the renderer last drew.
    bool drawPending();
    uint64_t redrawsDone() const { return m_redrawsDone.load(); }
    // Whether the drawing pipeline is built; the render thread builds it as
    // it starts, before the first frame.
    bool pipelineReady();

    void setFrameRenderTimeCallback(std::function<void(double)> cb);
    void setPresentMetricsCallback(std::function<void(const VideoPresentMetrics&)> cb);

    void prepareForDecoderTeardown();
    void releaseBorrowedCudaInterop();

    // Test seams: the next pipeline build fails compiling `stage`; the CUDA
    // path's driver table (null: ffnvcodec's loader) - set before frames.
    void injectShaderCompileFailure(ShaderStage stage);
    CudaYuv444Interop& cudaInterop() { return *m_cuda; }
    // The VA-API import; its backend may be replaced before frames arrive.
    VaapiFrameImporter& vaapiImporter() { return *m_vaapi; }

private:
    // The frame queued for the render thread, taken out of the queue (m_queueMutex).
    AVFrame* takePendingFrame();
    void renderBackground();
    void renderThreadMain();
    void prebuildPipeline();
    void executeVideoFrameRender(AVFrame* frame, const VideoPresentMetrics* timing);
    void executeRedraw();
    bool drawFrame(AVFrame* frame, int bbW, int bbH, int* result);
    void updateBackbufferLetterbox(int frameW, int frameH, int bbW, int bbH);
    void invalidateLayout();
    // Frees a frame unless it is the current one (pipeline mutex taken).
    void dropFrame(AVFrame* frame);
    void releaseFrame(AVFrame* frame);
    void drainGlReleases();
    void runCudaDegrade();

    unsigned long m_parentWindow = 0;  // GUI thread
    SDL_Window* m_window = nullptr;
    SDL_Renderer* m_softwareRenderer = nullptr;  // only without a GL context
    void* m_glContext = nullptr;                 // SDL_GLContext
    void* m_xDisplay = nullptr;                  // SDL's X connection
    unsigned long m_childWindow = 0;             // SDL's X window, reparented
    RenderDevice m_device;

    std::atomic<int32_t> m_displayWidth{0};
    std::atomic<int32_t> m_displayHeight{0};
    std::atomic<bool> m_firstFrameLogged{false};
    std::atomic<bool> m_renderingPaused{false};
    std::atomic<int32_t> m_canvasWidth{1920};
    std::atomic<int32_t> m_canvasHeight{1080};

    // The current frame: written under the pipeline mutex by the render
    // thread; presentFrame compares with it through the atomic, and
    // getVideoRect reads only the size copy, never the frame.
    std::atomic<AVFrame*> m_currentFrame{nullptr};
    std::atomic<int32_t> m_currentWidth{0};
    std::atomic<int32_t> m_currentHeight{0};

    std::thread m_thread;
    std::atomic<bool> m_threadRunning{false};
    std::mutex m_queueMutex;  // "renderQueue"
    std::condition_variable m_queueCv;
    std::atomic<bool> m_stop{false};
    AVFrame* m_pendingFrame = nullptr;      // guarded by m_queueMutex
    VideoPresentMetrics m_pendingTiming;    // guarded by m_queueMutex
    bool m_pendingTimingPresent = false;    // guarded by m_queueMutex
    bool m_redrawRequested = false;         // guarded by m_queueMutex
    bool m_drawing = false;                 // guarded by m_queueMutex: work taken, not done
    std::atomic<uint64_t> m_redrawsDone{0};

    PipelineMutex m_pipelineMutex;
    GlVideoPipeline m_pipeline;             // guarded by m_pipelineMutex
    std::vector<GLuint> m_glReleases;       // guarded by m_pipelineMutex
    std::unique_ptr<CudaYuv444Interop> m_cuda;  // guarded by m_pipelineMutex
    std::unique_ptr<VaapiFrameImporter> m_vaapi;  // guarded by m_pipelineMutex

    std::mutex m_metricsMutex;
    std::function<void(double)> m_frameRenderTimeCb;                     // guarded by m_metricsMutex
    std::function<void(const VideoPresentMetrics&)> m_presentMetricsCb;  // guarded by m_metricsMutex

    // GUI thread only.
    VideoRect m_rectCache;
    int32_t m_cachedCanvasW = 0, m_cachedCanvasH = 0;
    int32_t m_cachedFrameW = 0, m_cachedFrameH = 0;
    std::atomic<bool> m_rectValid{false};
    std::atomic<int32_t> m_layoutGeneration{0};
};

}  // namespace vlplayer
