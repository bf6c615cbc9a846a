/*
 * Turns H.264 and HEVC packets into frames for the renderer, on a hardware device when one can be
 * set up and otherwise on the CPU if the configuration allows it. After initialize has opened the
 * codec, sendPacket copies a packet into libavcodec and receiveFrame takes a picture out, which
 * processDecodedFrame passes through, copies into an upload buffer or drops. m_state gates this
 * path: sendPacket needs Ready or Decoding, receiveFrame needs Decoding. Frame objects come from
 * AVFramePool and return through giveBack. An upload here is a copy into pooled system memory, not
 * a transfer to the GPU.
 */
#include "player/BaseVideoDecoder.h"

#include <glog/logging.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "common/video_decode_caps.h"
#include "player/AVFramePool.h"
#include "player/d3d11va_shared_lock.h"
#include "player/ffmpeg_api.h"
#include "player/gl_video_pipeline.h"
#include "player/throttle.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace caps = video_decode_caps;

namespace vlplayer {

namespace {

std::string avErr(int code) {
    char buf[64] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// Gives "?" for a negative or unknown format, because streaming a null character pointer into a
// log line is undefined.
const char* fmtName(int fmt) {
    const char* n = fmt >= 0 ? av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt)) : nullptr;
    return n ? n : "?";
}

// A format without a descriptor, AV_PIX_FMT_NONE included, counts as software.
bool isHwFormat(AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    return d && (d->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

// No chroma subsampling in either direction.
bool is444(AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    return d && d->log2_chroma_w == 0 && d->log2_chroma_h == 0;
}

// Packed RGB such as BGRA also has unsubsampled components, so the planar flag is what keeps it
// out of this test. Planar GBR does match and is treated like YUV 4:4:4.
bool isSoftware444(AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    return d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL) && (d->flags & AV_PIX_FMT_FLAG_PLANAR) &&
           d->nb_components > 2 && d->log2_chroma_w == 0 && d->log2_chroma_h == 0;
}

// Reads the pixel layout stored inside a hardware frame, whose own format field names just the
// kind of surface. Without a frames context the layout is unknown and the result is
// AV_PIX_FMT_NONE.
AVPixelFormat hwFramesSwFormat(const AVFrame* frame) {
    if (!frame || !frame->hw_frames_ctx) return AV_PIX_FMT_NONE;
    return reinterpret_cast<AVHWFramesContext*>(frame->hw_frames_ctx->data)->sw_format;
}

// swscale converts YUV as BT.601 limited range unless told otherwise. With
// the matrix and range the renderer draws the source's kind with
// (yuvColourOf), a BGRA upload shows as the frames the renderer converts
// itself. A YUV target keeps both (same table and range on each side: no
// conversion), so the tags copied onto it still hold. swscale does nothing
// when the details are unchanged, so this runs every frame; its -1 for a YUV
// target only says there is no YUV-to-RGB table to build.
void setScalerColour(const FfmpegCodecApi& ff, SwsContext* sws, const AVFrame* src) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(src->format));
    if (!d || (d->flags & AV_PIX_FMT_FLAG_RGB)) return;  // an RGB source has no matrix to read
    const YuvColour colour = yuvColourOf(src);
    const int* table = ff.sws_getCoefficients(matrixRowOf(colour.space));
    const int range = colour.fullRange ? 1 : 0;
    // The last three values are neutral: brightness 0, then contrast and saturation at 1.0 in
    // 16.16 fixed point (1 << 16).
    ff.sws_setColorspaceDetails(sws, table, range, table, range, 0, 1 << 16, 1 << 16);
}

// The pixel format a device type decodes into.
bool matchesDevice(AVPixelFormat fmt, AVHWDeviceType type) {
    switch (type) {
        case AV_HWDEVICE_TYPE_VAAPI:
            return fmt == AV_PIX_FMT_VAAPI;
        case AV_HWDEVICE_TYPE_VDPAU:
            return fmt == AV_PIX_FMT_VDPAU;
        case AV_HWDEVICE_TYPE_CUDA:
            return fmt == AV_PIX_FMT_CUDA;
        default:
            return false;
    }
}

// AV_HWDEVICE_TYPE_NONE falls to the default, so after a fallback initialize logs the backend as
// CPU.
const char* backendLabel(AVHWDeviceType type) {
    switch (type) {
        case AV_HWDEVICE_TYPE_VAAPI:
            return "VAAPI";
        case AV_HWDEVICE_TYPE_VDPAU:
            return "VDPAU";
        case AV_HWDEVICE_TYPE_CUDA:
            return "CUDA";
        default:
            return "CPU";
    }
}

// Rounds to the nearest millisecond: 1499 us gives 1 and 1500 us gives 2. A stage shorter than 500
// us therefore reads as 0 in the stats.
int64_t msRounded(int64_t us) {
    return (us + 500) / 1000;
}

}  // namespace

const char* decoderBackendName(DecoderBackend b) {
    switch (b) {
        case DecoderBackend::D3D11VA:
            return "D3D11VA";
        case DecoderBackend::DXVA2:
            return "DXVA2";
        case DecoderBackend::NvCuda:
            return "NvCuda";
        case DecoderBackend::CpuSoft:
            return "CpuSoft";
    }
    return "Unknown";
}

// Lists the formats to try for a CUDA download, in order of preference and without duplicates. The
// source's own layout comes first because it needs no conversion. An NV12 source gives NV12,
// P010LE, BGRA; a YUV444P source gives the 4:4:4 list with YUV444P once; an unknown source gives
// the three formats of the else branch.
std::vector<AVPixelFormat> cudaTransferCandidates(AVPixelFormat src) {
    std::vector<AVPixelFormat> out;
    auto add = [&out](AVPixelFormat f) {
        for (auto o : out)
            if (o == f) return;
        out.push_back(f);
    };
    if (src != AV_PIX_FMT_NONE) add(src);
    if (src != AV_PIX_FMT_NONE && is444(src)) {
        for (auto f : {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P16LE, AV_PIX_FMT_GBRP, AV_PIX_FMT_GBRP16LE,
                       AV_PIX_FMT_BGRA, AV_PIX_FMT_RGB0, AV_PIX_FMT_BGR0})
            add(f);
    } else {
        for (auto f : {AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, AV_PIX_FMT_BGRA}) add(f);
    }
    return out;
}

// Pads planar and semi-planar sizes up to multiples of 16 and leaves packed RGB as it is.
// 1920x1080 in NV12 gets a 1920x1088 buffer, while in BGRA it stays 1920x1080. The padding is part
// of the buffer layout; getUploadFrame still reports the content size on the frame.
void uploadPoolSize(AVPixelFormat fmt, int width, int height, int* poolWidth, int* poolHeight) {
    const bool packedRgb =
        fmt == AV_PIX_FMT_RGBA || fmt == AV_PIX_FMT_BGRA || fmt == AV_PIX_FMT_RGB0 || fmt == AV_PIX_FMT_BGR0;
    *poolWidth = packedRgb ? width : (width + 15) / 16 * 16;
    *poolHeight = packedRgb ? height : (height + 15) / 16 * 16;
}

