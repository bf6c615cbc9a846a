// System-sound capture from the sound server: a record stream on the monitor
// of its default output ("@DEFAULT_MONITOR@", which PulseAudio and
// PipeWire's PulseAudio server both resolve), in 16-bit PCM at the rate and
// channel count asked for.
//
// Not through SDL: SDL's PulseAudio driver lists monitor sources only when
// the SDL_AUDIO_INCLUDE_MONITORS hint is set as SDL's audio starts, and then
// for the whole process and for good: the microphone list the user picks
// from would offer every monitor, and a host's own SDL would list them too.
// libpulse is already loaded with SDL, which links it.
//
// Threads: open and close run on the owner's thread, never with a lock that
// the PCM callback takes (close waits for a running callback). The callback
// runs on the stream's own thread, "pulse_monitor".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_mainloop_api;
struct pa_time_event;
struct timeval;

namespace RVAudioEngine {

class PulseMonitorCapture {
public:
    // Called with each block of interleaved 16-bit samples as it arrives
    // (whole sample frames; a gap the server reports comes as silence).
    typedef void (*PcmFn)(void* user, const int16_t* pcm, int samples);

    // How long open waits for the server and the stream.
    static constexpr int kOpenTimeoutMs = 5000;

    PulseMonitorCapture() = default;
    ~PulseMonitorCapture();
    PulseMonitorCapture(const PulseMonitorCapture&) = delete;
    PulseMonitorCapture& operator=(const PulseMonitorCapture&) = delete;

    // Connects to the server (never starting one) and records from the
    // default output's monitor, asking for blocks of blockSamples sample
    // frames. False, with `error` set, when there is no server or monitor.
    bool open(int rate, int channels, int blockSamples, PcmFn fn, void* user, std::string* error);
    // Ends the stream; no callback runs once it returns. Safe to repeat.
    void close();

private:
    static void onTimeout(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* self);
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, size_t bytes, void* self);
    // Waits (mainloop lock held) until `ready` or `failed` says so, or the
    // open's deadline passes; true when ready.
    template <class Ready, class Failed>
    bool waitFor(Ready ready, Failed failed);

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    bool m_timedOut = false;  // mainloop lock
    PcmFn m_fn = nullptr;
    void* m_user = nullptr;
    std::vector<int16_t> m_silence;  // the stream's thread
};

}  // namespace RVAudioEngine
