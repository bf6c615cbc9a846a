/*
 * Publishes one stream over librtmp, opening the TCP socket itself so that the connect and the
 * later socket reads and sends have time limits. open goes through URL setup, socket, handshake,
 * publish and metadata in that order, and only then sets m_connected, which the writes require.
 * Each write checks the peer, builds its message in the shared m_buffer and passes it to sendBody.
 * The AVC and AAC configurations must go out before any media, and the m_sps, m_pps and flag
 * members track that for each connection. A failed send closes the connection, so the caller has
 * to open again.
 */
#include "rv-rtmp/rtmp_publisher.h"

#include <fcntl.h>
#include <librtmp/amf.h>
#include <librtmp/log.h>
#include <librtmp/rtmp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rv-rtmp/flv_packer.h"
#include "rv-rtmp/rv_rtmp.h"

namespace rvrtmp {

namespace {

// Chunk streams of our messages (3 is librtmp's, for commands).
constexpr int kMetaChannel = 0x04;
constexpr int kAudioChannel = 0x05;
constexpr int kVideoChannel = 0x06;

constexpr uint8_t kTypeAudio = 0x08;
constexpr uint8_t kTypeVideo = 0x09;
constexpr uint8_t kTypeData = 0x12;

// Blocks SIGPIPE on this thread while it lives and swallows one raised
// meanwhile (a send to a peer that reset the connection). A SIGPIPE that was
// already pending when the guard began is left for its owner.
class SigpipeGuard {
public:
    // SIGPIPE is blocked before the pending set is read, and nothing is sent in between, so a
    // signal found here was not caused by the guarded code.
    SigpipeGuard() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    }
    // The signal has to be taken while it is still blocked. Restoring the mask first would deliver
    // it, and its default action ends the process.
    ~SigpipeGuard() {
        if (!m_wasPending) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                // A zero timeout means that sigtimedwait cannot hang if the signal is gone by now.
                timespec zero{0, 0};
                sigtimedwait(&m_set, nullptr, &zero);
            }
        }
        // Restores the whole earlier mask, so a thread that already blocked SIGPIPE keeps it
        // blocked.
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t m_set;
    sigset_t m_old;
    bool m_wasPending = false;
};

// The result borrows `text` without copying it, so `text` must outlive it; the callers here pass
// string literals.
AVal aval(const char* text) {
    AVal v;
    v.av_val = const_cast<char*>(text);
    v.av_len = static_cast<int>(std::strlen(text));
    return v;
}

// 1500 ms becomes 1 s and 500000 us.
timeval toTimeval(std::chrono::milliseconds ms) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

// Connects `fd` (non-blocking) to `addr`, waiting until `deadline`.
bool connectBefore(int fd, const addrinfo* addr, std::chrono::steady_clock::time_point deadline) {
    if (::connect(fd, addr->ai_addr, addr->ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) return false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is cut to whole milliseconds, so less than one counts as expired.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        // Goes round to recompute the time left, so repeated signals do not stretch the wait.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Writable only means that the attempt has ended. SO_ERROR tells how, for example with
        // ECONNREFUSED.
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
        return err == 0;
    }
}

// No answer during the connect phase (results, status, chunk size, window
// acknowledgement) comes near this; librtmp allocates a message's whole body
// from the server's 24-bit length before reading it.
constexpr uint32_t kMaxConnectMessageBytes = 64 * 1024;

// Frees what `packet` holds unless librtmp keeps it as the unfinished message
// of its chunk stream (then RTMP_Close frees it).
void freePacketUnlessKept(RTMP* r, RTMPPacket* packet) {
    const int channel = packet->m_nChannel;
    // The same body pointer in librtmp's channel table means RTMP_Close will free it, and freeing
    // it here too would be a double free. Two null pointers also count as kept, and then there is
    // nothing to free.
    const bool kept = channel >= 0 && channel < r->m_channelsAllocatedIn && r->m_vecChannelsIn[channel] &&
                      r->m_vecChannelsIn[channel]->m_body == packet->m_body;
    if (!kept) RTMPPacket_Free(packet);
    packet->m_body = nullptr;
}

