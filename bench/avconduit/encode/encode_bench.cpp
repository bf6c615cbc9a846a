// The encode engines against the bare libraries on the same input in the
// same run:
// - VideoEncodeEngine at 1280x720 (marshalled I420 pushes, 30 at a time)
//   against x264_encoder_encode with the engine's settings. Goal: at least
//   0.9x the bare frame rate, and at least 60 fps on x264's two threads.
// - ABGR to I420 at 1080p with libyuv, the engine's conversion. Goal: at most
//   1.5 ms.
// - AudioEncodeEngine (Opus, 48 kHz stereo, 10 ms pushes, until every frame is
//   out) against bare opus_encode with the same encoder settings. Goal: at
//   most 1.2x and at most 100 us per 10 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <libyuv.h>
#include <opus/opus.h>

extern "C" {
#include <x264.h>
}

#include "avconduit/encode/audio_encode_engine.h"
#include "avconduit/encode/video_encode_engine.h"
#include "avconduit/mediasox/pack.h"
#include "keelbase/log.h"

namespace {

using namespace RVMediaLibrary;

constexpr int kW = 1280, kH = 720, kFps = 30, kFrames = 30;

// kFrames pictures of a moving pattern, I420, rows packed.
const std::vector<std::vector<uint8_t>>& pictures() {
    static const std::vector<std::vector<uint8_t>> all = [] {
        std::vector<std::vector<uint8_t>> out;
        for (int f = 0; f < kFrames; ++f) {
            std::vector<uint8_t> p(kW * kH * 3 / 2);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) p[y * kW + x] = static_cast<uint8_t>((x + 3 * f) ^ (y + f));
            for (int i = kW * kH; i < kW * kH * 3 / 2; ++i) p[i] = static_cast<uint8_t>(128 + (i + f) % 32);
            out.push_back(std::move(p));
        }
        return out;
    }();
    return all;
}

void quiet() {
    static bool once = [] {
        RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
        return true;
    }();
    (void)once;
}

void countFrame(MIEPushEncodedVideoData& frame, void* user) {
    static_cast<std::atomic<size_t>*>(user)->fetch_add(frame.payload.size());
}

void BM_VideoEncodeEngine720p(benchmark::State& state) {
    quiet();
    std::atomic<size_t> bytes{0};
    MIEVideoUploadConfig config;
    config.minVideoBitrateInbps = 800000;
    config.maxVideoBitrateInbps = 2000000;
    config.fps = kFps;
    config.codecType = 21;
    VideoEncodeEngine engine(&countFrame, &bytes, &config);
    engine.Start();
    CaptureVideoFrame info;
    info.pixelFormat = 1;
    info.stride = info.width = kW;
    info.height = kH;
    BlockBuffer buffer;
    Pack pack(buffer);
    info.marshal(pack);
    // The pictures are made, and the encoder opened, before the timing.
    const auto& first = pictures()[0];
    engine.pushEncodeData(first.data(), static_cast<int>(first.size()), pack.data(), static_cast<int>(pack.size()));
    engine.flush();
    // A stream of pictures, waited for once per batch: what is measured is
    // the encoding, not one thread wake-up per picture.
    for (auto _ : state) {
        for (const auto& pic : pictures()) {
            engine.pushEncodeData(pic.data(), static_cast<int>(pic.size()), pack.data(), static_cast<int>(pack.size()));
        }
        engine.flush();
    }
    engine.Stop();
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames),
                                               benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(bytes.load());
}
BENCHMARK(BM_VideoEncodeEngine720p)->Unit(benchmark::kMillisecond)->UseRealTime();

