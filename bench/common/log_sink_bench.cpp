// Log lines per second through the client's file sink, from 1 and 8 threads.
// Goals on one thread: the sink alone at least 200,000 lines/s, LOG(INFO)
// through glog at least 100,000 lines/s. Each line pays what the product pays:
// the size check (a count kept in memory), the formatting, one write and one
// flush, with the local time zone pinned as main pins it (common_bench_main.cpp).
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/log_sink.h"

namespace {

// One sink per benchmark run, shared by its threads, in a fresh folder.
struct SharedSink {
    std::string folder;
    std::unique_ptr<Logger::VLCustomLogSink> sink;
};

// Thread 0 sets it up before and tears it down after the timed loop; the
// library's start/stop barrier orders that against the other threads.
SharedSink g_shared;

void setUp() {
    char templ[] = "/tmp/vllogbench.XXXXXX";
    const char* dir = mkdtemp(templ);
    if (!dir) std::abort();
    g_shared.folder = dir;
    Logger::LogSinkHooks hooks;
    // No rotation inside a timed run: it would measure zip, not the sink.
    hooks.rotateBytes = UINT64_MAX;
    g_shared.sink = std::make_unique<Logger::VLCustomLogSink>(g_shared.folder + "/vlgame.log", hooks);
}

void tearDown() {
    g_shared.sink.reset();
    std::error_code ec;
    std::filesystem::remove_all(g_shared.folder, ec);
}

// As the client sets glog up: no files of glog's own, nothing buffered,
// nothing on stderr below ERROR.
void setUpGlog() {
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("common_bench");
    FLAGS_logtostderr = false;
    for (google::LogSeverity s : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR, google::GLOG_FATAL}) {
        google::SetLogDestination(s, "");
    }
    FLAGS_logbufsecs = 0;
    FLAGS_logbuflevel = -1;
}

void BM_SinkLines(benchmark::State& state) {
    if (state.thread_index() == 0) setUp();
    const std::string message = "[VIDEO_DEC] decoded frame 1920x1080 pts=123456789 in 2.5 ms";
    const std::time_t now = std::time(nullptr);
    google::LogMessageTime time(now, static_cast<double>(now) + 0.25);
    for (auto _ : state) {
        g_shared.sink->send(google::GLOG_INFO, "/src/player/video_decoder.cpp", "video_decoder.cpp", 412,
                            time, message.data(), message.size());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) tearDown();
}
BENCHMARK(BM_SinkLines)->Threads(1)->Threads(8)->UseRealTime();

// The same lines through glog's LOG(INFO), as the client writes them.
void BM_GlogLines(benchmark::State& state) {
    if (state.thread_index() == 0) {
        setUpGlog();
        setUp();
        google::AddLogSink(g_shared.sink.get());
    }
    for (auto _ : state) {
        LOG(INFO) << "[VIDEO_DEC] decoded frame " << 1920 << "x" << 1080 << " pts=" << 123456789;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        google::RemoveLogSink(g_shared.sink.get());
        tearDown();
    }
}
BENCHMARK(BM_GlogLines)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
