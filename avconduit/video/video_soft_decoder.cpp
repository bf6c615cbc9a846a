#include "avconduit/video/video_soft_decoder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <dlfcn.h>

#include "avconduit/common/media_clock.h"
#include "keelbase/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace RVMediaLibrary {

namespace {

constexpr int kEncodeH264 = 0;
constexpr int kEncodeH265 = 1;
constexpr int kSliceThreads = 4;
// Frames handed to the decoder whose picture has not come out yet. H.264 holds
// back at most 16 pictures for reordering, so anything past this is a stream
// whose frames never produce pictures (corrupt data from the peer); without a
// bound their records would pile up for as long as the stream lasts.
constexpr size_t kMaxPending = 64;
constexpr uint32_t kRowAlign = 32;

std::atomic<int64_t> g_maxPixels{0};

// FFmpeg's libraries (and the codec libraries they load) allocate in their
// load-time initialisers and never free it: a host that unloads this library
// would unload them too and leak that memory on every load. Pinning them
// keeps them loaded for the life of the process, as a host that linked them
// directly would; our own threads and mappings still go with dlclose.
void pinLibraryOf(const void* symbol) {
    Dl_info info{};
    if (dladdr(symbol, &info) && info.dli_fname) dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

const bool g_ffmpegPinned = [] {
    pinLibraryOf(reinterpret_cast<const void*>(&avcodec_version));
    pinLibraryOf(reinterpret_cast<const void*>(&avutil_version));
    pinLibraryOf(reinterpret_cast<const void*>(&swscale_version));
    pinLibraryOf(reinterpret_cast<const void*>(&avformat_version));
    pinLibraryOf(reinterpret_cast<const void*>(&swresample_version));
    return true;
}();

uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

bool isPlanar420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

}  // namespace

void VideoSoftDecoder::setMaxPixels(int64_t maxPixels) { g_maxPixels = maxPixels; }

void VideoSoftDecoder::CodecContextFree::operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
void VideoSoftDecoder::PacketFree::operator()(AVPacket* p) const { av_packet_free(&p); }
void VideoSoftDecoder::FrameFree::operator()(AVFrame* f) const { av_frame_free(&f); }
void VideoSoftDecoder::SwsFree::operator()(SwsContext* s) const { sws_freeContext(s); }

VideoSoftDecoder::VideoSoftDecoder(const DecodeStatisticsSink& sink, const VideoDecodeCallbacks& owner)
    : IVideoDecoder(sink, owner) {
    m_pending.reserve(kMaxPending + 1);
}

VideoSoftDecoder::~VideoSoftDecoder() {
    if (m_context) DoneEncode();
}

void VideoSoftDecoder::Stop() {
    DoneEncode();
    IVideoDecoder::Stop();
}

bool VideoSoftDecoder::canDecode(int encodeType) { return encodeType == kEncodeH264; }

bool VideoSoftDecoder::open(int encodeType) {
    if (encodeType == kEncodeH265) return false;
    if (m_context && m_videoEncodeType == encodeType) return true;
    if (m_context) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR,
                     "VideoSoftDecoder m_codec != nullptr pData->iEncodedType %d, m_videoEncodeType %d", encodeType,
                     m_videoEncodeType);
        DoneEncode();
    }
    m_codec = encodeType == kEncodeH264 ? avcodec_find_decoder_by_name("h264") : nullptr;
    if (!m_codec) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR, "avcodec_find_decoder(%d) == nullptr", encodeType);
        return false;
    }
    m_context.reset(avcodec_alloc_context3(m_codec));
    if (!m_context) return false;
    m_context->codec_id = m_codec->id;
    m_context->pix_fmt = AV_PIX_FMT_YUV420P;
    AVDictionary* options = nullptr;
    if (m_codec->id == AV_CODEC_ID_H264) {
        m_context->thread_count = kSliceThreads;
        m_context->thread_type = FF_THREAD_SLICE;
        av_dict_set(&options, "threads", "4", 0);
    }
    const int64_t maxPixels = g_maxPixels.load();
    if (maxPixels > 0) m_context->max_pixels = maxPixels;
    av_dict_set(&options, "fflags", "nobuffer", 0);
    const int ret = avcodec_open2(m_context.get(), m_codec, &options);
    av_dict_free(&options);
    if (ret < 0) {
        char text[100] = {0};
        av_strerror(ret, text, sizeof(text));
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR, "Fail to open av codec %s", text);
        DoneEncode();
        return false;
    }
    m_packet.reset(av_packet_alloc());
    m_frame.reset(av_frame_alloc());
    if (!m_packet || !m_frame) {
        DoneEncode();
        return false;
    }
    m_videoEncodeType = encodeType;
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "Decoder init success");
    return true;
}

