#include "signal/tcpclient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>

#include <glog/logging.h>
#include <google/protobuf/message_lite.h>

#include "common/app_config.h"
#include "common/utils-win.h"
#include "signal/frame_codec.h"
#include "signal/message_dispatcher.h"

namespace {

constexpr const char* kTag = "[SignalStatus][TcpClient]";

// Socket timeouts and keep-alive probing: an idle link is probed after 10 s,
// every 2 s, so the kernel ends a half-open connection, which then surfaces as
// a read or write error.
constexpr int kSocketTimeoutMs = 5000;
constexpr int kKeepAliveIdleS = 10;
constexpr int kKeepAliveIntervalS = 2;
constexpr int kKeepAliveCount = 10;

// At most this many ids are listed when queued frames are dropped.
constexpr size_t kDroppedIdsLogged = 32;

// libuv's plain uv_err_name/uv_strerror leak a string for codes they do not
// know; the _r forms write into ours.
std::string errName(int code) {
    char buf[64];
    return uv_err_name_r(code, buf, sizeof buf);
}

std::string errText(int code) {
    char buf[128];
    return uv_strerror_r(code, buf, sizeof buf);
}

// The command id at the front of a queued frame, 0 for a frame too short to hold one.
uint32_t frameCmdId(const std::string& frame) {
    if (frame.size() < 4) return 0;
    uint32_t id = 0;
    for (int i = 3; i >= 0; --i) id = (id << 8) | static_cast<uint8_t>(frame[i]);
    return id;
}

const std::string& platformText() {
    static const std::string platform = AppConfig::instance().clientPlatform;
    return platform;
}

}  // namespace

// The frames of one flush that the socket did not take at once, handed over
// as one multi-buffer write; the request is the first member so the
// completion's uv_write_t* is the whole record.
struct TcpClient::WriteRequest {
    uv_write_t req{};
    std::vector<std::string> frames;  // the whole flush: buffers point into them
    size_t bytes = 0;                 // what the write still had to send
    size_t firstPending = 0;          // the first frame not wholly taken by the socket

    uint32_t firstCmdId() const { return firstPending < frames.size() ? frameCmdId(frames[firstPending]) : 0; }
};

const char* TcpClient::stateName(int state) {
    switch (state) {
        case CS_INIT: return "CS_INIT";
        case CS_CONNECTING: return "CS_CONNECTING";
        case CS_FAIL: return "CS_FAIL";
        case CS_CONNECTED: return "CS_CONNECTED";
        case CS_WORKING: return "CS_WORKING";
        case CS_CLOSED: return "CS_CLOSED";
        default: return "CS_UNKNOWN";
    }
}

TcpClient::TcpClient() : TcpClient(TcpClientOptions{}) {}

namespace {
std::atomic<uint64_t> g_nextSerial{1};
}  // namespace

TcpClient::TcpClient(TcpClientOptions options) : m_options(std::move(options)), m_serial(g_nextSerial++) {
    init();
}

void TcpClient::init() {
    if (uv_loop_init(&m_loop) != 0) {
        LOG(ERROR) << kTag << " uv_loop_init failed in constructor";
        return;
    }
    m_async.data = this;
    if (uv_async_init(&m_loop, &m_async, &TcpClient::onWakeup) != 0) {
        LOG(ERROR) << kTag << " uv_async_init failed in constructor";
        uv_loop_close(&m_loop);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_wakeOpen = true;
    }
    m_loopReady = true;
}

TcpClient::~TcpClient() {
    clearSendQueue();
    if (m_loopReady.exchange(false)) {
        // connect() never ran its loop (or never ran): close what exists and
        // let one run finish the closes before the loop goes.
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            m_wakeOpen = false;
        }
        auto* async = reinterpret_cast<uv_handle_t*>(&m_async);
        if (!uv_is_closing(async)) uv_close(async, nullptr);
        auto* tcp = reinterpret_cast<uv_handle_t*>(&m_tcp);
        if (m_tcpReady.exchange(false) && !uv_is_closing(tcp)) uv_close(tcp, nullptr);
        uv_run(&m_loop, UV_RUN_DEFAULT);
        uv_loop_close(&m_loop);
    }
}

