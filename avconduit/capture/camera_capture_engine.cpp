/*
 * Turns camera frames into pictures of the configured size and hands them to one sink. A set-up
 * call stores the sink and target, then starts a camera whose thread calls onNewFrame; that checks
 * the frame, unpacks packed formats to I420, and passes it on directly, through the crop path or
 * through the fit path. The paths share three reused buffers and a resize size that is worked out
 * on the first frame needing it and kept until the next set-up. Delivered frames end in
 * doCallbackData, which also drives the statistics window. Sink, target and cleared resize size
 * must be in place before the camera starts.
 */
#include "avconduit/capture/camera_capture_engine.h"

#include <libyuv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "avconduit/common/media_clock.h"
#include "avconduit/common/report_slots.h"
#include "avconduit/records/record_decode.h"
#include "keelbase/log.h"
#include "keelbase/report_center.h"
#include "keelbase/system_util.h"

namespace RVMediaLibrary {

namespace {

constexpr const char* kTag = "RV_MEDIA";
// No camera or configuration of ours goes beyond this on a side; it keeps
// every size product inside 32 bits and every buffer bounded.
constexpr int kMaxSide = 8192;
// A covering size for a frame far narrower than the target can be tall
// beyond any picture; such frames are dropped instead of scaled.
constexpr int kMaxResizeSide = 16384;

// Set by the first report of the process, cleared when an engine goes: the
// slot is registered once whichever engine reports first.
std::atomic<bool> g_vcaptureRegistered{false};

// Rounds up, so the last column or row of an odd side keeps a chroma sample: 5 gives 3, 6 gives 3.
int chromaSide(int side) { return (side + 1) / 2; }

// Luma plus two chroma planes: 640x480 takes 307200 + 2 x 76800 = 460800 bytes, and 5x3 takes 15 +
// 2 x 3 x 2 = 27.
size_t i420Bytes(int w, int h) {
    return size_t(w) * h + size_t(2) * chromaSide(w) * chromaSide(h);
}

// Borrowed pointers into a buffer owned elsewhere. They go stale when that buffer's ensure
// reallocates, so take them after the ensure call.
struct Planes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int strideY;
    int strideUV;
};

// The base must hold i420Bytes(w, h) bytes; the planes follow each other without padding.
Planes planesOf(uint8_t* base, int w, int h) {
    uint8_t* u = base + size_t(w) * h;
    return {base, u, u + size_t(chromaSide(w)) * chromaSide(h), w, chromaSide(w)};
}

}  // namespace

// Reallocates on any change of size, smaller ones too, so size is exactly what was asked for;
// doFitXYMode relies on that. Old contents are lost and new memory is uninitialised. After a
// failed allocation data is null and size 0, so the next call tries again.
bool CameraCaptureEngine::Buffer::ensure(size_t bytes) {
    if (bytes == size && data) return true;
    std::free(data);
    data = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
    size = data ? bytes : 0;
    return data != nullptr;
}

CameraCaptureEngine::Buffer::~Buffer() { std::free(data); }

CameraCaptureEngine::CameraCaptureEngine() = default;

// The camera must be stopped here and not left to member destruction: m_camera is declared before
// the buffers, so they would be freed first while the capture thread might still write to them.
// Clearing the flag by exchange unregisters the slot once; another engine still running registers
// it again with its next report.
CameraCaptureEngine::~CameraCaptureEngine() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        stopCamera();
        m_sink = nullptr;
    }
    if (g_vcaptureRegistered.exchange(false)) {
        RV::ReportCenter::instance().unregisterEventSlot(&g_slotVCapture);
    }
}

// Callers hold m_lock while this waits for the capture thread to end. Code on that thread must
// therefore never take m_lock, or both sides would wait for each other.
void CameraCaptureEngine::stopCamera() {
    if (m_camera) {
        m_camera->stop();
        m_camera.reset();
    }
}

