/*
 * Turns raw pictures into H.264 with libx264. init opens the encoder for a turned, evened size;
 * encode then takes each job through preparePicture, x264 and output, which calls the handler. The
 * encoder, its parameters and its input picture are shared state under m_lock, which is released
 * before the handler runs. A job gives output only after a successful open, and its turned size
 * has to match that open. Picture times count from the first job's wall clock and carry on across
 * reopens.
 */
#include "avconduit/encode/x264_encoder.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <libyuv.h>

#include "avconduit/common/app_proxy.h"
#include "avconduit/common/media_clock.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

const char kTag[] = "RV_MEDIA";

// Borrowed pointers into a job's bytes or a scratch buffer. They own nothing and go stale when the
// vector behind them is resized.
struct Planes {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int strideY = 0;
    int strideUV = 0;
    int width = 0;
    int height = 0;
};

// A packed I420 picture of width x height in `buffer`, chroma rounded up.
Planes packedI420(std::vector<uint8_t>& buffer, int width, int height) {
    Planes p;
    p.width = width;
    p.height = height;
    p.strideY = width;
    // For 5 x 3 the chroma stride is 3 with 2 rows, so ySize is 15, cSize is 6 and the buffer
    // needs 27 bytes.
    p.strideUV = (width + 1) / 2;
    const size_t ySize = static_cast<size_t>(width) * height;
    const size_t cSize = static_cast<size_t>(p.strideUV) * ((height + 1) / 2);
    // The buffer grows but is not shrunk here, so pictures of a steady size reuse the same memory.
    // Growing may move the storage, which is why the plane pointers are taken afterwards.
    if (buffer.size() < ySize + 2 * cSize) buffer.resize(ySize + 2 * cSize);
    p.y = buffer.data();
    p.u = p.y + ySize;
    p.v = p.u + cSize;
    return p;
}

// Source and destination strides may differ, so rows are copied one by one. Only width bytes of
// each row are touched, which lets the caller leave out a last odd column by passing a smaller
// width.
void copyPlane(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width, int rows) {
    for (int r = 0; r < rows; ++r) {
        std::memcpy(dst + static_cast<size_t>(r) * dstStride, src + static_cast<size_t>(r) * srcStride,
                    static_cast<size_t>(width));
    }
}

}  // namespace

CX264Encoder::CX264Encoder(EncodedVideoHandler handler, void* user)
    : m_handler(handler), m_user(user) {
    // Zeroed parameters let settings() report zeros before the first init. The parameter cleanup
    // is tied to m_paramSet, not to this state.
    std::memset(&m_param, 0, sizeof(m_param));
    std::memset(&m_picture, 0, sizeof(m_picture));
}

// The encoder is closed before the parameters are given back. The cleanup depends on m_paramSet
// because the parameters outlive a close and may never have been filled.
CX264Encoder::~CX264Encoder() {
    std::lock_guard<std::mutex> lock(m_lock);
    closeLocked();
    if (m_paramSet) x264_param_cleanup(&m_param);
}

// x264 calls this from inside calls made with m_lock held, so it must not take that mutex. Text
// beyond the local buffer is cut, and levels above X264_LOG_ERROR, which are the less severe ones,
// are logged as warnings.
void CX264Encoder::x264Log(void*, int level, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, 511, format, args);
    text[511] = 0;
    RV::Log::log(kTag, level <= X264_LOG_ERROR ? RV::LOG_LEVEL_ERROR : RV::LOG_LEVEL_WARN, "%s", text);
}

void CX264Encoder::start() {
    // The base time is fetched before locking, so no AppProxy call is made while m_lock is held.
    // output() subtracts this value to get stream times.
    const uint64_t base = AppProxy::instance().getMediaBaseTime();
    std::lock_guard<std::mutex> lock(m_lock);
    m_baseTime = base;
}

void CX264Encoder::close() {
    std::lock_guard<std::mutex> lock(m_lock);
    closeLocked();
    // The next job reopens the encoder whatever its size.
    m_curWidth = m_curHeight = m_curRotation = 0;
}

// The caller must hold m_lock; the mutex is not recursive, so init and the destructor use this
// instead of close(). The flag and pointer resets make a second call harmless. m_firstPictureMs,
// m_lastPts and a pending key-frame request are left alone, so picture times keep rising after a
// reopen.
void CX264Encoder::closeLocked() {
    if (m_pictureAllocated) x264_picture_clean(&m_picture);
    m_pictureAllocated = false;
    if (m_encoder) x264_encoder_close(m_encoder);
    m_encoder = nullptr;
    m_sps.clear();
    m_pps.clear();
}

