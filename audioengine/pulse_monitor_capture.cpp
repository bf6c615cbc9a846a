/*
 * Records the monitor of the sound server's default output and passes 16-bit PCM to a callback on
 * PulseAudio's loop thread. open connects a context and then a stream, waiting for each; from then
 * on the state callbacks and one timer drive the capture through m_link. A loss moves Running to
 * Waiting, the timer moves Waiting to Attempting, and a ready stream leads back to Running, while
 * a failed attempt returns to Waiting. Once the loop runs, its lock guards m_link, the timer and
 * the connection, and callbacks run with it held.
 */
#include "audioengine/pulse_monitor_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdio>

namespace RVAudioEngine {

namespace {

// The monitor of the server's default sink, resolved by the server when the
// stream connects.
constexpr char kDefaultMonitor[] = "@DEFAULT_MONITOR@";

}  // namespace

PulseMonitorCapture::~PulseMonitorCapture() { close(); }

// Runs on the loop thread when open's deadline passes. It only sets the flag and wakes waitFor,
// which then gives up; the cleanup stays with open.
void PulseMonitorCapture::onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
    auto* self = static_cast<PulseMonitorCapture*>(user);
    self->m_timedOut = true;
    pa_threaded_mainloop_signal(self->m_loop, 0);
}

// What a state change means depends on m_link: open is woken, a running capture checks for a loss,
// and an attempt goes on to its stream. Waiting ignores the event, so a connection that becomes
// ready after its deadline is not used.
void PulseMonitorCapture::onContextState(pa_context* context, void* user) {
    auto* self = static_cast<PulseMonitorCapture*>(user);
    if (context != self->m_context) return;  // one already dropped
    const pa_context_state_t state = pa_context_get_state(context);
    switch (self->m_link) {
        case Link::Opening:
            pa_threaded_mainloop_signal(self->m_loop, 0);
            break;
        case Link::Running:
            // A vanished server can end both the stream and the context. The first report sets
            // Waiting, so the second is ignored and the loss is counted once.
            if (!PA_CONTEXT_IS_GOOD(state)) {
                self->lost(std::string("the sound server's connection ended: ") +
                           pa_strerror(pa_context_errno(context)));
            }
            break;
        case Link::Attempting:
            if (state == PA_CONTEXT_READY) {
                std::string why;
                // A stream refused at once may already have been counted by
                // its own state: count each attempt once.
                if (!self->connectStream(&why) && self->m_link == Link::Attempting) self->attemptFailed();
            } else if (!PA_CONTEXT_IS_GOOD(state)) {
                self->attemptFailed();
            }
            break;
        case Link::Closed:
        case Link::Waiting:
            break;
    }
}

void PulseMonitorCapture::onStreamState(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseMonitorCapture*>(user);
    if (stream != self->m_stream) return;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    switch (self->m_link) {
        case Link::Opening:
            pa_threaded_mainloop_signal(self->m_loop, 0);
            break;
        case Link::Running:
            if (!PA_STREAM_IS_GOOD(state)) {
                self->lost(std::string("the stream ended: ") + pa_strerror(pa_context_errno(self->m_context)));
            }
            break;
        case Link::Attempting:
            if (state == PA_STREAM_READY) {
                pa_mainloop_api* api = pa_threaded_mainloop_get_api(self->m_loop);
                // The timer still holds this attempt's deadline. Freeing it and clearing the
                // pointer makes the next loss create a new one.
                if (self->m_reopenTimer) api->time_free(self->m_reopenTimer);
                self->m_reopenTimer = nullptr;
                std::fprintf(stderr, "AudioEngine system mix open again after %d attempt(s)\n", self->m_failures);
                self->m_failures = 0;
                self->m_link = Link::Running;
            } else if (!PA_STREAM_IS_GOOD(state)) {
                self->attemptFailed();
            }
            break;
        case Link::Closed:
        case Link::Waiting:
            break;
    }
}

// The loss itself counts as the first failure, so the number printed on success equals the
// attempts made: if the first attempt fails the count becomes 2, and a successful second attempt
// reports 2. The dead context and stream are kept until the timer fires, and armReopenTimer uses
// that context for its clock.
void PulseMonitorCapture::lost(const std::string& why) {
    m_failures = 1;
    const auto wait = m_reopen.waitAfter(m_failures);
    std::fprintf(stderr, "AudioEngine system mix lost (%s): opening it again in %lld ms, then with longer waits\n",
                 why.c_str(), static_cast<long long>(wait.count()));
    m_link = Link::Waiting;
    armReopenTimer(wait);
}

// Leaves the failed connection in place for onReopenTimer to drop. The higher count is what picks
// the next wait.
void PulseMonitorCapture::attemptFailed() {
    ++m_failures;
    m_link = Link::Waiting;
    armReopenTimer(m_reopen.waitAfter(m_failures));
}