// The configuration is parsed before anything is touched, so a null or malformed one returns -1
// and leaves a running capture as it was.
int CameraCaptureEngine::setupDevice(IVideoCaptureCallback* callback, const char* deviceName,
                                     const char* config, int configLength) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!config) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "CameraCaptureEngine !config");
        return -1;
    }
    CaptureConfig parsed;
    if (configLength < 0 ||
        !unmarshalPayload(parsed, config, size_t(configLength), "CameraCaptureEngine::setupDevice",
                          0)) {
        return -1;
    }
    // A set-up over a running one would leave its thread feeding us.
    stopCamera();
    // Sink, configuration and the zeroed resize size are written while no capture thread exists;
    // the first frame may arrive as soon as the camera is set up and reads all of them.
    m_sink = callback;
    m_config = parsed;
    m_camera = std::make_unique<WindowsCameraCapture>();
    m_resizeWidth = 0;
    m_resizeHeight = 0;
    // Only the camera request is turned to landscape; m_config keeps the caller's order. A
    // 720x1280 configuration opens the camera at 1280x720, and crop mode still delivers 720x1280.
    const int larger = static_cast<int>(std::max(m_config.width, m_config.height));
    const int smaller = static_cast<int>(std::min(m_config.width, m_config.height));
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "setupDevice: %d %d %d", larger, smaller,
                 static_cast<int>(m_config.fps));
    // Cameras are always opened landscape; the result is not the caller's
    // concern (no frames come when it fails).
    m_camera->setupDevice(this, deviceName, static_cast<int>(m_config.reserved), larger, smaller,
                          static_cast<int>(m_config.fps));
    return 0;
}

// Replaces only width, height and fps in m_config: the fit and landscape settings stay as an
// earlier packed set-up left them. The size goes to the camera in the order given, without the
// turn to landscape.
int CameraCaptureEngine::setupDevice(IVideoCaptureCallback* callback, const char* deviceName,
                                     int /*option*/, int width, int height, int fps) {
    std::lock_guard<std::mutex> lock(m_lock);
    stopCamera();
    m_camera = std::make_unique<WindowsCameraCapture>();
    m_config.width = static_cast<uint32_t>(width);
    m_config.height = static_cast<uint32_t>(height);
    m_config.fps = static_cast<uint32_t>(fps);
    m_sink = callback;
    m_resizeWidth = 0;
    m_resizeHeight = 0;
    m_camera->setupDevice(this, deviceName, 0, width, height, fps);
    return 0;
}

// Call it from a thread other than the capture one, so not from inside the sink's onNewFrame,
// since it waits for that thread to finish.
void CameraCaptureEngine::stop() {
    std::lock_guard<std::mutex> lock(m_lock);
    stopCamera();
    m_sink = nullptr;
}

// One side takes the target's value and the other grows to keep the aspect, so the result covers
// the target. Source sides must be above zero, as they are divisors. For 640x480 to 1280x720 the
// height becomes 1280 / 640 x 480 = 960, which leaves 240 rows to crop.
void CameraCaptureEngine::calculateResizeWH(int srcW, int srcH, int dstW, int dstH, int* resizeW,
                                            int* resizeH) {
    *resizeW = dstW;
    *resizeH = dstH;
    // Cross-multiplied to compare the two aspect ratios without rounding; true means the source is
    // relatively wider than the target.
    if (int64_t(srcW) * dstH > int64_t(srcH) * dstW) {
        *resizeW = static_cast<int>(static_cast<float>(dstH) / static_cast<float>(srcH) *
                                    static_cast<float>(srcW));
    } else {
        *resizeH = static_cast<int>(static_cast<float>(dstW) / static_cast<float>(srcW) *
                                    static_cast<float>(srcH));
    }
}

// The opposite choice to calculateResizeWH: the computed side shrinks, so the whole picture fits
// inside the target. That side is also rounded down to even: 1920x1080 into 500x500 gives 281
// rows, then 280.
void CameraCaptureEngine::CalculateFitXYResizeRect(int srcW, int srcH, int dstW, int dstH,
                                                   int* resizeW, int* resizeH) {
    *resizeW = dstW;
    *resizeH = dstH;
    if (int64_t(srcW) * dstH > int64_t(srcH) * dstW) {
        *resizeH = static_cast<int>(static_cast<float>(dstW) / static_cast<float>(srcW) *
                                    static_cast<float>(srcH)) /
                   2 * 2;
    } else {
        *resizeW = static_cast<int>(static_cast<float>(dstH) / static_cast<float>(srcH) *
                                    static_cast<float>(srcW)) /
                   2 * 2;
    }
}

