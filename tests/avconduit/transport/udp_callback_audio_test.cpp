// Received audio through AudioCallback and MultiAudioCallback: real Opus
// packets in the sender's framing reach the jitter buffer and come out as
// PCM (on the manual render clock, and in direct mode on the decoder's
// thread), the direct callback, the player flags, and broken heads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audioengine/audio_core.h"
#include "audioengine/opus_codec.h"
#include "avconduit/transport/udp_callback.h"
#include "keelbase/test_helpers.h"
#include "support/audio/audio_signal.h"
#include "transport_fakes.h"

using namespace RVMediaLibrary;
using namespace transtest;

namespace {

// Received Opus audio is driven through a single-stream callback, a multi-stream one and the one
// UDPCallback owns, and the tests check what a recording processor was handed. The fixture frames
// packets from an encoded sine, the tests push them with onRevAudioData, then either tick the
// render clock by hand or wait for the decoder's thread. Where exact samples matter, a second
// decoder fed the same packets supplies them. Player flags pick the path and start and stop decide
// whether packets count, so the order of these calls is part of what is tested.
const std::string kFormat48kStereo("\x03\x02", 2);

AudioPlayerEvent flags(bool callbackDecodeData, bool renderAudioData, bool directDecode, bool directCallback = false) {
    AudioPlayerEvent e;
    e.callbackDecodeData = callbackDecodeData;
    e.renderAudioData = renderAudioData;
    e.directDecode = directDecode;
    e.directCallback = directCallback;
    return e;
}

class AudioReceiveTest : public ::testing::Test {
protected:
    // The audio core is one process-wide instance, so the manual clock set here would leak into
    // later tests if TearDown did not switch it back. With it on, playout moves only when a test
    // calls tickManual.
    void SetUp() override { RVAudioEngine::AudioCore::Instance()->setManualClock(true); }
    void TearDown() override { RVAudioEngine::AudioCore::Instance()->setManualClock(false); }

    // Index i is zero-based while sequence number and timestamp start one step in: packet(3)
    // carries iSeq 4 and iPts 40. The expected timestamps in the tests follow from this. An index
    // past the encoded stream throws from at().
    std::string packet(size_t i) {
        AudioHead h;
        h.iPts = (i + 1) * 10;
        h.iCodecType = 1;
        h.iSeq = static_cast<uint32_t>(i + 1);
        h.format = kFormat48kStereo;
        const auto& p = stream.packets.at(i);
        return mediaPacket(h, std::string(p.begin(), p.end()));
    }
    // What a fresh decoder makes of packets [0, upTo], the last one returned.
    std::vector<int16_t> reference(size_t upTo) {
        // Opus decoding carries state from packet to packet, so the reference must run through all
        // earlier packets too; decoding packet upTo alone would give different samples.
        RVAudioEngine::RVOpusSyncDecoder dec;
        dec.startDecode(nullptr, 48000, 2);
        std::vector<int16_t> buf(5760 * 2);
        int bytes = 0;
        for (size_t i = 0; i <= upTo; ++i) {
            bytes = dec.decodeFrame(stream.packets[i].data(), static_cast<int>(stream.packets[i].size()), buf.data(),
                                    48000 / 100 * 5 * 2);
        }
        // decodeFrame's result is used as a byte count, halved to get 16-bit samples: 10 ms of 48
        // kHz stereo is 1920 bytes, hence 960 samples. A negative result becomes an empty vector,
        // which then fails the comparison in the test.
        buf.resize(static_cast<size_t>(std::max(bytes, 0)) / 2);
        return buf;
    }

