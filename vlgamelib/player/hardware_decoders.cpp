/*
 * Picks a decoding backend for an H.264 or HEVC stream and opens the FFmpeg hardware device behind
 * it. resolveBackend() holds the rule, and the D3D11 decoder runs it again in initHardware()
 * before it tries its devices. Success there leaves three linked values, m_hwDeviceCtx,
 * m_hwDeviceType and m_hwPixFmt, and the later steps read them: configureCodecContext() to tune
 * the codec context, logActiveBackend() to report the result. The CUDA decoder also waits for the
 * GPU in prepareFrameHandoff() before a frame may be passed on.
 */
#include "player/hardware_decoders.h"

#include <glog/logging.h>

#include <chrono>

#include "common/video_decode_caps.h"
#include "platform/cuda_driver.h"
#include "player/ffmpeg_api.h"
#include "player/throttle.h"

extern "C" {
#include <ffnvcodec/dynlink_cuda.h>
#include <libavutil/hwcontext_cuda.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/pixdesc.h>
}

namespace caps = video_decode_caps;

namespace vlplayer {

namespace {

// The text is copied into the returned string, so it outlives the local buffer. The buffer starts
// zeroed and therefore reads as an empty string if nothing is written to it.
std::string avErr(int code) {
    char buf[64] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// Never returns null, since the result is streamed into the log as a C string. Both
// AV_PIX_FMT_NONE and a format FFmpeg has no name for give "none".
const char* fmtName(AVPixelFormat fmt) {
    const char* n = fmt == AV_PIX_FMT_NONE ? nullptr : av_get_pix_fmt_name(fmt);
    return n ? n : "none";
}

}  // namespace

// The true-colour answer is stored before the hardware switch is looked at, so it describes the
// stream and not the backend. An HEVC stream on a device with usable true colour and hardware
// turned off yields CpuSoft with *wantYuv444 = true. wantYuv444 may be null.
DecoderBackend resolveBackend(const DecoderConfig& config, bool* wantYuv444) {
    ProbeDeviceHolder probe(config.renderDevice);
    const bool want = config.codecId == kCodecHevc && caps::isTrueColorDecodeUsable(probe.get());
    if (wantYuv444) *wantYuv444 = want;
    if (!config.enableHardwareDecoder) return DecoderBackend::CpuSoft;
    // NVDEC is taken only while its 4:4:4 support has not been disabled for the session. Once it
    // has, the same HEVC stream resolves to D3D11VA, with wantYuv444 still true.
    if (want && caps::isNvdecHevc444Supported() &&
        !caps::isSessionCapabilityDisabled(caps::SessionCapability::NvdecYuv444))
        return DecoderBackend::NvCuda;
    return DecoderBackend::D3D11VA;
}

// ---- NvCudaHardwareDecoder ----

NvCudaHardwareDecoder::~NvCudaHardwareDecoder() {
    // The codec context goes before the device it decodes on. The cleanup is done here because a
    // virtual call from the base destructor would no longer reach this class's overrides.
    releaseCodecContext();
    dropHwDevice();
}

// Prefers FFmpeg's cuvid wrapper, looked up by name, and takes the default decoder for the same
// codec when the FFmpeg build lacks it. A codec other than the two gives null.
const AVCodec* NvCudaHardwareDecoder::findDecoder(int codecId) {
    if (codecId != kCodecH264 && codecId != kCodecHevc) {
        LOG(ERROR) << "[VIDEO_DEC][INIT] NV CUDA decoder only supports H264/H265, codecId=" << codecId;
        return nullptr;
    }
    const AVCodec* c = m_ff->avcodec_find_decoder_by_name(codecId == kCodecH264 ? "h264_cuvid" : "hevc_cuvid");
    return c ? c : m_ff->avcodec_find_decoder(codecId == kCodecH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
}

// The null device name lets FFmpeg open its default CUDA device; the renderer's device plays no
// part. Type and pixel format are set only on success, so they never announce a device that failed
// to open.
bool NvCudaHardwareDecoder::initHardware() {
    LOG(INFO) << "[VIDEO_DEC][INIT] hardware path: NVIDIA CUDA/NVDEC (true-color preferred)";
    const int rc = av_hwdevice_ctx_create(&m_hwDeviceCtx, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 0);
    if (rc >= 0 && m_hwDeviceCtx) {
        m_hwDeviceType = AV_HWDEVICE_TYPE_CUDA;
        m_hwPixFmt = AV_PIX_FMT_CUDA;
        LOG(INFO) << "[VIDEO_DEC][INIT] success backend=CUDA/NVDEC";
        return true;
    }
    LOG(ERROR) << "[VIDEO_DEC][INIT] av_hwdevice_ctx_create(CUDA) failed: " << rc << " " << avErr(rc);
    return false;
}

void NvCudaHardwareDecoder::releaseHardware() {
    dropHwDevice();
}

// Expects m_ctx to be allocated and not yet opened, as these are open-time settings.
void NvCudaHardwareDecoder::configureCodecContext() {
    m_ctx->thread_count = 1;
    m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    m_ctx->extra_hw_frames = 0;
    // HEVC is preset to 4:4:4 because resolveBackend() picks NvCuda only for true-colour HEVC. If
    // that rule is widened to 4:2:0 streams, this preset has to change with it.
    if (m_config.codecId == kCodecHevc) {
        m_ctx->pix_fmt = AV_PIX_FMT_YUV444P;
        m_ctx->sw_pix_fmt = AV_PIX_FMT_YUV444P;
    }
    if (m_config.lowDelay) m_ctx->flags2 |= AV_CODEC_FLAG2_FAST;
}

void NvCudaHardwareDecoder::logActiveBackend() {
    LOG(INFO) << "[VIDEO_DEC] active_hw_backend=\"NVIDIA CUDA/NVDEC\" libavcodec=\""
              << (m_codec ? m_codec->name : "?") << "\" hw_pix_fmt=" << fmtName(m_hwPixFmt) << "(" << m_hwPixFmt
              << ") renderer_render_device=" << (m_config.renderDevice.present() ? "yes" : "no");
}

// Blocks until the decoder's CUDA stream has finished its queued work, so that the picture is
// complete when the next user reads it. False means the wait did not happen or failed, and the
// frame's contents must not be relied on.
bool NvCudaHardwareDecoder::prepareFrameHandoff(AVFrame* frame) {
    if (!frame || !frame->hw_frames_ctx) return false;
    // The frame carries its own way to the device: the buffer reference holds the frames context,
    // which points to the device context with the CUDA context and stream. Each link is checked
    // before the next is followed.
    auto* frames = reinterpret_cast<AVHWFramesContext*>(frame->hw_frames_ctx->data);
    if (!frames || !frames->device_ctx || !frames->device_ctx->hwctx) return false;
    auto* cuda = static_cast<AVCUDADeviceContext*>(frames->device_ctx->hwctx);
    if (!cuda->cuda_ctx) return false;
    // The driver is present: FFmpeg made a CUDA device on it.
    auto push = reinterpret_cast<tcuCtxPushCurrent_v2*>(vlplatform::cudaDriverSymbol("cuCtxPushCurrent_v2"));
    auto pop = reinterpret_cast<tcuCtxPopCurrent_v2*>(vlplatform::cudaDriverSymbol("cuCtxPopCurrent_v2"));
    auto sync = reinterpret_cast<tcuStreamSynchronize*>(vlplatform::cudaDriverSymbol("cuStreamSynchronize"));
    auto errName = reinterpret_cast<tcuGetErrorName*>(vlplatform::cudaDriverSymbol("cuGetErrorName"));
    // errName is left out of the check because it only improves the log text; the other three are
    // needed for the wait itself.
    if (!push || !pop || !sync) return false;
    const auto start = std::chrono::steady_clock::now();
    if (push(cuda->cuda_ctx) != CUDA_SUCCESS) {
        static EveryN every(60);
        if (every.hit()) LOG(WARNING) << "[VIDEO_DEC][GPU] cuCtxPushCurrent failed before CUDA frame handoff";
        return false;
    }
    // The CUDA context has to be current on this thread for the driver call, hence the push before
    // it.
    const CUresult r = sync(cuda->stream);
    CUcontext dummy = nullptr;
    // Popped before the result is examined, so that success and failure both leave the thread's
    // context stack as they found it.
    pop(&dummy);
    if (r == CUDA_SUCCESS) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        static EveryN every(300);
        // The time is tested first, so waits under 1 ms never reach the throttle and it counts
        // slow waits only. Being a function-local static, the counter is shared by all decoders of
        // this class.
        if (ms >= 1.0 && every.hit())
            LOG(INFO) << "[VIDEO_DEC][GPU] decoder stream sync before handoff slow wait_ms=" << ms;
        return true;
    }
    const char* name = nullptr;
    if (errName) errName(r, &name);
    static EveryN every(60);
    if (every.hit())
        LOG(WARNING) << "[VIDEO_DEC][GPU] decoder stream sync failed before CUDA frame handoff " << (name ? name : "?");
    return false;
}

// ---- D3D11HardwareDecoder ----

D3D11HardwareDecoder::~D3D11HardwareDecoder() {
    releaseCodecContext();
    dropHwDevice();
}

// Uses FFmpeg's default decoder for the codec, with or without a hardware device, so the CPU
// fallback needs no separate lookup.
const AVCodec* D3D11HardwareDecoder::findDecoder(int codecId) {
    if (codecId == kCodecH264 || codecId == kCodecHevc)
        return m_ff->avcodec_find_decoder(codecId == kCodecH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    LOG(ERROR) << "[VIDEO_DEC][INIT] only H264/H265 are supported, got codecId=" << codecId;
    return nullptr;
}

// Tries the devices in an order set by wantYuv444 and stops at the first that opens. True-colour
// HEVC goes to VDPAU first; H.264, or HEVC without usable true colour, goes to VAAPI first.
bool D3D11HardwareDecoder::initHardware() {
    bool wantYuv444 = false;
    const DecoderBackend backend = resolveBackend(m_config, &wantYuv444);
    LOG(INFO) << "[VIDEO_DEC][INIT] D3D11HardwareDecoder resolve backend=" << decoderBackendName(backend)
              << " wantYuv444=" << wantYuv444;
    // Neither backend uses a device of this class, so no rung is tried and no device is opened
    // here.
    if (backend == DecoderBackend::NvCuda || backend == DecoderBackend::CpuSoft) {
        LOG(INFO) << "[VIDEO_DEC][INIT] skip VAAPI/VDPAU for backend=" << decoderBackendName(backend);
        return false;
    }
    if (wantYuv444) {
        LOG(INFO) << "[VIDEO_DEC][INIT] hardware ladder: VDPAU -> VAAPI (true-color: VAAPI has no 4:4:4 in "
                     "libavcodec; CPU soft fallback in Base if both fail)";
        if (createVdpauDevice()) return true;
        LOG(INFO) << "[VIDEO_DEC][INIT] VDPAU failed, trying VAAPI...";
        if (createVaapiSharedDevice()) return true;
    } else {
        LOG(INFO) << "[VIDEO_DEC][INIT] hardware ladder: VAAPI -> VDPAU (CPU soft fallback in Base if both fail)";
        if (createVaapiSharedDevice()) return true;
        LOG(INFO) << "[VIDEO_DEC][INIT] VAAPI failed, trying VDPAU...";
        if (createVdpauDevice()) return true;
    }
    dropHwDevice();
    LOG(INFO) << "[VIDEO_DEC][INIT] VDPAU failed, will rely on CPU soft decode fallback if enabled";
    return false;
}

// Builds the device on the renderer's VADisplay when there is one, and otherwise opens its render
// node by path. Either is enough; with both set the display wins. Any device from an earlier
// attempt is dropped first, since m_hwDeviceCtx is about to be overwritten.
bool D3D11HardwareDecoder::createVaapiSharedDevice() {
    dropHwDevice();
    const RenderDevice& dev = m_config.renderDevice;
    if (!dev.present() || (dev.drmRenderNode.empty() && !dev.vaDisplay)) {
        // A renderer without a render node (no GPU, software OpenGL): the
        // next rung of the ladder is tried, and the CPU decodes at the end.
        // The rungs a machine lacks go to the log file; the play window says
        // once on the terminal that the CPU decodes.
        LOG(INFO) << "[VIDEO_DEC][INIT] VAAPI requires DecoderConfig.renderDevice with a render node "
                     "(the renderer's shared device)";
        return false;
    }
    int rc;
    if (dev.vaDisplay) {
        m_hwDeviceCtx = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VAAPI);
        if (!m_hwDeviceCtx) {
            LOG(ERROR) << "[VIDEO_DEC][INIT] av_hwdevice_ctx_alloc(VAAPI) failed";
            return false;
        }
        auto* hw = reinterpret_cast<AVHWDeviceContext*>(m_hwDeviceCtx->data);
        // The display must be set between alloc and init, because init queries the driver through
        // it. No free callback is installed, so closing the display remains its owner's task.
        static_cast<AVVAAPIDeviceContext*>(hw->hwctx)->display = dev.vaDisplay;
        rc = av_hwdevice_ctx_init(m_hwDeviceCtx);
    } else {
        rc = av_hwdevice_ctx_create(&m_hwDeviceCtx, AV_HWDEVICE_TYPE_VAAPI, dev.drmRenderNode.c_str(), nullptr, 0);
    }
    if (rc < 0 || !m_hwDeviceCtx) {
        LOG(ERROR) << "[VIDEO_DEC][INIT] av_hwdevice_ctx_init(VAAPI) failed: " << rc << " " << avErr(rc)
                   << " node=" << (dev.drmRenderNode.empty() ? "(display)" : dev.drmRenderNode);
        // After a failed init on the display path the allocated context is still held, so it has
        // to be dropped before the next rung.
        dropHwDevice();
        return false;
    }
    m_hwDeviceType = AV_HWDEVICE_TYPE_VAAPI;
    m_hwPixFmt = AV_PIX_FMT_VAAPI;
    LOG(INFO) << "[VIDEO_DEC][INIT] success backend=VAAPI mode=shared-device";
    return true;
}

// With a null device name FFmpeg opens the X display named by DISPLAY, which is why the failure
// message prints that variable.
bool D3D11HardwareDecoder::createVdpauDevice() {
    dropHwDevice();
    const int rc = av_hwdevice_ctx_create(&m_hwDeviceCtx, AV_HWDEVICE_TYPE_VDPAU, nullptr, nullptr, 0);
    if (rc >= 0 && m_hwDeviceCtx) {
        m_hwDeviceType = AV_HWDEVICE_TYPE_VDPAU;
        m_hwPixFmt = AV_PIX_FMT_VDPAU;
        LOG(INFO) << "[VIDEO_DEC][INIT] success backend=VDPAU (frames will transfer to system memory then upload)";
        return true;
    }
    // No VDPAU driver for this display: the CPU decodes instead.
    LOG(INFO) << "[VIDEO_DEC][INIT] av_hwdevice_ctx_create(VDPAU) failed: " << rc << " " << avErr(rc)
              << " display=" << (getenv("DISPLAY") ? getenv("DISPLAY") : "(none)");
    dropHwDevice();
    return false;
}

void D3D11HardwareDecoder::releaseHardware() {
    dropHwDevice();
}

// Branches on the device that was really opened, not on the configuration, so a stream that fell
// back to the CPU gets the software settings even when hardware is enabled.
void D3D11HardwareDecoder::configureCodecContext() {
    if (m_hwDeviceType != AV_HWDEVICE_TYPE_NONE) {
        m_ctx->thread_count = 1;
        m_ctx->thread_type = FF_THREAD_SLICE;
        m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        m_ctx->extra_hw_frames = 0;
        if (m_config.lowDelay) m_ctx->flags2 |= AV_CODEC_FLAG2_FAST;
        ProbeDeviceHolder probe(m_config.renderDevice);
        // The preset is limited to VDPAU; with VAAPI the pixel formats are left for FFmpeg to
        // choose.
        if (m_config.codecId == kCodecHevc && m_hwDeviceType == AV_HWDEVICE_TYPE_VDPAU &&
            caps::isTrueColorDecodeUsable(probe.get())) {
            m_ctx->pix_fmt = AV_PIX_FMT_YUV444P;
            m_ctx->sw_pix_fmt = AV_PIX_FMT_YUV444P;
            LOG(INFO) << "[VIDEO_DEC][INIT] VDPAU true-color: preset pix_fmt/sw_pix_fmt=YUV444P";
        }
    } else {
        // Zero or a negative count means 4 threads; a configured 6 is used as 6.
        const int n = m_config.threadCount > 0 ? m_config.threadCount : 4;
        m_ctx->thread_count = n;
        // Slice threads share the work within one picture. Frame threading would delay output by
        // about a frame for each extra thread, against the low-delay flag set below.
        m_ctx->thread_type = FF_THREAD_SLICE;
        m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (m_config.lowDelay) m_ctx->flags2 |= AV_CODEC_FLAG2_FAST;
        LOG(INFO) << "[VIDEO_DEC][INIT] soft-decode open params thread_count=" << n << " thread_type=FF_THREAD_SLICE";
    }
}

void D3D11HardwareDecoder::logActiveBackend() {
    // Kept when the device type is neither VAAPI nor VDPAU, which is the CPU fallback.
    const char* label = "Software (CPU)";
    if (m_hwDeviceType == AV_HWDEVICE_TYPE_VAAPI)
        label = "VAAPI (YUV420/NV12)";
    else if (m_hwDeviceType == AV_HWDEVICE_TYPE_VDPAU)
        label = m_config.codecId == kCodecHevc && caps::isTrueColorDecodeUsable(nullptr) ? "VDPAU (YUV444)" : "VDPAU";
    LOG(INFO) << "[VIDEO_DEC] active_hw_backend=\"" << label << "\" libavcodec=\"" << (m_codec ? m_codec->name : "?")
              << "\" hw_pix_fmt=" << fmtName(m_hwPixFmt) << "(" << m_hwPixFmt
              << ") renderer_render_device=" << (m_config.renderDevice.present() ? "yes" : "no");
}

}  // namespace vlplayer
