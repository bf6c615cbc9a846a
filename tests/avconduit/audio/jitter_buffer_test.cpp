// The audio jitter buffer on the manual render clock and a hand-moved wall
// clock, with real Opus packets: calibration, render steps, rebuffering,
// flushes, recalibration, modes, and refusal of bad heads and devices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audioengine/audio_core.h"
#include "audioengine/opus_codec.h"
#include "avconduit/audio/audio_jitter_buffer.h"
#include "support/audio/audio_signal.h"

using namespace RVAudioEngine;

namespace {

struct RecordingOwner : IJitterBufferOwner {
    struct Call {
        int bytes;
        uint64_t timestamp;
        int rate, channels;
        uint64_t streamId;
    };
    std::mutex lock;
    std::vector<Call> calls;
    std::vector<int16_t> pcm;
    void onDecodeData(const uint8_t* data, int byteLength, uint64_t timestamp, int rate,
                      int channels, uint64_t streamId) override {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(Call{byteLength, timestamp, rate, channels, streamId});
        auto* s = reinterpret_cast<const int16_t*>(data);
        pcm.insert(pcm.end(), s, s + byteLength / 2);
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return calls.size();
    }
};

AudioPacketHead head(uint32_t seq, std::string format = std::string("\x03\x02", 2)) {
    AudioPacketHead h;
    h.iPts = seq * 10;
    h.iSeq = seq;
    h.iCodecType = 1;
    h.format = std::move(format);
    return h;
}

class JitterBufferTest : public ::testing::Test {
protected:
    void SetUp() override { AudioCore::Instance()->setManualClock(true); }
    void TearDown() override {
        jb.reset();
        AudioCore::Instance()->setManualClock(false);
    }
    void make(bool callbackDecodeData, bool renderAudioData, bool directDecode) {
        jb = std::make_unique<AudioJitterBuffer>(&owner);
        jb->applyPlayerFlags(callbackDecodeData, renderAudioData, directDecode);
        jb->start();
    }
    int push(size_t i, const std::string& format = std::string("\x03\x02", 2)) {
        const auto& p = stream.packets.at(i);
        return jb->pushPacket(head(static_cast<uint32_t>(i + 1), format), p.data(),
                              static_cast<int>(p.size()));
    }
    // One render call as the device makes it: 48 kHz stereo, one period.
    bool render(std::vector<int16_t>* out = nullptr, int channels = 2, int rate = 48000,
                int bytes = AudioCore::kPeriodBytes) {
        std::vector<int16_t> local;
        std::vector<int16_t>& buf = out ? *out : local;
        buf.assign(static_cast<size_t>(bytes) / 2, 0x5555);
        return jb->onRender(buf.data(), channels, rate, bytes);
    }
    // What a fresh decoder makes of packets [0, upTo], the last one returned.
    std::vector<int16_t> reference(size_t upTo, int rate = 48000, int channels = 2) {
        RVOpusSyncDecoder dec;
        dec.startDecode(nullptr, rate, channels);
        std::vector<int16_t> buf(5760 * 2);
        int bytes = 0;
        for (size_t i = 0; i <= upTo; ++i)
            bytes = dec.decodeFrame(stream.packets[i].data(), static_cast<int>(stream.packets[i].size()),
                                    buf.data(), rate / 100 * 5 * channels);
        buf.resize(static_cast<size_t>(std::max(bytes, 0)) / 2);
        return buf;
    }

