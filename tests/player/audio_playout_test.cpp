// Audio playout through SDL: frames in, bytes out. SDL's disk driver writes
// what the fill callback produced to a file, which is compared byte for byte
// with the frames given; ALSA on a machine without a sound card gives the
// failure paths.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keelbase/audio_device_lock.h"
#include "platform/main_thread_dispatcher.h"
#include "player/AudioFrame.h"
#include "player/SdlAudioRender.h"
#include "service/IUIService.h"
#include "support/audio/held_device_lock.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/unix_socket.h"
#include "support/recording_ui_service.h"
#include "support/temp_data_dir.h"
#include "support/thread_names.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vlplayer::AudioFrame;
using vlplayer::SdlAudioRender;
using namespace std::chrono_literals;

// SDL's audio subsystem on one driver for the life of the object.
class SdlAudioDriver {
public:
    explicit SdlAudioDriver(const char* driver) {
        setenv("SDL_AUDIODRIVER", driver, 1);
        m_ok = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    }
    ~SdlAudioDriver() {
        EXPECT_TRUE(SdlAudioRender::waitForOpenTasks(10s));
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
};

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// PCM whose every byte is non-zero, so silence and sound never mix up.
Bytes pcm(size_t bytes, unsigned seed) {
    Bytes b(bytes);
    for (size_t i = 0; i < bytes; ++i) b[i] = uint8_t(1 + (seed * 131 + i) % 251);
    return b;
}

std::shared_ptr<AudioFrame> frameOf(const Bytes& b, int rate = 48000, int channels = 2) {
    return vlplayer::createPcmFrame(b.data(), int32_t(b.size()), 0, rate, channels);
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The device buffers of `file` that hold sound, concatenated.
Bytes soundBlocks(const Bytes& file, size_t block, size_t* silentBlocks = nullptr) {
    Bytes out;
    size_t silent = 0;
    for (size_t off = 0; off + block <= file.size(); off += block) {
        bool any = false;
        for (size_t i = off; i < off + block && !any; ++i) any = file[i] != 0;
        if (any)
            out.insert(out.end(), file.begin() + long(off), file.begin() + long(off + block));
        else
            ++silent;
    }
    if (silentBlocks) *silentBlocks = silent;
    return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The disk driver, writing into a temporary folder, one buffer every 1 ms.
class DiskAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_file = m_dir.path() + "/out.raw";
        setenv("SDL_DISKAUDIOFILE", m_file.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "1", 1);
        m_sdl = std::make_unique<SdlAudioDriver>("disk");
        ASSERT_TRUE(m_sdl->ok()) << SDL_GetError();
    }
    void TearDown() override {
        m_sdl.reset();
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("SDL_DISKAUDIODELAY");
    }
    // Waits until every queued frame has been played whole, then closes the
    // device (which flushes the file) and returns what was written. Three
    // silent frames go behind the real ones: once the fill callback has taken
    // the last of them, every buffer holding real sound has been written.
    Bytes playedBytes(SdlAudioRender& r, size_t frameBytes = 1920, int rate = 48000) {
        const uint64_t started = r.framesStarted();
        const uint64_t queued = r.queuedFrameCount();
        for (int i = 0; i < 3; ++i) r.play(frameOf(Bytes(frameBytes, 0), rate));
        EXPECT_TRUE(waitUntil([&] { return r.framesStarted() >= started + queued + 3; }));
        r.uninit(false);
        return readFile(m_file);
    }
    // For a muted renderer, which drops every frame: once the driver has
    // written some buffers (the first reach the file when its stdio buffer
    // fills), however slowly the machine runs.
    Bytes silentBytes(SdlAudioRender& r) {
        EXPECT_TRUE(waitUntil([&] {
            struct stat st{};
            return ::stat(m_file.c_str(), &st) == 0 && st.st_size > 0;
        }));
        r.uninit(false);
        return readFile(m_file);
    }

    vltest::TempDir m_dir{"vlaudio"};
    std::string m_file;
    std::unique_ptr<SdlAudioDriver> m_sdl;
};

TEST_F(DiskAudioTest, TenMsFramesFillEachBufferExactly) {
    SdlAudioRender r;
    ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0; }));
    EXPECT_EQ(r.desiredFormat().samples, 480);
    std::vector<Bytes> frames;
    for (unsigned i = 0; i < 30; ++i) {
        frames.push_back(pcm(1920, i));
        r.play(frameOf(frames.back()));
    }
    const Bytes file = playedBytes(r);
    EXPECT_EQ(file.size() % 1920, 0u);
    EXPECT_EQ(soundBlocks(file, 1920), concat(frames));
}

