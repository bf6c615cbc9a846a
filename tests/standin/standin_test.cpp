// The stand-in's listeners: a backlog wide enough for bursts of parallel
// connects, so no SYN is dropped and no client waits a second to retry.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "standin/listen_backlog.h"
#include "standin/raw_http_peer.h"
#include "standin/standin_server.h"
#include "standin/test_pki.h"

namespace {

using standin::kListenBacklog;
using standin::RawHttpPeer;
using standin::StandinServer;

static_assert(kListenBacklog >= 128, "eight parallel connects overflowed cpp-httplib's default of 5");

TEST(StandinListenTest, EveryListenerHasTheWideBacklog) {
    ASSERT_TRUE(standin::TestPki::shared().ok);
    struct Case {
        const char* name;
        StandinServer::Options options;
    };
    for (const Case& c : {Case{"http", StandinServer::Options::http()}, Case{"https", StandinServer::Options::httpsWith()}}) {
        SCOPED_TRACE(c.name);
        StandinServer server(c.options);
        ASSERT_TRUE(server.start()) << server.lastError();
        EXPECT_EQ(server.listenBacklog(), kListenBacklog);
        ASSERT_TRUE(server.restartOnSamePort()) << server.lastError();
        EXPECT_EQ(server.listenBacklog(), kListenBacklog) << "after a restart on the same port";
        server.stop();
        EXPECT_EQ(server.listenBacklog(), -1);
    }
    RawHttpPeer peer;
    ASSERT_TRUE(peer.start());
    EXPECT_EQ(peer.listenBacklog(), kListenBacklog);
}

// The raw peer serves one connection at a time; while it holds one, every
// further connect waits in the kernel's queue. With the old backlog of 16 the
// 18th connect's SYN was dropped and it stayed unconnected.
TEST(StandinListenTest, ConnectsQueueWhileThePeerIsBusy) {
    RawHttpPeer peer;
    peer.setAction(RawHttpPeer::Action::Stall);
    ASSERT_TRUE(peer.start());

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(peer.port()));

    // The first connection is taken and held by the peer's only thread.
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const char request[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(held, request, sizeof(request) - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(request) - 1));
    for (int i = 0; i < 500 && peer.rawRequests().empty(); ++i) ::usleep(10000);
    ASSERT_EQ(peer.rawRequests().size(), 1u);

    constexpr int kWaiting = 64;
    std::vector<int> fds;
    for (int i = 0; i < kWaiting; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << i;
        fds.push_back(fd);
    }
    // A queued connect completes at once on loopback; a dropped SYN would
    // leave its socket unconnected until the retry a second later.
    std::vector<pollfd> pending;
    for (int fd : fds) pending.push_back({fd, POLLOUT, 0});
    int connected = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
        if (::poll(pending.data(), pending.size(), 50) < 0) break;
        std::vector<pollfd> still;
        for (const pollfd& p : pending) {
            int error = -1;
            socklen_t length = sizeof(error);
            if (!(p.revents & POLLOUT)) {
                still.push_back({p.fd, POLLOUT, 0});
            } else if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                ++connected;
            }
        }
        pending.swap(still);
    }
    EXPECT_EQ(connected, kWaiting);
    for (int fd : fds) ::close(fd);
    ::close(held);
    peer.stop();
}

}  // namespace
