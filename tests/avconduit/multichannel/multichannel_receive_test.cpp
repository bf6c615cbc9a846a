// The receive side of an extra channel on a hand-moved clock: continuity and
// key-frame requests, the parameter-set and first-key stages, size changes,
// blocked senders, and hostile heads. Frames are judged by what reaches the
// application's relCallDecodeDataCallback (the decoder gets the same frames).
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "avconduit/common/media_clock.h"
#include "avconduit/multichannel/multi_channel.h"
#include "avconduit/transport/udp_callback.h"
#include "keelbase/test_helpers.h"
#include "multichannel_test_support.h"

using namespace RVMediaLibrary;
using namespace mctest;

namespace {

// Lengths are given explicitly because the literals begin with zero bytes, where the plain const
// char* constructor would stop and yield an empty string. After the four-byte start code, the low
// five bits of the next byte give the H.264 unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65 is 5
// (IDR) and 0x41 is 1 (a non-IDR slice).
const std::string kSps = std::string("\x00\x00\x00\x01\x67\x42\x00\x1f\xe9", 9);
const std::string kPps = std::string("\x00\x00\x00\x01\x68\xce\x3c\x80", 8);
const std::string kIdr = std::string("\x00\x00\x00\x01\x65\x88\x84\x00\x10", 9);
const std::string kP = std::string("\x00\x00\x00\x01\x41\x9a\x02\x03", 8);

// Sets the fake time before installing the clock, so each test starts at 100000 however far an
// earlier one advanced it.
struct Clock {
    Clock() {
        kbtest::fakeNow() = 100000;
        MediaClock::setMonotonicClock(&kbtest::fakeClock);
    }
    ~Clock() { MediaClock::setMonotonicClock(nullptr); }
    void advance(uint64_t ms) { kbtest::fakeNow() += ms; }
};

// Frame types used here are 1 for a predicted frame, 4 for a key frame and 7 for a frame of
// parameter sets alone. The HEVC tests pass codec 1.
VideoHead head(uint32_t type, uint32_t id, uint16_t w = 1280, uint16_t h = 720, uint32_t codec = 0) {
    VideoHead v;
    v.iFrameType = type;
    v.iFrameId = id;
    v.iEncodeType = codec;
    v.iWidth = w;
    v.iHeight = h;
    return v;
}

// Member order matters: cb holds a pointer to video and is declared last, so it is destroyed
// first, while video, the logger and the fake clock still exist.
struct ReceiveFixture : ::testing::Test {
    Clock clock;
    kbtest::RecordingLogger logger;
    RecordingVideoProcessor video;
    ChannelMediaOptions options;
    std::unique_ptr<MultiVideoCallback> cb;

