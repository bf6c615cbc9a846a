// The channel server for extra channels, standing in for the service's media
// relay: members join a named channel over ENet, each data packet one member
// sends reaches every other member of that channel with the sender's uid, and
// joins and leaves are announced to the others as extension events 4 and 5.
//
// Knobs: seeded loss and reordering of forwarded data, and per member a
// dropped link (transport event 8), a relink (a second link-up), bandwidth,
// statistics and drop reports, raw extension events and raw data.
//
// Threads: one relay thread owns the ENet host and the member table; the
// knobs post commands to it under m_mutex, which also guards the counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _ENetHost;
struct _ENetPeer;

namespace vlstandin {

struct ChannelRelayCounters {
    uint64_t forwarded = 0;  // data packets delivered to a member
    uint64_t lost = 0;       // dropped by the loss knob
    uint64_t reordered = 0;  // held back behind the next packet
};

class ChannelRelay {
public:
    explicit ChannelRelay(uint32_t seed = 1);
    ~ChannelRelay();
    ChannelRelay(const ChannelRelay&) = delete;
    ChannelRelay& operator=(const ChannelRelay&) = delete;

    uint16_t port() const { return m_port; }
    // "127.0.0.1:<port>", what a join's transport text carries.
    std::string serverText() const;

    void setLossPercent(double percent);
    void setReorderPercent(double percent);
    // Per member (uid) of any channel.
    void dropLink(uint64_t uid);  // transport event 8
    void relink(uint64_t uid);    // a further link-up
    void reportBandwidth(uint64_t uid, uint32_t bytesPerSecond);
    void reportDropped(uint64_t uid, const std::string& bytes);
    void reportStatistics(uint64_t uid, const std::string& bytes);
    void sendExtEvent(uint64_t uid, int type, int value, const std::string& bytes);
    // A data packet as if `sender` had sent it.
    void sendData(uint64_t uid, uint64_t sender, const std::string& bytes);

    ChannelRelayCounters counters() const;
    // Uids joined to the channel, in join order.
    std::vector<uint64_t> members(const std::string& channel) const;
    // Waits until the relay thread ran every command posted so far.
    void sync();

private:
    struct Member {
        uint64_t uid = 0;
        std::string channel;
        _ENetPeer* peer = nullptr;
    };
    void run();
    void post(std::function<void()> command);
    void sendTo(_ENetPeer* peer, uint8_t channelId, const std::string& bytes);
    void controlTo(uint64_t uid, const std::string& bytes);
    void forward(const Member& from, const uint8_t* data, size_t size);
    double random01();

    uint16_t m_port = 0;
    _ENetHost* m_host = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};

    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_commands;  // m_mutex
    ChannelRelayCounters m_counters;                // m_mutex
    std::vector<Member> m_memberView;               // m_mutex: a copy for members()
    double m_lossPercent = 0;                       // m_mutex
    double m_reorderPercent = 0;                    // m_mutex
    uint64_t m_commandsPosted = 0;                  // m_mutex
    uint64_t m_commandsRun = 0;                     // m_mutex

    // Relay thread only.
    std::vector<Member> m_members;
    std::map<_ENetPeer*, std::string> m_held;  // one reordered packet per receiver
    uint64_t m_rng;
};

}  // namespace vlstandin