    audiotest::ManualWallClock clock;
    kbtest::RecordingLogger log;
    RecordingAudioProcessor processor;
    audiotest::EncodedStream stream = audiotest::encodeSine(48000, 2, 1000, 10, 40);
};

TEST_F(AudioReceiveTest, PacketsReachTheJitterBufferAndPlayOut) {
    AudioCallback cb(&processor);
    cb.handleAudioPlayerEvent(flags(true, true, false));
    const std::string first = packet(0);
    EXPECT_EQ(cb.onRevAudioData(first.data(), static_cast<int>(first.size())), 0);  // before start: ignored

    cb.start();
    // Packet 0 is sent again because the one before start was not kept. Four packets are queued
    // for two ticks, so the buffer does not run dry during the check.
    for (size_t i = 0; i < 4; ++i) {
        const std::string p = packet(i);
        EXPECT_EQ(cb.onRevAudioData(p.data(), static_cast<int>(p.size())), 0);
    }
    // The first period after the render clock starts is silence; the next
    // plays packet 1 (packet 0 calibrates the buffer).
    RVAudioEngine::AudioCore::Instance()->tickManual();
    RVAudioEngine::AudioCore::Instance()->tickManual();
    const auto pcm = processor.decoded();
    ASSERT_EQ(pcm.size(), 1u);
    // One entry after two ticks confirms the silent first period is not reported. The samples
    // equal reference(1), not a lone decode of packet 1, because packet 0 also went through the
    // decoder.
    EXPECT_EQ(pcm[0].samples, reference(1));
    EXPECT_EQ(pcm[0].sampleRate, 48000);
    EXPECT_EQ(pcm[0].channels, 2);
    EXPECT_EQ(pcm[0].timestamp, 10u);  // the playout clock, one step in
    EXPECT_EQ(pcm[0].streamId, 0u);
    cb.stop();
}

// UDPCallback owns the main stream's AudioCallback: its start starts it, its
// stop stops it (packets are then ignored), and a link-up resets the playout
// clock, which then restarts from the front packet: queued audio plays on
// without a gap.
TEST_F(AudioReceiveTest, UdpCallbackStartsStopsAndResetsTheAudioCallback) {
    RecordingVideoProcessor video;
    RecordingController manager;
    UDPCallback udp(&video, &processor, &manager);
    udp.audioCallback().handleAudioPlayerEvent(flags(true, true, false));
    // The return value is 0 whether the packet is queued or ignored, so it cannot show which
    // happened. The test tells the two apart by counting decoded periods after ticking.
    auto push = [&](size_t i) {
        const std::string p = packet(i);
        EXPECT_EQ(udp.audioCallback().onRevAudioData(p.data(), static_cast<int>(p.size())), 0);
    };
    auto core = RVAudioEngine::AudioCore::Instance();

    push(0);  // before start: no buffer takes it
    core->tickManual();
    core->tickManual();
    EXPECT_TRUE(processor.decoded().empty());

    udp.start();
    for (size_t i = 0; i < 8; ++i) push(i);
    // Four ticks give one silent period and then timestamps 10, 20 and 30, which is why the last
    // one is 30. Of the eight packets, enough stay queued for the reset below to have something to
    // play.
    for (int i = 0; i < 4; ++i) core->tickManual();
    auto pcm = processor.decoded();
    ASSERT_GE(pcm.size(), 3u);
    const size_t beforeReset = pcm.size();
    EXPECT_EQ(pcm.back().timestamp, 30u);

    // The link-up comes without data. One tick afterwards must add exactly one period, so unlike a
    // fresh start the reset costs no silent period.
    udp.onLinkEvent(4, nullptr, 0);
    core->tickManual();
    pcm = processor.decoded();
    ASSERT_EQ(pcm.size(), beforeReset + 1);
    EXPECT_EQ(pcm.back().timestamp, 40u) << "the clock restarts from the front packet";
    // The timestamp alone could advance over silence; the level of the left channel shows that the
    // tone itself is still playing.
    EXPECT_GT(audiotest::rms(audiotest::channel(pcm.back().samples.data(), pcm.back().samples.size() / 2, 2, 0)), 1000.0);

    udp.stop();
    // The count is taken after stop, so whatever was delivered up to then is included and growth
    // can only come from the packets pushed next.
    const size_t afterStop = processor.decoded().size();
    for (size_t i = 8; i < 12; ++i) push(i);
    for (int i = 0; i < 4; ++i) core->tickManual();
    EXPECT_EQ(processor.decoded().size(), afterStop);

    // A second start builds a fresh buffer that plays again.
    udp.start();
    for (size_t i = 12; i < 20; ++i) push(i);
    for (int i = 0; i < 4; ++i) core->tickManual();
    EXPECT_GT(processor.decoded().size(), afterStop);
    udp.stop();
}

TEST_F(AudioReceiveTest, DirectDecodeHandsEachPacketsPcm) {
    AudioCallback cb(&processor);
    cb.start();
    cb.handleAudioPlayerEvent(flags(true, false, true));
    EXPECT_TRUE(log.contains("AudioPlayerEvent callbackDecodeData 1, renderAudioData 0, directDecode 1"));
    for (size_t i = 0; i < 10; ++i) {
        const std::string p = packet(i);
        cb.onRevAudioData(p.data(), static_cast<int>(p.size()));
    }
    // In direct mode decoding runs on another thread, so the results must be waited for before
    // they are read. No render tick is needed.
    ASSERT_TRUE(processor.waitDecoded(10));
    const auto pcm = processor.decoded();
    for (size_t i = 0; i < pcm.size(); ++i) {
        EXPECT_EQ(pcm[i].timestamp, (i + 1) * 10);
        // 480 samples for each of two channels make 960 per 10 ms packet.
        EXPECT_EQ(pcm[i].samples.size(), 960u);
    }
    EXPECT_EQ(pcm[9].samples, reference(9));
}

TEST_F(AudioReceiveTest, DirectCallbackPassesThePacketOn) {
    AudioCallback cb(&processor);
    cb.start();
    cb.handleAudioPlayerEvent(flags(false, false, false, true));
    const std::string p = packet(3);
    EXPECT_EQ(cb.onRevAudioData(p.data(), static_cast<int>(p.size())), 0);
    const auto raw = processor.raw();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].streamId, 0u);
    EXPECT_EQ(raw[0].head.iSeq, 4u);
    EXPECT_EQ(raw[0].head.format, kFormat48kStereo);
    // The processor gets the packet as received, head included, besides the parsed head. Nothing
    // is decoded on this path.
    EXPECT_EQ(raw[0].bytes, p);
    EXPECT_TRUE(processor.decoded().empty());
}

