/*
 * Checks the guarded allocator through the memory around the pointer it returns. A request is
 * refused with a null pointer if it is zero or if its total with the guards passes the limit.
 * Otherwise the user bytes have two markers and the stored size in front and one marker behind.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "avconduit/common/guarded_alloc.h"
#include "keelbase/test_helpers.h"

using namespace RVMediaLibrary;

namespace {

// Copies with memcpy because the tail sits at p + n, which need not be aligned for sizes such as 1
// or 3.
uint32_t wordAt(const unsigned char* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

struct RefusedCase {
    const char* name;
    uint32_t n;
};

}  // namespace

TEST(GuardedAllocTest, RefusesZeroAndSizesPastTheLimit) {
    const RefusedCase cases[] = {
        {"zero", 0},
        // n + 16 wrapped to 15 in 32 bits; the zero-fill then wrote 4 GiB.
        {"sum wraps to a small block", 0xFFFFFFFFu},
        {"sum wraps to zero", 0xFFFFFFF0u},
        {"one byte past the limit", static_cast<uint32_t>(kGuardedAllocMaxBytes - kGuardOverheadBytes + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guardedAlloc(c.n, true), nullptr);
        EXPECT_EQ(guardedAlloc(c.n, false), nullptr);
    }
}

TEST(GuardedAllocTest, RefusalIsLogged) {
    kbtest::RecordingLogger logger;
    EXPECT_EQ(guardedAlloc(0xFFFFFFFFu, true), nullptr);
    // The logged size is the unwrapped sum: 4294967295 + 16 = 4294967311.
    const auto lines = logger.matching("ERROR! Alloc refused with size 4294967311");
    EXPECT_EQ(lines.size(), 1u);
}

TEST(GuardedAllocTest, LargestBlockIsHandedOut) {
    // With the overhead added this meets the limit exactly; one byte more is refused in the first
    // test.
    const uint32_t n = static_cast<uint32_t>(kGuardedAllocMaxBytes - kGuardOverheadBytes);
    unsigned char* p = guardedAlloc(n, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(wordAt(p - 8), n);
    EXPECT_EQ(wordAt(p + n), kGuardTail);
    guardedFree(p);
}

TEST(GuardedAllocTest, BlockLayoutAroundTheUserBytes) {
    for (uint32_t n : {1u, 3u, 100u, 4096u}) {
        SCOPED_TRACE(n);
        unsigned char* p = guardedAlloc(n, true);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(wordAt(p - 12), kGuardHead);
        EXPECT_EQ(wordAt(p - 8), n);
        EXPECT_EQ(wordAt(p - 4), kGuardTail);
        EXPECT_EQ(wordAt(p + n), kGuardTail);
        // Equal markers would let a swapped head and tail pass the checks above.
        EXPECT_NE(kGuardHead, kGuardTail);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
        // The whole user area is writable; the sanitizer build catches an
        // overrun into the tail or a free of the wrong address.
        std::memset(p, 0xAB, n);
        guardedFree(p);
    }
}

TEST(GuardedAllocTest, FreeOfNullDoesNothing) { guardedFree(nullptr); }
