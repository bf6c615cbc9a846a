#include "rudp/proxy_core.h"

#include <enet/enet.h>
#include <enet/time.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "keelbase/log.h"

// The link reads ENet's peer and channel lists (the acknowledgements to
// send, the reliable commands queued and in flight, a channel's held
// commands) to see where a join and the data channel stand, and sets the
// resend intervals of the reliable commands in flight. Their layout
// changes between releases: 1.3.18 keeps queued reliable commands in a list
// of their own that this code does not look at, so a join still queued
// would pass for delivered. Another release needs those readers checked.
#if ENET_VERSION != ENET_VERSION_CREATE(1, 3, 17)
#error "rudp reads ENet 1.3.17's peer lists; check joinDelivered, dataChannelMark, noteConnectAnswer, holdResendIntervals, beforeService and pollTimeoutMs against this ENet"
#endif

namespace rudp {

namespace {

constexpr const char* kTag = "RUDP";
constexpr uint8_t kControlChannel = 0;
constexpr uint8_t kDataChannel = 1;
constexpr size_t kChannels = 2;
// Room for a restarted client to prove itself while the old peer still holds
// its slot, and for a few strangers that will be dropped.
constexpr size_t kListenPeers = 8;
// A remote heard from this recently still answers (pings go every 200 ms).
constexpr enet_uint32 kAnsweringWithinMs = 1000;
// How long ENet may hold a joined peer outside its connected state before
// the link is reset (peerLeftUnended).
constexpr std::chrono::milliseconds kUnendedDisconnectGrace{1000};
// Joins after our own reset that the remote did not take which are started
// over at once; the next is a failure and backs off.
constexpr int kImmediateStartsOver = 2;
constexpr size_t kRecentNonces = 64;

int msInt(std::chrono::milliseconds ms) { return static_cast<int>(ms.count()); }

}  // namespace

// One queued message; ENet sends straight from `bytes` (no second copy) and
// calls back when it is done with them.
struct ProxyCore::OutMessage {
    std::vector<char> bytes;
    ProxyCore* core = nullptr;
};

bool parseServerText(const std::string& text, Endpoint* out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon - 1 > 5) return false;
    unsigned long port = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        port = port * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    if (port > 65535) return false;
    out->host = text.substr(0, colon);
    out->port = static_cast<uint16_t>(port);
    return true;
}

ProxyCore::ProxyCore(bool client, uint32_t option, rudp_recv_cb callback, int mode, void* user,
                     RudpGroupInfo group, const RudpConfig& config)
    : m_client(client),
      m_option(option),
      m_callback(callback),
      m_mode(mode),
      m_user(user),
      m_group(std::move(group)),
      m_config(config) {}

ProxyCore::~ProxyCore() {
    if (m_thread.joinable()) stopAndJoin();
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

bool ProxyCore::start() {
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        RV::Log::log(kTag, 0, "rudp: eventfd failed: %s", std::strerror(errno));
        return false;
    }
    try {
        m_thread = std::thread([this] { threadMain(); });
    } catch (const std::exception& e) {
        RV::Log::log(kTag, 0, "rudp: service thread failed to start: %s", e.what());
        return false;
    }
    return true;
}

void ProxyCore::wake() {
    const uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

// ---- any thread -------------------------------------------------------------

int ProxyCore::send(const char* data, int length) {
    if (data == nullptr || length <= 0 || static_cast<size_t>(length) > m_config.maxMessageBytes) {
        RV::Log::log(kTag, 1, "rudp: send of %d bytes refused (1 to %zu)", length, m_config.maxMessageBytes);
        return -1;
    }
    const size_t size = static_cast<size_t>(length);
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_pendingBytes.load() + size > m_config.queueLimitBytes) {
            // One report per episode: the service thread emits it, so the
            // callback still runs only on that thread.
            if (!m_dropping.exchange(true)) {
                m_dropEpisodePending.store(true);
                wake();
            }
            return -2;
        }
        auto message = std::make_unique<OutMessage>();
        message->bytes.assign(data, data + size);
        message->core = this;
        wasEmpty = m_queue.empty();
        m_queue.push_back(std::move(message));
        m_pendingBytes.fetch_add(size);
    }
    if (wasEmpty) wake();
    return length;
}

void ProxyCore::setLinkCallback(rudp_link_cb callback, void* user) {
    std::lock_guard<std::mutex> lock(m_linkCbMutex);
    m_linkCb = callback;
    m_linkUser = user;
}

void ProxyCore::updateRelay(const std::vector<RelayInfo>& relays) {
    {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        m_newRelays = relays;
    }
    wake();
}

void ProxyCore::join(JoinParams params) {
    {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        m_newJoin = std::move(params);
        m_leaveRequested = false;
    }
    wake();
}

void ProxyCore::leave() {
    {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        m_leaveRequested = true;
        m_newJoin.reset();
    }
    wake();
}

bool ProxyCore::inGroup(int64_t appId, const std::string& uid, const std::string& channel) const {
    return m_group.groupId == appId && m_group.uidText == uid && m_group.groupChannel == channel;
}

void ProxyCore::stopAndJoin() {
    m_callbacksOff.store(true);
    m_stop.store(true);
    wake();
    if (m_thread.joinable()) m_thread.join();
}

void ProxyCore::stopFromServiceThread(RudpProxy* owner) {
    m_callbacksOff.store(true);
    m_stop.store(true);
    m_selfOwner = owner;
    m_thread.detach();
}

// ---- service thread ---------------------------------------------------------

void ProxyCore::threadMain() {
    m_serviceId.store(std::this_thread::get_id());
    pthread_setname_np(pthread_self(), "rudp_service");
    try {
        loop();
    } catch (const std::exception& e) {
        RV::Log::log(kTag, 0, "rudp: service loop ended by an exception: %s", e.what());
    }
    try {
        teardown();
    } catch (const std::exception& e) {
        RV::Log::log(kTag, 0, "rudp: teardown failed: %s", e.what());
    }
    if (RudpProxy* owner = m_selfOwner) {
        // destroyRudp came from one of our callbacks: nobody joins this
        // thread, so it frees the link itself. Nothing of `this` after here.
        RudpManager::deleteDetached(owner);
    }
}

void ProxyCore::loop() {
    m_nextReport = Clock::now() + m_config.reportInterval;
    while (!m_stop.load()) {
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {-1, POLLIN, 0}};
        nfds_t count = 1;
        if (m_host != nullptr) {
            fds[1].fd = m_host->socket;
            count = 2;
        }
        const int rc = ::poll(fds, count, pollTimeoutMs(Clock::now()));
        if (rc < 0 && errno != EINTR) RV::Log::log(kTag, 0, "rudp: poll failed: %s", std::strerror(errno));
        if (fds[0].revents & POLLIN) {
            uint64_t value = 0;
            [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &value, sizeof value);
        }
        if (m_stop.load()) break;
        notePassGap(Clock::now());
        takeCommands();
        ensureEndpoint();
        serviceEnet();
        runTimers(Clock::now());
    }
}

void ProxyCore::notePassGap(Clock::time_point passAt) {
    if (m_passAt != Clock::time_point{}) m_passGap = passAt - m_passAt;
    m_passAt = passAt;
    if (m_passGap > m_longestPassGap) {
        m_longestPassGap = m_passGap;
        m_longestPassGapAt = passAt;
    }
}

void ProxyCore::startPauseWatch() {
    m_longestPassGap = Clock::duration{};
    m_longestPassGapAt = Clock::time_point{};
}

std::string ProxyCore::pauseText() const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    if (m_longestPassGapAt == Clock::time_point{}) return "this thread's longest pause on the link: none measured";
    return "this thread's longest pause on the link " +
           std::to_string(duration_cast<milliseconds>(m_longestPassGap).count()) + " ms, ended " +
           std::to_string(duration_cast<milliseconds>(Clock::now() - m_longestPassGapAt).count()) + " ms ago";
}

