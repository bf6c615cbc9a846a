// The stand-in media host as a program, joined by this process's transfer
// manager as the client's media session joins it: the command channel the
// game service forwards the client's requests on (a key-frame request starts
// the stream and asks for IDRs; a codec choice re-encodes the pattern from an
// IDR on, decoded here with FFmpeg), the lines it drops, and the per-packet
// lines that only --verbose=1 writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/manager/av_trans_mgr.h"
#include "avconduit/records/media_config_records.h"
#include "support/client_join.h"
#include "avconduit/records/video_head.h"
#include "standin/test_pattern.h"
#include "support/subprocess.h"

using namespace RVMediaLibrary;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 30;
constexpr char kToken[] = "host-test-token";
// Longer than any test: the stream can only start on a request.
constexpr char kWaitForARequest[] = "--key-wait-ms=600000";

struct Frame {
    std::string bytes;
    int type = 0;  // 7 parameter sets, 4 key frame, else the head's type
    uint32_t encodeType = 0;
    uint32_t pts = 0;
};

// This side's processor: every undecoded frame and the link-ups.
class FrameLog : public IVideoProcessor {
public:
    void onDecodeVideoFrame(VideoDecodedData&) override {}
    void onEncodedVideoData(MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char* data, uint32_t length, int frameType, VideoHead& head) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.push_back({std::string(reinterpret_cast<const char*>(data), length), frameType, head.iEncodeType,
                            head.iPts});
        m_cv.notify_all();
    }
    void doUploadCallback(uint32_t type, const char*, uint32_t) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (type == 4) ++m_linkUps;
        m_cv.notify_all();
    }
    void onVideoHead(VideoHead&) override {}
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}

    bool waitLinkUp(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_linkUps > 0; });
    }
    // The first frame from index `from` on that `match` takes, waiting for it.
    template <class Match>
    std::optional<size_t> waitFrame(size_t from, Match match, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::optional<size_t> at;
        m_cv.wait_for(lock, limit, [&] {
            for (size_t i = from; i < m_frames.size(); ++i)
                if (match(m_frames[i])) return (at = i).has_value();
            return false;
        });
        return at;
    }
    // Waits until at least `count` frames arrived; a copy of them all.
    std::vector<Frame> frames(size_t count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, limit, [&] { return m_frames.size() >= count; });
        return m_frames;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Frame> m_frames;
    int m_linkUps = 0;
};

class QuietAudio : public IAudioProcessor {
public:
    int onDecodeData(void*, int, uint64_t, int, int, uint64_t) override { return 0; }
    void onRevAudioData(uint64_t, AudioHead&, const char*, int) override {}
};

// The joining side, a transfer manager in client mode 1.
struct Receiver {
    FrameLog video;
    QuietAudio audio;
    AVTransMgr mgr{&video, &audio};

    bool join(uint16_t port) {
        MIEUploadConfig upload = vltest::clientJoin(port, kToken, kHeight);
        upload.video.minVideoBitrateInbps = 500000;
        upload.video.maxVideoBitrateInbps = 4000000;
        mgr.setUploadConfig(upload);
        return mgr.Start(upload.transfer) && video.waitLinkUp(20s);
    }
    ~Receiver() { mgr.Stop(); }
};

