#include "player/SdlAudioRender.h"

#include <SDL2/SDL.h>
#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/utils-win.h"
#include "keelbase/audio_device_lock.h"
#include "service/IUIService.h"

namespace vlplayer {

namespace {

constexpr const char* kOpenFailedToast = "音频设备打开失败，请设置音频";

std::atomic<bool> g_firstPlayedLogged{false};
std::atomic<bool> g_firstSdlPlayedLogged{false};
std::atomic<int> g_openTasks{0};
// How often an open waiting for the device lock looks whether it went stale.
constexpr std::chrono::milliseconds kOpenLockSlice{20};
// A gap between two fills this long is a blocked callback (ten of the
// device's 10 ms periods)...
constexpr std::chrono::milliseconds kFillGap{101};
// ...once, after an open or unpause, the fills have come without one for
// this long: twenty periods, which a sound server's first burst of fills
// does not span.
constexpr std::chrono::milliseconds kSteadyFillSpan{200};

const char* orNull(const std::string& name, const char* none) { return name.empty() ? none : name.c_str(); }

// The system's first output device, or empty; without a log line, for the
// retries of a failure streak, whose lookups were told at its start.
std::string firstDeviceQuietly() {
    const char* first = SDL_GetNumAudioDevices(0) > 0 ? SDL_GetAudioDeviceName(0, 0) : nullptr;
    return first ? first : std::string();
}

}  // namespace

struct SdlAudioRender::Core {
    Core(Clock c, Timing t) : clock(std::move(c)), timing(t) {}

    const Clock clock;
    const Timing timing;

    mutable std::mutex deviceMutex;
    std::string currentName;    // guarded by deviceMutex
    std::string preferredName;  // guarded by deviceMutex
    AudioFormat desired;        // guarded by deviceMutex

    std::atomic<uint32_t> deviceId{0};
    std::atomic<int32_t> volume{128};
    std::atomic<bool> muted{false};
    std::atomic<int32_t> openedRate{0};
    std::atomic<int32_t> openedChannels{0};
    std::atomic<bool> alive{true};
    std::atomic<int32_t> generation{0};
    std::atomic<bool> opening{false};
    std::atomic<uint64_t> framesStarted{0};

    // Failure back-off: set when an open fails, cleared when one succeeds.
    std::atomic<bool> failureStreak{false};
    std::atomic<int32_t> failuresInARow{0};
    std::atomic<int64_t> lastFailureTicks{0};

    // The wait after the latest failure: the base, doubled for each earlier
    // failure of the streak, at most the maximum.
    std::chrono::steady_clock::duration currentBackoff() const {
        const RVAudioEngine::ReopenBackoff rule{timing.reopenBackoff, timing.maxReopenBackoff};
        return rule.waitAfter(failuresInARow.load());
    }

    mutable std::mutex listMutex;
    std::deque<std::shared_ptr<AudioFrame>> frames;  // guarded by listMutex

    // SDL's audio thread only (reset under deviceMutex while no device runs
    // the callback: closed or paused): the frame being played and how far;
    // the time of the last fill (fillTimeSet: one ran since the open or
    // unpause) and whether it played sound, which the blocked-callback
    // warning measures from; and since when the fills have come without a
    // gap, which arms that warning (gapCheckArmed) once it spans
    // kSteadyFillSpan.
    std::shared_ptr<AudioFrame> playing;
    int32_t playingOffset = 0;
    bool fillTimeSet = false;
    bool lastFillPlayed = false;
    bool gapCheckArmed = false;
    std::chrono::steady_clock::time_point lastFill;
    std::chrono::steady_clock::time_point steadySince;

    bool requestValid(int32_t g) const { return alive.load() && generation.load() == g; }

    // Pauses `id`; the caller holds deviceMutex. SDL runs no fill callback
    // after the pause returns (it takes the device's own lock around each
    // callback), so the fill thread's state can be reset.
    void pauseDeviceLocked(uint32_t id) {
        SDL_PauseAudioDevice(id, 1);
        playing.reset();
        playingOffset = 0;
        fillTimeSet = false;
        lastFillPlayed = false;
        gapCheckArmed = false;
    }

