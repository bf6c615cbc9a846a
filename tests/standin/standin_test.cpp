// The stand-in's listeners: a backlog wide enough for bursts of parallel
// connects, so no SYN is dropped and no client waits a second to retry. The
// signalling proxy's faults, and the business API's installed games.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "cloudgame_client.pb.h"

#include "network/HttpClient.h"
#include "standin/business_api.h"
#include "standin/listen_backlog.h"
#include "standin/raw_http_peer.h"
#include "standin/signal_peer.h"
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

// ---------------------------------------------------------------------------
// The signalling proxy's faults, met by a plain socket client.

namespace {

std::string loginFrame() {
    com::velarodn::proto::LoginReq req;
    req.set_cmdid(com::velarodn::proto::LOGIN_REQ);
    req.set_uid(7);
    return standin::SignalPeer::frameBytes(com::velarodn::proto::LOGIN_REQ, req.SerializeAsString());
}

std::string pingFrame(int64_t stamp) {
    com::velarodn::proto::Ping ping;
    ping.set_cmdid(com::velarodn::proto::PING);
    ping.set_req_timestamp(stamp);
    return standin::SignalPeer::frameBytes(com::velarodn::proto::PING, ping.SerializeAsString());
}

bool sendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads until the peer ends the stream; returns the bytes and how it ended
// (0 for FIN, else the errno).
std::pair<std::string, int> readToEnd(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return {out, ETIMEDOUT};
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return {out, 0};
        if (n < 0) return {out, errno};
        out.append(buf, static_cast<size_t>(n));
    }
}

size_t framesOf(const std::string& bytes, uint32_t cmdId) {
    size_t n = 0;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        uint32_t id = 0, len = 0;
        std::memcpy(&id, bytes.data() + at, 4);
        std::memcpy(&len, bytes.data() + at + 4, 4);
        if (len < 8) break;
        if (id == cmdId) ++n;
        at += len;
    }
    return n;
}

}  // namespace

// A client on a loaded machine can be slow to send its request after the
// connect; the server answers it all the same (with a one-second wait for
// the request it closed the connection unanswered).
TEST(StandinServerTest, ARequestSentSecondsAfterTheConnectIsAnswered) {
    StandinServer api;
    ASSERT_TRUE(api.start());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(api.port()));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::usleep(2000 * 1000);
    const char request[] = "GET /api/configs/proxy_list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(request) - 1));
    std::string answer;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << "answered: \"" << answer << "\"";
}

TEST(SignalPeerFaultTest, KillReadsWhatArrivedAndAnswersNothingMore) {
    using Mode = standin::SignalPeer::KillMode;
    struct Case {
        const char* name;
        Mode mode;
        int endedWith;
    };
    for (const Case& c : {Case{"fin", Mode::Fin, 0}, Case{"rst", Mode::Rst, ECONNRESET}}) {
        SCOPED_TRACE(c.name);
        standin::SignalPeer peer;
        ASSERT_TRUE(peer.start());
        const int fd = standin::connectPlainLoopback(peer.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, loginFrame() + pingFrame(1) + pingFrame(2)));
        ASSERT_TRUE(peer.waitForFrames(0, 3, std::chrono::seconds(5)));
        EXPECT_TRUE(peer.connectionOpen(0));
        EXPECT_EQ(peer.firstCmdId(0), static_cast<uint32_t>(com::velarodn::proto::LOGIN_REQ));
        // Read as far as the two answered Pings, so an RST finds nothing
        // unread on the client side to discard.
        std::string got;
        char buf[4096];
        while (framesOf(got, com::velarodn::proto::PING) < 2) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        // Sent just before the kill: recorded; the reader may still answer
        // it if it takes the frame before the kill begins, never afterwards.
        ASSERT_TRUE(sendAll(fd, pingFrame(3)));
        ASSERT_TRUE(peer.kill(0, c.mode, std::chrono::milliseconds(50)));
        EXPECT_FALSE(peer.connectionOpen(0));
        EXPECT_FALSE(peer.kill(0, c.mode)) << "one fault per connection";
        const auto [rest, ended] = readToEnd(fd);
        EXPECT_EQ(ended, c.endedWith);
        EXPECT_LE(framesOf(rest, com::velarodn::proto::PING), 1u);
        EXPECT_EQ(peer.frames(0).size(), 4u);
        ::close(fd);
        peer.stop();
    }
}

