// Media loopback, two processes: the stand-in media host (a transfer manager
// in client mode 0) streams; this process's transfer manager in client mode 1
// joins it the way the client does (event 11 {1, 0, 1}, then the upload
// configuration and Start, finding the host through the join record's server
// text), directly and through the UDP relay.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "../transport/media_host_child.h"
#include "../transport/transport_fakes.h"
#include "audioengine/audio_core.h"
#include "avconduit/manager/av_trans_mgr.h"
#include "avconduit/records/media_config_records.h"
#include "support/client_join.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/transport/rudp_seam.h"
#include "avconduit/transport/trans_api.h"
#include "avconduit/transport/udp_callback.h"
#include "avconduit/video/video_decoded_data.h"
#include "standin/annexb_frames.h"
#include "standin/test_pattern.h"
#include "rudp/rudp.h"
#include "standin/udp_relay.h"
#include "support/audio/audio_signal.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"
#include "support/forwarding_rudp_seam.h"

using namespace RVMediaLibrary;
using namespace std::chrono_literals;
using namespace hosttest;

namespace {

constexpr char kToken[] = "secret-token";

AudioPlayerEvent playerFlags(bool callbackDecodeData, bool renderAudioData, bool directDecode) {
    AudioPlayerEvent e;
    e.callbackDecodeData = callbackDecodeData;
    e.renderAudioData = renderAudioData;
    e.directDecode = directDecode;
    return e;
}

// The client's processor: records everything, notes link-up, and scores each
// decoded picture against the pattern rebuilt from its pts.
class ClientVideo : public transtest::RecordingVideoProcessor {
public:
    void doUploadCallback(uint32_t type, const char* data, uint32_t length) override {
        if (type == 4) linkUps.fetch_add(1);
        transtest::RecordingVideoProcessor::doUploadCallback(type, data, length);
    }
    void onDecodeVideoFrame(VideoDecodedData& frame) override {
        if (frame.width > 0 && frame.height > 0) {
            const vlstandin::I420Picture reference = vlstandin::patternPicture(
                static_cast<int>(frame.width), static_cast<int>(frame.height), static_cast<uint32_t>(frame.pts));
            const double psnr = vlstandin::lumaPsnr(reference, frame.yPlane, static_cast<int>(frame.yStride));
            // Luma at the centres of the four quadrants (the synthetic camera's colours).
            Quadrants q{frame.width, frame.height, {}};
            const uint32_t xs[2] = {frame.width / 4, frame.width * 3 / 4};
            const uint32_t ys[2] = {frame.height / 4, frame.height * 3 / 4};
            for (int i = 0; i < 4; ++i) q.luma[i] = frame.yPlane[ys[i / 2] * frame.yStride + xs[i % 2]];
            std::lock_guard<std::mutex> lock(m_scoreMutex);
            psnrs.push_back(psnr);
            quadrants.push_back(q);
            decodedPts.push_back(frame.pts);
        }
        decoded.fetch_add(1);
        transtest::RecordingVideoProcessor::onDecodeVideoFrame(frame);
    }
    std::vector<double> takePsnrs() {
        std::lock_guard<std::mutex> lock(m_scoreMutex);
        std::vector<double> out = std::move(psnrs);
        psnrs.clear();
        return out;
    }
    struct Quadrants {
        uint32_t width, height;
        int luma[4];  // top-left, top-right, bottom-left, bottom-right
    };
    std::vector<Quadrants> takeQuadrants() {
        std::lock_guard<std::mutex> lock(m_scoreMutex);
        std::vector<Quadrants> out = std::move(quadrants);
        quadrants.clear();
        return out;
    }
    std::vector<int32_t> takeDecodedPts() {
        std::lock_guard<std::mutex> lock(m_scoreMutex);
        std::vector<int32_t> out = std::move(decodedPts);
        decodedPts.clear();
        return out;
    }
    std::atomic<int> linkUps{0};
    std::atomic<int> decoded{0};

private:
    std::mutex m_scoreMutex;
    std::vector<double> psnrs;
    std::vector<Quadrants> quadrants;
    std::vector<int32_t> decodedPts;
};

struct Client {
    // `rudp` null: the reliable-UDP layer itself.
    explicit Client(RudpSeam* rudp = nullptr) : mgr(&video, &audio, rudp) {}
    ClientVideo video;
    transtest::RecordingAudioProcessor audio;
    AVTransMgr mgr;
    // Event 11's flags; the client's own are {1, 0, 1} (direct decode).
    AudioPlayerEvent player = playerFlags(true, false, true);

