/*
 * Plays the server end of a framed TCP signalling link on the loopback interface and lets a test
 * script its answers and faults. An accept thread registers connections, a reader thread per
 * connection cuts the received bytes into frames, records each and works out a reply, and one
 * answer thread sends the replies that carry a delay. m_mutex guards the connection list, the
 * settings and the per-connection records, while each connection's writeMutex guards its socket's
 * writes and close; the two are never held together. kill, stall, pause and reset mostly set flags
 * that the reader acts on, because only the reader may close a descriptor it could be reading.
 * start() comes before any client, and stop() joins every thread before the last descriptors go.
 */
#include "standin/signal_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "archive.pb.h"
#include "cloudgame_client.pb.h"
#include "cloudgame_host.pb.h"
#include "input_control.pb.h"
#include "media.pb.h"
#include "proxy_route.pb.h"
#include "proxy_route_main.pb.h"
#include "signal/frame_codec.h"
#include "signal/message_parser.h"
#include "standin/listen_backlog.h"

namespace standin {

namespace pb = com::velarodn::proto;

namespace {

// The proxy's frame limits, held here apart from the client's reader.
constexpr uint32_t kHeaderBytes = 8;
// Upper bound for the length field, header included: a frame of exactly this size is still
// accepted.
constexpr uint32_t kMaxFrameBytes = 4194304;
// With so little room at this end, a client soon finds its sends blocked once reading is paused.
constexpr int kSmallReceiveBufferBytes = 4096;

// Needs four readable bytes at p. Going through unsigned char avoids sign extension, and shifting
// byte by byte makes alignment and host byte order irrelevant: 0c 00 00 00 gives 12.
uint32_t le32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Low byte first, the inverse of le32: 300 (0x12c) is appended as 2c 01 00 00.
void putLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Only the response timestamp in a ping answer uses wall time; delays and deadlines are measured
// with Clock.
int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Connections are only ever appended to m_connections, and each is its own heap object, so an
// index or a raw Connection* stays good after m_mutex is released.
struct SignalPeer::Connection {
    // -1 once closed. Threads other than the reader check it under writeMutex before use, since
    // the reader may have closed it in the meantime.
    int fd = -1;
    uint16_t clientPort = 0;
    std::thread reader;

    std::mutex writeMutex;  // serialises writes and the close of fd

    // Guarded by SignalPeer::m_mutex.
    std::vector<Frame> frames;
    // Counts everything recv() returned, including bytes held back by a stall and those after a
    // bad length.
    uint64_t bytesRead = 0;
    bool paused = false;
    // Set when reading ends by the client's close or by a socket error, but not when a kill or a
    // reset from this side ended it.
    bool clientClosed = false;
    bool resetRequested = false;
    // Counts the pings that parsed, whether or not they are echoed; compared with
    // PingEcho::closeAfterPings.
    size_t pingsRead = 0;
    // Empty until a frame length out of range is met, then that header's id and length as text.
    std::string badFrame;
    // Leaves None once and never goes back, so a connection can be killed only once.
    KillMode killMode = KillMode::None;
    bool stalled = false;
    bool closedByPeer = false;  // a kill ended it
};

SignalPeer::SignalPeer() = default;

// The threads use this object's members, so they must be joined before the members are destroyed;
// after an explicit stop() the second call returns at once.
SignalPeer::~SignalPeer() {
    stop();
}

// The length is written as given and not checked against anything, so a header that announces a
// wrong size can be built too.
std::string SignalPeer::rawHeader(uint32_t cmdId, uint32_t length) {
    std::string out;
    putLe32(out, cmdId);
    putLe32(out, length);
    return out;
}

// The length field counts the header as well: a 5-byte body gives length 13, and an empty body
// gives 8, the smallest length readLoop accepts.
std::string SignalPeer::frameBytes(uint32_t cmdId, std::string_view body) {
    std::string out = rawHeader(cmdId, static_cast<uint32_t>(body.size() + kHeaderBytes));
    out.append(body.data(), body.size());
    return out;
}

// Returns false with the listener closed again if any step fails. The threads start last because
// both the listening socket and the wake pipe must exist for them. An object serves one run:
// stop() leaves m_stopping set.
bool SignalPeer::start() {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) return false;
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one; getsockname below writes the choice
    // back into addr, from where m_port is taken.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, kListenBacklog) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(m_wakeFds, O_CLOEXEC) != 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_port = ntohs(addr.sin_port);
    m_acceptThread = std::thread([this] { acceptLoop(); });
    m_answerThread = std::thread([this] { answerLoop(); });
    return true;
}

// Ends the threads in an order that matters: the accept thread first, so the connection list can
// no longer grow, then the answer thread, then each reader. Only the first call does the work.
void SignalPeer::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) return;
        m_stopping = true;
    }
    // Wakes the answer thread and any reader waiting in a pause; both check m_stopping.
    m_cv.notify_all();
    // poll() in acceptLoop does not react to the condition variable, so it is woken through the
    // pipe. Nobody reads the byte, so a poll that starts later returns at once as well.
    if (m_wakeFds[1] >= 0) {
        char byte = 1;
        (void)!::write(m_wakeFds[1], &byte, 1);
    }
    if (m_acceptThread.joinable()) m_acceptThread.join();
    if (m_answerThread.joinable()) m_answerThread.join();
    // The pointers are copied out so that m_mutex is free during the joins: a reader needs that
    // mutex to see m_stopping and finish.
    std::vector<Connection*> conns;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& c : m_connections) conns.push_back(c.get());
    }
    for (Connection* c : conns) {
        {
            std::lock_guard<std::mutex> lock(c->writeMutex);
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);  // wakes a blocked recv
        }
        if (c->reader.joinable()) c->reader.join();
        // After the join nobody else closes this descriptor. The reader may have done so already
        // on a kill or reset, hence the check for -1.
        std::lock_guard<std::mutex> lock(c->writeMutex);
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
    }
    // Closed only now, after the accept thread has ended, so it can never poll a descriptor number
    // that was reused.
    for (int* fd : {&m_listenFd, &m_wakeFds[0], &m_wakeFds[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// handleFrame copies the setting for each login it reads, so a change applies from the next login
// on, also on links already open.
void SignalPeer::setLoginAnswer(LoginAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_login = std::move(answer);
}

void SignalPeer::setPingEcho(PingEcho echo) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ping = echo;
}

// Meant to be called between start() and the client's connect. Called before start(), it still
// shrinks each accepted socket in acceptLoop, but by then the handshake has fixed the window
// scale. Connections already accepted keep their buffer.
void SignalPeer::setSmallReceiveBuffer(bool small) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_smallReceiveBuffer = small;
    // Accepted sockets take the listener's buffer, and the window scale is
    // fixed from it at the handshake.
    if (small && m_listenFd >= 0) {
        int size = kSmallReceiveBufferBytes;
        ::setsockopt(m_listenFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

// Waits on the listener and the wake pipe together. The pipe is looked at first, so a stop wins
// over a client that is still waiting to be accepted.
void SignalPeer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in client{};
        socklen_t len = sizeof client;
        const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&client), &len, SOCK_CLOEXEC);
        // A client that gave up before it was accepted must not end the loop for the ones after
        // it.
        if (fd < 0) continue;
        // Without this the kernel could gather small writes into one segment, and sendByteByByte
        // would no longer deliver single bytes.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Held until the reader thread has been assigned: the reader's first step takes this mutex
        // to look itself up, so it finds its entry in the list.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_smallReceiveBuffer) {
            int size = kSmallReceiveBufferBytes;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->clientPort = ntohs(client.sin_port);
        Connection* raw = c.get();
        m_connections.push_back(std::move(c));
        raw->reader = std::thread([this, raw] { readLoop(raw); });
        m_cv.notify_all();
    }
}

