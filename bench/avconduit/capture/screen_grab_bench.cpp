// Screen capture (needs an X display, e.g. under xvfb-run; skipped without):
//   Grab_Ours / Grab_BareShm   the 640x480 region through X11ScreenGrab
//                              against a bare xcb_shm_get_image of the same
//                              region into a segment (goal: at most 1.2x);
//   ScreenCapture30fps_Cpu     CPU share of one core while PCScreenCapture
//                              runs at 30 fps on a still screen (goal: at
//                              most 2 %).
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "avconduit/capture/screen_capture.h"
#include "keelbase/log.h"
#include "platform/capture/x11_screen_grab.h"

// Fetches the same 640x480 image through the wrapper and through raw xcb, with setup outside both
// timed loops so that they compare only the cost per image. The third benchmark instead brackets a
// whole capture session, setup and stop included, with CPU and wall clock readings. The two helper
// functions are declared outside the unnamed namespace because a declaration inside it would name
// a different function, local to this file.
int captureBenchSeconds();
double processCpuSeconds();

namespace {

using namespace RVMediaLibrary;

void BM_Grab_Ours(benchmark::State& state) {
    vlplatform::X11ScreenGrab grab;
    std::string error;
    if (!grab.open(640, 480, "", &error)) {
        state.SkipWithError(("no display: " + error).c_str());
        return;
    }
    // Four bytes per pixel, 1,228,800 in all, allocated once so that the loop never pays for it.
    std::vector<uint8_t> out(640 * 480 * 4);
    for (auto _ : state) {
        grab.grabNow(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Grab_BareShm(benchmark::State& state) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // xcb_connect reports failure through an error state rather than a null pointer, and even a
    // failed connection has to be released with xcb_disconnect.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        state.SkipWithError("no display");
        return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int id = shmget(IPC_PRIVATE, 640 * 480 * 4, IPC_CREAT | 0600);
    void* addr = shmat(id, nullptr, 0);
    xcb_shm_seg_t seg = xcb_generate_id(c);
    xcb_shm_attach(c, seg, uint32_t(id), 0);
    // Linux keeps a segment marked for removal until its last detach and still allows attaching by
    // id, so nothing stays behind if the process dies early.
    shmctl(id, IPC_RMID, nullptr);
    for (auto _ : state) {
        // Waiting for the reply makes each pass a full round trip. The pixels land in the segment
        // at offset 0; the reply is only a small malloc'd header, which the caller must free.
        free(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, screen->root, 0, 0, 640, 480, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg,
                              0),
            nullptr));
        benchmark::DoNotOptimize(addr);
    }
    xcb_shm_detach(c, seg);
    xcb_disconnect(c);
    shmdt(addr);
}

class NullSink : public IVideoCaptureCallback {
public:
    void onNewFrame(unsigned char* data, int, int, int, int, uint64_t, int) override {
        benchmark::DoNotOptimize(data);
    }
};

void BM_ScreenCapture30fps_Cpu(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no display");
        return;
    }
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    NullSink sink;
    const int seconds = captureBenchSeconds();
    for (auto _ : state) {
        PCScreenCapture capture;
        const double cpu0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        capture.setupDevice(&sink, "", 0, 640, 480, 30);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        capture.stop();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Share of one core: 0.1 s of CPU over 5 s of wall time gives 2. Threads running in
        // parallel can push it past 100.
        state.counters["cpu_pct"] = 100.0 * (processCpuSeconds() - cpu0) / wall;
    }
}

BENCHMARK(BM_Grab_Ours);
BENCHMARK(BM_Grab_BareShm);
// One iteration is fixed because each already lasts the configured number of seconds, and a
// further one would overwrite the counter.
BENCHMARK(BM_ScreenCapture30fps_Cpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
