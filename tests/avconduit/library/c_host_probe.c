/* A plain C host, with no C++ runtime of its own: loads one of our shared
   libraries with dlopen (RTLD_LOCAL), reports the timer thread and which of
   the named libraries are mapped, unloads it and reports again.

     media_library_c_host <library to load> <library that must come and go>...

   A library that exports C++ runtime symbols binds the host's later loads to
   its own copies and can then never be unmapped; one whose thread outlives
   dlclose crashes the host once its code is gone. */
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* -1 when /proc cannot be read, so a failed read never passes for "none". */
static int countThreads(const char* wanted, int* total) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int count = 0;
    *total = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.') continue;
        char path[300];
        snprintf(path, sizeof(path), "/proc/self/task/%s/comm", entry->d_name);
        FILE* comm = fopen(path, "r");
        if (!comm) continue; /* the thread ended while we looked */
        char name[64] = {0};
        if (fgets(name, sizeof(name), comm)) {
            name[strcspn(name, "\n")] = '\0';
            if (strcmp(name, wanted) == 0) ++count;
        }
        fclose(comm);
        ++*total;
    }
    closedir(dir);
    return count;
}

static int isMapped(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    char needle[512];
    snprintf(needle, sizeof(needle), "/%s", base);
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return -1;
    char line[4096];
    int found = 0;
    while (fgets(line, sizeof(line), maps)) {
        line[strcspn(line, "\n")] = '\0';
        size_t len = strlen(line), n = strlen(needle);
        if (len >= n && strcmp(line + len - n, needle) == 0) found = 1;
    }
    fclose(maps);
    return found;
}

static int countMapped(int count, char** paths) {
    int mapped = 0;
    for (int i = 0; i < count; ++i) {
        if (isMapped(paths[i]) == 1) ++mapped;
    }
    return mapped;
}

static void sleepMs(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Polls (bounded) until the timer thread count is `wanted`: the thread names
   itself just after it starts, and an ended thread leaves /proc a moment
   after the join returns. */
static int waitForThreads(int wanted, int* total) {
    int n = countThreads("stc_thread", total);
    for (int i = 0; i < 10000 && n != wanted; ++i) {
        sleepMs(1);
        n = countThreads("stc_thread", total);
    }
    return n;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: media_library_c_host <library> [library that must come and go]...\n");
        return 2;
    }
    int total = 0;
    int n = countThreads("stc_thread", &total);
    printf("before: stc_thread=%d threads=%d mapped=%d\n", n, total, countMapped(argc - 2, argv + 2));

    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return 3;
    }
    n = waitForThreads(1, &total);
    printf("loaded: stc_thread=%d mapped=%d\n", n, countMapped(argc - 2, argv + 2));

    if (dlclose(handle) != 0) {
        fprintf(stderr, "dlclose failed: %s\n", dlerror());
        return 4;
    }
    n = waitForThreads(0, &total);
    printf("unloaded: stc_thread=%d threads=%d mapped=%d\n", n, total,
           countMapped(argc - 2, argv + 2));
    return 0;
}