// Runs on the connection's own thread until the client closes, a kill or reset takes effect, or
// stop() is called. Each round first sits out a stall, then a pause, and only then calls recv(),
// so bytes that have not been read stay in the kernel's queue and press back on the client.
void SignalPeer::readLoop(Connection* c) {
    size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The index goes to observers and responders, and into delayed answers. It stays valid
        // because entries are never removed.
        for (; index < m_connections.size() && m_connections[index].get() != c; ++index) {
        }
    }
    // Received bytes that do not yet make a whole frame; offset marks where the next frame begins
    // in them.
    std::string buffer;
    size_t offset = 0;
    bool framing = true;  // false after a bad length: the rest is only counted
    std::vector<char> chunk(64 * 1024);
    // Frames the reader takes in from received bytes.
    const auto consume = [&](const char* data, size_t n, Clock::time_point at) {
        // bytesRead has already counted these bytes, so waiting tests are woken although nothing
        // is parsed.
        if (!framing) {
            m_cv.notify_all();
            return;
        }
        buffer.append(data, n);
        // Takes out as many whole frames as there are. With 20 bytes, a frame of 12 and then a
        // header announcing 30: the first is handled, offset becomes 12, the remaining 8 bytes are
        // fewer than 30, and they stay in the buffer for the next chunk.
        while (buffer.size() - offset >= kHeaderBytes) {
            const uint32_t length = le32(buffer.data() + offset + 4);
            // A length below the header size could leave offset in place, and with 0 the loop
            // would never end; a huge one would make the buffer grow until that many bytes had
            // come.
            if (length < kHeaderBytes || length > kMaxFrameBytes) {
                std::lock_guard<std::mutex> lock(m_mutex);
                c->badFrame = "cmdId=" + std::to_string(le32(buffer.data() + offset)) + " length=" + std::to_string(length);
                // The next header can only be found through this length, so no later frame
                // boundary can be trusted.
                framing = false;
                break;
            }
            if (buffer.size() - offset < length) break;
            // The view points into buffer, which must not change during the call; that is why the
            // handled bytes are erased only after the loop.
            handleFrame(index, c, std::string_view(buffer).substr(offset, length), at);
            offset += length;
        }
        buffer.erase(0, offset);
        offset = 0;
        m_cv.notify_all();
    };
    // Bytes a read in progress brought in just as a stall began: held back
    // with the rest of the stall, taken in once it ends.
    std::string held;
    for (;;) {
        waitWhileStalled(c);
        if (!held.empty()) {
            // waitWhileStalled also returns on stop and reset with the stall still set. The held
            // bytes are then dropped, as the checks below leave the loop.
            bool stalled;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                stalled = c->stalled;
            }
            if (!stalled) {
                // Frames held back get the time the stall ended, not the time their bytes arrived.
                consume(held.data(), held.size(), Clock::now());
                held.clear();
            }
        }
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // kill() clears paused, so a paused link that is killed goes on to drain its queue.
            m_cv.wait(lock, [&] { return !c->paused || m_stopping || c->resetRequested; });
            if (m_stopping || c->resetRequested) break;
        }
        // No lock is held here, so other threads can write to the socket and set flags while the
        // read blocks.
        const ssize_t n = ::recv(c->fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // Taken right after the read, before any lock is waited for; frames completed by the same
        // chunk share this time.
        const auto at = Clock::now();
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (c->resetRequested) break;  // our own shutdown woke the read
            if (c->killMode != KillMode::None) break;  // drained: the kill ends it
            c->clientClosed = true;
            m_cv.notify_all();
            break;
        }
        // Read again because stall() may have been called while recv() was blocking; such bytes
        // belong to the stall and must not be answered yet.
        bool stalled;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            c->bytesRead += static_cast<uint64_t>(n);
            stalled = c->stalled;
        }
        if (stalled) {
            held.append(chunk.data(), static_cast<size_t>(n));
            continue;
        }
        consume(chunk.data(), static_cast<size_t>(n), at);
    }
    bool reset;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        reset = c->resetRequested;
    }
    if (reset) {
        // Linger 0 was set: this close sends the RST.
        std::lock_guard<std::mutex> lock(c->writeMutex);
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
    }
    // Does nothing unless a kill was asked for. After a plain client close the descriptor stays
    // open until stop(), so a client that closed only its sending side can still be written to.
    finishKill(c);
}

