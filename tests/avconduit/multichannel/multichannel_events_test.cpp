// A channel holder's answers to its transport's events, over a recording
// transport: reports to the application, control packets into the channel,
// link handling and the holder's stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avconduit/common/app_proxy.h"
#include "avconduit/common/media_clock.h"
#include "avconduit/multichannel/multi_channel.h"
#include "avconduit/multichannel/multi_channel_core.h"
#include "avconduit/records/engine_records.h"
#include "avconduit/records/receive_records.h"
#include "keelbase/test_helpers.h"
#include "multichannel_test_support.h"

using namespace RVMediaLibrary;
using namespace mctest;

namespace {

// Each test gets a holder that is started but not yet linked; tests call linkUp() when they need
// the link. The holder is given pointers to the audio and video processors, which are declared
// before it and so outlive it. The transport is declared first, so it is in place before SetUp
// creates the holder. The take() calls hand over what was recorded, and tests also use them to
// discard earlier output.
struct HolderFixture : ::testing::Test {
    UseRecordingTransport transport;
    kbtest::RecordingLogger logger;
    RecordingVideoProcessor video;
    IAudioProcessor audio;
    std::unique_ptr<MultiChannelCore> holder;
    std::string unused;

    void SetUp() override {
        // AppProxy is one shared instance for the whole process. It is reset here and in TearDown
        // so that a connected count from one test does not reach the next.
        AppProxy::instance().reset();
        holder = std::make_unique<MultiChannelCore>(joinConfig("abc", 42), &audio, &video);
        MIEUploadConfig config;
        config.audio.sampleRate = 48000;
        config.audio.bitrate = 64000;
        config.video.encodeWidth = 320;
        config.video.encodeHeight = 240;
        config.video.minVideoBitrateInbps = 200000;
        config.video.maxVideoBitrateInbps = 800000;
        config.video.realVideoBitrateInbps = 500000;
        holder->SetUploadConfig(config);
        holder->Start();
    }
    void TearDown() override {
        // A test may have stopped the holder already; a second Stop is harmless, as the
        // linked-stop test checks.
        if (holder) holder->Stop();
        holder.reset();
        AppProxy::instance().reset();
    }
    // The length comes from the string, not from a terminator, so packets with zero bytes inside
    // arrive whole.
    void rudp(rudp_cb_type type, int64_t uid, const std::string& data) {
        holder->onRudpEvent(type, uid, unused, data.data(), static_cast<int>(data.size()));
    }
    void linkUp() { rudp(RUDP_CB_LINK_OK, 0, ""); }
    // The type alone does not identify a report: type 4, for one, arrives both with and without a
    // channel.
    int count(const std::vector<Report>& reports, int type, bool withChannel) {
        int n = 0;
        for (const auto& r : reports) n += (r.type == type && r.withChannel == withChannel) ? 1 : 0;
        return n;
    }
};

// Two link-ups give one type 4 report without a channel but two with it, and two join notices. The
// connected count stays at 1, so the second link-up must not be counted again.
TEST_F(HolderFixture, FirstLinkUpAnnouncesOnceAndEveryLinkUpSendsAJoinNotice) {
    EXPECT_TRUE(RecordingTransport::take().empty()) << "nothing before the link is up";
    linkUp();
    EXPECT_EQ(AppProxy::instance().connectedCount(), 1);
    linkUp();
    const auto reports = video.take();
    EXPECT_EQ(count(reports, 4, false), 1);
    EXPECT_EQ(count(reports, 4, true), 2);
    for (const auto& r : reports)
        if (r.withChannel) {
            EXPECT_EQ(r.uid, 42u);
            EXPECT_EQ(r.channel, "abc");
        }
    const auto sent = RecordingTransport::take();
    EXPECT_EQ(sent, (std::vector<std::string>{control(8, 42), control(8, 42)}));
    EXPECT_EQ(logger.matching("send RUDP_JOIN event").size(), 2u);
    EXPECT_EQ(AppProxy::instance().connectedCount(), 1) << "the monitors hear the first link-up only";
}

TEST_F(HolderFixture, KeyFrameRequestsByTarget) {
    linkUp();
    // Discards the link-up reports, so each row below sees only what its own packet caused.
    video.take();
    struct Row {
        const char* name;
        std::string packet;
        bool keyFrame;
    } rows[] = {
        {"uid 0: every member", control(7, 0), true},
        {"our uid", control(7, 42), true},
        {"another member's uid: logged only", control(7, 43), false},
        {"4 bytes: uid 0", le32(7), true},
        {"one uid byte present", le32(7) + std::string("\x2a", 1), true},
        {"join notice", control(8, 43), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rudp(RUDP_CB_DATA, 43, row.packet);
        const auto reports = video.take();
        EXPECT_EQ(count(reports, 3, false), row.keyFrame ? 1 : 0);
        for (const auto& r : reports)
            if (r.type == 3) {
                EXPECT_EQ(r.bytes, "temp");
            }
    }
    // Printed for the row addressed to uid 43: the packet is logged even though it produces no
    // report.
    EXPECT_TRUE(logger.contains("REQUEST_I_FRAME src_uid=43, uid=43 localUid=42"));
}

TEST_F(HolderFixture, ShortDataPacketsAreDroppedWithALine) {
    linkUp();
    video.take();
    // The explicit length 3 is needed because the text holds zero bytes. Three bytes are one short
    // of the 4-byte packet type.
    for (const std::string& packet : {std::string(), std::string("\x07\x00\x00", 3)}) rudp(RUDP_CB_DATA, 43, packet);
    // A null pointer with a non-zero length must be dropped without being read. It makes the third
    // logged line, after the empty and the 3-byte packet.
    holder->onRudpEvent(RUDP_CB_DATA, 43, unused, nullptr, 5);
    EXPECT_TRUE(video.take().empty());
    EXPECT_EQ(logger.matching("from uid 43 dropped").size(), 3u);
}

// The first frame seen from uid 43 has id 7 and is not a key frame. Its first arrival sends
// nothing; the same packet 500 later on the fake clock sends exactly one request, addressed to 43.
TEST_F(HolderFixture, APredictedFrameAfterAGapAsksItsSenderForAKeyFrame) {
    linkUp();
    RecordingTransport::take();
    VideoHead h;
    h.iFrameType = 1;
    h.iFrameId = 7;
    const std::string packet = le32(1) + mediaBody(h, std::string("\x00\x00\x00\x01\x41\x9a", 6));
    // The fake time is set before the clock is installed, so the holder does not see a leftover
    // value from another test.
    kbtest::fakeNow() = 50000;
    MediaClock::setMonotonicClock(&kbtest::fakeClock);
    rudp(RUDP_CB_DATA, 43, packet);
    EXPECT_TRUE(RecordingTransport::take().empty());
    kbtest::fakeNow() += 500;
    rudp(RUDP_CB_DATA, 43, packet);
    // The clock is set for the whole process, so it is taken out before the test ends. Otherwise
    // later tests would run on frozen time.
    MediaClock::setMonotonicClock(nullptr);
    EXPECT_EQ(RecordingTransport::take(), std::vector<std::string>{control(7, 43)});
}

// One event gives exactly two type 3 reports, and their order matters. The first carries a channel
// and a payload that must unpack as AvailableBands; the second carries the event's four bytes
// unchanged.
TEST_F(HolderFixture, DroppedEventGivesBandsThenItsOwnBytesThenAKeyFrame) {
    linkUp();
    video.take();
    const std::string rate = le32(250000);
    rudp(RUDP_CB_PACKET_DROPPED, 0, rate);
    const auto reports = video.take();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].type, 3);
    EXPECT_TRUE(reports[0].withChannel);
    AvailableBands bands;
    EXPECT_TRUE(unmarshalPayload(bands, reports[0].bytes.data(), reports[0].bytes.size(), "t", 3));
    EXPECT_EQ(reports[1].type, 3);
    EXPECT_EQ(reports[1].bytes, rate);
}