int ProxyCore::pollTimeoutMs(Clock::time_point now) const {
    Clock::time_point next = now + std::chrono::milliseconds(100);
    auto earlier = [&next](Clock::time_point t) {
        if (t != Clock::time_point{} && t < next) next = t;
    };
    if (m_joinActive) earlier(m_nextReport);
    if (m_client && (m_state == ClientState::Connecting || m_state == ClientState::Joining))
        earlier(m_stateDeadline);
    if (m_client && m_state == ClientState::Waiting) earlier(m_reconnectAt);
    for (const PendingPeer& p : m_pendingPeers) earlier(p.deadline);
    if (m_host != nullptr) {
        // ENet retransmits and pings from its service call, not from a timer of
        // its own: while anything is unacknowledged it must run every
        // millisecond, and otherwise often enough for pings and time-outs.
        earlier(now + std::chrono::milliseconds(10));
        if (m_peer != nullptr && (!enet_list_empty(&m_peer->sentReliableCommands) ||
                                  !enet_list_empty(&m_peer->outgoingCommands)))
            earlier(now + std::chrono::milliseconds(1));
    }
    if (m_dropEpisodePending.load()) return 0;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return wait <= 0 ? 0 : static_cast<int>(wait);
}

void ProxyCore::takeCommands() {
    std::optional<JoinParams> join;
    std::optional<std::vector<RelayInfo>> relays;
    bool leave = false;
    {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        join.swap(m_newJoin);
        relays.swap(m_newRelays);
        leave = m_leaveRequested;
        m_leaveRequested = false;
    }
    if (relays) {
        m_relays = std::move(*relays);
        m_endpointWarned = false;
        m_failedBind.reset();
    }
    if (leave) {
        RV::Log::log(kTag, 2, "rudp: leaving channel %s", m_join.channel.c_str());
        m_joinActive = false;
        if (m_peer != nullptr) enet_peer_disconnect(m_peer, kDisconnectLeave);
        dropSpareConnect();
        for (const PendingPeer& p : m_pendingPeers) enet_peer_reset(p.peer);
        m_pendingPeers.clear();
        m_peer = nullptr;
        m_listenerJoined = false;
        m_state = ClientState::Idle;
        m_rejoinAfterOwnReset = false;
    }
    if (join) {
        const bool rejoin = m_joinActive;
        m_join = std::move(*join);
        m_joinActive = true;
        if (m_join.token.empty()) RV::Log::log(kTag, 1, "rudp: joining channel %s with an empty token", m_join.channel.c_str());
        if (m_client && rejoin && m_peer != nullptr) {
            // A new join replaces the running one: start over on a fresh link.
            enet_peer_reset(m_peer);
            m_peer = nullptr;
            dropSpareConnect();
            m_state = ClientState::Idle;
        }
        if (m_client && m_state == ClientState::Waiting) m_state = ClientState::Idle;
        m_backoff = m_config.backoffInitial;
        m_rejoinAfterOwnReset = false;
        m_quietSilenceResets = 0;
        m_nextReport = Clock::now() + m_config.reportInterval;
    }
}

void ProxyCore::ensureEndpoint() {
    if (!m_joinActive) return;
    Endpoint wanted;
    if (!m_relays.empty()) {
        // A listening link binds the relay's port on every address.
        wanted.host = m_client ? m_relays.front().relayHostText : std::string();
        wanted.port = m_relays.front().relayPort16;
    } else if (!parseServerText(m_group.serverText, &wanted)) {
        if (!m_endpointWarned) {
            RV::Log::log(kTag, 1, "rudp: no endpoint: no relay and no usable server text \"%s\"",
                         m_group.serverText.c_str());
            m_endpointWarned = true;
        }
        return;
    }
    if (m_client) {
        if (m_host == nullptr && !createHost(nullptr)) return;
        if (m_endpoint != wanted) {
            if (m_peer != nullptr) {
                // Moving to another endpoint: the new link joins afresh and
                // reports 4 again; the old one just goes.
                enet_peer_reset(m_peer);
                m_peer = nullptr;
                dropSpareConnect();
            }
            m_endpoint = wanted;
            m_state = ClientState::Idle;
            m_rejoinAfterOwnReset = false;
        }
        if (m_state == ClientState::Idle) startConnect();
        return;
    }
    if (m_host != nullptr && m_endpoint == wanted) return;
    // A port that would not bind is tried again only for a new endpoint, not
    // on every pass of the loop.
    if (m_host == nullptr && m_failedBind == wanted) return;
    destroyHost();
    if (createHost(&wanted))
        m_endpoint = wanted;
    else
        m_failedBind = wanted;
}

bool ProxyCore::createHost(const Endpoint* bindAt) {
    ENetHost* host = nullptr;
    if (bindAt == nullptr) {
        // Two peers: the connection, and a second connect that a re-join
        // after our own reset may send alongside a slow one.
        host = enet_host_create(nullptr, 2, kChannels, 0, 0);
    } else {
        ENetAddress address;
        address.host = ENET_HOST_ANY;
        address.port = bindAt->port;
        if (!bindAt->host.empty() && enet_address_set_host_ip(&address, bindAt->host.c_str()) != 0 &&
            enet_address_set_host(&address, bindAt->host.c_str()) != 0) {
            RV::Log::log(kTag, 0, "rudp: cannot resolve bind address %s", bindAt->host.c_str());
            return false;
        }
        host = enet_host_create(&address, kListenPeers, kChannels, 0, 0);
        if (host == nullptr) {
            RV::Log::log(kTag, 0, "rudp: bind %s:%u failed", bindAt->host.c_str(), bindAt->port);
            return false;
        }
    }
    if (host == nullptr) {
        RV::Log::log(kTag, 0, "rudp: ENet host creation failed");
        return false;
    }
    // Without it ENet takes an altered datagram as it came, and one altered
    // piece of a message can block the data channel for good.
    if (m_config.checksum) host->checksum = enet_crc32;
    // The message bound holds on both sides: ENet refuses to reassemble more.
    host->maximumPacketSize = m_config.maxMessageBytes;
    host->maximumWaitingData = std::max<size_t>(host->maximumWaitingData, 2 * m_config.maxMessageBytes);
    m_host = host;
    if (bindAt != nullptr) {
        m_boundPort.store(host->address.port);
        RV::Log::log(kTag, 2, "rudp: listening on port %u", host->address.port);
    }
    return true;
}

void ProxyCore::destroyHost() {
    if (m_host == nullptr) return;
    m_peer = nullptr;
    m_spareConnect = nullptr;
    m_pendingPeers.clear();
    m_listenerJoined = false;
    enet_host_destroy(m_host);  // frees every packet still held: packetReleased runs
    m_host = nullptr;
    m_boundPort.store(0);
    m_endpoint.reset();
}

void ProxyCore::configurePeer(ENetPeer* peer) {
    enet_peer_timeout(peer, 0, static_cast<enet_uint32>(m_config.linkTimeoutMin.count()),
                      static_cast<enet_uint32>(m_config.linkTimeoutMax.count()));
    enet_peer_ping_interval(peer, static_cast<enet_uint32>(m_config.pingInterval.count()));
}

void ProxyCore::startConnect() {
    m_peer = connectPeer();
    if (m_peer == nullptr) {
        clientLinkDown(0);
        return;
    }
    m_earlyData.clear();
    m_earlyBytes = 0;
    m_state = ClientState::Connecting;
    // After our own reset the connect is not given up at a deadline of ours:
    // ENet sends a lost connect again on its own timer (from the path's
    // figures, see connectPeer), and the remote sends a lost answer again on
    // its own. ENet's own time-out (the link time-outs) ends a connect that
    // never gets an answer, and the attempt with it. The deadline then only
    // brings a second connect alongside (runTimers).
    m_stateDeadline = Clock::now() + (m_rejoinAfterOwnReset ? joinWait() : m_config.joinTimeout);
    RV::Log::log(kTag, 2, "rudp: connecting to %s:%u", m_endpoint->host.c_str(), m_endpoint->port);
}

