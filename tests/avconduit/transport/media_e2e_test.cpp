// End to end, two processes: the stand-in media host streams an ffmpeg-made
// Annex-B file through its send path; this process's transport engine, pull
// stream and receive side take it, directly and through the UDP relay, and a
// recording video processor gets every frame.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "avconduit/transport/media_pull_stream.h"
#include "avconduit/transport/mtrans_engine.h"
#include "avconduit/transport/udp_callback.h"
#include "standin/annexb_frames.h"
#include "standin/udp_relay.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"
#include "media_host_child.h"
#include "transport_fakes.h"

using namespace RVMediaLibrary;
using namespace std::chrono_literals;
using namespace hosttest;

namespace {

struct Case {
    const char* name;
    bool h265;
    bool throughRelay;
};

// The transfer manager's answer to a link-up: ask the sender for a key frame.
class KeyAskingController : public transtest::RecordingController {
public:
    void requestKeyFrame(int reason) override {
        transtest::RecordingController::requestKeyFrame(reason);
        ITransApi* to = stream.load();
        if (reason == 4 && to) to->queueTypedPacket(kPacketKeyFrameRequest, nullptr, 0);
    }
    std::atomic<ITransApi*> stream{nullptr};
};

// This side of the link: engine, pull stream and the recording neighbours.
struct Receiver {
    transtest::RecordingVideoProcessor video;
    transtest::RecordingAudioProcessor audio;
    KeyAskingController manager;
    MTransEngine engine{&video, &audio, &manager};
    MediaPullStream stream{&engine};

    bool start(const std::string& server, uint16_t relayPort) {
        engine.setPullStream(&stream);
        manager.stream = &stream;
        MIEUploadConfig upload;
        upload.audio.sampleRate = 48000;
        upload.audio.bitrate = 64000;
        upload.video.encodeHeight = kHeight;
        upload.video.minVideoBitrateInbps = 500000;
        upload.video.maxVideoBitrateInbps = 2000000;
        engine.SetUploadConfig(upload);
        MIETransferConfig transfer;
        transfer.appId = 1001;
        transfer.uid = 42;
        transfer.channel = "room";
        transfer.token = "secret-token";
        transfer.server = server;
        if (relayPort != 0) {
            UDPConfig relay;
            relay.relayHost = "127.0.0.1";
            relay.relayPort = relayPort;
            relay.relayType = 1;
            transfer.relays = {relay};
        }
        return stream.start(transfer) && engine.isLinked();
    }

    // Waits until `count` frames reached the processor.
    std::vector<transtest::UndecodedFrame> waitFrames(size_t count, std::chrono::seconds limit) {
        std::vector<transtest::UndecodedFrame> got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            for (auto& f : video.takeFrames()) got.push_back(std::move(f));
            std::this_thread::sleep_for(10ms);
        }
        return got;
    }
};

vltest::ProcessOptions hostArgs(const EncodedFile& file, bool h265) {
    vltest::ProcessOptions o = vltest::withArgs(
        {"--file=" + file.path, std::string("--codec=") + (h265 ? "h265" : "h264"), "--fps=" + std::to_string(kFps),
         "--width=" + std::to_string(kWidth), "--height=" + std::to_string(kHeight), "--appid=1001", "--uid=7",
         "--channel=room", "--token=secret-token",
         // The host's per-packet lines, which these tests read.
         "--verbose=1"});
    o.timeout = 120000ms;
    return o;
}

class MediaEndToEndTest : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(MediaEndToEndTest, HostStreamReachesTheProcessorFrameByFrame) {
    const Case& c = GetParam();
    vltest::TempDir dir("media_e2e");
    const EncodedFile file = encodeTestStream(dir, c.h265);
    ASSERT_EQ(file.frames.size(), static_cast<size_t>(kFrames));
    ASSERT_TRUE(file.frames[0].key);

    vltest::ChildProcess host(MEDIA_HOST_PATH, hostArgs(file, c.h265));
    const uint16_t port = hostPort(host);
    ASSERT_NE(port, 0) << host.stderrSoFar();
    std::unique_ptr<vlstandin::UdpRelay> relay;
    if (c.throughRelay) {
        relay.reset(new vlstandin::UdpRelay("127.0.0.1", port, 17));
        vlstandin::RelayPathConfig path;
        path.lossPercent = 5;
        path.delay = 5ms;
        path.jitter = 2ms;
        path.reorderPercent = 5;
        relay->configureBoth(path);
    }