// Takes the size after turning, as restartEncoderIfNeed passes it. The format is ignored because
// preparePicture converts to I420 in any case. Returns 0 when open and -1 on failure; after a
// failure m_encoder is null and encode returns without output.
int CX264Encoder::init(int width, int height, int) {
    std::lock_guard<std::mutex> lock(m_lock);
    closeLocked();
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "CX264Encoder init m_maxBps %d", m_maxBps);
    const int bitrate = m_maxBps ? m_maxBps : kDefaultBitrateKbps;
    // This becomes the reference rate that setBitrate measures its ratio against. A range with a
    // maximum of 2000000 bit/s opens at 2000 kbit/s, and without a range the default of 800
    // applies.
    m_bitrateKbps = bitrate;
    // x264 refuses 4:2:0 pictures of an odd width or height ("width not
    // divisible by 2"), and H.264 cannot crop a single 4:2:0 row or column
    // away either (its cropping counts in pairs): an odd size opened as it is
    // would give no stream at all. The last odd row or column is left out
    // instead; padding one would show the receiver a line that was never there.
    m_encodeWidth = width & ~1;
    // Clearing the lowest bit turns 1081 into 1080 and leaves 1080 as it is. A side of 1 becomes
    // 0, which the open below refuses.
    m_encodeHeight = height & ~1;

    // x264 keeps strings it copied for the parameters; each open starts
    // from fresh defaults, so the previous ones are given back first.
    if (m_paramSet) x264_param_cleanup(&m_param);
    // The preset call overwrites the whole structure, so the settings of our own have to follow
    // it.
    x264_param_default_preset(&m_param, "superfast", nullptr);
    m_paramSet = true;
    x264_param_apply_profile(&m_param, "baseline");
    // Sliced threads split one picture between them instead of working on several pictures at
    // once. Together with no lookahead and no B frames this lets a picture come out of the call
    // that put it in, which output() needs to pair it with the right job's attributes.
    m_param.i_threads = 2;
    m_param.b_sliced_threads = 1;
    m_param.b_deterministic = 1;
    m_param.i_csp = X264_CSP_I420;
    m_param.i_width = m_encodeWidth;
    m_param.i_height = m_encodeHeight;
    m_param.rc.i_lookahead = 0;
    m_param.i_bframe = 0;
    m_param.i_fps_num = static_cast<uint32_t>(m_fps);
    m_param.i_fps_den = 1;
    m_param.rc.i_rc_method = X264_RC_ABR;
    m_param.rc.f_rf_constant = kBaseRateFactor;
    m_param.rc.i_qp_max = 42;
    m_param.rc.i_qp_min = 12;
    m_param.rc.i_qp_step = 4;
    m_param.rc.i_bitrate = bitrate;
    m_param.rc.i_vbv_max_bitrate = bitrate;
    // 3 seconds at 30 fps give a key frame at least every 90 pictures; a negative interval in
    // effect turns periodic key frames off. The frame rate and the interval are read here, so a
    // later setFps or setKeyFrameInterval waits for the next init.
    const int keyint = m_keyFrameIntervalS < 0 ? INT_MAX : m_keyFrameIntervalS * m_fps;
    m_param.i_keyint_max = keyint;
    m_param.i_keyint_min = keyint;
    m_param.i_scenecut_threshold = 0;
    m_param.b_intra_refresh = 0;
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "X264Encoder bitrate : %8d; w,h:%4d,%4d %4d", bitrate,
                 m_encodeWidth, m_encodeHeight, m_keyFrameIntervalS);
    m_param.rc.f_rate_tolerance = 0.1f;
    // The buffer holds two seconds at the maximum rate, 1600 kbit for 800 kbit/s, and starts half
    // full. setBitrate keeps the same proportion.
    m_param.rc.i_vbv_buffer_size = 2 * m_param.rc.i_vbv_max_bitrate;
    m_param.rc.f_vbv_buffer_init = 0.5f;
    m_param.pf_log = &CX264Encoder::x264Log;
    m_param.i_log_level = X264_LOG_WARNING;
    // Rate control goes by the frame rate above and not by the spacing of the timestamps, so
    // uneven capture times do not shift the bit budget.
    m_param.b_vfr_input = 0;
    m_param.i_timebase_num = 1;
    m_param.i_timebase_den = 1000;
    m_param.b_repeat_headers = 1;
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO,
                 "X264Encoder (veryfast+zerolatency) key rate control params(method:%u,bitrate:%u,framerate:%u)",
                 static_cast<unsigned>(m_param.rc.i_rc_method), static_cast<unsigned>(bitrate),
                 static_cast<unsigned>(m_fps));

    // The size test keeps a zero side away from x264 and sends it down the same failure path as a
    // refused open.
    m_encoder = m_encodeWidth > 0 && m_encodeHeight > 0 ? x264_encoder_open(&m_param) : nullptr;
    if (!m_encoder) {
        RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, "X264Encoder open encoder failed!");
        m_tracker.reportFailure();
        return -1;
    }
    if (x264_picture_alloc(&m_picture, X264_CSP_I420, m_encodeWidth, m_encodeHeight) < 0) {
        // m_pictureAllocated is still false here, so closeLocked closes the encoder without
        // cleaning a picture that was never allocated.
        closeLocked();
        RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, "X264Encoder open encoder failed!");
        m_tracker.reportFailure();
        return -1;
    }
    m_pictureAllocated = true;

    x264_nal_t* nals = nullptr;
    int count = 0;
    // The first two units are taken as SPS and PPS, so fewer than two counts as a failed open.
    if (x264_encoder_headers(m_encoder, &nals, &count) < 0 || count < 2) {
        RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, "X264Encoder get encoder headers failed!");
        closeLocked();
        m_tracker.reportFailure();
        return -1;
    }
    // The four bytes skipped are the Annex B start code 00 00 00 01. The bytes are copied because
    // x264 owns the payload memory and reuses it on later calls.
    m_sps.assign(reinterpret_cast<const char*>(nals[0].p_payload) + 4, nals[0].i_payload - 4);
    m_pps.assign(reinterpret_cast<const char*>(nals[1].p_payload) + 4, nals[1].i_payload - 4);
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "X264Encoder sps_size len:%d m_pSps:%p",
                 static_cast<int>(m_sps.size()), static_cast<const void*>(m_sps.data()));
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "X264Encoder pps_size len:%d m_pPps:%p",
                 static_cast<int>(m_pps.size()), static_cast<const void*>(m_pps.data()));
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "X264Encoder enc w=%d h=%d pic=%p plane=%p:%p:%p",
                 m_encodeWidth, m_encodeHeight, static_cast<void*>(&m_picture),
                 static_cast<void*>(m_picture.img.plane[0]), static_cast<void*>(m_picture.img.plane[1]),
                 static_cast<void*>(m_picture.img.plane[2]));
    // Set on each successful open, so the first picture that yields output also queues the new SPS
    // and PPS.
    m_headersPending = true;
    m_tracker.start(m_encodeWidth, m_encodeHeight, 1);
    return 0;
}