ENetPeer* ProxyCore::connectPeer() {
    ENetAddress address;
    address.port = m_endpoint->port;
    if (enet_address_set_host_ip(&address, m_endpoint->host.c_str()) != 0 &&
        enet_address_set_host(&address, m_endpoint->host.c_str()) != 0) {
        RV::Log::log(kTag, 0, "rudp: cannot resolve %s", m_endpoint->host.c_str());
        return nullptr;
    }
    ENetPeer* peer = enet_host_connect(m_host, &address, kChannels, 0);
    if (peer == nullptr) {
        RV::Log::log(kTag, 0, "rudp: connect to %s:%u failed", m_endpoint->host.c_str(), m_endpoint->port);
        return nullptr;
    }
    configurePeer(peer);
    if (m_rejoinAfterOwnReset && m_resetRtt > 0 &&
        m_resetRtt + 4 * m_resetRttVariance < peer->roundTripTime + 4 * peer->roundTripTimeVariance) {
        // ENet sends the connect and the join again after its round trip
        // plus four times its variation, doubling each time. A new peer
        // starts from a guess of 500 ms, which leaves three tries in the
        // join time-out; the path's own figures of a moment ago, where they
        // are shorter, try again as soon as a loss is plain, as the reset
        // link did. ENet's first measurement replaces them.
        peer->roundTripTime = m_resetRtt;
        peer->roundTripTimeVariance = m_resetRttVariance;
    }
    return peer;
}

void ProxyCore::dropSpareConnect() {
    if (m_spareConnect == nullptr) return;
    enet_peer_reset(m_spareConnect);
    m_spareConnect = nullptr;
}

void ProxyCore::serviceEnet() {
    if (m_host == nullptr) return;
    for (int round = 0; round < 64 && !m_stop.load(); ++round) {
        bool progress = pumpQueue();
        ENetEvent event;
        int rc = 0;
        while (!m_stop.load() && m_host != nullptr && (beforeService(), rc = enet_host_service(m_host, &event, 0)) > 0) {
            progress = true;
            handleEvent(event);
        }
        if (rc < 0) RV::Log::log(kTag, 0, "rudp: ENet service failed");
        if (!progress || m_host == nullptr) break;
    }
    // Once a pass: a doubled interval is not due again before the next.
    holdResendIntervals();
    if (m_host != nullptr) enet_host_flush(m_host);
}

bool ProxyCore::pumpQueue() {
    ENetPeer* target = m_peer;
    const bool joined = m_client ? m_state == ClientState::Joined : m_listenerJoined;
    if (target == nullptr || !joined) return false;
    // ENet caps reliable data in flight at its protocol window (64 KiB), which
    // limits a link to 64 KiB per round trip: 10 Mbit/s at 50 ms, below one
    // game stream. The window is only the sender's own limit, so ours is
    // larger; ENet's throttle still scales it down on a congested path. The
    // peers' bandwidth exchange resets the field, hence set on every pass.
    if (target->windowSize < m_config.sendWindowBytes) target->windowSize = static_cast<enet_uint32>(m_config.sendWindowBytes);
    bool moved = false;
    while (m_enetBytes < m_config.enetAheadBytes) {
        std::unique_ptr<OutMessage> message;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_queue.empty()) break;
            message = std::move(m_queue.front());
            m_queue.pop_front();
        }
        const size_t size = message->bytes.size();
        ENetPacket* packet = enet_packet_create(message->bytes.data(), size,
                                                ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_NO_ALLOCATE);
        if (packet == nullptr) {
            RV::Log::log(kTag, 0, "rudp: out of memory for a %zu-byte message; dropped", size);
            m_pendingBytes.fetch_sub(size);
            continue;
        }
        packet->userData = message.release();
        packet->freeCallback = [](ENetPacket* p) {
            std::unique_ptr<OutMessage> done(static_cast<OutMessage*>(p->userData));
            done->core->packetReleased(done->bytes.size());
        };
        m_enetBytes += size;
        if (enet_peer_send(target, kDataChannel, packet) != 0) {
            RV::Log::log(kTag, 0, "rudp: ENet refused a %zu-byte message; dropped", size);
            enet_packet_destroy(packet);
        }
        moved = true;
    }
    return moved;
}

void ProxyCore::holdResendIntervals() {
    // ENet doubles a reliable command's resend interval each time it sends
    // it again and checks the commands in flight when the oldest one's time
    // is up. Between service calls the doubled intervals are brought down to
    // the cap, and the next check to the first command then due, oldest or
    // not. A command sent as often as ENet's doubling needs to reach its
    // limit (timeoutLimit times the first interval) is at its limit here
    // too, so ENet still gives a silent remote up after linkTimeoutMin of
    // unanswered tries.
    if (m_host == nullptr || m_peer == nullptr || m_peer->state != ENET_PEER_STATE_CONNECTED ||
        enet_list_empty(&m_peer->sentReliableCommands))
        return;
    const uint64_t path = uint64_t{m_peer->roundTripTime} + 4 * uint64_t{m_peer->roundTripTimeVariance};
    const auto cap = static_cast<enet_uint32>(
        std::min<uint64_t>(std::max<uint64_t>(static_cast<uint64_t>(m_config.resendIntervalMax.count()), path),
                           UINT32_MAX / 2));
    enet_uint16 triesToLimit = 1;
    for (enet_uint32 limit = m_peer->timeoutLimit; limit > 1; limit >>= 1) ++triesToLimit;
    enet_uint32 nextTimeout = 0;
    for (ENetListIterator it = enet_list_begin(&m_peer->sentReliableCommands);
         it != enet_list_end(&m_peer->sentReliableCommands); it = enet_list_next(it)) {
        auto* command = reinterpret_cast<ENetOutgoingCommand*>(it);
        if (command->roundTripTimeout > cap) command->roundTripTimeout = cap;
        if (command->roundTripTimeout == cap && command->sendAttempts >= triesToLimit &&
            command->roundTripTimeoutLimit > cap)
            command->roundTripTimeoutLimit = cap;
        const enet_uint32 due = command->sentTime + command->roundTripTimeout;
        if (it == enet_list_begin(&m_peer->sentReliableCommands) || ENET_TIME_LESS(due, nextTimeout))
            nextTimeout = due;
    }
    if (ENET_TIME_LESS(nextTimeout, m_peer->nextTimeout)) m_peer->nextTimeout = nextTimeout;
}

