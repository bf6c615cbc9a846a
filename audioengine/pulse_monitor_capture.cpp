#include "audioengine/pulse_monitor_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace RVAudioEngine {

namespace {

// The monitor of the server's default sink, resolved by the server when the
// stream connects.
constexpr char kDefaultMonitor[] = "@DEFAULT_MONITOR@";

}  // namespace

PulseMonitorCapture::~PulseMonitorCapture() { close(); }

void PulseMonitorCapture::onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
    auto* self = static_cast<PulseMonitorCapture*>(user);
    self->m_timedOut = true;
    pa_threaded_mainloop_signal(self->m_loop, 0);
}

void PulseMonitorCapture::onContextState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseMonitorCapture*>(self)->m_loop, 0);
}

void PulseMonitorCapture::onStreamState(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseMonitorCapture*>(self)->m_loop, 0);
}

void PulseMonitorCapture::onRead(pa_stream* stream, size_t, void* user) {
    auto* self = static_cast<PulseMonitorCapture*>(user);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        const int samples = static_cast<int>(bytes / sizeof(int16_t));
        if (data) {
            self->m_fn(self->m_user, static_cast<const int16_t*>(data), samples);
        } else {
            // A gap in the server's buffer: as long in silence.
            if (self->m_silence.size() < static_cast<size_t>(samples)) {
                self->m_silence.assign(static_cast<size_t>(samples), 0);
            }
            self->m_fn(self->m_user, self->m_silence.data(), samples);
        }
        pa_stream_drop(stream);
    }
}

template <class Ready, class Failed>
bool PulseMonitorCapture::waitFor(Ready ready, Failed failed) {
    while (!ready()) {
        if (failed() || m_timedOut) return false;
        pa_threaded_mainloop_wait(m_loop);
    }
    return true;
}

bool PulseMonitorCapture::open(int rate, int channels, int blockSamples, PcmFn fn, void* user,
                               std::string* error) {
    close();
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        close();
        return false;
    };
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16NE;
    spec.rate = static_cast<uint32_t>(rate);
    spec.channels = static_cast<uint8_t>(channels);
    if (!fn || blockSamples <= 0 || !pa_sample_spec_valid(&spec)) return fail("bad format");
    pa_channel_map map;
    // The layouts WAVE files use, as SDL's own streams (every count up to 8).
    if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX)) {
        return fail("bad channel count");
    }
    m_fn = fn;
    m_user = user;
    m_timedOut = false;

    m_loop = pa_threaded_mainloop_new();
    if (!m_loop) return fail("no mainloop");
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "system mix");
    if (!m_context) return fail("no context");
    pa_context_set_state_callback(m_context, &PulseMonitorCapture::onContextState, this);
    // Never start a server: with none running there is no system sound.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return fail(std::string("no sound server: ") + pa_strerror(pa_context_errno(m_context)));
    }
    pa_threaded_mainloop_set_name(m_loop, "pulse_monitor");
    if (pa_threaded_mainloop_start(m_loop) < 0) return fail("mainloop did not start");

    pa_threaded_mainloop_lock(m_loop);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    pa_time_event* deadline = pa_context_rttime_new(
        m_context, pa_rtclock_now() + static_cast<pa_usec_t>(kOpenTimeoutMs) * PA_USEC_PER_MSEC,
        &PulseMonitorCapture::onTimeout, this);
    std::string why;
    bool ready = waitFor([&] { return pa_context_get_state(m_context) == PA_CONTEXT_READY; },
                         [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)); });
    if (!ready) {
        why = std::string("no sound server: ") +
              (m_timedOut ? "timed out" : pa_strerror(pa_context_errno(m_context)));
    } else {
        m_stream = pa_stream_new(m_context, "system mix", &spec, &map);
        if (!m_stream) {
            ready = false;
            why = std::string("no stream: ") + pa_strerror(pa_context_errno(m_context));
        }
    }
    if (ready) {
        pa_stream_set_state_callback(m_stream, &PulseMonitorCapture::onStreamState, this);
        pa_stream_set_read_callback(m_stream, &PulseMonitorCapture::onRead, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(pa_frame_size(&spec) * static_cast<size_t>(blockSamples));
        ready = pa_stream_connect_record(m_stream, kDefaultMonitor, &attr, PA_STREAM_ADJUST_LATENCY) == 0 &&
                waitFor([&] { return pa_stream_get_state(m_stream) == PA_STREAM_READY; },
                        [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)); });
        if (!ready) {
            // No default sink (or its monitor went away): no system sound.
            why = std::string("no default output monitor: ") +
                  (m_timedOut ? "timed out" : pa_strerror(pa_context_errno(m_context)));
        }
    }
    if (deadline) api->time_free(deadline);
    pa_threaded_mainloop_unlock(m_loop);
    return ready ? true : fail(why);
}

void PulseMonitorCapture::close() {
    if (m_loop) {
        pa_threaded_mainloop_lock(m_loop);
        if (m_stream) {
            pa_stream_set_read_callback(m_stream, nullptr, nullptr);
            pa_stream_set_state_callback(m_stream, nullptr, nullptr);
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
            m_stream = nullptr;
        }
        if (m_context) {
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
        }
        pa_threaded_mainloop_unlock(m_loop);
        // Joins "pulse_monitor": no callback runs after this.
        pa_threaded_mainloop_stop(m_loop);
    }
    if (m_context) {
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    if (m_loop) {
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }
}

}  // namespace RVAudioEngine
