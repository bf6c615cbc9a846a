// Extra channels:
// - the receive path per video packet as the holder gets it from its
//   transport (sub-type, blocked set, per-sender state, head decode,
//   continuity, key-frame test, delivery; decoding excluded) against its bare
//   baseline, the VideoHead decode of the same packet. Goal: at most 1.5x;
// - one main-stream encoded audio frame fanned out to 1, 4 and 16 linked
//   channels (packing and sending through a transport that takes the bytes),
//   reported per holder;
// - the time from a member's join to its first decoded frame of the other
//   member's video, over the stand-in channel server, reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/multichannel/multi_channel_core.h"
#include "avconduit/multichannel/multi_channel_mgr.h"
#include "avconduit/records/capture_video_frame.h"
#include "avconduit/records/video_head.h"
#include "keelbase/log.h"
#include "standin/channel_relay.h"
#include "support/smoke.h"

namespace {

using namespace RVMediaLibrary;

// Drives multi-channel holders with hand-made packets and frames, and counts what comes out at
// null receivers. The receive and audio runs install a sink transport through a process-wide
// factory, report the link as up by hand, then feed traffic; the factory must be set before a
// holder starts and cleared only after the holders are gone. The join run instead lets two
// managers talk through a relay, with a second thread pushing pictures. Packed configs, video
// packets and capture records share one helper, and a common config builder keeps the holder keys
// predictable.
struct NullVideo : IVideoProcessor {
    std::atomic<int> decoded{0};
    uint64_t bytes = 0;
    void onDecodeVideoFrame(VideoDecodedData&) override {}
    void onEncodedVideoData(MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char*, uint32_t, int, VideoHead&) override {}
    void relCallDecodeDataCallback(uint64_t, uint64_t, std::string&, const char*, int length, int,
                                   const VideoHead&) override {
        bytes += static_cast<uint64_t>(length);
    }
    void onDecodedVideoData(VideoDecodedData*, uint64_t, uint64_t, std::string&) override { ++decoded; }
    void doUploadCallback(uint32_t, const char*, uint32_t) override {}
    void onVideoHead(VideoHead&) override {}
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}
};

// Discards the data but returns the full length, so a sender sees a complete send. The byte total
// is a static shared by all sinks, and is atomic because sends may come from different threads.
struct Sink : IMTransEngine {
    static std::atomic<uint64_t>& bytes() {
        static std::atomic<uint64_t> b{0};
        return b;
    }
    int send(uint32_t, const void*, int length) override {
        bytes() += static_cast<uint64_t>(length);
        return length;
    }
};

// Ignores both the callback and the config, so no link event ever comes from this transport. Users
// of the sink must therefore pass RUDP_CB_LINK_OK to the holder themselves before they feed it.
std::unique_ptr<IMTransEngine> makeSink(ITransCallback*, const JoinChannelExConfig&) { return std::make_unique<Sink>(); }

std::string pack(const Marshallable& record) {
    BlockBuffer buffer;
    Pack p(buffer);
    record.marshal(p);
    // The bytes are copied into a string because the buffer that holds them ends with this call.
    return std::string(p.data(), p.size());
}

JoinChannelExConfig config(const std::string& channel, uint64_t uid, const std::string& server = "127.0.0.1:9") {
    JoinChannelExConfig c;
    c.channelId = channel;
    c.uid = uid;
    // The key is the channel followed by the uid: "abc" and 42 give "abc42", "room0" and 42 give
    // "room042". Later calls find a holder by this text, so a change here must be matched there.
    c.key = channel + std::to_string(uid);
    c.transportText = server;
    c.options.transportMode = 1;
    c.options.skipRemoteVideoDecode = true;
    c.options.publishCustomVideoTrack = true;
    return c;
}

// Offset of iFrameId in a data packet: sub-type, head length, four u32.
constexpr size_t kFrameIdOffset = 4 + 4 + 4 * 4;

