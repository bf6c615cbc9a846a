// The device object's capture on real SDL devices: the microphone over SDL's
// disk driver (a file of known samples) and the system mix over a private
// PulseAudio server, as the client runs them. Every frame must be as long as
// its callback says, also when initCapture changes the format mid-capture;
// the system mix is the default output's monitor, while the microphone list
// (and SDL's own lists) keep without monitors.
#include <gtest/gtest.h>

#include <SDL.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audioengine/audio_wrapper.h"
#include "support/audio/held_device_lock.h"
#include "support/audio/private_pulse.h"
#include "support/temp_data_dir.h"

using namespace RVAudioEngine;

namespace {

constexpr int kRate = 48000;

// What one callback said, and what its frame began with.
struct Call {
    int samples = 0;  // per channel
    int channels = 0;
    int bytesPerSample = 0;
    int rate = 0;
    uint16_t first = 0;  // the frame's first sample
    int peak = 0;        // over the length the callback gives
};

class RecordingCallback : public ICaptureCallback {
public:
    bool onCaptureData(void* pcm, int samples, int channels, int bytesPerSample, int rate) override {
        record(m_mic, pcm, samples, channels, bytesPerSample, rate);
        return true;
    }
    bool onCaptureMicData(void*, int, int, int, int) override { return true; }
    bool onCaptureSubMixData(void* pcm, int samples, int channels, int bytesPerSample, int rate) override {
        record(m_submix, pcm, samples, channels, bytesPerSample, rate);
        return true;
    }
    void onCaptureError(int) override {}
    void onCaptureVolume(int) override {}

    std::vector<Call> mic() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mic;
    }
    std::vector<Call> submix() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_submix;
    }
    // Waits (real time, bounded) until `done` holds for the calls so far.
    bool waitFor(bool submix, const std::function<bool(const std::vector<Call>&)>& done,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return done(submix ? m_submix : m_mic); });
    }

private:
    void record(std::vector<Call>& calls, void* pcm, int samples, int channels, int bytesPerSample,
                int rate) {
        const int16_t* s = static_cast<const int16_t*>(pcm);
        Call c{samples, channels, bytesPerSample, rate, static_cast<uint16_t>(s[0]), 0};
        // A host reads the length it is given: a frame shorter than that is
        // read past its end here (AddressSanitizer builds report it).
        for (int i = 0; i < samples * channels; ++i) c.peak = std::max(c.peak, std::abs(int(s[i])));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            calls.push_back(c);
        }
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Call> m_mic;     // guarded by m_mutex
    std::vector<Call> m_submix;  // guarded by m_mutex
};

size_t countWith(const std::vector<Call>& calls, int channels, int minPeak = 0) {
    size_t n = 0;
    for (const Call& c : calls) n += c.channels == channels && c.peak >= minPeak ? 1 : 0;
    return n;
}

// SDL's audio must not run yet: the driver is chosen when it starts.
void expectSdlAudioIdle() {
    ASSERT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "an earlier test left SDL's audio running";
}

// The microphone is SDL's disk driver reading a file whose every 16-bit
// sample is its own position in the file (modulo 65536): a frame's first
// sample says where in the file it began.
class DiskMicrophoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        expectSdlAudioIdle();
        // Five seconds of stereo, far more than the test reads.
        std::vector<int16_t> samples(static_cast<size_t>(kRate) * 2 * 5);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<int16_t>(static_cast<uint16_t>(i));
        }
        std::ofstream f(m_in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(samples.data()),
                static_cast<std::streamsize>(samples.size() * 2));
        f.close();
        m_wrapper = std::make_unique<RVAudioWrapper>();
        ASSERT_STREQ(SDL_GetCurrentAudioDriver(), "disk");
    }
    void TearDown() override { m_wrapper.reset(); }

    vltest::TempDir m_dir{"disk-mic"};
    const std::string m_in = m_dir.file("mic.raw");
    vltest::ScopedEnv m_driver{"SDL_AUDIODRIVER", std::string("disk")};
    vltest::ScopedEnv m_input{"SDL_DISKAUDIOFILEIN", m_in};
    vltest::ScopedEnv m_output{"SDL_DISKAUDIOFILE", m_dir.file("out.raw")};
    std::unique_ptr<RVAudioWrapper> m_wrapper;
};

