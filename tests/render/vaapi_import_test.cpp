// VA-API frames on llvmpipe: the importer's cache and its copy-texture
// fallback over a fake libva/EGL backend whose "EGLImages" are textures
// filled with the surface's planes, so what the NV12 shader samples is read
// back with glReadPixels; and, where a VA-API device exists, a real surface
// through the real backend.
#include <gtest/gtest.h>
#include <libdrm/drm_fourcc.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "player/gl_video_pipeline.h"
#include "player/vaapi_egl_import.h"
#include "render_test_support.h"
#include "support/log_capture.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

using namespace vlplayer;
using rendertest::OffscreenGl;
using rendertest::Rgba;

namespace {

// The surface is 64 x 64 (decoder alignment); the picture is its top 64 x 48.
constexpr int kSurfaceW = 64, kSurfaceH = 64;
constexpr int kW = 64, kH = 48;

struct Yuv {
    uint8_t y, u, v;
};
// Left half, right half, and the padding below the picture (never shown).
constexpr Yuv kLeft{80, 90, 240}, kRight{150, 44, 21}, kPadding{255, 255, 255};

// The surfaces say BT.709 limited range although SD: untagged, they would be
// drawn as BT.601, so a route that loses the frame's tags shows 20 and more
// levels off on these colours.
constexpr AVColorSpace kSpace = AVCOL_SPC_BT709;
constexpr AVColorRange kRange = AVCOL_RANGE_MPEG;

// A colour as the NV12 shader draws it with the surfaces' matrix and range.
Rgba shown(const Yuv& c) { return rendertest::kernelPixel(c.y, c.u, c.v, swscaleCoefficients(kSpace, false)); }

// One surface's planes as the decoder left them.
struct FakeSurface {
    std::vector<uint8_t> y, uv;
    FakeSurface() : y(kSurfaceW * kSurfaceH), uv(kSurfaceW * kSurfaceH / 2) {
        for (int row = 0; row < kSurfaceH; ++row)
            for (int x = 0; x < kSurfaceW; ++x) {
                const Yuv& c = row >= kH ? kPadding : (x < kSurfaceW / 2 ? kLeft : kRight);
                y[row * kSurfaceW + x] = c.y;
                if (row % 2 == 0 && x % 2 == 0) {
                    uv[(row / 2) * kSurfaceW + x] = c.u;
                    uv[(row / 2) * kSurfaceW + x + 1] = c.v;
                }
            }
    }
};

struct FakeImage {
    uintptr_t surface;
    int plane;
};

// Counts every call; each knob makes one step fail.
struct FakeVaBackend : IVaapiImportBackend {
    struct Counters {
        int exports = 0, creates = 0, destroys = 0, syncs = 0, downloads = 0;
        std::set<const FakeImage*> live;
    };
    explicit FakeVaBackend(Counters* c) : counters(c) {}
    Counters* counters;
    bool availableResult = true;
    bool failExport = false;
    int failCreateAt = -1;  // the n-th createImage (0-based) fails
    bool failBind = false;
    bool failSync = false;
    bool failDownload = false;
    uint32_t chromaFormat = DRM_FORMAT_GR88;
    FakeSurface surface;