// Runs under encode's lock in a fixed order: convert to I420, turn, mirror, then copy into x264's
// picture. A step that is not needed is skipped, so an upright I420 job is copied straight from
// its own bytes.
bool CX264Encoder::preparePicture(VideoNeedEncodeData& job) {
    const int w = job.width, h = job.height;
    const size_t need = pictureBytes(job.format, job.stride, w, h);
    // The push checked this already; a job is never read past its end.
    if (need == 0 || job.data.size() < need) return false;

    Planes src;
    uint8_t* data = job.data.data();
    const int s = job.stride;
    Planes scratch = packedI420(m_scratch[0], w, h);
    int current = -1;  // -1: the job's own bytes, else the scratch index
    switch (job.format) {
        case kPixelI420:
            src.y = data;
            src.strideY = s;
            // The chroma stride follows the row stride and not the width, with the same rounding
            // as pictureBytes: stride 641 gives 321.
            src.strideUV = (s + 1) / 2;
            src.u = data + static_cast<size_t>(s) * h;
            src.v = src.u + static_cast<size_t>(src.strideUV) * ((h + 1) / 2);
            src.width = w;
            src.height = h;
            break;
        case kPixelABGR:
            // Job strides count pixels and libyuv wants bytes, hence the factor 4 here and 3 for
            // RGB24.
            libyuv::ABGRToI420(data, s * 4, scratch.y, scratch.strideY, scratch.u, scratch.strideUV,
                               scratch.v, scratch.strideUV, w, h);
            src = scratch;
            current = 0;
            break;
        case kPixelRGB24:
            libyuv::RGB24ToI420(data, s * 3, scratch.y, scratch.strideY, scratch.u, scratch.strideUV,
                                scratch.v, scratch.strideUV, w, h);
            src = scratch;
            current = 0;
            break;
        case kPixelNV12:
        case kPixelNV21: {
            const uint8_t* uv = data + static_cast<size_t>(s) * h;
            // Each pair of pixels has one U and one V byte, so an odd stride of 5 gives chroma
            // rows of 6 bytes.
            const int uvStride = 2 * ((s + 1) / 2);
            // The two formats differ only in the order of the interleaved bytes: U first in NV12,
            // V first in NV21.
            if (job.format == kPixelNV12) {
                libyuv::NV12ToI420(data, s, uv, uvStride, scratch.y, scratch.strideY, scratch.u,
                                   scratch.strideUV, scratch.v, scratch.strideUV, w, h);
            } else {
                libyuv::NV21ToI420(data, s, uv, uvStride, scratch.y, scratch.strideY, scratch.u,
                                   scratch.strideUV, scratch.v, scratch.strideUV, w, h);
            }
            src = scratch;
            current = 0;
            break;
        }
        default:
            return false;
    }
    job.format = kPixelI420;

    const int turn = effectiveRotation(job.rotation);
    if (turn != 0) {
        // Never in place: a turned picture has other strides than its source.
        const int target = current == 0 ? 1 : 0;
        const bool swap = turn == 90 || turn == 270;
        // The target takes the swapped sides for a quarter turn, 480 x 640 for a 640 x 480 source,
        // while the rotate call below is still given the source's w and h.
        Planes dst = packedI420(m_scratch[target], swap ? h : w, swap ? w : h);
        const libyuv::RotationMode mode =
            turn == 180 ? libyuv::kRotate180 : (turn == 270 ? libyuv::kRotate270 : libyuv::kRotate90);
        libyuv::I420Rotate(src.y, src.strideY, src.u, src.strideUV, src.v, src.strideUV, dst.y,
                           dst.strideY, dst.u, dst.strideUV, dst.v, dst.strideUV, w, h, mode);
        src = dst;
        current = target;
    }
    // Mirroring comes after turning, so left and right are swapped as the viewer sees the picture.
    // It uses src.width and src.height because the sides may have changed places by now.
    if (job.mirror == 1) {
        const int target = current == 0 ? 1 : 0;
        Planes dst = packedI420(m_scratch[target], src.width, src.height);
        libyuv::I420Mirror(src.y, src.strideY, src.u, src.strideUV, src.v, src.strideUV, dst.y,
                           dst.strideY, dst.u, dst.strideUV, dst.v, dst.strideUV, src.width, src.height);
        src = dst;
        current = target;
    }
    // The encoder was opened for this picture's turned size (rounded to even).
    if ((src.width & ~1) != m_encodeWidth || (src.height & ~1) != m_encodeHeight) return false;

    // The encode size is even, so these halves are exact. A 641 x 481 source has 321 x 241 chroma,
    // of which 320 x 240 is copied; this is where the last odd row and column drop out.
    const int cw = m_encodeWidth / 2, ch = m_encodeHeight / 2;
    copyPlane(src.y, src.strideY, m_picture.img.plane[0], m_picture.img.i_stride[0], m_encodeWidth,
              m_encodeHeight);
    copyPlane(src.u, src.strideUV, m_picture.img.plane[1], m_picture.img.i_stride[1], cw, ch);
    copyPlane(src.v, src.strideUV, m_picture.img.plane[2], m_picture.img.i_stride[2], cw, ch);
    return true;
}

