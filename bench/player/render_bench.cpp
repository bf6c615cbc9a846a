// The renderer's per-frame costs, each against a bare baseline in the same run.
//
//  - render_stage: upload + draw of a 1080p NV12 frame through GlVideoPipeline
//    (clear, letterbox, NV12 shader) and glFinish standing in for the swap, on
//    Mesa's llvmpipe offscreen (surfaceless EGL), against a bare GL loop with
//    the same two glTexSubImage2D uploads, one triangle and glFinish.
//    Goal: p50 <= 1.10x, p99 <= 1.25x; heap allocations per frame no more
//    than the bare loop's.
//  - present_frame: SdlVideoRender::presentFrame hand-over against a bare
//    mutex + condition-variable slot. Goal: p50 <= 1.2x. Needs an X server
//    (xvfb-run); skipped without one.
//  - receive_to_swap: 1080p60 H.264 packets through VideoDecoderManager (CPU
//    decode, pass-through frames) to SDL_GL_SwapWindow; p50/p99 reported.
//    Needs an X server.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "malloc_counter.h"
#include "platform/x11_embed.h"
#include "player/AVFramePool.h"
#include "player/SdlVideoRender.h"
#include "player/VideoDecoderManager.h"
#include "player/gl_video_pipeline.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "support/smoke.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes the vector by value, so sorting leaves the caller's order alone. The index is p times the
// size, cut to a whole number and clamped to the last element: 200 samples give index 100 for p =
// 0.5 and 198 for p = 0.99. An empty vector gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The duration is held as a double, so fractions survive: 1500 ns comes back as 1.5.
double usSince(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// A GLES 3 context without a window, current on the constructing thread. ok turns true only at the
// last step, so an early return leaves it false; test it before making GL calls. Objects that
// delete GL resources in their destructors must be declared after this one, so that they go while
// the context still exists.
struct Offscreen {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    GLuint fbo = 0, rbo = 0;
    bool ok = false;
    Offscreen(int w, int h) {
        auto getDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getDisplay) return;
        display = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return;
        eglBindAPI(EGL_OPENGL_ES_API);
        const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
        // With no surface there is no default framebuffer to draw into. The renderbuffer-backed
        // one made below takes its place and stays bound for the drawing that follows.
        if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) return;
        glGenFramebuffers(1, &fbo);
        glGenRenderbuffers(1, &rbo);
        glBindRenderbuffer(GL_RENDERBUFFER, rbo);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo);
        ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
    ~Offscreen() {
        if (context != EGL_NO_CONTEXT) {
            glDeleteFramebuffers(1, &fbo);
            glDeleteRenderbuffers(1, &rbo);
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(display, context);
        }
    }
};

// The caller owns the frame and releases it with av_frame_free. Width and height should be even,
// since chroma has half the resolution both ways.
AVFrame* nv12Frame(int w, int h) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_NV12;
    f->width = w;
    f->height = h;
    av_frame_get_buffer(f, 32);
    // Filled row by row because linesize may be larger than w. The grey level follows the row
    // number and wraps at 256: row 36 gets 252, row 37 gets 259 & 0xff = 3.
    for (int y = 0; y < h; ++y) std::memset(f->data[0] + y * f->linesize[0], (y * 7) & 0xff, w);
    // The chroma plane has h / 2 rows of w / 2 interleaved pairs, so a row is again w bytes; 128
    // is neutral, which leaves the picture grey.
    for (int y = 0; y < h / 2; ++y) std::memset(f->data[1] + y * f->linesize[1], 128, w);
    return f;
}

