// The device object over SDL's dummy driver and the render clock's manual
// mode: a mixed-in file plays from its position at the playout volume, pauses,
// seeks, ends; device selection refuses what is not in SDL's lists; without a
// sound server's monitor there is no submix.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "audioengine/audio_core.h"
#include "audioengine/audio_wrapper.h"
#include "audioengine/reopen_backoff.h"
#include "support/audio/audio_signal.h"
#include "support/temp_data_dir.h"

using namespace RVAudioEngine;

namespace {

void writeWav(const std::string& path, const std::vector<int16_t>& pcm, int rate, int channels) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(static_cast<uint16_t>(channels));
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate * channels * 2));
    u16(static_cast<uint16_t>(channels * 2));
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

class AudioWrapperTest : public ::testing::Test {
protected:
    void SetUp() override { core->setManualClock(true); }
    void TearDown() override {
        wrapper.reset();
        while (core->renderRefCount() > 0) core->stopRender();
        core->setManualClock(false);
    }
    // Peak of the left channel over one rendered period.
    int renderPeak() {
        std::vector<int16_t> out(AudioCore::kPeriodBytes / 2, 0);
        core->tickManual(out.data());
        int peak = 0;
        for (size_t i = 0; i < out.size(); i += 2) peak = std::max(peak, std::abs(int(out[i])));
        return peak;
    }

    AudioCore* core = AudioCore::Instance();
    std::unique_ptr<RVAudioWrapper> wrapper{new RVAudioWrapper()};
    vltest::TempDir dir;
};

}  // namespace

// The wait before the next attempt to open a failed device or stream again,
// shared by the playout and the system mix.
TEST(ReopenBackoffTest, TheWaitDoublesPerFailureUpToTheMaximum) {
    using ms = std::chrono::milliseconds;
    struct Case {
        ms base, max;
        int failures;
        ms wait;
    } cases[] = {
        {ms(3000), ms(60000), 1, ms(3000)},   {ms(3000), ms(60000), 2, ms(6000)},
        {ms(3000), ms(60000), 5, ms(48000)},  {ms(3000), ms(60000), 6, ms(60000)},
        {ms(3000), ms(60000), 1000000, ms(60000)},
        {ms(3000), ms(60000), 0, ms(3000)},   // no failure yet: the base
        {ms(0), ms(60000), 1000000, ms(0)},   // no wait stays no wait, at once
        {ms(5000), ms(1000), 1, ms(1000)},    // never past the maximum
        {ms(100), ms(400), 3, ms(400)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RVAudioEngine::ReopenBackoff({c.base, c.max}).waitAfter(c.failures), c.wait)
            << c.base.count() << "/" << c.max.count() << " after " << c.failures;
    }
    EXPECT_EQ(RVAudioEngine::ReopenBackoff().waitAfter(1), ms(3000));
    EXPECT_EQ(RVAudioEngine::ReopenBackoff().max, ms(60000));
}

TEST_F(AudioWrapperTest, MixedFilePlaysPausesSeeksAndEnds) {
    // One second of a 1 kHz tone at 22050 Hz mono: resampled to the device's
    // 48 kHz stereo on the way in.
    const std::string path = dir.file("tone.wav");
    writeWav(path, audiotest::sine(22050, 1, 1000.0, 22050, 10000.0), 22050, 1);
    ASSERT_TRUE(wrapper->startRender());
    EXPECT_EQ(renderPeak(), 0);

    wrapper->startAudioMixing(path, false, 0, 500);
    EXPECT_EQ(wrapper->mixingPositionMs(), 500);
    EXPECT_NEAR(renderPeak(), 10000, 600);
    EXPECT_EQ(wrapper->mixingPositionMs(), 510);

    ASSERT_EQ(wrapper->setDeviceVolume(kPlayoutDevice, 50.0f), 0);
    EXPECT_NEAR(renderPeak(), 5000, 400);
    int volume = 0;
    wrapper->getDeviceVolume(kPlayoutDevice, volume);
    EXPECT_EQ(volume, 50);
    ASSERT_EQ(wrapper->muteDevice(kPlayoutDevice, true), 0);
    EXPECT_TRUE(wrapper->isDeviceMute(kPlayoutDevice));
    EXPECT_EQ(renderPeak(), 0);
    wrapper->muteDevice(kPlayoutDevice, false);

    wrapper->pauseAudioMixing();
    const int paused = wrapper->mixingPositionMs();
    EXPECT_EQ(renderPeak(), 0);
    EXPECT_EQ(wrapper->mixingPositionMs(), paused);
    wrapper->resumeAudioMixing();

    // Near the end without looping it plays out and stops.
    wrapper->setAudioMixingPosition(995);
    EXPECT_GT(renderPeak(), 0);
    EXPECT_EQ(wrapper->mixingPositionMs(), -1);
    EXPECT_EQ(renderPeak(), 0);

    // Looping starts over.
    wrapper->startAudioMixing(path, true, 0, 995);
    renderPeak();
    EXPECT_GE(wrapper->mixingPositionMs(), 0);
    EXPECT_LT(wrapper->mixingPositionMs(), 20);
    wrapper->stopAudioMixing();
    EXPECT_EQ(wrapper->mixingPositionMs(), -1);
}

TEST_F(AudioWrapperTest, FilesThatCannotBeReadAreRefused) {
    ASSERT_TRUE(wrapper->startRender());
    const std::string junk = dir.file("junk.mp3");
    std::ofstream(junk) << "not audio at all";
    for (const std::string& path : {dir.file("missing.wav"), junk, std::string()}) {
        SCOPED_TRACE(path);
        wrapper->startAudioMixing(path, true, 0, 0);
        EXPECT_EQ(wrapper->mixingPositionMs(), -1);
        EXPECT_EQ(renderPeak(), 0);
    }
}

TEST_F(AudioWrapperTest, DevicesSelectionVolumesAndSubmix) {
    // Kinds outside 0..2 and indices outside SDL's lists are refused.
    EXPECT_EQ(wrapper->setCurrentDevices(5, "", 0), -1);
    EXPECT_EQ(wrapper->setCurrentDevices(kCaptureDevice, "", 1000), -1);
    EXPECT_EQ(wrapper->muteDevice(-1, true), -1);
    EXPECT_EQ(wrapper->setDeviceVolume(kCaptureDevice, -1.0f), -1);
    EXPECT_EQ(wrapper->setDeviceVolume(kCaptureDevice, 250.0f), 0);
    int volume = 0;
    wrapper->getDeviceVolume(kCaptureDevice, volume);
    EXPECT_EQ(volume, 100);
    // Whatever SDL lists can be selected and is then the current device.
    const auto devices = wrapper->getDevices(kPlayoutDevice);
    for (const auto& d : devices) {
        ASSERT_EQ(wrapper->setCurrentDevices(kPlayoutDevice, d->name, d->index), 0);
        EXPECT_EQ(wrapper->getCurrentDevices(kPlayoutDevice)->index, d->index);
    }
    // The dummy driver has no sound server, so no monitor source.
    EXPECT_FALSE(wrapper->enableSubmix(true));
    EXPECT_TRUE(wrapper->enableSubmix(false));
}