    // Event 11, then event 103 (configuration and Start); once the link is
    // up, a key-frame request, as the client makes.
    bool join(uint16_t port, uint16_t relayPort, const std::string& token = kToken) {
        mgr.handleAudioPlayerEvent(player);
        MIEUploadConfig upload = vltest::clientJoin(port, token, kHeight);
        upload.video.minVideoBitrateInbps = 500000;
        upload.video.maxVideoBitrateInbps = 4000000;
        mgr.setUploadConfig(upload);
        MIETransferConfig transfer = upload.transfer;
        if (relayPort != 0) {
            UDPConfig relay;
            relay.relayHost = "127.0.0.1";
            relay.relayPort = relayPort;
            relay.relayType = 1;
            transfer.relays = {relay};
        }
        return mgr.Start(transfer);
    }
    bool waitLinkUp(int count, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (video.linkUps.load() < count && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        if (video.linkUps.load() < count) return false;
        mgr.requestRemoteKeyFrame();
        return true;
    }
    std::vector<transtest::UndecodedFrame> waitFrames(size_t count, std::chrono::seconds limit) {
        std::vector<transtest::UndecodedFrame> got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            for (auto& f : video.takeFrames()) got.push_back(std::move(f));
            std::this_thread::sleep_for(10ms);
        }
        return got;
    }
    bool waitDecodedMore(int more, std::chrono::seconds limit) {
        const int target = video.decoded.load() + more;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (video.decoded.load() < target && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return video.decoded.load() >= target;
    }
    ~Client() { mgr.Stop(); }
};

std::string softDecodePayload(uint32_t disable) {
    MIESoftDecodeEvent event;
    event.disable = disable;
    BlockBuffer buffer;
    Pack p(buffer);
    event.marshal(p);
    return std::string(p.data(), p.size());
}

vltest::ProcessOptions patternHost(int fps, int width, int height, std::vector<std::string> more = {}) {
    vltest::ProcessOptions o = vltest::withArgs({"--fps=" + std::to_string(fps), "--width=" + std::to_string(width),
                                                 "--height=" + std::to_string(height), "--appid=1001", "--uid=7",
                                                 "--channel=room", std::string("--token=") + kToken});
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.timeout = 120000ms;
    return o;
}

void stopHost(vltest::ChildProcess& host) {
    host.sendSignal(SIGTERM);
    const vltest::ProcessResult result = host.wait(30000ms);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// Link status results (upload 12) in arrival order.
std::vector<uint32_t> takeLinkStatuses(ClientVideo& video) {
    std::vector<uint32_t> out;
    for (auto& u : video.takeUploads()) {
        if (u.first == 12) out.push_back(transtest::decodeRecord<LinkStatusEvent>(u.second).result);
    }
    return out;
}

bool waitLinkStatus(ClientVideo& video, uint32_t result, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        for (uint32_t r : takeLinkStatuses(video)) {
            if (r == result) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Shorter link times for this process's links while a test runs.
class ShortLinkTimes {
public:
    ShortLinkTimes() : m_saved(RudpManager::instance().config()) {
        rudp::RudpConfig config = m_saved;
        config.linkTimeoutMin = 1000ms;
        config.linkTimeoutMax = 2000ms;
        config.backoffInitial = 100ms;
        config.backoffMax = 500ms;
        RudpManager::instance().setConfig(config);
    }
    ~ShortLinkTimes() { RudpManager::instance().setConfig(m_saved); }

private:
    rudp::RudpConfig m_saved;
};

// 48000 Hz stereo PCM whose left channel is the host's 1 kHz sine
// (the first chunks are skipped: the decoder starts from silence).
void expectSine(const std::vector<transtest::DecodedPcm>& pcm) {
    std::vector<int16_t> left;
    for (size_t i = 10; i < pcm.size(); ++i) {
        EXPECT_EQ(pcm[i].sampleRate, 48000);
        EXPECT_EQ(pcm[i].channels, 2);
        for (size_t s = 0; s + 1 < pcm[i].samples.size(); s += 2) left.push_back(pcm[i].samples[s]);
    }
    ASSERT_GT(left.size(), 48000u / 4);
    int crossings = 0;
    int peak = 0;
    for (size_t i = 1; i < left.size(); ++i) {
        crossings += (left[i - 1] < 0) != (left[i] < 0);
        peak = std::max(peak, std::abs(int(left[i])));
    }
    const double hz = crossings / 2.0 / (double(left.size()) / 48000.0);
    EXPECT_NEAR(hz, vlstandin::kSineHz, 20.0);
    EXPECT_GT(peak, 6000);
}

struct PathCase {
    const char* name;
    bool throughRelay;
};

class LoopbackFileTest : public ::testing::TestWithParam<PathCase> {};

}  // namespace

TEST_P(LoopbackFileTest, EveryFrameArrivesInOrderAndControlReachesTheHost) {
    vltest::TempDir dir("loopback");
    const EncodedFile file = encodeTestStream(dir, false);
    const std::string& path = file.path;
    const auto& frames = file.frames;
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    vltest::ProcessOptions options = vltest::withArgs(
        {"--file=" + path, "--codec=h264", "--fps=" + std::to_string(kFps), "--width=" + std::to_string(kWidth),
         "--height=" + std::to_string(kHeight), "--appid=1001", "--uid=7", "--channel=room",
         std::string("--token=") + kToken,
         // The host's per-packet lines: the control messages are read from them.
         "--verbose=1"});
    options.timeout = 120000ms;
    vltest::ChildProcess host(MEDIA_HOST_PATH, options);
    const uint16_t port = hostPort(host);
    ASSERT_NE(port, 0) << host.stderrSoFar();
    std::unique_ptr<vlstandin::UdpRelay> relay;
    if (GetParam().throughRelay) {
        relay.reset(new vlstandin::UdpRelay("127.0.0.1", port, 17));
        vlstandin::RelayPathConfig pathConfig;
        pathConfig.lossPercent = 5;
        pathConfig.delay = 5ms;
        pathConfig.jitter = 2ms;
        pathConfig.reorderPercent = 5;
        relay->configureBoth(pathConfig);
    }

    Client client;
    ASSERT_TRUE(client.join(port, relay ? relay->port() : 0));
    ASSERT_TRUE(client.waitLinkUp(1, 20s)) << host.stderrSoFar();
    const auto got = client.waitFrames(kFrames + 1, 60s);
    ASSERT_TRUE(host.waitForStderr("HOST SENT " + std::to_string(kFrames), 30s)) << host.stderrSoFar();
    ASSERT_EQ(got.size(), static_cast<size_t>(kFrames + 1)) << host.stderrSoFar();
    EXPECT_EQ(got[0].type, 7);
    EXPECT_EQ(got[1].type, 4);
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(got[i + 1].bytes == frames[i].bytes);
        EXPECT_EQ(got[i + 1].pts, static_cast<uint32_t>(i * 1000 / kFps));
    }

    // The listener saw link-up 4, the key-frame request 3, then status 12 {1}.
    std::vector<std::pair<uint32_t, std::string>> linkEvents;
    for (auto& u : client.video.takeUploads()) {
        if (u.first == 3 || u.first == 4 || u.first == 12) linkEvents.push_back(u);
    }
    ASSERT_GE(linkEvents.size(), 3u);
    EXPECT_EQ(linkEvents[0].first, 4u);
    EXPECT_EQ(linkEvents[1].first, 3u);
    EXPECT_EQ(linkEvents[2].first, 12u);
    EXPECT_EQ(transtest::decodeRecord<LinkStatusEvent>(linkEvents[2].second).result, 1u);

    // Control messages reach the host byte for byte.
    client.mgr.sendRemoteBm(5);
    client.mgr.requestRemoteKeyFrame();
    EXPECT_TRUE(host.waitForStderr("HOST CONTROL 0600000005000000\n", 15s)) << host.stderrSoFar();
    EXPECT_TRUE(host.waitForStderr("HOST CONTROL 07000000\n", 15s)) << host.stderrSoFar();

    EXPECT_TRUE(client.mgr.Stop());
    stopHost(host);
}

INSTANTIATE_TEST_SUITE_P(Paths, LoopbackFileTest,
                         ::testing::Values(PathCase{"Clean", false}, PathCase{"Relay", true}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// ---- a refused video message ------------------------------------------------

namespace {

// The real link, with one video message refused on the way in once armed:
// the first inter frame after arming never reaches the media library, as
// when a message altered on the path is refused. Key-frame requests this
// side sends are counted.
class RefusingRudp : public vltest::WatchingRudpSeam {
public:
    int send(RudpProxy* link, const char* data, int length) override {
        uint32_t kind = 0;
        if (data && length >= 4) std::memcpy(&kind, data, 4);
        if (kind == AVTransMgr::kControlKeyFrame) keyRequests.fetch_add(1);
        return vltest::ForwardingRudpSeam::send(link, data, length);
    }

    std::atomic<bool> armed{false};
    std::atomic<int64_t> refusedPts{-1};
    std::atomic<int> keyRequests{0};

private:
    static bool isInterFrame(const char* data, int length, VideoHead* head) {
        uint32_t kind = 0;
        if (!data || length < 4) return false;
        std::memcpy(&kind, data, 4);
        const char* frame = nullptr;
        int frameLength = 0;
        return kind == kPacketVideo &&
               readMediaHead(data + 4, length - 4, *head, "refusing seam", kPacketVideo, &frame, &frameLength) &&
               head->iFrameType == 1;
    }
    bool watch(rudp_cb_type type, const char* data, int length) override {
        VideoHead head;
        if (type == RUDP_CB_DATA && armed.load() && isInterFrame(data, length, &head)) {
            armed = false;
            refusedPts = head.iPts;
            return false;
        }
        return true;
    }
};

}  // namespace

// One inter frame never arrives; the host makes key frames only when asked
// (a file's host jumps to its next key frame). The inter frames after the gap
// are dropped, the receiver asks for a key frame (not more than once per
// 500 ms while it waits), and pictures resume at the key frame the host
// jumped to, long before the file's own next one would have come.
TEST(LoopbackKeyFrameTest, ARefusedInterFrameAsksForAKeyFrameAndPicturesResumeAtIt) {
    constexpr int kFileFrames = 500;
    constexpr int kFileGop = 250;  // key frames at 0 and 250: 5 s apart at kFps
    vltest::TempDir dir("keyframe");
    const EncodedFile file = encodeTestStream(dir, false, kFileFrames, kFileGop);
    ASSERT_EQ(file.frames.size(), static_cast<size_t>(kFileFrames));
    vltest::ProcessOptions options = vltest::withArgs(
        {"--file=" + file.path, "--codec=h264", "--fps=" + std::to_string(kFps),
         "--width=" + std::to_string(kWidth), "--height=" + std::to_string(kHeight), "--appid=1001", "--uid=7",
         "--channel=room", std::string("--token=") + kToken});
    options.timeout = 120000ms;
    vltest::ChildProcess host(MEDIA_HOST_PATH, options);
    const uint16_t port = hostPort(host);
    ASSERT_NE(port, 0) << host.stderrSoFar();
    RefusingRudp link;
    Client client(&link);
    client.mgr.handlerSofDecodeEvent(100, softDecodePayload(0), nullptr);
    ASSERT_TRUE(client.join(port, 0));
    ASSERT_TRUE(client.waitLinkUp(1, 20s)) << host.stderrSoFar();
    ASSERT_TRUE(client.waitDecodedMore(20, 30s)) << host.stderrSoFar();

    const int requestsBefore = link.keyRequests.load();
    client.video.takeDecodedPts();
    link.armed = true;
    const auto refuseLimit = std::chrono::steady_clock::now() + 10s;
    while (link.refusedPts.load() < 0 && std::chrono::steady_clock::now() < refuseLimit) std::this_thread::sleep_for(1ms);
    ASSERT_GE(link.refusedPts.load(), 0) << "no inter frame came to refuse";
    const auto refusedAt = std::chrono::steady_clock::now();
    const int64_t refusedPts = link.refusedPts.load();
    ASSERT_LT(refusedPts, kFileGop * 1000 / kFps - 3000) << "refused too close to the file's own key frame";

    // The host answers the request with a jump to the file's next key frame.
    ASSERT_TRUE(host.waitForStderr("HOST JUMP ", 10s)) << "no key frame was asked for; " << host.stderrSoFar();
    const size_t jumpAt = host.stderrSoFar().find("HOST JUMP ");
    ASSERT_TRUE(host.waitForStderr("\n", 10s, jumpAt)) << "the jump line did not end; " << host.stderrSoFar();
    int jumpFrom = -1, jumpTo = -1;
    const std::string& err = host.stderrSoFar();
    ASSERT_EQ(std::sscanf(err.c_str() + jumpAt, "HOST JUMP %d %d", &jumpFrom, &jumpTo), 2) << err;
    EXPECT_EQ(jumpTo, kFileGop) << err;

    // The first picture after the gap is that key frame, and the rest follow
    // in order.
    std::vector<int32_t> pts;
    const auto resumeLimit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < resumeLimit) {
        for (int32_t p : client.video.takeDecodedPts()) {
            if (p > refusedPts) pts.push_back(p);
        }
        if (!pts.empty()) break;
        std::this_thread::sleep_for(1ms);
    }
    const auto waited = std::chrono::steady_clock::now() - refusedAt;
    ASSERT_FALSE(pts.empty()) << "pictures did not resume; " << host.stderrSoFar();
    EXPECT_EQ(pts.front(), kFileGop * 1000 / kFps);
    ASSERT_TRUE(client.waitDecodedMore(20, 10s));
    for (int32_t p : client.video.takeDecodedPts()) pts.push_back(p);
    for (size_t i = 1; i < pts.size(); ++i) EXPECT_GT(pts[i], pts[i - 1]) << "in order after the key frame";

    // Asked at least once, and not more often than every 500 ms.
    const int asked = link.keyRequests.load() - requestsBefore;
    const auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, 1 + waitedMs / 500) << "asked " << asked << " times in " << waitedMs << " ms";
    EXPECT_TRUE(client.mgr.Stop());
    stopHost(host);
}

TEST(LoopbackPatternTest, DecodedPicturesMatchThePatternAudioIsTheSineAndKeyFramesAnswer) {
    vltest::ChildProcess host(MEDIA_HOST_PATH, patternHost(30, 320, 240));
    const uint16_t port = hostPort(host);
    ASSERT_NE(port, 0) << host.stderrSoFar();

    Client client;
    // Event 100: soft decode on.
    client.mgr.handlerSofDecodeEvent(100, softDecodePayload(0), nullptr);
    ASSERT_TRUE(client.join(port, 0));
    ASSERT_TRUE(client.waitLinkUp(1, 20s)) << host.stderrSoFar();
    ASSERT_TRUE(client.waitDecodedMore(30, 30s)) << host.stderrSoFar();
    const auto psnrs = client.video.takePsnrs();
    ASSERT_FALSE(psnrs.empty());
    for (double psnr : psnrs) EXPECT_GE(psnr, 35.0);

    // The audio subscriber: 48000 Hz stereo PCM carrying the host's 1 kHz sine.
    ASSERT_TRUE(client.audio.waitDecoded(50, 30s));
    expectSine(client.audio.decoded());

    // A remote key-frame request is answered by an IDR.
    const size_t idrs = countOf(hostLines(host), "HOST IDR ");
    client.mgr.requestRemoteKeyFrame();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (countOf(hostLines(host), "HOST IDR ") <= idrs && std::chrono::steady_clock::now() < end) {
    }
    EXPECT_GT(countOf(host.stderrSoFar(), "HOST IDR "), idrs);

    // Event 80: kind 1 drops received video, kind 2 received audio.
    MIEMuteMediaEvent mute;
    mute.muteKind = 1;
    mute.mute = true;
    client.mgr.muteMediaEvent(mute);
    std::this_thread::sleep_for(300ms);
    int before = client.video.decoded.load();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(client.video.decoded.load(), before);
    mute.mute = false;
    client.mgr.muteMediaEvent(mute);
    client.mgr.requestRemoteKeyFrame();  // the decoder waits for a key frame after the gap
    EXPECT_TRUE(client.waitDecodedMore(5, 15s));

    mute.muteKind = 2;
    mute.mute = true;
    client.mgr.muteMediaEvent(mute);
    std::this_thread::sleep_for(300ms);
    size_t audioBefore = client.audio.decoded().size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(client.audio.decoded().size(), audioBefore);
    mute.mute = false;
    client.mgr.muteMediaEvent(mute);
    EXPECT_TRUE(client.audio.waitDecoded(audioBefore + 10, 15s));

    // Stop under traffic, then Start joins again and pictures come back.
    EXPECT_TRUE(client.mgr.Stop());
    ASSERT_TRUE(client.join(port, 0));
    ASSERT_TRUE(client.waitLinkUp(2, 20s)) << host.stderrSoFar();
    EXPECT_TRUE(client.waitDecodedMore(10, 30s)) << host.stderrSoFar();
    for (double psnr : client.video.takePsnrs()) EXPECT_GE(psnr, 35.0);

    EXPECT_TRUE(client.mgr.Stop());
    stopHost(host);
}

// Buffered mode {1, 1, 0}: the jitter buffer plays the host's Opus through
// the audio engine into a real SDL device, the disk driver, whose file must
// hold the host's 1 kHz sine (48000 Hz stereo s16).
TEST(LoopbackAudioTest, BufferedModePlaysTheHostsSineIntoTheSdlDiskFile) {
    vltest::TempDir dir("loopback-audio");
    const std::string file = dir.file("sdl_disk_audio.raw");
    vltest::ScopedEnv driver("SDL_AUDIODRIVER", std::string("disk"));
    vltest::ScopedEnv out("SDL_DISKAUDIOFILE", file);
    RVAudioEngine::AudioCore::Instance()->setManualClock(false);

    vltest::ChildProcess host(MEDIA_HOST_PATH, patternHost(30, 160, 96));
    const uint16_t port = hostPort(host);
    ASSERT_NE(port, 0) << host.stderrSoFar();
    {
        Client client;
        client.player = playerFlags(true, true, false);
        ASSERT_TRUE(client.join(port, 0));
        ASSERT_TRUE(client.waitLinkUp(1, 20s)) << host.stderrSoFar();
        // Each device period also reaches the processor (callbackDecodeData):
        // 300 periods of 10 ms are 3 s of played audio.
        ASSERT_TRUE(client.audio.waitDecoded(300, 30s)) << host.stderrSoFar();
        EXPECT_TRUE(client.mgr.Stop());
    }
    stopHost(host);
    EXPECT_FALSE(RVAudioEngine::AudioCore::Instance()->deviceOpen());

    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* pcm = reinterpret_cast<const int16_t*>(bytes.data());
    const size_t frames = bytes.size() / 4;
    // The device plays silence until the buffer holds its level, and again
    // on any step a packet missed; judge the longest run of 10 ms blocks that
    // carry sound.
    constexpr size_t kBlock = 480;
    size_t bestStart = 0, bestLength = 0, runStart = 0, runLength = 0;
    for (size_t b = 0; (b + 1) * kBlock <= frames; ++b) {
        bool sound = false;
        for (size_t f = b * kBlock; f < (b + 1) * kBlock && !sound; ++f) sound = pcm[f * 2] != 0;
        if (!sound) {
            runLength = 0;
            continue;
        }
        if (runLength++ == 0) runStart = b;
        if (runLength > bestLength) {
            bestLength = runLength;
            bestStart = runStart;
        }
    }
    ASSERT_GE(bestLength, 100u) << "at least one second of sound without a gap; file of " << frames << " frames";
    // Skip the decoder's first block (it starts from silence).
    const int16_t* run = pcm + (bestStart + 1) * kBlock * 2;
    const size_t runFrames = (bestLength - 1) * kBlock;
    const auto left = audiotest::channel(run, runFrames, 2, 0);
    const auto right = audiotest::channel(run, runFrames, 2, 1);
    EXPECT_NEAR(audiotest::zeroCrossingFrequency(left, 48000), vlstandin::kSineHz, 5.0);
    EXPECT_NEAR(audiotest::zeroCrossingFrequency(right, 48000), vlstandin::kSineHz, 5.0);
    // The buffer may drop or stretch a step to hold its level, which breaks
    // the phase; 100 ms windows each hold one clean stretch to score.
    std::vector<double> snrs;
    for (size_t w = 0; (w + 1) * 4800 <= left.size(); ++w) {
        std::vector<double> window(left.begin() + static_cast<std::ptrdiff_t>(w * 4800),
                                   left.begin() + static_cast<std::ptrdiff_t>((w + 1) * 4800));
        snrs.push_back(audiotest::sineSnrDb(window, 48000, vlstandin::kSineHz));
    }
    std::sort(snrs.begin(), snrs.end());
    ASSERT_FALSE(snrs.empty());
    EXPECT_GT(snrs[snrs.size() / 2], 20.0) << "median SNR of the played sine";
    EXPECT_GT(audiotest::rms(left), 12000 / std::sqrt(2.0) / 2) << "played at the host's level, not faded";
}

TEST(LoopbackPatternTest, WrongTokenGetsNothing) {
    vltest::ChildProcess host(MEDIA_HOST_PATH, patternHost(30, 160, 96));
    const uint16_t port = hostPort(host);
    ASSERT_NE(port, 0) << host.stderrSoFar();
    Client client;
    ASSERT_TRUE(client.join(port, 0, "not-the-token"));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(client.video.linkUps.load(), 0);
    EXPECT_TRUE(client.video.takeFrames().empty());
    EXPECT_TRUE(client.audio.decoded().empty());
    EXPECT_TRUE(client.mgr.Stop());
    stopHost(host);
}

TEST(LoopbackPatternTest, StopUnderFullTraffic) {
    vltest::ChildProcess host(MEDIA_HOST_PATH, patternHost(60, 640, 360));
    const uint16_t port = hostPort(host);
    ASSERT_NE(port, 0) << host.stderrSoFar();
    Client client;
    ASSERT_TRUE(client.join(port, 0));
    ASSERT_TRUE(client.waitLinkUp(1, 20s)) << host.stderrSoFar();
    ASSERT_FALSE(client.waitFrames(20, 20s).empty());
    EXPECT_TRUE(client.mgr.Stop());
    EXPECT_FALSE(client.mgr.started());
    stopHost(host);
}

TEST(LoopbackPatternTest, AKilledHostIsReportedAndARestartedOneBringsPicturesBack) {
    ShortLinkTimes times;
    auto first = std::make_unique<vltest::ChildProcess>(MEDIA_HOST_PATH, patternHost(30, 160, 96));
    const uint16_t port = hostPort(*first);
    ASSERT_NE(port, 0) << first->stderrSoFar();
    Client client;
    client.mgr.handlerSofDecodeEvent(100, softDecodePayload(0), nullptr);
    ASSERT_TRUE(client.join(port, 0));
    ASSERT_TRUE(client.waitLinkUp(1, 20s)) << first->stderrSoFar();
    ASSERT_TRUE(client.waitDecodedMore(10, 30s));
    takeLinkStatuses(client.video);

    first->sendSignal(SIGKILL);
    first->wait(10000ms);
    first.reset();
    EXPECT_TRUE(waitLinkStatus(client.video, 2, 20s)) << "link status 2 once the host is gone";
    EXPECT_TRUE(client.mgr.started()) << "the client stays up";

    vltest::ChildProcess second(MEDIA_HOST_PATH, patternHost(30, 160, 96, {"--port=" + std::to_string(port)}));
    ASSERT_EQ(hostPort(second), port) << second.stderrSoFar();
    ASSERT_TRUE(waitLinkStatus(client.video, 1, 30s)) << second.stderrSoFar();
    client.mgr.requestRemoteKeyFrame();
    EXPECT_TRUE(client.waitDecodedMore(10, 30s)) << second.stderrSoFar();
    for (double psnr : client.video.takePsnrs()) EXPECT_GE(psnr, 35.0);
    EXPECT_TRUE(client.mgr.Stop());
    stopHost(second);
}

TEST(LoopbackPatternTest, ASlowPathMakesTheHostSendAnIdrAndTheReceiverResumesAtIt) {
    vltest::ChildProcess host(MEDIA_HOST_PATH,
                              patternHost(30, 320, 240, {"--audio=0", "--queue-limit=60000"}));
    const uint16_t port = hostPort(host);
    ASSERT_NE(port, 0) << host.stderrSoFar();
    vlstandin::UdpRelay relay("127.0.0.1", port, 23);
    Client client;
    ASSERT_TRUE(client.join(port, relay.port()));
    ASSERT_TRUE(client.waitLinkUp(1, 20s)) << host.stderrSoFar();
    ASSERT_GE(client.waitFrames(10, 20s).size(), 10u);

    // The host's link backs up behind the slow path until it discards sends
    // and reports upload event 3 (link-up already made one or two).
    const size_t requestsBefore = countOf(hostLines(host), "HOST UPLOAD 3");
    vlstandin::RelayPathConfig slow;
    slow.rateBytesPerSec = 10000;
    slow.queueLimitBytes = 16 * 1024;
    relay.configure(vlstandin::RelayDirection::ToClient, slow);
    const auto slowEnd = std::chrono::steady_clock::now() + 40s;
    while (countOf(hostLines(host), "HOST UPLOAD 3") == requestsBefore &&
           std::chrono::steady_clock::now() < slowEnd) {
    }
    ASSERT_GT(countOf(host.stderrSoFar(), "HOST UPLOAD 3"), requestsBefore) << host.stderrSoFar();
    size_t requestAt = 0;
    for (size_t i = 0; i <= requestsBefore; ++i) requestAt = host.stderrSoFar().find("HOST UPLOAD 3", requestAt + 1);
    relay.configureBoth(vlstandin::RelayPathConfig());
    client.video.takeFrames();

    // Every IDR the host sent after the request, by pts.
    std::set<uint32_t> idrs;
    auto readIdrs = [&] {
        const std::string err = host.stderrSoFar();
        for (size_t at = err.find("HOST IDR ", requestAt); at != std::string::npos; at = err.find("HOST IDR ", at + 1)) {
            idrs.insert(static_cast<uint32_t>(std::stoul(err.substr(at + 9))));
        }
    };
    // Once frames flow again, the first picture after the gap is the IDR
    // (delivered as a key frame, type 4), and the rest follow in order.
    std::vector<transtest::UndecodedFrame> got;
    const auto end = std::chrono::steady_clock::now() + 30s;
    size_t resumedAt = SIZE_MAX;
    while (resumedAt == SIZE_MAX && std::chrono::steady_clock::now() < end) {
        for (auto& f : client.video.takeFrames()) got.push_back(std::move(f));
        hostLines(host);
        readIdrs();
        for (size_t i = 0; i < got.size() && resumedAt == SIZE_MAX; ++i) {
            if (got[i].type == 4 && idrs.count(got[i].pts)) resumedAt = i;
        }
    }
    std::string seen;
    for (const auto& f : got) seen += std::to_string(f.type) + "@" + std::to_string(f.pts) + " ";
    ASSERT_NE(resumedAt, SIZE_MAX) << host.stderrSoFar() << "\nframes: " << seen;
    for (auto& f : client.waitFrames(10, 10s)) got.push_back(std::move(f));
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_GT(got[i].pts, got[i - 1].pts) << "in order, nothing from the gap after the IDR";
    }
    EXPECT_TRUE(client.mgr.Stop());
    stopHost(host);
}

TEST(LoopbackPatternTest, RawModeThroughTheLibrarysEncodersDecodesToThePatternAndTheSine) {
    vltest::ChildProcess host(MEDIA_HOST_PATH, patternHost(30, 320, 240, {"--raw=1"}));
    const uint16_t port = hostPort(host);
    ASSERT_NE(port, 0) << host.stderrSoFar();
    Client client;
    client.mgr.handlerSofDecodeEvent(100, softDecodePayload(0), nullptr);
    ASSERT_TRUE(client.join(port, 0));
    ASSERT_TRUE(client.waitLinkUp(1, 20s)) << host.stderrSoFar();
    ASSERT_TRUE(client.waitDecodedMore(20, 30s)) << host.stderrSoFar();
    const auto psnrs = client.video.takePsnrs();
    ASSERT_FALSE(psnrs.empty());
    for (double psnr : psnrs) EXPECT_GE(psnr, 35.0);
    ASSERT_TRUE(client.audio.waitDecoded(60, 30s));
    expectSine(client.audio.decoded());
    EXPECT_TRUE(client.mgr.Stop());
    stopHost(host);
}

TEST(LoopbackCameraTest, TheHostsSyntheticCameraArrivesDecodedAtTheClient) {
    // The host's library captures the synthetic camera, encodes it and sends it.
    vltest::ChildProcess host(MEDIA_HOST_PATH, patternHost(30, 320, 240, {"--camera=1", "--audio=0"}));
    const uint16_t port = hostPort(host);
    ASSERT_NE(port, 0) << host.stderrSoFar();
    Client client;
    client.mgr.handlerSofDecodeEvent(100, softDecodePayload(0), nullptr);
    ASSERT_TRUE(client.join(port, 0));
    ASSERT_TRUE(client.waitLinkUp(1, 20s)) << host.stderrSoFar();
    ASSERT_TRUE(client.waitDecodedMore(20, 30s)) << host.stderrSoFar();
    const auto pictures = client.video.takeQuadrants();
    ASSERT_FALSE(pictures.empty());
    // BT.601 studio-range luma of the camera's red, green, blue and white
    // quadrants as the far end shows a camera: mirrored left to right, so
    // green and red, then white and blue.
    const int expected[4] = {145, 82, 235, 41};
    for (const auto& q : pictures) {
        EXPECT_EQ(q.width, 320u);
        EXPECT_EQ(q.height, 240u);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(q.luma[i], expected[i], 10) << "quadrant " << i;
    }
    EXPECT_TRUE(client.mgr.Stop());
    stopHost(host);
    EXPECT_NE(host.stderrSoFar().find("HOST SENT "), std::string::npos);
}

// ---- damaged datagrams ------------------------------------------------------

namespace {

// The link's settings for this process while a test runs: the datagram
// checksum off (the host is started with --checksum=0 to match) and a short
// receive-stall period.
class UncheckedLinks {
public:
    explicit UncheckedLinks(std::chrono::milliseconds stallTimeout) : m_saved(RudpManager::instance().config()) {
        rudp::RudpConfig config = m_saved;
        config.checksum = false;
        config.receiveStallTimeout = stallTimeout;
        RudpManager::instance().setConfig(config);
    }
    ~UncheckedLinks() { RudpManager::instance().setConfig(m_saved); }

private:
    rudp::RudpConfig m_saved;
};

// The real link, watched: when its last data message came, and its link-ups
// and losses, whatever the media made of them.
class WatchedRudp : public vltest::WatchingRudpSeam {
public:
    // No data message for `quiet` while the link is up.
    bool silentWhileUp(std::chrono::milliseconds quiet) const {
        return up.load() && nowMs() - m_lastDataMs.load() >= quiet.count();
    }

