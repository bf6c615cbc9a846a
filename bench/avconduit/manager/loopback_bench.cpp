// The media loopback per frame: a host transfer manager's pushEncodedData to
// the client transfer manager's undecoded-video callback, both ends in this
// process over loopback, against bare reliable-UDP message latency (the same
// sizes sent on a plain link pair at the same pace) in the same run. Frames
// have 1080p144 sizes at 20 Mbit/s: a 120 KB key frame with parameter sets
// once a second, 17 KB pictures between. Goal: p99 at most 5 ms, no frame
// dropped, none reordered; the bare figures show what the link itself costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/manager/av_trans_mgr.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/records/video_head.h"
#include "avconduit/transport/rudp_seam.h"
#include "keelbase/log.h"
#include "rudp/rudp.h"
#include "support/smoke.h"
#include "support/forwarding_rudp_seam.h"

namespace {

using namespace RVMediaLibrary;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sends one prepared set of frames twice per iteration, first over a bare link pair and then
// through a host and client manager, and compares the delays. Each bare message carries its send
// time and index in its own first bytes, while the managers' frames are matched by pts to a table
// of push times. Receive callbacks add samples to a Latencies record that the benchmark thread
// clears before a phase and reads after a short grace period. The listening side must have its
// port before the client can be pointed at it, and both pairs must be connected before timing
// starts.
constexpr int kFps = 144;
// Two seconds of video, 288 frames, with key frames at indexes 0 and 144.
constexpr int kFramesPerRun = 2 * kFps;
constexpr size_t kKeyBytes = 120 * 1024;
// 20,000,000 bits are 2,500,000 bytes a second, which over 144 frames gives 17,361 bytes each
// after integer division.
constexpr size_t kPictureBytes = 20000000 / 8 / kFps;

// Send and receive times can be subtracted directly because both ends run in one process on the
// same monotonic clock.
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Takes the vector by value so that sorting leaves the caller's samples alone. With 288 samples, p
// = 99 picks index 285; p = 100 would give 288, one past the end, hence the clamp.
double percentile(std::vector<double> v, size_t p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * p / 100)];
}

// Annex-B frames the receive path accepts undecoded: SPS, PPS and an IDR
// slice for key frames, one inter slice otherwise; filler has no start code.
std::string frameBytes(int index) {
    const bool key = index % kFps == 0;
    std::string out;
    if (key) {
        // The explicit lengths are needed because the literals contain zero bytes; without them
        // the string would end at the first one and come out empty.
        out += std::string("\x00\x00\x00\x01\x67\x64\x00\x28\xac\xd9\x40\x78\x02\x27\xe5", 15);
        out += std::string("\x00\x00\x00\x01\x68\xeb\xe3\xcb\x22\xc0", 10);
        out += std::string("\x00\x00\x00\x01\x65", 5);
    } else {
        out += std::string("\x00\x00\x00\x01\x41", 5);
    }
    // Pads to the full frame size, headers included, so the earlier appends don't add to the
    // total.
    out.resize(key ? kKeyBytes : kPictureBytes, '\xaa');
    return out;
}

// The mutex guards us and lastIndex; the two counters are atomic so that they can be polled
// without it. Starting lastIndex at -1 lets index 0 count as in order.
struct Latencies {
    std::mutex mutex;
    std::vector<double> us;
    std::atomic<int> received{0};
    std::atomic<int> reordered{0};
    int64_t lastIndex = -1;
};

// ---- bare link pair ----


int onBare(rudp_cb_type type, const char* data, int length, void* user) {
    // Skips other events and anything too short to hold the 8-byte send time and 4-byte index.
    if (type != RUDP_CB_DATA || length < 12) return 0;
    auto* lat = static_cast<Latencies*>(user);
    int64_t sentAt = 0;
    int32_t index = 0;
    std::memcpy(&sentAt, data, 8);
    std::memcpy(&index, data + 8, 4);
    std::lock_guard<std::mutex> lock(lat->mutex);
    lat->us.push_back(double(nowNs() - sentAt) / 1000.0);
    // A repeated index counts as reordered too. lastIndex then follows the latest arrival, not the
    // highest one, so 0, 2, 1, 3 counts one reorder.
    if (index <= lat->lastIndex) lat->reordered.fetch_add(1);
    lat->lastIndex = index;
    lat->received.fetch_add(1);
    return 0;
}
int ignore(rudp_cb_type, const char*, int, void*) { return 0; }