// The bare loop: the same uploads, one triangle with a trivial shader.
struct BareGl {
    GLuint program = 0, vao = 0, vbo = 0, texY = 0, texUV = 0;
    BareGl(int w, int h) {
        const char* vs = "#version 300 es\nlayout(location=0) in vec2 p; out vec2 uv;\n"
                         "void main(){uv=p*0.5+0.5; gl_Position=vec4(p,0.0,1.0);}";
        const char* fs = "#version 300 es\nprecision highp float; uniform sampler2D y; uniform sampler2D c;\n"
                         "in vec2 uv; out vec4 o; void main(){o=vec4(texture(y,uv).r, texture(c,uv).rg, 1.0);}";
        GLuint s1 = glCreateShader(GL_VERTEX_SHADER), s2 = glCreateShader(GL_FRAGMENT_SHADER);
        glShaderSource(s1, 1, &vs, nullptr);
        glShaderSource(s2, 1, &fs, nullptr);
        glCompileShader(s1);
        glCompileShader(s2);
        program = glCreateProgram();
        glAttachShader(program, s1);
        glAttachShader(program, s2);
        glLinkProgram(program);
        glUseProgram(program);
        // glUniform1i acts on the program in use, hence glUseProgram first. Units 0 and 1 must
        // match the glActiveTexture calls in draw().
        glUniform1i(glGetUniformLocation(program, "y"), 0);
        glUniform1i(glGetUniformLocation(program, "c"), 1);
        // One oversized triangle covers the whole viewport: the corner (1, 1) lies just on the
        // edge from (3, -1) to (-1, 3). The shader maps -1..1 to texture coordinates 0..1, and the
        // parts beyond that are clipped.
        const GLfloat tri[] = {-1, -1, 3, -1, -1, 3};
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof tri, tri, GL_STATIC_DRAW);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        for (GLuint* t : {&texY, &texUV}) {
            glGenTextures(1, t);
            glBindTexture(GL_TEXTURE_2D, *t);
            // The default minifying filter expects mipmaps; with just level 0 present the texture
            // would be incomplete and would not sample properly.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        }
        glBindTexture(GL_TEXTURE_2D, texY);
        // Storage is made once here, without data, and draw() merely overwrites it. The size
        // passed to draw() must therefore not exceed the one given to the constructor.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, texUV);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, w / 2, h / 2, 0, GL_RG, GL_UNSIGNED_BYTE, nullptr);
        // The shaders remain attached to the program, so GL keeps them until the program itself is
        // deleted.
        glDeleteShader(s1);
        glDeleteShader(s2);
    }
    // Binds program, vertex array and textures afresh on each call, because the pipeline it is
    // compared with draws in the same context between calls.
    void draw(const AVFrame* f, int w, int h) {
        glUseProgram(program);
        glBindVertexArray(vao);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, texY);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, f->linesize[0]);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, f->data[0]);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, texUV);
        // Row length counts pixels, not bytes. A chroma pixel is two bytes, so a linesize of 1920
        // means 960 pixels per row.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, f->linesize[1] / 2);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w / 2, h / 2, GL_RG, GL_UNSIGNED_BYTE, f->data[1]);
        // This setting belongs to the context, not the texture; left in place it would skew later
        // uploads that expect tightly packed rows.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glViewport(0, 0, w, h);
        glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    ~BareGl() {
        glDeleteTextures(1, &texY);
        glDeleteTextures(1, &texUV);
        glDeleteBuffers(1, &vbo);
        glDeleteVertexArrays(1, &vao);
        glDeleteProgram(program);
    }
};

void BM_RenderStage1080p(benchmark::State& state) {
    constexpr int W = 1920, H = 1080;
    // Declared before the pipeline and the bare loop, so it is destroyed after them and their GL
    // cleanup still finds a current context.
    Offscreen gl(W, H);
    if (!gl.ok) {
        state.SkipWithError("no surfaceless EGL/GLES 3");
        return;
    }
    AVFrame* frame = nv12Frame(W, H);
    vlplayer::GlVideoPipeline pipeline;
    pipeline.ensure();
    BareGl bare(W, H);
    std::vector<double> ours, base;
    long ourAllocs = 0, baseAllocs = 0, frames = 0;
    for (int i = 0; i < 5; ++i) {  // warm-up: textures, shader variants
        pipeline.drawFrame(frame, W, H, W, H);
        bare.draw(frame, W, H);
        // Waits until the warm-up work is done, so that none of it spills into the first timed
        // frame.
        glFinish();
    }
    for (auto _ : state) {
        // Interleaved so both see the same machine state.
        long a0 = vlbench::mallocCount();
        auto t = Clock::now();
        pipeline.drawFrame(frame, W, H, W, H);
        // Part of the timed span: without it the clock would stop once the commands were issued,
        // not when the frame was drawn.
        glFinish();
        ours.push_back(usSince(t));
        // Read after push_back, so the growth of the sample vector is counted too, equally for
        // both sides. If capacity doubles from 1, 200 frames cost 9 such allocations, or 0.045 per
        // frame.
        ourAllocs += vlbench::mallocCount() - a0;
        a0 = vlbench::mallocCount();
        t = Clock::now();
        bare.draw(frame, W, H);
        glFinish();
        base.push_back(usSince(t));
        baseAllocs += vlbench::mallocCount() - a0;
        ++frames;
    }
    pipeline.release();
    av_frame_free(&frame);
    const double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
    const double b50 = percentile(base, 0.5), b99 = percentile(base, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["bare_p50_us"] = b50;
    state.counters["bare_p99_us"] = b99;
    // A ratio of 0 means the baseline had no usable time, not that the pipeline was infinitely
    // fast.
    state.counters["p50_ratio"] = b50 > 0 ? p50 / b50 : 0;
    state.counters["p99_ratio"] = b99 > 0 ? p99 / b99 : 0;
    state.counters["mallocs_per_frame"] = frames ? double(ourAllocs) / frames : 0;
    state.counters["bare_mallocs_per_frame"] = frames ? double(baseAllocs) / frames : 0;
}
BENCHMARK(BM_RenderStage1080p)->Unit(benchmark::kMicrosecond)->Iterations(vlbench::iterations(200));

// A renderer in an X window of its own; null without an X server.
struct XHost {
    Display* dpy = nullptr;
    Window win = 0;
    std::unique_ptr<vlplayer::SdlVideoRender> renderer;
    // Each failing step returns early with renderer still null, which is the one thing callers
    // check before they skip their benchmark.
    XHost(int w, int h) {
        vlplatform::initX11Threads();
        if (!std::getenv("DISPLAY")) return;
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        // SDL chooses its video driver during this call, so the environment variable has to be set
        // before it.
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return;
        dpy = XOpenDisplay(nullptr);
        if (!dpy) return;
        win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(w),
                                  static_cast<unsigned>(h), 0, 0, 0);
        XMapWindow(dpy, win);
        // Xlib buffers requests. The renderer is given just the window id, so the server must have
        // created the window before another connection can use that id.
        XSync(dpy, False);
        renderer = std::make_unique<vlplayer::SdlVideoRender>(win);
        if (!renderer->hasGlContext()) renderer.reset();
    }
    ~XHost() {
        // The renderer goes first because it draws into the window destroyed below.
        renderer.reset();
        if (dpy) {
            XDestroyWindow(dpy, win);
            XCloseDisplay(dpy);
        }
    }
};