// Returns when the stall is over or when a stop, reset or kill overrides it. poll() does not see
// the flags, so it times out every 20 ms to check them again.
void SignalPeer::waitWhileStalled(Connection* c) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!c->stalled || m_stopping || c->resetRequested || c->killMode != KillMode::None) return;
        }
        // Only this thread closes the descriptor while the reader runs.
        pollfd p{c->fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            // The client gave up on the hung link: what it sent is still
            // queued here and is read to the end.
            std::lock_guard<std::mutex> lock(m_mutex);
            // With the flag cleared, readLoop reads the queued bytes, meets the end of the stream
            // and marks the client as closed.
            c->stalled = false;
            return;
        }
    }
}

// Last step of a kill, on the reader's thread after its loop. Under m_stopping it leaves the
// socket to stop(), which closes it after the join.
void SignalPeer::finishKill(Connection* c) {
    KillMode mode;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        mode = c->killMode;
        if (mode == KillMode::None || m_stopping) return;
        c->closedByPeer = true;
    }
    std::lock_guard<std::mutex> lock(c->writeMutex);
    if (c->fd < 0) return;
    // The order drain, shut down, close matters: closing a socket with unread bytes makes the
    // kernel send a reset where a FIN is wanted. By now the reader has read the queue to its end.
    if (mode == KillMode::Fin) {
        ::shutdown(c->fd, SHUT_WR);
    } else {
        // Linger with a zero timeout turns the close below into an RST.
        linger abort{1, 0};
        ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(c->fd);
    c->fd = -1;
    m_cv.notify_all();
}

// Marks the link as dying, waits for the client's last bytes, then stops the receive side so the
// reader drains and closes. Returns false for an unknown link or one already killed, reset, closed
// or stalled. True means the end is under way: the close itself happens on the reader's thread and
// may come after the return.
bool SignalPeer::kill(size_t conn, KillMode mode, Ms grace, const std::function<bool()>& delivered) {
    Connection* c = connection(conn);
    if (!c || mode == KillMode::None) return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (c->killMode != KillMode::None || c->resetRequested || c->clientClosed || c->stalled) return false;
        // From here on handleFrame still records frames but no longer replies to them.
        c->killMode = mode;
        c->paused = false;
        m_cv.notify_all();
    }
    // What the client sent before the kill is on its way: read until it has
    // arrived (or for a moment longer), then let the reader drain the queue
    // and end the connection.
    if (delivered) {
        // Asks every 2 ms until delivered() is true or grace has run out. No lock is held, so
        // delivered() may call this object's own methods, such as frames().
        const auto until = Clock::now() + grace;
        while (!delivered() && Clock::now() < until) std::this_thread::sleep_for(Ms(2));
    } else {
        std::this_thread::sleep_for(grace);
    }
    std::lock_guard<std::mutex> lock(c->writeMutex);
    // On Linux the bytes already queued are still returned before recv() reports the end, so
    // nothing that arrived is lost. The reader may already have closed the socket if the client
    // went first.
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RD);
    return true;
}

// Makes the link look hung: it stays connected, but nothing more is taken in. The stall lasts
// until the client hangs up, sendReset() or stop(); kill() refuses a stalled link.
bool SignalPeer::stall(size_t conn) {
    Connection* c = connection(conn);
    if (!c) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (c->killMode != KillMode::None || c->resetRequested || c->clientClosed || c->stalled) return false;
    c->stalled = true;
    m_cv.notify_all();
    return true;
}

// A stalled or dying link does not count as open, though its socket may still exist. One that was
// only half-closed by sendFin() still does.
bool SignalPeer::connectionOpen(size_t conn) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (conn >= m_connections.size()) return false;
    const Connection& c = *m_connections[conn];
    return !c.clientClosed && !c.resetRequested && c.killMode == KillMode::None && !c.stalled && !c.closedByPeer;
}

// The outer id, so a routed request shows its envelope's id. 0 stands both for an unknown
// connection and for one without frames.
uint32_t SignalPeer::firstCmdId(size_t conn) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (conn >= m_connections.size() || m_connections[conn]->frames.empty()) return 0;
    return m_connections[conn]->frames[0].cmdId;
}