// Reads the server's answers until it has started the publish. librtmp's
// RTMP_ConnectStream does the same but leaks the packet whose body read fails
// (a server that sends a long length and closes leaks that much per open);
// here the packet is freed on every way out, and an oversized message ends
// the connect.
bool connectStream(RTMP* r) {
    RTMPPacket packet;
    std::memset(&packet, 0, sizeof(packet));
    while (!r->m_bPlaying && RTMP_IsConnected(r)) {
        if (!RTMP_ReadPacket(r, &packet)) {
            freePacketUnlessKept(r, &packet);
            return false;
        }
        // RTMP_ReadPacket returns after each chunk, so a large message is refused on its first
        // chunk and not after all of it has arrived.
        if (packet.m_nBodySize > kMaxConnectMessageBytes) {
            RTMP_Log(RTMP_LOGERROR, "rtmp_open_for_write: a %u-byte message while connecting refused",
                     static_cast<unsigned>(packet.m_nBodySize));
            freePacketUnlessKept(r, &packet);
            return false;
        }
        // librtmp holds the partial body until the remaining chunks are in, so an unfinished
        // packet is not freed here.
        if (!RTMPPacket_IsReady(&packet) || packet.m_nBodySize == 0) continue;
        // Media before the publish started is not ours to read.
        if (packet.m_packetType != RTMP_PACKET_TYPE_AUDIO && packet.m_packetType != RTMP_PACKET_TYPE_VIDEO &&
            packet.m_packetType != RTMP_PACKET_TYPE_INFO) {
            // This is what moves the connect forward: librtmp answers the server's results with
            // the next command, and the publish start status sets m_bPlaying, which ends the loop.
            RTMP_ClientPacket(r, &packet);
        }
        RTMPPacket_Free(&packet);
    }
    return r->m_bPlaying != 0;
}

}  // namespace

// Runs whenever m_rtmp lets go of a handle, including the failure paths of open. RTMP_Close may
// write to the socket, so a SigpipeGuard must be alive on the calling thread. It also closes the
// socket that connectSocket stored.
void RtmpPublisher::RtmpDeleter::operator()(RTMP* r) const {
    if (!r) return;
    RTMP_Close(r);  // sends the unpublish and stream deletion while connected
    RTMP_Free(r);
}

RtmpPublisher::RtmpPublisher() = default;

RtmpPublisher::~RtmpPublisher() {
    close();
}

// The old connection is closed before the arguments are checked, so even a call with a bad URL
// ends it. m_lock is held throughout, so writes and close from other threads wait until the
// attempt is over.
int RtmpPublisher::open(const char* url, int width, int height, const PublisherTimeouts& timeouts) {
    std::lock_guard<std::mutex> lock(m_lock);
    SigpipeGuard guard;
    closeLocked();
    if (!url || !*url || width < 0 || height < 0) {
        RTMP_Log(RTMP_LOGERROR, "rtmp_open_for_write: no URL or a negative size");
        return RV_RTMP_ERR_ARGS;
    }
    // The extra byte copies the terminating zero. The buffer may be replaced only now, after
    // closeLocked has freed the handle that pointed into it.
    m_url.assign(url, url + std::strlen(url) + 1);
    RTMP* r = RTMP_Alloc();
    if (!r) return RV_RTMP_ERR_ARGS;
    RTMP_Init(r);
    // m_rtmp owns the handle from here, so later failures only need a reset; `r` dangles after
    // that.
    m_rtmp.reset(r);
    // librtmp's own wait (HTTP tunnelling) is in whole seconds.
    r->Link.timeout = static_cast<int>(std::max<long long>(1, (timeouts.io.count() + 999) / 1000));
    if (!RTMP_SetupURL(r, m_url.data())) {
        RTMP_Log(RTMP_LOGERROR, "rtmp_open_for_write: the URL does not parse");
        m_rtmp.reset();
        return RV_RTMP_ERR_ARGS;
    }
    // Has to come before the connect, as it makes librtmp ask to publish instead of play.
    RTMP_EnableWrite(r);
    const int connected = connectSocket(timeouts);
    if (connected != RV_RTMP_OK) {
        m_rtmp.reset();
        return connected;
    }
    // RTMP_Connect1 does the handshake and sends the connect command on the socket already in
    // place, whereas RTMP_Connect would open one of its own.
    if (!RTMP_Connect1(r, nullptr)) {
        RTMP_Log(RTMP_LOGERROR, "rtmp_open_for_write: RTMP handshake or connect failed");
        m_rtmp.reset();
        return RV_RTMP_ERR_HANDSHAKE;
    }
    if (!connectStream(r) || !RTMP_IsConnected(r)) {
        RTMP_Log(RTMP_LOGERROR, "rtmp_open_for_write: the server did not start the publish");
        m_rtmp.reset();
        return RV_RTMP_ERR_PUBLISH;
    }
    // The new connection has seen no configuration yet. Keeping the old flags would let media go
    // out without its sequence headers.
    m_sps.clear();
    m_pps.clear();
    m_avcHeaderSent = m_aacConfigured = m_videoDropLogged = m_audioDropLogged = false;
    if (!sendMetadata(width, height)) {
        RTMP_Log(RTMP_LOGERROR, "rtmp_open_for_write: the stream metadata could not be sent");
        // sendBody has already closed the connection if the send failed, but an encoding failure
        // leaves the handle alive.
        m_rtmp.reset();
        return RV_RTMP_ERR_PUBLISH;
    }
    // Set last, because isConnected takes no lock and must not report a half-open connection.
    m_connected.store(true);
    return RV_RTMP_OK;
}

