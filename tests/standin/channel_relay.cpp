/*
 * A single thread runs an ENet host and passes data packets between members of the same named
 * channel. Public calls that send something queue a closure with post(), and run() executes the
 * queue, services ENet events and then publishes a copy of the member table on each pass. That way
 * ENet and m_members are touched by one thread, and the mutex covers just the queue, settings,
 * counters and copy. Loss and reordering act in forward() alone, so control messages and injected
 * data bypass them.
 */
#include "standin/channel_relay.h"

#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "rudp/channel_wire.h"

namespace vlstandin {

using namespace rudp::chan;

// The added 1 gives seed 0 a state of 1; a xorshift generator whose state is 0 would return 0
// forever.
ChannelRelay::ChannelRelay(uint32_t seed) : m_rng(seed * 0x9E3779B97F4A7C15ull + 1) {
    // A function-local static runs enet_initialize once per process, however many relays are made.
    static const int initialised = enet_initialize();
    (void)initialised;
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    // Port 0 lets the system choose a free port, which is read back from the host below.
    address.port = 0;
    m_host = enet_host_create(&address, 64, kChannels, 0, 0);
    if (m_host == nullptr) {
        std::fprintf(stderr, "ChannelRelay: cannot bind\n");
        return;
    }
    // The extra-channel engine checks every datagram's CRC32; so must we.
    m_host->checksum = enet_crc32;
    m_port = m_host->address.port;
    // Started last, since run() uses m_host and its checksum setting at once. If binding failed
    // there is no thread and the port stays 0.
    m_thread = std::thread([this] { run(); });
}

// The thread must be joined before the host it services is destroyed. Commands still queued may be
// dropped unrun.
ChannelRelay::~ChannelRelay() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_host) enet_host_destroy(m_host);
}

std::string ChannelRelay::serverText() const { return "127.0.0.1:" + std::to_string(m_port); }

void ChannelRelay::setLossPercent(double percent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lossPercent = percent;
}

void ChannelRelay::setReorderPercent(double percent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reorderPercent = percent;
}

// Sends the event message only; the ENet connection and the membership stay as they are.
void ChannelRelay::dropLink(uint64_t uid) {
    post([this, uid] { controlTo(uid, encodeEvent(8, std::string())); });
}

void ChannelRelay::relink(uint64_t uid) {
    post([this, uid] { controlTo(uid, std::string(1, static_cast<char>(kJoined))); });
}

void ChannelRelay::reportBandwidth(uint64_t uid, uint32_t bytesPerSecond) {
    std::string value;
    putU32(value, bytesPerSecond);
    post([this, uid, value] { controlTo(uid, encodeEvent(2, value)); });
}

void ChannelRelay::reportDropped(uint64_t uid, const std::string& bytes) {
    post([this, uid, bytes] { controlTo(uid, encodeEvent(3, bytes)); });
}

void ChannelRelay::reportStatistics(uint64_t uid, const std::string& bytes) {
    post([this, uid, bytes] { controlTo(uid, encodeEvent(7, bytes)); });
}

void ChannelRelay::sendExtEvent(uint64_t uid, int type, int value, const std::string& bytes) {
    post([this, uid, type, value, bytes] { controlTo(uid, encodeExtEvent(type, value, bytes)); });
}

// Uses the layout of forward(), the sender's uid and then the bytes. `sender` needn't be a member,
// and the counters don't change.
void ChannelRelay::sendData(uint64_t uid, uint64_t sender, const std::string& bytes) {
    post([this, uid, sender, bytes] {
        std::string out;
        putU64(out, sender);
        out += bytes;
        for (const Member& m : m_members)
            if (m.uid == uid) sendTo(m.peer, kDataChannel, out);
    });
}

ChannelRelayCounters ChannelRelay::counters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

// Reads the published copy, which can trail the relay thread's own table by one pass.
std::vector<uint64_t> ChannelRelay::members(const std::string& channel) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint64_t> out;
    for (const Member& m : m_memberView)
        if (m.channel == channel) out.push_back(m.uid);
    return out;
}

// The target is fixed at entry, so commands posted later don't lengthen the wait. Having run means
// that a packet was handed to ENet, not that it arrived. Calling this from within a command would
// wait forever, as the count rises only after the whole batch.
void ChannelRelay::sync() {
    uint64_t target;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        target = m_commandsPosted;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_commandsRun >= target) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ChannelRelay::post(std::function<void()> command) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.push_back(std::move(command));
    ++m_commandsPosted;
}

// Relay thread only. ENet takes over the packet when the send succeeds; on failure it still
// belongs to the caller and must be destroyed here.
void ChannelRelay::sendTo(_ENetPeer* peer, uint8_t channelId, const std::string& bytes) {
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (packet && enet_peer_send(peer, channelId, packet) != 0) enet_packet_destroy(packet);
}