// Builds sub-type word, head length word, packed head, then frame, with both words in host byte
// order. Type 1 gets an inter slice; any other type gets parameter sets and an IDR slice, which a
// receiver needs first. frameBytes is the size of the whole frame, start codes included: at 1200
// an inter frame is 6 real bytes and 1194 of filler. Below 23 a key frame would be cut short.
std::string videoPacket(uint32_t type, uint32_t id, size_t frameBytes) {
    VideoHead head;
    head.iFrameType = type;
    head.iFrameId = id;
    head.iWidth = 1280;
    head.iHeight = 720;
    for (uint64_t k = 1; k <= 6; ++k) head.stamps[k] = 1700000000000ull + k;
    // The lengths are given explicitly because the literals begin with a zero byte; without them
    // the strings would come out empty.
    std::string frame = type == 1 ? std::string("\x00\x00\x00\x01\x41\x9a", 6)
                                  : std::string("\x00\x00\x00\x01\x67\x42\x00\x1f\xe9\x00\x00\x00\x01\x68\xce\x3c\x80"
                                                "\x00\x00\x00\x01\x65\x88",
                                                23);
    frame.resize(frameBytes, '\x5a');
    const std::string h = pack(head);
    const uint32_t kind = 1, length = static_cast<uint32_t>(h.size());
    return std::string(reinterpret_cast<const char*>(&kind), 4) + std::string(reinterpret_cast<const char*>(&length), 4) +
           h + frame;
}

void BM_BareVideoHeadUnmarshal(benchmark::State& state) {
    const std::string packet = videoPacket(1, 2, static_cast<size_t>(state.range(0)));
    uint32_t headLength;
    std::memcpy(&headLength, packet.data() + 4, 4);
    for (auto _ : state) {
        VideoHead head;
        // The head starts after the two leading words, at byte 8. Unpack sees only headLength
        // bytes, so the frame size in the argument does not change the amount decoded.
        Unpack up(packet.data() + 8, headLength);
        head.unmarshal(up);
        benchmark::DoNotOptimize(head.iFrameId);
    }
}
BENCHMARK(BM_BareVideoHeadUnmarshal)->Arg(1200)->Arg(20000);

// A linked holder over a sink transport that has taken the parameter sets
// and a key frame from uid 43, ready for inter frames in order; `feed` hands
// it the next one.
struct LinkedHolder {
    NullVideo video;
    IAudioProcessor audio;
    // Declared after the two processors whose addresses it takes, so they are built before it and
    // destroyed after it.
    MultiChannelCore holder{config("abc", 42), &audio, &video};
    std::string channel;
    std::string packet;
    uint32_t id = 2;

    // The order matters: the factory is set before Start, the link is reported before data, and
    // the key frame with id 1 goes in before the inter frames, which start at id 2. The sender is
    // 43 because the holder itself is 42.
    explicit LinkedHolder(size_t frameBytes) {
        RV::Log::setLogLevel(RV::LOG_LEVEL_WARN);
        setChannelTransportFactory(&makeSink);
        holder.Start();
        holder.onRudpEvent(RUDP_CB_LINK_OK, 0, channel, nullptr, 0);
        const std::string key = videoPacket(4, 1, frameBytes);
        holder.onRudpEvent(RUDP_CB_DATA, 43, channel, key.data(), static_cast<int>(key.size()));
        packet = videoPacket(1, 2, frameBytes);
    }
    // Runs before the members are destroyed, so the holder stops while its processors still exist.
    // Clearing the factory keeps the sink out of later benchmarks, one of which needs a real
    // connection to the relay.
    ~LinkedHolder() {
        holder.Stop();
        setChannelTransportFactory(nullptr);
    }
    void feed() {
        // Patches the id in place at byte 24, so the packet is neither packed again nor resized
        // and the feed adds little cost of its own. Ids rise by one per call, which keeps the
        // stream continuous.
        std::memcpy(&packet[kFrameIdOffset], &id, 4);
        holder.onRudpEvent(RUDP_CB_DATA, 43, channel, packet.data(), static_cast<int>(packet.size()));
        ++id;
    }
};