TEST_F(DiskAudioTest, TwentyMsFramesPlayWholeOverTwoBuffers) {
    SdlAudioRender r;
    ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0; }));
    std::vector<Bytes> frames;
    for (unsigned i = 0; i < 20; ++i) {
        frames.push_back(pcm(3840, i));
        r.play(frameOf(frames.back()));
    }
    const Bytes file = playedBytes(r);
    EXPECT_EQ(soundBlocks(file, 1920), concat(frames));
}

TEST_F(DiskAudioTest, AnotherRateReopensAt441SamplesAndDropsFramesMeanwhile) {
    vltest::LogCapture log;
    SdlAudioRender r;
    // The first open must be over: a frame of another rate that arrives while
    // it is pending is dropped without scheduling the reopen.
    ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0 && !r.isOpening(); }));
    // The trigger and the frames right behind it: dropped while the open is
    // pending, queued once it is done; never a second reopen.
    std::vector<Bytes> meanwhile;
    r.play(frameOf(pcm(1764, 99), 44100));
    EXPECT_EQ(r.desiredFormat().samples, 441);
    for (unsigned i = 0; i < 5; ++i) {
        meanwhile.push_back(pcm(1764, 100 + i));
        r.play(frameOf(meanwhile.back(), 44100));
    }
    ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0 && !r.isOpening(); }));
    std::vector<Bytes> later;
    for (unsigned i = 0; i < 10; ++i) {
        later.push_back(pcm(1764, 200 + i));
        r.play(frameOf(later.back(), 44100));
    }
    const Bytes sound = soundBlocks(playedBytes(r, 1764, 44100), 1764);  // the reopen started a new file
    EXPECT_EQ(log.count("Audio device not ready or format changed, scheduling async reopen..."), 1u);
    EXPECT_EQ(log.count("=== Async Audio Device Open Start ==="), 2u);
    bool matched = false;
    for (size_t k = 0; k <= meanwhile.size() && !matched; ++k) {
        std::vector<Bytes> expected(meanwhile.begin() + long(k), meanwhile.end());
        expected.insert(expected.end(), later.begin(), later.end());
        matched = sound == concat(expected);
    }
    EXPECT_TRUE(matched) << "played " << sound.size() << " bytes";
}

TEST_F(DiskAudioTest, MutedPlaysSilence) {
    SdlAudioRender r;
    ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0; }));
    r.setMuted(true);
    for (unsigned i = 0; i < 10; ++i) r.play(frameOf(pcm(1920, i)));
    EXPECT_EQ(r.queuedFrameCount(), 0u);
    const Bytes file = silentBytes(r);
    EXPECT_FALSE(file.empty());
    EXPECT_TRUE(soundBlocks(file, 1920).empty());
}

TEST_F(DiskAudioTest, AtMost100FramesWait) {
    // One buffer every 300 ms: the burst below arrives long before the queue drains.
    setenv("SDL_DISKAUDIODELAY", "300", 1);
    SdlAudioRender r;
    ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0; }));
    for (unsigned i = 0; i < 150; ++i) r.play(frameOf(pcm(1920, i)));
    EXPECT_LE(r.queuedFrameCount(), SdlAudioRender::kMaxQueuedFrames);
    EXPECT_GE(r.queuedFrameCount(), SdlAudioRender::kMaxQueuedFrames - 2);
}

TEST_F(DiskAudioTest, SetAudioDeviceAcceptsOnlyListedNamesAndKeepsTheDevice) {
    vltest::LogCapture log;
    SdlAudioRender r;
    ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0 && !r.isOpening(); }));
    const auto devices = SdlAudioRender::enumerateAudioDevices();
    ASSERT_FALSE(devices.empty());
    EXPECT_TRUE(devices[0].isDefault);
    EXPECT_EQ(devices[0].id, "0");
    const std::string open = r.currentDeviceName();
    ASSERT_EQ(open, devices[0].name);
    const uint32_t id = r.deviceId();
    struct Row {
        const char* name;
        std::string device;
        bool result;
        const char* line;
    };
    const std::vector<Row> rows = {
        {"the open device", open, true, "set the same device ,not need to replace, device name is:"},
        {"empty", "", false, "set empty audio device"},
        {"unknown", "No Such Speakers", false, "Audio device not found: No Such Speakers"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(r.setAudioDevice(row.device), row.result);
        EXPECT_TRUE(log.contains(row.line));
        EXPECT_EQ(r.deviceId(), id);
        EXPECT_EQ(r.currentDeviceName(), open);
    }
}

