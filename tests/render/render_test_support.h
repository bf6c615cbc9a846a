// Fixtures for the renderer tests: an offscreen GLES 3 context on Mesa's
// surfaceless EGL platform (llvmpipe) with a framebuffer to read back, frames
// whose buffers count their releases, and CPU references of the conversions.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "player/gl_video_pipeline.h"

namespace rendertest {

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 0;
};

// An offscreen GLES 3 context with an RGBA8 framebuffer of w x h bound.
class OffscreenGl {
public:
    OffscreenGl(int width, int height) : m_width(width), m_height(height) {
        auto getDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getDisplay) return;
        m_display = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (m_display == EGL_NO_DISPLAY || !eglInitialize(m_display, nullptr, nullptr)) return;
        eglBindAPI(EGL_OPENGL_ES_API);
        const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        m_context = eglCreateContext(m_display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
        if (m_context == EGL_NO_CONTEXT || !eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context))
            return;
        glGenFramebuffers(1, &m_fbo);
        glGenRenderbuffers(1, &m_rbo);
        glBindRenderbuffer(GL_RENDERBUFFER, m_rbo);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
        glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_rbo);
        m_ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
    ~OffscreenGl() {
        if (m_context != EGL_NO_CONTEXT) {
            glDeleteFramebuffers(1, &m_fbo);
            glDeleteRenderbuffers(1, &m_rbo);
            eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(m_display, m_context);
        }
    }
    bool ok() const { return m_ok; }
    int width() const { return m_width; }
    int height() const { return m_height; }

    // Rows as GL returns them: bottom row first.
    std::vector<Rgba> read() const {
        std::vector<Rgba> px(static_cast<size_t>(m_width) * m_height);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        return px;
    }
    // Pixel (x, y) in window coordinates (y = 0 at the top).
    static Rgba at(const std::vector<Rgba>& px, int width, int height, int x, int y) {
        return px[static_cast<size_t>(height - 1 - y) * width + x];
    }

private:
    int m_width, m_height;
    EGLDisplay m_display = EGL_NO_DISPLAY;
    EGLContext m_context = EGL_NO_CONTEXT;
    GLuint m_fbo = 0, m_rbo = 0;
    bool m_ok = false;
};

// Counts buffer releases: each frame made by makeFrame frees one buffer.
struct ReleaseCounter {
    std::atomic<int> released{0};
};

inline void countingFree(void* opaque, uint8_t* data) {
    static_cast<ReleaseCounter*>(opaque)->released.fetch_add(1);
    av_free(data);
}

// A frame of fmt, w x h, whose one buffer reports its release to `counter`
// (may be null). Planes are zeroed.
inline AVFrame* makeFrame(int fmt, int width, int height, ReleaseCounter* counter = nullptr) {
    AVFrame* f = av_frame_alloc();
    f->format = fmt;
    f->width = width;
    f->height = height;
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(fmt), width, height, 32);
    auto* data = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(size) + 64));
    f->buf[0] = counter ? av_buffer_create(data, size, countingFree, counter, 0)
                        : av_buffer_create(data, size, av_buffer_default_free, nullptr, 0);
    av_image_fill_arrays(f->data, f->linesize, data, static_cast<AVPixelFormat>(fmt), width, height, 32);
    return f;
}

inline uint8_t clampRound(float v) {
    v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
    return static_cast<uint8_t>(v + 0.5f);
}

// The shaders' steps on one pixel (samples already shifted to 8 bits): the
// 4:4:4 kernel's, and swscale's with its coefficients.
inline Rgba kernelPixel(int Y, int U, int V, const vlplayer::YuvCoefficients& c) {
    const float y = static_cast<float>(Y) - c.yOffset, u = static_cast<float>(U) - c.uvOffset,
                v = static_cast<float>(V) - c.uvOffset;
    return Rgba{clampRound(y * c.yScale + v * c.rV), clampRound(y * c.yScale + u * c.gU + v * c.gV),
                clampRound(y * c.yScale + u * c.bU), 255};
}

inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (se / static_cast<double>(a.size())));
}

}  // namespace rendertest
