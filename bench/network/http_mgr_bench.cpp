// HttpMgr on loopback against the stand-in: requests per second over HTTP and
// HTTPS, the manager's own cost from enqueue to the UI-thread callback (a
// cache hit, so no network), and one URL asked for by 100 callers at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "common/utils-win.h"
#include "network/HttpMgr.h"
#include "platform/main_thread_dispatcher.h"
#include "standin/standin_server.h"
#include "standin/test_pki.h"
#include "support/temp_data_dir.h"

namespace {

using standin::Reply;
using standin::StandinServer;

// The benchmark's main thread plays the UI thread: it drains the posted
// completions until `done` holds.
template <typename Done>
void pumpUntil(Done done) {
    auto& dispatcher = vlplatform::MainThreadDispatcher::instance();
    while (!done()) {
        if (dispatcher.drain() == 0) {
            std::this_thread::yield();
        }
    }
}

void setUp() {
    static bool ready = [] {
        utils::initUiMessageWindow();
        HttpTransferOptions options;
        options.caBundlePath = standin::TestPki::shared().caCertPath;
        setHttpTransferDefaults(options);
        return true;
    }();
    (void)ready;
}

void BM_RequestThroughput(benchmark::State& state) {
    setUp();
    const bool https = state.range(0) != 0;
    StandinServer server(https ? StandinServer::Options::httpsWith() : StandinServer::Options::http());
    if (!server.start()) {
        state.SkipWithError(server.lastError().c_str());
        return;
    }
    server.reply("POST", "/v1/echo", Reply::json(R"({"errcode":0,"errmsg":""})"));
    HttpMgr manager;
    const int batch = 32;  // in flight at once, more than the 8 request workers
    const std::string url = server.url("/v1/echo");
    for (auto _ : state) {
        std::atomic<int> done{0};
        for (int i = 0; i < batch; ++i) {
            manager.request2(url, HttpMgr::POST, "Content-Type: application/json\r\n\r\n", R"({"a":1})",
                             [&done](int, const std::string&) { ++done; });
        }
        pumpUntil([&] { return done.load() == batch; });
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetLabel(https ? "https" : "http");
}
BENCHMARK(BM_RequestThroughput)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ManagerOverheadCacheHit(benchmark::State& state) {
    setUp();
    vltest::TempDir tmp("vlbench");
    const std::string path = tmp.file("cached.png");
    vltest::writeFile(path, std::string(4096, 'p'));
    HttpMgr manager;
    for (auto _ : state) {
        bool done = false;
        manager.download("http://127.0.0.1:9/never-fetched.png", path, true,
                         [&done](std::shared_ptr<HttpResult>) { done = true; });
        pumpUntil([&] { return done; });
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManagerOverheadCacheHit)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DownloadDedup100(benchmark::State& state) {
    setUp();
    StandinServer server;
    if (!server.start()) {
        state.SkipWithError(server.lastError().c_str());
        return;
    }
    server.reply("GET", "/img/x.png", Reply::bytes(std::string(256 * 1024, 'x'), "image/png"));
    HttpMgr manager;
    int round = 0;
    for (auto _ : state) {
        // A new URL each round so every round really downloads once.
        const std::string url = server.url("/img/x.png?round=" + std::to_string(round++));
        int done = 0;
        for (int i = 0; i < 100; ++i) {
            manager.download(url, "", true, [&done](std::shared_ptr<HttpResult>) { ++done; });
        }
        pumpUntil([&] { return done == 100; });
    }
    state.counters["transfers_per_round"] =
        static_cast<double>(server.hits("GET", "/img/x.png")) / static_cast<double>(std::max(round, 1));
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DownloadDedup100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