// The pattern host at kWidth x kHeight, no audio, with its command channel.
class Host {
public:
    explicit Host(std::vector<std::string> more) {
        vltest::ProcessOptions options = vltest::withArgs(
            {"--fps=" + std::to_string(kFps), "--width=" + std::to_string(kWidth),
             "--height=" + std::to_string(kHeight), "--audio=0", "--appid=1001", "--uid=7", "--channel=room",
             std::string("--token=") + kToken, "--commands=1"});
        options.args.insert(options.args.end(), more.begin(), more.end());
        options.stdinPipe = true;
        options.timeout = 120000ms;
        m_child = std::make_unique<vltest::ChildProcess>(MEDIA_HOST_PATH, options);
    }
    ~Host() {
        m_child->sendSignal(SIGTERM);
        const vltest::ProcessResult result = m_child->wait(30000ms);
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
    uint16_t port() {
        if (!m_child->waitForStderr("HOST PORT ", 20s) || !m_child->waitForStderr("\n", 2s)) return 0;
        const std::string& err = m_child->stderrSoFar();
        return static_cast<uint16_t>(std::stoul(err.substr(err.find("HOST PORT ") + 10)));
    }
    bool command(const std::string& line) { return m_child->writeStdin(line + "\n"); }
    // Everything the host wrote so far.
    const std::string& lines() {
        m_child->waitForStderr("\x01", 100ms);
        return m_child->stderrSoFar();
    }
    size_t count(const std::string& needle) {
        const std::string& text = lines();
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    // Waits until `needle` was written `n` times.
    bool waitCount(const std::string& needle, size_t n, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count(needle) < n)
            if (std::chrono::steady_clock::now() >= end) return false;
        return true;
    }
    // The number after the `n`th (from 1) occurrence of `needle`.
    uint32_t numberAfter(const std::string& needle, size_t n) {
        const std::string& text = lines();
        size_t at = std::string::npos;
        for (size_t i = 0; i < n; ++i) at = text.find(needle, at == std::string::npos ? 0 : at + 1);
        return at == std::string::npos ? UINT32_MAX
                                       : static_cast<uint32_t>(std::stoul(text.substr(at + needle.size())));
    }

private:
    std::unique_ptr<vltest::ChildProcess> m_child;
};

// FFmpeg's decoder for one codec, fed access unit by access unit.
class Decoder {
public:
    explicit Decoder(bool h265) {
        const AVCodec* codec = avcodec_find_decoder(h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        m_context.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
        m_packet.reset(av_packet_alloc());
        m_frame.reset(av_frame_alloc());
        if (!m_context || !m_packet || !m_frame) return;
        m_context->thread_count = 1;
        m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(m_context.get(), codec, nullptr) < 0) m_context.reset();
    }
    // The luma PSNR of the picture `bytes` decode to against the pattern at
    // `pts`; nullopt when it gave no picture of the pattern's size.
    std::optional<double> psnr(const std::string& bytes, uint32_t pts) {
        if (!m_context || av_new_packet(m_packet.get(), static_cast<int>(bytes.size())) < 0) return std::nullopt;
        std::copy(bytes.begin(), bytes.end(), m_packet->data);
        const int sent = avcodec_send_packet(m_context.get(), m_packet.get());
        av_packet_unref(m_packet.get());
        if (sent < 0 || avcodec_receive_frame(m_context.get(), m_frame.get()) < 0) return std::nullopt;
        std::optional<double> out;
        if (m_frame->width == kWidth && m_frame->height == kHeight)
            out = vlstandin::lumaPsnr(vlstandin::patternPicture(kWidth, kHeight, pts), m_frame->data[0],
                                      m_frame->linesize[0]);
        av_frame_unref(m_frame.get());
        return out;
    }

private:
    struct Free {
        void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
        void operator()(AVPacket* p) const { av_packet_free(&p); }
        void operator()(AVFrame* f) const { av_frame_free(&f); }
    };
    std::unique_ptr<AVCodecContext, Free> m_context;
    std::unique_ptr<AVPacket, Free> m_packet;
    std::unique_ptr<AVFrame, Free> m_frame;
};

bool isKey(const Frame& f) { return f.type == 4; }

struct KeyCase {
    const char* name;
    bool beforeLinkUp;  // the client asks as it starts joining, before the link is up
};

class MediaHostKeyFrameCommand : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MediaHostKeyFrameCommand, StartsTheStreamAndAsksForAnIdrLater) {
    Host host({kWaitForARequest});
    const uint16_t port = host.port();
    ASSERT_NE(port, 0u) << host.lines();
    // Lines that are no command are reported and dropped; the channel goes on.
    ASSERT_TRUE(host.command("dance"));
    ASSERT_TRUE(host.command(std::string(300, 'k')));
    if (GetParam().beforeLinkUp) {
        ASSERT_TRUE(host.command("keyframe"));
    }
    Receiver rx;
    ASSERT_TRUE(rx.join(port)) << host.lines();
    if (!GetParam().beforeLinkUp) {
        ASSERT_TRUE(host.command("keyframe"));
    }