void ProxyCore::beforeService() {
    m_enetView.valid = m_peer != nullptr && m_peer->state == ENET_PEER_STATE_CONNECTED;
    if (!m_enetView.valid) return;
    // ENet counts only acknowledgements as answers: with no acknowledgement
    // for linkTimeoutMin and a command at its limit of tries (which held
    // resend intervals bring within a few seconds, see holdResendIntervals)
    // it gives the link up, and it looks at that before it reads what came
    // in meanwhile. The end that mostly receives sends little besides pings,
    // one at a time, so a lossy path loses one's every try now and then
    // while the remote's stream arrives: data from the remote after a try
    // answers it as well, and such a command is not at its limit. Once the
    // data stops, the next try unanswered brings it there again, and
    // linkTimeoutMax (from the first try unanswered since ENet's last
    // acknowledgement, which starts it over) still ends a link whose tries
    // are never acknowledged.
    if (m_peer->earliestTimeout != 0 && m_deliveredAny && m_deliveredConnectId == m_peer->connectID) {
        for (ENetListIterator it = enet_list_begin(&m_peer->sentReliableCommands);
             it != enet_list_end(&m_peer->sentReliableCommands); it = enet_list_next(it)) {
            auto* command = reinterpret_cast<ENetOutgoingCommand*>(it);
            if (command->roundTripTimeout >= command->roundTripTimeoutLimit &&
                ENET_TIME_LESS(command->sentTime, m_deliveredEnetTime))
                command->roundTripTimeoutLimit = static_cast<enet_uint32>(std::min<uint64_t>(
                    uint64_t{m_peer->timeoutLimit} * command->roundTripTimeout, UINT32_MAX / 2));
        }
    }
    m_enetView.connectId = m_peer->connectID;
    m_enetView.lastReceiveTime = m_peer->lastReceiveTime;
    m_enetView.earliestTimeout = m_peer->earliestTimeout;
    m_enetView.roundTripTime = m_peer->roundTripTime;
    m_enetView.oldestTries = 0;
    if (!enet_list_empty(&m_peer->sentReliableCommands))
        m_enetView.oldestTries =
            reinterpret_cast<ENetOutgoingCommand*>(enet_list_front(&m_peer->sentReliableCommands))->sendAttempts;
}

void ProxyCore::packetReleased(size_t bytes) {
    m_enetBytes -= std::min(m_enetBytes, bytes);
    m_pendingBytes.fetch_sub(bytes);
}

void ProxyCore::handleEvent(ENetEvent& event) {
    switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
        if (m_client) {
            if (m_state != ClientState::Connecting) break;
            if (event.peer == m_spareConnect) {
                RV::Log::log(kTag, 2, "rudp: the second connect was answered first; going on with it");
                std::swap(m_peer, m_spareConnect);
            } else if (event.peer != m_peer) {
                break;
            }
            dropSpareConnect();
            JoinRequest request;
            request.nonce = randomNonce();
            request.appId = m_join.appId;
            request.channel = m_join.channel;
            request.uid = m_join.uid;
            request.proof = computeProof(m_join.token, request.nonce, request.appId, request.channel, request.uid);
            const std::vector<uint8_t> bytes = encodeJoin(request);
            if (bytes.empty()) {
                RV::Log::log(kTag, 0, "rudp: join fields too long (channel %zu, uid %zu bytes; at most %zu)",
                             request.channel.size(), request.uid.size(), kMaxJoinField);
                enet_peer_reset(m_peer);
                m_peer = nullptr;
                m_joinActive = false;  // retrying cannot help
                m_state = ClientState::Idle;
                break;
            }
            m_joinNonce = request.nonce;
            noteConnectAnswer();
            sendControl(m_peer, bytes);
            m_state = ClientState::Joining;
            m_joinSentAt = Clock::now();
            m_waitingOnJoinAnswer = false;
            m_stateDeadline = m_joinSentAt + joinWait();
        } else {
            configurePeer(event.peer);
            m_pendingPeers.push_back({event.peer, Clock::now() + m_config.joinTimeout});
        }
        break;
    case ENET_EVENT_TYPE_DISCONNECT:
        if (m_client) {
            // ENet giving up the first connect ends the attempt, the second
            // connect with it: that time-out is what tells a dead remote.
            if (event.peer == m_spareConnect) {
                m_spareConnect = nullptr;
            } else if (event.peer == m_peer) {
                if (m_state == ClientState::Joined && event.data == 0 && m_enetView.valid &&
                    m_enetView.earliestTimeout != 0) {
                    // ENet's own time-out: say what it judged, and whether
                    // this thread was held (ENet looks at its time-outs
                    // before it reads what came in meanwhile).
                    const enet_uint32 now = m_host->serviceTime;
                    const std::string delivered =
                        m_deliveredAny && m_deliveredConnectId == m_enetView.connectId
                            ? std::to_string(ENET_TIME_DIFFERENCE(now, m_deliveredEnetTime)) + " ms ago"
                            : "never";
                    RV::Log::log(kTag, 1,
                                 "rudp: ENet gave the link up: no acknowledgement for %u ms, first unanswered try %u "
                                 "ms ago, oldest command sent %u times, round trip %u ms, data last delivered %s; "
                                 "this thread's last pause %lld ms",
                                 ENET_TIME_DIFFERENCE(now, m_enetView.lastReceiveTime),
                                 ENET_TIME_DIFFERENCE(now, m_enetView.earliestTimeout), m_enetView.oldestTries,
                                 m_enetView.roundTripTime, delivered.c_str(),
                                 static_cast<long long>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(m_passGap).count()));
                }
                clientLinkDown(event.data);
            }
        } else if (event.peer == m_peer) {
            m_peer = nullptr;
            m_listenerJoined = false;
            const bool left = event.data == kDisconnectLeave;
            // A leave is the remote's own choice, no fault: not a warning.
            RV::Log::log(kTag, left ? 2 : 1, "rudp: joined peer %s; %s", left ? "left" : "lost", pauseText().c_str());
            emit(left ? RUDP_CB_REMOTE_LEFT : RUDP_CB_LINK_LOST, nullptr, 0);
        } else {
            dropPending(event.peer);
        }
        break;
    case ENET_EVENT_TYPE_RECEIVE: {
        ENetPacket* packet = event.packet;
        if (event.channelID == kControlChannel) {
            handleControl(event.peer, packet->data, packet->dataLength);
        } else if (event.channelID == kDataChannel && event.peer == m_peer &&
                   (m_client ? m_state == ClientState::Joined : m_listenerJoined)) {
            if (packet->dataLength == 0) {
                logDrop("empty message");
            } else {
                noteDelivery(Clock::now());
                m_deliveredEnetTime = m_host->serviceTime;
                m_deliveredConnectId = event.peer->connectID;
                m_deliveredAny = true;
                emit(RUDP_CB_DATA, reinterpret_cast<const char*>(packet->data), static_cast<int>(packet->dataLength));
            }
        } else if (m_client && event.channelID == kDataChannel && event.peer == m_peer &&
                   m_state == ClientState::Joining) {
            holdEarlyData(packet->data, packet->dataLength);
        } else {
            logDrop("message from a peer that has not joined");
        }
        enet_packet_destroy(packet);
        break;
    }
    case ENET_EVENT_TYPE_NONE:
        break;
    }
}

void ProxyCore::handleControl(ENetPeer* peer, const uint8_t* data, size_t size) {
    ControlMessage message;
    const ParseResult result = parseControl(data, size, &message);
    if (result != ParseResult::Ok) {
        RV::Log::log(kTag, 1, "rudp: control message from %s dropped: %s (%zu bytes)", peerText(peer).c_str(),
                     parseResultText(result), size);
        return;
    }
    if (m_client) {
        if (message.kind != ControlKind::JoinAck || peer != m_peer || m_state != ClientState::Joining ||
            message.ackNonce != m_joinNonce) {
            logDrop("unexpected control message");
            return;
        }
        m_state = ClientState::Joined;
        m_backoff = m_config.backoffInitial;
        m_rejoinAfterOwnReset = false;
        m_channelMark = ChannelMark{};
        m_channelMovedAt = Clock::now();
        m_deliveredOnLink = 0;
        m_streamOnLink = false;
        startPauseWatch();
        RV::Log::log(kTag, 2, "rudp: joined channel %s", m_join.channel.c_str());
        emit(RUDP_CB_LINK_OK, nullptr, 0);
        deliverEarlyData();
        return;
    }
    if (message.kind != ControlKind::Join) {
        logDrop("unexpected control message");
        return;
    }
    const JoinRequest& join = message.join;
    if (!m_joinActive) return refuseJoin(peer, "not in a channel");
    if (join.appId != m_join.appId) return refuseJoin(peer, "wrong appId");
    if (join.channel != m_join.channel) return refuseJoin(peer, "wrong channel");
    const Proof expected = computeProof(m_join.token, join.nonce, join.appId, join.channel, join.uid);
    if (!proofMatches(expected, join.proof)) return refuseJoin(peer, "bad token proof");
    if (std::find(m_recentNonces.begin(), m_recentNonces.end(), join.nonce) != m_recentNonces.end())
        return refuseJoin(peer, "replayed join");
    acceptJoin(peer, join);
}

