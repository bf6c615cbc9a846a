// The reliable-UDP transport that carries the media channel: one link per
// RudpProxy, joined to a channel with a token proof, delivering whole messages
// in order and reporting link events through the receive callback.
//
// Threads: every call may come from any thread, callbacks included, and none
// of them blocks on the network. Each proxy runs one service thread, the only
// one touching its ENet host; every callback of that proxy runs there. No
// callback of a proxy runs once destroyRudp of it has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rudp/rudp_config.h"

enum rudp_cb_type : int {
    RUDP_CB_DATA = 1,            // one whole message: data, length
    RUDP_CB_BANDWIDTH = 2,       // u32 usable send rate in bytes per second
    RUDP_CB_PACKET_DROPPED = 3,  // u32 usable send rate; once per episode of discarded sends
    RUDP_CB_LINK_OK = 4,         // joined (first time and every reconnection)
    RUDP_CB_LINK_LOST = 5,       // the joined peer stopped answering, or a client's receiving stalled (then it rejoins)
    RUDP_CB_NETWORK_REPORT = 7,  // three i32: rtt ms (-1 without a link), loss %, congestion 0-2
    RUDP_CB_REMOTE_LEFT = 8,     // the joined peer left on purpose
};

// The link mode; the transport engine always passes 1.
enum rudp_mode : int { RUDP_MODE_RELIABLE = 1 };

// Receive callback: (type, data or null, length, user) -> int (ignored).
using rudp_recv_cb = int (*)(rudp_cb_type type, const char* data, int length, void* user);

struct RudpGroupInfo {
    int64_t groupId = 0;
    std::string uidText;
    std::string groupChannel;
    std::string groupKey;
    // "host:port": where a client connects, and what a listening link binds,
    // when no relay is configured. The outside library found its server by
    // itself; ours is told by the transport engine with the group.
    std::string serverText;
};

struct RelayInfo {
    std::string relayHostText;
    uint16_t relayPort16 = 0;
    uint64_t relayIdent = 0;
    uint32_t relayParam = 0;
    bool relayFlag = false;
};

// One current link, as the link callback reports it.
struct udp_link_info {
    std::string ip;
    uint16_t port = 0;
    uint64_t relayId = 0;
    uint64_t sessionId = 0;
    int32_t netType = 0;
    int32_t rtt = -1;
    int32_t score = 0;
    // Not read by the transport engine.
    int32_t lossPercent = 0;
    uint32_t sendRateBps = 0;
};

using rudp_link_cb = void (*)(const udp_link_info* links, int count, void* user);

namespace rudp {
class ProxyCore;
}

class RudpProxy {
public:
    // Queues one message (1 byte up to RudpConfig::maxMessageBytes) and wakes
    // the service thread; never blocks. Returns the length when queued, -1 for
    // a length out of range, -2 when the queue limit discarded it.
    // Delivery is whole and in order on one link, not across links: when a
    // link ends (5 or 8, a reset of the stall rules, a newer join in its
    // place) the messages already handed to ENet that the remote has not
    // taken whole (about RudpConfig::enetAheadBytes of them) are lost, never cut or
    // altered, and those still queued go out on the next link. The receiver
    // sees a gap in the sequence; a live stream asks for a key frame at the
    // link-up (4).
    int send(const char* data, int length);
    void setLinkCallback(rudp_link_cb callback, void* user);
    // Floor of the reported usable send rate, bytes per second.
    void setMinBw(int bytesPerSecond);
    // The first relay becomes the endpoint (client: connect to it; listening:
    // bind its port); an empty list falls back to the group's server text.
    void updateRelay(const std::vector<RelayInfo>& relays);
    int mode() const;

    // Ours: the UDP port a listening link is bound to, 0 before it is bound.
    uint16_t boundPort() const;
    // Ours: bytes queued or handed to ENet and not yet acknowledged.
    size_t queuedBytes() const;
    bool isClient() const;

private:
    friend class RudpManager;
    explicit RudpProxy(std::unique_ptr<rudp::ProxyCore> core);
    ~RudpProxy();
    RudpProxy(const RudpProxy&) = delete;
    RudpProxy& operator=(const RudpProxy&) = delete;

    std::unique_ptr<rudp::ProxyCore> m_core;
};

// The process-wide manager; guards its proxy list with m_mutex.
class RudpManager {
public:
    static RudpManager& instance();

    // Creates a link and starts its service thread; null on failure.
    RudpProxy* createRudp(bool client, uint32_t option, rudp_recv_cb callback, int mode, void* user,
                          RudpGroupInfo group);
    // Starts the asynchronous join of every live link of this group (appId,
    // uid, channel). The token only keys the proof; it never travels or logs.
    int joinChannel(int64_t appId, const std::string& uid, const std::string& channel, int mode,
                    const std::string& token, uint32_t option);
    // Stops the link's thread (or, from one of its own callbacks, makes it end
    // by itself) and tells the peer it left; no callback after this returns.
    void destroyRudp(RudpProxy* proxy);
    // Live links of the group leave the channel; with none (the usual case,
    // after destroyRudp) there is nothing more to do.
    int leaveChannel(const RudpGroupInfo& group, int mode);
    // SDK messages from the service are accepted; none changes this layer.
    int processSDKMessage(const std::string& cmd, const std::string& msg);

    // Ours: settings for links created from now on (tests shorten the times).
    void setConfig(const rudp::RudpConfig& config);
    rudp::RudpConfig config() const;

private:
    friend class rudp::ProxyCore;
    RudpManager();
    // The end of a link destroyed from its own callback, on its own thread.
    static void deleteDetached(RudpProxy* proxy);
    mutable std::mutex m_mutex;
    std::vector<RudpProxy*> m_proxies;
    rudp::RudpConfig m_config;
};

// The outside library's debug switch; accepted and remembered.
class XmtpManager {
public:
    static XmtpManager& instance();
    void set_debug_env(bool on);
    bool debugEnv() const;

private:
    XmtpManager() = default;
    mutable std::mutex m_mutex;
    bool m_debug = false;
};