    void SetUp() override {
        options.skipRemoteVideoDecode = true;  // judged by relCall alone
        cb = std::make_unique<MultiVideoCallback>(&video, 43, 42, "abc");
        cb->start(options);
    }
    // The body lives only until this call returns. The result is the callback's own: the tests see
    // 0, -1 or 7, where 7 marks a key-frame request.
    int feed(const VideoHead& h, const std::string& frame) {
        const std::string body = mediaBody(h, frame);
        return cb->onRevVideoData(body.data(), static_cast<int>(body.size()));
    }
    // Drains the record, so each call returns only what arrived since the previous one. A bare
    // call is used to discard frames that a later check must not count.
    std::vector<std::string> handed() {
        std::vector<std::string> out;
        for (const auto& r : video.takeRel()) out.push_back(r.bytes);
        return out;
    }
};

// With the first refusal at 100000, the frame at 100499 still gets -1 and the one at 100500 gets
// 7. Ids 8 to 10 follow on from 7 without a hole and are refused all the same: only a key frame
// can end the wait.
TEST_F(ReceiveFixture, PredictedFrameAfterAGapAsksForAKeyFrameAtMostEvery500ms) {
    EXPECT_EQ(feed(head(1, 7), kP), -1) << "first gap: no request yet";
    clock.advance(499);
    EXPECT_EQ(feed(head(1, 8), kP), -1);
    clock.advance(1);
    EXPECT_EQ(feed(head(1, 9), kP), 7);
    EXPECT_EQ(feed(head(1, 10), kP), -1) << "the request restarted the interval";
    EXPECT_TRUE(handed().empty());
    EXPECT_TRUE(logger.contains("onRevVideoData REQUEST_I_FRAME"));
}

TEST_F(ReceiveFixture, H264KeyFrameWithParameterSetsIsHandedOnAsParameterSetsThenTheFrame) {
    const std::string key = kSps + kPps + kIdr;
    EXPECT_EQ(feed(head(4, 1), key), 0);
    // The parameter sets go out twice: once as a 17-byte entry of their own, then again inside the
    // unchanged 26-byte key frame.
    EXPECT_EQ(handed(), (std::vector<std::string>{kSps + kPps, key}));
    EXPECT_EQ(feed(head(1, 2), kP), 0);
    EXPECT_EQ(handed(), std::vector<std::string>{kP});
}

TEST_F(ReceiveFixture, FrameIdsWrapInUnsigned32BitArithmetic) {
    EXPECT_EQ(feed(head(4, 0xffffffffu), kSps + kPps + kIdr), 0);
    // Throws away the two entries of the key frame, so the count below is the predicted frame
    // alone.
    handed();
    EXPECT_EQ(feed(head(1, 0), kP), 0) << "0 follows 0xffffffff";
    EXPECT_EQ(handed().size(), 1u);
}

TEST_F(ReceiveFixture, HevcParameterSetFrameThenKeyFrame) {
    // In HEVC the unit type is bits 1 to 6 of the byte after the start code: 0x40 gives 32 (VPS)
    // and 0x26 gives 19 (an IDR picture).
    const std::string vps = std::string("\x00\x00\x00\x01\x40\x01\x0c", 7);
    const std::string hevcKey = std::string("\x00\x00\x00\x01\x26\x01\xaf", 7);
    EXPECT_EQ(feed(head(7, 1, 1280, 720, 1), vps), 0);
    EXPECT_EQ(feed(head(4, 2, 1280, 720, 1), hevcKey), 0);
    EXPECT_EQ(handed(), (std::vector<std::string>{vps, hevcKey}));
}

TEST_F(ReceiveFixture, HevcKeyFrameWithoutHeaderIsDroppedWithALine) {
    const std::string hevcKey = std::string("\x00\x00\x00\x01\x26\x01\xaf", 7);
    // A dropped frame also returns 0, so the empty record and the log line are what prove the
    // drop.
    EXPECT_EQ(feed(head(4, 1, 1280, 720, 1), hevcKey), 0);
    EXPECT_TRUE(handed().empty());
    EXPECT_TRUE(logger.contains("H265 not set header"));
    VideoHead withHeader = head(4, 2, 1280, 720, 1);
    // Plain text stands in for parameter sets: the head's header is expected to come out byte for
    // byte, as an entry ahead of the frame.
    withHeader.header = "VPSSPSPPS";
    EXPECT_EQ(feed(withHeader, hevcKey), 0);
    EXPECT_EQ(handed(), (std::vector<std::string>{"VPSSPSPPS", hevcKey}));
}

TEST_F(ReceiveFixture, SizeChangeInBothDimensionsStartsOver) {
    const std::string key = kSps + kPps + kIdr;
    struct Row {
        const char* name;
        uint16_t w, h;
        bool startsOver;
    } rows[] = {{"1920x1080", 1920, 1080, true}, {"1920x720 (one side)", 1920, 720, false}};
    // Ids keep counting across rows and resets (1 to 3, 4 to 6, then 7 and 8), so a missing frame
    // can only come from the size change and not from an id gap.
    uint32_t id = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        feed(head(4, id++, 1280, 720), key);
        feed(head(1, id++, 1280, 720), kP);
        handed();
        feed(head(1, id++, row.w, row.h), kP);
        EXPECT_EQ(handed().size(), row.startsOver ? 0u : 1u);
        // Back to a known state.
        cb->reset();
    }
    // 1280x720 -> 1280x1080 changes the height only: no restart.
    feed(head(4, id++, 1280, 720), key);
    handed();
    feed(head(1, id++, 1280, 1080), kP);
    EXPECT_EQ(handed().size(), 1u);
}