void ProxyCore::acceptJoin(ENetPeer* peer, const JoinRequest& join) {
    m_recentNonces.push_back(join.nonce);
    if (m_recentNonces.size() > kRecentNonces) m_recentNonces.pop_front();
    dropPending(peer);
    if (m_peer != nullptr && m_peer != peer) {
        // A newer valid join takes the place: a restarted client gets back in
        // while its old connection would still take seconds to time out.
        // How this end's ENet saw the old link: a remote that stopped the
        // link for a stall it saw waits here on a piece whose tries went
        // unanswered, or on this thread.
        unsigned tries = 0, resendMs = 0;
        if (!enet_list_empty(&m_peer->sentReliableCommands)) {
            const auto* oldest =
                reinterpret_cast<const ENetOutgoingCommand*>(enet_list_front(&m_peer->sentReliableCommands));
            tries = oldest->sendAttempts;
            resendMs = oldest->roundTripTimeout;
        }
        size_t unsent = 0;
        for (ENetListIterator it = enet_list_begin(&m_peer->outgoingCommands);
             it != enet_list_end(&m_peer->outgoingCommands); it = enet_list_next(it))
            ++unsent;
        size_t queued = 0;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            queued = m_queue.size();
        }
        RV::Log::log(kTag, 1,
                     "rudp: a newer join replaces the joined peer %s (round trip %u ms, variation %u ms, oldest "
                     "unacknowledged piece sent %u times, next try %u ms after the last; %zu commands unsent in ENet, "
                     "%u bytes in transit, window %u bytes, throttle %u of %u; %zu bytes handed to ENet, %zu "
                     "messages queued); %s",
                     peerText(m_peer).c_str(), m_peer->roundTripTime, m_peer->roundTripTimeVariance, tries, resendMs,
                     unsent, m_peer->reliableDataInTransit, m_peer->windowSize, m_peer->packetThrottle,
                     static_cast<unsigned>(ENET_PEER_PACKET_THROTTLE_SCALE), m_enetBytes, queued,
                     pauseText().c_str());
        enet_peer_disconnect(m_peer, kDisconnectReplaced);
    }
    m_peer = peer;
    m_listenerJoined = true;
    startPauseWatch();
    sendControl(peer, encodeJoinAck(join.nonce));
    RV::Log::log(kTag, 2, "rudp: peer %s joined channel %s as uid %s", peerText(peer).c_str(), m_join.channel.c_str(),
                 join.uid.c_str());
    emit(RUDP_CB_LINK_OK, nullptr, 0);
}

void ProxyCore::refuseJoin(ENetPeer* peer, const char* reason) {
    RV::Log::log(kTag, 1, "rudp: join from %s refused: %s", peerText(peer).c_str(), reason);
    dropPending(peer);
    if (peer != m_peer) enet_peer_disconnect(peer, kDisconnectRefused);
}

void ProxyCore::dropPending(ENetPeer* peer) {
    m_pendingPeers.erase(std::remove_if(m_pendingPeers.begin(), m_pendingPeers.end(),
                                        [peer](const PendingPeer& p) { return p.peer == peer; }),
                         m_pendingPeers.end());
}

void ProxyCore::holdEarlyData(const uint8_t* data, size_t size) {
    if (size == 0) return logDrop("empty message");
    if (m_earlyBytes + size > m_config.queueLimitBytes) return logDrop("message ahead of the join answer over the hold limit");
    m_earlyData.emplace_back(reinterpret_cast<const char*>(data), size);
    m_earlyBytes += size;
}

void ProxyCore::deliverEarlyData() {
    std::deque<std::string> early;
    early.swap(m_earlyData);
    m_earlyBytes = 0;
    for (const std::string& message : early) {
        if (m_state != ClientState::Joined) break;
        noteDelivery(Clock::now());
        emit(RUDP_CB_DATA, message.data(), static_cast<int>(message.size()));
    }
}

