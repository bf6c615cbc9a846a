#include "avconduit/capture/camera_capture.h"

#include <libyuv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "avconduit/capture/capture_timing.h"
#include "avconduit/common/media_clock.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

constexpr const char* kTag = "RV_MEDIA";
constexpr int kMaxSide = 8192;
// Bottom-up rows turned by 180 are upright and mirrored: the selfie view the
// far end expects of a camera.
constexpr int kBottomUpRotation = 180;

// A no-op sink for the manual entry points.
class IVideoCaptureCallbackImpl : public IVideoCaptureCallback {
public:
    void onNewFrame(unsigned char*, int, int, int, int, uint64_t, int) override {}
};

}  // namespace

CameraCapture::~CameraCapture() = default;

int CameraCapture::setupDevice(IVideoCaptureCallback*, const char*, const char*, int) { return 0; }

std::vector<std::string> getCameraList() {
    return cameraBackend().listDevices(kMaxCameraDevices);
}

int WindowsCameraCapture::getDeviceIDFromName(const char* name) {
    const std::vector<std::string> names = cameraBackend().listDevices(kMaxCameraDevices);
    if (names.empty()) return -1;
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "***** setupDevice name %s ", name ? name : "");
    if (name) {
        // Only listed devices can match: an empty slot never stands for a device.
        for (size_t i = 0; i < names.size(); ++i) {
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "\n***** setupDevice deviceNames[%d] %s ",
                         static_cast<int>(i), names[i].c_str());
            if (names[i] == name) return static_cast<int>(i);
        }
    }
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "***** setupDevice getDeviceIDFromName < 0 ");
    return -1;
}

WindowsCameraCapture::WindowsCameraCapture() = default;

WindowsCameraCapture::~WindowsCameraCapture() {
    // Owners call stop first; this only makes sure no thread outlives us.
    m_running = false;
    m_thread.waitForStop();
}

int WindowsCameraCapture::setupDevice(IVideoCaptureCallback* callback, const char* deviceName,
                                      int /*option*/, int width, int height, int fps) {
    // A second set-up on a running object would start the thread twice.
    if (m_running.load()) stop();
    m_width = width;
    m_height = height;
    m_fps = fps;
    std::printf("setupDevice\n");
    std::fflush(stdout);
    if (fps < 1 || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        // The pacing divides by fps.
        RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "setupDevice refused: %dx%d at %d fps", width,
                     height, fps);
        return -1;
    }
    const int index = getDeviceIDFromName(deviceName);
    if (index < 0) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "\n***** setupDevice deviceID < 0 \n");
        return -1;
    }
    m_deviceIndex = index;
    m_deviceName = deviceName;
    std::string error;
    m_source = cameraBackend().open(index, deviceName, width, height, fps, false, &error);
    if (!m_source) {
        // As with a camera held elsewhere: the loop runs and no frame comes.
        RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "setupDevice: device %d not opened: %s", index,
                     error.c_str());
    }
    m_callback = callback;
    m_running.exchange(true);
    m_thread.start(this, &WindowsCameraCapture::run, "video_capture",
                   RV::THREAD_PRIORITY_NORMAL_LEVEL);
    return 1;
}

void WindowsCameraCapture::stop() {
    m_running = false;
    m_thread.waitForStop();
    m_source.reset();
}

namespace {

// The wait between opens after `streak` attempts in a row without a frame:
// kReopenIntervalMs after the first, doubled for each further one, at most
// kMaxReopenIntervalMs.
int reopenWaitMs(int streak) {
    int64_t wait = CaptureTiming::kReopenIntervalMs;
    for (int i = 1; i < streak && wait < CaptureTiming::kMaxReopenIntervalMs; ++i) wait *= 2;
    return static_cast<int>(std::min<int64_t>(wait, CaptureTiming::kMaxReopenIntervalMs));
}

}  // namespace

