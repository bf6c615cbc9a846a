// A transport engine that keeps every packet the streams send, for the send
// path, pull stream and stand-in tests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "avconduit/transport/trans_engine_interface.h"

namespace transtest {

// Streams may send from their own thread while the test looks on, so the packet list is reached
// only under the lock. The public counters are written under it but read without it; read them
// when no start or stop is running.
class RecordingEngine : public RVMediaLibrary::IMTransEngine {
public:
    struct Sent {
        uint32_t type;
        std::string bytes;
    };

    int send(uint32_t type, const void* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copies the bytes, so the caller may reuse or free its buffer after the return.
        m_sent.push_back({type, std::string(static_cast<const char*>(data), length)});
        m_cond.notify_all();
        return length;
    }
    bool start(bool client, const RVMediaLibrary::MIETransferConfig& config) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++starts;
        lastClient = client;
        lastChannel = config.channel;
        return true;
    }
    bool stop() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++stops;
        return true;
    }

    // Returns a copy: take it once into a local when several checks must see the same state.
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    // Waits (at most 5 s) until `count` packets were sent.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition looks at the total since construction, so packets sent before the call
        // count too; a timeout returns false.
        return m_cond.wait_for(lock, std::chrono::seconds(5), [&] { return m_sent.size() >= count; });
    }

    int starts = 0;
    int stops = 0;
    bool lastClient = false;
    std::string lastChannel;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Sent> m_sent;
};

inline uint32_t u32At(const std::string& bytes, size_t offset) {
    uint32_t v = 0;
    // Gives 0 when fewer than four bytes remain, the same as for a stored zero, so check the size
    // where that matters.
    if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

}  // namespace transtest