// A job that cannot be encoded, or for which x264 returns nothing, ends here without a handler
// call; the caller gets no result. The tracker counts the job as input before any of these checks.
void CX264Encoder::encode(VideoNeedEncodeData& job) {
    m_tracker.onInput();
    const uint64_t t0 = MediaClock::monotonicMs();
    // Three slots are enough for SPS, PPS and the picture itself.
    Unit units[3];
    int unitCount = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A texture push has no bytes and is dropped here, as is any job that arrives while no
        // encoder is open.
        if (!m_encoder || job.data.empty()) return;
        const uint64_t now = MediaClock::wallMs();
        if (m_firstPictureMs == 0) m_firstPictureMs = now;
        if (!preparePicture(job)) return;

        // The request is taken only after the picture was accepted, so a refused job leaves it for
        // the next one. The exchange reads and clears in one step; several requests before one
        // picture give a single IDR.
        if (m_forceKey.exchange(false)) {
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "X264Encoder encode ForceKeyFrame");
            m_picture.i_type = X264_TYPE_IDR;
        } else {
            m_picture.i_type = X264_TYPE_AUTO;
        }
        m_picture.i_qpplus1 = 0;
        // If the wall clock steps back from 1000 to 990 the difference becomes -10 after the cast,
        // and the rule below lifts it to one above the last time used.
        int64_t pts = static_cast<int64_t>(now - m_firstPictureMs);
        // x264 wants rising presentation times; two pictures in one
        // millisecond must not share one.
        if (pts <= m_lastPts) pts = m_lastPts + 1;
        m_lastPts = pts;
        m_picture.i_pts = pts;

        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        const int size = x264_encoder_encode(m_encoder, &nals, &count, &m_picture, &out);
        // Leaving early keeps m_headersPending set, so the headers go with the next picture that
        // does yield output.
        if (size <= 0 || count <= 0) return;
        if (m_headersPending) {
            // The unit points into m_sps without copying, so the string must not change until
            // output() has run.
            units[unitCount++] = {5, 0, 0, reinterpret_cast<const uint8_t*>(m_sps.data()), m_sps.size()};
            units[unitCount++] = {6, 0, 0, reinterpret_cast<const uint8_t*>(m_pps.data()), m_pps.size()};
            m_headersPending = false;
        }
        // These numbers go out as the frame type: 4 for IDR, 0 for I, 1 for P and 2 for B, while 5
        // and 6 mark SPS and PPS.
        int type = 4;
        switch (out.i_type) {
            case X264_TYPE_IDR: type = 4; break;
            case X264_TYPE_I: type = 0; break;
            case X264_TYPE_P: type = 1; break;
            case X264_TYPE_B:
            case X264_TYPE_BREF: type = 2; break;
            default: type = 4; break;
        }
        // x264 lays the payloads of one picture out one after another.
        units[unitCount++] = {type, out.i_pts, out.i_dts, nals[0].p_payload, static_cast<size_t>(size)};
    }
    // The handler runs without the lock: it may change the bitrate. The NAL
    // bytes stay valid until this thread's next encode.
    const int cost = static_cast<int>(MediaClock::monotonicMs() - t0);
    for (int i = 0; i < unitCount; ++i) output(job, cost, units[i]);
}

