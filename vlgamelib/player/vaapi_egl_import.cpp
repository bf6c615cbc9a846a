/*
 * Draws VA-API frames through OpenGL ES, without copying where the driver allows it. A surface is
 * exported as DMA-BUF descriptors, each plane becomes an EGLImage bound to a texture, and the
 * result is cached by surface id for as long as the same frames context is in use. When the import
 * is unavailable or fails, the frame is downloaded to NV12 memory and drawn from there. The
 * drawing calls need the EGL context current, and release() should run under it before
 * destruction, because the destructor frees no textures.
 */
#include "player/vaapi_egl_import.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2ext.h>
#include <glog/logging.h>
#include <libdrm/drm_fourcc.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drmcommon.h>

#include <cstring>

#include "player/gl_video_pipeline.h"
#include "player/throttle.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/pixfmt.h>
}

namespace vlplayer {
namespace {

// For VA-API frames FFmpeg keeps the surface id itself in data[3], not a pointer to pixels, hence
// the cast through an integer.
VASurfaceID surfaceOf(const AVFrame* frame) {
    return static_cast<VASurfaceID>(reinterpret_cast<uintptr_t>(frame->data[3]));
}

// Walks from the frame to its frames context, device context and VA display, and gives null at a
// missing link. The last cast holds only for a VA-API device; draw() checks the pixel format
// beforehand.
VADisplay displayOf(const AVFrame* frame) {
    if (!frame->hw_frames_ctx) return nullptr;
    const auto* frames = reinterpret_cast<const AVHWFramesContext*>(frame->hw_frames_ctx->data);
    if (!frames || !frames->device_ctx || !frames->device_ctx->hwctx) return nullptr;
    return static_cast<const AVVAAPIDeviceContext*>(frames->device_ctx->hwctx)->display;
}

// Matches whole words, as extension names can be prefixes of others: EGL_EXT_image_dma_buf_import
// also occurs at the start of EGL_EXT_image_dma_buf_import_modifiers, where the following '_'
// fails the end test and the search goes on. `name` must not be empty, since the search advances
// by its length.
bool hasExtension(const char* list, const char* name) {
    if (!list) return false;
    const size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
        const bool startOk = p == list || p[-1] == ' ';
        const bool endOk = p[n] == '\0' || p[n] == ' ';
        if (startOk && endOk) return true;
    }
    return false;
}

class VaapiEglBackend : public IVaapiImportBackend {
public:
    // Must run with the EGL context current, and before the image calls, since it fills in the
    // display and entry points they use. The modifiers extension is optional: without it images
    // are created with no modifier attributes.
    bool available(std::string* why) override {
        m_display = eglGetCurrentDisplay();
        if (m_display == EGL_NO_DISPLAY) return fail(why, "no current EGL display");
        const char* eglExts = eglQueryString(m_display, EGL_EXTENSIONS);
        if (!hasExtension(eglExts, "EGL_EXT_image_dma_buf_import"))
            return fail(why, "EGL_EXT_image_dma_buf_import missing");
        m_modifiers = hasExtension(eglExts, "EGL_EXT_image_dma_buf_import_modifiers");
        const char* glExts = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
        if (!hasExtension(glExts, "GL_OES_EGL_image")) return fail(why, "GL_OES_EGL_image missing");
        // eglGetProcAddress may return non-null for a function the driver does not support, so the
        // extension strings are checked before the pointers are looked up.
        m_create = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
        m_destroy = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
        m_target = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
            eglGetProcAddress("glEGLImageTargetTexture2DOES"));
        if (!m_create || !m_destroy || !m_target) return fail(why, "EGLImage entry points missing");
        return true;
    }

