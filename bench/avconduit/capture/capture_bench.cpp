// Camera capture engine per 1080p frame against the bare libyuv calls it
// makes (goal: at most 1.1x), and the CPU a 30 fps synthetic capture costs
// over a run (goal: at most 2 % of a core; VL_CAPTURE_BENCH_SECONDS sets the
// run, default 3, 10 for the recorded figures).
//
// Pairs (engine, bare) on the same frames in the same run:
//   Crop_Copy    1920x1080 I420 into 1280x720: centre I420Copy.
//   Crop_Scale   1920x1080 I420 into 2560x1440: copy to I420, box scale to
//                the covering size, centre I420Copy.
//   Fit_Scale    1920x1080 I420 fitted into 1280x960: black fill, box scale,
//                I420Copy at the row offset.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "avconduit/capture/camera_capture.h"
#include "avconduit/capture/camera_capture_engine.h"
#include "avconduit/capture/synthetic_camera.h"
#include "avconduit/mediasox/block_buffer.h"
#include "keelbase/log.h"

using namespace RVMediaLibrary;

namespace {

constexpr int kW = 1920, kH = 1080;

// Chroma sides round up, so an odd width or height still gets its last column or row. The size_t
// casts come first so the products are not computed in int. 1920x1080 gives 2073600 + 2 * 960 *
// 540 = 3110400 bytes.
size_t i420Bytes(int w, int h) { return size_t(w) * h + size_t(2) * ((w + 1) / 2) * ((h + 1) / 2); }

// Borrowed pointers into one I420 buffer, which must outlive them; U and V share the stride suv.
struct Planes {
    uint8_t *y, *u, *v;
    int sy, suv;
};
// Lays Y, U and V back to back without row padding. At 1280x720, U starts at byte 921600 and V at
// 1152000, so the buffer must hold i420Bytes(w, h).
Planes planes(uint8_t* p, int w, int h) {
    uint8_t* u = p + size_t(w) * h;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    return {p, u, u + size_t(cw) * ch, w, cw};
}

std::vector<uint8_t> source() {
    std::vector<uint8_t> f(i420Bytes(kW, kH));
    // The shifted term adds one every 2048 bytes; without it the pattern would repeat every 256
    // bytes. The content is the same on every run.
    for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 31 + (i >> 11));
    return f;
}

class NullSink : public IVideoCaptureCallback {
public:
    void onNewFrame(unsigned char* data, int, int, int, int, uint64_t, int) override {
        benchmark::DoNotOptimize(data);
    }
};

std::string config(uint32_t w, uint32_t h, uint32_t fit) {
    CaptureConfig c;
    c.width = w;
    c.height = h;
    c.fps = 30;
    c.landscape = 1;
    c.fitXY = fit;
    rvtransfer::mediaSox::BlockBuffer buffer;
    // The pack writes into the buffer, so the buffer is declared first and outlives it; the
    // returned string is a copy that needs neither.
    rvtransfer::mediaSox::Pack pack(buffer);
    c.marshal(pack);
    return std::string(pack.data(), pack.size());
}

// The engine with no camera present; frames are fed as the camera thread would.
void runEngine(benchmark::State& state, uint32_t w, uint32_t h, uint32_t fit) {
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    // Declared before the engine, so the registered backend is still alive when the engine is
    // destroyed.
    SyntheticCameraBackend none(SyntheticCameraSettings::noCameras());
    setCameraBackendForTest(&none);
    std::vector<uint8_t> frame = source();
    NullSink sink;
    CameraCaptureEngine engine;
    const std::string c = config(w, h, fit);
    engine.setupDevice(&sink, "none", c.data(), int(c.size()));
    for (auto _ : state) {
        engine.onNewFrame(frame.data(), int(frame.size()), kW, kH, 0, 0, 2);
    }
    engine.stop();
    setCameraBackendForTest(nullptr);
}

