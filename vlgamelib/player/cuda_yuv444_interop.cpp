/*
 * Draws planar 4:4:4 CUDA frames by copying their three planes into GL textures and passing those
 * to the pipeline. renderGuarded wraps renderFrame, which follows the frame's CUDA context, has
 * createInterop build the textures when size or sample width changes, and fills them through
 * uploadPlanes. The copy goes straight into registered textures, or through a host buffer if
 * registration fails. Rendering needs the GL context current. Releasing the interop resources
 * needs m_cudaContext, so releaseRetainedContext belongs after that release.
 */
#include "player/cuda_yuv444_interop.h"

#include <glog/logging.h>

#include <stdexcept>
#include <string>

// ffnvcodec's loader: the driver table and its dlopen of libcuda.so.1.
#include <ffnvcodec/dynlink_loader.h>

#include "common/video_decode_caps.h"
#include "player/gl_video_pipeline.h"
#include "player/throttle.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_cuda.h>
#include <libavutil/pixdesc.h>
}

#ifndef GL_R16_EXT
// Defined here for GL headers that lack the name; it is the 16-bit single-channel texture format
// used for deep samples.
#define GL_R16_EXT 0x822A
#endif

namespace caps = video_decode_caps;

namespace vlplayer {
namespace {

// A driver entry point that is missing trips the guard, as a failed delay-load
// binding does on the original platform.
struct GuardTripped : std::runtime_error {
    GuardTripped() : std::runtime_error("cuda driver entry point missing") {}
};

// Checks a driver entry at the point of call and returns it, so it can be invoked in the same
// expression. The exception is caught in renderGuarded or releaseResourcesGuarded; a call from
// elsewhere needs its own handler.
template <typename F>
F* need(F* fn) {
    if (!fn) throw GuardTripped();
    return fn;
}

// Tests the two entries itself instead of using need, so that writing a log line cannot trip the
// guard. A name or text that cannot be had becomes a question mark.
std::string nameOf(const CudaFunctions* cu, CUresult r) {
    const char* name = nullptr;
    const char* text = nullptr;
    if (cu && cu->cuGetErrorName) cu->cuGetErrorName(r, &name);
    if (cu && cu->cuGetErrorString) cu->cuGetErrorString(r, &text);
    return std::string(name ? name : "?") + " " + (text ? text : "?");
}

// Planar 4:4:4, little-endian, 8-bit or 16-bit storage.
bool planar444(AVPixelFormat sw, int* bytesPerSample, int* shift, int* depth) {
    // The depth is stored before any check, 0 for an unknown format, because renderFrame logs it
    // after a refusal. The other two outputs are set only on success.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(sw);
    *depth = d ? d->comp[0].depth : 0;
    if (!d || d->log2_chroma_w || d->log2_chroma_h || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) ||
        (d->flags & AV_PIX_FMT_FLAG_BE))
        return false;
    if (d->comp[0].step == 1 && d->comp[0].depth <= 8) {
        *bytesPerSample = 1;
        *shift = 0;
        return true;
    }
    if (d->comp[0].step == 2 && d->comp[0].depth >= 8 && d->comp[0].depth <= 16) {
        *bytesPerSample = 2;
        // Counts the bits below the top eight of a sample: 10 bits in the low end of the word give
        // 10 - 8 + 0 = 2, 16 bits give 8, and 10 bits stored six places up give 10 - 8 + 6 = 8.
        const int s = d->comp[0].depth - 8 + d->comp[0].shift;
        *shift = s > 0 ? s : 0;
        return true;
    }
    return false;
}

}  // namespace

CudaYuv444Interop::CudaYuv444Interop() = default;

CudaYuv444Interop::~CudaYuv444Interop() {
    // The renderer released everything with GL current; what is left here are
    // only the loader's table and a reference FFmpeg counts.
    av_buffer_unref(&m_retainedDevice);
    // Only the table loaded here is freed; m_cu is the pointer used for calls and owns nothing.
    if (m_loaded) cuda_free_functions(&m_loaded);
}

// Returns the driver table, loading it on first use. A failed load leaves both pointers null, so
// the next call tries again.
const CudaFunctions* CudaYuv444Interop::driver() {
    if (m_cu) return m_cu;
    if (!m_loaded && cuda_load_functions(&m_loaded, nullptr) < 0) m_loaded = nullptr;
    m_cu = m_loaded;
    return m_cu;
}

