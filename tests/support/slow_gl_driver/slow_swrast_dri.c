/* A GL driver whose once-a-process set-up is slow, for the tests: Mesa's
 * loader finds it before the real software rasteriser when LIBGL_DRIVERS_PATH
 * names its folder, and it hands the loader the real driver's table.
 *
 * The first time a process asks for the table it holds, as the real driver's
 * set-up can on a busy machine, until the test lets it go: at least
 * VL_SLOW_GL_HOLD_MS (default 0), and until the file VL_SLOW_GL_GATE names
 * exists (when set), at most two minutes. It says what it did beside that
 * file: "<gate>.entered" holds the name of the thread it holds, written as the
 * hold begins, and "<gate>.left" the milliseconds held, written as it ends.
 *
 * Linked with -z nodelete: the loader lets go of the driver with its last
 * display, and only the first load of the process is slow. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#ifndef VL_REAL_SWRAST_DRIVER
#error "VL_REAL_SWRAST_DRIVER names the real driver"
#endif

static int held;

static long long nowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void writeBeside(const char* gate, const char* suffix, const char* text) {
    char path[4096];
    char temp[4096];
    snprintf(path, sizeof path, "%s%s", gate, suffix);
    snprintf(temp, sizeof temp, "%s%s.part", gate, suffix);
    FILE* f = fopen(temp, "w");
    if (!f) return;
    fputs(text, f);
    fclose(f);
    /* Whole or not at all for a reader on another thread. */
    rename(temp, path);
}

static void holdOnce(void) {
    if (__atomic_exchange_n(&held, 1, __ATOMIC_SEQ_CST)) return;
    const char* gate = getenv("VL_SLOW_GL_GATE");
    const char* holdText = getenv("VL_SLOW_GL_HOLD_MS");
    const long long least = holdText ? atoll(holdText) : 0;
    const long long start = nowMs();
    if (gate) {
        char name[32] = {0};
        prctl(PR_GET_NAME, name, 0, 0, 0);
        writeBeside(gate, ".entered", name);
    }
    for (;;) {
        const long long spent = nowMs() - start;
        if (spent >= 120000) break;
        if (spent >= least && (!gate || access(gate, F_OK) == 0)) break;
        usleep(5000);
    }
    if (gate) {
        char text[32];
        snprintf(text, sizeof text, "%lld", nowMs() - start);
        writeBeside(gate, ".left", text);
    }
}

typedef const void** (*GetExtensions)(void);

const void** __driDriverGetExtensions_swrast(void) {
    holdOnce();
    /* Never closed: the real driver's tables outlive this call. */
    void* real = dlopen(VL_REAL_SWRAST_DRIVER, RTLD_NOW | RTLD_LOCAL);
    if (!real) {
        fprintf(stderr, "slow GL driver: %s\n", dlerror());
        return NULL;
    }
    GetExtensions get = (GetExtensions)dlsym(real, "__driDriverGetExtensions_swrast");
    return get ? get() : NULL;
}