void BM_Crop_Copy_Engine(benchmark::State& state) { runEngine(state, 1280, 720, 0); }
void BM_Crop_Copy_Bare(benchmark::State& state) {
    std::vector<uint8_t> frame = source(), out(i420Bytes(1280, 720));
    const Planes s = planes(frame.data(), kW, kH), o = planes(out.data(), 1280, 720);
    // Centres the crop: row = (1080 - 720) / 2 = 180 and col = (1920 - 1280) / 2 = 320. Both are
    // even, so halving them for chroma loses nothing.
    const int row = (kH - 720) >> 1, col = (kW - 1280) >> 1;
    for (auto _ : state) {
        // Chroma offset at half resolution: 960 * 90 + 160 = 86560, the same for U and V.
        const size_t c = size_t(s.suv) * (row / 2) + col / 2;
        libyuv::I420Copy(s.y + size_t(kW) * row + col, s.sy, s.u + c, s.suv, s.v + c, s.suv, o.y,
                         o.sy, o.u, o.suv, o.v, o.suv, 1280, 720);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Crop_Scale_Engine(benchmark::State& state) { runEngine(state, 2560, 1440, 0); }
void BM_Crop_Scale_Bare(benchmark::State& state) {
    std::vector<uint8_t> frame = source(), conv(frame.size()), scaled(i420Bytes(2560, 1440)),
        out(i420Bytes(2560, 1440));
    const Planes s = planes(frame.data(), kW, kH), c = planes(conv.data(), kW, kH),
                 sc = planes(scaled.data(), 2560, 1440), o = planes(out.data(), 2560, 1440);
    for (auto _ : state) {
        // The source is already I420, but this copy stands for the engine's conversion step and
        // belongs in the baseline cost.
        libyuv::I420Copy(s.y, s.sy, s.u, s.suv, s.v, s.suv, c.y, c.sy, c.u, c.suv, c.v, c.suv, kW,
                         kH);
        libyuv::I420Scale(c.y, c.sy, c.u, c.suv, c.v, c.suv, kW, kH, sc.y, sc.sy, sc.u, sc.suv,
                          sc.v, sc.suv, 2560, 1440, libyuv::kFilterBox);
        // Source and target are both 16:9, so the scaled picture covers the target exactly and the
        // centre crop has no offset.
        libyuv::I420Copy(sc.y, sc.sy, sc.u, sc.suv, sc.v, sc.suv, o.y, o.sy, o.u, o.suv, o.v,
                         o.suv, 2560, 1440);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Fit_Scale_Engine(benchmark::State& state) { runEngine(state, 1280, 960, 1); }
void BM_Fit_Scale_Bare(benchmark::State& state) {
    std::vector<uint8_t> frame = source(), scaled(i420Bytes(1280, 720)), out(i420Bytes(1280, 960));
    const Planes s = planes(frame.data(), kW, kH), sc = planes(scaled.data(), 1280, 720),
                 o = planes(out.data(), 1280, 960);
    for (auto _ : state) {
        // Black in I420 is Y 0 with both chroma planes at 128. U and V are adjacent, so one fill
        // of the remaining 614400 bytes covers both.
        std::memset(out.data(), 0, size_t(1280) * 960);
        std::memset(o.u, 128, out.size() - size_t(1280) * 960);
        libyuv::I420Scale(s.y, s.sy, s.u, s.suv, s.v, s.suv, kW, kH, sc.y, sc.sy, sc.u, sc.suv,
                          sc.v, sc.suv, 1280, 720, libyuv::kFilterBox);
        // Fitting 1920x1080 to width 1280 gives 720 rows; the other 240 split into bars of 120.
        // That is 120 rows down in luma and 60 in chroma, 640 * 60 = 38400 bytes.
        const size_t c = size_t(o.suv) * (120 / 2);
        libyuv::I420Copy(sc.y, sc.sy, sc.u, sc.suv, sc.v, sc.suv, o.y + size_t(1280) * 120, o.sy,
                         o.u + c, o.suv, o.v + c, o.suv, 1280, 720);
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(BM_Crop_Copy_Engine);
BENCHMARK(BM_Crop_Copy_Bare);
BENCHMARK(BM_Crop_Scale_Engine);
BENCHMARK(BM_Crop_Scale_Bare);
BENCHMARK(BM_Fit_Scale_Engine);
BENCHMARK(BM_Fit_Scale_Bare);

}  // namespace

// Unset, non-numeric, zero and negative values all give 3, since atoi returns 0 for text without a
// leading number.
int captureBenchSeconds() {
    const char* s = std::getenv("VL_CAPTURE_BENCH_SECONDS");
    const int n = s ? std::atoi(s) : 3;
    return n > 0 ? n : 3;
}

// Counts CPU time of all threads in the process; a per-thread clock would miss capture work done
// elsewhere while the benchmark thread sleeps.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

namespace {

// CPU share of one core while a 30 fps synthetic camera is captured.
void BM_CameraCapture30fps_Cpu(benchmark::State& state) {
    SyntheticCameraSettings settings;
    settings.offeredFps = 30;
    SyntheticCameraBackend backend(settings);
    setCameraBackendForTest(&backend);
    NullSink sink;
    const int seconds = captureBenchSeconds();
    for (auto _ : state) {
        WindowsCameraCapture capture;
        // Built before the clocks are read, so construction is not counted, while setup and stop
        // are.
        const double cpu0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        capture.setupDevice(&sink, "Synthetic Camera", 0, 640, 480, 30);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        capture.stop();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // For example, 0.06 s of CPU over 3 s of wall time reads as 2 %.
        state.counters["cpu_pct"] = 100.0 * (processCpuSeconds() - cpu0) / wall;
    }
    setCameraBackendForTest(nullptr);
}
// One iteration already lasts the whole configured run, so the library must not repeat it to
// gather time.
BENCHMARK(BM_CameraCapture30fps_Cpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
