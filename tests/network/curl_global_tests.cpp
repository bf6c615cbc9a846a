// libcurl's loading and process-wide set-up, which happen once per process:
// each case runs in a fresh child and reports what it saw in one line.
//
// The program does not link libcurl (like the client), so whether libcurl is
// mapped shows when the request manager loads it. The set-up is watched
// through the table's loader seam: the real table with recorders around
// curl_global_init, curl_global_cleanup and curl_easy_init that pass each
// call on to libcurl.
#include <gtest/gtest.h>
#include <link.h>
#include <openssl/crypto.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "network/HttpClient.h"
#include "network/HttpMgr.h"
#include "network/curl_api.h"
#include "platform/main_thread_dispatcher.h"
#include "standin/standin_server.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"
#include "support/thread_names.h"

namespace {

// Threads of the request manager's pools alive in this process.
int poolThreadsAlive() {
    int count = 0;
    for (const std::string& name : vltest::threadNames())
        if (name.rfind("httpReq_", 0) == 0 || name.rfind("downloader_", 0) == 0) ++count;
    return count;
}

bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Whether any libcurl is mapped into this process.
bool libcurlMapped() {
    bool found = false;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const char* slash = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
            const char* base = slash ? slash + 1 : info->dlpi_name;
            if (base && std::strncmp(base, "libcurl", 7) == 0) *static_cast<bool*>(data) = true;
            return 0;
        },
        &found);
    return found;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// Runs the UI thread's posted closures until `done` or 20 s.
