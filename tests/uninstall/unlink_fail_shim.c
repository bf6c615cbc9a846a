/* Preloaded into the uninstaller by its tests: unlinkat() and unlink() of a
 * name containing "stuck" fail with EACCES, as a file in use or without rights
 * would on a user's machine. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

static int isStuck(const char* path) { return path && strstr(path, "stuck") != NULL; }

int unlinkat(int dirfd, const char* path, int flags) {
    static int (*real)(int, const char*, int);
    if (!real) real = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
    if (isStuck(path)) {
        errno = EACCES;
        return -1;
    }
    return real(dirfd, path, flags);
}

int unlink(const char* path) {
    static int (*real)(const char*);
    if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    if (isStuck(path)) {
        errno = EACCES;
        return -1;
    }
    return real(path);
}