void ProxyCore::clientLinkDown(uint32_t reason, DownCause cause) {
    const bool wasJoined = m_state == ClientState::Joined;
    m_earlyData.clear();
    m_earlyBytes = 0;
    if (cause == DownCause::OwnReset && m_peer != nullptr) {
        m_resetRtt = m_peer->roundTripTime;
        m_resetRttVariance = m_peer->roundTripTimeVariance;
    }
    if (m_peer != nullptr && m_peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_reset(m_peer);
    m_peer = nullptr;
    m_waitingOnJoinAnswer = false;
    dropSpareConnect();
    if (reason == kDisconnectRefused) RV::Log::log(kTag, 1, "rudp: the remote refused our join");
    // A remote that never takes our join (it accepts connects and drops
    // the rest, or our acknowledgements keep getting lost) would otherwise
    // get a new connect every joinWait for as long as it lasts, each one a
    // half-open connection at its end: a few immediate starts over, then
    // the back-off of a failure.
    if (cause == DownCause::OwnReset) {
        m_startsOverAfterReset = 0;
    } else if (cause == DownCause::JoinLost && ++m_startsOverAfterReset > kImmediateStartsOver) {
        RV::Log::log(kTag, 1, "rudp: the remote has taken none of %d joins since our reset", m_startsOverAfterReset);
        cause = DownCause::Failure;
    }
    // Only a failure of the remote or of the path backs off: a reset of our
    // own, and a re-join after it that lost its join on the way, are no sign
    // of a remote that refuses or is gone.
    m_rejoinAfterOwnReset = cause != DownCause::Failure && reason != kDisconnectRefused;
    if (!m_joinActive) {
        m_state = ClientState::Idle;
        m_rejoinAfterOwnReset = false;
        return;
    }
    m_state = ClientState::Waiting;
    // A link that ends loses what ENet held of it; whether this end's own
    // thread was held meanwhile tells a stop of the process from the path.
    const std::string pause = wasJoined ? "; " + pauseText() : std::string();
    if (m_rejoinAfterOwnReset) {
        m_reconnectAt = Clock::now();
        RV::Log::log(kTag, 1, "rudp: link %s; reconnecting at once%s", wasJoined ? "lost" : "not established",
                     pause.c_str());
    } else {
        m_reconnectAt = Clock::now() + m_backoff;
        RV::Log::log(kTag, 1, "rudp: link %s; reconnecting in %lld ms%s", wasJoined ? "lost" : "not established",
                     static_cast<long long>(m_backoff.count()), pause.c_str());
        m_backoff = std::min(m_backoff * 2, m_config.backoffMax);
    }
    if (wasJoined) emit(reason == kDisconnectLeave ? RUDP_CB_REMOTE_LEFT : RUDP_CB_LINK_LOST, nullptr, 0);
}

std::chrono::milliseconds ProxyCore::joinTryWait() const {
    // Three of ENet's present resend intervals give a join lost once its
    // try again and the acknowledgement of that, as the stall rule gives a
    // lost piece (stallPeriod); never longer than a fresh link's wait.
    return std::min(std::max(joinWait(), 3 * resendInterval()), m_config.joinTimeout);
}

std::chrono::milliseconds ProxyCore::joinWait() const {
    if (!m_rejoinAfterOwnReset) return m_config.joinTimeout;
    // After our own reset ENet sends the join again on the path's own timer
    // (see connectPeer), so a remote that holds the connection acknowledges
    // it within a few round trips. One that does not has most likely not
    // heard our acknowledgement of its connect answer, and takes no data
    // until it does: it sends that answer again only on ENet's timer for a
    // peer it has not measured yet (0.5 s, then 1 s later, then 2 s later),
    // and ignores our connect sent again. By a third of the join time-out
    // its first answer again has come, and our join has gone again after
    // it; the remote's next is a second away and ours later still, while a
    // new connect is answered at once. The same wait brings the second
    // connect alongside a connect with no answer (runTimers).
    return m_config.joinTimeout / 3;
}

namespace {

// About a round trip, within bounds that neither flood a short path nor wait
// as long as the remote's own timer.
std::chrono::milliseconds ackInterval(const ENetPeer* peer) {
    return std::chrono::milliseconds(std::clamp<uint32_t>(peer->roundTripTime, 20, 200));
}

}  // namespace

void ProxyCore::noteConnectAnswer() {
    // ENet has just read the remote's answer and queued its acknowledgement,
    // which goes out with our join at the next flush.
    m_connectAnswer = ConnectAnswer{};
    for (ENetListIterator it = enet_list_begin(&m_peer->acknowledgements); it != enet_list_end(&m_peer->acknowledgements);
         it = enet_list_next(it)) {
        const auto* ack = reinterpret_cast<const ENetAcknowledgement*>(it);
        if ((ack->command.header.command & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_VERIFY_CONNECT) continue;
        m_connectAnswer.pending = true;
        m_connectAnswer.command = ack->command.header.command;
        m_connectAnswer.channel = ack->command.header.channelID;
        m_connectAnswer.sequence = ack->command.header.reliableSequenceNumber;
        m_connectAnswer.sentTime = static_cast<uint16_t>(ack->sentTime);
        m_connectAnswer.receivedAt = Clock::now();
        m_connectAnswer.nextAckAt = m_connectAnswer.receivedAt + ackInterval(m_peer);
    }
}

void ProxyCore::repeatConnectAnswerAck(Clock::time_point now) {
    // A remote takes no data from us, our join included, before it has our
    // acknowledgement of its connect answer, and ENet never sends an
    // acknowledgement twice: a lost one is made good only when the remote
    // sends its answer again, on its timer for a peer it has not measured
    // (0.5 s, then 1 s later). So until the remote acknowledges the join we
    // acknowledge its answer again about once a round trip. The time sent
    // back is moved on by how long we held the answer, so the remote's
    // round-trip measure from it stays true; a remote that has the first
    // acknowledgement takes the others for duplicates.
    if (joinDelivered()) {
        m_connectAnswer.pending = false;
        return;
    }
    if (now < m_connectAnswer.nextAckAt) return;
    ENetProtocol command;
    std::memset(&command, 0, sizeof command);
    command.header.command = m_connectAnswer.command;
    command.header.channelID = m_connectAnswer.channel;
    command.header.reliableSequenceNumber = m_connectAnswer.sequence;
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_connectAnswer.receivedAt).count();
    enet_peer_queue_acknowledgement(m_peer, &command, static_cast<enet_uint16>(m_connectAnswer.sentTime + held));
    if (!m_connectAnswer.repeated) {
        m_connectAnswer.repeated = true;
        RV::Log::log(kTag, 2, "rudp: the join is not acknowledged after %lld ms; acknowledging the connect answer again",
                     static_cast<long long>(held));
    }
    m_connectAnswer.nextAckAt = now + ackInterval(m_peer);
}

bool ProxyCore::joinDelivered() const {
    // ENet keeps a reliable command queued or sent until the remote
    // acknowledges it; before the answer the join is the only one on the
    // control channel (pings and the connect go on ENet's own).
    if (m_peer == nullptr) return false;
    for (const ENetList* list : {&m_peer->outgoingCommands, &m_peer->sentReliableCommands}) {
        for (ENetListIterator it = enet_list_begin(list); it != enet_list_end(list); it = enet_list_next(it)) {
            if (reinterpret_cast<const ENetOutgoingCommand*>(it)->command.header.channelID == kControlChannel)
                return false;
        }
    }
    return true;
}

ProxyCore::ChannelMark ProxyCore::dataChannelMark() const {
    ChannelMark mark;
    if (m_peer == nullptr || m_peer->channels == nullptr || m_peer->channelCount <= kDataChannel) return mark;
    const ENetChannel& channel = m_peer->channels[kDataChannel];
    mark.delivered = channel.incomingReliableSequenceNumber;
    // ENet keeps received reliable commands here, in sequence order, until
    // everything before them has arrived and each is whole.
    if (enet_list_empty(&channel.incomingReliableCommands)) return mark;
    const auto* first = static_cast<const ENetIncomingCommand*>(enet_list_front(&channel.incomingReliableCommands));
    mark.waiting = true;
    mark.firstWaiting = first->reliableSequenceNumber;
    // Pieces count only for the message next in line: behind a gap they
    // bring no delivery nearer, however many arrive.
    if (first->reliableSequenceNumber == static_cast<uint16_t>(mark.delivered + 1))
        mark.piecesMissing = first->fragmentsRemaining;
    return mark;
}

void ProxyCore::noteDelivery(Clock::time_point now) {
    ++m_deliveredOnLink;
    // A run of deliveries with no pause of a quarter of the silence period
    // is a stream once it has gone on for that long: a live picture and its
    // sound do that within a second, while a remote that answers a link with
    // a message or two, or sends one every few seconds, never does.
    const auto quarter = m_config.receiveSilenceTimeout / 4;
    if (m_deliveredOnLink == 1 || now - m_lastDeliveryAt >= quarter) m_runStartedAt = now;
    m_lastDeliveryAt = now;
    if (!m_streamOnLink && quarter.count() > 0 && now - m_runStartedAt >= quarter) {
        m_streamOnLink = true;
        m_quietSilenceResets = 0;
    }
}

std::chrono::milliseconds ProxyCore::resendInterval() const {
    if (m_peer == nullptr) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(uint64_t{m_peer->roundTripTime} + 4 * uint64_t{m_peer->roundTripTimeVariance});
}

std::chrono::milliseconds ProxyCore::silencePeriod() const {
    // Each silence reset in a row of a link that carried less than a stream
    // makes the next link's period four times as long, up to its own
    // ceiling: a remote that answers each new link with a message or two and
    // is then quiet, or sends one now and then, is reset a few times and
    // then seldom (doubling from 5 s would reset it four times in two
    // minutes, and a ceiling as short as the link's 15 s time-out every 15 s
    // for good), while a link that carried a stream and stopped is held to
    // the period itself. A stream that flows again brings the period back
    // at once.
    const auto base = m_config.receiveSilenceTimeout;
    const auto ceiling = std::max(base, m_config.receiveSilenceTimeoutMax);
    auto period = base;
    for (int i = 0; i < m_quietSilenceResets && period < ceiling; ++i) period *= 4;
    return std::min(period, ceiling);
}

Clock::duration ProxyCore::stallPeriod(std::chrono::milliseconds base) const {
    // On a path whose round trip has grown to seconds (a starved host, a
    // bloated queue) ENet's own next resend of a lost piece can be further
    // away than the period: ENet sends again after its round trip plus four
    // times the variation (the remote holds its later tries to about that,
    // see holdResendIntervals), so a piece lost twice in a row lands a
    // little over two of those after the channel stopped. The rules wait
    // three, so a path that ENet is still repairing at its own pace is not
    // reset; on a short round trip the period holds.
    // The path is judged as it is now: ENet takes a sample from every
    // acknowledgement, a late one for a command long since acknowledged
    // included, so one hold-up of the path (or, without the checksum, one
    // altered sent time) swells the estimate for a moment; the wait follows
    // the estimate back down as fresh samples come in, and never runs past
    // the link's longest time-out, whatever the samples were.
    const auto path = std::min<std::chrono::milliseconds>(3 * resendInterval(), m_config.linkTimeoutMax);
    return std::max<Clock::duration>(base, path);
}

ProxyCore::Stall ProxyCore::receiveStalled(Clock::time_point now) {
    // A datagram altered on the way (no checksum, or one that matched by
    // chance) can leave ENet holding a message it will never complete: the
    // altered piece was acknowledged, so it is not sent again, while the true
    // pieces no longer fit and are refused. Everything after it waits for
    // good, and pings keep ENet's time-out away. Only a fresh link clears it.
    //
    // A piece lost several times in a row holds the channel the same way
    // while ENet's doubling retransmission goes on. The rule does not wait
    // that out: for a live stream data that has waited receiveStallTimeout is
    // of no use any more, and after a wait of t the next try of a remote
    // whose ENet doubles unheld is at least t away (ours holds the interval,
    // see holdResendIntervals), so a fresh link and a key frame bring the
    // picture back sooner.
    // What counts as movement is any delivery, a gap filled or a piece of the
    // next message in line arriving, so a large message that is still
    // arriving is no stall, however long it takes; pieces of one held behind
    // a gap are no movement, since the gap is what the channel waits for.
    //
    // A stream that stops dead, nothing held and nothing delivered, is the
    // same fault seen from here when the piece ENet waits for is the only
    // one the remote has in flight (its window shrinks to one piece on a
    // path whose round trip jumps about): the remote sends it again at ever
    // longer intervals, sends nothing after it, and keeps answering pings.
    // A link that has carried data and then takes nothing at all for the
    // silence period is reset as well; one that has had nothing since it
    // came up is only quiet.
    const ChannelMark mark = dataChannelMark();
    if (mark != m_channelMark) {
        m_channelMark = mark;
        m_channelMovedAt = now;
        return Stall::None;
    }
    const auto still = now - m_channelMovedAt;
    if (mark.waiting)
        return m_config.receiveStallTimeout.count() > 0 && still >= stallPeriod(m_config.receiveStallTimeout)
                   ? Stall::Stuck
                   : Stall::None;
    if (m_deliveredOnLink == 0 || m_config.receiveSilenceTimeout.count() <= 0 ||
        still < stallPeriod(silencePeriod()))
        return Stall::None;
    // Only while the remote still answers: a remote that has gone quiet
    // altogether is dead or cut off, for ENet's time-out and the back-off
    // of a failure, not for a reset of our own.
    const bool answering =
        m_peer != nullptr && ENET_TIME_DIFFERENCE(m_host->serviceTime, m_peer->lastReceiveTime) < kAnsweringWithinMs;
    return answering ? Stall::Silent : Stall::None;
}

bool ProxyCore::peerLeftUnended(Clock::time_point now) {
    if (m_peer == nullptr || m_peer->state == ENET_PEER_STATE_CONNECTED) {
        m_peerUnconnectedSince = Clock::time_point{};
        return false;
    }
    // A disconnect ENet handles normally ends in its event within a service
    // pass or two; the grace leaves that to ENet.
    if (m_peerUnconnectedSince == Clock::time_point{}) m_peerUnconnectedSince = now;
    return now - m_peerUnconnectedSince >= kUnendedDisconnectGrace;
}

void ProxyCore::runTimers(Clock::time_point now) {
    if (m_dropEpisodePending.exchange(false)) emitU32(RUDP_CB_PACKET_DROPPED, usableRate());
    // An episode ends once the queue has drained to half its limit; a send
    // squeezing in as single messages leave would otherwise start a new
    // episode (and a new report) for every message under steady overload.
    if (m_dropping.load() && m_pendingBytes.load() <= m_config.queueLimitBytes / 2) m_dropping.store(false);
    if (m_client) {
        if (m_state == ClientState::Joining && m_connectAnswer.pending && m_peer != nullptr)
            repeatConnectAnswerAck(now);
        if ((m_state == ClientState::Connecting || m_state == ClientState::Joining) &&
            m_stateDeadline != Clock::time_point{} && now >= m_stateDeadline) {
            const bool connecting = m_state == ClientState::Connecting;
            const int waited = msInt(joinWait());
            if (m_rejoinAfterOwnReset && connecting) {
                // The remote may hold our connect and have lost its answer:
                // it sends that again only on its own timer for a peer it has
                // not measured (0.5 s, then 1 s later, then 2 s later) and
                // takes our connect sent again for the one it holds. A new
                // connect is a new peer to it, answered at once. The first
                // connect goes on. One second connect only: one dropped for
                // a newer would leave the remote sending its answers to our
                // peer slot, where they end the newer one.
                m_spareConnect = connectPeer();
                RV::Log::log(kTag, 2, "rudp: the connect has had no answer for %d ms; a second connect goes alongside",
                             waited);
                m_stateDeadline = Clock::time_point{};
            } else if (m_rejoinAfterOwnReset && !connecting && !m_waitingOnJoinAnswer && !joinDelivered() &&
                       now < m_joinSentAt + joinTryWait()) {
                // ENet sends the join again on the path's own timer: where
                // that is slower than the wait, its next try and the answer
                // to it are still on their way, and a new connect would throw
                // them away. The wait follows the path as ENet measures it now.
                m_stateDeadline = m_joinSentAt + joinTryWait();
            } else if (m_rejoinAfterOwnReset && !connecting && !m_waitingOnJoinAnswer && joinDelivered()) {
                // The remote has our join: it answers or refuses, and ENet
                // sends the answer again until it gets here. Starting over
                // would throw that away; ENet's own time-out ends a path
                // that has died. A remote that holds the join and never
                // answers it is not ours, or is broken: the wait ends with
                // the link's longest time-out, as a failure.
                RV::Log::log(kTag, 2, "rudp: the join answer takes over %d ms; the remote has the join, waiting on",
                             waited);
                m_waitingOnJoinAnswer = true;
                m_stateDeadline = m_joinSentAt + m_config.linkTimeoutMax;
            } else {
                const auto since =
                    connecting ? joinWait() : std::chrono::duration_cast<std::chrono::milliseconds>(now - m_joinSentAt);
                RV::Log::log(kTag, 1, "rudp: no %s within %d ms", connecting ? "connection" : "join answer",
                             msInt(since));
                // A listener drops a peer that sent no join within the join
                // time-out, so an undelivered join is started over, but
                // after our own reset without backing off. A join the remote
                // took and never answered is a failure.
                clientLinkDown(0, m_rejoinAfterOwnReset && !m_waitingOnJoinAnswer ? DownCause::JoinLost
                                                                                  : DownCause::Failure);
            }
        } else if (m_state == ClientState::Joined && peerLeftUnended(now)) {
            // ENet takes a disconnect that asks for an acknowledgement, resets
            // the peer's channels and waits to send the acknowledgement; an
            // altered datagram (no checksum) can carry such a disconnect in a
            // form it never acknowledges. The peer then refuses every send,
            // answers nothing and never ends: no time-out and no event of
            // ENet's would ever end the link.
            RV::Log::log(kTag, 1,
                         "rudp: ENet has held the link outside its connected state (state %d) for %d ms without "
                         "ending it; resetting the link and joining again",
                         static_cast<int>(m_peer->state),
                         msInt(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_peerUnconnectedSince)));
            clientLinkDown(0, DownCause::OwnReset);
        } else if (const Stall stall = m_state == ClientState::Joined ? receiveStalled(now) : Stall::None;
                   stall != Stall::None) {
            const int still = msInt(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_channelMovedAt));
            const unsigned rtt = m_peer != nullptr ? m_peer->roundTripTime : 0u;
            const unsigned variation = m_peer != nullptr ? m_peer->roundTripTimeVariance : 0u;
            const int resend = msInt(resendInterval());
            if (stall == Stall::Stuck)
                RV::Log::log(kTag, 1,
                             "rudp: receive stalled: the data channel has held undeliverable data without moving for "
                             "%d ms (%zu bytes waiting, round trip %u ms, variation %u ms, resend interval %d ms); "
                             "resetting the link and joining again",
                             still, m_peer != nullptr ? m_peer->totalWaitingData : size_t{0}, rtt, variation, resend);
            else
                RV::Log::log(kTag, 1,
                             "rudp: receive stalled: the data channel has taken nothing without moving for %d ms "
                             "after carrying %s (round trip %u ms, variation %u ms, resend interval %d ms, silence "
                             "period %d ms); resetting the link and joining again",
                             still, m_streamOnLink ? "a stream" : "less than a stream", rtt, variation, resend,
                             msInt(silencePeriod()));
            if (stall == Stall::Silent) m_quietSilenceResets = m_streamOnLink ? 0 : m_quietSilenceResets + 1;
            clientLinkDown(0, DownCause::OwnReset);
        } else if (m_state == ClientState::Waiting && now >= m_reconnectAt) {
            m_state = ClientState::Idle;
            if (m_endpoint && m_host != nullptr) startConnect();
        }
    } else {
        for (size_t i = 0; i < m_pendingPeers.size();) {
            if (now >= m_pendingPeers[i].deadline) {
                ENetPeer* peer = m_pendingPeers[i].peer;
                RV::Log::log(kTag, 1, "rudp: peer %s sent no join in %d ms; dropped", peerText(peer).c_str(),
                             msInt(m_config.joinTimeout));
                m_pendingPeers.erase(m_pendingPeers.begin() + static_cast<long>(i));
                enet_peer_reset(peer);
            } else {
                ++i;
            }
        }
    }
    if (m_joinActive && now >= m_nextReport) {
        m_nextReport += m_config.reportInterval;
        if (m_nextReport <= now) m_nextReport = now + m_config.reportInterval;
        report();
    }
}

