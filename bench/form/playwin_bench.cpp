// The play window's frame path and its present-metrics queue.
//
// BM_WindowFramePathVsBare: 1080p60 H.264 from memory, each packet through
// GameDisplayWidget::onVideoFrame (decoder mutex, decoder manager, frame
// callback, the hand-off of the picture to the renderer with its timing
// record), against a bare avcodec_send_packet / avcodec_receive_frame loop
// with the same settings on the same packets, packet by packet in turn in
// the same run. Goal: p50 <= 1.05x and p99 <= 1.20x of the bare figures, and
// no heap allocation per frame beyond the bare loop's own (malloc hook).
// Run it under xvfb-run (SDL_VIDEODRIVER=x11, QT_QPA_PLATFORM=xcb): the
// renderer draws on llvmpipe there; the smoke run on SDL's dummy video has
// no render device, so the frame path reports a skip.
//
// BM_PresentMetricsDrain vs BM_BareAppendAndPost: per record, the render
// thread's queuePresentMetrics plus the UI thread's one drain, against a bare
// locked append to a vector and one posted swap. Goal: <= 1.5x.
#include <benchmark/benchmark.h>
#include <SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../player/bare_decode.h"
#include "../player/malloc_counter.h"
#include "common/video_decode_caps.h"
#include "form/gamedisplaywidget.h"
#include "platform/x11_embed.h"
#include "player/raw_video_frame.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "support/smoke.h"

namespace {

using Clock = std::chrono::steady_clock;
using Packets = std::vector<std::vector<uint8_t>>;

constexpr int kWarmup = 30;

Packets load() {
    const std::string dir = VL_BENCH_STREAM_DIR;
    ::mkdir(dir.c_str(), 0755);
    const std::string file = dir + "/bench_1080p60.h264";
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || st.st_size == 0) {
        const std::string tmp = file + ".tmp." + std::to_string(::getpid());
        const std::string cmd =
            "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v 120 -pix_fmt yuv420p "
            "-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 1000 -sc_threshold 0 -slices 4 -b:v 20M "
            "-f h264 " + tmp;
        if (std::system(cmd.c_str()) != 0 || std::rename(tmp.c_str(), file.c_str()) != 0) return {};
    }
    Packets out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), av_find_input_format("h264"), nullptr) < 0) return out;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        out.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

using vlbench::BareDecoder;
using vlbench::Side;

GameDisplayServices quietServices() {
    GameDisplayServices s = defaultGameDisplayServices();
    s.altHeld = [] { return false; };
    s.roomId = [] { return std::string(); };
    s.switchToBest = [] {};  // no signalling service in a benchmark
    return s;
}

void BM_WindowFramePathVsBare(benchmark::State& state) {
    av_log_set_level(AV_LOG_QUIET);
    static const Packets packets = load();
    if (packets.empty()) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    video_decode_caps::setTrueColorSettingSource([] { return false; });
    GameDisplayWidget window(quietServices());
    window.setSkipProgress(true);
    if (!window.CreateWin()) {
        state.SkipWithError("the window's decoder did not start");
        return;
    }
    BareDecoder bare;
    std::vector<std::shared_ptr<vlplayer::RawVideoFrame>> raws;
    for (size_t i = 0; i < packets.size(); ++i) {
        auto r = std::make_shared<vlplayer::RawVideoFrame>();
        r->payload = packets[i];
        r->pts = int64_t(i);
        r->format = 7;
        raws.push_back(std::move(r));
    }
    Side ours, base;
    size_t n = 0;
    for (auto _ : state) {
        const size_t i = n % packets.size();
        const bool steady = n >= kWarmup;
        base.measure(steady, [&] { bare.decode(packets[i], int64_t(n)); });
        ours.measure(steady, [&] { window.onVideoFrame(raws[i], 0, 0); });
        state.SetIterationTime(ours.us.empty() ? 1e-6 : ours.us.back() / 1e6);
        ++n;
        // The UI thread's share (ratio updates, overlay refresh) outside the timing.
        if (n % 60 == 0) QCoreApplication::processEvents();
    }
    const double frames = double(ours.us.size());
    const double p50 = percentile(ours.us, 0.5), p99 = percentile(ours.us, 0.99);
    const double b50 = percentile(base.us, 0.5), b99 = percentile(base.us, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["bare_p50_us"] = b50;
    state.counters["bare_p99_us"] = b99;
    state.counters["p50_ratio"] = b50 > 0 ? p50 / b50 : 0;
    state.counters["p99_ratio"] = b99 > 0 ? p99 / b99 : 0;
    state.counters["mallocs_per_frame"] = frames > 0 ? double(ours.allocs) / frames : 0;
    state.counters["bare_mallocs_per_frame"] = frames > 0 ? double(base.allocs) / frames : 0;
    window.Stop();
}
BENCHMARK(BM_WindowFramePathVsBare)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(vlbench::iterations(480));

constexpr int kRecordsPerDrain = 8;

void BM_PresentMetricsDrain(benchmark::State& state) {
    GameDisplayWidget window(quietServices());
    vlplayer::VideoPresentMetrics m;
    m.transmissionDelayMs = 12;
    for (auto _ : state) {
        for (int i = 0; i < kRecordsPerDrain; ++i) window.queuePresentMetrics(m);
        QCoreApplication::sendPostedEvents(&window);
    }
    state.SetItemsProcessed(state.iterations() * kRecordsPerDrain);
    window.Stop();
}
BENCHMARK(BM_PresentMetricsDrain);

// The bare form: a locked append, one posted swap per batch, a walk.
class BareQueue : public QObject {
public:
    void append(const vlplayer::VideoPresentMetrics& m) {
        bool post = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending.push_back(m);
            if (!posted) post = posted = true;
        }
        if (post) QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
    }
    void drain() {
        draining.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            draining.swap(pending);
            posted = false;
        }
        for (const auto& m : draining) sum += m.transmissionDelayMs;
    }
    std::mutex mutex;
    std::vector<vlplayer::VideoPresentMetrics> pending, draining;
    bool posted = false;
    int64_t sum = 0;
};

void BM_BareAppendAndPost(benchmark::State& state) {
    BareQueue q;
    q.pending.reserve(64);
    q.draining.reserve(64);
    vlplayer::VideoPresentMetrics m;
    m.transmissionDelayMs = 12;
    for (auto _ : state) {
        for (int i = 0; i < kRecordsPerDrain; ++i) q.append(m);
        QCoreApplication::sendPostedEvents(&q);
    }
    benchmark::DoNotOptimize(q.sum);
    state.SetItemsProcessed(state.iterations() * kRecordsPerDrain);
}
BENCHMARK(BM_BareAppendAndPost);

}  // namespace

int main(int argc, char** argv) {
    // Under an X server (xvfb-run with SDL_VIDEODRIVER=x11 and Qt's xcb) the
    // renderer has its GL context and the decoder its device; SDL's dummy
    // video has neither, and the frame-path benchmark then reports a skip.
    vlplatform::initX11Threads();
    SDL_Init(SDL_INIT_VIDEO);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SDL_Quit();
    return 0;
}
