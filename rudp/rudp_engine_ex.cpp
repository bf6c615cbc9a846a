/*
 * Runs one extra channel on a thread of its own: callers' threads fill a queue, and the service
 * thread moves that queue into ENet and turns ENet's events into callbacks. The link comes up in
 * steps: connect, a join message on the control channel, then the server's joined answer, and only
 * that answer sets m_linked and lets queued packets out. Each pass drains the queue first and then
 * handles events until ENet has no more. Leaving sets atomic flags that the thread reads between
 * events, after which it closes the link and destroys the host itself. An engine joins once, since
 * m_joined is never cleared.
 */
#include "rudp/rudp_engine_ex.h"

#include <enet/enet.h>
#include <pthread.h>

#include <chrono>
#include <cstring>

#include "keelbase/log.h"
#include "rudp/channel_wire.h"
#include "rudp/proxy_core.h"

namespace {

constexpr char kTag[] = "rudp";
// How long the service thread waits in ENet before it looks at the queue
// again; sends also land within this time.
constexpr uint32_t kServiceWaitMs = 2;
constexpr std::chrono::milliseconds kLeaveGrace{200};

}  // namespace

RUDPEngineEx::RUDPEngineEx(const RUDPConfig* config) {
    // ENet is initialised once per process by the manager.
    (void)RudpManager::instance();
    // Copied into our own string, so the caller's record and its text need not outlive the
    // constructor.
    if (config && config->serverText) m_serverText = config->serverText;
}

// The thread has to be joined or detached before m_thread is destroyed, because destroying a
// joinable std::thread ends the process.
RUDPEngineEx::~RUDPEngineEx() { leaveChannel(); }

int RUDPEngineEx::registerRudpCallback(rudp_ex_cb callback, void* user) {
    // Callback and user pointer change together under the lock, so an event never pairs a new
    // callback with the old user pointer.
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_callback = callback;
    m_callbackUser = user;
    return 0;
}

int RUDPEngineEx::registerExtEventCallback(rudp_ext_cb callback, void* user) {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_extCallback = callback;
    m_extUser = user;
    return 0;
}

int RUDPEngineEx::joinChannelEx(uint64_t uid, const char* channel) {
    std::lock_guard<std::mutex> lock(m_lifeMutex);
    const std::string name = channel ? channel : "";
    rudp::Endpoint endpoint;
    // Parsed here only to refuse bad text while the caller can still be told; run parses it again
    // for its own use. The result 0 therefore means the thread was started: a host name that does
    // not resolve or a failed connect shows up later, in the log.
    if (m_joined || name.size() > rudp::chan::kMaxChannelName || !rudp::parseServerText(m_serverText, &endpoint)) {
        RV::Log::log(kTag, 0, "RUDPEngineEx: join refused (server text length %zu, channel length %zu)",
                     m_serverText.size(), name.size());
        return -1;
    }
    // Uid and channel are written before the thread exists, and starting a thread publishes them
    // to it, so it reads both without a lock. m_running is set here rather than in run, so a send
    // right after this returns 0 is queued instead of refused.
    m_uid = uid;
    m_channel = name;
    m_joined = true;
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return 0;
}

int RUDPEngineEx::send(const char* data, int length) {
    // The sign is tested before the cast, since a negative length would become a huge size_t.
    // config() takes the manager's lock and gives it back before m_queueMutex is taken, so the two
    // are never nested here.
    if (data == nullptr || length <= 0 || static_cast<size_t>(length) > RudpManager::instance().config().maxMessageBytes)
        return -1;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_stop.load() || !m_running.load()) return -1;
        // The limit is 16777216 bytes. With 16777000 queued, a packet of 300 bytes would make
        // 16777300 and is refused with -2, while one of 200 bytes makes 16777200 and is queued,
        // which also ends the drop episode.
        if (m_queuedBytes + static_cast<size_t>(length) > kQueueLimitBytes) {
            if (!m_dropping) {
                m_dropping = true;
                // Only a flag is set here, because send may be on any thread; service picks it up
                // and emits the drop, which keeps callbacks on the service thread.
                m_dropPending = true;
            }
            return -2;
        }
        m_dropping = false;
        m_queue.emplace_back(data, static_cast<size_t>(length));
        m_queuedBytes += static_cast<size_t>(length);
    }
    return length;
}

int RUDPEngineEx::leaveChannel() {
    std::lock_guard<std::mutex> lock(m_lifeMutex);
    // Callbacks go off before the stop flag, so events handled during the thread's last pass are
    // taken from ENet but no longer reported.
    m_callbacksOff = true;
    m_stop = true;
    if (!m_thread.joinable()) return 0;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // From one of our own callbacks: the thread ends after this pass.
        m_thread.detach();
        return 0;
    }
    // Waits for teardown too, so a leave on a connected link can take up to about kLeaveGrace
    // longer than the pass in progress.
    m_thread.join();
    return 0;
}