// One timer serves both the waits between attempts and the deadline of an attempt, so arming it
// replaces the time set before. The delay is in microseconds: 250 ms becomes 250000.
void PulseMonitorCapture::armReopenTimer(std::chrono::milliseconds wait) {
    const pa_usec_t delay = static_cast<pa_usec_t>(wait.count()) * PA_USEC_PER_MSEC;
    if (m_context) {
        // On the loop's monotonic clock, as the open deadline: a wall clock
        // set while we wait neither hurries nor holds the reopening. Any
        // context of this loop tells the loop which clock the time is on.
        const pa_usec_t at = pa_rtclock_now() + delay;
        if (m_reopenTimer) {
            pa_context_rttime_restart(m_context, m_reopenTimer, at);
        } else {
            m_reopenTimer = pa_context_rttime_new(m_context, at, &PulseMonitorCapture::onReopenTimer, this);
        }
        return;
    }
    // No context could be made: the library takes a wall-clock time, which
    // the loop turns into its monotonic clock as the timer is set.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    struct timeval when;
    pa_gettimeofday(&when);
    pa_timeval_add(&when, delay);
    if (m_reopenTimer) {
        api->time_restart(m_reopenTimer, &when);
    } else {
        m_reopenTimer = api->time_new(api, &when, &PulseMonitorCapture::onReopenTimer, this);
    }
}

void PulseMonitorCapture::onReopenTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
    auto* self = static_cast<PulseMonitorCapture*>(user);
    if (self->m_link == Link::Attempting) {
        // The attempt's deadline: a server that accepts and never answers.
        self->attemptFailed();
        return;
    }
    if (self->m_link != Link::Waiting) return;
    // The old connection goes first because connectContext overwrites m_context. Attempting has to
    // be set before connecting, since the state callback can run inside that call and would ignore
    // a refusal while the link is still Waiting.
    self->dropConnection();
    self->m_link = Link::Attempting;
    std::string why;
    const bool connecting = self->connectContext(&why);
    // A connection refused at once has already been counted by its state.
    if (self->m_link != Link::Attempting) return;
    if (!connecting) {
        self->attemptFailed();
        return;
    }
    // The callbacks carry the attempt on from here. This deadline covers the context and the
    // stream together, as it is not armed again between them.
    self->armReopenTimer(std::chrono::milliseconds(kOpenTimeoutMs));
}

// Callbacks are cleared before disconnecting, because disconnecting changes the state and would
// call back into this object. The stream goes before the context it belongs to. With both pointers
// null nothing happens.
void PulseMonitorCapture::dropConnection() {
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
        pa_context_unref(m_context);
        m_context = nullptr;
    }
}

void PulseMonitorCapture::onRead(pa_stream* stream, size_t, void* user) {
    auto* self = static_cast<PulseMonitorCapture*>(user);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes means the buffer is empty and there is nothing to drop. Null data with a
        // length above zero is a gap, handled below.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        // Counts samples of all channels: 1920 bytes are 960 samples, or 480 stereo frames.
        const int samples = static_cast<int>(bytes / sizeof(int16_t));
        if (data) {
            self->m_fn(self->m_user, static_cast<const int16_t*>(data), samples);
        } else {
            // A gap in the server's buffer: as long in silence.
            if (self->m_silence.size() < static_cast<size_t>(samples)) {
                // The buffer only grows and its zeros are passed on as const, so later gaps of the
                // same or shorter length reuse it.
                self->m_silence.assign(static_cast<size_t>(samples), 0);
            }
            self->m_fn(self->m_user, self->m_silence.data(), samples);
        }
        // Gaps have to be dropped like data, or the next peek returns the same piece again. The
        // drop comes after the callback because it ends the validity of the data pointer.
        pa_stream_drop(stream);
    }
}

// Call with the loop locked: the wait releases the lock while it sleeps, which lets the callbacks
// run. Both conditions are tested again after each wake, since a signal does not say what changed.
// ready is asked first, so a connection that became ready just as the deadline passed still
// counts.
template <class Ready, class Failed>
bool PulseMonitorCapture::waitFor(Ready ready, Failed failed) {
    while (!ready()) {
        if (failed() || m_timedOut) return false;
        pa_threaded_mainloop_wait(m_loop);
    }
    return true;
}

// Only begins connecting; the outcome arrives through onContextState. On false m_context may still
// be set, and the caller's side releases it: open through close, a reopening through the next
// dropConnection.
bool PulseMonitorCapture::connectContext(std::string* why) {
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "system mix");
    if (!m_context) {
        *why = "no context";
        return false;
    }
    pa_context_set_state_callback(m_context, &PulseMonitorCapture::onContextState, this);
    // Never start a server: with none running there is no system sound.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        *why = std::string("no sound server: ") + pa_strerror(pa_context_errno(m_context));
        return false;
    }
    return true;
}

