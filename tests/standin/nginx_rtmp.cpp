#include "standin/nginx_rtmp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace vlstandin {

namespace {

const char kNginx[] = "/usr/sbin/nginx";
const char kModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

int listenLoopback(int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections whose local end is `port` (the server's side of its clients),
// other than the listening socket and connections already over, from the
// kernel's table of IPv4 sockets.
int openConnectionsOn(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    int open = 0;
    while (std::getline(table, line)) {
        unsigned localPort = 0;
        unsigned state = 0;
        // "  0: 0100007F:1F90 0100007F:D2A4 01 ..."
        if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%*x %x", &localPort, &state) != 2) continue;
        const bool over = state == 0x06 /* TIME_WAIT */ || state == 0x07 /* CLOSE */;
        if (int(localPort) == port && state != 0x0A /* LISTEN */ && !over) ++open;
    }
    return open;
}

void closeWithReset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
}

}  // namespace

int refusedPort() {
    int fd = listenLoopback(1);
    const int port = portOf(fd);
    ::close(fd);  // nothing listens there any more
    return port;
}

NginxRtmp::NginxRtmp() {
    for (int attempt = 0; attempt < 3 && !m_child; ++attempt) start();
}

NginxRtmp::~NginxRtmp() {
    stop();
}

bool NginxRtmp::start() {
    if (::access(kNginx, X_OK) != 0 || ::access(kModule, R_OK) != 0) {
        m_error = "nginx or its RTMP module is not installed (scripts/setup installs them)";
        return false;
    }
    m_port = refusedPort();
    const std::string& dir = m_prefix.path();
    ::mkdir((dir + "/rec").c_str(), 0777);
    ::mkdir((dir + "/logs").c_str(), 0777);
    std::ofstream conf(m_prefix.file("nginx.conf"));
    // Relative paths resolve against -p. master_process off keeps the worker
    // as our own user, so it can write the records into the prefix.
    conf << "load_module " << kModule << ";\n"
         << "daemon off;\nmaster_process off;\nworker_processes 1;\npid nginx.pid;\n"
         << "error_log logs/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "rtmp {\n  server {\n    listen 127.0.0.1:" << m_port << ";\n    chunk_size 4096;\n"
         << "    application live {\n      live on;\n"
         << "      record all; record_path " << dir << "/rec; record_unique off;\n"
         << "      allow publish 127.0.0.1; deny publish all;\n"
         << "      allow play 127.0.0.1; deny play all;\n    }\n  }\n}\n";
    conf.close();
    vltest::ProcessOptions options;
    // -e: the error log before the configuration is read goes to the prefix
    // too, never to the system's log folder.
    options.args = {"-p", dir, "-c", "nginx.conf", "-e", "logs/error.log"};
    m_child.reset(new vltest::ChildProcess(kNginx, options));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        const int fd = connectLoopback(m_port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (::kill(m_child->pid(), 0) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_error = "nginx did not come up: " + log();
    m_child.reset();
    return false;
}

std::string NginxRtmp::url(const std::string& stream) const {
    return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live/" + stream;
}

std::string NginxRtmp::recording(const std::string& stream) const {
    return m_prefix.file("rec/" + stream + ".flv");
}

bool NginxRtmp::stop() {
    if (!m_child) return true;
    // A quit drops what a finished publisher's socket still holds unread: let
    // the worker read its clients to their end (and close them) first, for a
    // few seconds at most, since a test may stop the server under a client it
    // stalled on purpose.
    const auto drainEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (openConnectionsOn(m_port) > 0 && std::chrono::steady_clock::now() < drainEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    vltest::ProcessOptions options;
    options.args = {"-p", m_prefix.path(), "-c", "nginx.conf", "-e", "logs/error.log", "-s", "quit"};
    options.timeout = std::chrono::milliseconds(10000);
    vltest::runProcess(kNginx, options);
    const vltest::ProcessResult result = m_child->wait(std::chrono::milliseconds(10000));
    m_child.reset();  // kills it when the quit did not end it
    return !result.timedOut;
}

std::string NginxRtmp::log() const {
    return vltest::readFile(m_prefix.file("logs/error.log"));
}

struct CutRelay::State {
    int listenFd = -1;
    int upstreamPort = 0;
    std::atomic<bool> stopping{false};
    std::mutex lock;  // the fields below
    std::string pattern;
    Cut patternCut = Cut::Close;
    bool cutRequested = false;
    bool stalled = false;
    Cut cutHow = Cut::Close;
    size_t clientBytes = 0;
    std::thread thread;

    void run();
    void serve(int client);
};

void CutRelay::State::run() {
    while (!stopping.load()) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) serve(client);
    }
}

void CutRelay::State::serve(int client) {
    const int upstream = connectLoopback(upstreamPort);
    if (upstream < 0) {
        closeWithReset(client);
        return;
    }
    std::string seen;  // the client's bytes, for the pattern
    char buf[65536];
    for (;;) {
        Cut how = Cut::Close;
        bool cut = false;
        {
            std::lock_guard<std::mutex> g(lock);
            if (cutRequested) {
                // One cut per request: the next connection is relayed again.
                cut = true;
                how = cutHow;
                cutRequested = false;
                pattern.clear();
            }
        }
        if (cut || stopping.load()) {
            if (how == Cut::Reset) closeWithReset(client); else ::close(client);
            ::close(upstream);
            return;
        }
        bool stall = false;
        {
            std::lock_guard<std::mutex> g(lock);
            stall = stalled;
        }
        if (stall) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (::poll(p, 2, 20) <= 0) continue;
        if (p[0].revents) {
            const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
            if (n <= 0) break;
            std::string chunk(buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> g(lock);
            if (!pattern.empty()) {
                seen += chunk;
                const size_t at = seen.find(pattern);
                if (at != std::string::npos) {
                    // Forward what came before the pattern, then cut.
                    const size_t chunkStart = seen.size() - chunk.size();
                    if (at > chunkStart) ::send(upstream, chunk.data(), at - chunkStart, MSG_NOSIGNAL);
                    cutRequested = true;
                    cutHow = patternCut;
                    continue;
                }
            }
            clientBytes += chunk.size();
            ::send(upstream, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        }
        if (p[1].revents) {
            const ssize_t n = ::recv(upstream, buf, sizeof(buf), 0);
            if (n <= 0) break;
            ::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
    }
    ::close(client);
    ::close(upstream);
}

CutRelay::CutRelay(int upstreamPort) : m_state(std::make_shared<State>()) {
    m_state->upstreamPort = upstreamPort;
    m_state->listenFd = listenLoopback(16);
    m_port = portOf(m_state->listenFd);
    m_state->thread = std::thread([s = m_state.get()] { s->run(); });
}

CutRelay::~CutRelay() {
    m_state->stopping.store(true);
    m_state->thread.join();
    ::close(m_state->listenFd);
}

void CutRelay::cutOnPattern(const std::string& pattern, Cut how) {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->pattern = pattern;
    m_state->patternCut = how;
}

void CutRelay::cutNow(Cut how) {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->cutRequested = true;
    m_state->cutHow = how;
}

void CutRelay::stall() {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->stalled = true;
}

size_t CutRelay::clientBytes() const {
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->clientBytes;
}

SilentListener::SilentListener() {
    m_fd = listenLoopback(16);
    m_port = portOf(m_fd);
}

SilentListener::~SilentListener() {
    if (m_fd >= 0) ::close(m_fd);
}

namespace {

// Reads exactly n bytes, waiting at most timeoutMs for each part.
bool readExactly(int fd, char* out, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return false;
        sent += static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

HostileRtmpServer::HostileRtmpServer(Mode mode) : m_mode(mode) {
    m_fd = listenLoopback(16);
    m_port = portOf(m_fd);
    if (::pipe2(m_wake, O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { run(); });
}

HostileRtmpServer::~HostileRtmpServer() {
    if (m_wake[1] >= 0) (void)!::write(m_wake[1], "x", 1);
    if (m_thread.joinable()) m_thread.join();
    for (int fd : {m_fd, m_wake[0], m_wake[1]})
        if (fd >= 0) ::close(fd);
}

std::string HostileRtmpServer::url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live/hostile"; }

void HostileRtmpServer::run() {
    for (;;) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) return;
        if (p[1].revents) return;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

void HostileRtmpServer::serve(int fd) {
    constexpr size_t kSig = 1536;
    std::string c0c1(1 + kSig, '\0');
    if (!readExactly(fd, &c0c1[0], c0c1.size(), 5000)) return;
    // S0, S1 (zeros), S2 (the client's C1 echoed).
    std::string reply(1 + kSig, '\0');
    reply[0] = 0x03;
    reply += c0c1.substr(1);
    if (!sendAll(fd, reply)) return;
    std::string c2(kSig, '\0');
    if (!readExactly(fd, &c2[0], c2.size(), 5000)) return;
    // The connect command: whatever arrives within a moment.
    char drain[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0 && ::recv(fd, drain, sizeof(drain), 0) > 0) {
    }
    // Basic header: format 0, chunk stream 3; timestamp 0; length 0xFFFFFF;
    // type 0x14 (command); message stream 0.
    std::string header = {0x03, 0, 0, 0, '\xff', '\xff', '\xff', 0x14, 0, 0, 0, 0};
    const size_t bodyBytes = m_mode == Mode::CloseMidBody ? 100 : 128;  // 128: librtmp's first chunk
    // Counted before it leaves: the client may fail and return (and its test
    // read the count) before this thread runs again.
    ++m_served;
    if (!sendAll(fd, header + std::string(bodyBytes, '\x02'))) {
        --m_served;
        return;
    }
    if (m_mode == Mode::StallAfterFirstChunk) {
        // Nothing more until the client gives up and closes.
        while (::poll(&p, 1, 10000) > 0 && ::recv(fd, drain, sizeof(drain), 0) > 0) {
        }
    }
}

}  // namespace vlstandin