// A result of 0 lets a frame of unknown format pass the length check in onNewFrame. It can then
// only be handed on unchanged at the exact target size, because the conversion and crop steps
// refuse it.
size_t CameraCaptureEngine::frameBytes(int format, int width, int height) {
    switch (format) {
    case 1:
        return size_t(width) * height * 4;
    case 2:
    case 3:
    case 5:
        return i420Bytes(width, height);
    case 4:
        return size_t(width) * height * 3;
    // Each pair of pixels shares 4 bytes, and an odd last pixel takes a whole group: a row 5 wide
    // has 3 x 4 = 12 bytes. convert2I420 uses the same row length.
    case 6:
        return size_t(chromaSide(width)) * 4 * height;
    default:
        return 0;
    }
}

// Compares with the last logged kind only, so a kind is logged again once a different one has come
// in between. The reason text is not part of the key.
void CameraCaptureEngine::dropped(const char* why, int width, int height, int format, int size) {
    // One line per kind of bad frame, not one per frame at 30 fps.
    const uint64_t key = (uint64_t(uint32_t(width)) << 40) ^ (uint64_t(uint32_t(height)) << 16) ^
                         (uint64_t(uint32_t(format)) << 8) ^ uint64_t(uint32_t(size));
    if (key == m_lastDropKey) return;
    m_lastDropKey = key;
    RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "CameraCaptureEngine drops frame (%s): %dx%d format %d, %d bytes",
                 why, width, height, format, size);
}

void CameraCaptureEngine::onNewFrame(unsigned char* data, int size, int width, int height,
                                     int rotation, uint64_t timestampMs, int format) {
    if (!m_sink.load()) return;
    // Counted before the checks, so frames dropped below still enter the reported rate.
    m_frames += 1;
    m_frameStart = MediaClock::wallMs();
    if (!data || size < 0 || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        dropped("bad size", width, height, format, size);
        return;
    }
    const size_t need = frameBytes(format, width, height);
    // The size was checked to be non-negative above, so the cast keeps its value. A longer buffer
    // is accepted; a shorter one would make the plane reads run past its end.
    if (need > size_t(size)) {
        dropped("short", width, height, format, size);
        return;
    }
    const int targetW = static_cast<int>(m_config.width);
    const int targetH = static_cast<int>(m_config.height);
    // Compared as unsigned values, so a configured side too large for an int is refused here as
    // well, before targetW and targetH are used.
    if (m_config.width == 0 || m_config.height == 0 || m_config.width > uint32_t(kMaxSide) ||
        m_config.height > uint32_t(kMaxSide)) {
        dropped("no target size", width, height, format, size);
        return;
    }

    const uint8_t* frame = data;
    int frameSize = size;
    // Packed formats are unpacked first because the crop path has no direct crop for them. As a
    // result they reach the sink as format 2 even when their size already matches, while NV21 and
    // NV12 frames of matching size go out as they came.
    if (format == 4 || format == 6) {
        if (!convert2I420(data, width, height, format)) {
            dropped("conversion", width, height, format, size);
            return;
        }
        frame = m_converted.data;
        frameSize = static_cast<int>(i420Bytes(width, height));
        format = 2;
    }

    // Fit mode takes the orientation from the landscape setting and not from the configured order:
    // 720x1280 with landscape 1 gives a 1280x720 target. Crop mode below uses the order as
    // configured.
    if (m_config.fitXY != 0) {
        const int larger = std::max(targetW, targetH), smaller = std::min(targetW, targetH);
        const int tw = m_config.landscape == 1 ? larger : smaller;
        const int th = m_config.landscape == 1 ? smaller : larger;
        if (width == tw && height == th) {
            doCallbackData(const_cast<uint8_t*>(frame), frameSize, width, height, rotation,
                           timestampMs, format);
        } else {
            doFitXYMode(frame, width, height, rotation, timestampMs, format, tw, th);
        }
        return;
    }
    if (width == targetW && height == targetH) {
        doCallbackData(const_cast<uint8_t*>(frame), frameSize, width, height, rotation, timestampMs,
                       format);
    } else {
        doCorpMode(frame, frameSize, width, height, rotation, timestampMs, format);
    }
}