// Runs on the encode thread without m_lock. m_output is one reused object that the next picture
// overwrites, so a handler that keeps the data has to copy it.
void CX264Encoder::output(VideoNeedEncodeData& job, int costMs, const Unit& unit) {
    if (unit.type == 5 || unit.type == 6) return;
    m_output.payload.assign(reinterpret_cast<const char*>(unit.data), unit.size);
    m_output.width = static_cast<uint32_t>(m_encodeWidth);
    m_output.height = static_cast<uint32_t>(m_encodeHeight);
    m_output.frameType = static_cast<uint32_t>(unit.type);
    m_output.encodeType = 0;
    m_output.extra64 = 0;
    m_output.stamps = job.attrs;
    // With a first picture at 1000, a pts of 40 and a cost of 5 ms, key 2 gets 1040 and key 3 gets
    // 1045. insert keeps an existing entry, so a job that brings its own key 2 or 3 wins.
    const uint64_t shown = m_firstPictureMs + static_cast<uint64_t>(unit.pts);
    m_output.stamps.insert({2, shown});
    m_output.stamps.insert({3, shown + static_cast<uint64_t>(costMs)});
    uint64_t base;
    {
        // start() may replace the base time from another thread, so it is copied under the lock.
        // The lock ends with this block because the handler may call setBitrate, which takes it
        // again.
        std::lock_guard<std::mutex> lock(m_lock);
        base = m_baseTime;
    }
    auto key1 = job.attrs.find(1);
    if (key1 != job.attrs.end() && key1->second != 0) {
        // A picture stamped 5000 with base 2000 goes out at 3000, and one stamped before the base
        // goes out at 0 instead of wrapping round.
        const uint64_t t = key1->second > base ? key1->second - base : 0;
        m_output.pts = m_output.dts = static_cast<uint32_t>(t);
    } else {
        // Without a stamp of its own the picture is placed by encoder time: first picture 10000,
        // base 9000 and pts 40 give 1040.
        m_output.pts = static_cast<uint32_t>(m_firstPictureMs - base + unit.pts);
        m_output.dts = static_cast<uint32_t>(m_firstPictureMs - base + unit.dts);
    }
    if (m_handler) m_handler(m_output, m_user);
    m_tracker.onEncoded(costMs, static_cast<int>(unit.size));
}