BaseVideoDecoder::BaseVideoDecoder() : m_ff(ffmpegCodecApi()) {
    m_fpsWindowStartUs = nowUs();
}

// The codec context goes before the device reference held here, and m_ff is tested because the
// packet and scaler functions are reached through it. The buffer calls at the end accept null
// pointers, so a decoder that was never initialized passes through here too.
BaseVideoDecoder::~BaseVideoDecoder() {
    m_state = Uninitialized;
    releaseCodecContext();
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_callback = nullptr;
    }
    // Packets and scalers exist only when the libraries loaded.
    if (m_ff) {
        m_ff->av_packet_free(&m_packet);
        m_ff->sws_freeContext(m_swsBgra);
        m_ff->sws_freeContext(m_swsNv12);
    }
    av_buffer_pool_uninit(&m_payloadPool);
    av_buffer_unref(&m_hwDeviceCtx);
}

// Microseconds from m_clock when one is set, otherwise from the steady clock, which does not jump
// when the system time is changed. Only differences between two readings mean something.
int64_t BaseVideoDecoder::nowUs() const {
    if (m_clock) return m_clock();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Clears the reference, type and format together, because usesHardwareDecode and decodeGetFormat
// read them as a set. An open codec context still holds the reference it took in openCodec.
void BaseVideoDecoder::dropHwDevice() {
    av_buffer_unref(&m_hwDeviceCtx);
    m_hwDeviceType = AV_HWDEVICE_TYPE_NONE;
    m_hwPixFmt = AV_PIX_FMT_NONE;
}

// Chooses hardware or CPU, then prepares and opens the codec. Each failure leaves m_state at
// Failed and returns false; success leaves it at Ready, which is what lets sendPacket accept data.
bool BaseVideoDecoder::initialize(const DecoderConfig& config) {
    LOG(INFO) << "[VIDEO_DEC] BaseVideoDecoder::initialize - codec: " << config.codecId
              << " enableHardwareDecoder=" << config.enableHardwareDecoder
              << " allowCpuFallback=" << config.allowCpuFallback;
    m_config = config;
    m_state = Uninitialized;
    m_hwDeviceType = AV_HWDEVICE_TYPE_NONE;
    m_hwPixFmt = AV_PIX_FMT_NONE;
    m_lockedFormat = AV_PIX_FMT_NONE;
    if (!m_ff) {
        LOG(ERROR) << "[VIDEO_DEC][INIT] no decoder: the FFmpeg codec libraries are not loaded";
        m_state = Failed;
        return false;
    }

    bool hardware = false;
    if (m_config.enableHardwareDecoder) {
        // Success needs both a true result and a device context. Otherwise whatever a partly
        // successful attempt left behind is released and the type and format are reset, so that
        // openCodec sees no device and takes the software path.
        if (initHardware() && m_hwDeviceCtx) {
            hardware = true;
        } else {
            LOG(INFO) << "[VIDEO_DEC][INIT] all hardware backends failed"
                      << (m_config.allowCpuFallback ? ", falling back to CPU soft decode" : "");
            releaseHardware();
            m_hwDeviceType = AV_HWDEVICE_TYPE_NONE;
            m_hwPixFmt = AV_PIX_FMT_NONE;
        }
    } else {
        LOG(INFO) << "[VIDEO_DEC][INIT] hardware decoder disabled by config";
    }
    if (!hardware) {
        if (!m_config.allowCpuFallback) {
            LOG(ERROR) << "[VIDEO_DEC][INIT] no hardware decoder and CPU fallback disabled";
            m_state = Failed;
            return false;
        }
        // ensureRenderFramesPool refuses to work without a render device, so software pictures
        // that need converting could not be delivered. The check makes that fail here and not at
        // the first frame.
        if (!m_config.renderDevice.present()) {
            LOG(ERROR) << "[VIDEO_DEC][INIT] CPU soft decode still needs renderDevice to upload frames for display";
            m_state = Failed;
            return false;
        }
        LOG(INFO) << "[VIDEO_DEC][INIT] using CPU soft decode path (yuv420p handed on, others uploaded as "
                     "bgra/nv12 for present)";
    }
    if (!prepareCodecContext()) {
        LOG(ERROR) << "[VIDEO_DEC] Failed to prepare codec context";
        releaseHardware();
        m_state = Failed;
        return false;
    }
    if (!openCodec()) {
        LOG(ERROR) << "[VIDEO_DEC] Failed to open codec (finalize)";
        releaseCodecContext();
        releaseHardware();
        m_state = Failed;
        return false;
    }
    m_state = Ready;
    LOG(INFO) << "[VIDEO_DEC] BaseVideoDecoder initialized successfully backend=" << backendLabel(m_hwDeviceType);
    logActiveBackend();
    logDecoderConfig();
    logIdentity("initialize_done");
    return true;
}

void BaseVideoDecoder::logDecoderConfig() const {
    const auto& c = m_config;
    LOG(INFO) << "[VIDEO_DEC][CREATE] DecoderConfig codecId=" << c.codecId << " width=" << c.width
              << " height=" << c.height << " threadCount=" << c.threadCount << " lowDelay=" << (c.lowDelay ? "yes" : "no")
              << " h264FfProfileHint=" << c.h264FfProfileHint
              << " enableHardwareDecoder=" << (c.enableHardwareDecoder ? "yes" : "no")
              << " allowCpuFallback=" << (c.allowCpuFallback ? "yes" : "no")
              << " renderDevice=" << c.renderDevice.eglDisplay << " renderNode="
              << (c.renderDevice.drmRenderNode.empty() ? "none" : c.renderDevice.drmRenderNode);
    LOG(INFO) << "[VIDEO_DEC][CREATE] HW hw_device_type=" << m_hwDeviceType << " hw_pix_fmt_target=" << m_hwPixFmt
              << " (" << (m_hwPixFmt == AV_PIX_FMT_NONE ? "none" : fmtName(m_hwPixFmt)) << ")"
              << " hw_device_ctx=" << static_cast<const void*>(m_hwDeviceCtx);
    if (m_ctx) {
        // The name is null when libavcodec does not know the profile, hence the pointer test
        // before it is put into a string below.
        const char* profile = m_ff->avcodec_profile_name(m_ctx->codec_id, m_ctx->profile);
        LOG(INFO) << "[VIDEO_DEC][CREATE] AVCodecContext after open coded=" << m_ctx->coded_width << "x"
                  << m_ctx->coded_height << " pix_fmt=" << m_ctx->pix_fmt << " (" << fmtName(m_ctx->pix_fmt) << ")"
                  << " sw_pix_fmt=" << m_ctx->sw_pix_fmt << " (" << fmtName(m_ctx->sw_pix_fmt) << ")"
                  << " profile=" << m_ctx->profile
                  << (profile ? std::string(" [") + profile + "]"
                              : (m_ctx->profile == FF_PROFILE_UNKNOWN ? " [UNKNOWN until SPS]" : ""))
                  << " extradata_size=" << m_ctx->extradata_size
                  << " | note: open后 pix_fmt/profile 常仍为未置位，须在首包 SPS/IDR 经 decodeGetFormat 与解码后才由 "
                     "libavcodec 写入";
    }
}

// Logs object addresses so that lines from different stages can be matched to one decoder. It
// reads through m_ctx, so cleanup calls it before the context is freed.
void BaseVideoDecoder::logIdentity(const char* stage) const {
    const char* s = stage ? stage : "(null)";
    if (m_ctx) {
        LOG(INFO) << "[VIDEO_DEC][ID] " << s << " BaseVideoDecoder=" << static_cast<const void*>(this)
                  << " AVCodecContext=" << static_cast<const void*>(m_ctx)
                  << " AVCodec=" << static_cast<const void*>(m_codec)
                  << " hw_device_buffer=" << static_cast<const void*>(m_hwDeviceCtx)
                  << " ctx->opaque=" << m_ctx->opaque << " extradata_size=" << m_ctx->extradata_size
                  << " coded=" << m_ctx->width << "x" << m_ctx->height;
    } else {
        LOG(INFO) << "[VIDEO_DEC][ID] " << s << " BaseVideoDecoder=" << static_cast<const void*>(this)
                  << " AVCodecContext=null AVCodec=" << static_cast<const void*>(m_codec)
                  << " hw_device_buffer=" << static_cast<const void*>(m_hwDeviceCtx);
    }
}

// Null means either a codec id other than the two handled here or an FFmpeg build without that
// decoder. prepareCodecContext treats both as failure.
const AVCodec* BaseVideoDecoder::findDecoder(int codecId) {
    if (codecId == kCodecH264 || codecId == kCodecHevc)
        return m_ff->avcodec_find_decoder(codecId == kCodecH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    LOG(ERROR) << "[VIDEO_DEC][INIT] unsupported codec, codecId=" << codecId << " (H264/H265 only)";
    return nullptr;
}

// Allocates the context and fills in the fields that must be set before avcodec_open2. Nothing is
// opened yet: openCodec adds the callback and the device. On failure m_ctx is null.
bool BaseVideoDecoder::prepareCodecContext() {
    LOG(INFO) << "[VIDEO_DEC] BaseVideoDecoder::prepareCodecContext";
    m_codec = findDecoder(m_config.codecId);
    if (!m_codec) {
        LOG(ERROR) << "[VIDEO_DEC] Failed to find decoder for codec: " << m_config.codecId;
        return false;
    }
    m_ctx = m_ff->avcodec_alloc_context3(m_codec);
    if (!m_ctx) {
        LOG(ERROR) << "[VIDEO_DEC] Failed to allocate codec context";
        m_codec = nullptr;
        return false;
    }
    // These sizes are a starting value; libavcodec replaces them once it has parsed the stream's
    // sequence parameters.
    m_ctx->width = m_config.width;
    m_ctx->height = m_config.height;
    if (m_config.codecId == kCodecH264 && m_config.h264FfProfileHint != FF_PROFILE_UNKNOWN)
        m_ctx->profile = m_config.h264FfProfileHint;
    // Applies to software decoding; openCodec sets it to 1 when a hardware device is bound.
    m_ctx->thread_count = m_config.threadCount;
    m_ctx->lowres = 0;
    m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // The results are ignored on purpose of tolerance: a name the context does not have returns an
    // error and changes nothing. The fields that matter for reordering are set directly below.
    for (const char* opt : {"max_b_frames", "delay", "max_delay", "frame_buffer_size", "packet_buffer_size"})
        av_opt_set_int(m_ctx, opt, 0, 0);
    m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    m_ctx->has_b_frames = 0;
    m_ctx->max_b_frames = 0;
    // The stream's size comes from the peer's SPS: bound it, so a hostile or
    // broken one fails as a bad bitstream instead of allocating without end.
    m_ctx->max_pixels = kMaxDecodePixels;
    LOG(INFO) << "[VIDEO_DEC] Decoder buffering optimized for low memory usage";
    return true;
}

// Connects the context to this object and, if there is one, to the hardware device, then opens it.
// The fields must be in place before avcodec_open2, since libavcodec may use them from then on.
bool BaseVideoDecoder::openCodec() {
    if (!m_ctx || !m_codec) return false;
    // This pointer is how the static decodeGetFormat finds its decoder, so the object must stay at
    // the same address for as long as the context lives.
    m_ctx->opaque = this;
    m_ctx->get_format = &BaseVideoDecoder::decodeGetFormat;
    if (m_hwDeviceCtx) {
        // The context gets a reference of its own and drops it when it is freed. m_hwDeviceCtx
        // remains a separate reference owned by the decoder, so the two can be released
        // independently.
        m_ctx->hw_device_ctx = av_buffer_ref(m_hwDeviceCtx);
        if (!m_ctx->hw_device_ctx) {
            LOG(ERROR) << "[VIDEO_DEC] Failed to ref hw_device_ctx";
            return false;
        }
        // Overrides the configured count. Frame threading would hold back pictures, about one per
        // extra thread, while the actual decoding is done by the device.
        m_ctx->thread_count = 1;
        LOG(INFO) << "[VIDEO_DEC] Codec bound to hardware device, hw_pix_fmt=" << fmtName(m_hwPixFmt)
                  << " device_type=" << av_hwdevice_get_type_name(m_hwDeviceType);
    } else {
        LOG(INFO) << "[VIDEO_DEC] Codec opening in CPU soft-decode mode (no hw_device_ctx)";
    }
    // Called after the settings above and just before opening, so a value it changes on the
    // context is the one avcodec_open2 sees.
    configureCodecContext();
    const int rc = m_ff->avcodec_open2(m_ctx, m_codec, nullptr);
    if (rc >= 0) {
        LOG(INFO) << "[VIDEO_DEC] Codec opened successfully";
        return true;
    }
    LOG(ERROR) << "[VIDEO_DEC] Failed to open codec: " << rc << " " << avErr(rc);
    // Undoes the binding and frees the context, leaving m_ctx and m_codec null. Unreferencing is
    // also fine in software mode, where the device reference is already null.
    av_buffer_unref(&m_ctx->hw_device_ctx);
    m_ctx->get_format = nullptr;
    m_ctx->opaque = nullptr;
    m_ff->avcodec_free_context(&m_ctx);
    m_codec = nullptr;
    return false;
}

// libavcodec calls this to have one format chosen from a list that ends with AV_PIX_FMT_NONE. With
// a device, the order is the locked format, the preferred m_hwPixFmt, the first format matching
// the device type, then the first entry. For a CUDA device offered VDPAU, CUDA, YUV420P, the match
// is CUDA. Without a device, the first software format wins.
AVPixelFormat BaseVideoDecoder::decodeGetFormat(AVCodecContext* ctx, const AVPixelFormat* formats) {
    auto* self = ctx ? static_cast<BaseVideoDecoder*>(ctx->opaque) : nullptr;
    if (!formats || formats[0] == AV_PIX_FMT_NONE) return AV_PIX_FMT_NONE;
    if (self && self->m_hwDeviceCtx) {
        const AVHWDeviceType type = self->m_hwDeviceType;
        auto offered = [formats](AVPixelFormat f) {
            for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p)
                if (*p == f) return true;
            return false;
        };
        auto firstMatched = [formats, type]() {
            for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p)
                if (matchesDevice(*p, type)) return *p;
            return AV_PIX_FMT_NONE;
        };
        // pickHwFormat: a negotiated format stays while it is offered.
        if (self->m_lockedFormat != AV_PIX_FMT_NONE) {
            // Negotiation can run again within a stream, for example when the picture size
            // changes. Keeping the earlier choice stops the output format from switching while it
            // is still available.
            if (offered(self->m_lockedFormat)) return self->m_lockedFormat;
            const AVPixelFormat m = firstMatched();
            if (m != AV_PIX_FMT_NONE) {
                self->m_lockedFormat = m;
                LOG(WARNING) << "[VIDEO_DEC] decodeGetFormat: lock stale, retarget same-device " << m << " ("
                             << fmtName(m) << ")";
                return m;
            }
            // Nothing in the list suits the device any more, so the lock is dropped and the choice
            // below starts afresh.
            self->m_lockedFormat = AV_PIX_FMT_NONE;
        }
        // chooseOfferedFormat
        AVPixelFormat result = AV_PIX_FMT_NONE;
        if (self->m_hwPixFmt != AV_PIX_FMT_NONE && offered(self->m_hwPixFmt)) {
            result = self->m_hwPixFmt;
        } else if ((result = firstMatched()) != AV_PIX_FMT_NONE) {
            LOG(WARNING) << "[VIDEO_DEC] decodeGetFormat: preferred hw_pix_fmt=" << fmtName(self->m_hwPixFmt)
                         << " not in list, pick device-matched " << result << " (" << fmtName(result)
                         << ") hw_device_type=" << av_hwdevice_get_type_name(type);
        } else {
            // The first entry may be a software format or a surface of another device type.
            // Neither passes the lock test below, so a later negotiation is free to return to the
            // device's format.
            result = formats[0];
            LOG(WARNING) << "[VIDEO_DEC] decodeGetFormat: no device-matched format in list, using first offered fmt="
                         << fmtName(result);
        }
        // lockNegotiatedFormat
        if (isHwFormat(result) && (result == self->m_hwPixFmt || matchesDevice(result, type))) {
            self->m_lockedFormat = result;
        } else {
            self->m_lockedFormat = AV_PIX_FMT_NONE;
            if (!isHwFormat(result)) {
                LOG(WARNING) << "[VIDEO_DEC] decodeGetFormat: chosen software pixel format, do not lock: " << result
                             << " (" << fmtName(result) << ") hw_device_type=" << av_hwdevice_get_type_name(type)
                             << " hw_pix_fmt_target=" << fmtName(self->m_hwPixFmt);
                if (self->m_config.codecId == kCodecHevc &&
                    (type == AV_HWDEVICE_TYPE_VAAPI || type == AV_HWDEVICE_TYPE_CUDA)) {
                    // For HEVC on VAAPI or CUDA, a software format here means that hardware
                    // decoding did not take effect. The report names 4:4:4 as the failed
                    // capability when true colour counted as usable, and plain HEVC hardware
                    // decoding otherwise.
                    const bool yuv444 = caps::isTrueColorDecodeUsable(nullptr);
                    caps::reportRuntimeFailure(yuv444 ? caps::RuntimeFailureYuv444 : caps::RuntimeFailureHevcHw,
                                               "decodeGetFormat did not negotiate HW format for H265");
                    // The counter is static and so shared by all decoder objects. It throttles the
                    // log line alone; the failure report above is made each time.
                    static EveryN every(60);
                    if (every.hit())
                        LOG(WARNING) << "[VIDEO_DEC][CAPS] decodeGetFormat did not negotiate HW format"
                                     << " hw_device_type=" << av_hwdevice_get_type_name(type)
                                     << " yuv444=" << yuv444 << ", report runtime failure (recover first)";
                }
            }
        }
        return result;
    }
    // The first entry is kept as a last resort in case the list holds nothing but hardware
    // formats.
    AVPixelFormat pick = formats[0];
    for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
        if (!isHwFormat(*p)) {
            pick = *p;
            break;
        }
    }
    LOG(INFO) << "[VIDEO_DEC] decodeGetFormat: software path pick " << pick << " (" << fmtName(pick) << ")";
    return pick;
}

