// Loads the base library with dlopen, reports whether its timer thread runs,
// fires one timer through it, unloads it and reports again. The library is
// reached only through dlsym (its headers give the work-item interface), so
// this program does not link it.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "keelbase/runnable.h"
#include "keelbase/scheduled_task_center.h"
#include "support/thread_names.h"

namespace {

// -1 when /proc cannot be read, so a failed read never passes for "none".
int countThreads(const std::string& wanted) {
    const auto names = vltest::threadNames();
    if (names.empty()) return -1;
    return static_cast<int>(std::count(names.begin(), names.end(), wanted));
}

bool mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const std::string base = path.substr(path.rfind('/') + 1);
    while (std::getline(maps, line)) {
        if (line.find(base) != std::string::npos) return true;
    }
    return false;
}

std::atomic<bool> g_fired{false};
char g_firedOn[16];

// Our own work item: the library calls it through its vtable, which lives here.
class ProbeTask : public RV::Runnable {
public:
    void run() override {
        pthread_getname_np(pthread_self(), g_firedOn, sizeof(g_firedOn));
        g_fired = true;
    }
    const char* getClassInfo() override { return "ProbeTask"; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: keelbase_dlopen_probe <libkeelbase.so>\n");
        return 2;
    }
    std::printf("before: stc_thread=%d\n", countThreads("stc_thread"));
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return 3;
    }
    // Loading waits at most 100 ms for the timer thread to name itself; on a
    // busy machine the name may come a little later.
    int loaded = countThreads("stc_thread");
    for (int i = 0; i < 10000 && loaded == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        loaded = countThreads("stc_thread");
    }
    std::printf("loaded: stc_thread=%d\n", loaded);

    // The pointers carry the functions' own types: a call through a pointer of
    // another type is undefined, and UBSan's function check stops the probe.
    // addTimer is a member; the Itanium ABI passes the object as a leading
    // argument.
    using GetInstance = RV::ScheduledTaskCenter* (*)();
    using AddTimer = long (*)(RV::ScheduledTaskCenter*, RV::Runnable*, uint32_t, bool);
    auto getInstance =
        reinterpret_cast<GetInstance>(dlsym(handle, "_ZN2RV19ScheduledTaskCenter11getInstanceEv"));
    auto addTimer =
        reinterpret_cast<AddTimer>(dlsym(handle, "_ZN2RV19ScheduledTaskCenter8addTimerEPNS_8RunnableEjb"));
    if (getInstance && addTimer) {
        addTimer(getInstance(), new ProbeTask(), 1, false);
        for (int i = 0; i < 10000 && !g_fired; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (g_fired) std::printf("timer fired on %s\n", g_firedOn);
    } else {
        std::printf("symbols missing\n");
    }

    if (dlclose(handle) != 0) {
        std::fprintf(stderr, "dlclose failed: %s\n", dlerror());
        return 4;
    }
    std::printf("unloaded: stc_thread=%d mapped=%d\n", countThreads("stc_thread"),
                mapped(argv[1]) ? 1 : 0);
    return 0;
}
