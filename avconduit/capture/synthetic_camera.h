// Cameras without hardware: a backend of named devices whose frames are a
// fixed picture, produced at the offered frame rate on the media clock.
// Tests install it through setCameraBackendForTest; the stand-in media host
// uses it for its camera mode.
//
// Picture: four quadrants, top-left red, top-right green, bottom-left blue,
// bottom-right white, or one the settings give. It comes as a camera device
// gives it: BGR24 bottom row first (format 4), or in native opens as I420
// top row first (FOURCC 'I420').
//
// Timing: frame k is due at open time + k * 1000 / offeredFps on
// MediaClock::monotonicMs; a wait that comes early sleeps through
// CaptureTiming, and frames that fell due while nobody waited are skipped
// (the newest is taken), as a camera's driver queue does.
//
// A camera that goes wrong once: the first device opened fails (as an
// unplugged camera) or freezes (no frame, for good) after a number of
// frames; the opens after that are refused a number of times (the camera not
// back yet), then work. Or one that goes wrong on every open, as a capture
// card without a signal that opens and never gives a frame.
//
// Threads: the backend's settings are fixed before captures open devices;
// opens lock. Each source belongs to its capture thread.
#pragma once

#include <atomic>
#include <mutex>

#include "avconduit/avconduit_export.h"
#include "avconduit/capture/camera_source.h"

namespace RVMediaLibrary {

struct SyntheticCameraSettings {
    std::vector<std::string> names{"Synthetic Camera"};
    int width = 0;   // 0: the size asked for at open
    int height = 0;
    int offeredFps = 30;
    bool failOpen = false;  // every open fails, as a camera held elsewhere
    // BGR24, top row first, of width x height (both set); empty: the quadrants.
    std::vector<uint8_t> picture;
    int failAfterFrames = -1;    // -1: the first device never fails
    int freezeAfterFrames = -1;  // -1: nor freezes
    int refusedReopens = 0;      // opens refused after the first device went wrong
    bool faultEveryOpen = false; // every device opened fails or freezes, not only the first

    // Lists no camera: a capture finds nothing, and the test feeds frames itself.
    static SyntheticCameraSettings noCameras() {
        SyntheticCameraSettings s;
        s.names.clear();
        return s;
    }
};

class SyntheticCameraBackend : public ICameraBackend {
public:
    explicit SyntheticCameraBackend(SyntheticCameraSettings settings);
    std::vector<std::string> listDevices(size_t maxDevices) override;
    std::unique_ptr<ICameraSource> open(int index, const std::string& name, int width, int height,
                                        int fps, bool native, std::string* error) override;
    int opens() const { return m_opens.load(); }
    // MediaClock::monotonicMs of each open asked for, refused ones included.
    std::vector<uint64_t> openTimesMs() const;
    // The size the last open asked for (what a camera would be set to).
    int lastOpenWidth() const { return m_lastWidth.load(); }
    int lastOpenHeight() const { return m_lastHeight.load(); }

    // The quadrants as BGR24 of the given size, top row first.
    static std::vector<uint8_t> picture(int width, int height);
    // A BGR24 picture with its rows in the other order.
    static std::vector<uint8_t> rowsReversed(const std::vector<uint8_t>& bgr, int width,
                                             int height);

private:
    const SyntheticCameraSettings m_settings;
    mutable std::mutex m_faultLock;
    int m_devicesOpened = 0;  // guarded by m_faultLock
    int m_reopensRefused = 0;  // guarded by m_faultLock
    std::vector<uint64_t> m_openTimesMs;  // guarded by m_faultLock
    std::atomic<int> m_opens{0};
    std::atomic<int> m_lastWidth{0};
    std::atomic<int> m_lastHeight{0};
};

}  // namespace RVMediaLibrary