    bool exportSurface(const AVFrame* frame, VaExportedSurface* out, std::string* error) override {
        VADisplay display = displayOf(frame);
        if (!display) {
            *error = "frame has no VA display";
            return false;
        }
        VADRMPRIMESurfaceDescriptor desc;
        std::memset(&desc, 0, sizeof desc);
        // Separate layers make the driver describe each plane on its own, so NV12 comes out as one
        // luma and one chroma layer, each fit for its own texture. The export does not wait for
        // the decoder; syncSurface() does that at draw time.
        const VAStatus st = vaExportSurfaceHandle(display, surfaceOf(frame), VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2,
                                                  VA_EXPORT_SURFACE_READ_ONLY | VA_EXPORT_SURFACE_SEPARATE_LAYERS,
                                                  &desc);
        if (st != VA_STATUS_SUCCESS) {
            *error = std::string("vaExportSurfaceHandle: ") + vaErrorStr(st);
            return false;
        }
        // Every object is ours from here, whatever the layers say.
        const uint32_t objects = desc.num_objects < 4 ? desc.num_objects : 4;
        // Handing the descriptors to `out` before the layers are checked lets its destructor close
        // them on the failure paths below too.
        for (uint32_t i = 0; i < objects; ++i) out->fds.push_back(desc.objects[i].fd);
        const uint32_t layers = desc.num_layers < 4 ? desc.num_layers : 4;
        for (uint32_t i = 0; i < layers; ++i) {
            const auto& l = desc.layers[i];
            // The index test keeps the lookups below inside the objects whose descriptors were
            // taken over.
            if (l.num_planes != 1 || l.object_index[0] >= objects) {
                *error = "layer " + std::to_string(i) + " is not one plane";
                return false;
            }
            VaExportedLayer layer;
            layer.drmFormat = l.drm_format;
            // Borrowed from out->fds, not owned: both layers may lie in one object and then share
            // one descriptor, which must be closed once.
            layer.fd = desc.objects[l.object_index[0]].fd;
            layer.offset = l.offset[0];
            layer.pitch = l.pitch[0];
            layer.modifier = desc.objects[l.object_index[0]].drm_format_modifier;
            // The modifier attributes may be passed only where EGL knows them and the driver named
            // a real modifier.
            layer.hasModifier = m_modifiers && layer.modifier != DRM_FORMAT_MOD_INVALID;
            // Two-channel layers are the subsampled chroma of 4:2:0.
            const bool chroma = l.drm_format == DRM_FORMAT_GR88 || l.drm_format == DRM_FORMAT_RG88 ||
                                l.drm_format == DRM_FORMAT_GR1616 || l.drm_format == DRM_FORMAT_RG1616;
            // Half size rounded up, so that an odd last column or row keeps its chroma: 1920x1080
            // gives 960x540, and a width of 1365 gives 683.
            layer.width = chroma ? static_cast<int>((desc.width + 1) / 2) : static_cast<int>(desc.width);
            layer.height = chroma ? static_cast<int>((desc.height + 1) / 2) : static_cast<int>(desc.height);
            out->layers.push_back(layer);
        }
        return true;
    }