// The hand-over alone: one-slot replace under a mutex, a notify, and the
// replaced frame back to the pool.
void BM_PresentFrameHandover(benchmark::State& state) {
    XHost host(320, 180);
    if (!host.renderer) {
        state.SkipWithError("needs an X server with GLES 3 over EGL (run under xvfb-run)");
        return;
    }
    AVFrame* src = av_frame_alloc();
    src->format = AV_PIX_FMT_BGRA;
    src->width = 320;
    src->height = 180;
    av_frame_get_buffer(src, 32);

    // The bare slot: the same replace and notify, a consumer thread waiting.
    std::mutex m;
    std::condition_variable cv;
    AVFrame* slot = nullptr;
    bool stop = false;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            // Testing the slot as well as stop handles spurious wake-ups, and a frame stored
            // before the wait began.
            cv.wait(lock, [&] { return stop || slot; });
            // Stop wins over a waiting frame, so one may still be in the slot when the thread
            // ends; it is returned to the pool after the join.
            if (stop) break;
            AVFrame* f = slot;
            slot = nullptr;
            // The pool is called without the lock, so the producer's timed replace does not wait
            // for it.
            lock.unlock();
            vlplayer::AVFramePool::instance().put(f);
            lock.lock();
        }
    });
    std::vector<double> ours, base;
    for (auto _ : state) {
        AVFrame* a = vlplayer::AVFramePool::instance().get();
        // Adds a reference to the pixels of src instead of copying them, and is done before the
        // clock starts, so picture size does not enter the result. The destination must hold no
        // references yet, or they would leak.
        av_frame_ref(a, src);
        auto t = Clock::now();
        host.renderer->presentFrame(a, nullptr);
        ours.push_back(usSince(t));
        AVFrame* b = vlplayer::AVFramePool::instance().get();
        av_frame_ref(b, src);
        t = Clock::now();
        // Non-null when the consumer has not yet taken the previous frame. That frame goes back to
        // the pool outside the lock but inside the timed span, as it is part of a hand-over.
        AVFrame* old = nullptr;
        {
            std::lock_guard<std::mutex> lock(m);
            old = slot;
            slot = b;
        }
        cv.notify_one();
        if (old) vlplayer::AVFramePool::instance().put(old);
        base.push_back(usSince(t));
        // Gives the waiting threads time to take their frames before the next pair, so the loop
        // measures separate hand-overs and not a steady pile-up.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    {
        // Set under the mutex, otherwise the consumer could test the condition, miss the notify
        // and sleep on, and the join would hang.
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    consumer.join();
    if (slot) vlplayer::AVFramePool::instance().put(slot);
    av_frame_free(&src);
    const double p50 = percentile(ours, 0.5), b50 = percentile(base, 0.5);
    state.counters["p50_us"] = p50;
    state.counters["bare_p50_us"] = b50;
    state.counters["p50_ratio"] = b50 > 0 ? p50 / b50 : 0;
}
BENCHMARK(BM_PresentFrameHandover)->Unit(benchmark::kMicrosecond)->Iterations(vlbench::iterations(500));

