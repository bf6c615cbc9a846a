// UDPCallback's events: link-up and key-frame requests, link status, the
// bandwidth and network reports through a real estimator, the web message,
// and the soft-decode events with real x264 frames decoded by libavcodec.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "../common/media_test_support.h"
#include "../video/video_test_support.h"
#include "audioengine/audio_core.h"
#include "avconduit/transport/udp_callback.h"
#include "avconduit/video/video_decoded_data.h"
#include "keelbase/test_helpers.h"
#include "transport_fakes.h"

using namespace RVMediaLibrary;
using namespace transtest;

namespace {

using avtest::kMonoMs;
using avtest::kWallMs;

// UDPCallback is fed link, bandwidth, network and decode events, and the tests check what reaches
// its recording collaborators: typed uploads on the video processor, calls on the controller, and
// messages sent through the estimator's owner. Records are encoded and decoded with the real
// marshalling code, while the fixture's fake clock drives the time limits. The take calls on the
// fakes empty what was recorded, so an assertion sees only what happened since the previous take.
// The last test runs the whole soft-decode path with encoded video.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The bytes are copied into the string because the pack's buffer is local and ends with this call.
std::string encoded(const Marshallable& record) {
    BlockBuffer buffer;
    Pack p(buffer);
    record.marshal(p);
    return std::string(p.data(), p.size());
}

class EventsTest : public ::testing::Test {
protected:
    // The manual audio clock is set before cb.start(), since starting the callback also starts the
    // AudioCallback it owns. The estimator and the pull stream are attached before any event can
    // arrive.
    void SetUp() override {
        RVAudioEngine::AudioCore::Instance()->setManualClock(true);
        cb.setEstimator(&estimator);
        cb.setPullStream(&pull);
        cb.start();
    }
    void TearDown() override { RVAudioEngine::AudioCore::Instance()->setManualClock(false); }