// Returns 1 for a drawn frame, 0 for one that renderFrame refused and -1 when an exception was
// thrown, such as a missing driver library or entry point. No exception leaves this method.
int CudaYuv444Interop::renderGuarded(const AVFrame* frame, GlVideoPipeline& pipeline, int bbW, int bbH, int dw,
                                     int dh) {
    try {
        if (m_tripGuard) {
            // Cleared before the throw, so one setting trips the guard for one call only.
            m_tripGuard = false;
            throw GuardTripped();
        }
        return renderFrame(frame, pipeline, bbW, bbH, dw, dh) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

bool CudaYuv444Interop::renderFrame(const AVFrame* frame, GlVideoPipeline& pipeline, int bbW, int bbH, int dw,
                                    int dh) {
    if (!frame || frame->format != AV_PIX_FMT_CUDA || !frame->hw_frames_ctx) return false;
    const auto* frames = reinterpret_cast<const AVHWFramesContext*>(frame->hw_frames_ctx->data);
    if (!frames || !frames->device_ctx || !frames->device_ctx->hwctx || !frames->device_ref) return false;
    int bps = 0, shift = 0, depth = 0;
    if (!planar444(frames->sw_format, &bps, &shift, &depth)) {
        static EveryN every(60);
        const char* n = av_get_pix_fmt_name(frames->sw_format);
        if (every.hit())
            LOG(WARNING) << "[VIDEO_DEC][DRAW] CUDA frame is not planar 4:4:4, sw_fmt=" << (n ? n : "?") << "("
                         << frames->sw_format << ") depth=" << depth;
        return false;
    }
    const auto* hw = static_cast<const AVCUDADeviceContext*>(frames->device_ctx->hwctx);
    void* ctx = hw->cuda_ctx;
    if (!ctx) return false;
    // A different context means the registrations and the stream belong to the old one. They are
    // released while m_cudaContext still names it and the retained reference still holds it; only
    // then is the new pointer stored.
    if (m_cudaContext && m_cudaContext != ctx) {
        LOG(INFO) << "[VIDEO_DEC][DRAW] CUDA context changed after decoder rebuild; recreate YUV444 interop resources"
                  << " old=" << m_cudaContext << " new=" << ctx;
        // GL is current here: the textures can go at once.
        std::vector<GLuint> dead;
        releaseResourcesGuarded(&dead);
        if (!dead.empty()) glDeleteTextures(static_cast<GLsizei>(dead.size()), dead.data());
        av_buffer_unref(&m_retainedDevice);
    }
    m_cudaContext = ctx;
    if (!m_retainedDevice) {
        // An own reference to the device keeps the context valid for later release, even if the
        // decoder and its frames go first.
        m_retainedDevice = av_buffer_ref(frames->device_ref);
        if (!m_retainedDevice) {
            LOG(WARNING) << "[VIDEO_DRAW] failed to retain CUDA device context for interop lifetime";
            // Without a reference the context pointer must not be kept, as nothing here would keep
            // it valid until the next call.
            m_cudaContext = nullptr;
            return false;
        }
    }
    // Thrown instead of returning false, so that the caller sees -1 for a missing driver and can
    // tell it from a frame that was merely refused.
    if (!driver()) throw GuardTripped();
    if (!pipeline.ensure() || frame->width <= 0 || frame->height <= 0) return false;
    // Two-byte samples go into 16-bit normalised textures, which the GL context may not offer.
    if (bps == 2 && !pipeline.hasNorm16()) return false;
    // A change from 8-bit to 10-bit at the same size also lands here, since the texture format
    // depends on the bytes per sample.
    if (!m_ready || frame->width != m_width || frame->height != m_height || bps != m_bytesPerSample) {
        if (!createInterop(frame, bps)) return false;
    }
    if (!uploadPlanes(frame)) return false;
    // Comes after the last refusal, so a frame that cannot be uploaded does not clear the target.
    pipeline.clearTarget(bbW, bbH);
    const YuvColour colour = yuvColourOf(frame);
    // The textures have exactly the frame's size, so both size pairs given to uvCropFor are equal.
    // The shift from planar444 goes along so that the shader side can scale deep samples.
    pipeline.drawPlanar(m_textures[0], m_textures[1], m_textures[2], false, SampleLayout{bps, shift},
                        yuv444Coefficients(colour.space, colour.fullRange),
                        uvCropFor(m_width, m_height, m_width, m_height, 0, 0),
                        GlVideoPipeline::letterboxViewport(bbW, bbH, dw, dh));
    return true;
}

// Tries registration without flags first and then with write-discard, which suits textures that
// CUDA overwrites completely. Needs m_cu set and the CUDA context current, which createInterop
// sees to. The resource is written only on success.
bool CudaYuv444Interop::registerTexture(GLuint tex, void** resource) {
    const CudaFunctions* cu = m_cu;
    auto* reg = need(cu->cuGraphicsGLRegisterImage);
    CUgraphicsResource res = nullptr;
    CUresult r = reg(&res, tex, GL_TEXTURE_2D, CU_GRAPHICS_REGISTER_FLAGS_NONE);
    if (r != CUDA_SUCCESS) r = reg(&res, tex, GL_TEXTURE_2D, CU_GRAPHICS_REGISTER_FLAGS_WRITE_DISCARD);
    if (r != CUDA_SUCCESS) {
        LOG(WARNING) << "[VIDEO_DEC][DRAW] cuGraphicsGLRegisterImage failed " << nameOf(cu, r) << " tex=" << tex
                     << " size=" << m_width << "x" << m_height;
        return false;
    }
    *resource = res;
    return true;
}

// Builds textures, registrations and stream for one frame size and sample width. A failed
// registration is not an error, as it selects the staging path; false is returned for GL errors or
// a context that cannot be made current.
bool CudaYuv444Interop::createInterop(const AVFrame* frame, int bps) {
    std::vector<GLuint> dead;
    releaseResourcesGuarded(&dead);
    if (!dead.empty()) glDeleteTextures(static_cast<GLsizei>(dead.size()), dead.data());
    const CudaFunctions* cu = m_cu;
    // Set after the release above, which resets these three to 0.
    m_width = frame->width;
    m_height = frame->height;
    m_bytesPerSample = bps;
    const GLenum internal = bps == 2 ? GL_R16_EXT : GL_R8;
    glGenTextures(3, m_textures);
    for (GLuint t : m_textures) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), m_width, m_height, 0, GL_RED,
                     bps == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() != GL_NO_ERROR) {
        releaseResources(&dead);
        glDeleteTextures(static_cast<GLsizei>(dead.size()), dead.data());
        return false;
    }
    // Registration and stream creation act on the current CUDA context, so it is pushed first and
    // popped once both are done.
    CUresult r = need(cu->cuCtxPushCurrent)(static_cast<CUcontext>(m_cudaContext));
    if (r != CUDA_SUCCESS) {
        LOG(WARNING) << "[VIDEO_DEC][DRAW] cuCtxPushCurrent failed " << nameOf(cu, r);
        dead.clear();
        releaseResources(&dead);
        glDeleteTextures(static_cast<GLsizei>(dead.size()), dead.data());
        return false;
    }
    bool registered = true;
    // Stops at the first texture that fails; the block below then gives back those already
    // registered.
    for (int i = 0; i < 3 && registered; ++i) registered = registerTexture(m_textures[i], &m_resources[i]);
    if (!registered) {
        // All three or none: a mix would need two copy paths per frame.
        for (void*& res : m_resources) {
            if (res) need(cu->cuGraphicsUnregisterResource)(static_cast<CUgraphicsResource>(res));
            res = nullptr;
        }
    }
    CUstream stream = nullptr;
    r = need(cu->cuStreamCreate)(&stream, CU_STREAM_NON_BLOCKING);
    if (r != CUDA_SUCCESS) {
        LOG(WARNING) << "[VIDEO_DEC][DRAW] cuStreamCreate(NON_BLOCKING) failed, fall back to legacy default stream "
                     << nameOf(cu, r);
        // A null stream is CUDA's default stream, and the later copy, map and synchronise calls
        // accept it, so this failure costs no functionality.
        stream = nullptr;
    }
    m_stream = stream;
    if (!registered) {
        // Holds the three planes one after another without row padding: 1920x1080 at two bytes per
        // sample needs 4,147,200 bytes a plane and 12,441,600 in all.
        m_stagingBuffer.assign(static_cast<size_t>(m_width) * m_height * bps * 3, 0);
        // Stays set until the resources are released, so registration is not attempted again for
        // each frame.
        m_staging = true;
        LOG(INFO) << "[VIDEO_DEC][DRAW] CUDA444 GL interop unavailable, use staging upload size=" << m_width << "x"
                  << m_height;
    }
    CUcontext popped = nullptr;
    need(cu->cuCtxPopCurrent)(&popped);
    m_ready = true;
    return true;
}