// Copies the payload into a reference-counted buffer and attaches it to the reused m_packet. The
// codec can then keep the data after the caller's memory is gone. sendPacket has already checked
// that size is above 0 and fits an int together with the padding.
bool BaseVideoDecoder::preparePacket(const uint8_t* data, size_t size) {
    if (!m_packet) m_packet = m_ff->av_packet_alloc();
    if (!m_packet) {
        LOG(ERROR) << "[VIDEO_DEC] Failed to allocate packet";
        m_stats.lastAvError = AVERROR(ENOMEM);
        return false;
    }
    m_ff->av_packet_unref(m_packet);
    if (size > m_payloadCapacity || !m_payloadPool) {
        // Grow in powers of two so a stream settles on one pool; buffers
        // still held by libavcodec keep the old pool alive until returned.
        size_t cap = 4096;
        while (cap < size) cap *= 2;
        av_buffer_pool_uninit(&m_payloadPool);
        m_payloadPool = av_buffer_pool_init(cap + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
        // A failed pool records capacity 0, so the next packet tries to create one again.
        m_payloadCapacity = m_payloadPool ? cap : 0;
    }
    AVBufferRef* buf = m_payloadPool ? av_buffer_pool_get(m_payloadPool) : nullptr;
    if (!buf) {
        LOG(ERROR) << "[VIDEO_DEC] Failed to allocate packet data: " << AVERROR(ENOMEM);
        m_stats.lastAvError = AVERROR(ENOMEM);
        return false;
    }
    std::memcpy(buf->data, data, size);
    // libavcodec's bitstream readers may read past the end of the data and require zeroed padding
    // there. Recycled buffers contain bytes of earlier packets, so the padding has to be cleared
    // for each packet.
    std::memset(buf->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    // The packet now owns the buffer reference, and av_packet_unref gives it up. The buffer
    // returns to the pool when the last holder lets go.
    m_packet->buf = buf;
    m_packet->data = buf->data;
    m_packet->size = static_cast<int>(size);
    return true;
}

// Feeds one packet to the codec and returns whether it was accepted. lastAvError holds the reason
// for a failure and is 0 after success. Here errorCount counts packets that libavcodec refused,
// not calls rejected for their state or arguments.
bool BaseVideoDecoder::sendPacket(const uint8_t* data, size_t size, int64_t pts) {
    m_stats.lastAvError = 0;
    const int32_t state = m_state.load();
    if (state != Ready && state != Decoding) {
        LOG(WARNING) << "[VIDEO_DEC] Decoder not in valid state for sending packet";
        m_stats.lastAvError = AVERROR(EINVAL);
        return false;
    }
    // AVPacket stores its size as an int, and the padding is added on top of it. The upper bound
    // keeps the sum of both within 32 bits.
    if (!m_ctx || !data || size == 0 || size > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        LOG(ERROR) << "[VIDEO_DEC] Invalid parameters for sendPacket";
        m_stats.lastAvError = AVERROR(EINVAL);
        return false;
    }
    // receiveFrame works in this state alone. The state stays at Decoding when this packet fails,
    // so pictures from earlier packets can still be fetched.
    m_state = Decoding;
    if (!preparePacket(data, size)) return false;
    m_packet->pts = pts;
    // Without reordering, decode order equals display order, so one timestamp serves for both.
    // With no timestamp given, dts keeps the unset value left by av_packet_unref.
    if (m_config.lowDelay && pts != AV_NOPTS_VALUE) m_packet->dts = pts;
    int rc;
    {
        // VA-API has no lock hook: its decode calls take the pipeline mutex.
        PipelineLock lock(m_hwDeviceType == AV_HWDEVICE_TYPE_VAAPI && m_config.usesPipelineLock()
                              ? m_config.pipelineMutex
                              : nullptr);
        rc = m_ff->avcodec_send_packet(m_ctx, m_packet);
    }
    // An accepting codec holds its own reference, so this one is dropped either way. A refused
    // packet is gone and the caller has to send the bytes again; with EAGAIN, pictures must first
    // be drained through receiveFrame.
    m_ff->av_packet_unref(m_packet);
    if (rc < 0) {
        // The caller knows whether the packet could be refused (parameter
        // sets without a picture) and says at what level it failed.
        LOG(INFO) << "[VIDEO_DEC] avcodec_send_packet refused the packet: " << rc << " (" << avErr(rc) << ")";
        m_stats.lastAvError = rc;
        ++m_stats.errorCount;
        return false;
    }
    ++m_stats.packetsSent;
    return true;
}

// Hands the pipeline mutex along with the frame when the configuration uses it, which fits the
// pool's lock order of pipeline first. The transfer functions call this while processDecodedFrame
// already holds that mutex, so it must tolerate being taken again by the same thread.
void BaseVideoDecoder::giveBack(AVFrame* frame) {
    returnFrameToPool(frame, m_config.usesPipelineLock() ? m_config.pipelineMutex : nullptr);
}

// Fetches one picture in a form the renderer accepts. Null covers several cases: no picture ready
// yet, end of stream, an error or a dropped picture. The caller owns a returned frame and has to
// give it back to the pool when done.
AVFrame* BaseVideoDecoder::receiveFrame() {
    if (m_state.load() != Decoding || !m_ctx) {
        // The stage timings are cleared so that they do not show values from an earlier picture.
        m_stats.poolGetMs = m_stats.receiveMs = m_stats.processMs = 0;
        return nullptr;
    }
    const int64_t start = nowUs();
    AVFrame* frame = AVFramePool::instance().get();
    const int64_t afterGet = nowUs();
    m_stats.poolGetMs = msRounded(afterGet - start);
    if (!frame) {
        LOG(ERROR) << "[VIDEO_DEC] Failed to get frame from pool";
        m_stats.receiveMs = m_stats.processMs = 0;
        return nullptr;
    }
    int rc;
    {
        PipelineLock lock(m_hwDeviceType == AV_HWDEVICE_TYPE_VAAPI && m_config.usesPipelineLock()
                              ? m_config.pipelineMutex
                              : nullptr);
        rc = m_ff->avcodec_receive_frame(m_ctx, frame);
    }
    const int64_t afterReceive = nowUs();
    m_stats.receiveMs = msRounded(afterReceive - afterGet);
    if (rc < 0) {
        m_stats.processMs = 0;
        // EAGAIN means the codec needs more input and EOF that it has been drained. Both are
        // normal and are neither logged nor counted as errors.
        if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
            LOG(ERROR) << "[VIDEO_DEC] Error receiving frame: " << rc;
            ++m_stats.errorCount;
        }
        giveBack(frame);
        return nullptr;
    }
    // The result can be the same frame, a new one or null, and the input still belongs to this
    // method. It is therefore given back when the result is null and when the result is another
    // frame, but not when it was passed through.
    AVFrame* result = processDecodedFrame(frame);
    const int64_t afterProcess = nowUs();
    m_stats.processMs = msRounded(afterProcess - afterReceive);
    if (!result) {
        giveBack(frame);
        ++m_stats.errorCount;
        return nullptr;
    }
    // Must run before framesDecoded is incremented, because the running average is weighted with
    // the old count.
    recordDecodeTiming(start, afterProcess);
    ++m_stats.framesDecoded;
    if (result != frame) giveBack(frame);
    return result;
}

// Updates the last and average times and the frame rate. The time spans the whole of
// receiveFrame's work: taking a frame object, receiving and converting.
void BaseVideoDecoder::recordDecodeTiming(int64_t startUs, int64_t now) {
    const double x = static_cast<double>(now - startUs) / 1000.0;
    m_stats.lastDecodeMs = std::llround(x);
    if (x > 10) LOG(WARNING) << "[VIDEO_DEC] SLOW DECODE: Frame decode took " << x << "ms";
    if (x > 50) LOG(ERROR) << "[VIDEO_DEC] VERY SLOW DECODE: Frame decode took " << x << "ms - may cause frame drops";
    const int64_t n = m_stats.framesDecoded;
    // n does not yet include this picture, so the first picture is left out of the average and the
    // second one sets it. If the second takes 8 ms and the third 12 ms, the third call has n = 2
    // and gives (1 * 8 + 12) / 2 = 10.
    if (n > 0) m_stats.avgDecodeMs = ((n - 1) * m_stats.avgDecodeMs + m_stats.lastDecodeMs) / n;
    ++m_fpsWindowCount;
    const int64_t elapsedMs = (now - m_fpsWindowStartUs) / 1000;
    if (elapsedMs >= 1000) {
        // The window closes on the first picture after a full second, so it is divided by its real
        // length: 61 pictures in 1016 ms give 60. Until then fps keeps its previous value, and it
        // does not fall to 0 by itself when pictures stop.
        m_stats.fps = static_cast<int32_t>(m_fpsWindowCount * 1000 / elapsedMs);
        m_fpsWindowCount = 0;
        m_fpsWindowStartUs = now;
    }
}

void BaseVideoDecoder::setFrameCallback(FrameCallback cb) {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_callback = std::move(cb);
}

// Discards what the codec has buffered. Afterwards receiveFrame returns null until the next
// sendPacket moves the state to Decoding again.
void BaseVideoDecoder::flush() {
    LOG(INFO) << "[VIDEO_DEC] BaseVideoDecoder::flush";
    if (m_ctx) m_ff->avcodec_flush_buffers(m_ctx);
    m_state = Flushing;
    m_state = Ready;
}

void BaseVideoDecoder::requestIFrame() {
    LOG(INFO) << "[VIDEO_DEC] BaseVideoDecoder::requestIFrame (no local state; signaling is upstream)";
}

// Tells whether a device is bound, not whether the last picture came from it: decodeGetFormat can
// still settle on a software format.
bool BaseVideoDecoder::usesHardwareDecode() const {
    return m_hwDeviceCtx != nullptr && m_hwDeviceType != AV_HWDEVICE_TYPE_NONE;
}

void BaseVideoDecoder::codedSize(int* width, int* height) const {
    *width = m_ctx ? m_ctx->width : 0;
    *height = m_ctx ? m_ctx->height : 0;
}

// The rate window restarts together with the counters; otherwise the next fps value would divide a
// fresh count by time from before the reset.
void BaseVideoDecoder::resetStats() {
    m_stats = DecoderStats{};
    m_fpsWindowCount = 0;
    m_fpsWindowStartUs = nowUs();
}

// The state changes first, so that sendPacket and receiveFrame turn calls away, and the codec
// context is released before the hardware it was bound to. The scalers, the packet and its payload
// pool are kept for reuse until the destructor.
void BaseVideoDecoder::cleanup() {
    LOG(INFO) << "[VIDEO_DEC] BaseVideoDecoder::cleanup";
    logIdentity("cleanup_before_free");
    m_state = Uninitialized;
    releaseCodecContext();
    releaseHardware();
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_callback = nullptr;
    }
    resetStats();
}

