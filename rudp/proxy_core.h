// The working part of one RudpProxy: its queue, its ENet host and the service
// thread that alone touches that host and runs every callback.
//
// Threads and locks:
//  - m_queueMutex guards the message queue; senders on any thread push, the
//    service thread pops. m_pendingBytes (atomic) counts queued bytes plus
//    bytes handed to ENet and not yet acknowledged, checked against the limit
//    under the same mutex.
//  - m_commandMutex guards requests that other threads leave for the service
//    thread (join, relays, leave).
//  - m_linkCbMutex guards the link callback and its user pointer; the service
//    thread copies them and calls with no lock held.
//  - No code holds two of these at once, and no callback runs under any of them.
//  - Everything below "service thread only" belongs to the service thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rudp/rudp.h"
#include "rudp/rudp_wire.h"

struct _ENetHost;
struct _ENetPeer;
struct _ENetPacket;
struct _ENetEvent;

namespace rudp {

using Clock = std::chrono::steady_clock;

struct JoinParams {
    int64_t appId = 0;
    std::string uid;
    std::string channel;
    std::string token;
    uint32_t option = 0;
};

// Where a link goes: the host text (a name or address; empty = any when
// binding) and the port.
struct Endpoint {
    std::string host;
    uint16_t port = 0;
    bool operator==(const Endpoint& o) const { return host == o.host && port == o.port; }
    bool operator!=(const Endpoint& o) const { return !(*this == o); }
};

// "host:port" -> Endpoint; false when the text has no valid port.
bool parseServerText(const std::string& text, Endpoint* out);

class ProxyCore {
public:
    ProxyCore(bool client, uint32_t option, rudp_recv_cb callback, int mode, void* user, RudpGroupInfo group,
              const RudpConfig& config);
    ~ProxyCore();
    ProxyCore(const ProxyCore&) = delete;
    ProxyCore& operator=(const ProxyCore&) = delete;

    // Creates the wake-up descriptor and starts the service thread.
    bool start();

    // Any thread.
    int send(const char* data, int length);
    void setLinkCallback(rudp_link_cb callback, void* user);
    void setMinBw(int bytesPerSecond) { m_minBw.store(bytesPerSecond < 0 ? 0 : bytesPerSecond); }
    void updateRelay(const std::vector<RelayInfo>& relays);
    void join(JoinParams params);
    void leave();
    bool inGroup(int64_t appId, const std::string& uid, const std::string& channel) const;
    int mode() const { return m_mode; }
    bool isClient() const { return m_client; }
    uint16_t boundPort() const { return m_boundPort.load(); }
    size_t queuedBytes() const { return m_pendingBytes.load(); }
    bool onServiceThread() const { return std::this_thread::get_id() == m_serviceId.load(); }

    // From another thread: no callback after this returns; joins the thread.
    void stopAndJoin();
    // From one of this link's own callbacks: callbacks stop at once, the
    // thread ends by itself and then deletes `owner` (which owns this core).
    void stopFromServiceThread(RudpProxy* owner);

    // ENet's packet free hook: the bytes left ENet.
    void packetReleased(size_t bytes);

private:
    enum class ClientState { Idle, Connecting, Joining, Joined, Waiting };
    // Why a client's link went down, which decides how it tries again.
    enum class DownCause {
        Failure,   // no answer in time, the remote refused or ENet gave the link up: back off
        OwnReset,  // the receive-stall rule reset a working link: join again at once
        JoinLost,  // a re-join after our own reset whose join the remote did not acknowledge in time: again at once
    };
    struct OutMessage;
    struct PendingPeer {
        _ENetPeer* peer;
        Clock::time_point deadline;
    };
    // Where the data channel stands inside ENet: it changes whenever a
    // message is delivered, a gap fills or a piece of the next message in
    // line arrives.
    struct ChannelMark {
        bool waiting = false;         // ENet holds data it cannot deliver yet
        uint16_t delivered = 0;       // the channel's last delivered sequence number
        uint16_t firstWaiting = 0;    // sequence number of the first held command
        uint32_t piecesMissing = 0;   // fragments that command still lacks, when it is next in line
        bool operator==(const ChannelMark& o) const {
            return waiting == o.waiting && delivered == o.delivered && firstWaiting == o.firstWaiting &&
                   piecesMissing == o.piecesMissing;
        }
        bool operator!=(const ChannelMark& o) const { return !(*this == o); }
    };