    void fill(uint8_t* stream, int len);
    static void SDLCALL sdlFillCallback(void* userdata, Uint8* stream, int len) {
        static_cast<Core*>(userdata)->fill(stream, len);
    }
    // 1: opened; 0: failed; -1: the wait for the device lock ran out.
    // `quiet` (a retry within a failure streak): only a refused format is
    // logged; SDL's reason for a failed open goes to `sdlError`.
    int openDevice(const std::string& name, const AudioFormat& format, int32_t g, bool quiet,
                   std::string& sdlError);
    static void runOpenTask(std::shared_ptr<Core> core, std::string name, AudioFormat format, bool fallback,
                            int32_t g, bool userPicked);
    static void startOpenTask(std::shared_ptr<Core> core, std::string name, AudioFormat format, bool fallback,
                              int32_t g, bool userPicked);
    struct OpenTaskArgs;
};

struct SdlAudioRender::Core::OpenTaskArgs {
    std::shared_ptr<Core> core;
    std::string name;
    AudioFormat format;
    bool fallback;
    int32_t g;
    bool userPicked;
    // Ready once SDL_DetachThread has returned; the task waits for it first.
    std::future<void> detached;
};

// Open tasks run on SDL threads: SDL keeps per-thread state (its error text)
// that it frees only for threads it created itself.
void SdlAudioRender::Core::startOpenTask(std::shared_ptr<Core> core, std::string name, AudioFormat format,
                                         bool fallback, int32_t g, bool userPicked) {
    // SDL_DetachThread marks the thread detached and then reads the thread's
    // record to detach it, while a detached thread frees that record as it
    // ends: a task that went stale at once could end in between and leave the
    // detach reading freed memory. So the task starts only after the detach.
    std::promise<void> detached;
    auto args = std::make_unique<OpenTaskArgs>(
        OpenTaskArgs{std::move(core), std::move(name), format, fallback, g, userPicked, detached.get_future()});
    auto entry = [](void* p) -> int {
        std::unique_ptr<OpenTaskArgs> a(static_cast<OpenTaskArgs*>(p));
        a->detached.wait();
        runOpenTask(std::move(a->core), std::move(a->name), a->format, a->fallback, a->g, a->userPicked);
        --g_openTasks;
        return 0;
    };
    ++g_openTasks;
    SDL_Thread* thread = SDL_CreateThread(entry, "audio_open", args.get());
    if (!thread) {
        --g_openTasks;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                std::string("audio device open thread: ") + SDL_GetError());
    }
    args.release();  // the thread owns it now
    SDL_DetachThread(thread);
    detached.set_value();
}

void SdlAudioRender::Core::fill(uint8_t* stream, int len) {
    if (!stream || len <= 0) {
        LOG(WARNING) << "Invalid audio fill parameters: stream=" << static_cast<const void*>(stream) << ", len=" << len;
        return;
    }
    if (deviceId.load() == 0) {
        std::memset(stream, 0, size_t(len));
        return;
    }
    // A gap is only news once the device calls back at its period and while
    // sound is playing: the last fill had frames to play. After an open or
    // unpause a sound server may take seconds to start pulling, whether or
    // not frames wait (a first burst of fills, then a long gap, is its
    // start), and a stream that ran dry has nothing to be late with.
    const auto now = clock();
    if (!fillTimeSet) {
        steadySince = now;
    } else {
        const auto gap = now - lastFill;
        if (gap >= kFillGap) {
            if (gapCheckArmed && lastFillPlayed) {
                LOG(WARNING) << "Audio callback may be blocked, time since last fill: "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << "ms";
            }
            if (!gapCheckArmed) steadySince = now;
        } else if (!gapCheckArmed && now - steadySince >= kSteadyFillSpan) {
            gapCheckArmed = true;
        }
    }
    std::memset(stream, 0, size_t(len));

    // The head frame is played from a byte offset, and the buffer is filled
    // from as many frames as it needs: a 20 ms frame plays whole over two
    // 10 ms buffers instead of losing its second half.
    int32_t filled = 0;
    while (filled < len) {
        if (!playing) {
            {
                std::lock_guard<std::mutex> lock(listMutex);
                if (frames.empty()) break;
                playing = std::move(frames.front());
                frames.pop_front();
            }
            playingOffset = 0;
            framesStarted.fetch_add(1, std::memory_order_relaxed);
            if (!g_firstSdlPlayedLogged.exchange(true)) {
                LOG(INFO) << "=== First Audio Frame SDL Played ===";
                LOG(INFO) << "SDL audio buffer size: " << len << " bytes";
                LOG(INFO) << "Audio frame size: " << playing->getSize() << " bytes";
                LOG(INFO) << "Channels: " << playing->getChannels();
                LOG(INFO) << "Sample rate: " << playing->getSampleRate() << " Hz";
                LOG(INFO) << "Audio samples: " << playing->getSamples();
                LOG(INFO) << "Channel layout: " << playing->getChannelLayout();
                LOG(INFO) << "Audio device ID: " << deviceId.load();
                LOG(INFO) << "======================";
            }
        }
        const int32_t avail = playing->playableBytes() - playingOffset;
        const int32_t n = std::min(avail, len - filled);
        if (n < 1) {
            LOG(WARNING) << "No data copied to audio stream: copySize=" << n;
            playing.reset();
            continue;
        }
        std::memcpy(stream + filled, playing->getData() + playingOffset, size_t(n));
        filled += n;
        playingOffset += n;
        if (playingOffset >= playing->playableBytes()) playing.reset();
    }
    fillTimeSet = true;
    lastFillPlayed = filled > 0;
    lastFill = now;
}