    Receiver rx;
    ASSERT_TRUE(rx.start("127.0.0.1:" + std::to_string(port), relay ? relay->port() : 0));
    // Parameter sets, then every frame of the file.
    const auto got = rx.waitFrames(kFrames + 1, 60s);
    ASSERT_TRUE(host.waitForStderr("HOST SENT " + std::to_string(kFrames), 30s)) << host.stderrSoFar();
    ASSERT_EQ(got.size(), static_cast<size_t>(kFrames + 1)) << host.stderrSoFar();
    EXPECT_EQ(got[0].type, 7);
    EXPECT_EQ(file.frames[0].bytes.compare(0, got[0].bytes.size(), got[0].bytes), 0)
        << "the parameter sets lead the first key frame";
    EXPECT_EQ(got[1].type, 4);
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        const auto& f = got[i + 1];
        EXPECT_TRUE(f.bytes == file.frames[i].bytes);
        EXPECT_EQ(f.pts, static_cast<uint32_t>(i * 1000 / kFps));
        EXPECT_EQ(f.frameId, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(f.width, kWidth);
        EXPECT_EQ(f.height, kHeight);
    }

    // Link-up on this side: event 4, the key-frame request 3, status 12 {1}.
    std::vector<std::pair<uint32_t, std::string>> linkEvents;
    for (auto& u : rx.video.takeUploads()) {
        if (u.first == 3 || u.first == 4 || u.first == 12) linkEvents.push_back(u);
    }
    ASSERT_GE(linkEvents.size(), 3u);
    EXPECT_EQ(linkEvents[0].first, 4u);
    EXPECT_EQ(linkEvents[1].first, 3u);
    EXPECT_EQ(linkEvents[2].first, 12u);
    LinkStatusEvent status;
    ASSERT_TRUE(unmarshalPayload(status, linkEvents[2].second.data(), linkEvents[2].second.size(), "test", 12));
    EXPECT_EQ(status.result, 1u);

    // The host got the echoes, the quality byte and the decode statistics.
    for (const char* packet : {"HOST DATA 3\n", "HOST DATA 4\n", "HOST DATA 5\n"}) {
        EXPECT_TRUE(host.waitForStderr(packet, 15s)) << packet << host.stderrSoFar();
    }

    rx.stream.stop();
    host.sendSignal(SIGTERM);
    const vltest::ProcessResult result = host.wait(30000ms);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Streams, MediaEndToEndTest,
                         ::testing::Values(Case{"H264Clean", false, false}, Case{"H265Clean", true, false},
                                           Case{"H264Relay", false, true}, Case{"H265Relay", true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(MediaKeyFrameRequestTest, HostJumpsToTheNextKeyFrame) {
    vltest::TempDir dir("media_e2e");
    const EncodedFile file = encodeTestStream(dir, false);
    ASSERT_EQ(file.frames.size(), static_cast<size_t>(kFrames));
    vltest::ProcessOptions options = hostArgs(file, false);
    options.args[2] = "--fps=10";  // slow enough that the request lands mid-group
    vltest::ChildProcess host(MEDIA_HOST_PATH, options);
    const uint16_t port = hostPort(host);
    ASSERT_NE(port, 0) << host.stderrSoFar();

    Receiver rx;
    ASSERT_TRUE(rx.start("127.0.0.1:" + std::to_string(port), 0));
    auto got = rx.waitFrames(4, 30s);  // parameter sets, frames 0 to 2 (or a little more)
    ASSERT_GE(got.size(), 4u);
    rx.stream.queueTypedPacket(kPacketKeyFrameRequest, nullptr, 0);
    ASSERT_TRUE(host.waitForStderr("HOST JUMP ", 10s)) << host.stderrSoFar();
    host.waitForStderr("\n", 1s);
    const std::string& err = host.stderrSoFar();
    const size_t at = err.find("HOST JUMP ") + 10;
    const size_t from = std::stoul(err.substr(at));
    const size_t to = std::stoul(err.substr(err.find(' ', at) + 1));
    EXPECT_EQ(to % kGop, 0u);
    EXPECT_LT(from, to);
    EXPECT_NE(err.find("HOST DATA 7\n"), std::string::npos);

    // Everything up to the jump, then the key frame it jumped to, in order.
    // A slow reader may also find frames after the key frame; they run on
    // from it.
    ASSERT_LE(got.size(), from + 1);
    for (auto& f : rx.waitFrames(from + 2 - got.size(), 30s)) got.push_back(std::move(f));
    ASSERT_GE(got.size(), from + 2);
    for (size_t i = from + 1; i < got.size() && to + (i - from - 1) < file.frames.size(); ++i) {
        SCOPED_TRACE(i);
        const size_t sent = to + (i - from - 1);
        EXPECT_TRUE(got[i].bytes == file.frames[sent].bytes);
        EXPECT_EQ(got[i].pts, static_cast<uint32_t>(sent * 1000 / 10));
        EXPECT_EQ(got[i].frameId, static_cast<uint32_t>(i));  // the sender's counter runs on
    }
    rx.stream.stop();
    host.sendSignal(SIGTERM);
    EXPECT_EQ(host.wait(30000ms).exitCode, 0);
}