int64_t TcpClient::nowMs() const {
    if (m_options.nowMs) return m_options.nowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string TcpClient::ipText() const {
    std::lock_guard<std::mutex> lock(m_endpointMutex);
    return m_ip;
}

uint16_t TcpClient::portNumber() const {
    std::lock_guard<std::mutex> lock(m_endpointMutex);
    return m_port;
}

std::string TcpClient::endpoint() const {
    std::lock_guard<std::mutex> lock(m_endpointMutex);
    return m_ip + ":" + std::to_string(m_port);
}

TcpClient::Stats TcpClient::stats() const {
    return {m_queuedBuffers.load(), m_pendingWrites.load(), m_pendingBytes.load()};
}

void TcpClient::setListener(TcpClientEvent* listener) {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_listener = listener;
}

TcpClientEvent* TcpClient::getListener() const {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    return m_listener;
}

void TcpClient::clearListener(TcpClientEvent* listener) {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    if (listener == nullptr || m_listener == listener) m_listener = nullptr;
}

int TcpClient::connect(std::shared_ptr<PingChecker::Address> address) {
    if (!address || !m_loopReady) {
        LOG(ERROR) << kTag << " connect aborted: invalid address or loop not initialized";
        return -1;
    }
    // The loop and its handles live in this object: it must outlive the run.
    const std::shared_ptr<TcpClient> keepAlive = weak_from_this().lock();
    m_address = address;
    const std::string ip = address->ip;
    // uv_ip4_addr would silently take a port modulo 65536.
    const bool portOk = address->port >= 0 && address->port <= 0xFFFF;
    const uint16_t port = portOk ? static_cast<uint16_t>(address->port) : 0;
    {
        std::lock_guard<std::mutex> lock(m_endpointMutex);
        m_ip = ip;
        m_port = port;
    }
    int rc = portOk ? uv_ip4_addr(ip.c_str(), port, &m_addr) : UV_EINVAL;
    LOG(INFO) << kTag << " connect BEGIN ip=" << ip << ":" << address->port << " latency_hint=" << address->avg
              << " status=" << stateName(state());
    if (rc != 0) {
        LOG(ERROR) << kTag << " uv_ip4_addr error=" << rc << " ip=" << ip;
        on_error(rc);
        m_address.reset();
        return -1;
    }

    rc = uv_tcp_init(&m_loop, &m_tcp);
    if (rc != 0) {
        LOG(ERROR) << kTag << " uv_tcp_init error=" << rc;
        on_error(rc);
        m_address.reset();
        return -1;
    }
    m_tcp.data = this;
    m_tcpReady = true;
    uv_tcp_nodelay(&m_tcp, 1);

    int expected = CS_INIT;
    // A close() that came first leaves CS_CLOSED in place.
    if (m_closing || !m_state.compare_exchange_strong(expected, CS_CONNECTING)) {
        finishLoop();
        m_address.reset();
        return -1;
    }
    m_connectReq.data = this;
    rc = uv_tcp_connect(&m_connectReq, &m_tcp, reinterpret_cast<const sockaddr*>(&m_addr), &TcpClient::cl_connect_cb);
    if (rc != 0) {
        LOG(ERROR) << kTag << " uv_tcp_connect error=" << rc << " ip=" << ip << ":" << port;
        on_error(rc);
        finishLoop();
        m_address.reset();
        return -1;
    }

    // Runs until a close or an error has closed the handles.
    uv_run(&m_loop, UV_RUN_DEFAULT);
    finishLoop();
    LOG(INFO) << kTag << " connect uv_run EXIT ip=" << ip << ":" << port << " status=" << stateName(state());
    m_address.reset();
    return 0;
}

void TcpClient::finishLoop() {
    closeHandles();
    uv_run(&m_loop, UV_RUN_DEFAULT);
    m_tcpReady = false;
    if (m_loopReady.exchange(false)) {
        if (int rc = uv_loop_close(&m_loop); rc != 0) LOG(ERROR) << kTag << " uv_loop_close error=" << rc;
    }
}

void TcpClient::cl_connect_cb(uv_connect_t* req, int status) {
    auto* self = static_cast<TcpClient*>(req->data);
    if (status == 0) {
        uv_os_fd_t fd = -1;
        if (uv_fileno(reinterpret_cast<uv_handle_t*>(&self->m_tcp), &fd) != 0) {
            LOG(WARNING) << kTag << " cl_connect_cb: uv_fileno failed, TCP keepalive not applied";
        } else {
            timeval timeout{kSocketTimeoutMs / 1000, (kSocketTimeoutMs % 1000) * 1000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            const int on = 1;
            if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
                LOG(WARNING) << "setsockopt(SO_KEEPALIVE) failed, wsa_err=" << errno;
            } else {
                // Linux sets idle time, interval and probe count one by one
                // where Windows takes them together (SIO_KEEPALIVE_VALS).
                const int idle = kKeepAliveIdleS, interval = kKeepAliveIntervalS, count = kKeepAliveCount;
                if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
                    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
                    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
                    LOG(WARNING) << "WSAIoctl(SIO_KEEPALIVE_VALS) failed, wsa_err=" << errno;
                } else {
                    LOG(INFO) << "TCP keepalive enabled: idle=10s, interval=2s";
                }
            }
            if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&self->m_tcp))) self->m_fd = fd;
            sockaddr_in local{};
            socklen_t localLen = sizeof local;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
                self->m_localPort = ntohs(local.sin_port);
            }
        }
    }
    LOG(INFO) << kTag << " connect callback " << self->endpoint() << (status == 0 ? " success" : " failed")
              << " uv_err=" << errName(status);
    self->_OnConnected(status);
}