int SdlAudioRender::Core::openDevice(const std::string& name, const AudioFormat& format, int32_t g, bool quiet,
                                     std::string& sdlError) {
    if (!quiet) {
        LOG(INFO) << "=== Audio Device Initialization ===";
        LOG(INFO) << "Device name: " << orNull(name, "NULL (default)");
        LOG(INFO) << "Sample rate: " << format.sampleRate;
        LOG(INFO) << "Channels: " << format.channels;
        LOG(INFO) << "Samples per buffer: " << format.samples;
        LOG(INFO) << "Channel layout: " << format.channelLayout;
        LOG(INFO) << "Audio format: AUDIO_S16SYS";
    }
    if (format.sampleRate <= 0) {
        LOG(ERROR) << "Invalid sample rate: " << format.sampleRate;
        return 0;
    }
    if (format.channels < 1 || format.channels > 8) {
        LOG(ERROR) << "Invalid channel count: " << format.channels;
        return 0;
    }
    // SDL's buffer size is 16 bits of sample frames.
    if (format.samples <= 0 || format.samples > 65535) {
        LOG(ERROR) << "Invalid samples per buffer: " << format.samples;
        return 0;
    }
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = format.sampleRate;
    want.format = AUDIO_S16SYS;
    want.channels = Uint8(format.channels);
    want.silence = 0;
    want.samples = Uint16(format.samples);
    want.callback = sdlFillCallback;
    want.userdata = this;
    if (!quiet) {
        LOG(INFO) << "Attempting to open audio device...";
        if (!name.empty())
            LOG(INFO) << "Opening specific audio device: " << name;
        else
            LOG(INFO) << "Opening default audio device (NULL device name)";
    }
    // One open or close at a time in the process (RV::AudioDeviceLock, which
    // the media library's opens and closes take too), held until a stale open
    // has closed its device again: SDL's device table is not safe against two
    // opens at once (both take the same free id, and the device the table
    // loses keeps its thread and fill callback for good) nor against a close
    // during an open, and a driver with a single output refuses an open while
    // another still holds it. The wait is bounded: an open blocked in the
    // sound server must not hold a user's pick for good. An open that went
    // stale while it waited does not reach SDL at all.
    const auto lockDeadline = std::chrono::steady_clock::now() + timing.openLockWait;
    bool locked = false;
    while (!locked) {
        if (!requestValid(g)) return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lockDeadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            sdlError = "another sound device open is still running after " +
                       std::to_string(timing.openLockWait.count()) + " ms";
            LOG(WARNING) << "Audio device open gave up waiting for the device lock: " << sdlError;
            return -1;
        }
        locked = RV::AudioDeviceLock::lockFor(std::min(left, kOpenLockSlice));
    }
    struct Unlocker {
        bool held = true;
        void unlock() {
            if (held) RV::AudioDeviceLock::unlock();
            held = false;
        }
        ~Unlocker() { unlock(); }
    } openLock;
    if (!requestValid(g)) return 0;
    // No allowed changes: SDL converts to the format the frames have.
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &want, nullptr, 0);
    if (!alive.load()) {
        if (id >= 2) SDL_CloseAudioDevice(id);
        return 0;
    }
    if (id >= 2) {
        bool installed = false;
        {
            std::lock_guard<std::mutex> lock(deviceMutex);
            if (requestValid(g)) {
                const uint32_t previous = deviceId.exchange(0);
                if (previous != 0) {
                    pauseDeviceLocked(previous);
                    SDL_CloseAudioDevice(previous);
                }
                currentName = name;
                desired = format;
                openedRate = format.sampleRate;
                openedChannels = format.channels;
                deviceId = id;
                // Started before the lock goes: once it is free a close may
                // take the id.
                SDL_PauseAudioDevice(id, 0);
                installed = true;
            } else {
                SDL_CloseAudioDevice(id);
                LOG(INFO) << "Discard opened audio device due to stale generation or destroy, id=" << id;
            }
        }
        openLock.unlock();
        if (!installed) return 0;
        LOG(INFO) << "Audio device opened successfully!";
        LOG(INFO) << "Device ID: " << id;
        LOG(INFO) << "Device name: " << orNull(name, "NULL (default)");
        LOG(INFO) << "Audio device unpaused and ready for playback";
        LOG(INFO) << "=== Audio Device Initialization Success ===";
        return 1;
    }
    sdlError = SDL_GetError();
    openLock.unlock();
    // Within a failure streak the caller says it in one line. The details go
    // into the log file; the caller puts the one error line on the terminal.
    if (quiet) return 0;
    LOG(INFO) << "SDL_OpenAudioDevice failed!";
    LOG(INFO) << "Return value: " << id;
    LOG(INFO) << "SDL Error: " << sdlError;
    LOG(INFO) << "Device name attempted: " << orNull(name, "NULL (default)");
    LOG(INFO) << "Audio parameters:";
    LOG(INFO) << "  - Frequency: " << format.sampleRate << " Hz";
    LOG(INFO) << "  - Format: " << AUDIO_S16SYS;
    LOG(INFO) << "  - Channels: " << format.channels;
    LOG(INFO) << "  - Samples: " << format.samples;
    LOG(INFO) << "Available audio devices:";
    if (SdlAudioRender::enumerateAudioDevices().empty()) LOG(INFO) << "No audio devices found!";
    LOG(INFO) << "=== Audio Device Initialization Failed ===";
    return 0;
}

