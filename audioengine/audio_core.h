// The render clock: one SDL2 playback device (48 kHz, stereo, s16, 480-frame
// period) whose callback asks every registered listener for one period of
// audio and plays their mix.
//
// Threads: startRender/stopRender and add/removeRenderNotify come from any
// thread. onRender runs on SDL's audio thread (or on the test's thread with
// the manual clock) with m_renderLock held; removeRenderNotify takes that lock,
// so once it returns no onRender of the removed listener runs or will run.
// A listener must not call add/removeRenderNotify from its own onRender.
// Lock order: m_stateLock, then m_renderLock (never the other way round).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace RVAudioEngine {

class IRenderNotify {
public:
    virtual ~IRenderNotify();
    // Fill `buffer` (byteLength bytes, interleaved s16) with one period;
    // true when real audio was written, false for silence.
    virtual bool onRender(void* buffer, int channels, int sampleRate, int byteLength) = 0;
};

class AudioCore {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kPeriodFrames = 480;
    static constexpr int kPeriodBytes = kPeriodFrames * kChannels * 2;

    static AudioCore* Instance();

    // Reference counted: the first start opens the device (the audio
    // subsystem is taken with SDL_InitSubSystem, since the client uses SDL
    // for other things too), the last stop closes it and gives it back.
    // False when the device could not be opened; the count still moves, so
    // every start is matched by one stop.
    bool startRender();
    void stopRender();
    int renderRefCount() const;
    bool deviceOpen() const;

    void addRenderNotify(IRenderNotify* listener);
    void removeRenderNotify(IRenderNotify* listener);

    // Test seam: with the manual clock no device is opened and each
    // tickManual renders exactly one period (while started), mixing into
    // `out` (kPeriodBytes) when given. Switch it only while nothing renders.
    void setManualClock(bool manual);
    bool manualClock() const;
    void tickManual(int16_t* out = nullptr);

    // Renders one period of the mix; what the device callback runs.
    void renderPeriod(int16_t* out, int byteLength);

private:
    AudioCore() = default;
    bool openDevice();
    void closeDevice();

    mutable std::mutex m_stateLock;  // ref count, device id, manual flag
    int m_refCount = 0;
    uint32_t m_device = 0;
    bool m_subsystemTaken = false;
    bool m_manual = false;

    std::mutex m_renderLock;  // the listener list and the scratch buffer
    std::vector<IRenderNotify*> m_listeners;
    std::vector<int16_t> m_scratch;
};

}  // namespace RVAudioEngine
