// The messages between an extra-channel engine (RUDPEngineEx) and the channel
// server that relays between the members of a channel.
//
// Control, ENet channel 0, little-endian:
//   client -> server  Join        u8 1 | u64 uid | u16 length | channel
//   server -> client  Joined      u8 2                     (link up; again after a relink)
//                     MemberIn    u8 3 | u64 uid           (another member joined)
//                     MemberOut   u8 4 | u64 uid           (another member left)
//                     Event       u8 5 | i32 type | bytes  (a transport event: 2, 3, 7, 8)
//                     ExtEvent    u8 6 | i32 type | i32 value | bytes
// Data, ENet channel 1:
//   client -> server  the packet as it is
//   server -> client  u64 sender uid | the packet
// The server stamps the sender's uid from its join, never from the packet, so
// a member cannot speak for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rudp {
namespace chan {

constexpr uint8_t kJoin = 1;
constexpr uint8_t kJoined = 2;
constexpr uint8_t kMemberIn = 3;
constexpr uint8_t kMemberOut = 4;
constexpr uint8_t kEvent = 5;
constexpr uint8_t kExtEvent = 6;

constexpr uint8_t kControlChannel = 0;
constexpr uint8_t kDataChannel = 1;
constexpr size_t kChannels = 2;
constexpr size_t kMaxChannelName = 1024;
constexpr size_t kSenderBytes = 8;

inline void putU16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
inline void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void putU64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline uint64_t getLe(const uint8_t* p, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

inline std::string encodeJoin(uint64_t uid, const std::string& channel) {
    std::string out(1, static_cast<char>(kJoin));
    putU64(out, uid);
    putU16(out, static_cast<uint16_t>(channel.size()));
    out += channel;
    return out;
}

// False for anything but a whole join with a name of at most kMaxChannelName bytes.
inline bool decodeJoin(const uint8_t* data, size_t size, uint64_t* uid, std::string* channel) {
    if (size < 11 || data[0] != kJoin) return false;
    const size_t length = static_cast<size_t>(getLe(data + 9, 2));
    if (length > kMaxChannelName || size != 11 + length) return false;
    *uid = getLe(data + 1, 8);
    channel->assign(reinterpret_cast<const char*>(data + 11), length);
    return true;
}

inline std::string encodeMember(uint8_t kind, uint64_t uid) {
    std::string out(1, static_cast<char>(kind));
    putU64(out, uid);
    return out;
}

inline std::string encodeEvent(int32_t type, const std::string& bytes) {
    std::string out(1, static_cast<char>(kEvent));
    putU32(out, static_cast<uint32_t>(type));
    return out + bytes;
}

inline std::string encodeExtEvent(int32_t type, int32_t value, const std::string& bytes) {
    std::string out(1, static_cast<char>(kExtEvent));
    putU32(out, static_cast<uint32_t>(type));
    putU32(out, static_cast<uint32_t>(value));
    return out + bytes;
}

}  // namespace chan
}  // namespace rudp