void SdlAudioRender::Core::runOpenTask(std::shared_ptr<Core> core, std::string name, AudioFormat format,
                                       bool fallback, int32_t g, bool userPicked) {
    LOG(INFO) << "=== Async Audio Device Open Start ===" << " preferred=" << orNull(name, "NULL")
              << " generation=" << g;
    // The first failure of a streak is told in full; each retry after it in
    // one line with the wait before the next.
    const bool retry = core->failureStreak.load() && !userPicked;
    std::string attempted = name.empty() ? "(system default)" : name;
    std::string sdlError;
    bool ok = false;
    int result = 0;
    if (!name.empty() && core->requestValid(g)) {
        result = core->openDevice(name, format, g, retry, sdlError);
        ok = result == 1;
    }
    // After a wait for the device lock ran out the system default would only
    // wait as long again.
    if (!ok && result != -1) {
        if (fallback && core->requestValid(g)) {
            attempted = name.empty() ? "(system default)" : name + " -> (system default)";
            if (!retry) LOG(INFO) << "Preferred audio device open failed or empty, trying system default";
            ok = core->openDevice(std::string(), format, g, retry, sdlError) == 1;
        } else if (name.empty() && core->requestValid(g)) {
            ok = core->openDevice(std::string(), format, g, retry, sdlError) == 1;
        }
    }
    if (!core->requestValid(g)) {
        LOG(INFO) << "Async audio open result discarded (stale or destroyed), generation=" << g;
        return;
    }
    if (ok) {
        core->failureStreak = false;
        core->failuresInARow = 0;
        LOG(INFO) << "=== Async Audio Device Open Success ===";
        core->opening = false;
        return;
    }
    // The failure is stamped before the opening flag clears, so no frame can
    // slip a new attempt in ahead of the back-off.
    core->lastFailureTicks = core->clock().time_since_epoch().count();
    const int32_t failures = ++core->failuresInARow;
    const auto nextWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(core->currentBackoff()).count();
    if (retry) {
        LOG(WARNING) << "Audio device still fails to open (" << failures << " failures in a row, attempted="
                     << attempted << "): " << (sdlError.empty() ? "format refused" : sdlError) << "; next try in "
                     << nextWaitMs << " ms";
    } else {
        // The terminal's one line for the failure: what failed, that there
        // is no sound, and when the next try comes.
        LOG(INFO) << "Failed to open any audio device asynchronously, attempted=" << attempted;
        LOG(ERROR) << "Audio device open failed, please configure audio. attempted=" << attempted << " ("
                   << (sdlError.empty() ? "format refused" : sdlError) << "); sound is off; next try in "
                   << nextWaitMs << " ms";
    }
    // One toast per failure streak, and one whenever a device the user picked fails.
    const bool firstOfStreak = !core->failureStreak.exchange(true);
    if (firstOfStreak || userPicked) utils::runOnUiThread([] { SdlAudioRender::showOpenFailedToast(); });
    core->opening = false;
}

