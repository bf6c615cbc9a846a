/*
 * Grabs the top-left of the screen and turns it into a paced stream of I420 frames. setupDevice
 * stores the size, rate and callback and starts the thread; its loop compares the frames delivered
 * in the current one-second window with those due, sleeps when ahead, and otherwise grabs,
 * converts and calls back. The settings are plain fields, kept from racing because they change
 * only while no loop runs.
 */
#include "avconduit/capture/screen_capture.h"

#include <libyuv.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "avconduit/capture/capture_timing.h"
#include "avconduit/common/media_clock.h"
#include "keelbase/log.h"
#include "keelbase/system_util.h"
#include "platform/capture/x11_screen_grab.h"

namespace RVMediaLibrary {

namespace {
constexpr const char* kTag = "RV_MEDIA";
}

DXGICapture::DXGICapture() : m_grab(std::make_unique<vlplatform::X11ScreenGrab>()) {
    std::string error;
    if (!m_grab->open(kScreenCaptureWidth, kScreenCaptureHeight, std::string(), &error)) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "screen capture unavailable: %s", error.c_str());
        // A null m_grab is the one mark of a missing display: hasDisplay and CaptureRgb32 both
        // test it, so a grabber that failed to open must not stay.
        m_grab.reset();
    }
}

DXGICapture::~DXGICapture() = default;

bool DXGICapture::hasDisplay() const { return m_grab != nullptr; }

bool DXGICapture::CaptureRgb32(unsigned char* buffer, int length) {
    if (!m_grab) {
        // No display: wait as a still screen does, so a loop around us does
        // not spin a core.
        CaptureTiming::sleepMs(kScreenChangeWaitMs);
        return false;
    }
    if (!buffer || length <= 0) return false;
    const uint64_t start = RV::SystemUtil::getCPUTime();
    vlplatform::X11ScreenGrab::Result result;
    if (length >= kScreenCaptureBytes) {
        result = m_grab->grab(buffer, size_t(length), kScreenChangeWaitMs);
    } else {
        // The grab is made at full size here, so a shorter buffer gets a prefix of it through a
        // copy: a length of 2560 yields just the first row of 640 pixels. Without a Frame result
        // the caller's buffer is left as it was.
        std::vector<uint8_t> whole(kScreenCaptureBytes);
        result = m_grab->grab(whole.data(), whole.size(), kScreenChangeWaitMs);
        if (result == vlplatform::X11ScreenGrab::Result::Frame) {
            std::memcpy(buffer, whole.data(), size_t(length));
        }
    }
    if (result == vlplatform::X11ScreenGrab::Result::Timeout) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "AcquireNextFrame TimeOut");
        return false;
    }
    if (result != vlplatform::X11ScreenGrab::Result::Frame) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "AcquireNextFrame faile");
        // A connection that broke fails at once every time: wait as a still
        // screen does, so the loop neither spins nor floods the log.
        CaptureTiming::sleepMs(kScreenChangeWaitMs);
        return false;
    }
    const unsigned long long cost = RV::SystemUtil::getCPUTime() - start;
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "AcquireNextFrame Successful cost: %llu", cost);
    std::printf("AcquireNextFrame Successful cost:%llu\n", cost);
    return true;
}

DXGICapture2::DXGICapture2() = default;
DXGICapture2::~DXGICapture2() = default;
bool DXGICapture2::CaptureRgb32(unsigned char*, int) { return false; }

PCScreenCapture::PCScreenCapture() = default;

PCScreenCapture::~PCScreenCapture() {
    // The loop runs on this object, so it has to be joined before the members it uses are
    // destroyed.
    m_running = false;
    m_thread.waitForStop();
}

int PCScreenCapture::setupDevice(IVideoCaptureCallback* callback, const char* /*name*/,
                                 int /*option*/, int width, int height, int fps) {
    // The conversion reads inside the 640 x 480 grab only, and the pacing
    // divides by fps.
    if (fps < 1 || width <= 0 || height <= 0 || width > kScreenCaptureWidth ||
        height > kScreenCaptureHeight) {
        RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "screen setupDevice refused: %dx%d at %d fps",
                     width, height, fps);
        return -1;
    }
    // Joins the old loop before the fields below are rewritten, because run reads them without a
    // lock.
    if (m_running.load()) stop();
    m_width = width;
    m_height = height;
    m_fps = fps;
    m_callback = callback;
    // Set before the thread starts; otherwise the loop could find false at its first check and end
    // at once.
    m_running.exchange(true);
    m_thread.start(this, &PCScreenCapture::run, "video_capture", RV::THREAD_PRIORITY_NORMAL_LEVEL);
    return 0;
}

