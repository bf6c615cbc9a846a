// The render clock: one onRender per period on the manual clock, reference
// counting, mixing of listeners, removal that waits for a running render, and
// a real SDL device (the disk driver) playing what a listener renders.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audioengine/audio_core.h"
#include "keelbase/audio_device_lock.h"
#include "support/audio/audio_signal.h"
#include "support/audio/held_device_lock.h"
#include "support/temp_data_dir.h"

using namespace RVAudioEngine;

namespace {

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Writes a constant value per sample; counts its calls.
struct ConstantListener : IRenderNotify {
    explicit ConstantListener(int16_t v, bool real = true) : value(v), realAudio(real) {}
    int16_t value;
    bool realAudio;
    std::atomic<int> calls{0};
    int lastChannels = 0, lastRate = 0, lastBytes = 0;
    bool onRender(void* buffer, int channels, int sampleRate, int byteLength) override {
        ++calls;
        lastChannels = channels;
        lastRate = sampleRate;
        lastBytes = byteLength;
        auto* s = static_cast<int16_t*>(buffer);
        for (int i = 0; i < byteLength / 2; ++i) s[i] = value;
        return realAudio;
    }
};

class ManualCore : public ::testing::Test {
protected:
    void SetUp() override { core->setManualClock(true); }
    void TearDown() override {
        while (core->renderRefCount() > 0) core->stopRender();
        core->setManualClock(false);
    }
    AudioCore* core = AudioCore::Instance();
};

TEST_F(ManualCore, OneRenderPerPeriodWhileStarted) {
    ConstantListener l(100);
    core->addRenderNotify(&l);
    core->tickManual();
    EXPECT_EQ(l.calls, 0);  // not started: no clock
    ASSERT_TRUE(core->startRender());
    EXPECT_FALSE(core->deviceOpen());  // the manual clock opens no device
    for (int i = 0; i < 5; ++i) core->tickManual();
    EXPECT_EQ(l.calls, 5);
    EXPECT_EQ(l.lastChannels, 2);
    EXPECT_EQ(l.lastRate, 48000);
    EXPECT_EQ(l.lastBytes, 480 * 2 * 2);
    core->removeRenderNotify(&l);
}

TEST_F(ManualCore, ReferenceCountedStartAndStop) {
    ConstantListener l(1);
    core->addRenderNotify(&l);
    core->startRender();
    core->startRender();
    core->stopRender();
    core->tickManual();
    EXPECT_EQ(l.calls, 1);  // one start still holds the clock
    core->stopRender();
    core->tickManual();
    EXPECT_EQ(l.calls, 1);
    core->stopRender();  // an extra stop does not go negative
    EXPECT_EQ(core->renderRefCount(), 0);
    core->removeRenderNotify(&l);
}

TEST_F(ManualCore, MixesListenersThatWroteAudio) {
    ConstantListener a(1000), b(-300), silent(5000, false);
    core->addRenderNotify(&a);
    core->addRenderNotify(&b);
    core->addRenderNotify(&silent);
    core->startRender();
    std::vector<int16_t> out(480 * 2);
    core->tickManual(out.data());
    for (int16_t s : out) ASSERT_EQ(s, 700);
    // Saturation, not wrap-around.
    a.value = 30000;
    b.value = 30000;
    core->tickManual(out.data());
    for (int16_t s : out) ASSERT_EQ(s, 32767);
    core->removeRenderNotify(&a);
    core->removeRenderNotify(&b);
    core->removeRenderNotify(&silent);
}

// A listener that takes a while to render; removal from another thread must
// wait for it and nothing may run afterwards.
struct SlowListener : IRenderNotify {
    std::atomic<bool> removed{false};
    std::atomic<bool> calledAfterRemoval{false};
    std::atomic<int> calls{0};
    bool onRender(void*, int, int, int) override {
        ++calls;
        if (removed) calledAfterRemoval = true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        return true;
    }
};

TEST_F(ManualCore, NoRenderAfterRemovalReturnsStress) {
    core->startRender();
    for (int round = 0; round < 100; ++round) {
        SlowListener l;
        core->addRenderNotify(&l);
        std::atomic<bool> stop{false};
        std::thread render([&] {
            while (!stop) {
                core->tickManual();
                // A device leaves a gap between periods; without one the
                // unfair mutex starves the remover for seconds.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        while (l.calls == 0) std::this_thread::yield();
        core->removeRenderNotify(&l);
        l.removed = true;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        stop = true;
        render.join();
        ASSERT_FALSE(l.calledAfterRemoval) << "round " << round;
    }
}

// A real device: SDL's disk driver writes what would be played to a file.
TEST(AudioCoreDevice, DiskDriverPlaysTheListenersSine) {
    vltest::TempDir dir;
    const std::string file = dir.file("sdl_disk_audio.raw");
    vltest::ScopedEnv driver("SDL_AUDIODRIVER", std::string("disk"));
    vltest::ScopedEnv out("SDL_DISKAUDIOFILE", file);

    struct SineListener : IRenderNotify {
        int frame = 0;
        std::atomic<int> calls{0};
        bool onRender(void* buffer, int channels, int rate, int byteLength) override {
            const int frames = byteLength / (2 * channels);
            auto pcm = audiotest::sine(rate, channels, 1000, frames, 12000, frame);
            std::memcpy(buffer, pcm.data(), byteLength);
            frame += frames;
            ++calls;
            return true;
        }
    } listener;

    AudioCore* core = AudioCore::Instance();
    core->setManualClock(false);
    core->addRenderNotify(&listener);
    ASSERT_TRUE(core->startRender());
    EXPECT_TRUE(core->deviceOpen());
    for (int i = 0; i < 500 && listener.calls < 30; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    core->stopRender();
    core->removeRenderNotify(&listener);
    EXPECT_FALSE(core->deviceOpen());

    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // SDL's thread writes silence while the device is paused: between open
    // and unpause, and between the close's pause and the close itself (whole
    // periods); that start and end are not ours to judge.
    const auto* pcm = reinterpret_cast<const int16_t*>(bytes.data());
    size_t frames = bytes.size() / 4, first = 0;
    while (first < frames && pcm[first * 2] == 0 && pcm[first * 2 + 1] == 0) ++first;
    const auto silentPeriodAt = [&](size_t end) {
        return std::all_of(pcm + (end - AudioCore::kPeriodFrames) * 2, pcm + end * 2, [](int16_t v) { return v == 0; });
    };
    while (frames >= first + AudioCore::kPeriodFrames && silentPeriodAt(frames)) frames -= AudioCore::kPeriodFrames;
    ASSERT_GE(frames - first, 20u * 480u);
    auto left = audiotest::channel(pcm + first * 2, frames - first, 2, 0);
    EXPECT_NEAR(audiotest::zeroCrossingFrequency(left, 48000), 1000, 2);
    EXPECT_GT(audiotest::sineSnrDb(left, 48000, 1000), 40);
}

// The client's playout opens its own device in this process: SDL's table of
// devices takes one open or close at a time, so the render clock's open waits
// while the process's sound device lock is held elsewhere.
TEST(AudioCoreDevice, TheOpenWaitsForTheProcessSoundDeviceLock) {
    vltest::TempDir dir;
    vltest::ScopedEnv driver("SDL_AUDIODRIVER", std::string("disk"));
    vltest::ScopedEnv out("SDL_DISKAUDIOFILE", dir.file("sdl_disk_audio.raw"));
    AudioCore* core = AudioCore::Instance();
    core->setManualClock(false);

    // An open that reaches SDL while the lock is held has ended by the time
    // the test looks (it never waits for anything else); one that waits for
    // the lock has not. A look that came only after the open's own 5 s bound
    // (the test thread held off that long on a loaded machine) says nothing,
    // since the open then gave up as it should: that round is tried again.
    bool judged = false;
    for (int round = 0; round < 5 && !judged; ++round) {
        std::atomic<bool> done{false};
        bool started = false, passedTheLock = false;
        const auto begin = std::chrono::steady_clock::now();
        {
            audiotest::HeldDeviceLock held;
            std::thread t([&] {
                started = core->startRender();
                done = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            passedTheLock = done.load();
            judged = std::chrono::steady_clock::now() - begin < RV::AudioDeviceLock::kOpenWait;
            held.letGo();
            t.join();
        }
        if (judged) {
            EXPECT_FALSE(passedTheLock) << "the open went past the held lock";
            EXPECT_TRUE(started);
            EXPECT_TRUE(core->deviceOpen());
        }
        core->stopRender();  // every start, opened or not, has its stop
        EXPECT_FALSE(core->deviceOpen());
    }
    EXPECT_TRUE(judged) << "the test thread was held off past the open's bound in every round";
}

// A close behind the lock held by an open blocked in the sound server: the
// device is paused at once (no render pass after the close returns, so the
// listeners may go), the close returns at its bound, and the holder closes
// the device and gives the audio subsystem back as it lets go.
TEST(AudioCoreDevice, ACloseBehindAHeldLockReturnsAtItsBoundAndTheHolderEndsTheDevice) {
    vltest::TempDir dir;
    vltest::ScopedEnv driver("SDL_AUDIODRIVER", std::string("disk"));
    vltest::ScopedEnv out("SDL_DISKAUDIOFILE", dir.file("sdl_disk_audio.raw"));
    ASSERT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "an earlier test left SDL's audio running";
    AudioCore* core = AudioCore::Instance();
    core->setManualClock(false);
    auto listener = std::make_unique<ConstantListener>(int16_t(1000));
    core->addRenderNotify(listener.get());
    // Whatever way the case ends, the listener goes only once it is off the
    // list, and every start has its stop.
    struct Started {
        AudioCore* core;
        IRenderNotify* listener;
        bool stopped = false;
        ~Started() {
            if (!stopped) core->stopRender();
            core->removeRenderNotify(listener);
        }
    } started{core, listener.get()};
    ASSERT_TRUE(core->startRender());
    // Bounds for a broken build only: a sanitizer build on a loaded machine
    // was seen taking over 10 s for the first period.
    ASSERT_TRUE(waitUntil([&] { return listener->calls.load() > 0; }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitUntil([] { return audiotest::sdlAudioThreads() == 1; }, std::chrono::seconds(60)));

    audiotest::HeldDeviceLock held;
    started.stopped = true;
    const bool returned = held.closesWithinItsBound([&] { core->stopRender(); });
    EXPECT_TRUE(returned) << "the close waited for the held lock";
    EXPECT_FALSE(core->deviceOpen());
    const int calls = listener->calls.load();
    // What must not come: a render pass after the close returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(listener->calls.load(), calls) << "a render pass after the close";
    EXPECT_EQ(audiotest::sdlAudioThreads(), returned ? 1 : 0) << "closed while the lock was held";
    held.letGo();
    EXPECT_EQ(audiotest::sdlAudioThreads(), 0) << "the holder did not close the device";
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "the audio subsystem was not given back";
    EXPECT_GT(calls, 0);
}

}  // namespace