TEST_F(ReceiveFixture, HostileHeadsAreDroppedWithTheUnmarshalLine) {
    const std::string good = mediaBody(head(4, 1), kSps + kPps + kIdr);
    // 0xfffffff0 is -16 when read as a signed int, so a signed bounds check would let it pass. The
    // last packet declares a head as long as the whole good body but carries only 10 bytes after
    // the length word.
    std::vector<std::string> packets = {
        std::string(),                                                  // nothing
        std::string("\x05\x00", 2),                                     // under a length word
        le32(0xfffffff0u) + "abc",                                      // head length past the end
        le32(static_cast<uint32_t>(good.size())) + good.substr(4, 10),  // head cut short
    };
    for (const auto& p : packets) EXPECT_EQ(cb->onRevVideoData(p.data(), static_cast<int>(p.size())), 0);
    // The length looks plausible here, so the null pointer itself has to be checked. With the four
    // packets above, this makes the five log lines expected below.
    EXPECT_EQ(cb->onRevVideoData(nullptr, 100), 0);
    EXPECT_TRUE(handed().empty());
    EXPECT_EQ(logger.matching("unmarshal ERROR in func RVMediaLibrary::MultiVideoCallback::onRevVideoData").size(),
              5u);
}

TEST_F(ReceiveFixture, CountLineAtMostEveryFiveSeconds) {
    const std::string key = kSps + kPps + kIdr;
    feed(head(4, 1), key);
    for (uint32_t id = 2; id < 10; ++id) feed(head(1, id), kP);
    // The clock has not moved during the nine frames so far. Counting from this baseline leaves
    // open how many lines the first frames wrote.
    const size_t lines = logger.matching("onRecvVideoData  count v:").size();
    clock.advance(5000);
    feed(head(1, 10), kP);
    EXPECT_EQ(logger.matching("onRecvVideoData  count v:").size(), lines + 1);
}

// The processors are fixture members, so they outlive the channels and callbacks that test bodies
// build on them. No test here advances the clock.
struct ChannelFixture : ::testing::Test {
    Clock clock;
    kbtest::RecordingLogger logger;
    RecordingVideoProcessor video;
    IAudioProcessor audio;
};

TEST_F(ChannelFixture, SkipRemoteVideoDecodeMeansNoDecoderOnlyRelCall) {
    for (bool skip : {true, false}) {
        JoinChannelExConfig config = joinConfig("abc", 42);
        config.options.skipRemoteVideoDecode = skip;
        MultiVideoCallback cb(&video, 43, 42, "abc");
        cb.start(config.options);
        EXPECT_EQ(cb.hasDecoder(), !skip);
        cb.stop();
    }
}

TEST_F(ChannelFixture, BlockingAndResubscribingStartsTheSenderOver) {
    JoinChannelExConfig config = joinConfig("abc", 42);
    config.options.skipRemoteVideoDecode = true;
    MultiChannel channel(&audio, &video, config);
    const std::string key = mediaBody(head(4, 1), kSps + kPps + kIdr);
    const std::string p = mediaBody(head(1, 2), kP);
    EXPECT_EQ(channel.onRecvVideo(43, key.data(), static_cast<int>(key.size())), -1) << "before start";
    channel.start(AudioPlayerEvent());
    EXPECT_EQ(channel.onRecvVideo(43, key.data(), static_cast<int>(key.size())), 0);
    EXPECT_EQ(video.takeRel().size(), 2u);

    // Blocking must discard the sender's receive state, not merely mute it, hence the count of 0.
    channel.unsubscribeAVStream(43, true);
    EXPECT_EQ(channel.videoSenderCount(), 0u);
    EXPECT_EQ(channel.onRecvVideo(43, p.data(), static_cast<int>(p.size())), -1) << "blocked";
    channel.subscribeAVStream(43, true);
    // A fresh callback: frame id 2 is not a gap after nothing... but it must
    // wait for parameter sets and a key frame again.
    EXPECT_EQ(channel.onRecvVideo(43, p.data(), static_cast<int>(p.size())), -1);
    // A blocked sender gets -1 as well, so it is the sender count of 1 below that shows the packet
    // reached a new callback, which is waiting for its key frame.
    EXPECT_TRUE(video.takeRel().empty());
    EXPECT_EQ(channel.videoSenderCount(), 1u);
    const std::string key3 = mediaBody(head(4, 3), kSps + kPps + kIdr);
    channel.onRecvVideo(43, key3.data(), static_cast<int>(key3.size()));
    EXPECT_EQ(video.takeRel().size(), 2u) << "parameter sets and key frame again";
    channel.stop();
    EXPECT_EQ(channel.onRecvVideo(43, p.data(), static_cast<int>(p.size())), -1) << "after stop";
}