    bool available(std::string* why) override {
        if (!availableResult) *why = "EGL_EXT_image_dma_buf_import missing";
        return availableResult;
    }
    bool exportSurface(const AVFrame* frame, VaExportedSurface* out, std::string* error) override {
        ++counters->exports;
        if (failExport) {
            *error = "vaExportSurfaceHandle: operation failed";
            return false;
        }
        const uintptr_t key = reinterpret_cast<uintptr_t>(frame->data[3]);
        VaExportedLayer luma;
        luma.drmFormat = chromaFormat == DRM_FORMAT_GR88 ? DRM_FORMAT_R8 : DRM_FORMAT_R16;
        luma.fd = static_cast<int>(key * 2);  // not a descriptor: the fake's image key
        luma.width = kSurfaceW;
        luma.height = kSurfaceH;
        VaExportedLayer chroma = luma;
        chroma.drmFormat = chromaFormat;
        chroma.fd = static_cast<int>(key * 2 + 1);
        chroma.width = kSurfaceW / 2;
        chroma.height = kSurfaceH / 2;
        out->layers = {luma, chroma};
        return true;
    }
    void* createImage(const VaExportedLayer& layer, std::string* error) override {
        if (counters->creates++ == failCreateAt) {
            *error = "eglCreateImageKHR: 0x3003";
            return nullptr;
        }
        auto* image = new FakeImage{static_cast<uintptr_t>(layer.fd / 2), layer.fd % 2};
        counters->live.insert(image);
        return image;
    }
    void destroyImage(void* image) override {
        ++counters->destroys;
        auto* fake = static_cast<FakeImage*>(image);
        EXPECT_EQ(counters->live.erase(fake), 1u) << "an image destroyed twice or never made";
        delete fake;
    }
    // The image's storage: the surface's plane, as the dma-buf would hold it.
    bool bindImage(void* image) override {
        if (failBind) return false;
        const auto* fake = static_cast<const FakeImage*>(image);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        if (fake->plane == 0)
            glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, kSurfaceW, kSurfaceH, 0, GL_RED, GL_UNSIGNED_BYTE, surface.y.data());
        else
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, kSurfaceW / 2, kSurfaceH / 2, 0, GL_RG, GL_UNSIGNED_BYTE,
                         surface.uv.data());
        return glGetError() == GL_NO_ERROR;
    }
    bool syncSurface(const AVFrame*) override {
        ++counters->syncs;
        return !failSync;
    }
    // av_hwframe_transfer_data's result: the visible picture as NV12.
    int download(AVFrame* dst, const AVFrame* src) override {
        ++counters->downloads;
        if (failDownload) return AVERROR(EIO);
        dst->format = AV_PIX_FMT_NV12;
        dst->width = src->width;
        dst->height = src->height;
        if (av_frame_get_buffer(dst, 0) < 0) return AVERROR(ENOMEM);
        for (int row = 0; row < src->height; ++row)
            std::memcpy(dst->data[0] + row * dst->linesize[0], surface.y.data() + row * kSurfaceW, src->width);
        for (int row = 0; row < src->height / 2; ++row)
            std::memcpy(dst->data[1] + row * dst->linesize[1], surface.uv.data() + row * kSurfaceW, src->width);
        return 0;
    }
};

// A VA-API frame as the decoder hands it over: surface id in data[3], its
// frames context in hw_frames_ctx.
AVFrame* vaFrame(uintptr_t surface, AVBufferRef* framesCtx) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_VAAPI;
    f->width = kW;
    f->height = kH;
    f->data[3] = reinterpret_cast<uint8_t*>(surface);
    f->hw_frames_ctx = av_buffer_ref(framesCtx);
    f->colorspace = kSpace;
    f->color_range = kRange;
    return f;
}

// A frames context as the VA-API decoder's: NV12 surfaces. Only its identity
// and software format are read.
AVBufferRef* fakeFramesCtx() {
    AVBufferRef* ref = av_buffer_allocz(sizeof(AVHWFramesContext));
    if (ref) reinterpret_cast<AVHWFramesContext*>(ref->data)->sw_format = AV_PIX_FMT_NV12;
    return ref;
}

class VaapiImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        gl = std::make_unique<OffscreenGl>(kW, kH);
        if (!gl->ok()) GTEST_SKIP() << "no surfaceless EGL/GLES 3 (Mesa) on this machine";
        ASSERT_TRUE(pipeline.ensure());
        framesCtx = fakeFramesCtx();
        auto backend = std::make_unique<FakeVaBackend>(&counters);
        fake = backend.get();
        importer.setBackend(std::move(backend), nullptr);
    }
    void TearDown() override {
        if (!gl || !gl->ok()) return;
        std::vector<GLuint> releases;
        importer.release(&releases);
        if (!releases.empty()) glDeleteTextures(static_cast<GLsizei>(releases.size()), releases.data());
        EXPECT_TRUE(counters.live.empty()) << "every image is destroyed by release";
        pipeline.release();
        av_buffer_unref(&framesCtx);
    }
    bool drawSurface(uintptr_t surface) {
        AVFrame* f = vaFrame(surface, framesCtx);
        const bool ok = importer.draw(f, pipeline, kW, kH, kW, kH);
        av_frame_free(&f);
        return ok;
    }
    // Both halves in the surfaces' matrix and range, and the last picture
    // row free of the padding below it.
    void expectPicture(const std::string& where) {
        const auto px = gl->read();
        const Rgba left = shown(kLeft);
        const Rgba right = shown(kRight);
        for (int y : {2, kH / 2, kH - 1}) {
            const Rgba l = OffscreenGl::at(px, kW, kH, 8, y), r = OffscreenGl::at(px, kW, kH, kW - 8, y);
            EXPECT_NEAR(l.r, left.r, 2) << where << " row " << y;
            EXPECT_NEAR(l.g, left.g, 2) << where << " row " << y;
            EXPECT_NEAR(l.b, left.b, 2) << where << " row " << y;
            EXPECT_NEAR(r.r, right.r, 2) << where << " row " << y;
            EXPECT_NEAR(r.g, right.g, 2) << where << " row " << y;
            EXPECT_NEAR(r.b, right.b, 2) << where << " row " << y;
        }
    }
    std::unique_ptr<OffscreenGl> gl;
    GlVideoPipeline pipeline;
    VaapiFrameImporter importer;
    FakeVaBackend::Counters counters;
    FakeVaBackend* fake = nullptr;
    AVBufferRef* framesCtx = nullptr;
};

TEST_F(VaapiImportTest, OneImagePerLayerCachedPerSurface) {
    for (int round = 0; round < 4; ++round)
        for (uintptr_t surface : {1u, 2u, 3u}) ASSERT_TRUE(drawSurface(surface));
    expectPicture("zero copy");
    EXPECT_EQ(counters.exports, 3);
    EXPECT_EQ(counters.creates, 6) << "two layers per surface, made once";
    EXPECT_EQ(counters.syncs, 12) << "every draw waits for the decoder";
    EXPECT_EQ(counters.downloads, 0);
    EXPECT_EQ(importer.zeroCopyDraws(), 12);
    EXPECT_EQ(importer.cachedSurfaces(), 3u);

    // A rebuilt decoder: a new frames context reuses the surface ids.
    AVBufferRef* rebuilt = fakeFramesCtx();
    AVFrame* f = vaFrame(1, rebuilt);
    ASSERT_TRUE(importer.draw(f, pipeline, kW, kH, kW, kH));
    av_frame_free(&f);
    av_buffer_unref(&rebuilt);
    EXPECT_EQ(counters.destroys, 6) << "the old context's images went with it";
    EXPECT_EQ(counters.exports, 4);
    EXPECT_EQ(importer.cachedSurfaces(), 1u);

    std::vector<GLuint> releases;
    importer.release(&releases);
    EXPECT_EQ(releases.size(), 2u) << "textures go to the render thread's list";
    EXPECT_TRUE(counters.live.empty());
    glDeleteTextures(static_cast<GLsizei>(releases.size()), releases.data());
}

TEST_F(VaapiImportTest, FailedImportsDownloadToNv12) {
    struct Case {
        const char* name;
        void (*setUp)(FakeVaBackend&);
        int exportsPerSurface;  // the failure is remembered per surface
    };
    const Case cases[] = {
        {"display without the extensions", [](FakeVaBackend& b) { b.availableResult = false; }, 0},
        {"export fails", [](FakeVaBackend& b) { b.failExport = true; }, 1},
        {"second layer's image fails", [](FakeVaBackend& b) { b.failCreateAt = 1; }, 1},
        {"binding the image fails", [](FakeVaBackend& b) { b.failBind = true; }, 1},
        {"layers are not NV12's", [](FakeVaBackend& b) { b.chromaFormat = DRM_FORMAT_GR1616; }, 1},
    };
    // The fallback line is throttled (1/60): it shows once for the table.
    vltest::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        counters = FakeVaBackend::Counters{};
        auto backend = std::make_unique<FakeVaBackend>(&counters);
        c.setUp(*backend);
        importer.setBackend(std::move(backend), nullptr);
        glClearColor(1, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(drawSurface(5));
        expectPicture(c.name);
        EXPECT_EQ(counters.downloads, 3);
        EXPECT_EQ(importer.zeroCopyDraws(), 0);
        EXPECT_EQ(counters.exports, c.exportsPerSurface);
        EXPECT_TRUE(counters.live.empty()) << "a partial import leaves no image";
    }
    EXPECT_TRUE(log.contains("no EGLImage import (EGL_EXT_image_dma_buf_import missing), copy-texture fallback"));
    EXPECT_TRUE(log.contains("VA-API EGLImage import failed for surface 5"));
}