struct BarePair {
    Latencies lat;
    RudpProxy* listener = nullptr;
    RudpProxy* client = nullptr;
    // Succeeds only once the client has received a probe, which proves the path that the measured
    // frames will take. One five-second deadline covers both waits, so if the listener never gets
    // a port, the probe loop is skipped and the result is false.
    bool open() {
        RudpManager& m = RudpManager::instance();
        RudpGroupInfo group;
        group.groupId = 78;
        group.uidText = "1";
        group.groupChannel = "bare";
        // Port 0 lets the system choose a free port, which boundPort() reports once the socket is
        // bound.
        group.serverText = "127.0.0.1:0";
        client = nullptr;
        listener = m.createRudp(false, 0, ignore, RUDP_MODE_RELIABLE, nullptr, group);
        m.joinChannel(78, "1", "bare", RUDP_MODE_RELIABLE, "bench-token", 0);
        const auto until = Clock::now() + 5s;
        while (listener->boundPort() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
        group.serverText = "127.0.0.1:" + std::to_string(listener->boundPort());
        group.uidText = "2";
        client = m.createRudp(true, 0, onBare, RUDP_MODE_RELIABLE, &lat, group);
        m.joinChannel(78, "2", "bare", RUDP_MODE_RELIABLE, "bench-token", 0);
        // The listener sends to the client, as the host does; joined once a probe arrives.
        std::string probe(12, '\0');
        while (Clock::now() < until && lat.received.load() == 0) {
            int64_t t = nowNs();
            std::memcpy(&probe[0], &t, 8);
            // Index -1 is not greater than the initial lastIndex, so each probe is counted as a
            // reorder; reset() has to clear that before a measured run.
            int32_t idx = -1;
            std::memcpy(&probe[8], &idx, 4);
            listener->send(probe.data(), static_cast<int>(probe.size()));
            std::this_thread::sleep_for(5ms);
        }
        // Gives probes still under way time to arrive before reset(), so they don't end up among
        // the measured samples.
        std::this_thread::sleep_for(20ms);
        return lat.received.load() > 0;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(lat.mutex);
        lat.us.clear();
        lat.received = 0;
        lat.reordered = 0;
        lat.lastIndex = -1;
    }
    // Runs before the members are destroyed, so lat still exists while the client that was given
    // its address is torn down.
    ~BarePair() {
        if (client) RudpManager::instance().destroyRudp(client);
        if (listener) RudpManager::instance().destroyRudp(listener);
    }
};

// ---- transfer manager pair ----

// The real link, with the listening proxy kept so its port can be read.
class PortSeam : public vltest::ForwardingRudpSeam {
public:
    RudpProxy* createRudp(bool client, uint32_t option, rudp_recv_cb callback, int mode, void* user,
                          const RudpGroupInfo& group) override {
        proxy = realRudp().createRudp(client, option, callback, mode, user, group);
        return proxy;
    }
    // Null until a link is created, then the latest one created. It is kept only for reading the
    // port and is not released here.
    RudpProxy* proxy = nullptr;
};

struct QuietVideo : IVideoProcessor {
    void onDecodeVideoFrame(VideoDecodedData&) override {}
    void onEncodedVideoData(MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char*, uint32_t, int, VideoHead&) override {}
    void doUploadCallback(uint32_t, const char*, uint32_t) override {}
    void onVideoHead(VideoHead&) override {}
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}
};