// Expected records are built first and compared as bytes, so each field must match, including
// those left at their defaults. No link-up is needed for these reports.
TEST_F(HolderFixture, TransportAndExtensionEventReports) {
    LinkStatusEvent lost;
    lost.result = 4;
    LinkStatusEvent status;
    status.result = 9;
    MultiChannelEventResult joined;
    joined.result = 5;
    joined.uid = 42;
    joined.message = "abc";
    joined.channel = "abc";
    MultiChannelEventResult remote;
    remote.uid = 12345;
    remote.channel = "abc";
    MultiChannelEventResult maxUid;
    maxUid.uid = UINT64_MAX;
    maxUid.channel = "abc";

    rudp(static_cast<rudp_cb_type>(8), 0, "");
    // The third argument is the length of the text and the last one ends up in the record's
    // result, here 5. The uid in that record is our own, 42.
    holder->onExtEvent(1, "abc", 3, 5);
    holder->onExtEvent(3, nullptr, 0, 9);
    holder->onExtEvent(4, "12345", 5, 0);
    // The largest 64-bit value, 20 digits, must still be accepted. One more is refused in the next
    // test.
    holder->onExtEvent(5, "18446744073709551615", 20, 0);
    const auto reports = video.take();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0].type, 12);
    EXPECT_EQ(reports[0].bytes, bytesOf(lost));
    EXPECT_EQ(reports[1].type, 10);
    EXPECT_EQ(reports[1].bytes, bytesOf(joined));
    EXPECT_EQ(reports[2].type, 12);
    EXPECT_EQ(reports[2].bytes, bytesOf(status));
    EXPECT_EQ(reports[3].type, 1000);
    EXPECT_EQ(reports[3].bytes, bytesOf(remote));
    EXPECT_EQ(reports[4].type, 1001);
    EXPECT_EQ(reports[4].bytes, bytesOf(maxUid));
    for (const auto& r : reports) EXPECT_TRUE(r.withChannel);
}