// Frees the context and forgets the upload pool and the locked format, so a later stream
// negotiates and sizes its buffers anew. Upload buffers still held by frames stay valid until
// those frames are released.
void BaseVideoDecoder::releaseCodecContext() {
    av_buffer_pool_uninit(&m_uploadPool);
    m_renderWidth = m_renderHeight = m_renderPoolWidth = m_renderPoolHeight = 0;
    m_renderFormat = AV_PIX_FMT_NONE;
    m_lockedFormat = AV_PIX_FMT_NONE;
    if (m_ctx) {
        // Freeing the context can release hardware surfaces that the renderer's side also works
        // with. Unlike in sendPacket, the mutex is used here for any device type when the
        // configuration asks for it.
        PipelineLock lock(m_config.usesPipelineLock() ? m_config.pipelineMutex : nullptr);
        m_ff->avcodec_flush_buffers(m_ctx);
        m_ff->avcodec_free_context(&m_ctx);
    }
    m_codec = nullptr;
}

// ---- conversion for the renderer ----

bool BaseVideoDecoder::ensureRenderFramesPool(int width, int height, AVPixelFormat fmt) {
    if (!m_config.renderDevice.present() || width <= 0 || height <= 0) return false;
    if (fmt == AV_PIX_FMT_NONE) fmt = AV_PIX_FMT_NV12;
    int pw = 0, ph = 0;
    uploadPoolSize(fmt, width, height, &pw, &ph);
    // The comparison uses padded sizes, so a small change of content size keeps the pool. NV12 at
    // 1918x1078 and at 1920x1080 both need 1920x1088, and just the content size is updated.
    if (m_uploadPool && pw == m_renderPoolWidth && ph == m_renderPoolHeight && fmt == m_renderFormat) {
        m_renderWidth = width;
        m_renderHeight = height;
        return true;
    }
    av_buffer_pool_uninit(&m_uploadPool);
    // Cleared before the new pool is attempted, so that a failure below cannot leave a description
    // that matches a pool no longer there.
    m_renderWidth = m_renderHeight = m_renderPoolWidth = m_renderPoolHeight = 0;
    m_renderFormat = AV_PIX_FMT_NONE;
    // The alignment of 32 has to equal the one given to av_image_fill_arrays in getUploadFrame.
    // With different values the planes could extend past the end of the buffer.
    const int bytes = av_image_get_buffer_size(fmt, pw, ph, 32);
    if (bytes <= 0) {
        LOG(WARNING) << "[VIDEO_DEC][GPU] upload render pool size failed: " << bytes << " " << avErr(bytes)
                     << " size=" << width << "x" << height << " pool=" << pw << "x" << ph << " sw_format=" << fmtName(fmt)
                     << "(" << fmt << ")";
        return false;
    }
    // Buffers handed out from an earlier pool stay valid until their frames
    // are freed (FFmpeg reference counting).
    m_uploadPool = av_buffer_pool_init(static_cast<size_t>(bytes), nullptr);
    if (!m_uploadPool) return false;
    m_renderWidth = width;
    m_renderHeight = height;
    m_renderPoolWidth = pw;
    m_renderPoolHeight = ph;
    m_renderFormat = fmt;
    LOG(INFO) << "[VIDEO_DEC][GPU] upload render pool ready " << pw << "x" << ph << " sw_format=" << fmtName(fmt)
              << " (content " << width << "x" << height << ")";
    return true;
}