TEST_F(AudioReceiveTest, BrokenHeadsAreLoggedAndDropped) {
    AudioCallback single(&processor);
    MultiAudioCallback multi(&processor);
    single.start();
    multi.start();
    const std::string good = packet(0);
    std::string pastEnd = good;
    const uint32_t longer = static_cast<uint32_t>(good.size());
    // The leading length word now claims as many bytes as the whole packet has, although four of
    // those are the word itself, so the head would end four bytes past the packet.
    std::memcpy(&pastEnd[0], &longer, 4);
    // The four cases are no bytes at all, a cut length word, a head reaching past the end, and a
    // head whose two announced bytes are present but too few for its fields. The explicit length
    // keeps the embedded zeros.
    const std::vector<std::string> broken = {"", good.substr(0, 3), pastEnd, std::string("\x02\0\0\0\x01\x02", 6)};
    for (const auto& b : broken) {
        EXPECT_EQ(single.onRevAudioData(b.data(), static_cast<int>(b.size())), 0);
        EXPECT_EQ(multi.onRevAudioData(5, b.data(), static_cast<int>(b.size())), 0);
    }
    // A packet whose head cannot be read must not open a stream, or garbage would leave buffers
    // behind for ids that never carried audio.
    EXPECT_EQ(multi.streamCount(), 0u);
    EXPECT_EQ(log.matching("func RVMediaLibrary::AudioCallback::onRevAudioData, type 2").size(), 4u);
    EXPECT_EQ(log.matching("func RVMediaLibrary::MultiAudioCallback::onRevAudioData, type 2").size(), 4u);
    // Every truncation: nothing read past the packet (ASan watches).
    for (size_t n = 0; n <= good.size(); ++n) {
        // Each prefix is copied into a heap block of exactly n bytes, so that a read one byte too
        // far leaves the allocation. Passing a shorter length on the full string would hide it.
        std::vector<char> exact(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        single.onRevAudioData(exact.data(), static_cast<int>(n));
        multi.onRevAudioData(6, exact.data(), static_cast<int>(n));
    }
}

TEST_F(AudioReceiveTest, MultiKeepsOneBufferPerStream) {
    MultiAudioCallback cb(&processor);
    const std::string p0 = packet(0);
    // Before start this class answers 1, whereas AudioCallback answers 0 in the same situation.
    EXPECT_EQ(cb.onRevAudioData(7, p0.data(), static_cast<int>(p0.size())), 1);  // before start
    EXPECT_EQ(cb.streamCount(), 0u);

    cb.handleAudioPlayerEvent(flags(true, false, true));
    EXPECT_TRUE(log.contains("MultiAudioCallback callbackDecodeData 1, renderAudioData 0, directDecode 1 directCallback 0"));
    cb.start();
    for (uint64_t id : {7u, 9u}) {
        for (size_t i = 0; i < 3; ++i) {
            const std::string p = packet(i);
            EXPECT_EQ(cb.onRevAudioData(id, p.data(), static_cast<int>(p.size())), 0);
        }
    }
    EXPECT_EQ(cb.streamCount(), 2u);
    // Two streams with three packets each give six results. They come from decoder threads, so the
    // test counts per stream and assumes no order between streams.
    ASSERT_TRUE(processor.waitDecoded(6));
    int perStream[2] = {0, 0};
    for (const auto& d : processor.decoded()) {
        ASSERT_TRUE(d.streamId == 7 || d.streamId == 9);
        ++perStream[d.streamId == 7 ? 0 : 1];
    }
    EXPECT_EQ(perStream[0], 3);
    EXPECT_EQ(perStream[1], 3);

    cb.remove(7);
    EXPECT_EQ(cb.streamCount(), 1u);
    cb.resetAll();
    cb.stop();
    EXPECT_EQ(cb.streamCount(), 0u);

    // The new flags replace the earlier direct-decode ones. With directCallback set the packet is
    // passed on under its stream id and no per-stream buffer is created, so the count stays 0.
    cb.handleAudioPlayerEvent(flags(false, false, false, true));
    cb.start();
    EXPECT_EQ(cb.onRevAudioData(11, p0.data(), static_cast<int>(p0.size())), 0);
    const auto raw = processor.raw();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].streamId, 11u);
    EXPECT_EQ(cb.streamCount(), 0u);
}

}  // namespace
