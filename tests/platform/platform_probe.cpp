// A small program the platform tests start as a child process, for what can
// only be seen from outside a process: behaviour before the application object
// exists, locks held by another process, working folders, standard error.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "common/utils-win.h"
#include "platform/crash_handler.h"
#include "platform/cuda_driver.h"
#include "platform/named_lock.h"

// Unbounded recursion: overflows the stack, which only an alternate signal
// stack can report.
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    return recurse(depth + 1) + pad[0];
}

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";

    if (mode == "post-before-app") {
        // Posted before QCoreApplication exists: must run once the loop runs.
        utils::initUiMessageWindow();
        utils::runOnUiThread([] {
            std::fprintf(stdout, "ran on ui=%d\n", utils::isOnUiThread() ? 1 : 0);
            QCoreApplication::exit(7);
        });
        QCoreApplication app(argc, argv);
        return app.exec();
    }
    if (mode == "post-without-window") {
        // No message window: the closure is released unrun, at once.
        auto guard = std::make_shared<int>(1);
        std::weak_ptr<int> watch = guard;
        utils::runOnUiThread([g = std::move(guard)] { std::fprintf(stdout, "ran\n"); });
        std::fprintf(stdout, "released=%d\n", watch.expired() ? 1 : 0);
        return 0;
    }
    if (mode == "hold-lock" && argc > 2) {
        vlplatform::NamedLock lock;
        if (!lock.tryAcquire(argv[2])) return 3;
        std::fprintf(stderr, "locked\n");
        std::fflush(stderr);
        for (;;) ::pause();
    }
    if (mode == "is-held" && argc > 2) {
        std::fprintf(stdout, "%s\n", vlplatform::NamedLock::isHeld(argv[2]) ? "held" : "free");
        return 0;
    }
    if (mode == "record" && argc > 2) {
        // Writes its working folder and arguments, one per line.
        char cwd[4096] = {0};
        if (!::getcwd(cwd, sizeof cwd)) return 4;
        std::ofstream out(argv[2]);
        out << cwd << "\n";
        for (int i = 3; i < argc; ++i) out << argv[i] << "\n";
        return 0;
    }
    if (mode == "sigpipe") {
        // How this program found SIGPIPE at its start, on standard output and,
        // given a file, in it.
        struct sigaction now {};
        ::sigaction(SIGPIPE, nullptr, &now);
        const char* disposition = now.sa_handler == SIG_IGN ? "ignored" : now.sa_handler == SIG_DFL ? "default" : "handled";
        std::fprintf(stdout, "%s\n", disposition);
        if (argc > 2) std::ofstream(argv[2]) << disposition << "\n";
        return 0;
    }
    if (mode == "session" && argc > 2) {
        // Its session and its own pid, written whole once known.
        const std::string tmp = std::string(argv[2]) + ".tmp";
        std::ofstream(tmp) << ::getsid(0) << " " << ::getpid() << "\n";
        return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 6;
    }
    if (mode == "cuda") {
        void* lib = vlplatform::cudaDriverLibrary();
        void* again = vlplatform::cudaDriverLibrary();
        void* init = vlplatform::cudaDriverSymbol("cuInit");
        std::fprintf(stdout, "loaded=%d same=%d cuInit=%d\n", lib ? 1 : 0, lib == again ? 1 : 0, init ? 1 : 0);
        return 0;
    }
    if (mode == "crash" && argc > 2) {
        if (!vlplatform::installCrashHandler(argv[2], {{"uid", "5"}, {"ver_str", "1.3.0.242"}})) return 5;
        volatile int* nowhere = nullptr;
        return *nowhere;  // SIGSEGV
    }
    if (mode == "overflow" && argc > 2) {
        if (!vlplatform::installCrashHandler(argv[2], {{"ver_val", "242"}})) return 5;
        return recurse(1);
    }
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