// A delivery stall: the queue runs dry and the device plays silence; when
// frames come again they play whole and in order (20 ms ones over two buffers
// again), and nothing from before the stall plays twice.
TEST_F(DiskAudioTest, AfterADeliveryStallPlayoutResumesWithWholeFrames) {
    SdlAudioRender r;
    ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0; }));
    std::vector<Bytes> before, after;
    for (unsigned i = 0; i < 5; ++i) {
        before.push_back(pcm(3840, i));
        r.play(frameOf(before.back()));
    }
    // The stall: once the last frame has started, wait until the device has
    // written its second half and two buffers more, which with an empty queue
    // are silence. The file on disk lags the device by up to stdio's 4 KB.
    ASSERT_TRUE(waitUntil([&] { return r.framesStarted() >= 5; }));
    auto onDisk = [&] {
        struct stat st;
        return ::stat(m_file.c_str(), &st) == 0 ? st.st_size : off_t(0);
    };
    const off_t startedAt = onDisk();
    ASSERT_TRUE(waitUntil([&] { return onDisk() >= startedAt + 4096 + 3 * 1920; }));
    EXPECT_EQ(r.queuedFrameCount(), 0u);
    for (unsigned i = 0; i < 6; ++i) {
        after.push_back(pcm(i % 2 ? 1920 : 3840, 100 + i));
        r.play(frameOf(after.back()));
    }
    const Bytes file = playedBytes(r);
    size_t silent = 0;
    EXPECT_EQ(soundBlocks(file, 1920, &silent), concat({concat(before), concat(after)}));
    EXPECT_GE(silent, 2u);
    // The silence lies between the two runs of sound. (On a busy machine
    // this thread may fall behind the device while it feeds the second run,
    // so that run may have gaps of its own; it starts with its first frame.)
    const Bytes first = concat(before);
    const auto endOfFirst = std::search(file.begin(), file.end(), first.begin(), first.end()) + long(first.size());
    const auto startOfSecond = std::search(file.begin(), file.end(), after.front().begin(), after.front().end());
    ASSERT_NE(startOfSecond, file.end());
    EXPECT_GE(startOfSecond - endOfFirst, 2 * 1920);
}

TEST_F(DiskAudioTest, HostileFormatsAreRefusedBeforeSdlAndEightChannelsOpen) {
    SdlAudioRender::Timing timing;
    timing.reopenBackoff = 0ms;  // every row may try again at once
    SdlAudioRender r({}, timing);
    ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0 && !r.isOpening(); }));
    struct Row {
        const char* name;
        int32_t rate, channels;
        const char* line;
    };
    const std::vector<Row> rows = {
        {"9 channels", 48000, 9, "Invalid channel count: 9"},
        {"200 channels", 48000, 200, "Invalid channel count: 200"},
        {"1 Hz: no samples per buffer", 1, 2, "Invalid samples per buffer: 0"},
        {"INT_MAX Hz: a buffer SDL cannot hold", INT_MAX, 2, "Invalid samples per buffer: 21474836"},
    };
    const Bytes data = pcm(4000, 1);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vltest::LogCapture log;
        r.play(frameOf(data, row.rate, row.channels));
        ASSERT_TRUE(waitUntil([&] { return !r.isOpening(); }));
        EXPECT_TRUE(log.contains(row.line));
        EXPECT_FALSE(log.contains("Attempting to open audio device..."));  // SDL never saw it
        EXPECT_EQ(r.deviceId(), 0u);
    }
    vltest::LogCapture log;
    r.play(frameOf(pcm(480 * 8 * 2, 2), 48000, 8));
    ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0 && !r.isOpening(); }));
    EXPECT_EQ(r.desiredFormat().channels, 8);
    EXPECT_FALSE(log.contains("Invalid channel count"));
    // A frame shorter than one sample frame is queued and skipped by the fill.
    r.play(frameOf(pcm(15, 3), 48000, 8));
    EXPECT_TRUE(waitUntil([&] { return r.queuedFrameCount() == 0; }));
}

