// Cameras without hardware: a backend of named devices whose frames are a
// fixed picture, produced at the offered frame rate on the media clock.
// Tests install it through setCameraBackendForTest; the stand-in media host
// uses it for its camera mode.
//
// Picture (BGR24, top row first): four quadrants, top-left red, top-right
// green, bottom-left blue, bottom-right white. Native opens give the same
// picture as I420 (FOURCC 'I420').
//
// Timing: frame k is due at open time + k * 1000 / offeredFps on
// MediaClock::monotonicMs; a wait that comes early sleeps through
// CaptureTiming, and frames that fell due while nobody waited are skipped
// (the newest is taken), as a camera's driver queue does.
//
// Threads: the backend's settings are fixed before captures open devices;
// opens and the open count lock. Each source belongs to its capture thread.
#pragma once

#include <atomic>

#include "avconduit/avconduit_export.h"
#include "avconduit/capture/camera_source.h"

namespace RVMediaLibrary {

struct SyntheticCameraSettings {
    std::vector<std::string> names{"Synthetic Camera"};
    int width = 0;   // 0: the size asked for at open
    int height = 0;
    int offeredFps = 30;
    bool failOpen = false;  // every open fails, as a camera held elsewhere
};

class SyntheticCameraBackend : public ICameraBackend {
public:
    explicit SyntheticCameraBackend(SyntheticCameraSettings settings);
    std::vector<std::string> listDevices(size_t maxDevices) override;
    std::unique_ptr<ICameraSource> open(int index, const std::string& name, int width, int height,
                                        int fps, bool native, std::string* error) override;
    int opens() const { return m_opens.load(); }
    // The size the last open asked for (what a camera would be set to).
    int lastOpenWidth() const { return m_lastWidth.load(); }
    int lastOpenHeight() const { return m_lastHeight.load(); }

    // The BGR24 picture of the given size.
    static std::vector<uint8_t> picture(int width, int height);

private:
    const SyntheticCameraSettings m_settings;
    std::atomic<int> m_opens{0};
    std::atomic<int> m_lastWidth{0};
    std::atomic<int> m_lastHeight{0};
};

}  // namespace RVMediaLibrary
