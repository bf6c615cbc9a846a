/*
 * Keeps packets in a linked list that insert sorts by timestamp and readers consume from the
 * front. Ordering is settled on the way in, so peeking, popping and discarding look at the front
 * packet alone. A full queue is emptied as a whole before the new packet goes in, so insertion
 * succeeds at the cost of the backlog. Methods lock for themselves, so a sequence of calls is not
 * atomic unless the caller serializes it.
 */
#include "avconduit/audio/packet_buffer.h"

#include "keelbase/log.h"

namespace RVAudioEngine {

namespace {
constexpr const char* kTag = "AudioEngine";

// True when `n` belongs before `p`. Timestamps decide; the sequence number
// only orders packets of the same timestamp (an equal one is not older).
bool isOlder(const AudioPacket& n, const AudioPacket& p) {
    if (n.timestamp == p.timestamp) {
        if (n.sequence == p.sequence) return false;
        // The 16-bit difference keeps order across wraparound: with n at 65535 and p at 2 it is 3,
        // so n counts as older.
        return static_cast<uint16_t>(p.sequence - n.sequence) < 0x7fff;
    }
    return static_cast<uint32_t>(p.timestamp - n.timestamp) < 0x7fffffffu;
}
}  // namespace

PacketBuffer::PacketBuffer(uint64_t capacity) : m_capacity(capacity) {}

PacketBuffer::~PacketBuffer() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "jitterBuffer PacketBuffer Flush bufferSize %lu",
                 static_cast<unsigned long>(m_packets.size()));
    m_packets.clear();
}

void PacketBuffer::flushLocked() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "jitterBuffer PacketBuffer Flush bufferSize %lu",
                 static_cast<unsigned long>(m_packets.size()));
    m_packets.clear();
}

void PacketBuffer::Flush() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    flushLocked();
}

bool PacketBuffer::isEmpty() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_packets.empty();
}

// Takes ownership in every case; a refused or duplicate packet is freed on return.
int PacketBuffer::insert(AudioPacketPtr packet) {
    if (!packet || packet->payload.empty()) return kRefused;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    int result = kOk;
    // This runs before the duplicate check, so even a repeated packet empties a full queue and is
    // then stored as its sole entry.
    if (m_packets.size() >= m_capacity) {
        flushLocked();
        result = kFlushed;
    }
    // Scan from the newest: packets nearly always arrive in order, so the
    // place is found at once.
    auto place = m_packets.end();
    while (place != m_packets.begin()) {
        auto before = std::prev(place);
        if (!isOlder(*packet, **before)) break;
        place = before;
    }
    if (place != m_packets.begin() && (*std::prev(place))->timestamp == packet->timestamp)
        return result;  // duplicate: the queued copy stays
    // Reached when the newcomer has the same timestamp but an earlier sequence number. With 960/8
    // queued, 960/7 replaces it, while 960/9 is dropped by the check above.
    if (place != m_packets.end() && (*place)->timestamp == packet->timestamp)
        place = m_packets.erase(place);
    m_packets.insert(place, std::move(packet));
    return result;
}

// Emptiness is tested before the pointer, so a null out on an empty queue yields kEmpty.
int PacketBuffer::frontTimestamp(uint32_t* out) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_packets.empty()) return kEmpty;
    if (!out) return kNullOut;
    *out = static_cast<uint32_t>(m_packets.front()->timestamp);
    return kOk;
}

AudioPacketPtr PacketBuffer::popFront() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_packets.empty()) return nullptr;
    AudioPacketPtr p = std::move(m_packets.front());
    m_packets.pop_front();
    return p;
}

// The queue keeps ownership, so the pointer is valid only until that packet is removed.
const AudioPacket* PacketBuffer::peekFront() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_packets.empty() ? nullptr : m_packets.front().get();
}

int PacketBuffer::dropFront() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_packets.empty()) return kEmpty;
    m_packets.pop_front();
    return kOk;
}

int PacketBuffer::DiscardOldPackets(uint32_t limit, uint32_t horizon) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    while (!m_packets.empty()) {
        const uint32_t t = static_cast<uint32_t>(m_packets.front()->timestamp);
        // Removal continues while limit - horizon < t < limit. With limit 1000 and horizon 300,
        // 800 is dropped but 700 ends the loop; horizon 0 lifts the lower bound.
        if (t == limit || t >= limit || (horizon != 0 && t <= limit - horizon)) break;
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO,
                     "jitterBuffer PacketBuffer DiscardOldPackets bufferSize %lu",
                     static_cast<unsigned long>(m_packets.size()));
        m_packets.pop_front();
    }
    return kOk;
}

int PacketBuffer::discardAllOlder(uint32_t limit) {
    return DiscardOldPackets(limit, 0);
}

size_t PacketBuffer::packetCount() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_packets.size();
}

// Assumes every packet holds the same number of samples.
size_t PacketBuffer::sampleCount(size_t samplesPerPacket) const {
    return packetCount() * samplesPerPacket;
}

void PacketBuffer::addWaitingTime(int ms) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (auto& p : m_packets) p->waitingTimeMs += ms;
}

void PacketBuffer::getStats(size_t* count, size_t* capacity) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (count) *count = m_packets.size();
    if (capacity) *capacity = m_capacity;
}

}  // namespace RVAudioEngine
