// The client's HTTP life in a process of its own, for the order of the
// clean-ups at exit: the process-wide request manager is made first, its first
// request loads libcurl, and the process ends normally. Nothing here starts
// OpenSSL before libcurl's set-up does, as in the client; the test programs
// cannot show that order, since the stand-in server's library starts OpenSSL
// before main.
//
//   curl_exit_probe <url>
//
// At exit, after every static destructor, prints one line:
//   "libcurl cleanups: <n>, with pool threads: <n>, after OpenSSL's cleanup: <n>"
// Exit codes: 0 once the request was answered with 200; 2 bad usage or
// set-up; 3 no answer in time, or another status.
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "network/HttpMgr.h"
#include "network/curl_api.h"
#include "platform/main_thread_dispatcher.h"
#include "support/thread_names.h"

namespace {

std::atomic<int> g_cleanups{0};
std::atomic<int> g_cleanupsWithPoolThreads{0};
std::atomic<int> g_cleanupsAfterOpenSsl{0};
decltype(&::curl_global_cleanup) g_realCleanup = nullptr;

bool poolThreadsAlive() {
    for (const std::string& name : vltest::threadNames())
        if (name.rfind("httpReq_", 0) == 0 || name.rfind("downloader_", 0) == 0) return true;
    return false;
}

void recordCleanup() {
    ++g_cleanups;
    if (poolThreadsAlive()) ++g_cleanupsWithPoolThreads;
    // OpenSSL refuses to initialise again once its own clean-up has run.
    if (OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr) != 1) ++g_cleanupsAfterOpenSsl;
    g_realCleanup();
}

std::optional<CurlApi> recordingLoader(std::string* error) {
    std::optional<CurlApi> api = openCurlApi(builtCurlLibraryName(), error);
    if (!api) return api;
    g_realCleanup = api->curl_global_cleanup;
    api->curl_global_cleanup = &recordCleanup;
    return api;
}

void reportAtExit() {
    std::fprintf(stderr, "libcurl cleanups: %d, with pool threads: %d, after OpenSSL's cleanup: %d\n",
                 g_cleanups.load(), g_cleanupsWithPoolThreads.load(), g_cleanupsAfterOpenSsl.load());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <url>\n", argv[0]);
        return 2;
    }
    // Registered before anything else, so it runs after every static destructor.
    std::atexit(reportAtExit);
    setCurlApiLoader(&recordingLoader);
    auto& dispatcher = vlplatform::MainThreadDispatcher::instance();
    if (dispatcher.create() != 0) return 2;

    int status = -2;
    HttpMgr::instance().request2(argv[1], HttpMgr::GET, "", "", [&status](int answer, const std::string&) {
        status = answer;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status == -2 && std::chrono::steady_clock::now() < deadline) {
        dispatcher.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status == 200 ? 0 : 3;
}