TEST(AudioFrameTest, CreatePcmFrameRefusesHostileInput) {
    vltest::LogCapture log;
    const Bytes data = pcm(1921, 1);
    struct Row {
        const char* name;
        const uint8_t* pcm;
        int32_t length, rate, channels;
        bool made;
        int32_t samples, playable;
    };
    const std::vector<Row> rows = {
        {"10 ms stereo", data.data(), 1920, 48000, 2, true, 480, 1920},
        {"odd length keeps whole sample frames", data.data(), 1921, 48000, 2, true, 480, 1920},
        {"less than one sample frame", data.data(), 3, 48000, 2, true, 0, 0},
        {"huge channel count", data.data(), 1921, 48000, INT_MAX, true, 0, 0},
        {"null", nullptr, 1920, 48000, 2, false, 0, 0},
        {"length 0", data.data(), 0, 48000, 2, false, 0, 0},
        {"negative length", data.data(), -1, 48000, 2, false, 0, 0},
        {"rate 0", data.data(), 1920, 0, 2, false, 0, 0},
        {"negative rate", data.data(), 1920, INT_MIN, 2, false, 0, 0},
        {"channels 0", data.data(), 1920, 48000, 0, false, 0, 0},
        {"negative channels", data.data(), 1920, 48000, -2, false, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto f = vlplayer::createPcmFrame(r.pcm, r.length, 5, r.rate, r.channels);
        ASSERT_EQ(f != nullptr, r.made);
        if (!f) continue;
        EXPECT_EQ(f->getSamples(), r.samples);
        EXPECT_EQ(f->playableBytes(), r.playable);
        EXPECT_EQ(f->getSize(), r.length);
        EXPECT_EQ(0, memcmp(f->getData(), r.pcm, size_t(r.length)));
        EXPECT_EQ(f->getChannelLayout(), 0);
    }
    EXPECT_EQ(log.count("Invalid parameters for PCM frame creation"), 7u);
    AudioFrame empty(nullptr, 10, 0, 48000, 2);
    EXPECT_EQ(empty.getSamples(), 0);
    EXPECT_EQ(empty.getSize(), 0);
    EXPECT_TRUE(log.contains("Invalid audio data parameters: audioData="));
}

// The toast arrives through the UI thread: the test thread owns the
// dispatcher and drains it.
class UiThread {
public:
    UiThread() {
        vlplatform::MainThreadDispatcher::instance().create();
        setUIService(std::shared_ptr<IUIService>(&ui, [](IUIService*) {}));
    }
    ~UiThread() {
        drain();
        setUIService(nullptr);
    }
    void drain() { vlplatform::MainThreadDispatcher::instance().drain(); }
    vltest::RecordingUIService ui;
};

struct FakeClock {
    std::atomic<int64_t> nowNs{5000000000};
    SdlAudioRender::Clock fn() {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nowNs.load())); };
    }
    void advance(std::chrono::nanoseconds d) { nowNs += d.count(); }
};

// The fill callback's clock: each fill reads it once, and each read moves it
// on by `step` (the device's 10 ms period while it calls back at it, 0 for a
// burst of fills), or once by a jump the test sets (a gap before the next
// fill).
struct FillClock {
    std::atomic<int64_t> nowNs{5000000000};
    std::atomic<int64_t> stepNs{0};
    std::atomic<int64_t> jumpNs{0};
    std::atomic<uint64_t> reads{0};
    SdlAudioRender::Clock fn() {
        return [this] {
            const int64_t jump = jumpNs.exchange(0);
            nowNs += jump != 0 ? jump : stepNs.load();
            ++reads;
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nowNs.load()));
        };
    }
    void setStep(std::chrono::nanoseconds d) { stepNs = d.count(); }
    // Waits for `fills` more fills.
    bool waitFills(uint64_t fills) {
        const uint64_t at = reads.load();
        return waitUntil([&] { return reads.load() >= at + fills; });
    }
    // A gap of `gap` before the next fill; true once two fills came after it.
    bool gapBeforeNextFill(std::chrono::nanoseconds gap) {
        const uint64_t at = reads.load();
        jumpNs = gap.count();
        return waitUntil([&] { return jumpNs.load() == 0 && reads.load() >= at + 2; });
    }
};

// Frames of 100 ms, ten fills each: a queue of them outlasts the test thread's
// steps by far, even on a loaded machine.
void queueLongFrames(SdlAudioRender& r, unsigned count) {
    for (unsigned i = 0; i < count; ++i) r.play(frameOf(pcm(19200, i)));
}

// The blocked-callback warning speaks only while sound plays. Before the first
// frame a sound server may take seconds to start pulling, and a stream with
// nothing queued has nothing to be late with; a gap between fills that play
// frames is a blocked callback.
TEST_F(DiskAudioTest, TheBlockedCallbackWarningSpeaksOnlyWhileSoundPlays) {
    vltest::LogCapture log;
    FillClock clock;
    clock.setStep(10ms);
    SdlAudioRender r(clock.fn());
    ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0; }));
    // The device calls back at its period for well over the arming span.
    ASSERT_TRUE(clock.waitFills(40));
    const std::string warning = "Audio callback may be blocked";
    // Open and unpaused, nothing queued: gaps between fills that play nothing.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(clock.gapBeforeNextFill(2s));
    EXPECT_EQ(log.count(warning), 0u);

    // Frames queued: a gap between two fills that play them is told.
    queueLongFrames(r, 100);
    ASSERT_TRUE(waitUntil([&] { return r.framesStarted() > 0; }));
    ASSERT_TRUE(clock.gapBeforeNextFill(2s));
    EXPECT_GT(r.queuedFrameCount(), 0u) << "the queue ran dry before the gap";
    EXPECT_TRUE(waitUntil([&] { return log.count(warning) > 0; }, 1s));
    EXPECT_EQ(log.count(warning + ", time since last fill: 2000ms"), 1u);
    EXPECT_EQ(log.count(warning), 1u);
    r.uninit(false);
}