void RUDPEngineEx::emit(rudp_cb_type type, int64_t uid, const char* data, int length) {
    rudp_ex_cb callback;
    void* user;
    {
        // The registration is copied and the lock released before the call, so a callback may
        // register another one without blocking on a mutex its own thread holds.
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        callback = m_callback;
        user = m_callbackUser;
    }
    if (callback == nullptr || m_callbacksOff.load()) return;
    callback(type, uid, m_channel, data, length, user);
}

void RUDPEngineEx::emitExt(int type, const char* data, unsigned length, int value) {
    rudp_ext_cb callback;
    void* user;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        callback = m_extCallback;
        user = m_extUser;
    }
    if (callback == nullptr || m_callbacksOff.load()) return;
    callback(type, data, length, value, user);
}

void RUDPEngineEx::run() {
    pthread_setname_np(pthread_self(), "rudp_ex");
    rudp::Endpoint endpoint;
    rudp::parseServerText(m_serverText, &endpoint);
    ENetAddress address;
    address.port = endpoint.port;
    // A numeric address is tried first and needs no lookup; only other text goes to the resolver,
    // which may block, and here that holds up this thread and not the caller of joinChannelEx.
    if (enet_address_set_host_ip(&address, endpoint.host.c_str()) != 0 &&
        enet_address_set_host(&address, endpoint.host.c_str()) != 0) {
        RV::Log::log(kTag, 0, "RUDPEngineEx: cannot resolve the channel server");
        return;
    }
    const rudp::RudpConfig config = RudpManager::instance().config();
    // No address makes this a client host with a port chosen by the system; it has room for one
    // peer, and the zeros leave bandwidth unlimited.
    m_host = enet_host_create(nullptr, 1, rudp::chan::kChannels, 0, 0);
    if (m_host == nullptr) {
        RV::Log::log(kTag, 0, "RUDPEngineEx: ENet host creation failed");
        return;
    }
    // An altered datagram is dropped and sent again rather than parsed: one
    // that got through could block the channel for good (see RudpConfig).
    if (config.checksum) m_host->checksum = enet_crc32;
    m_peer = enet_host_connect(m_host, &address, rudp::chan::kChannels, 0);
    if (m_peer == nullptr) {
        RV::Log::log(kTag, 0, "RUDPEngineEx: connect failed");
        teardown();
        return;
    }
    // The 0 keeps ENet's default limit of tries; only the minimum and maximum times come from the
    // configuration.
    enet_peer_timeout(m_peer, 0, static_cast<enet_uint32>(config.linkTimeoutMin.count()),
                      static_cast<enet_uint32>(config.linkTimeoutMax.count()));
    while (!m_stop.load()) service();
    teardown();
}

void RUDPEngineEx::service() {
    pump();
    // exchange reads and clears the flag in one step, so a drop recorded by another thread
    // meanwhile is kept for the next pass.
    if (m_dropPending.exchange(false)) emit(RUDP_CB_PACKET_DROPPED, 0, nullptr, 0);
    ENetEvent event;
    int rc = enet_host_service(m_host, &event, kServiceWaitMs);
    // An event taken from ENet is always handled, so its packet is freed
    // even when a leave came meanwhile; the callbacks are off by then.
    while (rc > 0) {
        switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT: {
            // The join can go out only now that the peer is connected. Packets from send keep
            // waiting, since pump looks at m_linked, which the server's answer sets.
            const std::string join = rudp::chan::encodeJoin(m_uid, m_channel);
            enet_peer_send(m_peer, rudp::chan::kControlChannel,
                           enet_packet_create(join.data(), join.size(), ENET_PACKET_FLAG_RELIABLE));
            break;
        }
        case ENET_EVENT_TYPE_RECEIVE:
            if (event.channelID == rudp::chan::kControlChannel)
                handleControl(event.packet->data, event.packet->dataLength);
            else
                handleData(event.packet->data, event.packet->dataLength);
            enet_packet_destroy(event.packet);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            // ENet has reset this peer, so the pointer is cleared: pump then leaves the queue
            // alone and teardown skips the goodbye. The remote is reported as left only if the
            // join had been answered before.
            m_peer = nullptr;
            if (m_linked) {
                m_linked = false;
                emit(RUDP_CB_REMOTE_LEFT, 0, nullptr, 0);
            }
            RV::Log::log(kTag, 2, "RUDPEngineEx: the channel server closed the link");
            break;
        default:
            break;
        }
        if (m_stop.load()) break;
        // Later calls do not wait: the first one already spent up to kServiceWaitMs, and events at
        // hand are handled before the queue is looked at again.
        rc = enet_host_service(m_host, &event, 0);
    }
}