// Joins an empty frame object with a pixel buffer from the upload pool. Needs a prior successful
// ensureRenderFramesPool, which sets the format and sizes used here. Unreferencing the frame later
// returns the buffer to its pool.
AVFrame* BaseVideoDecoder::getUploadFrame() {
    if (!m_uploadPool) return nullptr;
    AVFrame* f = AVFramePool::instance().get();
    if (!f) return nullptr;
    f->buf[0] = av_buffer_pool_get(m_uploadPool);
    if (!f->buf[0]) {
        giveBack(f);
        return nullptr;
    }
    // Planes are placed by the padded size, while the frame reports the content size. For
    // 1920x1080 in NV12 the chroma plane starts at 1920 * 1088 = 2088960, so readers must use the
    // data pointers and not compute the offset from the height.
    av_image_fill_arrays(f->data, f->linesize, f->buf[0]->data, m_renderFormat, m_renderPoolWidth,
                         m_renderPoolHeight, 32);
    f->format = m_renderFormat;
    f->width = m_renderWidth;
    f->height = m_renderHeight;
    return f;
}

// Converts src into the buffers of dst and signals failure by setting dst->width to 0.
// sws_getCachedContext returns the old scaler if sizes and formats are unchanged, and otherwise
// frees it and makes a new one. The result must therefore be stored back through cache, as the old
// pointer may be gone.
void BaseVideoDecoder::scaleInto(SwsContext** cache, AVFrame* src, AVFrame* dst) {
    if (!m_ff) {
        dst->width = 0;  // marks the failure for the caller
        return;
    }
    *cache = m_ff->sws_getCachedContext(*cache, src->width, src->height, static_cast<AVPixelFormat>(src->format),
                                        dst->width, dst->height, static_cast<AVPixelFormat>(dst->format), SWS_BILINEAR,
                                        nullptr, nullptr, nullptr);
    if (!*cache) {
        dst->width = 0;  // marks the failure for the caller
        return;
    }
    setScalerColour(*m_ff, *cache, src);
    const int rows = m_ff->sws_scale(*cache, src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
    if (rows <= 0) dst->width = 0;
}

// Fills an upload frame of the same content size: a row-by-row copy when the formats agree, a
// swscale conversion otherwise. The copy respects differing line sizes, so padding in either frame
// does no harm.
bool BaseVideoDecoder::fillUpload(AVFrame* src, AVFrame* dst) {
    if (src->format == dst->format) {
        av_image_copy(dst->data, dst->linesize, const_cast<const uint8_t**>(src->data), src->linesize,
                      static_cast<AVPixelFormat>(src->format), src->width, src->height);
        return true;
    }
    // BGRA has a scaler of its own, so falling back from BGRA to NV12 does not make one cached
    // scaler be rebuilt for each attempt.
    scaleInto(dst->format == AV_PIX_FMT_BGRA ? &m_swsBgra : &m_swsNv12, src, dst);
    return dst->width > 0;
}

// Returns the input itself if it is NV12 already, else a new frame, or null on failure. The input
// is not released here, so a caller has to compare the pointers before giving both back.
AVFrame* BaseVideoDecoder::convertToNv12(AVFrame* frame) {
    if (!frame || frame->width <= 0 || frame->height <= 0) return nullptr;
    if (frame->format == AV_PIX_FMT_NV12) return frame;
    AVFrame* dst = AVFramePool::instance().get();
    if (!dst) return nullptr;
    dst->format = AV_PIX_FMT_NV12;
    dst->width = frame->width;
    dst->height = frame->height;
    // Allocates separate buffers and does not draw on the upload pool, whose size and format stay
    // as they were.
    if (av_frame_get_buffer(dst, 32) < 0) {
        giveBack(dst);
        return nullptr;
    }
    scaleInto(&m_swsNv12, frame, dst);
    if (dst->width <= 0) {
        LOG(ERROR) << "[VIDEO_DEC][GPU] sws_scale to NV12 failed src_fmt=" << fmtName(frame->format);
        giveBack(dst);
        return nullptr;
    }
    // Carries over timestamps and colour tags. The tags still describe the pixels, since
    // setScalerColour kept the source's matrix and range for the YUV target.
    av_frame_copy_props(dst, frame);
    return dst;
}

// Copies or converts a system-memory picture into an upload frame, trying BGRA first and NV12 if
// that fails. The result is a new frame and the input remains the caller's.
AVFrame* BaseVideoDecoder::uploadSoftwareFrame(AVFrame* frame) {
    if (!frame || !m_config.renderDevice.present()) return nullptr;
    for (AVPixelFormat target : {AV_PIX_FMT_BGRA, AV_PIX_FMT_NV12}) {
        // There is one upload pool, so moving on to NV12 replaces a BGRA pool, and the next
        // picture that starts with BGRA replaces it again.
        if (!ensureRenderFramesPool(frame->width, frame->height, target)) continue;
        AVFrame* result = getUploadFrame();
        if (!result) {
            LOG(WARNING) << "[VIDEO_DEC][GPU] upload pool get_buffer for soft upload failed sw_format="
                         << fmtName(target);
            continue;
        }
        // Converting straight into the pool frame: the staging copy of a
        // device upload has no counterpart in system memory.
        if (fillUpload(frame, result)) {
            av_frame_copy_props(result, frame);
            result->width = frame->width;
            result->height = frame->height;
            static EveryN every(300);
            if (every.hit())
                LOG(INFO) << "[VIDEO_DEC][GPU] software frame uploaded " << fmtName(target) << " " << frame->width
                          << "x" << frame->height;
            return result;
        }
        static EveryN failEvery(30);
        if (failEvery.hit())
            LOG(WARNING) << "[VIDEO_DEC][GPU] soft->upload conversion failed sw_format=" << fmtName(target);
        // Puts the failed target back before the next format is tried, since getUploadFrame will
        // supply another.
        giveBack(result);
    }
    return nullptr;
}

// Downloads a CUDA picture into an upload frame, going through the candidate formats until the
// transfer accepts one. The input stays with the caller, which holds the pipeline mutex during the
// call if one is in use.
AVFrame* BaseVideoDecoder::transferHwFrameToUpload(AVFrame* frame) {
    const AVPixelFormat src = hwFramesSwFormat(frame);
    for (AVPixelFormat c : cudaTransferCandidates(src)) {
        // A frame without valid dimensions is given the configured stream size.
        const int w = frame && frame->width > 0 ? frame->width : m_config.width;
        const int h = frame && frame->height > 0 ? frame->height : m_config.height;
        if (!frame || !m_config.renderDevice.present() || !ensureRenderFramesPool(w, h, c)) {
            LOG(WARNING) << "[VIDEO_DEC][GPU] ensureRenderFramesPool failed for candidate_sw_fmt=" << fmtName(c) << "("
                         << c << ")";
            continue;
        }
        AVFrame* dst = getUploadFrame();
        if (!dst) {
            LOG(ERROR) << "[VIDEO_DEC][GPU] transferHwFrameToUpload failed: AVFramePool returned null";
            // Ends the search, because running out of frame objects or buffers is not something
            // another pixel format would cure.
            return nullptr;
        }
        const int rc = av_hwframe_transfer_data(dst, frame, 0);
        if (rc < 0) {
            LOG(WARNING) << "[VIDEO_DEC][GPU] av_hwframe_transfer_data CUDA->upload failed, candidate_sw_fmt="
                         << fmtName(c) << "(" << c << ") src_sw_fmt=" << fmtName(src) << "(" << src << ") ret=" << rc
                         << " err=" << avErr(rc);
            giveBack(dst);
            // A refused transfer usually means that the driver cannot deliver this format, so the
            // next candidate gets its turn.
            continue;
        }
        av_frame_copy_props(dst, frame);
        if (c != src)
            LOG(INFO) << "[VIDEO_DEC][GPU] CUDA->upload transfer succeeded with fallback sw_fmt conversion "
                      << fmtName(src) << "(" << src << ") -> " << fmtName(c) << "(" << c << ")";
        return dst;
    }
    LOG(ERROR) << "[VIDEO_DEC][GPU] CUDA->upload transfer failed for all candidate formats src_sw_fmt=" << fmtName(src)
               << "(" << src << ") frame="
               << (frame ? std::to_string(frame->width) + "x" + std::to_string(frame->height) : std::string("null"));
    return nullptr;
}

// Works in two steps, because the system-memory format is not known beforehand. sys carries no
// format or buffers, so FFmpeg picks the format and allocates them; uploadSoftwareFrame then
// converts the picture. The intermediate frame goes back to the pool on success and on failure.
AVFrame* BaseVideoDecoder::transferVdpauFrameToUpload(AVFrame* frame) {
    if (!frame || frame->format != AV_PIX_FMT_VDPAU) return nullptr;
    AVFrame* sys = AVFramePool::instance().get();
    if (!sys) return nullptr;
    const int rc = av_hwframe_transfer_data(sys, frame, 0);
    if (rc < 0) {
        static EveryN every(30);
        if (every.hit()) LOG(WARNING) << "[VIDEO_DEC][GPU] VDPAU->system transfer failed: " << rc << " " << avErr(rc);
        giveBack(sys);
        return nullptr;
    }
    av_frame_copy_props(sys, frame);
    AVFrame* result = uploadSoftwareFrame(sys);
    giveBack(sys);
    return result;
}

// Shows a true-colour session receiving 4:2:0 pictures. Active only when the
// true-colour setting was on at its first call in the process.
static void traceYuv444Stage(const char* stage, const AVFrame* frame) {
    static const bool active = caps::isTrueColorSettingOn();
    if (!active || !frame || frame->format != AV_PIX_FMT_YUV420P) return;
    // One counter serves both stages that call this function, so input and output of a
    // passed-through picture count separately towards the throttle.
    static EveryN every(60);
    if (!every.hit()) return;
    AVPixelFormat hw = AV_PIX_FMT_NONE, sw = AV_PIX_FMT_NONE;
    if (frame->hw_frames_ctx) {
        const auto* fc = reinterpret_cast<const AVHWFramesContext*>(frame->hw_frames_ctx->data);
        hw = fc->format;
        sw = fc->sw_format;
    }
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AV_PIX_FMT_YUV420P);
    LOG(WARNING) << "[VIDEO_DEC][YUV444] stage=" << (stage ? stage : "?") << " got_format=0(yuv420p) hwaccel="
                 << ((d && (d->flags & AV_PIX_FMT_FLAG_HWACCEL)) ? 1 : 0) << " frame=" << frame->width << "x"
                 << frame->height << " linesize=[" << frame->linesize[0] << "," << frame->linesize[1] << ","
                 << frame->linesize[2] << "] hw_frames_ctx=" << static_cast<const void*>(frame->hw_frames_ctx)
                 << " src_hw_fmt=" << fmtName(hw) << "(" << hw << ") src_sw_fmt=" << fmtName(sw) << "(" << sw
                 << ") pts=" << frame->pts << " dts=" << frame->pkt_dts;
}

