// The record base of mediaSox and the field operators records are written
// with: `p << a << b` writes fields in declaration order, `up >> a >> b` reads
// them back in the same order.
//
// Encoding: bool 1 byte (written 0 or 1, read non-zero as true); integers
// little-endian at their width; std::string a 16-bit count and the bytes; a
// list a 32-bit count and the items; a map a 32-bit count and key/value pairs
// in ascending key order; a nested record its fields inline.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "avconduit/mediasox/pack.h"

namespace rvtransfer {
namespace mediaSox {

class Marshallable {
public:
    // Slot order is part of what the library's records look like to code
    // that holds them through this base.
    virtual void marshal(Pack& p) const = 0;
    virtual void unmarshal(Unpack& up) = 0;
    virtual ~Marshallable();
    virtual std::ostream& trace(std::ostream& os) const;
};

inline Pack& operator<<(Pack& p, bool v) { return p.push_uint8(v ? 1 : 0); }
inline Pack& operator<<(Pack& p, uint8_t v) { return p.push_uint8(v); }
inline Pack& operator<<(Pack& p, uint16_t v) { return p.push_uint16(v); }
inline Pack& operator<<(Pack& p, uint32_t v) { return p.push_uint32(v); }
inline Pack& operator<<(Pack& p, int32_t v) { return p.push_uint32(static_cast<uint32_t>(v)); }
inline Pack& operator<<(Pack& p, uint64_t v) { return p.push_uint64(v); }
inline Pack& operator<<(Pack& p, int64_t v) { return p.push_uint64(static_cast<uint64_t>(v)); }
inline Pack& operator<<(Pack& p, const std::string& v) { return p.push_varstr(v); }
inline Pack& operator<<(Pack& p, const Marshallable& v) {
    v.marshal(p);
    return p;
}

template <class T>
Pack& operator<<(Pack& p, const std::vector<T>& items) {
    p.push_uint32(static_cast<uint32_t>(items.size()));
    for (const T& item : items) p << item;
    return p;
}

template <class K, class V>
Pack& operator<<(Pack& p, const std::map<K, V>& entries) {
    p.push_uint32(static_cast<uint32_t>(entries.size()));
    for (const auto& entry : entries) p << entry.first << entry.second;
    return p;
}

inline Unpack& operator>>(Unpack& up, bool& v) {
    v = up.pop_uint8() != 0;
    return up;
}
inline Unpack& operator>>(Unpack& up, uint8_t& v) {
    v = up.pop_uint8();
    return up;
}
inline Unpack& operator>>(Unpack& up, uint16_t& v) {
    v = up.pop_uint16();
    return up;
}
inline Unpack& operator>>(Unpack& up, uint32_t& v) {
    v = up.pop_uint32();
    return up;
}
inline Unpack& operator>>(Unpack& up, int32_t& v) {
    v = static_cast<int32_t>(up.pop_uint32());
    return up;
}
inline Unpack& operator>>(Unpack& up, uint64_t& v) {
    v = up.pop_uint64();
    return up;
}
inline Unpack& operator>>(Unpack& up, int64_t& v) {
    v = static_cast<int64_t>(up.pop_uint64());
    return up;
}
inline Unpack& operator>>(Unpack& up, std::string& v) {
    up.pop_varstr(v);
    return up;
}
inline Unpack& operator>>(Unpack& up, Marshallable& v) {
    v.unmarshal(up);
    return up;
}

// Items are appended one by one as they are read, never reserved from the
// count: the count is the sender's word, and every item takes at least one
// byte, so a forged count ends at the first short read. An item that was read
// only in part is appended too, and the list ends there.
template <class T>
Unpack& operator>>(Unpack& up, std::vector<T>& items) {
    if (up.size() < 4) {
        up.setError();
        return up;
    }
    const uint32_t count = up.pop_uint32();
    for (uint32_t i = 0; i < count; ++i) {
        T item{};
        up >> item;
        items.push_back(std::move(item));
        if (up.error()) break;
    }
    return up;
}

// A repeated key keeps its first value. Bounded like the lists above.
template <class K, class V>
Unpack& operator>>(Unpack& up, std::map<K, V>& entries) {
    if (up.size() < 4) {
        up.setError();
        return up;
    }
    const uint32_t count = up.pop_uint32();
    for (uint32_t i = 0; i < count; ++i) {
        K key{};
        V value{};
        up >> key >> value;
        entries.emplace(key, std::move(value));
        if (up.error()) break;
    }
    return up;
}

}  // namespace mediaSox
}  // namespace rvtransfer
