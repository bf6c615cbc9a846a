// Audio playout of the remote machine's sound through one SDL output device.
//
// Opening a device can block for a long time, so every open runs on its own
// detached thread and carries a generation number: a newer request, a close or
// the renderer's destruction makes older results void. The renderer queues
// frames (at most 100) for SDL's fill callback, reopens the device when the
// stream's format changes, switches to a device the user picks, lists the
// output devices, and shows a toast through the installed UI service when no
// device opens. After a failed open, frames start no new attempt for a
// back-off period that doubles with each failure in a row, so a machine
// without sound hardware does not retry (and toast) on every frame.
//
// State lives in a shared core that each open task holds a reference to: a
// task that finishes after the renderer is gone finds the liveness flag false
// and touches nothing but its own device, which it closes.
//
// Threads: the UI thread (construction, setAudioDevice, uninit, destruction,
// the toast), the media library's audio thread (play), SDL's audio thread (the
// fill callback) and one thread per open. The frame-list lock guards the frame
// list; the device lock guards installing and pausing the SDL device, the
// current and preferred device names and the desired format. No code holds
// both. Every SDL open and close also holds the process's sound device lock
// (RV::AudioDeviceLock, taken before the device lock, never after it), which
// the media library's own opens and closes share. SDL's close waits for the
// audio thread, which takes neither. Device id, opened format, volume, muted, generation, the opening flag
// and the liveness flag are atomic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audioengine/reopen_backoff.h"
#include "keelbase/audio_device_lock.h"
#include "player/AudioFrame.h"

namespace vlplayer {

struct AudioFormat {
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t samples = 0;  // per device buffer
    int32_t channelLayout = 0;
};

struct AudioDeviceInfo {
    std::string name;  // SDL's device name
    std::string id;    // decimal device index
    bool isDefault = false;  // index 0
};

struct SdlAudioTiming {
    // No new open attempt from frames this long after a failed one; each
    // further failure in a row doubles the wait, up to the maximum, so a
    // machine without sound hardware does not log its failed opens every few
    // seconds for a whole session.
    std::chrono::milliseconds reopenBackoff{RVAudioEngine::ReopenBackoff().base};
    std::chrono::milliseconds maxReopenBackoff{RVAudioEngine::ReopenBackoff().max};
    // The longest an open waits for the process's sound device lock
    // (RV::AudioDeviceLock) before it fails: an open blocked in the sound
    // server, ours or the media library's, must not hold a user's pick behind
    // it for good.
    std::chrono::milliseconds openLockWait{RV::AudioDeviceLock::kOpenWait};
    // The longest a close (uninit, on the UI thread) waits for that lock;
    // after it the device stays paused and the holder closes it as it lets go.
    std::chrono::milliseconds closeLockWait{RV::AudioDeviceLock::kCloseWait};
};

class SdlAudioRender {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Timing = SdlAudioTiming;
    static constexpr size_t kMaxQueuedFrames = 100;
    static constexpr int kToastDurationMs = 3000;

    // SDL's audio subsystem must be initialised. Starts the first open (the
    // default device at 48000 Hz stereo, falling back to the system default).
    explicit SdlAudioRender(Clock clock = {}, Timing timing = {});
    // Closes the device; opens still in flight discard their results.
    ~SdlAudioRender();
    SdlAudioRender(const SdlAudioRender&) = delete;
    SdlAudioRender& operator=(const SdlAudioRender&) = delete;

    // Queues a frame of the opened format, or schedules a reopen for another
    // format (dropping the frame). Null frames are refused with a warning.
    void play(std::shared_ptr<AudioFrame> frame);
    // Desired format for the next open: `sampleRate / 100` samples per buffer
    // (10 ms); also the format frames must have to be queued.
    void setAudioFormat(int32_t sampleRate, int32_t channels);
    // Switches to a listed device; false for "" or an unknown name (the
    // current device stays). A picked device that fails is not replaced by
    // the system default.
    bool setAudioDevice(const std::string& name);
    // Closes the device and voids every open in flight; with `markDead` no
    // open is started again. main's teardown calls it (through the media
    // session's shutdown) before SDL_Quit.
    void uninit(bool markDead);
    // Starts an open task for `name` ("" = system default).
    void openAudioDeviceAsync(std::string name, AudioFormat format, bool fallbackToDefault);

    // Waits up to `limit` for every open task of the process to end; true when
    // none is left. Teardown calls it after uninit and before SDL_Quit, since a
    // detached task may still be inside SDL_OpenAudioDevice.
    static bool waitForOpenTasks(std::chrono::milliseconds limit);

    static std::vector<AudioDeviceInfo> enumerateAudioDevices();
    static std::string getDefaultAudioDevice();
    // Runs on the UI thread: the failure toast through the installed UI service.
    static void showOpenFailedToast();

    std::string currentDeviceName() const;
    std::string preferredDeviceName() const;
    AudioFormat desiredFormat() const;
    uint32_t deviceId() const;
    bool isOpening() const;
    size_t queuedFrameCount() const;
    // Frames the fill callback has started playing since construction.
    uint64_t framesStarted() const;

    void setMuted(bool muted);
    bool isMuted() const;
    void setVolume(int32_t volume);
    int32_t volume() const;

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};

}  // namespace vlplayer