TEST_F(VaapiImportTest, SyncFailureDownloadsThatFrameAndDownloadFailureFailsTheDraw) {
    fake->failSync = true;
    ASSERT_TRUE(drawSurface(1));
    expectPicture("sync failed");
    EXPECT_EQ(counters.downloads, 1);
    EXPECT_EQ(importer.cachedSurfaces(), 1u) << "the surface's images stay cached";
    fake->failSync = false;
    ASSERT_TRUE(drawSurface(1));
    EXPECT_EQ(importer.zeroCopyDraws(), 1);

    fake->failExport = true;
    fake->failDownload = true;
    EXPECT_FALSE(drawSurface(2)) << "nothing to draw: the renderer's failure path";
}

// On a machine with a VA-API device: a real surface, uploaded with a known
// picture, through the real backend (zero copy where this EGL display imports
// dma-bufs, the download otherwise).
TEST(VaapiRealDeviceTest, RealSurfaceDrawsItsPicture) {
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0)
        GTEST_SKIP() << "no VA-API device (/dev/dri/renderD*) on this machine";
    OffscreenGl gl(kW, kH);
    if (!gl.ok()) {
        av_buffer_unref(&device);
        GTEST_SKIP() << "no surfaceless EGL/GLES 3 (Mesa) on this machine";
    }
    AVBufferRef* frames = av_hwframe_ctx_alloc(device);
    auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
    fc->format = AV_PIX_FMT_VAAPI;
    fc->sw_format = AV_PIX_FMT_NV12;
    fc->width = kSurfaceW;
    fc->height = kSurfaceH;
    fc->initial_pool_size = 2;
    ASSERT_GE(av_hwframe_ctx_init(frames), 0);
    AVFrame* surface = av_frame_alloc();
    ASSERT_GE(av_hwframe_get_buffer(frames, surface, 0), 0);
    AVFrame* cpu = av_frame_alloc();
    cpu->format = AV_PIX_FMT_NV12;
    cpu->width = kSurfaceW;
    cpu->height = kSurfaceH;
    ASSERT_GE(av_frame_get_buffer(cpu, 0), 0);
    const FakeSurface picture;
    for (int row = 0; row < kSurfaceH; ++row)
        std::memcpy(cpu->data[0] + row * cpu->linesize[0], picture.y.data() + row * kSurfaceW, kSurfaceW);
    for (int row = 0; row < kSurfaceH / 2; ++row)
        std::memcpy(cpu->data[1] + row * cpu->linesize[1], picture.uv.data() + row * kSurfaceW, kSurfaceW);
    ASSERT_GE(av_hwframe_transfer_data(surface, cpu, 0), 0);
    surface->width = kW;
    surface->height = kH;
    surface->colorspace = kSpace;
    surface->color_range = kRange;

    GlVideoPipeline pipeline;
    ASSERT_TRUE(pipeline.ensure());
    {
        VaapiFrameImporter importer;
        ASSERT_TRUE(importer.draw(surface, pipeline, kW, kH, kW, kH));
        const auto px = gl.read();
        const Rgba left = shown(kLeft);
        const Rgba got = OffscreenGl::at(px, kW, kH, 8, kH - 1);
        EXPECT_NEAR(got.r, left.r, 2);
        EXPECT_NEAR(got.g, left.g, 2);
        EXPECT_NEAR(got.b, left.b, 2);
        std::printf("VA-API real surface: %s\n", importer.zeroCopyDraws() ? "zero copy" : "downloaded");
        std::vector<GLuint> releases;
        importer.release(&releases);
        if (!releases.empty()) glDeleteTextures(static_cast<GLsizei>(releases.size()), releases.data());
    }
    pipeline.release();
    av_frame_free(&cpu);
    av_frame_free(&surface);
    av_buffer_unref(&frames);
    av_buffer_unref(&device);
}

}  // namespace