// Decodes one whole frame, shows it to the observer, chooses a reply by kind (login, ping, routed
// request), records the frame and only then replies, so a client that has its answer can rely on
// the frame being in frames(). Runs on the reader thread without a lock; readLoop guarantees at
// least a full header in bytes.
void SignalPeer::handleFrame(size_t index, Connection* c, std::string_view bytes, Clock::time_point at) {
    Frame frame;
    frame.at = at;
    frame.bytes.assign(bytes.data(), bytes.size());
    frame.cmdId = le32(bytes.data());
    frame.innerCmdId = frame.cmdId;
    const std::string_view body = bytes.substr(kHeaderBytes);
    vlsignal::ParsedMessage parsed = vlsignal::parseSent(frame.cmdId, body);
    if (parsed.status == vlsignal::ParseStatus::Ok &&
        (frame.cmdId == pb::CMD_Proxy_Route_Host || frame.cmdId == pb::CMD_PROYX_ROUTE_BUSSNIESS)) {
        // The two ids tested above are taken to mean that the parser built a ProxyRouteData, which
        // the cast relies on. release() hands the message over to the shared pointer.
        std::shared_ptr<const pb::ProxyRouteData> envelope(static_cast<pb::ProxyRouteData*>(parsed.message.release()));
        vlsignal::FrameView inner;
        // If the envelope cannot be unwrapped, routed stays false and innerCmdId keeps the outer
        // id: the frame is recorded but gets no reply.
        if (vlsignal::unwrapRouteEnvelope(*envelope, &inner)) {
            frame.routed = true;
            frame.innerCmdId = inner.cmdId;
            // The result of the inner parse is not checked, so message may be null; builtInReplies
            // then answers from default values.
            frame.message = std::shared_ptr<const google::protobuf::Message>(
                vlsignal::parseSent(inner.cmdId, inner.body).message.release());
        }
        frame.envelope = std::move(envelope);
    } else {
        frame.message = std::shared_ptr<const google::protobuf::Message>(parsed.message.release());
    }

    // Copied out and called without the lock, so the observer may call back into this object. The
    // frame is not recorded yet at that moment.
    FrameObserver observer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        observer = m_frameObserver;
    }
    if (observer) observer(index, frame);

    std::string reply;
    Ms delay{0};
    bool finAfter = false;
    // A login that did not parse gets no answer and is only recorded.
    if (frame.cmdId == pb::LOGIN_REQ && frame.message) {
        const auto& req = static_cast<const pb::LoginReq&>(*frame.message);
        LoginAnswer login;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            login = m_login;
        }
        if (login.answer) {
            pb::LoginRes res;
            res.set_cmdid(pb::LOGIN_RES);
            // Without a scripted uid the client gets back the one it sent.
            res.set_uid(login.uid.value_or(req.uid()));
            res.set_request_id(req.request_id());
            res.set_errcode(login.errcode);
            res.set_errmsg(login.errmsg);
            reply = frameBytes(pb::LOGIN_RES, res.SerializeAsString());
            delay = login.delay;
        }
    } else if (frame.cmdId == pb::PING && frame.message) {
        const auto& req = static_cast<const pb::Ping&>(*frame.message);
        PingEcho echo;
        size_t pingsRead;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            echo = m_ping;
            // Counted and read in the same locked step as the settings, so the comparison with
            // closeAfterPings below uses this ping's own number.
            pingsRead = ++c->pingsRead;
        }
        // The extra bytes go out ahead of the echo in the same write, and also when the echo
        // itself is turned off.
        reply = echo.before;
        delay = echo.delay;
        if (echo.echo) {
            pb::Ping res;
            res.set_cmdid(pb::PING);
            res.set_req_timestamp(echo.reqTimestamp.value_or(req.req_timestamp()));
            res.set_res_timestamp(wallMs());
            reply += frameBytes(pb::PING, res.SerializeAsString());
        }
        // An exact match, so it fires once: with 3, pings one and two are just answered, and the
        // third is answered and followed by the FIN.
        finAfter = echo.closeAfterPings && pingsRead == *echo.closeAfterPings;
    } else if (frame.routed) {
        std::vector<Push> pushes;
        Responder responder;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // With serving turned off the responder stays empty, and the reply table below is
            // skipped too, so routed requests are recorded without an answer.
            if (m_serveRequests) responder = m_responder;
        }
        std::optional<Reply> decided;
        // Called without a lock. An empty result means "not mine" and falls through to the reply
        // table; a result with answer false means silence, and the table is not asked.
        if (responder) decided = responder(index, frame.innerCmdId, frame.message.get());
        // Recorded before the reset, so a test can still find the request that caused it. This is
        // the reader's own thread: sendReset() only sets things up, and the close follows once
        // readLoop returns to its checks.
        if (decided && decided->dropLink) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                c->frames.push_back(std::move(frame));
            }
            sendReset(index);
            return;
        }
        if (decided) {
            if (decided->answer) {
                pushes = decided->frames;
                delay = decided->delay;
            }
        } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Checked again because the mutex was released while the responder ran.
            if (m_serveRequests) {
                auto it = m_replies.find(frame.innerCmdId);
                // No entry: built-in reply at once. Entry with answer false: nothing is sent.
                // Entry without frames: built-in reply after the entry's delay. Otherwise the
                // entry's own frames after its delay.
                if (it == m_replies.end()) {
                    pushes = builtInReplies(frame.innerCmdId, frame.message.get());
                } else if (it->second.answer) {
                    pushes = it->second.frames.empty() ? builtInReplies(frame.innerCmdId, frame.message.get())
                                                       : it->second.frames;
                    delay = it->second.delay;
                }
            }
        }
        // Several messages become one string and one write, so bytes from another thread cannot
        // fall between them.
        for (const Push& p : pushes) reply += frameBytes(p.cmdId, p.body);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        c->frames.push_back(std::move(frame));
        if (c->killMode != KillMode::None) return;  // a dying proxy answers nothing
    }
    // A FIN may be due even when there is nothing to send.
    if (!reply.empty() || finAfter) answer(index, c, std::move(reply), delay, finAfter);
}

