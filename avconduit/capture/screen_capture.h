// Screen capture: DXGICapture grabs the first screen's top-left 640 x 480 as
// BGRA (X11 MIT-SHM, only after XDamage reports a change, as desktop
// duplication hands out frames only on change); PCScreenCapture paces grabs
// on its "video_capture" thread and hands the top-left width x height region
// on as I420. DXGICapture2 is the exported variant that never delivers;
// CaptureARGBToI420 and YUVTest are the exported conversion.
//
// Threads: setupDevice and stop run on the owner's thread; the loop, the
// DXGICapture it creates and every onNewFrame run on "video_capture".
// m_running is atomic and stop joins the thread, so no onNewFrame is under
// way once stop has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "avconduit/avconduit_export.h"
#include "avconduit/capture/camera_capture.h"
#include "keelbase/thread.h"

namespace vlplatform {
class X11ScreenGrab;
}

namespace RVMediaLibrary {

constexpr int kScreenCaptureWidth = 640;
constexpr int kScreenCaptureHeight = 480;
constexpr int kScreenCaptureBytes = kScreenCaptureWidth * kScreenCaptureHeight * 4;  // 1,228,800
// How long one grab waits for the screen to change.
constexpr int kScreenChangeWaitMs = 5;

class AVCONDUIT_API DXGICapture {
public:
    DXGICapture();
    ~DXGICapture();
    DXGICapture(const DXGICapture&) = delete;
    DXGICapture& operator=(const DXGICapture&) = delete;
    // Copies the region (B, G, R, A; up to `length` bytes) into `buffer`
    // when the screen changed within the wait; false on a still screen, a
    // failed grab or without a display.
    bool CaptureRgb32(unsigned char* buffer, int length);
    bool hasDisplay() const;

private:
    std::unique_ptr<vlplatform::X11ScreenGrab> m_grab;
};

// Prepares nothing it could deliver: its capture always fails.
class AVCONDUIT_API DXGICapture2 {
public:
    DXGICapture2();
    ~DXGICapture2();
    bool CaptureRgb32(unsigned char* buffer, int length);
};

class AVCONDUIT_API PCScreenCapture : public CameraCapture {
public:
    PCScreenCapture();
    ~PCScreenCapture() override;
    using CameraCapture::setupDevice;
    // 0 when the loop started; -1 for fps below 1 or a size beyond 640 x 480.
    int setupDevice(IVideoCaptureCallback* callback, const char* name, int option, int width,
                    int height, int fps) override;
    void stop() override;

private:
    void run();

    IVideoCaptureCallback* m_callback = nullptr;
    std::atomic<bool> m_running{false};
    RV::Thread m_thread;
    std::unique_ptr<DXGICapture> m_capture;
    int m_width = 0;
    int m_height = 0;
    int m_fps = 0;
};

class AVCONDUIT_API YUVTest {
public:
    void CaptureARGBToI420(const uint8_t* src, int srcStride, uint8_t* y, int yStride, uint8_t* u,
                           int uStride, uint8_t* v, int vStride, int width, int height);
};

}  // namespace RVMediaLibrary

extern "C" {
// libyuv's ARGBToI420 with the source stride 4 x width (srcStride is not used).
AVCONDUIT_API void CaptureARGBToI420(const uint8_t* src, int srcStride, uint8_t* y, int yStride,
                                     uint8_t* u, int uStride, uint8_t* v, int vStride, int width,
                                     int height);
}
