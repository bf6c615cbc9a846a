// libcurl's global set-up: once per process, on the thread that constructs
// the request manager (the UI thread) before any pool thread exists, and
// cleaned up once at exit after the pools are joined.
//
// A program of its own: curl_global_init and curl_global_cleanup are replaced
// here by recorders that pass each call on to libcurl, and each case runs in a
// fresh child process, since the set-up happens once per process.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "network/HttpClient.h"
#include "network/HttpMgr.h"
#include "standin/standin_server.h"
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

struct Record {
    std::atomic<int> inits{0};
    std::atomic<int> initsOffMain{0};
    std::atomic<int> initsWithPoolThreads{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> cleanupsWithPoolThreads{0};
};
Record g_record;

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Registered first in the child, so it runs after every static destructor
// of what the child constructed later, the request manager's included.
void reportAtExit() {
    std::fprintf(stderr, "curl set-up: %d init, %d off the main thread, %d with pool threads; %d cleanup, %d with pool threads\n",
                 g_record.inits.load(), g_record.initsOffMain.load(), g_record.initsWithPoolThreads.load(),
                 g_record.cleanups.load(), g_record.cleanupsWithPoolThreads.load());
}

const char* const kExpected =
    "curl set-up: 1 init, 0 off the main thread, 0 with pool threads; 1 cleanup, 0 with pool threads";

}  // namespace

extern "C" CURLcode curl_global_init(long flags) {
    ++g_record.inits;
    if (!onMainThread()) ++g_record.initsOffMain;
    if (poolThreadsAlive() > 0) ++g_record.initsWithPoolThreads;
    static const auto next = real<CURLcode (*)(long)>("curl_global_init");
    return next(flags);
}

extern "C" void curl_global_cleanup(void) {
    ++g_record.cleanups;
    if (poolThreadsAlive() > 0) ++g_record.cleanupsWithPoolThreads;
    static const auto next = real<void (*)(void)>("curl_global_cleanup");
    next();
}

namespace {

// Each case's child is a fresh run of this program instead of a fork of it.
// The program can have threads by the time a case starts (in the
// ThreadSanitizer build the runtime's own and keelbase's timer thread), and a
// forked copy of a threaded process that goes on to start threads (the pools,
// the stand-in's server) is unsafe; ThreadSanitizer refuses it outright.
void runChildrenFresh() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// The client's way: the process-wide manager, first used on the main thread,
// serves parallel requests; a transfer made outside it (the feedback upload's
// way) and a second manager add no set-up of their own.
TEST(CurlGlobalTest, OnceOnTheMainThreadBeforeThePoolsAndCleanedUpAfterThem) {
    runChildrenFresh();
    EXPECT_EXIT(
        {
            std::atexit(reportAtExit);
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
        ::testing::ExitedWithCode(0), kExpected);
}

// A transfer before any manager (a tool or a test) still gets the set-up, once.
TEST(CurlGlobalTest, ATransferWithoutAManagerSetsUpOnce) {
    runChildrenFresh();
    EXPECT_EXIT(
        {
            std::atexit(reportAtExit);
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
        ::testing::ExitedWithCode(0), kExpected);
}

}  // namespace