    void threadMain();
    void loop();
    void teardown();
    void wake();
    int pollTimeoutMs(Clock::time_point now) const;
    void takeCommands();
    void ensureEndpoint();
    bool createHost(const Endpoint* bindAt);
    void destroyHost();
    void configurePeer(_ENetPeer* peer);
    void serviceEnet();
    bool pumpQueue();
    void handleEvent(_ENetEvent& event);
    void handleControl(_ENetPeer* peer, const uint8_t* data, size_t size);
    void acceptJoin(_ENetPeer* peer, const JoinRequest& join);
    void refuseJoin(_ENetPeer* peer, const char* reason);
    void startConnect();
    _ENetPeer* connectPeer();
    void dropSpareConnect();
    void holdEarlyData(const uint8_t* data, size_t size);
    void deliverEarlyData();
    void clientLinkDown(uint32_t reason, DownCause cause = DownCause::Failure);
    std::chrono::milliseconds joinWait() const;
    // How long a join after our own reset that the remote has not
    // acknowledged is waited for before it is started over.
    std::chrono::milliseconds joinTryWait() const;
    void noteConnectAnswer();
    void repeatConnectAnswerAck(Clock::time_point now);
    bool joinDelivered() const;
    ChannelMark dataChannelMark() const;
    void holdResendIntervals();
    enum class Stall { None, Stuck, Silent };
    void noteDelivery(Clock::time_point now);
    std::chrono::milliseconds resendInterval() const;
    std::chrono::milliseconds silencePeriod() const;
    Clock::duration stallPeriod(std::chrono::milliseconds base) const;
    Stall receiveStalled(Clock::time_point now);
    // Whether ENet has held the joined peer outside its connected state for
    // longer than a disconnect takes to end in its event.
    bool peerLeftUnended(Clock::time_point now);
    void runTimers(Clock::time_point now);
    void report();
    void sendControl(_ENetPeer* peer, const std::vector<uint8_t>& bytes);
    void dropPending(_ENetPeer* peer);
    std::string peerText(const _ENetPeer* peer) const;
    uint32_t usableRate() const;
    void emit(rudp_cb_type type, const char* data, int length);
    void emitU32(rudp_cb_type type, uint32_t value);
    void logDrop(const char* what);

    // Set at construction, read anywhere.
    const bool m_client;
    [[maybe_unused]] const uint32_t m_option;  // the creator's option word, kept as given
    const rudp_recv_cb m_callback;
    const int m_mode;
    void* const m_user;
    const RudpGroupInfo m_group;
    const RudpConfig m_config;

    std::thread m_thread;
    std::atomic<std::thread::id> m_serviceId{};
    int m_wakeFd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_callbacksOff{false};
    RudpProxy* m_selfOwner = nullptr;  // written on the service thread only
    std::atomic<int> m_minBw{0};
    std::atomic<uint16_t> m_boundPort{0};

    // Queue (m_queueMutex) and byte accounting.
    std::mutex m_queueMutex;
    std::deque<std::unique_ptr<OutMessage>> m_queue;
    std::atomic<size_t> m_pendingBytes{0};
    std::atomic<bool> m_dropping{false};
    std::atomic<bool> m_dropEpisodePending{false};

    // Requests for the service thread (m_commandMutex).
    std::mutex m_commandMutex;
    std::optional<JoinParams> m_newJoin;
    std::optional<std::vector<RelayInfo>> m_newRelays;
    bool m_leaveRequested = false;

    std::mutex m_linkCbMutex;
    rudp_link_cb m_linkCb = nullptr;
    void* m_linkUser = nullptr;