void WindowsCameraCapture::run() {
    std::vector<uint8_t> buffer;
    uint64_t windowStart = MediaClock::monotonicMs();
    int count = 0;
    const int fps = m_fps;
    // Only a device that was open and then failed or froze is opened again:
    // one that would not open at set-up delivers nothing, as a camera held
    // elsewhere. An attempt comes reopenWaitMs(streak) after the last open,
    // where the streak counts the losses and refused opens since frames last
    // flowed for longer than kFrozenAfterMs: a device that fails right after
    // each open is not opened in a loop, and one that opens but never gives
    // a frame, or one frame per open (a capture card without a signal and
    // its "no signal" picture), is opened ever more rarely instead of every
    // kFrozenAfterMs for good.
    // The log names the first failure of a streak, each longer wait and the
    // end of the streak, never each attempt.
    bool lost = false;
    int streak = 0;
    int attempts = 0;  // opens tried since the streak began
    uint64_t lastOpenMs = windowStart;
    uint64_t lastFrameMs = windowStart;
    // The first frame since the device was last opened, while frames have
    // flowed since without a loss.
    bool flowing = false;
    uint64_t flowingSinceMs = windowStart;
    // One more attempt without a frame; `what` says how it went.
    auto fruitless = [&](const char* what) {
        streak += 1;
        const int waitMs = reopenWaitMs(streak);
        if (streak == 1) {
            RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "camera %d (%s) %s, reopening", m_deviceIndex,
                         m_deviceName.c_str(), what);
        } else if (waitMs != reopenWaitMs(streak - 1)) {
            RV::Log::log(kTag, RV::LOG_LEVEL_WARN,
                         "camera %d (%s) %s; no frame since %d attempt(s), now opening it at most "
                         "every %d ms",
                         m_deviceIndex, m_deviceName.c_str(), what, attempts, waitMs);
        }
    };
    auto drop = [&](const char* what) {
        m_source.reset();
        lost = true;
        flowing = false;
        fruitless(what);
    };
    while (m_running.load()) {
        try {
            const uint64_t now = MediaClock::monotonicMs();
            if (now - windowStart >= 1000) {
                windowStart = now;
                count = 0;
            }
            const int due = static_cast<int>(
                static_cast<double>(static_cast<int64_t>(now - windowStart) * fps) / 1000.0);
            if (count > due) {
                // Ahead of the rate: sleep until one millisecond before the next is due.
                const int64_t wait = static_cast<int64_t>(windowStart) + count * 1000 / fps -
                                     static_cast<int64_t>(now);
                CaptureTiming::sleepMs(wait < 2 ? 1 : static_cast<uint32_t>(wait - 1));
                continue;
            }
            if (!m_source) {
                if (lost && now - lastOpenMs >= static_cast<uint64_t>(reopenWaitMs(streak))) {
                    lastOpenMs = now;
                    attempts += 1;
                    std::string error;
                    if (reopen(&error)) {
                        lost = false;
                        lastFrameMs = MediaClock::monotonicMs();
                    } else {
                        fruitless(("not reopened: " + error).c_str());
                    }
                    continue;
                }
                CaptureTiming::sleepMs(CaptureTiming::kIdleRestMs);
                continue;
            }
            switch (m_source->waitFrame(buffer, CaptureTiming::kDeviceWaitMs)) {
            case ICameraSource::Wait::Frame: {
                count += 1;
                lastFrameMs = MediaClock::monotonicMs();
                if (!flowing) {
                    flowing = true;
                    flowingSinceMs = lastFrameMs;
                }
                // A frame or two per open does not end the streak: only
                // frames that flow for longer than it takes to call the
                // device frozen.
                const uint64_t flowedMs = lastFrameMs - flowingSinceMs;
                if (streak > 0 && flowedMs > static_cast<uint64_t>(CaptureTiming::kFrozenAfterMs)) {
                    RV::Log::log(kTag, RV::LOG_LEVEL_INFO,
                                 "camera %d (%s) gives frames again after %d attempt(s)",
                                 m_deviceIndex, m_deviceName.c_str(), attempts);
                    streak = 0;
                    attempts = 0;
                }
                const int w = m_source->width(), h = m_source->height();
                if (m_callback) {
                    m_callback->onNewFrame(buffer.data(), static_cast<int>(buffer.size()), w, h,
                                           kBottomUpRotation, MediaClock::wallMs(),
                                           m_source->format());
                }
                break;
            }
            case ICameraSource::Wait::Timeout: {
                const uint64_t silentMs = MediaClock::monotonicMs() - lastFrameMs;
                if (silentMs >= CaptureTiming::kFrozenAfterMs) {
                    // A stalled driver, a camera that hung or a capture card
                    // without a signal: only a new open brings frames back.
                    drop(("froze: no frame for " + std::to_string(silentMs) + " ms").c_str());
                }
                break;
            }
            case ICameraSource::Wait::Failed:
                // Unplugged or failed: the device is closed so that it can be
                // opened again once it is back.
                drop("failed");
                break;
            }
        } catch (const std::exception& e) {
            RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, "video_capture: %s", e.what());
            CaptureTiming::sleepMs(CaptureTiming::kIdleRestMs);
        }
    }
}