// Scales the open encoder relative to m_bitrateKbps without reopening it. The requested rate is
// recorded even when no encoder is open.
void CX264Encoder::setBitrate(int bitsPerSecond) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_currentKbps = bitsPerSecond / 1000;
    if (!m_encoder || m_bitrateKbps <= 0) return;
    float ratio = static_cast<float>(static_cast<double>(m_currentKbps) / m_bitrateKbps);
    if (ratio == m_rateFactor) return;
    // The ratio is stored before clamping, so the comparison above is between requests and not
    // between the limited values.
    m_rateFactor = ratio;
    if (ratio < 0.3f) ratio = 0.3f;
    // With 800 kbit/s as reference, 1200 gives 1.5 and is used as asked; 100 gives 0.125, is
    // raised to 0.3 and sets 240 kbit/s; 4000 gives 5, is cut to 2 and sets 1600.
    if (ratio > 2.0f) ratio = 2.0f;
    const float delta = std::log2(ratio) * 7.0f;
    m_param.rc.f_rf_constant = kBaseRateFactor - delta;
    m_param.rc.i_bitrate = static_cast<int>(static_cast<float>(m_bitrateKbps) * ratio);
    // The peak rate and the buffer move with the target, so the buffer still holds two seconds:
    // 1200 kbit/s gives 2400 kbit.
    m_param.rc.i_vbv_max_bitrate = m_param.rc.i_bitrate;
    m_param.rc.i_vbv_buffer_size = 2 * m_param.rc.i_vbv_max_bitrate;
    const int rc = x264_encoder_reconfig(m_encoder, &m_param);
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "reconfig x264 param rateFactor delta %d, %d",
                 m_param.rc.i_vbv_max_bitrate, m_currentKbps);
    if (rc < 0) {
        RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, "fail to reconfig x264 param rateFactor delta %f",
                     static_cast<double>(delta));
    }
}

// Arguments are bits per second and are stored as kbit/s. An open encoder is not reconfigured
// here; the new maximum is the reference for the next setBitrate and the opening rate of the next
// init.
void CX264Encoder::setBitRateRange(int minBps, int maxBps) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "setBitRateRange minBps %d, maxBps %d", minBps, maxBps);
    std::lock_guard<std::mutex> lock(m_lock);
    m_minKbps = minBps / 1000;
    m_maxBps = maxBps / 1000;
    m_bitrateKbps = maxBps / 1000;
}

// Takes no lock, so the caller does not wait for a running encode. A request made while no encoder
// is open stays set until a picture is accepted.
void CX264Encoder::ForceKeyFrame() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "X264Encoder ForceKeyFrame");
    m_forceKey.store(true);
}

// Copies the values under one lock, so they belong together. After a close the numbers of the last
// open remain and only open tells the difference.
CX264Encoder::Settings CX264Encoder::settings() {
    std::lock_guard<std::mutex> lock(m_lock);
    Settings s;
    s.open = m_encoder != nullptr;
    s.width = m_encodeWidth;
    s.height = m_encodeHeight;
    s.bitrateKbps = m_param.rc.i_bitrate;
    s.vbvMaxKbps = m_param.rc.i_vbv_max_bitrate;
    s.vbvBufferKbit = m_param.rc.i_vbv_buffer_size;
    s.rateFactor = m_param.rc.f_rf_constant;
    s.keyintMax = m_param.i_keyint_max;
    s.fps = static_cast<int>(m_param.i_fps_num);
    s.currentKbps = m_currentKbps;
    s.ratio = m_rateFactor;
    return s;
}

}  // namespace RVMediaLibrary