bool pumpUntil(const std::function<bool()>& done) {
    auto& dispatcher = vlplatform::MainThreadDispatcher::instance();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        dispatcher.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Record {
    std::atomic<int> loads{0};
    std::atomic<int> inits{0};
    std::atomic<int> initsOnMain{0};
    std::atomic<int> handlesBeforeInit{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> cleanupsWithPoolThreads{0};
    std::atomic<int> cleanupsAfterOpenSsl{0};
};
Record g_record;
CurlApi g_real{};  // written by the loader before the table reaches any caller

CURLcode recordInit(long flags) {
    ++g_record.inits;
    if (onMainThread()) ++g_record.initsOnMain;
    return g_real.curl_global_init(flags);
}

// OpenSSL refuses to initialise again once its own cleanup at exit has run.
bool openSslCleanedUp() { return OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr) != 1; }

void recordCleanup() {
    ++g_record.cleanups;
    if (poolThreadsAlive() > 0) ++g_record.cleanupsWithPoolThreads;
    if (openSslCleanedUp()) ++g_record.cleanupsAfterOpenSsl;
    g_real.curl_global_cleanup();
}

CURL* recordEasyInit() {
    if (g_record.inits == 0) ++g_record.handlesBeforeInit;
    return g_real.curl_easy_init();
}

std::optional<CurlApi> recordingLoader(std::string* error) {
    ++g_record.loads;
    std::optional<CurlApi> api = openCurlApi(builtCurlLibraryName(), error);
    if (!api) return api;
    g_real = *api;
    api->curl_global_init = &recordInit;
    api->curl_global_cleanup = &recordCleanup;
    api->curl_easy_init = &recordEasyInit;
    return api;
}

const char kMissingLibrary[] = "libcurl-missing.so.4";

std::optional<CurlApi> missingLibraryLoader(std::string* error) {
    ++g_record.loads;
    return openCurlApi(kMissingLibrary, error);
}

// Registered first in the child, so it runs after every static destructor
// of what the child constructed later, the request manager's included.
void reportAtExit() {
    std::fprintf(stderr,
                 "curl set-up: %d load, %d init, %d on the main thread, %d handles before it; %d cleanup, %d with "
                 "pool threads, %d after OpenSSL's; mapped at exit: %s\n",
                 g_record.loads.load(), g_record.inits.load(), g_record.initsOnMain.load(),
                 g_record.handlesBeforeInit.load(), g_record.cleanups.load(), g_record.cleanupsWithPoolThreads.load(),
                 g_record.cleanupsAfterOpenSsl.load(), yesNo(libcurlMapped()));
}

// Each case's child is a fresh run of this program instead of a fork of it.
// The program can have threads by the time a case starts (in the
// ThreadSanitizer build the runtime's own and keelbase's timer thread), and a
// forked copy of a threaded process that goes on to start threads (the pools,
// the stand-in's server) is unsafe; ThreadSanitizer refuses it outright.
void runChildrenFresh() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// The client's way, with nothing in between: the manager's construction maps
// no libcurl, its first request loads it (on a pool thread) and gets its answer.
TEST(CurlGlobalTest, TheManagerMapsNoLibcurlUntilItsFirstRequest) {
    runChildrenFresh();
    EXPECT_EXIT(
        {
            const bool atStart = libcurlMapped();
            standin::StandinServer server;
            if (!server.start()) std::_Exit(2);
            server.reply("GET", "/v1/ping", standin::Reply::json(R"({"pong":1})"));
            if (vlplatform::MainThreadDispatcher::instance().create() != 0) std::_Exit(3);
            HttpMgr& manager = HttpMgr::instance();
            const bool afterManager = libcurlMapped();
            struct Outcome {
                int status = -2;
                std::string body;
            };
            auto outcome = std::make_shared<Outcome>();
            manager.request2(server.url("/v1/ping"), HttpMgr::GET, "", "",
                             [outcome](int status, const std::string& body) {
                                 outcome->status = status;
                                 outcome->body = body;
                             });
            pumpUntil([&] { return outcome->status != -2; });
            std::fprintf(stderr, "libcurl mapped at start: %s, after the manager: %s, after its first request: %s; "
                                 "status %d, body %s\n",
                         yesNo(atStart), yesNo(afterManager), yesNo(libcurlMapped()), outcome->status,
                         outcome->body.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "libcurl mapped at start: no, after the manager: no, after its first request: yes; "
        R"(status 200, body \{"pong":1\})");
}

// Parallel requests through the process-wide manager, a transfer made outside
// it (the feedback upload's way) and a second manager: one set-up, on a pool
// thread, before the first handle; one cleanup, after the pools are joined.
TEST(CurlGlobalTest, OnceBeforeTheFirstHandleAndCleanedUpAfterThePools) {
    runChildrenFresh();
    EXPECT_EXIT(
        {
            std::atexit(reportAtExit);
            setCurlApiLoader(&recordingLoader);
            standin::StandinServer server;
            if (!server.start()) std::_Exit(2);
            server.reply("GET", "/v1/ping", standin::Reply::json("{}"));
            HttpMgr& manager = HttpMgr::instance();
            for (int i = 0; i < 8; ++i) manager.request2(server.url("/v1/ping"), HttpMgr::GET, "", "", HttpCallback());
            if (!server.waitForHits("GET", "/v1/ping", 8)) std::_Exit(3);
            std::thread([&] {
                CWinHttp client;
                std::string body;
                client.request(body, server.url("/v1/ping").c_str(), 1, nullptr, nullptr);
            }).join();
            { HttpMgr own; }
            std::exit(g_record.cleanups == 0 ? 0 : 4);  // nothing cleaned up before exit
        },
        ::testing::ExitedWithCode(0),
        "curl set-up: 1 load, 1 init, 0 on the main thread, 0 handles before it; 1 cleanup, 0 with pool threads, "
        "0 after OpenSSL's; mapped at exit: yes");
}

// The client's order at exit, in a process where libcurl's set-up is the
// first to start OpenSSL, as in the client: the pools end, then libcurl is
// cleaned up, then OpenSSL. The other cases cannot show the last step: the
// stand-in server's library starts OpenSSL before main.
TEST(CurlGlobalTest, AtExitThePoolsEndBeforeLibcurlAndLibcurlBeforeOpenSsl) {
    standin::StandinServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    server.reply("GET", "/v1/ping", standin::Reply::json("{}"));
    const vltest::ProcessResult r =
        vltest::runProcess(CURL_EXIT_PROBE_PATH, vltest::withArgs({server.url("/v1/ping")}));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("libcurl cleanups: 1, with pool threads: 0, after OpenSSL's cleanup: 0"), std::string::npos)
        << r.err;
}

// A transfer before any manager (a tool or a test) still gets the set-up, once,
// and its cleanup at exit.
TEST(CurlGlobalTest, ATransferWithoutAManagerSetsUpOnce) {
    runChildrenFresh();
    EXPECT_EXIT(
        {
            std::atexit(reportAtExit);
            setCurlApiLoader(&recordingLoader);
            standin::StandinServer server;
            if (!server.start()) std::_Exit(2);
            server.reply("GET", "/v1/ping", standin::Reply::json("{}"));
            for (int i = 0; i < 2; ++i) {
                CWinHttp client;
                std::string body;
                if (!client.request(body, server.url("/v1/ping").c_str(), 1, nullptr, nullptr)) std::_Exit(3);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "curl set-up: 1 load, 1 init, 1 on the main thread, 0 handles before it; 1 cleanup, 0 with pool threads, "
        "0 after OpenSSL's; mapped at exit: yes");
}

// Managers and clients that never transfer load nothing, not even to clean up
// at exit.
TEST(CurlGlobalTest, NoTransferLoadsNothing) {
    runChildrenFresh();
    EXPECT_EXIT(
        {
            std::atexit(reportAtExit);
            setCurlApiLoader(&recordingLoader);
            HttpMgr::instance();
            { HttpMgr own; }
            { CWinHttp unused; }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "curl set-up: 0 load, 0 init, 0 on the main thread, 0 handles before it; 0 cleanup, 0 with pool threads, "
        "0 after OpenSSL's; mapped at exit: no");
}

// When libcurl cannot be loaded every kind of transfer fails at once, says why
// in the log, sends nothing, leaves no download file behind and keeps the
// file it was to upload; the manager's callers hear of the failure. The load
// is tried once.
TEST(CurlGlobalTest, AMissingLibraryFailsEveryTransferCleanly) {
    runChildrenFresh();
    EXPECT_EXIT(
        {
            std::atexit(reportAtExit);
            setCurlApiLoader(&missingLibraryLoader);
            vltest::LogCapture log;
            vltest::TempDir dir("vlcurl");
            standin::StandinServer server;
            if (!server.start()) std::_Exit(2);
            server.reply("*", "/*", standin::Reply::json("{}"));
            if (vlplatform::MainThreadDispatcher::instance().create() != 0) std::_Exit(3);
            const std::string upload = dir.file("report.zip");
            vltest::writeFile(upload, "report");

            CWinHttp client;
            std::string body;
            const bool requested = client.request(body, server.url("/v1/ping").c_str(), 0, "{}", nullptr);
            const int requestStatus = client.getStatusCode();
            const bool downloaded = client.downloadFile(server.url("/pkg.zip").c_str(), dir.file("pkg.zip").c_str());
            const bool uploaded = client.uploadFile(server.url("/put").c_str(), upload.c_str());

            HttpMgr& manager = HttpMgr::instance();
            int managerStatus = -2;
            int downloadSuccess = -1;
            manager.request2(server.url("/v1/ping"), HttpMgr::GET, "", "",
                             [&](int status, const std::string&) { managerStatus = status; });
            manager.download(server.url("/pic.png"), dir.file("pic.png"), true,
                             [&](std::shared_ptr<HttpResult> result) { downloadSuccess = result->success ? 1 : 0; });
            pumpUntil([&] { return managerStatus != -2 && downloadSuccess != -1; });

            const std::string reason = std::string("No HTTP transfer without libcurl: cannot load ") + kMissingLibrary;
            std::fprintf(stderr,
                         "request: %s, status %d; download: %s, file left: %s; upload: %s, file kept: %s; "
                         "manager request: status %d; manager download: %s; requests sent: %zu; "
                         "transfers that logged the reason: %zu; load failures logged: %zu\n",
                         yesNo(requested), requestStatus, yesNo(downloaded),
                         yesNo(vltest::fileExists(dir.file("pkg.zip"))), yesNo(uploaded),
                         yesNo(vltest::readFile(upload) == "report"), managerStatus, yesNo(downloadSuccess == 1),
                         server.totalHits(), log.count(reason), log.count("libcurl unavailable"));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "request: no, status -1; download: no, file left: no; upload: no, file kept: yes; manager request: "
        "status -1; manager download: no; requests sent: 0; transfers that logged the reason: 5; load failures "
        "logged: 1\n"
        "(.|\n)*curl set-up: 1 load, 0 init, 0 on the main thread, 0 handles before it; 0 cleanup, 0 with pool "
        "threads, 0 after OpenSSL's; mapped at exit: no");
}

}  // namespace