void VideoSoftDecoder::DoneEncode() {
    RV::Log::log("RV_CODEC", RV::LOG_LEVEL_ERROR, "VideoSoftDecoder::DoneEncode");
    m_videoEncodeType = -1;
    m_frame.reset();
    m_packet.reset();
    m_context.reset();
    m_codec = nullptr;
    for (size_t i = 0; i < m_pending.size(); ++i) countFailed();
    m_pending.clear();
}

void VideoSoftDecoder::decode(EncodedFramePtr frame) {
    countInput();
    if (!frame) return;
    open(frame->encodeType);
    if (!m_packet) {
        countFailed();
        return;
    }
    m_packet->data = frame->data.get();
    m_packet->size = frame->size;
    m_packet->pts = frame->pts;
    const uint64_t t0 = MediaClock::wallMs();
    // The packet borrows the record's bytes (no buffer reference), so the
    // decoder copies what it keeps and the record may go on to the pending
    // list.
    int ret = avcodec_send_packet(m_context.get(), m_packet.get());
    av_packet_unref(m_packet.get());
    if (ret < 0) {
        countFailed();
        return;
    }
    const int64_t pts = frame->pts;
    remember(pts, t0, std::move(frame));
    while (true) {
        ret = avcodec_receive_frame(m_context.get(), m_frame.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
        if (ret < 0) {
            // A failed receive leaves no picture to hand on.
            fprintf(stderr, "Error during decoding\n");
            break;
        }
        const uint64_t t1 = MediaClock::wallMs();
        uint64_t sentMs = 0;
        EncodedFramePtr record = takeUpTo(m_frame->pts, &sentMs);
        pictureStep(*m_frame, std::move(record), sentMs ? sentMs : t0, t1);
        av_frame_unref(m_frame.get());
    }
}

void VideoSoftDecoder::remember(int64_t pts, uint64_t sentMs, EncodedFramePtr frame) {
    auto it = std::lower_bound(m_pending.begin(), m_pending.end(), pts,
                               [](const Pending& p, int64_t v) { return p.pts < v; });
    if (it != m_pending.end() && it->pts == pts) {
        // Two frames with one pts: the picture can only find one of them, so
        // the earlier record goes now rather than waiting forever.
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_WARN,
                     "VideoSoftDecoder: two frames with pts %lld, the earlier one is dropped",
                     static_cast<long long>(pts));
        countFailed();
        it->sentMs = sentMs;
        it->frame = std::move(frame);
        return;
    }
    m_pending.insert(it, Pending{pts, sentMs, std::move(frame)});
    if (m_pending.size() > kMaxPending) {
        countFailed();
        m_pending.erase(m_pending.begin());
    }
}

EncodedFramePtr VideoSoftDecoder::takeUpTo(int64_t pts, uint64_t* sentMs) {
    auto end = std::lower_bound(m_pending.begin(), m_pending.end(), pts,
                                [](const Pending& p, int64_t v) { return p.pts < v; });
    EncodedFramePtr found;
    // Older timestamps will never get their picture now.
    for (auto it = m_pending.begin(); it != end; ++it) countFailed();
    if (end != m_pending.end() && end->pts == pts) {
        *sentMs = end->sentMs;
        found = std::move(end->frame);
        ++end;
    }
    m_pending.erase(m_pending.begin(), end);
    return found;
}