SignalPeer::Push SignalPeer::push(uint32_t cmdId, const google::protobuf::MessageLite& msg) {
    return Push{cmdId, msg.SerializeAsString()};
}

// Off, routed requests are only recorded; logins and pings are still answered.
void SignalPeer::setServeRequests(bool serve) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serveRequests = serve;
}

// Keyed by the id inside the envelope; a later call for the same id replaces the earlier one.
void SignalPeer::setReply(uint32_t innerCmdId, Reply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies[innerCmdId] = std::move(reply);
}

// Runs on the reader threads, possibly for several connections at once, so it has to guard its own
// state.
void SignalPeer::setResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(responder);
}

void SignalPeer::setFrameObserver(FrameObserver observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frameObserver = std::move(observer);
}

// Takes back the scripted replies only; the responder and the login and ping settings stay.
void SignalPeer::clearReplies() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies.clear();
}

// The default answers, in the order they are to be sent; an empty list means none. handleFrame
// calls this with m_mutex held, so nothing in here may lock it. No state is kept between requests:
// the status query reports no game even after a start request.
std::vector<SignalPeer::Push> SignalPeer::builtInReplies(uint32_t innerCmdId, const google::protobuf::Message* request) {
    // Reads the request when it parsed; otherwise answers from defaults.
    auto req = [request](const auto& prototype) -> decltype(prototype) {
        using Msg = std::decay_t<decltype(prototype)>;
        // Gives a reference, not a copy: either to the request itself or to the message type's
        // default instance, which outlives the call. A null request or one of another type leads
        // to the default.
        const auto* typed = dynamic_cast<const Msg*>(request);
        return typed ? *typed : prototype;
    };
    std::vector<Push> out;
    switch (innerCmdId) {
        case pb::PROTOCOL_QUERY_GAME_STATUS_REQ: {
            pb::QueryUserGameStatusRes res;
            res.set_cmdid(pb::PROTOCOL_QUERY_GAME_STATUS_RES);
            res.set_errcode(0);
            res.set_status(pb::NOPlayingGame);
            res.set_queuing_index(0);
            res.set_game_id(0);
            res.set_room_id("");
            out.push_back(push(pb::PROTOCOL_QUERY_GAME_STATUS_RES, res));
            break;
        }
        // Sends two frames: the response with place kQueueIndex, then an event one place lower, as
        // if the queue had moved on once.
        case pb::PROTOCOL_QUEUE_GAME_REQ: {
            const auto& q = req(pb::QueueGameReq::default_instance());
            pb::QueueGameRes res;
            res.set_cmdid(pb::PROTOCOL_QUEUE_GAME_RES);
            res.set_errcode(0);
            res.set_status(pb::InQueuing);
            res.set_queuing_index(kQueueIndex);
            res.set_game_id(q.game_id());
            out.push_back(push(pb::PROTOCOL_QUEUE_GAME_RES, res));
            pb::QueueGameEvent event;
            event.set_cmdid(pb::PROTOCOL_QUEUE_GAME_EVENT);
            event.set_status(pb::InQueuing);
            event.set_queuing_index(kQueueIndex - 1);
            event.set_game_id(q.game_id());
            event.set_uid(q.uid());
            event.set_room_id(kRoomId);
            out.push_back(push(pb::PROTOCOL_QUEUE_GAME_EVENT, event));
            break;
        }
        case pb::PROTOCOL_DEQUEUE_GAME_REQ: {
            const auto& q = req(pb::DequeueReq::default_instance());
            pb::DequeueRes res;
            res.set_cmdid(pb::PROTOCOL_DEQUEUE_GAME_RES);
            res.set_uid(q.uid());
            res.set_game_id(q.game_id());
            res.set_errcode(0);
            out.push_back(push(pb::PROTOCOL_DEQUEUE_GAME_RES, res));
            break;
        }
        case pb::PROTOCOL_START_GAME_REQ: {
            const auto& q = req(pb::StartGameReq::default_instance());
            pb::StartGameRes res;
            res.set_cmdid(pb::PROTOCOL_START_GAME_RES);
            res.set_uid(q.uid());
            res.set_game_id(q.game_id());
            // The client's room is kept if it named one; kRoomId stands in for an empty one.
            res.set_room_id(q.room_id().empty() ? std::string(kRoomId) : q.room_id());
            res.set_errcode(0);
            res.set_channel_appid(kChannelAppId);
            res.set_channel_uid(kChannelUid);
            res.set_channel_token(kChannelToken);
            out.push_back(push(pb::PROTOCOL_START_GAME_RES, res));
            break;
        }
        case pb::PROTOCOL_STOP_GAME_REQ: {
            const auto& q = req(pb::StopGameReq::default_instance());
            pb::StopGameRes res;
            res.set_cmdid(pb::PROTOCOL_STOP_GAME_RES);
            res.set_uid(q.uid());
            res.set_game_id(q.game_id());
            res.set_errcode(0);
            res.set_room_id_str(q.room_id());
            out.push_back(push(pb::PROTOCOL_STOP_GAME_RES, res));
            break;
        }
        case pb::CMD_Cloud_Game_Proxy_Change: {
            const auto& q = req(pb::CloudGameProxyChange::default_instance());
            pb::CloudGameProxyChangeRes res;
            res.set_cmdid(pb::CMD_Cloud_Game_Proxy_Change_Res);
            res.set_roomid(q.roomid());
            res.set_uid(q.uid());
            res.set_proxyip(q.proxyip());
            res.set_proxyport(q.proxyport());
            res.set_gameintid(q.gameintid());
            res.set_errcode(0);
            out.push_back(push(pb::CMD_Cloud_Game_Proxy_Change_Res, res));
            break;
        }
        case pb::PROTOCOL_COMMAND_REQUEST: {
            pb::CGServerStatus res;
            res.set_cmdid(pb::PROTOCOL_COMMAND_REQUEST_RES);
            res.mutable_current_pixel()->set_width(kScreenWidth);
            res.mutable_current_pixel()->set_height(kScreenHeight);
            out.push_back(push(pb::PROTOCOL_COMMAND_REQUEST_RES, res));
            break;
        }
        // The order matters to the client: first the parameters are accepted, then AVREADY
        // follows. The notice travels as a CloudCursorDataRes in which only cmdid and sn are set.
        case pb::PROTOCOL_ENCODE_PARAMS: {
            pb::ChangeAvCodeRes res;
            res.set_cmdid(pb::PROTOCOL_ENCODE_PARAMS_RES);
            res.set_id(1);
            res.set_rs(0);
            out.push_back(push(pb::PROTOCOL_ENCODE_PARAMS_RES, res));
            pb::CloudCursorDataRes ready;
            ready.set_cmdid(pb::PROTOCOL_NOTIFY_AVREADY);
            ready.set_sn(1);
            out.push_back(push(pb::PROTOCOL_NOTIFY_AVREADY, ready));
            break;
        }
        case pb::PROTOCOL_CLOUD_CURSOR_REQ: {
            pb::CloudCursorDataRes res;
            res.set_cmdid(pb::PROTOCOL_CLOUD_CURSOR_RES);
            res.set_visible(1);
            res.set_x(10);
            res.set_y(20);
            res.set_width(32);
            res.set_height(32);
            res.set_sn(1);
            out.push_back(push(pb::PROTOCOL_CLOUD_CURSOR_RES, res));
            break;
        }
        case pb::PROTOCOL_QUERY_INPUT_STATUS: {
            pb::KeyBoardInputStatus res;
            res.set_cmdid(pb::PROTOCOL_QUERY_INPUT_STATUS_RES);
            res.set_status(pb::KEYBOARD_HIDE);
            res.set_context(0);
            res.set_caret_x(0);
            res.set_caret_y(0);
            out.push_back(push(pb::PROTOCOL_QUERY_INPUT_STATUS_RES, res));
            break;
        }
        case pb::PROTOCOL_HOST_KEEP_ALIVE: {
            const auto& q = req(pb::CloudGameKeepAlive::default_instance());
            pb::CloudGameKeepAliveRes res;
            res.set_cmdid(pb::PROTOCOL_HOST_KEEP_ALIVE_RES);
            res.set_errcode(0);
            res.set_gameintid(q.gameintid());
            res.set_roomid(q.roomid());
            res.set_uid(q.uid());
            res.set_enable(q.enable());
            out.push_back(push(pb::PROTOCOL_HOST_KEEP_ALIVE_RES, res));
            break;
        }
        case pb::PROTOCOL_GAMEPAD_PLUGIN: {
            // The pad's id is derived from the request's sn: sn 0 gets id 1, sn 3 gets id 4.
            const auto& q = req(pb::GamePadPlugInReq::default_instance());
            pb::GamePadPlugInRes res;
            res.set_cmdid(pb::PROTOCOL_GAMEPAD_PLUGIN_RES);
            res.set_code(pb::GamePadCode_SUCCESS);
            res.set_sn(q.sn());
            res.set_id(q.sn() + 1);  // the host numbers its virtual pads from 1
            out.push_back(push(pb::PROTOCOL_GAMEPAD_PLUGIN_RES, res));
            break;
        }
        case pb::PROTOCOL_GAMEPAD_UNPLUG_ONE: {
            const auto& q = req(pb::GamePadUnPlugReq::default_instance());
            pb::GamePadUnPlugRes res;
            res.set_cmdid(pb::PROTOCOL_GAMEPAD_UNPLUG_ONE_RES);
            res.set_id(q.id());
            res.set_code(pb::GamePadCode_SUCCESS);
            out.push_back(push(pb::PROTOCOL_GAMEPAD_UNPLUG_ONE_RES, res));
            break;
        }
        default:
            break;  // input, focus, archive and restart commands get no answer
    }
    return out;
}