// x264 with the engine's settings (what the encoder's open sets).
void BM_BareX264_720p(benchmark::State& state) {
    x264_param_t param;
    x264_param_default_preset(&param, "superfast", nullptr);
    x264_param_apply_profile(&param, "baseline");
    param.i_threads = 2;
    param.b_sliced_threads = 1;
    param.b_deterministic = 1;
    param.i_csp = X264_CSP_I420;
    param.i_width = kW;
    param.i_height = kH;
    param.rc.i_lookahead = 0;
    param.i_bframe = 0;
    param.i_fps_num = kFps;
    param.i_fps_den = 1;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.f_rf_constant = 23;
    param.rc.i_qp_max = 42;
    param.rc.i_qp_min = 12;
    param.rc.i_qp_step = 4;
    param.rc.i_bitrate = param.rc.i_vbv_max_bitrate = 2000;
    param.i_keyint_max = param.i_keyint_min = 3 * kFps;
    param.i_scenecut_threshold = 0;
    param.b_intra_refresh = 0;
    param.rc.f_rate_tolerance = 0.1f;
    param.rc.i_vbv_buffer_size = 4000;
    param.rc.f_vbv_buffer_init = 0.5f;
    param.i_log_level = X264_LOG_ERROR;
    param.b_vfr_input = 0;
    param.i_timebase_num = 1;
    param.i_timebase_den = 1000;
    param.b_repeat_headers = 1;
    x264_t* enc = x264_encoder_open(&param);
    x264_picture_t pic;
    x264_picture_alloc(&pic, X264_CSP_I420, kW, kH);
    size_t bytes = 0;
    int64_t pts = 0;
    pictures();
    for (auto _ : state) {
        for (const auto& src : pictures()) {
            // The same one copy into the encoder's picture that the engine makes.
            std::memcpy(pic.img.plane[0], src.data(), kW * kH);
            std::memcpy(pic.img.plane[1], src.data() + kW * kH, kW * kH / 4);
            std::memcpy(pic.img.plane[2], src.data() + kW * kH * 5 / 4, kW * kH / 4);
            pic.i_pts = pts;
            pts += 33;
            x264_nal_t* nals;
            int count;
            x264_picture_t out;
            const int size = x264_encoder_encode(enc, &nals, &count, &pic, &out);
            if (size > 0) bytes += static_cast<size_t>(size);
        }
    }
    x264_picture_clean(&pic);
    x264_encoder_close(enc);
    x264_param_cleanup(&param);
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames),
                                               benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BareX264_720p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ABGRToI420_1080p(benchmark::State& state) {
    const int w = 1920, h = 1080;
    std::vector<uint8_t> abgr(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < abgr.size(); ++i) abgr[i] = static_cast<uint8_t>(i * 13);
    std::vector<uint8_t> i420(static_cast<size_t>(w) * h * 3 / 2);
    for (auto _ : state) {
        libyuv::ABGRToI420(abgr.data(), w * 4, i420.data(), w, i420.data() + w * h, w / 2,
                           i420.data() + w * h * 5 / 4, w / 2, w, h);
        benchmark::DoNotOptimize(i420.data());
    }
}
BENCHMARK(BM_ABGRToI420_1080p)->Unit(benchmark::kMicrosecond);

// Ten milliseconds of 48 kHz stereo, 100 different blocks.
const std::vector<std::vector<int16_t>>& pcmBlocks() {
    static const std::vector<std::vector<int16_t>> all = [] {
        std::vector<std::vector<int16_t>> out;
        for (int b = 0; b < 100; ++b) {
            std::vector<int16_t> pcm(960);
            for (int i = 0; i < 480; ++i) {
                const double t = (b * 480 + i) / 48000.0;
                const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 3100 * t));
                pcm[2 * i] = pcm[2 * i + 1] = v;
            }
            out.push_back(std::move(pcm));
        }
        return out;
    }();
    return all;
}

struct FrameCounter {
    std::mutex mutex;
    std::condition_variable cv;
    size_t frames = 0;
    static void handler(MIEPushEncodedAudioData& frame, void* user) {
        if (frame.isHeader) return;
        auto* self = static_cast<FrameCounter*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->frames;
        self->cv.notify_all();
    }
    void waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return frames >= n; });
    }
};

// Per iteration: 100 pushes of 10 ms, then wait until all 100 frames are out.
void BM_AudioEncodeEngineOpus10ms(benchmark::State& state) {
    quiet();
    FrameCounter counter;
    AudioEncodeEngine engine(&FrameCounter::handler, &counter, 1);
    engine.Start();
    uint64_t ts = 1;
    pcmBlocks();
    // The encoder is made from the first PCM, before the timing.
    engine.OnPCMData(pcmBlocks()[0].data(), 480, 48000, 2, 2, ts);
    counter.waitFor(1);
    size_t expected = 1;
    for (auto _ : state) {
        for (const auto& pcm : pcmBlocks()) engine.OnPCMData(pcm.data(), 480, 48000, 2, 2, ts += 10);
        expected += 100;
        counter.waitFor(expected);
    }
    engine.Stop();
    state.SetItemsProcessed(state.iterations() * 100);
    state.counters["us_per_10ms"] = benchmark::Counter(static_cast<double>(state.iterations() * 100),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AudioEncodeEngineOpus10ms)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareOpusEncode10ms(benchmark::State& state) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(80000));
    std::vector<uint8_t> packet(1500);
    pcmBlocks();
    for (auto _ : state) {
        for (const auto& pcm : pcmBlocks()) {
            benchmark::DoNotOptimize(opus_encode(enc, pcm.data(), 480, packet.data(), static_cast<opus_int32>(packet.size())));
        }
    }
    opus_encoder_destroy(enc);
    state.SetItemsProcessed(state.iterations() * 100);
    state.counters["us_per_10ms"] = benchmark::Counter(static_cast<double>(state.iterations() * 100),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareOpusEncode10ms)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
