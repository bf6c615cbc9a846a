// Opus coding: the stream header, a sine through encoder and decoder, the
// threaded decoder's order and shutdown, and refusal of garbage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audioengine/opus_codec.h"
#include "support/audio/audio_signal.h"

using namespace RVAudioEngine;

namespace {

// Owns a copy of the bytes, so the tests can inspect a packet after the encode call that produced
// it has returned.
struct Frame {
    std::vector<uint8_t> data;
    uint64_t timestamp;
    uint8_t headerFlag;
};

// The stream header and the audio packets land in the same list in arrival order, and only
// headerFlag tells them apart. Tests that want audio alone must skip the flagged entries.
struct RecordingEncodeCallback : IEncodeCallback {
    std::vector<Frame> frames;
    void onEncodedFrame(const uint8_t* data, int length, uint64_t timestamp,
                        uint8_t headerFlag) override {
        frames.push_back(Frame{std::vector<uint8_t>(data, data + length), timestamp, headerFlag});
    }
};

// Keeps each announcement as one triple, so a test can check both how often the configuration was
// reported and its values in argument order.
struct RecordingTracker : AEncodeTracker {
    std::vector<std::vector<int>> configs;
    void onEncodeConfig(int a, int b, int c) override { configs.push_back({a, b, c}); }
};

TEST(RVOpusEncoder, SendsTheHeaderBeforeTheFirstPacket) {
    RecordingEncodeCallback cb;
    RecordingTracker tracker;
    RVOpusEncoder encoder(48000, 2, 80000);
    encoder.setTracker(&tracker);
    ASSERT_EQ(encoder.startEncode(&cb), 0);
    auto pcm = audiotest::sine(48000, 2, 1000, 480);
    // The length counts samples per channel, so 480 is 10 ms at 48 kHz although the stereo buffer
    // holds 960 values. The result counts audio packets only: it is 1 while the callback receives
    // two frames.
    EXPECT_EQ(encoder.encodeAudioFrame(pcm.data(), 480, 100), 1);
    ASSERT_EQ(cb.frames.size(), 2u);
    // Header: byte 0 the rate index (3 = 48000), byte 1 the channel count.
    EXPECT_EQ(cb.frames[0].headerFlag, 1);
    EXPECT_EQ(cb.frames[0].data, (std::vector<uint8_t>{3, 2}));
    EXPECT_EQ(cb.frames[1].headerFlag, 0);
    EXPECT_EQ(cb.frames[1].timestamp, 100u);
    ASSERT_EQ(tracker.configs.size(), 1u);
    EXPECT_EQ(tracker.configs[0], (std::vector<int>{48000, 2, 80000}));
}

TEST(RVOpusEncoder, BuffersPushesIntoWholeFramesWithTheirTimestamps) {
    RecordingEncodeCallback cb;
    RVOpusEncoder encoder(48000, 1, 64000);
    ASSERT_EQ(encoder.startEncode(&cb), 0);
    // 7 ms pushes: frames complete at 14, 21 (two), 28 ms ... of input.
    auto pcm = audiotest::sine(48000, 1, 440, 336 * 10);
    int packets = 0;
    // A push of 336 samples is shorter than the 480 a packet needs, so packets straddle pushes.
    // The running total after each push is 0, 1, 2, 2, 3, 4, 4, 5, 6, 7.
    for (int i = 0; i < 10; ++i)
        packets += encoder.encodeAudioFrame(pcm.data() + i * 336, 336, 1000 + i * 7);
    EXPECT_EQ(packets, 7);  // 70 ms in, seven 10 ms frames out
    std::vector<uint64_t> ts;
    for (auto& f : cb.frames)
        if (!f.headerFlag) ts.push_back(f.timestamp);
    // A packet is stamped with the time of its first sample, not that of the push that completed
    // it. The second packet starts at sample 480, which is 144 samples or 3 ms into the push
    // stamped 1007, hence 1010.
    EXPECT_EQ(ts, (std::vector<uint64_t>{1000, 1010, 1020, 1030, 1040, 1050, 1060}));
}

TEST(RVOpusEncoder, AnnouncesFortyEightKilohertzForARateOpusDoesNotTake) {
    RecordingEncodeCallback cb;
    RVOpusEncoder encoder(44100, 2, 64000);
    ASSERT_EQ(encoder.startEncode(&cb), 0);
    EXPECT_EQ(encoder.encodedRate(), 48000);
    auto pcm = audiotest::sine(44100, 2, 1000, 4410);
    encoder.encodeAudioFrame(pcm.data(), 4410, 0);
    ASSERT_FALSE(cb.frames.empty());
    // The header must carry the rate the packets are coded at, not the 44100 Hz of the input,
    // because a receiver sets up its decoder from it.
    EXPECT_EQ(cb.frames[0].data, (std::vector<uint8_t>{3, 2}));

    // The packets decode at 48 kHz to the same tone.
    RVOpusSyncDecoder dec;
    ASSERT_EQ(dec.startDecode(nullptr, 48000, 2), 0);
    std::vector<int16_t> out;
    // Room for 120 ms at 48 kHz, the longest Opus packet, in two channels.
    std::vector<int16_t> buf(5760 * 2);
    // Starts at 1 because entry 0 is the header, which is not an Opus packet.
    for (size_t i = 1; i < cb.frames.size(); ++i) {
        int bytes = dec.decodeFrame(cb.frames[i].data.data(), static_cast<int>(cb.frames[i].data.size()),
                                    buf.data(), static_cast<int>(buf.size()));
        ASSERT_GT(bytes, 0);
        out.insert(out.end(), buf.begin(), buf.begin() + bytes / 2);
    }
    // Drops the first 20 ms, where start-up effects would disturb the zero crossings.
    auto left = audiotest::channel(out.data() + 960 * 2, out.size() / 2 - 960, 2, 0);
    EXPECT_NEAR(audiotest::zeroCrossingFrequency(left, 48000), 1000, 5);
}

// The constructor has no result to report, so the unsupported channel count shows up as -1 from
// startEncode. Encoding afterwards must fail too, and not even a header may reach the callback.
TEST(RVOpusEncoder, RefusesWhatOpusCannotCarry) {
    RecordingEncodeCallback cb;
    RVOpusEncoder encoder(48000, 3, 64000);
    EXPECT_EQ(encoder.startEncode(&cb), -1);
    int16_t pcm[960] = {};
    EXPECT_EQ(encoder.encodeAudioFrame(pcm, 480, 0), -1);
    EXPECT_TRUE(cb.frames.empty());
}

// A 1 kHz sine through encoder and synchronous decoder, per format.
struct SineCase {
    // Becomes part of the generated test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    int rate;
    int channels;
    int packetMs;
};

class SineRoundTrip : public ::testing::TestWithParam<SineCase> {};

TEST_P(SineRoundTrip, SurvivesWithSnrAbove20Db) {
    const SineCase& c = GetParam();
    auto stream = audiotest::encodeSine(c.rate, c.channels, 1000, c.packetMs, 50, 80000);
    ASSERT_EQ(stream.packets.size(), 50u);
    RVOpusSyncDecoder dec;
    ASSERT_EQ(dec.startDecode(nullptr, c.rate, c.channels), 0);
    std::vector<int16_t> out;
    // The capacity counts samples of all channels: exactly one packet's worth.
    const int capacity = c.rate / 1000 * c.packetMs * c.channels;
    std::vector<int16_t> buf(capacity);
    for (auto& p : stream.packets) {
        int bytes = dec.decodeFrame(p.data(), static_cast<int>(p.size()), buf.data(), capacity);
        // The capacity is in samples but the result is in bytes, hence the factor 2. For 16 kHz
        // stereo at 10 ms, 16 * 10 * 2 gives 320 samples and 640 bytes.
        ASSERT_EQ(bytes, capacity * 2);
        out.insert(out.end(), buf.begin(), buf.end());
    }
    // Skip the codec's start-up (its look-ahead and first frames).
    const size_t skip = static_cast<size_t>(c.rate / 10);
    const size_t frames = out.size() / c.channels - skip;
    for (int ch = 0; ch < c.channels; ++ch) {
        auto x = audiotest::channel(out.data() + skip * c.channels, frames, c.channels, ch);
        // 20 dB allows an error power of one hundredth of the signal's. Each channel is measured
        // alone, so a fault in one cannot hide behind the other.
        EXPECT_GT(audiotest::sineSnrDb(x, c.rate, 1000), 20.0) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SineRoundTrip,
                         ::testing::Values(SineCase{"stereo48k10ms", 48000, 2, 10},
                                           SineCase{"mono48k20ms", 48000, 1, 20},
                                           SineCase{"stereo16k10ms", 16000, 2, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RVOpusSyncDecoder, DecodesToARateOpusDoesNotRunAt) {
    auto stream = audiotest::encodeSine(48000, 2, 1000, 10, 50);
    RVOpusSyncDecoder dec;
    ASSERT_EQ(dec.startDecode(nullptr, 44100, 2), 0);
    std::vector<int16_t> out, buf(2400 * 2);
    // Rate conversion need not yield the same count for each packet, so the returned length
    // decides how much is appended.
    for (auto& p : stream.packets) {
        int bytes = dec.decodeFrame(p.data(), static_cast<int>(p.size()), buf.data(), static_cast<int>(buf.size()));
        ASSERT_GT(bytes, 0);
        out.insert(out.end(), buf.begin(), buf.begin() + bytes / 2);
    }
    // About 441 frames per 10 ms packet, the filter's delay aside.
    EXPECT_NEAR(static_cast<double>(out.size() / 2), 441.0 * 50, 100);
    auto left = audiotest::channel(out.data() + 4410 * 2, out.size() / 2 - 4410, 2, 0);
    EXPECT_NEAR(audiotest::zeroCrossingFrequency(left, 44100), 1000, 5);
}

TEST(RVOpusSyncDecoder, GarbageDecodesToNothing) {
    auto good = audiotest::encodeSine(48000, 2, 1000, 10, 1).packets.at(0);
    // The capacity is in samples of all channels: 1920 is 20 ms of 48 kHz stereo, while the real
    // 10 ms packet needs 960.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int capacity;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 1920},
        // Code 3 (arbitrary frame count) announcing 0 frames.
        {"code3NoFrames", {0x03, 0x00}, 1920},
        // Code 3 with 63 frames of 20 ms: more than Opus's 120 ms limit.
        {"code3TooLong", {0x1b, 0x3f, 0x00, 0x00}, 11520},
        // Code 1 (two equal frames) with an odd payload cannot split.
        {"code1Odd", {0x01, 0x11, 0x22, 0x33}, 1920},
        // Code 2 whose first-frame length runs past the packet.
        {"code2Overrun", {0x02, 0xfb, 0x01}, 1920},
        // A real packet, but a buffer smaller than its 10 ms.
        {"smallCapacity", good, 100},
        {"zeroCapacity", good, 0},
    };
    // One decoder takes all the cases in turn, so each refusal is also checked after the earlier
    // ones.
    RVOpusSyncDecoder dec;
    ASSERT_EQ(dec.startDecode(nullptr, 48000, 2), 0);
    std::vector<int16_t> buf(11520 * 2);
    for (const auto& c : cases) {
        int rc = dec.decodeFrame(c.bytes.data(), static_cast<int>(c.bytes.size()), buf.data(), c.capacity);
        EXPECT_LE(rc, 0) << c.name;
    }
    EXPECT_LE(dec.decodeFrame(nullptr, 10, buf.data(), 1920), 0);
    RVOpusSyncDecoder notStarted;
    EXPECT_LE(notStarted.decodeFrame(good.data(), static_cast<int>(good.size()), buf.data(), 1920), 0);
    EXPECT_EQ(dec.startDecode(nullptr, 48000, 0), -1);
    EXPECT_EQ(dec.startDecode(nullptr, 48000, 3), -1);
}

// The threaded decoder calls back while the test is running, so the lock guards the vectors. The
// atomic counter lets the test poll without taking it.
struct OrderRecorder : IDecodeCallback {
    std::mutex lock;
    std::vector<uint64_t> timestamps;
    std::vector<int> lengths;
    std::atomic<int> calls{0};
    void onDecodedFrame(const uint8_t*, int byteLength, uint64_t timestamp) override {
        std::lock_guard<std::mutex> g(lock);
        timestamps.push_back(timestamp);
        lengths.push_back(byteLength);
        ++calls;
    }
};

TEST(RVOpusDecoder, DeliversPcmInOrderWithEachPacketsTimestamp) {
    auto stream = audiotest::encodeSine(48000, 2, 1000, 10, 40);
    OrderRecorder rec;
    // Declared after the recorder, so it is destroyed first and its callback target outlives it.
    RVOpusDecoder dec;
    EXPECT_EQ(dec.decodeFrame(stream.packets[0].data(), 10, 1), -1);  // not started
    ASSERT_EQ(dec.startDecode(&rec, 48000, 2), 0);
    for (size_t i = 0; i < stream.packets.size(); ++i)
        ASSERT_EQ(dec.decodeFrame(stream.packets[i].data(), static_cast<int>(stream.packets[i].size()),
                                  5000 + i * 10), 0);
    // Waits at least 4 s before giving up, so lost packets fail the size check below instead of
    // hanging the test.
    for (int i = 0; i < 2000 && rec.calls < 40; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The decoder is still alive here, so the vectors are read under the lock. Being declared
    // last, the guard releases it before the decoder is destroyed.
    std::lock_guard<std::mutex> g(rec.lock);
    ASSERT_EQ(rec.timestamps.size(), 40u);
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(rec.timestamps[i], 5000 + i * 10);
        // 480 samples in 2 channels at 2 bytes each.
        EXPECT_EQ(rec.lengths[i], 1920);
    }
}

// Deleting the decoder with packets still queued: no callback once the
// destructor has returned. Repeated to catch the race.
TEST(RVOpusDecoder, NoCallbackAfterDeletionStress) {
    auto stream = audiotest::encodeSine(48000, 2, 1000, 10, 20);
    for (int round = 0; round < 200; ++round) {
        OrderRecorder rec;
        // Held by pointer so that the test picks the moment of destruction while the recorder
        // still exists.
        auto dec = std::make_unique<RVOpusDecoder>();
        ASSERT_EQ(dec->startDecode(&rec, 48000, 2), 0);
        for (size_t i = 0; i < stream.packets.size(); ++i)
            dec->decodeFrame(stream.packets[i].data(), static_cast<int>(stream.packets[i].size()), i);
        // Odd rounds give the decoder's thread a chance to run first, even rounds delete at once,
        // which varies how much is still queued.
        if (round % 2) std::this_thread::yield();
        dec.reset();
        const int after = rec.calls;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Only the count's standing still matters. It may be below 20, since packets still queued
        // at deletion need not be delivered.
        ASSERT_EQ(rec.calls.load(), after) << "round " << round;
        // What did arrive arrived in order.
        for (size_t i = 0; i < rec.timestamps.size(); ++i) ASSERT_EQ(rec.timestamps[i], i);
    }
}

}  // namespace