// After an open, and after each open again (a later game start, a reclaim),
// the sound server may pull a burst of buffers and then nothing for a second
// or more before it runs at the device's period, with frames already queued:
// that start is no blocked callback. Once the fills come at their period, a
// gap between them is.
TEST_F(DiskAudioTest, TheBlockedCallbackWarningWaitsForTheDeviceToCallBackAtItsPeriod) {
    vltest::LogCapture log;
    FillClock clock;
    SdlAudioRender r(clock.fn());
    const std::string warning = "Audio callback may be blocked";
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open == 0 ? "the first open" : "an open again");
        if (open > 0) {
            r.uninit(false);
            clock.setStep(0ns);
            r.openAudioDeviceAsync(r.preferredDeviceName(), r.desiredFormat(), true);
        }
        ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0 && !r.isOpening(); }));
        const size_t before = log.count(warning);
        // A burst of fills playing frames, then late callbacks, twice.
        queueLongFrames(r, 100);
        ASSERT_TRUE(waitUntil([&] { return r.framesStarted() > 0; }));
        ASSERT_TRUE(clock.gapBeforeNextFill(800ms));
        ASSERT_TRUE(clock.waitFills(5));
        ASSERT_TRUE(clock.gapBeforeNextFill(1770ms));
        EXPECT_GT(r.queuedFrameCount(), 0u) << "the queue ran dry before the gaps";
        EXPECT_EQ(log.count(warning), before) << "a late start told as a blocked callback";

        // At the period for twenty periods and more: a gap now is told.
        clock.setStep(10ms);
        ASSERT_TRUE(clock.waitFills(30));
        ASSERT_TRUE(clock.gapBeforeNextFill(500ms));
        EXPECT_GT(r.queuedFrameCount(), 0u) << "the queue ran dry before the gap";
        EXPECT_TRUE(waitUntil([&] { return log.count(warning) > before; }, 1s));
        EXPECT_EQ(log.count(warning + ", time since last fill: 500ms"), size_t(open + 1));
        EXPECT_EQ(log.count(warning), before + 1);
        // Nothing after the gap until the next open, and none at its start.
        ASSERT_TRUE(clock.waitFills(20));
        EXPECT_EQ(log.count(warning), before + 1);
    }
    r.uninit(false);
}

// ALSA without a sound card: every open fails.
class NoDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ALSA's default device may route to PulseAudio; no server must answer.
        setenv("PULSE_SERVER", "unix:/nonexistent/vltest-pulse", 1);
        m_sdl = std::make_unique<SdlAudioDriver>("alsa");
        if (!m_sdl->ok()) GTEST_SKIP() << "no ALSA driver in this SDL: " << SDL_GetError();
    }
    void TearDown() override {
        m_sdl.reset();
        unsetenv("PULSE_SERVER");
    }
    // Each ALSA open waits for alsa-lib's configuration lock, which SDL's
    // device-watch thread holds while it lists the devices every 5 s. That
    // thread runs at low priority, and in the sanitizer build (whole stacks
    // on every allocation) its listing takes seconds of CPU: on a busy
    // machine an open waited over 10 s for it. The wait only catches an
    // open that never ends.
    static bool openEnded(const SdlAudioRender& r) {
        return waitUntil([&] { return !r.isOpening(); }, 120s);
    }
    std::unique_ptr<SdlAudioDriver> m_sdl;
};

TEST_F(NoDeviceTest, FailedOpensToastOnceAndRetryAtMostOncePerBackoff) {
    vltest::LogCapture log;
    UiThread uiThread;
    FakeClock clock;
    auto r = std::make_unique<SdlAudioRender>(clock.fn());
    ASSERT_TRUE(openEnded(*r));
    if (r->deviceId() != 0) GTEST_SKIP() << "this machine has a sound device";
    EXPECT_TRUE(log.contains("SDL_OpenAudioDevice failed!"));
    EXPECT_TRUE(log.contains("=== Audio Device Initialization Failed ==="));
    EXPECT_TRUE(log.contains("Failed to open any audio device asynchronously, attempted="));
    EXPECT_TRUE(log.contains("Audio device open failed, please configure audio. attempted="));
    uiThread.drain();
    ASSERT_EQ(uiThread.ui.toasts().size(), 1u);
    EXPECT_EQ(uiThread.ui.toasts()[0].text, "音频设备打开失败，请设置音频");
    EXPECT_EQ(uiThread.ui.toasts()[0].durationMs, 3000);

    // Frames every 10 ms for 10 s of the clock: the first attempt, then one
    // 3 s after it and one 6 s after that.
    const Bytes b = pcm(1920, 3);
    for (int i = 0; i < 1000; ++i) {
        r->play(frameOf(b));
        ASSERT_TRUE(openEnded(*r));
        clock.advance(10ms);
    }
    EXPECT_EQ(log.count("=== Async Audio Device Open Start ==="), 3u);
    uiThread.drain();
    EXPECT_EQ(uiThread.ui.toasts().size(), 1u);  // one per failure streak
    r.reset();
}