    ASSERT_TRUE(host.waitCount("HOST START ", 1)) << host.lines();
    EXPECT_EQ(host.count("HOST START request\n"), 1u) << host.lines();
    EXPECT_EQ(host.count("HOST COMMAND unknown dance\n"), 1u) << host.lines();
    EXPECT_EQ(host.count("HOST COMMAND unknown " + std::string(64, 'k') + "...\n"), 1u) << host.lines();
    EXPECT_EQ(host.count("HOST COMMAND unknown"), 2u) << "the long line's rest is no command: " << host.lines();
    EXPECT_EQ(host.count("HOST COMMAND keyframe\n"), 1u) << host.lines();
    // The stream opens with the parameter sets and the key frame.
    const auto frames = rx.video.frames(2, 20s);
    ASSERT_GE(frames.size(), 2u) << host.lines();
    EXPECT_EQ(frames[0].type, 7);
    EXPECT_EQ(frames[1].type, 4);
    EXPECT_EQ(frames[1].pts, 0u);

    // Mid-stream a forwarded request is answered by an IDR.
    ASSERT_TRUE(host.waitCount("HOST IDR ", 1)) << host.lines();
    ASSERT_TRUE(host.command("keyframe"));
    ASSERT_TRUE(host.waitCount("HOST IDR ", 2)) << host.lines();
    const uint32_t idrPts = host.numberAfter("HOST IDR ", 2);
    EXPECT_GT(idrPts, 0u);
    EXPECT_TRUE(rx.video.waitFrame(2, [&](const Frame& f) { return isKey(f) && f.pts == idrPts; }, 20s))
        << "no key frame at " << idrPts;
}