void VideoSoftDecoder::pictureStep(const AVFrame& decoded, EncodedFramePtr frame, uint64_t sentMs, uint64_t t1) {
    if (!m_bStart || !frame || !m_owner.onPicture) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "CallbackAVFrame::m_bStart %d pData %p m_DataDecodeCallback %p",
                     m_bStart ? 1 : 0, static_cast<void*>(frame.get()),
                     reinterpret_cast<void*>(m_owner.onPicture));
        countFailed();
        return;
    }
    if (decoded.width <= 0 || decoded.height <= 0) {
        countFailed();
        return;
    }
    const uint32_t width = static_cast<uint32_t>(decoded.width);
    const uint32_t height = static_cast<uint32_t>(decoded.height);
    uint32_t yStride = alignUp(width, kRowAlign);
    if (isPlanar420(decoded.format) && decoded.linesize[0] >= decoded.width && decoded.linesize[0] % 2 == 0) {
        yStride = static_cast<uint32_t>(decoded.linesize[0]);
    }
    const uint32_t uvStride = yStride / 2;
    // Rows of chroma actually stored: an odd height still has its last row.
    const uint32_t uvRowsStored = (height + 1) / 2;
    const size_t bytes = size_t{yStride} * height + size_t{2} * uvStride * uvRowsStored;
    CacheVideoDecodedData* picture = m_pool.take(bytes);
    if (!picture) {
        countFailed();
        return;
    }
    picture->width = width;
    picture->height = height;
    picture->yStride = yStride;
    picture->yRows = height;
    picture->uvStride = uvStride;
    picture->uvRows = height / 2;
    picture->yOffset = 0;
    picture->uOffset = yStride * height;
    picture->vOffset = picture->uOffset + uvStride * uvRowsStored;
    picture->frameBytes = width * height * 3 / 2;
    picture->frameId = static_cast<uint32_t>(frame->frameId);
    picture->pts = frame->pts;
    picture->dts = frame->dts;
    picture->extra.assign(frame->extra);
    picture->attributes.assign(frame->attributes.begin(), frame->attributes.end());
    picture->setAttribute(kStampDecodeIn, sentMs);
    picture->setAttribute(kStampDecodeOut, t1);
    picture->yPlane = picture->buffer.get();
    picture->uPlane = picture->yPlane + picture->uOffset;
    picture->vPlane = picture->yPlane + picture->vOffset;
    if (!fillPlanes(decoded, *picture, yStride)) {
        const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(decoded.format));
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_WARN, "VideoSoftDecoder: pixel format %s cannot become I420, picture dropped",
                     name ? name : "unknown");
        m_pool.giveBack(picture);
        countFailed();
        return;
    }
    frame.reset();
    m_statAttributes.assign(picture->attributes.begin(), picture->attributes.end());
    // Counted before it is handed over: whoever holds a picture sees
    // statistics (the frame rate the cache limit follows) that include it.
    statisticsStep(m_statAttributes);
    queueForDelivery(picture);
}

bool VideoSoftDecoder::fillPlanes(const AVFrame& decoded, CacheVideoDecodedData& picture, uint32_t yStride) {
    const int width = decoded.width;
    const int height = decoded.height;
    const int uvStride = static_cast<int>(yStride / 2);
    if (isPlanar420(decoded.format)) {
        if (decoded.linesize[0] < width || decoded.linesize[1] < (width + 1) / 2 ||
            decoded.linesize[2] < (width + 1) / 2) {
            return false;
        }
        // Row by row at each plane's own stride: the decoder's chroma stride
        // need not be half its luma stride. Equal strides copy in one go.
        av_image_copy_plane(picture.yPlane, static_cast<int>(yStride), decoded.data[0], decoded.linesize[0],
                            std::min(decoded.linesize[0], static_cast<int>(yStride)), height);
        const int chromaRows = (height + 1) / 2;
        av_image_copy_plane(picture.uPlane, uvStride, decoded.data[1], decoded.linesize[1],
                            std::min(decoded.linesize[1], uvStride), chromaRows);
        av_image_copy_plane(picture.vPlane, uvStride, decoded.data[2], decoded.linesize[2],
                            std::min(decoded.linesize[2], uvStride), chromaRows);
        return true;
    }
    // 4:4:4, 4:2:2, high bit depth: the owner reads I420 only. The scaler
    // asserts (aborts) on a format it has no description for, so it is asked
    // first.
    if (!av_pix_fmt_desc_get(static_cast<AVPixelFormat>(decoded.format)) ||
        !sws_isSupportedInput(static_cast<AVPixelFormat>(decoded.format))) {
        return false;
    }
    SwsContext* scaler = sws_getCachedContext(m_scaler.release(), width, height,
                                              static_cast<AVPixelFormat>(decoded.format), width, height,
                                              AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    m_scaler.reset(scaler);
    if (!scaler) return false;
    uint8_t* const planes[4] = {picture.yPlane, picture.uPlane, picture.vPlane, nullptr};
    const int strides[4] = {static_cast<int>(yStride), uvStride, uvStride, 0};
    return sws_scale(scaler, decoded.data, decoded.linesize, 0, height, planes, strides) > 0;
}

}  // namespace RVMediaLibrary