TEST_F(DiskMicrophoneTest, AFormatChangeMidCaptureOpensTheDeviceAgainAndEveryFrameIsAsLongAsItsCallbackSays) {
    RecordingCallback callback;
    m_wrapper->initCapture(&callback, kRate, 480, -1, 1, 0);
    ASSERT_TRUE(m_wrapper->startCapture());
    ASSERT_TRUE(callback.waitFor(false, [](const std::vector<Call>& c) { return c.size() >= 10; }));
    // Frames of 20 ms in stereo from here on.
    m_wrapper->initCapture(&callback, kRate, 960, -1, 2, 0);
    const bool newFormat =
        callback.waitFor(false, [](const std::vector<Call>& c) { return countWith(c, 2) >= 10; });
    m_wrapper->stopCapture();
    ASSERT_TRUE(newFormat);

    const std::vector<Call> calls = callback.mic();
    size_t checked = 0, wrong = 0;
    std::string firstWrong;
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
        const Call& a = calls[i];
        const Call& b = calls[i + 1];
        EXPECT_EQ(a.bytesPerSample, 2);
        EXPECT_EQ(a.rate, kRate);
        // Where the format changes a new device starts at the file's start.
        if (a.channels != b.channels || a.samples != b.samples) continue;
        // The next frame of the same device begins where this one ended.
        const uint16_t delivered = static_cast<uint16_t>(b.first - a.first);
        const uint16_t said = static_cast<uint16_t>(a.samples * a.channels);
        checked += 1;
        if (delivered != said && wrong++ == 0) {
            firstWrong = "call " + std::to_string(i) + " said " + std::to_string(a.samples) + " x " +
                         std::to_string(a.channels) + " samples and held " + std::to_string(delivered);
        }
    }
    EXPECT_GE(checked, 15u);
    EXPECT_EQ(wrong, 0u) << "of " << checked << "; first: " << firstWrong;
    // The stereo frames come from a device opened in that format.
    for (const Call& c : calls) {
        if (c.channels != 2) continue;
        EXPECT_EQ(c.samples, 960);
        EXPECT_EQ(c.first, 0u) << "the first stereo frame is not the start of a new device";
        break;
    }
}

// A microphone's close behind the process's sound device lock, held by an
// open blocked in the sound server: the device is paused at once (no frame
// after the close returns, so the capture may go), the close returns at its
// bound, and the holder closes the device as it lets go.
TEST_F(DiskMicrophoneTest, ACloseBehindAHeldLockReturnsAtItsBoundAndTheHolderEndsTheDevice) {
    RecordingCallback callback;
    m_wrapper->initCapture(&callback, kRate, 480, -1, 1, 0);
    ASSERT_TRUE(m_wrapper->startCapture());
    ASSERT_TRUE(callback.waitFor(false, [](const std::vector<Call>& c) { return c.size() >= 3; }));
    ASSERT_EQ(audiotest::sdlAudioThreads(), 1);

    audiotest::HeldDeviceLock held;
    const bool returned = held.closesWithinItsBound([&] { m_wrapper->stopCapture(); });
    EXPECT_TRUE(returned) << "the close waited for the held lock";
    const size_t frames = callback.mic().size();
    EXPECT_EQ(audiotest::sdlAudioThreads(), returned ? 1 : 0) << "closed while the lock was held";
    // What must not come: a frame after the close returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(callback.mic().size(), frames) << "a frame came after the close";
    held.letGo();
    EXPECT_EQ(audiotest::sdlAudioThreads(), 0) << "the holder did not close the device";
}