    std::atomic<bool> up{false};
    std::atomic<int> linkUps{0};
    std::atomic<int> losses{0};

private:
    static int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    bool watch(rudp_cb_type type, const char*, int) override {
        if (type == RUDP_CB_DATA) m_lastDataMs = nowMs();
        if (type == RUDP_CB_LINK_OK) {
            m_lastDataMs = nowMs();
            up = true;
            linkUps.fetch_add(1);
        }
        if (type == RUDP_CB_LINK_LOST || type == RUDP_CB_REMOTE_LEFT) {
            up = false;
            losses.fetch_add(1);
        }
        return true;
    }
    std::atomic<int64_t> m_lastDataMs{0};
};

vlstandin::RelayPathConfig flipping(double percent) {
    vlstandin::RelayPathConfig path;
    path.bitFlipPercent = percent;
    return path;
}

}  // namespace

// One datagram in five from the host arrives with a bit inverted. The
// checksum drops each as if it were lost, ENet sends it again, and pictures
// and sound go on: every picture still matches the pattern and the link never
// drops.
TEST(LoopbackBitFlipTest, AlteredDatagramsAreDroppedAndPicturesKeepArriving) {
    vltest::ChildProcess host(MEDIA_HOST_PATH, patternHost(30, 320, 240));
    const uint16_t port = hostPort(host);
    ASSERT_NE(port, 0) << host.stderrSoFar();
    vlstandin::UdpRelay relay("127.0.0.1", port, 41);
    Client client;
    client.mgr.handlerSofDecodeEvent(100, softDecodePayload(0), nullptr);
    ASSERT_TRUE(client.join(port, relay.port()));
    ASSERT_TRUE(client.waitLinkUp(1, 20s)) << host.stderrSoFar();
    ASSERT_TRUE(client.waitDecodedMore(10, 30s)) << host.stderrSoFar();
    takeLinkStatuses(client.video);
    client.video.takePsnrs();

    relay.configure(vlstandin::RelayDirection::ToClient, flipping(20));
    for (int second = 0; second < 6; ++second) {
        ASSERT_TRUE(client.waitDecodedMore(30, 15s)) << "pictures stopped after " << second << " s of flips";
    }
    const size_t heard = client.audio.decodedCount();
    EXPECT_TRUE(client.audio.waitDecoded(heard + 100, 15s)) << "sound stopped";
    EXPECT_GT(relay.counters(vlstandin::RelayDirection::ToClient).flipped, 100u);

    const auto psnrs = client.video.takePsnrs();
    ASSERT_FALSE(psnrs.empty());
    const auto damaged = std::count_if(psnrs.begin(), psnrs.end(), [](double psnr) { return psnr < 35.0; });
    EXPECT_EQ(damaged, 0) << "pictures unlike the pattern, of " << psnrs.size();
    EXPECT_TRUE(takeLinkStatuses(client.video).empty()) << "the link stayed up";
    EXPECT_EQ(client.video.linkUps.load(), 1);
    EXPECT_TRUE(client.mgr.Stop());
    stopHost(host);
}

// Without the checksum (both ends), altered datagrams get through until one
// leaves the in-order channel stuck: the host streams on and the link answers,
// but nothing arrives. Once the flips end, the receive-stall rule resets the
// link, it joins again, and pictures and sound come back.
TEST(LoopbackBitFlipTest, WithoutTheChecksumAStuckChannelIsResetAndTheStreamComesBack) {
    UncheckedLinks unchecked(2000ms);
    vltest::ChildProcess host(MEDIA_HOST_PATH, patternHost(30, 320, 240, {"--checksum=0"}));
    const uint16_t port = hostPort(host);
    ASSERT_NE(port, 0) << host.stderrSoFar();
    vlstandin::UdpRelay relay("127.0.0.1", port, 43);
    WatchedRudp link;
    Client client(&link);
    client.mgr.handlerSofDecodeEvent(100, softDecodePayload(0), nullptr);
    ASSERT_TRUE(client.join(port, relay.port()));
    ASSERT_TRUE(client.waitLinkUp(1, 20s)) << host.stderrSoFar();
    ASSERT_TRUE(client.waitDecodedMore(10, 30s)) << host.stderrSoFar();

    // Flip until no message has arrived for a second with the link up (the
    // host sends some 150 a second). A flip can also end the link outright,
    // which rejoins by itself; the wait simply goes on.
    relay.configure(vlstandin::RelayDirection::ToClient, flipping(30));
    // Only a flip that lands in the right place wedges the channel (most
    // alter a message or lose a datagram), and one that leaves ENet's peer
    // half-ended is now reset within a second instead of counting here: the
    // wait has room for a run of unlucky minutes.
    const auto flipLimit = std::chrono::steady_clock::now() + 120s;
    while (!link.silentWhileUp(1000ms) && std::chrono::steady_clock::now() < flipLimit) {
        std::this_thread::sleep_for(10ms);
    }
    relay.configure(vlstandin::RelayDirection::ToClient, vlstandin::RelayPathConfig());
    ASSERT_TRUE(link.silentWhileUp(1000ms)) << "the flips never left the channel stuck";

    // The rule resets the link two seconds after the channel stopped, or
    // three of ENet's present resend intervals where those are longer, up
    // to the link's longest time-out (one altered acknowledgement can swell
    // the round trip to many seconds); the re-join comes within the join
    // time-out. The wait ends there, with room for a loaded machine: lost,
    // then up again.
    // (A busy machine can also starve a healthy link for a second; then
    // nothing is held, the rule rightly stays quiet and the stream goes on by
    // itself. Either way the pictures must come back: a stuck channel left
    // alone never brought them back.)
    const int ups = link.linkUps.load();
    const int losses = link.losses.load();
    const rudp::RudpConfig config = RudpManager::instance().config();
    const auto resetWait = config.linkTimeoutMax + config.joinTimeout + 10s;
    const auto resetLimit = std::chrono::steady_clock::now() + resetWait;
    const auto resetDone = [&] { return link.losses.load() > losses && link.linkUps.load() > ups; };
    const auto flowingWithoutReset = [&] {
        return link.losses.load() == losses && link.up.load() && !link.silentWhileUp(200ms);
    };
    while (!resetDone() && !flowingWithoutReset() && std::chrono::steady_clock::now() < resetLimit) {
        std::this_thread::sleep_for(10ms);
    }
    const bool reset = resetDone();
    const bool flowing = !reset && flowingWithoutReset();
    const long long waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(resetWait).count();
    std::printf("stuck channel %s\n", reset     ? "reset and joined again"
                                      : flowing ? "moved again by itself"
                                                : "neither reset nor moving after the rule's longest wait");
    // A channel still stuck and not reset after the rule's longest wait and
    // a join is the rule's fault.
    EXPECT_TRUE(reset || flowing) << "the stuck channel was not reset within " << waitedMs << " ms";
    client.mgr.requestRemoteKeyFrame();  // as the client does at every link-up
    EXPECT_TRUE(client.waitDecodedMore(30, 30s)) << "pictures did not come back; " << host.stderrSoFar();
    const size_t heard = client.audio.decodedCount();
    EXPECT_TRUE(client.audio.waitDecoded(heard + 100, 15s));
    EXPECT_TRUE(client.mgr.Stop());
    stopHost(host);
}