// Picks the route for a picture by its pixel format and returns the input itself, a new upload
// frame, or null for a dropped picture. It does not release the input; receiveFrame does that by
// comparing pointers. branch records the route taken and appears in the slow-frame warning.
AVFrame* BaseVideoDecoder::processDecodedFrame(AVFrame* frame) {
    const int64_t start = nowUs();
    if (!frame) {
        const int64_t total = nowUs() - start;
        if (total >= 8000)
            LOG(WARNING) << "[VIDEO_DEC][PROC] BaseVideoDecoder::processDecodedFrame slow total_ms=" << total / 1000
                         << " convertHardwareFrame_ms=0 branch=null_frame";
        return nullptr;
    }
    traceYuv444Stage("processDecodedFrame_input", frame);
    const AVPixelFormat fmt = static_cast<AVPixelFormat>(frame->format);
    const char* branch = "drop_unsupported_frame";
    int64_t convertUs = 0;
    AVFrame* result = nullptr;
    // Taken around the CUDA and VDPAU transfers below. Software conversion runs without it, so the
    // renderer is not held up by swscale.
    PipelineMutex* pipeline = m_config.usesPipelineLock() ? m_config.pipelineMutex : nullptr;

    if (fmt == AV_PIX_FMT_VAAPI) {
        // The surface stays on the GPU and its reference travels with the frame, so the decoder's
        // surface remains in use until the renderer gives the frame back.
        result = frame;
        branch = "passthrough_vaapi_MarkZeroCopy";
    } else if (fmt == AV_PIX_FMT_CUDA) {
        const AVPixelFormat sw = hwFramesSwFormat(frame);
        // 4:2:0 pictures and those of unknown layout are downloaded. A 4:4:4 picture stays in CUDA
        // memory and is passed on if prepareFrameHandoff succeeds.
        if (sw == AV_PIX_FMT_NONE || !is444(sw)) {
            {
                PipelineLock lock(pipeline);
                result = transferHwFrameToUpload(frame);
            }
            branch = result ? "cuda_to_upload_gpu_transfer" : "cuda_to_upload_transfer_failed";
        } else if (prepareFrameHandoff(frame)) {
            result = frame;
            branch = "cuda444_independent_render_passthrough";
        } else {
            branch = "cuda444_independent_render_failed";
        }
        if (!result) {
            caps::reportRuntimeFailure(caps::RuntimeFailureYuv444, branch);
            static EveryN every(60);
            if (every.hit()) LOG(WARNING) << "[VIDEO_DEC][GPU] CUDA hw frame transfer to upload failed";
        }
    } else if (fmt == AV_PIX_FMT_VDPAU) {
        const int64_t t0 = nowUs();
        {
            PipelineLock lock(pipeline);
            result = transferVdpauFrameToUpload(frame);
        }
        // Measured for VDPAU and software uploads. The CUDA route leaves it at 0, so its transfer
        // time shows up as unaccounted_ms in the warning below.
        convertUs = nowUs() - t0;
        branch = "vdpau_to_upload";
        if (!result) {
            static EveryN every(30);
            if (every.hit()) LOG(WARNING) << "[VIDEO_DEC][GPU] VDPAU frame upload failed";
            branch = "vdpau_to_upload_failed";
        }
    } else if (isSoftware444(fmt)) {
        static EveryN every(60);
        if (every.hit())
            LOG(WARNING) << "[VIDEO_DEC][GPU] drop software YUV444 frame: YUV444 requires NVDEC/CUDA or VAAPI/VDPAU";
        // The picture is dropped in either case; the failure is reported while true-colour
        // decoding still counts as usable.
        if (caps::isTrueColorDecodeUsable(nullptr))
            caps::reportRuntimeFailure(caps::RuntimeFailureYuv444, "software YUV444 frame from decoder");
        branch = "drop_cpu_yuv444_unsupported";
    } else if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
        // The renderer draws these planes itself: no copy, no conversion on
        // the decode thread.
        result = frame;
        branch = "software_passthrough";
    } else if (fmt == AV_PIX_FMT_YUV422P || fmt == AV_PIX_FMT_NV12 || fmt == AV_PIX_FMT_NV21 ||
               fmt == AV_PIX_FMT_BGRA || fmt == AV_PIX_FMT_YUVA420P || fmt == AV_PIX_FMT_BGR0) {
        const int64_t t0 = nowUs();
        // Since BGRA is tried first, an NV12 picture is normally converted and a BGRA one merely
        // copied.
        result = uploadSoftwareFrame(frame);
        convertUs = nowUs() - t0;
        branch = "software_to_upload";
        if (!result) {
            static EveryN every(30);
            if (every.hit()) LOG(WARNING) << "[VIDEO_DEC][GPU] software frame upload failed, fmt=" << fmtName(fmt);
            branch = "software_to_upload_failed";
        }
    } else {
        static EveryN every(120);
        if (every.hit())
            LOG(WARNING) << "[VIDEO_DEC][GPU] drop frame: unsupported pix_fmt " << fmtName(fmt) << "(" << fmt << ")";
    }
    traceYuv444Stage("processDecodedFrame_output", result);
    const int64_t total = nowUs() - start;
    // The threshold is in microseconds, so the warning starts at 8 ms, about half of a 60 Hz frame
    // interval.
    if (total >= 8000)
        LOG(WARNING) << "[VIDEO_DEC][PROC] BaseVideoDecoder::processDecodedFrame slow total_ms=" << total / 1000.0
                     << " convertHardwareFrame_ms=" << convertUs / 1000.0
                     << " unaccounted_ms=" << (total - convertUs) / 1000.0 << " branch=" << branch
                     << " pix_fmt=" << fmtName(fmt) << "(" << fmt << ")";
    return result;
}

}  // namespace vlplayer
