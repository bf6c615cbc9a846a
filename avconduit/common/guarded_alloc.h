// Heap blocks with guard words around the caller's bytes.
//
// Block layout (the free works back from the user pointer, so it is fixed):
//   offset 0       head guard word
//   offset 4       user size n
//   offset 8       second guard word
//   offset 12      n user bytes   <- the pointer handed out
//   offset 12 + n  tail guard word (same value as the second guard)
// The guards are only written, never checked: they make an overrun easy to spot
// in a memory dump.
//
// Thread safety: none needed; each call stands alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace RVMediaLibrary {

constexpr uint32_t kGuardHead = 0x5AFEB10C;
constexpr uint32_t kGuardTail = 0xB10CE7D5;
constexpr size_t kGuardOverheadBytes = 16;
// The largest whole block (overhead included) guardedAlloc hands out: the
// media record buffer's limit, 65536 blocks of 4096 bytes. No buffer of the
// library legitimately grows past it, and it keeps a size near 4 GiB from
// wrapping the 32-bit size arithmetic of callers that pass sizes on.
constexpr size_t kGuardedAllocMaxBytes = size_t{65536} * 4096;

// Null for n = 0, for a block above kGuardedAllocMaxBytes, and when the heap
// refuses; zero-fills the user bytes when `zero`.
unsigned char* guardedAlloc(uint32_t n, bool zero);
// Frees a block of guardedAlloc; null does nothing.
void guardedFree(void* p);

}  // namespace RVMediaLibrary