// Threads of this process, as the kernel counts them.
size_t threadCount() {
    // The directory has one entry per thread; the dot check skips "." and "..". The result is 0 if
    // it cannot be opened.
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

// Receive state (a decoder thread for video, a jitter buffer for audio) is
// made only for a packet whose head reads, for at most the member limit,
// and goes when the member leaves.
TEST_F(ChannelFixture, SendersGetStateForAGoodHeadUpToTheLimitAndLoseItOnLeaving) {
    JoinChannelExConfig config = joinConfig("abc", 42);
    config.options.skipRemoteVideoDecode = false;  // a real decoder per sender
    MultiChannel channel(&audio, &video, config);
    channel.start(AudioPlayerEvent());
    // Taken after start(), so threads the channel itself runs are part of the baseline and only
    // those added for senders show up.
    const size_t baseline = threadCount();

    // Two bytes cannot hold the four-byte head length, so none of the 256 uids below may earn a
    // decoder or a jitter buffer.
    const std::string broken("\x05\x00", 2);
    for (uint64_t uid = 1000; uid < 1256; ++uid) {
        EXPECT_EQ(channel.onRecvVideo(uid, broken.data(), static_cast<int>(broken.size())), -1);
        channel.onRecvAudio(uid, broken.data(), static_cast<int>(broken.size()));
    }
    EXPECT_EQ(channel.videoSenderCount(), 0u);
    EXPECT_EQ(channel.audioSenderCount(), 0u);
    EXPECT_EQ(threadCount(), baseline);

    const std::string key = mediaBody(head(4, 1), kSps + kPps + kIdr);
    AudioHead a;
    a.iCodecType = 1;
    const std::string sound = mediaBody(a, std::string(20, '\x01'));
    // Eight senders over the limit are refused for video and for audio, yet each refusal line is
    // expected just once, not eight times.
    const uint64_t senders = kMaxExtraChannelMembers + 8;
    for (uint64_t uid = 1; uid <= senders; ++uid) {
        channel.onRecvVideo(uid, key.data(), static_cast<int>(key.size()));
        channel.onRecvAudio(uid, sound.data(), static_cast<int>(sound.size()));
    }
    EXPECT_EQ(channel.videoSenderCount(), kMaxExtraChannelMembers);
    EXPECT_EQ(channel.audioSenderCount(), kMaxExtraChannelMembers);
    EXPECT_EQ(logger.matching("the channel already shows").size(), 1u);
    EXPECT_EQ(logger.matching("the channel already plays").size(), 1u);

    // The loop also removes the eight refused uids, which never had any state.
    for (uint64_t uid = 1; uid <= senders; ++uid) channel.removeMember(uid);
    EXPECT_EQ(channel.videoSenderCount(), 0u);
    EXPECT_EQ(channel.audioSenderCount(), 0u);
    // Polled because an ended thread can stay listed by the kernel for a moment after it has been
    // joined.
    EXPECT_TRUE(kbtest::eventually([&] { return threadCount() <= baseline; }));
    channel.stop();
}

}  // namespace