void BM_HolderReceiveVideoPacket(benchmark::State& state) {
    LinkedHolder h(static_cast<size_t>(state.range(0)));
    for (auto _ : state) h.feed();
    // Every packet must have been taken and handed on, not dropped early.
    state.counters["handed_on_per_packet"] = static_cast<double>(h.video.bytes) /
                                             static_cast<double>(state.range(0)) /
                                             static_cast<double>(state.iterations() + 2);
    if (h.video.bytes == 0) state.SkipWithError("nothing reached the application");
}
BENCHMARK(BM_HolderReceiveVideoPacket)->Arg(1200)->Arg(20000);

// The goal's ratio on a shared machine: batches of bare head decodes and of
// holder packets alternate, so both meet the same load; the median of the
// per-round ratios is reported.
void BM_HolderReceiveVsBareRatio(benchmark::State& state) {
    LinkedHolder h(static_cast<size_t>(state.range(0)));
    uint32_t headLength;
    // Read once, as feed changes only the frame id and leaves the head length as it was.
    std::memcpy(&headLength, h.packet.data() + 4, 4);
    // A batch makes each interval long compared with reading the clock. One benchmark iteration is
    // thus 256 bare decodes plus 256 holder packets, so its reported time is not a per-packet
    // figure.
    constexpr int kBatch = 256;
    std::vector<double> ratios;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            VideoHead head;
            Unpack up(h.packet.data() + 8, headLength);
            head.unmarshal(up);
            benchmark::DoNotOptimize(head.iFrameId);
        }
        const auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) h.feed();
        const auto t2 = std::chrono::steady_clock::now();
        const double bare = std::chrono::duration<double>(t1 - t0).count();
        // A batch too short for the clock to see is left out, which avoids a division by zero. If
        // the bare batch takes 50 us and the holder batch 60 us, the round adds 1.2.
        if (bare > 0) ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / bare);
    }
    std::sort(ratios.begin(), ratios.end());
    // With an even count this takes the upper of the two middle values: of 4 ratios, the third
    // smallest.
    state.counters["ratio_vs_bare_p50"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    if (h.video.bytes == 0) state.SkipWithError("nothing reached the application");
}
BENCHMARK(BM_HolderReceiveVsBareRatio)->Arg(1200)->Arg(20000);

void BM_MainAudioFanOut(benchmark::State& state) {
    RV::Log::setLogLevel(RV::LOG_LEVEL_WARN);
    setChannelTransportFactory(&makeSink);
    NullVideo video;
    IAudioProcessor audio;
    {
        // Lives in an inner scope so that the manager and its holders are gone before the factory
        // is cleared below.
        MultiChannelMgr mgr(&audio, &video);
        for (int i = 0; i < state.range(0); ++i) {
            const std::string join = pack(config("room" + std::to_string(i), 42));
            mgr.HandleMultiChannelEvent(200, join, static_cast<int>(join.size()));
            // Each holder is linked by hand right after its join, under the key config made for
            // it, so that all of them are up before audio is pushed.
            mgr.withHolder("room" + std::to_string(i) + "42", [](MultiChannelCore* h) {
                std::string channel;
                h->onRudpEvent(RUDP_CB_LINK_OK, 0, channel, nullptr, 0);
            });
        }
        // The header record goes out once, ahead of the frames and outside the timed loop.
        MIEPushEncodedAudioData header;
        header.isHeader = 1;
        header.payload = std::string("\x03\x01", 2);
        mgr.pushEncodedAudioData(header);
        MIEPushEncodedAudioData frame;
        frame.codecType = 1;
        frame.payload.assign(160, '\x11');  // one 20 ms Opus frame at 64 kbit/s
        for (auto _ : state) {
            ++frame.timestamp;
            mgr.pushEncodedAudioData(frame);
        }
        // Rate and invert together give elapsed seconds divided by iterations times holders. For
        // 1,000,000 frames to 4 holders in 2 s that is 2 / 4,000,000, or 500 ns per holder and
        // frame.
        state.counters["per_holder_ns"] = benchmark::Counter(
            static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)),
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    setChannelTransportFactory(nullptr);
}
BENCHMARK(BM_MainAudioFanOut)->Arg(1)->Arg(4)->Arg(16);

