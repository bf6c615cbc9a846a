// The control messages of a link (ENet channel 0): the join that proves the
// token and its acknowledgement. Data messages travel on channel 1 as they are.
//
// Join, big-endian:  u8 kind 1 | u8 version 1 | nonce[16] | i64 appId |
//                    u8 channel length | channel | u8 uid length | uid | proof[32]
// proof = HMAC-SHA256(key = token, nonce | appId | channel length | channel |
//                     uid length | uid); the token itself never travels.
// Join ack:          u8 kind 2 | nonce[16] of the join it accepts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rudp {

constexpr uint8_t kControlJoin = 1;
constexpr uint8_t kControlJoinAck = 2;
constexpr uint8_t kJoinVersion = 1;
constexpr size_t kNonceBytes = 16;
constexpr size_t kProofBytes = 32;
constexpr size_t kMaxJoinField = 255;  // channel and uid, bytes each
constexpr size_t kMaxControlBytes = 2 + kNonceBytes + 8 + 2 * (1 + kMaxJoinField) + kProofBytes;

// ENet disconnect data: why a link was closed on purpose.
constexpr uint32_t kDisconnectLeave = 0x4C454156;    // the peer left the channel
constexpr uint32_t kDisconnectRefused = 0x52454655;  // the join was refused
constexpr uint32_t kDisconnectReplaced = 0x5245504C; // a newer join took the place

using Nonce = std::array<uint8_t, kNonceBytes>;
using Proof = std::array<uint8_t, kProofBytes>;

struct JoinRequest {
    Nonce nonce{};
    int64_t appId = 0;
    std::string channel;
    std::string uid;
    Proof proof{};
};

enum class ControlKind { Join, JoinAck };

// A parsed control message; `error` names why parsing failed (empty on success).
struct ControlMessage {
    ControlKind kind = ControlKind::Join;
    JoinRequest join;  // Join
    Nonce ackNonce{};  // JoinAck
};

enum class ParseResult { Ok, Empty, TooLong, UnknownKind, BadVersion, Truncated, TrailingBytes };
const char* parseResultText(ParseResult result);

// Strict reader: every length is checked before it is read, the whole input
// must be used, and fields never exceed kMaxJoinField.
ParseResult parseControl(const uint8_t* data, size_t size, ControlMessage* out);

Proof computeProof(const std::string& token, const Nonce& nonce, int64_t appId, const std::string& channel,
                   const std::string& uid);
// Constant-time comparison of a received proof against the expected one.
bool proofMatches(const Proof& expected, const Proof& received);

// Fails (empty result) when channel or uid is longer than kMaxJoinField.
std::vector<uint8_t> encodeJoin(const JoinRequest& join);
std::vector<uint8_t> encodeJoinAck(const Nonce& nonce);

Nonce randomNonce();

}  // namespace rudp
