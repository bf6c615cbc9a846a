// The packet queue: ordering, duplicates, the flush of a full queue, old
// packet discarding; and the decode buffer's refusal of steps past its end.
#include <gtest/gtest.h>

#include <vector>

#include "avconduit/audio/decode_buffer.h"
#include "avconduit/audio/packet_buffer.h"

using namespace RVAudioEngine;

namespace {

AudioPacketPtr make(uint64_t ts, uint32_t seq, uint8_t tag = 0) {
    auto p = std::make_unique<AudioPacket>();
    p->payload = {tag};
    p->timestamp = ts;
    p->sequence = seq;
    return p;
}

std::vector<uint64_t> drain(PacketBuffer& b) {
    std::vector<uint64_t> out;
    while (auto p = b.popFront()) out.push_back(p->timestamp);
    return out;
}

TEST(PacketBuffer, OrdersByTimestampAndDropsDuplicates) {
    PacketBuffer b(500);
    EXPECT_EQ(b.insert(make(20, 2)), 0);
    EXPECT_EQ(b.insert(make(40, 4)), 0);
    EXPECT_EQ(b.insert(make(30, 3)), 0);   // late: goes between
    EXPECT_EQ(b.insert(make(10, 1)), 0);   // older than all: the front
    EXPECT_EQ(b.insert(make(30, 3, 9)), 0);  // duplicate: the queued copy stays
    EXPECT_EQ(b.packetCount(), 4u);
    EXPECT_EQ(b.peekFront()->timestamp, 10u);
    uint32_t front = 0;
    EXPECT_EQ(b.frontTimestamp(&front), 0);
    EXPECT_EQ(front, 10u);
    EXPECT_EQ(b.frontTimestamp(nullptr), 5);
    EXPECT_EQ(drain(b), (std::vector<uint64_t>{10, 20, 30, 40}));
    EXPECT_EQ(b.frontTimestamp(&front), 3);
    EXPECT_EQ(b.dropFront(), 3);
}

TEST(PacketBuffer, RefusesEmptyPackets) {
    PacketBuffer b(500);
    EXPECT_EQ(b.insert(nullptr), 4);
    auto p = make(10, 1);
    p->payload.clear();
    EXPECT_EQ(b.insert(std::move(p)), 4);
    EXPECT_TRUE(b.isEmpty());
}

TEST(PacketBuffer, FullQueueFlushesAndKeepsTheNewPacket) {
    PacketBuffer b(500);
    for (uint32_t i = 1; i <= 500; ++i) ASSERT_EQ(b.insert(make(i * 10, i)), 0);
    EXPECT_EQ(b.insert(make(5010, 501)), 1);
    EXPECT_EQ(drain(b), (std::vector<uint64_t>{5010}));
}

TEST(PacketBuffer, DiscardOldPackets) {
    PacketBuffer b(500);
    for (uint32_t i = 1; i <= 10; ++i) b.insert(make(i * 10, i));
    b.DiscardOldPackets(45, 0);
    uint32_t front = 0;
    b.frontTimestamp(&front);
    EXPECT_EQ(front, 50u);
    b.discardAllOlder(60);
    b.frontTimestamp(&front);
    EXPECT_EQ(front, 60u);
    // With a horizon, packets more than `horizon` behind the limit stay.
    b.DiscardOldPackets(200, 100);
    EXPECT_EQ(b.packetCount(), 5u);
    b.addWaitingTime(7);
    EXPECT_EQ(b.peekFront()->waitingTimeMs, 7);
    size_t count = 0, capacity = 0;
    b.getStats(&count, &capacity);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(capacity, 500u);
}

// 20 ms of 48 kHz stereo in the block, 10 ms steps.
class DecodeBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        buf.setFormat(2, 48000);
        int cap = 0;
        int16_t* block = buf.writeBlock(&cap);
        EXPECT_EQ(cap, 4800);  // 50 ms
        for (int i = 0; i < 1920; ++i) block[i] = static_cast<int16_t>(i);
        buf.load(3840, 1000, 10);
    }
    DecodeBuffer buf;
};

TEST_F(DecodeBufferTest, HandsOutStepsInOrder) {
    EXPECT_EQ(buf.frameDurationMs(), 20);
    EXPECT_EQ(buf.stepsPerFrame(), 2);
    EXPECT_EQ(buf.nextTimestamp(), 1010u);
    const int16_t* s1 = buf.readStep(1920, 1000, 10);
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(s1[0], 0);
    EXPECT_EQ(buf.remainingSamplesPerChannel(), 480);
    const int16_t* s2 = buf.readStep(1920, 1010, 10);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(s2[0], 960);
    EXPECT_FALSE(buf.hasUnread());
}

TEST_F(DecodeBufferTest, RefusesStepsOutsideTheDecodedPcm) {
    struct Case {
        const char* name;
        uint64_t clock;
        int stepBytes;
    };
    const Case cases[] = {
        {"pastTheEnd", 1020, 1920},
        {"farPastTheEnd", 1000 + 100000, 1920},
        // A clock behind the step once wrapped into a huge read position.
        {"clockBehind", 990, 1920},
        {"clockFarBehind", 0, 1920},
        // A step larger than what is left.
        {"stepLongerThanRest", 1000, 4000},
    };
    for (const Case& c : cases) {
        DecodeBufferTest::SetUp();
        EXPECT_EQ(buf.readStep(c.stepBytes, c.clock, 10), nullptr) << c.name;
        EXPECT_FALSE(buf.hasUnread()) << c.name;
    }
}

TEST_F(DecodeBufferTest, AdvanceClampsToTheDecodedPcm) {
    buf.advanceTo(1920, 500, 10);  // behind: stays at the start
    EXPECT_EQ(buf.remainingSamplesPerChannel(), 960);
    buf.advanceTo(1920, 100000, 10);  // far ahead: at the end, nothing left
    EXPECT_FALSE(buf.hasUnread());
}

TEST(DecodeBuffer, ALargerFormatGetsALargerBlock) {
    DecodeBuffer buf;
    buf.setFormat(1, 8000);
    int cap = 0;
    buf.writeBlock(&cap);
    EXPECT_EQ(cap, 400);
    buf.setFormat(2, 48000);
    int16_t* block = buf.writeBlock(&cap);
    EXPECT_EQ(cap, 4800);
    block[cap - 1] = 1;  // the whole capacity is writable (ASan checks)
}

}  // namespace
