#include "audioengine/audio_core.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "keelbase/audio_device_lock.h"

namespace RVAudioEngine {

IRenderNotify::~IRenderNotify() = default;

namespace {
void sdlCallback(void* userdata, Uint8* stream, int len) {
    static_cast<AudioCore*>(userdata)->renderPeriod(reinterpret_cast<int16_t*>(stream), len);
}
}  // namespace

AudioCore* AudioCore::Instance() {
    static AudioCore core;
    return &core;
}

bool AudioCore::startRender() {
    std::lock_guard<std::mutex> guard(m_stateLock);
    ++m_refCount;
    if (m_refCount > 1 || m_manual) return m_manual || m_device != 0;
    return openDevice();
}

void AudioCore::stopRender() {
    std::lock_guard<std::mutex> guard(m_stateLock);
    if (m_refCount == 0) return;
    if (--m_refCount == 0) closeDevice();
}

int AudioCore::renderRefCount() const {
    std::lock_guard<std::mutex> guard(m_stateLock);
    return m_refCount;
}

bool AudioCore::deviceOpen() const {
    std::lock_guard<std::mutex> guard(m_stateLock);
    return m_device != 0;
}

bool AudioCore::openDevice() {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "AudioCore: SDL audio init failed: %s\n", SDL_GetError());
        return false;
    }
    m_subsystemTaken = true;
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = kSampleRate;
    want.format = AUDIO_S16SYS;
    want.channels = kChannels;
    want.samples = kPeriodFrames;
    want.callback = sdlCallback;
    want.userdata = this;
    // No allowed changes: SDL converts for the hardware, so every listener
    // always sees 48 kHz stereo periods of 480 frames. Under the process's
    // sound device lock, as every SDL open and close (the client's playout
    // opens its own device in the same process); bounded, since another open
    // may stay blocked in the sound server.
    SDL_AudioDeviceID dev = 0;
    if (RV::AudioDeviceLock::lockFor(RV::AudioDeviceLock::kOpenWait)) {
        dev = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
        RV::AudioDeviceLock::unlock();
    } else {
        SDL_SetError("another sound device open is still running");
    }
    if (dev == 0) {
        std::fprintf(stderr, "AudioCore: open audio device failed: %s\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_subsystemTaken = false;
        return false;
    }
    m_device = dev;
    SDL_PauseAudioDevice(dev, 0);
    return true;
}

void AudioCore::closeDevice() {
    if (m_device != 0) {
        // The pause waits for a running callback (which never takes
        // m_stateLock), and no render pass runs after it: the listeners may
        // go once this returns, whether the close has run or not. The close
        // and the subsystem's release go under the sound device lock,
        // bounded: past the bound the holder (an open blocked in the sound
        // server) runs them as it lets go.
        SDL_PauseAudioDevice(m_device, 1);
        const SDL_AudioDeviceID dev = m_device;
        const bool release = m_subsystemTaken;
        m_device = 0;
        m_subsystemTaken = false;
        RV::AudioDeviceLock::runUnderLock(
            [dev, release] {
                SDL_CloseAudioDevice(dev);
                if (release) SDL_QuitSubSystem(SDL_INIT_AUDIO);
            },
            RV::AudioDeviceLock::kCloseWait);
    }
    if (m_subsystemTaken) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_subsystemTaken = false;
    }
}

void AudioCore::addRenderNotify(IRenderNotify* listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> guard(m_renderLock);
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void AudioCore::removeRenderNotify(IRenderNotify* listener) {
    // Holding the render lock means no render pass is running; the next one
    // no longer sees the listener.
    std::lock_guard<std::mutex> guard(m_renderLock);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener),
                      m_listeners.end());
}

void AudioCore::setManualClock(bool manual) {
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_manual = manual;
}

bool AudioCore::manualClock() const {
    std::lock_guard<std::mutex> guard(m_stateLock);
    return m_manual;
}

void AudioCore::tickManual(int16_t* out) {
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        if (!m_manual || m_refCount == 0) return;
    }
    int16_t local[kPeriodFrames * kChannels];
    renderPeriod(out ? out : local, kPeriodBytes);
}

void AudioCore::renderPeriod(int16_t* out, int byteLength) {
    std::memset(out, 0, byteLength);
    std::lock_guard<std::mutex> guard(m_renderLock);
    const size_t samples = static_cast<size_t>(byteLength) / 2;
    if (m_scratch.size() < samples) m_scratch.resize(samples);
    for (IRenderNotify* listener : m_listeners) {
        std::memset(m_scratch.data(), 0, samples * 2);
        if (!listener->onRender(m_scratch.data(), kChannels, kSampleRate, byteLength)) continue;
        for (size_t i = 0; i < samples; ++i) {
            int v = out[i] + m_scratch[i];
            out[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
        }
    }
}

}  // namespace RVAudioEngine