// The client's processor: latency of each frame from its push time, by pts.
struct TimingVideo : QuietVideo {
    Latencies lat;
    // Push times by frame index, owned by the benchmark. The entries are atomic because the
    // sending thread writes them while the receive callback reads them.
    std::vector<std::atomic<int64_t>>* sentAt = nullptr;
    std::atomic<bool> linked{false};
    void doUploadCallback(uint32_t type, const char*, uint32_t) override {
        if (type == 4) linked = true;
    }
    void onUndecodedVideoData(const unsigned char*, uint32_t, int frameType, VideoHead& head) override {
        if (frameType == 7) return;  // the parameter sets lead their key frame
        // Taken before the lock, so waiting for the mutex doesn't count as latency.
        const int64_t at = nowNs();
        // Undoes the i + 1 used as pts when pushing: pts 1 is slot 0 and pts 288 is slot 287.
        // Anything outside the table is ignored.
        const int64_t index = int64_t(head.iPts) - 1;
        if (!sentAt || index < 0 || index >= int64_t(sentAt->size())) return;
        std::lock_guard<std::mutex> lock(lat.mutex);
        lat.us.push_back(double(at - (*sentAt)[size_t(index)].load()) / 1000.0);
        if (index <= lat.lastIndex) lat.reordered.fetch_add(1);
        lat.lastIndex = index;
        lat.received.fetch_add(1);
    }
};

struct QuietAudio : IAudioProcessor {};

// Both ends need the same app id, channel and token to meet; only the mode (0 for the host, 1 for
// the client), the uid and the server address differ.
MIETransferConfig transfer(uint32_t clientMode, uint64_t uid, const std::string& server) {
    MIETransferConfig t;
    t.clientMode = clientMode;
    t.appId = 1001;
    t.uid = uid;
    t.channel = "bench";
    t.token = "bench-token";
    t.server = server;
    return t;
}