// The client as it runs on a desktop: SDL's pulseaudio driver, and
// SDL_AUDIO_INCLUDE_MONITORS not set (nor set by the library).
class PulseCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        expectSdlAudioIdle();
        ASSERT_TRUE(m_pulse.ok()) << m_pulse.error();
        m_wrapper = std::make_unique<RVAudioWrapper>();
        ASSERT_STREQ(SDL_GetCurrentAudioDriver(), "pulseaudio");
    }
    void TearDown() override {
        if (m_tone != 0) SDL_CloseAudioDevice(m_tone);
        m_wrapper.reset();
    }
    // A 440 Hz tone at 10000 of 32767 on the SDL output device `name`.
    void playTone(const char* name) {
        SDL_AudioSpec want;
        SDL_zero(want);
        want.freq = kRate;
        want.format = AUDIO_S16SYS;
        want.channels = 2;
        want.samples = 480;
        want.callback = &PulseCaptureTest::fillTone;
        want.userdata = &m_phase;
        m_tone = SDL_OpenAudioDevice(name, 0, &want, nullptr, 0);
        ASSERT_NE(m_tone, 0u) << SDL_GetError();
        SDL_PauseAudioDevice(m_tone, 0);
    }
    static void fillTone(void* user, uint8_t* stream, int length) {
        auto* phase = static_cast<uint64_t*>(user);
        int16_t* out = reinterpret_cast<int16_t*>(stream);
        for (int i = 0; i < length / 4; ++i, ++*phase) {
            const double t = double(*phase) / kRate;
            const int16_t v = static_cast<int16_t>(10000.0 * std::sin(2.0 * M_PI * 440.0 * t));
            out[2 * i] = out[2 * i + 1] = v;
        }
    }

    vltest::ScopedEnv m_driver{"SDL_AUDIODRIVER", std::string("pulseaudio")};
    vltest::ScopedEnv m_noMonitors{"SDL_AUDIO_INCLUDE_MONITORS", std::nullopt};
    audiotest::PrivatePulse m_pulse;
    std::unique_ptr<RVAudioWrapper> m_wrapper;
    SDL_AudioDeviceID m_tone = 0;
    uint64_t m_phase = 0;  // the SDL audio thread's, while the tone plays
};

TEST_F(PulseCaptureTest, TheSystemMixIsTheDefaultOutputsMonitorAndNoMonitorIsOfferedAsAMicrophone) {
    // What the user picks a microphone from: the one real source.
    std::vector<std::string> microphones;
    for (const auto& d : m_wrapper->getDevices(kCaptureDevice)) microphones.push_back(d->name);
    EXPECT_EQ(microphones, std::vector<std::string>{"Mic"});

    // Sound on the default output only: the first sink's monitor is silent.
    playTone("Speakers");
    RecordingCallback callback;
    m_wrapper->initCapture(&callback, kRate, 480, -1, 1, 0);
    ASSERT_TRUE(m_wrapper->enableSubmix(true));
    const bool heard =
        callback.waitFor(true, [](const std::vector<Call>& c) { return countWith(c, 1, 5000) >= 10; });
    // Stereo frames of 20 ms: the stream is opened again in that format.
    m_wrapper->initCapture(&callback, kRate, 960, -1, 2, 0);
    const bool heardStereo =
        callback.waitFor(true, [](const std::vector<Call>& c) { return countWith(c, 2, 5000) >= 10; });
    ASSERT_TRUE(m_wrapper->enableSubmix(false));
    const std::vector<Call> calls = callback.submix();
    EXPECT_TRUE(heard) << calls.size() << " system-mix frames, none with the tone";
    EXPECT_TRUE(heardStereo) << countWith(calls, 2) << " stereo system-mix frames";
    // Nothing follows enableSubmix(false).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(callback.submix().size(), calls.size());
    bool stereo = false;
    for (const Call& c : calls) {
        stereo = stereo || c.channels == 2;
        EXPECT_EQ(c.samples, stereo ? 960 : 480);
        EXPECT_EQ(c.channels, stereo ? 2 : 1);
        EXPECT_EQ(c.bytesPerSample, 2);
        EXPECT_EQ(c.rate, kRate);
    }
    EXPECT_TRUE(callback.mic().empty());

    // Nothing changed for the rest of the process: SDL's capture list (what a
    // host sees of it) still has no monitor, and the hint is still unset.
    for (int i = 0; i < SDL_GetNumAudioDevices(1); ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 1);
        EXPECT_EQ(std::strstr(name ? name : "", "Monitor of"), nullptr) << name;
    }
    EXPECT_EQ(SDL_GetHint(SDL_HINT_AUDIO_INCLUDE_MONITORS), nullptr);
    EXPECT_EQ(std::getenv("SDL_AUDIO_INCLUDE_MONITORS"), nullptr);
}