    avtest::FakeMediaClock clock{kWallMs, kMonoMs};
    kbtest::RecordingLogger log;
    RecordingVideoProcessor video;
    RecordingAudioProcessor audio;
    RecordingController manager;
    RecordingTransMgr owner;
    BandwidthEstimator estimator{&owner};
    RecordingPullStream pull;
    // Declared last so that it is destroyed first: it holds pointers to the processors, the
    // controller, the estimator and the pull stream above, which must outlive it. The estimator in
    // turn follows the owner it points to.
    UDPCallback cb{&video, &audio, &manager};
};

TEST_F(EventsTest, LinkUpReportedOncePerStartKeyFrameEachTime) {
    const std::string data = "link-data";
    const int n = static_cast<int>(data.size());
    cb.onLinkEvent(kLinkEventLinkOk, data.data(), n);
    auto uploads = video.takeUploads();
    // The first link-up gives two uploads in a fixed order, type 4 for the link itself and type 3
    // for the key-frame request, both with the event's data. The controller is told the event
    // code, here 4.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0], std::make_pair(4u, data));
    EXPECT_EQ(uploads[1], std::make_pair(3u, data));
    EXPECT_EQ(manager.take(), std::vector<std::string>{"key 4"});

    // A repeated link-up yields only the key-frame request, because the link report has already
    // gone out since this start.
    cb.onLinkEvent(kLinkEventLinkOk, data.data(), n);
    EXPECT_EQ(video.uploadTypes(), std::vector<uint32_t>{3});
    EXPECT_EQ(manager.take(), std::vector<std::string>{"key 4"});

    // A dropped packet asks for a key frame as well, but with its own code 3, and is accepted
    // without data.
    cb.onLinkEvent(kLinkEventPacketDropped, nullptr, 0);
    EXPECT_EQ(video.uploadTypes(), std::vector<uint32_t>{3});
    EXPECT_EQ(manager.take(), std::vector<std::string>{"key 3"});
    EXPECT_EQ(log.matching("RUDP_CB_TYPE_REQUEST_I_FRAME").size(), 3u);
    // Ordinary events: in the log file, not on the terminal (warnings and up).
    for (const auto& line : log.lines()) {
        // rfind with position 0 matches only at the start of the text, so it acts as a prefix
        // test.
        if (line.text.rfind("RUDP_CB_TYPE_REQUEST_I_FRAME", 0) == 0) {
            EXPECT_EQ(line.level, RV::LOG_LEVEL_INFO);
        }
    }

    // A new start reports the next link-up again.
    cb.stop();
    cb.start();
    cb.onLinkEvent(kLinkEventLinkOk, data.data(), n);
    EXPECT_EQ(video.uploadTypes(), (std::vector<uint32_t>{4, 3}));
}

TEST_F(EventsTest, LinkUpSendsParameterSetsAgain) {
    // SPS, PPS, IDR slice.
    const std::string key("\x00\x00\x00\x01\x67\x64\x00\x28\xac"
                          "\x00\x00\x00\x01\x68\xce\x38\x80"
                          "\x00\x00\x00\x01\x65\x88",
                          23);
    const std::string inter("\x00\x00\x00\x01\x41\x9a", 6);
    VideoHead h;
    h.iFrameType = 4;
    h.iFrameId = 1;
    // The head is shared and rewritten on each call; only type and id vary between the frames sent
    // here.
    auto send = [&](const std::string& frame, uint32_t type, uint32_t id) {
        h.iFrameType = type;
        h.iFrameId = id;
        const std::string p = mediaPacket(h, frame);
        return cb.onRecvVideoData(p.data(), static_cast<int>(p.size()));
    };
    EXPECT_EQ(send(key, 4, 1), 0);
    // A key frame that carries its parameter sets is delivered as two frames: the sets, then the
    // complete frame.
    EXPECT_EQ(video.takeFrames().size(), 2u);
    cb.onLinkEvent(kLinkEventLinkOk, nullptr, 0);
    // Id 2 directly follows id 1, so the refusal cannot come from a gap in the ids. It shows that
    // the link-up cleared the parameter sets.
    EXPECT_EQ(send(inter, 1, 2), -1);  // waits for the parameter sets again
    EXPECT_EQ(send(key, 4, 3), 0);
    EXPECT_EQ(video.takeFrames().size(), 2u);
    // Event 2002 does the same.
    EXPECT_EQ(cb.handlerDecodeEvent(kDecodeEventResetStream, ""), 0);
    // Id 4 follows the accepted id 3, so again only the reset can explain the refusal.
    EXPECT_EQ(send(inter, 1, 4), -1);
}

TEST_F(EventsTest, LinkStatusAndWebMessage) {
    for (int result : {1, 2, 4}) {
        cb.onLinkStatus(result);
        const auto uploads = video.takeUploads();
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].first, 12u);
        EXPECT_EQ(decodeRecord<LinkStatusEvent>(uploads[0].second).result, static_cast<uint32_t>(result));
    }
    cb.sendWebMessage("UniRelayStatus", R"({"relayStatus":[]})");
    auto uploads = video.takeUploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].first, 6u);
    const auto message = decodeRecord<WebSocketMessage>(uploads[0].second);
    EXPECT_EQ(message.cmd, "UniRelayStatus");
    EXPECT_EQ(message.msg, R"({"relayStatus":[]})");

    // A body that cannot be counted in the record's 16 bits is not sent cut.
    cb.sendWebMessage("UniRelayStatus", std::string(70000, 'x'));
    EXPECT_TRUE(video.takeUploads().empty());
}