// Without a delay the bytes are written right here on the caller's thread; otherwise they are
// queued for answerLoop. A reply delayed by 50 ms can therefore be overtaken by the undelayed
// reply to a later frame.
void SignalPeer::answer(size_t index, Connection* c, std::string bytes, Ms delay, bool finAfter) {
    if (delay.count() <= 0) {
        writeAll(c, bytes);
        if (finAfter) halfClose(c);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.emplace(Clock::now() + delay, Answer{index, std::move(bytes), finAfter});
    // The new answer may be due earlier than the one the answer thread is sleeping for, so it has
    // to look again.
    m_cv.notify_all();
}

// Ends only the outgoing direction: the reader goes on, and what the client still sends is
// recorded.
bool SignalPeer::halfClose(Connection* c) {
    std::lock_guard<std::mutex> lock(c->writeMutex);
    return c->fd >= 0 && ::shutdown(c->fd, SHUT_WR) == 0;
}

// Sends the delayed answers, earliest due time first. m_cv is also notified for unrelated changes,
// so after each wait the loop starts over and checks everything again. Answers still queued when
// stop() is called are dropped.
void SignalPeer::answerLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (m_answers.empty()) {
            m_cv.wait(lock);
            continue;
        }
        auto due = m_answers.begin()->first;
        if (Clock::now() < due) {
            m_cv.wait_until(lock, due);
            continue;
        }
        // Taken out of the queue before the lock is released, because other threads may add
        // answers during the write.
        Answer a = std::move(m_answers.begin()->second);
        m_answers.erase(m_answers.begin());
        Connection* c = a.conn < m_connections.size() ? m_connections[a.conn].get() : nullptr;
        // send() can block while the client does not read, and the readers need m_mutex to go on.
        lock.unlock();
        if (c) {
            writeAll(c, a.bytes);
            if (a.finAfter) halfClose(c);
        }
        lock.lock();
    }
}