// Ten minutes without a device: the wait doubles from 3 s to a minute, so the
// failed opens do not fill the log every few seconds.
TEST_F(NoDeviceTest, TheBackoffDoublesUpToAMinute) {
    vltest::LogCapture log;
    UiThread uiThread;
    FakeClock clock;
    auto r = std::make_unique<SdlAudioRender>(clock.fn());
    ASSERT_TRUE(openEnded(*r));
    if (r->deviceId() != 0) GTEST_SKIP() << "this machine has a sound device";
    const Bytes b = pcm(1920, 3);
    constexpr auto kStep = 100ms;
    std::vector<int64_t> attemptMs{0};
    size_t attempts = log.count("=== Async Audio Device Open Start ===");
    for (int64_t nowMs = 0; nowMs <= 600000; nowMs += kStep.count()) {
        r->play(frameOf(b));
        ASSERT_TRUE(openEnded(*r));
        const size_t seen = log.count("=== Async Audio Device Open Start ===");
        if (seen != attempts) attemptMs.push_back(nowMs);
        attempts = seen;
        clock.advance(kStep);
    }
    const std::vector<int64_t> gapsMs = {3000, 6000, 12000, 24000, 48000, 60000, 60000, 60000,
                                         60000, 60000, 60000, 60000, 60000};
    ASSERT_EQ(attemptMs.size(), gapsMs.size() + 1);
    for (size_t i = 0; i < gapsMs.size(); ++i) EXPECT_EQ(attemptMs[i + 1] - attemptMs[i], gapsMs[i]) << i;
    uiThread.drain();
    EXPECT_EQ(uiThread.ui.toasts().size(), 1u);
    r.reset();
}

// Without a device the terminal (warnings and above) gets one error line at
// the start (what failed, that the sound is off, the next try), the log file
// the failure block; then one line per retry naming the wait before the next.
TEST_F(NoDeviceTest, TheFailureIsOneTerminalLineThenOneLinePerRetry) {
    vltest::LogCapture log;
    UiThread uiThread;
    FakeClock clock;
    auto r = std::make_unique<SdlAudioRender>(clock.fn());
    ASSERT_TRUE(openEnded(*r));
    if (r->deviceId() != 0) GTEST_SKIP() << "this machine has a sound device";
    const auto block = log.linesAtOrAbove(google::GLOG_WARNING);
    ASSERT_EQ(block.size(), 1u) << [&] {
        std::string text;
        for (const auto& line : block) text += line + "\n";
        return text;
    }();
    EXPECT_EQ(log.linesAtOrAbove(google::GLOG_ERROR), block);
    EXPECT_EQ(block[0].rfind("Audio device open failed, please configure audio. attempted=", 0), 0u) << block[0];
    EXPECT_NE(block[0].find("); sound is off; next try in 3000 ms"), std::string::npos) << block[0];
    // The details are in the log file.
    EXPECT_TRUE(log.contains("SDL Error: "));
    EXPECT_TRUE(log.contains("=== Audio Device Initialization Failed ==="));

    // Frames every 100 ms for 30 s of the clock: retries at 3, 9 and 21 s.
    const Bytes b = pcm(1920, 3);
    for (int i = 0; i < 300; ++i) {
        r->play(frameOf(b));
        ASSERT_TRUE(openEnded(*r));
        clock.advance(100ms);
    }
    const auto all = log.linesAtOrAbove(google::GLOG_WARNING);
    const std::vector<std::string> retries(all.begin() + long(block.size()), all.end());
    const char* const waits[] = {"6000", "12000", "24000"};
    ASSERT_EQ(retries.size(), 3u) << [&] {
        std::string text;
        for (const auto& line : retries) text += line + "\n";
        return text;
    }();
    for (size_t i = 0; i < retries.size(); ++i) {
        EXPECT_EQ(retries[i].rfind("Audio device still fails to open (" + std::to_string(i + 2) + " failures in a row", 0),
                  0u)
            << retries[i];
        EXPECT_NE(retries[i].find(std::string("; next try in ") + waits[i] + " ms"), std::string::npos) << retries[i];
    }
    EXPECT_EQ(log.count("Audio device open failed, please configure audio."), 1u);
    uiThread.drain();
    EXPECT_EQ(uiThread.ui.toasts().size(), 1u);
    r.reset();
}

TEST_F(NoDeviceTest, DestroyingTheRendererWithAnOpenInFlightDiscardsTheResult) {
    vltest::LogCapture log;
    // The constructor's open is usually still running when the renderer goes;
    // whichever way each race ends, nothing may touch the destroyed renderer.
    for (int i = 0; i < 20; ++i) {
        auto r = std::make_unique<SdlAudioRender>();
        r.reset();
    }
    EXPECT_TRUE(waitUntil([&] {
        return log.count("Async audio open result discarded (stale or destroyed), generation=") >= 1;
    }));
}

