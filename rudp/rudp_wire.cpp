/*
 * Encodes and decodes the two control messages of a link and computes the proof that a join
 * carries. encodeJoin and computeProof both build their bytes through proofInput, so the bytes
 * sent and the bytes proved share one layout. parseControl walks received bytes with Reader in
 * that same order and fills the caller's message only when the whole input fits. The proof covers
 * the nonce and the other fields, so a sender must settle those before computing it. Nothing here
 * keeps state between calls.
 */
#include "rudp/rudp_wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace rudp {

namespace {

// Most significant byte first: 0x0102 goes out as six zero bytes, then 01 02. Reader::u64 undoes
// it.
void putU64(std::vector<uint8_t>& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length prefix keeps neighbouring fields apart under the proof: channel "ab" with uid "c"
// gives 02 61 62 01 63, while "a" with "bc" gives 01 61 02 62 63.
void putField(std::vector<uint8_t>& out, const std::string& text) {
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// The bytes the proof covers; the join carries them in the same order.
std::vector<uint8_t> proofInput(const Nonce& nonce, int64_t appId, const std::string& channel,
                                const std::string& uid) {
    std::vector<uint8_t> out(nonce.begin(), nonce.end());
    // The cast keeps the bit pattern, so -1 travels as eight ff bytes and the cast back in
    // parseControl restores it.
    putU64(out, static_cast<uint64_t>(appId));
    putField(out, channel);
    putField(out, uid);
    return out;
}

// Bounds-checked cursor over received bytes.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool bytes(uint8_t* out, size_t n) {
        // m_pos never passes m_size, so this subtraction cannot wrap. A failed read leaves both
        // the cursor and `out` untouched.
        if (m_size - m_pos < n) return false;
        std::memcpy(out, m_data + m_pos, n);
        m_pos += n;
        return true;
    }
    bool u8(uint8_t* out) { return bytes(out, 1); }
    bool u64(uint64_t* out) {
        uint8_t b[8];
        if (!bytes(b, 8)) return false;
        uint64_t v = 0;
        for (uint8_t x : b) v = (v << 8) | x;
        *out = v;
        return true;
    }
    bool field(std::string* out) {
        uint8_t length = 0;
        // When the text is cut short, the length byte is already consumed. parseControl gives up
        // on the first failure, so nothing rewinds.
        if (!u8(&length) || m_size - m_pos < length) return false;
        out->assign(reinterpret_cast<const char*>(m_data + m_pos), length);
        m_pos += length;
        return true;
    }
    bool atEnd() const { return m_pos == m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

}  // namespace

const char* parseResultText(ParseResult result) {
    switch (result) {
    case ParseResult::Ok: return "ok";
    case ParseResult::Empty: return "empty";
    case ParseResult::TooLong: return "too long";
    case ParseResult::UnknownKind: return "unknown kind";
    case ParseResult::BadVersion: return "bad version";
    case ParseResult::Truncated: return "truncated";
    case ParseResult::TrailingBytes: return "trailing bytes";
    }
    return "?";
}

// `out` is written only on the Ok paths, so a failed parse leaves the caller's message as it was.
// On success only the member that belongs to the kind is set; the other keeps its earlier value.
ParseResult parseControl(const uint8_t* data, size_t size, ControlMessage* out) {
    if (size == 0) return ParseResult::Empty;
    // The limit is 2 + 16 + 8 + 2 * 256 + 32 = 570 bytes, a join with both fields full.
    if (size > kMaxControlBytes) return ParseResult::TooLong;
    Reader in(data, size);
    uint8_t kind = 0;
    in.u8(&kind);
    if (kind == kControlJoin) {
        uint8_t version = 0;
        if (!in.u8(&version)) return ParseResult::Truncated;
        // Tested before the rest is read, so another version reports BadVersion whatever its
        // length.
        if (version != kJoinVersion) return ParseResult::BadVersion;
        JoinRequest join;
        uint64_t appId = 0;
        // The chain runs left to right and stops at the first short read, so the order of the
        // operands is the wire order.
        if (!in.bytes(join.nonce.data(), join.nonce.size()) || !in.u64(&appId) || !in.field(&join.channel) ||
            !in.field(&join.uid) || !in.bytes(join.proof.data(), join.proof.size()))
            return ParseResult::Truncated;
        if (!in.atEnd()) return ParseResult::TrailingBytes;
        join.appId = static_cast<int64_t>(appId);
        out->kind = ControlKind::Join;
        out->join = std::move(join);
        return ParseResult::Ok;
    }
    if (kind == kControlJoinAck) {
        Nonce nonce{};
        if (!in.bytes(nonce.data(), nonce.size())) return ParseResult::Truncated;
        if (!in.atEnd()) return ParseResult::TrailingBytes;
        out->kind = ControlKind::JoinAck;
        out->ackNonce = nonce;
        return ParseResult::Ok;
    }
    return ParseResult::UnknownKind;
}

Proof computeProof(const std::string& token, const Nonce& nonce, int64_t appId, const std::string& channel,
                   const std::string& uid) {
    const std::vector<uint8_t> input = proofInput(nonce, appId, channel, uid);
    Proof proof{};
    unsigned int length = 0;
    // An empty key is still a key to HMAC; OpenSSL wants a non-null pointer.
    static const unsigned char kEmpty = 0;
    const void* key = token.empty() ? &kEmpty : static_cast<const void*>(token.data());
    if (!HMAC(EVP_sha256(), key, static_cast<int>(token.size()), input.data(), input.size(), proof.data(),
              &length) ||
        length != proof.size())
        proof.fill(0);
    return proof;
}

bool proofMatches(const Proof& expected, const Proof& received) {
    return CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

std::vector<uint8_t> encodeJoin(const JoinRequest& join) {
    // A longer field would not fit its one-byte length. An empty result cannot be mistaken for a
    // message, since even a join with empty fields takes 60 bytes.
    if (join.channel.size() > kMaxJoinField || join.uid.size() > kMaxJoinField) return {};
    std::vector<uint8_t> out{kControlJoin, kJoinVersion};
    const std::vector<uint8_t> covered = proofInput(join.nonce, join.appId, join.channel, join.uid);
    out.insert(out.end(), covered.begin(), covered.end());
    // The proof goes out as the caller stored it; nothing here computes or checks it.
    out.insert(out.end(), join.proof.begin(), join.proof.end());
    return out;
}

std::vector<uint8_t> encodeJoinAck(const Nonce& nonce) {
    std::vector<uint8_t> out{kControlJoinAck};
    out.insert(out.end(), nonce.begin(), nonce.end());
    return out;
}

Nonce randomNonce() {
    Nonce nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        // Only uniqueness matters to the listener's replay check; fall back to
        // the system's random device rather than fail the join.
        std::random_device device;
        for (auto& b : nonce) b = static_cast<uint8_t>(device());
    }
    return nonce;
}

}  // namespace rudp