// Leaves the picture in m_converted at its own size. The caller must have checked that data holds
// frameBytes for this format. Format 1 is refused.
bool CameraCaptureEngine::convert2I420(const uint8_t* data, int width, int height, int format) {
    // onNewFrame may already have converted the frame into this buffer; without this test the
    // buffer would be copied onto itself.
    if (format == 2 && data == m_converted.data) return true;  // already here
    if (format != 2 && format != 3 && format != 4 && format != 5 && format != 6) return false;
    if (!m_converted.ensure(i420Bytes(width, height))) return false;
    const Planes out = planesOf(m_converted.data, width, height);
    const int cw = chromaSide(width), ch = chromaSide(height);
    // Used only by the planar cases 2, 3 and 5, where chroma starts right after the luma.
    const uint8_t* chroma = data + size_t(width) * height;
    switch (format) {
    case 2:
        return libyuv::I420Copy(data, width, chroma, cw, chroma + size_t(cw) * ch, cw, out.y,
                                out.strideY, out.u, out.strideUV, out.v, out.strideUV, width,
                                height) == 0;
    case 3:
        // U and V alternate within one plane here, so a chroma row is twice as long as in I420.
        return libyuv::NV21ToI420(data, width, chroma, cw * 2, out.y, out.strideY, out.u,
                                  out.strideUV, out.v, out.strideUV, width, height) == 0;
    case 4:
        // libyuv's RGB24 means B, G, R in memory. The positive height keeps the row order, so a
        // bottom-up frame stays bottom-up and the rotation passed along remains valid.
        return libyuv::RGB24ToI420(data, width * 3, out.y, out.strideY, out.u, out.strideUV,
                                   out.v, out.strideUV, width, height) == 0;
    case 5:
        return libyuv::NV12ToI420(data, width, chroma, cw * 2, out.y, out.strideY, out.u,
                                  out.strideUV, out.v, out.strideUV, width, height) == 0;
    default:  // 6
        return libyuv::YUY2ToI420(data, cw * 4, out.y, out.strideY, out.u, out.strideUV, out.v,
                                  out.strideUV, width, height) == 0;
    }
}

// Fills the target completely and cuts off the surplus around the centre. A frame short on either
// side is first scaled up to cover the target; one large enough is cropped without scaling, so
// only its middle part is seen. onNewFrame has already checked that the target is neither zero nor
// too large.
void CameraCaptureEngine::doCorpMode(const uint8_t* data, int size, int width, int height,
                                     int rotation, uint64_t timestampMs, int format) {
    const int W = static_cast<int>(m_config.width), H = static_cast<int>(m_config.height);
    if (!m_output.ensure(i420Bytes(W, H))) return;
    const Planes out = planesOf(m_output.data, W, H);

    if (width < W || height < H) {
        if (!convert2I420(data, width, height, format)) {
            dropped("conversion", width, height, format, size);
            return;
        }
        bool noScaling = false;
        if (m_resizeWidth == 0 || m_resizeHeight == 0) {
            int rw = 0, rh = 0;
            calculateResizeWH(width, height, W, H, &rw, &rh);
            // Single-precision truncation may land a pixel short of the
            // target; the crop below must never start left of or above it.
            rw = std::max(rw, W);
            rh = std::max(rh, H);
            // An 8192x1 frame for a 320x240 target would need a width of 240 x 8192 = 1966080.
            // Returning before the size is stored lets the next frame work it out afresh.
            if (rw > kMaxResizeSide || rh > kMaxResizeSide) {
                dropped("covering size too large", width, height, format, size);
                return;
            }
            m_resizeWidth = rw;
            m_resizeHeight = rh;
            noScaling = rw == width && rh == height;
        }
        const uint8_t* from = m_converted.data;
        int fromW = width, fromH = height;
        if (!noScaling) {
            if (!m_scaled.ensure(i420Bytes(m_resizeWidth, m_resizeHeight))) return;
            const Planes src = planesOf(m_converted.data, width, height);
            const Planes dst = planesOf(m_scaled.data, m_resizeWidth, m_resizeHeight);
            libyuv::I420Scale(src.y, src.strideY, src.u, src.strideUV, src.v, src.strideUV, width,
                              height, dst.y, dst.strideY, dst.u, dst.strideUV, dst.v,
                              dst.strideUV, m_resizeWidth, m_resizeHeight, libyuv::kFilterBox);
            from = m_scaled.data;
            fromW = m_resizeWidth;
            fromH = m_resizeHeight;
        }
        const Planes src = planesOf(const_cast<uint8_t*>(from), fromW, fromH);
        // The surplus is split evenly between both sides, and the chroma offset is half the luma
        // one. With 640x480 scaled to 1280x960 for a 1280x720 target, rowA is 120 and chroma
        // starts at row 60.
        const int rowA = (fromH - H) >> 1, colB = (fromW - W) >> 1;
        const size_t chromaOffset = size_t(src.strideUV) * (rowA / 2) + colB / 2;
        libyuv::I420Copy(src.y + size_t(fromW) * rowA + colB, src.strideY, src.u + chromaOffset,
                         src.strideUV, src.v + chromaOffset, src.strideUV, out.y, out.strideY,
                         out.u, out.strideUV, out.v, out.strideUV, W, H);
    } else if (format == 2) {
        const Planes src = planesOf(const_cast<uint8_t*>(data), width, height);
        // Cropping 1280x720 to 640x480 starts luma at row 120, column 320 and chroma at row 60,
        // column 160; the shift by 2 halves once for centring and once for the chroma resolution.
        const size_t lumaOffset = size_t(width) * ((height - H) >> 1) + ((width - W) >> 1);
        const size_t chromaOffset = size_t(src.strideUV) * ((height - H) >> 2) + ((width - W) >> 2);
        libyuv::I420Copy(src.y + lumaOffset, src.strideY, src.u + chromaOffset, src.strideUV,
                         src.v + chromaOffset, src.strideUV, out.y, out.strideY, out.u,
                         out.strideUV, out.v, out.strideUV, W, H);
    } else if (format == 3 || format == 5) {
        // Crops and separates the interleaved chroma in one pass, straight into m_output, so no
        // intermediate I420 copy of the full frame is needed.
        if (libyuv::ConvertToI420(data, size_t(size), out.y, out.strideY, out.u, out.strideUV,
                                  out.v, out.strideUV, (width - W) >> 1, (height - H) >> 1, width,
                                  height, W, H, libyuv::kRotate0,
                                  format == 3 ? libyuv::FOURCC_NV21 : libyuv::FOURCC_NV12) != 0) {
            dropped("crop", width, height, format, size);
            return;
        }
    } else {
        dropped("format without crop", width, height, format, size);
        return;
    }
    doCallbackData(m_output.data, static_cast<int>(i420Bytes(W, H)), W, H, rotation, timestampMs,
                   2);
}