void PCScreenCapture::stop() {
    m_running = false;
    m_thread.waitForStop();
}

void PCScreenCapture::run() {
    uint64_t windowStart = MediaClock::monotonicMs();
    int count = 0;
    m_capture = std::make_unique<DXGICapture>();
    const int w = m_width, h = m_height, fps = m_fps;
    // Chroma sizes round up so that odd sizes keep their last column and row: 5 x 3 gives two 3 x
    // 2 planes, and a buffer of 15 + 12 = 27 bytes.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> argb(kScreenCaptureBytes);
    std::vector<uint8_t> i420(size_t(w) * h + size_t(2) * cw * ch);
    uint8_t* y = i420.data();
    uint8_t* u = y + size_t(w) * h;
    uint8_t* v = u + size_t(cw) * ch;
    while (m_running.load()) {
        const uint64_t now = MediaClock::monotonicMs();
        // Starting the count afresh each second drops any backlog, so a slow stretch isn't
        // followed by a long burst of catch-up frames.
        if (now - windowStart >= 1000) {
            windowStart = now;
            count = 0;
        }
        // Frames due so far in this window. At 15 fps and 200 ms that is 3: a count of 3 may grab,
        // while a count of 4 is ahead and waits for 4 * 1000 / 15 = 266 ms.
        const int due = static_cast<int>(
            static_cast<double>(static_cast<int64_t>(now - windowStart) * fps) / 1000.0);
        if (count > due) {
            const int64_t wait =
                static_cast<int64_t>(windowStart) + count * 1000 / fps - static_cast<int64_t>(now);
            // Sleeps to 1 ms short of the target, then in 1 ms steps until due catches up; in the
            // example above, 65 ms first. The floor of 1 keeps a zero or negative wait from
            // becoming a huge unsigned sleep.
            CaptureTiming::sleepMs(wait < 2 ? 1 : static_cast<uint32_t>(wait - 1));
            continue;
        }
        // Wall time taken before the grab, so it can precede the picture by the time spent waiting
        // for a change. Pacing uses the monotonic clock and isn't disturbed when wall time is set.
        const uint64_t timestamp = MediaClock::wallMs();
        // An unchanged screen adds nothing to count, so the next change is grabbed without a
        // pacing delay.
        if (!m_capture->CaptureRgb32(argb.data(), kScreenCaptureBytes)) continue;
        // libyuv's ARGB is B, G, R, A in memory, as the grab delivers it. The source size gives
        // the row stride, while w and h crop from the top-left corner without scaling.
        libyuv::ConvertToI420(argb.data(), argb.size(), y, w, u, cw, v, cw, 0, 0,
                              kScreenCaptureWidth, kScreenCaptureHeight, w, h, libyuv::kRotate0,
                              libyuv::FOURCC_ARGB);
        count += 1;
        if (m_callback) {
            // The pointer leads into the loop's own buffer, which the next frame overwrites, so a
            // callback must copy what it wants to keep.
            m_callback->onNewFrame(i420.data(), static_cast<int>(i420.size()), w, h, 0, timestamp,
                                   2);
        }
    }
}

void YUVTest::CaptureARGBToI420(const uint8_t* src, int /*srcStride*/, uint8_t* y, int yStride,
                                uint8_t* u, int uStride, uint8_t* v, int vStride, int width,
                                int height) {
    // Rows are read as tightly packed, 4 bytes a pixel, so padded rows have to be packed by the
    // caller first.
    libyuv::ARGBToI420(src, width * 4, y, yStride, u, uStride, v, vStride, width, height);
}

}  // namespace RVMediaLibrary

extern "C" void CaptureARGBToI420(const uint8_t* src, int srcStride, uint8_t* y, int yStride,
                                  uint8_t* u, int uStride, uint8_t* v, int vStride, int width,
                                  int height) {
    RVMediaLibrary::YUVTest().CaptureARGBToI420(src, srcStride, y, yStride, u, uStride, v, vStride,
                                                width, height);
}