// Leaves a connected, blocking socket in the handle. On failure it closes what it opened and
// leaves m_rtmp for open to reset.
int RtmpPublisher::connectSocket(const PublisherTimeouts& timeouts) {
    RTMP* r = m_rtmp.get();
    if (r->Link.socksport != 0) {
        RTMP_Log(RTMP_LOGERROR, "rtmp_open_for_write: SOCKS proxies are not supported");
        return RV_RTMP_ERR_ARGS;
    }
    // librtmp gives the host as a pointer and length inside the URL, without a terminating zero,
    // so getaddrinfo needs a copy.
    const std::string host(r->Link.hostname.av_val, static_cast<size_t>(std::max(0, r->Link.hostname.av_len)));
    const std::string port = std::to_string(r->Link.port ? r->Link.port : 1935);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        RTMP_Log(RTMP_LOGERROR, "rtmp_open_for_write: the server's host name does not resolve");
        return RV_RTMP_ERR_CONNECT;
    }
    // One deadline covers all the addresses: with 5000 ms and a first address that fails after
    // 3000, the next has 2000 left. The name lookup is over by now and does not count.
    const auto deadline = std::chrono::steady_clock::now() + timeouts.connect;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (!connectBefore(fd, a, deadline)) {
            ::close(fd);
            // Back to -1, which keeps the loop going and marks failure if this was the last
            // address.
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        RTMP_Log(RTMP_LOGERROR, "rtmp_open_for_write: TCP connect to port %s failed or timed out",
                 port.c_str());
        return RV_RTMP_ERR_CONNECT;
    }
    // Blocking from here on, as librtmp expects, with every wait bounded: a
    // server that stops answering or stops reading fails the call instead of
    // holding the caller (and the close behind it) for ever.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const timeval io = toTimeval(timeouts.io);
    // These limits apply to each receive or send call and not to a whole message.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io, sizeof(io));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io, sizeof(io));
    const int on = 1;
    // Without this, small messages such as audio frames could wait for the acknowledgement of
    // earlier data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // The handle owns the socket from here on.
    r->m_sb.sb_socket = fd;
    return RV_RTMP_OK;
}

// Encodes two strings and an array of three named numbers. Together they take 93 bytes of the 256
// reserved.
bool RtmpPublisher::sendMetadata(int width, int height) {
    uint8_t* body = bodyBuffer(256);
    char* p = reinterpret_cast<char*>(body);
    char* const end = p + 256;
    AVal setDataFrame = aval("@setDataFrame"), onMetaData = aval("onMetaData");
    AVal widthName = aval("width"), heightName = aval("height"), codecName = aval("videocodecid");
    p = AMF_EncodeString(p, end, &setDataFrame);
    p = AMF_EncodeString(p, end, &onMetaData);
    // The array marker below is written directly through p, so a failed encode must be caught
    // first.
    if (!p) return false;
    *p++ = AMF_ECMA_ARRAY;
    // The count must match the number of named values that follow.
    p = AMF_EncodeInt32(p, end, 3);
    p = AMF_EncodeNamedNumber(p, end, &widthName, width);
    p = AMF_EncodeNamedNumber(p, end, &heightName, height);
    p = AMF_EncodeNamedNumber(p, end, &codecName, 7);  // AVC
    p = AMF_EncodeInt24(p, end, AMF_OBJECT_END);
    if (!p) return false;
    return sendBody(kTypeData, kMetaChannel, static_cast<size_t>(p - reinterpret_cast<char*>(body)), 0) ==
           RV_RTMP_OK;
}