INSTANTIATE_TEST_SUITE_P(Forwarded, MediaHostKeyFrameCommand,
                         ::testing::Values(KeyCase{"BeforeTheLinkIsUp", true}, KeyCase{"AfterTheLinkIsUp", false}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// Started in H.265 and asked for H.264 before its first frame, the host never
// sends H.265; each later switch starts at an IDR of the new codec that a
// fresh decoder of that codec turns into the pattern, and so do the frames
// after it.
TEST(MediaHostCodecCommand, ReencodesThePatternInTheAskedCodecFromAnIdr) {
    Host host({"--codec=h265", "--key-wait-ms=0"});
    const uint16_t port = host.port();
    ASSERT_NE(port, 0u) << host.lines();
    ASSERT_TRUE(host.command("codec h264"));
    ASSERT_TRUE(host.waitCount("HOST COMMAND codec h264\n", 1)) << host.lines();
    Receiver rx;
    ASSERT_TRUE(rx.join(port)) << host.lines();

    struct Step {
        const char* codec;
        bool h265;
    };
    const Step steps[] = {{"h264", false}, {"h265", true}, {"h264", false}};
    size_t from = 0;
    for (size_t s = 0; s < std::size(steps); ++s) {
        const Step& step = steps[s];
        SCOPED_TRACE(std::to_string(s) + " " + step.codec);
        const std::string line = std::string("HOST CODEC ") + step.codec + " ";
        const size_t seen = std::count_if(steps, steps + s, [&](const Step& p) { return p.h265 == step.h265; });
        if (s > 0) {
            ASSERT_TRUE(host.command(std::string("codec ") + step.codec));
        }
        ASSERT_TRUE(host.waitCount(line, seen + 1)) << host.lines();
        const uint32_t switchPts = host.numberAfter(line, seen + 1);
        const auto at =
            rx.video.waitFrame(from, [&](const Frame& f) { return f.pts == switchPts && f.type != 7; }, 20s);
        ASSERT_TRUE(at.has_value()) << "no frame at " << switchPts;
        const auto frames = rx.video.frames(*at + 6, 20s);
        ASSERT_GE(frames.size(), *at + 6);
        // Everything before the switch was in the other codec (H.265 never
        // went out before the first switch to it).
        for (size_t i = from; i < *at; ++i) {
            if (frames[i].type != 7) {
                EXPECT_NE(frames[i].encodeType, step.h265 ? 1u : 0u) << "frame " << i;
            }
        }
        EXPECT_EQ(frames[*at].type, 4);
        Decoder decoder(step.h265);
        for (size_t i = *at; i < *at + 6; ++i) {
            EXPECT_EQ(frames[i].encodeType, step.h265 ? 1u : 0u) << "frame " << i;
            const auto psnr = decoder.psnr(frames[i].bytes, frames[i].pts);
            ASSERT_TRUE(psnr.has_value()) << "frame " << i << " did not decode";
            EXPECT_GT(*psnr, 30.0) << "frame " << i;
        }
        from = *at + 6;
    }
    EXPECT_EQ(host.count("HOST CODEC h265"), 1u) << host.lines();
}

// The library's encoder (raw mode) makes H.264 only: the host says so and
// streams on in it.
TEST(MediaHostCodecCommand, RawModeRefusesH265AndStreamsOn) {
    Host host({"--raw=1", "--key-wait-ms=0"});
    const uint16_t port = host.port();
    ASSERT_NE(port, 0u) << host.lines();
    Receiver rx;
    ASSERT_TRUE(rx.join(port)) << host.lines();
    ASSERT_TRUE(rx.video.waitFrame(0, isKey, 20s)) << host.lines();
    ASSERT_TRUE(host.command("codec h265"));
    EXPECT_TRUE(host.waitCount("HOST CODEC h265 refused: the library's encoder makes H.264 only\n", 1))
        << host.lines();
    const size_t now = rx.video.frames(0, 0s).size();
    const auto later = rx.video.frames(now + 3, 20s);
    ASSERT_GE(later.size(), now + 3) << "the stream stopped";
    for (size_t i = 0; i < later.size(); ++i) EXPECT_EQ(later[i].encodeType, 0u) << "frame " << i;
}

// A host that joins but sends no picture (--pictures=0), until told to: no
// frame goes out before "pictures on", and the first after it is an IDR that
// a fresh decoder turns into the pattern; withheld again mid-stream, nothing
// goes out from that pts on, and the next "pictures on" starts at an IDR again.
TEST(MediaHostPicturesCommand, WithheldPicturesResumeAtAnIdr) {
    Host host({"--key-wait-ms=0", "--pictures=0"});
    const uint16_t port = host.port();
    ASSERT_NE(port, 0u) << host.lines();
    Receiver rx;
    ASSERT_TRUE(rx.join(port)) << host.lines();
    ASSERT_TRUE(host.waitCount("HOST PICTURES off 0\n", 1)) << host.lines();
    size_t from = 0;
    uint32_t offPts = 0;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Some frames' time with the pictures withheld.
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(host.command("pictures on"));
        ASSERT_TRUE(host.waitCount("HOST PICTURES on ", static_cast<size_t>(round))) << host.lines();
        const uint32_t onPts = host.numberAfter("HOST PICTURES on ", static_cast<size_t>(round));
        EXPECT_GT(onPts, offPts) << "the stream did not go on while withheld";
        const auto at = rx.video.waitFrame(from, [](const Frame& f) { return f.type != 7; }, 20s);
        ASSERT_TRUE(at.has_value()) << "no picture after pictures on: " << host.lines();
        const auto frames = rx.video.frames(*at + 3, 20s);
        ASSERT_GE(frames.size(), *at + 3);
        // Nothing of the withheld time arrived.
        for (size_t i = from; i < *at; ++i) EXPECT_EQ(frames[i].type, 7) << "frame " << i;
        EXPECT_EQ(frames[*at].pts, onPts);
        EXPECT_TRUE(isKey(frames[*at]));
        Decoder decoder(false);
        for (size_t i = *at; i < *at + 3; ++i) {
            const auto psnr = decoder.psnr(frames[i].bytes, frames[i].pts);
            ASSERT_TRUE(psnr.has_value()) << "frame " << i << " did not decode";
            EXPECT_GT(*psnr, 30.0) << "frame " << i;
        }
        if (round == 2) break;
        ASSERT_TRUE(host.command("pictures off"));
        ASSERT_TRUE(host.waitCount("HOST PICTURES off ", 2)) << host.lines();
        offPts = host.numberAfter("HOST PICTURES off ", 2);
        // What was on its way when the command came, and then nothing: the
        // withheld time begins after the last picture before offPts (one a
        // frame period, so the only one within a period of it), however
        // late the link brings it.
        const auto last = rx.video.waitFrame(
            from, [&](const Frame& f) { return f.type != 7 && f.pts + 1000 / kFps + 1 >= offPts; }, 20s);
        ASSERT_TRUE(last.has_value()) << "the last picture before pictures off never came: " << host.lines();
        from = *last + 1;
        for (const Frame& f : rx.video.frames(0, 0s)) {
            if (f.type != 7) {
                EXPECT_LT(f.pts, offPts);
            }
        }
    }
    EXPECT_EQ(host.count("HOST COMMAND pictures on\n"), 2u) << host.lines();
}

struct VerboseCase {
    const char* name;
    bool verbose;
};

class MediaHostVerbose : public ::testing::TestWithParam<VerboseCase> {};

// The per-packet lines come about 30 times a second in play, and the media
// library's INFO lines (statistics) a few times a second: both only with
// --verbose=1. The key-frame request's own line (UPLOAD 3) and the join's
// report, read from the library's INFO line, come either way.
TEST_P(MediaHostVerbose, PerPacketAndLibraryInfoLinesOnlyWhenAsked) {
    std::vector<std::string> args = {"--key-wait-ms=0"};
    if (GetParam().verbose) args.push_back("--verbose=1");
    Host host(args);
    const uint16_t port = host.port();
    ASSERT_NE(port, 0u) << host.lines();
    Receiver rx;
    ASSERT_TRUE(rx.join(port)) << host.lines();
    ASSERT_TRUE(rx.video.waitFrame(0, isKey, 20s)) << host.lines();
    const size_t uploads = host.count("HOST UPLOAD 3\n");
    rx.mgr.requestRemoteKeyFrame();
    ASSERT_TRUE(host.waitCount("HOST UPLOAD 3\n", uploads + 1)) << host.lines();
    EXPECT_GE(host.count("HOST JOIN uid="), 1u) << host.lines();
    EXPECT_EQ(host.count("rudp: peer ") > 0, GetParam().verbose) << host.lines();
    if (GetParam().verbose) {
        EXPECT_GE(host.count("HOST DATA 7\n"), 1u) << host.lines();
        EXPECT_GE(host.count("HOST CONTROL 07000000\n"), 1u) << host.lines();
    } else {
        EXPECT_EQ(host.count("HOST DATA "), 0u) << host.lines();
        EXPECT_EQ(host.count("HOST CONTROL "), 0u) << host.lines();
    }
}

INSTANTIATE_TEST_SUITE_P(Flag, MediaHostVerbose,
                         ::testing::Values(VerboseCase{"Off", false}, VerboseCase{"On", true}),
                         [](const ::testing::TestParamInfo<VerboseCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
