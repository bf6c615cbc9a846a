// The jitter buffer's queue of received audio packets, oldest (smallest
// media timestamp) at the front.
//
// Threads: every operation that changes the list takes m_lock (recursive, as
// Flush and insert call each other's parts); the jitter buffer additionally
// serializes its receive and render paths with its own lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace RVAudioEngine {

struct AudioPacket {
    std::vector<uint8_t> payload;  // copy of the Opus packet
    uint64_t timestamp = 0;        // media clock of the jitter buffer
    uint64_t headTimestamp = 0;    // the sender's pts (kept, not used)
    uint64_t arrivalMs = 0;
    uint32_t sequence = 0;
    uint32_t codecType = 0;        // kept, not used
    int32_t waitingTimeMs = 0;
};
using AudioPacketPtr = std::unique_ptr<AudioPacket>;

class PacketBuffer {
public:
    enum Result { kOk = 0, kFlushed = 1, kEmpty = 3, kRefused = 4, kNullOut = 5 };

    explicit PacketBuffer(uint64_t capacity);
    virtual ~PacketBuffer();
    virtual void Flush();
    virtual bool isEmpty();
    // 0 inserted, 1 inserted after flushing a full queue, 4 refused.
    // A duplicate (same timestamp as its neighbour before) is dropped and
    // the flush result still returned.
    virtual int insert(AudioPacketPtr packet);
    virtual int frontTimestamp(uint32_t* out);
    virtual AudioPacketPtr popFront();
    virtual const AudioPacket* peekFront();
    virtual int dropFront();
    virtual int DiscardOldPackets(uint32_t limit, uint32_t horizon);
    virtual int discardAllOlder(uint32_t limit);
    virtual size_t packetCount() const;
    virtual size_t sampleCount(size_t samplesPerPacket) const;
    virtual void addWaitingTime(int ms);
    virtual void getStats(size_t* count, size_t* capacity) const;

private:
    void flushLocked();

    const uint64_t m_capacity;
    std::list<AudioPacketPtr> m_packets;
    mutable std::recursive_mutex m_lock;
};

}  // namespace RVAudioEngine