// Reaches every member with this uid, in whichever channel; an unknown uid sends nothing.
void ChannelRelay::controlTo(uint64_t uid, const std::string& bytes) {
    for (const Member& m : m_members)
        if (m.uid == uid) sendTo(m.peer, kControlChannel, bytes);
}

// A xorshift step, scaled to 0 up to 0.999999. As 1 is never reached, a setting of 100 percent
// always hits.
double ChannelRelay::random01() {
    m_rng ^= m_rng << 13;
    m_rng ^= m_rng >> 7;
    m_rng ^= m_rng << 17;
    return static_cast<double>(m_rng % 1000000) / 1000000.0;
}

void ChannelRelay::forward(const Member& from, const uint8_t* data, size_t size) {
    std::string out;
    putU64(out, from.uid);
    out.append(reinterpret_cast<const char*>(data), size);
    double loss, reorder;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        loss = m_lossPercent;
        reorder = m_reorderPercent;
    }
    // Loss and reordering are drawn separately for each receiver, so one may miss a packet that
    // another gets. With a knob at 0 no number is drawn for it.
    for (const Member& to : m_members) {
        if (to.peer == from.peer || to.channel != from.channel) continue;
        if (loss > 0 && random01() * 100.0 < loss) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counters.lost;
            continue;
        }
        auto held = m_held.find(to.peer);
        // Holds a packet only if none is waiting for this receiver. If A is held and B comes next,
        // B goes out first and A right after it, counting two as forwarded. If B is lost, A waits
        // for the next packet that gets through.
        if (held == m_held.end() && reorder > 0 && random01() * 100.0 < reorder) {
            m_held[to.peer] = out;
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counters.reordered;
            continue;
        }
        sendTo(to.peer, kDataChannel, out);
        uint64_t delivered = 1;
        if (held != m_held.end()) {
            sendTo(to.peer, kDataChannel, held->second);
            m_held.erase(held);
            ++delivered;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_counters.forwarded += delivered;
    }
}

void ChannelRelay::run() {
    while (!m_stop.load()) {
        std::deque<std::function<void()>> commands;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The queue is taken whole and run without the lock, so callers of post() aren't
            // blocked meanwhile.
            commands.swap(m_commands);
        }
        for (auto& command : commands) command();
        if (!commands.empty()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_commandsRun += commands.size();
        }
        ENetEvent event;
        // Waiting at most 2 ms bounds how long a new command or a stop request sits unnoticed; the
        // later calls with 0 drain what is already there.
        int rc = enet_host_service(m_host, &event, 2);
        while (rc > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                auto self = std::find_if(m_members.begin(), m_members.end(),
                                         [&](const Member& m) { return m.peer == event.peer; });
                const uint8_t* data = event.packet->data;
                const size_t size = event.packet->dataLength;
                if (event.channelID == kControlChannel) {
                    Member joining;
                    // A peer joins once; further or undecodable control messages are ignored.
                    if (self == m_members.end() && decodeJoin(data, size, &joining.uid, &joining.channel)) {
                        joining.peer = event.peer;
                        // The confirmation is queued ahead of the member announcements on the same
                        // reliable channel, so the newcomer sees it first. It enters the table
                        // only after the loop and so isn't announced to itself.
                        sendTo(event.peer, kControlChannel, std::string(1, static_cast<char>(kJoined)));
                        for (const Member& other : m_members) {
                            if (other.channel != joining.channel) continue;
                            sendTo(other.peer, kControlChannel, encodeMember(kMemberIn, joining.uid));
                            sendTo(event.peer, kControlChannel, encodeMember(kMemberIn, other.uid));
                        }
                        m_members.push_back(joining);
                    }
                } else if (self != m_members.end()) {
                    forward(*self, data, size);
                }
                // A received packet belongs to the receiver; `data` points into it, so it is freed
                // last.
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                auto gone = std::find_if(m_members.begin(), m_members.end(),
                                         [&](const Member& m) { return m.peer == event.peer; });
                // ENet reuses peer slots, so a packet left here could reach whoever connects next.
                m_held.erase(event.peer);
                if (gone != m_members.end()) {
                    // Copied first, because erasing invalidates `gone` and the uid and channel are
                    // still needed.
                    const Member left = *gone;
                    m_members.erase(gone);
                    for (const Member& other : m_members)
                        if (other.channel == left.channel)
                            sendTo(other.peer, kControlChannel, encodeMember(kMemberOut, left.uid));
                }
            }
            rc = enet_host_service(m_host, &event, 0);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_memberView = m_members;
    }
}

}  // namespace vlstandin
