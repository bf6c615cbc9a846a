/* A C11 host of the RTMP push interface: includes its public header (which
   must compile as strict C11), loads libavconduit.so with dlopen, finds the
   seven rtmp_engine_ exports and calls the ones that need no server.

     rtmp_c_host <path of libavconduit.so>

   Prints one line per finding; exits 0 when everything holds. */
#include <dlfcn.h>
#include <stdio.h>

#include "avconduit/include/avconduit/rtmp_engine.h"

typedef int (*IsConnectedFn)(void);
typedef int (*WriteFn)(const char*, int, uint64_t);
typedef void (*CloseFn)(void);

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        printf("dlopen failed: %s\n", dlerror());
        return 1;
    }
    static const char* const kExports[] = {
        "rtmp_engine_open",        "rtmp_engine_close",      "rtmp_engine_is_connected",
        "rtmp_engine_write_h264",  "rtmp_engine_write_aac",  "rtmp_engine_write_raw_video",
        "rtmp_engine_write_raw_audio",
    };
    int failures = 0;
    for (size_t i = 0; i < sizeof(kExports) / sizeof(kExports[0]); ++i) {
        if (!dlsym(lib, kExports[i])) {
            printf("missing %s\n", kExports[i]);
            ++failures;
        }
    }
    /* ISO C has no cast from an object pointer to a function pointer; POSIX
       blesses storing dlsym's result through a void** instead. */
    IsConnectedFn isConnected = NULL;
    WriteFn writeAac = NULL;
    CloseFn closeFn = NULL;
    *(void**)(&isConnected) = dlsym(lib, "rtmp_engine_is_connected");
    *(void**)(&writeAac) = dlsym(lib, "rtmp_engine_write_aac");
    *(void**)(&closeFn) = dlsym(lib, "rtmp_engine_close");
    if (isConnected && isConnected() != -1) {
        printf("is_connected without a stream is not -1\n");
        ++failures;
    }
    if (writeAac && writeAac("\x11\x90", 2, 0) != -1) {
        printf("write_aac without a stream is not -1\n");
        ++failures;
    }
    if (closeFn) closeFn();
    dlclose(lib);
    printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