TEST(SignalPeerFaultTest, StallReadsToTheEndOnceTheClientCloses) {
    standin::SignalPeer peer;
    ASSERT_TRUE(peer.start());
    const int fd = standin::connectPlainLoopback(peer.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, loginFrame()));
    ASSERT_TRUE(peer.waitForFrames(0, 1, std::chrono::seconds(5)));
    ASSERT_TRUE(peer.stall(0));
    EXPECT_FALSE(peer.connectionOpen(0));
    std::string pings;
    for (int i = 0; i < 5; ++i) pings += pingFrame(10 + i);
    ASSERT_TRUE(sendAll(fd, pings));
    EXPECT_FALSE(peer.waitForFrames(0, 2, std::chrono::milliseconds(150))) << "a stalled proxy reads nothing";
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(peer.waitForFrames(0, 6, std::chrono::seconds(5)));
    EXPECT_TRUE(peer.waitForClientClose(0, std::chrono::seconds(5)));
    ::close(fd);
    peer.stop();
}

// ---------------------------------------------------------------------------
// The business API's installed games: an install stays in its user's list,
// so a user signed in again does not install the game again.

namespace {

// One exchange with the API: the status (0 when the transfer failed) and the body.
std::pair<int, std::string> apiCall(const StandinServer& server, const std::string& path, const std::string& token,
                                    const std::string& postBody = {}) {
    HttpTransferOptions options;
    options.ladder.attempts = 1;
    CWinHttp http(options);
    std::string body;
    const std::string headers = token.empty() ? std::string() : "X-Auth-Token: " + token + "\r\n";
    http.request(body, server.url("/api/" + path).c_str(), postBody.empty() ? 1 : 0,
                 postBody.empty() ? nullptr : postBody.c_str(), headers.empty() ? nullptr : headers.c_str());
    return {http.getStatusCode(), body};
}

// The game ids "games/my_game_ids" answers the token's user, in answer order.
std::vector<int> listedGames(const StandinServer& server, const std::string& token) {
    const auto [status, body] = apiCall(server, "games/my_game_ids", token);
    Json::Value root;
    std::vector<int> ids;
    if (status != 200 || !Json::Reader().parse(body, root) || !root["data"].isArray()) {
        ADD_FAILURE() << "no list: " << status << " " << body;
        return ids;
    }
    for (const Json::Value& entry : root["data"]) ids.push_back(entry["gid"].asInt());
    return ids;
}

// A sign-in with the SMS code: the token it issues.
std::string smsSignIn(const StandinServer& server, const std::string& phone) {
    const auto [status, body] =
        apiCall(server, "auth/login", {}, R"({"mobile_phone":")" + phone + R"(","sms_code":"123456"})");
    Json::Value root;
    if (status != 200 || !Json::Reader().parse(body, root) || root["token"].asString().empty()) {
        ADD_FAILURE() << "no sign-in: " << status << " " << body;
        return {};
    }
    return root["token"].asString();
}

}  // namespace

TEST(StandinBusinessApiTest, AnInstalledGameStaysInItsUsersList) {
    StandinServer server;
    ASSERT_TRUE(server.start()) << server.lastError();
    standin::BusinessApi api(server, "/api/");
    api.install();
    for (int64_t uid : {1, 2}) {
        standin::BusinessApi::User user;
        user.uid = uid;
        user.phone = "1380000000" + std::to_string(uid);
        user.smsCode = "123456";
        api.addUser(user);
    }
    const std::string first = smsSignIn(server, "13800000001");
    const std::string other = smsSignIn(server, "13800000002");
    ASSERT_FALSE(first.empty() || other.empty());
    const std::vector<int> everyones{101, 103};
    EXPECT_EQ(listedGames(server, first), everyones);

    EXPECT_EQ(apiCall(server, "games/install_game/102", first).first, 200);
    EXPECT_EQ(apiCall(server, "games/install_game/102", first).first, 200) << "installed again";
    EXPECT_EQ(apiCall(server, "games/install_game/104", "not-a-token").first, 401);
    EXPECT_EQ(api.installRequests(), (std::vector<int64_t>{102, 102}));
    const std::vector<int> withTheInstall{101, 102, 103};
    EXPECT_EQ(listedGames(server, first), withTheInstall) << "listed once";

    // Signed out (every token of the user revoked) and in again.
    ASSERT_EQ(apiCall(server, "auth/logout", first, "{}").first, 200);
    EXPECT_EQ(apiCall(server, "games/my_game_ids", first).first, 401);
    const std::string again = smsSignIn(server, "13800000001");
    struct Case {
        const char* name;
        std::string token;
        std::vector<int> listed;
    };
    const Case cases[] = {
        {"the user signed in again", again, withTheInstall},
        {"another user", other, everyones},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listedGames(server, c.token), c.listed);
    }
    server.stop();
}