TEST_F(EventsTest, BandwidthGivesBandsThenAudioThenVideo) {
    owner.config.audio.bitrate = 64000;
    owner.config.video.realVideoBitrateInbps = 4000000;
    owner.config.video.minVideoBitrateInbps = 1000000;
    const std::string report = u32(250000);
    cb.onBandwidth(report.data(), static_cast<int>(report.size()));
    const auto uploads = video.takeUploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].first, 2u);
    const auto bands = decodeRecord<AvailableBands>(uploads[0].second);
    // The upload holds thousands of what the controller is given: 1951 becomes "video 1951000" and
    // 48 becomes "audio 48000". The controller is called for audio first.
    EXPECT_EQ(bands.bands.at(AvailableBands::kVideoBand), 1951u);
    EXPECT_EQ(bands.bands.at(AvailableBands::kAudioBand), 48u);
    EXPECT_EQ(manager.take(), (std::vector<std::string>{"audio 48000", "video 1951000"}));

    // Short reports and reports without a configuration change nothing.
    for (int len = 0; len < 4; ++len) cb.onBandwidth(report.data(), len);
    cb.onBandwidth(nullptr, 4);
    owner.hasConfig = false;
    cb.onBandwidth(report.data(), 4);
    EXPECT_TRUE(video.takeUploads().empty());
    EXPECT_TRUE(manager.take().empty());
    EXPECT_EQ(log.matching("bandwidth report dropped").size(), 5u);

    // A band too large for an int of bits is clamped, never negative.
    owner.hasConfig = true;
    owner.config.audio.bitrate = 0;
    const std::string huge = u32(0xFFFFFFFF);
    cb.onBandwidth(huge.data(), 4);
    // 2147483647 is the largest 32-bit signed int and no multiple of 1000, so the limit applies to
    // the final value, not to the band in thousands.
    EXPECT_EQ(manager.take(), (std::vector<std::string>{"audio 0", "video 2147483647"}));
}

TEST_F(EventsTest, NetworkReportAtMostEveryTwoSeconds) {
    // A network report is three 32-bit integers, 12 bytes in all, which is why 11 bytes are
    // refused further down.
    int32_t r[3] = {30, 2, 0};
    std::string report(reinterpret_cast<const char*>(r), sizeof r);
    cb.onNetworkReport(report.data(), static_cast<int>(report.size()));
    clock.advance(1000);
    cb.onNetworkReport(report.data(), static_cast<int>(report.size()));
    clock.advance(1000);
    cb.onNetworkReport(report.data(), static_cast<int>(report.size()));
    const auto uploads = video.takeUploads();
    // Reports arrive at 0, 1000 and 2000 ms. The second falls inside the interval and is not
    // uploaded; the third is, so exactly two seconds is already enough.
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto& u : uploads) {
        EXPECT_EQ(u.first, 7u);
        const auto q = decodeRecord<NetworkQuality>(u.second);
        EXPECT_EQ(q.localLevel, 2);  // band never reported sufficient
        EXPECT_EQ(q.remoteLevel, 1);
    }
    // The remote side hears the grade on every report.
    EXPECT_EQ(owner.takeSent().size(), 6u);

    cb.onNetworkReport(report.data(), 11);
    cb.onNetworkReport(nullptr, 12);
    clock.advance(5000);
    EXPECT_TRUE(video.takeUploads().empty());
    // Since sending to the remote side is not paced, an empty list here shows that neither
    // malformed report was graded.
    EXPECT_TRUE(owner.takeSent().empty());
}

TEST_F(EventsTest, DecodeEventsWithBrokenRecords) {
    // One row is an event and the state expected after it: the return value, whether a soft
    // decoder exists, and a log line to look for, or null when none is checked.
    struct Case {
        const char* name;
        int type;
        std::string text;
        int result;
        bool decoder;
        const char* line;
    };
    // A default event switches soft decoding on; setting disable switches it off.
    MIESoftDecodeEvent on, off;
    off.disable = 1;
    const Case cases[] = {
        {"100 broken", 100, "\x01", 0, false, "func RVMediaLibrary::UDPCallback::handlerDecodeEvent, type 100"},
        {"101 without a decoder", 101, encoded(MIESurfaceChange{}), 0, false, nullptr},
        {"100 on", 100, encoded(on), 0, true, nullptr},
        {"100 on again", 100, encoded(on), 1, true, nullptr},
        {"101 broken", 101, "", 0, true, "func RVMediaLibrary::UDPCallback::handlerDecodeEvent, type 101"},
        {"101 with a decoder", 101, encoded(MIESurfaceChange{}), 0, true, nullptr},
        {"other type", 7, "", 0, true, nullptr},
        {"100 off", 100, encoded(off), 0, false, nullptr},
        {"100 off again", 100, encoded(off), 0, false, nullptr},
    };
    // The rows share one callback and build on each other, so their order matters. Switching on
    // creates the decoder and returns 0, switching on again returns 1 and keeps it, and broken or
    // unrelated events leave it in place. Switching off twice returns 0 both times.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cb.handlerDecodeEvent(c.type, c.text), c.result);
        EXPECT_EQ(cb.hasSoftDecoder(), c.decoder);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
}