void TcpClient::_OnConnected(int status) {
    if (m_closing) {
        closeHandles();
        return;
    }
    if (status != 0) {
        LOG(WARNING) << kTag << " _OnConnected FAILED ip=" << endpoint() << " uv_err=" << errName(status)
                     << " status=" << stateName(state());
        on_error(status);
        return;  // nothing to read on a link that never came up
    }
    int rc = uv_read_start(reinterpret_cast<uv_stream_t*>(&m_tcp), &TcpClient::onAlloc, &TcpClient::onReadCb);
    if (rc != 0) {
        LOG(ERROR) << kTag << " uv_read_start error=" << rc << " ip=" << endpoint();
        on_error(rc);
        return;
    }
    m_lastWriteProgressMs = nowMs();
    int expected = CS_CONNECTING;
    // A close() from another thread since the check above keeps its CS_CLOSED
    // and gets no announcement.
    if (!m_state.compare_exchange_strong(expected, CS_CONNECTED)) return;
    LOG(INFO) << kTag << " TCP CONNECTED ip=" << endpoint() << ", notify SignalService";
    postConnected();
}

void TcpClient::onAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) {
    auto* self = static_cast<TcpClient*>(handle->data);
    // Reads never overlap on one stream, so one buffer serves them all.
    if (!self->m_readBuffer) {
        self->m_readBuffer.reset(new (std::nothrow) char[suggested]);
        self->m_readBufferSize = self->m_readBuffer ? suggested : 0;
    }
    *buf = uv_buf_init(self->m_readBuffer.get(), static_cast<unsigned>(self->m_readBufferSize));
}

void TcpClient::onReadCb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
    static_cast<TcpClient*>(stream->data)->onRead(nread, buf);
}