// Connects both pairs once, then each iteration runs the two phases one after the other so that
// they don't compete for the CPU. A phase lasts about 2 s plus 200 ms of grace, so an iteration
// takes about 4.4 s.
void BM_LoopbackVsBareLink(benchmark::State& state) {
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    std::vector<std::string> frames;
    for (int i = 0; i < kFramesPerRun; ++i) frames.push_back(frameBytes(i));

    BarePair bare;
    if (!bare.open()) {
        state.SkipWithError("bare link did not join");
        return;
    }

    // The seam and processors are declared before the manager that receives their addresses, so
    // they are destroyed after it, on the early returns as well.
    PortSeam hostSeam;
    QuietVideo hostVideo;
    QuietAudio hostAudio;
    AVTransMgr host(&hostVideo, &hostAudio, &hostSeam);
    MIEUploadConfig upload;
    upload.video.encodeWidth = 1920;
    upload.video.encodeHeight = 1080;
    upload.video.minVideoBitrateInbps = 20000000;
    host.setUploadConfig(upload);
    host.Start(transfer(0, 7, "127.0.0.1:0"));
    const auto until = Clock::now() + 5s;
    // The proxy pointer is tested first because it stays null until the host has created its link.
    while ((!hostSeam.proxy || hostSeam.proxy->boundPort() == 0) && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    // Sized once here, since atomics can't be moved and the vector therefore can't grow later.
    std::vector<std::atomic<int64_t>> sentAt(kFramesPerRun);
    TimingVideo clientVideo;
    clientVideo.sentAt = &sentAt;
    QuietAudio clientAudio;
    AVTransMgr client(&clientVideo, &clientAudio);
    client.setUploadConfig(upload);
    if (!hostSeam.proxy ||
        !client.Start(transfer(1, 42, "127.0.0.1:" + std::to_string(hostSeam.proxy->boundPort())))) {
        state.SkipWithError("no host");
        return;
    }
    while (!clientVideo.linked.load() && Clock::now() < until + 5s) std::this_thread::sleep_for(1ms);
    if (!clientVideo.linked.load()) {
        state.SkipWithError("client did not link");
        return;
    }
    std::this_thread::sleep_for(100ms);

    // Samples and counts from every iteration are pooled, so the percentiles describe the whole
    // run rather than an average of runs.
    std::vector<double> mgrUs, bareUs;
    int drops = 0, reorders = 0, bareDrops = 0, bareReorders = 0;
    // About 6.94 ms between frames.
    const auto interval = std::chrono::nanoseconds(1000000000 / kFps);
    for (auto _ : state) {
        // Bare link: the same sizes at the same pace; first 12 bytes carry time and index.
        bare.reset();
        // Send times follow an absolute schedule, so one slow send doesn't delay all later ones;
        // sleep_until returns at once when its time has passed.
        auto next = Clock::now();
        for (int i = 0; i < kFramesPerRun; ++i) {
            std::string& bytes = frames[size_t(i)];
            // The stamp overwrites the start of the frame, so the original 12 bytes are put back
            // after sending; the manager phase needs the same frames with their start codes
            // intact.
            const std::string saved = bytes.substr(0, 12);
            const int64_t t = nowNs();
            std::memcpy(&bytes[0], &t, 8);
            std::memcpy(&bytes[8], &i, 4);
            bare.listener->send(bytes.data(), static_cast<int>(bytes.size()));
            bytes.replace(0, 12, saved);
            next += interval;
            std::this_thread::sleep_until(next);
        }
        // Time for the last frames to arrive. Whatever is still missing after this is counted as
        // dropped, so 286 of 288 received means 2 drops.
        std::this_thread::sleep_for(200ms);
        {
            std::lock_guard<std::mutex> lock(bare.lat.mutex);
            bareUs.insert(bareUs.end(), bare.lat.us.begin(), bare.lat.us.end());
        }
        bareDrops += kFramesPerRun - bare.lat.received.load();
        bareReorders += bare.lat.reordered.load();

        // The managers: pushEncodedData on the host, undecoded callback on the client.
        {
            // A late callback may still be appending, so the vector is cleared under the lock.
            std::lock_guard<std::mutex> lock(clientVideo.lat.mutex);
            clientVideo.lat.us.clear();
            clientVideo.lat.lastIndex = -1;
        }
        clientVideo.lat.received = 0;
        clientVideo.lat.reordered = 0;
        next = Clock::now();
        for (int i = 0; i < kFramesPerRun; ++i) {
            const std::string& bytes = frames[size_t(i)];
            // Stamped before the push, so the time spent inside pushEncodedData is part of the
            // latency.
            sentAt[size_t(i)] = nowNs();
            // Every 144th frame is passed as type 0 and the others as 1, matching the key frames
            // that frameBytes built. The pts restarts at 1 in each iteration, so the same slots of
            // sentAt are reused.
            host.pushEncodedData(1920, 1080, i % kFps == 0 ? 0 : 1, i + 1, 0,
                                 reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()), {});
            next += interval;
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(200ms);
        {
            std::lock_guard<std::mutex> lock(clientVideo.lat.mutex);
            mgrUs.insert(mgrUs.end(), clientVideo.lat.us.begin(), clientVideo.lat.us.end());
        }
        drops += kFramesPerRun - clientVideo.lat.received.load();
        reorders += clientVideo.lat.reordered.load();
    }
    client.Stop();
    host.Stop();
    const double p50 = percentile(mgrUs, 50), p99 = percentile(mgrUs, 99);
    const double bareP50 = percentile(bareUs, 50), bareP99 = percentile(bareUs, 99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["bare_p50_us"] = bareP50;
    state.counters["bare_p99_us"] = bareP99;
    // A ratio of 0 means that the bare link gave no samples, not that the managers were infinitely
    // fast; the test avoids a division by zero.
    state.counters["p50_ratio"] = bareP50 > 0 ? p50 / bareP50 : 0;
    state.counters["p99_ratio"] = bareP99 > 0 ? p99 / bareP99 : 0;
    state.counters["drops"] = drops;
    state.counters["reorders"] = reorders;
    state.counters["bare_drops"] = bareDrops;
    state.counters["bare_reorders"] = bareReorders;
}
// Real time is reported because this thread sleeps through most of an iteration, and its CPU time
// would say little.
BENCHMARK(BM_LoopbackVsBareLink)->Iterations(vlbench::iterations(3))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
