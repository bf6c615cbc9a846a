// The CUDA 4:4:4 path's host side: NVDEC frames (AV_PIX_FMT_CUDA, planar
// 4:4:4 in device memory) reach the screen by copying their three planes into
// R8/R16 GL textures registered with CUDA, or, when registration fails, through
// a host staging buffer and glTexSubImage2D; the planar shader then converts
// with the 4:4:4 table (GlVideoPipeline).
//
// All CUDA work runs in the decoder's own context (pushed around each use) on
// a private non-blocking stream; a retained reference to the decoder's device
// context keeps that context alive as long as the interop objects.
//
// Threads: the render thread with the renderer's pipeline mutex held (GL
// current); releases may run on any thread under that mutex, with the GL
// textures handed to the renderer's release list instead of deleted.
#pragma once

#include <cstdint>
#include <vector>

#include <GLES3/gl3.h>

extern "C" {
struct AVFrame;
struct AVBufferRef;
}
struct CudaFunctions;

namespace vlplayer {

class GlVideoPipeline;

class CudaYuv444Interop {
public:
    CudaYuv444Interop();
    ~CudaYuv444Interop();
    CudaYuv444Interop(const CudaYuv444Interop&) = delete;
    CudaYuv444Interop& operator=(const CudaYuv444Interop&) = delete;

    // 1 drawn, 0 failed, -1 the guard tripped (a driver entry point missing
    // or an exception in the frame path): the caller runs the degrade rule.
    int renderGuarded(const AVFrame* frame, GlVideoPipeline& pipeline, int bbW, int bbH, int displayW,
                      int displayH);
    // Drops every CUDA object; GL textures are appended to `glReleases`.
    void releaseResourcesGuarded(std::vector<GLuint>* glReleases);
    // Forgets the decoder's CUDA context and its retained device reference.
    void releaseRetainedContext();

    bool ready() const { return m_ready; }
    bool stagingMode() const { return m_staging; }

    // Test seams: the driver table (null: ffnvcodec's loader on first use),
    // and a guard that trips on the next frame.
    void setDriverTable(const CudaFunctions* table) { m_cu = table; }
    void tripGuardOnce() { m_tripGuard = true; }

private:
    bool renderFrame(const AVFrame* frame, GlVideoPipeline& pipeline, int bbW, int bbH, int dw, int dh);
    bool createInterop(const AVFrame* frame, int bytesPerSample);
    bool uploadPlanes(const AVFrame* frame);
    bool registerTexture(GLuint tex, void** resource);
    bool syncStream(const char* where);
    void releaseResources(std::vector<GLuint>* glReleases);
    const CudaFunctions* driver();

    const CudaFunctions* m_cu = nullptr;
    CudaFunctions* m_loaded = nullptr;
    bool m_tripGuard = false;

    GLuint m_textures[3] = {0, 0, 0};
    void* m_resources[3] = {nullptr, nullptr, nullptr};  // CUgraphicsResource
    void* m_stream = nullptr;                            // CUstream
    std::vector<uint8_t> m_stagingBuffer;
    bool m_staging = false;
    AVBufferRef* m_retainedDevice = nullptr;
    void* m_cudaContext = nullptr;  // CUcontext, not owned
    int m_width = 0;
    int m_height = 0;
    int m_bytesPerSample = 0;
    bool m_ready = false;
};

}  // namespace vlplayer