void TcpClient::onRead(ssize_t nread, const uv_buf_t* buf) {
    if (nread < 0) {
        if (nread == UV_EOF) {
            LOG(INFO) << kTag << " recv UV_EOF ip=" << endpoint();
        } else if (nread == UV_ENOBUFS) {
            LOG(INFO) << kTag << " no buffer ip=" << endpoint();
        } else {
            LOG(INFO) << kTag << " onRead error nread=" << nread << " ip=" << endpoint();
        }
        uv_read_stop(reinterpret_cast<uv_stream_t*>(&m_tcp));
        on_error(1);
        return;
    }
    // Once teardown has begun (a bad frame among them) the stream is not read
    // any further: after a bad length the bytes no longer line up with frames.
    if (nread == 0 || buf == nullptr || buf->base == nullptr || m_closing) return;
    vlsignal::FrameHeader bad;
    auto& dispatcher = vlsignal::MessageDispatcher::instance();
    // Handlers learn which link a message came from (see dispatchSource).
    vlsignal::DispatchSourceScope source(m_serial);
    const bool ok = m_reassembler.feed(
        std::string_view(buf->base, static_cast<size_t>(nread)),
        [&dispatcher](uint32_t cmdId, std::string_view body) { dispatcher.dispatch(cmdId, body); }, &bad);
    if (!ok) {
        LOG(ERROR) << kTag << " invalid pack_len=" << bad.length << " cmdId=" << bad.cmdId << " ip=" << endpoint();
        uv_read_stop(reinterpret_cast<uv_stream_t*>(&m_tcp));
        on_error(1);
    }
}

void TcpClient::on_error(int code) {
    if (m_closing || m_errorReported.exchange(true)) return;
    LOG(ERROR) << kTag << " on_error err=" << code << ", status=" << stateName(state()) << ", ip=" << ipText()
               << ", port=" << portNumber();
    m_state = CS_FAIL;
    postError(code);
    if (!m_closing.exchange(true)) {
        m_state = CS_CLOSED;
        clearSendQueue();
        if (m_loopReady) wake();
    }
}

void TcpClient::postConnected() {
    std::weak_ptr<TcpClient> weak = weak_from_this();
    utils::runOnUiThread([weak] {
        std::shared_ptr<TcpClient> self = weak.lock();
        if (!self) return;
        if (TcpClientEvent* listener = self->getListener()) listener->onConnected();
    });
}

void TcpClient::postError(int code) {
    std::weak_ptr<TcpClient> weak = weak_from_this();
    utils::runOnUiThread([weak, code] {
        std::shared_ptr<TcpClient> self = weak.lock();
        if (!self) return;
        if (TcpClientEvent* listener = self->getListener()) listener->onError(code, "socket error");
    });
}

void TcpClient::close() {
    if (m_closing.exchange(true)) return;
    m_state = CS_CLOSED;
    clearSendQueue();
    if (m_loopReady) wake();
}

void TcpClient::wake() {
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    // After the handle is closed its loop (and the loop's wake-up pipe) may
    // be gone; a send then would write into a closed or reused descriptor.
    if (m_wakeOpen) uv_async_send(&m_async);
}

bool TcpClient::isSocketConnected() {
    if (m_closing || state() != CS_CONNECTED || !m_tcpReady) return false;
    const int64_t now = nowMs();

    const uint32_t queued = m_queuedBuffers;
    const int64_t since = m_queueSinceMs;
    if (queued > 0 && since > 0 && now - since > m_options.queueStallMs) {
        LOG(WARNING) << kTag << " isSocketConnected: async send queue stalled for " << (now - since)
                     << "ms, queued_buffers=" << queued << ", ip=" << endpoint();
        return false;
    }

    const uint32_t pendingWrites = m_pendingWrites;
    if (pendingWrites > 0) {
        const int64_t last = m_lastWriteProgressMs;
        const int64_t stalled = last == 0 ? 0 : now - last;
        const uint64_t pendingBytes = m_pendingBytes;
        if (stalled > m_options.writeStallMs || pendingWrites > m_options.maxPendingWrites ||
            pendingBytes > m_options.maxPendingBytes) {
            LOG(WARNING) << kTag << " isSocketConnected: TCP write stall detected! stalled_ms=" << stalled
                         << ", pending_writes=" << pendingWrites << ", pending_bytes=" << pendingBytes
                         << ", ip=" << endpoint();
            return false;
        }
    }

    // Under the wire lock: the close clears m_fd under it before the handle
    // goes, so the descriptor cannot be closed and reused between the reads.
    std::lock_guard<std::mutex> wire(m_wireMutex);
    const int fd = m_fd;
    if (fd < 0) return false;
    int soError = 0;
    socklen_t length = sizeof soError;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
        LOG(WARNING) << "isSocketConnected: getsockopt(SO_ERROR) failed, wsa_err=" << errno;
        return false;
    }
    if (soError != 0) {
        LOG(WARNING) << "isSocketConnected: SO_ERROR=" << soError;
        return false;
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        LOG(WARNING) << "isSocketConnected: getpeername failed, wsa_err=" << errno;
        return false;
    }
    return true;
}