// Shows the whole picture, centred on black. The canvas is painted anew for each frame, since
// m_output is reused and starts uninitialised; the picture is then copied over its middle.
void CameraCaptureEngine::doFitXYMode(const uint8_t* data, int width, int height, int rotation,
                                      uint64_t timestampMs, int format, int tw, int th) {
    if (!m_output.ensure(i420Bytes(tw, th))) return;
    const Planes out = planesOf(m_output.data, tw, th);
    std::memset(m_output.data, 0, size_t(tw) * th);
    // Zero luma with chroma at the neutral 128 is black; zero chroma would give green bars. The
    // length covers U and V together because m_output.size is exactly the I420 size.
    std::memset(out.u, 128, m_output.size - size_t(tw) * th);

    if (!convert2I420(data, width, height, format)) {
        dropped("conversion", width, height, format, 0);
        return;
    }
    bool noScaling = false;
    if (m_resizeWidth == 0 || m_resizeHeight == 0) {
        int rw = 0, rh = 0;
        CalculateFitXYResizeRect(width, height, tw, th, &rw, &rh);
        // Single-precision arithmetic could land above the target, and a picture larger than the
        // canvas would be written outside it.
        rw = std::min(rw, tw);
        rh = std::min(rh, th);
        // For example, 8192x1 into 320x240 gives a height of 320 / 8192, which truncates to 0.
        if (rw <= 0 || rh <= 0) {
            // A sliver of a frame fits as nothing.
            dropped("fitted size empty", width, height, format, 0);
            return;
        }
        m_resizeWidth = rw;
        m_resizeHeight = rh;
        noScaling = rw == width && rh == height;
    }
    // A size kept from an earlier set-up of another target can't be placed.
    if (m_resizeWidth > tw || m_resizeHeight > th) return;
    const uint8_t* from = m_converted.data;
    if (!noScaling) {
        if (!m_scaled.ensure(i420Bytes(m_resizeWidth, m_resizeHeight))) return;
        const Planes src = planesOf(m_converted.data, width, height);
        const Planes dst = planesOf(m_scaled.data, m_resizeWidth, m_resizeHeight);
        libyuv::I420Scale(src.y, src.strideY, src.u, src.strideUV, src.v, src.strideUV, width,
                          height, dst.y, dst.strideY, dst.u, dst.strideUV, dst.v, dst.strideUV,
                          m_resizeWidth, m_resizeHeight, libyuv::kFilterBox);
        from = m_scaled.data;
    }
    const int rw = m_resizeWidth, rh = m_resizeHeight;
    const Planes src = planesOf(const_cast<uint8_t*>(from), rw, rh);
    // Offsets into the canvas, not into the source. 1280x720 into 640x480 is scaled to 640x360, so
    // luma starts at row 60 and chroma at row 30, with bars of 60 rows above and below.
    const size_t lumaOffset = size_t(tw) * ((th - rh) >> 1) + ((tw - rw) >> 1);
    const size_t chromaOffset = size_t(out.strideUV) * ((th - rh) >> 2) + ((tw - rw) >> 2);
    libyuv::I420Copy(src.y, src.strideY, src.u, src.strideUV, src.v, src.strideUV,
                     out.y + lumaOffset, out.strideY, out.u + chromaOffset, out.strideUV,
                     out.v + chromaOffset, out.strideUV, rw, rh);
    doCallbackData(m_output.data, static_cast<int>(i420Bytes(tw, th)), tw, th, rotation,
                   timestampMs, 2);
}