// Blocks until the work queued on the stream has finished. The context must be current, so
// uploadPlanes calls it before the pop.
bool CudaYuv444Interop::syncStream(const char* where) {
    const CUresult r = need(m_cu->cuStreamSynchronize)(static_cast<CUstream>(m_stream));
    if (r == CUDA_SUCCESS) return true;
    static EveryN every(30);
    if (every.hit())
        LOG(WARNING) << "[VIDEO_DEC][DRAW] CUDA444 stream sync failed at " << where << " " << nameOf(m_cu, r);
    return false;
}

// Fills the three textures from the frame's planes. It relies on createInterop having run for this
// size and sample width, because the copy extents come from the members, not from the frame.
bool CudaYuv444Interop::uploadPlanes(const AVFrame* frame) {
    const CudaFunctions* cu = m_cu;
    for (int i = 0; i < 3; ++i) {
        if (!frame->data[i] || frame->linesize[i] <= 0) {
            static EveryN every(30);
            if (every.hit())
                LOG(WARNING) << "[VIDEO_DEC][DRAW] CUDA444 kernel requires planar 8/10/12/16-bit Y/U/V data="
                             << static_cast<const void*>(frame->data[0]) << "/"
                             << static_cast<const void*>(frame->data[1]) << "/"
                             << static_cast<const void*>(frame->data[2]) << " pitch=" << frame->linesize[0] << "/"
                             << frame->linesize[1] << "/" << frame->linesize[2];
            return false;
        }
    }
    CUresult r = need(cu->cuCtxPushCurrent)(static_cast<CUcontext>(m_cudaContext));
    if (r != CUDA_SUCCESS) {
        LOG(WARNING) << "[VIDEO_DEC][DRAW] cuCtxPushCurrent(upload) failed " << nameOf(cu, r);
        return false;
    }
    CUcontext popped = nullptr;
    // Visible bytes of a row, without the padding in linesize: an 8-bit row of 1920 samples is
    // 1920 bytes even where the source pitch is 2048.
    const size_t rowBytes = static_cast<size_t>(m_width) * m_bytesPerSample;
    const size_t planeBytes = rowBytes * m_height;
    CUarray arrays[3] = {nullptr, nullptr, nullptr};
    if (!m_staging) {
        // GL must not use the textures while they are mapped, so from here on each way out of the
        // interop path has an unmap before it.
        r = need(cu->cuGraphicsMapResources)(3, reinterpret_cast<CUgraphicsResource*>(m_resources),
                                             static_cast<CUstream>(m_stream));
        if (r != CUDA_SUCCESS) {
            LOG(WARNING) << "[VIDEO_DEC][DRAW] cuGraphicsMapResources failed " << nameOf(cu, r);
            need(cu->cuCtxPopCurrent)(&popped);
            return false;
        }
        for (int i = 0; i < 3 && r == CUDA_SUCCESS; ++i)
            r = need(cu->cuGraphicsSubResourceGetMappedArray)(&arrays[i], static_cast<CUgraphicsResource>(m_resources[i]),
                                                              0, 0);
        if (r != CUDA_SUCCESS) {
            LOG(WARNING) << "[VIDEO_DEC][DRAW] cuGraphicsSubResourceGetMappedArray failed " << nameOf(cu, r);
            need(cu->cuGraphicsUnmapResources)(3, reinterpret_cast<CUgraphicsResource*>(m_resources),
                                               static_cast<CUstream>(m_stream));
            need(cu->cuCtxPopCurrent)(&popped);
            return false;
        }
    }
    for (int i = 0; i < 3 && r == CUDA_SUCCESS; ++i) {
        CUDA_MEMCPY2D copy{};
        copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
        copy.srcDevice = reinterpret_cast<CUdeviceptr>(frame->data[i]);
        copy.srcPitch = static_cast<size_t>(frame->linesize[i]);
        if (m_staging) {
            copy.dstMemoryType = CU_MEMORYTYPE_HOST;
            // Plane i starts at i times planeBytes: for 8-bit 1920x1080, U begins at byte
            // 2,073,600 and V at byte 4,147,200.
            copy.dstHost = m_stagingBuffer.data() + planeBytes * i;
            copy.dstPitch = rowBytes;
        } else {
            copy.dstMemoryType = CU_MEMORYTYPE_ARRAY;
            copy.dstArray = arrays[i];
        }
        copy.WidthInBytes = rowBytes;
        copy.Height = static_cast<size_t>(m_height);
        // Only queues the copy, which may still be running when the loop ends; syncStream below
        // waits for it.
        r = need(cu->cuMemcpy2DAsync)(&copy, static_cast<CUstream>(m_stream));
    }
    // Done before the result is examined, so a failed copy does not leave the textures mapped.
    if (!m_staging)
        need(cu->cuGraphicsUnmapResources)(3, reinterpret_cast<CUgraphicsResource*>(m_resources),
                                           static_cast<CUstream>(m_stream));
    if (r != CUDA_SUCCESS) {
        // A failed plane copy is this path's kernel-launch failure.
        static EveryN every(30);
        if (every.hit()) LOG(WARNING) << "[VIDEO_DEC][DRAW] CUDA YUV444P8->RGBA kernel launch failed error=" << r;
        // Switches off the same session capability that VideoDecoderManager::createDecoder clears
        // when the CUDA decoder cannot be initialised, so the failure has effect beyond this
        // frame.
        caps::disableSessionCapability(caps::SessionCapability::NvdecYuv444, "CUDA YUV444 kernel launch failed");
        caps::reportRuntimeFailure(caps::RuntimeFailureYuv444, "CUDA kernel launch failed");
        need(cu->cuCtxPopCurrent)(&popped);
        return false;
    }
    // The staging buffer must be complete before GL reads it below, and the decoder's surface must
    // not be given back while a copy still reads from it.
    const bool synced = syncStream(m_staging ? "staging_dtoh" : "interop_copy");
    need(cu->cuCtxPopCurrent)(&popped);
    // On the interop path the planes are already in the textures, so the work ends here with the
    // result of the synchronisation.
    if (!synced || !m_staging) return synced;
    // Staging rows have no padding. With GL's default alignment of 4, a row of 1366 bytes would be
    // read as 1368 and the picture would slant.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 3; ++i) {
        glBindTexture(GL_TEXTURE_2D, m_textures[i]);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, m_width, m_height, GL_RED,
                        m_bytesPerSample == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE,
                        m_stagingBuffer.data() + planeBytes * i);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    return true;
}