bool TcpClient::admit(uint32_t cmdId) {
    if (m_closing || state() != CS_CONNECTED) {
        LOG(WARNING) << kTag << " sendMsg failed: TCP not connected, cmdId=" << cmdId
                     << ", status=" << stateName(state()) << ", ip=" << ipText() << ", port=" << portNumber();
        return false;
    }
    if (!isSocketConnected()) {
        LOG(WARNING) << kTag << " sendMsg failed: socket unhealthy or stalled, cmdId=" << cmdId << ", ip=" << ipText()
                     << ", port=" << portNumber();
        on_error(0);
        return false;
    }
    const uint32_t queued = m_queuedBuffers;
    if (queued > m_options.maxQueuedFrames) {
        LOG(WARNING) << kTag << " sendMsg failed: send buffer queue overflow (" << queued
                     << "), closing dead connection, cmdId=" << cmdId << ", ip=" << ipText() << ", port=" << portNumber();
        on_error(0);
        return false;
    }
    return true;
}

// The proxy drops a link that carries a frame above its limit, so such a
// frame is refused here and the link kept.
bool TcpClient::refuseOversized(uint32_t cmdId, size_t frameBytes) {
    if (frameBytes <= vlsignal::kMaxFrameBytes) return false;
    LOG(WARNING) << kTag << " sendMsg refused: frame too large, cmdId=" << cmdId << ", size=" << frameBytes
                 << ", limit=" << vlsignal::kMaxFrameBytes;
    return true;
}

int TcpClient::sendMsg(uint32_t cmdId, const google::protobuf::MessageLite& msg) {
    if (!admit(cmdId)) return -1;
    std::string frame;
    const bool built = vlsignal::appendMessageFrame(frame, cmdId, msg);
    if (refuseOversized(cmdId, built ? frame.size() : msg.ByteSizeLong() + vlsignal::kFrameHeaderBytes)) return -1;
    return enqueue(std::move(frame));
}

int TcpClient::sendRouted(const char* sender, vlsignal::Route route, uint32_t cmdId,
                          const google::protobuf::MessageLite& msg) {
    if (m_closing || state() != CS_CONNECTED) {
        LOG(WARNING) << sender << " failed: TCP not connected, cmdId=" << cmdId << ", status=" << stateName(state())
                     << ", ip=" << ipText() << ", port=" << portNumber();
        return -1;
    }
    const auto routeId = static_cast<uint32_t>(route);
    if (!admit(routeId)) return -1;
    std::string frame;
    bool built;
    {
        // Encoding writes the message's cached sizes; senders that share a
        // message object must not do that at the same time.
        std::lock_guard<std::mutex> lock(m_packMutex);
        built = vlsignal::encodeRouteFrame(&frame, route, cmdId, msg, platformText());
    }
    if (refuseOversized(cmdId, built ? frame.size() : msg.ByteSizeLong() + vlsignal::kFrameHeaderBytes)) return -1;
    return enqueue(std::move(frame));
}

int TcpClient::sendBizMsg(uint32_t cmdId, const google::protobuf::MessageLite& msg) {
    return sendRouted("sendBizMsg", vlsignal::Route::Business, cmdId, msg);
}

int TcpClient::sendHostMsg(uint32_t cmdId, const google::protobuf::MessageLite& msg) {
    return sendRouted("sendHostMsg", vlsignal::Route::Host, cmdId, msg);
}

