// The configurable camera source: opens a camera through
// WindowsCameraCapture, brings each frame to the configured size as I420 by
// cropping (crop mode) or by scaling into black bars (fit-XY mode), hands it
// to its sink, and reports "VCapture" statistics every two seconds.
//
// I420 buffers hold Y (w x h), then U and V of ((w+1)/2) x ((h+1)/2) each,
// strides w and (w+1)/2: for even sizes the classic w x h x 3 / 2 layout;
// odd sizes get their rounded-up chroma instead of overrunning it.
//
// Threads: setupDevice, stop and the destructor take m_lock; onNewFrame and
// everything it calls run on the camera's "video_capture" thread without the
// lock (stop joins that thread inside the camera's stop before it clears the
// sink, so no frame is handed over after stop returns). The sink pointer is
// atomic; buffers, resize size and statistics belong to the capture thread
// between a set-up and the next stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "avconduit/avconduit_export.h"
#include "avconduit/capture/camera_capture.h"
#include "avconduit/capture/capture_config.h"
#include "keelbase/bundle.h"

namespace RVMediaLibrary {

class AVCONDUIT_API CameraCaptureEngine : public CameraCapture, public IVideoCaptureCallback {
public:
    CameraCaptureEngine();
    ~CameraCaptureEngine() override;

    // 0 once the camera was asked to open (whether it did or not); -1 for a
    // null or short configuration.
    int setupDevice(IVideoCaptureCallback* callback, const char* deviceName, const char* config,
                    int configLength) override;
    int setupDevice(IVideoCaptureCallback* callback, const char* deviceName, int option, int width,
                    int height, int fps) override;
    void stop() override;

    void onNewFrame(unsigned char* data, int size, int width, int height, int rotation,
                    uint64_t timestampMs, int format) override;

    // The covering size (crop mode) and the fitting size (fit-XY mode).
    static void calculateResizeWH(int srcW, int srcH, int dstW, int dstH, int* resizeW,
                                  int* resizeH);
    static void CalculateFitXYResizeRect(int srcW, int srcH, int dstW, int dstH, int* resizeW,
                                         int* resizeH);

    // Bytes a frame of this size and raw format must have; 0 for a format
    // without a known layout.
    static size_t frameBytes(int format, int width, int height);

private:
    struct Buffer {
        uint8_t* data = nullptr;
        size_t size = 0;
        bool ensure(size_t bytes);
        ~Buffer();
    };

    bool convert2I420(const uint8_t* data, int width, int height, int format);
    void doCorpMode(const uint8_t* data, int size, int width, int height, int rotation,
                    uint64_t timestampMs, int format);
    void doFitXYMode(const uint8_t* data, int width, int height, int rotation,
                     uint64_t timestampMs, int format, int tw, int th);
    void doCallbackData(uint8_t* data, int size, int width, int height, int rotation,
                        uint64_t timestampMs, int format);
    void onCaptureStop();
    void dropped(const char* why, int width, int height, int format, int size);
    void stopCamera();

    std::unique_ptr<WindowsCameraCapture> m_camera;
    std::atomic<IVideoCaptureCallback*> m_sink{nullptr};
    CaptureConfig m_config;
    std::mutex m_lock;
    int m_resizeWidth = 0;
    int m_resizeHeight = 0;
    Buffer m_output;
    Buffer m_scaled;
    Buffer m_converted;
    int m_frames = 0;
    uint64_t m_windowStart = 0;
    uint32_t m_costSum = 0;
    uint64_t m_frameStart = 0;
    RV::Bundle m_statistics;
    uint64_t m_lastDropKey = 0;  // one log line per kind of bad frame
};

}  // namespace RVMediaLibrary

extern "C" {
// Manual run against a real camera named "KS2A418" (300 s); never in CI.
AVCONDUIT_API void TestCameraCaptureEngine();
}