// librtmp writes its chunk headers into the bytes before the body, and over body bytes already
// sent, so the header room is needed and the body must be filled anew for each send. The buffer
// only grows, and growing may move it, so a returned pointer is good until the next call.
uint8_t* RtmpPublisher::bodyBuffer(size_t size) {
    if (m_buffer.size() < RTMP_MAX_HEADER_SIZE + size) m_buffer.resize(RTMP_MAX_HEADER_SIZE + size);
    return m_buffer.data() + RTMP_MAX_HEADER_SIZE;
}

// Sends the first `size` bytes written through bodyBuffer. The caller holds m_lock and a
// SigpipeGuard. After a failure m_rtmp is null, so callers must return without using the
// connection again.
int RtmpPublisher::sendBody(uint8_t type, int channel, size_t size, uint64_t timestampMs) {
    RTMP* r = m_rtmp.get();
    RTMPPacket packet;
    std::memset(&packet, 0, sizeof(packet));
    // Full headers: each message carries its absolute time, so nothing
    // depends on what librtmp remembers of the channel's previous message.
    packet.m_headerType = RTMP_PACKET_SIZE_LARGE;
    packet.m_packetType = type;
    packet.m_nChannel = channel;
    // RTMP timestamps have 32 bits, so the time wraps after 2^32 ms, about 49.7 days.
    packet.m_nTimeStamp = static_cast<uint32_t>(timestampMs);
    packet.m_nInfoField2 = r->m_stream_id;
    packet.m_nBodySize = static_cast<uint32_t>(size);
    packet.m_body = reinterpret_cast<char*>(m_buffer.data() + RTMP_MAX_HEADER_SIZE);
    if (RTMP_SendPacket(r, &packet, 0) && RTMP_IsConnected(r)) return RV_RTMP_OK;
    RTMP_Log(RTMP_LOGERROR, "rtmp send failed, closing the connection");
    closeLocked();
    return RV_RTMP_ERR_SEND;
}