    void* createImage(const VaExportedLayer& layer, std::string* error) override {
        // At most eight pairs and the closing EGL_NONE are written, 17 of the 32 slots. Further
        // attributes must keep within that room.
        EGLint attrs[32];
        int n = 0;
        auto put = [&](EGLint key, EGLint value) {
            attrs[n++] = key;
            attrs[n++] = value;
        };
        put(EGL_WIDTH, layer.width);
        put(EGL_HEIGHT, layer.height);
        put(EGL_LINUX_DRM_FOURCC_EXT, static_cast<EGLint>(layer.drmFormat));
        put(EGL_DMA_BUF_PLANE0_FD_EXT, layer.fd);
        put(EGL_DMA_BUF_PLANE0_OFFSET_EXT, static_cast<EGLint>(layer.offset));
        put(EGL_DMA_BUF_PLANE0_PITCH_EXT, static_cast<EGLint>(layer.pitch));
        if (layer.hasModifier) {
            // EGL attributes are 32 bits wide, so the 64-bit modifier goes in two halves:
            // 0x0100000000000002 becomes low 0x2 and high 0x01000000.
            put(EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, static_cast<EGLint>(layer.modifier & 0xffffffffu));
            put(EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT, static_cast<EGLint>(layer.modifier >> 32));
        }
        attrs[n] = EGL_NONE;
        // A DMA-BUF import takes no context and no client buffer; the source is described by the
        // attributes alone. EGL does not take over the descriptor, so the exporter's copy still
        // has to be closed.
        EGLImageKHR image = m_create(m_display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attrs);
        if (image == EGL_NO_IMAGE_KHR) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%x", eglGetError());
            *error = std::string("eglCreateImageKHR: ") + hex;
            return nullptr;
        }
        return image;
    }

    void destroyImage(void* image) override {
        // m_destroy is null until available() has found it, so a call before that does nothing.
        if (image && m_destroy) m_destroy(m_display, static_cast<EGLImageKHR>(image));
    }

    bool bindImage(void* image) override {
        // Acts on the texture currently bound to GL_TEXTURE_2D, so the caller binds its texture
        // first.
        m_target(GL_TEXTURE_2D, static_cast<GLeglImageOES>(image));
        return glGetError() == GL_NO_ERROR;
    }

    bool syncSurface(const AVFrame* frame) override {
        VADisplay display = displayOf(frame);
        return display && vaSyncSurface(display, surfaceOf(frame)) == VA_STATUS_SUCCESS;
    }

    int download(AVFrame* dst, const AVFrame* src) override { return av_hwframe_transfer_data(dst, src, 0); }

private:
    // Returns false so that a failed check can store its reason and leave in one statement; `why`
    // must not be null.
    static bool fail(std::string* why, const char* text) {
        *why = text;
        return false;
    }

    EGLDisplay m_display = EGL_NO_DISPLAY;
    bool m_modifiers = false;
    PFNEGLCREATEIMAGEKHRPROC m_create = nullptr;
    PFNEGLDESTROYIMAGEKHRPROC m_destroy = nullptr;
    PFNGLEGLIMAGETARGETTEXTURE2DOESPROC m_target = nullptr;
};

}  // namespace