void RUDPEngineEx::pump() {
    if (m_peer == nullptr || !m_linked) return;
    std::deque<std::string> batch;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Swapping empties the queue in one short step, so senders are not held up while ENet
        // copies the packets. The byte count returns to zero here, so bytes ENet holds
        // unacknowledged do not count towards kQueueLimitBytes.
        batch.swap(m_queue);
        m_queuedBytes = 0;
    }
    for (const std::string& bytes : batch) {
        ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        if (packet == nullptr || enet_peer_send(m_peer, rudp::chan::kDataChannel, packet) != 0) {
            // ENet owns a packet only once enet_peer_send has accepted it; a refused one is still
            // ours to free.
            if (packet) enet_packet_destroy(packet);
            RV::Log::log(kTag, 0, "RUDPEngineEx: ENet refused a packet of %zu bytes", bytes.size());
        }
    }
}

void RUDPEngineEx::handleControl(const uint8_t* data, size_t size) {
    using namespace rudp::chan;
    if (size == 0) return;
    switch (data[0]) {
    case kJoined:
        m_linked = true;
        // The joined event goes out once in the engine's life, while RUDP_CB_LINK_OK follows each
        // joined answer.
        if (!m_joinedReported) {
            m_joinedReported = true;
            emitExt(RUDP_EXT_JOINED, m_channel.data(), static_cast<unsigned>(m_channel.size()), 0);
        }
        emit(RUDP_CB_LINK_OK, 0, nullptr, 0);
        return;
    case kMemberIn:
    case kMemberOut: {
        // One kind byte and an 8-byte uid make 9. Uid 42 is passed on as the text "42" with length
        // 2.
        if (size != 9) break;
        const std::string text = std::to_string(getLe(data + 1, 8));
        emitExt(data[0] == kMemberIn ? RUDP_EXT_REMOTE_JOINED : RUDP_EXT_REMOTE_LEFT, text.data(),
                static_cast<unsigned>(text.size()), 0);
        return;
    }
    case kEvent: {
        if (size < 5) break;
        const int type = static_cast<int>(getLe(data + 1, 4));
        emit(static_cast<rudp_cb_type>(type), 0, reinterpret_cast<const char*>(data + 5), static_cast<int>(size - 5));
        return;
    }
    case kExtEvent: {
        // The header is the kind byte, a 4-byte type and a 4-byte value, so a message of 12 bytes
        // carries 3 bytes of data. One of exactly 9 is valid and reports length 0.
        if (size < 9) break;
        emitExt(static_cast<int>(getLe(data + 1, 4)), reinterpret_cast<const char*>(data + 9),
                static_cast<unsigned>(size - 9), static_cast<int>(getLe(data + 5, 4)));
        return;
    }
    default:
        break;
    }
    // Unknown kinds and known kinds of the wrong size both end here, because the size checks break
    // out of the switch.
    RV::Log::log(kTag, 0, "RUDPEngineEx: control message kind %u, %zu bytes dropped", data[0], size);
}

void RUDPEngineEx::handleData(const uint8_t* data, size_t size) {
    if (size <= rudp::chan::kSenderBytes) {
        RV::Log::log(kTag, 0, "RUDPEngineEx: data message of %zu bytes dropped", size);
        return;
    }
    const int64_t sender = static_cast<int64_t>(rudp::chan::getLe(data, 8));
    // The payload is passed on in place, without a copy. It belongs to the ENet packet that
    // service destroys right after this returns, so a callback that needs the bytes later must
    // copy them.
    emit(RUDP_CB_DATA, sender, reinterpret_cast<const char*>(data + 8), static_cast<int>(size - 8));
}

void RUDPEngineEx::teardown() {
    if (m_host == nullptr) return;
    if (m_peer != nullptr && m_peer->state == ENET_PEER_STATE_CONNECTED) {
        // Tell the server we left, so the others hear it at once.
        enet_peer_disconnect(m_peer, 0);
        const auto until = std::chrono::steady_clock::now() + kLeaveGrace;
        ENetEvent event;
        // ENet sends the disconnect only while it is serviced, hence the loop. It ends on the
        // server's answer, on an error or when the grace time is over, and data still arriving is
        // freed unread.
        while (std::chrono::steady_clock::now() < until) {
            const int rc = enet_host_service(m_host, &event, 5);
            if (rc < 0) break;
            if (rc == 0) continue;
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
            if (event.type == ENET_EVENT_TYPE_DISCONNECT) break;
        }
    }
    enet_host_destroy(m_host);
    m_host = nullptr;
    // The peer lived inside the host just destroyed, so its pointer must not outlast it.
    m_peer = nullptr;
}
