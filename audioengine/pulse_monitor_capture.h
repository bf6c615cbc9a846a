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
// A stream that ends once it ran (the sound server restarted or went away,
// the monitor was removed) is noticed by its state, told in one line on
// standard error and opened again on the stream's own thread, with the wait
// of ReopenBackoff between attempts, until it runs again (one line more) or
// close is called. Samples of the new stream go to the same callback.
//
// Threads: open and close run on the owner's thread, never with a lock that
// the PCM callback takes (close waits for a running callback). The callback,
// the state callbacks and the reopening run on the stream's own thread,
// "pulse_monitor", with the mainloop lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audioengine/reopen_backoff.h"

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

    // `reopen`: the waits between attempts to open a lost stream again.
    explicit PulseMonitorCapture(ReopenBackoff reopen = ReopenBackoff()) : m_reopen(reopen) {}
    ~PulseMonitorCapture();
    PulseMonitorCapture(const PulseMonitorCapture&) = delete;
    PulseMonitorCapture& operator=(const PulseMonitorCapture&) = delete;

    // Connects to the server (never starting one) and records from the
    // default output's monitor, asking for blocks of blockSamples sample
    // frames. False, with `error` set, when there is no server or monitor.
    bool open(int rate, int channels, int blockSamples, PcmFn fn, void* user, std::string* error);
    // Ends the stream, and any reopening; no callback runs once it returns.
    // Safe to repeat.
    void close();

private:
    // Where the stream is. Opening: open waits for it; Running: samples
    // flow; Waiting: it ended and the next attempt is due on the timer;
    // Attempting: a new connection is on its way (the timer is its deadline).
    enum class Link { Closed, Opening, Running, Waiting, Attempting };

    static void onTimeout(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* self);
    static void onReopenTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* self);
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, size_t bytes, void* self);
    // Waits (mainloop lock held) until `ready` or `failed` says so, or the
    // open's deadline passes; true when ready.
    template <class Ready, class Failed>
    bool waitFor(Ready ready, Failed failed);
    // A new context, connecting (never starting a server); false with `why`.
    bool connectContext(std::string* why);
    // The record stream on a ready context, connecting; false with `why`.
    bool connectStream(std::string* why);
    // Detaches and drops the stream and the context (mainloop lock held).
    void dropConnection();
    // The loop thread's reopening (mainloop lock held).
    void lost(const std::string& why);
    void attemptFailed();
    void armReopenTimer(std::chrono::milliseconds wait);

    const ReopenBackoff m_reopen;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    bool m_timedOut = false;  // mainloop lock
    // The format asked for, for every stream of this open.
    int m_rate = 0;
    int m_channels = 0;
    int m_blockSamples = 0;
    PcmFn m_fn = nullptr;
    void* m_user = nullptr;
    Link m_link = Link::Closed;             // mainloop lock
    int m_failures = 0;                     // attempts in a row that failed, the loss counted; mainloop lock
    pa_time_event* m_reopenTimer = nullptr;  // mainloop lock
    std::vector<int16_t> m_silence;         // the stream's thread
};

}  // namespace RVAudioEngine
