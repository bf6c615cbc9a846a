#include "avconduit/common/guarded_alloc.h"

#include <cstdlib>
#include <cstring>

#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {
constexpr size_t kUserOffset = 12;

void putWord(unsigned char* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }
}  // namespace

unsigned char* guardedAlloc(uint32_t n, bool zero) {
    if (n == 0) return nullptr;
    // In size_t: a 32-bit n + 16 wraps for n near 4 GiB, the block came out
    // tiny and the zero-fill of n bytes ran past it.
    const size_t total = size_t{n} + kGuardOverheadBytes;
    if (total > kGuardedAllocMaxBytes) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO,
                     "ERROR! Alloc refused with size %zu, above the limit %zu", total,
                     kGuardedAllocMaxBytes);
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(total));
    if (!block) {
        // total is at most the limit, so it fits an int.
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "ERROR! Alloc Failed with size %d",
                     static_cast<int>(total));
        return nullptr;
    }
    putWord(block, kGuardHead);
    putWord(block + 4, n);
    putWord(block + 8, kGuardTail);
    unsigned char* user = block + kUserOffset;
    if (zero) std::memset(user, 0, n);
    putWord(user + n, kGuardTail);
    return user;
}

void guardedFree(void* p) {
    if (!p) return;
    std::free(static_cast<unsigned char*>(p) - kUserOffset);
}

}  // namespace RVMediaLibrary