SdlAudioRender::SdlAudioRender(Clock clock, Timing timing)
    : m_core(std::make_shared<Core>(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }),
                                    timing)) {
    LOG(INFO) << "=== SdlAudioRender Constructor Start ===";
    LOG(INFO) << "SDL audio subsystem already initialized by main function";
    LOG(INFO) << "Initializing default audio device...";
    std::string preferred = getDefaultAudioDevice();
    if (!preferred.empty())
        LOG(INFO) << "Default audio device set: " << preferred;
    else
        LOG(INFO) << "No default audio device available, will use system default";
    {
        std::lock_guard<std::mutex> lock(m_core->deviceMutex);
        m_core->preferredName = preferred;
    }
    LOG(INFO) << "Setting default audio parameters...";
    setAudioFormat(48000, 2);
    const AudioFormat format = desiredFormat();
    LOG(INFO) << "Default audio parameters:";
    LOG(INFO) << "  - Channels: " << format.channels;
    LOG(INFO) << "  - Sample rate: " << format.sampleRate << " Hz";
    LOG(INFO) << "  - Samples per buffer: " << format.samples;
    LOG(INFO) << "  - Channel layout: " << format.channelLayout;
    openAudioDeviceAsync(preferred, format, true);
    LOG(INFO) << "=== SdlAudioRender Constructor: async open started ===";
}

SdlAudioRender::~SdlAudioRender() {
    m_core->alive = false;
    ++m_core->generation;
    uninit(true);
    LOG(INFO) << "SdlAudioRender destructor - SDL audio resources cleaned up";
    std::lock_guard<std::mutex> lock(m_core->listMutex);
    m_core->frames.clear();
}

void SdlAudioRender::setAudioFormat(int32_t sampleRate, int32_t channels) {
    AudioFormat format;
    format.sampleRate = sampleRate;
    format.channels = channels;
    format.samples = sampleRate / 100;  // 10 ms buffers
    format.channelLayout = channels;
    {
        std::lock_guard<std::mutex> lock(m_core->deviceMutex);
        m_core->desired = format;
    }
    LOG(INFO) << "Audio info initialized: sample_rate=" << format.sampleRate << " channels=" << format.channels
              << " samples=" << format.samples << " channel_layout=" << format.channelLayout;
    m_core->openedRate = sampleRate;
    m_core->openedChannels = channels;
}