// A frame goes straight into the socket from the sending thread when nothing
// is ahead of it (no queued frame, no write libuv still holds): a key press
// then leaves without waiting for the loop thread to be scheduled, which on a
// busy machine took milliseconds. What the socket does not take (part of the
// frame or all of it, or everything after a socket error) is queued for the
// loop thread as before, so the order on the wire stays the order of the
// sends and errors are found and reported by the loop's own write. Returns
// the bytes written.
size_t TcpClient::trySendDirect(const std::string& frame) {
    const int fd = m_fd;
    if (fd < 0 || m_closing || state() != CS_CONNECTED || m_wireWrites != 0) return 0;
    ssize_t sent;
    do {
        sent = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent > 0 ? static_cast<size_t>(sent) : 0;
}

int TcpClient::enqueue(std::string&& frame) {
    {
        std::lock_guard<std::mutex> wire(m_wireMutex);
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_sendQueue.empty()) {
            const size_t sent = trySendDirect(frame);
            if (sent == frame.size()) return 0;
            m_frontSent = sent;
            m_queueSinceMs = nowMs();
        }
        m_sendQueue.push_back(std::move(frame));
        m_queuedBuffers = static_cast<uint32_t>(m_sendQueue.size());
    }
    if (!m_loopReady || m_closing) {
        clearSendQueue();
        return -1;
    }
    wake();
    return 0;
}

void TcpClient::onWakeup(uv_async_t* handle) {
    auto* self = static_cast<TcpClient*>(handle->data);
    if (!self->m_closing) self->flushSendQueue();
    if (self->m_closing) self->closeHandles();
}

void TcpClient::flushSendQueue() {
    std::deque<std::string> batch;
    for (;;) {
        int failure = 0;
        size_t frontSent = 0;
        bool written;
        {
            // Held until the batch is on the wire or with libuv: a sender
            // that found the queue empty must not write ahead of it.
            std::lock_guard<std::mutex> wire(m_wireMutex);
            {
                // The whole queue at once: senders contend for the lock once
                // per wake-up, not once per frame.
                std::lock_guard<std::mutex> lock(m_queueMutex);
                batch.swap(m_sendQueue);
                frontSent = m_frontSent;
                m_frontSent = 0;
                m_queuedBuffers = 0;
                m_queueSinceMs = 0;
            }
            if (batch.empty()) return;
            if (m_closing || state() != CS_CONNECTED || !m_tcpReady ||
                uv_is_closing(reinterpret_cast<uv_handle_t*>(&m_tcp))) {
                std::vector<uint32_t> dropped;
                dropped.reserve(batch.size());
                for (const std::string& frame : batch) dropped.push_back(frameCmdId(frame));
                logDropped(dropped);
                return;
            }
            written = writeFrames(batch, frontSent, &failure);
        }
        if (!written) {
            // Outside the wire lock: the error path closes the socket.
            on_error(failure);
            return;
        }
    }
}

// Everything one flush took from the queue goes out together: first straight
// into the socket as far as the kernel takes it, then whatever is left as one
// multi-buffer write. So a burst of small frames is at most one pending write,
// not one per frame, and only bytes the socket has not taken count as pending:
// the pending-write limits keep meaning "the peer is not reading" rather than
// "the sender was fast". libuv refuses the direct write while an earlier write
// is still queued, so the order on the wire is the queue's.
bool TcpClient::writeFrames(std::deque<std::string>& batch, size_t frontSent, int* failure) {
    auto request = std::make_unique<WriteRequest>();
    request->frames.reserve(batch.size());
    std::vector<uv_buf_t> bufs;
    bufs.reserve(batch.size());
    for (std::string& frame : batch) {
        request->bytes += frame.size();
        request->frames.push_back(std::move(frame));
        std::string& kept = request->frames.back();
        bufs.push_back(uv_buf_init(kept.data(), static_cast<unsigned>(kept.size())));
    }
    batch.clear();
    // The start of the first frame a sender already wrote itself.
    if (frontSent > 0 && !bufs.empty()) {
        bufs[0].base += frontSent;
        bufs[0].len -= frontSent;
        request->bytes -= frontSent;
    }

    auto* stream = reinterpret_cast<uv_stream_t*>(&m_tcp);
    size_t first = 0;  // the first buffer not wholly written
    // One direct write takes at most IOV_MAX buffers: go on until all is
    // written or the socket takes no more (EAGAIN).
    while (first < bufs.size()) {
        const int written = uv_try_write(stream, bufs.data() + first, static_cast<unsigned>(bufs.size() - first));
        if (written <= 0) break;
        size_t done = static_cast<size_t>(written);
        request->bytes -= done;
        while (first < bufs.size() && done >= bufs[first].len) done -= bufs[first++].len;
        if (done > 0) {
            bufs[first].base += done;
            bufs[first].len -= done;
        }
    }
    // A failed direct write (EAGAIN aside) takes the ordinary path below, so a
    // broken socket is reported by the write's completion as always.
    if (first == bufs.size()) return true;  // the socket took it all
    request->firstPending = first;

    const size_t size = request->bytes;
    if (m_pendingWrites == 0) m_lastWriteProgressMs = nowMs();
    ++m_pendingWrites;
    m_pendingBytes += size;
    const int rc = uv_write(&request->req, stream, bufs.data() + first, static_cast<unsigned>(bufs.size() - first),
                            &TcpClient::onWriteDone);
    if (rc == 0) ++m_wireWrites;
    if (rc != 0) {
        --m_pendingWrites;
        m_pendingBytes -= size;
        LOG(ERROR) << "uv_write failed: " << errText(rc) << ", cmdId=" << request->firstCmdId() << ", ip=" << ipText()
                   << ", port=" << portNumber();
        std::vector<uint32_t> dropped;
        for (size_t i = first + 1; i < request->frames.size(); ++i) dropped.push_back(frameCmdId(request->frames[i]));
        logDropped(dropped);
        *failure = 0;
        return false;
    }
    request.release();  // onWriteDone frees it
    return true;
}