// Runs the sink on the capture thread, so a slow sink holds up the next frame. The engine's own
// buffers are overwritten by later frames, so a sink that keeps the picture must copy it.
void CameraCaptureEngine::doCallbackData(uint8_t* data, int size, int width, int height,
                                         int rotation, uint64_t timestampMs, int format) {
    // Loaded once, so the test and the call use the same pointer.
    IVideoCaptureCallback* sink = m_sink.load();
    if (sink) sink->onNewFrame(data, size, width, height, rotation, timestampMs, format);
    onCaptureStop();
}

// Runs after the sink has returned, so the measured cost includes the sink's own time as well as
// conversion and scaling. A window can close only on a delivered frame; while all frames are
// dropped nothing is reported.
void CameraCaptureEngine::onCaptureStop() {
    const uint64_t now = MediaClock::wallMs();
    m_costSum += static_cast<uint32_t>(now - m_frameStart);
    if (m_windowStart == 0) m_windowStart = now;
    // The test for zero frames also protects the division below.
    if (m_frames == 0 || now - m_windowStart < 2000) return;
    m_windowStart = now;
    const uint32_t average = m_costSum / static_cast<uint32_t>(m_frames);
    // The window is taken as two seconds whatever its real length.
    m_statistics.setInteger("CVFps", m_frames / 2);
    m_statistics.setInteger("CVPFps", m_frames / 2);
    m_statistics.setInteger("CVPCost", average);
    m_statistics.setInteger("CVCost", average);
    m_statistics.setInteger("CVType", 0);
    // exchange returns the previous value, so of several engines reporting at once only one
    // registers the slot, and it does so before its own report.
    if (!g_vcaptureRegistered.exchange(true)) {
        RV::ReportCenter::instance().registerEventSlot(&g_slotVCapture);
    }
    RV::ReportCenter::instance().report(&g_slotVCapture, m_statistics);
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "video capture tracker: %s",
                 m_statistics.toString().c_str());
    m_frames = 0;
    m_costSum = 0;
}

}  // namespace RVMediaLibrary

using namespace RVMediaLibrary;

// The sink ignores its frames, so the run shows its results through the log and the statistics.
// The configuration is packed first in order to go through the same parsing as a real set-up.
extern "C" void TestCameraCaptureEngine() {
    class IVideoCaptureCallbackImpl : public IVideoCaptureCallback {
    public:
        void onNewFrame(unsigned char*, int, int, int, int, uint64_t, int) override {}
    };
    CameraCaptureEngine engine;
    IVideoCaptureCallbackImpl callback;
    CaptureConfig config;
    config.width = 320;
    config.height = 240;
    config.fps = 30;
    config.landscape = 1;
    rvtransfer::mediaSox::BlockBuffer buffer;
    rvtransfer::mediaSox::Pack pack(buffer);
    config.marshal(pack);
    engine.setupDevice(&callback, "KS2A418", pack.data(), static_cast<int>(pack.size()));
    RV::SystemUtil::sleep(300 * 1000);
    // Needed before the end of the scope: callback is declared after engine and is destroyed
    // first, while a running camera would still call it.
    engine.stop();
}