// What a loaded machine (a sanitizer build, a shared machine's cores) may add
// to a product's bound: it has been seen holding a thread off the CPU for 9 s.
constexpr auto kLoadedMachineMargin = 10s;

// SDL's audio threads in this process ("SDLAudioP2" and so on): one per
// open playback device.
int sdlAudioThreads() {
    const auto names = vltest::threadNames();
    return int(std::count_if(names.begin(), names.end(),
                             [](const std::string& name) { return name.rfind("SDLAudio", 0) == 0; }));
}

// Reopens in quick succession leave several opens in flight; they must reach
// SDL one at a time. SDL's device table gives two opens at once one id (a
// stale open's close then stops the device just installed, or the device the
// table lost keeps its thread and fill callback for good), and a one-output
// driver such as dummy refuses the newest open while a stale one holds it.
TEST(SdlAudioOpenTest, OpensInFlightTogetherLeaveOneDeviceAndCloseToNone) {
    SdlAudioDriver sdl("dummy");
    ASSERT_TRUE(sdl.ok()) << SDL_GetError();
    const SdlAudioRender::Timing timing;
    constexpr int kReopens = 12;
    // The constructor's open and the reopens, each waiting for the device
    // lock for at most its bound: counted one after another, however a
    // loaded machine staggers their starts and holds.
    const auto openTasksBound = timing.openLockWait * (kReopens + 1) + kLoadedMachineMargin;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        SdlAudioRender r({}, timing);
        for (int i = 0; i < kReopens; ++i) {
            r.uninit(false);
            r.openAudioDeviceAsync(std::string(), r.desiredFormat(), true);
        }
        ASSERT_TRUE(SdlAudioRender::waitForOpenTasks(openTasksBound));
        ASSERT_NE(r.deviceId(), 0u);
        // SDL's thread names itself once it runs.
        EXPECT_TRUE(waitUntil([] { return sdlAudioThreads() == 1; }, kLoadedMachineMargin))
            << sdlAudioThreads() << " running";
        r.uninit(false);
        EXPECT_TRUE(waitUntil([] { return sdlAudioThreads() == 0; }, timing.closeLockWait + kLoadedMachineMargin))
            << sdlAudioThreads() << " left";
    }
}

// Every close holds the process's sound device lock, which the media
// library's opens and closes share: while another holds it (an open in
// progress), a close pauses the device at once, returns within its bound, and
// the holder closes the device as it lets go.
TEST(SdlAudioOpenTest, ACloseWaitsForTheDeviceLockAndItsHolderEndsTheDevice) {
    SdlAudioDriver sdl("dummy");
    ASSERT_TRUE(sdl.ok()) << SDL_GetError();
    SdlAudioRender::Timing timing;
    timing.closeLockWait = 50ms;
    SdlAudioRender r({}, timing);
    ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0 && !r.isOpening(); }));
    const SDL_AudioDeviceID id = r.deviceId();
    ASSERT_TRUE(waitUntil([] { return sdlAudioThreads() == 1; }));
    ASSERT_EQ(SDL_GetAudioDeviceStatus(id), SDL_AUDIO_PLAYING);

    RV::AudioDeviceLock::lock();
    r.uninit(false);
    EXPECT_EQ(r.deviceId(), 0u);
    EXPECT_EQ(SDL_GetAudioDeviceStatus(id), SDL_AUDIO_PAUSED) << "closed while the lock was held";
    EXPECT_EQ(sdlAudioThreads(), 1);
    RV::AudioDeviceLock::unlock();
    EXPECT_EQ(SDL_GetAudioDeviceStatus(id), SDL_AUDIO_STOPPED);
    EXPECT_TRUE(waitUntil([] { return sdlAudioThreads() == 0; })) << sdlAudioThreads() << " left";
}

// An open blocked in the sound server (here: the lock held for good) holds a
// user's pick back for the open's bound only: it then fails as any failed open
// does (the toast, the log), and the next pick after the lock comes free opens.
TEST(SdlAudioOpenTest, AnOpenBehindABlockedOneFailsAtItsBound) {
    SdlAudioDriver sdl("dummy");
    ASSERT_TRUE(sdl.ok()) << SDL_GetError();
    vltest::LogCapture log;
    UiThread uiThread;
    uiThread.drain();  // earlier cases' posts
    const size_t toastsBefore = uiThread.ui.toasts().size();
    SdlAudioRender::Timing timing;
    timing.openLockWait = 300ms;
    // Each open fails at its bound; the margin is for a loaded machine, which
    // can hold the open's thread off the CPU for seconds before it waits.
    const auto openBound = timing.openLockWait + kLoadedMachineMargin;
    // Let go however the case ends: a failed wait must not leave the lock
    // held for the cases after it.
    audiotest::HeldDeviceLock held;
    SdlAudioRender r({}, timing);
    ASSERT_TRUE(waitUntil([&] { return !r.isOpening(); }, openBound));
    EXPECT_EQ(r.deviceId(), 0u);
    const std::string pick = SdlAudioRender::getDefaultAudioDevice();
    ASSERT_TRUE(r.setAudioDevice(pick));
    ASSERT_TRUE(waitUntil([&] { return !r.isOpening(); }, openBound));
    EXPECT_EQ(r.deviceId(), 0u);
    EXPECT_EQ(log.count("Audio device open gave up waiting for the device lock: another sound device open is "
                        "still running after 300 ms"),
              2u);
    uiThread.drain();
    EXPECT_EQ(uiThread.ui.toasts().size(), toastsBefore + 2);  // the streak's first, and the user's pick
    held.letGo();

    ASSERT_TRUE(r.setAudioDevice(pick));
    ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0 && !r.isOpening(); }, openBound));
    EXPECT_EQ(r.currentDeviceName(), pick);
}

