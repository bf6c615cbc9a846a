// Deterministic test messages for the rudp tests, the peer program and the
// benchmark: message `seq` of sender thread `thread` has a size from a fixed
// schedule (1 byte up to 2 MiB) and bytes from a seeded generator, so the
// receiving process rebuilds it and compares byte for byte, in order per thread.
//
// Messages of 12 bytes or more begin with u32 thread, u32 seq, u32 size (host
// order); shorter ones carry the thread in their first byte's low two bits.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace rudptest {

constexpr size_t kTwoMiB = 2u << 20;

inline uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The schedule: a few 1-byte and 2 MiB messages, some up to 64 KiB, most small.
inline size_t messageSize(uint32_t seed, uint32_t thread, uint32_t seq) {
    if (seq % 1500 == 7) return kTwoMiB;
    if (seq % 50 == 3) return 1;
    uint64_t state = (uint64_t{seed} << 40) ^ (uint64_t{thread} << 32) ^ seq ^ 0x5151;
    const uint64_t r = splitmix(state);
    if (seq % 10 == 1) return 12 + r % (64 * 1024 - 12);
    return 12 + r % 2036;
}

inline std::vector<char> makeMessage(uint32_t seed, uint32_t thread, uint32_t seq, size_t size) {
    std::vector<char> out(size);
    uint64_t state = (uint64_t{seed} << 40) ^ (uint64_t{thread} << 32) ^ seq;
    size_t pos = 0;
    while (pos < size) {
        const uint64_t word = splitmix(state);
        const size_t n = std::min<size_t>(8, size - pos);
        std::memcpy(out.data() + pos, &word, n);
        pos += n;
    }
    if (size >= 12) {
        const uint32_t head[3] = {thread, seq, static_cast<uint32_t>(size)};
        std::memcpy(out.data(), head, sizeof head);
    } else {
        out[0] = static_cast<char>((static_cast<uint8_t>(out[0]) & 0xFC) | (thread & 3));
    }
    return out;
}

inline std::vector<char> makeMessage(uint32_t seed, uint32_t thread, uint32_t seq) {
    return makeMessage(seed, thread, seq, messageSize(seed, thread, seq));
}

// Checks received messages against the schedule (or, with a fixed size, the
// same messages all of that size): whole, byte-identical and in order per
// sender thread. Called on the receiving link's thread; the results are read
// from others, so m_mutex guards them.
class Verifier {
public:
    Verifier(uint32_t seed, uint32_t threads, uint32_t perThread, size_t fixedSize = 0)
        : m_seed(seed), m_perThread(perThread), m_fixedSize(fixedSize), m_next(threads, 0) {}

    void onMessage(const char* data, int length) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (length <= 0) return fail("empty message");
        uint32_t thread = 0;
        if (length >= 12)
            std::memcpy(&thread, data, 4);
        else
            thread = static_cast<uint8_t>(data[0]) & 3;
        if (thread >= m_next.size()) return fail("unknown sender thread " + std::to_string(thread));
        const uint32_t seq = m_next[thread];
        if (seq >= m_perThread) return fail("more messages than sent from thread " + std::to_string(thread));
        const std::vector<char> expected = make(thread, seq);
        if (expected.size() != static_cast<size_t>(length) || std::memcmp(expected.data(), data, expected.size()) != 0) {
            // A link that ends loses the messages in flight, and the next
            // one arrives whole in their place: that is a loss, not a
            // message cut short or altered.
            const uint32_t later = laterMatch(thread, seq, data, static_cast<size_t>(length));
            if (later != 0)
                return fail("thread " + std::to_string(thread) + " " +
                            (later == seq + 1 ? "message " + std::to_string(seq)
                                              : "messages " + std::to_string(seq) + " to " + std::to_string(later - 1)) +
                            " lost: message " + std::to_string(later) + " came whole in their place");
            return fail("thread " + std::to_string(thread) + " message " + std::to_string(seq) + ": got " +
                        std::to_string(length) + " bytes, expected " + std::to_string(expected.size()) +
                        (expected.size() == static_cast<size_t>(length) ? " (content differs)" : ""));
        }
        ++m_next[thread];
        ++m_received;
        m_bytes += static_cast<uint64_t>(length);
    }
    bool complete() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (uint32_t n : m_next)
            if (n != m_perThread) return false;
        return true;
    }
    uint64_t received() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    uint64_t bytes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    std::string firstError() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error;
    }

private:
    void fail(const std::string& what) {
        if (m_error.empty()) m_error = what;
    }
    std::vector<char> make(uint32_t thread, uint32_t seq) const {
        return m_fixedSize != 0 ? makeMessage(m_seed, thread, seq, m_fixedSize) : makeMessage(m_seed, thread, seq);
    }
    // The sequence number of a later message of the thread that `data` is
    // whole and unaltered, 0 if none.
    uint32_t laterMatch(uint32_t thread, uint32_t seq, const char* data, size_t length) const {
        const auto matches = [&](uint32_t later) {
            const std::vector<char> m = make(thread, later);
            return m.size() == length && std::memcmp(m.data(), data, length) == 0;
        };
        if (length >= 12) {
            uint32_t head[2] = {0, 0};
            std::memcpy(head, data, sizeof head);
            return head[1] > seq && head[1] < m_perThread && matches(head[1]) ? head[1] : 0;
        }
        for (uint32_t later = seq + 1; later < m_perThread; ++later)
            if ((m_fixedSize != 0 ? m_fixedSize : messageSize(m_seed, thread, later)) == length && matches(later))
                return later;
        return 0;
    }
    const uint32_t m_seed;
    const uint32_t m_perThread;
    const size_t m_fixedSize;
    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_next;
    uint64_t m_received = 0;
    uint64_t m_bytes = 0;
    std::string m_error;
};

}  // namespace rudptest