// Holds writeMutex until the last byte, so writes by two threads never mix. False means the socket
// is closed or failed; part of the bytes may have gone out by then.
bool SignalPeer::writeAll(Connection* c, std::string_view bytes) {
    std::lock_guard<std::mutex> lock(c->writeMutex);
    while (!bytes.empty()) {
        if (c->fd < 0) return false;
        // MSG_NOSIGNAL makes a write to a closed link return an error instead of raising SIGPIPE,
        // which would end the process.
        const ssize_t n = ::send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // send() may take only part: if 6 of 10 bytes are accepted, the next round sends the other
        // 4.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Null for an unknown index. The pointer may be used after the lock is gone, but the record fields
// behind it still need m_mutex.
SignalPeer::Connection* SignalPeer::connection(size_t conn) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return conn < m_connections.size() ? m_connections[conn].get() : nullptr;
}

size_t SignalPeer::connectionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

// Counts every connection ever accepted, closed ones included, so the count never goes down.
bool SignalPeer::waitForConnections(size_t count, Ms deadline) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, deadline, [&] { return m_connections.size() >= count; });
}

uint16_t SignalPeer::clientPort(size_t conn) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return conn < m_connections.size() ? m_connections[conn]->clientPort : 0;
}

// Returns a copy, so the caller can walk through it while the reader adds more; the parsed
// messages are shared with the record.
std::vector<SignalPeer::Frame> SignalPeer::frames(size_t conn) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return conn < m_connections.size() ? m_connections[conn]->frames : std::vector<Frame>{};
}

bool SignalPeer::waitForFrames(size_t conn, size_t count, Ms deadline) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, deadline, [&] {
        return conn < m_connections.size() && m_connections[conn]->frames.size() >= count;
    });
}

// A default time_point stands for an unknown connection or frame.
SignalPeer::Clock::time_point SignalPeer::frameTime(size_t conn, size_t i) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (conn >= m_connections.size() || i >= m_connections[conn]->frames.size()) return {};
    return m_connections[conn]->frames[i].at;
}

uint64_t SignalPeer::bytesRead(size_t conn) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return conn < m_connections.size() ? m_connections[conn]->bytesRead : 0;
}

// Also times out when a kill or reset ended the link, since neither marks the client as closed.
bool SignalPeer::waitForClientClose(size_t conn, Ms deadline) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, deadline,
                         [&] { return conn < m_connections.size() && m_connections[conn]->clientClosed; });
}

std::string SignalPeer::badFrame(size_t conn) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return conn < m_connections.size() ? m_connections[conn]->badFrame : std::string();
}

// A recv() already blocking is not interrupted, so one more chunk may still be taken in after the
// pause. Frames that arrive meanwhile wait in the kernel until reading resumes.
void SignalPeer::pauseReading(size_t conn, bool paused) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (conn < m_connections.size()) m_connections[conn]->paused = paused;
    m_cv.notify_all();
}

bool SignalPeer::sendRaw(size_t conn, std::string_view bytes) {
    Connection* c = connection(conn);
    return c && writeAll(c, bytes);
}

// writeMutex is released between bytes, so an answer from another thread can land in the middle;
// callers need a link that is otherwise quiet.
bool SignalPeer::sendByteByByte(size_t conn, std::string_view bytes, std::chrono::microseconds gap) {
    Connection* c = connection(conn);
    if (!c) return false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (!writeAll(c, bytes.substr(i, 1))) return false;
        // Spaced so the client reads the bytes one by one, as a slow link delivers them.
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
    return true;
}

bool SignalPeer::sendChunks(size_t conn, const std::vector<std::string>& chunks, std::chrono::microseconds gap) {
    Connection* c = connection(conn);
    if (!c) return false;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // Waits only between chunks: three chunks take two gaps, whereas sendByteByByte also waits
        // after its last byte.
        if (i > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
        if (!writeAll(c, chunks[i])) return false;
    }
    return true;
}

