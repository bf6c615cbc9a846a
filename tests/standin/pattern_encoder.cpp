/*
 * Renders a picture for a given time and encodes it into one string of H.264 or H.265 bytes. The
 * constructor opens just one of the two encoders, and each later encode() call goes to whichever
 * one is open. A failed open leaves both handles null, which ok() reports and encode() answers
 * with an empty string. Both paths share the frame counter m_frames, which supplies the encoder
 * timestamps, so calls have to arrive in stream order.
 */
#include "standin/pattern_encoder.h"

#include <cstdio>
#include <cstring>

#include "standin/test_pattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <x264.h>
}

namespace vlstandin {

// The libav free functions take the address of a pointer and null it. Here that is the by-value
// parameter, which suits unique_ptr since it has already given up its own copy.
void PatternEncoder::AvDeleter::operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
void PatternEncoder::AvDeleter::operator()(AVFrame* f) const { av_frame_free(&f); }
void PatternEncoder::AvDeleter::operator()(AVPacket* p) const { av_packet_free(&p); }

PatternEncoder::PatternEncoder(int width, int height, int fps, bool bars, PatternCodec codec)
    : m_width(width), m_height(height), m_bars(bars), m_codec(codec) {
    if (codec == PatternCodec::H264)
        openX264(fps);
    else
        openHevc(fps);
}

// Only the x264 handle is a raw pointer and needs closing by hand; the H.265 objects go with their
// unique_ptrs.
PatternEncoder::~PatternEncoder() {
    if (m_x264) x264_encoder_close(m_x264);
}

void PatternEncoder::openX264(int fps) {
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = m_width;
    param.i_height = m_height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = static_cast<uint32_t>(fps);
    param.i_fps_den = 1;
    param.i_threads = 1;
    param.b_sliced_threads = 1;
    // With no keyframe interval, and scene-cut detection turned off by the ultrafast preset, IDRs
    // after the first picture come only from forceIdr.
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    // Puts the SPS and PPS in front of each keyframe, so a decoder can join at any of them.
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant = 16;
    param.i_log_level = X264_LOG_ERROR;
    // Applied after the settings above because it constrains what they chose, and before the open,
    // which takes its settings from param.
    x264_param_apply_profile(&param, "high");
    m_x264 = x264_encoder_open(&param);
}

void PatternEncoder::openHevc(int fps) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) {
        std::fprintf(stderr, "pattern encoder: this libavcodec has no libx265\n");
        return;
    }
    // Everything is built in locals and moved to the members only at the end, so each early return
    // frees the partial work and leaves ok() false.
    std::unique_ptr<AVCodecContext, AvDeleter> context(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, AvDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, AvDeleter> packet(av_packet_alloc());
    if (!context || !frame || !packet) return;
    context->width = m_width;
    context->height = m_height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, matching the frame counter used as pts: at 25 fps, pts 50 stands for
    // 2 seconds.
    context->time_base = AVRational{1, fps};
    context->framerate = AVRational{fps, 1};
    // libavcodec's default group of 12 would put IDRs in that the host was
    // not asked for; x265's own keyint below has the last word.
    context->gop_size = -1;
    context->max_b_frames = 0;
    // Private options such as these are read by avcodec_open2, so they have to be set before it.
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    // A picture typed I becomes an IDR, not an open-GOP I frame a fresh
    // decoder cannot start at.
    av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    // One IDR at the start and then only when asked, parameter sets in front
    // of each, one frame thread so every picture comes out of its own call.
    av_opt_set(context->priv_data, "x265-params",
               "keyint=-1:min-keyint=1:scenecut=0:repeat-headers=1:crf=16:frame-threads=1:log-level=error", 0);
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        std::fprintf(stderr, "pattern encoder: libx265 did not open at %dx%d\n", m_width, m_height);
        return;
    }
    // av_frame_get_buffer sizes the planes from these three fields, so they come first.
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = m_width;
    frame->height = m_height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return;
    m_hevc = std::move(context);
    m_frame = std::move(frame);
    m_packet = std::move(packet);
}

// ptsMs only selects which picture is drawn; the encoder itself sees the frame count. key is
// cleared up front, so it reads false on each path that yields no bytes.
std::string PatternEncoder::encode(uint32_t ptsMs, bool forceIdr, bool* key) {
    *key = false;
    if (!ok()) return std::string();
    const I420Picture picture =
        m_bars ? barsPicture(m_width, m_height, ptsMs) : patternPicture(m_width, m_height, ptsMs);
    return m_x264 ? encodeX264(picture, forceIdr, key) : encodeHevc(picture, forceIdr, key);
}

std::string PatternEncoder::encodeX264(const I420Picture& picture, bool forceIdr, bool* key) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    // x264 only reads the planes.
    in.img.plane[0] = const_cast<uint8_t*>(picture.y());
    in.img.plane[1] = const_cast<uint8_t*>(picture.u());
    in.img.plane[2] = const_cast<uint8_t*>(picture.v());
    // The picture's planes are packed without padding, so stride equals plane width: 640, 320 and
    // 320 for a picture 640 wide.
    in.img.i_stride[0] = m_width;
    in.img.i_stride[1] = m_width / 2;
    in.img.i_stride[2] = m_width / 2;
    in.i_pts = m_frames++;
    in.i_type = forceIdr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(m_x264, &nals, &count, &in, &out);
    *key = out.b_keyframe != 0;
    if (size <= 0 || !nals) return std::string();
    // x264 lays the payloads of all NALs end to end, so size bytes from the first one cover the
    // whole access unit. They are copied out because x264 reuses that memory on the next encode.
    return std::string(reinterpret_cast<const char*>(nals[0].p_payload), static_cast<size_t>(size));
}

std::string PatternEncoder::encodeHevc(const I420Picture& picture, bool forceIdr, bool* key) {
    // The encoder may still hold the last picture's buffer: a copy then.
    if (av_frame_make_writable(m_frame.get()) < 0) return std::string();
    const uint8_t* planes[3] = {picture.y(), picture.u(), picture.v()};
    for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? m_width : m_width / 2;
        const int h = p == 0 ? m_height : m_height / 2;
        // Copied row by row because libav may pad its lines: linesize can exceed the width, while
        // the source rows are tightly packed.
        for (int row = 0; row < h; ++row)
            std::memcpy(m_frame->data[p] + row * m_frame->linesize[p], planes[p] + row * w, static_cast<size_t>(w));
    }
    m_frame->pts = m_frames++;
    // The same frame object is reused for each picture, so the type must be set back to NONE or
    // one forced IDR would repeat on later calls.
    m_frame->pict_type = forceIdr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(m_hevc.get(), m_frame.get()) < 0) return std::string();
    std::string out;
    // Drains until the encoder asks for more input. Packets are joined in order, and one key
    // packet is enough to set key.
    while (avcodec_receive_packet(m_hevc.get(), m_packet.get()) == 0) {
        if (m_packet->flags & AV_PKT_FLAG_KEY) *key = true;
        out.append(reinterpret_cast<const char*>(m_packet->data), static_cast<size_t>(m_packet->size));
        av_packet_unref(m_packet.get());
    }
    return out;
}

}  // namespace vlstandin