// Soft decode on: real x264 frames through the receive path come out as
// pictures on the video processor, and the decoder's statistics reach the
// remote side through the estimator.
TEST_F(EventsTest, SoftDecodeDecodesRealFrames) {
    vltest::TempDir dir{"recv"};
    vdectest::StreamSpec spec;
    spec.frames = 12;
    const auto stream = vdectest::encodeStream(dir, "recv", spec);
    const auto frames = vdectest::cutFrames(stream.annexB, false);
    // Fatal on mismatch, because feed indexes the frames up to 11.
    ASSERT_EQ(frames.size(), 12u);

    // The decoder must exist before the first frame is fed; otherwise the frames would go to the
    // undecoded callback, which is checked to be empty below.
    ASSERT_EQ(cb.handlerDecodeEvent(kDecodeEventSoftDecode, encoded(MIESoftDecodeEvent{})), 0);
    uint32_t id = 0;
    // The id counter lives outside the lambda so that both calls form one unbroken sequence, 1 to
    // 6 and then 7 to 12. Restarting it would look like a gap and the inter frames would be
    // dropped.
    auto feed = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            VideoHead h;
            h.iFrameId = ++id;
            h.iFrameType = frames[i].type == 4 ? 4 : 1;
            h.iPts = id * 40;
            h.iWidth = 64;
            h.iHeight = 48;
            const std::string p = mediaPacket(h, std::string(frames[i].bytes.begin(), frames[i].bytes.end()));
            // A fatal assertion in a lambda leaves only the lambda, so the test would carry on to
            // the wait that follows.
            ASSERT_EQ(cb.onRecvVideoData(p.data(), static_cast<int>(p.size())), 0);
        }
    };
    feed(0, 6);
    // Decoding is asynchronous. Waiting here ensures the first six pictures are finished before
    // the clock jumps, so both halves lie on known sides of the jump. The count is cumulative,
    // hence 12 in the second wait.
    ASSERT_TRUE(video.waitDecoded(6));
    // The decoder closes a statistics window on the wall clock.
    clock.setWall(kWallMs + 2000);
    feed(6, 12);
    ASSERT_TRUE(video.waitDecoded(12));
    EXPECT_TRUE(video.takeFrames().empty()) << "frames go to the decoder, not the undecoded callback";

    int32_t r[3] = {30, 0, 0};
    // The decoder's statistics are not sent on their own here; a network report makes the
    // estimator pass them on.
    cb.onNetworkReport(reinterpret_cast<const char*>(r), 12);
    const auto sent = owner.takeSent();
    ASSERT_EQ(sent.size(), 2u);
    // The second of the two messages starts with a four-byte type, 5, followed by the marshalled
    // statistics, so the record is decoded from offset 4.
    ASSERT_EQ(sent[1].substr(0, 4), u32(5));
    const auto stats = decodeRecord<CommonStatistic>(sent[1].substr(4)).stats;
    EXPECT_EQ(stats.count(CommonStatistic::kDecodeFps), 1u);
    EXPECT_GT(stats.at(CommonStatistic::kDecodeFps), 0);

    MIESoftDecodeEvent off;
    off.disable = 1;
    EXPECT_EQ(cb.handlerDecodeEvent(kDecodeEventSoftDecode, encoded(off)), 0);
    EXPECT_FALSE(cb.hasSoftDecoder());
}

}  // namespace