// Frames that were not routed appear with their own id, so logins and pings are in the list too.
std::vector<uint32_t> SignalPeer::innerIds(size_t conn) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint32_t> ids;
    if (conn < m_connections.size()) {
        for (const Frame& f : m_connections[conn]->frames) ids.push_back(f.innerCmdId);
    }
    return ids;
}

bool SignalPeer::pushFrames(size_t conn, const std::vector<Push>& frames) {
    std::string bytes;
    // Joined first, so all the frames go out under one hold of writeMutex with nothing in between.
    for (const Push& p : frames) bytes += frameBytes(p.cmdId, p.body);
    return sendRaw(conn, bytes);
}

bool SignalPeer::pushFrame(size_t conn, uint32_t cmdId, const google::protobuf::MessageLite& msg) {
    return sendRaw(conn, frameBytes(cmdId, msg.SerializeAsString()));
}

bool SignalPeer::sendFin(size_t conn) {
    Connection* c = connection(conn);
    return c && halfClose(c);
}

// Arms the reset and leaves the close to the reader, so the RST may go out after this returns.
// False for an unknown or already closed connection.
bool SignalPeer::sendReset(size_t conn) {
    Connection* c = connection(conn);
    if (!c) return false;
    {
        // Linger 0 first: whoever closes the socket from here on sends the RST.
        std::lock_guard<std::mutex> lock(c->writeMutex);
        if (c->fd < 0) return false;
        linger abort{1, 0};
        ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the shutdown below: a reader woken without this flag would take the end of
        // the stream for the client's own close.
        c->resetRequested = true;
        m_cv.notify_all();
    }
    // Wakes a reader inside recv(); the reader closes the socket, since only
    // it may while it could be reading that descriptor.
    std::lock_guard<std::mutex> lock(c->writeMutex);
    // The reader may have seen the flag and closed the socket since the first check.
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RD);
    return true;
}

int connectPlainLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace standin

namespace standin {

// Expects the inner id, as found in Frame::innerCmdId. Besides keyboard, mouse and pad events it
// counts the cursor and input-status queries and pad plugging as input.
bool SignalPeer::isInputCommand(uint32_t innerCmdId) {
    switch (innerCmdId) {
    case pb::PROTOCOL_KEYBOARD_EVENT:
    case pb::PROTOCOL_MOUSE_EVENT:
    case pb::PROTOCOL_CLOUD_CURSOR_REQ:
    case pb::PROTOCOL_QUERY_INPUT_STATUS:
    case pb::PROTOCOL_GAMEPAD_PLUGIN:
    case pb::PROTOCOL_GAMEPAD_UNPLUG_ONE:
    case pb::PROTOCOL_GAMEPAD_EVENT: return true;
    default: return false;
    }
}

std::vector<SignalPeer::Frame> SignalPeer::inputFrames(size_t conn) const {
    std::vector<Frame> out;
    // frames() returned a copy, so moving frames out of it leaves the connection's record
    // untouched.
    for (Frame& f : frames(conn)) {
        if (isInputCommand(f.innerCmdId)) out.push_back(std::move(f));
    }
    return out;
}

// Only builds the answer; it is sent by putting it in a Reply or passing it to pushFrames(). code
// is a plain number that is cast, so the caller decides whether it reports success.
SignalPeer::Push SignalPeer::padPlugInAnswer(int32_t code, int32_t sn, int32_t id) {
    pb::GamePadPlugInRes res;
    res.set_cmdid(pb::PROTOCOL_GAMEPAD_PLUGIN_RES);
    res.set_code(static_cast<pb::GamePadCodeFlags>(code));
    res.set_sn(sn);
    res.set_id(id);
    return push(pb::PROTOCOL_GAMEPAD_PLUGIN_RES, res);
}

// Sends the message that normally answers an unplug request, here without a request before it.
bool SignalPeer::pushPadUnplug(size_t conn, int32_t id, int32_t code) {
    pb::GamePadUnPlugRes res;
    res.set_cmdid(pb::PROTOCOL_GAMEPAD_UNPLUG_ONE_RES);
    res.set_id(id);
    res.set_code(static_cast<pb::GamePadCodeFlags>(code));
    return pushFrame(conn, pb::PROTOCOL_GAMEPAD_UNPLUG_ONE_RES, res);
}

bool SignalPeer::pushRumble(size_t conn, int32_t id, int32_t leftMotor, int32_t rightMotor) {
    pb::GamePadVibrationRes res;
    res.set_cmdid(pb::PROTOCOL_GAMEPAD_VIBRATION_RES);
    res.set_id(id);
    res.set_leftmotor(leftMotor);
    res.set_rightmotor(rightMotor);
    return pushFrame(conn, pb::PROTOCOL_GAMEPAD_VIBRATION_RES, res);
}

bool SignalPeer::pushCursor(size_t conn, const pb::CloudCursorDataRes& cursor) {
    // Copied so that the command id can be set whatever the caller left in it; the other fields go
    // out as given.
    pb::CloudCursorDataRes res = cursor;
    res.set_cmdid(pb::PROTOCOL_CLOUD_CURSOR_RES);
    return pushFrame(conn, pb::PROTOCOL_CLOUD_CURSOR_RES, res);
}

}  // namespace standin