// A 440 Hz tone at 10000 of 32767 on the sound server's default output,
// played by a thread of its own that connects again whenever the server
// goes away, as a desktop's players do.
class ServerTone {
public:
    ServerTone() : m_thread([this] { run(); }) {}
    ~ServerTone() {
        m_stop = true;
        m_thread.join();
    }
    ServerTone(const ServerTone&) = delete;
    ServerTone& operator=(const ServerTone&) = delete;

private:
    void run() {
        pa_sample_spec spec;
        spec.format = PA_SAMPLE_S16NE;
        spec.rate = kRate;
        spec.channels = 2;
        pa_buffer_attr attr;
        attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
        attr.tlength = kRate / 10 * 4;  // 100 ms: a write returns soon after the server stops
        std::vector<int16_t> block(480 * 2);
        uint64_t phase = 0;
        while (!m_stop) {
            int error = 0;
            pa_simple* out = pa_simple_new(nullptr, "tone", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                           &attr, &error);
            if (!out) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            while (!m_stop) {
                for (size_t i = 0; i < block.size() / 2; ++i, ++phase) {
                    const double t = double(phase) / kRate;
                    block[2 * i] = block[2 * i + 1] = static_cast<int16_t>(10000.0 * std::sin(2.0 * M_PI * 440.0 * t));
                }
                if (pa_simple_write(out, block.data(), block.size() * sizeof(int16_t), &error) < 0) break;
            }
            pa_simple_free(out);
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The system mix capturing the tone, with the playout's rule on a short
// clock (100 ms after the loss, then 200, then every 400 ms), and what the
// library says on standard error from the start of the capture, readable
// while it goes on.
class SoundServerRestartTest : public PulseCaptureTest {
protected:
    void SetUp() override {
        PulseCaptureTest::SetUp();
        if (HasFatalFailure()) return;
        using namespace std::chrono_literals;
        m_wrapper = std::make_unique<RVAudioWrapper>(ReopenBackoff{100ms, 400ms});
        m_serverTone = std::make_unique<ServerTone>();
        m_wrapper->initCapture(&m_callback, kRate, 480, -1, 1, 0);
        captureStderr();
        ASSERT_TRUE(m_wrapper->enableSubmix(true));
        ASSERT_TRUE(
            m_callback.waitFor(true, [](const std::vector<Call>& c) { return countWith(c, 1, 5000) >= 10; }))
            << "no tone before the server stopped";
    }
    void TearDown() override {
        said();
        PulseCaptureTest::TearDown();
        m_serverTone.reset();
    }
    // Standard error into a file of our own, so what is said can be read
    // while the capture runs.
    void captureStderr() {
        char path[] = "/tmp/capture_stderr_XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        m_stderrPath = path;
        std::fflush(stderr);
        m_savedStderr = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    std::string saidSoFar() const {
        if (m_savedStderr < 0) return m_said;
        std::fflush(stderr);
        std::ifstream in(m_stderrPath);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Whether `what` has been said, waiting for it as long as `limit`.
    bool waitToSay(const std::string& what, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (saidSoFar().find(what) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Standard error since the capture started, up to the first call; then
    // it goes to the terminal again.
    const std::string& said() {
        if (m_savedStderr >= 0) {
            m_said = saidSoFar();
            ::dup2(m_savedStderr, STDERR_FILENO);
            ::close(m_savedStderr);
            m_savedStderr = -1;
            std::remove(m_stderrPath.c_str());
        }
        return m_said;
    }
    size_t linesWith(const std::string& what) {
        size_t n = 0;
        for (size_t at = said().find(what); at != std::string::npos; at = said().find(what, at + 1)) ++n;
        return n;
    }

    RecordingCallback m_callback;
    std::unique_ptr<ServerTone> m_serverTone;
    std::string m_stderrPath;
    int m_savedStderr = -1;
    std::string m_said;
};

constexpr std::chrono::seconds kSayLimit{20};  // a loaded or sanitized run

// The sound server restarts mid-capture (a desktop's PulseAudio or PipeWire
// restarted, or crashed and came back): the system mix is told lost once and
// opened again by itself, and the tone arrives on it again, also when the
// first attempts find no server.
TEST_F(SoundServerRestartTest, TheSystemMixComesBackAfterTheSoundServerRestarts) {
    m_pulse.stop();
    ASSERT_TRUE(waitToSay("AudioEngine system mix lost", kSayLimit)) << said();
    // Down a while after the loss, for attempts to find no server.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const size_t beforeRestart = m_callback.submix().size();
    ASSERT_TRUE(m_pulse.start()) << m_pulse.error();
    const bool heardAgain = m_callback.waitFor(true, [&](const std::vector<Call>& c) {
        const auto from = c.begin() + static_cast<std::ptrdiff_t>(std::min(beforeRestart, c.size()));
        const std::vector<Call> since(from, c.end());
        return countWith(since, 1, 5000) >= 10;
    });
    ASSERT_TRUE(m_wrapper->enableSubmix(false));
    EXPECT_TRUE(heardAgain) << m_callback.submix().size() - beforeRestart
                            << " system-mix frames after the restart, fewer than 10 with the tone\n"
                            << said();
    EXPECT_EQ(linesWith("AudioEngine system mix lost"), 1u) << said();
    EXPECT_EQ(linesWith("AudioEngine system mix open again"), 1u) << said();
    for (const Call& c : m_callback.submix()) {
        EXPECT_EQ(c.samples, 480);
        EXPECT_EQ(c.channels, 1);
    }
}

// Turned off while it waits for a server that went away: the reopening ends
// with it, and a server that comes back later gets no stream from it.
TEST_F(SoundServerRestartTest, TurningTheSystemMixOffEndsItsReopening) {
    m_pulse.stop();
    ASSERT_TRUE(waitToSay("AudioEngine system mix lost", kSayLimit)) << said();
    ASSERT_TRUE(m_wrapper->enableSubmix(false));
    const size_t atOff = m_callback.submix().size();
    ASSERT_TRUE(m_pulse.start()) << m_pulse.error();
    // Long enough for several attempts on the short clock, had one been left.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(m_callback.submix().size(), atOff);
    EXPECT_EQ(linesWith("AudioEngine system mix lost"), 1u) << said();
    EXPECT_EQ(linesWith("AudioEngine system mix open again"), 0u) << said();
}

TEST_F(PulseCaptureTest, AServerThatCannotBeReachedGivesNoSystemMix) {
    vltest::ScopedEnv gone("PULSE_SERVER", std::string("unix:/nonexistent/native"));
    RecordingCallback callback;
    m_wrapper->initCapture(&callback, kRate, 480, -1, 1, 0);
    EXPECT_FALSE(m_wrapper->enableSubmix(true));
    EXPECT_TRUE(m_wrapper->enableSubmix(false));
    EXPECT_TRUE(callback.submix().empty());
}

}  // namespace