uint32_t ProxyCore::usableRate() const {
    const uint32_t floor = static_cast<uint32_t>(m_minBw.load());
    const bool joined = m_client ? m_state == ClientState::Joined : m_listenerJoined;
    if (m_peer == nullptr || !joined) return floor;
    // ENet keeps at most its throttled window of reliable data in flight, so
    // one window per round trip is what the link can carry.
    const uint64_t window = std::max<uint64_t>(m_peer->mtu, uint64_t{m_peer->windowSize} * m_peer->packetThrottle /
                                                                 ENET_PEER_PACKET_THROTTLE_SCALE);
    const uint64_t rate = window * 1000 / std::max<uint32_t>(m_peer->roundTripTime, 1);
    return static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(rate, UINT32_MAX), floor));
}

void ProxyCore::report() {
    int32_t net[3] = {-1, 0, 0};
    udp_link_info link;
    const bool joined = m_client ? m_state == ClientState::Joined : m_listenerJoined;
    const uint32_t rate = usableRate();
    if (m_peer != nullptr && joined) {
        const uint32_t sent = m_peer->packetsSent;
        const uint32_t lost = m_peer->packetsLost;
        // ENet restarts both counters every ten seconds.
        const uint32_t sentDelta = sent >= m_lastPacketsSent ? sent - m_lastPacketsSent : sent;
        const uint32_t lostDelta = lost >= m_lastPacketsLost ? lost - m_lastPacketsLost : lost;
        m_lastPacketsSent = sent;
        m_lastPacketsLost = lost;
        net[0] = static_cast<int32_t>(m_peer->roundTripTime);
        net[1] = sentDelta == 0 ? 0 : static_cast<int32_t>(std::min<uint64_t>(100, uint64_t{lostDelta} * 100 / sentDelta));
        const uint32_t throttle = m_peer->packetThrottle;
        net[2] = throttle * 4 >= ENET_PEER_PACKET_THROTTLE_SCALE * 3 ? 0
                 : throttle * 8 >= ENET_PEER_PACKET_THROTTLE_SCALE * 3 ? 1
                                                                      : 2;
        char ip[64] = {0};
        if (enet_address_get_host_ip(&m_peer->address, ip, sizeof ip) == 0) link.ip = ip;
        link.port = m_peer->address.port;
        link.sessionId = m_peer->connectID;
        link.rtt = net[0];
        link.lossPercent = net[1];
        link.sendRateBps = rate;
        link.score = 100 - net[1];
        if (!m_relays.empty()) link.relayId = m_relays.front().relayIdent;
    }
    emitU32(RUDP_CB_BANDWIDTH, rate);
    emit(RUDP_CB_NETWORK_REPORT, reinterpret_cast<const char*>(net), static_cast<int>(sizeof net));
    rudp_link_cb callback = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_linkCbMutex);
        callback = m_linkCb;
        user = m_linkUser;
    }
    if (callback != nullptr && !m_callbacksOff.load()) {
        try {
            callback(&link, link.rtt >= 0 ? 1 : 0, user);
        } catch (...) {
            RV::Log::log(kTag, 0, "rudp: the link callback threw; ignored");
        }
    }
}

