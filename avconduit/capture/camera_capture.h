// Camera capture: the CameraCapture interface, WindowsCameraCapture (the
// camera path of the upload side and of CameraCaptureEngine), the camera
// list, and the second, native-format path that only a manual entry point
// uses.
//
// The device layer is V4L2 (see camera_source.h): frames are BGR24 with the
// bottom row first, as DirectShow's 24-bit RGB, and go out as format 4 with
// rotation 180; the encoder's turn makes them upright and mirrored left to
// right, the way a camera preview shows the user. A device is opened only
// when its name matches a listed capture node byte for byte.
//
// A device that fails while capturing (unplugged, a driver error) or gives
// no frame for CaptureTiming::kFrozenAfterMs is closed and opened again by
// its name until it gives frames or the capture stops: the first attempt
// CaptureTiming::kReopenIntervalMs after its last open, and the wait doubled
// for each further attempt in a row that did not bring frames for longer
// than kFrozenAfterMs, up to CaptureTiming::kMaxReopenIntervalMs (a capture
// card without a signal opens and stays silent for good, or gives one "no
// signal" picture per open). A device that would not open at set-up is not
// retried: as with a camera held elsewhere, no frame comes.
//
// Threads: setupDevice and stop run on the owner's thread (the engine holds
// its lock around them); the loop, the reopening and every onNewFrame run on
// "video_capture". m_running is atomic; stop joins the thread before it
// drops the device, so no onNewFrame is under way once stop has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "avconduit/avconduit_export.h"
#include "avconduit/capture/camera_source.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "keelbase/thread.h"

namespace RVMediaLibrary {

class AVCONDUIT_API CameraCapture {
public:
    CameraCapture() = default;
    CameraCapture(const CameraCapture&) = delete;
    CameraCapture& operator=(const CameraCapture&) = delete;
    virtual ~CameraCapture();
    // Set-up from a packed configuration; this base does nothing and returns 0.
    virtual int setupDevice(IVideoCaptureCallback* callback, const char* deviceName,
                            const char* config, int configLength);
    virtual int setupDevice(IVideoCaptureCallback* callback, const char* deviceName, int option,
                            int width, int height, int fps) = 0;
    virtual void stop() = 0;
};

class AVCONDUIT_API WindowsCameraCapture : public CameraCapture {
public:
    WindowsCameraCapture();
    ~WindowsCameraCapture() override;
    using CameraCapture::setupDevice;
    // 1 when the loop runs (also when the device would not open: then no
    // frame comes); -1 for an unknown name or fps below 1.
    int setupDevice(IVideoCaptureCallback* callback, const char* deviceName, int option, int width,
                    int height, int fps) override;
    void stop() override;

    // Index of the device listed under exactly `name`, -1 when none.
    static int getDeviceIDFromName(const char* name);

private:
    void run();
    // Opens the device listed under m_deviceName again; "video_capture" only.
    // False with `error` set when it is not listed or does not open.
    bool reopen(std::string* error);

    IVideoCaptureCallback* m_callback = nullptr;
    std::atomic<bool> m_running{false};
    RV::Thread m_thread;
    // Null until set-up and after stop; while the loop runs it belongs to
    // "video_capture", which drops and reopens it.
    std::unique_ptr<ICameraSource> m_source;
    std::string m_deviceName;
    int m_deviceIndex = -1;
    int m_width = 0;
    int m_height = 0;
    int m_fps = 0;
};

// Names of the capture devices, in order, at most 20. The C interface joins
// them with ";".
AVCONDUIT_API std::vector<std::string> getCameraList();

// The native-format path: a camera streamed in its own FOURCC, each sample
// converted to I420 by libyuv and handed on as format 2 with rotation 0.
class AVCONDUIT_API CaptureSinkFilter {
public:
    explicit CaptureSinkFilter(IVideoCaptureCallback* callback) : m_callback(callback) {}
    // One sample of the camera. A FOURCC libyuv cannot convert, or a sample
    // too short for its size, leaves the buffer as it was; it is handed on
    // all the same, as the capture module did. A size above 8192 on a side is
    // dropped.
    void onSample(const uint8_t* sample, size_t length, int width, int height, uint32_t fourcc);

private:
    IVideoCaptureCallback* m_callback;
    std::vector<uint8_t> m_i420;
};

class AVCONDUIT_API NativeCameraCapture {
public:
    explicit NativeCameraCapture(IVideoCaptureCallback* callback);
    ~NativeCameraCapture();
    NativeCameraCapture(const NativeCameraCapture&) = delete;
    NativeCameraCapture& operator=(const NativeCameraCapture&) = delete;
    // Opens the listed device `name` and starts "video_capture"; false when
    // the device is unknown, can't be opened, or fps is below 1.
    bool start(const std::string& name, int width, int height, int fps);
    void stop();

private:
    void run();
    CaptureSinkFilter m_sink;
    std::atomic<bool> m_running{false};
    RV::Thread m_thread;
    std::unique_ptr<ICameraSource> m_source;
};

}  // namespace RVMediaLibrary

extern "C" {
// Manual runs against a real camera (300 s each); never in CI.
AVCONDUIT_API void TestWebRtcPCCapture();
}
