// The mediaSox writer and reader: little-endian integers, texts with a 16-bit
// (or 32-bit) byte count, no tags and no padding.
//
// Neither fails loudly: a refused write or a short read sets the object's
// error flag, and the caller looks only at that flag once the record is done.
// No lock: one thread at a time uses a Pack or an Unpack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "avconduit/mediasox/block_buffer.h"

namespace rvtransfer {
namespace mediaSox {

namespace detail {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline uint16_t littleEndian(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t littleEndian(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t littleEndian(uint64_t v) { return __builtin_bswap64(v); }
#else
inline uint16_t littleEndian(uint16_t v) { return v; }
inline uint32_t littleEndian(uint32_t v) { return v; }
inline uint64_t littleEndian(uint64_t v) { return v; }
#endif
inline uint8_t littleEndian(uint8_t v) { return v; }

}  // namespace detail

// Appends to a BlockBuffer it does not own. Its own output starts at the
// buffer's length when it was made (plus the reserve).
class Pack {
public:
    static constexpr size_t kMaxVarstr = 0xFFFF;
    static constexpr uint64_t kMaxVarstr32 = 0xFFFFFFFFull;

    explicit Pack(BlockBuffer& buffer, size_t reserve = 0)
        : m_buffer(buffer), m_offset(buffer.size() + reserve) {
        if (!m_buffer.appendZeros(reserve)) m_error = true;
    }
    virtual ~Pack() = default;
    Pack(const Pack&) = delete;
    Pack& operator=(const Pack&) = delete;

    Pack& push_uint8(uint8_t v) { return pushFixed(v); }
    Pack& push_uint16(uint16_t v) { return pushFixed(v); }
    Pack& push_uint32(uint32_t v) { return pushFixed(v); }
    Pack& push_uint64(uint64_t v) { return pushFixed(v); }

    Pack& push_bytes(const void* bytes, size_t n) {
        if (n > 0 && !m_buffer.append(bytes, n)) m_error = true;
        return *this;
    }

    // A text over 65535 bytes cannot be counted in 16 bits: it is written as
    // an empty text and the record is marked broken.
    Pack& push_varstr(const void* bytes, size_t n) {
        if (n > kMaxVarstr) {
            m_error = true;
            n = 0;
        }
        push_uint16(static_cast<uint16_t>(n));
        return push_bytes(bytes, n);
    }
    Pack& push_varstr(const std::string& text) { return push_varstr(text.data(), text.size()); }

    Pack& push_varstr32(const void* bytes, size_t n) {
        if (static_cast<uint64_t>(n) > kMaxVarstr32) {
            m_error = true;
            n = 0;
        }
        push_uint32(static_cast<uint32_t>(n));
        return push_bytes(bytes, n);
    }
    Pack& push_varstr32(const std::string& text) { return push_varstr32(text.data(), text.size()); }

    // Valid until the buffer is written again or destroyed.
    const char* data() const { return m_buffer.data() ? m_buffer.data() + m_offset : nullptr; }
    // 0 when a refused reserve left the buffer shorter than the start offset.
    size_t size() const { return m_buffer.size() > m_offset ? m_buffer.size() - m_offset : 0; }
    bool error() const { return m_error; }
    void setError() { m_error = true; }

private:
    template <class T>
    Pack& pushFixed(T v) {
        const T le = detail::littleEndian(v);
        // A refused growth skips this one value; later values are still tried.
        if (__builtin_expect(!m_buffer.append(&le, sizeof(le)), 0)) m_error = true;
        return *this;
    }

    BlockBuffer& m_buffer;
    size_t m_offset;
    bool m_error = false;
};

// Reads from borrowed bytes; nothing is copied until a text is taken.
class Unpack {
public:
    Unpack(const void* data, size_t size) : m_cursor(static_cast<const char*>(data)), m_size(size) {}
    virtual ~Unpack() = default;
    Unpack(const Unpack&) = delete;
    Unpack& operator=(const Unpack&) = delete;

    uint8_t pop_uint8() { return popFixed<uint8_t>(); }
    uint16_t pop_uint16() { return popFixed<uint16_t>(); }
    uint32_t pop_uint32() { return popFixed<uint32_t>(); }
    uint64_t pop_uint64() { return popFixed<uint64_t>(); }

    void pop_varstr(std::string& text) { popText(pop_uint16(), text); }
    void pop_varstr32(std::string& text) { popText(pop_uint32(), text); }

    const char* data() const { return m_cursor; }
    size_t size() const { return m_size; }  // bytes remaining
    bool error() const { return m_error; }
    void setError() { m_error = true; }

private:
    // A short read yields 0 and consumes nothing, so a narrower read that
    // follows may still succeed.
    template <class T>
    T popFixed() {
        if (__builtin_expect(m_size < sizeof(T), 0)) {
            m_error = true;
            return 0;
        }
        T v;
        std::memcpy(&v, m_cursor, sizeof(T));
        m_cursor += sizeof(T);
        m_size -= sizeof(T);
        return detail::littleEndian(v);
    }

    // The count comes from the payload: it is bounded by the bytes present
    // before anything is copied, so a forged count cannot make us allocate.
    void popText(size_t count, std::string& text) {
        if (count > m_size) {
            m_error = true;
            count = m_size;
        }
        text.assign(m_cursor, count);
        m_cursor += count;
        m_size -= count;
    }

    const char* m_cursor;
    size_t m_size;
    bool m_error = false;
};

}  // namespace mediaSox
}  // namespace rvtransfer
