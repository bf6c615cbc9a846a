// Usage: instance_lock_holder <uid>
// Takes the instance lock of <uid> in the data folder named by $APPDATA, writes
// "locked <uid>" to stderr and sleeps until killed (at most a minute, so a
// crashed test never leaves it behind for long). Exits 2 when the lock is taken.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/instance_context.h"

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: instance_lock_holder <uid>\n");
        return 1;
    }
    const int64_t uid = instance_context::parseUid(argv[1]);
    if (!instance_context::acquireUidLock(uid)) {
        std::fprintf(stderr, "busy %lld\n", static_cast<long long>(uid));
        return 2;
    }
    std::fprintf(stderr, "locked %lld\n", static_cast<long long>(uid));
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