// Closes the exported descriptors when the struct goes out of scope. The EGLImages made from them
// hold their own references to the memory and stay valid.
VaExportedSurface::~VaExportedSurface() {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

std::unique_ptr<IVaapiImportBackend> makeVaapiEglBackend() { return std::make_unique<VaapiEglBackend>(); }

VaapiFrameImporter::VaapiFrameImporter() : m_backend(makeVaapiEglBackend()) {}

VaapiFrameImporter::~VaapiFrameImporter() {
    // The owner releases with the context current; what is left here can
    // only be freed on the EGL side.
    for (auto& kv : m_surfaces)
        for (void* image : kv.second.images) m_backend->destroyImage(image);
    if (m_framesRef) av_buffer_unref(&m_framesRef);
    if (m_download) av_frame_free(&m_download);
}

void VaapiFrameImporter::setBackend(std::unique_ptr<IVaapiImportBackend> backend, std::vector<GLuint>* glReleases) {
    // The old backend must destroy the images it made, so the cache is emptied before the swap.
    // Clearing m_checked makes the next draw() probe the new backend.
    release(glReleases);
    m_backend = std::move(backend);
    m_checked = false;
    m_usable = false;
}

// With a `glReleases` list the texture names are handed to the caller to delete later; with null
// they are deleted here, which needs the context current. The `failed` mark is left as it is.
void VaapiFrameImporter::dropEntry(Entry& entry, std::vector<GLuint>* glReleases) {
    for (void* image : entry.images) m_backend->destroyImage(image);
    entry.images.clear();
    if (!entry.textures.empty()) {
        if (glReleases) {
            glReleases->insert(glReleases->end(), entry.textures.begin(), entry.textures.end());
        } else {
            glDeleteTextures(static_cast<GLsizei>(entry.textures.size()), entry.textures.data());
        }
        entry.textures.clear();
    }
}

void VaapiFrameImporter::dropCache(std::vector<GLuint>* glReleases) {
    for (auto& kv : m_surfaces) dropEntry(kv.second, glReleases);
    m_surfaces.clear();
    if (m_framesRef) av_buffer_unref(&m_framesRef);
}

// Frees the pixel buffers of the download frame but keeps the AVFrame itself for reuse. The result
// of the availability check is kept as well.
void VaapiFrameImporter::release(std::vector<GLuint>* glReleases) {
    dropCache(glReleases);
    if (m_download) av_frame_unref(m_download);
}

// On failure the entry may hold an image or texture already made; entryFor() clears it. The
// exported descriptors are closed on every return, as `exported` is local.
bool VaapiFrameImporter::importSurface(const AVFrame* frame, Entry* entry, std::string* error) {
    VaExportedSurface exported;
    if (!m_backend->exportSurface(frame, &exported, error)) return false;
    // The NV12 shader's layout: a one-channel luma layer, then a two-channel
    // chroma layer at half size.
    if (exported.layers.size() != 2 || exported.layers[0].drmFormat != DRM_FORMAT_R8 ||
        (exported.layers[1].drmFormat != DRM_FORMAT_GR88 && exported.layers[1].drmFormat != DRM_FORMAT_RG88)) {
        *error = "layers are not NV12 (" + std::to_string(exported.layers.size()) + " layers)";
        return false;
    }
    for (const VaExportedLayer& layer : exported.layers) {
        void* image = m_backend->createImage(layer, error);
        if (!image) return false;
        // Recorded at once, as the texture is below, so that a later failure in the loop still
        // finds both for cleanup.
        entry->images.push_back(image);
        GLuint tex = 0;
        glGenTextures(1, &tex);
        entry->textures.push_back(tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        // The default minifying filter expects mipmaps, which these textures lack; without this
        // they would count as incomplete and sample as black.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // Clamping keeps linear filtering at the border from blending in texels of the opposite
        // edge.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        const bool bound = m_backend->bindImage(image);
        glBindTexture(GL_TEXTURE_2D, 0);
        if (!bound) {
            *error = "glEGLImageTargetTexture2DOES failed";
            return false;
        }
    }
    // The size of the exported surface, which can exceed the picture, as with 1088 rows for 1080
    // shown. draw() passes both sizes to the crop calculation.
    entry->lumaWidth = exported.layers[0].width;
    entry->lumaHeight = exported.layers[0].height;
    return true;
}

// Finds or makes the textures for the frame's surface. Null means no frames context or no
// reference to it; a failed import comes back as an entry marked `failed`. In both cases draw()
// copies instead.
VaapiFrameImporter::Entry* VaapiFrameImporter::entryFor(const AVFrame* frame) {
    if (!frame->hw_frames_ctx) return nullptr;
    // Surface ids are only unique within one frames context.
    if (!m_framesRef || m_framesRef->data != frame->hw_frames_ctx->data ||
        m_surfaces.size() >= kMaxCachedSurfaces) {
        // Contexts are compared by data pointer, since two references to one context are different
        // AVBufferRef objects. The reference taken here keeps the old context alive, so its
        // address cannot come back as that of a new one. Reaching kMaxCachedSurfaces empties the
        // whole cache, and the surfaces are imported again as they come up.
        dropCache(nullptr);
        m_framesRef = av_buffer_ref(frame->hw_frames_ctx);
        if (!m_framesRef) return nullptr;
    }
    const uintptr_t key = reinterpret_cast<uintptr_t>(frame->data[3]);
    auto it = m_surfaces.find(key);
    if (it != m_surfaces.end()) return &it->second;
    Entry& entry = m_surfaces[key];
    std::string error;
    if (!importSurface(frame, &entry, &error)) {
        dropEntry(entry, nullptr);
        // The emptied entry stays in the map, so further frames on this surface go straight to the
        // copy instead of repeating the import, until the cache is dropped.
        entry.failed = true;
        // Writes the 1st, 61st, 121st and so on failure, counted across all importers in the
        // process.
        static EveryN every(60);
        if (every.hit())
            LOG(WARNING) << "[VIDEO_DRAW] VA-API EGLImage import failed for surface " << key << ": " << error
                         << "; copy-texture fallback";
    }
    return &entry;
}

// Tries the cached textures first and the download second. False means that nothing usable was
// drawn: a frame of another format, a pipeline that is not ready, or a failed fallback.
bool VaapiFrameImporter::draw(const AVFrame* frame, GlVideoPipeline& pipeline, int bbW, int bbH, int displayW,
                              int displayH) {
    if (!frame || frame->format != AV_PIX_FMT_VAAPI || !pipeline.ready()) return false;
    if (!m_checked) {
        // Set before the probe, so a backend found unusable is asked once and not for each frame.
        m_checked = true;
        std::string why;
        m_usable = m_backend->available(&why);
        if (m_usable) {
            LOG(INFO) << "[VIDEO_DRAW] VA-API frames: zero-copy EGLImage import";
        } else {
            LOG(WARNING) << "[VIDEO_DRAW] VA-API frames: no EGLImage import (" << why << "), copy-texture fallback";
        }
    }
    if (m_usable) {
        Entry* entry = entryFor(frame);
        if (entry && !entry->failed) {
            // Needed for cached entries too: the decoder reuses surfaces, so the same texture may
            // be waiting for a new picture. A failed sync sends this frame to the copy path and
            // leaves the entry cached.
            if (m_backend->syncSurface(frame)) {
                int cw = 0, ch = 0;
                GlVideoPipeline::contentSize(frame, &cw, &ch);
                const YuvColour colour = yuvColourOf(frame);
                pipeline.clearTarget(bbW, bbH);
                pipeline.drawNv12(entry->textures[0], entry->textures[1],
                                  swscaleCoefficients(colour.space, colour.fullRange),
                                  uvCropFor(cw, ch, entry->lumaWidth, entry->lumaHeight, 1, 1),
                                  GlVideoPipeline::letterboxViewport(bbW, bbH, displayW, displayH));
                ++m_zeroCopyDraws;
                return true;
            }
            static EveryN every(60);
            if (every.hit()) LOG(WARNING) << "[VIDEO_DRAW] vaSyncSurface failed; copy-texture fallback";
        }
    }
    return drawDownloaded(frame, pipeline, bbW, bbH, displayW, displayH);
}

bool VaapiFrameImporter::drawDownloaded(const AVFrame* frame, GlVideoPipeline& pipeline, int bbW, int bbH,
                                        int displayW, int displayH) {
    if (!m_download) m_download = av_frame_alloc();
    if (!m_download) return false;
    // Unref resets the frame's fields, so the format has to be set after it. With no buffers
    // attached, the transfer allocates them in the NV12 format asked for.
    av_frame_unref(m_download);
    m_download->format = AV_PIX_FMT_NV12;
    const int rc = m_backend->download(m_download, frame);
    if (rc < 0) {
        static EveryN every(60);
        if (every.hit()) LOG(WARNING) << "[VIDEO_DRAW] VA-API surface download failed: " << rc;
        av_frame_unref(m_download);
        return false;
    }
    // Counts completed transfers, whether or not the drawing below succeeds.
    ++m_downloads;
    m_download->width = frame->width;
    m_download->height = frame->height;
    // The transfer brings pixels, not crop margins; without these the hidden border of the surface
    // would be drawn as picture.
    m_download->crop_left = frame->crop_left;
    m_download->crop_right = frame->crop_right;
    m_download->crop_top = frame->crop_top;
    m_download->crop_bottom = frame->crop_bottom;
    // The download carries no colour description of its own; the surface's
    // is what the drawing reads.
    m_download->colorspace = frame->colorspace;
    m_download->color_range = frame->color_range;
    const bool ok = pipeline.drawFrame(m_download, bbW, bbH, displayW, displayH);
    // Gives the pixel buffers back now instead of holding them until the next frame; the empty
    // AVFrame is reused.
    av_frame_unref(m_download);
    return ok;
}

}  // namespace vlplayer