void SdlAudioRender::play(std::shared_ptr<AudioFrame> frame) {
    Core& c = *m_core;
    if (!frame) {
        LOG(WARNING) << "Received null audio frame";
        return;
    }
    if (!g_firstPlayedLogged.exchange(true)) {
        LOG(INFO) << "=== First Audio Frame Played ===";
        LOG(INFO) << "Audio frame size: " << frame->getSize();
        LOG(INFO) << "Channels: " << frame->getChannels();
        LOG(INFO) << "Sample rate: " << frame->getSampleRate();
        LOG(INFO) << "Audio samples: " << frame->getSamples();
        LOG(INFO) << "Channel layout: " << frame->getChannelLayout();
        LOG(INFO) << "Current volume: " << c.volume.load() << "/128";
        LOG(INFO) << "Mute status: " << (c.muted.load() ? "Yes" : "No");
        LOG(INFO) << "Audio device: " << currentDeviceName();
        LOG(INFO) << "Audio device ID: " << c.deviceId.load();
        LOG(INFO) << "====================";
    }
    if (c.deviceId.load() != 0 && frame->getSampleRate() == c.openedRate.load() &&
        frame->getChannels() == c.openedChannels.load()) {
        if (c.muted.load()) return;
        std::lock_guard<std::mutex> lock(c.listMutex);
        c.frames.push_back(std::move(frame));
        while (c.frames.size() > kMaxQueuedFrames) c.frames.pop_front();
        return;
    }
    if (c.opening.load()) return;  // dropped silently while an open is pending
    if (c.failureStreak.load()) {
        const auto since = c.clock().time_since_epoch() - std::chrono::steady_clock::duration(c.lastFailureTicks.load());
        if (since < c.currentBackoff()) return;  // back-off after a failed open
    }
    // A retry after a failed open is told by the open itself, in one line.
    if (c.failureStreak.load())
        LOG(INFO) << "Audio device not ready, retrying the open";
    else
        LOG(WARNING) << "Audio device not ready or format changed, scheduling async reopen...";
    setAudioFormat(frame->getSampleRate(), frame->getChannels());
    LOG(INFO) << "Channel, and sample rate changed to  rate:" << frame->getSampleRate()
              << " channels:" << frame->getChannels();
    std::string preferred;
    if (c.deviceId.load() != 0) preferred = currentDeviceName();
    if (preferred.empty()) preferred = c.failureStreak.load() ? firstDeviceQuietly() : getDefaultAudioDevice();
    {
        std::lock_guard<std::mutex> lock(c.deviceMutex);
        c.preferredName = preferred;
    }
    uninit(false);
    openAudioDeviceAsync(preferred, desiredFormat(), true);
}

bool SdlAudioRender::setAudioDevice(const std::string& name) {
    Core& c = *m_core;
    if (c.deviceId.load() != 0 && name == currentDeviceName()) {
        LOG(INFO) << "set the same device ,not need to replace, device name is:" << name;
        return true;
    }
    if (name.empty()) {
        LOG(INFO) << "set empty audio device";
        return false;
    }
    const auto devices = enumerateAudioDevices();
    const bool found = std::any_of(devices.begin(), devices.end(), [&](const AudioDeviceInfo& d) { return d.name == name; });
    if (!found) {
        LOG(ERROR) << "Audio device not found: " << name;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(c.deviceMutex);
        c.preferredName = name;
    }
    if (c.deviceId.load() != 0) LOG(INFO) << "Directly destroying current audio device...";
    uninit(false);
    const AudioFormat format = desiredFormat();
    if (format.sampleRate <= 0 || format.channels <= 0) {
        LOG(INFO) << "Audio not ready yet, saved device for next reset: " << name;
        return true;
    }
    // A user's pick: its failure is reported even within a failure streak.
    if (!c.alive.load()) return true;
    const int32_t g = ++c.generation;
    c.opening = true;
    Core::startOpenTask(m_core, name, format, false, g, true);
    LOG(INFO) << "Audio device switch scheduled async:" << name;
    return true;
}