void ProxyCore::sendControl(ENetPeer* peer, const std::vector<uint8_t>& bytes) {
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr || enet_peer_send(peer, kControlChannel, packet) != 0) {
        RV::Log::log(kTag, 0, "rudp: control message to %s not sent", peerText(peer).c_str());
        if (packet != nullptr) enet_packet_destroy(packet);
    }
}

std::string ProxyCore::peerText(const ENetPeer* peer) const {
    if (peer == nullptr) return "?";
    char ip[64] = {0};
    if (enet_address_get_host_ip(&peer->address, ip, sizeof ip) != 0) return "?";
    return std::string(ip) + ":" + std::to_string(peer->address.port);
}

void ProxyCore::emit(rudp_cb_type type, const char* data, int length) {
    if (m_callbacksOff.load() || m_callback == nullptr) return;
    try {
        m_callback(type, data, length, m_user);
    } catch (...) {
        RV::Log::log(kTag, 0, "rudp: the receive callback threw on type %d; ignored", static_cast<int>(type));
    }
}

void ProxyCore::emitU32(rudp_cb_type type, uint32_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    emit(type, bytes, static_cast<int>(sizeof bytes));
}

void ProxyCore::logDrop(const char* what) {
    // Strangers can send without end: the first few are logged, then a sample.
    ++m_dropLogCount;
    if (m_dropLogCount <= 10 || m_dropLogCount % 1000 == 0)
        RV::Log::log(kTag, 1, "rudp: dropped %s (%llu so far)", what, static_cast<unsigned long long>(m_dropLogCount));
}

void ProxyCore::teardown() {
    if (m_host == nullptr) return;
    // Tell the peer we left, so it reports 8 rather than waiting for a
    // time-out; wait briefly for its acknowledgement. Callbacks are off.
    ENetPeer* peer = m_peer;
    const bool linked = peer != nullptr && peer->state == ENET_PEER_STATE_CONNECTED;
    for (const PendingPeer& p : m_pendingPeers) enet_peer_reset(p.peer);
    m_pendingPeers.clear();
    if (linked) {
        enet_peer_disconnect(peer, kDisconnectLeave);
        const Clock::time_point until = Clock::now() + m_config.leaveGrace;
        ENetEvent event;
        bool done = false;
        while (!done && Clock::now() < until) {
            const int rc = enet_host_service(m_host, &event, 5);
            if (rc < 0) break;
            if (rc > 0) {
                if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
                if (event.type == ENET_EVENT_TYPE_DISCONNECT && event.peer == peer) done = true;
            }
        }
    }
    destroyHost();
    // Messages that never reached ENet.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    for (const auto& message : m_queue) m_pendingBytes.fetch_sub(message->bytes.size());
    m_queue.clear();
}

}  // namespace rudp