bool WindowsCameraCapture::reopen(std::string* error) {
    // Found by name again: a camera plugged back in may be listed elsewhere.
    const std::vector<std::string> names = cameraBackend().listDevices(kMaxCameraDevices);
    const auto listed = std::find(names.begin(), names.end(), m_deviceName);
    if (listed == names.end()) {
        *error = "not listed";
        return false;
    }
    const int index = static_cast<int>(listed - names.begin());
    m_source = cameraBackend().open(index, m_deviceName, m_width, m_height, m_fps, false, error);
    if (!m_source) return false;
    m_deviceIndex = index;
    return true;
}

void CaptureSinkFilter::onSample(const uint8_t* sample, size_t length, int width, int height,
                                 uint32_t fourcc) {
    if (!m_callback || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return;
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const size_t size = size_t(width) * height + size_t(2) * cw * ch;
    if (m_i420.size() != size) m_i420.assign(size, 0);
    uint8_t* y = m_i420.data();
    uint8_t* u = y + size_t(width) * height;
    uint8_t* v = u + size_t(cw) * ch;
    // libyuv checks the sample size against the FOURCC's needs; its result,
    // as the capture module's, does not stop the hand-over.
    libyuv::ConvertToI420(sample, length, y, width, u, cw, v, cw, 0, 0, width, height, width,
                          height, libyuv::kRotate0, fourcc);
    m_callback->onNewFrame(m_i420.data(), static_cast<int>(size), width, height, 0,
                           MediaClock::wallMs(), 2);
}

NativeCameraCapture::NativeCameraCapture(IVideoCaptureCallback* callback) : m_sink(callback) {}

NativeCameraCapture::~NativeCameraCapture() { stop(); }

bool NativeCameraCapture::start(const std::string& name, int width, int height, int fps) {
    stop();
    if (fps < 1) return false;
    const int index = WindowsCameraCapture::getDeviceIDFromName(name.c_str());
    if (index < 0) return false;
    std::string error;
    m_source = cameraBackend().open(index, name, width, height, fps, true, &error);
    if (!m_source) {
        RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "native capture of %s not opened: %s",
                     name.c_str(), error.c_str());
        return false;
    }
    m_running = true;
    m_thread.start(this, &NativeCameraCapture::run, "video_capture",
                   RV::THREAD_PRIORITY_NORMAL_LEVEL);
    return true;
}

void NativeCameraCapture::stop() {
    m_running = false;
    m_thread.waitForStop();
    m_source.reset();
}

void NativeCameraCapture::run() {
    std::vector<uint8_t> buffer;
    while (m_running.load()) {
        const auto r = m_source->waitFrame(buffer, CaptureTiming::kDeviceWaitMs);
        if (r == ICameraSource::Wait::Failed) break;
        if (r == ICameraSource::Wait::Frame) {
            m_sink.onSample(buffer.data(), buffer.size(), m_source->width(), m_source->height(),
                            m_source->fourcc());
        }
    }
}

}  // namespace RVMediaLibrary

using namespace RVMediaLibrary;

extern "C" void TestWebRtcPCCapture() {
    const std::vector<std::string> names = getCameraList();
    std::printf("video caputre number %d\n", static_cast<int>(names.size()));
    std::string chosen;
    for (const std::string& name : names) {
        std::printf("device name: %s,device unique id: %s\n", name.c_str(), name.c_str());
        chosen = name;
        if (name == "HD USB Camera") break;
    }
    IVideoCaptureCallbackImpl callback;
    NativeCameraCapture capture(&callback);
    capture.start(chosen, 640, 480, 60);
    CaptureTiming::sleepMs(300 * 1000);
    capture.stop();
}