void SdlAudioRender::uninit(bool markDead) {
    Core& c = *m_core;
    LOG(INFO) << "=== Audio Device Uninitialization ===";
    if (markDead) c.alive = false;
    ++c.generation;  // voids every open in flight
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(c.deviceMutex);
        id = c.deviceId.exchange(0);
        LOG(INFO) << "Device ID: " << id;
        LOG(INFO) << "Device name: " << c.currentName;
        if (id != 0) {
            LOG(INFO) << "Closing audio device directly...";
            // Paused here, so nothing more plays; closed under the device lock
            // below, since SDL's close must not meet another library's or an
            // open task's open in SDL's device table.
            c.pauseDeviceLocked(id);
            c.currentName.clear();
        } else {
            LOG(INFO) << "No audio device to close (device ID is 0)";
        }
    }
    if (id != 0) {
        // Bounded: the UI thread must not wait behind an open blocked in the
        // sound server. Past the bound the holder closes it as it lets go;
        // the device is paused meanwhile and its callback no longer runs.
        if (RV::AudioDeviceLock::runUnderLock([id] { SDL_CloseAudioDevice(id); }, c.timing.closeLockWait))
            LOG(INFO) << "Audio device closed successfully";
        else
            LOG(INFO) << "Audio device paused; the open in progress closes it as it ends, id=" << id;
    }
    LOG(INFO) << "=== Audio Device Uninitialization Complete ===";
}

void SdlAudioRender::openAudioDeviceAsync(std::string name, AudioFormat format, bool fallbackToDefault) {
    Core& c = *m_core;
    if (!c.alive.load()) return;
    const int32_t g = ++c.generation;
    c.opening = true;
    // std::system_error reaches the caller when no thread can be created.
    Core::startOpenTask(m_core, std::move(name), format, fallbackToDefault, g, false);
}

bool SdlAudioRender::waitForOpenTasks(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (g_openTasks.load() > 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<AudioDeviceInfo> SdlAudioRender::enumerateAudioDevices() {
    std::vector<AudioDeviceInfo> out;
    const int n = SDL_GetNumAudioDevices(0);
    if (n < 0) {
        LOG(ERROR) << "Failed to get audio device count: " << SDL_GetError();
        return out;
    }
    LOG(INFO) << "Found " << n << " audio output devices:";
    for (int i = 0; i < n; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        AudioDeviceInfo info{name ? name : "", std::to_string(i), i == 0};
        LOG(INFO) << "  [" << i << "] " << info.name << (i == 0 ? " (default)" : "");
        out.push_back(std::move(info));
    }
    return out;
}

std::string SdlAudioRender::getDefaultAudioDevice() {
    const std::string first = firstDeviceQuietly();
    if (!first.empty()) {
        LOG(INFO) << "Default audio device: " << first;
        return first;
    }
    LOG(INFO) << "No default audio device, trying to enumerate devices...";
    const auto devices = enumerateAudioDevices();
    if (!devices.empty()) {
        LOG(INFO) << "Using first available device as default: " << devices.front().name;
        return devices.front().name;
    }
    // Not an error by itself: opening the system default is still tried,
    // and its failure is what the terminal hears of.
    LOG(INFO) << "No audio devices found!";
    return std::string();
}

void SdlAudioRender::showOpenFailedToast() {
    if (auto ui = uiService()) {
        ui->showToast(kOpenFailedToast, kToastDurationMs);
    } else {
        LOG(WARNING) << "Audio open failed toast skipped: UIService not set";
    }
}

std::string SdlAudioRender::currentDeviceName() const {
    std::lock_guard<std::mutex> lock(m_core->deviceMutex);
    return m_core->currentName;
}

std::string SdlAudioRender::preferredDeviceName() const {
    std::lock_guard<std::mutex> lock(m_core->deviceMutex);
    return m_core->preferredName;
}

AudioFormat SdlAudioRender::desiredFormat() const {
    std::lock_guard<std::mutex> lock(m_core->deviceMutex);
    return m_core->desired;
}

uint32_t SdlAudioRender::deviceId() const { return m_core->deviceId.load(); }
bool SdlAudioRender::isOpening() const { return m_core->opening.load(); }

size_t SdlAudioRender::queuedFrameCount() const {
    std::lock_guard<std::mutex> lock(m_core->listMutex);
    return m_core->frames.size();
}

uint64_t SdlAudioRender::framesStarted() const { return m_core->framesStarted.load(); }

void SdlAudioRender::setMuted(bool muted) { m_core->muted = muted; }
bool SdlAudioRender::isMuted() const { return m_core->muted.load(); }
void SdlAudioRender::setVolume(int32_t volume) { m_core->volume = volume; }
int32_t SdlAudioRender::volume() const { return m_core->volume.load(); }

}  // namespace vlplayer
