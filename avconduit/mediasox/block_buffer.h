// The growable byte area every mediaSox record is written into.
//
// No lock: one thread at a time uses a buffer; a long-lived buffer (a reply or
// packet-head buffer) is guarded by its owner's lock.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace rvtransfer {
namespace mediaSox {

struct default_block_allocator_malloc_free {
    static void* ordered_malloc(size_t bytes) { return std::malloc(bytes); }
    static void ordered_free(void* block) { std::free(block); }
};

// Grows in whole blocks of kBlockSize bytes, exactly as many as the bytes in
// use need (no doubling), and refuses to grow past kMaxBlocks blocks.
template <class Allocator, size_t kBlockSize, size_t kMaxBlocks>
class BasicBlockBuffer {
public:
    static constexpr size_t kBlockBytes = kBlockSize;
    static constexpr size_t kLimitBlocks = kMaxBlocks;
    static constexpr size_t kLimitBytes = kBlockSize * kMaxBlocks;

    BasicBlockBuffer() = default;
    virtual ~BasicBlockBuffer() {
        if (m_data) Allocator::ordered_free(m_data);
    }
    BasicBlockBuffer(const BasicBlockBuffer&) = delete;
    BasicBlockBuffer& operator=(const BasicBlockBuffer&) = delete;

    char* data() { return m_data; }
    const char* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_blocks; }  // in blocks

    // Makes room for n more bytes after the bytes in use. A refusal (limit or
    // allocation failure) leaves the buffer as it was.
    __attribute__((noinline)) bool increase_capacity(size_t n) {
        const size_t room = m_blocks * kBlockSize - m_size;
        if (room >= n) return true;
        // Checked before adding, so a huge n cannot wrap the total.
        if (n > kLimitBytes - m_size) return false;
        const size_t blocks = (m_size + n + kBlockSize - 1) / kBlockSize;
        char* grown = static_cast<char*>(Allocator::ordered_malloc(blocks * kBlockSize));
        if (!grown) return false;
        if (m_data) {
            if (m_size > 0) std::memcpy(grown, m_data, m_size);
            Allocator::ordered_free(m_data);
        }
        m_data = grown;
        m_blocks = blocks;
        return true;
    }

    // The common case (room in the current blocks) stays small enough to
    // inline into every field write; growth is out of line.
    bool append(const void* bytes, size_t n) {
        if (__builtin_expect(m_blocks * kBlockSize - m_size < n, 0)) {
            if (!increase_capacity(n)) return false;
        }
        if (n > 0) std::memcpy(m_data + m_size, bytes, n);
        m_size += n;
        return true;
    }

    bool appendZeros(size_t n) {
        if (!increase_capacity(n)) return false;
        if (n > 0) std::memset(m_data + m_size, 0, n);
        m_size += n;
        return true;
    }

    // Sets the length back to reuse the area; a longer length is refused,
    // since the bytes past the current length were never written.
    bool resize(size_t n) {
        if (n > m_size) return false;
        m_size = n;
        return true;
    }

private:
    char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_blocks = 0;
};

typedef BasicBlockBuffer<default_block_allocator_malloc_free, 4096, 65536> BlockBuffer;

}  // namespace mediaSox
}  // namespace rvtransfer