// A private PulseAudio server with two null sinks, "Speakers" and "Headset",
// reached through its own socket; SDL talks to it with its pulseaudio driver.
class PulseAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string program = "/usr/bin/pulseaudio";
        ASSERT_EQ(access(program.c_str(), X_OK), 0) << "pulseaudio is missing: run scripts/setup";
        const std::string socket = m_dir.path() + "/native";
        vltest::ProcessOptions options;
        options.env["HOME"] = m_dir.path();
        options.env["XDG_RUNTIME_DIR"] = m_dir.path();
        options.env["PULSE_RUNTIME_PATH"] = m_dir.path() + "/runtime";
        options.args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                        "--log-target=stderr", "--log-level=error",
                        "-L", "module-null-sink sink_name=Speakers sink_properties=device.description=Speakers",
                        "-L", "module-null-sink sink_name=Headset sink_properties=device.description=Headset",
                        "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket};
        m_server = std::make_unique<vltest::ChildProcess>(program, options);
        ASSERT_TRUE(waitUntil([&] { return vltest::unixSocketAccepts(socket); })) << m_server->stderrSoFar();
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        m_sdl = std::make_unique<SdlAudioDriver>("pulseaudio");
        ASSERT_TRUE(m_sdl->ok()) << SDL_GetError();
        ASSERT_TRUE(waitUntil([] { return SDL_GetNumAudioDevices(0) >= 2; }));
    }
    void TearDown() override {
        m_sdl.reset();
        unsetenv("PULSE_SERVER");
        m_server.reset();  // SIGKILL and reap
    }

    vltest::TempDir m_dir{"vlpulse"};
    std::unique_ptr<vltest::ChildProcess> m_server;
    std::unique_ptr<SdlAudioDriver> m_sdl;
};

TEST_F(PulseAudioTest, ListsBothSinksWithIndexIdsAndTheFirstAsDefault) {
    const auto devices = SdlAudioRender::enumerateAudioDevices();
    ASSERT_EQ(devices.size(), 2u);
    std::vector<std::string> names;
    for (size_t i = 0; i < devices.size(); ++i) {
        names.push_back(devices[i].name);
        EXPECT_EQ(devices[i].id, std::to_string(i));
        EXPECT_EQ(devices[i].isDefault, i == 0);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Headset", "Speakers"}));
    EXPECT_EQ(SdlAudioRender::getDefaultAudioDevice(), devices[0].name);
}

TEST_F(PulseAudioTest, TwoQuickSwitchesDiscardTheFirstOpenAndEndOnTheSecondDevice) {
    // Whether the first open is still running when the second switch comes
    // is a race the test cannot steer; it tries a few times to see the
    // discard and requires the second device at the end of every try.
    bool sawDiscard = false;
    for (int attempt = 0; attempt < 5 && !sawDiscard; ++attempt) {
        vltest::LogCapture log;
        SdlAudioRender r;
        ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0 && !r.isOpening(); }));
        ASSERT_TRUE(r.setAudioDevice("Headset"));
        ASSERT_TRUE(r.setAudioDevice("Speakers"));
        ASSERT_TRUE(waitUntil([&] { return r.deviceId() != 0 && !r.isOpening(); }));
        EXPECT_EQ(r.currentDeviceName(), "Speakers");
        // The first task may not even have started under load: let both end.
        ASSERT_TRUE(SdlAudioRender::waitForOpenTasks(10s));
        EXPECT_EQ(r.currentDeviceName(), "Speakers");
        std::smatch m;
        std::string first;
        for (const auto& line : log.lines()) {
            static const std::regex re("Open Start === preferred=Headset generation=([0-9]+)");
            if (std::regex_search(line, m, re)) first = m[1];
        }
        ASSERT_FALSE(first.empty());
        sawDiscard = log.contains("Async audio open result discarded (stale or destroyed), generation=" + first);
    }
    EXPECT_TRUE(sawDiscard);
}

}  // namespace
