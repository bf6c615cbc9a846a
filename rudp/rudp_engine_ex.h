// One extra channel over ENet: RUDPEngineEx connects to the channel server
// named in its RUDPConfig, joins one channel as one uid, sends whole packets to
// the other members and reports what happens through two callbacks: transport
// events (data with the sender's uid, bandwidth, drops, link up, statistics,
// link lost) and extension events (joined, left, link status, remote members
// joining and leaving).
//
// Threads: joinChannelEx starts one service thread, the only one touching the
// ENet host; every callback runs there. send queues under m_queueMutex and
// may come from any thread. leaveChannel stops and joins the thread: no
// callback runs once it has returned (called from a callback, it only
// switches them off and lets the thread end by itself). m_callbackMutex
// guards the registrations; it is never held while a callback runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "rudp/rudp.h"

// Construction record of an extra-channel engine. The layout is what callers
// fill field by field; the static_asserts below pin it.
struct RUDPConfig {
    const char* serverText;  // "host:port" of the channel server
    uint64_t transportId;    // carried
    uint32_t version;        // callers put 1
    uint32_t reliableMode;   // 1 reliable
    bool flag;               // carried
    uint32_t parameter;      // carried
    uint32_t reserved;       // callers put 0
};
static_assert(offsetof(RUDPConfig, serverText) == 0, "RUDPConfig layout");
static_assert(offsetof(RUDPConfig, transportId) == 8, "RUDPConfig layout");
static_assert(offsetof(RUDPConfig, version) == 16, "RUDPConfig layout");
static_assert(offsetof(RUDPConfig, reliableMode) == 20, "RUDPConfig layout");
static_assert(offsetof(RUDPConfig, flag) == 24, "RUDPConfig layout");
static_assert(offsetof(RUDPConfig, parameter) == 28, "RUDPConfig layout");
static_assert(offsetof(RUDPConfig, reserved) == 32, "RUDPConfig layout");

// Extension events.
enum rudp_ext_event : int {
    RUDP_EXT_JOINED = 1,        // data: the channel name; value 0
    RUDP_EXT_LEFT = 2,          // data: the channel name; value 0
    RUDP_EXT_LINK_STATUS = 3,   // value: the server's link status
    RUDP_EXT_REMOTE_JOINED = 4, // data: the member's uid as decimal text
    RUDP_EXT_REMOTE_LEFT = 5,   // data: the member's uid as decimal text
};

// (type, sender uid for data, the channel name, data, length, user) -> int (ignored).
using rudp_ex_cb = int (*)(rudp_cb_type type, int64_t uid, std::string& channel, const char* data, int length,
                           void* user);
// (type, data, length, value, user).
using rudp_ext_cb = void (*)(int type, const char* data, unsigned length, int value, void* user);

struct _ENetHost;
struct _ENetPeer;

class RUDPEngineEx {
public:
    // Bytes queued and not yet handed to ENet beyond which sends are dropped
    // (one RUDP_CB_PACKET_DROPPED per episode).
    static constexpr size_t kQueueLimitBytes = 16u << 20;

    explicit RUDPEngineEx(const RUDPConfig* config);
    ~RUDPEngineEx();
    RUDPEngineEx(const RUDPEngineEx&) = delete;
    RUDPEngineEx& operator=(const RUDPEngineEx&) = delete;

    int registerRudpCallback(rudp_ex_cb callback, void* user);
    int registerExtEventCallback(rudp_ext_cb callback, void* user);
    // Starts the link; 0, or -1 for a bad server text, a second join or a
    // name longer than the wire allows. The link-up comes later as
    // RUDP_CB_LINK_OK.
    int joinChannelEx(uint64_t uid, const char* channel);
    // Queues one packet for the other members: the length, -1 for an empty
    // or over-long packet or no join, -2 when the queue limit dropped it.
    int send(const char* data, int length);
    int leaveChannel();

private:
    void run();
    void service();
    void handleControl(const uint8_t* data, size_t size);
    void handleData(const uint8_t* data, size_t size);
    void emit(rudp_cb_type type, int64_t uid, const char* data, int length);
    void emitExt(int type, const char* data, unsigned length, int value);
    void pump();
    void teardown();

    std::string m_serverText;
    std::string m_channel;
    uint64_t m_uid = 0;

    std::mutex m_callbackMutex;
    rudp_ex_cb m_callback = nullptr;  // m_callbackMutex
    void* m_callbackUser = nullptr;
    rudp_ext_cb m_extCallback = nullptr;
    void* m_extUser = nullptr;

    std::mutex m_queueMutex;
    std::deque<std::string> m_queue;  // m_queueMutex
    size_t m_queuedBytes = 0;         // m_queueMutex
    bool m_dropping = false;          // m_queueMutex

    std::mutex m_lifeMutex;  // guards m_thread and m_joined against two leaves
    std::thread m_thread;
    bool m_joined = false;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_callbacksOff{false};
    std::atomic<bool> m_dropPending{false};

    // Service thread only.
    _ENetHost* m_host = nullptr;
    _ENetPeer* m_peer = nullptr;
    bool m_linked = false;
    bool m_joinedReported = false;
};