// Returns the stream as one encoded picture per element, or an empty vector if it could not be
// made or opened. The file is kept and reused by later runs; a missing or empty one is generated.
std::vector<std::vector<uint8_t>> load1080p60() {
    const std::string dir = VL_BENCH_STREAM_DIR;
    ::mkdir(dir.c_str(), 0755);
    const std::string file = dir + "/bench_1080p60.h264";
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || st.st_size == 0) {
        // ffmpeg writes to a name carrying the process id, and the rename puts the finished file
        // in place in one step. An interrupted or parallel run thus leaves no half-written stream
        // under the final name.
        const std::string tmp = file + ".tmp." + std::to_string(::getpid());
        // 120 frames at 60 per second make two seconds. The key-frame interval of 1000 exceeds
        // that and scene-cut detection is off, so the first frame alone is a key frame. Without
        // B-frames, decoding order equals display order.
        const std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=60 "
                                "-frames:v 120 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -tune zerolatency "
                                "-bf 0 -g 1000 -sc_threshold 0 -slices 4 -b:v 20M -f h264 " +
                                tmp;
        if (std::system(cmd.c_str()) != 0 || std::rename(tmp.c_str(), file.c_str()) != 0) return {};
    }
    std::vector<std::vector<uint8_t>> aus;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), av_find_input_format("h264"), nullptr) < 0) return aus;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        // Copied, because av_packet_unref gives up the packet's data before the next read.
        aus.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return aus;
}

void BM_ReceiveToSwap1080p60(benchmark::State& state) {
    // Declared before the decoder manager and so destroyed after it, since the decoder is
    // configured with this renderer's device and mutex.
    XHost host(1920, 1080);
    if (!host.renderer) {
        state.SkipWithError("needs an X server with GLES 3 over EGL (run under xvfb-run)");
        return;
    }
    const auto aus = load1080p60();
    if (aus.size() < 10) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    vlplayer::VideoDecoderManager manager;
    vlplayer::DecoderConfig config;
    config.enableHardwareDecoder = false;
    config.renderDevice = host.renderer->renderDevice();
    config.pipelineMutex = host.renderer->pipelineMutex();
    config.width = 1920;
    config.height = 1080;
    if (!manager.initialize(config)) {
        state.SkipWithError("decoder did not start");
        return;
    }
    std::mutex m;
    std::vector<double> latencies;
    host.renderer->setPresentMetricsCallback([&](const vlplayer::VideoPresentMetrics& pm) {
        // The callback and the final readout share the vector, so both take this mutex.
        std::lock_guard<std::mutex> lock(m);
        latencies.push_back(pm.handoffToPresentMs);
    });
    std::atomic<int64_t> receivedNs{0};
    manager.setFrameCallback([&](AVFrame* frame, int64_t latencyMs, int32_t backlog) {
        // Lives on this callback's stack, so the pointer passed to presentFrame is valid only
        // until that call returns.
        vlplayer::VideoPresentMetrics t;
        // Stamped with the time stored before the packet was sent, not the time of this callback,
        // which puts decoding inside the measured span.
        t.handoffTimeNs = receivedNs.load();  // the packet's receive time
        t.transmissionDelayMs = latencyMs;
        t.backlog = backlog;
        t.width = frame->width;
        t.height = frame->height;
        host.renderer->presentFrame(frame, &t);
    });
    size_t i = 0;
    auto next = Clock::now();
    for (auto _ : state) {
        // Deadlines advance from the previous deadline, not from the current time, so a late
        // iteration does not shift the later ones. Steps of 16667 us keep close to 60 packets per
        // second.
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(16667);
        auto raw = std::make_shared<vlplayer::RawVideoFrame>();
        // Starts over at the stream's key frame after the last picture. The copy is made before
        // the receive time is taken, so it is not measured.
        raw->payload = aus[i % aus.size()];
        ++i;
        // Must precede the send, because the frame callback reads this value once the packet is
        // decoded.
        receivedNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
        manager.sendVideoFrame(raw, 0, 0);
    }
    // Lets the last packets pass through decoding and presenting, so they are not missing from the
    // results.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The renderer is prepared first, while the decoder is still there, and the decoder is taken
    // down after that.
    host.renderer->prepareForDecoderTeardown();
    manager.cleanup();
    std::lock_guard<std::mutex> lock(m);
    // Comparing this with the iteration count shows how many packets led to no presented frame;
    // the percentiles cover just the presented ones.
    state.counters["presented"] = double(latencies.size());
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
}
BENCHMARK(BM_ReceiveToSwap1080p60)->Unit(benchmark::kMillisecond)->Iterations(vlbench::iterations(120));

}  // namespace