// Releases the CUDA side and collects the texture names in glReleases without deleting them,
// because deletion needs the GL context and is left to the caller. Calling it with nothing
// allocated does no harm.
void CudaYuv444Interop::releaseResources(std::vector<GLuint>* glReleases) {
    const CudaFunctions* cu = m_cu;
    const bool any = m_resources[0] || m_resources[1] || m_resources[2] || m_stream;
    CUcontext popped = nullptr;
    if (any && cu && m_cudaContext && cu->cuCtxPushCurrent &&
        cu->cuCtxPushCurrent(static_cast<CUcontext>(m_cudaContext)) == CUDA_SUCCESS) {
        // Pending copies must finish before their targets are unregistered, and the stream is
        // destroyed last, while the context is still current.
        if (m_stream) need(cu->cuStreamSynchronize)(static_cast<CUstream>(m_stream));
        for (void* res : m_resources)
            if (res) need(cu->cuGraphicsUnregisterResource)(static_cast<CUgraphicsResource>(res));
        if (m_stream) need(cu->cuStreamDestroy)(static_cast<CUstream>(m_stream));
        need(cu->cuCtxPopCurrent)(&popped);
    } else if (any) {
        // Without the context the handles cannot be given back properly, so they are only
        // forgotten below.
        LOG(WARNING) << "[VIDEO_DEC][DRAW] ReleaseCuda444InteropResources: CUDA ctx unavailable, drop interop handles "
                        "without unregister res="
                     << m_resources[0] << " stream=" << m_stream;
    }
    for (void*& res : m_resources) res = nullptr;
    m_stream = nullptr;
    // Swapping with an empty vector gives the memory back, where clear would keep the capacity.
    std::vector<uint8_t>().swap(m_stagingBuffer);
    m_staging = false;
    for (GLuint& t : m_textures) {
        if (t) glReleases->push_back(t);
        t = 0;
    }
    m_ready = false;
    m_width = m_height = m_bytesPerSample = 0;
}

// Clears the state even if a driver entry is missing halfway through. The need calls in
// releaseResources all come before its texture loop, so when one throws, the names are still in
// m_textures and are collected here instead.
void CudaYuv444Interop::releaseResourcesGuarded(std::vector<GLuint>* glReleases) {
    try {
        releaseResources(glReleases);
    } catch (...) {
        LOG(WARNING) << "[VIDEO_DEC][DRAW] ReleaseCuda444InteropResources caught SEH exception, forcibly drop "
                        "resources";
        for (void*& res : m_resources) res = nullptr;
        m_stream = nullptr;
        std::vector<uint8_t>().swap(m_stagingBuffer);
        m_staging = false;
        for (GLuint& t : m_textures) {
            if (t) glReleases->push_back(t);
            t = 0;
        }
        // Enough to make the next renderFrame call createInterop, even though the stored size is
        // left as it was.
        m_ready = false;
    }
}

// Call it after the resources are released: once m_cudaContext is null, releaseResources can no
// longer push the context and would drop the handles without unregistering them. The next frame
// then brings its own context.
void CudaYuv444Interop::releaseRetainedContext() {
    av_buffer_unref(&m_retainedDevice);
    m_cudaContext = nullptr;
}

}  // namespace vlplayer
