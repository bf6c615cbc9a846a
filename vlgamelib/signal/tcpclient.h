// One TCP connection from the client to one signalling proxy, on libuv.
//
// The owner creates one TcpClient per connection attempt (never reused: a
// reconnect is a new object), always through std::make_shared, and runs
// connect() on a thread of its own; that thread becomes the connection's
// network thread and connect() returns only when the connection is over.
// Reading, frame reassembly, direct handlers, every socket write, write
// completions and handle closing run there. Senders on any thread serialise
// their frame, queue it and wake the loop; the loop writes the queue in order,
// all it finds at one wake-up together: straight into the socket as far as it
// takes it, the rest as one pending write.
//
// The first error is reported once, and a connection that connected is
// announced once, to the listener on the UI thread. Those posted calls hold
// only a weak reference, so a client destroyed in between is skipped.
//
// Threads: the loop, the TCP handle, the connect request and the reassembler
// belong to the network thread. Shared state is atomic or guarded:
// m_queueMutex guards m_sendQueue; m_packMutex is held while a routed frame is
// encoded; m_listenerMutex guards m_listener; m_wakeMutex guards m_wakeOpen
// (the wake-up handle may be signalled only while it is open);
// m_endpointMutex guards m_ip and m_port. No code holds two of them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <uv.h>

#include "signal/frame_codec.h"
#include "signal/frame_reassembler.h"
#include "signal/ping-check.h"

namespace google::protobuf {
class MessageLite;
}

// Listener of one TcpClient; both calls arrive on the UI thread.
class TcpClientEvent {
public:
    virtual ~TcpClientEvent() = default;
    virtual void onConnected() = 0;
    virtual void onError(int code, const std::string& message) = 0;
};

// Health limits and the clock of a TcpClient. The defaults are the
// production values; tests shorten the times or move the clock.
struct TcpClientOptions {
    size_t maxQueuedFrames = 1024;     // more queued than this: the loop is stuck
    int64_t queueStallMs = 3000;       // frames waiting longer for the loop thread
    int64_t writeStallMs = 5000;       // writes pending without progress
    uint32_t maxPendingWrites = 512;   // writes the socket has not taken yet, at most one per flush
    uint64_t maxPendingBytes = 512 * 1024;  // bytes of those writes
    // Monotonic milliseconds; empty means the steady clock.
    std::function<int64_t()> nowMs;
};

class TcpClient : public std::enable_shared_from_this<TcpClient> {
public:
    enum State : int {
        CS_INIT = 0,
        CS_CONNECTING = 1,
        CS_FAIL = 2,
        CS_CONNECTED = 3,
        CS_WORKING = 4,
        CS_CLOSED = 5,
    };
    static const char* stateName(int state);

    TcpClient();
    explicit TcpClient(TcpClientOptions options);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    void setListener(TcpClientEvent* listener);
    TcpClientEvent* getListener() const;
    // Clears the listener if it is `listener`, or whatever it is when null.
    void clearListener(TcpClientEvent* listener = nullptr);

    // Connects and runs the connection's loop on the calling thread until the
    // connection ends. 0 once the loop has run out of handles (also after a
    // refused connect, which is reported to the listener); -1 when the loop
    // never ran (bad address, no loop, handle set-up failed, closed first).
    int connect(std::shared_ptr<PingChecker::Address> address);

    // Tears the connection down without telling the listener. Any thread.
    void close();

    // The health check: connected, queue and writes moving, socket sound.
    bool isSocketConnected();

    // Frame `msg` under `cmdId` and queue it for the loop. 0 when queued, -1
    // when refused (see the .cpp for which refusals also end the connection).
    int sendMsg(uint32_t cmdId, const google::protobuf::MessageLite& msg);
    // The same wrapped in a business (8199) or host (8198) route envelope.
    int sendBizMsg(uint32_t cmdId, const google::protobuf::MessageLite& msg);
    int sendHostMsg(uint32_t cmdId, const google::protobuf::MessageLite& msg);

    int state() const { return m_state.load(std::memory_order_acquire); }

