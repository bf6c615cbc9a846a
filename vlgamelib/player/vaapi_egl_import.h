// VA-API frames drawn without a CPU copy: each decode surface is exported
// once as DRM PRIME layers (vaExportSurfaceHandle, separate layers), each
// layer becomes one EGLImage (EGL_EXT_image_dma_buf_import) bound to a GL
// texture, and the images are kept per surface for as long as the decoder's
// frames context lives - the plane-view cache of the zero-copy path. The NV12
// shader then samples the luma (R8) and chroma (GR88) layers in place.
//
// A surface whose export or import fails, a layer layout other than NV12's,
// or a display without the extensions takes the copy-texture fallback: the
// surface is downloaded to NV12 (av_hwframe_transfer_data) and drawn as an
// upload. A failed surface is remembered, so it is not exported again every
// frame; a new frames context (a rebuilt decoder) starts a fresh cache.
//
// Threads: the render thread with its GL context current and the renderer's
// pipeline mutex held; release() also runs on the GUI or decoder thread under
// the pipeline mutex and hands its GL textures to the render thread's release
// list instead of deleting them.
#pragma once

#include <GLES3/gl3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
struct AVFrame;
struct AVBufferRef;
}

namespace vlplayer {

class GlVideoPipeline;

// One exported layer: one plane of the surface in its own dma-buf object.
struct VaExportedLayer {
    uint32_t drmFormat = 0;  // DRM fourcc of the layer (R8, GR88, ...)
    int fd = -1;             // owned by the VaExportedSurface
    uint32_t offset = 0;
    uint32_t pitch = 0;
    uint64_t modifier = 0;
    bool hasModifier = false;
    int width = 0;
    int height = 0;
};

struct VaExportedSurface {
    VaExportedSurface() = default;
    VaExportedSurface(const VaExportedSurface&) = delete;
    VaExportedSurface& operator=(const VaExportedSurface&) = delete;
    // Closes the exported objects: EGL keeps its own references to the
    // buffers, so nothing needs the descriptors once the images exist.
    ~VaExportedSurface();
    std::vector<VaExportedLayer> layers;
    std::vector<int> fds;  // every object's descriptor, closed on destruction
};

// What the importer needs of libva, EGL and libavutil; tests put a fake here.
class IVaapiImportBackend {
public:
    virtual ~IVaapiImportBackend() = default;
    // Whether zero-copy import can work at all (extensions and entry points
    // present); `why` says what is missing.
    virtual bool available(std::string* why) = 0;
    // vaExportSurfaceHandle of the frame's surface, read only, separate layers.
    virtual bool exportSurface(const AVFrame* frame, VaExportedSurface* out, std::string* error) = 0;
    // One EGLImage of a dma-buf layer; null on failure.
    virtual void* createImage(const VaExportedLayer& layer, std::string* error) = 0;
    virtual void destroyImage(void* image) = 0;
    // Binds the image as the storage of the texture bound to GL_TEXTURE_2D.
    virtual bool bindImage(void* image) = 0;
    // vaSyncSurface: the decoder has finished writing the surface.
    virtual bool syncSurface(const AVFrame* frame) = 0;
    // The copy-texture fallback's download into `dst` (format set to NV12).
    virtual int download(AVFrame* dst, const AVFrame* src) = 0;
};

// libva + EGL + libavutil.
std::unique_ptr<IVaapiImportBackend> makeVaapiEglBackend();

class VaapiFrameImporter {
public:
    VaapiFrameImporter();
    ~VaapiFrameImporter();
    VaapiFrameImporter(const VaapiFrameImporter&) = delete;
    VaapiFrameImporter& operator=(const VaapiFrameImporter&) = delete;

    // Test seam: replaces the backend (drops the cache first; call with the
    // GL context current).
    void setBackend(std::unique_ptr<IVaapiImportBackend> backend, std::vector<GLuint>* glReleases);

    // Draws an AV_PIX_FMT_VAAPI frame into the bound framebuffer of bbW x bbH,
    // letterboxed in displayW x displayH, zero copy when the surface imports
    // and through an NV12 download otherwise. The pipeline must be ready.
    bool draw(const AVFrame* frame, GlVideoPipeline& pipeline, int bbW, int bbH, int displayW, int displayH);

    // Destroys every image and the cache; the textures go to `glReleases`
    // (deleted by whoever drains it with the context current).
    void release(std::vector<GLuint>* glReleases);

    // Read-outs for tests.
    size_t cachedSurfaces() const { return m_surfaces.size(); }
    int downloads() const { return m_downloads; }
    int zeroCopyDraws() const { return m_zeroCopyDraws; }

    // More surfaces than a decoder pool holds means the keys are not coming
    // from one pool: the cache starts over rather than grow.
    static constexpr size_t kMaxCachedSurfaces = 64;

private:
    struct Entry {
        std::vector<void*> images;
        std::vector<GLuint> textures;
        int lumaWidth = 0;
        int lumaHeight = 0;
        bool failed = false;  // the copy-texture fallback for this surface
    };

    Entry* entryFor(const AVFrame* frame);
    bool importSurface(const AVFrame* frame, Entry* entry, std::string* error);
    // Textures go to `glReleases`, or are deleted at once when it is null
    // (the render thread, context current).
    void dropEntry(Entry& entry, std::vector<GLuint>* glReleases);
    void dropCache(std::vector<GLuint>* glReleases);
    bool drawDownloaded(const AVFrame* frame, GlVideoPipeline& pipeline, int bbW, int bbH, int displayW,
                        int displayH);

    std::unique_ptr<IVaapiImportBackend> m_backend;
    bool m_checked = false;
    bool m_usable = false;
    // The frames context the cache belongs to, referenced so its address is
    // not reused by a new context while surfaces of the old one are cached.
    AVBufferRef* m_framesRef = nullptr;
    std::map<uintptr_t, Entry> m_surfaces;  // by VASurfaceID
    AVFrame* m_download = nullptr;
    int m_downloads = 0;
    int m_zeroCopyDraws = 0;
};

}  // namespace vlplayer