    audiotest::ManualWallClock clock;
    RecordingOwner owner;
    audiotest::EncodedStream stream = audiotest::encodeSine(48000, 2, 1000, 10, 600);
    std::unique_ptr<AudioJitterBuffer> jb;
};

TEST_F(JitterBufferTest, CalibrationPacketIsMeasuredButNeverHeard) {
    make(true, true, false);
    EXPECT_EQ(push(0), 0);
    auto st = jb->state();
    EXPECT_EQ(st.packetTimeLen, 10);  // 1920 decoded bytes
    EXPECT_EQ(st.outputSampleCount, 480);
    EXPECT_EQ(st.queued, 0u);
    EXPECT_TRUE(st.rendering);
    EXPECT_EQ(AudioCore::Instance()->renderRefCount(), 1);
    for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(push(i), 0);
    EXPECT_EQ(jb->state().queued, 3u);

    // The first render call after registration is false and leaves the buffer.
    std::vector<int16_t> out;
    EXPECT_FALSE(render(&out));
    for (int16_t s : out) ASSERT_EQ(s, 0x5555);
    EXPECT_EQ(owner.count(), 0u);

    // The first step heard is packet 1, decoded after packet 0 (the decoder
    // carries its state over from calibration).
    EXPECT_TRUE(render(&out));
    EXPECT_EQ(out, reference(1));
    ASSERT_EQ(owner.count(), 1u);
    EXPECT_EQ(owner.calls[0].bytes, 1920);
    EXPECT_EQ(owner.calls[0].timestamp, 10u);
    EXPECT_EQ(owner.calls[0].rate, 48000);
    EXPECT_EQ(owner.calls[0].channels, 2);
    EXPECT_TRUE(render(&out));
    EXPECT_EQ(out, reference(2));
    EXPECT_EQ(jb->state().queued, 1u);
}

TEST_F(JitterBufferTest, TwentyMsPacketsLastTwoSteps) {
    stream = audiotest::encodeSine(48000, 2, 1000, 20, 10);
    make(true, true, false);
    push(0);
    EXPECT_EQ(jb->state().packetTimeLen, 20);
    push(1);
    push(2);
    render();
    std::vector<int16_t> a, b;
    EXPECT_TRUE(render(&a));
    EXPECT_EQ(jb->state().queued, 1u);
    EXPECT_TRUE(render(&b));
    EXPECT_EQ(jb->state().queued, 1u);  // the second half came from the decoded block
    auto ref = reference(1);
    ASSERT_EQ(ref.size(), 1920u);  // 960 frames, stereo
    EXPECT_EQ(a, std::vector<int16_t>(ref.begin(), ref.begin() + 960));
    EXPECT_EQ(b, std::vector<int16_t>(ref.begin() + 960, ref.end()));
}

TEST_F(JitterBufferTest, At44100HzAStepIs440SamplesAndNineMs) {
    make(true, true, false);
    const std::string fmt("\x04\x02", 2);
    push(0, fmt);
    auto st = jb->state();
    EXPECT_EQ(st.sampleRate, 44100);
    EXPECT_EQ(st.outputSampleCount, 440);
    for (size_t i = 1; i < 10; ++i) push(i, fmt);
    render();
    ASSERT_TRUE(render());
    const uint64_t t0 = jb->state().timeStamp;
    ASSERT_TRUE(render());
    EXPECT_EQ(jb->state().timeStamp - t0, 9u);
    // The device at 48 kHz gets converted audio, and the owner its steps.
    std::vector<int16_t> out;
    for (int i = 0; i < 4; ++i) render(&out);
    EXPECT_GT(audiotest::rms(audiotest::channel(out.data(), 480, 2, 0)), 1000);
}

TEST_F(JitterBufferTest, EmptyQueueRebuffersUntilEnoughIsQueued) {
    make(true, true, false);
    push(0);
    push(1);
    push(2);
    render();
    EXPECT_TRUE(render());
    EXPECT_TRUE(render());
    std::vector<int16_t> out;
    EXPECT_FALSE(render(&out));  // dry: silence
    for (int16_t s : out) ASSERT_EQ(s, 0);
    EXPECT_EQ(jb->state().rebuffering, 1);

    // Packets trickle in one per step; playback waits until at least twice
    // the base level is queued and the filtered level reached its mark.
    bool resumed = false;
    for (size_t i = 3; i < 200 && !resumed; ++i) {
        clock.advance(10);
        push(i);
        const size_t queued = jb->state().queued;
        const int base = jb->state().baseLevel;
        resumed = render();
        if (resumed) {
            EXPECT_GE(queued, static_cast<size_t>(2 * base));
            EXPECT_EQ(jb->state().rebuffering, 0);
        } else {
            EXPECT_EQ(jb->state().rebuffering, 1);
        }
    }
    EXPECT_TRUE(resumed);
}

TEST_F(JitterBufferTest, The501stPacketFlushesTheQueue) {
    make(true, true, false);
    push(0);
    for (size_t i = 1; i <= 500; ++i) ASSERT_EQ(push(i), 0);
    EXPECT_EQ(jb->state().queued, 500u);
    EXPECT_EQ(push(501), 1);
    EXPECT_EQ(jb->state().queued, 1u);
    render();
    EXPECT_TRUE(render());  // the clock restarts from the new packet
}

TEST_F(JitterBufferTest, ANewFormatRecalibrates) {
    make(true, true, false);
    for (size_t i = 0; i < 5; ++i) push(i);
    EXPECT_EQ(jb->state().queued, 4u);
    EXPECT_EQ(push(5, std::string("\x03\x01", 2)), 0);  // now mono
    auto st = jb->state();
    EXPECT_EQ(st.queued, 0u);
    EXPECT_EQ(st.channels, 1);
    EXPECT_EQ(st.packetTimeLen, 10);
    push(6, std::string("\x03\x01", 2));
    EXPECT_EQ(jb->state().queued, 1u);
}

TEST_F(JitterBufferTest, ModesAndTheirFlags) {
    // Direct mode without callbackDecodeData ignores every packet.
    make(false, true, true);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(push(i), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(owner.count(), 0u);
    EXPECT_FALSE(jb->state().rendering);

    // Buffered mode with only callbackDecodeData plays silence and hands
    // the owner nothing.
    make(true, false, false);
    for (size_t i = 0; i < 5; ++i) push(i);
    render();
    std::vector<int16_t> out;
    for (int i = 0; i < 3; ++i) {
        render(&out);
        for (int16_t s : out) ASSERT_EQ(s, 0);
    }
    EXPECT_EQ(owner.count(), 0u);

    // Neither flag: packets are not even looked at.
    make(false, false, false);
    EXPECT_EQ(push(0), 0);
    EXPECT_EQ(jb->state().sampleRate, 0);
}

TEST_F(JitterBufferTest, DirectModeHandsThePcmWithEachPacketsTimestamp) {
    make(true, false, true);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(push(i), 0);
    for (int i = 0; i < 2000 && owner.count() < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> g(owner.lock);
    ASSERT_EQ(owner.calls.size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(owner.calls[i].timestamp, (i + 1) * 10);
        EXPECT_EQ(owner.calls[i].bytes, 1920);
        EXPECT_EQ(owner.calls[i].rate, 48000);
        EXPECT_EQ(owner.calls[i].channels, 2);
    }
    EXPECT_FALSE(jb->state().rendering);  // no render clock in direct mode
}

// The calibration packet decodes to nothing: the packet length stays 0, so
// every later packet gets the same media timestamp and is dropped by the
// queue as a duplicate of the one before.
TEST_F(JitterBufferTest, CalibrationPacketDecodingToNothingMakesDuplicates) {
    make(true, true, false);
    const uint8_t garbage[] = {0x03, 0x00};
    EXPECT_EQ(jb->pushPacket(head(1), garbage, sizeof garbage), 0);
    EXPECT_EQ(jb->state().packetTimeLen, 0);
    for (size_t i = 1; i < 6; ++i) push(i);
    EXPECT_EQ(jb->state().queued, 1u);
}

TEST_F(JitterBufferTest, RefusesBadHeads) {
    struct Case {
        const char* name;
        std::string format;
    };
    const Case cases[] = {
        {"empty", ""},
        {"oneByte", std::string("\x03", 1)},
        {"rateIndex12", std::string("\x0c\x02", 2)},
        {"rateIndex15", std::string("\x0f\x02", 2)},
        {"rateIndex16", std::string("\x10\x02", 2)},
        {"noChannels", std::string("\x03\x00", 2)},
        {"threeChannels", std::string("\x03\x03", 2)},
        {"negativeChannels", std::string("\x03\xff", 2)},
    };
    for (bool direct : {false, true}) {
        make(true, true, direct);
        for (const Case& c : cases) {
            EXPECT_EQ(push(0, c.format), direct ? 0 : 1) << c.name;
            EXPECT_EQ(jb->state().sampleRate, 0) << c.name;
        }
        // A zero-length payload, and any packet before start.
        EXPECT_EQ(jb->pushPacket(head(1), stream.packets[0].data(), 0), direct ? 0 : 1);
        jb->stop();
        EXPECT_EQ(push(0), direct ? 0 : 1);
        EXPECT_EQ(jb->state().sampleRate, 0);
    }
}

TEST_F(JitterBufferTest, DeviceAskingForMoreThanAStepGetsTheStepAndZeros) {
    make(true, true, false);
    for (size_t i = 0; i < 4; ++i) push(i);
    render();
    std::vector<int16_t> out;
    EXPECT_TRUE(render(&out, 2, 48000, AudioCore::kPeriodBytes * 3));
    auto ref = reference(1);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 960), ref);
    for (size_t i = 960; i < out.size(); ++i) ASSERT_EQ(out[i], 0);
}

TEST_F(JitterBufferTest, ADeviceOfAnotherFormatGetsConvertedAudio) {
    make(true, true, false);
    for (size_t i = 0; i < 40; ++i) push(i);
    render();
    std::vector<int16_t> out, all;
    for (int i = 0; i < 30; ++i) {
        render(&out, 1, 16000, 160 * 2);
        all.insert(all.end(), out.begin(), out.end());
    }
    auto x = audiotest::channel(all.data() + 800, all.size() - 800, 1, 0);
    EXPECT_NEAR(audiotest::zeroCrossingFrequency(x, 16000), 1000, 5);
}

TEST_F(JitterBufferTest, PacketsShorterThanAStepStillPlay) {
    stream = audiotest::encodeSine(48000, 2, 1000, 5, 100);
    make(true, true, false);
    for (size_t i = 0; i < 50; ++i) push(i);
    EXPECT_EQ(jb->state().packetTimeLen, 5);
    render();
    int played = 0;
    for (int i = 0; i < 60; ++i) played += render() ? 1 : 0;
    EXPECT_GT(played, 20);
}

// A buffer that started its render clock in buffered mode and was then
// switched to direct mode leaves the clock when destroyed: the render thread
// must not call into the freed buffer.
TEST_F(JitterBufferTest, DestroyedAfterSwitchingToDirectLeavesTheRenderClock) {
    make(true, true, false);
    push(0);
    push(1);
    ASSERT_TRUE(jb->state().rendering);
    jb->applyPlayerFlags(true, false, true);
    jb.reset();
    EXPECT_EQ(AudioCore::Instance()->renderRefCount(), 0);
    AudioCore::Instance()->startRender();
    AudioCore::Instance()->tickManual();  // ASan: no call reaches the freed buffer
    AudioCore::Instance()->stopRender();
}

// Receive and render threads at once, and destruction while the render
// clock runs: no crash, no lost lock (the sanitizer builds watch this).
TEST_F(JitterBufferTest, ConcurrentPushRenderAndDestroy) {
    AudioCore* core = AudioCore::Instance();
    for (int round = 0; round < 5; ++round) {
        make(true, true, false);
        std::atomic<bool> stop{false};
        std::thread renderer([&] {
            while (!stop) {
                core->tickManual();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        for (size_t i = 0; i < 300; ++i) {
            push(i);
            if (i % 50 == 0) jb->resetClock();
        }
        jb->stop();
        jb.reset();
        stop = true;
        renderer.join();
        EXPECT_EQ(core->renderRefCount(), 0);
    }
}

}  // namespace
