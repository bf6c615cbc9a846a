/*
 * Runs a small loopback HTTP server that keeps each request's exact bytes and then answers, closes
 * or stalls as told. start() opens the socket and a wake pipe and launches one thread, which
 * accepts connections and handles them in turn. The test thread and the server thread share the
 * action and the request list under m_mutex. stop() writes to the pipe, which the server thread
 * watches in its waits, and then joins it.
 */
#include "standin/raw_http_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "standin/listen_backlog.h"

namespace standin {
namespace {

// Content-Length must match the body, here the 2 bytes of "ok". Connection: close fits a server
// that handles one request per connection.
const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Content-Length of a request head, 0 when absent.
size_t contentLength(const std::string& head) {
    // Matching starts after the first line break, so the request line is never taken for a header.
    // "POST / HTTP/1.1", then "Content-Length: 5", gives 5; strtoul skips the space.
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        static const char kName[] = "content-length:";
        if (strncasecmp(head.c_str() + pos, kName, sizeof(kName) - 1) == 0) {
            return std::strtoul(head.c_str() + pos + sizeof(kName) - 1, nullptr, 10);
        }
    }
    return 0;
}

}  // namespace

RawHttpPeer::RawHttpPeer() = default;

RawHttpPeer::~RawHttpPeer() { stop(); }

bool RawHttpPeer::start() {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        return false;
    }
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    // Port 0 lets the kernel pick a free port, which getsockname reads back. The pipe is created
    // last, so a failure anywhere in this chain leaves only the listening socket to close.
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_listenFd, kListenBacklog) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(m_wakeFds, O_CLOEXEC) != 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_port = ntohs(addr.sin_port);
    // Started last, once the descriptors and the port it relies on are set.
    m_thread = std::thread([this] { serve(); });
    return true;
}

// The thread is joined before its descriptors are closed, so it never polls a closed or reused
// number. Resetting them to -1 lets the destructor call this again after an explicit stop.
void RawHttpPeer::stop() {
    if (m_wakeFds[1] >= 0) {
        char byte = 1;
        (void)!::write(m_wakeFds[1], &byte, 1);
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (int* fd : {&m_listenFd, &m_wakeFds[0], &m_wakeFds[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

int RawHttpPeer::listenBacklog() const { return listenBacklogOf(m_listenFd); }

std::string RawHttpPeer::url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + pathAndQuery;
}

void RawHttpPeer::setAction(Action action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_action = action;
}

std::vector<std::string> RawHttpPeer::rawRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void RawHttpPeer::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        // The wake byte is never read out of the pipe, so it stays visible: a stop noticed inside
        // serveConnection is seen again here and ends the loop.
        if (fds[1].revents) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                serveConnection(fd);
                ::close(fd);
            }
        }
    }
}

void RawHttpPeer::serveConnection(int fd) {
    std::string bytes;
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    char buffer[16384];
    for (;;) {
        // The 4 is the blank-line terminator. With the head ending at offset 60 and a 5-byte body,
        // reading stops once 69 bytes are in.
        if (headEnd != std::string::npos && bytes.size() >= headEnd + 4 + wanted) {
            break;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        // The 5 seconds apply to each wait, not to the whole request. Leaving here records
        // nothing.
        if (::poll(fds, 2, 5000) <= 0 || fds[1].revents) {
            return;  // a silent client or stop()
        }
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        // When the client ends early, whatever arrived is still recorded and the action still
        // runs.
        if (n <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        if (headEnd == std::string::npos) {
            headEnd = bytes.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                wanted = contentLength(bytes.substr(0, headEnd + 2));
            }
        }
    }
    Action action;
    {
        // The action is read together with storing the request, so a setAction made while the
        // bytes were arriving still applies to it. The lock is released before the action runs,
        // which keeps rawRequests() usable during a stall.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(bytes);
        action = m_action;
    }
    switch (action) {
        case Action::Reply: {
            const std::string reply = kReply;
            size_t sent = 0;
            while (sent < reply.size()) {
                ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<size_t>(n);
            }
            break;
        }
        case Action::CloseAtOnce:
            break;
        // Holds the connection open and unanswered until stop(). Later clients wait in the listen
        // backlog meanwhile, since this is the only serving thread.
        case Action::Stall: {
            pollfd wake = {m_wakeFds[0], POLLIN, 0};
            ::poll(&wake, 1, -1);
            break;
        }
    }
}

}  // namespace standin