void TcpClient::onWriteDone(uv_write_t* req, int status) {
    std::unique_ptr<WriteRequest> request(reinterpret_cast<WriteRequest*>(req));
    auto* self = static_cast<TcpClient*>(req->handle->data);
    {
        std::lock_guard<std::mutex> wire(self->m_wireMutex);
        --self->m_wireWrites;
    }
    self->m_pendingBytes -= request->bytes;
    --self->m_pendingWrites;
    if (status == 0) {
        self->m_lastWriteProgressMs = self->nowMs();
        return;
    }
    LOG(ERROR) << "uv_write_cb error: " << errText(status) << ", cmdId=" << request->firstCmdId()
               << ", ip=" << self->ipText() << ", port=" << self->portNumber();
    self->on_error(0);
}

void TcpClient::onTcpClosed(uv_handle_t*) {
    LOG(INFO) << kTag << " uv close socket";
}

void TcpClient::closeHandles() {
    clearSendQueue();
    auto* tcp = reinterpret_cast<uv_handle_t*>(&m_tcp);
    if (m_tcpReady && !uv_is_closing(tcp)) {
        {
            // Before the descriptor can be reused by anyone else; a sender
            // writing into it finishes first.
            std::lock_guard<std::mutex> wire(m_wireMutex);
            m_fd = -1;
        }
        uv_read_stop(reinterpret_cast<uv_stream_t*>(&m_tcp));
        uv_close(tcp, &TcpClient::onTcpClosed);
    }
    auto* async = reinterpret_cast<uv_handle_t*>(&m_async);
    if (m_loopReady && !uv_is_closing(async)) {
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            m_wakeOpen = false;
        }
        uv_close(async, nullptr);
    }
}

void TcpClient::clearSendQueue() {
    std::deque<std::string> dropped;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        dropped.swap(m_sendQueue);
        m_frontSent = 0;
        m_queuedBuffers = 0;
        m_queueSinceMs = 0;
    }
    if (dropped.empty()) return;
    std::vector<uint32_t> ids;
    ids.reserve(dropped.size());
    for (const std::string& frame : dropped) ids.push_back(frameCmdId(frame));
    logDropped(ids);
}

// A frame accepted by a send is never lost without a word.
void TcpClient::logDropped(const std::vector<uint32_t>& ids) {
    if (ids.empty()) return;
    std::ostringstream list;
    for (size_t i = 0; i < ids.size() && i < kDroppedIdsLogged; ++i) list << (i ? "," : "") << ids[i];
    if (ids.size() > kDroppedIdsLogged) list << ",...";
    LOG(WARNING) << kTag << " teardown dropped " << ids.size() << " queued frames, cmdIds=" << list.str()
                 << ", ip=" << endpoint();
}