// From B's join to B's first decoded frame of A's video (A already linked
// and publishing pushed frames), over the stand-in channel server.
void BM_JoinToFirstDecodedFrame(benchmark::State& state) {
    RV::Log::setLogLevel(RV::LOG_LEVEL_WARN);
    vlstandin::ChannelRelay relay;
    NullVideo videoA, videoB;
    IAudioProcessor audio;
    constexpr int kW = 320, kH = 240;
    // One and a half bytes per pixel: 320 x 240 x 3 / 2 = 115,200 bytes.
    const std::string picture(kW * kH * 3 / 2, '\x60');
    CaptureVideoFrame record;
    record.pixelFormat = 1;
    record.stride = kW;
    record.width = kW;
    record.height = kH;
    const std::string recordBytes = pack(record);
    MIEUploadConfig upload;
    upload.video.encodeWidth = kW;
    upload.video.encodeHeight = kH;
    upload.video.minVideoBitrateInbps = 300000;
    upload.video.maxVideoBitrateInbps = 1000000;
    upload.video.fps = 30;
    for (auto _ : state) {
        // New managers in each pass, so that every join starts from nothing. They are destroyed at
        // the end of the pass, before the relay and the processors they use.
        MultiChannelMgr a(&audio, &videoA), b(&audio, &videoB);
        a.setUploadConfig(upload);
        JoinChannelExConfig ja = config("abc", 42, relay.serverText());
        const std::string joinA = pack(ja);
        a.HandleMultiChannelEvent(200, joinA, static_cast<int>(joinA.size()));
        std::atomic<bool> pushing{true};
        // The thread uses a and pushing by reference, so it must be joined before either leaves
        // scope; the failure path below also breaks only after the join.
        std::thread pusher([&] {
            while (pushing.load()) {
                a.pushVideoFrameEx(picture.data(), static_cast<int>(picture.size()), recordBytes.data(),
                                   static_cast<int>(recordBytes.size()), 0, "abc42");
                // About 30 pictures a second, in line with the configured fps.
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
        // Gives A time to link and start publishing, so that its own start-up is kept out of B's
        // measured time.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        JoinChannelExConfig jb = config("abc", 43, relay.serverText());
        // B has to decode, since the wait below watches the count of decoded frames.
        jb.options.skipRemoteVideoDecode = false;
        const std::string joinB = pack(jb);
        // videoB outlives the passes and its count keeps growing, so a new frame shows only
        // against this value. It is taken before the join so that no frame can slip by uncounted.
        const int before = videoB.decoded.load();
        const auto start = std::chrono::steady_clock::now();
        b.HandleMultiChannelEvent(200, joinB, static_cast<int>(joinB.size()));
        const auto limit = start + std::chrono::seconds(10);
        // Polls every 200 us or so, which bounds how finely the result can be resolved; the limit
        // keeps a missing frame from hanging the run.
        while (videoB.decoded.load() == before && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        pushing = false;
        pusher.join();
        if (videoB.decoded.load() == before) {
            state.SkipWithError("no decoded frame within 10 s");
            break;
        }
        // Only the span from join to frame is reported, as UseManualTime is set; creating the
        // managers, the 100 ms lead and the teardown stay out of it.
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_JoinToFirstDecodedFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(vlbench::iterations(3));

}  // namespace
