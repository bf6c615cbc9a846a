// The pull stream: start and stop of the engine and of "transferApi", and the
// control packets it queues and sends in order.
#include <gtest/gtest.h>

#include <thread>

#include "../records/record_test_util.h"
#include "avconduit/transport/media_pull_stream.h"
#include "send_test_support.h"

using namespace RVMediaLibrary;
using mrtest::hex;
using transtest::RecordingEngine;
using transtest::u32At;

namespace {

MIETransferConfig configFor(const std::string& channel) {
    MIETransferConfig c;
    c.channel = channel;
    return c;
}

// Counts lines whose whole text equals `text`, not lines that merely contain it; each comparison
// adds 0 or 1.
size_t countLines(mrtest::RecordingLogger& log, const std::string& text) {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.text == text;
    return n;
}

}  // namespace

TEST(PullStreamTest, StartAndStop) {
    mrtest::RecordingLogger log;
    RecordingEngine engine;
    {
        MediaPullStream stream(&engine);
        // A stop without a start returns false and leaves the engine alone, yet it still writes
        // its log line.
        EXPECT_FALSE(stream.stop());  // never started
        EXPECT_EQ(countLines(log, "stop MediaPullStream"), 1u);
        EXPECT_EQ(engine.stops, 0);

        EXPECT_TRUE(stream.start(configFor("room")));
        EXPECT_TRUE(stream.isStarted());
        EXPECT_EQ(engine.starts, 1);
        EXPECT_TRUE(engine.lastClient);
        EXPECT_EQ(engine.lastChannel, "room");
        // The refused start must not reach the engine: `starts` stays at 1 on the next line.
        EXPECT_FALSE(stream.start(configFor("other")));  // already started: discarded
        EXPECT_EQ(engine.starts, 1);

        EXPECT_TRUE(stream.stop());
        EXPECT_FALSE(stream.isStarted());
        EXPECT_EQ(engine.stops, 1);
        EXPECT_EQ(countLines(log, "stop end"), 1u);

        // Startable again, with a new thread that still sends.
        EXPECT_TRUE(stream.start(configFor("room")));
        stream.sendEcho(1, 2);
        EXPECT_TRUE(engine.waitFor(1));
    }
    // The destructor stops the engine once, forgets it, then ends the thread.
    EXPECT_EQ(engine.stops, 2);
    EXPECT_EQ(countLines(log, "~MediaPullStream"), 1u);
}

TEST(PullStreamTest, ControlPacketGoldensInQueueOrder) {
    RecordingEngine engine;
    MediaPullStream stream(&engine);
    stream.sendEcho(0x01020304, 9);  // before start: nothing
    stream.queueTypedPacket(kPacketKeyFrameRequest, nullptr, 0);
    EXPECT_EQ(stream.queuedCount(), 0u);

    ASSERT_TRUE(stream.start(configFor("room")));
    stream.sendEcho(0x01020304, 9);
    stream.queueTypedPacket(kPacketKeyFrameRequest, nullptr, 0);
    const uint8_t quality = 3;
    stream.queueTypedPacket(kPacketRemoteQuality, &quality, 1);
    // The explicit length 8 keeps the zero bytes, which would otherwise end the string after its
    // first character. The first word is the kind, 6, and the second is 0x2710, or 10000, in
    // little-endian order.
    const std::string raw = std::string("\x06\x00\x00\x00\x10\x27\x00\x00", 8);
    stream.queueRawPacket(raw.data(), static_cast<uint32_t>(raw.size()));
    stream.queueRawPacket("ab", 2);  // too short to carry its kind: refused
    // Waiting before the stop keeps the test independent of what stop does with packets still in
    // the queue. Four are expected: the echo, two typed packets and one raw packet.
    ASSERT_TRUE(engine.waitFor(4));
    stream.stop();
    const auto sent = engine.sent();
    ASSERT_EQ(sent.size(), 4u);
    // Words are little-endian on the wire, so the time 0x01020304 appears as 04030201.
    EXPECT_EQ(hex(sent[0].bytes), "03000000" "04030201" "09000000");  // kind 3, time, frame id
    EXPECT_EQ(hex(sent[1].bytes), "07000000");                        // key-frame request
    EXPECT_EQ(hex(sent[2].bytes), "04000000" "03");                   // quality byte
    EXPECT_EQ(hex(sent[3].bytes), "06000000" "10270000");             // as queued
    const uint32_t kinds[] = {3, 7, 4, 6};
    // The engine gets the kind as a separate argument too, and it must match the first word of the
    // bytes, also for the raw packet, whose kind comes from its own data.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sent[i].type, kinds[i]);
}

// Packets of different producers may interleave freely; only the order within one producer is
// checked, along with the total, 4 x 2000 = 8000 packets.
TEST(PullStreamTest, ManyProducersKeepTheirOrder) {
    RecordingEngine engine;
    MediaPullStream stream(&engine);
    ASSERT_TRUE(stream.start(configFor("room")));
    constexpr uint32_t kThreads = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (uint32_t t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            // The echo's time field carries the producer's number and its frame id the running
            // index, so each packet tells who queued it and when in that producer's sequence.
            for (uint32_t i = 0; i < kEach; ++i) stream.sendEcho(t, i);
        });
    }
    for (auto& p : producers) p.join();
    ASSERT_TRUE(engine.waitFor(kThreads * kEach));
    std::vector<uint32_t> next(kThreads, 0);
    for (const auto& s : engine.sent()) {
        const uint32_t t = u32At(s.bytes, 4);
        // This has to be an ASSERT, because `t` comes from packet bytes and indexes `next` on the
        // following line.
        ASSERT_LT(t, kThreads);
        // Each producer's ids must run 0, 1, 2 and so on without a gap, so a lost, doubled or
        // swapped packet shows up here.
        EXPECT_EQ(u32At(s.bytes, 8), next[t]++);
    }
    for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

TEST(PullStreamTest, VideoPushRunsOnACopy) {
    RecordingEngine engine;
    MediaPullStream stream(&engine);
    ASSERT_TRUE(stream.start(configFor("room")));
    MIEPushEncodedVideoData frame;
    frame.frameType = 1;
    frame.payload = "frame";
    EXPECT_EQ(stream.pushEncodedVideoData(frame), 0);
    // There is no waitFor here on purpose: the packet must already be recorded when the push
    // returns.
    ASSERT_EQ(engine.sent().size(), 1u);  // sent on the pushing thread, not queued
    EXPECT_EQ(u32At(engine.sent()[0].bytes, 0), kPacketVideo);
}