// Needs a ready context. The format comes from the members open stored, so a reopened stream
// delivers the same rate and channels as the first. A false return can leave m_stream set for
// dropConnection to release.
bool PulseMonitorCapture::connectStream(std::string* why) {
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16NE;
    spec.rate = static_cast<uint32_t>(m_rate);
    spec.channels = static_cast<uint8_t>(m_channels);
    pa_channel_map map;
    // The layouts WAVE files use, as SDL's own streams (every count up to 8).
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
    m_stream = pa_stream_new(m_context, "system mix", &spec, &map);
    if (!m_stream) {
        *why = std::string("no stream: ") + pa_strerror(pa_context_errno(m_context));
        return false;
    }
    pa_stream_set_state_callback(m_stream, &PulseMonitorCapture::onStreamState, this);
    pa_stream_set_read_callback(m_stream, &PulseMonitorCapture::onRead, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // Asks for pieces of one block: 480 frames of 16-bit stereo are 4 * 480 = 1920 bytes. onRead
    // passes on whatever length arrives, so the PCM callback must not count on exactly one block.
    attr.fragsize = static_cast<uint32_t>(pa_frame_size(&spec) * static_cast<size_t>(m_blockSamples));
    if (pa_stream_connect_record(m_stream, kDefaultMonitor, &attr, PA_STREAM_ADJUST_LATENCY) != 0) {
        *why = std::string("no default output monitor: ") + pa_strerror(pa_context_errno(m_context));
        return false;
    }
    return true;
}

// Blocks until the stream is ready, has failed or has run out of time. The PCM callback can run on
// the loop thread before this returns, so what it uses must be set up beforehand.
bool PulseMonitorCapture::open(int rate, int channels, int blockSamples, PcmFn fn, void* user,
                               std::string* error) {
    close();
    // close joins the loop thread, so this must be called with the loop unlocked. It leaves the
    // object closed and able to be opened again.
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
    if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX)) {
        return fail("bad channel count");
    }
    m_rate = rate;
    m_channels = channels;
    m_blockSamples = blockSamples;
    m_fn = fn;
    m_user = user;
    m_timedOut = false;
    m_failures = 0;

    m_loop = pa_threaded_mainloop_new();
    if (!m_loop) return fail("no mainloop");
    m_link = Link::Opening;
    std::string why;
    // The loop thread has not been started yet, so the context can be made and connected without
    // the loop lock.
    if (!connectContext(&why)) return fail(why);
    pa_threaded_mainloop_set_name(m_loop, "pulse_monitor");
    if (pa_threaded_mainloop_start(m_loop) < 0) return fail("mainloop did not start");

    pa_threaded_mainloop_lock(m_loop);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    // One deadline spans both waits: time spent on the context is taken from what the stream has
    // left.
    pa_time_event* deadline = pa_context_rttime_new(
        m_context, pa_rtclock_now() + static_cast<pa_usec_t>(kOpenTimeoutMs) * PA_USEC_PER_MSEC,
        &PulseMonitorCapture::onTimeout, this);
    bool ready = waitFor([&] { return pa_context_get_state(m_context) == PA_CONTEXT_READY; },
                         [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)); });
    if (!ready) {
        why = std::string("no sound server: ") +
              (m_timedOut ? "timed out" : pa_strerror(pa_context_errno(m_context)));
    } else if (!connectStream(&why)) {
        ready = false;
    } else {
        ready = waitFor([&] { return pa_stream_get_state(m_stream) == PA_STREAM_READY; },
                        [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)); });
        if (!ready) {
            // No default sink (or its monitor went away): no system sound.
            why = std::string("no default output monitor: ") +
                  (m_timedOut ? "timed out" : pa_strerror(pa_context_errno(m_context)));
        }
    }
    // Freed with the loop still locked, so it cannot fire once open is done with it.
    if (deadline) api->time_free(deadline);
    // From here a stream that ends is opened again by the loop thread.
    if (ready) m_link = Link::Running;
    pa_threaded_mainloop_unlock(m_loop);
    return ready ? true : fail(why);
}

// Works in each link state, and when nothing was opened. Setting Closed under the lock stops state
// changes from starting another attempt, and the timer is freed before its loop goes. The lock
// must be released before the loop is stopped, because the thread being joined may be waiting for
// it. The PCM callback must not call this, as the thread would join itself, and the caller must
// not hold a lock that callback waits for.
void PulseMonitorCapture::close() {
    if (m_loop) {
        pa_threaded_mainloop_lock(m_loop);
        m_link = Link::Closed;
        if (m_reopenTimer) {
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
            api->time_free(m_reopenTimer);
            m_reopenTimer = nullptr;
        }
        dropConnection();
        pa_threaded_mainloop_unlock(m_loop);
        // Joins "pulse_monitor": no callback runs after this.
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }
    m_link = Link::Closed;
}

}  // namespace RVAudioEngine