    // Service thread only.
    _ENetHost* m_host = nullptr;
    _ENetPeer* m_peer = nullptr;  // client: the connection; listening: the joined peer
    // A client re-joining after its own reset whose connect has had no answer
    // for a while tries a second connect alongside it (see runTimers); the
    // first to be answered goes on, the other is dropped.
    _ENetPeer* m_spareConnect = nullptr;
    std::vector<PendingPeer> m_pendingPeers;
    bool m_joinActive = false;
    JoinParams m_join;
    std::vector<RelayInfo> m_relays;
    std::optional<Endpoint> m_endpoint;  // the endpoint the host uses now
    bool m_endpointWarned = false;       // "no endpoint" logged once per relay list
    std::optional<Endpoint> m_failedBind;
    ClientState m_state = ClientState::Idle;
    Clock::time_point m_stateDeadline{};
    Clock::time_point m_reconnectAt{};
    std::chrono::milliseconds m_backoff{0};
    // The link is joining again after a reset of our own (the stall rule):
    // the remote answered a moment ago and the path is only lossy, so a slow
    // connect or join answer is waited for (ENet sends them again) instead of
    // started over, and a new try waits no longer than the last. Cleared at
    // the join answer and by any real failure.
    bool m_rejoinAfterOwnReset = false;
    // Joins started over at once since that reset (see clientLinkDown).
    int m_startsOverAfterReset = 0;
    // When the join went, and whether the remote has acknowledged it and the
    // wait for its answer runs on to the link's longest time-out.
    Clock::time_point m_joinSentAt{};
    bool m_waitingOnJoinAnswer = false;
    // The reset link's round trip and its variation as ENet measured them,
    // given to the re-join's new peer in place of ENet's 500 ms guess.
    uint32_t m_resetRtt = 0;
    uint32_t m_resetRttVariance = 0;
    Nonce m_joinNonce{};
    // The remote's answer to our connect, as ENet acknowledged it: while the
    // remote has not acknowledged our join we acknowledge the answer again
    // now and then, for a remote that takes no data before it has heard
    // that acknowledgement and otherwise sends its answer again only on its
    // own slow timer (see repeatConnectAnswerAck).
    struct ConnectAnswer {
        bool pending = false;
        uint8_t command = 0;
        uint8_t channel = 0;
        uint16_t sequence = 0;
        uint16_t sentTime = 0;  // on the remote's clock, as ENet's header carries it
        Clock::time_point receivedAt{};
        Clock::time_point nextAckAt{};
        bool repeated = false;
    };
    ConnectAnswer m_connectAnswer;
    // The joined client's data channel as last seen, and since when it has
    // looked like that (the receive-stall rule).
    ChannelMark m_channelMark;
    Clock::time_point m_channelMovedAt{};
    // Since when ENet has held the joined peer outside its connected state
    // (zero while connected); see runTimers.
    Clock::time_point m_peerUnconnectedSince{};
    uint32_t m_deliveredOnLink = 0;  // messages the data channel has delivered on this link
    // Whether this link has carried a stream: deliveries that went on for a
    // quarter of the silence period with no pause that long (see
    // noteDelivery), and where the present run of deliveries began.
    bool m_streamOnLink = false;
    Clock::time_point m_runStartedAt{};
    Clock::time_point m_lastDeliveryAt{};
    // Silence resets in a row, since the last join call or the last stream,
    // of links that carried less than a stream: each one doubles the silence
    // period of the next link (see silencePeriod).
    int m_quietSilenceResets = 0;
    // Data that reached a joining client ahead of the join answer. ENet
    // sequences each channel on its own, so the listener's first messages
    // can overtake its answer; they are held (bounded by the queue limit)
    // and delivered right after the link-up, never dropped.
    std::deque<std::string> m_earlyData;
    size_t m_earlyBytes = 0;
    bool m_listenerJoined = false;
    std::deque<Nonce> m_recentNonces;
    Clock::time_point m_nextReport{};
    size_t m_enetBytes = 0;  // handed to ENet, not yet released
    uint32_t m_lastPacketsSent = 0;
    uint32_t m_lastPacketsLost = 0;
    uint64_t m_dropLogCount = 0;
    // Before each ENet service call: tries of ours the remote's data has
    // answered since do not count towards ENet's limit of tries, and the
    // peer as ENet sees it then is kept in m_enetView, for the line about
    // ENet giving the link up (ENet has reset the peer by the time it tells
    // us); with it, how long this thread's last pass took to come.
    struct EnetView {
        bool valid = false;
        uint32_t connectId = 0;
        uint32_t lastReceiveTime = 0;  // the last acknowledgement, on ENet's clock
        uint32_t earliestTimeout = 0;  // ENet's first unanswered try, 0 if none
        uint32_t roundTripTime = 0;
        uint16_t oldestTries = 0;
    };
    void beforeService();
    EnetView m_enetView;
    // The last data delivery, on ENet's clock, and the connection it came on.
    uint32_t m_deliveredEnetTime = 0;
    uint32_t m_deliveredConnectId = 0;
    bool m_deliveredAny = false;
    Clock::time_point m_passAt{};
    Clock::duration m_passGap{};  // between the last two passes' starts
    // The longest gap between two passes since the link came up, and when it
    // ended, for the line that says a link ended: a thread (or a process)
    // held that long sends and acknowledges nothing meanwhile, which the
    // other end sees as a path that carries nothing.
    Clock::duration m_longestPassGap{};
    Clock::time_point m_longestPassGapAt{};
    void notePassGap(Clock::time_point passAt);
    void startPauseWatch();
    std::string pauseText() const;
};

}  // namespace rudp
