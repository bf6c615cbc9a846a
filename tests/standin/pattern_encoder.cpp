#include "standin/pattern_encoder.h"

#include "standin/test_pattern.h"

extern "C" {
#include <x264.h>
}

namespace vlstandin {

PatternEncoder::PatternEncoder(int width, int height, int fps, bool bars)
    : m_width(width), m_height(height), m_bars(bars) {
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = static_cast<uint32_t>(fps);
    param.i_fps_den = 1;
    param.i_threads = 1;
    param.b_sliced_threads = 1;
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant = 16;
    param.i_log_level = X264_LOG_ERROR;
    x264_param_apply_profile(&param, "high");
    m_encoder = x264_encoder_open(&param);
}

PatternEncoder::~PatternEncoder() {
    if (m_encoder) x264_encoder_close(m_encoder);
}

std::string PatternEncoder::encode(uint32_t ptsMs, bool forceIdr, bool* key) {
    *key = false;
    if (!m_encoder) return std::string();
    I420Picture picture = m_bars ? barsPicture(m_width, m_height, ptsMs) : patternPicture(m_width, m_height, ptsMs);
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = picture.y();
    in.img.plane[1] = picture.u();
    in.img.plane[2] = picture.v();
    in.img.i_stride[0] = m_width;
    in.img.i_stride[1] = m_width / 2;
    in.img.i_stride[2] = m_width / 2;
    in.i_pts = m_frames++;
    in.i_type = forceIdr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(m_encoder, &nals, &count, &in, &out);
    *key = out.b_keyframe != 0;
    if (size <= 0 || !nals) return std::string();
    return std::string(reinterpret_cast<const char*>(nals[0].p_payload), static_cast<size_t>(size));
}

}  // namespace vlstandin