// Covers no digits, a trailing letter, 2^64 (one past the range), a sign and a leading space.
// Parsers such as strtoull would accept some of these, "-1" and " 1" among them. Together with the
// null text that makes six logged lines and no report.
TEST_F(HolderFixture, ExtensionMemberEventsWithoutADecimalUidAreDropped) {
    for (const std::string& text : {std::string(), std::string("12a"), std::string("18446744073709551616"),
                                    std::string("-1"), std::string(" 1")}) {
        SCOPED_TRACE(text);
        holder->onExtEvent(4, text.data(), static_cast<unsigned>(text.size()), 0);
    }
    holder->onExtEvent(5, nullptr, 3, 0);
    EXPECT_TRUE(video.take().empty());
    EXPECT_EQ(logger.matching("that are not a decimal uid dropped").size(), 6u);
}

// A member that leaves (extension event 5) takes its receive state with it.
TEST_F(HolderFixture, AMemberThatLeavesLosesItsReceiveState) {
    linkUp();
    VideoHead h;
    h.iFrameType = 1;
    h.iFrameId = 1;
    h.iWidth = 320;
    h.iHeight = 240;
    const std::string packet = le32(1) + mediaBody(h, std::string("\x00\x00\x00\x01\x41\x9a", 6));
    // The same packet from two uids must create two separate receive states, so that removing one
    // can be told from clearing all.
    for (int64_t uid : {43, 44}) rudp(RUDP_CB_DATA, uid, packet);
    // ASSERT rather than EXPECT, because the lines below dereference the receiver.
    ASSERT_NE(holder->receiver(), nullptr);
    EXPECT_EQ(holder->receiver()->videoSenderCount(), 2u);
    holder->onExtEvent(5, "43", 2, 0);
    EXPECT_EQ(holder->receiver()->videoSenderCount(), 1u);
    holder->onExtEvent(5, "99", 2, 0);  // never sent: nothing to free
    EXPECT_EQ(holder->receiver()->videoSenderCount(), 1u);
}

// Without a link-up, Stop must not send the type 13 report or change the connected count. Other
// report types are not checked here.
TEST_F(HolderFixture, StopOfANeverLinkedHolderIsSilent) {
    holder->Stop();
    EXPECT_EQ(count(video.take(), 13, false), 0);
    EXPECT_EQ(AppProxy::instance().connectedCount(), 0);
}

TEST_F(HolderFixture, StopOfALinkedHolderReportsStopAndOneLinkDown) {
    linkUp();
    video.take();
    holder->Stop();
    const auto reports = video.take();
    ASSERT_EQ(count(reports, 13, false), 1);
    // The "stop" report has to be the last one, after anything else the holder sends while
    // stopping.
    EXPECT_EQ(reports.back().bytes, "stop");
    EXPECT_EQ(AppProxy::instance().connectedCount(), 0);
    holder->Stop();
    EXPECT_TRUE(video.take().empty()) << "a second stop does nothing";
}

// Walks one frame through four states: before the link, linked, switched off and on again. It is
// sent only when the link is up and the switch is on, and turning the switch back on needs no new
// link-up.
TEST_F(HolderFixture, PublishingNeedsTheLinkAndThePublishSwitch) {
    MIEPushEncodedVideoData frame;
    frame.frameType = 4;
    frame.width = 320;
    frame.height = 240;
    // Three H.264 units behind 4-byte start codes: SPS (0x67), PPS (0x68) and an IDR slice (0x65),
    // 9 + 8 + 6 = 23 bytes. The length is given because the text contains zero bytes.
    frame.payload = std::string("\x00\x00\x00\x01\x67\x42\x00\x1f\xe9\x00\x00\x00\x01\x68\xce\x3c\x80\x00\x00\x00\x01\x65\x88", 23);
    holder->onEncodedVideo(frame);
    EXPECT_TRUE(RecordingTransport::take().empty()) << "before the link-up";
    ASSERT_NE(holder->codec(), nullptr);
    // The codec object already exists before the link-up but starts only with it.
    EXPECT_FALSE(holder->codec()->started()) << "PCM and frames pushed now are not encoded";
    linkUp();
    EXPECT_TRUE(holder->codec()->started());
    // Removes the join notice that the link-up sent, so the next take() holds the video packet
    // alone.
    RecordingTransport::take();
    holder->onEncodedVideo(frame);
    auto sent = RecordingTransport::take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(0, 4), le32(1));
    holder->setVideoPublishOff(true);
    holder->onEncodedVideo(frame);
    EXPECT_TRUE(RecordingTransport::take().empty()) << "202 off";
    holder->setVideoPublishOff(false);
    holder->onEncodedVideo(frame);
    EXPECT_EQ(RecordingTransport::take().size(), 1u);
}

}  // namespace
