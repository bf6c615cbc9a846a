/*
 * Takes the place of the C library's allocation functions for the whole program: calls that
 * allocate add one to a shared atomic counter, then go on to glibc's own entry points.
 * mallocCount() reads that counter, so a caller measures a stretch of code by subtracting two
 * readings, which also include other threads' allocations.
 */
#include "malloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

// glibc's own entry points, which our replacements forward to.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<long> g_count{0};
void count() { g_count.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

namespace vlbench {
long mallocCount() { return g_count.load(std::memory_order_relaxed); }
}  // namespace vlbench

extern "C" {
void* malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    count();
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    count();
    return __libc_realloc(p, n);
}
// Not counted, so the counter tells how many allocations were made, not how many blocks are live.
void free(void* p) { __libc_free(p); }
void* memalign(size_t a, size_t n) {
    count();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    count();
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    count();
    void* p = __libc_memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