// A send to a peer that has closed can still succeed locally, so this asks the kernel first,
// without waiting. A poll that fails or reports nothing counts as still connected, and the send
// then decides.
bool RtmpPublisher::peerGone() {
    pollfd p{m_rtmp->m_sb.sb_socket, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Takes one access unit, learns its SPS and PPS, sends a sequence header if they are new, then
// sends the frame. The units point into `data` until they are copied, and nothing refers to `data`
// after the return.
int RtmpPublisher::writeVideo(const uint8_t* data, int length, uint64_t timestampMs, int compositionMs) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_rtmp || !m_connected.load()) return RV_RTMP_ERR_NOT_OPEN;
    if (!data || length <= 0) return RV_RTMP_ERR_ARGS;
    const std::vector<NalUnit> nals = splitAnnexB(data, static_cast<size_t>(length));
    if (nals.empty()) {
        RTMP_Log(RTMP_LOGWARNING, "rtmp video frame of %d bytes holds no Annex-B unit, dropped", length);
        return RV_RTMP_ERR_FORMAT;
    }
    SigpipeGuard guard;
    if (peerGone()) {
        RTMP_Log(RTMP_LOGERROR, "rtmp server closed the connection");
        closeLocked();
        return RV_RTMP_ERR_NOT_OPEN;
    }
    bool picture = false, key = false, sps = false, pps = false;
    for (const NalUnit& n : nals) {
        const int type = n.type();
        // Only the first SPS and the first PPS of a frame count, as the sequence header holds one
        // of each.
        if (type == kNalSps && !sps) {
            sps = true;
            std::string bytes(reinterpret_cast<const char*>(n.data), n.size);
            // The comma puts both steps under the if, so a repeated, unchanged SPS causes no new
            // header.
            if (bytes != m_sps) m_avcHeaderSent = false, m_sps.swap(bytes);
        } else if (type == kNalPps && !pps) {
            pps = true;
            std::string bytes(reinterpret_cast<const char*>(n.data), n.size);
            if (bytes != m_pps) m_avcHeaderSent = false, m_pps.swap(bytes);
        }
        // Types 1 to 5 are the coded slices, data partitions included.
        if (type >= kNalSlice && type <= kNalIdr) picture = true;
        if (type == kNalIdr) key = true;
    }
    // Both sets are remembered between calls, so the SPS and PPS may arrive in separate buffers.
    if (!m_avcHeaderSent && !m_sps.empty() && !m_pps.empty()) {
        const std::string header = avcSequenceHeader(m_sps, m_pps);
        if (header.empty()) {
            RTMP_Log(RTMP_LOGWARNING, "rtmp SPS of %zu bytes is too short for a sequence header",
                     m_sps.size());
        } else {
            std::copy(header.begin(), header.end(), bodyBuffer(header.size()));
            const int sent = sendBody(kTypeVideo, kVideoChannel, header.size(), timestampMs);
            if (sent != RV_RTMP_OK) return sent;
            m_avcHeaderSent = true;
        }
    }
    // Also reached when a changed SPS gave no header, so pictures that depend on it do not go out
    // under the old configuration.
    if (!m_avcHeaderSent) {
        // Logged once per connection, since open clears the flag; the error is still returned for
        // each dropped frame.
        if (!m_videoDropLogged) {
            m_videoDropLogged = true;
            RTMP_Log(RTMP_LOGWARNING, "rtmp video before its SPS and PPS is dropped");
        }
        return RV_RTMP_ERR_NO_CONFIG;
    }
    if (!picture) return RV_RTMP_OK;  // parameter sets alone: the header said it all
    const size_t size = avcNaluBodySize(nals);
    // The header message has been sent by now, so the same buffer can be reused. All units are
    // written, including any SPS and PPS in the frame.
    writeAvcNaluBody(bodyBuffer(size), nals, key, compositionMs);
    return sendBody(kTypeVideo, kVideoChannel, size, timestampMs);
}

// Until a configuration has been sent, each buffer is tested as one, and the first that parses
// becomes the sequence header. After that nothing is parsed, and every buffer goes out as a raw
// frame until the next open.
int RtmpPublisher::writeAudio(const uint8_t* data, int length, uint64_t timestampMs) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_rtmp || !m_connected.load()) return RV_RTMP_ERR_NOT_OPEN;
    if (!data || length <= 0) return RV_RTMP_ERR_ARGS;
    const size_t size = static_cast<size_t>(length);
    uint8_t packetType = 1;  // raw AAC
    if (!m_aacConfigured) {
        if (!parseAudioSpecificConfig(data, size, nullptr)) {
            if (!m_audioDropLogged) {
                m_audioDropLogged = true;
                RTMP_Log(RTMP_LOGWARNING, "rtmp audio before its AudioSpecificConfig is dropped");
            }
            return RV_RTMP_ERR_NO_CONFIG;
        }
        packetType = 0;  // the sequence header
    }
    SigpipeGuard guard;
    if (peerGone()) {
        RTMP_Log(RTMP_LOGERROR, "rtmp server closed the connection");
        closeLocked();
        return RV_RTMP_ERR_NOT_OPEN;
    }
    uint8_t* body = bodyBuffer(kAacTagHeaderSize + size);
    body[0] = kAacSoundByte;
    body[1] = packetType;
    std::copy(data, data + size, body + kAacTagHeaderSize);
    const int sent = sendBody(kTypeAudio, kAudioChannel, kAacTagHeaderSize + size, timestampMs);
    // Set only once the header has gone out, so a failed send does not count as configured.
    if (sent == RV_RTMP_OK && packetType == 0) m_aacConfigured = true;
    return sent;
}

// Waits for m_lock, so a write in progress finishes first.
void RtmpPublisher::close() {
    std::lock_guard<std::mutex> lock(m_lock);
    SigpipeGuard guard;
    closeLocked();
}

// The caller holds m_lock and a SigpipeGuard. The flag drops first, so isConnected reads false
// while the closing messages are still being sent. Calling it again is harmless, as resetting an
// empty m_rtmp does nothing.
void RtmpPublisher::closeLocked() {
    m_connected.store(false);
    m_rtmp.reset();
}

}  // namespace rvrtmp