    // The proxy address this client connects to (empty and 0 before connect).
    std::string ip() const { return ipText(); }
    uint16_t port() const { return portNumber(); }
    // This client's own port once connected (0 before), which the proxy sees
    // as the peer's port: logs and tests match a link with the proxy's side.
    uint16_t localPort() const { return m_localPort.load(); }
    // Numbers every client of the process from 1; the dispatcher hands it to
    // handlers as the source of each message (vlsignal::dispatchSource).
    uint64_t serial() const { return m_serial; }

    // What the health check reads, for monitors and tests.
    struct Stats {
        uint32_t queuedFrames = 0;
        uint32_t pendingWrites = 0;
        uint64_t pendingBytes = 0;
    };
    Stats stats() const;

private:
    struct WriteRequest;

    static void cl_connect_cb(uv_connect_t* req, int status);
    static void onAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
    static void onReadCb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
    static void onWakeup(uv_async_t* handle);
    static void onWriteDone(uv_write_t* req, int status);
    static void onTcpClosed(uv_handle_t* handle);

    void init();
    void _OnConnected(int status);
    void onRead(ssize_t nread, const uv_buf_t* buf);
    void on_error(int code);
    void flushSendQueue();
    void closeHandles();
    void clearSendQueue();
    void finishLoop();
    void wake();
    void postConnected();
    void postError(int code);

    // Steps shared by the senders: the connection and health checks before a
    // frame is built, the size limit, and the hand-over to the loop.
    bool admit(uint32_t cmdId);
    bool refuseOversized(uint32_t cmdId, size_t frameBytes);
    int sendRouted(const char* sender, vlsignal::Route route, uint32_t cmdId, const google::protobuf::MessageLite& msg);
    int enqueue(std::string&& frame);
    size_t trySendDirect(const std::string& frame);
    bool writeFrames(std::deque<std::string>& batch, size_t frontSent, int* failure);
    void logDropped(const std::vector<uint32_t>& ids);

    int64_t nowMs() const;
    std::string endpoint() const;  // "ip:port"
    std::string ipText() const;
    uint16_t portNumber() const;

    TcpClientOptions m_options;
    const uint64_t m_serial;
    std::atomic<uint16_t> m_localPort{0};

    uv_loop_t m_loop{};
    uv_tcp_t m_tcp{};
    uv_async_t m_async{};
    uv_connect_t m_connectReq{};
    sockaddr_in m_addr{};

    mutable std::mutex m_endpointMutex;
    std::string m_ip;     // guarded by m_endpointMutex
    uint16_t m_port = 0;  // guarded by m_endpointMutex
    std::shared_ptr<PingChecker::Address> m_address;  // network thread, during connect

    std::atomic<int> m_state{CS_INIT};
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_loopReady{false};
    std::atomic<bool> m_tcpReady{false};
    std::atomic<bool> m_errorReported{false};
    // The socket for health checks and direct sends off the loop thread: set
    // once connected, -1 again (under m_wireMutex) before the handle is
    // closed. Whoever uses it off the loop thread holds m_wireMutex, so a
    // reused descriptor is never read.
    std::atomic<int> m_fd{-1};

    vlsignal::FrameReassembler m_reassembler;  // network thread
    std::unique_ptr<char[]> m_readBuffer;      // network thread; one read at a time
    size_t m_readBufferSize = 0;

    mutable std::mutex m_listenerMutex;
    TcpClientEvent* m_listener = nullptr;

    std::mutex m_packMutex;

    std::mutex m_queueMutex;
    std::deque<std::string> m_sendQueue;
    size_t m_frontSent = 0;  // bytes of the queue's first frame already written

    // The sending side of the socket. Whoever writes to it holds this: the
    // loop thread from taking its batch off the queue until the batch is
    // written or handed to libuv, a sender writing its frame straight into an
    // idle socket, and the close that invalidates m_fd. Taken before
    // m_queueMutex, never after it.
    std::mutex m_wireMutex;
    uint32_t m_wireWrites = 0;  // writes handed to libuv and not yet done

    std::mutex m_wakeMutex;
    bool m_wakeOpen = false;

    std::atomic<uint32_t> m_queuedBuffers{0};
    std::atomic<int64_t> m_queueSinceMs{0};
    std::atomic<uint32_t> m_pendingWrites{0};
    std::atomic<uint64_t> m_pendingBytes{0};
    std::atomic<int64_t> m_lastWriteProgressMs{0};
};
